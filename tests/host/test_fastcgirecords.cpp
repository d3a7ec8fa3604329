// The FastCGI record codec: headers, lengths, name-value pairs.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "host/cgi/fastcgi.h"

namespace {

// Takes ints so that a table row can mix hex numbers and character literals; each one is narrowed
// to a single byte here.
std::vector<uint8_t> Bytes(std::initializer_list<int> list) {
  std::vector<uint8_t> v;
  for (int b : list) v.push_back(static_cast<uint8_t>(b));
  return v;
}

// The rows sit on both sides of each limit. Up to 127 the length is its own single byte; from 128
// it takes four bytes, big-endian, with the top bit of the first byte set as the marker, so 256
// becomes 80 00 01 00.
TEST(FastCgiLength, EncodesTheShortFormUpTo127AndTheLongFormFrom128) {
  struct Case {
    uint32_t length;
    std::vector<uint8_t> bytes;
  } cases[] = {
      {0, Bytes({0})},
      {127, Bytes({0x7f})},
      {128, Bytes({0x80, 0, 0, 0x80})},
      {256, Bytes({0x80, 0, 1, 0})},
      {0x7fffffff, Bytes({0xff, 0xff, 0xff, 0xff})},
  };
  for (const Case& c : cases) {
    uint8_t out[4] = {};
    uint32_t n = FastCgiLengthEncode(c.length, out);
    // The return value is the number of bytes written, so only that much of the buffer is
    // compared.
    EXPECT_EQ(std::vector<uint8_t>(out, out + n), c.bytes) << c.length;
    uint32_t back = 0, used = 0;
    // Decoding starts from the expected bytes and not from the encoder's output, so a mistake
    // shared by both directions cannot cancel out.
    ASSERT_EQ(FastCgiLengthDecode(c.bytes.data(), c.bytes.size(), &back, &used), ResultOk);
    EXPECT_EQ(back, c.length);
    EXPECT_EQ(used, c.bytes.size());
  }
  // Since the top bit marks the long form, 0x80000000 has no encoding, and the encoder reports
  // this by returning 0.
  uint8_t out[4];
  EXPECT_EQ(FastCgiLengthEncode(0x80000000u, out), 0u) << "32 bits do not fit the 31-bit form";
}

TEST(FastCgiLength, AShortBufferIsRefusedNotOverread) {
  // The first byte announces four bytes but only three are there. The second call passes a size of
  // 0, where not even the first byte may be used.
  uint8_t longForm[] = {0x80, 0x00, 0x01};
  uint32_t length = 0, used = 0;
  EXPECT_EQ(FastCgiLengthDecode(longForm, sizeof longForm, &length, &used), ErrorUnexpected);
  EXPECT_EQ(FastCgiLengthDecode(longForm, 0, &length, &used), ErrorUnexpected);
}

TEST(FastCgiHeader, RoundTripsBigEndianFieldsAndPadsToEight) {
  uint8_t h[8];
  FastCgiHeaderEncode(h, FastCgiStdout, 0x1234, 0xfff0, 0);
  EXPECT_EQ(std::vector<uint8_t>(h, h + 8), Bytes({1, 6, 0x12, 0x34, 0xff, 0xf0, 0, 0}));
  FastCgiHeader d = FastCgiHeaderDecode(h);
  EXPECT_EQ(d.type, FastCgiStdout);
  EXPECT_EQ(d.requestId, 0x1234);
  EXPECT_EQ(d.contentLength, 0xfff0);

  struct {
    uint32_t content;
    uint8_t padding;
  } pads[] = {{0, 0}, {1, 7}, {8, 0}, {13, 3}, {65520, 0}, {65528, 0}, {65535, 1}};
  // Padding carries the content to the next multiple of eight: 13 + 3 = 16, and 65535 + 1 = 65536.
  for (auto p : pads) EXPECT_EQ(FastCgiPadding(p.content), p.padding) << p.content;
}

TEST(FastCgiRecords, EndRequestAndUnknownTypeBodies) {
  uint8_t end[16];
  FastCgiEndRequestEncode(end, 7, 0x8001ffffu, FastCgiProtocolUnknownRole);
  // Eight header bytes come first, with content length 8. The body is the application status in
  // big-endian order, the protocol status 3 and three zero bytes.
  EXPECT_EQ(std::vector<uint8_t>(end, end + 16),
            Bytes({1, 3, 0, 7, 0, 8, 0, 0, 0x80, 0x01, 0xff, 0xff, 3, 0, 0, 0}));
  uint8_t unknown[16];
  FastCgiUnknownTypeEncode(unknown, 9, 42);
  EXPECT_EQ(std::vector<uint8_t>(unknown, unknown + 16), Bytes({1, 11, 0, 9, 0, 8, 0, 0, 42, 0, 0, 0, 0, 0, 0, 0}));
  uint8_t begin[16];
  FastCgiBeginRequestEncode(begin, 1, FastCgiRoleResponder);
  // The role reader takes the body alone, so the eight header bytes are skipped.
  EXPECT_EQ(FastCgiBeginRequestRole(begin + 8), FastCgiRoleResponder);
}

// Reads pairs until the reader stops answering ResultOk and hands that last code back through end:
// ResultFalse for a proper finish, ErrorUnexpected for malformed content. Pairs read before the
// stop are kept.
std::vector<std::pair<std::string, std::string>> Pairs(const std::vector<uint8_t>& content, ResultCode* end) {
  std::vector<std::pair<std::string, std::string>> out;
  size_t offset = 0;
  FastCgiPair p;
  ResultCode r;
  while ((r = FastCgiPairNext(content.data(), content.size(), &offset, &p)) == ResultOk)
    out.emplace_back(std::string(reinterpret_cast<const char*>(p.name), p.nameLength),
                     std::string(reinterpret_cast<const char*>(p.value), p.valueLength));
  *end = r;
  return out;
}

TEST(FastCgiPairs, WellFormedContentGivesEveryPair) {
  std::string longName(128, 'N'), longValue(300, 'v');
  std::vector<uint8_t> content(1024);
  size_t n = 0;
  auto add = [&](const std::string& a, const std::string& b) {
    n += FastCgiPairEncode(content.data() + n, reinterpret_cast<const uint8_t*>(a.data()),
                           static_cast<uint32_t>(a.size()), reinterpret_cast<const uint8_t*>(b.data()),
                           static_cast<uint32_t>(b.size()));
  };
  add("HTTP_HOST", "example");
  add(longName, longValue);
  // An empty name with a value is still a pair; only two zero lengths together end the list.
  add("", "nameless");
  add("EMPTY", "");
  // The four pairs take 18 + 436 + 10 + 7 = 471 bytes. Without the cut the reader would go on into
  // the zero fill of the 1024-byte buffer.
  content.resize(n);
  EXPECT_EQ(content[0], 9) << "a short name takes one length byte";
  ResultCode end;
  auto pairs = Pairs(content, &end);
  EXPECT_EQ(end, ResultFalse);
  ASSERT_EQ(pairs.size(), 4u);
  EXPECT_EQ(pairs[0], std::make_pair(std::string("HTTP_HOST"), std::string("example")));
  EXPECT_EQ(pairs[1], std::make_pair(longName, longValue));
  EXPECT_EQ(pairs[2], std::make_pair(std::string(), std::string("nameless")));
  EXPECT_EQ(pairs[3], std::make_pair(std::string("EMPTY"), std::string()));
}

// Lengths have to be checked together as well as singly. In the row 2, 2, A, B, c three bytes
// follow the lengths: either part fits alone, but the two need four.
TEST(FastCgiPairs, HostileOrMalformedContentIsRefused) {
  struct Case {
    const char* what;
    std::vector<uint8_t> content;
    size_t pairsBeforeEnd;
    ResultCode end;
  } cases[] = {
      {"empty content", {}, 0, ResultFalse},
      {"terminating pair alone", Bytes({0, 0}), 0, ResultFalse},
      {"pair then terminator", Bytes({1, 1, 'A', 'b', 0, 0}), 1, ResultFalse},
      {"bytes after the terminator", Bytes({0, 0, 1, 1, 'A', 'b'}), 0, ErrorUnexpected},
      {"name past the content", Bytes({5, 0, 'A', 'B'}), 0, ErrorUnexpected},
      {"value past the content", Bytes({1, 9, 'A', 'b', 'c'}), 0, ErrorUnexpected},
      {"name and value each fit, together do not", Bytes({2, 2, 'A', 'B', 'c'}), 0, ErrorUnexpected},
      {"huge four-byte length", Bytes({0xff, 0xff, 0xff, 0xff, 0, 'x'}), 0, ErrorUnexpected},
      {"value length cut off", Bytes({1, 0x80, 0}), 0, ErrorUnexpected},
      {"name length only", Bytes({1}), 0, ErrorUnexpected},
      {"second pair broken", Bytes({1, 1, 'A', 'b', 3, 3, 'C'}), 1, ErrorUnexpected},
  };
  for (const Case& c : cases) {
    ResultCode end;
    auto pairs = Pairs(c.content, &end);
    EXPECT_EQ(pairs.size(), c.pairsBeforeEnd) << c.what;
    EXPECT_EQ(end, c.end) << c.what;
  }
}

}  // namespace
