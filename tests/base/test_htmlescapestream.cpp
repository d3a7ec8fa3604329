/*
 * Checks the replacement of the five HTML special characters in three forms: a writing stream laid
 * over another stream, a byte-buffer function, and wide-string functions. The table in Cases feeds
 * all of them, so they are held to the same results. Sink plays the inner stream: it takes three
 * bytes at a time, counts flushes and closes, and can be made to fail. This shows which calls the
 * escaping stream passes on and which it keeps to itself.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/streams/htmlescapestream.h"

namespace {

struct Sink : Stream {
  std::string data;
  bool fail = false;
  int closes = 0;
  int flushes = 0;
};

ResultCode SinkWrite(Stream* s, const void* buffer, uint32_t length, uint32_t* written) {
  auto* k = static_cast<Sink*>(s);
  // Leaves *written alone, so the count the caller sees must come from the escaping stream.
  if (k->fail) return ErrorFailure;
  // Takes at most 3 bytes per call, so the writer must loop.
  uint32_t n = length < 3 ? length : 3;
  k->data.append(static_cast<const char*>(buffer), n);
  *written = n;
  return 0;
}
ResultCode SinkFlush(Stream* s, uint32_t) {
  static_cast<Sink*>(s)->flushes++;
  return 0;
}
ResultCode SinkClose(Stream* s, uint32_t) {
  static_cast<Sink*>(s)->closes++;
  // An unusual result on purpose, so the test can recognize it when it comes back through the
  // outer stream.
  return ErrorConnectionReset;
}
// The slots are filled by position: write is second, flush seventh and close eleventh. A change in
// the order of StreamOps must be followed here.
const StreamOps SinkOps = {nullptr, SinkWrite, nullptr, nullptr, nullptr, nullptr, SinkFlush,
                           nullptr, nullptr, nullptr, SinkClose};

struct Fixture : ::testing::Test {
  Sink sink;
  void SetUp() override {
    sink.ops = &SinkOps;
    sink.heap = ProcessHeap();
  }
};

// Text that is already escaped is escaped again: "&amp;" becomes "&amp;amp;". Bytes outside ASCII
// pass through unchanged.
const struct {
  const char* in;
  const char* out;
} Cases[] = {
    {"a<b & \"c\"", "a&lt;b &amp; &quot;c&quot;"},
    {"it's", "it&#39;s"},
    {"<<>>&&''\"\"", "&lt;&lt;&gt;&gt;&amp;&amp;&#39;&#39;&quot;&quot;"},
    {"plain text, caf\xc3\xa9", "plain text, caf\xc3\xa9"},
    {"&amp;", "&amp;amp;"},
    {"", ""},
};

using HtmlEscapeStreamTest = Fixture;

TEST_F(HtmlEscapeStreamTest, EscapesTheFiveCharacters) {
  for (const auto& c : Cases) {
    // The sink is shared by all rows of this test, so the previous output has to go first.
    sink.data.clear();
    Stream* h = nullptr;
    ASSERT_EQ(HtmlEscapeStreamCreate(ProcessHeap(), &sink, 0, &h), 0);
    std::string in = c.in;
    uint32_t written = 0;
    ASSERT_EQ(StreamWrite(h, in.data(), static_cast<uint32_t>(in.size()), &written), 0);
    // The count is in input bytes, not in what reached the sink: "it's" reports 4 although 8 bytes
    // were sent on.
    EXPECT_EQ(written, in.size());
    EXPECT_EQ(sink.data, c.out);
    EXPECT_EQ(StreamClose(h, 0), 0);  // not owned: the inner stream stays open
    EXPECT_EQ(sink.closes, 0);
    // The same replacements into a buffer of the worst-case size.
    std::string buffer(in.size() * HtmlEscapeMaxGrowth, '\0');
    // The function returns the length it wrote, and the string is trimmed to that.
    buffer.resize(HtmlEscapeBytes(in.data(), in.size(), &buffer[0]));
    EXPECT_EQ(buffer, c.out);
  }
}

TEST_F(HtmlEscapeStreamTest, SlotsAndOwnership) {
  Stream* h = nullptr;
  ASSERT_EQ(HtmlEscapeStreamCreate(ProcessHeap(), &sink, StreamOwnsInner, &h), 0);
  EXPECT_EQ(StreamCanWrite(h), 0);
  EXPECT_NE(StreamCanRead(h), 0);  // a writer: no reading direction
  char b[4];
  uint32_t got = 0;
  EXPECT_EQ(StreamRead(h, b, sizeof b, &got), ErrorNotImplemented);
  // With this flag the flush stops at the escaping stream; with zero it goes on to the inner one.
  EXPECT_EQ(StreamFlush(h, StreamFlushThisOnly), 0);
  EXPECT_EQ(sink.flushes, 0);
  EXPECT_EQ(StreamFlush(h, 0), 0);
  EXPECT_EQ(sink.flushes, 1);
  sink.fail = true;
  // Starts at 7, so the zero below proves that a failed write resets the count.
  uint32_t written = 7;
  EXPECT_EQ(StreamWrite(h, "x<y", 3, &written), ErrorFailure);
  EXPECT_EQ(written, 0u);
  EXPECT_EQ(StreamClose(h, 0), ErrorConnectionReset);  // the owned inner stream's result
  EXPECT_EQ(sink.closes, 1);
}

TEST(HtmlEscapeText, StringAndBufferForms) {
  for (const auto& c : Cases) {
    std::u16string in, expected;
    // Each byte becomes one wide unit through unsigned char, which keeps values above 0x7f
    // positive. The result is not decoded text, but the same units are expected on both sides.
    for (const char* p = c.in; *p; p++) in.push_back(static_cast<unsigned char>(*p));
    for (const char* p = c.out; *p; p++) expected.push_back(static_cast<unsigned char>(*p));
    std::u16string out = u"prefix:";
    // A length of -1 means the text runs to its terminator. The result is added after the existing
    // prefix.
    EXPECT_EQ(HtmlEscapeAppendW(&out, in.c_str(), -1), 0);
    EXPECT_EQ(out, u"prefix:" + expected);

    // Exactly enough room for the result and its terminator. The '#' filling would make a missing
    // terminator show.
    std::vector<char16_t> buffer(expected.size() + 1, u'#');
    size_t written = 99;
    EXPECT_EQ(HtmlEscapeW(in.data(), static_cast<ptrdiff_t>(in.size()), buffer.data(), buffer.size(), &written), 0);
    EXPECT_EQ(std::u16string(buffer.data()), expected);
    EXPECT_EQ(written, expected.size());
    // An empty result is left out, because one unit less than it needs is no room at all.
    if (!expected.empty()) {
      // One character short: refused, not cut.
      EXPECT_EQ(HtmlEscapeW(in.data(), -1, buffer.data(), expected.size(), &written), ErrorBufferTooSmall);
      EXPECT_EQ(buffer[0], 0);
    }
  }
  std::u16string out;
  const char16_t withNul[] = {u'<', 0, u'>'};
  // With an explicit length the NUL is ordinary text and the character after it is still escaped.
  EXPECT_EQ(HtmlEscapeAppendW(&out, withNul, 3), 0);
  EXPECT_EQ(out, std::u16string(u"&lt;") + char16_t(0) + u"&gt;");
}

}  // namespace
