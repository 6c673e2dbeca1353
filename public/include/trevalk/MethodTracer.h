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
class MethodTracer
{
public:
    MethodTracer(const Logger& logger, const std::string& location, const std::string& functionName,
                 int priority);
    /// The same for a source file and line; builds no text unless the logger
    /// passes the priority. functionName must outlive the tracer (a literal).
    MethodTracer(const Logger& logger, const char* file, int line, const char* functionName, int priority);
    ~MethodTracer();

    MethodTracer(const MethodTracer&) = delete;
    MethodTracer& operator=(const MethodTracer&) = delete;

private:
    const Logger& mLogger;
    const char* mFile;
    int mLine;
    mutable std::string mLocation;
    const char* mFunctionLiteral;
    mutable std::string mFunctionName;
    int mPriority;
    bool mClearThreadFlag;
    bool mEntered;

    void enter();
    void leave() noexcept;
    const std::string& location() const;
    const std::string& functionName() const;
};

} // namespace trevalk
