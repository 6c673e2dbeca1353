// Test seam of the handle table: a step of the test's own that runs before a
// new handle is entered, so that a test can have the table fail to grow.
#pragma once

namespace trevalk
{
namespace platform
{

/// A step run before each new handle is entered into the table. It may throw
/// std::bad_alloc, standing for the table failing to grow; it must not call
/// the stand-ins.
typedef void (*HandleInsertStep)();

/// Runs step before every insertion into the handle table; null runs
/// nothing. Returns the previous step. Any thread.
HandleInsertStep setHandleInsertStep(HandleInsertStep step);

} // namespace platform
} // namespace trevalk
