/*
 * Writes an entry line "--> name" when a scope opens and an exit line "<-- name" when it closes,
 * and raises the thread's depth in between so nested lines are indented. The outermost tracer on a
 * thread whose logger is at trace level turns on the thread's trace flag and clears it on leaving;
 * inner tracers leave the flag alone. All per-scope data sits in a heap State that enter takes
 * ownership of. leave frees it and clears the pointer.
 */
#include <trevalk/MethodTracer.h>

#include "Foundation/LoggerManager.h"
#include <trevalk/Log.h>

#include <memory>

namespace trevalk
{

namespace
{
// The trace flag is tied to this level, whatever priority the tracer's own lines use.
const int kTracePriority = 8;
}

struct MethodTracer::State
{
    // The location is made from file and line at the first line written.
    const char* file = nullptr;
    int line = 0;
    std::string location;
    std::string functionName;
    int priority = kTracePriority;
    bool clearThreadFlag = false;
    bool entered = false;

    // The text is built only when a line is written, so a tracer whose lines are filtered out
    // never formats its location.
    const std::string& locationText()
    {
        if (location.empty() && file != nullptr)
            location = sourceLocation(file, line);
        return location;
    }
};

MethodTracer::MethodTracer(const Logger& logger, const std::string& location, const std::string& functionName,
                           int priority)
    : mLogger(logger), mState(nullptr)
{
    std::unique_ptr<State> state(new State());
    state->location = location;
    state->functionName = functionName;
    state->priority = priority;
    // Ownership of the State passes to enter, which either stores it in mState or frees it on
    // failure.
    enter(state.release());
}

void MethodTracer::enter(const char* file, int line, const char* functionName, int priority)
{
    std::unique_ptr<State> state(new State());
    state->file = file;
    state->line = line;
    state->functionName = functionName;
    state->priority = priority;
    enter(state.release());
}

void MethodTracer::enter(State* owned)
{
    std::unique_ptr<State> state(owned);
    Logger::Impl::Manager& manager = Logger::Impl::Manager::instance();
    if (mLogger.is(kTracePriority) && !manager.getTraceFlag())
    {
        manager.setTraceFlag(true);
        state->clearThreadFlag = true;
    }
    // From here on the destructor undoes what was done.
    mState = state.release();
    try
    {
        // A filtered entry line leaves entered false, so leave does not lower a depth that was
        // never raised.
        if (!mLogger.is(mState->priority))
            return;
        mLogger.log(mState->locationText(), "--> " + mState->functionName, mState->priority);
        // The depth rises after the entry line, so the entry line is indented at the outer level
        // and lines inside the scope one step deeper.
        manager.raiseDepth();
        mState->entered = true;
    }
    catch (...)
    {
        // The constructor fails: no destructor will run.
        leave();
        throw;
    }
}

void MethodTracer::leave() noexcept
{
    // mState is cleared first, so the State is freed once even if a step below throws.
    std::unique_ptr<State> state(mState);
    mState = nullptr;
    // A destructor must not throw; a failing exit line is lost.
    try
    {
        Logger::Impl::Manager& manager = Logger::Impl::Manager::instance();
        // Lowered before the exit line, so the exit line aligns with its entry line.
        if (state->entered)
            manager.lowerDepth();
        if (mLogger.is(state->priority))
            mLogger.log(state->locationText(), "<-- " + state->functionName, state->priority);
        // Only the tracer that set the flag clears it, after its own exit line.
        if (state->clearThreadFlag)
            manager.setTraceFlag(false);
    }
    catch (...)
    {
    }
}

void MethodTracer::leaveLate() noexcept
{
    try
    {
        // Writes the exit line from the tracer's own file, line, name and priority, without State
        // or the manager's depth. A failure loses the line silently.
        mLogger.log(sourceLocation(mFile, mLine), std::string("<-- ") + mFunctionName, mPriority);
    }
    catch (...)
    {
    }
}

} // namespace trevalk
