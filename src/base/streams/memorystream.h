// Memory stream: a growable buffer, or a window over a fixed buffer.
//
// Sizes and positions are 64-bit and every sum is checked, but the content
// never grows past MemoryStreamLimit: a write or SetSize that would take it
// further is refused with ErrorOutOfMemory and leaves the stream as it was.
// Bytes that a write past the end or a growing SetSize leaves between the old
// size and the new data always read as zeros.
#pragma once
#include <cstdint>

#include "base/heap.h"
#include "base/result.h"
#include "base/streams/stream.h"

// Largest position and size a memory stream takes.
constexpr uint64_t MemoryStreamLimit = 0x7fffffffu;
// Growth step given to a growable stream created with step 0, at its first growth.
constexpr int32_t MemoryStreamDefaultStep = 1024;
// Growth-step value that marks a fixed stream.
constexpr int32_t MemoryStreamFixedStep = -1;

struct MemoryStream : Stream {
  uint64_t position;
  uint64_t size;      // bytes of content
  uint64_t capacity;  // bytes of buffer
  int32_t growthStep; // 0 until the first growth; MemoryStreamFixedStep for a fixed stream
  uint8_t* buffer;    // null until the first write of a growable stream
};

// A growable, empty stream. A negative step gives ErrorInvalidArgument.
ResultCode MemoryStreamCreate(Heap* heap, int32_t growthStep, Stream** stream);

// A fixed stream of size and capacity length at position 0. With a buffer the
// stream reads and overwrites that memory, which stays the caller's; with a
// null buffer the stream's own block holds length bytes after the object.
// A fixed stream never accepts a write that would reach its last byte.
ResultCode MemoryStreamCreateFixed(Heap* heap, void* buffer, uint32_t length, Stream** stream);

// Empties a growable stream (position and size 0, buffer and capacity kept).
// ErrorUnexpected for a fixed stream, ErrorInvalidArgument for another kind.
ResultCode MemoryStreamReset(Stream* stream);

// The memory stream behind stream, or null when it is of another kind. Gives
// direct access to the content: buffer[0..size) (buffer may be null when size is 0).
MemoryStream* MemoryStreamFrom(Stream* stream);
