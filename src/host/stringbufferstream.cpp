/*
 * Text is gathered through the general stream operations into one growing block, then turned into
 * a script string by one of two conversions. Both first check the operations table to be sure they
 * were given this kind of stream, and on success they empty it, so it can be written again.
 * Writing and resizing keep position, size and capacity in step, and the block moves when it
 * grows, so no pointer into it may be kept across them. Engine exceptions are cleared and reported
 * as result codes instead. Two process-heap helpers for text stand apart from the stream.
 */
#include "host/stringbufferstream.h"

#include <js/String.h>
#include <js/Utility.h>

#include <cstring>

namespace {

// Largest size or position. Capacity may be one more, because a write keeps it above its end.
constexpr uint32_t kLimit = 0x7fffffffu;

// ResultOk means the full, non-zero length was delivered. With 10 bytes of data and the position
// at 8, a read of 4 copies 2 and gives ResultFalse, as does a read of length 0. A position past
// the size counts as nothing available.
ResultCode SbRead(Stream* s, void* buffer, uint32_t length, uint32_t* read) {
  auto* sb = static_cast<StringBufferStream*>(s);
  uint32_t available = sb->position < sb->size ? sb->size - sb->position : 0;
  uint32_t n = length < available ? length : available;
  if (n) std::memcpy(buffer, sb->buffer + sb->position, n);
  sb->position += n;
  if (read) *read = n;
  return n == length && length > 0 ? ResultOk : ResultFalse;
}

ResultCode SbWrite(Stream* s, const void* data, uint32_t length, uint32_t* written) {
  auto* sb = static_cast<StringBufferStream*>(s);
  if (written) *written = 0;
  // Summed in 64 bits, so that a large length cannot wrap round and pass the limit test.
  uint64_t end = static_cast<uint64_t>(sb->position) + length;
  if (end > kLimit) return ErrorOutOfMemory;
  // A write that would exactly fill the block grows it too, so capacity ends up greater than the
  // new position.
  if (end >= sb->capacity) {
    if (sb->growthStep == StringBufferFixedStep) return ErrorUnexpected;
    uint64_t step = static_cast<uint64_t>(sb->growthStep);
    // Whole steps, enough for this write past the old capacity.
    uint64_t grow = step * (length / step + 1);
    // With a step of 4096, a first write of 5000 bytes gets 8192. The loop below matters after a
    // seek past the block: capacity 4096, position 10000 and length 10 give 8192, then 12288.
    uint64_t capacity = (sb->buffer ? sb->capacity : 0) + grow;
    while (capacity <= end) capacity += step;
    if (capacity > kLimit + 1ull) return ErrorOutOfMemory;
    void* block = sb->buffer ? JS_realloc(sb->context, sb->buffer, sb->capacity, capacity)
                             : JS_malloc(sb->context, capacity);
    // The fields are still untouched here and a failed reallocation leaves the old block valid, so
    // the stream keeps its data.
    if (!block) {
      JS_ClearPendingException(sb->context);
      return ErrorOutOfMemory;
    }
    // Bytes between the old size and a position past it read as zeros.
    if (capacity > sb->capacity) std::memset(static_cast<uint8_t*>(block) + sb->capacity, 0, capacity - sb->capacity);
    sb->buffer = static_cast<uint8_t*>(block);
    sb->capacity = static_cast<uint32_t>(capacity);
  }
  if (length) std::memcpy(sb->buffer + sb->position, data, length);
  sb->position += length;
  // The size only rises here; overwriting earlier bytes does not shorten the data.
  if (sb->position > sb->size) sb->size = sb->position;
  if (sb->capacity - sb->position > 1) {
    sb->buffer[sb->position] = 0;
    sb->buffer[sb->position + 1] = 0;
  }
  if (written) *written = length;
  return ResultOk;
}

// A target past the size is accepted and allocates nothing; the next write makes the room.
ResultCode SbSeek(Stream* s, int64_t offset, uint32_t origin) {
  auto* sb = static_cast<StringBufferStream*>(s);
  int64_t base = origin == StreamSeekBegin ? 0 : origin == StreamSeekCurrent ? sb->position : sb->size;
  if (origin > StreamSeekEnd) return ErrorInvalidArgument;
  int64_t target = base + offset;
  if (target < 0 || target > static_cast<int64_t>(kLimit)) return ErrorInvalidArgument;
  sb->position = static_cast<uint32_t>(target);
  return ResultOk;
}

ResultCode SbGetSize(Stream* s, uint64_t* size) {
  *size = static_cast<StringBufferStream*>(s)->size;
  return ResultOk;
}

ResultCode SbGetPosition(Stream* s, uint64_t* position) {
  *position = static_cast<StringBufferStream*>(s)->position;
  return ResultOk;
}

ResultCode SbSetSize(Stream* s, uint64_t size) {
  auto* sb = static_cast<StringBufferStream*>(s);
  if (size > kLimit) return ErrorInvalidArgument;
  if (sb->growthStep == StringBufferFixedStep) return ErrorUnexpected;
  if (size == sb->size) return ResultOk;
  uint32_t wanted = static_cast<uint32_t>(size);
  // The block is never resized below one growth step.
  uint32_t amount = wanted > static_cast<uint32_t>(sb->growthStep) ? wanted : static_cast<uint32_t>(sb->growthStep);
  // Besides growing, this gives memory back once the block is at least twice the amount needed.
  // With a step of 4096 and a capacity of 16384, a size of 100 shrinks it to 4096, while a
  // capacity of 6000 would stay.
  if (!sb->buffer || sb->capacity < wanted || sb->capacity >= 2ull * amount) {
    void* block = sb->buffer ? JS_realloc(sb->context, sb->buffer, sb->capacity, amount)
                             : JS_malloc(sb->context, amount);
    if (!block) {
      JS_ClearPendingException(sb->context);
      return ErrorOutOfMemory;
    }
    if (amount > sb->capacity && sb->buffer)
      std::memset(static_cast<uint8_t*>(block) + sb->capacity, 0, amount - sb->capacity);
    else if (!sb->buffer)
      std::memset(block, 0, amount);
    sb->buffer = static_cast<uint8_t*>(block);
    sb->capacity = amount;
  }
  // Growing exposes zeros, never old bytes.
  if (wanted > sb->size) std::memset(sb->buffer + sb->size, 0, wanted - sb->size);
  sb->size = wanted;
  if (sb->position > wanted) sb->position = wanted;
  return ResultOk;
}

// Forgets the block without freeing it, so the caller must have freed it or handed it over first.
void Empty(StringBufferStream* sb) {
  sb->buffer = nullptr;
  sb->size = sb->capacity = sb->position = 0;
}

// Bit 0 of flags leaves the block alive for whoever still holds its pointer. Otherwise it is freed
// through the context, which must therefore outlive the stream.
ResultCode SbClose(Stream* s, uint32_t flags) {
  auto* sb = static_cast<StringBufferStream*>(s);
  if (!(flags & 1) && sb->buffer) JS_free(sb->context, sb->buffer);
  Heap* heap = sb->heap;
  MemoryFree(heap, 0, sb);
  return ResultOk;
}

const StreamOps kStringBufferOps = {
    SbRead,         SbWrite,         SbSeek,          SbGetSize,     SbGetPosition, SbSetSize,
    StreamSlotFlushZero, StreamSlotZero, StreamSlotZero, StreamSlotZero, SbClose,
    nullptr,        nullptr,         nullptr,         nullptr,       nullptr,       nullptr,
};

StringBufferStream* FromStream(Stream* s) {
  return s && s->ops == &kStringBufferOps ? static_cast<StringBufferStream*>(s) : nullptr;
}

}  // namespace

