// The UTF-16LE to UTF-8 writer must give byte for byte what the general
// converter (the descriptor with its discard suffix) gives, however the text
// is split into writes: the response body goes through one or the other
// depending on the charset, and clients must not see a difference.
#include "base/streams/textconvertstream.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "base/streams/memorystream.h"

namespace {

// Random UTF-16LE bytes rich in the awkward cases: ASCII runs, 2- and
// 3-byte characters, pairs, lone high and low surrogates, U+FEFF/U+FFFF and
// NUL, and (when odd) a trailing half unit.
std::string RandomUtf16(std::mt19937& rng, size_t units, bool odd) {
  std::string out;
  auto put = [&](uint32_t u) {
    out += static_cast<char>(u & 0xff);
    out += static_cast<char>(u >> 8);
  };
  for (size_t i = 0; i < units; i++) {
    switch (rng() % 9) {
      case 0: case 1: case 2: put(0x20 + rng() % 0x5f); break;
      case 3: put(0x80 + rng() % 0x780); break;
      case 4: put(0x800 + rng() % (0xd800 - 0x800)); break;
      case 5: put(0xd800 + rng() % 0x400); put(0xdc00 + rng() % 0x400); break;
      case 6: put(0xd800 + rng() % 0x400); break;
      case 7: put(0xdc00 + rng() % 0x400); break;
      default: {
        static const uint32_t kOdd[] = {0, 0xfeff, 0xfffe, 0xffff, 0xe000, 0xdbff, 0xdc00, 0x7f, 0x80, 0x7ff, 0x800};
        put(kOdd[rng() % (sizeof kOdd / sizeof kOdd[0])]);
      }
    }
  }
  if (odd) out += static_cast<char>(rng());
  return out;
}

// Writes the pieces through the stream made by create and returns what
// reached the inner stream.
template <typename Create>
std::string Through(Create create, const std::vector<std::string>& pieces) {
  StreamHolder mem;
  EXPECT_EQ(0, MemoryStreamCreate(ProcessHeap(), 0, mem.out()));
  Stream* s = nullptr;
  EXPECT_EQ(0, create(mem.get(), &s));
  if (!s) return "<no stream>";
  for (const std::string& p : pieces) {
    uint32_t written = 0;
    EXPECT_EQ(0, StreamWrite(s, p.data(), static_cast<uint32_t>(p.size()), &written));
    EXPECT_EQ(p.size(), written);
  }
  EXPECT_EQ(0, StreamClose(s, 0));
  MemoryStream* m = MemoryStreamFrom(mem.get());
  return std::string(reinterpret_cast<char*>(m->buffer), m->size);
}

std::string General(const std::vector<std::string>& pieces) {
  return Through([](Stream* inner, Stream** s) {
    return TextConvertStreamCreate(ProcessHeap(), "UTF-16LE", "UTF-8", inner, 0, s);
  }, pieces);
}

std::string Fast(const std::vector<std::string>& pieces) {
  return Through([](Stream* inner, Stream** s) {
    return TextConvertStreamCreateUtf16LeToUtf8Writer(ProcessHeap(), inner, 0, s);
  }, pieces);
}

std::string Hex(const std::string& s) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
    out += ' ';
  }
  return out;
}

TEST(Utf8Writer, AgreesWithGeneralConverterOnRandomSplits) {
  for (uint32_t seed = 1; seed <= 60; seed++) {
    std::mt19937 rng(seed);
    std::string text = RandomUtf16(rng, 1 + rng() % (seed % 3 ? 40 : 6000), seed % 4 == 0);
    // Tiny writes split units and pairs at every possible byte; big ones
    // cross the converters' internal buffers.
    uint32_t maxWrite = seed % 3 == 0 ? 9000 : (seed % 2 ? 1 + seed % 4 : 300);
    std::vector<std::string> pieces;
    for (size_t pos = 0; pos < text.size();) {
      size_t n = std::min<size_t>(1 + rng() % maxWrite, text.size() - pos);
      pieces.push_back(text.substr(pos, n));
      pos += n;
    }
    std::string expected = General(pieces);
    std::string got = Fast(pieces);
    ASSERT_EQ(Hex(expected), Hex(got)) << "seed " << seed;
  }
}

TEST(Utf8Writer, EdgeCasesMatchGeneralConverter) {
  struct Case {
    const char* name;
    std::vector<std::string> pieces;
  };
  const Case kCases[] = {
      {"pair split between its halves", {std::string("\x3d\xd8", 2), std::string("\x00\xde", 2)}},
      {"pair split inside a unit", {std::string("\x3d", 1), std::string("\xd8\x00", 2), std::string("\xde", 1)}},
      {"high surrogate before ASCII", {std::string("\x3d\xd8" "A\0", 4)}},
      {"high surrogate twice, then its low", {std::string("\x3d\xd8\x3d\xd8\x00\xde", 6)}},
      {"low surrogate alone", {std::string("A\0\x00\xdc" "B\0", 6)}},
      {"high surrogate left at close", {std::string("A\0\x3d\xd8", 4)}},
      {"half a unit left at close", {std::string("A\0B", 3)}},
      {"byte order mark is text", {std::string("\xff\xfe" "A\0", 4)}},
      {"NUL and the last BMP character", {std::string("\0\0\xff\xff", 4)}},
      {"empty writes between halves", {std::string("\x3d", 1), std::string(), std::string("\xd8", 1), std::string(),
                                        std::string("\x00\xde", 2)}},
  };
  for (const Case& c : kCases) EXPECT_EQ(Hex(General(c.pieces)), Hex(Fast(c.pieces))) << c.name;
  EXPECT_EQ("f0 9f 98 80 ", Hex(Fast({std::string("\x3d\xd8\x00\xde", 4)})));
}

