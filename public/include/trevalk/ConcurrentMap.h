// A std::map shared between threads, reached only through locking sessions.
#pragma once

#include <trevalk/Exception.h>
#include <trevalk/Log.h>
#include <trevalk/Logger.h>
#include <trevalk/RWLock.h>

#include <Poco/SharedPtr.h>

#include <map>

namespace trevalk
{

/// Holds one std::map from K to V behind a writer-preferring reader/writer
/// lock, with the sessions of ConcurrentObject: a shared session reads the
/// map, an exclusive session changes it (find, insert, erase, operator[] on
/// the map itself). The map starts empty and lives as long as the value or
/// any session. Not re-entrant, like ConcurrentObject.
template <class K, class V> class ConcurrentMap
{
public:
    typedef std::map<K, V> Map;

    /// The record shared by the value and every session opened on it.
    struct Data
    {
        RWLock lock;
        Map map;
    };

    class Session
    {
    public:
        /// Releases the lock, then the session's reference to the record.
        virtual ~Session() { mData->lock.unlock(); }

        Session(const Session&) = delete;
        Session& operator=(const Session&) = delete;

    protected:
        /// Takes the write lock when exclusive, else the read lock. Throws
        /// NullPointerException "internal data object is null" for an empty record.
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
            static const Logger* const logger = new Logger("trevalk.ConcurrentMap");
            return *logger;
        }
    };

    class SharedSession : public Session
    {
    public:
        explicit SharedSession(const Poco::SharedPtr<Data>& data) : SharedSession(data, false) {}

        /// The map for reading; valid while the session lives.
        const Map* get() const { return mMap; }

    protected:
        SharedSession(const Poco::SharedPtr<Data>& data, bool exclusive)
            : Session(data, exclusive), mMap(&this->mData->map)
        {
        }

    private:
        const Map* mMap;
    };

    class ExclusiveSession : public SharedSession
    {
    public:
        explicit ExclusiveSession(const Poco::SharedPtr<Data>& data)
            : SharedSession(data, true), mMap(&this->mData->map)
        {
        }

        /// The map for changing; valid while the session lives.
        Map* get() const { return mMap; }

    private:
        Map* mMap;
    };

    ConcurrentMap() : mLogger("trevalk.ConcurrentMap"), mData(new Data()) {}
    virtual ~ConcurrentMap() {}

    ConcurrentMap(const ConcurrentMap&) = delete;
    ConcurrentMap& operator=(const ConcurrentMap&) = delete;

    /// Blocks until the read lock is granted.
    Poco::SharedPtr<SharedSession> getSharedSession() const { return new SharedSession(mData); }

    /// Blocks until the write lock is granted.
    Poco::SharedPtr<ExclusiveSession> getExclusiveSession() { return new ExclusiveSession(mData); }

private:
    Logger mLogger;
    Poco::SharedPtr<Data> mData;
};

} // namespace trevalk
