/*
 * Pins down the string helpers, largely by tables of cases, several of which run the same text
 * through the wide (char16_t) and the narrow (char) form. Where a function takes a length, -1
 * means that the text runs to its NUL, and other lengths bound it. Yes and success are 0;
 * comparison uses 0, 1 and 2 for equal, less and greater. Functions that allocate use the process
 * heap here, and the tests free their results with MemoryFree.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "base/heap.h"
#include "base/strings.h"

TEST(Strings, Length) {
  EXPECT_EQ(StringLengthW(nullptr), 0u);
  EXPECT_EQ(StringLengthW(u"abc"), 3u);
  EXPECT_EQ(StringLength(nullptr), 0u);
  EXPECT_EQ(StringLength("abcd"), 4u);
}

TEST(Strings, CopyWithCapacity) {
  // The capacity counts the terminator, so capacity 5 keeps 4 units of "hello". A source that is
  // too long is still copied as far as it fits and terminated; the result is StringCopyCut when
  // its length was given as -1 and ErrorBufferTooSmall when it was counted.
  struct Case {
    ptrdiff_t capacity;
    ptrdiff_t sourceLength;
    ResultCode result;
    std::u16string kept;
  } cases[] = {
      {3, -1, StringCopyCut, u"he"},
      {3, 5, ErrorBufferTooSmall, u"he"},
      {6, 5, 0, u"hello"},
      {6, -1, 0, u"hello"},
      {5, 5, ErrorBufferTooSmall, u"hell"},
      {1, -1, StringCopyCut, u""},
      {8, 2, 0, u"he"},
  };
  for (const Case& c : cases) {
    char16_t wide[8];
    char narrow[8];
    std::string label = std::to_string(c.capacity) + "/" + std::to_string(c.sourceLength);
    // The two forms take their arguments in different orders: capacity, length, target, source
    // here, but source, capacity, target, length in StringCopy.
    EXPECT_EQ(StringCopyW(c.capacity, c.sourceLength, wide, u"hello"), c.result) << label;
    EXPECT_EQ(std::u16string(wide), c.kept) << label;
    EXPECT_EQ(StringCopy("hello", c.capacity, narrow, c.sourceLength), c.result) << label;
    EXPECT_EQ(std::string(narrow), std::string(c.kept.begin(), c.kept.end())) << label;
  }
  char16_t untouched[2] = {u'Q', 0};
  EXPECT_EQ(StringCopyW(0, -1, untouched, u"x"), StringCopyCut);
  EXPECT_EQ(StringCopyW(0, 1, untouched, u"x"), ErrorBufferTooSmall);
  EXPECT_EQ(untouched[0], u'Q');
  EXPECT_EQ(StringCopyW(-1, -1, untouched, u"x"), ErrorInvalidArgument);
  // A counted source keeps NULs inside it.
  char16_t withNul[4];
  const char16_t src[] = {u'a', 0, u'b'};
  EXPECT_EQ(StringCopyW(4, 3, withNul, src), 0);
  EXPECT_EQ(withNul[2], u'b');
  EXPECT_EQ(withNul[3], 0);
}

TEST(Strings, DuplicateAndConcat) {
  char16_t* w = nullptr;
  ASSERT_EQ(StringDuplicateW(-1, ProcessHeap(), u"abc", &w), 0);
  EXPECT_EQ(std::u16string(w), u"abc");
  MemoryFree(ProcessHeap(), 0, w);
  ASSERT_EQ(StringDuplicateProcessHeapW(2, u"abc", &w), 0);
  EXPECT_EQ(std::u16string(w), u"ab");
  MemoryFree(ProcessHeap(), 0, w);
  char* n = nullptr;
  ASSERT_EQ(StringDuplicate(ProcessHeap(), "xyz", 0, &n), 0);
  EXPECT_EQ(std::string(n), "");
  MemoryFree(ProcessHeap(), 0, n);

  ASSERT_EQ(StringConcatW(ProcessHeap(), u"ab", -1, u"cdef", 2, &w), 0);
  EXPECT_EQ(std::u16string(w), u"abcd");
  MemoryFree(ProcessHeap(), 0, w);
  // The length belongs to the first text and the second is taken whole: one unit of "ab" plus "cd"
  // is "acd".
  ASSERT_EQ(StringConcatProcessHeapW(u"ab", 1, u"cd", &w), 0);
  EXPECT_EQ(std::u16string(w), u"acd");
  MemoryFree(ProcessHeap(), 0, w);
}

TEST(Strings, Compare) {
  // Expected is 0 for equal, 1 when the first sorts lower and 2 when it sorts higher. With
  // StringCompareEqualOnly, 1 just means different: "zz" against "abc" gives 1 although it sorts
  // higher.
  struct Case {
    const char* first;
    ptrdiff_t firstLength;
    const char* second;
    ptrdiff_t secondLength;
    uint32_t flags;
    ResultCode expected;
  } cases[] = {
      {"abc", -1, "ABD", -1, StringCompareNoCase, 1},
      {"abc", -1, "ABC", -1, StringCompareNoCase, 0},
      {"abc", -1, "ABC", -1, 0, 2},
      {"abc", -1, "ab", -1, 0, 2},
      {"ab", -1, "abc", -1, 0, 1},
      {"ab", -1, "abc", -1, StringCompareEqualOnly, 1},
      {"zz", -1, "abc", -1, StringCompareEqualOnly, 1},  // lengths alone decide
      {"abc", 2, "abX", 2, 0, 0},
      {"", -1, "", -1, 0, 0},
      {"b", -1, "a", -1, 0, 2},
  };
  for (const Case& c : cases) {
    std::u16string a(c.first, c.first + strlen(c.first)), b(c.second, c.second + strlen(c.second));
    std::string label = std::string(c.first) + " vs " + c.second;
    EXPECT_EQ(StringCompareW(a.c_str(), c.firstLength, b.c_str(), c.secondLength, c.flags), c.expected) << label;
    EXPECT_EQ(StringCompare(c.first, c.firstLength, c.second, c.secondLength, c.flags), c.expected) << label;
  }
  // Narrow bytes are signed: 0xE9 sorts before 'a'; wide units are unsigned.
  EXPECT_EQ(StringCompare("\xe9", -1, "a", -1, 0), 1);
  EXPECT_EQ(StringCompareW(u"\u00e9", -1, u"a", -1, 0), 2);
  // Folding is ASCII only, whatever the locale.
  EXPECT_EQ(StringCompareW(u"\u00c9", -1, u"\u00e9", -1, StringCompareNoCase), 1);
}

TEST(Strings, ContainsAndEndsWithSlash) {
  EXPECT_EQ(StringContainsW(-1, u"hello world", u"o w"), 0);
  EXPECT_EQ(StringContainsW(-1, u"hello", u"low"), 1);
  // The number limits the text searched for, not "hello": three units look for "llx" and fail, two
  // look for "ll" and succeed.
  EXPECT_EQ(StringContainsW(3, u"hello", u"llx"), 1);
  EXPECT_EQ(StringContainsW(2, u"hello", u"llx"), 0);
  EXPECT_EQ(StringContainsW(-1, u"anything", u""), 0);
  EXPECT_EQ(StringContainsW(-1, u"", u""), 0);
  EXPECT_EQ(StringContainsW(-1, u"ab", u"abc"), 1);
  EXPECT_EQ(StringEndsWithSlashW(u"/a/"), 0);
  EXPECT_EQ(StringEndsWithSlashW(u"/a"), 1);
  EXPECT_EQ(StringEndsWithSlashW(u""), 1);
  EXPECT_EQ(StringEndsWithSlash("x/"), 0);
  EXPECT_EQ(StringEndsWithSlash(""), 1);
}

TEST(Strings, Split) {
  // Separators before the first piece are skipped and a run of them counts as one, but a run at
  // the end adds an empty last piece: "a," gives "a" and "". Text with nothing but separators
  // gives no pieces and the result 1.
  struct Case {
    std::string text;
    std::vector<std::string> pieces;
  } cases[] = {
      {"  a, b,,c ", {"a", "b", "c", ""}},
      {"a", {"a"}},
      {",,a", {"a"}},
      {"a,", {"a", ""}},
      {"", {}},
      {" , ", {}},
  };
  for (const Case& c : cases) {
    std::u16string text(c.text.begin(), c.text.end());
    char16_t** array = reinterpret_cast<char16_t**>(1);
    size_t count = 99;
    ResultCode r = StringSplitW(ProcessHeap(), text.c_str(), -1, u" ,", &array, &count);
    if (c.pieces.empty()) {
      EXPECT_EQ(r, 1) << c.text;
      EXPECT_EQ(array, nullptr);
      EXPECT_EQ(count, 0u);
      continue;
    }
    ASSERT_EQ(r, 0) << c.text;
    ASSERT_EQ(count, c.pieces.size()) << c.text;
    for (size_t i = 0; i < count; i++) {
      std::u16string want(c.pieces[i].begin(), c.pieces[i].end());
      EXPECT_EQ(std::u16string(array[i]), want) << c.text << " piece " << i;
    }
    EXPECT_EQ(array[count], nullptr);
    // One call frees the result; the pieces are not freed one by one.
    MemoryFree(ProcessHeap(), 0, array);
  }
  // A counted text stops at its length.
  char16_t** array = nullptr;
  size_t count = 0;
  ASSERT_EQ(StringSplitW(ProcessHeap(), u"a b c", 3, u" ", &array, &count), 0);
  EXPECT_EQ(count, 2u);
  EXPECT_EQ(std::u16string(array[1]), u"b");
  MemoryFree(ProcessHeap(), 0, array);
}

TEST(Strings, SplitWhitespace) {
  char** array = reinterpret_cast<char**>(1);
  size_t count = 5;
  EXPECT_EQ(StringSplitWhitespace(ProcessHeap(), "\t\n", -1, &array, &count), 1);
  EXPECT_EQ(array, nullptr);
  EXPECT_EQ(count, 0u);
  // The closing CR LF counts as trailing whitespace and yields a fourth, empty piece after the
  // three words.
  ASSERT_EQ(StringSplitWhitespace(ProcessHeap(), " GET\t/x  HTTP/1.1\r\n", -1, &array, &count), 0);
  ASSERT_EQ(count, 4u);
  EXPECT_STREQ(array[0], "GET");
  EXPECT_STREQ(array[1], "/x");
  EXPECT_STREQ(array[2], "HTTP/1.1");
  EXPECT_STREQ(array[3], "");
  EXPECT_EQ(array[4], nullptr);
  MemoryFree(ProcessHeap(), 0, array);
}

TEST(Strings, ParseInt) {
  // Blanks may surround the number but not split it from its minus sign, a plus sign is refused,
  // and empty text or a lone "-" reads as 0. Unsigned values up to 4294967295 fit 32 bits and are
  // stored as a pattern, so that one becomes -1.
  struct Case {
    const char* text;
    ResultCode result;
    int32_t value;
  } cases[] = {
      {" -42 ", 0, -42},   {"42", 0, 42},     {"\t7\t", 0, 7},  {"", 0, 0},
      {"   ", 0, 0},       {"-", 0, 0},       {"+42", ErrorInvalidArgument, 0},
      {"4 2", ErrorInvalidArgument, 0},       {"42x", ErrorInvalidArgument, 0},
      {"- 5", ErrorInvalidArgument, 0},       {"--5", ErrorInvalidArgument, 0},
      {"4294967295", 0, -1},  // a 32-bit pattern
      {"4294967296", ErrorInvalidArgument, 0},  // would wrap to 0
      {"99999999999999999999", ErrorInvalidArgument, 0},
      {"-2147483648", 0, INT32_MIN},
  };
  for (const Case& c : cases) {
    std::u16string w(c.text, c.text + strlen(c.text));
    int32_t v = -1;
    EXPECT_EQ(StringParseIntW(-1, w.c_str(), &v), c.result) << c.text;
    if (c.result == 0) { EXPECT_EQ(v, c.value) << c.text; }
    EXPECT_EQ(StringParseIntTerminatedW(w.c_str(), &v), c.result) << c.text;
    EXPECT_EQ(StringParseInt(-1, c.text, &v), c.result) << c.text;
    if (c.result == 0) { EXPECT_EQ(v, c.value) << c.text; }
  }
  int32_t v = -1;
  EXPECT_EQ(StringParseInt(2, "12x", &v), 0);  // the length bounds the text
  EXPECT_EQ(v, 12);
  EXPECT_EQ(StringParseInt(0, "zz", &v), 0);
  EXPECT_EQ(v, 0);
  EXPECT_EQ(StringParseInt(3, "12\0" "x", &v), 0);  // a NUL ends the digits
  EXPECT_EQ(v, 12);
  // The literal is in two parts because \01 would be read as one octal escape. A NUL before any
  // digit is an error, though empty text is not.
  EXPECT_EQ(StringParseInt(2, "\0" "1", &v), ErrorInvalidArgument);
}

TEST(Strings, ParseHex) {
  // The byte form takes at most two digits and the field form takes them all: "fff" gives 255 and
  // 4095, and "12g" gives 18 and an error. Both refuse "4g", so the byte form does look at its
  // second character.
  struct Case {
    const char* text;
    ResultCode byteResult;
    int32_t byteValue;
    ResultCode fieldResult;
    int32_t fieldValue;
  } cases[] = {
      {"4a", 0, 74, 0, 74},
      {" A", 0, 10, 0, 10},
      {"-F", 0, -15, 0, -15},
      {"4", 0, 4, 0, 4},
      {"4g", ErrorInvalidArgument, 0, ErrorInvalidArgument, 0},
      {"", ErrorInvalidArgument, 0, ErrorInvalidArgument, 0},
      {"fff", 0, 255, 0, 4095},
      {"12g", 0, 18, ErrorInvalidArgument, 0},  // the byte form stops before 'g'
      {"x1", ErrorInvalidArgument, 0, ErrorInvalidArgument, 0},
  };
  for (const Case& c : cases) {
    int32_t v = -1;
    EXPECT_EQ(StringParseHexByte(c.text, &v), c.byteResult) << c.text;
    if (c.byteResult == 0) { EXPECT_EQ(v, c.byteValue) << c.text; }
    EXPECT_EQ(StringParseHexField(c.text, &v), c.fieldResult) << c.text;
    if (c.fieldResult == 0) { EXPECT_EQ(v, c.fieldValue) << c.text; }
  }
}

TEST(Strings, Utf8Steps) {
  // Here n is the number of bytes on offer and length the number the decoder consumes, 0 for an
  // invalid sequence. For e2 82 ac the payload bits 0x2, 0x02 and 0x2C join as 0x2000 + 0x80 +
  // 0x2C = 0x20AC.
  struct Case {
    const char* bytes;
    size_t n;
    size_t length;
    uint32_t codePoint;
  } cases[] = {
      {"A", 1, 1, 0x41},
      {"\xc3\xa9", 2, 2, 0xE9},
      {"\xe2\x82\xac", 3, 3, 0x20AC},
      {"\xf0\x9f\x98\x80", 4, 4, 0x1F600},
      {"\xc0\x80", 2, 0, 0},          // overlong
      {"\xed\xa0\x80", 3, 0, 0},      // surrogate
      {"\xf4\x90\x80\x80", 4, 0, 0},  // past U+10FFFF
      {"\xe2\x82", 2, 0, 0},          // cut short
      {"\x80", 1, 0, 0},
  };
  for (const Case& c : cases) {
    uint32_t cp = 0;
    EXPECT_EQ(Utf8DecodeOne(c.bytes, c.n, &cp), c.length) << c.n;
    if (c.length) {
      EXPECT_EQ(cp, c.codePoint);
      char out[4];
      ASSERT_EQ(Utf8EncodeOne(cp, out), c.length);
      EXPECT_EQ(memcmp(out, c.bytes, c.length), 0);
    }
  }
}

// Puts one high byte at each position of each length up to 19, so a check that works in blocks
// would be tested on its leftover bytes too.
TEST(BytesAreAscii, EveryLengthAndPositionOfAHighByte) {
  for (size_t length = 0; length <= 19; length++) {
    std::string text(length, 'a');
    EXPECT_TRUE(BytesAreAscii(text.data(), length)) << length;
    for (size_t at = 0; at < length; at++) {
      std::string high = text;
      high[at] = static_cast<char>(0x80);
      EXPECT_FALSE(BytesAreAscii(high.data(), length)) << length << " at " << at;
    }
  }
  // The highest ASCII byte and a control character both pass.
  EXPECT_TRUE(BytesAreAscii("\x7f\x01", 2));
}
