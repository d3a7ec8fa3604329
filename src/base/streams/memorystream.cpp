/*
 * Keeps a byte buffer with one position shared by reads, writes and seeks, synchronous or not.
 * Writes enlarge the buffer through Grow, while seeking past the end only moves the position and
 * leaves the gap to be zeroed by the next write. Throughout, size stays at or below capacity. A
 * fixed stream uses the same code, marked by its growth step, and refuses whatever would resize
 * its buffer. Results below 0 are failures; a read returns 1 at the end of data.
 */
#include "base/streams/memorystream.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "base/streams/immediateasync.h"

namespace {

// Unchecked cast, valid only for streams reached through kMemoryOps; outside callers go through
// MemoryStreamFrom.
MemoryStream* M(Stream* s) { return static_cast<MemoryStream*>(s); }

bool IsFixed(const MemoryStream* m) { return m->growthStep == MemoryStreamFixedStep; }

ResultCode MemRead(Stream* s, void* buffer, uint32_t length, uint32_t* read) {
  MemoryStream* m = M(s);
  if (read) *read = 0;
  // The position may lie past the size after a seek; returning here also keeps the subtraction
  // below from wrapping.
  if (m->position >= m->size) return 1;
  uint64_t available = m->size - m->position;
  // A request met in full returns 0 even if it ends exactly at the size. With size 10 and position
  // 6, reading 4 gives 4 bytes and 0; reading 8 gives 4 bytes and 1.
  if (available >= length) {
    if (length) memcpy(buffer, m->buffer + m->position, length);
    m->position += length;
    if (read) *read = length;
    return 0;
  }
  memcpy(buffer, m->buffer + m->position, static_cast<size_t>(available));
  m->position = m->size;
  if (read) *read = static_cast<uint32_t>(available);
  return 1;
}

// Makes the buffer hold more than end bytes, in whole growth steps.
ResultCode Grow(MemoryStream* m, uint64_t end, uint32_t length) {
  if (IsFixed(m)) return ErrorUnexpected;
  // Refused rather than wrapped: positions and sizes must stay representable.
  if (end > MemoryStreamLimit) return ErrorOutOfMemory;
  if (m->growthStep == 0) m->growthStep = MemoryStreamDefaultStep;
  uint64_t step = static_cast<uint64_t>(m->growthStep);
  // The increment is the smallest multiple of the step above length. The caller guarantees end >=
  // capacity, so the subtraction cannot wrap. With step 1024, capacity 1024, position 1000 and
  // length 3000, end is 4000, the increment 3072, one increment is enough, and the capacity
  // becomes 4096.
  uint64_t increment = step * (length / step + 1);
  uint64_t steps = (end - m->capacity) / increment + 1;
  uint64_t capacity = m->capacity + steps * increment;
  void* p = m->buffer ? MemoryReAlloc(m->heap, m->buffer, static_cast<size_t>(capacity))
                      : MemoryAlloc(m->heap, 0, static_cast<size_t>(capacity));
  if (!p) return ErrorOutOfMemory;
  // Buffer and capacity change only after the allocation succeeded, so a failed growth leaves the
  // content usable.
  m->buffer = static_cast<uint8_t*>(p);
  m->capacity = capacity;
  return 0;
}

ResultCode MemWrite(Stream* s, const void* buffer, uint32_t length, uint32_t* written) {
  MemoryStream* m = M(s);
  if (written) *written = 0;
  uint64_t end = m->position + length;  // position <= MemoryStreamLimit: no wrap in 64 bits
  // A write ending exactly at the capacity also grows. This gives an empty stream its first buffer
  // even for a zero-length write, so the steps below have memory to work on.
  if (end >= m->capacity) {
    ResultCode r = Grow(m, end, length);
    if (r < 0) return r;
  }
  // The buffer past the size may hold stale bytes (a shrinking SetSize, a
  // Reset, or the allocator's garbage): a gap must read as zeros.
  if (m->position > m->size) memset(m->buffer + m->size, 0, static_cast<size_t>(m->position - m->size));
  if (length) memcpy(m->buffer + m->position, buffer, length);
  m->position = end;
  // Overwriting inside the content leaves the size alone; only a write ending past it extends the
  // stream.
  if (end > m->size) m->size = end;
  if (written) *written = length;
  return 0;
}

ResultCode MemSeek(Stream* s, int64_t offset, uint32_t origin) {
  MemoryStream* m = M(s);
  int64_t base;
  switch (origin) {
    case StreamSeekBegin: base = 0; break;
    case StreamSeekCurrent: base = static_cast<int64_t>(m->position); break;
    case StreamSeekEnd: base = static_cast<int64_t>(m->size); break;
    default: return ErrorInvalidArgument;
  }
  int64_t target;
  // The sum is checked before the range test, since signed overflow is undefined. Seeking -10 from
  // the end of 100 bytes gives 90.
  if (__builtin_add_overflow(base, offset, &target)) return ErrorInvalidArgument;
  if (target < 0 || static_cast<uint64_t>(target) > MemoryStreamLimit) return ErrorInvalidArgument;
  m->position = static_cast<uint64_t>(target);
  return 0;
}

ResultCode MemGetSize(Stream* s, uint64_t* size) {
  if (size) *size = M(s)->size;
  return 0;
}

ResultCode MemGetPosition(Stream* s, uint64_t* position) {
  if (position) *position = M(s)->position;
  return 0;
}

ResultCode MemSetSize(Stream* s, uint64_t size) {
  MemoryStream* m = M(s);
  if (size > MemoryStreamLimit) return ErrorInvalidArgument;
  if (IsFixed(m)) return ErrorUnexpected;
  if (size == m->size) return 0;
  // The fixed marker -1 was turned away above; cast to unsigned it would ask for an enormous
  // buffer.
  uint64_t n = std::max<uint64_t>(size, static_cast<uint64_t>(m->growthStep));
  if (!m->buffer) {
    void* p = MemoryAlloc(m->heap, 0, static_cast<size_t>(n));
    if (!p) return ErrorOutOfMemory;
    m->buffer = static_cast<uint8_t*>(p);
    m->capacity = n;
  } else if (m->capacity / 2 < n) {
    // Reached when n exceeds half the capacity, even if it would fit. From capacity 4096 with step
    // 1024, size 3000 reallocates to 3000, while size 1500 keeps the 4096 bytes.
    void* p = MemoryReAlloc(m->heap, m->buffer, static_cast<size_t>(n));
    if (!p) return ErrorOutOfMemory;
    m->buffer = static_cast<uint8_t*>(p);
    m->capacity = n;
  }
  if (size > m->size) memset(m->buffer + m->size, 0, static_cast<size_t>(size - m->size));
  m->size = size;
  if (m->position > size) m->position = size;
  return 0;
}

ResultCode MemClose(Stream* s, uint32_t) {
  MemoryStream* m = M(s);
  // A fixed stream's buffer belongs to the caller or lies inside the stream's own block, so it
  // must not be freed by itself.
  if (!IsFixed(m)) MemoryFree(m->heap, 0, m->buffer);
  MemoryFree(m->heap, 0, m);
  return 0;
}

ResultCode MemAsyncCreate(Stream* s, uint32_t extra, StreamAsyncRoutine routine, StreamAsyncBlock** block) {
  return ImmediateAsyncCreate(s, extra, routine, block, ErrorUnexpected);
}
ResultCode MemAsyncRead(Stream* s, void* buffer, uint32_t length, StreamAsyncBlock* block) {
  return ImmediateAsyncRead(s, MemRead, buffer, length, block);
}
ResultCode MemAsyncWrite(Stream* s, const void* buffer, uint32_t length, StreamAsyncBlock* block) {
  return ImmediateAsyncWrite(s, MemWrite, buffer, length, block);
}
ResultCode MemAsyncResult(Stream*, StreamAsyncBlock* block, uint32_t* count) {
  return ImmediateAsyncResult(block, count);
}

const StreamOps kMemoryOps = {
    MemRead,        MemWrite,       MemSeek,          MemGetSize,      MemGetPosition,
    MemSetSize,     StreamSlotFlushZero, StreamSlotZero, StreamSlotZero, StreamSlotZero,
    MemClose,       MemAsyncCreate, ImmediateAsyncFree, MemAsyncRead,  MemAsyncWrite,
    MemAsyncResult, ImmediateAsyncClose,
};

}  // namespace

