/*
 * Forwards calls made on a small wrapper to the stream it points at, so position, size and data
 * are the target's own and a read through either one moves both. ReferenceStreamCreate builds the
 * wrapper and gives it the table below; the stream dispatchers then reach the Ref routines, which
 * hand their arguments and results through unchanged. No count of users is kept, so the target
 * must stay open for as long as the wrapper is in use.
 */
#include "base/streams/referencestream.h"

namespace {

// The cast holds because kReferenceOps is only given to blocks allocated as WrapperStream.
Stream* T(Stream* s) { return static_cast<WrapperStream*>(s)->inner; }

ResultCode RefRead(Stream* s, void* b, uint32_t n, uint32_t* r) { return StreamRead(T(s), b, n, r); }
ResultCode RefWrite(Stream* s, const void* b, uint32_t n, uint32_t* w) { return StreamWrite(T(s), b, n, w); }
ResultCode RefSeek(Stream* s, int64_t o, uint32_t origin) { return StreamSeek(T(s), o, origin); }
ResultCode RefGetSize(Stream* s, uint64_t* v) { return StreamGetSize(T(s), v); }
ResultCode RefGetPosition(Stream* s, uint64_t* v) { return StreamGetPosition(T(s), v); }
ResultCode RefSetSize(Stream* s, uint64_t v) { return StreamSetSize(T(s), v); }
ResultCode RefFlush(Stream* s, uint32_t f) { return StreamFlush(T(s), f); }
ResultCode RefCanRead(Stream* s) { return StreamCanRead(T(s)); }
ResultCode RefCanWrite(Stream* s) { return StreamCanWrite(T(s)); }
ResultCode RefCanSeek(Stream* s) { return StreamCanSeek(T(s)); }

ResultCode RefClose(Stream* s, uint32_t) {
  MemoryFree(s->heap, 0, s);
  return 0;
}

// The asynchronous slots have no dispatchers: an empty target slot is
// ErrorNotImplemented.
ResultCode RefAsyncCreate(Stream* s, uint32_t extra, StreamAsyncRoutine routine, StreamAsyncBlock** block) {
  Stream* t = T(s);
  return t->ops->AsyncCreate ? t->ops->AsyncCreate(t, extra, routine, block) : ErrorNotImplemented;
}
ResultCode RefAsyncFree(Stream* s, StreamAsyncBlock* block) {
  Stream* t = T(s);
  return t->ops->AsyncFree ? t->ops->AsyncFree(t, block) : ErrorNotImplemented;
}
ResultCode RefAsyncRead(Stream* s, void* b, uint32_t n, StreamAsyncBlock* block) {
  Stream* t = T(s);
  return t->ops->AsyncRead ? t->ops->AsyncRead(t, b, n, block) : ErrorNotImplemented;
}
// Writing does have a dispatcher, and it answers an empty slot with the same ErrorNotImplemented.
ResultCode RefAsyncWrite(Stream* s, const void* b, uint32_t n, StreamAsyncBlock* block) {
  return StreamAsyncWrite(T(s), b, n, block);
}
ResultCode RefAsyncResult(Stream* s, StreamAsyncBlock* block, uint32_t* count) {
  Stream* t = T(s);
  return t->ops->AsyncResult ? t->ops->AsyncResult(t, block, count) : ErrorNotImplemented;
}
ResultCode RefAsyncClose(Stream* s, StreamAsyncBlock* block, uint32_t flags) {
  Stream* t = T(s);
  ResultCode r = t->ops->AsyncClose ? t->ops->AsyncClose(t, block, flags) : ErrorNotImplemented;
  // The wrapper is freed even when the target fails or has no such slot, so s must not be used
  // again whatever the result.
  MemoryFree(s->heap, 0, s);
  return r;
}

// The entries are positional and must keep the field order of StreamOps.
const StreamOps kReferenceOps = {
    RefRead,        RefWrite,       RefSeek,      RefGetSize,    RefGetPosition, RefSetSize,
    RefFlush,       RefCanRead,     RefCanWrite,  RefCanSeek,    RefClose,       RefAsyncCreate,
    RefAsyncFree,   RefAsyncRead,   RefAsyncWrite, RefAsyncResult, RefAsyncClose,
};

}  // namespace

ResultCode ReferenceStreamCreate(Heap* heap, Stream* target, Stream** stream) {
  if (!stream) return ErrorInvalidArgument;
  *stream = nullptr;
  // *stream is already null here, so a caller that ignores the error does not hold a stale
  // pointer.
  if (!target) return ErrorInvalidArgument;
  auto* w = static_cast<WrapperStream*>(MemoryAlloc(heap, HeapZeroMemory, sizeof(WrapperStream)));
  if (!w) return ErrorOutOfMemory;
  w->ops = &kReferenceOps;
  w->heap = heap;
  w->inner = target;
  *stream = w;
  return 0;
}
