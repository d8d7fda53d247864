// SPDX-License-Identifier: MIT
// CIObjectPool<T>: a pool of objects with virtual functions (sessions, read
// streams, send streams). Every object has a PoolNode; all nodes form one
// list in which the objects in use come before a cursor and the free ones
// after it. A released node moves to the tail, so objects are reused in
// the order they were returned - or, through FetchObjAt, in an order that
// an outsider cannot foresee. The pool recognises its own objects,
// refuses what it did not hand out (foreign, misaligned or already returned
// addresses), numbers its objects 0, 1, 2, ... in address order (chunk by
// chunk), and stops growing at 128 chunks.
//
// Create(n) makes a first chunk of max(n, 10) + 64 objects but counts a
// capacity of max(n, 10) only; every later chunk adds m_uGrowCount objects
// and as much capacity. So at least 64 objects are always free and the
// cursor is never null once the pool is created.
//
// Objects are constructed in place (value-initialised) once, when they are
// handed out for the first time, and destroyed only with the pool; the
// pages of objects never handed out are never touched and cost no resident
// memory. FetchObj hands the never-used objects of a chunk out in address
// order, and those of an older chunk before those of a newer one, so with
// it serial numbers follow construction order too. After their first
// hand-out, FetchObj and ReleaseObj leave the objects' fields alone, so
// each owner sets what it needs after FetchObj.
//
// Nodes are linked lazily as well: a chunk's node array starts zero-filled
// (untouched pages), its first and last nodes are set up at once, and each
// node between them when the cursor reaches it, from the node before it.
// A node not yet set up reads as all zero: free, never in use.
//
// Object convention: T keeps two members for the pool, declared last so the
// fields before them keep their order and offsets:
//   PoolNode* m_pPoolNode;   // its node in the pool's list
//   uint32_t  m_uSerial;     // pool serial number given at construction
// They must be reachable from CIObjectPool<T> (public, or private with
// `template <class> friend class CIObjectPool;`). T's constructor must not
// touch them; the pool sets both right after constructing the object.
//
// Thread-safety: none of its own; each pool is used by its owner's
// processing path, one thread at a time.
#ifndef DGRAMFLOW_RUNTIME_IOBJECTPOOL_H_
#define DGRAMFLOW_RUNTIME_IOBJECTPOOL_H_

#include <cstdint>
#include <new>

#include "platform/Port.h"
#include "runtime/PoolMemory.h"
#include "runtime/PoolStats.h"

// One list node per pool object; the nodes of a chunk form one 16-byte
// aligned array beside the chunk's objects.
struct PoolNode {
  uint32_t uInUse;  // 1 while the object is handed out; kPoolNodeUnbuilt before its first time
  PoolNode* pPrev;
  PoolNode* pNext;
  void* pObject;
};
// uInUse of a node whose object has not been constructed yet (free).
const uint32_t kPoolNodeUnbuilt = 2;
#if UINTPTR_MAX == 0xFFFFFFFF
static_assert(sizeof(PoolNode) == 16, "PoolNode is four 32-bit words");
#endif

template <class T>
class CIObjectPool {
 public:
  enum : uint32_t {
    kMinCount = 10,    // Create counts at least this capacity
    kExtraObjs = 64,   // first chunk objects beyond the counted capacity
    kMaxChunks = 128,  // hard limit, first chunk included
    kTableSize = 132
  };

  CIObjectPool();
  // Destroys every object (in use or not) and frees all chunks.
  virtual ~CIObjectPool();
  CIObjectPool(const CIObjectPool&) = delete;
  CIObjectPool& operator=(const CIObjectPool&) = delete;

  // Called for each object when it is constructed (its first hand-out),
  // before it gets its serial; no action here.
  virtual void OnCreateObj(T* /*pObj*/, uint32_t /*uSerial*/) {}
  // Called for each object before it is destroyed with the pool. The pool's
  // destructor calls only this class's version.
  virtual void OnDestroyObj(T* /*pObj*/) {}
  // Sets the pool up; true on success, and at once when already created.
  // After a failure the pool stays empty: FetchObj returns null, and a later
  // Create tries again.
  virtual bool Create(uint32_t count);

