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

namespace {

// A stream over a std::string that the test owns: Close only counts, reads
// can be cut into small pieces, and writes can be made to fail.
struct FakeStream : Stream {
  std::string data;
  size_t position = 0;
  size_t maxRead = SIZE_MAX;   // largest piece one Read hands out
  ResultCode writeFailure = 0; // non-zero: every Write fails with it
  bool seekable = true;
  int closes = 0;
  uint32_t closeFlags = 0;
  int flushes = 0;
  FakeStream();
  explicit FakeStream(std::string d) : FakeStream() { data = std::move(d); }
};

FakeStream* AsFake(Stream* s) { return static_cast<FakeStream*>(s); }

ResultCode FakeRead(Stream* s, void* buffer, uint32_t length, uint32_t* read) {
  FakeStream* f = AsFake(s);
  size_t n = std::min<size_t>({length, f->maxRead, f->data.size() - std::min(f->position, f->data.size())});
  if (n) memcpy(buffer, f->data.data() + f->position, n);
  f->position += n;
  *read = static_cast<uint32_t>(n);
  return f->position >= f->data.size() ? 1 : 0;
}
ResultCode FakeWrite(Stream* s, const void* buffer, uint32_t length, uint32_t* written) {
  FakeStream* f = AsFake(s);
  *written = 0;
  if (f->writeFailure) return f->writeFailure;
  f->data.append(static_cast<const char*>(buffer), length);
  *written = length;
  return 0;
}
ResultCode FakeSeek(Stream* s, int64_t offset, uint32_t origin) {
  FakeStream* f = AsFake(s);
  int64_t base = origin == 0 ? 0 : origin == 1 ? static_cast<int64_t>(f->position) : static_cast<int64_t>(f->data.size());
  if (origin > 2 || base + offset < 0) return ErrorInvalidArgument;
  f->position = static_cast<size_t>(base + offset);
  return 0;
}
ResultCode FakeGetSize(Stream* s, uint64_t* size) { *size = AsFake(s)->data.size(); return 0; }
ResultCode FakeGetPosition(Stream* s, uint64_t* p) { *p = AsFake(s)->position; return 0; }
ResultCode FakeFlush(Stream* s, uint32_t) { AsFake(s)->flushes++; return 0; }
ResultCode FakeCanSeek(Stream* s) { return AsFake(s)->seekable ? 0 : 1; }
ResultCode FakeClose(Stream* s, uint32_t flags) {
  AsFake(s)->closes++;
  AsFake(s)->closeFlags = flags;
  return 0;
}
const StreamOps kFakeOps = {FakeRead, FakeWrite, FakeSeek, FakeGetSize, FakeGetPosition, nullptr,
                            FakeFlush, StreamSlotZero, StreamSlotZero, FakeCanSeek, FakeClose};
FakeStream::FakeStream() {
  ops = &kFakeOps;
  heap = ProcessHeap();
}
// Runs a shell command of the system's own tools with input on its standard
// input; returns its standard output. Files live in a fresh temp directory.
struct TempDir {
  std::string path;
  TempDir() {
    char tmpl[] = "/tmp/zorvo-filters-XXXXXX";
    path = mkdtemp(tmpl);
  }
  ~TempDir() { std::string cmd = "rm -rf '" + path + "'"; (void)!system(cmd.c_str()); }
};

std::string ReadFileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void WriteFileText(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
}

// status: the command's exit status.
std::string RunTool(const std::string& command, const std::string& input, int* status = nullptr) {
  TempDir dir;
  WriteFileText(dir.path + "/in", input);
  std::string cmd = command + " < '" + dir.path + "/in' > '" + dir.path + "/out'";
  int rc = system(cmd.c_str());
  if (status) *status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  return ReadFileText(dir.path + "/out");
}

// Encodes data written in pieces of `piece` bytes.
std::string Encode(const std::string& data, size_t piece = SIZE_MAX) {
  FakeStream sink;
  Stream* q = nullptr;
  EXPECT_EQ(QuotedPrintableEncodeStreamCreate(ProcessHeap(), &sink, &q), 0);
  for (size_t at = 0; at < data.size(); at += piece) {
    size_t n = std::min(piece, data.size() - at);
    uint32_t written = 0;
    EXPECT_EQ(StreamWrite(q, data.data() + at, static_cast<uint32_t>(n), &written), 0);
    EXPECT_EQ(written, n);
  }
  EXPECT_EQ(StreamClose(q, 0), 0);
  EXPECT_EQ(sink.closes, 0);
  return sink.data;
}

std::string Decode(const std::string& text, size_t piece = SIZE_MAX) {
  FakeStream sink;
  Stream* q = nullptr;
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

std::string RandomBytes(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s;
  for (size_t i = 0; i < n; i++) s += static_cast<char>(rng() % 4 ? 0x20 + rng() % 0x5f : rng());
  return s;
}

void ExpectShortLines(const std::string& encoded) {
  size_t start = 0;
  while (start <= encoded.size()) {
    size_t end = encoded.find("\r\n", start);
    size_t len = (end == std::string::npos ? encoded.size() : end) - start;
    EXPECT_LE(len, 76u) << "line at " << start;
    if (end == std::string::npos) break;
    EXPECT_EQ(encoded[end - 1], '=') << "only soft breaks are made";
    start = end + 2;
  }
}

TEST(QuotedPrintableEncode, Escapes) {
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
  EXPECT_EQ(StreamClose(q, 0), 0);
}

TEST(QuotedPrintableDecode, Cases) {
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
    EXPECT_EQ(Decode(c.in, 2), c.out) << c.in;
  }
}

TEST(QuotedPrintableDecode, ReadsWhatTheReferenceEncoderWrites) {
  std::string data = RandomBytes(5000, 3);
  std::string encoded =
      RunTool("python3 -c 'import sys,quopri; quopri.encode(sys.stdin.buffer, sys.stdout.buffer, quotetabs=True)'", data);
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
  EXPECT_EQ(StreamWrite(q, "1x", 2, &written), ErrorConnectionReset);
  // The tail that Close writes out can fail too, and that is reported.
  FakeStream sink2;
  Stream* q2 = nullptr;
  ASSERT_EQ(QuotedPrintableDecodeStreamCreate(ProcessHeap(), &sink2, 1, &q2), 0);
  ASSERT_EQ(StreamWrite(q2, "=4", 2, &written), 0);
  sink2.writeFailure = ErrorConnectionReset;
  EXPECT_EQ(StreamClose(q2, 3), ErrorConnectionReset);
  EXPECT_EQ(sink2.closes, 1);
  EXPECT_EQ(sink2.closeFlags, 3u);
  EXPECT_EQ(StreamClose(q, 2), 0);
  EXPECT_EQ(sink.closes, 1);
  EXPECT_EQ(sink.data, "ab");
}

}  // namespace
