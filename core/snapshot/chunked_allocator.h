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
  // Nodes obtained at the plain node size before SetNodeGrowthLimit lets the
  // size grow (see there).
  static const unsigned int kNodesBeforeGrowth = 8;

  // 0 takes the default for either size. Obtains no memory.
  CChunkedMemoryAllocator(uint32_t nodeSize, uint32_t firstNodeSize);
  ~CChunkedMemoryAllocator();

  // A buffer of size bytes, valid until FreeAllNodes; never null. Buffers
  // of one node lie back to back, without alignment. Throws
  // "CChunkedMemoryAllocator: Memory allocation failed" when the heap fails,
  // leaving the allocator unchanged.
  void *AllocBuffer(uint32_t size);
  // A new node of that capacity at the head of the list, cached unless
  // keepOutOfCache. Throws like AllocBuffer.
  MemoryNode_t *AllocNode(uint32_t capacity, bool keepOutOfCache);
  // The cache slot the next cached node is to occupy: the first empty one,
  // else the one with the least free space (lowest slot among equals).
  int FindWorstCacheNodePos();
  // Releases every node; the next request starts with the first node size.
  void FreeAllNodes();

  // Off (0) unless asked for: the node size stays what it was constructed
  // with. With a limit, once kNodesBeforeGrowth default-size nodes have been
  // obtained, every further default-size node doubles the node size up to
  // the limit, so a very large snapshot costs a few dozen heap blocks
  // instead of hundreds, while small ones keep the constructed sizes.
  // FreeAllNodes goes back to the constructed node size.
  void SetNodeGrowthLimit(uint32_t maxNodeSize);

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
  // Growth bookkeeping (SetNodeGrowthLimit); m_iGrowthLimit 0 = no growth.
  uint32_t m_iBaseNodeSize;
  uint32_t m_iGrowthLimit;
  unsigned int m_iDefaultNodes;  // default-size nodes since the last FreeAllNodes
};

#endif  // ORB_CORE_SNAPSHOT_CHUNKED_ALLOCATOR_H_
