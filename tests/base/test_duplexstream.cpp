/*
 * Joins two in-memory streams into one and checks which side each call reaches: reads, position,
 * size and seeking go to the first, writes and flushes to the second. A second test covers
 * ownership, which is set for each side separately and decides what a close passes on.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "base/streams/duplexstream.h"
#include "streamtestutil.h"

namespace {


TEST(DuplexStream, ReadsFromOneWritesToTheOther) {
  FakeStream in("request body"), out;
  // Makes the sides differ, so the seekable answer below can only come from the read side.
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
  // Any non-zero value means owned, as the 5 and the 2 show.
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
    // An owned stream receives the caller's flags unchanged; one that was not closed still has 0.
    EXPECT_EQ(in.closeFlags, in.closes ? 6u : 0u);
    EXPECT_EQ(out.closeFlags, out.closes ? 6u : 0u);
  }
}

}  // namespace
