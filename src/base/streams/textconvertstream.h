// TextConvertStream: a filter that converts everything read or written
// through it from one encoding to another, in fixed buffers.
#pragma once
#include <cstdint>
#include <iconv.h>

#include "base/heap.h"
#include "base/result.h"
#include "base/streams/stream.h"

// Creator flags. Bit 0 is StreamOwnsInner.
// Drop a U+FEFF that the conversion produces at the very start of the text
// read through the stream (for decoding scripts and templates).
constexpr uint32_t TextConvertDropLeadingBom = 0x100;
// For TextConvertStreamCreateFromHandle: the source encoding's code unit is
// 2 or 4 bytes, so that skipping an unconvertible character skips a whole
// unit. TextConvertStreamCreate learns it from the name.
constexpr uint32_t TextConvertSourceUnit2 = 0x200;
constexpr uint32_t TextConvertSourceUnit4 = 0x400;

// Opens the descriptor itself (empty names are the locale code page) and
// drops input that cannot be converted. ErrorFailure when the conversion is
// unknown; ErrorOutOfMemory.
ResultCode TextConvertStreamCreate(Heap* heap, const char* from, const char* to, Stream* inner, uint32_t flags,
                                   Stream** stream);

// Converts with the caller's descriptor, which stays the caller's.
ResultCode TextConvertStreamCreateFromHandle(Heap* heap, iconv_t descriptor, Stream* inner, uint32_t flags,
                                             Stream** stream);

// A write-only converter from UTF-16LE to UTF-8 that gives exactly what
// TextConvertStreamCreate(heap, "UTF-16LE", "UTF-8", ...) gives: pairs
// become one character, lone surrogates are dropped, and an incomplete unit
// or pair at the end of a write waits for the next write (and is dropped at
// close). It needs no descriptor and converts without going through a
// four-byte intermediate form, for hot paths such as a response body.
ResultCode TextConvertStreamCreateUtf16LeToUtf8Writer(Heap* heap, Stream* inner, uint32_t flags, Stream** stream);

// Writes ASCII text (every byte below 0x80) to stream as if its UTF-16LE form
// had been written, without making that form where it is not needed: a UTF-8
// writer with nothing held passes the bytes on unchanged; any other stream
// receives them widened. Bytes of 0x80 and above give ErrorInvalidArgument.
ResultCode TextConvertStreamWriteAscii(Stream* stream, const char* text, uint32_t length);
