// Duplex stream: reads (and seeks, sizes) through one stream, writes (and
// flushes) through another.
#pragma once
#include <cstdint>

#include "base/heap.h"
#include "base/result.h"
#include "base/streams/stream.h"

ResultCode DuplexStreamCreate(Heap* heap, Stream* readStream, uint32_t ownsRead, Stream* writeStream,
                              uint32_t ownsWrite, Stream** stream);
