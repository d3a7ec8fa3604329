// String-buffer stream: a seekable memory stream whose buffer comes from the
// engine's allocator, so finished UTF-16 text becomes a script string without
// a copy. It can also make a script string from 8-bit bytes (one character
// per byte).
//
// After a write, when at least two bytes of capacity remain past the
// position, those two bytes are zero (UTF-16 text written up to the position
// is terminated). Sizes and positions stay below 2^31.
#pragma once
#include <cstddef>
#include <cstdint>

#include <jsapi.h>
#include <js/GCAPI.h>

#include "base/heap.h"
#include "base/result.h"
#include "base/streams/stream.h"

// Growth step value of a stream that never grows.
constexpr int32_t StringBufferFixedStep = -1;

struct StringBufferStream : Stream {
  JSContext* context;  // whose allocator owns the buffer
  uint32_t position;
  uint32_t size;       // bytes of data
  uint32_t capacity;   // bytes allocated
  int32_t growthStep;  // > 0, or StringBufferFixedStep
  uint8_t* buffer;     // from JS_malloc, or null
};

// A new empty stream on heap. growthStep must be positive or
// StringBufferFixedStep (ErrorInvalidArgument). ErrorOutOfMemory.
ResultCode StringBufferStreamCreate(Heap* heap, JSContext* cx, int32_t growthStep, Stream** stream);
// The bytes as a UTF-16 string of size / 2 characters (the engine takes the
// buffer over when it can); the stream is left empty. ErrorInvalidArgument
// for another kind of stream, ErrorOutOfMemory.
ResultCode StringBufferStreamToStringW(Stream* stream, JSString** string);
// The bytes as a string of size characters, one per byte; the stream is
// left empty.
ResultCode StringBufferStreamToString(Stream* stream, JSString** string);

// A NUL-terminated copy of the first length bytes of text (-1: all of it) on
// the process heap. ErrorOutOfMemory.
ResultCode StringCopyToHeap(const char* text, ptrdiff_t length, char** copy);

// External-string callbacks for strings over UTF-16 characters allocated on
// the process heap (JS_NewExternalString): the engine frees them there.
extern const JSExternalStringCallbacks* const ProcessHeapStringFinalizer;
