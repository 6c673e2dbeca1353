// A std::map shared between threads, reached only through locking sessions.
#pragma once

#include <trevalk/ConcurrentValue.h>
#include <trevalk/RWLock.h>

#include <map>

namespace trevalk
{

/// What a ConcurrentMap from K to V keeps: the map itself, in the record.
template <class K, class V> struct ConcurrentMapTraits
{
    typedef std::map<K, V> Value;
    struct Record
    {
        RWLock lock;
        Value map;
    };
    static const char* loggerName() { return "trevalk.ConcurrentMap"; }
    static Value* value(Record& record) { return &record.map; }
};

/// Holds one std::map from K to V behind a writer-preferring reader/writer
/// lock, with the sessions of ConcurrentObject: a shared session reads the
/// map, an exclusive session changes it (find, insert, erase, operator[] on
/// the map itself). The map starts empty and lives as long as the value or
/// any session. Not re-entrant, like ConcurrentObject.
template <class K, class V> class ConcurrentMap : public ConcurrentValue<ConcurrentMapTraits<K, V>>
{
public:
    typedef std::map<K, V> Map;
    typedef typename ConcurrentValue<ConcurrentMapTraits<K, V>>::Data Data;

    /// An empty map.
    ConcurrentMap() { this->mData = new Data(); }
};

} // namespace trevalk
