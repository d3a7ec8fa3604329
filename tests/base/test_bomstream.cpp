/*
 * Reads byte order marks from a stream that holds nothing but the mark of one code page. Each
 * stream is created for a code page, read in small pieces until it returns 1 with no bytes, and
 * closed. An unsupported code page is accepted at creation and reported by the first read.
 */
#include <gtest/gtest.h>

#include <string>

#include "base/streams/bomstream.h"

namespace {

// want may be at most 8, the size of the local buffer. Ten rounds suffice: a four-byte mark in
// one-byte reads takes four reads and a fifth for the end.
std::string ReadAll(Stream* s, uint32_t want) {
  std::string out;
  char b[8];
  for (int guard = 0; guard < 10; guard++) {
    uint32_t got = 0;
    ResultCode r = StreamRead(s, b, want, &got);
    EXPECT_GE(r, 0);
    out.append(b, got);
    if (r == 1) {
      EXPECT_EQ(got, 0u);
      break;
    }
  }
  return out;
}

TEST(ByteOrderMarkStream, MarksOfTheUnicodeCodePages) {
  // The marks of 12000 and 12001 contain zero bytes, so they need an explicit length; a plain
  // literal would stop at the first zero.
  struct {
    uint32_t codePage;
    std::string mark;
  } cases[] = {
      {1200, "\xff\xfe"},
      {1201, "\xfe\xff"},
      {12000, std::string("\xff\xfe\x00\x00", 4)},
      {12001, std::string("\x00\x00\xfe\xff", 4)},
      {65001, "\xef\xbb\xbf"},
  };
  for (auto& c : cases) {
    for (uint32_t want : {1u, 2u, 8u}) {
      Stream* s = nullptr;
      ASSERT_EQ(ByteOrderMarkStreamCreate(ProcessHeap(), c.codePage, &s), 0);
      EXPECT_EQ(ReadAll(s, want), c.mark) << c.codePage << " in reads of " << want;
      EXPECT_EQ(StreamClose(s, 0), 0);
    }
  }
}

TEST(ByteOrderMarkStream, Utf8InTwoByteReads) {
  Stream* s = nullptr;
  ASSERT_EQ(ByteOrderMarkStreamCreate(ProcessHeap(), 65001, &s), 0);
  char b[2];
  uint32_t got = 0;
  ASSERT_EQ(StreamRead(s, b, 2, &got), 0);
  EXPECT_EQ(std::string(b, got), "\xef\xbb");
  // Three bytes in reads of two: this read is short yet still returns 0, and the end is reported
  // by the read after it.
  ASSERT_EQ(StreamRead(s, b, 2, &got), 0);
  EXPECT_EQ(std::string(b, got), "\xbf");
  EXPECT_EQ(StreamRead(s, b, 2, &got), 1);
  EXPECT_EQ(got, 0u);
  EXPECT_EQ(StreamCanRead(s), 0);
  EXPECT_EQ(StreamCanWrite(s), 1);
  EXPECT_EQ(StreamCanSeek(s), 1);
  EXPECT_EQ(StreamClose(s, 0), 0);
}

TEST(ByteOrderMarkStream, CodePageWithoutAMarkFailsOnRead) {
  for (uint32_t cp : {0u, 1252u, 28591u}) {
    Stream* s = nullptr;
    ASSERT_EQ(ByteOrderMarkStreamCreate(ProcessHeap(), cp, &s), 0);
    char b[4];
    // Starting at 7 shows that the failing read itself sets the count to 0.
    uint32_t got = 7;
    EXPECT_EQ(StreamRead(s, b, 4, &got), ErrorUnexpected) << cp;
    EXPECT_EQ(got, 0u);
    EXPECT_EQ(StreamClose(s, 0), 0);
  }
}

}  // namespace
