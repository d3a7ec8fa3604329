#include "base/streams/immediateasync.h"

#include <algorithm>

#include "base/heap.h"

namespace {

// Kept in front of the caller's part; alignas keeps that part aligned.
struct alignas(16) Header {
  Heap* heap;
  uint32_t count;
  ResultCode status;
  bool busy;      // the routine of this block is running
  bool pending;   // a write from inside the routine left a result to report
  bool freeLater; // the block was freed from inside its routine
};

Header* HeaderOf(StreamAsyncBlock* block) { return reinterpret_cast<Header*>(block) - 1; }

void FreeHeader(Header* h) { MemoryFree(h->heap, 0, h); }

void CallRoutine(StreamAsyncBlock* block, uint32_t count, ResultCode status) {
  if (block->routine) block->routine(block, count, status);
}

// Runs the routine as the outermost caller on this block; false when the
// block was freed meanwhile and must not be touched again.
bool RunOutermost(Header* h, StreamAsyncBlock* block) {
  h->busy = true;
  do {
    h->pending = false;
    CallRoutine(block, h->count, h->status);
  } while (h->pending && !h->freeLater);
  h->busy = false;
  if (h->freeLater) {
    FreeHeader(h);
    return false;
  }
  return true;
}

}  // namespace

ResultCode ImmediateAsyncCreate(Stream* s, uint32_t extra, StreamAsyncRoutine routine, StreamAsyncBlock** block,
                                ResultCode initialStatus) {
  if (!block) return ErrorInvalidArgument;
  *block = nullptr;
  size_t part = std::max<size_t>(extra, sizeof(StreamAsyncBlock));
  size_t total;
  if (!SizeAdd(sizeof(Header), part, &total)) return ErrorOutOfMemory;
  auto* h = static_cast<Header*>(MemoryAlloc(s->heap, HeapZeroMemory, total));
  if (!h) return ErrorOutOfMemory;
  h->heap = s->heap;
  h->status = initialStatus;
  auto* b = reinterpret_cast<StreamAsyncBlock*>(h + 1);
  b->routine = routine;
  *block = b;
  return 0;
}

ResultCode ImmediateAsyncFree(Stream*, StreamAsyncBlock* block) {
  if (!block) return 0;
  Header* h = HeaderOf(block);
  if (h->busy)
    h->freeLater = true;
  else
    FreeHeader(h);
  return 0;
}

ResultCode ImmediateAsyncRead(Stream* s, ImmediateReadFn read, void* buffer, uint32_t length,
                              StreamAsyncBlock* block) {
  if (!block) return ErrorInvalidArgument;
  Header* h = HeaderOf(block);
  uint32_t count = 0;
  h->status = read(s, buffer, length, &count);
  h->count = count;
  if (h->busy) {
    // Reads nest: the routine sees this result before its caller goes on.
    CallRoutine(block, h->count, h->status);
    return 0;
  }
  RunOutermost(h, block);
  return 0;
}

ResultCode ImmediateAsyncWrite(Stream* s, ImmediateWriteFn write, const void* buffer, uint32_t length,
                               StreamAsyncBlock* block) {
  if (!block) return ErrorInvalidArgument;
  Header* h = HeaderOf(block);
  uint32_t count = 0;
  h->status = write(s, buffer, length, &count);
  h->count = count;
  if (h->busy) {
    h->pending = true;
    return 0;
  }
  RunOutermost(h, block);
  return 0;
}

ResultCode ImmediateAsyncResult(StreamAsyncBlock* block, uint32_t* count) {
  if (!block) return ErrorInvalidArgument;
  Header* h = HeaderOf(block);
  if (count) *count = h->count;
  return h->status;
}

ResultCode ImmediateAsyncClose(Stream* s, StreamAsyncBlock* block, uint32_t flags) {
  if (block) {
    Header* h = HeaderOf(block);
    h->count = 0;
    h->status = 0;
    if (h->busy) {
      CallRoutine(block, 0, 0);
    } else {
      h->busy = true;
      CallRoutine(block, 0, 0);
      h->busy = false;
      if (h->freeLater) FreeHeader(h);
    }
  }
  return StreamClose(s, flags);
}
