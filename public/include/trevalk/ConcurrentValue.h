// What ConcurrentObject and ConcurrentMap share: the record behind the lock
// and the locking sessions that reach it.
#pragma once

#include <trevalk/Exception.h>
#include <trevalk/Log.h>
#include <trevalk/Logger.h>
#include <trevalk/RWLock.h>

#include <Poco/SharedPtr.h>

namespace trevalk
{

/// A value shared between threads, reached only through sessions on its
/// record: a SharedSession holds the record's read lock and gives the value
/// for reading, an ExclusiveSession holds its write lock and gives the value
/// for changing. Each holds its lock, and keeps the record alive, for exactly
/// as long as it lives; the record outlives the ConcurrentValue while a
/// session is open. The lock is a writer-preferring, not re-entrant RWLock.
///
/// The base of ConcurrentObject and ConcurrentMap; Traits says what differs:
///
///   struct Record { RWLock lock; ... };  the record of the value and its sessions
///   typedef ... Value;                   what the sessions give access to
///   static const char* loggerName();     the name of the value's and the sessions' loggers
///   static Value* value(Record& record); the value inside the record
template <class Traits> class ConcurrentValue
{
public:
    /// The record shared by the value and every session opened on it.
    typedef typename Traits::Record Data;
    typedef typename Traits::Value Value;

    class Session
    {
    public:
        /// Releases the lock, then the session's reference to the record.
        virtual ~Session() { mData->lock.unlock(); }

        Session(const Session&) = delete;
        Session& operator=(const Session&) = delete;

    protected:
        /// Takes the write lock when exclusive, else the read lock, waiting as
        /// long as it takes. Throws NullPointerException "internal data object
        /// is null" for an empty record.
        Session(const Poco::SharedPtr<Data>& data, bool exclusive)
            : mLogger(sessionLogger()), mData(data), mExclusive(exclusive)
        {
            if (mData.isNull())
                TREVALK_THROW(mLogger, 7, NullPointerException, "NullPointerException",
                              "internal data object is null");
            if (mExclusive)
                mData->lock.writeLock();
            else
                mData->lock.readLock();
        }

        Logger mLogger;
        Poco::SharedPtr<Data> mData;
        bool mExclusive;

    private:
        // Sessions are short-lived and frequent (every log call opens some):
        // each copies this logger instead of looking its name up again.
        static const Logger& sessionLogger()
        {
            static const Logger* const logger = new Logger(Traits::loggerName());
            return *logger;
        }
    };

    class SharedSession : public Session
    {
    public:
        explicit SharedSession(const Poco::SharedPtr<Data>& data) : SharedSession(data, false) {}

        /// The value for reading; valid while the session lives.
        const Value* get() const { return mValue; }

    protected:
        // Whatever Traits::value throws for a record without a value.
        SharedSession(const Poco::SharedPtr<Data>& data, bool exclusive)
            : Session(data, exclusive), mValue(Traits::value(*this->mData))
        {
        }

    private:
        const Value* mValue;
    };

    class ExclusiveSession : public SharedSession
    {
    public:
        explicit ExclusiveSession(const Poco::SharedPtr<Data>& data)
            : SharedSession(data, true), mValue(Traits::value(*this->mData))
        {
        }

        /// The value for changing; valid while the session lives.
        Value* get() const { return mValue; }

    private:
        Value* mValue;
    };

    virtual ~ConcurrentValue() {}

    ConcurrentValue(const ConcurrentValue&) = delete;
    ConcurrentValue& operator=(const ConcurrentValue&) = delete;

    /// Blocks until the read lock is granted.
    Poco::SharedPtr<SharedSession> getSharedSession() const { return new SharedSession(mData); }

    /// Blocks until the write lock is granted.
    Poco::SharedPtr<ExclusiveSession> getExclusiveSession() { return new ExclusiveSession(mData); }

protected:
    /// Makes the logger only: the derived constructor then stores the record
    /// in mData, which is never empty after construction.
    ConcurrentValue() : mLogger(Traits::loggerName()) {}

    Logger mLogger;
    Poco::SharedPtr<Data> mData;
};

} // namespace trevalk