ResultCode StringBufferStreamCreate(Heap* heap, JSContext* cx, int32_t growthStep, Stream** stream) {
  *stream = nullptr;
  if (growthStep <= 0 && growthStep != StringBufferFixedStep) return ErrorInvalidArgument;
  // Zeroed memory is the valid empty state: no block, and size, capacity and position 0.
  auto* sb = static_cast<StringBufferStream*>(MemoryAlloc(heap, HeapZeroMemory, sizeof(StringBufferStream)));
  if (!sb) return ErrorOutOfMemory;
  sb->ops = &kStringBufferOps;
  sb->heap = heap;
  sb->context = cx;
  sb->growthStep = growthStep;
  *stream = sb;
  return ResultOk;
}

ResultCode StringBufferStreamToStringW(Stream* stream, JSString** string) {
  *string = nullptr;
  StringBufferStream* sb = FromStream(stream);
  if (!sb) return ErrorInvalidArgument;
  JSContext* cx = sb->context;
  // An odd last byte is dropped: 7 bytes give 3 characters. A single byte counts as empty, yet its
  // block must still be freed.
  size_t length = sb->size / 2;
  if (length == 0) {
    *string = JS_GetEmptyString(cx);
    if (sb->buffer) JS_free(cx, sb->buffer);
    Empty(sb);
    return ResultOk;
  }
  // The engine takes the buffer over: it must be its own allocation, which
  // it is (JS_malloc); no copy of the text is made.
  JS::UniqueTwoByteChars chars(reinterpret_cast<char16_t*>(sb->buffer));
  JSString* str = JS_NewUCString(cx, std::move(chars), length);
  if (!str) {
    // On failure the characters stay ours.
    JS_ClearPendingException(cx);
    return ErrorOutOfMemory;
  }
  // The string owns the block now; a later write or close must not reach it.
  Empty(sb);
  *string = str;
  return ResultOk;
}

