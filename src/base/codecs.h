// Base64 over caller buffers and percent-encoding of URLs.
#pragma once
#include <cstddef>
#include <cstdint>

#include "base/heap.h"
#include "base/result.h"

// Standard alphabet, '=' padding, no line breaks, no terminator. capacity is
// the output's size on entry and the characters written on return.
// ErrorOutputTooSmall when a group of 4 does not fit (the groups before it
// are written and counted).
ResultCode Base64Encode(const void* input, size_t* capacity, size_t length, char* output);

// Skips characters outside the alphabet (line breaks, blanks); a '=' ends
// the data; an unfinished group without '=' is dropped. capacity is the
// output's size on entry and the bytes written on return, in every case.
ResultCode Base64Decode(size_t length, const char* input, void* output, size_t* capacity);

// Percent-encodes the UTF-8 bytes of every character outside the ASCII
// letters, digits and "-_.~/?,:@&=+$#". A lone surrogate is encoded as
// U+FFFD. length -1: NUL-terminated. The result is NUL-terminated.
ResultCode UrlEncodeW(ptrdiff_t length, Heap* heap, const char16_t* text, char16_t** encoded);

// '+' becomes a blank, '%' and two hexadecimal digits that byte; any other
// '%' is copied unchanged. length -1: NUL-terminated. NUL-terminated result.
ResultCode UrlDecode(ptrdiff_t length, Heap* heap, const char* text, char** decoded);
