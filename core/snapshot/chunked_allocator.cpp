#include "core/snapshot/chunked_allocator.h"

#include <cstddef>
#include <new>

namespace {
const char kAllocFailed[] = "CChunkedMemoryAllocator: Memory allocation failed";
}  // namespace

CChunkedMemoryAllocator::CChunkedMemoryAllocator(uint32_t nodeSize, uint32_t firstNodeSize)
    : m_pHead(nullptr),
      m_pCache{nullptr, nullptr, nullptr, nullptr},
      m_iNodeSize(nodeSize != 0 ? nodeSize : kDefaultNodeSize),
      m_iFirstNodeSize(firstNodeSize != 0 ? firstNodeSize : kDefaultFirstNodeSize),
      m_iBaseNodeSize(m_iNodeSize),
      m_iGrowthLimit(0),
      m_iDefaultNodes(0) {}

CChunkedMemoryAllocator::~CChunkedMemoryAllocator() { FreeAllNodes(); }

void CChunkedMemoryAllocator::SetNodeGrowthLimit(uint32_t maxNodeSize) {
  m_iGrowthLimit = maxNodeSize;
}

MemoryNode_t *CChunkedMemoryAllocator::AllocNode(uint32_t capacity, bool keepOutOfCache) {
  // A capacity near 4 GiB plus the header does not fit a 32-bit size_t;
  // that is a heap that cannot supply the node, not a wrapped small block.
  if (static_cast<size_t>(capacity) > static_cast<size_t>(-1) - sizeof(MemoryNode_t)) {
    throw kAllocFailed;
  }
  // The nothrow form: exhaustion must come out as our own message, and
  // nothing may be linked or cached before the block exists.
  void *block = ::operator new(sizeof(MemoryNode_t) + capacity, std::nothrow);
  if (block == nullptr) throw kAllocFailed;

  MemoryNode_t *node = static_cast<MemoryNode_t *>(block);
  node->owner = this;
  node->next = m_pHead;
  node->capacity = capacity;
  node->used = 0;
  m_pHead = node;
  if (!keepOutOfCache) m_pCache[FindWorstCacheNodePos()] = node;
  return node;
}

int CChunkedMemoryAllocator::FindWorstCacheNodePos() {
  if (m_pCache[0] == nullptr) return 0;
  int worst = 0;
  for (int slot = 1; slot < kCacheSlots; ++slot) {
    if (m_pCache[slot] == nullptr) return slot;
    // Strictly smaller only: among equals the lowest slot is given up.
    if (m_pCache[slot]->Free() < m_pCache[worst]->Free()) worst = slot;
  }
  return worst;
}

void *CChunkedMemoryAllocator::AllocBuffer(uint32_t size) {
  MemoryNode_t *node = nullptr;
  // First fit in slot order; slots fill from 0, so the first empty slot
  // ends the search.
  for (int slot = 0; slot < kCacheSlots; ++slot) {
    MemoryNode_t *cached = m_pCache[slot];
    if (cached == nullptr) break;
    if (cached->Free() >= size) {
      node = cached;
      break;
    }
  }

  if (node == nullptr) {
    const uint32_t defaultCapacity = m_pHead == nullptr ? m_iFirstNodeSize : m_iNodeSize;
    // Exactly the default is not oversized: it gets a cached node that the
    // request fills.
    const bool oversized = size > defaultCapacity;
    node = AllocNode(oversized ? size : defaultCapacity, oversized);
    if (!oversized && m_iGrowthLimit != 0) {
      ++m_iDefaultNodes;
      if (m_iDefaultNodes >= kNodesBeforeGrowth && m_iNodeSize < m_iGrowthLimit) {
        m_iNodeSize = m_iNodeSize > m_iGrowthLimit / 2 ? m_iGrowthLimit : m_iNodeSize * 2;
      }
    }
  }

  void *buffer = node->Data() + node->used;
  node->used += size;
  return buffer;
}

void CChunkedMemoryAllocator::FreeAllNodes() {
  MemoryNode_t *node = m_pHead;
  while (node != nullptr) {
    MemoryNode_t *next = node->next;
    ::operator delete(static_cast<void *>(node));
    node = next;
  }
  m_pHead = nullptr;
  for (int slot = 0; slot < kCacheSlots; ++slot) m_pCache[slot] = nullptr;
  m_iNodeSize = m_iBaseNodeSize;
  m_iDefaultNodes = 0;
}