ResultCode StringBufferStreamToString(Stream* stream, JSString** string) {
  *string = nullptr;
  StringBufferStream* sb = FromStream(stream);
  if (!sb) return ErrorInvalidArgument;
  JSContext* cx = sb->context;
  JSString* str = sb->size ? JS_NewStringCopyN(cx, reinterpret_cast<const char*>(sb->buffer), sb->size)
                           : JS_GetEmptyString(cx);
  if (!str) {
    JS_ClearPendingException(cx);
    return ErrorOutOfMemory;
  }
  // The string has its own copy, so the block is freed, but not before the string exists: on
  // failure the stream keeps its bytes.
  if (sb->buffer) JS_free(cx, sb->buffer);
  Empty(sb);
  *string = str;
  return ResultOk;
}

ResultCode StringCopyToHeap(const char* text, ptrdiff_t length, char** copy) {
  *copy = nullptr;
  // A negative length needs NUL-terminated text; otherwise exactly length bytes are copied, NULs
  // included.
  size_t n = length < 0 ? std::strlen(text) : static_cast<size_t>(length);
  char* block = static_cast<char*>(MemoryAlloc(ProcessHeap(), 0, n + 1));
  if (!block) return ErrorOutOfMemory;
  std::memcpy(block, text, n);
  block[n] = 0;
  *copy = block;
  return ResultOk;
}

namespace {
// Holds no state, so one instance serves all such strings. Their characters must come from the
// process heap, since finalize returns them there.
struct ProcessHeapFinalizer : JSExternalStringCallbacks {
  void finalize(char16_t* chars) const override { MemoryFree(ProcessHeap(), 0, chars); }
  size_t sizeOfBuffer(const char16_t*, mozilla::MallocSizeOf) const override { return 0; }
};
const ProcessHeapFinalizer kProcessHeapFinalizer;
}  // namespace

const JSExternalStringCallbacks* const ProcessHeapStringFinalizer = &kProcessHeapFinalizer;