  // An object, or null when the pool is not created, the heap is exhausted
  // or the 128-chunk limit is reached (which writes the over-count line).
  T* FetchObj();
  // The same, but the free object uSkip places behind the one FetchObj
  // would hand out (uSkip taken modulo kExtraObjs; at least that many
  // objects are always free). With uSkip drawn at random, which object -
  // and so which serial - comes next cannot be foreseen from the objects
  // handed out before. It walks uSkip nodes of the free list and never
  // looks further than kExtraObjs ahead, so pages far beyond the cursor
  // stay untouched.
  T* FetchObjAt(uint32_t uSkip);
  // True when taken back; false for an address the pool did not hand out or
  // an object already returned, and nothing changes.
  bool ReleaseObj(T* pObj);
  // 1 when pObj is one of the pool's objects and in use, else 0.
  uint32_t IsPoolObj(const T* pObj) const;

  uint32_t GetUsedCount() const { return m_uInUse; }
  uint32_t GetCapacity() const { return m_uCapacity; }
  uint32_t GetGrowCount() const { return m_uGrowCount; }
  uint32_t GetChunkCount() const { return static_cast<uint32_t>(port::AtomicLoad(&m_lChunkCount)); }
  uint32_t GetObjectCount() const;  // object slots in all chunks, built or not

 private:
  struct ChunkRange {
    uintptr_t uFirst;  // address of the chunk's first object
    uintptr_t uLast;   // address of its last object
  };

  // One chunk of count objects for the node array `nodes` (count entries),
  // linked among themselves; the caller links the chunk to the list.
  bool AllocChunk(PoolNode* nodes, uint32_t count);
  // Adds one chunk of m_uGrowCount objects at the tail and the capacity.
  bool Extend();
  // The node of pObj when it is an object boundary inside a chunk, else null.
  PoolNode* NodeOf(const T* pObj) const;
  static void* AllocNodes(uint64_t count) {
    return poolmem::AllocZeroedBytes(count * sizeof(PoolNode) + poolmem::kAlignSlack);
  }
  // Sets up the node after pPrev in its chunk's array, which the cursor has
  // just reached; a no-op for a node set up already.
  void LinkNext(PoolNode* pPrev);
  // Constructs the object of a node handed out for the first time.
  DGF_POOL_COLD void Build(PoolNode* pNode);
  // The place of a node's object among all objects, in address order.
  uint32_t SerialOf(const PoolNode* pNode) const;
  // Moves the free node pNode, which lies behind the cursor, to just before
  // it; the cursor then stands on it.
  void MoveToCursor(PoolNode* pNode);
  static PoolNode* Nodes(void* raw) { return reinterpret_cast<PoolNode*>(poolmem::Align16(raw)); }

  uint32_t m_uCapacity;
  uint32_t m_uObjSize;
  volatile int32_t m_lChunkCount;
  uint32_t m_uInUse;
  uint32_t m_uGrowCount;
  uint32_t m_bCreated;
  uint32_t m_bNoObjects;
  PoolNode* m_pCursor;
  PoolNode* m_pHead;
  PoolNode* m_pTail;
  ChunkRange m_ChunkRange[kTableSize];
  uint32_t m_uChunkObjs[kTableSize];
  void* m_pObjChunk[kTableSize];
  void* m_pNodeChunk[kTableSize];
};

template <class T>
CIObjectPool<T>::CIObjectPool()
    : m_uCapacity(0), m_uObjSize(sizeof(T)), m_lChunkCount(0), m_uInUse(0), m_uGrowCount(0),
      m_bCreated(0), m_bNoObjects(1), m_pCursor(nullptr), m_pHead(nullptr),
      m_pTail(nullptr), m_ChunkRange(), m_uChunkObjs(), m_pObjChunk(), m_pNodeChunk() {}

template <class T>
CIObjectPool<T>::~CIObjectPool() {
  if (m_bNoObjects) return;
  m_bNoObjects = 1;
  const int32_t chunks = port::AtomicLoad(&m_lChunkCount);
  for (int32_t k = 0; k < chunks; ++k) {
    char* obj = poolmem::Align16(m_pObjChunk[k]);
    const PoolNode* nodes = Nodes(m_pNodeChunk[k]);
    for (uint32_t i = 0; i < m_uChunkObjs[k]; ++i, obj += m_uObjSize) {
      if (nodes[i].pObject == nullptr || nodes[i].uInUse == kPoolNodeUnbuilt) continue;
      T* pObj = reinterpret_cast<T*>(obj);
      OnDestroyObj(pObj);
      pObj->~T();
    }
    poolmem::FreeBytes(m_pObjChunk[k]);
    poolmem::FreeZeroedBytes(m_pNodeChunk[k]);
  }
}

