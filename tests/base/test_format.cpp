/*
 * Checks the brace formatter, which replaces placeholders such as {0} with arguments described by
 * a separate type list, in its wide and narrow forms. Cases on which the two forms must agree run
 * through FormatBoth and ExpectBoth, and cases where they differ compare the two results
 * separately. The later tests cover the fixed-buffer, length-only and allocating forms. The stream
 * form is tested with CollectStream, which records each write and can be told to fail or to accept
 * short pieces.
 */
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <string>
#include <vector>

#include "base/format.h"
#include "base/heap.h"
#include "base/streams/stream.h"

namespace {

// Characters outside ASCII become '?', so unexpected wide output shows up as a mismatch.
std::string Narrow(const std::u16string& s) {
  std::string out;
  for (char16_t c : s) out += c < 0x80 ? static_cast<char>(c) : '?';
  return out;
}

// Goes through unsigned char, so a byte above 0x7f keeps its value and is not sign-extended into a
// different character.
std::u16string Widen(const std::string& s) {
  std::u16string out;
  for (unsigned char c : s) out += static_cast<char16_t>(c);
  return out;
}

// Formats with the wide and the narrow buffer formatter and checks that the
// twins agree (for cases where they must).
struct Both {
  std::string wide;
  std::string narrow;
  ResultCode wideResult;
  ResultCode narrowResult;
};

// Passes the same arguments by value to both formatters, so each reads its own complete argument
// list. Results must fit in 255 characters plus the terminator, and text after an embedded NUL is
// lost when the buffers are turned into strings.
template <typename... A>
Both FormatBoth(const std::string& format, const char* typeList, A... args) {
  char16_t wbuf[256];
  char nbuf[256];
  std::u16string wf = Widen(format);
  Both b;
  b.wideResult = StringFormatW(wbuf, 256, wf.c_str(), typeList, args...);
  b.narrowResult = StringFormat(nbuf, 256, format.c_str(), typeList, args...);
  b.wide = Narrow(std::u16string(wbuf));
  b.narrow = nbuf;
  return b;
}

// The label goes into the failure message, since the failing line is the same for all callers.
void ExpectBoth(const Both& b, const std::string& expected, const std::string& label) {
  EXPECT_EQ(b.wideResult, 0) << label;
  EXPECT_EQ(b.narrowResult, 0) << label;
  EXPECT_EQ(b.wide, expected) << label << " (wide)";
  EXPECT_EQ(b.narrow, expected) << label << " (narrow)";
}

}  // namespace

// Format text scanning: escapes, placeholders, braces; no arguments read.
TEST(BraceFormat, EscapesAndPlaceholderSyntax) {
  // A backslash followed by digits is a decimal character code, read for as long as the value
  // still fits a byte: "\300" takes 30, which is 0x1e, and leaves the last 0 as text. The
  // hexadecimal form takes up to two digits, so "\x4g" gives 0x04 and then g. Incomplete escapes
  // and an unclosed brace are copied as they stand.
  struct Case {
    const char* format;
    std::string expected;
  } cases[] = {
      {"\\{0}", "{0}"},
      {"\\\\", "\\"},
      {"a\\q", "a\\q"},
      {"trail\\", "trail\\"},
      {"\\65", "A"},
      {"\\065", "A"},
      {"\\65x", "Ax"},
      {"\\300", std::string("\x1e") + "0"},
      {"\\x41", "A"},
      {"\\x4g", std::string("\x04") + "g"},
      {"\\xg", "\\xg"},
      {"end\\x", "end\\x"},
      {"end\\x4", "end\x04"},
      {"end\\7", "end\x07"},
      {"abc{0", "abc{0"},
      {"a}b", "a}b"},
      {"no placeholders", "no placeholders"},
  };
  for (const Case& c : cases) ExpectBoth(FormatBoth(c.format, "d", 5), c.expected, c.format);
}

