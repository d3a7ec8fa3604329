/*
 * Implements string helpers for UTF-16 and byte text, mostly as templates that thin public
 * functions instantiate for each character type. Lengths go through one convention: a negative
 * length means that the text ends at its NUL. Functions that allocate compute sizes with overflow
 * checks, clear their output first and hand over one block from the given heap. The UTF
 * conversions are built on Utf8DecodeOne and Utf8EncodeOne, with a strict flag choosing between
 * refusal and replacement of malformed input.
 */
#include "base/strings.h"

#include <cstring>

namespace {

// A null text counts as empty, which lets the callers accept null without a test of their own.
template <typename Ch>
size_t Measure(const Ch* text) {
  size_t n = 0;
  if (text)
    while (text[n]) n++;
  return n;
}

template <typename Ch>
size_t Resolve(const Ch* text, ptrdiff_t length) {
  return length < 0 ? Measure(text) : static_cast<size_t>(length);
}

// Capacity counts characters including the terminator. A source of 3 fits a capacity of 4; a
// source of 4 is cut to 3 plus the terminator and gives ErrorBufferTooSmall.
template <typename Ch>
ResultCode CopyWithCapacity(ptrdiff_t capacity, ptrdiff_t sourceLength, Ch* destination, const Ch* source) {
  if (capacity < 0) return ErrorInvalidArgument;
  size_t cap = static_cast<size_t>(capacity);
  if (sourceLength >= 0) {
    size_t n = static_cast<size_t>(sourceLength);
    if (n < cap) {
      // memmove, because source and destination may overlap.
      if (n) memmove(destination, source, n * sizeof(Ch));
      destination[n] = 0;
      return 0;
    }
    if (cap == 0) return ErrorBufferTooSmall;
    memmove(destination, source, (cap - 1) * sizeof(Ch));
    destination[cap - 1] = 0;
    return ErrorBufferTooSmall;
  }
  // Without a length the copy stops at the source's NUL, which is copied too. Reaching the
  // capacity first gives StringCopyCut, a different result from the cut with an explicit length; a
  // capacity of 0 writes nothing.
  for (size_t i = 0; i < cap; i++) {
    destination[i] = source[i];
    if (source[i] == 0) return 0;
  }
  if (cap) destination[cap - 1] = 0;
  return StringCopyCut;
}

template <typename Ch>
ResultCode Duplicate(Heap* heap, const Ch* text, ptrdiff_t length, Ch** copy) {
  if (!copy) return ErrorInvalidArgument;
  *copy = nullptr;
  size_t n = Resolve(text, length);
  size_t count, bytes;
  // A size that overflows is reported as lack of memory rather than wrapping to a small block that
  // the copy would overrun.
  if (!SizeAdd(n, 1, &count) || !SizeMul(count, sizeof(Ch), &bytes)) return ErrorOutOfMemory;
  Ch* block = static_cast<Ch*>(MemoryAlloc(heap, 0, bytes));
  if (!block) return ErrorOutOfMemory;
  if (n) memcpy(block, text, n * sizeof(Ch));
  block[n] = 0;
  *copy = block;
  return 0;
}

inline char16_t FoldAscii(char16_t c) { return c >= 'A' && c <= 'Z' ? static_cast<char16_t>(c + 32) : c; }
// Folds A to Z only, so bytes of 0x80 and above, negative here, pass unchanged.
inline signed char FoldAscii(signed char c) { return c >= 'A' && c <= 'Z' ? static_cast<signed char>(c + 32) : c; }

// Returns 0 for equal, 1 when first sorts before second and 2 when after. Unit sets the order:
// with signed char, byte 0xE9 is -23 and sorts before every ASCII character.
template <typename Unit, typename Ch>
ResultCode Compare(const Ch* first, ptrdiff_t firstLength, const Ch* second, ptrdiff_t secondLength,
                   uint32_t flags) {
  size_t n1 = Resolve(first, firstLength);
  size_t n2 = Resolve(second, secondLength);
  // In this mode 1 only means "different" and says nothing about order.
  if ((flags & StringCompareEqualOnly) && n1 != n2) return 1;
  for (size_t i = 0; i < n1; i++) {
    // The second text ended first: "abc" against "ab" gives 2. The opposite case leaves the loop
    // and gives 1 below.
    if (i == n2) return 2;
    Unit a = static_cast<Unit>(first[i]);
    Unit b = static_cast<Unit>(second[i]);
    if (flags & StringCompareNoCase) {
      a = FoldAscii(a);
      b = FoldAscii(b);
    }
    if (a != b) return a < b ? 1 : 2;
  }
  return n1 == n2 ? 0 : 1;
}

template <typename Ch>
bool IsSeparator(Ch c, const Ch* set) {
  for (; *set; set++)
    if (*set == c) return true;
  return false;
}

// Builds the pointer array and the text in a single block, so freeing the array frees the pieces
// too. Leading separators are skipped and runs count as one, but a trailing separator yields a
// last empty piece: " a  b " split at spaces gives "a", "b" and "", a count of 3.
template <typename Ch>
ResultCode Split(Heap* heap, const Ch* text, ptrdiff_t length, const Ch* separators, Ch*** array,
                 size_t* count) {
  if (!array || !count) return ErrorInvalidArgument;
  *array = nullptr;
  *count = 0;
  size_t n = text ? Resolve(text, length) : 0;
  size_t start = 0;
  while (start < n && IsSeparator(text[start], separators)) start++;
  // Empty text or nothing but separators gives 1, with a null array and a count of 0.
  if (start == n) return 1;
  const Ch* rest = text + start;
  size_t restLength = n - start;

  // This count must follow exactly the same rules as the second pass below, since it fixes how
  // many pointer slots exist.
  size_t pieces = 1;
  for (size_t i = 0; i < restLength; i++) {
    if (IsSeparator(rest[i], separators)) {
      pieces++;
      while (i + 1 < restLength && IsSeparator(rest[i + 1], separators)) i++;
    }
  }
  size_t pointerBytes, textBytes, total, slots, chars;
  // One slot more than pieces for the closing null pointer, and one character more than the text
  // for its terminator.
  if (!SizeAdd(pieces, 1, &slots) || !SizeMul(slots, sizeof(Ch*), &pointerBytes) ||
      !SizeAdd(restLength, 1, &chars) || !SizeMul(chars, sizeof(Ch), &textBytes) ||
      !SizeAdd(pointerBytes, textBytes, &total))
    return ErrorOutOfMemory;
  void* block = MemoryAlloc(heap, 0, total);
  if (!block) return ErrorOutOfMemory;
  Ch** pointers = static_cast<Ch**>(block);
  // The pointers come first, where the block's alignment suits them; the characters behind need
  // less.
  Ch* copy = reinterpret_cast<Ch*>(static_cast<char*>(block) + pointerBytes);
  memcpy(copy, rest, restLength * sizeof(Ch));
  copy[restLength] = 0;

  size_t k = 0;
  pointers[k++] = copy;
  for (size_t i = 0; i < restLength; i++) {
    if (IsSeparator(copy[i], separators)) {
      copy[i] = 0;
      while (i + 1 < restLength && IsSeparator(copy[i + 1], separators)) i++;
      // After a trailing separator this points at the terminator of the copy, which makes the
      // empty last piece.
      pointers[k++] = copy + i + 1;
    }
  }
  pointers[k] = nullptr;
  *array = pointers;
  *count = pieces;
  return 0;
}

template <typename Ch>
ResultCode ParseInt(ptrdiff_t length, const Ch* text, int32_t* value) {
  if (!value) return ErrorInvalidArgument;
  *value = 0;
  // Null is accepted as empty only with an explicit length of 0; a null text said to be terminated
  // is an error.
  if (!text) return length == 0 ? 0 : ErrorInvalidArgument;
  size_t n = Resolve(text, length);
  size_t i = 0;
  while (i < n && (text[i] == ' ' || text[i] == '\t')) i++;
  // Empty or blank text succeeds with the value 0.
  if (i == n) return 0;
  if (text[i] == 0) return ErrorInvalidArgument;
  bool negative = false;
  if (text[i] == '-') {
    negative = true;
    i++;
  }
  // Any 32-bit pattern is kept (so "4294967295" reads as -1, as it always
  // has), but digits beyond 32 bits are refused: a wrapped value would pass
  // for a small one (a length of 4294967297 read as 1).
  uint64_t v = 0;
  for (; i < n; i++) {
    Ch c = text[i];
    if (c >= '0' && c <= '9') {
      v = v * 10u + static_cast<uint64_t>(c - '0');
      // Tested after every digit, so v is at most 4294967295 before the next multiplication and
      // the 64-bit sum cannot overflow.
      if (v > UINT32_MAX) return ErrorInvalidArgument;
    } else if (c == 0 || c == ' ' || c == '\t') {
      break;
    } else {
      return ErrorInvalidArgument;
    }
  }
  // Only blanks may follow the digits, up to the end or a NUL: "12 " is accepted and "1 2" is
  // refused.
  for (; i < n && text[i] != 0; i++)
    if (text[i] != ' ' && text[i] != '\t') return ErrorInvalidArgument;
  // Negating in unsigned arithmetic is defined for every pattern: "-1" gives 0 - 1 = 0xFFFFFFFF,
  // which is stored as -1.
  uint32_t bits = static_cast<uint32_t>(v);
  *value = static_cast<int32_t>(negative ? 0u - bits : bits);
  return 0;
}

// The limit covers blanks and the sign as well as digits, and characters beyond it are not looked
// at. With a limit of 2, "1A7" reads as 26 and "-F" as -15. Unlike ParseInt, an empty text is an
// error.
ResultCode ParseHex(const char* text, int limit, int32_t* value) {
  if (!value) return ErrorInvalidArgument;
  *value = 0;
  if (!text || text[0] == 0) return ErrorInvalidArgument;
  int i = 0;
  while (i < limit && (text[i] == ' ' || text[i] == '\t')) i++;
  bool negative = false;
  if (i < limit && text[i] == '-') {
    negative = true;
    i++;
  }
  uint32_t v = 0;
  for (; i < limit && text[i] != 0; i++) {
    char c = text[i];
    uint32_t d;
    if (c >= '0' && c <= '9') d = static_cast<uint32_t>(c - '0');
    else if (c >= 'a' && c <= 'f') d = static_cast<uint32_t>(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F') d = static_cast<uint32_t>(c - 'A' + 10);
    else return ErrorInvalidArgument;
    v = v * 16 + d;
  }
  *value = static_cast<int32_t>(negative ? 0u - v : v);
  return 0;
}

}  // namespace

size_t StringLengthW(const char16_t* text) { return Measure(text); }
size_t StringLength(const char* text) { return Measure(text); }

ResultCode StringCopyW(ptrdiff_t capacity, ptrdiff_t sourceLength, char16_t* destination, const char16_t* source) {
  return CopyWithCapacity(capacity, sourceLength, destination, source);
}

ResultCode StringCopy(const char* source, ptrdiff_t capacity, char* destination, ptrdiff_t sourceLength) {
  return CopyWithCapacity(capacity, sourceLength, destination, source);
}

ResultCode StringDuplicateW(ptrdiff_t length, Heap* heap, const char16_t* text, char16_t** copy) {
  return Duplicate(heap, text, length, copy);
}

ResultCode StringDuplicate(Heap* heap, const char* text, ptrdiff_t length, char** copy) {
  return Duplicate(heap, text, length, copy);
}

ResultCode StringDuplicateProcessHeapW(ptrdiff_t length, const char16_t* text, char16_t** copy) {
  return Duplicate(ProcessHeap(), text, length, copy);
}

ResultCode StringConcatW(Heap* heap, const char16_t* first, ptrdiff_t firstLength, const char16_t* second,
                         ptrdiff_t secondLength, char16_t** joined) {
  if (!joined) return ErrorInvalidArgument;
  *joined = nullptr;
  size_t n1 = Resolve(first, firstLength);
  size_t n2 = Resolve(second, secondLength);
  size_t chars, bytes;
  // The terminator is added in a second checked step, so neither sum can wrap unnoticed.
  if (!SizeAdd(n1, n2, &chars) || !SizeAdd(chars, 1, &chars) || !SizeMul(chars, sizeof(char16_t), &bytes))
    return ErrorOutOfMemory;
  char16_t* block = static_cast<char16_t*>(MemoryAlloc(heap, 0, bytes));
  if (!block) return ErrorOutOfMemory;
  if (n1) memcpy(block, first, n1 * sizeof(char16_t));
  if (n2) memcpy(block + n1, second, n2 * sizeof(char16_t));
  block[n1 + n2] = 0;
  *joined = block;
  return 0;
}

ResultCode StringConcatProcessHeapW(const char16_t* first, ptrdiff_t firstLength, const char16_t* second,
                                    char16_t** joined) {
  // The second text has no length parameter and must end with a NUL.
  return StringConcatW(ProcessHeap(), first, firstLength, second, -1, joined);
}

ResultCode StringCompareW(const char16_t* first, ptrdiff_t firstLength, const char16_t* second,
                          ptrdiff_t secondLength, uint32_t flags) {
  return Compare<char16_t>(first, firstLength, second, secondLength, flags);
}

ResultCode StringCompare(const char* first, ptrdiff_t firstLength, const char* second, ptrdiff_t secondLength,
                         uint32_t flags) {
  return Compare<signed char>(first, firstLength, second, secondLength, flags);
}

// Returns 0 when found and 1 when not, so the result must not be used as a truth value. An empty
// wanted text is found in any text, null included.
ResultCode StringContainsW(ptrdiff_t wantedLength, const char16_t* text, const char16_t* wanted) {
  size_t w = Resolve(wanted, wantedLength);
  if (w == 0) return 0;
  size_t n = Measure(text);
  // Adding w to i, rather than subtracting it from n, avoids an unsigned wrap when the wanted text
  // is the longer one.
  for (size_t i = 0; i + w <= n; i++)
    if (memcmp(text + i, wanted, w * sizeof(char16_t)) == 0) return 0;
  return 1;
}

ResultCode StringEndsWithSlashW(const char16_t* text) {
  size_t n = Measure(text);
  // Here too 0 means yes; a null or empty text gives 1.
  return n && text[n - 1] == '/' ? 0 : 1;
}

ResultCode StringEndsWithSlash(const char* text) {
  size_t n = Measure(text);
  return n && text[n - 1] == '/' ? 0 : 1;
}

ResultCode StringSplitW(Heap* heap, const char16_t* text, ptrdiff_t length, const char16_t* separators,
                        char16_t*** array, size_t* count) {
  // Without separators nothing splits, and a non-empty text comes back as one piece.
  static const char16_t none[] = {0};
  return Split(heap, text, length, separators ? separators : none, array, count);
}

ResultCode StringSplitWhitespace(Heap* heap, const char* text, ptrdiff_t length, char*** array, size_t* count) {
  return Split(heap, text, length, " \t\r\n\f\v", array, count);
}

ResultCode StringParseIntTerminatedW(const char16_t* text, int32_t* value) { return ParseInt(-1, text, value); }
ResultCode StringParseIntW(ptrdiff_t length, const char16_t* text, int32_t* value) {
  return ParseInt(length, text, value);
}
ResultCode StringParseInt(ptrdiff_t length, const char* text, int32_t* value) {
  return ParseInt(length, text, value);
}

ResultCode StringParseHexByte(const char* text, int32_t* value) { return ParseHex(text, 2, value); }
ResultCode StringParseHexField(const char* text, int32_t* value) { return ParseHex(text, 3, value); }

// Returns the bytes used, or 0 for empty, truncated or malformed input, leaving the code point
// unset. E2 82 AC starts with 2, becomes 130 after the second byte and 0x20AC after the third.
size_t Utf8DecodeOne(const char* bytes, size_t n, uint32_t* codePoint) {
  const unsigned char* s = reinterpret_cast<const unsigned char*>(bytes);
  if (n == 0) return 0;
  unsigned char b = s[0];
  if (b < 0x80) {
    *codePoint = b;
    return 1;
  }
  size_t len;
  uint32_t cp, min;
  // Lead bytes C0 and C1 could only start overlong forms, and those above F4 only values beyond
  // U+10FFFF, so they fall through to the refusal.
  if (b >= 0xC2 && b <= 0xDF) { len = 2; cp = b & 0x1Fu; min = 0x80; }
  else if (b >= 0xE0 && b <= 0xEF) { len = 3; cp = b & 0x0Fu; min = 0x800; }
  else if (b >= 0xF0 && b <= 0xF4) { len = 4; cp = b & 0x07u; min = 0x10000; }
  else return 0;
  if (n < len) return 0;
  for (size_t i = 1; i < len; i++) {
    if ((s[i] & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (s[i] & 0x3Fu);
  }
  // The minimum catches the remaining overlong forms, such as E0 80 80, which decodes to 0.
  // Surrogates have no place in UTF-8 and are refused as well.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  *codePoint = cp;
  return len;
}

// The buffer must have room for 4 bytes. The value is not checked, so callers pass only code
// points up to U+10FFFF that are not surrogates. U+00E9 becomes C3 A9.
size_t Utf8EncodeOne(uint32_t cp, char* out) {
  if (cp < 0x80) {
    out[0] = static_cast<char>(cp);
    return 1;
  }
  if (cp < 0x800) {
    out[0] = static_cast<char>(0xC0 | (cp >> 6));
    out[1] = static_cast<char>(0x80 | (cp & 0x3F));
    return 2;
  }
  if (cp < 0x10000) {
    out[0] = static_cast<char>(0xE0 | (cp >> 12));
    out[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out[2] = static_cast<char>(0x80 | (cp & 0x3F));
    return 3;
  }
  out[0] = static_cast<char>(0xF0 | (cp >> 18));
  out[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
  out[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
  out[3] = static_cast<char>(0x80 | (cp & 0x3F));
  return 4;
}

bool StringStartsWithNoCase(const char* text, const char* prefix) {
  if (!text) return false;
  for (; *prefix; prefix++, text++) {
    // A text shorter than the prefix stops here, because its NUL differs from the prefix
    // character, so nothing past the terminator is read. An empty prefix matches any text but
    // null.
    if (FoldAscii(static_cast<signed char>(*text)) != FoldAscii(static_cast<signed char>(*prefix))) return false;
  }
  return true;
}

namespace {

// The text with U+FFFD for what has no place in it, or (strict) false at
// the first such unit.
bool ToUtf8(const char16_t* text, size_t length, std::string* out, bool strict) {
  out->clear();
  out->reserve(length);
  for (size_t i = 0; i < length; i++) {
    uint32_t c = text[i];
    if (c >= 0xd800 && c <= 0xdbff && i + 1 < length && text[i + 1] >= 0xdc00 && text[i + 1] <= 0xdfff) {
      // D83D DE00 gives 0x10000 + 0xF400 + 0x200 = U+1F600. The extra step consumes the second
      // half of the pair.
      c = 0x10000 + ((c - 0xd800) << 10) + (text[i + 1] - 0xdc00);
      i++;
    } else if (c >= 0xd800 && c <= 0xdfff) {
      // On a strict failure the output keeps what was converted so far, so callers must go by the
      // return value.
      if (strict) return false;
      c = 0xfffd;
    }
    char buffer[4];
    out->append(buffer, Utf8EncodeOne(c, buffer));
  }
  return true;
}

bool ToUtf16(const char* text, size_t length, std::u16string* out, bool strict) {
  out->clear();
  out->reserve(length);
  for (size_t i = 0; i < length;) {
    uint32_t c;
    size_t used = Utf8DecodeOne(text + i, length - i, &c);
    if (used == 0) {  // an invalid byte stands for itself as U+FFFD
      if (strict) return false;
      c = 0xfffd;
      // Advancing by a single byte lets decoding resume at the next possible lead byte. A
      // truncated E2 82 therefore gives two replacement characters.
      used = 1;
    }
    i += used;
    if (c >= 0x10000) {
      // The reverse of the pair formula: U+1F600 leaves 0xF600, whose upper bits give D83D and
      // lower ten bits DE00.
      c -= 0x10000;
      out->push_back(static_cast<char16_t>(0xd800 + (c >> 10)));
      out->push_back(static_cast<char16_t>(0xdc00 + (c & 0x3ff)));
    } else {
      out->push_back(static_cast<char16_t>(c));
    }
  }
  return true;
}

}  // namespace

std::string Utf16ToUtf8(const char16_t* text, size_t length) {
  std::string out;
  ToUtf8(text, length, &out, false);
  return out;
}

std::u16string Utf8ToUtf16(const char* text, size_t length) {
  std::u16string out;
  ToUtf16(text, length, &out, false);
  return out;
}

bool Utf16ToUtf8Strict(const char16_t* text, size_t length, std::string* out) {
  return ToUtf8(text, length, out, true);
}

bool Utf8ToUtf16Strict(const char* text, size_t length, std::u16string* out) {
  return ToUtf16(text, length, out, true);
}

bool BytesAreAscii(const void* bytes, size_t length) {
  const unsigned char* p = static_cast<const unsigned char*>(bytes);
  size_t i = 0;
  uint64_t high = 0;
  for (; i + 8 <= length; i += 8) {
    uint64_t word;
    // Copied rather than read through a cast pointer, because the bytes may start at any
    // alignment.
    std::memcpy(&word, p + i, sizeof word);
    high |= word;
  }
  // The last bytes land in the lowest byte of the word, which the mask also covers. With no bytes
  // at all the result is true.
  for (; i < length; i++) high |= p[i];
  return (high & 0x8080808080808080ull) == 0;
}
