/*
 * Routes stream calls through the table of the stream's kind and builds whole-buffer loops on top
 * of single reads and writes. A kind may leave a slot null, and the dispatcher then supplies the
 * answer, so callers need not test slots themselves. Negative results are failures, while 1 is a
 * success code that means the end for a read and no for a query. The loops depend on this, since a
 * single call may move fewer bytes than asked. The slot routines at the end are ready-made table
 * entries for kinds with fixed answers or an inner stream.
 */
#include "base/streams/stream.h"

#include <algorithm>

ResultCode StreamRead(Stream* s, void* buffer, uint32_t length, uint32_t* read) {
  return s->ops->Read ? s->ops->Read(s, buffer, length, read) : ErrorNotImplemented;
}

ResultCode StreamWrite(Stream* s, const void* buffer, uint32_t length, uint32_t* written) {
  return s->ops->Write ? s->ops->Write(s, buffer, length, written) : ErrorNotImplemented;
}

ResultCode StreamSeek(Stream* s, int64_t offset, uint32_t origin) {
  return s->ops->Seek ? s->ops->Seek(s, offset, origin) : ErrorNotImplemented;
}

ResultCode StreamGetSize(Stream* s, uint64_t* size) {
  return s->ops->GetSize ? s->ops->GetSize(s, size) : ErrorNotImplemented;
}

ResultCode StreamGetPosition(Stream* s, uint64_t* position) {
  return s->ops->GetPosition ? s->ops->GetPosition(s, position) : ErrorNotImplemented;
}

ResultCode StreamSetSize(Stream* s, uint64_t size) {
  return s->ops->SetSize ? s->ops->SetSize(s, size) : ErrorNotImplemented;
}

ResultCode StreamFlush(Stream* s, uint32_t flags) {
  // A kind without this slot has nothing to flush, so the call succeeds.
  return s->ops->Flush ? s->ops->Flush(s, flags) : 0;
}

// For these queries 0 means yes and 1 means no, so an empty slot answers no.
ResultCode StreamCanRead(Stream* s) { return s->ops->CanRead ? s->ops->CanRead(s) : 1; }
ResultCode StreamCanWrite(Stream* s) { return s->ops->CanWrite ? s->ops->CanWrite(s) : 1; }
ResultCode StreamCanSeek(Stream* s) { return s->ops->CanSeek ? s->ops->CanSeek(s) : 1; }

ResultCode StreamClose(Stream* s, uint32_t flags) {
  return s->ops->Close ? s->ops->Close(s, flags) : 0;
}

ResultCode StreamAsyncWrite(Stream* s, const void* buffer, uint32_t length, StreamAsyncBlock* block) {
  return s->ops->AsyncWrite ? s->ops->AsyncWrite(s, buffer, length, block) : ErrorNotImplemented;
}

// Repeats the write with what is left: if 4 of 10 bytes are taken, the next call offers the other
// 6. After a failure the bytes already taken stay written, and their number is not reported.
ResultCode StreamWriteAll(Stream* s, const void* buffer, uint32_t length) {
  const uint8_t* p = static_cast<const uint8_t*>(buffer);
  while (length > 0) {
    uint32_t written = 0;
    ResultCode r = StreamWrite(s, p, length, &written);
    if (r < 0) return r;
    // A kind must write at least one byte or fail; guard against one that does not.
    if (written == 0 || written > length) return ErrorUnexpected;
    p += written;
    length -= written;
  }
  return 0;
}

ResultCode StreamCopy(Stream* source, Stream* destination, uint64_t count) {
  if (!source || !destination) return ErrorInvalidArgument;
  // Checked before the first read, so no source bytes are used up when the destination cannot take
  // them.
  if (!source->ops->Read || !destination->ops->Write) return ErrorNotImplemented;
  uint8_t buffer[4096];
  while (count > 0) {
    // The minimum is taken in 64 bits before narrowing, so StreamCopyAll gives full blocks. A
    // count of 5000 becomes 4096 and then 904.
    uint32_t block = static_cast<uint32_t>(std::min<uint64_t>(count, sizeof buffer));
    uint32_t got = 0;
    ResultCode r = StreamRead(source, buffer, block, &got);
    if (r < 0) return r;
    // A source that ends before count bytes is a success. Only an empty read stops the copy, so
    // bytes that arrive together with 1 are still written.
    if (got == 0) return 0;
    r = StreamWriteAll(destination, buffer, got);
    if (r < 0) return r;
    count -= got;
  }
  return 0;
}

ResultCode StreamReadExact(void* buffer, Stream* s, uint32_t length) {
  uint8_t* p = static_cast<uint8_t*>(buffer);
  uint32_t total = 0;
  while (total < length) {
    uint32_t got = 0;
    ResultCode r = StreamRead(s, p + total, length - total, &got);
    if (r < 0) return r;
    total += got;
    // The end may come with the last bytes needed, which is a success; an end before that is a
    // failure.
    if (r == 1) return total == length ? 0 : ErrorFailure;
    if (got == 0) return ErrorFailure;
  }
  return 0;
}

ResultCode StreamReadToEnd(Stream* s, std::string* out) {
  char buffer[16384];
  for (;;) {
    uint32_t got = 0;
    ResultCode rc = StreamRead(s, buffer, sizeof buffer, &got);
    if (Failed(rc)) return rc;
    // Appended before the end is tested, because the last bytes can come with ResultFalse. On a
    // later failure, out keeps what was added so far.
    out->append(buffer, got);
    if (rc == ResultFalse || got == 0) return ResultOk;
  }
}

ResultCode StreamSlotZero(Stream*) { return 0; }
ResultCode StreamSlotOne(Stream*) { return 1; }
ResultCode StreamSlotNotImplemented(Stream*) { return ErrorNotImplemented; }
ResultCode StreamSlotFlushZero(Stream*, uint32_t) { return 0; }
ResultCode StreamSlotSeekZero(Stream*, int64_t, uint32_t) { return 0; }
ResultCode StreamSlotSetSizeZero(Stream*, uint64_t) { return 0; }

// These three, and the flush below, may only go into tables of kinds derived from WrapperStream,
// since the cast is not checked.
ResultCode StreamSlotInnerCanRead(Stream* s) { return StreamCanRead(static_cast<WrapperStream*>(s)->inner); }
ResultCode StreamSlotInnerCanWrite(Stream* s) { return StreamCanWrite(static_cast<WrapperStream*>(s)->inner); }
ResultCode StreamSlotInnerCanSeek(Stream* s) { return StreamCanSeek(static_cast<WrapperStream*>(s)->inner); }

ResultCode StreamSlotInnerFlush(Stream* s, uint32_t flags) {
  if (flags & StreamFlushThisOnly) return 0;
  return StreamFlush(static_cast<WrapperStream*>(s)->inner, flags);
}