// ASCII written as bytes lands exactly where its UTF-16LE form would have,
// also right after a write that left part of a character held.
TEST(Utf8Writer, AsciiBytesMatchTheirWideForm) {
  struct Case {
    const char* name;
    std::vector<std::pair<bool, std::string>> writes;  // true: ASCII bytes
  };
  const Case kCases[] = {
      {"ASCII alone", {{true, "hello"}}},
      {"between wide writes", {{false, std::string("\xac\x20", 2)}, {true, "x"}, {false, std::string("A\0", 2)}}},
      {"after a held high surrogate", {{false, std::string("\x3d\xd8", 2)}, {true, "ab"}}},
      {"after half a unit", {{false, std::string("A\0B", 3)}, {true, "cd"}}},
      {"long enough to fill the widening buffer twice", {{true, std::string(5000, 'q')}}},
      {"empty", {{true, ""}, {false, std::string("A\0", 2)}}},
  };
  for (const Case& c : kCases) {
    std::vector<std::string> wide;
    for (const auto& w : c.writes) {
      std::string piece;
      if (w.first) {
        for (char ch : w.second) piece += std::string{ch, '\0'};
      } else {
        piece = w.second;
      }
      wide.push_back(piece);
    }
    std::string expected = General(wide);
    StreamHolder mem;
    ASSERT_EQ(0, MemoryStreamCreate(ProcessHeap(), 0, mem.out()));
    Stream* s = nullptr;
    ASSERT_EQ(0, TextConvertStreamCreateUtf16LeToUtf8Writer(ProcessHeap(), mem.get(), 0, &s));
    for (const auto& w : c.writes) {
      if (w.first) {
        EXPECT_EQ(0, TextConvertStreamWriteAscii(s, w.second.data(), static_cast<uint32_t>(w.second.size())));
      } else {
        EXPECT_EQ(0, StreamWriteAll(s, w.second.data(), static_cast<uint32_t>(w.second.size())));
      }
    }
    EXPECT_EQ(0, StreamClose(s, 0));
    MemoryStream* m = MemoryStreamFrom(mem.get());
    EXPECT_EQ(Hex(expected), Hex(std::string(reinterpret_cast<char*>(m->buffer), m->size))) << c.name;
  }
  // Any other stream receives the wide form; non-ASCII text is refused.
  StreamHolder plain;
  ASSERT_EQ(0, MemoryStreamCreate(ProcessHeap(), 0, plain.out()));
  EXPECT_EQ(0, TextConvertStreamWriteAscii(plain.get(), "ok", 2));
  MemoryStream* m = MemoryStreamFrom(plain.get());
  EXPECT_EQ(std::string("o\0k\0", 4), std::string(reinterpret_cast<char*>(m->buffer), m->size));
  EXPECT_EQ(ErrorInvalidArgument, TextConvertStreamWriteAscii(plain.get(), "\xc3\xa9", 2));
  EXPECT_EQ(4u, m->size);
}

// The writer cannot read, reports a failing inner write, and owns the inner
// stream only when told to.
TEST(Utf8Writer, SlotsAndOwnership) {
  Stream* inner = nullptr;
  ASSERT_EQ(0, MemoryStreamCreate(ProcessHeap(), 0, &inner));
  Stream* s = nullptr;
  ASSERT_EQ(0, TextConvertStreamCreateUtf16LeToUtf8Writer(ProcessHeap(), inner, StreamOwnsInner, &s));
  EXPECT_EQ(1, StreamCanRead(s));
  EXPECT_EQ(0, StreamCanWrite(s));
  EXPECT_EQ(0, StreamClose(s, 0));  // closes inner too: ASan would report a leak otherwise

  uint8_t fixed[2];
  StreamHolder small;
  ASSERT_EQ(0, MemoryStreamCreateFixed(ProcessHeap(), fixed, sizeof fixed, small.out()));
  ASSERT_EQ(0, TextConvertStreamCreateUtf16LeToUtf8Writer(ProcessHeap(), small.get(), 0, &s));
  uint32_t written = 99;
  EXPECT_LT(StreamWrite(s, u"\u20ac", 2, &written), 0);  // three bytes into a two-byte buffer
  EXPECT_EQ(0u, written);
  EXPECT_EQ(0, StreamClose(s, 0));
  EXPECT_EQ(ErrorInvalidArgument, TextConvertStreamCreateUtf16LeToUtf8Writer(ProcessHeap(), nullptr, 0, &s));
}

}  // namespace