// The escape writes a real NUL and formatting goes on after it. The units are checked one by one
// because a string built from the buffer would stop at index 1.
TEST(BraceFormat, EscapedNulEndsTheVisibleText) {
  char16_t buf[16];
  ASSERT_EQ(StringFormatW(buf, 16, u"a\\0b", nullptr), 0);
  EXPECT_EQ(buf[0], u'a');
  EXPECT_EQ(buf[1], 0);
  EXPECT_EQ(buf[2], u'b');
}

// Indexes count from zero, may come in any order and may repeat. An index without a specification
// writes nothing, and the call still succeeds.
TEST(BraceFormat, PlaceholderIndexing) {
  ExpectBoth(FormatBoth("{1}{0}", "d;d", 1, 2), "21", "swap");
  ExpectBoth(FormatBoth("{1} {0} {1}", "d;d", 1, 2), "2 1 2", "repeat");
  ExpectBoth(FormatBoth("{1:x}", "d;d", 1, 2), "2", "suffix ignored");
  ExpectBoth(FormatBoth("{}", "d", 7), "7", "no digits is 0");
  ExpectBoth(FormatBoth("[{5}]", "d;d", 1, 2), "[]", "index past the list");
  // Twenty nines do not fit in 64 bits. The index must count as past the list and not wrap round
  // to a valid one.
  ExpectBoth(FormatBoth("[{99999999999999999999}]", "d", 1), "[]", "huge index");
  ExpectBoth(FormatBoth("[{0}]", nullptr), "[]", "null type list");
  ExpectBoth(FormatBoth("[{0}]", ""), "[]", "empty type list");
  ExpectBoth(FormatBoth("{0}|{1}", "d|d", 3, 4), "3|4", "bar separator");
  // A long type list (past the block kept on the stack) keeps its order.
  ExpectBoth(FormatBoth("{19}{0}{17}", "d;d;d;d;d;d;d;d;d;d;d;d;d;d;d;d;d;d;d;d", 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10,
                        11, 12, 13, 14, 15, 16, 17, 18, 19),
             "19017", "twenty specifications");
}

TEST(BraceFormat, ErrorMessageExampleBothFamilies) {
  char16_t buf[64];
  ASSERT_EQ(StringFormatW(buf, 64, u"Error {0} ({1})", "S;d", u"x", 5), 0);
  EXPECT_EQ(std::u16string(buf), u"Error x (5)");
  // The 5 is passed but the type list does not describe it, so {1} stays empty.
  ASSERT_EQ(StringFormatW(buf, 64, u"Error {0} ({1})", "S", u"x", 5), 0);
  EXPECT_EQ(std::u16string(buf), u"Error x ()");
}

TEST(BraceFormat, IntegerConversions) {
  struct Case {
    const char* typeList;
    long long value;
    // Tells whether the value must be passed as 64 bits. The formatter trusts the type list about
    // argument sizes, so the C++ type passed has to match it.
    bool wide64;
    std::string expected;
  } cases[] = {
      {"d", -5, false, "-5"},
      {"i", 42, false, "42"},
      {"d", INT_MIN, false, "-2147483648"},
      {"lld", 5000000000LL, true, "5000000000"},
      {"lld", LLONG_MIN, true, "-9223372036854775808"},
      {"llx", -1, true, "ffffffffffffffff"},
      {"#.8x", 0x1234, false, "0x00001234"},
      {"#.8x", 0, false, "0x00000000"},
      {"#.8x", static_cast<int>(0x8001ffffu), false, "0x8001ffff"},
      {"#x", 0, false, "0x0"},
      {"#X", 255, false, "0XFF"},
      {"2.2X", 10, false, "0A"},
      {"x", -1, false, "ffffffff"},
      {"o", 8, false, "10"},
      {"#o", 8, false, "010"},
      {".0d", 0, false, ""},
      {".0x", 0, false, ""},
      {"d", 0, false, "0"},
      {".3d", 7, false, "007"},
      {"hd", 0x18000, false, "-32768"},
      {"hx", 0x12345, false, "2345"},
      {"ld", -7, false, "-7"},
      {"u", 5, false, ""},
  };
  // Some results worth knowing: "hd" keeps the low 16 bits, so 0x18000 becomes 0x8000, which is
  // -32768. "#x" writes its prefix even for zero, unlike printf. A single l still means 32 bits,
  // and precision zero with value zero gives empty text. The letter u is not supported and writes
  // nothing.
  for (const Case& c : cases) {
    Both b = c.wide64 ? FormatBoth("{0}", c.typeList, c.value) : FormatBoth("{0}", c.typeList, static_cast<int>(c.value));
    ExpectBoth(b, c.expected, c.typeList);
  }
}

