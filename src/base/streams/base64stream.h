// Base64 filter. Direction non-zero decodes what is written to it into the
// inner stream (lineLength unused, pass 0); direction 0 encodes what is read
// from the inner stream, with CR LF every lineLength characters (0: one
// unbroken line).
#pragma once
#include <cstdint>

#include "base/heap.h"
#include "base/result.h"
#include "base/streams/stream.h"

constexpr uint32_t Base64StreamEncode = 0;
constexpr uint32_t Base64StreamDecode = 1;

ResultCode Base64StreamCreate(Heap* heap, uint32_t direction, uint32_t lineLength, Stream* inner, uint32_t owns,
                              Stream** stream);
