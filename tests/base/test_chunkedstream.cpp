/*
 * Tests a stream that wraps written bytes in chunked transfer encoding and hands them to an inner
 * stream. The tests put a recording stream on the stack, open the chunked stream over it, write
 * and flush, then compare the recorded bytes with an exact wire text or decode them back. The
 * recorder must outlive the chunked stream, because StreamClose is what sends the last chunk and
 * the records are read after it. Switching the recorder to fail and back shows which bytes the
 * chunked stream still holds after an error.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "base/streams/chunkedstream.h"

namespace {

// Records every inner write separately; can be told to fail from the n-th write on.
struct Recorder : Stream {
  // One entry per accepted write, so a test can check how the output was split as well as its
  // bytes.
  std::vector<std::string> writes;
  // Compared with the number of writes recorded so far: 0 refuses everything from now on, the
  // current writes.size() refuses the next write, and a negative value turns failing off.
  int failFrom = -1;
  int flushes = 0;
  std::string All() const {
    std::string s;
    for (const auto& w : writes) s += w;
    return s;
  }
};

ResultCode RecorderWrite(Stream* s, const void* buffer, uint32_t length, uint32_t* written) {
  auto* r = static_cast<Recorder*>(s);
  // A refused write is not recorded, so the count stands still and later writes keep failing until
  // failFrom is changed.
  if (r->failFrom >= 0 && static_cast<int>(r->writes.size()) >= r->failFrom) return ErrorConnectionReset;
  r->writes.emplace_back(static_cast<const char*>(buffer), length);
  *written = length;
  return 0;
}

ResultCode RecorderFlush(Stream* s, uint32_t) {
  static_cast<Recorder*>(s)->flushes++;
  return 0;
}

// The slots are positional: write is the second and flush the seventh.
const StreamOps RecorderOps = {nullptr, RecorderWrite, nullptr, nullptr, nullptr, nullptr, RecorderFlush};

struct Sink : Recorder {
  Sink() {
    ops = &RecorderOps;
    heap = ProcessHeap();
  }
};

std::string Body(size_t n) {
  std::string s;
  // The letter depends only on its index, so Body(10 + 3).substr(10) is "klm", the exact
  // continuation of Body(10). The round-trip tests cut their parts this way, and the joined parts
  // equal one unbroken Body.
  for (size_t i = 0; i < n; i++) s.push_back(static_cast<char>('a' + i % 26));
  return s;
}

// Decodes chunked transfer encoding strictly; false on any deviation.
bool Dechunk(const std::string& wire, std::string* body) {
  size_t p = 0;
  body->clear();
  for (;;) {
    // p stands at the start of a size line. For "5\r\nhello\r\n0\r\n\r\n" the first pass finds eol
    // 1, reads 5 bytes from p = 3 and moves on to 10; the second reads size 0 and needs exactly
    // "\r\n" from 13 on.
    size_t eol = wire.find("\r\n", p);
    if (eol == std::string::npos || eol == p) return false;
    std::string hex = wire.substr(p, eol - p);
    // A lone "0" has to pass, being the size of the last chunk.
    if (hex.size() > 1 && hex[0] == '0') return false;  // no leading zeros
    for (char c : hex)
      if (!isdigit(static_cast<unsigned char>(c)) && !(c >= 'A' && c <= 'F')) return false;
    size_t n = std::stoul(hex, nullptr, 16);
    p = eol + 2;
    // Compares all that is left, so bytes after the last chunk, or a second one, fail the decode.
    if (n == 0) return wire.compare(p, std::string::npos, "\r\n") == 0;
    // The length test comes first because compare throws when its start lies past the end of the
    // string.
    if (wire.size() < p + n + 2 || wire.compare(p + n, 2, "\r\n") != 0) return false;
    body->append(wire, p, n);
    p += n + 2;
  }
}

ResultCode Write(Stream* c, const std::string& s) {
  uint32_t written = 0;
  ResultCode r = StreamWrite(c, s.data(), static_cast<uint32_t>(s.size()), &written);
  // EXPECT, since the fatal ASSERT macros only compile in functions returning void.
  if (r >= 0) EXPECT_EQ(written, s.size());
  return r;
}

TEST(ChunkedStream, SmallBodyAndEmptyBodyGoOutInOneWrite) {
  Sink sink;
  Stream* c = nullptr;
  ASSERT_EQ(ChunkedStreamCreate(8192, ProcessHeap(), &sink, &c), 0);
  // These queries answer with a result code, so 0 means yes.
  EXPECT_EQ(StreamCanWrite(c), 0);
  EXPECT_NE(StreamCanRead(c), 0);
  ASSERT_EQ(Write(c, "hello"), 0);
  // The data is held back until close, which lets the size line, data and last chunk leave
  // together.
  EXPECT_TRUE(sink.writes.empty());
  EXPECT_EQ(StreamClose(c, 0), 0);
  ASSERT_EQ(sink.writes.size(), 1u);
  EXPECT_EQ(sink.writes[0], "5\r\nhello\r\n0\r\n\r\n");

  Sink empty;
  ASSERT_EQ(ChunkedStreamCreate(8192, ProcessHeap(), &empty, &c), 0);
  EXPECT_EQ(StreamClose(c, 0), 0);
  ASSERT_EQ(empty.writes.size(), 1u);
  EXPECT_EQ(empty.writes[0], "0\r\n\r\n");
}

// A body that did not complete gets its data out but no last chunk.
TEST(ChunkedStream, AbandonedBodyEndsWithoutTheLastChunk) {
  Sink sink;
  Stream* c = nullptr;
  ASSERT_EQ(ChunkedStreamCreate(8192, ProcessHeap(), &sink, &c), 0);
  ASSERT_EQ(Write(c, "part"), 0);
  ASSERT_EQ(ChunkedStreamAbandon(c), 0);
  EXPECT_EQ(StreamClose(c, 0), 0);
  std::string wire;
  for (const std::string& w : sink.writes) wire += w;
  EXPECT_EQ(wire, "4\r\npart\r\n");
  Sink other;
  // A stream with other operations is refused, not treated as a chunked one.
  EXPECT_EQ(ChunkedStreamAbandon(&other), ErrorInvalidArgument);
}

TEST(ChunkedStream, BodyLargerThanTheBufferIsOneExactChunk) {
  Sink sink;
  Stream* c = nullptr;
  ASSERT_EQ(ChunkedStreamCreate(256, ProcessHeap(), &sink, &c), 0);
  std::string body = Body(300);
  ASSERT_EQ(Write(c, body), 0);
  EXPECT_EQ(StreamClose(c, 0), 0);
  // 300 is 256 + 2 * 16 + 12, hence 12C. The size line precedes the data, so it must already count
  // the bytes that did not fit the buffer.
  EXPECT_EQ(sink.All(), "12C\r\n" + body + "\r\n0\r\n\r\n");
  EXPECT_GE(sink.writes.size(), 2u);
}

// Many write patterns, each must decode back to the bytes written, with every
// inner write no larger than needed and the last chunk exactly once at the end.
TEST(ChunkedStream, WritePatternsRoundTrip) {
  // The sizes sit around the buffer's room, which is 17 less than its size: 239 of 256 and 8175 of
  // 8192 just fit, one byte more does not. Empty writes must emit nothing, as a chunk of size 0
  // would end the body early.
  struct Case {
    uint32_t size;
    std::vector<size_t> writes;
  } cases[] = {
      {32, {1, 1, 1, 14, 15, 16, 100, 3}},
      {256, {239}},
      {256, {239, 1}},
      {256, {240}},
      {256, {10, 300, 10}},
      {256, {100, 1000, 50, 50, 5000}},
      {256, {0, 0, 5, 0}},
      {8192, {8175, 8176, 20000, 1, 70000}},
      {1024, {600, 600, 600, 600}},
  };
  for (const Case& k : cases) {
    Sink sink;
    Stream* c = nullptr;
    ASSERT_EQ(ChunkedStreamCreate(k.size, ProcessHeap(), &sink, &c), 0);
    std::string expected;
    for (size_t n : k.writes) {
      std::string part = Body(n + expected.size()).substr(expected.size());
      ASSERT_EQ(Write(c, part), 0);
      expected += part;
    }
    ASSERT_EQ(StreamClose(c, 0), 0);
    std::string decoded;
    EXPECT_TRUE(Dechunk(sink.All(), &decoded)) << "size " << k.size;
    EXPECT_EQ(decoded, expected) << "size " << k.size;
    for (const auto& w : sink.writes) EXPECT_FALSE(w.empty());
  }
}

// Random buffer sizes, write sizes and flushes (fixed seed, reproducible).
TEST(ChunkedStream, RandomWritesRoundTrip) {
  std::mt19937 random(1234);
  for (int round = 0; round < 300; round++) {
    uint32_t size = ChunkedStreamMinimumSize + random() % 600;
    Sink sink;
    Stream* c = nullptr;
    ASSERT_EQ(ChunkedStreamCreate(size, ProcessHeap(), &sink, &c), 0);
    std::string expected;
    int writes = 1 + random() % 12;
    for (int i = 0; i < writes; i++) {
      // About one write in four may reach nearly four times the buffer size; the others stay below
      // half of it, so that several gather in the buffer.
      size_t n = random() % 4 == 0 ? random() % (4 * size) : random() % (size / 2);
      std::string part = Body(n + expected.size()).substr(expected.size());
      ASSERT_EQ(Write(c, part), 0);
      expected += part;
      // Flushes cut chunks at arbitrary points and can also hit an empty buffer, which must not
      // produce a zero-size chunk.
      if (random() % 5 == 0) ASSERT_EQ(StreamFlush(c, 0), 0);
    }
    ASSERT_EQ(StreamClose(c, 0), 0);
    std::string decoded;
    ASSERT_TRUE(Dechunk(sink.All(), &decoded)) << "round " << round;
    ASSERT_EQ(decoded, expected) << "round " << round;
  }
}

TEST(ChunkedStream, FlushEmitsTheDataAndFlushesTheInnerUnlessBit0) {
  Sink sink;
  Stream* c = nullptr;
  ASSERT_EQ(ChunkedStreamCreate(256, ProcessHeap(), &sink, &c), 0);
  ASSERT_EQ(Write(c, "abc"), 0);
  EXPECT_EQ(StreamFlush(c, StreamFlushThisOnly), 0);
  EXPECT_EQ(sink.All(), "3\r\nabc\r\n");
  EXPECT_EQ(sink.flushes, 0);
  // The small end of a written-through chunk waits in the buffer; a flush sends it.
  std::string body = Body(300);
  ASSERT_EQ(Write(c, body), 0);
  EXPECT_EQ(StreamFlush(c, 0), 0);
  EXPECT_EQ(sink.flushes, 1);
  EXPECT_EQ(sink.All(), "3\r\nabc\r\n12C\r\n" + body + "\r\n");
  EXPECT_EQ(StreamClose(c, 0), 0);
  // After a flush nothing is pending, so close adds only the last chunk.
  EXPECT_EQ(sink.All(), "3\r\nabc\r\n12C\r\n" + body + "\r\n0\r\n\r\n");
}

// A failed emission keeps the data, so a retry after the inner stream
// recovers loses nothing; a failed final write is reported by Close.
TEST(ChunkedStream, FailuresAreReportedAndNothingIsLost) {
  Sink sink;
  Stream* c = nullptr;
  ASSERT_EQ(ChunkedStreamCreate(64, ProcessHeap(), &sink, &c), 0);  // room 47
  // Uses 40 of the 47 bytes of room, so the next ten cannot all be buffered and force an emission.
  ASSERT_EQ(Write(c, Body(40)), 0);
  sink.failFrom = 0;
  EXPECT_EQ(Write(c, "0123456789"), ErrorConnectionReset);  // top-up emission fails
  EXPECT_EQ(StreamFlush(c, 0), ErrorConnectionReset);
  sink.failFrom = -1;
  ASSERT_EQ(Write(c, "0123456789"), 0);
  // Refuses the very next inner write, which is the one close makes.
  sink.failFrom = static_cast<int>(sink.writes.size());
  EXPECT_EQ(StreamClose(c, 0), ErrorConnectionReset);  // and the writer is freed (ASan checks)
  sink.failFrom = -1;
  std::string decoded;
  EXPECT_FALSE(Dechunk(sink.All(), &decoded));  // the body was not completed

  Sink ok;
  ASSERT_EQ(ChunkedStreamCreate(64, ProcessHeap(), &ok, &c), 0);
  ASSERT_EQ(Write(c, Body(40)), 0);
  ok.failFrom = 0;
  EXPECT_EQ(Write(c, "0123456789"), ErrorConnectionReset);
  ok.failFrom = -1;
  // The same ten bytes are passed again in full. The decoded body holds them once, so the failed
  // write must have kept none of them.
  ASSERT_EQ(Write(c, "0123456789"), 0);
  EXPECT_EQ(StreamClose(c, 0), 0);
  EXPECT_TRUE(Dechunk(ok.All(), &decoded));
  EXPECT_EQ(decoded, Body(40) + "0123456789");
}

TEST(ChunkedStream, CreateChecksItsArguments) {
  Sink sink;
  // Starts as a non-null value to show that a failed create clears the output.
  Stream* c = reinterpret_cast<Stream*>(1);
  EXPECT_EQ(ChunkedStreamCreate(ChunkedStreamMinimumSize - 1, ProcessHeap(), &sink, &c), ErrorInvalidArgument);
  EXPECT_EQ(c, nullptr);
  EXPECT_EQ(ChunkedStreamCreate(256, ProcessHeap(), nullptr, &c), ErrorInvalidArgument);
}

}  // namespace
