// What the PC/SC calls of winscard.h reach: pcsc-lite's client library by
// default, or a backend that a test installs in its place (a scripted reader).
#pragma once

#include "winscard.h"

#include <memory>
#include <string>

namespace trevalk
{
namespace platform
{

/// One implementation of the three PC/SC calls, with the Windows types and
/// results. The calls check their pointer arguments before they reach it.
class SmartCardBackend
{
public:
    virtual ~SmartCardBackend() = default;
    virtual LONG establishContext(DWORD scope, SCARDCONTEXT* context) = 0;
    virtual LONG getStatusChange(SCARDCONTEXT context, DWORD timeout, SCARD_READERSTATEA* states,
                                 DWORD count) = 0;
    virtual LONG releaseContext(SCARDCONTEXT context) = 0;
};

/// Makes every later PC/SC call of the process go to backend; an empty pointer
/// restores pcsc-lite. A call that is running keeps the backend it started with.
void setSmartCardBackend(std::shared_ptr<SmartCardBackend> backend);

/// The name under which pcscd lists the reader that Windows names windowsName:
/// a final unit number u (a blank and at most three decimal digits, below 256)
/// becomes pcscd's reader and slot numbers "UU 00" (two upper-case hex digits);
/// any other name is returned as it is.
std::string pcscdReaderName(const std::string& windowsName);

} // namespace platform
} // namespace trevalk
