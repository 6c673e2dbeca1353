// A value shared between threads, reached only through locking sessions.
#pragma once

#include <trevalk/Exception.h>
#include <trevalk/Log.h>
#include <trevalk/Logger.h>
#include <trevalk/RWLock.h>

#include <Poco/SharedPtr.h>

namespace trevalk
{

/// Holds one value of type T behind a writer-preferring reader/writer lock.
/// getSharedSession() gives read access under the read lock,
/// getExclusiveSession() write access under the write lock; the lock is held
/// as long as any copy of the returned pointer lives. The lock is not
/// re-entrant: a thread that holds a session on this value must not ask for
/// a second one. Sessions may outlive the ConcurrentObject; the value goes
/// when the last of them ends.
///
///   ConcurrentObject<Settings> settings;
///   {
///       auto session = settings.getExclusiveSession();
///       session->get()->level = 4;
///   }
template <class T> class ConcurrentObject
{
public:
    /// The record shared by the value and every session opened on it.
    struct Data
    {
        explicit Data(const Poco::SharedPtr<T>& initial) : value(initial) {}
        RWLock lock;
        Poco::SharedPtr<T> value;
    };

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
            static const Logger* const logger = new Logger("trevalk.ConcurrentObject");
            return *logger;
        }
    };

    class SharedSession : public Session
    {
    public:
        explicit SharedSession(const Poco::SharedPtr<Data>& data) : SharedSession(data, false) {}

        /// The value for reading; valid while the session lives.
        const T* get() const { return mValue; }

    protected:
        // Poco's NullPointerException if the record holds no value.
        SharedSession(const Poco::SharedPtr<Data>& data, bool exclusive)
            : Session(data, exclusive), mValue(&*this->mData->value)
        {
        }

    private:
        const T* mValue;
    };

    class ExclusiveSession : public SharedSession
    {
    public:
        explicit ExclusiveSession(const Poco::SharedPtr<Data>& data)
            : SharedSession(data, true), mValue(&*this->mData->value)
        {
        }

        /// The value for changing; valid while the session lives.
        T* get() const { return mValue; }

    private:
        T* mValue;
    };

    /// A new default-constructed value.
    ConcurrentObject() : mLogger("trevalk.ConcurrentObject"), mData(new Data(new T())) {}

    /// A new value copied from value.
    explicit ConcurrentObject(const T& value)
        : mLogger("trevalk.ConcurrentObject"), mData(new Data(new T(value)))
    {
    }

    /// Shares the given object (not copied): changes made through a session
    /// are seen through value. Throws NullPointerException "data object is
    /// null" for an empty pointer.
    explicit ConcurrentObject(const Poco::SharedPtr<T>& value) : mLogger("trevalk.ConcurrentObject")
    {
        if (value.isNull())
            TREVALK_THROW(mLogger, 7, NullPointerException, "NullPointerException", "data object is null");
        mData = new Data(value);
    }

    virtual ~ConcurrentObject() {}

    ConcurrentObject(const ConcurrentObject&) = delete;
    ConcurrentObject& operator=(const ConcurrentObject&) = delete;

    /// Blocks until the read lock is granted.
    Poco::SharedPtr<SharedSession> getSharedSession() const { return new SharedSession(mData); }

    /// Blocks until the write lock is granted.
    Poco::SharedPtr<ExclusiveSession> getExclusiveSession() { return new ExclusiveSession(mData); }

private:
    Logger mLogger;
    Poco::SharedPtr<Data> mData;
};

} // namespace trevalk
