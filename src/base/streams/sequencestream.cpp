/*
 * Joins a list of streams into one readable stream whose positions run through the members in list
 * order. The index of the current member is the state that reads and seeks share: reading moves it
 * on when a member ends, and seeking sets it to the member where the target offset lies. Positions
 * and sizes are not cached but worked out from the members on each call, so a member that cannot
 * tell its size makes those calls fail. Members are appended after creation, and Close ends the
 * owned ones before it frees the list.
 */
#include "base/streams/sequencestream.h"

#include <new>
#include <vector>

namespace {

struct ConcatMember {
  Stream* stream;
  uint32_t owns;  // 0 or 1
};

struct ConcatStream : Stream {
  std::vector<ConcatMember> members;
  size_t current;
  uint32_t seekable;  // all bits until a member that cannot seek is appended
};

ConcatStream* C(Stream* s) { return static_cast<ConcatStream*>(s); }

// The current member's index, moved back onto the last member when it has
// run past the end; members must not be empty.
size_t CurrentIndex(ConcatStream* c) {
  // With members present, only a removal can leave the index too high: at index 2 of three
  // members, removing one leaves two, and the index becomes 1. On an empty list the subtraction
  // would wrap, hence the callers' checks.
  if (c->current >= c->members.size()) c->current = c->members.size() - 1;
  return c->current;
}

// Fills the buffer across member borders, so one call may take bytes from several members. If a
// member fails, *read still tells how many bytes came before the failure.
ResultCode ConcatRead(Stream* s, void* buffer, uint32_t length, uint32_t* read) {
  ConcatStream* c = C(s);
  *read = 0;
  if (c->members.empty()) return 1;
  // Without this, a read of 0 bytes would leave total at 0 and be reported as the end.
  if (length == 0) return 0;
  size_t i = CurrentIndex(c);
  uint32_t total = 0;
  while (total < length) {
    uint32_t got = 0;
    ResultCode r = StreamRead(c->members[i].stream, static_cast<uint8_t*>(buffer) + total, length - total, &got);
    if (r < 0) {
      *read = total;
      return r;
    }
    total += got;
    // A member may deliver its last bytes together with 1, so got is added before this test. With
    // members of 3 and 5 bytes, a read of 6 takes 3 from the first, moves on at its end and takes
    // 3 from the second.
    if (got == 0 || r == 1) {
      if (i + 1 >= c->members.size()) break;
      c->current = ++i;
    }
  }
  *read = total;
  // A short read still returns 0; the end is reported only by a call that delivers nothing.
  return total == 0 ? 1 : 0;
}

ResultCode MemberSize(ConcatStream* c, size_t i, int64_t* size) {
  uint64_t n = 0;
  ResultCode r = StreamGetSize(c->members[i].stream, &n);
  if (r < 0) return r;
  *size = static_cast<int64_t>(n);
  return 0;
}

ResultCode ConcatGetSize(Stream* s, uint64_t* size) {
  ConcatStream* c = C(s);
  uint64_t total = 0;
  for (auto& m : c->members) {
    uint64_t n = 0;
    ResultCode r = StreamGetSize(m.stream, &n);
    if (r < 0) return r;
    total += n;
  }
  *size = total;
  return 0;
}

// Adds the full sizes of the members before the current one to the position inside it: with sizes
// 10 and 20 and the second member at 5, the result is 15.
ResultCode ConcatGetPosition(Stream* s, uint64_t* position) {
  ConcatStream* c = C(s);
  *position = 0;
  if (c->members.empty()) return 0;
  size_t current = CurrentIndex(c);
  uint64_t total = 0;
  for (size_t i = 0; i < current; i++) {
    uint64_t n = 0;
    ResultCode r = StreamGetSize(c->members[i].stream, &n);
    if (r < 0) return r;
    total += n;
  }
  uint64_t p = 0;
  ResultCode r = StreamGetPosition(c->members[current].stream, &p);
  if (r < 0) return r;
  *position = total + p;
  return 0;
}

// Positions the member where offset (at least 0) lies, walking forwards from
// member `from`; an offset past the last member lies past the last one's end.
ResultCode SeekForward(ConcatStream* c, size_t from, int64_t offset) {
  for (size_t i = from; i < c->members.size(); i++) {
    int64_t size;
    ResultCode r = MemberSize(c, i, &size);
    if (r < 0) return r;
    // An offset on a border stays at the end of the earlier member. With sizes 10 and 20, offset
    // 10 is the end of the first, 15 is byte 5 of the second, and 35 leaves 5 past the end of the
    // last.
    if (offset <= size) {
      r = StreamSeek(c->members[i].stream, offset, StreamSeekBegin);
      // The index changes only after the member's seek has worked, so a failed seek leaves the
      // current member as it was.
      if (r >= 0) c->current = i;
      return r;
    }
    offset -= size;
  }
  size_t last = c->members.size() - 1;
  ResultCode r = StreamSeek(c->members[last].stream, offset, StreamSeekEnd);
  if (r >= 0) c->current = last;
  return r;
}

// Positions the member where offset (at most 0, measured back from the end
// of member `from`) lies, walking backwards.
ResultCode SeekBackward(ConcatStream* c, size_t from, int64_t offset) {
  // The test comes before the decrement, so the body sees from down to 0 and the unsigned index is
  // never used after wrapping.
  for (size_t i = from + 1; i-- > 0;) {
    int64_t size;
    ResultCode r = MemberSize(c, i, &size);
    if (r < 0) return r;
    // With sizes 10 and 20, -25 from the end of the second does not fit in 20; adding 20 leaves
    // -5, which is byte 5 of the first member.
    if (-offset <= size) {
      r = StreamSeek(c->members[i].stream, offset, StreamSeekEnd);
      if (r >= 0) c->current = i;
      return r;
    }
    offset += size;
  }
  // The offset reaches back before the start of the first member.
  return ErrorInvalidArgument;
}

ResultCode ConcatSeek(Stream* s, int64_t offset, uint32_t origin) {
  ConcatStream* c = C(s);
  // With no members the only position is 0, so a zero offset succeeds whatever the origin.
  if (c->members.empty()) return offset == 0 ? 0 : ErrorFailure;
  size_t last = c->members.size() - 1;
  switch (origin) {
    case StreamSeekBegin:
      if (offset < 0) return ErrorInvalidArgument;
      return SeekForward(c, 0, offset);
    case StreamSeekCurrent: {
      size_t i = CurrentIndex(c);
      Stream* m = c->members[i].stream;
      uint64_t position = 0;
      ResultCode r = StreamGetPosition(m, &position);
      if (r < 0) return r;
      int64_t pos = static_cast<int64_t>(position);
      if (offset > 0) {
        int64_t size;
        r = MemberSize(c, i, &size);
        if (r < 0) return r;
        if (offset <= size - pos) return StreamSeek(m, offset, StreamSeekCurrent);
        // The part of the move that this member cannot take. At 4 of 10, a move of 9 uses 6 here
        // and goes on to offset 3 of the next member.
        int64_t rest = offset - (size - pos);
        if (i == last) return StreamSeek(m, rest, StreamSeekEnd);
        return SeekForward(c, i + 1, rest);
      }
      if (-offset <= pos) return StreamSeek(m, offset, StreamSeekCurrent);
      if (i == 0) return ErrorInvalidArgument;
      // Moving back by pos reaches this member's start, which is the previous member's end. At 4,
      // a move of -9 leaves -5 from there.
      return SeekBackward(c, i - 1, offset + pos);
    }
    case StreamSeekEnd:
      if (offset >= 0) {
        ResultCode r = StreamSeek(c->members[last].stream, offset, StreamSeekEnd);
        if (r >= 0) c->current = last;
        return r;
      }
      return SeekBackward(c, last, offset);
    default:
      return ErrorInvalidArgument;
  }
}

ResultCode ConcatCanSeek(Stream* s) { return C(s)->seekable ? 0 : 1; }

ResultCode ConcatClose(Stream* s, uint32_t flags) {
  ConcatStream* c = C(s);
  ResultCode result = 0;
  for (auto& m : c->members) {
    if (!m.owns) continue;
    ResultCode r = StreamClose(m.stream, flags);
    // The first failure is kept, and the remaining owned members are closed all the same.
    if (result >= 0) result = r;
  }
  Heap* heap = c->heap;
  // The object was built by placement new, so its destructor must be run by hand to free the
  // vector's storage. The heap pointer is copied first because it lives in the object.
  c->~ConcatStream();
  MemoryFree(heap, 0, c);
  return result < 0 ? result : 0;
}

// The asynchronous slots left out at the end are null, as are writing and resizing.
const StreamOps kConcatOps = {
    ConcatRead, nullptr, ConcatSeek, ConcatGetSize, ConcatGetPosition, nullptr, StreamSlotFlushZero,
    StreamSlotZero, StreamSlotOne, ConcatCanSeek, ConcatClose,
};

}  // namespace

