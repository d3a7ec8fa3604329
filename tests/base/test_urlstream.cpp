/*
 * Checks the URL-encoding stream against known text, both when data is pushed through it and when
 * it is pulled out. EncodeByWrite puts the encoder in front of a sink and EncodeByRead in front of
 * a source, so one table of cases runs through both. The other tests fix the result codes at the
 * end of the data and what the wrapper hands on to its inner stream.
 */
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "base/streams/urlstream.h"
#include "streamtestutil.h"

namespace {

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
    // The bytes are appended before the result is looked at, because the read that returns 1 for
    // the end can still deliver data.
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
  // Letters, digits and four marks make 26 + 26 + 10 + 4 = 66 bytes that stay as they are; the
  // other 190 become three characters, 636 in total.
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
  // An answer of 1 means no. Changing a copy leaves the table that inner started with untouched.
  writeOnlyOps.CanRead = StreamSlotOne;
  inner.ops = &writeOnlyOps;
  Stream* u = nullptr;
  ASSERT_EQ(UrlEncodeStreamCreate(ProcessHeap(), &inner, 1, &u), 0);
  EXPECT_EQ(StreamCanRead(u), 1);
  EXPECT_EQ(StreamCanWrite(u), 0);
  EXPECT_EQ(StreamCanSeek(u), 1);
  EXPECT_EQ(StreamFlush(u, 0), 0);
  EXPECT_EQ(inner.flushes, 1);
  // With this flag the flush stops at u, so the inner count stays at 1.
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
