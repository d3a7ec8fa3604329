// The worker loop's upkeep after each request: when to flush the script
// cache and when to collect the engine heap.
#pragma once
#include <cstdint>

#include "host/engine.h"
#include "host/jscache.h"

// Growth of the engine heap since the last flush that calls for a flush.
constexpr uint64_t WorkerLoopFlushGrowthBytes = 1048576;
// Passes of the loop since the last flush past which it flushes anyway.
constexpr uint32_t WorkerLoopFlushPassLimit = 10;

// pass counts the loop's passes from 0 (incremented after this test);
// lastFlushPass is the pass of the last flush (0 at start). The heap growth
// is measured from the heap size right after the last flush (or start-up),
// so a worker whose heap stays small flushes after its 12th request and then
// after every 11th.
inline bool WorkerLoopFlushDue(uint32_t pass, uint32_t lastFlushPass, uint64_t heapBytes,
                               uint64_t heapBytesAtLastFlush) {
  if (heapBytes > heapBytesAtLastFlush && heapBytes - heapBytesAtLastFlush > WorkerLoopFlushGrowthBytes) return true;
  return pass - lastFlushPass > WorkerLoopFlushPassLimit;
}

// Growth of the engine heap since the last collection past which the loop
// collects before taking the next request. Between requests almost nothing
// but the script cache is alive, so a collection there costs little beyond
// freeing. Collecting at every flush would pay the collector's fixed costs,
// and the recompiling of every code stub it discards, every few requests.
constexpr uint64_t WorkerLoopCollectGrowthBytes = 2u << 20;

inline bool WorkerLoopCollectDue(uint64_t heapBytes, uint64_t heapBytesAfterLastCollect) {
  return heapBytes > heapBytesAfterLastCollect && heapBytes - heapBytesAfterLastCollect > WorkerLoopCollectGrowthBytes;
}

// The state of both rules across the loop's passes.
struct WorkerLoopUpkeep {
  uint32_t pass = 0;
  uint32_t lastFlushPass = 0;
  uint64_t heapAtLastFlush = JavascriptEngineHeapBytes();
  uint64_t heapAfterCollect = heapAtLastFlush;
  uint32_t flushes = 0;
  uint32_t collects = 0;
  bool collecting = false;  // a collection started here is still going

  // Called once after every request.
  void AfterRequest() {
    if (WorkerLoopFlushDue(pass, lastFlushPass, JavascriptEngineHeapBytes(), heapAtLastFlush)) {
      JavascriptCacheFlush(JavascriptCacheGetProcess());
      lastFlushPass = pass;
      heapAtLastFlush = JavascriptEngineHeapBytes();
      flushes++;
    }
    if (!collecting && WorkerLoopCollectDue(JavascriptEngineHeapBytes(), heapAfterCollect)) {
      JavascriptEngineCollect();
      collecting = true;
      collects++;
    }
    if (collecting) {
      collecting = JavascriptEngineCollectStep();
      if (!collecting) heapAfterCollect = JavascriptEngineHeapBytes();
    }
    pass++;
  }
};
