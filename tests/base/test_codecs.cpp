/*
 * Tests Base64 coding, URL escaping and the random byte generator. The Base64 functions write to a
 * buffer of the caller and use one size variable both ways: capacity going in, length written
 * coming out. The URL functions allocate their result on the given heap, so each result is freed
 * here after it has been compared. Tables pin down the exact output and the treatment of malformed
 * input, while random data checks that encoding and decoding undo each other.
 */
#include "base/codecs.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "base/random.h"

namespace {

std::string Encode(const std::string& in) {
  // Four characters for each full group of three bytes, plus 8 that cover a last partial group
  // with room to spare.
  std::string out(in.size() / 3 * 4 + 8, '\0');
  size_t n = out.size();
  EXPECT_EQ(0, Base64Encode(in.data(), &n, in.size(), &out[0]));
  out.resize(n);
  return out;
}

// A failing decode can be expected too; the result is then cut to the length the call reported.
std::string Decode(const std::string& in, ResultCode expect = 0) {
  std::string out(in.size() + 8, '\0');
  size_t n = out.size();
  EXPECT_EQ(expect, Base64Decode(in.size(), in.data(), &out[0], &n)) << in;
  out.resize(n);
  return out;
}

TEST(Base64, Table) {
  struct {
    std::string plain, encoded;
  } cases[] = {{"abc", "YWJj"}, {"ab", "YWI="}, {"a", "YQ=="}, {"", ""},
               {std::string("\xff\xfe\x00\x01", 4), "//4AAQ=="}, {"hello world", "aGVsbG8gd29ybGQ="}};
  for (const auto& c : cases) {
    EXPECT_EQ(c.encoded, Encode(c.plain));
    EXPECT_EQ(c.plain, Decode(c.encoded));
  }
}

// Only full groups of four characters yield bytes, so "YWJjZA" gives "abc" and its last two
// characters are lost.
TEST(Base64, DecodeEdgeCases) {
  struct {
    const char* encoded;
    std::string plain;
  } cases[] = {
      {"YW Jj\r\n", "abc"},        // blanks and line breaks are skipped
      {"YWJjZA", "abc"},           // an unpadded tail is dropped
      {"YWI=YWJj", "ab"},          // the first '=' ends the data
      {"Y===", ""},                // one character carries no byte
      {"*Y*W*J*j*", "abc"},        // any other character is skipped
      {"YQ", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(c.plain, Decode(c.encoded)) << c.encoded;
}

TEST(Base64, OutputTooSmall) {
  char out[16];
  // "abcd" needs 8 characters. With room for 7 only the first group of 4 goes out, and n reports
  // that.
  size_t n = 7;
  EXPECT_EQ(ErrorOutputTooSmall, Base64Encode("abcd", &n, 4, out));
  EXPECT_EQ(4u, n);  // the first group was written
  EXPECT_EQ("YWJj", std::string(out, 4));
  // The first group decodes to 3 bytes, so with room for 2 nothing is written.
  n = 2;
  EXPECT_EQ(ErrorOutputTooSmall, Base64Decode(8, "YWJjZGVm", out, &n));
  EXPECT_EQ(0u, n);
  // The text holds 5 bytes: the first 3 fit into 4, but the 2 of the last group do not and are
  // left out as a whole.
  n = 4;
  EXPECT_EQ(ErrorOutputTooSmall, Base64Decode(8, "YWJjZGU=", out, &n));
  EXPECT_EQ(3u, n);
  n = 5;
  EXPECT_EQ(0, Base64Decode(8, "YWJjZGU=", out, &n));
  EXPECT_EQ("abcde", std::string(out, n));
}

TEST(Base64, RandomRoundTrip) {
  std::mt19937 rng(5);
  for (int i = 0; i < 200; i++) {
    std::string data(rng() % 100, '\0');
    for (char& c : data) c = static_cast<char>(rng());
    EXPECT_EQ(data, Decode(Encode(data)));
  }
}

std::u16string EncodeUrl(const std::u16string& in) {
  char16_t* out = nullptr;
  EXPECT_EQ(0, UrlEncodeW(static_cast<ptrdiff_t>(in.size()), ProcessHeap(), in.data(), &out));
  // Reads up to the terminator, which loses nothing because a zero in the input is written as %00.
  std::u16string s = out;
  MemoryFree(ProcessHeap(), 0, out);
  return s;
}

TEST(Url, EncodeTable) {
  // Characters are turned into UTF-8 first and each byte outside the plain set is then escaped:
  // U+20AC becomes E2 82 AC, and the surrogate pair of U+1F600 is joined into one four-byte
  // sequence.
  struct {
    std::u16string in, out;
  } cases[] = {
      {u"a b/\u00e9", u"a%20b/%C3%A9"},
      {u"\u20ac", u"%E2%82%AC"},
      {u"\U0001F600", u"%F0%9F%98%80"},
      {u"-_.~/?,:@&=+$#azAZ09", u"-_.~/?,:@&=+$#azAZ09"},
      {u"%\"<>\\'*!()", u"%25%22%3C%3E%5C%27%2A%21%28%29"},
      {std::u16string(u"a\0b", 3), u"a%00b"},
      {u"\xd800x", u"%EF%BF%BDx"},  // a lone surrogate becomes U+FFFD
      {u"\xdc00", u"%EF%BF%BD"},
      {u"", u""},
  };
  for (const auto& c : cases) EXPECT_EQ(c.out, EncodeUrl(c.in));
  char16_t* out = nullptr;
  // A length of -1 means that the text ends at its terminator.
  ASSERT_EQ(0, UrlEncodeW(-1, ProcessHeap(), u"x y", &out));
  EXPECT_EQ(u"x%20y", std::u16string(out));
  MemoryFree(ProcessHeap(), 0, out);
}

TEST(Url, DecodeTable) {
  struct {
    std::string in, out;
  } cases[] = {
      {"a+b%41%zz%", "a bA%zz%"},
      {"%4", "%4"},         // one digit is not an escape, even at the end
      {"%4g%g4", "%4g%g4"},
      {"%e9%C3%a9", "\xe9\xc3\xa9"},
      {"%00x", std::string("\0x", 2)},
      {"100%", "100%"},
      {"", ""},
  };
  for (const auto& c : cases) {
    char* out = nullptr;
    ASSERT_EQ(0, UrlDecode(static_cast<ptrdiff_t>(c.in.size()), ProcessHeap(), c.in.data(), &out));
    // UrlDecode reports no length, and %00 puts a zero inside the text. The expected length is
    // therefore used, and the terminator is checked right behind it.
    EXPECT_EQ(c.out, std::string(out, c.out.size())) << c.in;
    EXPECT_EQ(0, out[c.out.size()]);
    MemoryFree(ProcessHeap(), 0, out);
  }
  // The length bounds the text: an escape cut by it is not decoded.
  char* out = nullptr;
  ASSERT_EQ(0, UrlDecode(2, ProcessHeap(), "%41", &out));
  EXPECT_STREQ("%4", out);
  MemoryFree(ProcessHeap(), 0, out);
}

TEST(Random, FillsBuffers) {
  std::vector<uint8_t> a(100000, 0), b(100000, 0);
  ASSERT_EQ(0, RandomGenerate(a.data(), a.size()));  // larger than one getrandom call returns
  ASSERT_EQ(0, RandomGenerate(b.data(), b.size()));
  EXPECT_NE(a, b);
  // Every byte value turns up: the whole buffer was filled, not a prefix.
  std::vector<int> seen(256, 0);
  for (uint8_t v : a) seen[v]++;
  // 100000 bytes give each of the 256 values about 390 hits, so a missing one is no accident.
  for (int v = 0; v < 256; v++) EXPECT_GT(seen[v], 0) << v;
  size_t zerosAtEnd = 0;
  // Visits the last 64 bytes. The buffer began as zeros, so an unfilled tail would count 64, while
  // random bytes average a quarter of one.
  for (size_t i = a.size(); i-- > a.size() - 64;) zerosAtEnd += a[i] == 0;
  EXPECT_LT(zerosAtEnd, 8u);
  EXPECT_EQ(0, RandomGenerate(nullptr, 0));
}

}  // namespace
