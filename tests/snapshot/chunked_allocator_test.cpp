#include "core/snapshot/chunked_allocator.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "heap_fault.h"

namespace {

const char kAllocFailed[] = "CChunkedMemoryAllocator: Memory allocation failed";

std::vector<MemoryNode_t *> Nodes(const CChunkedMemoryAllocator &a) {
  std::vector<MemoryNode_t *> nodes;
  for (MemoryNode_t *n = a.GetHead(); n != nullptr; n = n->next) nodes.push_back(n);
  return nodes;
}

int CachedCount(const CChunkedMemoryAllocator &a) {
  int count = 0;
  for (int slot = 0; slot < CChunkedMemoryAllocator::kCacheSlots; ++slot) {
    if (a.GetCacheSlot(slot) != nullptr) ++count;
  }
  return count;
}

unsigned char *Alloc(CChunkedMemoryAllocator &a, uint32_t size) {
  return static_cast<unsigned char *>(a.AllocBuffer(size));
}

struct ArenaConfig {
  uint32_t nodeSize;
  uint32_t firstNodeSize;
  uint32_t growthLimit;
  int buffers;
};

void PrintTo(const ArenaConfig &c, std::ostream *os) {
  *os << "nodes_" << c.nodeSize << "_first_" << c.firstNodeSize << "_growth_" << c.growthLimit;
}

class ChunkedAllocatorArenaTest : public ::testing::TestWithParam<ArenaConfig> {};

// Many buffers of random sizes, each filled with its own pattern and checked
// only after all were carved, so that any overlap shows; every buffer must
// also lie inside the used part of a node of this allocator.
TEST_P(ChunkedAllocatorArenaTest, RandomBuffersKeepTheirOwnBytes) {
  const ArenaConfig config = GetParam();
  CChunkedMemoryAllocator arena(config.nodeSize, config.firstNodeSize);
  arena.SetNodeGrowthLimit(config.growthLimit);
  std::mt19937 rnd(301);
  auto uniform = [&rnd](uint32_t n) { return static_cast<uint32_t>(rnd() % n); };

  struct Carved {
    unsigned char *p;
    uint32_t size;
  };
  std::vector<Carved> carved;
  size_t bytes = 0;
  for (int i = 0; i < config.buffers; ++i) {
    uint32_t size;
    if (i % (config.buffers / 10) == 0) {
      size = static_cast<uint32_t>(i);
    } else if (uniform(4000) == 0) {
      size = uniform(100000);  // now and then larger than any node
    } else if (uniform(10) == 0) {
      size = uniform(100);
    } else {
      size = uniform(20);  // includes 0
    }
    unsigned char *p = Alloc(arena, size);
    for (uint32_t b = 0; b < size; ++b) p[b] = static_cast<unsigned char>(i % 256);
    carved.push_back({p, size});
    bytes += size;
  }

  std::vector<MemoryNode_t *> nodes = Nodes(arena);
  size_t capacity = 0;
  for (MemoryNode_t *n : nodes) {
    EXPECT_EQ(n->owner, &arena);
    EXPECT_LE(n->used, n->capacity);
    capacity += n->capacity;
  }
  std::sort(nodes.begin(), nodes.end(), [](MemoryNode_t *l, MemoryNode_t *r) {
    return l->Data() < r->Data();
  });

  for (size_t i = 0; i < carved.size(); ++i) {
    const Carved &c = carved[i];
    auto it = std::upper_bound(nodes.begin(), nodes.end(), c.p,
                               [](unsigned char *p, MemoryNode_t *n) { return p < n->Data(); });
    ASSERT_NE(it, nodes.begin()) << "buffer " << i << " lies before every node";
    MemoryNode_t *n = *(it - 1);
    ASSERT_LE(c.p + c.size, n->Data() + n->used) << "buffer " << i << " outside its node";
    for (uint32_t b = 0; b < c.size; ++b) {
      ASSERT_EQ(c.p[b], static_cast<unsigned char>(i % 256)) << "buffer " << i << " byte " << b;
    }
  }
  EXPECT_GE(capacity, bytes);
  if (config.nodeSize == 0) {
    // With default nodes, the four-slot cache keeps the waste small.
    EXPECT_LE(capacity, bytes + bytes / 10 + 65536) << "capacity " << capacity;
  }
}

INSTANTIATE_TEST_SUITE_P(Configs, ChunkedAllocatorArenaTest,
                         ::testing::Values(ArenaConfig{0, 0, 0, 100000},
                                           ArenaConfig{1024, 256, 0, 20000},
                                           ArenaConfig{100, 100, 0, 20000},
                                           ArenaConfig{4096, 1024, 1 << 16, 50000}));

TEST(ChunkedAllocatorTest, ZeroSizesTakeTheDefaults) {
  CChunkedMemoryAllocator a(0, 0);
  EXPECT_EQ(a.GetNodeSize(), 65536u);
  EXPECT_EQ(a.GetFirstNodeSize(), 16384u);
  EXPECT_EQ(a.GetHead(), nullptr);  // nothing obtained before the first request
  EXPECT_EQ(CachedCount(a), 0);
}

// (65536, 16384) given and (0, 0) defaulted behave alike.
class ChunkedAllocatorSizesTest
    : public ::testing::TestWithParam<std::pair<uint32_t, uint32_t>> {};

TEST_P(ChunkedAllocatorSizesTest, SmallRequestsShareTheFirstNodeBackToBack) {
  CChunkedMemoryAllocator a(GetParam().first, GetParam().second);
  unsigned char *first = Alloc(a, 100);
  MemoryNode_t *node = a.GetHead();
  ASSERT_NE(node, nullptr);
  EXPECT_EQ(node->capacity, 16384u);
  EXPECT_EQ(a.GetCacheSlot(0), node);
  EXPECT_EQ(first, node->Data());
  EXPECT_EQ(node->used, 100u);

  unsigned char *second = Alloc(a, 100);
  EXPECT_EQ(a.GetHead(), node);
  EXPECT_EQ(second, first + 100);  // no header, no alignment gap
  EXPECT_EQ(node->used, 200u);

  unsigned char *odd = Alloc(a, 3);
  EXPECT_EQ(Alloc(a, 8), odd + 3);
  EXPECT_EQ(Nodes(a).size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(GivenAndDefaulted, ChunkedAllocatorSizesTest,
                         ::testing::Values(std::make_pair(65536u, 16384u),
                                           std::make_pair(0u, 0u)));

TEST(ChunkedAllocatorTest, OversizedRequestGetsItsOwnUncachedNode) {
  CChunkedMemoryAllocator a(65536, 16384);
  unsigned char *big = Alloc(a, 20000);
  MemoryNode_t *bigNode = a.GetHead();
  EXPECT_EQ(bigNode->capacity, 20000u);
  EXPECT_EQ(bigNode->used, 20000u);
  EXPECT_EQ(big, bigNode->Data());
  EXPECT_EQ(CachedCount(a), 0);

  // The list is no longer empty, so the next node has the node size.
  Alloc(a, 10);
  MemoryNode_t *next = a.GetHead();
  EXPECT_EQ(next->capacity, 65536u);
  EXPECT_EQ(next->next, bigNode);
  EXPECT_EQ(a.GetCacheSlot(0), next);
  EXPECT_EQ(CachedCount(a), 1);

  // Later oversized requests never go into the cache either, and never
  // serve a later request.
  Alloc(a, 70000);
  EXPECT_EQ(a.GetHead()->capacity, 70000u);
  EXPECT_EQ(CachedCount(a), 1);
  Alloc(a, 1);
  EXPECT_EQ(next->used, 11u);
}

// A request exactly equal to the default capacity is not oversized: it gets
// a cached node that it fills completely.
TEST(ChunkedAllocatorTest, RequestEqualToTheDefaultFillsACachedNode) {
  struct Case {
    uint32_t before;  // bytes requested first (0: none)
    uint32_t request;
  };
  for (const Case &c : {Case{0, 16384}, Case{10, 65536}}) {
    SCOPED_TRACE(c.request);
    CChunkedMemoryAllocator a(65536, 16384);
    if (c.before != 0) Alloc(a, c.before);
    Alloc(a, c.request);
    MemoryNode_t *node = a.GetHead();
    EXPECT_EQ(node->capacity, c.request);
    EXPECT_EQ(node->Free(), 0u);
    bool cached = false;
    for (int slot = 0; slot < 4; ++slot) cached = cached || a.GetCacheSlot(slot) == node;
    EXPECT_TRUE(cached);
  }
}

TEST(ChunkedAllocatorTest, FullCacheGivesUpTheSlotWithLeastFreeSpace) {
  CChunkedMemoryAllocator a(1000, 1000);
  Alloc(a, 900);  // slot 0: free 100
  unsigned char *keep = Alloc(a, 960);  // slot 1: free 40
  memset(keep, 0x5a, 960);
  Alloc(a, 960);  // slot 2: free 40
  Alloc(a, 500);  // slot 3: free 500
  std::vector<MemoryNode_t *> before;
  for (int slot = 0; slot < 4; ++slot) before.push_back(a.GetCacheSlot(slot));
  ASSERT_EQ(before[0]->Free(), 100u);
  ASSERT_EQ(before[1]->Free(), 40u);
  ASSERT_EQ(before[2]->Free(), 40u);
  ASSERT_EQ(before[3]->Free(), 500u);
  EXPECT_EQ(a.FindWorstCacheNodePos(), 1);  // lowest slot among equals

  Alloc(a, 600);  // fits no cached node
  EXPECT_EQ(a.GetCacheSlot(1), a.GetHead());
  EXPECT_EQ(a.GetHead()->used, 600u);
  EXPECT_EQ(a.GetCacheSlot(0), before[0]);
  EXPECT_EQ(a.GetCacheSlot(2), before[2]);
  EXPECT_EQ(a.GetCacheSlot(3), before[3]);
  // The displaced node stays allocated with its buffers.
  EXPECT_EQ(Nodes(a).size(), 5u);
  EXPECT_EQ(a.GetHead()->next, before[3]);
  for (int b = 0; b < 960; ++b) ASSERT_EQ(keep[b], 0x5a);

  // First fit in slot order: 90 bytes fit slot 0 (free 100) although slot
  // 3 has more room.
  unsigned char *p = Alloc(a, 90);
  EXPECT_EQ(p, before[0]->Data() + 900);
}

TEST(ChunkedAllocatorTest, FindWorstCacheNodePosPrefersEmptySlots) {
  CChunkedMemoryAllocator a(1000, 1000);
  EXPECT_EQ(a.FindWorstCacheNodePos(), 0);
  for (int expected = 1; expected < 4; ++expected) {
    Alloc(a, 999);  // each fills nearly one node
    EXPECT_EQ(a.FindWorstCacheNodePos(), expected);
  }
  Alloc(a, 999);
  EXPECT_EQ(CachedCount(a), 4);
  EXPECT_EQ(a.FindWorstCacheNodePos(), 0);  // all free 1: slot 0 wins
}

TEST(ChunkedAllocatorTest, FreeAllNodesStartsOverWithTheFirstNodeSize) {
  CChunkedMemoryAllocator a(4096, 512);
  for (int i = 0; i < 50; ++i) Alloc(a, 300);
  Alloc(a, 10000);
  ASSERT_GT(Nodes(a).size(), 4u);

  a.FreeAllNodes();
  EXPECT_EQ(a.GetHead(), nullptr);
  EXPECT_EQ(CachedCount(a), 0);
  EXPECT_EQ(a.GetNodeSize(), 4096u);
  EXPECT_EQ(a.GetFirstNodeSize(), 512u);

  Alloc(a, 100);
  ASSERT_EQ(Nodes(a).size(), 1u);
  EXPECT_EQ(a.GetHead()->capacity, 512u);
  EXPECT_EQ(a.GetHead()->used, 100u);
  EXPECT_EQ(a.GetCacheSlot(0), a.GetHead());
  EXPECT_EQ(CachedCount(a), 1);
}

TEST(ChunkedAllocatorTest, ZeroByteRequestsConsumeNothing) {
  CChunkedMemoryAllocator a(1000, 100);
  unsigned char *p = Alloc(a, 0);
  ASSERT_NE(a.GetHead(), nullptr);  // a fresh allocator obtains its first node
  EXPECT_EQ(p, a.GetHead()->Data());
  EXPECT_EQ(a.GetHead()->used, 0u);

  Alloc(a, 100);  // fills the first node exactly
  MemoryNode_t *full = a.GetHead();
  EXPECT_EQ(Alloc(a, 0), full->Data() + 100);  // end of the first cached node
  EXPECT_EQ(Nodes(a).size(), 1u);
}

// Exhaustion throws the message itself and leaves the allocator as it was:
// earlier buffers keep their bytes and the next request works.
TEST(ChunkedAllocatorTest, HeapFailureThrowsAndChangesNothing) {
  struct Case {
    const char *name;
    uint32_t prefill;  // bytes carved before the failure (0: fresh)
    uint32_t request;
  };
  const Case cases[] = {
      {"fresh allocator", 0, 10},
      {"no cached room", 900, 200},
      {"oversized", 10, 5000},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    CChunkedMemoryAllocator a(1000, 1000);
    unsigned char *old = nullptr;
    if (c.prefill != 0) {
      old = Alloc(a, c.prefill);
      memset(old, 0x33, c.prefill);
    }
    MemoryNode_t *head = a.GetHead();
    const uint32_t used = head != nullptr ? head->used : 0;
    const int cached = CachedCount(a);

    heap_fault::FailNextNothrowAllocation();
    const char *thrown = nullptr;
    try {
      a.AllocBuffer(c.request);
    } catch (const char *message) {
      thrown = message;
    }
    EXPECT_FALSE(heap_fault::Armed());
    ASSERT_NE(thrown, nullptr);
    EXPECT_STREQ(thrown, kAllocFailed);
    EXPECT_EQ(a.GetHead(), head);
    EXPECT_EQ(CachedCount(a), cached);
    if (head != nullptr) {
      EXPECT_EQ(head->used, used);
      EXPECT_EQ(head->next, nullptr);
    }
    for (uint32_t b = 0; b < c.prefill; ++b) ASSERT_EQ(old[b], 0x33);

    unsigned char *p = Alloc(a, c.request);
    memset(p, 0x44, c.request);
    for (uint32_t b = 0; b < c.prefill; ++b) ASSERT_EQ(old[b], 0x33);
  }
}

TEST(ChunkedAllocatorTest, AllocNodeFailureThrowsToo) {
  CChunkedMemoryAllocator a(0, 0);
  heap_fault::FailNextNothrowAllocation();
  EXPECT_THROW(a.AllocNode(64, false), const char *);
  EXPECT_EQ(a.GetHead(), nullptr);
  EXPECT_EQ(CachedCount(a), 0);
}

TEST(ChunkedAllocatorTest, NodeSizeStaysFixedUnlessGrowthIsAsked) {
  CChunkedMemoryAllocator fixed(1000, 100);
  for (int i = 0; i < 40; ++i) Alloc(fixed, 1000);
  EXPECT_EQ(fixed.GetNodeSize(), 1000u);
  for (MemoryNode_t *n = fixed.GetHead(); n->next != nullptr; n = n->next) {
    EXPECT_EQ(n->capacity, 1000u);
  }

  CChunkedMemoryAllocator growing(1000, 100);
  growing.SetNodeGrowthLimit(5000);
  std::vector<uint32_t> capacities;
  for (int i = 0; i < 14; ++i) {
    // Every request needs a new node: the previous one is filled up.
    Alloc(growing, 100);
    Alloc(growing, growing.GetHead()->Free());
  }
  for (MemoryNode_t *n = growing.GetHead(); n != nullptr; n = n->next) {
    capacities.insert(capacities.begin(), n->capacity);
  }
  // Eight nodes at the constructed sizes, then doubling up to the limit.
  const std::vector<uint32_t> expected = {100,  1000, 1000, 1000, 1000, 1000, 1000,
                                          1000, 2000, 4000, 5000, 5000, 5000, 5000};
  EXPECT_EQ(capacities, expected);

  growing.FreeAllNodes();
  EXPECT_EQ(growing.GetNodeSize(), 1000u);
  Alloc(growing, 100);
  Alloc(growing, 1);
  EXPECT_EQ(growing.GetHead()->capacity, 1000u);
}

}  // namespace