template <class T>
bool CIObjectPool<T>::Create(uint32_t count) {
  if (m_bCreated) return true;
  const uint32_t n = count < kMinCount ? static_cast<uint32_t>(kMinCount) : count;
  const uint64_t objs = static_cast<uint64_t>(n) + kExtraObjs;
  if (objs > 0xFFFFFFFFu) return false;
  void* raw = AllocNodes(objs);
  if (raw == nullptr) return false;
  m_pNodeChunk[0] = raw;
  if (!AllocChunk(Nodes(raw), static_cast<uint32_t>(objs))) {
    poolmem::FreeZeroedBytes(raw);
    m_pNodeChunk[0] = nullptr;
    return false;
  }
  m_bCreated = 1;
  m_bNoObjects = 0;
  m_uGrowCount = n / 2;
  m_pHead = m_pCursor = Nodes(raw);
  m_uCapacity = n;
  m_uInUse = 0;
  return true;
}

template <class T>
bool CIObjectPool<T>::AllocChunk(PoolNode* nodes, uint32_t count) {
  const int32_t k = port::AtomicLoad(&m_lChunkCount);
  const uint64_t size = static_cast<uint64_t>(count) * m_uObjSize + poolmem::kAlignSlack;
  void* raw = poolmem::AllocBytes(size);
  if (raw == nullptr) return false;
  LogPoolChunk("CIObjectPool", static_cast<uint32_t>(size), m_uObjSize);
  m_pObjChunk[k] = raw;
  char* first = poolmem::Align16(raw);
  m_ChunkRange[k].uFirst = reinterpret_cast<uintptr_t>(first);
  m_ChunkRange[k].uLast = reinterpret_cast<uintptr_t>(first) + (count - 1) * uintptr_t{m_uObjSize};
  // The first and the last node now; those between as the cursor comes.
  const uint32_t ends[2] = {0, count - 1};
  for (uint32_t i : ends) {
    PoolNode& node = nodes[i];
    node.uInUse = kPoolNodeUnbuilt;
    node.pObject = first + i * uintptr_t{m_uObjSize};
    node.pPrev = i == 0 ? nullptr : &nodes[i - 1];
    node.pNext = i + 1 == count ? nullptr : &nodes[i + 1];
  }
  m_uChunkObjs[k] = count;
  m_pTail = &nodes[count - 1];
  port::AtomicIncrement(&m_lChunkCount);
  return true;
}

template <class T>
bool CIObjectPool<T>::Extend() {
  const int32_t k = port::AtomicLoad(&m_lChunkCount);
  if (k >= static_cast<int32_t>(kMaxChunks)) {
    LogPoolOverCount("CIObjectPool Alloc Over Count", m_uCapacity, m_uObjSize);
    return false;
  }
  void* raw = AllocNodes(m_uGrowCount);
  if (raw == nullptr) return false;
  m_pNodeChunk[k] = raw;
  PoolNode* oldTail = m_pTail;
  if (!AllocChunk(Nodes(raw), m_uGrowCount)) {
    poolmem::FreeZeroedBytes(raw);
    m_pNodeChunk[k] = nullptr;
    return false;
  }
  oldTail->pNext = Nodes(raw);
  Nodes(raw)->pPrev = oldTail;
  m_uCapacity += m_uGrowCount;
  return true;
}

template <class T>
T* CIObjectPool<T>::FetchObj() {
  if (m_pCursor == nullptr) return nullptr;  // Create failed or never ran
  if (m_uInUse >= m_uCapacity && !Extend()) return nullptr;
  PoolNode* node = m_pCursor;
  if (node->uInUse == kPoolNodeUnbuilt) Build(node);
  node->uInUse = 1;
  if (node->pPrev == nullptr) m_pHead = node;
  LinkNext(node);
  m_pCursor = node->pNext;
  ++m_uInUse;
  return static_cast<T*>(node->pObject);
}

template <class T>
T* CIObjectPool<T>::FetchObjAt(uint32_t uSkip) {
  if (m_pCursor == nullptr) return nullptr;
  if (m_uInUse >= m_uCapacity && !Extend()) return nullptr;
  // Now more than kExtraObjs objects are free: the walk stays on the list.
  PoolNode* node = m_pCursor;
  for (uint32_t i = uSkip % kExtraObjs; i > 0; --i) {
    LinkNext(node);
    node = node->pNext;
  }
  if (node != m_pCursor) MoveToCursor(node);
  return FetchObj();
}

