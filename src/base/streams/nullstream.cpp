/*
 * Answers reads with end of data and accepts writes of any length without storing them. It keeps
 * no state beyond the table and the heap, so size and position stay 0 whatever was written.
 * Asynchronous calls go through the immediate helpers with the same operations, except that a read
 * gets a variant of its own.
 */
#include "base/streams/nullstream.h"

#include "base/streams/immediateasync.h"

namespace {

ResultCode NullRead(Stream*, void*, uint32_t, uint32_t* read) {
  if (read) *read = 0;
  return 1;
}

ResultCode NullWrite(Stream*, const void*, uint32_t length, uint32_t* written) {
  // The full length is reported so that callers that loop until all is written come to an end.
  if (written) *written = length;
  return 0;
}

ResultCode NullGetZero(Stream*, uint64_t* value) {
  if (value) *value = 0;
  return 0;
}

ResultCode NullClose(Stream* s, uint32_t) {
  MemoryFree(s->heap, 0, s);
  return 0;
}

// The asynchronous read completes with nothing and status 0 (not end of data).
ResultCode NullAsyncReadOp(Stream*, void*, uint32_t, uint32_t* read) {
  if (read) *read = 0;
  return 0;
}

// The block starts with status 0, where the memory stream passes ErrorUnexpected.
ResultCode NullAsyncCreate(Stream* s, uint32_t extra, StreamAsyncRoutine routine, StreamAsyncBlock** block) {
  return ImmediateAsyncCreate(s, extra, routine, block, 0);
}
ResultCode NullAsyncRead(Stream* s, void* buffer, uint32_t length, StreamAsyncBlock* block) {
  return ImmediateAsyncRead(s, NullAsyncReadOp, buffer, length, block);
}
ResultCode NullAsyncWrite(Stream* s, const void* buffer, uint32_t length, StreamAsyncBlock* block) {
  return ImmediateAsyncWrite(s, NullWrite, buffer, length, block);
}
ResultCode NullAsyncResult(Stream*, StreamAsyncBlock* block, uint32_t* count) {
  // The helper's return value is dropped on purpose of the slot's contract here: this slot answers
  // 0 whatever the block's status, and only the count is passed on.
  ImmediateAsyncResult(block, count);
  return 0;
}

const StreamOps kNullOps = {
    NullRead,        NullWrite,          StreamSlotSeekZero, NullGetZero,    NullGetZero,
    StreamSlotSetSizeZero, StreamSlotFlushZero, StreamSlotZero, StreamSlotZero, StreamSlotZero,
    NullClose,       NullAsyncCreate,    ImmediateAsyncFree, NullAsyncRead,  NullAsyncWrite,
    NullAsyncResult, ImmediateAsyncClose,
};

}  // namespace

ResultCode NullStreamCreate(Heap* heap, Stream** stream) {
  if (!stream) return ErrorInvalidArgument;
  *stream = nullptr;
  auto* s = static_cast<Stream*>(MemoryAlloc(heap, HeapZeroMemory, sizeof(Stream)));
  if (!s) return ErrorOutOfMemory;
  s->ops = &kNullOps;
  s->heap = heap;
  *stream = s;
  return 0;
}