// Width acts only in the narrow buffer formatter (and the narrow stream one).
TEST(BraceFormat, WidthIsNarrowOnly) {
  // The narrow buffer formatter applies the width to the digits and puts the sign in front without
  // counting it. With "5d" and -3 it pads "3" to five places and then adds the minus, six
  // characters in all.
  struct Case {
    const char* typeList;
    int value;
    std::string narrow;
    std::string wide;
  } cases[] = {
      {"04d", 7, "0007", "7"},
      {"2d", 7, " 7", "7"},
      {"5d", -3, "-    3", "-3"},
      {"05d", -3, "-00003", "-3"},
      {"-4d", 7, "   7", "7"},   // '-' ignored by the buffer formatter
      {"+d", 7, "7", "7"},        // so is '+'
      {"4x", 7, "7", "7"},        // width is for d and i only
  };
  for (const Case& c : cases) {
    Both b = FormatBoth("{0}", c.typeList, c.value);
    EXPECT_EQ(b.narrow, c.narrow) << c.typeList;
    EXPECT_EQ(b.wide, c.wide) << c.typeList;
  }
  // '*' takes its int argument in both families, before the value.
  Both b = FormatBoth("{0}|{1}", "*d;d", 3, 7, 8);
  // The 3 is consumed as the width and the 7 as the value, so {1} still finds 8. The wide form
  // consumes the 3 too, but does not pad with it.
  EXPECT_EQ(b.narrow, "  7|8");
  EXPECT_EQ(b.wide, "7|8");
}

// The letter s stands for narrow text and S for wide text in both families, so a type list keeps
// its meaning whichever formatter reads it. Precision limits the characters taken, and a null
// pointer prints as "(null)".
TEST(BraceFormat, TextAndCharacters) {
  ExpectBoth(FormatBoth("{0}", "s", "narrow"), "narrow", "s");
  ExpectBoth(FormatBoth("{0}", "S", u"wide"), "wide", "S");
  ExpectBoth(FormatBoth("{0}", "ws", u"wide"), "wide", "ws");
  ExpectBoth(FormatBoth("{0}", ".3s", "abcdef"), "abc", ".3s");
  ExpectBoth(FormatBoth("{0}", ".2S", u"abcdef"), "ab", ".2S");
  // The star takes its int from the arguments before the text pointer, so the 4 has to come first.
  ExpectBoth(FormatBoth("{0}", ".*s", 4, "abcdef"), "abcd", ".*s");
  ExpectBoth(FormatBoth("{0}", "s", static_cast<const char*>(nullptr)), "(null)", "null s");
  ExpectBoth(FormatBoth("{0}", "S", static_cast<const char16_t*>(nullptr)), "(null)", "null S");
  ExpectBoth(FormatBoth("{0}{1}", "c;C", 'a', u'b'), "ab", "c and C");
  ExpectBoth(FormatBoth("{0}", "wc", u'z'), "z", "wc");
}

