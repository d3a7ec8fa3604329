/*
 * Checks a read-only window laid over another stream. SubStreamCreate moves past the start offset
 * by reading the inner stream from where it stands, so a read failure surfaces at creation, and
 * the window ends early if the inner data does. StreamOwnsInner makes closing the window close the
 * inner stream; without it the caller keeps that duty. MemoryWith builds the inner stream and
 * ReadAll drains the window, so contents can be compared as plain strings.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "base/streams/memorystream.h"
#include "base/streams/substream.h"

namespace {

// The rewind is needed because writing leaves the position at the end, and a window is counted
// from the current position of the inner stream. The caller owns the result.
Stream* MemoryWith(const std::string& text) {
  Stream* m = nullptr;
  EXPECT_EQ(MemoryStreamCreate(ProcessHeap(), 0, &m), 0);
  if (!text.empty()) {
    EXPECT_EQ(StreamWriteAll(m, text.data(), static_cast<uint32_t>(text.size())), 0);
  }
  EXPECT_EQ(StreamSeek(m, 0, StreamSeekBegin), 0);
  return m;
}

// Reads to the end in pieces of `piece` bytes.
std::string ReadAll(Stream* s, uint32_t piece = 4) {
  std::string all;
  // Bounds the loop in case a stream never reports its end.
  for (int guard = 0; guard < 10000; guard++) {
    std::string buf(piece, '\0');
    uint32_t got = 0;
    ResultCode r = StreamRead(s, &buf[0], piece, &got);
    EXPECT_GE(r, 0);
    if (r < 0) break;
    // Appended before the end is tested, since a read may return 1 together with its last bytes.
    all.append(buf, 0, got);
    if (r == 1) break;
  }
  return all;
}

TEST(SubStream, WindowOfAnInnerStream) {
  Stream* m = MemoryWith("abcdefg");
  Stream* s = nullptr;
  ASSERT_EQ(SubStreamCreate(ProcessHeap(), m, 2, 3, StreamOwnsInner, &s), 0);
  char buf[8] = {};
  uint32_t got = 0;
  ASSERT_EQ(StreamRead(s, buf, 8, &got), 0);
  EXPECT_EQ(std::string(buf, got), "cde");
  got = 9;
  EXPECT_EQ(StreamRead(s, buf, 8, &got), 1);
  EXPECT_EQ(got, 0u);
  uint64_t v = 0;
  ASSERT_EQ(StreamGetSize(s, &v), 0);
  EXPECT_EQ(v, 3u);
  ASSERT_EQ(StreamGetPosition(s, &v), 0);
  EXPECT_EQ(v, 3u);
  EXPECT_EQ(StreamClose(s, 0), 0);  // closes the owned memory stream (the leak checker would tell)
}

TEST(SubStream, SeeksStayInsideTheWindow) {
  // Each seek starts at position 1 of 3. A target past the end gives ErrorUnexpected and one
  // before the start ErrorFailure, and either leaves the position alone, so "de" is still to be
  // read. INT64_MAX also checks the sum: 1 plus that offset would overflow.
  struct Case {
    int64_t offset;
    uint32_t origin;
    ResultCode result;
    const char* then;  // what reading gives afterwards
  } cases[] = {
      {0, StreamSeekBegin, 0, "cde"},     {1, StreamSeekBegin, 0, "de"},
      {3, StreamSeekBegin, 0, ""},        {4, StreamSeekBegin, ErrorUnexpected, "de"},
      {-1, StreamSeekEnd, 0, "e"},        {-4, StreamSeekEnd, ErrorFailure, "de"},
      {1, StreamSeekCurrent, 0, "e"},     {-2, StreamSeekCurrent, ErrorFailure, "de"},
      {INT64_MIN, StreamSeekCurrent, ErrorFailure, "de"},
      {INT64_MAX, StreamSeekCurrent, ErrorUnexpected, "de"},
      {0, 3, ErrorInvalidArgument, "de"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.offset << " from " << c.origin);
    Stream* s = nullptr;
    ASSERT_EQ(SubStreamCreate(ProcessHeap(), MemoryWith("abcdefg"), 2, 3, StreamOwnsInner, &s), 0);
    char one;
    ASSERT_EQ(StreamRead(s, &one, 1, nullptr), 0);  // position 1, on 'd'
    EXPECT_EQ(StreamSeek(s, c.offset, c.origin), c.result);
    EXPECT_EQ(ReadAll(s), c.then);
    StreamClose(s, 0);
  }
}

TEST(SubStream, SkippingReadsInsteadOfSeekingAndEndsEarly) {
  std::string text;
  for (int i = 0; i < 5000; i++) text.push_back(static_cast<char>('A' + i % 23));
  struct Case {
    uint64_t start, length;
    std::string expect;
  } cases[] = {
      {3000, 10, text.substr(3000, 10)},
      {4990, 100, text.substr(4990)},  // window longer than what is left
      {5000, 10, ""},
      {9000, 10, ""},  // the inner stream ends while skipping
      {0, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.start);
    Stream* m = MemoryWith(text);
    Stream* s = nullptr;
    ASSERT_EQ(SubStreamCreate(ProcessHeap(), m, c.start, c.length, 0, &s), 0);
    EXPECT_EQ(ReadAll(s, 7), c.expect);
    EXPECT_EQ(StreamClose(s, 0), 0);
    // Not owned: the inner stream is still open and ours.
    uint64_t pos = 0;
    EXPECT_EQ(StreamGetPosition(m, &pos), 0);
    StreamClose(m, 0);
  }
}

ResultCode FailingRead(Stream*, void*, uint32_t, uint32_t* read) {
  *read = 0;
  return ErrorConnectionReset;
}

TEST(SubStream, ReadFailureWhileSkippingMakesNoStream) {
  // Fills the read slot alone. Five bytes must be skipped, so creation calls it and has to pass on
  // its code and clear the output.
  static const StreamOps ops = {FailingRead};
  Stream inner = {&ops, ProcessHeap()};
  Stream* s = reinterpret_cast<Stream*>(1);
  EXPECT_EQ(SubStreamCreate(ProcessHeap(), &inner, 5, 10, StreamOwnsInner, &s), ErrorConnectionReset);
  EXPECT_EQ(s, nullptr);
}

TEST(SubStream, InnerWindowStripsOneCharacterAtEachEnd) {
  // The window starts one byte on and is two bytes shorter than what is left: "x='value'" has 9
  // bytes, 7 remain after skipping 2, and 5 are kept.
  struct Case {
    const char* text;
    uint64_t skip;  // the inner stream's position at creation
    const char* expect;
  } cases[] = {
      {"\"quoted\"", 0, "quoted"},
      {"x='value'", 2, "value"},
      {"\"\"", 0, ""},
      {"\"", 0, ""},  // fewer than 2 bytes left: an empty window, not a wrapped one
      {"ab", 2, ""},
      {"", 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Stream* m = MemoryWith(c.text);
    ASSERT_EQ(StreamSeek(m, static_cast<int64_t>(c.skip), StreamSeekBegin), 0);
    Stream* s = nullptr;
    ASSERT_EQ(SubStreamCreateInner(ProcessHeap(), m, &s), 0);
    uint64_t size = 99;
    ASSERT_EQ(StreamGetSize(s, &size), 0);
    EXPECT_EQ(size, std::strlen(c.expect));
    EXPECT_EQ(ReadAll(s), c.expect);
    EXPECT_EQ(StreamClose(s, 0), 0);
  }
}

TEST(SubStream, IsReadOnly) {
  Stream* s = nullptr;
  ASSERT_EQ(SubStreamCreate(ProcessHeap(), MemoryWith("abcdef"), 1, 3, StreamOwnsInner, &s), 0);
  EXPECT_EQ(StreamCanRead(s), 0);
  EXPECT_EQ(StreamCanWrite(s), 1);
  EXPECT_EQ(StreamWrite(s, "x", 1, nullptr), ErrorNotImplemented);
  EXPECT_EQ(StreamSetSize(s, 1), ErrorUnexpected);
  // The refused write and resize must have changed nothing: the whole window is still there from
  // its start.
  EXPECT_EQ(ReadAll(s), "bcd");
  StreamClose(s, 0);
}

}  // namespace
