// HTML-escape writer: bytes written through it reach the inner stream with
// the characters that are special in HTML text and attribute values
// replaced: '"' by "&quot;", '&' by "&amp;", '<' by "&lt;", '>' by "&gt;" and
// '\'' by "&#39;" (so a value is safe inside single-quoted attributes too).
// The input is UTF-8 (or any ASCII-compatible encoding); other bytes pass.
//
// Slots: Read (ErrorNotImplemented), Write (count is the whole length),
// Flush (the inner stream unless flag bit 0), CanRead (no), CanWrite (yes),
// Close (closes an owned inner stream and returns its result).
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

#include "base/streams/stream.h"

// flags bit 0 (StreamOwnsInner): Close closes the inner stream.
// ErrorInvalidArgument for a null inner stream, ErrorOutOfMemory.
ResultCode HtmlEscapeStreamCreate(Heap* heap, Stream* inner, uint32_t flags, Stream** stream);

// Appends text (length characters, or -1 when NUL-terminated) to out with the
// same replacements. ErrorOutOfMemory.
ResultCode HtmlEscapeAppendW(std::u16string* out, const char16_t* text, ptrdiff_t length);

// Writes the escaped text NUL-terminated into buffer (capacity characters)
// and its length, without the NUL, to *written. ErrorBufferTooSmall when it
// does not fit (nothing is cut silently: buffer then holds an empty text).
ResultCode HtmlEscapeW(const char16_t* text, ptrdiff_t length, char16_t* buffer, size_t capacity, size_t* written);

// Escapes length bytes into out, which holds length * HtmlEscapeMaxGrowth
// bytes at least; the count written. For writers that own their buffer.
constexpr size_t HtmlEscapeMaxGrowth = 6;
size_t HtmlEscapeBytes(const char* text, size_t length, char* out);
