/*
 * Joins two streams into one: reads, seeks, sizes and positions go to one side, writes, size
 * changes and flushes to the other. Each slot in the table casts the object back and forwards the
 * call with its result. The object keeps no position or buffer, so a write does not move the place
 * the next read starts from, unless both sides share state of their own.
 */
#include "base/streams/duplexstream.h"

namespace {

struct DuplexStream : Stream {
  Stream* readStream;
  Stream* writeStream;
  uint32_t flags;  // 0x1 owns the read stream, 0x2 owns the write stream
};

DuplexStream* D(Stream* s) { return static_cast<DuplexStream*>(s); }

ResultCode DuplexRead(Stream* s, void* b, uint32_t n, uint32_t* r) { return StreamRead(D(s)->readStream, b, n, r); }
ResultCode DuplexWrite(Stream* s, const void* b, uint32_t n, uint32_t* w) {
  return StreamWrite(D(s)->writeStream, b, n, w);
}
ResultCode DuplexSeek(Stream* s, int64_t o, uint32_t origin) { return StreamSeek(D(s)->readStream, o, origin); }
ResultCode DuplexGetSize(Stream* s, uint64_t* size) { return StreamGetSize(D(s)->readStream, size); }
ResultCode DuplexGetPosition(Stream* s, uint64_t* p) { return StreamGetPosition(D(s)->readStream, p); }
ResultCode DuplexSetSize(Stream* s, uint64_t size) { return StreamSetSize(D(s)->writeStream, size); }
ResultCode DuplexFlush(Stream* s, uint32_t flags) { return StreamFlush(D(s)->writeStream, flags); }
ResultCode DuplexCanRead(Stream* s) { return StreamCanRead(D(s)->readStream); }
ResultCode DuplexCanWrite(Stream* s) { return StreamCanWrite(D(s)->writeStream); }
ResultCode DuplexCanSeek(Stream* s) { return StreamCanSeek(D(s)->readStream); }

// Closes the owned sides, then frees the object even when one of them fails.
ResultCode DuplexClose(Stream* s, uint32_t flags) {
  DuplexStream* d = D(s);
  ResultCode r = 0;
  if (d->flags & 1) r = StreamClose(d->readStream, flags);
  if (d->flags & 2) {
    ResultCode w = StreamClose(d->writeStream, flags);
    // The write side is closed whatever the read side gave, and the first error wins. A positive
    // result is turned into 0 at the end.
    if (r >= 0) r = w;
  }
  MemoryFree(d->heap, 0, d);
  return r < 0 ? r : 0;
}

const StreamOps kDuplexOps = {
    DuplexRead, DuplexWrite, DuplexSeek, DuplexGetSize, DuplexGetPosition, DuplexSetSize,
    DuplexFlush, DuplexCanRead, DuplexCanWrite, DuplexCanSeek, DuplexClose,
};

}  // namespace

ResultCode DuplexStreamCreate(Heap* heap, Stream* readStream, uint32_t ownsRead, Stream* writeStream,
                              uint32_t ownsWrite, Stream** stream) {
  // On failure neither stream is closed, so the caller still holds both, whatever ownership it
  // passed.
  auto* d = static_cast<DuplexStream*>(MemoryAlloc(heap, HeapZeroMemory, sizeof(DuplexStream)));
  if (!d) return ErrorOutOfMemory;
  d->ops = &kDuplexOps;
  d->heap = heap;
  d->readStream = readStream;
  d->writeStream = writeStream;
  d->flags = (ownsRead ? 1 : 0) | (ownsWrite ? 2 : 0);
  *stream = d;
  return 0;
}
