// CChunkedMemoryAllocator hands out many small buffers (column names, values,
// row records) from a few large heap blocks and gives them all back in one
// step. A buffer is never released on its own.
//
// Threads: not synchronised. An allocator belongs to one memory result set,
// used by one thread at a time (filled on a worker, then read and freed on
// the server thread after the hand-over through the answer queue).
#ifndef ORB_CORE_SNAPSHOT_CHUNKED_ALLOCATOR_H_
#define ORB_CORE_SNAPSHOT_CHUNKED_ALLOCATOR_H_

#include <cstdint>

#include "orb_export.h"

class CChunkedMemoryAllocator;

// One heap block: this header, then the data area.
struct MemoryNode_t {
  CChunkedMemoryAllocator *owner;
  MemoryNode_t *next;  // next older node
  uint32_t capacity;   // bytes of the data area
  uint32_t used;       // bytes handed out from its start
  unsigned char *Data() { return reinterpret_cast<unsigned char *>(this + 1); }
  uint32_t Free() const { return capacity - used; }
};

class ORB_HIDDEN CChunkedMemoryAllocator {
 public:
  static const uint32_t kDefaultNodeSize = 65536;
  static const uint32_t kDefaultFirstNodeSize = 16384;
  static const int kCacheSlots = 4;

  // 0 takes the default for either size. Obtains no memory.
  CChunkedMemoryAllocator(uint32_t nodeSize, uint32_t firstNodeSize);
  ~CChunkedMemoryAllocator();

  // A buffer of size bytes, valid until FreeAllNodes; never null. Throws
  // "CChunkedMemoryAllocator: Memory allocation failed" when the heap fails,
  // leaving the allocator unchanged.
  void *AllocBuffer(uint32_t size);
  // A new node of that capacity at the head of the list, cached unless
  // keepOutOfCache.
  MemoryNode_t *AllocNode(uint32_t capacity, bool keepOutOfCache);
  // The cache slot the next cached node is to occupy.
  int FindWorstCacheNodePos();
  // Releases every node; the next request starts with the first node size.
  void FreeAllNodes();

  // Inspection, for tests and benchmarks.
  MemoryNode_t *GetHead() const { return m_pHead; }
  MemoryNode_t *GetCacheSlot(int slot) const { return m_pCache[slot]; }
  uint32_t GetNodeSize() const { return m_iNodeSize; }
  uint32_t GetFirstNodeSize() const { return m_iFirstNodeSize; }

 private:
  CChunkedMemoryAllocator(const CChunkedMemoryAllocator &) = delete;
  CChunkedMemoryAllocator &operator=(const CChunkedMemoryAllocator &) = delete;

  MemoryNode_t *m_pHead;
  MemoryNode_t *m_pCache[kCacheSlots];
  uint32_t m_iNodeSize;
  uint32_t m_iFirstNodeSize;
};

#endif  // ORB_CORE_SNAPSHOT_CHUNKED_ALLOCATOR_H_
