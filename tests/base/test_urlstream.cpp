#include <gtest/gtest.h>

#include <sys/wait.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "base/streams/urlstream.h"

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

std::string EncodeByWrite(const std::string& data) {
  FakeStream sink;
  Stream* u = nullptr;
  EXPECT_EQ(UrlEncodeStreamCreate(ProcessHeap(), &sink, 0, &u), 0);
  uint32_t written = 0;
  EXPECT_EQ(StreamWrite(u, data.data(), static_cast<uint32_t>(data.size()), &written), 0);
  EXPECT_EQ(written, data.size());
  EXPECT_EQ(StreamClose(u, 0), 0);
  return sink.data;
}

std::string EncodeByRead(const std::string& data, uint32_t want) {
  FakeStream source(data);
  Stream* u = nullptr;
  EXPECT_EQ(UrlEncodeStreamCreate(ProcessHeap(), &source, 0, &u), 0);
  std::string out;
  std::vector<char> buffer(want);
  for (int guard = 0; guard < 100000; guard++) {
    uint32_t got = 0;
    ResultCode r = StreamRead(u, buffer.data(), want, &got);
    EXPECT_GE(r, 0);
    out.append(buffer.data(), got);
    if (r != 0) break;
  }
  EXPECT_EQ(StreamClose(u, 0), 0);
  return out;
}

TEST(UrlEncode, BothDirectionsGiveTheSameText) {
  std::string all;
  for (int i = 0; i < 256; i++) all += static_cast<char>(i);
  std::string reference =
      RunTool("python3 -c 'import sys,urllib.parse; sys.stdout.write(urllib.parse.quote(sys.stdin.buffer.read(), "
              "safe=\"\"))'",
              all);
  ASSERT_EQ(reference.size(), 66 + 190 * 3u);
  struct {
    std::string in, out;
  } cases[] = {
      {"a b/\xc3\xa9", "a%20b%2F%C3%A9"},
      {"AZaz09-._~", "AZaz09-._~"},
      {"", ""},
      {all, reference},
  };
  for (auto& c : cases) {
    EXPECT_EQ(EncodeByWrite(c.in), c.out);
    // Escapes split across Reads come out whole.
    for (uint32_t want : {1u, 2u, 3u, 4u, 100u, 5000u}) EXPECT_EQ(EncodeByRead(c.in, want), c.out) << want;
  }
}

TEST(UrlEncode, ReadEndsWithItsLastBytes) {
  FakeStream source("ab/");
  Stream* u = nullptr;
  ASSERT_EQ(UrlEncodeStreamCreate(ProcessHeap(), &source, 0, &u), 0);
  char b[16];
  uint32_t got = 0;
  EXPECT_EQ(StreamRead(u, b, 4, &got), 0);  // a, b and the first half of %2F
  EXPECT_EQ(std::string(b, got), "ab%2");
  EXPECT_EQ(StreamRead(u, b, sizeof b, &got), 1);
  EXPECT_EQ(std::string(b, got), "F");
  EXPECT_EQ(StreamRead(u, b, sizeof b, &got), 1);
  EXPECT_EQ(got, 0u);
  EXPECT_EQ(StreamClose(u, 0), 0);
}

TEST(UrlEncode, QueriesFlushAndClosePassToTheInnerStream) {
  FakeStream inner;
  StreamOps writeOnlyOps = *inner.ops;
  writeOnlyOps.CanRead = StreamSlotOne;
  inner.ops = &writeOnlyOps;
  Stream* u = nullptr;
  ASSERT_EQ(UrlEncodeStreamCreate(ProcessHeap(), &inner, 1, &u), 0);
  EXPECT_EQ(StreamCanRead(u), 1);
  EXPECT_EQ(StreamCanWrite(u), 0);
  EXPECT_EQ(StreamCanSeek(u), 1);
  EXPECT_EQ(StreamFlush(u, 0), 0);
  EXPECT_EQ(inner.flushes, 1);
  EXPECT_EQ(StreamFlush(u, StreamFlushThisOnly), 0);
  EXPECT_EQ(inner.flushes, 1);
  inner.writeFailure = ErrorConnectionReset;
  uint32_t written = 0;
  EXPECT_EQ(StreamWrite(u, "x y", 3, &written), ErrorConnectionReset);
  EXPECT_EQ(StreamClose(u, 4), 0);
  EXPECT_EQ(inner.closes, 1);
  EXPECT_EQ(inner.closeFlags, 4u);
}

}  // namespace
