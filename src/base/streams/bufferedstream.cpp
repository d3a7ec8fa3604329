#include "base/streams/bufferedstream.h"

#include <cstring>

namespace {

constexpr uint32_t FlagOwns = 1;
constexpr uint32_t FlagEnd = 2;        // the inner stream has reported its end
constexpr uint32_t FlagReadMode = 4;
constexpr uint32_t FlagWriteMode = 8;
constexpr uint32_t FlagDirty = 16;     // buffered bytes not yet written

// In read mode `offset` is the next unread byte and `count` the bytes read
// ahead and not yet consumed; in write mode `offset` is the number of bytes
// buffered and `count` the room left.
struct BufferedStream : WrapperStream {
  uint32_t size;
  uint32_t offset;
  uint32_t count;
  uint32_t flags;
  // Read-ahead of an inner stream that cannot seek, kept aside while the
  // stream writes; the next read starts with it.
  uint8_t* parked;
  uint32_t parkedLength;

  uint8_t* buffer() { return reinterpret_cast<uint8_t*>(this + 1); }
  bool reading() const { return flags & FlagReadMode; }
  bool writing() const { return flags & FlagWriteMode; }
};

BufferedStream* AsBuffered(Stream* s) { return static_cast<BufferedStream*>(s); }

void SetModeNone(BufferedStream* b) {
  b->flags &= ~(FlagReadMode | FlagWriteMode | FlagDirty);
  b->offset = 0;
  b->count = 0;
}

// Writes the buffered bytes out, looping on short writes. On failure the
// bytes not yet written stay buffered (moved to the front), so nothing is
// lost and a later flush can try again; *flushed tells how many went out.
ResultCode WriteOut(BufferedStream* b, uint32_t* flushed) {
  uint32_t done = 0;
  ResultCode r = 0;
  while (done < b->offset) {
    uint32_t n = 0;
    r = StreamWrite(b->inner, b->buffer() + done, b->offset - done, &n);
    if (r < 0) break;
    if (n == 0 || n > b->offset - done) {
      r = ErrorUnexpected;  // a kind must write at least one byte or fail
      break;
    }
    done += n;
  }
  if (flushed) *flushed = done;
  if (r < 0) {
    std::memmove(b->buffer(), b->buffer() + done, b->offset - done);
    b->offset -= done;
    b->count = b->size - b->offset;
    return r;
  }
  b->offset = 0;
  b->count = b->size;
  b->flags &= ~FlagDirty;
  return 0;
}

ResultCode WriteOutIfWriting(BufferedStream* b) {
  if (!b->writing() || b->offset == 0) return 0;
  return WriteOut(b, nullptr);
}

ResultCode EnterReadMode(BufferedStream* b) {
  if (b->reading()) return 0;
  ResultCode r = WriteOutIfWriting(b);
  if (r < 0) return r;
  SetModeNone(b);
  b->flags |= FlagReadMode;
  if (b->parked) {
    // Parked bytes came out of this buffer, so they fit it.
    std::memcpy(b->buffer(), b->parked, b->parkedLength);
    b->count = b->parkedLength;
    MemoryFree(b->heap, 0, b->parked);
    b->parked = nullptr;
    b->parkedLength = 0;
  }
  return 0;
}

// The read-ahead must not be lost when the stream starts writing: a seekable
// inner stream is moved back over it; any other (a socket, a pipe) keeps its
// position, since seeking it would fail or, worse, mean something else.
ResultCode EnterWriteMode(BufferedStream* b) {
  if (b->writing()) return 0;
  if (b->reading() && b->count > 0) {
    if (StreamCanSeek(b->inner) == 0) {
      ResultCode r = StreamSeek(b->inner, -static_cast<int64_t>(b->count), StreamSeekCurrent);
      if (r < 0) return r;
    } else {
      uint8_t* keep = static_cast<uint8_t*>(MemoryAlloc(b->heap, 0, b->count));
      if (!keep) return ErrorOutOfMemory;
      std::memcpy(keep, b->buffer() + b->offset, b->count);
      b->parked = keep;
      b->parkedLength = b->count;
    }
  }
  SetModeNone(b);
  b->flags &= ~FlagEnd;
  b->flags |= FlagWriteMode;
  b->count = b->size;
  return 0;
}

void TakeFromBuffer(BufferedStream* b, void* out, uint32_t length) {
  std::memcpy(out, b->buffer() + b->offset, length);
  b->offset += length;
  b->count -= length;
}

void NoteInnerRead(BufferedStream* b, ResultCode r, uint32_t got) {
  if (got == 0 || r == 1) b->flags |= FlagEnd;
}

// The buffer holds `count` bytes (fewer than asked) and the inner stream has
// not ended: hand them out, then get the rest with one inner read.
ResultCode ReadAfterBuffered(BufferedStream* b, uint8_t* out, uint32_t length, uint32_t* read) {
  const uint32_t handed = b->count;
  const uint32_t rest = length - handed;
  std::memcpy(out, b->buffer() + b->offset, handed);
  uint32_t got = 0;
  if (rest >= b->size / 2) {
    ResultCode r = StreamRead(b->inner, out + handed, rest, &got);
    if (r < 0) return r;  // the handed bytes are still in the buffer
    if (got > rest) return ErrorUnexpected;
    NoteInnerRead(b, r, got);
    b->offset = 0;
    b->count = 0;
    *read = handed + got;
    return 0;
  }
  ResultCode r = StreamRead(b->inner, b->buffer(), b->size, &got);
  if (r < 0 || got > b->size) {
    // The refill may have scribbled over the buffer: put the handed bytes back.
    std::memcpy(b->buffer(), out, handed);
    b->offset = 0;
    b->count = handed;
    return r < 0 ? r : ErrorUnexpected;
  }
  NoteInnerRead(b, r, got);
  b->offset = 0;
  b->count = got;
  const uint32_t take = got < rest ? got : rest;
  TakeFromBuffer(b, out + handed, take);
  *read = handed + take;
  return 0;
}

ResultCode ReadWithEmptyBuffer(BufferedStream* b, uint8_t* out, uint32_t length, uint32_t* read) {
  uint32_t got = 0;
  b->offset = 0;
  b->count = 0;
  if (length > b->size / 2) {
    ResultCode r = StreamRead(b->inner, out, length, &got);
    if (r < 0) return r;
    if (got > length) return ErrorUnexpected;
    NoteInnerRead(b, r, got);
    *read = got;
    return got == 0 ? 1 : 0;
  }
  ResultCode r = StreamRead(b->inner, b->buffer(), b->size, &got);
  if (r < 0) return r;
  if (got > b->size) return ErrorUnexpected;
  NoteInnerRead(b, r, got);
  if (got == 0) return 1;
  b->count = got;
  const uint32_t take = got < length ? got : length;
  TakeFromBuffer(b, out, take);
  *read = take;
  return 0;
}

ResultCode BufferedRead(Stream* s, void* buffer, uint32_t length, uint32_t* read) {
  BufferedStream* b = AsBuffered(s);
  uint32_t dummy;
  if (!read) read = &dummy;
  *read = 0;
  // The small reads of record headers and integers take this path.
  if ((length == 1 || length == 2 || length == 4) && b->reading() && b->count >= length) {
    TakeFromBuffer(b, buffer, length);
    *read = length;
    return 0;
  }
  ResultCode r = EnterReadMode(b);
  if (r < 0) return r;
  if (length == 0) return 0;
  uint8_t* out = static_cast<uint8_t*>(buffer);
  if (b->count >= length) {
    TakeFromBuffer(b, out, length);
    *read = length;
    return 0;
  }
  if (b->flags & FlagEnd) {
    if (b->count == 0) return 1;
    *read = b->count;
    TakeFromBuffer(b, out, b->count);
    return 0;
  }
  if (b->count > 0) return ReadAfterBuffered(b, out, length, read);
  return ReadWithEmptyBuffer(b, out, length, read);
}

// Called when the bytes do not fit the room left and some are buffered: the
// room is filled and the full buffer written out. A failed write-out drops
// this call's bytes that did not reach the inner stream, so the caller's
// count stays exact and a retry duplicates nothing.
ResultCode FillAndWriteOut(BufferedStream* b, const uint8_t* in, uint32_t* accepted) {
  const uint32_t before = b->offset;
  const uint32_t room = b->count;
  std::memcpy(b->buffer() + b->offset, in, room);
  b->offset = b->size;
  b->count = 0;
  uint32_t flushed = 0;
  ResultCode r = WriteOut(b, &flushed);
  if (r >= 0) {
    *accepted = room;
    return 0;
  }
  const uint32_t mineWritten = flushed > before ? flushed - before : 0;
  const uint32_t mineBuffered = room - mineWritten;
  b->offset -= mineBuffered;
  b->count += mineBuffered;
  *accepted = mineWritten;
  return r;
}

ResultCode BufferedWrite(Stream* s, const void* buffer, uint32_t length, uint32_t* written) {
  BufferedStream* b = AsBuffered(s);
  uint32_t dummy;
  if (!written) written = &dummy;
  *written = 0;
  ResultCode r = EnterWriteMode(b);
  if (r < 0) return r;
  if (length == 0) return 0;
  const uint8_t* in = static_cast<const uint8_t*>(buffer);
  if (b->count >= length) {
    std::memcpy(b->buffer() + b->offset, in, length);
    b->offset += length;
    b->count -= length;
    b->flags |= FlagDirty;
    *written = length;
    return 0;
  }
  uint32_t handed = 0;
  if (b->offset > 0) {
    r = FillAndWriteOut(b, in, &handed);
    if (r < 0) {
      // Bytes of this call already on the inner stream make a short write;
      // the failure shows again at the next call.
      *written = handed;
      return handed > 0 ? 0 : r;
    }
  }
  const uint32_t rest = length - handed;
  if (rest > b->size / 2) {
    uint32_t n = 0;
    r = StreamWrite(b->inner, in + handed, rest, &n);
    if (r < 0) {
      *written = handed;
      return handed > 0 ? 0 : r;
    }
    if (n > rest) return ErrorUnexpected;
    *written = handed + n;
    return 0;
  }
  std::memcpy(b->buffer(), in + handed, rest);
  b->offset = rest;
  b->count = b->size - rest;
  if (rest > 0) b->flags |= FlagDirty;
  *written = length;
  return 0;
}

ResultCode BufferedSeek(Stream* s, int64_t offset, uint32_t origin) {
  BufferedStream* b = AsBuffered(s);
  if (origin > StreamSeekEnd) return ErrorInvalidArgument;
  ResultCode r = WriteOutIfWriting(b);
  if (r < 0) return r;
  if (origin == StreamSeekCurrent) {
    if (offset == 0) return 0;
    if (b->reading()) {
      if (offset > 0 && static_cast<uint64_t>(offset) <= b->count) {
        b->offset += static_cast<uint32_t>(offset);
        b->count -= static_cast<uint32_t>(offset);
        return 0;
      }
      if (offset < 0 && offset >= -static_cast<int64_t>(b->offset)) {
        b->offset -= static_cast<uint32_t>(-offset);
        b->count += static_cast<uint32_t>(-offset);
        return 0;
      }
    }
    // The inner stream stands ahead of the logical position by the bytes
    // read ahead (or parked).
    const int64_t ahead = b->reading() ? b->count : b->parkedLength;
    r = StreamSeek(b->inner, offset - ahead, StreamSeekCurrent);
  } else {
    r = StreamSeek(b->inner, offset, origin);
  }
  if (r < 0) return r;
  const bool wasWriting = b->writing();
  SetModeNone(b);
  b->flags &= ~FlagEnd;
  if (wasWriting) {
    b->flags |= FlagWriteMode;
    b->count = b->size;
  }
  MemoryFree(b->heap, 0, b->parked);
  b->parked = nullptr;
  b->parkedLength = 0;
  return r;
}

ResultCode BufferedGetPosition(Stream* s, uint64_t* position) {
  BufferedStream* b = AsBuffered(s);
  uint64_t inner = 0;
  ResultCode r = StreamGetPosition(b->inner, &inner);
  if (r < 0) return r;
  if (b->reading()) {
    inner -= b->count;
  } else {
    inner -= b->parkedLength;
    if (b->writing()) inner += b->offset;
  }
  *position = inner;
  return r;
}

ResultCode BufferedGetSize(Stream* s, uint64_t* size) {
  BufferedStream* b = AsBuffered(s);
  ResultCode r = WriteOutIfWriting(b);
  if (r < 0) return r;
  return StreamGetSize(b->inner, size);
}

// The read-ahead is given back to the inner stream (which must seek, as it
// is asked to change its size) so that it can never show bytes that the new
// size has cut off.
ResultCode BufferedSetSize(Stream* s, uint64_t size) {
  BufferedStream* b = AsBuffered(s);
  ResultCode r = WriteOutIfWriting(b);
  if (r < 0) return r;
  if (b->reading() && b->count > 0) {
    r = StreamSeek(b->inner, -static_cast<int64_t>(b->count), StreamSeekCurrent);
    if (r < 0) return r;
    SetModeNone(b);
  }
  b->flags &= ~FlagEnd;
  return StreamSetSize(b->inner, size);
}

ResultCode BufferedFlush(Stream* s, uint32_t flags) {
  BufferedStream* b = AsBuffered(s);
  ResultCode r = WriteOutIfWriting(b);
  if (r < 0) return r;
  if (flags & StreamFlushThisOnly) return 0;
  return StreamFlush(b->inner, flags);
}

ResultCode BufferedClose(Stream* s, uint32_t flags) {
  BufferedStream* b = AsBuffered(s);
  ResultCode result = WriteOutIfWriting(b);
  if (b->flags & FlagOwns) {
    ResultCode r = StreamClose(b->inner, flags);
    if (result >= 0 && r < 0) result = r;
  }
  MemoryFree(b->heap, 0, b->parked);
  MemoryFree(b->heap, 0, b);
  return result < 0 ? result : 0;
}

// Asynchronous writing, over the inner stream's own asynchronous slots. The
// block comes from the inner stream with this header in its caller's part
// and our caller's part after it, so one block serves both levels.
enum AsyncPhase : uint32_t { AsyncIdle, AsyncFlushForWrite, AsyncWriteRest, AsyncFlushForClose };

struct alignas(16) BufferedAsync {
  StreamAsyncBlock inner;  // the inner stream's view: our completion routine
  BufferedStream* stream;
  Stream* innerStream;
  const StreamOps* innerOps;
  const uint8_t* rest;  // the caller's bytes that wait for the write-out
  uint32_t restLength;
  uint32_t done;        // bytes of the buffer written out in this pass
  uint32_t phase;
  uint32_t closeFlags;
  ResultCode closeStatus;
  uint32_t count;
  ResultCode status;
  bool busy;            // our caller's routine is running
  bool pendingReport;   // a result was stored while it ran
  bool freeLater;       // the block was freed while it ran
};

BufferedAsync* AsyncOf(StreamAsyncBlock* callerBlock) { return reinterpret_cast<BufferedAsync*>(callerBlock) - 1; }
StreamAsyncBlock* CallerOf(BufferedAsync* h) { return reinterpret_cast<StreamAsyncBlock*>(h + 1); }

// Reports to our caller's routine without nesting: a report made while the
// routine runs (it wrote again and that completed at once) is stored, and the
// outermost report calls the routine again, so a writing loop keeps one depth.
void Report(BufferedAsync* h, uint32_t count, ResultCode status) {
  h->phase = AsyncIdle;
  h->count = count;
  h->status = status;
  if (h->busy) {
    h->pendingReport = true;
    return;
  }
  StreamAsyncBlock* caller = CallerOf(h);
  h->busy = true;
  do {
    h->pendingReport = false;
    if (caller->routine) caller->routine(caller, h->count, h->status);
  } while (h->pendingReport && !h->freeLater);
  h->busy = false;
  if (h->freeLater && h->innerOps->AsyncFree) h->innerOps->AsyncFree(h->innerStream, &h->inner);
}

void OnInnerDone(StreamAsyncBlock* innerBlock, uint32_t count, ResultCode status);

void StartInnerWrite(BufferedAsync* h, const void* data, uint32_t length) {
  ResultCode r = h->innerOps->AsyncWrite ? h->innerOps->AsyncWrite(h->innerStream, data, length, &h->inner)
                                         : ErrorNotImplemented;
  if (r < 0) OnInnerDone(&h->inner, 0, r);
}

void FinishClose(BufferedAsync* h, ResultCode status) {
  BufferedStream* b = h->stream;
  const ResultCode result = h->closeStatus < 0 ? h->closeStatus : (status < 0 ? status : 0);
  MemoryFree(b->heap, 0, b->parked);
  MemoryFree(b->heap, 0, b);
  h->stream = nullptr;
  Report(h, 0, result);
}

// The inner stream is closed directly: its own asynchronous close would
// complete our block before it knows whether closing worked, and this way a
// failure reaches our caller's routine.
void CloseInnerStage(BufferedAsync* h) {
  BufferedStream* b = h->stream;
  ResultCode r = 0;
  if (b->flags & FlagOwns) r = StreamClose(b->inner, h->closeFlags);
  FinishClose(h, r);
}

// The buffer (or part of it) reached the inner stream.
void OnBufferWritten(BufferedAsync* h, uint32_t count, ResultCode status) {
  BufferedStream* b = h->stream;
  if (status >= 0 && (count == 0 || count > b->offset - h->done)) status = ErrorUnexpected;
  if (status < 0) {
    // Keep what did not go out, as the synchronous write-out does.
    std::memmove(b->buffer(), b->buffer() + h->done, b->offset - h->done);
    b->offset -= h->done;
    b->count = b->size - b->offset;
    h->done = 0;
    if (h->phase == AsyncFlushForClose) {
      h->closeStatus = status;
      return CloseInnerStage(h);
    }
    return Report(h, 0, status);
  }
  h->done += count;
  if (h->done < b->offset) return StartInnerWrite(h, b->buffer() + h->done, b->offset - h->done);
  h->done = 0;
  b->offset = 0;
  b->count = b->size;
  b->flags &= ~FlagDirty;
  if (h->phase == AsyncFlushForClose) return CloseInnerStage(h);
  if (h->restLength > b->size / 2) {
    h->phase = AsyncWriteRest;
    return StartInnerWrite(h, h->rest, h->restLength);
  }
  std::memcpy(b->buffer(), h->rest, h->restLength);
  b->offset = h->restLength;
  b->count = b->size - h->restLength;
  if (h->restLength) b->flags |= FlagDirty;
  Report(h, h->restLength, 0);
}

void OnInnerDone(StreamAsyncBlock* innerBlock, uint32_t count, ResultCode status) {
  BufferedAsync* h = reinterpret_cast<BufferedAsync*>(innerBlock);
  switch (h->phase) {
    case AsyncFlushForWrite:
    case AsyncFlushForClose:
      return OnBufferWritten(h, count, status);
    case AsyncWriteRest:
      return Report(h, status < 0 ? 0 : count, status);
    default:
      return;  // nothing of ours is pending on the inner block
  }
}

ResultCode BufferedAsyncCreate(Stream* s, uint32_t extra, StreamAsyncRoutine routine, StreamAsyncBlock** block) {
  BufferedStream* b = AsBuffered(s);
  if (!block) return ErrorInvalidArgument;
  *block = nullptr;
  const StreamOps* ops = b->inner->ops;
  if (!ops->AsyncCreate || !ops->AsyncWrite) return ErrorNotImplemented;
  const uint32_t part = extra > sizeof(StreamAsyncBlock) ? extra : sizeof(StreamAsyncBlock);
  if (part > UINT32_MAX - sizeof(BufferedAsync)) return ErrorOutOfMemory;
  StreamAsyncBlock* innerBlock = nullptr;
  ResultCode r = ops->AsyncCreate(b->inner, sizeof(BufferedAsync) + part, OnInnerDone, &innerBlock);
  if (r < 0) return r;
  BufferedAsync* h = reinterpret_cast<BufferedAsync*>(innerBlock);
  StreamAsyncRoutine innerRoutine = innerBlock->routine;
  std::memset(h, 0, sizeof *h);
  h->inner.routine = innerRoutine;
  h->stream = b;
  h->innerStream = b->inner;
  h->innerOps = ops;
  h->status = ErrorUnexpected;
  StreamAsyncBlock* caller = CallerOf(h);
  caller->routine = routine;
  caller->next = nullptr;
  *block = caller;
  return 0;
}

// Needs nothing of the stream itself, so a block can still be freed after
// AsyncClose has freed the stream.
ResultCode BufferedAsyncFree(Stream*, StreamAsyncBlock* block) {
  if (!block) return 0;
  BufferedAsync* h = AsyncOf(block);
  if (h->busy) {
    h->freeLater = true;
    return 0;
  }
  return h->innerOps->AsyncFree ? h->innerOps->AsyncFree(h->innerStream, &h->inner) : 0;
}

ResultCode BufferedAsyncWrite(Stream* s, const void* buffer, uint32_t length, StreamAsyncBlock* block) {
  BufferedStream* b = AsBuffered(s);
  if (!block) return ErrorInvalidArgument;
  BufferedAsync* h = AsyncOf(block);
  if (h->phase != AsyncIdle) return ErrorPending;
  ResultCode r = EnterWriteMode(b);
  if (r < 0) {
    Report(h, 0, r);
    return 0;
  }
  if (length <= b->count) {
    std::memcpy(b->buffer() + b->offset, buffer, length);
    b->offset += length;
    b->count -= length;
    if (length) b->flags |= FlagDirty;
    Report(h, length, 0);
    return 0;
  }
  h->rest = static_cast<const uint8_t*>(buffer);
  h->restLength = length;
  h->done = 0;
  if (b->offset == 0) {
    h->phase = AsyncWriteRest;
    StartInnerWrite(h, buffer, length);
    return 0;
  }
  h->phase = AsyncFlushForWrite;
  StartInnerWrite(h, b->buffer(), b->offset);
  return 0;
}

ResultCode BufferedAsyncClose(Stream* s, StreamAsyncBlock* block, uint32_t flags) {
  BufferedStream* b = AsBuffered(s);
  if (!block) return ErrorInvalidArgument;
  BufferedAsync* h = AsyncOf(block);
  if (h->phase != AsyncIdle) return ErrorPending;
  h->closeFlags = flags;
  h->closeStatus = 0;
  h->done = 0;
  if (b->writing() && b->offset > 0) {
    h->phase = AsyncFlushForClose;
    StartInnerWrite(h, b->buffer(), b->offset);
    return 0;
  }
  CloseInnerStage(h);
  return 0;
}

const StreamOps BufferedStreamOps = {
    BufferedRead,
    BufferedWrite,
    BufferedSeek,
    BufferedGetSize,
    BufferedGetPosition,
    BufferedSetSize,
    BufferedFlush,
    StreamSlotInnerCanRead,
    StreamSlotInnerCanWrite,
    StreamSlotInnerCanSeek,
    BufferedClose,
    BufferedAsyncCreate,
    BufferedAsyncFree,
    nullptr,
    BufferedAsyncWrite,
    nullptr,
    BufferedAsyncClose,
};

}  // namespace

ResultCode BufferedStreamCreate(uint32_t size, Heap* heap, Stream* inner, uint32_t flags, Stream** stream) {
  if (!stream) return ErrorInvalidArgument;
  *stream = nullptr;
  if (!inner || size == 0) return ErrorInvalidArgument;
  size_t total = 0;
  if (!SizeAdd(sizeof(BufferedStream), size, &total)) return ErrorOutOfMemory;
  BufferedStream* b = static_cast<BufferedStream*>(MemoryAlloc(heap, 0, total));
  if (!b) return ErrorOutOfMemory;
  b->ops = &BufferedStreamOps;
  b->heap = heap;
  b->inner = inner;
  b->size = size;
  b->offset = 0;
  b->count = 0;
  b->flags = (flags & StreamOwnsInner) ? FlagOwns : 0;
  b->parked = nullptr;
  b->parkedLength = 0;
  *stream = b;
  return 0;
}