template <class T>
void CIObjectPool<T>::MoveToCursor(PoolNode* pNode) {
  // The node after it is set up first: a node not set up yet is set up from
  // its list predecessor as the one after it in its array.
  LinkNext(pNode);
  pNode->pPrev->pNext = pNode->pNext;  // it lies behind the cursor: it has a predecessor
  if (pNode->pNext != nullptr)
    pNode->pNext->pPrev = pNode->pPrev;
  else
    m_pTail = pNode->pPrev;
  PoolNode* cursor = m_pCursor;
  pNode->pPrev = cursor->pPrev;
  pNode->pNext = cursor;
  if (cursor->pPrev != nullptr)
    cursor->pPrev->pNext = pNode;
  else
    m_pHead = pNode;
  cursor->pPrev = pNode;
  m_pCursor = pNode;
}

template <class T>
void CIObjectPool<T>::Build(PoolNode* pNode) {
  T* pObj = new (pNode->pObject) T();
  pObj->m_pPoolNode = pNode;
  const uint32_t serial = SerialOf(pNode);
  OnCreateObj(pObj, serial);
  pObj->m_uSerial = serial;
}

template <class T>
uint32_t CIObjectPool<T>::SerialOf(const PoolNode* pNode) const {
  uint32_t before = 0;
  const int32_t chunks = port::AtomicLoad(&m_lChunkCount);
  for (int32_t k = 0; k < chunks; ++k) {
    const PoolNode* nodes = Nodes(m_pNodeChunk[k]);
    if (pNode >= nodes && pNode < nodes + m_uChunkObjs[k]) return before + static_cast<uint32_t>(pNode - nodes);
    before += m_uChunkObjs[k];
  }
  return before;  // not reached: every node lies in a chunk
}

// Only a node's predecessor in its array ever points to a node not set up
// yet, and only until the cursor passes it: the node after the one being
// handed out is the only one that may need it.
template <class T>
void CIObjectPool<T>::LinkNext(PoolNode* pPrev) {
  PoolNode* node = pPrev->pNext;
  if (node == nullptr || node->pObject != nullptr) return;
  node->uInUse = kPoolNodeUnbuilt;
  node->pObject = static_cast<char*>(pPrev->pObject) + m_uObjSize;
  node->pPrev = pPrev;
  node->pNext = node + 1;  // never past the chunk's last node, which is set up
}

template <class T>
PoolNode* CIObjectPool<T>::NodeOf(const T* pObj) const {
  const uintptr_t addr = reinterpret_cast<uintptr_t>(pObj);
  const int32_t chunks = port::AtomicLoad(&m_lChunkCount);
  for (int32_t k = 0; k < chunks; ++k) {
    const ChunkRange& range = m_ChunkRange[k];
    if (addr < range.uFirst || addr > range.uLast) continue;
    const uintptr_t offset = addr - range.uFirst;
    if (offset % m_uObjSize != 0) return nullptr;
    return Nodes(m_pNodeChunk[k]) + offset / m_uObjSize;
  }
  return nullptr;
}

template <class T>
uint32_t CIObjectPool<T>::IsPoolObj(const T* pObj) const {
  const PoolNode* node = NodeOf(pObj);
  return node != nullptr && node->uInUse == 1 ? 1 : 0;
}

template <class T>
bool CIObjectPool<T>::ReleaseObj(T* pObj) {
  PoolNode* node = NodeOf(pObj);
  if (node == nullptr || node->uInUse != 1) return false;
  // A node in use always has a successor: at least 64 free nodes follow.
  if (node->pPrev != nullptr)
    node->pPrev->pNext = node->pNext;
  else
    m_pHead = node->pNext;
  node->pNext->pPrev = node->pPrev;
  node->pNext = nullptr;
  node->uInUse = 0;
  node->pPrev = m_pTail;
  m_pTail->pNext = node;
  m_pTail = node;
  --m_uInUse;
  return true;
}

template <class T>
uint32_t CIObjectPool<T>::GetObjectCount() const {
  uint32_t total = 0;
  const int32_t chunks = port::AtomicLoad(&m_lChunkCount);
  for (int32_t k = 0; k < chunks; ++k) total += m_uChunkObjs[k];
  return total;
}

#endif  // DGRAMFLOW_RUNTIME_IOBJECTPOOL_H_