ResultCode MemoryStreamCreate(Heap* heap, int32_t growthStep, Stream** stream) {
  if (!stream) return ErrorInvalidArgument;
  *stream = nullptr;
  if (growthStep < 0) return ErrorInvalidArgument;
  // No constructor runs: the zeroed block supplies position, size and capacity 0 and a null
  // buffer.
  auto* m = static_cast<MemoryStream*>(MemoryAlloc(heap, HeapZeroMemory, sizeof(MemoryStream)));
  if (!m) return ErrorOutOfMemory;
  m->ops = &kMemoryOps;
  m->heap = heap;
  m->growthStep = growthStep;
  *stream = m;
  return 0;
}

ResultCode MemoryStreamCreateFixed(Heap* heap, void* buffer, uint32_t length, Stream** stream) {
  if (!stream) return ErrorInvalidArgument;
  *stream = nullptr;
  size_t total = sizeof(MemoryStream);
  // Without a caller's buffer, object and data share one allocation; the checked sum guards its
  // size. The data starts as zeros and already counts as content, since size is set to length.
  if (!buffer && !SizeAdd(total, length, &total)) return ErrorOutOfMemory;
  auto* m = static_cast<MemoryStream*>(MemoryAlloc(heap, HeapZeroMemory, total));
  if (!m) return ErrorOutOfMemory;
  m->ops = &kMemoryOps;
  m->heap = heap;
  m->growthStep = MemoryStreamFixedStep;
  m->buffer = buffer ? static_cast<uint8_t*>(buffer) : reinterpret_cast<uint8_t*>(m + 1);
  m->size = length;
  m->capacity = length;
  *stream = m;
  return 0;
}

MemoryStream* MemoryStreamFrom(Stream* stream) {
  return stream && stream->ops == &kMemoryOps ? static_cast<MemoryStream*>(stream) : nullptr;
}

ResultCode MemoryStreamReset(Stream* stream) {
  MemoryStream* m = MemoryStreamFrom(stream);
  if (!m) return ErrorInvalidArgument;
  if (IsFixed(m)) return ErrorUnexpected;
  m->position = 0;
  m->size = 0;
  return 0;
}