// The double is consumed without being printed, which lets the next placeholder find its own
// argument.
TEST(BraceFormat, FloatingLettersTakeEightBytesAndWriteNothing) {
  ExpectBoth(FormatBoth("[{0}][{1}]", "f;d", 2.5, 9), "[][9]", "f then d");
  ExpectBoth(FormatBoth("[{0}][{1}]", "g;s", 1e300, "after"), "[][after]", "g then s");
}

// The size of an argument with an unknown letter cannot be known, so the arguments behind it
// cannot be located either. That is why {2} is empty although its own specification is valid.
TEST(BraceFormat, UnknownLetterEndsTheUsefulList) {
  ExpectBoth(FormatBoth("{0}[{1}][{2}]", "d;q;d", 1, 2, 3), "1[][]", "q");
}

// Multi-byte text converts whole across the families (the C locale counts
// as UTF-8).
TEST(BraceFormat, ConversionBetweenFamilies) {
  char16_t wbuf[32];
  // The two-byte character becomes one unit and the four-byte one becomes a surrogate pair, so
  // seven bytes give four units.
  ASSERT_EQ(StringFormatW(wbuf, 32, u"{0}", "s", "h\xc3\xa9\xf0\x9f\x98\x80"), 0);
  EXPECT_EQ(std::u16string(wbuf), u"h\u00e9\U0001F600");
  char nbuf[32];
  // The reverse direction: the surrogate pair has to be joined before encoding, or it would come
  // out as two invalid sequences.
  ASSERT_EQ(StringFormat(nbuf, 32, "{0}{1}", "S;C", u"h\u00e9\U0001F600", u'\u20ac'), 0);
  EXPECT_EQ(std::string(nbuf), "h\xc3\xa9\xf0\x9f\x98\x80\xe2\x82\xac");
  // Sequences that cannot convert fail the call, leaving the buffer terminated.
  EXPECT_EQ(StringFormatW(wbuf, 32, u"x{0}", "s", "\xff"), ErrorUnexpected);
  // The text written before the failing placeholder stays in the buffer.
  EXPECT_EQ(wbuf[0], u'x');
  EXPECT_EQ(wbuf[1], 0);
  // A high surrogate without its partner has no UTF-8 form.
  const char16_t lone[] = {0xD800, 0};
  EXPECT_EQ(StringFormat(nbuf, 32, "{0}", "S", lone), ErrorUnexpected);
}

// The value has eleven hexadecimal digits, so five zeros fill it up to sixteen, in capitals and
// without a prefix.
TEST(BraceFormat, PointerIsSixteenDigitsInNarrowBufferOnly) {
  void* p = reinterpret_cast<void*>(static_cast<uintptr_t>(0xABCDEF12345ull));
  Both b = FormatBoth("[{0}]", "p", p);
  EXPECT_EQ(b.narrow, "[00000ABCDEF12345]");
  EXPECT_EQ(b.wide, "[]");
}

// The capacity includes the terminator: ten units hold nine characters, so the ten-digit text is
// cut and the nine-digit one fits exactly. A cut result is still terminated and keeps as much text
// as fits, even when the cut falls inside an argument.
TEST(BraceFormat, FixedBufferCuts) {
  char16_t wbuf[10];
  EXPECT_EQ(StringFormatW(wbuf, 10, u"0123456789", nullptr), ErrorBufferTooSmall);
  EXPECT_EQ(std::u16string(wbuf), u"012345678");
  EXPECT_EQ(StringFormatW(wbuf, 10, u"012345678", nullptr), 0);
  EXPECT_EQ(StringFormatW(wbuf, 10, u"ab{0}", "s", "cdefghijklmnop"), ErrorBufferTooSmall);
  EXPECT_EQ(std::u16string(wbuf), u"abcdefghi");
  char nbuf[4];
  EXPECT_EQ(StringFormat(nbuf, 4, "{0}", "d", 123456), ErrorBufferTooSmall);
  EXPECT_EQ(std::string(nbuf), "123");
  // With room for one character, the terminator takes it.
  EXPECT_EQ(StringFormat(nbuf, 1, "x", nullptr), ErrorBufferTooSmall);
  EXPECT_EQ(nbuf[0], 0);
}

