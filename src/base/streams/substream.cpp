/*
 * Presents part of an inner stream as a stream of its own with positions from 0 to the window's
 * length. Creation reads the inner stream up to the window's first byte, and from then on the
 * inner position and the window position move in step. Reads are cut at the window's end, and
 * seeks become relative moves of the inner stream, because its absolute start is not stored.
 * Nothing else may therefore move the inner stream while the window is in use.
 */
#include "base/streams/substream.h"

namespace {

struct SubStream : WrapperStream {
  // Never above length: reads and seeks both keep to this, so length - position cannot wrap.
  uint64_t position;  // bytes of the window read so far
  uint64_t length;    // window length
  uint32_t flags;
};

SubStream* AsSub(Stream* s) { return static_cast<SubStream*>(s); }

ResultCode SubRead(Stream* s, void* buffer, uint32_t length, uint32_t* read) {
  SubStream* sub = AsSub(s);
  uint32_t dummy;
  if (!read) read = &dummy;
  *read = 0;
  const uint64_t left = sub->length - sub->position;
  // Tested before the zero-length case, so at the window's end even a read of 0 bytes returns 1.
  if (left == 0) return 1;
  if (length == 0) return 0;
  // With a length of 10 and a position of 8, a request for 5 becomes 2.
  const uint32_t want = left < length ? static_cast<uint32_t>(left) : length;
  uint32_t got = 0;
  ResultCode r = StreamRead(sub->inner, buffer, want, &got);
  if (r < 0) return r;
  // A larger count would push position past length and make the next subtraction wrap.
  if (got > want) return ErrorUnexpected;
  sub->position += got;
  *read = got;
  return r;
}

ResultCode SubSeek(Stream* s, int64_t offset, uint32_t origin) {
  SubStream* sub = AsSub(s);
  int64_t base;
  switch (origin) {
    case StreamSeekBegin: base = 0; break;
    case StreamSeekCurrent: base = static_cast<int64_t>(sub->position); break;
    case StreamSeekEnd: base = static_cast<int64_t>(sub->length); break;
    default: return ErrorInvalidArgument;
  }
  int64_t target = 0;
  // On overflow the sign of offset tells which side was passed, giving the same codes as the two
  // range checks below.
  if (__builtin_add_overflow(base, offset, &target)) return offset < 0 ? ErrorFailure : ErrorUnexpected;
  if (target < 0) return ErrorFailure;
  // A target equal to length is allowed and is the end of the window.
  if (static_cast<uint64_t>(target) > sub->length) return ErrorUnexpected;
  // From position 8 to target 3 the inner stream moves by -5.
  const int64_t move = target - static_cast<int64_t>(sub->position);
  if (move != 0) {
    ResultCode r = StreamSeek(sub->inner, move, StreamSeekCurrent);
    if (r < 0) return r;
  }
  // Set only once the inner stream has moved, so a failed seek keeps the two in step.
  sub->position = static_cast<uint64_t>(target);
  return 0;
}

ResultCode SubGetSize(Stream* s, uint64_t* size) {
  *size = AsSub(s)->length;
  return 0;
}

ResultCode SubGetPosition(Stream* s, uint64_t* position) {
  *position = AsSub(s)->position;
  return 0;
}

ResultCode SubSetSize(Stream*, uint64_t) { return ErrorUnexpected; }

ResultCode SubClose(Stream* s, uint32_t flags) {
  SubStream* sub = AsSub(s);
  ResultCode r = 0;
  // The stored flags decide ownership; the flags argument is only passed on to the inner stream.
  // The window is freed even if that close fails.
  if (sub->flags & StreamOwnsInner) r = StreamClose(sub->inner, flags);
  MemoryFree(sub->heap, 0, sub);
  return r < 0 ? r : 0;
}

// The window is read-only, so it answers no for writing whatever the inner
// stream could do.
const StreamOps SubStreamOps = {
    SubRead,
    nullptr,
    SubSeek,
    SubGetSize,
    SubGetPosition,
    SubSetSize,
    StreamSlotInnerFlush,
    StreamSlotInnerCanRead,
    StreamSlotOne,
    StreamSlotInnerCanSeek,
    SubClose,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

// Reads and drops start bytes; false in *ended when the inner stream ended
// first.
ResultCode SkipBytes(Stream* inner, uint64_t start, bool* ended) {
  uint8_t scratch[1024];
  *ended = false;
  while (start > 0) {
    const uint32_t want = start < sizeof scratch ? static_cast<uint32_t>(start) : sizeof scratch;
    uint32_t got = 0;
    ResultCode r = StreamRead(inner, scratch, want, &got);
    if (r < 0) return r;
    if (got > want) return ErrorUnexpected;
    start -= got;
    // *ended also turns true when the last skipped bytes arrive together with 1, as nothing is
    // left for a window.
    if (r == 1 || got == 0) {
      *ended = true;
      return 0;
    }
  }
  return 0;
}

}  // namespace

ResultCode SubStreamCreate(Heap* heap, Stream* inner, uint64_t start, uint64_t length, uint32_t flags,
                           Stream** stream) {
  if (!stream) return ErrorInvalidArgument;
  *stream = nullptr;
  if (!inner) return ErrorInvalidArgument;
  // Allocated before skipping, so running out of memory uses up no inner bytes. The block is not
  // zeroed, so every field must be set below.
  SubStream* sub = static_cast<SubStream*>(MemoryAlloc(heap, 0, sizeof(SubStream)));
  if (!sub) return ErrorOutOfMemory;
  bool ended = false;
  ResultCode r = SkipBytes(inner, start, &ended);
  if (r < 0) {
    MemoryFree(heap, 0, sub);
    return r;
  }
  sub->ops = &SubStreamOps;
  sub->heap = heap;
  sub->inner = inner;
  sub->position = 0;
  sub->length = ended ? 0 : length;
  sub->flags = flags & StreamOwnsInner;
  *stream = sub;
  return 0;
}

ResultCode SubStreamCreateInner(Heap* heap, Stream* inner, Stream** stream) {
  if (!stream) return ErrorInvalidArgument;
  *stream = nullptr;
  if (!inner) return ErrorInvalidArgument;
  uint64_t position = 0;
  uint64_t size = 0;
  ResultCode r = StreamGetPosition(inner, &position);
  if (r < 0) return r;
  r = StreamGetSize(inner, &size);
  if (r < 0) return r;
  // Fewer than two bytes left hold no enclosed text; the subtraction must
  // not wrap into a huge window.
  const uint64_t left = size > position ? size - position : 0;
  // With 10 bytes left the window gets 8: the skip of 1 drops the first byte, and the last is
  // never reached.
  const uint64_t length = left >= 2 ? left - 2 : 0;
  return SubStreamCreate(heap, inner, 1, length, StreamOwnsInner, stream);
}
