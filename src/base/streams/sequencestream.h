// Sequence stream: reads its members one after another as one stream, and
// seeks across them while every member that was ever appended can seek.
#pragma once
#include <cstdint>

#include "base/heap.h"
#include "base/result.h"
#include "base/streams/stream.h"

ResultCode ConcatStreamCreate(Heap* heap, Stream** stream);
// owns non-zero (stored as 1): Close closes the member.
ResultCode ConcatStreamAppend(Stream* sequence, Stream* member, uint32_t owns);
// Removes the first member with that stream and that owns flag (0 or 1 as
// stored) without closing it; ErrorUnexpected when there is none.
ResultCode ConcatStreamRemove(Stream* sequence, Stream* member, uint32_t owns);
