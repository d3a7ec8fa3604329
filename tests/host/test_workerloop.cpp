// The worker loop's cache-flush and collection rules, driven as the loop
// drives them.
#include <gtest/gtest.h>

#include <vector>

#include "host/workerloop.h"

namespace {

// Runs the loop's bookkeeping over a series of heap sizes (one per request)
// and gives the 1-based numbers of the requests after which it flushed.
std::vector<uint32_t> Flushes(const std::vector<uint64_t>& heapAfterRequest, uint64_t heapAfterFlush) {
  std::vector<uint32_t> flushed;
  uint32_t pass = 0, lastFlushPass = 0;
  uint64_t atLastFlush = heapAfterFlush;
  for (size_t i = 0; i < heapAfterRequest.size(); i++) {
    if (WorkerLoopFlushDue(pass, lastFlushPass, heapAfterRequest[i], atLastFlush)) {
      flushed.push_back(static_cast<uint32_t>(i + 1));
      lastFlushPass = pass;
      atLastFlush = heapAfterFlush;
    }
    pass++;
  }
  return flushed;
}

TEST(WorkerLoopFlush, ASmallHeapFlushesAfterThe12thRequestThenEvery11th) {
  std::vector<uint64_t> heap(40, 600000);
  EXPECT_EQ(Flushes(heap, 600000), (std::vector<uint32_t>{12, 23, 34}));
}

TEST(WorkerLoopFlush, GrowthIsMeasuredFromTheHeapAfterTheLastFlush) {
  // A heap that starts big (8 MiB after start-up) but grows little never
  // flushes early: the 1 MiB is growth, not size.
  std::vector<uint64_t> heap(5, 8u << 20);
  EXPECT_TRUE(Flushes(heap, 8u << 20).empty());
  // Growth past 1 MiB flushes at once.
  heap = {8u << 20, (8u << 20) + 1048577, 8u << 20};
  EXPECT_EQ(Flushes(heap, 8u << 20), (std::vector<uint32_t>{2}));
  // Exactly 1 MiB is not past it; a heap smaller than at the flush is no growth.
  heap = {(8u << 20) + 1048576, 1u << 20};
  EXPECT_TRUE(Flushes(heap, 8u << 20).empty());
}

TEST(WorkerLoopCollect, CollectsOnlyPastTwoMiBOfGrowthSinceTheLastCollection) {
  struct Case {
    uint64_t heap, afterCollect;
    bool due;
  } cases[] = {
      {(2u << 20) + (3u << 20), 3u << 20, false},      // exactly 2 MiB of growth
      {(2u << 20) + (3u << 20) + 1, 3u << 20, true},   // just past it
      {64u << 20, 63u << 20, false},                   // a big heap that grows little
      {1u << 20, 8u << 20, false},                     // smaller than after the collection
  };
  for (const Case& c : cases) {
    EXPECT_EQ(WorkerLoopCollectDue(c.heap, c.afterCollect), c.due) << c.heap << " after " << c.afterCollect;
  }
}

}  // namespace
