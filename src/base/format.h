// BraceFormat: the one text-format syntax of the system.
//
// A format text holds placeholders "{N}" (N the decimal digits right after
// '{'; anything else up to '}' is ignored, no digits mean 0). Placeholder N
// inserts the argument of the N-th printf-like specification of the type
// list, a narrow text of specifications separated by ';' or '|' such as
// "S;d;#.8x". The type list is the first variable argument of every
// formatter; the arguments it describes follow it, in its own order.
//
// Conversions: s (narrow text; "ws" wide text), S (wide text), c (narrow
// character; "wc" wide), C (wide character), d and i (signed decimal), o, x
// and X (unsigned), p (pointer: narrow buffer formatters only), u and the
// floating letters (take their argument, write nothing). Flags '-', '+', '0',
// '#' and blank; width and precision as digits or '*'; lengths h, l, ll, L, w.
// Without a length (or with l) an integer argument is 32-bit: pass 64-bit
// values (int64_t, size_t) with "ll".
// Precision is the largest number of characters taken from a text and the
// least number of digits of a number; width applies only to d and i in the
// narrow formatters. Escapes: "\{", "\\", "\" with up to three decimal digits
// (a value below 256) and "\x" with up to two hexadecimal digits.
//
// Buffer formatters always leave the buffer NUL-terminated and keep at most
// capacity-1 characters; a cut gives ErrorBufferTooSmall. A capacity of 0
// writes nothing at all. A null format gives ErrorInvalidArgument.
//
// Wide text is char16_t (UTF-16). Narrow text is in the locale code page;
// text of the other width is converted, and a conversion that fails ends the
// call with ErrorUnexpected.
#pragma once
#include <cstdarg>
#include <cstddef>

#include "base/heap.h"
#include "base/result.h"

struct Stream;

// The V forms take the type list as a parameter of its own, followed by the
// va_list of the arguments it describes (a wrapper passes both on unchanged).

// Into a caller's buffer of capacity characters (wide) or bytes (narrow).
ResultCode StringFormatW(char16_t* buffer, size_t capacity, const char16_t* format, const char* typeList, ...);
ResultCode StringFormatVW(const char16_t* format, char16_t* buffer, size_t capacity, const char* typeList,
                          va_list args);
ResultCode StringFormat(char* buffer, size_t capacity, const char* format, const char* typeList, ...);
ResultCode StringFormatV(const char* format, char* buffer, size_t capacity, const char* typeList, va_list args);

// Into a new NUL-terminated block of the exact size on heap; the caller frees
// it with MemoryFree. On failure *out is null.
ResultCode StringFormatAllocW(Heap* heap, char16_t** out, const char16_t* format, const char* typeList, ...);
ResultCode StringFormatAllocVW(Heap* heap, char16_t** out, const char16_t* format, const char* typeList,
                               va_list args);
ResultCode StringFormatAlloc(Heap* heap, char** out, const char* format, const char* typeList, ...);
ResultCode StringFormatAllocV(Heap* heap, char** out, const char* format, const char* typeList, va_list args);

// The number of characters (bytes) the format produces, terminator excluded.
ResultCode StringFormatLengthVW(const char16_t* format, size_t* length, const char* typeList, va_list args);
ResultCode StringFormatLength(size_t* length, const char* format, const char* typeList, ...);
ResultCode StringFormatLengthV(const char* format, size_t* length, const char* typeList, va_list args);

// Onto a stream, through a local buffer of 4096 characters (wide) or bytes
// (narrow) written with StreamWriteAll; text of any length can be formatted.
// The result is the first failure of formatting or writing. The narrow
// stream formatter honours width like printf ('-', '0', '+'), writes "null"
// for a null S, and writes nothing for p.
ResultCode StreamFormatW(Stream* stream, const char16_t* format, const char* typeList, ...);
ResultCode StreamFormatVW(Stream* stream, const char16_t* format, const char* typeList, va_list args);
ResultCode StreamFormat(Stream* stream, const char* format, const char* typeList, ...);
ResultCode StreamFormatV(Stream* stream, const char* format, const char* typeList, va_list args);
