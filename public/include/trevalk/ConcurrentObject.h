// A value shared between threads, reached only through locking sessions.
#pragma once

#include <trevalk/ConcurrentValue.h>
#include <trevalk/Exception.h>
#include <trevalk/Log.h>
#include <trevalk/RWLock.h>

#include <Poco/SharedPtr.h>

namespace trevalk
{

/// What a ConcurrentObject of T keeps and how its sessions reach the value.
template <class T> struct ConcurrentObjectTraits
{
    struct Record
    {
        explicit Record(const Poco::SharedPtr<T>& initial) : value(initial) {}
        RWLock lock;
        Poco::SharedPtr<T> value;
    };
    typedef T Value;
    static const char* loggerName() { return "trevalk.ConcurrentObject"; }
    /// Poco's NullPointerException if the record holds no value.
    static T* value(Record& record) { return &*record.value; }
};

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
template <class T> class ConcurrentObject : public ConcurrentValue<ConcurrentObjectTraits<T>>
{
public:
    typedef typename ConcurrentValue<ConcurrentObjectTraits<T>>::Data Data;

    /// A new default-constructed value.
    ConcurrentObject() { this->mData = new Data(new T()); }

    /// A new value copied from value.
    explicit ConcurrentObject(const T& value) { this->mData = new Data(new T(value)); }

    /// Shares the given object (not copied): changes made through a session
    /// are seen through value. Throws NullPointerException "data object is
    /// null" for an empty pointer.
    explicit ConcurrentObject(const Poco::SharedPtr<T>& value)
    {
        if (value.isNull())
            TREVALK_THROW(this->mLogger, 7, NullPointerException, "NullPointerException",
                          "data object is null");
        this->mData = new Data(value);
    }
};

} // namespace trevalk
