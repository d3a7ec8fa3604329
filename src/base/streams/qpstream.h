// Quoted-printable filters. The encoder escapes what is written to it and
// breaks lines softly so that no output line passes 76 characters; the
// decoder turns escapes and soft line breaks back into bytes. Both are
// write-only.
#pragma once
#include <cstdint>

#include "base/heap.h"
#include "base/result.h"
#include "base/streams/stream.h"

// The encoder never owns its inner stream: Close only frees the filter.
ResultCode QuotedPrintableEncodeStreamCreate(Heap* heap, Stream* inner, Stream** stream);

// owns non-zero: Close closes the inner stream too.
ResultCode QuotedPrintableDecodeStreamCreate(Heap* heap, Stream* inner, uint32_t owns, Stream** stream);
