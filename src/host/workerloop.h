// The worker loop's rule for flushing the script cache after a request.
#pragma once
#include <cstdint>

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
