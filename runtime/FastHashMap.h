// SPDX-License-Identifier: MIT
// CFastHashMap: a fixed array of buckets with singly linked chains, for the
// module's lookups by numeric id. The bucket count is fixed by Init and never
// changes (no rehashing); entries are blocks of a CFastMemPool, either one
// shared by several maps of the same type (the owner sets it up) or one the
// map creates for itself (first chunk 4000 entries, then 2000). A map makes
// no heap call per entry beyond its pool's chunks.
//
// Three kinds, chosen by the template arguments:
//   CFastHashMap<uint32_t, V>       32-bit key, one-word value
//   CFastHashMap<uint32_t, V, V2>   32-bit key, two-word value
//   CFastHashMap<uint64_t, V>       64-bit key, one-word value
// V and V2 are pointer-sized or smaller trivially copyable types (pointers,
// ids, tick counts). An entry is 16 bytes on a 32-bit build; on a 64-bit
// build it grows with the pointer size. Bucket of a key: the key mod the
// bucket count; for a 64-bit key, (low half + high half, wrapping at 2^32)
// mod the bucket count.
//
// Add does not look for an existing key: with two entries of one key, Find
// and Remove meet the one added last. The walk (First, then Next until null)
// survives removal of any entry, the one just visited included; entries
// added during a walk may or may not be visited.
//
// Thread-safety: none. A map, and every map sharing its entry pool, is used
// by one owner thread.
#ifndef DGRAMFLOW_RUNTIME_FASTHASHMAP_H_
#define DGRAMFLOW_RUNTIME_FASTHASHMAP_H_

#include <cstdint>
#include <new>
#include <type_traits>

#include "runtime/FastMemPool.h"

// Value2 of the one-word kinds: no second value word.
struct HashNoValue {};

// One map entry: key, value (or two), next entry of the chain.
template <class Key, class Value, class Value2>
struct HashEntry {
  Key key;
  Value value;
  Value2 value2;
  HashEntry* pNext;
};

template <class Key, class Value>
struct HashEntry<Key, Value, HashNoValue> {
  Key key;
  Value value;
  HashEntry* pNext;
};

template <class Value>
struct HashEntry<uint32_t, Value, HashNoValue> {
  uint32_t key;
  Value value;
  HashEntry* pNext;
#if UINTPTR_MAX == 0xFFFFFFFF
  uint32_t uUnused;  // pads a 32-bit key's entry to the 16-byte block
#endif
};

template <class Key, class Value, class Value2 = HashNoValue>
class CFastHashMap {
 public:
  typedef HashEntry<Key, Value, Value2> Entry;
  typedef CFastMemPool<Entry> EntryPool;
  enum : uint32_t { kOwnPoolCount = 4000 };  // own pool: 4000, then chunks of 2000

  static_assert(std::is_same<Key, uint32_t>::value || std::is_same<Key, uint64_t>::value,
                "keys are 32 or 64 bits");
  static_assert(std::is_trivially_copyable<Value>::value && sizeof(Value) <= sizeof(void*) &&
                    std::is_trivially_copyable<Value2>::value && sizeof(Value2) <= sizeof(void*),
                "values are single words");
  static_assert(std::is_same<Value2, HashNoValue>::value || std::is_same<Key, uint32_t>::value,
                "the two-word kind has a 32-bit key");
#if UINTPTR_MAX == 0xFFFFFFFF
  static_assert(sizeof(Entry) == 16, "entries are 16-byte blocks");
#endif

  CFastHashMap()
      : m_uBucketCount(0), m_ppBucket(nullptr), m_pEntryPool(nullptr), m_pWalkEntry(nullptr),
        m_uWalkBucket(0), m_uCount(0), m_bOwnPool(0), m_bOwnBuckets(0) {}
  // Frees the buckets that Init allocated and an own pool. Entries of a
  // shared pool stay in that pool and are freed with it.
  ~CFastHashMap() {
    if (m_bOwnBuckets) poolmem::FreeZeroedBytes(m_ppBucket);
    if (m_bOwnPool) delete m_pEntryPool;
  }
  CFastHashMap(const CFastHashMap&) = delete;
  CFastHashMap& operator=(const CFastHashMap&) = delete;

  // Sets the map up once; later calls do nothing (a map coming back with a
  // pooled object keeps its buckets). entryCount has no effect: a shared pool
  // is set up by its owner, an own pool has a fixed size. A bucket count of
  // 0 is taken as 1. When the heap is exhausted the map stays unusable (Add
  // fails) and a later Init tries again.
  void Init(uint32_t entryCount, uint32_t bucketCount, EntryPool* pSharedPool) {
    (void)entryCount;
    if (m_ppBucket != nullptr) return;
    if (m_pEntryPool == nullptr) {
      if (pSharedPool != nullptr) {
        m_pEntryPool = pSharedPool;
      } else {
        m_pEntryPool = new (std::nothrow) EntryPool;
        if (m_pEntryPool == nullptr) return;
        m_pEntryPool->Init(kOwnPoolCount);
        m_bOwnPool = 1;
      }
    }
    const uint32_t buckets = bucketCount == 0 ? 1 : bucketCount;
    // Zero-filled by the runtime: fresh pages stay untouched until a key
    // lands in them (a large map that holds few keys costs few pages).
    m_ppBucket = static_cast<Entry**>(poolmem::AllocZeroedBytes(static_cast<uint64_t>(buckets) * sizeof(Entry*)));
    if (m_ppBucket != nullptr) {
      m_uBucketCount = buckets;
      m_bOwnBuckets = 1;
    }
  }
  // The same on a bucket array that the caller owns and keeps for the map's
  // life (bucketCount null entries, bucketCount at least 1), with a shared
  // entry pool: no heap call at all, so that a small map can live inside a
  // pooled object. Later calls do nothing.
  void InitOn(Entry** ppBuckets, uint32_t bucketCount, EntryPool* pSharedPool) {
    if (m_ppBucket != nullptr) return;
    m_pEntryPool = pSharedPool;
    m_ppBucket = ppBuckets;
    m_uBucketCount = bucketCount;
  }

