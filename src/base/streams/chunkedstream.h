// Chunked writer: HTTP/1.1 chunked transfer encoding over an inner stream
// (the response writer's output). Each chunk is its length in upper-case
// hexadecimal, CR LF, the data and CR LF; Close adds the last chunk
// "0\r\n\r\n". Data collect in a buffer so that small writes make few chunks;
// a write larger than the buffer becomes one chunk written through.
//
// Slots: Write (its count is always the whole length), Flush (emits the
// buffered data as a chunk, then flushes the inner stream unless flag bit 0),
// CanWrite (yes), Close. An inner failure is returned and the buffered data
// are kept. The inner stream is not owned and stays open after Close.
//
// Close emits the buffered data and the last chunk in one write, frees the
// writer whatever the outcome and returns the inner write's result: a
// failure there means the body was not completed.
#pragma once
#include <cstdint>

#include "base/streams/stream.h"

// Smallest chunk buffer: the size line, the line ends and the last chunk take 17 bytes.
constexpr uint32_t ChunkedStreamMinimumSize = 32;

// A chunked writer whose buffer has size bytes (the response writer uses
// 8192). ErrorInvalidArgument for a null inner stream or a size below
// ChunkedStreamMinimumSize, ErrorOutOfMemory.
ResultCode ChunkedStreamCreate(uint32_t size, Heap* heap, Stream* inner, Stream** stream);

// Marks a body that did not complete (the response failed after part of it
// went out): Close emits the buffered data but not the last chunk, so the
// client sees a transfer cut short rather than a whole body.
// ErrorInvalidArgument when stream is not a chunked writer.
ResultCode ChunkedStreamAbandon(Stream* stream);

