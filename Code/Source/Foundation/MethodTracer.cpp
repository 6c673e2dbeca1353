#include <trevalk/MethodTracer.h>

#include <trevalk/Log.h>
#include "Foundation/LoggerManager.h"

namespace trevalk
{

namespace
{
const int kTracePriority = 8;
}

MethodTracer::MethodTracer(const Logger& logger, const std::string& location, const std::string& functionName,
                           int priority)
    : mLogger(logger), mFile(nullptr), mLine(0), mLocation(location), mFunctionLiteral(nullptr),
      mFunctionName(functionName), mPriority(priority), mClearThreadFlag(false), mEntered(false)
{
    enter();
}

MethodTracer::MethodTracer(const Logger& logger, const char* file, int line, const char* functionName,
                           int priority)
    : mLogger(logger), mFile(file), mLine(line), mFunctionLiteral(functionName), mPriority(priority),
      mClearThreadFlag(false), mEntered(false)
{
    enter();
}

MethodTracer::~MethodTracer()
{
    leave();
}

const std::string& MethodTracer::location() const
{
    if (mLocation.empty() && mFile != nullptr)
        mLocation = sourceLocation(mFile, mLine);
    return mLocation;
}

const std::string& MethodTracer::functionName() const
{
    if (mFunctionName.empty() && mFunctionLiteral != nullptr)
        mFunctionName = mFunctionLiteral;
    return mFunctionName;
}

void MethodTracer::enter()
{
    Logger::Impl::Manager& manager = Logger::Impl::Manager::instance();
    if (mLogger.is(kTracePriority) && !manager.getTraceFlag())
    {
        manager.setTraceFlag(true);
        mClearThreadFlag = true;
    }
    if (!mLogger.is(mPriority))
        return;
    mLogger.log(location(), "--> " + functionName(), mPriority);
    manager.raiseDepth();
    mEntered = true;
}

void MethodTracer::leave() noexcept
{
    // A destructor must not throw; a failing exit line is lost.
    try
    {
        Logger::Impl::Manager& manager = Logger::Impl::Manager::instance();
        if (mEntered)
            manager.lowerDepth();
        if (mLogger.is(mPriority))
            mLogger.log(location(), "<-- " + functionName(), mPriority);
        if (mClearThreadFlag)
            manager.setTraceFlag(false);
    }
    catch (...)
    {
    }
}

} // namespace trevalk
