/*
 * Runs data through the base64 filter in both directions and compares the results with fixed
 * strings and with the system's base64 tool. Decoding is driven by writes: Decode pushes pieces
 * into the filter and the plain bytes collect in a FakeStream. Encoding is driven by reads: Encode
 * pulls text out while the filter reads from a FakeStream. Both helpers close the filter before
 * they return, and both create it without ownership, so the inner stream on the stack outlives it.
 */
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "base/streams/base64stream.h"
#include "streamtestutil.h"

namespace {

// A fixed seed gives the same bytes on each run, so a failing size can be repeated.
std::string RandomBytes(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s;
  for (size_t i = 0; i < n; i++) s += static_cast<char>(rng());
  return s;
}

// Decodes the given Writes; result: the first failure, else 0.
std::string Decode(const std::vector<std::string>& writes, ResultCode* result = nullptr) {
  FakeStream sink;
  Stream* b = nullptr;
  EXPECT_EQ(Base64StreamCreate(ProcessHeap(), Base64StreamDecode, 0, &sink, 0, &b), 0);
  ResultCode first = 0;
  for (const std::string& w : writes) {
    uint32_t written = 0;
    ResultCode r = StreamWrite(b, w.data(), static_cast<uint32_t>(w.size()), &written);
    if (r < 0 && first == 0) first = r;
    if (r >= 0) {
      // The count covers characters taken, not bytes decoded: a Write of "QU" must report 2
      // although its group is still incomplete.
      EXPECT_EQ(written, w.size());
    }
  }
  EXPECT_EQ(StreamClose(b, 0), 0);
  if (result) *result = first;
  return sink.data;
}

// Splits text into Writes of `piece` bytes.
std::vector<std::string> Pieces(const std::string& text, size_t piece) {
  std::vector<std::string> out;
  // substr shortens the last piece by itself. A piece of 0 would never advance, so callers pass at
  // least 1.
  for (size_t at = 0; at < text.size(); at += piece) out.push_back(text.substr(at, piece));
  return out;
}

// Encodes data read from an inner stream in small pieces, with reads of `want` bytes.
std::string Encode(const std::string& data, uint32_t lineLength, uint32_t want, ResultCode* last = nullptr) {
  FakeStream source(data);
  // 1000 is 3 * 333 + 1, so a full inner read leaves one byte that must be carried into the next
  // group.
  source.maxRead = 1000;  // fewer than 3 bytes left over happens at block edges
  Stream* b = nullptr;
  EXPECT_EQ(Base64StreamCreate(ProcessHeap(), Base64StreamEncode, lineLength, &source, 0, &b), 0);
  std::string out;
  std::vector<char> buffer(want);
  for (;;) {
    uint32_t got = 0;
    ResultCode r = StreamRead(b, buffer.data(), want, &got);
    // Appending comes before the result check, so bytes delivered along with a non-zero result
    // would still show up in the output.
    out.append(buffer.data(), got);
    if (r != 0) {
      if (last) *last = r;
      EXPECT_EQ(got, 0u);
      break;
    }
    EXPECT_GT(got, 0u);
  }
  EXPECT_EQ(StreamClose(b, 0), 0);
  return out;
}

// Expects bare line feeds; a carriage return already present would be doubled.
std::string ToCrLf(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

TEST(Base64Decode, GroupsAcrossWrites) {
  struct {
    std::vector<std::string> writes;
    std::string out;
  } cases[] = {
      {{"QU", "JD"}, "ABC"},
      {{"QUJD\r\n"}, "ABC"},
      {{"QQ==", "QUJD"}, "AABC"},       // after the pad a later Write starts afresh
      {{"QQ==QUJD"}, "A"},              // the rest of the padded Write is ignored
      {{"QUI="}, "AB"},
      {{"QU", "I="}, "AB"},
      {{"QUI", "=", "QQ=="}, "ABA"},
      {{"QU\r\n\r\n", "JD"}, "ABC"},    // blanks around a split group
      {{"Q", " ", "\r\n", "U", "JD"}, "ABC"},
      {{"  Q U J D  "}, "ABC"},
      {{"QUJ"}, ""},                    // unfinished at Close: dropped
      {{""}, ""},
  };
  for (auto& c : cases) {
    ResultCode r = 0;
    EXPECT_EQ(Decode(c.writes, &r), c.out) << c.writes[0];
    EXPECT_EQ(r, 0);
  }
}

TEST(Base64Decode, SystemEncodingDecodesAtEveryWriteBoundary) {
  std::string data = RandomBytes(3000, 1);
  std::string encoded = RunTool("base64", data);  // LF line ends every 76 characters
  // 3000 bytes make 4000 characters plus 53 line feeds. A missing tool would give empty output and
  // stops the test here.
  ASSERT_GT(encoded.size(), 4000u);
  // Pieces of 77 match a whole line with its line feed, 76 drifts against the lines, and 100000
  // sends everything in one Write.
  for (size_t piece : {1, 2, 3, 4, 5, 7, 76, 77, 4095, 4097, 100000}) {
    EXPECT_TRUE(Decode(Pieces(encoded, piece)) == data) << piece;
    EXPECT_TRUE(Decode(Pieces(ToCrLf(encoded), piece)) == data) << piece;
  }
}

TEST(Base64Decode, WriteOnlyAndFailures) {
  FakeStream sink;
  Stream* b = nullptr;
  ASSERT_EQ(Base64StreamCreate(ProcessHeap(), 1, 0, &sink, 1, &b), 0);
  EXPECT_EQ(StreamCanRead(b), 1);
  EXPECT_EQ(StreamCanWrite(b), 0);
  EXPECT_EQ(StreamCanSeek(b), 1);
  char buf[4];
  uint32_t got = 0;
  EXPECT_EQ(StreamRead(b, buf, 4, &got), ErrorNotImplemented);
  sink.writeFailure = ErrorConnectionReset;
  uint32_t written = 0;
  // "QUJD" is a complete group, so the filter has bytes to pass on and meets the sink's failure
  // within this call.
  EXPECT_EQ(StreamWrite(b, "QUJD", 4, &written), ErrorConnectionReset);
  EXPECT_EQ(StreamClose(b, 9), 0);
  EXPECT_EQ(sink.closes, 1);
  EXPECT_EQ(sink.closeFlags, 9u);
}

TEST(Base64Encode, LineBreaks) {
  // 57 bytes are 19 groups, exactly 76 characters. The line is full but no break follows; the 58th
  // byte brings the break first and then its own group "eA==".
  std::string line57(57, 'x');
  std::string e57 = Encode(line57, 76, 4096);
  EXPECT_EQ(e57.size(), 76u);
  EXPECT_EQ(e57.find('\r'), std::string::npos);
  std::string e58 = Encode(std::string(58, 'x'), 76, 4096);
  EXPECT_EQ(e58, e57 + "\r\neA==");
  // 0: one unbroken line.
  std::string data = RandomBytes(1000, 2);
  EXPECT_EQ(Encode(data, 0, 4096), RunTool("base64 -w 0", data));
  EXPECT_EQ(Encode("", 76, 4096), "");
}

TEST(Base64Encode, AgreesWithTheSystemToolWhateverTheReadSizes) {
  for (size_t size : {1, 2, 3, 4, 56, 57, 58, 4095, 4096, 4097, 20000}) {
    std::string data = RandomBytes(size, static_cast<unsigned>(size));
    std::string expected = ToCrLf(RunTool("base64 -w 76", data));
    // Safe from wrapping below zero because the smallest size is 1, so the tool's output has at
    // least one line and its break.
    expected.resize(expected.size() - 2);  // the tool ends with a line break, the filter does not
    for (uint32_t want : {1u, 2u, 5u, 13u, 4096u, 70000u}) {
      ResultCode last = 0;
      EXPECT_TRUE(Encode(data, 76, want, &last) == expected) << size << " in reads of " << want;
      EXPECT_EQ(last, 1);
    }
    // The -i option lets the tool skip the carriage returns that the filter puts in its line
    // breaks.
    EXPECT_TRUE(RunTool("base64 -d -i", Encode(data, 64, 100)) == data);
  }
  // Short lines put a break before any character, pads included.
  EXPECT_EQ(Encode("A", 1, 3), "Q\r\nQ\r\n=\r\n=");
}

TEST(Base64Encode, ReadOnly) {
  FakeStream source("abc");
  Stream* b = nullptr;
  ASSERT_EQ(Base64StreamCreate(ProcessHeap(), Base64StreamEncode, 76, &source, 0, &b), 0);
  EXPECT_EQ(StreamCanRead(b), 0);
  EXPECT_EQ(StreamCanWrite(b), 1);
  uint32_t written = 0;
  EXPECT_EQ(StreamWrite(b, "x", 1, &written), ErrorNotImplemented);
  EXPECT_EQ(StreamClose(b, 0), 0);
  EXPECT_EQ(source.closes, 0);
}

}  // namespace