// Even an empty result needs room for its terminator, so capacity zero fails for "" as well. The Q
// marks show that the buffer was not touched.
TEST(BraceFormat, ZeroCapacityWritesNothing) {
  char16_t wbuf[2] = {u'Q', u'Q'};
  EXPECT_EQ(StringFormatW(wbuf, 0, u"abc", nullptr), ErrorBufferTooSmall);
  EXPECT_EQ(wbuf[0], u'Q');
  char nbuf[2] = {'Q', 'Q'};
  EXPECT_EQ(StringFormat(nbuf, 0, "", nullptr), ErrorBufferTooSmall);
  EXPECT_EQ(nbuf[0], 'Q');
}

TEST(BraceFormat, NullFormatIsInvalid) {
  char16_t wbuf[4];
  char nbuf[4];
  size_t n;
  EXPECT_EQ(StringFormatW(wbuf, 4, nullptr, nullptr), ErrorInvalidArgument);
  EXPECT_EQ(StringFormat(nbuf, 4, nullptr, nullptr), ErrorInvalidArgument);
  EXPECT_EQ(StringFormatLength(&n, nullptr, nullptr), ErrorInvalidArgument);
  // A non-null start value proves that the failing call resets the pointer, so a caller cannot go
  // on to free a stray address.
  char* out = reinterpret_cast<char*>(1);
  EXPECT_EQ(StringFormatAlloc(ProcessHeap(), &out, nullptr, nullptr), ErrorInvalidArgument);
  EXPECT_EQ(out, nullptr);
}

TEST(BraceFormat, AllocAndLengthAgree) {
  size_t n = 0;
  // The length leaves out the terminator: 3 for "abc", 6 for "-00042", 16 for the null pointer and
  // 2 separators make 27.
  ASSERT_EQ(StringFormatLength(&n, "{0}-{1}-{2}", "s;05d;p", "abc", -42, nullptr), 0);
  char* out = nullptr;
  ASSERT_EQ(StringFormatAlloc(ProcessHeap(), &out, "{0}-{1}-{2}", "s;05d;p", "abc", -42, nullptr), 0);
  EXPECT_EQ(std::string(out), "abc--00042-0000000000000000");
  EXPECT_EQ(n, std::string(out).size());
  // The allocating forms hand the block to the caller, who must free it on the heap that was
  // passed in.
  MemoryFree(ProcessHeap(), 0, out);

  char16_t* wout = nullptr;
  // Far longer than the fixed buffers used above, so the allocating form must size its block by
  // the text.
  std::u16string longText(5000, u'x');
  ASSERT_EQ(StringFormatAllocW(ProcessHeap(), &wout, u"<{0}>", "S", longText.c_str()), 0);
  EXPECT_EQ(std::u16string(wout), u"<" + longText + u">");
  MemoryFree(ProcessHeap(), 0, wout);
}

namespace {

// A stream that collects what it is given, optionally failing after a number
// of writes, and accepting at most maxChunk bytes a call (short writes).
struct CollectStream : Stream {
  std::string data;
  // The number of bytes taken by each successful write, in order, which shows how the formatter
  // splits its output.
  std::vector<size_t> writes;
  // Negative means no failure. Otherwise it is the number of writes that still succeed.
  int failAfter = -1;
  uint32_t maxChunk = UINT32_MAX;
};

ResultCode CollectWrite(Stream* s, const void* buffer, uint32_t length, uint32_t* written) {
  auto* c = static_cast<CollectStream*>(s);
  // Checked before counting down, so a value of 1 lets one write through and fails the next.
  if (c->failAfter == 0) return ErrorConnectionReset;
  if (c->failAfter > 0) c->failAfter--;
  uint32_t n = length < c->maxChunk ? length : c->maxChunk;
  c->data.append(static_cast<const char*>(buffer), n);
  c->writes.push_back(n);
  *written = n;
  return 0;
}

// The slots are filled by position, with write second. The remaining ones are left null, so the
// formatter may rely on nothing but write here.
const StreamOps CollectOps = {nullptr, CollectWrite};

}  // namespace

