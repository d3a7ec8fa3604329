/*
 * Pushes text through the quoted-printable encoder and decoder streams and looks at what lands in
 * a FakeStream sink. Encode and Decode write their input in pieces of a chosen size, close the
 * stream, and return the sink's data; the sink must be read after the close, because the decoder
 * holds back an unfinished escape until then. The results are checked against fixed pairs, against
 * Python's quopri module, and against the same input cut into other pieces.
 */
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <string>

#include "base/streams/qpstream.h"
#include "streamtestutil.h"

namespace {

// Encodes data written in pieces of `piece` bytes.
std::string Encode(const std::string& data, size_t piece = SIZE_MAX) {
  FakeStream sink;
  Stream* q = nullptr;
  EXPECT_EQ(QuotedPrintableEncodeStreamCreate(ProcessHeap(), &sink, &q), 0);
  // The default piece of SIZE_MAX gives one Write with all the data, and adding it to at then ends
  // the loop. Empty data makes no Write at all.
  for (size_t at = 0; at < data.size(); at += piece) {
    size_t n = std::min(piece, data.size() - at);
    uint32_t written = 0;
    EXPECT_EQ(StreamWrite(q, data.data() + at, static_cast<uint32_t>(n), &written), 0);
    EXPECT_EQ(written, n);
  }
  EXPECT_EQ(StreamClose(q, 0), 0);
  // The encoder is created without an ownership flag and leaves the sink open.
  EXPECT_EQ(sink.closes, 0);
  return sink.data;
}

std::string Decode(const std::string& text, size_t piece = SIZE_MAX) {
  FakeStream sink;
  Stream* q = nullptr;
  // The 0 means the sink is not owned, so closing the decoder leaves it open.
  EXPECT_EQ(QuotedPrintableDecodeStreamCreate(ProcessHeap(), &sink, 0, &q), 0);
  for (size_t at = 0; at < text.size(); at += piece) {
    size_t n = std::min(piece, text.size() - at);
    uint32_t written = 0;
    EXPECT_EQ(StreamWrite(q, text.data() + at, static_cast<uint32_t>(n), &written), 0);
    EXPECT_EQ(written, n);
  }
  EXPECT_EQ(StreamClose(q, 0), 0);
  return sink.data;
}

// About three bytes in four are printable, 0x20 to 0x7e, and the rest can have any value, so
// literals and escapes mix. A fixed seed gives the same bytes on every run.
std::string RandomBytes(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s;
  for (size_t i = 0; i < n; i++) s += static_cast<char>(rng() % 4 ? 0x20 + rng() % 0x5f : rng());
  return s;
}

void ExpectShortLines(const std::string& encoded) {
  size_t start = 0;
  // The <= keeps a last pass for the empty line after a break that ends the text.
  while (start <= encoded.size()) {
    size_t end = encoded.find("\r\n", start);
    size_t len = (end == std::string::npos ? encoded.size() : end) - start;
    EXPECT_LE(len, 76u) << "line at " << start;
    if (end == std::string::npos) break;
    // CR and LF in the data are written as =0D=0A, so a bare CR LF can only be a break the encoder
    // put in.
    EXPECT_EQ(encoded[end - 1], '=') << "only soft breaks are made";
    start = end + 2;
  }
}

TEST(QuotedPrintableEncode, Escapes) {
  // The explicit length of 5 is needed because that string starts with a zero byte. Tab is
  // escaped, while space and ~ pass as they are.
  struct {
    std::string in, out;
  } cases[] = {
      {"a=b", "a=3Db"},
      {"\r\n", "=0D=0A"},
      {std::string("\x00\x7f\x80\xff\t", 5), "=00=7F=80=FF=09"},
      {"plain ~text~", "plain ~text~"},
      {"", ""},
  };
  for (auto& c : cases) EXPECT_EQ(Encode(c.in), c.out) << c.in;
}

TEST(QuotedPrintableEncode, LinesStayWithin76CharactersCountingTheSoftBreak) {
  // 75 characters and the "=" fill a line.
  std::string literal(78, 'x');
  EXPECT_EQ(Encode(literal), std::string(75, 'x') + "=\r\n" + "xxx");
  // An escape that would pass the limit moves whole to the next line.
  std::string mixed = std::string(73, 'x') + "\xff";
  // 73 characters and the three of =FF make 76, one over the 75 that leave room for a soft break,
  // so the line is broken even though the data ends there.
  EXPECT_EQ(Encode(mixed), std::string(73, 'x') + "=\r\n=FF");
  std::string data = RandomBytes(20000, 1);
  std::string whole = Encode(data);
  ExpectShortLines(whole);
  // The column runs across Writes.
  EXPECT_EQ(Encode(data, 7), whole);
  EXPECT_EQ(Encode(data, 1), whole);
}

TEST(QuotedPrintableEncode, ReferenceDecoderGetsTheBytesBack) {
  std::string data = RandomBytes(5000, 2);
  std::string encoded = Encode(data, 333);
  EXPECT_TRUE(RunTool("python3 -c 'import sys,quopri; quopri.decode(sys.stdin.buffer, sys.stdout.buffer)'", encoded) ==
              data);
  EXPECT_TRUE(Decode(encoded) == data);
}

TEST(QuotedPrintableEncode, WriteOnly) {
  FakeStream sink;
  Stream* q = nullptr;
  ASSERT_EQ(QuotedPrintableEncodeStreamCreate(ProcessHeap(), &sink, &q), 0);
  char b[4];
  uint32_t got = 0;
  EXPECT_EQ(StreamRead(q, b, 4, &got), ErrorNotImplemented);
  EXPECT_EQ(StreamCanRead(q), 1);
  EXPECT_EQ(StreamCanWrite(q), 0);
  EXPECT_EQ(StreamCanSeek(q), 1);
  sink.writeFailure = ErrorConnectionReset;
  uint32_t written = 0;
  EXPECT_EQ(StreamWrite(q, "abc", 3, &written), ErrorConnectionReset);
  // Closing succeeds although the sink is still set to fail.
  EXPECT_EQ(StreamClose(q, 0), 0);
}

TEST(QuotedPrintableDecode, Cases) {
  // An = that starts neither two hex digits nor a line break is kept as text. In "==41" the first
  // = is kept and the second starts an escape for A, which gives "=A". A CR after = counts as a
  // break once another character follows, but at the very end "=\r" is written out unchanged.
  struct {
    std::string in, out;
  } cases[] = {
      {"caf=C3=A9", "caf\xc3\xa9"},
      {"caf=c3=a9", "caf\xc3\xa9"},
      {"a=\r\nb", "ab"},
      {"a=\nb", "ab"},              // mail stored with LF line ends
      {"a= \t \r\nb", "ab"},        // blanks a transport added before the break
      {"a=  \nb", "ab"},
      {"a=\rb", "ab"},
      {"=4G", "=4G"},
      {"==41", "=A"},
      {"= x", "= x"},
      {"=x", "=x"},
      {"a=\r\n=41", "aA"},
      {"=4", "=4"},                 // held by Close
      {"x=", "x="},
      {"x= ", "x= "},
      {"x=\r\n", "x"},
      {"x=\r", "x=\r"},
      {"line one\r\nline two", "line one\r\nline two"},
  };
  for (auto& c : cases) {
    EXPECT_EQ(Decode(c.in), c.out) << c.in;
    // Where the Writes split the text makes no difference.
    EXPECT_EQ(Decode(c.in, 1), c.out) << c.in;
    // Pieces of two cut "=4G" after the 4, so the decoder must remember the half escape between
    // Writes.
    EXPECT_EQ(Decode(c.in, 2), c.out) << c.in;
  }
}

TEST(QuotedPrintableDecode, ReadsWhatTheReferenceEncoderWrites) {
  std::string data = RandomBytes(5000, 3);
  std::string encoded =
      RunTool("python3 -c 'import sys,quopri; quopri.encode(sys.stdin.buffer, sys.stdout.buffer, quotetabs=True)'", data);
  // Tells a tool that didn't run apart from a decoder that got the bytes wrong.
  ASSERT_FALSE(encoded.empty());
  EXPECT_TRUE(Decode(encoded, 100) == data);
}

TEST(QuotedPrintableDecode, OwnsFlagAndFailures) {
  FakeStream sink;
  Stream* q = nullptr;
  ASSERT_EQ(QuotedPrintableDecodeStreamCreate(ProcessHeap(), &sink, 7, &q), 0);
  EXPECT_EQ(StreamCanRead(q), 1);
  EXPECT_EQ(StreamCanWrite(q), 0);
  uint32_t written = 0;
  ASSERT_EQ(StreamWrite(q, "ab=4", 4, &written), 0);
  sink.writeFailure = ErrorConnectionReset;
  // The 1 completes the held "=4", so this Write has output to send and meets the sink's failure.
  EXPECT_EQ(StreamWrite(q, "1x", 2, &written), ErrorConnectionReset);
  // The tail that Close writes out can fail too, and that is reported.
  FakeStream sink2;
  Stream* q2 = nullptr;
  ASSERT_EQ(QuotedPrintableDecodeStreamCreate(ProcessHeap(), &sink2, 1, &q2), 0);
  ASSERT_EQ(StreamWrite(q2, "=4", 2, &written), 0);
  sink2.writeFailure = ErrorConnectionReset;
  EXPECT_EQ(StreamClose(q2, 3), ErrorConnectionReset);
  // The owned sink is closed once, with the caller's flags, even though writing the tail failed.
  EXPECT_EQ(sink2.closes, 1);
  EXPECT_EQ(sink2.closeFlags, 3u);
  // The failed Write used up the held escape, so no tail is left to send and Close returns 0.
  EXPECT_EQ(StreamClose(q, 2), 0);
  EXPECT_EQ(sink.closes, 1);
  EXPECT_EQ(sink.data, "ab");
}

}  // namespace
