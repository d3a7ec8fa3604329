// URL (percent) encoder: bytes other than A-Z a-z 0-9 - . _ ~ become %XX.
// Encodes in both directions: what is written goes to the inner stream
// encoded, what is read comes from it encoded.
#pragma once
#include <cstdint>

#include "base/heap.h"
#include "base/result.h"
#include "base/streams/stream.h"

ResultCode UrlEncodeStreamCreate(Heap* heap, Stream* inner, uint32_t owns, Stream** stream);
