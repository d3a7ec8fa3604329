#include "base/streams/chunkedstream.h"

#include <cstring>

namespace {

constexpr uint32_t FlagLastChunk = 2;  // the last chunk has gone out
constexpr uint32_t FlagAbandoned = 4;  // the body did not complete: no last chunk
constexpr uint32_t SizeLineMax = 10;   // 8 hexadecimal digits and CR LF
constexpr char LastChunk[] = "0\r\n\r\n";
constexpr uint32_t LastChunkLength = 5;

// One heap block: the object, then the buffer. The buffer holds, in order,
// the tail area (the end of a written-through chunk, with its CR LF, waiting
// to go out in front of the next emission), SizeLineMax bytes for the size
// line and the data area. Emissions move the tail up against the size line so
// that everything goes out in one write.
struct ChunkedStream : WrapperStream {
  uint32_t size;      // the chunk buffer size given at creation
  uint32_t room;      // data bytes one chunk collects: size - 17
  uint32_t tailCapacity;
  uint32_t tail;      // bytes waiting in the tail area
  uint32_t data;      // bytes collected in the data area
  uint32_t flags;

  uint8_t* buffer() { return reinterpret_cast<uint8_t*>(this + 1); }
  uint8_t* dataArea() { return buffer() + tailCapacity + SizeLineMax; }
};

ChunkedStream* AsChunked(Stream* s) { return static_cast<ChunkedStream*>(s); }

// Writes "<hex>\r\n" right-aligned so that it ends at end; returns its start.
uint8_t* PutSizeLine(uint8_t* end, uint32_t length) {
  uint8_t* p = end;
  *--p = '\n';
  *--p = '\r';
  do {
    *--p = "0123456789ABCDEF"[length & 15];
    length >>= 4;
  } while (length);
  return p;
}

// Puts the waiting tail and the size line of a chunk of length bytes in front
// of the data area; returns where the contiguous output begins.
uint8_t* Frame(ChunkedStream* c, uint32_t length) {
  uint8_t* start = PutSizeLine(c->dataArea(), length) - c->tail;
  std::memmove(start, c->buffer(), c->tail);
  return start;
}

// Emits the collected data as one chunk (with the waiting tail in front, and
// the last chunk behind when last is set) in one write. On failure nothing is
// consumed: the caller may try again.
ResultCode Emit(ChunkedStream* c, bool last) {
  uint8_t* start;
  uint8_t* end;
  if (c->data > 0) {
    start = Frame(c, c->data);
    end = c->dataArea() + c->data;
    *end++ = '\r';
    *end++ = '\n';
  } else {
    start = c->buffer();
    end = start + c->tail;
  }
  if (last) {
    std::memcpy(end, LastChunk, LastChunkLength);
    end += LastChunkLength;
  }
  if (end == start) return 0;
  ResultCode r = StreamWriteAll(c->inner, start, static_cast<uint32_t>(end - start));
  if (r < 0) {
    // Framing moved the tail; put it back where the next attempt expects it.
    if (c->data > 0 && c->tail > 0) std::memmove(c->buffer(), start, c->tail);
    return r;
  }
  c->tail = 0;
  c->data = 0;
  if (last) c->flags |= FlagLastChunk;
  return 0;
}

// A chunk too large for the buffer, written through: the size line with the
// first part of the data fills the buffer and goes out in one write, the
// middle goes directly to the inner stream, and the end of the data with the
// chunk's CR LF either goes out at once or, when small, waits in the tail
// area to travel with the next emission.
ResultCode WriteThrough(ChunkedStream* c, const uint8_t* p, uint32_t length) {
  uint32_t first = c->room;
  std::memcpy(c->dataArea(), p, first);
  uint8_t* start = Frame(c, length);
  ResultCode r = StreamWriteAll(c->inner, start, static_cast<uint32_t>(c->dataArea() + first - start));
  if (r < 0) {
    if (c->tail > 0) std::memmove(c->buffer(), start, c->tail);
    return r;
  }
  c->tail = 0;
  p += first;
  length -= first;
  uint32_t end = length < c->room ? length : c->room;
  if (length > end) {
    r = StreamWriteAll(c->inner, p, length - end);
    if (r < 0) return r;
    p += length - end;
  }
  if (end + 2 <= c->size / 2) {
    std::memcpy(c->buffer(), p, end);
    std::memcpy(c->buffer() + end, "\r\n", 2);
    c->tail = end + 2;
    return 0;
  }
  std::memcpy(c->dataArea(), p, end);
  std::memcpy(c->dataArea() + end, "\r\n", 2);
  return StreamWriteAll(c->inner, c->dataArea(), end + 2);
}

ResultCode ChunkedWrite(Stream* s, const void* buffer, uint32_t length, uint32_t* written) {
  ChunkedStream* c = AsChunked(s);
  *written = 0;
  if (c->flags & FlagLastChunk) return ErrorUnexpected;
  const uint8_t* p = static_cast<const uint8_t*>(buffer);
  if (length <= c->room - c->data) {
    std::memcpy(c->dataArea() + c->data, p, length);
    c->data += length;
    *written = length;
    return 0;
  }
  uint32_t done = 0;
  if (c->data > 0) {
    uint32_t top = c->room - c->data;
    std::memcpy(c->dataArea() + c->data, p, top);
    c->data += top;
    ResultCode r = Emit(c, false);
    if (r < 0) {
      c->data -= top;  // the caller's bytes were not taken
      return r;
    }
    done = top;
  }
  uint32_t rest = length - done;
  if (rest > c->room) {
    ResultCode r = WriteThrough(c, p + done, rest);
    if (r < 0) return r;
  } else {
    std::memcpy(c->dataArea(), p + done, rest);
    c->data = rest;
  }
  *written = length;
  return 0;
}

ResultCode ChunkedFlush(Stream* s, uint32_t flags) {
  ChunkedStream* c = AsChunked(s);
  if (!(c->flags & FlagLastChunk)) {
    ResultCode r = Emit(c, false);
    if (r < 0) return r;
  }
  if (flags & StreamFlushThisOnly) return 0;
  return StreamFlush(c->inner, flags);
}

ResultCode ChunkedClose(Stream* s, uint32_t) {
  ChunkedStream* c = AsChunked(s);
  ResultCode r = (c->flags & FlagLastChunk) ? 0 : Emit(c, !(c->flags & FlagAbandoned));
  MemoryFree(c->heap, 0, c);
  return r;
}

const StreamOps ChunkedStreamOps = {nullptr, ChunkedWrite, nullptr, nullptr, nullptr, nullptr, ChunkedFlush,
                                    nullptr, StreamSlotZero, nullptr, ChunkedClose, nullptr, nullptr, nullptr,
                                    nullptr, nullptr, nullptr};

}  // namespace

ResultCode ChunkedStreamAbandon(Stream* stream) {
  if (!stream || stream->ops != &ChunkedStreamOps) return ErrorInvalidArgument;
  AsChunked(stream)->flags |= FlagAbandoned;
  return 0;
}

ResultCode ChunkedStreamCreate(uint32_t size, Heap* heap, Stream* inner, Stream** stream) {
  if (!stream) return ErrorInvalidArgument;
  *stream = nullptr;
  if (!heap || !inner || size < ChunkedStreamMinimumSize || size > 0x10000000u) return ErrorInvalidArgument;
  uint32_t tailCapacity = size / 2;
  // Tail area, size line, data (size - 17) and its CR LF plus the last chunk.
  size_t total = sizeof(ChunkedStream) + tailCapacity + SizeLineMax + (size - 17) + 2 + LastChunkLength;
  auto* c = static_cast<ChunkedStream*>(MemoryAlloc(heap, HeapZeroMemory, total));
  if (!c) return ErrorOutOfMemory;
  c->ops = &ChunkedStreamOps;
  c->heap = heap;
  c->inner = inner;
  c->size = size;
  c->room = size - 17;
  c->tailCapacity = tailCapacity;
  *stream = c;
  return 0;
}