  // False only when no entry could be had (the map is then unchanged).
  bool Add(Key key, Value value) {
    static_assert(std::is_same<Value2, HashNoValue>::value, "two-word maps take two values");
    Entry* entry = NewEntry(key);
    if (entry == nullptr) return false;
    entry->value = value;
    return true;
  }
  bool Add(Key key, Value value, Value2 value2) {
    static_assert(!std::is_same<Value2, HashNoValue>::value, "one-word maps take one value");
    Entry* entry = NewEntry(key);
    if (entry == nullptr) return false;
    entry->value = value;
    entry->value2 = value2;
    return true;
  }

  // The (first) value of the entry of key added last.
  bool Find(Key key, Value& value) const {
    Entry* const* link = FindLink(key);
    if (link == nullptr) return false;
    value = (*link)->value;
    return true;
  }
  bool Find(Key key, Value& value, Value2& value2) const {
    static_assert(!std::is_same<Value2, HashNoValue>::value, "one-word maps have one value");
    Entry* const* link = FindLink(key);
    if (link == nullptr) return false;
    value = (*link)->value;
    value2 = (*link)->value2;
    return true;
  }

  bool Remove(Key key) {
    Value unused;
    return RemoveEntry(key, unused);
  }
  // Gives back the value of the removed entry (one-word kinds).
  bool Remove(Key key, Value& value) {
    static_assert(std::is_same<Value2, HashNoValue>::value, "use Find, then Remove");
    return RemoveEntry(key, value);
  }

  // Returns every entry to the pool, bucket by bucket.
  void Clear() {
    if (m_uCount == 0) return;
    for (uint32_t b = 0; b < m_uBucketCount; ++b) {
      Entry* entry = m_ppBucket[b];
      while (entry != nullptr) {
        Entry* next = entry->pNext;
        m_pEntryPool->ReleaseObj(entry);
        entry = next;
      }
      m_ppBucket[b] = nullptr;
    }
    m_uCount = 0;
    m_pWalkEntry = nullptr;
  }

  // Walk: First() places the cursor, then each Next() hands out one entry
  // until it returns null. The caller may remove the entry it was handed.
  void First() {
    m_pWalkEntry = nullptr;
    if (m_uCount == 0) return;
    m_uWalkBucket = 0;
    m_pWalkEntry = m_ppBucket[0];
    SkipEmptyBuckets();
  }
  const Entry* Next() {
    Entry* visit = m_pWalkEntry;
    if (visit == nullptr) return nullptr;
    m_pWalkEntry = visit->pNext;
    SkipEmptyBuckets();
    return visit;
  }

  uint32_t GetCount() const { return m_uCount; }
  uint32_t GetBucketCount() const { return m_uBucketCount; }
  EntryPool* GetEntryPool() const { return m_pEntryPool; }

 private:
  static uint32_t HashOf(uint32_t key) { return key; }
  static uint32_t HashOf(uint64_t key) {
    return static_cast<uint32_t>(key) + static_cast<uint32_t>(key >> 32);
  }
  uint32_t BucketOf(Key key) const { return HashOf(key) % m_uBucketCount; }

  Entry* NewEntry(Key key) {
    if (m_ppBucket == nullptr) return nullptr;
    Entry* entry = m_pEntryPool->FetchObj();
    if (entry == nullptr) return nullptr;
    Entry*& head = m_ppBucket[BucketOf(key)];
    entry->key = key;
    entry->pNext = head;
    head = entry;
    ++m_uCount;
    return entry;
  }

  // The link (bucket head or a next field) that points to key's entry.
  Entry* const* FindLink(Key key) const {
    if (m_ppBucket == nullptr) return nullptr;
    Entry* const* link = &m_ppBucket[BucketOf(key)];
    while (*link != nullptr && (*link)->key != key) link = &(*link)->pNext;
    return *link == nullptr ? nullptr : link;
  }

  bool RemoveEntry(Key key, Value& value) {
    Entry** link = const_cast<Entry**>(FindLink(key));
    if (link == nullptr) return false;
    Entry* entry = *link;
    // A walk's cursor never rests on a removed entry.
    if (entry == m_pWalkEntry) Next();
    *link = entry->pNext;
    value = entry->value;
    m_pEntryPool->ReleaseObj(entry);
    --m_uCount;
    return true;
  }

  // While the cursor is null, moves it to the head of the next bucket.
  void SkipEmptyBuckets() {
    while (m_pWalkEntry == nullptr && ++m_uWalkBucket < m_uBucketCount)
      m_pWalkEntry = m_ppBucket[m_uWalkBucket];
  }

  uint32_t m_uBucketCount;
  Entry** m_ppBucket;
  EntryPool* m_pEntryPool;
  Entry* m_pWalkEntry;
  uint32_t m_uWalkBucket;
  uint32_t m_uCount;
  uint8_t m_bOwnPool;
  uint8_t m_bOwnBuckets;
};

#endif  // DGRAMFLOW_RUNTIME_FASTHASHMAP_H_
