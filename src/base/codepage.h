// Code pages: naming the encoding of a byte stream (plain text, HTML, XML)
// and converting buffers over iconv descriptors.
//
// Encoding names are iconv's ("UTF-8", "UTF-16LE", "UTF-32BE", "US-ASCII",
// an optional "//IGNORE" suffix). The empty name means the locale code page:
// nl_langinfo(CODESET), where the C/POSIX locale counts as "UTF-8" so that
// UTF-8 text is never mangled under a bare environment. Descriptors opened by
// CodePageOpen understand that rule; plain iconv_open does not.
#pragma once
#include <cstddef>
#include <cstdint>
#include <iconv.h>

#include "base/heap.h"
#include "base/result.h"
#include "base/streams/stream.h"

// The locale code page's name as used for the empty name (never empty).
const char* CodePageLocaleName();

// Opens a descriptor converting from one encoding to another. An empty name,
// or a name that is only a "//..." suffix, is the locale code page.
// ErrorFailure when iconv knows no such conversion.
ResultCode CodePageOpen(const char* to, const char* from, iconv_t* descriptor);

// The size in bytes of one code unit of an encoding: 2 for UTF-16 forms and
// UCS-2, 4 for UTF-32 forms and UCS-4, 1 for everything else.
uint32_t CodePageUnitSize(const char* name);

// Detectors: each reads the seekable stream from the start, rewinds it to 0
// and hands out a new narrow string on the heap naming its encoding. The
// content never makes them fail; read failures are returned.
ResultCode CodePageScanPlainText(Heap* heap, Stream* stream, char** name);
ResultCode CodePageScanHtml(Heap* heap, Stream* stream, char** name);
ResultCode CodePageScanXml(char** name, Heap* heap, Stream* stream);

// The number of bytes converting the input produces, or -1 when the
// conversion fails. Incomplete input at the end is left out. The descriptor
// is left in its initial state.
int64_t CodePageMeasure(const void* input, iconv_t descriptor, size_t length);

// Converts the whole input into output. -1, with nothing converted, when the
// output is smaller than the measured size (errno E2BIG) or the conversion
// fails; else the converter's count of irreversible conversions.
int64_t CodePageConvertBuffer(iconv_t descriptor, const void* input, size_t length, void* output, size_t capacity,
                              size_t* needed);

// A new block on the heap holding exactly the converted bytes (no terminator).
// -1 on failure with errno kept (ENOMEM when the block was not available).
int64_t CodePageConvertAlloc(Heap* heap, iconv_t descriptor, const void* input, size_t length, void** block,
                             size_t* size);
// As CodePageConvertAlloc, with two zero bytes after the converted bytes (a
// wide or a narrow terminator); the size does not count them.
int64_t CodePageConvertString(Heap* heap, iconv_t descriptor, const void* input, size_t length, void** block,
                              size_t* size);
// CodePageConvertString, then closes the descriptor.
int64_t CodePageConvertStringClose(Heap* heap, iconv_t descriptor, const void* input, size_t length, void** block,
                                   size_t* size);

// Decodes script and template text: converts input in the named encoding to
// UTF-16LE (NUL-terminated, count without the terminator), dropping invalid
// input and a leading U+FEFF that the conversion produces (a byte-order mark
// is not part of the text). ErrorFailure when the encoding is unknown.
ResultCode CodePageDecodeText(Heap* heap, const char* from, const void* input, size_t length, char16_t** text,
                              size_t* count);
