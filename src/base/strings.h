// The string library: length, copy with a capacity, duplicate onto a heap,
// join, compare, search, split and integer parsing.
//
// Wide text is char16_t (UTF-16); narrow twins work on bytes. A length of -1
// means the text is NUL-terminated and is measured. Routines that allocate
// take the heap to allocate from; the caller frees the result into that heap
// with MemoryFree.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

#include "base/heap.h"
#include "base/result.h"

// Length in characters / bytes; 0 for a null pointer.
size_t StringLengthW(const char16_t* text);
size_t StringLength(const char* text);

// Copy with a capacity (in characters / bytes). Results: 0 copied whole;
// 3 (StringCopyCut, a success) a NUL-terminated source was cut;
// ErrorBufferTooSmall a counted source was cut; ErrorInvalidArgument for a
// negative capacity. The destination is always terminated when capacity > 0;
// a capacity of 0 writes nothing.
constexpr ResultCode StringCopyCut = 3;
ResultCode StringCopyW(ptrdiff_t capacity, ptrdiff_t sourceLength, char16_t* destination, const char16_t* source);
ResultCode StringCopy(const char* source, ptrdiff_t capacity, char* destination, ptrdiff_t sourceLength);

// A NUL-terminated copy on heap.
ResultCode StringDuplicateW(ptrdiff_t length, Heap* heap, const char16_t* text, char16_t** copy);
ResultCode StringDuplicate(Heap* heap, const char* text, ptrdiff_t length, char** copy);
ResultCode StringDuplicateProcessHeapW(ptrdiff_t length, const char16_t* text, char16_t** copy);

// first followed by second, NUL-terminated, on heap.
ResultCode StringConcatW(Heap* heap, const char16_t* first, ptrdiff_t firstLength, const char16_t* second,
                         ptrdiff_t secondLength, char16_t** joined);
ResultCode StringConcatProcessHeapW(const char16_t* first, ptrdiff_t firstLength, const char16_t* second,
                                    char16_t** joined);

// Compare: 0 equal, 1 first sorts before second, 2 first sorts after second.
// StringCompareNoCase folds ASCII letters (never the locale, so a name
// compares the same everywhere); StringCompareEqualOnly answers 1 at once
// when the lengths differ (an equality test that needs no order). Wide
// characters compare as unsigned 16-bit values, narrow ones as signed bytes.
constexpr uint32_t StringCompareNoCase = 1;
constexpr uint32_t StringCompareEqualOnly = 2;
ResultCode StringCompareW(const char16_t* first, ptrdiff_t firstLength, const char16_t* second,
                          ptrdiff_t secondLength, uint32_t flags);
ResultCode StringCompare(const char* first, ptrdiff_t firstLength, const char* second, ptrdiff_t secondLength,
                         uint32_t flags);

// 0 when wanted (its first wantedLength characters, or all of it for -1)
// occurs in the NUL-terminated text, 1 otherwise. An empty wanted text is
// always found.
ResultCode StringContainsW(ptrdiff_t wantedLength, const char16_t* text, const char16_t* wanted);

// 0 when the text ends with '/', 1 otherwise (also when empty or null).
ResultCode StringEndsWithSlashW(const char16_t* text);
ResultCode StringEndsWithSlash(const char* text);

// Split at runs of separator characters. *array receives one heap block: a
// null-terminated array of *count pointers followed by the copied text, so
// one MemoryFree releases everything. Leading separators are skipped; a run
// at the end gives a last, empty piece. 1 with a null array and a count of 0
// when there is no piece.
ResultCode StringSplitW(Heap* heap, const char16_t* text, ptrdiff_t length, const char16_t* separators,
                        char16_t*** array, size_t* count);
// The same on bytes, with the separator set " \t\r\n\f\v".
ResultCode StringSplitWhitespace(Heap* heap, const char* text, ptrdiff_t length, char*** array, size_t* count);

// Decimal integers: blanks and tabs around, an optional '-', digits whose
// value fits 32 bits (read as a 32-bit pattern: "4294967295" is -1). Empty or
// blank-only text gives 0; anything else, more digits than 32 bits hold
// included, gives ErrorInvalidArgument.
ResultCode StringParseIntTerminatedW(const char16_t* text, int32_t* value);
ResultCode StringParseIntW(ptrdiff_t length, const char16_t* text, int32_t* value);
ResultCode StringParseInt(ptrdiff_t length, const char* text, int32_t* value);

// Hexadecimal integers of at most 2 (byte) or 3 (field) characters, leading
// blanks, tabs and one '-' counted toward that limit.
ResultCode StringParseHexByte(const char* text, int32_t* value);
ResultCode StringParseHexField(const char* text, int32_t* value);

// UTF-8 steps shared by the edge conversions (our own code, exact).
// Decodes one strict UTF-8 sequence (no overlong forms, surrogates or values
// past U+10FFFF) from at most n bytes: its length, or 0 when invalid or cut.
size_t Utf8DecodeOne(const char* bytes, size_t n, uint32_t* codePoint);
// Encodes a code point (not a surrogate) into out (4 bytes of room): its length.
size_t Utf8EncodeOne(uint32_t codePoint, char* out);

// Whether text (null: no) begins with prefix, ASCII letters folded.
bool StringStartsWithNoCase(const char* text, const char* prefix);

// Whole texts between UTF-16 and UTF-8. These replace a lone surrogate or
// an invalid byte with U+FFFD; the Strict forms answer false for one
// instead (out then holds the text before it).
std::string Utf16ToUtf8(const char16_t* text, size_t length);
std::u16string Utf8ToUtf16(const char* text, size_t length);
bool Utf16ToUtf8Strict(const char16_t* text, size_t length, std::string* out);
bool Utf8ToUtf16Strict(const char* text, size_t length, std::u16string* out);

// Whether every byte is below 0x80 (a word at a time: bodies are long).
bool BytesAreAscii(const void* bytes, size_t length);
