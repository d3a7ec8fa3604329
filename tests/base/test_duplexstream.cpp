#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "base/streams/duplexstream.h"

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

TEST(DuplexStream, ReadsFromOneWritesToTheOther) {
  FakeStream in("request body"), out;
  out.seekable = false;
  Stream* d = nullptr;
  ASSERT_EQ(DuplexStreamCreate(ProcessHeap(), &in, 0, &out, 0, &d), 0);
  char b[7];
  uint32_t got = 0;
  ASSERT_EQ(StreamRead(d, b, 7, &got), 0);
  EXPECT_EQ(std::string(b, got), "request");
  uint32_t written = 0;
  ASSERT_EQ(StreamWrite(d, "reply", 5, &written), 0);
  EXPECT_EQ(out.data, "reply");
  EXPECT_EQ(in.data, "request body");
  // Position, size and seeking are the read side's; flushing is the write side's.
  uint64_t v = 0;
  ASSERT_EQ(StreamGetPosition(d, &v), 0);
  EXPECT_EQ(v, 7u);
  ASSERT_EQ(StreamGetSize(d, &v), 0);
  EXPECT_EQ(v, 12u);
  EXPECT_EQ(StreamCanSeek(d), 0);
  ASSERT_EQ(StreamSeek(d, 0, StreamSeekBegin), 0);
  EXPECT_EQ(in.position, 0u);
  EXPECT_EQ(StreamFlush(d, 0), 0);
  EXPECT_EQ(out.flushes, 1);
  EXPECT_EQ(in.flushes, 0);
  // The write side has no SetSize: its answer comes back unchanged.
  EXPECT_EQ(StreamSetSize(d, 0), ErrorNotImplemented);
  out.writeFailure = ErrorConnectionReset;
  EXPECT_EQ(StreamWrite(d, "x", 1, &written), ErrorConnectionReset);
  EXPECT_EQ(StreamClose(d, 0), 0);
  EXPECT_EQ(in.closes + out.closes, 0);
}

TEST(DuplexStream, CloseClosesOnlyWhatItOwns) {
  struct {
    uint32_t ownsRead, ownsWrite;
    int readCloses, writeCloses;
  } cases[] = {{0, 0, 0, 0}, {1, 0, 1, 0}, {0, 5, 0, 1}, {2, 1, 1, 1}};
  for (auto& c : cases) {
    FakeStream in, out;
    Stream* d = nullptr;
    ASSERT_EQ(DuplexStreamCreate(ProcessHeap(), &in, c.ownsRead, &out, c.ownsWrite, &d), 0);
    EXPECT_EQ(StreamClose(d, 6), 0);
    EXPECT_EQ(in.closes, c.readCloses);
    EXPECT_EQ(out.closes, c.writeCloses);
    EXPECT_EQ(in.closeFlags, in.closes ? 6u : 0u);
    EXPECT_EQ(out.closeFlags, out.closes ? 6u : 0u);
  }
}

}  // namespace