TEST(StreamFormat, LongTextArrivesWholeInBufferSizedWrites) {
  CollectStream s;
  s.ops = &CollectOps;
  s.heap = ProcessHeap();
  std::u16string text;
  // The repeating alphabet makes a lost, doubled or swapped piece visible, which a single repeated
  // letter would not.
  for (int i = 0; i < 10000; i++) text += static_cast<char16_t>(u'a' + i % 26);
  ASSERT_EQ(StreamFormatW(&s, u"{0}", "S", text.c_str()), 0);
  ASSERT_EQ(s.data.size(), text.size() * 2);
  EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(s.data.data()), text.size()), text);
  // 10000 units are 20000 bytes: two full writes of 8192 bytes and a last one of 3616.
  ASSERT_EQ(s.writes.size(), 3u);
  EXPECT_EQ(s.writes[0], 8192u);
  EXPECT_EQ(s.writes[1], 8192u);

  CollectStream n;
  n.ops = &CollectOps;
  n.maxChunk = 1000;  // short writes are completed
  std::string narrow(10000, 'z');
  // Each call takes at most 1000 bytes, so the formatter has to offer the remainder again until
  // its buffer is empty.
  ASSERT_EQ(StreamFormat(&n, "{0}!", "s", narrow.c_str()), 0);
  EXPECT_EQ(n.data, narrow + "!");
}

TEST(StreamFormat, WriteFailureStopsAndKeepsEarlierFlushes) {
  CollectStream s;
  s.ops = &CollectOps;
  s.failAfter = 1;
  std::string text(9000, 'q');
  // The first 4096 bytes go out and the second write fails. Its error comes back unchanged, and
  // the bytes already delivered remain in the stream.
  EXPECT_EQ(StreamFormat(&s, "{0}", "s", text.c_str()), ErrorConnectionReset);
  EXPECT_EQ(s.data, std::string(4096, 'q'));
}

// Unlike the narrow buffer formatter, the stream form counts the sign as part of the width: "5d"
// with -3 gives five characters, not six. It also honours the '-' and '+' flags.
TEST(StreamFormat, NarrowStreamFollowsPrintfWidths) {
  struct Case {
    const char* typeList;
    int value;
    const char* expected;
  } cases[] = {
      {"5d", -3, "   -3"}, {"05d", -3, "-0003"}, {"-5d", 7, "7    "},
      {"+d", 7, "+7"},     {"+d", -7, "-7"},     {"+05d", 7, "+0007"},
  };
  for (const Case& c : cases) {
    CollectStream s;
    s.ops = &CollectOps;
    ASSERT_EQ(StreamFormat(&s, "{0}", c.typeList, c.value), 0);
    EXPECT_EQ(s.data, c.expected) << c.typeList;
  }
  CollectStream s;
  s.ops = &CollectOps;
  ASSERT_EQ(StreamFormat(&s, "{0}|{1}|{2}", "S;p;s", static_cast<const char16_t*>(nullptr), &s,
                         static_cast<const char*>(nullptr)),
            0);
  // Null text prints differently by letter here: "null" for S and "(null)" for s. The pointer
  // letter p writes nothing in the stream form.
  EXPECT_EQ(s.data, "null||(null)");
}

TEST(StreamFormat, InvalidArguments) {
  CollectStream s;
  s.ops = &CollectOps;
  EXPECT_EQ(StreamFormatW(&s, nullptr, nullptr), ErrorInvalidArgument);
  EXPECT_EQ(StreamFormat(nullptr, "x", nullptr), ErrorInvalidArgument);
  // The null format is refused before anything reaches the stream.
  EXPECT_TRUE(s.data.empty());
}
