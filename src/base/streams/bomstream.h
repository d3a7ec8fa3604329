// Byte-order-mark stream: reads the mark of a Unicode code page (1200,
// 1201, 12000, 12001, 65001) and then ends.
#pragma once
#include <cstdint>

#include "base/heap.h"
#include "base/result.h"
#include "base/streams/stream.h"

ResultCode ByteOrderMarkStreamCreate(Heap* heap, uint32_t codePage, Stream** stream);