ResultCode ConcatStreamCreate(Heap* heap, Stream** stream) {
  void* block = MemoryAlloc(heap, HeapZeroMemory, sizeof(ConcatStream));
  if (!block) return ErrorOutOfMemory;
  auto* c = new (block) ConcatStream();
  c->ops = &kConcatOps;
  c->heap = heap;
  c->current = 0;
  c->seekable = ~0u;
  *stream = c;
  return 0;
}

ResultCode ConcatStreamAppend(Stream* sequence, Stream* member, uint32_t owns) {
  // Comparing the table pointer proves the kind before the cast to ConcatStream.
  if (!sequence || sequence->ops != &kConcatOps || !member) return ErrorInvalidArgument;
  ConcatStream* c = C(sequence);
  try {
    c->members.push_back({member, owns ? 1u : 0u});
  } catch (const std::bad_alloc&) {
    // The list is unchanged here, so the member remains the caller's to close.
    return ErrorOutOfMemory;
  }
  // A failing answer counts as no. Removing the member later does not set the flag again.
  if (StreamCanSeek(member) != 0) c->seekable = 0;
  return 0;
}

ResultCode ConcatStreamRemove(Stream* sequence, Stream* member, uint32_t owns) {
  if (!sequence || sequence->ops != &kConcatOps) return ErrorInvalidArgument;
  ConcatStream* c = C(sequence);
  for (auto it = c->members.begin(); it != c->members.end(); ++it) {
    if (it->stream == member && it->owns == owns) {
      c->members.erase(it);
      return 0;
    }
  }
  return ErrorUnexpected;
}
