/*
 * Runs the deflate, gzip and bzip2 filters over in-memory inner streams and checks them against
 * the system's own encoders and decoders. Compress pushes data through a filter into a sink, and
 * Decompress pulls it back until a read returns non-zero, where 1 means the end of the data and
 * other codes an error. Most tests loop over kKinds, so one body covers the three formats. The
 * compressed data is complete only after a close or a finishing flush, so the sink is compared
 * after one of these.
 */
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <string>

#include "base/streams/compressstream.h"
#include "streamtestutil.h"

namespace {

enum Kind { KindDeflate, KindGzip, KindBzip2 };

struct KindInfo {
  Kind kind;
  const char* name;
  const char* decodeCommand;  // the system's decoder of this format
  const char* encodeCommand;
};

// The deflate entry must stay first: BadInputFails takes its zlib encoder from index 0. Its
// commands use Python's zlib module, so "deflate" here means data in the zlib wrapper, not a raw
// deflate stream.
const KindInfo kKinds[] = {
    {KindDeflate, "deflate", "python3 -c 'import sys,zlib; sys.stdout.buffer.write(zlib.decompress(sys.stdin.buffer.read()))'",
     "python3 -c 'import sys,zlib; sys.stdout.buffer.write(zlib.compress(sys.stdin.buffer.read()))'"},
    {KindGzip, "gzip", "gzip -d -c", "gzip -c"},
    {KindBzip2, "bzip2", "bzip2 -d -c", "bzip2 -c"},
};

ResultCode Create(Kind kind, Stream* inner, uint32_t owns, Stream** out) {
  switch (kind) {
    case KindDeflate: return DeflateStreamCreate(ProcessHeap(), inner, owns, out);
    case KindGzip: return GzipStreamCreate(ProcessHeap(), inner, owns, out);
    default: return Bzip2StreamCreate(ProcessHeap(), inner, owns, out);
  }
}

// Text runs (compressible) mixed with random bytes, so blocks of every kind occur.
std::string TestData(size_t size, unsigned seed) {
  // A fixed seed makes the bytes repeatable, so a failure can be reproduced and a test may call
  // this twice with the same arguments and compare the results.
  std::mt19937 rng(seed);
  std::string s;
  s.reserve(size);
  while (s.size() < size) {
    if (rng() % 3 == 0) {
      for (int i = 0; i < 200 && s.size() < size; i++) s += static_cast<char>(rng());
    } else {
      s += "line " + std::to_string(rng() % 1000) + " of some text that repeats\n";
    }
  }
  // The last text line may overshoot, so the string is cut back. For size 1 the loop appends one
  // whole piece at most and a single byte survives; for size 0 it appends nothing.
  s.resize(size);
  return s;
}

// Compresses data through our filter in writes of varying sizes, then closes it.
std::string Compress(Kind kind, const std::string& data, unsigned seed) {
  FakeStream sink;
  Stream* f = nullptr;
  EXPECT_EQ(Create(kind, &sink, 0, &f), 0);
  std::mt19937 rng(seed);
  size_t at = 0;
  uint32_t written = 0;
  // One Write even for empty data: it starts the compressed stream.
  EXPECT_EQ(StreamWrite(f, data.data(), 0, &written), 0);
  while (at < data.size()) {
    // Writes are 1 to 20000 bytes, capped by what is left, so their borders fall at places
    // unrelated to the structure of the data.
    size_t n = std::min<size_t>(data.size() - at, 1 + rng() % 20000);
    EXPECT_EQ(StreamWrite(f, data.data() + at, static_cast<uint32_t>(n), &written), 0);
    EXPECT_EQ(written, n);
    at += n;
  }
  // Closing writes the end of the compressed stream, so sink.data must not be taken before this.
  // The sink lives on the stack and is not owned, which keeps it readable afterwards.
  EXPECT_EQ(StreamClose(f, 0), 0);
  EXPECT_EQ(sink.closes, 0);  // not owned
  return sink.data;
}

// Decompresses through our filter with reads of varying sizes from an inner
// stream that hands out small pieces; result: the last Read's result.
std::string Decompress(Kind kind, const std::string& compressed, unsigned seed, ResultCode* result) {
  FakeStream source(compressed);
  source.maxRead = 1000 + seed % 5000;
  Stream* f = nullptr;
  EXPECT_EQ(Create(kind, &source, 0, &f), 0);
  std::mt19937 rng(seed);
  std::string out;
  // Must hold the largest request made below, 65536 bytes.
  std::vector<char> buffer(70000);
  for (;;) {
    uint32_t want = 1 + rng() % 65536, got = 0;
    ResultCode r = StreamRead(f, buffer.data(), want, &got);
    // Appended before the result is looked at, so bytes delivered together with an end or an error
    // are kept too.
    out.append(buffer.data(), got);
    if (r != 0) {
      *result = r;
      break;
    }
    // At least one byte was asked for, so success with nothing read would leave a caller looping
    // without progress.
    EXPECT_GT(got, 0u) << "a successful read handed out nothing";
  }
  EXPECT_EQ(StreamClose(f, 0), 0);
  return out;
}

TEST(CompressStream, RoundTripsWithTheSystemToolsAtEverySize) {
  // Covers empty and tiny inputs, both sides of 8192, and 3145745 bytes, which takes hundreds of
  // writes in Compress.
  const size_t sizes[] = {0, 1, 3, 8191, 8192, 8193, 100000, 3 * 1024 * 1024 + 17};
  for (const KindInfo& k : kKinds) {
    for (size_t size : sizes) {
      SCOPED_TRACE(std::string(k.name) + " " + std::to_string(size));
      std::string data = TestData(size, static_cast<unsigned>(size));
      std::string ours = Compress(k.kind, data, 7);
      int status = -1;
      std::string decoded = RunTool(k.decodeCommand, ours, &status);
      EXPECT_EQ(status, 0);
      // Compared with == inside EXPECT_TRUE so that a mismatch does not print megabytes of binary
      // data.
      EXPECT_TRUE(decoded == data) << "system decoder disagrees, " << decoded.size() << " bytes";

      ResultCode r = 0;
      EXPECT_TRUE(Decompress(k.kind, ours, 3, &r) == data);
      EXPECT_EQ(r, 1);

      std::string theirs = RunTool(k.encodeCommand, data, &status);
      // Stops the test here, because decoding the output of a failed tool would only add
      // misleading failures.
      ASSERT_EQ(status, 0);
      EXPECT_TRUE(Decompress(k.kind, theirs, 11, &r) == data) << "ours cannot read the system's output";
      EXPECT_EQ(r, 1);
    }
  }
}

TEST(CompressStream, ConcatenatedStreamsReadAsOneText) {
  for (const KindInfo& k : kKinds) {
    SCOPED_TRACE(k.name);
    // The second member holds no bytes at all, so the filter has to step over an empty stream and
    // go on to the next instead of taking it for the end. System and own output are mixed on
    // purpose.
    std::string joined = RunTool(k.encodeCommand, "hello ") + RunTool(k.encodeCommand, "") +
                         Compress(k.kind, "world", 1) + RunTool(k.encodeCommand, TestData(50000, 5));
    ResultCode r = 0;
    EXPECT_TRUE(Decompress(k.kind, joined, 2, &r) == "hello world" + TestData(50000, 5));
    EXPECT_EQ(r, 1);
  }
}

TEST(CompressStream, EmptyInnerEndsAtOnce) {
  for (const KindInfo& k : kKinds) {
    FakeStream empty;
    Stream* f = nullptr;
    ASSERT_EQ(Create(k.kind, &empty, 0, &f), 0);
    char b[16];
    // Preset to a value that cannot be right, so a read that leaves the count untouched is
    // noticed.
    uint32_t got = 99;
    EXPECT_EQ(StreamRead(f, b, sizeof b, &got), 1) << k.name;
    EXPECT_EQ(got, 0u);
    EXPECT_EQ(StreamClose(f, 0), 0);
  }
}

TEST(CompressStream, BadInputFails) {
  std::string zlibData = RunTool(kKinds[0].encodeCommand, TestData(100000, 9));
  std::string gzipData = RunTool("gzip -c", TestData(100000, 9));
  std::string bzipData = RunTool("bzip2 -c", TestData(100000, 9));
  // The gzip trailer is a checksum followed by a four-byte length. Cutting the last 4 bytes leaves
  // the compressed data and the checksum whole, so that case fails only if the trailer is read to
  // its end.
  struct Case {
    Kind kind;
    std::string input;
    const char* what;
  } cases[] = {
      {KindGzip, zlibData, "zlib data through gzip"},
      {KindDeflate, "plain text is not compressed", "text through deflate"},
      {KindBzip2, "plain text is not compressed", "text through bzip2"},
      {KindDeflate, zlibData.substr(0, zlibData.size() / 2), "truncated zlib"},
      {KindGzip, gzipData.substr(0, gzipData.size() - 4), "gzip without its length"},
      {KindBzip2, bzipData.substr(0, bzipData.size() / 2), "truncated bzip2"},
  };
  for (const Case& c : cases) {
    ResultCode r = 0;
    // The returned text is ignored: truncated input may yield good bytes before the failure, and
    // only the final result counts.
    Decompress(c.kind, c.input, 1, &r);
    EXPECT_EQ(r, ErrorFailure) << c.what;
  }
}

TEST(CompressStream, OutputWaitsForCloseOrFinish) {
  for (const KindInfo& k : kKinds) {
    SCOPED_TRACE(k.name);
    FakeStream sink;
    Stream* f = nullptr;
    ASSERT_EQ(Create(k.kind, &sink, 0, &f), 0);
    uint32_t written = 0;
    ASSERT_EQ(StreamWrite(f, "abc", 3, &written), 0);
    EXPECT_EQ(written, 3u);
    EXPECT_EQ(sink.data, "");  // still in the work buffer
    ASSERT_EQ(StreamFlush(f, CompressFlushFinish), 0);
    EXPECT_EQ(sink.flushes, 0);  // finishing does not flush the inner stream
    std::string first = sink.data;
    EXPECT_EQ(RunTool(k.decodeCommand, first), "abc");
    // The next Write starts a new compressed stream.
    ASSERT_EQ(StreamWrite(f, "def", 3, &written), 0);
    ASSERT_EQ(StreamClose(f, 0), 0);
    // The close added a second complete stream behind the first, and the read below joins both
    // into one text.
    EXPECT_GT(sink.data.size(), first.size());
    ResultCode r = 0;
    EXPECT_EQ(Decompress(k.kind, sink.data, 1, &r), "abcdef");
  }
}

TEST(CompressStream, SyncFlushPushesDataAndPassesFlushOn) {
  for (const KindInfo& k : kKinds) {
    SCOPED_TRACE(k.name);
    FakeStream sink;
    Stream* f = nullptr;
    ASSERT_EQ(Create(k.kind, &sink, 0, &f), 0);
    uint32_t written = 0;
    ASSERT_EQ(StreamWrite(f, "abc", 3, &written), 0);
    // With this flag the filter hands its pending bytes to the inner stream but does not flush
    // that stream. The flush with flags 0 further down does, which is why the count goes from 0 to
    // 1.
    EXPECT_EQ(StreamFlush(f, StreamFlushThisOnly), 0);
    EXPECT_EQ(sink.flushes, 0);
    EXPECT_NE(sink.data, "");
    EXPECT_EQ(StreamFlush(f, 0), 0);  // a second flush with nothing new is no failure
    EXPECT_EQ(sink.flushes, 1);
    // The Python decoder below is zlib's, so bzip2 is left out. Its argument is the window size:
    // 15 selects the zlib wrapper, and 31, that is 16 + 15, the gzip one. A decompressobj returns
    // what it has so far, where zlib.decompress would reject data without an end.
    if (k.kind != KindBzip2) {
      // What a sync flush pushed decodes without the end of the data.
      std::string part = RunTool(
          std::string("python3 -c 'import sys,zlib; sys.stdout.buffer.write(zlib.decompressobj(") +
              (k.kind == KindGzip ? "31" : "15") + ").decompress(sys.stdin.buffer.read()))'",
          sink.data);
      EXPECT_EQ(part, "abc");
    }
    ASSERT_EQ(StreamWrite(f, "def", 3, &written), 0);
    ASSERT_EQ(StreamClose(f, 0), 0);
    EXPECT_EQ(RunTool(k.decodeCommand, sink.data), "abcdef");
  }
}

TEST(CompressStream, CloseReportsAFailedFinalWriteAndStillFrees) {
  for (const KindInfo& k : kKinds) {
    SCOPED_TRACE(k.name);
    FakeStream sink;
    sink.writeFailure = ErrorConnectionReset;
    Stream* f = nullptr;
    ASSERT_EQ(Create(k.kind, &sink, 1, &f), 0);
    uint32_t written = 0;
    ASSERT_EQ(StreamWrite(f, "abc", 3, &written), 0);  // held in the work buffer
    EXPECT_EQ(StreamClose(f, 5), ErrorConnectionReset);
    EXPECT_EQ(sink.closes, 1);  // owned: closed with the caller's flags even so
    EXPECT_EQ(sink.closeFlags, 5u);
    // The filter is gone (a leak here shows in the sanitizer build).

    FakeStream sink2;
    sink2.writeFailure = ErrorConnectionReset;
    ASSERT_EQ(Create(k.kind, &sink2, 0, &f), 0);
    ASSERT_EQ(StreamWrite(f, "abc", 3, &written), 0);
    EXPECT_EQ(StreamFlush(f, CompressFlushFinish), ErrorConnectionReset);
    // The failed finish has already ended the compressed stream, so the close has no data to write
    // and does not report the error again.
    EXPECT_EQ(StreamClose(f, 0), 0);  // nothing left to finish
    EXPECT_EQ(sink2.closes, 0);
  }
}

TEST(CompressStream, LargeWriteFailsWhenTheInnerStreamFails) {
  FakeStream sink;
  sink.writeFailure = ErrorConnectionReset;
  Stream* f = nullptr;
  ASSERT_EQ(GzipStreamCreate(ProcessHeap(), &sink, 0, &f), 0);
  // A random piece is 200 bytes and a text line about 35, with two lines to each random piece on
  // average. Roughly three quarters of this megabyte therefore cannot be compressed, and the inner
  // write happens during StreamWrite rather than at the close.
  std::string data = TestData(1 << 20, 4);  // random parts outgrow the work buffer
  uint32_t written = 0;
  EXPECT_EQ(StreamWrite(f, data.data(), static_cast<uint32_t>(data.size()), &written), ErrorConnectionReset);
  // Unlike after a failed finishing flush, the stream is still open here, so the close reports the
  // failure as well.
  EXPECT_EQ(StreamClose(f, 0), ErrorConnectionReset);
}

TEST(CompressStream, QueriesAndZeroLengthRead) {
  for (const KindInfo& k : kKinds) {
    std::string compressed = Compress(k.kind, "some text", 1);
    FakeStream source(compressed);
    Stream* f = nullptr;
    ASSERT_EQ(Create(k.kind, &source, 0, &f), 0);
    // These queries answer 0 for yes and 1 for no. Reading and writing are both still possible
    // because the filter has not been used yet.
    EXPECT_EQ(StreamCanRead(f), 0);
    EXPECT_EQ(StreamCanWrite(f), 0);
    EXPECT_EQ(StreamCanSeek(f), 1);
    EXPECT_EQ(StreamSeek(f, 0, 0), ErrorNotImplemented);
    char b[4];
    uint32_t got = 0;
    // Takes 4 of the 9 bytes, so text is still waiting when the zero-length read comes.
    ASSERT_EQ(StreamRead(f, b, 4, &got), 0);
    EXPECT_EQ(std::string(b, got), "some");
    EXPECT_EQ(StreamRead(f, b, 0, &got), 0);  // active decompressor, nothing asked
    EXPECT_EQ(got, 0u);
    EXPECT_EQ(StreamClose(f, 0), 0);
  }
}

}  // namespace
