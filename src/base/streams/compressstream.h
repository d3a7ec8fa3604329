// Compression filters: what is written is compressed into the inner stream,
// what is read is decompressed from it. The first Write makes the filter a
// compressor, the first Read a decompressor; it can switch. Input made of
// several compressed streams one after another (gzip members) reads whole.
#pragma once
#include <cstdint>

#include "base/heap.h"
#include "base/result.h"
#include "base/streams/stream.h"

// Flush with these flags ends the compressed data (the next Write starts a
// new compressed stream); the inner stream is not flushed.
constexpr uint32_t CompressFlushFinish = 0xffffffffu;

// zlib format.
ResultCode DeflateStreamCreate(Heap* heap, Stream* inner, uint32_t owns, Stream** stream);
// gzip format.
ResultCode GzipStreamCreate(Heap* heap, Stream* inner, uint32_t owns, Stream** stream);
ResultCode Bzip2StreamCreate(Heap* heap, Stream* inner, uint32_t owns, Stream** stream);
