// Scope object that brackets a function's run with entry and exit lines.
#pragma once

#include <trevalk/Logger.h>

#include <string>

namespace trevalk
{

/// Logs "--> " name when created and "<-- " name when destroyed, at its
/// priority (8 everywhere in the system), with the location of its
/// declaration. While it lives, lines logged on the same thread stand 4
/// spaces further in. The first tracer on a thread whose logger traces (level
/// 8) switches the thread's indentation on, and switches it off at its end.
/// Depth and flag are per thread. Never copied; create it with
/// TREVALK_METHOD_TRACER (Foundation/Log.h) as a function's first statement.
///
/// A tracer whose logger passes neither level 8 nor its priority when it is
/// created stays inactive: it costs one inline level test at entry and one
/// at exit. Its exit line follows the logger's answer at exit: when the
/// level was raised while it lived, it writes its "<-- " line (without
/// having raised the depth or switched the flag).
class MethodTracer
{
public:
    MethodTracer(const Logger& logger, const std::string& location, const std::string& functionName,
                 int priority);
    /// The same for a source file and line; builds no text unless the logger
    /// passes the priority. functionName must outlive the tracer (a literal).
    MethodTracer(const Logger& logger, const char* file, int line, const char* functionName, int priority)
        : mLogger(logger), mState(nullptr), mFile(file), mFunctionName(functionName), mLine(line),
          mPriority(priority)
    {
        // A logger passes every priority up to its level: the lower of 8 and
        // the priority stands for both (a priority above 8 fails in enter).
        const int lower = priority < Logger::PRIO_TRACE ? priority : Logger::PRIO_TRACE;
        if (priority > Logger::PRIO_TRACE || logger.is(lower))
            enter(file, line, functionName, priority);
    }
    ~MethodTracer()
    {
        if (mState != nullptr)
            leave();
        else if (mLogger.is(mPriority))
            leaveLate();
    }

    MethodTracer(const MethodTracer&) = delete;
    MethodTracer& operator=(const MethodTracer&) = delete;

private:
    /// What an active tracer keeps: its texts, priority and what it did at entry.
    struct State;

    const Logger& mLogger;
    /// Null while inactive; owned.
    State* mState;
    // What an inactive tracer needs for a late exit line (the inline
    // constructor's arguments; an inactive tracer's priority is 1 to 8).
    const char* mFile = nullptr;
    const char* mFunctionName = nullptr;
    int mLine = 0;
    int mPriority = 8;

    void enter(const char* file, int line, const char* functionName, int priority);
    void enter(State* state);
    void leave() noexcept;
    /// The exit line of a tracer that stayed inactive at entry.
    void leaveLate() noexcept;
};

} // namespace trevalk
