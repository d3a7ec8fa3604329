/*
 * Checks a stream that converts text between encodings, both when it is read from and when it is
 * written to. Random text is encoded by the system's iconv program, pushed through the stream in
 * uneven pieces, and compared with what that program makes of the same bytes. The remaining tests
 * use short literal inputs for split characters, unconvertible units, leading marks, the locale
 * and error results. Sources are either a chunking stream or a memory stream, and each has to
 * outlive the converting stream placed over it unless ownership is handed over by flag.
 */
#include "base/streams/textconvertstream.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <unistd.h>

#include "base/codepage.h"
#include "base/streams/memorystream.h"

namespace {

std::string B(const char* s, size_t n) { return std::string(s, n); }
// The length comes from the literal's array size less its terminator, so embedded zero bytes
// survive: BYTES("h\0i\0") gives 4 bytes. It needs a literal, because sizeof on a pointer would
// measure the pointer.
#define BYTES(lit) B(lit, sizeof(lit) - 1)

// A source that hands its bytes out in chunks of random size, ending either
// with a separate empty read or together with the last bytes.
struct ChunkStream : Stream {
  std::string data;
  size_t pos;
  // Borrowed from the test, which also draws its read sizes from it. It must stay alive as long as
  // the stream is read.
  std::mt19937* rng;
  // Upper limit of one chunk. It is used as a modulus, so it must not be zero.
  uint32_t maxChunk;
  bool endWithLast;
  int reads;
};

ResultCode ChunkRead(Stream* s, void* buffer, uint32_t length, uint32_t* read) {
  auto* c = static_cast<ChunkStream*>(s);
  c->reads++;
  size_t left = c->data.size() - c->pos;
  // The smallest of three limits wins: with 3 bytes left, 100 asked for and a random chunk of 7,
  // the read gives 3. For a nonzero length, n is 0 only once the data is used up.
  uint32_t n = static_cast<uint32_t>(std::min<size_t>({left, length, 1 + (*c->rng)() % c->maxChunk}));
  memcpy(buffer, c->data.data() + c->pos, n);
  c->pos += n;
  *read = n;
  if (n == 0) return 1;
  // Result 1 means the end. With endWithLast it arrives together with valid bytes, so a reader
  // must take the bytes before acting on the result.
  return c->endWithLast && c->pos == c->data.size() ? 1 : 0;
}

const StreamOps kChunkOps = {ChunkRead};

struct TempDir {
  std::string path;
  TempDir() {
    // mkdtemp rewrites the X's in place, so the template must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/zorvo-tc-XXXXXX";
    path = mkdtemp(tmpl);
  }
  ~TempDir() { std::system(("rm -rf '" + path + "'").c_str()); }
};

// The reference: the system's iconv(1), -c dropping what it cannot convert.
std::string SystemIconv(const std::string& from, const std::string& to, const std::string& bytes) {
  // Static, so one directory serves the whole run and is removed at program exit. Its two files
  // are overwritten on each call.
  static TempDir dir;
  std::string in = dir.path + "/in", out = dir.path + "/out";
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file before the command reads it.
  std::ofstream(in, std::ios::binary) << bytes;
  // The exit status is ignored, since iconv may report failure for dropped characters even though
  // its output is what the tests want.
  std::string cmd = "iconv -c -f " + from + " -t " + to + " < " + in + " > " + out + " 2>/dev/null";
  (void)std::system(cmd.c_str());
  std::ifstream f(out, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Random text as code points, encoded by the system's iconv into `from`.
std::string RandomText(std::mt19937& rng, const std::string& from, size_t chars) {
  std::string utf32;
  for (size_t i = 0; i < chars; i++) {
    uint32_t cp;
    switch (rng() % 5) {
      case 0: cp = 0x20 + rng() % 0x5f; break;
      case 1: cp = 0xa0 + rng() % 0x60; break;
      // Ends at 0xd7ff, just below the surrogates, which are not characters on their own.
      case 2: cp = 0x100 + rng() % 0xd700; break;
      // Starts after the surrogates and ends at 0xfffd, leaving out the noncharacters 0xfffe and
      // 0xffff.
      case 3: cp = 0xe000 + rng() % 0x1ffe; break;
      default: cp = 0x10000 + rng() % 0xfffff; break;
    }
    // Lowest byte first, as UTF-32LE requires: 0x20ac becomes ac 20 00 00.
    for (int k = 0; k < 4; k++) utf32.push_back(static_cast<char>((cp >> (8 * k)) & 0xff));
  }
  return SystemIconv("UTF-32LE", from, utf32);
}

// Reads to the end in requests of 1 to maxRead bytes. maxRead must not exceed the 256 bytes of
// buf.
std::string ReadAll(Stream* s, std::mt19937& rng, uint32_t maxRead) {
  std::string out;
  char buf[256];
  for (int guard = 0; guard < 1000000; guard++) {
    uint32_t want = 1 + rng() % maxRead;
    uint32_t n = 0;
    ResultCode r = StreamRead(s, buf, want, &n);
    EXPECT_GE(r, 0);
    EXPECT_LE(n, want);
    // Appended before the result is looked at, because the final result 1 may come with bytes.
    out.append(buf, n);
    if (r != 0) break;
    EXPECT_GT(n, 0u) << "success with nothing read";
  }
  return out;
}

struct Pair {
  const char* from;
  const char* to;
};

// The pairs mix source units of one, two and four bytes and both byte orders. The ISO-8859 targets
// cannot hold most of the random text, so they also exercise dropping.
const Pair kPairs[] = {
    {"UTF-8", "UTF-16LE"},   {"UTF-16LE", "UTF-8"},    {"UTF-8", "UTF-32BE"}, {"UTF-16BE", "UTF-16LE"},
    {"UTF-32LE", "UTF-8"},   {"UTF-8", "ISO-8859-1"},  {"ISO-8859-1", "UTF-8"}, {"UTF-16LE", "ISO-8859-15"},
};

TEST(TextConvertStream, ReadingAgreesWithIconvOnRandomChunks) {
  for (const Pair& p : kPairs) {
    for (uint32_t seed = 1; seed <= 6; seed++) {
      // One generator drives the text, the chunk sizes and the read sizes, so a failing seed can
      // be repeated exactly.
      std::mt19937 rng(seed);
      std::string source = RandomText(rng, p.from, 200 + rng() % 1500);
      std::string expected = SystemIconv(p.from, p.to, source);
      ChunkStream inner{};
      inner.ops = &kChunkOps;
      inner.heap = ProcessHeap();
      inner.data = source;
      inner.rng = &rng;
      inner.maxChunk = 1 + rng() % 700;
      inner.endWithLast = seed % 2 == 0;
      StreamHolder s;
      ASSERT_EQ(0, TextConvertStreamCreate(ProcessHeap(), p.from, p.to, &inner, 0, s.out()));
      // Seeds 3 and 6 read at most 3 bytes at a time, less than one UTF-32 character, so converted
      // bytes must carry over between reads. Seed 3 ends with a separate empty read and seed 6
      // together with the last bytes.
      std::string got = ReadAll(s.get(), rng, seed % 3 == 0 ? 3 : 200);
      EXPECT_TRUE(got == expected) << p.from << " -> " << p.to << " seed " << seed << ": " << got.size()
                                   << " bytes, expected " << expected.size();
    }
  }
}

TEST(TextConvertStream, WritingAgreesWithIconvOnRandomChunks) {
  for (const Pair& p : kPairs) {
    for (uint32_t seed = 11; seed <= 16; seed++) {
      std::mt19937 rng(seed);
      std::string source = RandomText(rng, p.from, 200 + rng() % 3000);
      std::string expected = SystemIconv(p.from, p.to, source);
      StreamHolder mem;
      ASSERT_EQ(0, MemoryStreamCreate(ProcessHeap(), 0, mem.out()));
      Stream* s = nullptr;
      ASSERT_EQ(0, TextConvertStreamCreate(ProcessHeap(), p.from, p.to, mem.get(), 0, &s));
      size_t pos = 0;
      // Odd seeds write 1 to 5 bytes at a time, which often cuts characters apart; even seeds
      // write up to 2000.
      uint32_t maxWrite = seed % 2 ? 5 : 2000;
      while (pos < source.size()) {
        uint32_t n = static_cast<uint32_t>(std::min<size_t>(1 + rng() % maxWrite, source.size() - pos));
        uint32_t written = 0;
        ASSERT_EQ(0, StreamWrite(s, source.data() + pos, n, &written));
        // The full count is expected even if the piece ends inside a character: bytes held back
        // for later still count as written.
        ASSERT_EQ(n, written);
        pos += n;
      }
      // Closed before the result is examined. The flags were 0, so the memory stream below stays
      // open and readable.
      EXPECT_EQ(0, StreamClose(s, 0));
      MemoryStream* m = MemoryStreamFrom(mem.get());
      std::string got(reinterpret_cast<char*>(m->buffer), m->size);
      EXPECT_TRUE(got == expected) << p.from << " -> " << p.to << " seed " << seed;
    }
  }
}

// Invalid bytes in the source are dropped as the system's iconv -c drops them.
TEST(TextConvertStream, InvalidInputIsDroppedLikeIconv) {
  std::mt19937 rng(99);
  for (int round = 0; round < 10; round++) {
    std::string source = RandomText(rng, "UTF-8", 300);
    for (int k = 0; k < 20; k++) {
      // Invalid bytes, never at the very end (iconv(1) reports a cut tail).
      size_t at = rng() % (source.size() - 1);
      // Even k inserts a continuation byte, 0x80 to 0xbf, and odd k a byte from 0xc0 to 0xff: a
      // random 5 gives 0x85 or 0xc5. An insertion may also split a valid character, which makes
      // its remains invalid too.
      source.insert(at, 1, static_cast<char>(0x80 + rng() % 0x40 + (k % 2 ? 0x40 : 0)));
    }
    source += "end";
    std::string expected = SystemIconv("UTF-8", "UTF-16LE", source);
    ChunkStream inner{};
    inner.ops = &kChunkOps;
    inner.heap = ProcessHeap();
    inner.data = source;
    inner.rng = &rng;
    inner.maxChunk = 1 + rng() % 300;
    StreamHolder s;
    ASSERT_EQ(0, TextConvertStreamCreate(ProcessHeap(), "UTF-8", "UTF-16LE", &inner, 0, s.out()));
    EXPECT_TRUE(ReadAll(s.get(), rng, 100) == expected) << "round " << round;
  }
}

// The fixed seed makes runs repeatable. chunk is only the upper limit of a read, not its exact
// size.
std::string ReadThrough(Stream* s, uint32_t chunk) {
  std::mt19937 rng(1);
  return ReadAll(s, rng, chunk) ;
}

Stream* MemoryOf(const std::string& bytes, StreamHolder& h) {
  EXPECT_EQ(0, MemoryStreamCreate(ProcessHeap(), 0, h.out()));
  EXPECT_EQ(0, StreamWriteAll(h.get(), bytes.data(), static_cast<uint32_t>(bytes.size())));
  // Writing leaves the position at the end, so without this seek the converter would find nothing
  // to read.
  EXPECT_EQ(0, StreamSeek(h.get(), 0, StreamSeekBegin));
  return h.get();
}

TEST(TextConvertStream, OneByteReadsUseOverflow) {
  StreamHolder mem, s;
  ASSERT_EQ(0, TextConvertStreamCreate(ProcessHeap(), "UTF-8", "UTF-16LE", MemoryOf("\xc3\xa9", mem), 0, s.out()));
  unsigned char b = 0;
  uint32_t n = 0;
  // The two source bytes become e9 00 in UTF-16LE. Only one fits the request, so the stream must
  // keep the other for the next read.
  ASSERT_EQ(0, StreamRead(s.get(), &b, 1, &n));
  EXPECT_EQ(1u, n);
  EXPECT_EQ(0xe9, b);
  ASSERT_EQ(0, StreamRead(s.get(), &b, 1, &n));
  EXPECT_EQ(1u, n);
  EXPECT_EQ(0x00, b);
  EXPECT_EQ(1, StreamRead(s.get(), &b, 1, &n));
  EXPECT_EQ(0u, n);
}

TEST(TextConvertStream, CharacterSplitAcrossWrites) {
  StreamHolder mem;
  ASSERT_EQ(0, MemoryStreamCreate(ProcessHeap(), 0, mem.out()));
  StreamHolder s;
  ASSERT_EQ(0, TextConvertStreamCreate(ProcessHeap(), "UTF-8", "UTF-16LE", mem.get(), 0, s.out()));
  uint32_t n = 0;
  ASSERT_EQ(0, StreamWrite(s.get(), "\xc3", 1, &n));
  EXPECT_EQ(1u, n);
  ASSERT_EQ(0, StreamWrite(s.get(), "\xa9", 1, &n));
  // A four-byte character cut 1+3, then one cut 3+1 with more text behind it.
  ASSERT_EQ(0, StreamWrite(s.get(), "\xf0", 1, &n));
  ASSERT_EQ(0, StreamWrite(s.get(), "\x9f\x98\x80", 3, &n));
  ASSERT_EQ(0, StreamWrite(s.get(), "\xe2\x82", 2, &n));
  // The literal is split because a hex escape takes every hex digit after it, and a and b would be
  // swallowed.
  ASSERT_EQ(0, StreamWrite(s.get(), "\xac" "ab", 3, &n));
  // A broken sequence is dropped and the incomplete one after it is held.
  ASSERT_EQ(0, StreamWrite(s.get(), "\xf0\x9f\x98\xf0\x9f\x98", 6, &n));
  EXPECT_EQ(6u, n);
  // This completes the second f0 9f 98 as U+1F600. The first group was broken off by the next f0
  // and leaves no output.
  ASSERT_EQ(0, StreamWrite(s.get(), "\x80", 1, &n));
  // Examined while the converter is still open, so completed characters must already have reached
  // the memory stream.
  MemoryStream* m = MemoryStreamFrom(mem.get());
  std::u16string expected = u"\u00e9\U0001F600\u20acab\U0001F600";
  // The expected text has 8 UTF-16 units, two for each emoji, so 16 bytes. Checking the size first
  // keeps the comparison below within the buffer.
  ASSERT_EQ(expected.size() * 2, m->size);
  EXPECT_EQ(0, memcmp(m->buffer, expected.data(), m->size));
}

// A converter that stops at a character it cannot take skips one whole
// code unit of the source: with two-byte units, skipping one byte would
// shift every later character by half a unit and garble the rest.
TEST(TextConvertStream, UnconvertibleSkipsWholeCodeUnit) {
  // In the first case the euro sign is ac 20. Skipping only ac would pair 20 with the 42 of B and
  // read 0x4220. In the UTF-8 case single bytes are skipped: after e2, the stray 82 and ac are
  // invalid as well and go the same way.
  struct Case {
    const char* to;
    const char* from;
    uint32_t flags;
    std::string source;
    std::string expected;
  } cases[] = {
      {"ISO-8859-1", "UTF-16LE", TextConvertSourceUnit2, BYTES("A\0\xac\x20" "B\0C\0"), "ABC"},
      {"UTF-8", "UTF-16LE", TextConvertSourceUnit2, BYTES("A\0\x00\xdc" "B\0"), "AB"},  // lone low surrogate
      {"UTF-8", "UTF-16BE", TextConvertSourceUnit2, BYTES("\0A\xdc\x00\0B"), "AB"},
      {"ISO-8859-1", "UTF-32LE", TextConvertSourceUnit4, BYTES("A\0\0\0\xac\x20\0\0" "B\0\0\0"), "AB"},
      {"ISO-8859-1", "UTF-8", 0, "A\xe2\x82\xac" "B", "AB"},
  };
  for (const Case& c : cases) {
    iconv_t cd = iconv_open(c.to, c.from);  // no //IGNORE: the stream does the skipping
    ASSERT_NE(reinterpret_cast<iconv_t>(-1), cd);
    StreamHolder mem, s;
    // A ready-made descriptor does not reveal its source encoding, so the flags must give the unit
    // size.
    ASSERT_EQ(0, TextConvertStreamCreateFromHandle(ProcessHeap(), cd, MemoryOf(c.source, mem), c.flags, s.out()));
    EXPECT_EQ(c.expected, ReadThrough(s.get(), 64)) << c.from << " -> " << c.to;
    // The stream works with the descriptor, so it has to be gone before the descriptor is closed.
    s.reset();
    iconv_close(cd);  // the descriptor stayed the caller's
  }
  // The stream that opens its own descriptor learns the unit from the name.
  StreamHolder mem, s;
  ASSERT_EQ(0, TextConvertStreamCreate(ProcessHeap(), "UTF-16LE", "ISO-8859-1",
                                       MemoryOf(BYTES("A\0\xac\x20" "B\0"), mem), 0, s.out()));
  EXPECT_EQ("AB", ReadThrough(s.get(), 64));
}

TEST(TextConvertStream, DropsLeadingMarkWhenAsked) {
  struct Case {
    const char* from;
    const char* to;
    std::string source;
    std::string expected;
  } cases[] = {
      {"UTF-8", "UTF-16LE", BYTES("\xef\xbb\xbfhi"), BYTES("h\0i\0")},
      {"UTF-16LE", "UTF-8", BYTES("\xff\xfeh\0"), "h"},
      {"UTF-8", "UTF-8", BYTES("\xef\xbb\xbf" "abc"), "abc"},
      {"UTF-8", "UTF-8", "abcdef", "abcdef"},
      {"UTF-8", "UTF-8", "\xf0\x9f\x98\x80x", "\xf0\x9f\x98\x80x"},  // first character longer than the mark
      {"UTF-8", "UTF-8", "a", "a"},
      {"UTF-8", "UTF-8", "", ""},
      {"UTF-8", "UTF-8", BYTES("a\xef\xbb\xbf"), BYTES("a\xef\xbb\xbf")},  // not leading: kept
      {"UTF-8", "UTF-32LE", BYTES("\xef\xbb\xbfz"), BYTES("z\0\0\0")},
  };
  for (const Case& c : cases) {
    // Chunks of 1 and 2 are smaller than the three-byte UTF-8 mark, so dropping it must not depend
    // on it fitting into one read.
    for (uint32_t chunk : {1u, 2u, 100u}) {
      StreamHolder mem, s;
      ASSERT_EQ(0, TextConvertStreamCreate(ProcessHeap(), c.from, c.to, MemoryOf(c.source, mem),
                                           TextConvertDropLeadingBom, s.out()));
      std::mt19937 rng(chunk);
      std::string got;
      char buf[128];
      for (;;) {
        uint32_t n = 0;
        // Each request is exactly chunk bytes, unlike the random sizes of ReadAll.
        ResultCode r = StreamRead(s.get(), buf, chunk, &n);
        ASSERT_GE(r, 0);
        got.append(buf, n);
        if (r) break;
      }
      EXPECT_EQ(c.expected, got) << c.from << " -> " << c.to << " chunk " << chunk;
    }
  }
  // Without the flag the mark is part of the text.
  StreamHolder mem, s;
  ASSERT_EQ(0, TextConvertStreamCreate(ProcessHeap(), "UTF-8", "UTF-16LE", MemoryOf(BYTES("\xef\xbb\xbfhi"), mem),
                                       0, s.out()));
  EXPECT_EQ(BYTES("\xff\xfeh\0i\0"), ReadThrough(s.get(), 100));
}

TEST(TextConvertStream, LocaleNameUnderCLocale) {
  // Copied into a string, because a later setlocale call may overwrite the text it returned.
  std::string saved = setlocale(LC_CTYPE, nullptr);
  ASSERT_NE(nullptr, setlocale(LC_CTYPE, "C"));
  // Holds characters of two, three and four bytes, so a conversion limited to ASCII would show.
  const std::string utf8 = "gr\xc3\xbc\xc3\x9f \xe2\x82\xac \xf0\x9f\x98\x80";
  StreamHolder mem, s;
  ASSERT_EQ(0, TextConvertStreamCreate(ProcessHeap(), "", "UTF-16LE", MemoryOf(utf8, mem), 0, s.out()));
  std::u16string expected = u"gr\u00fc\u00df \u20ac \U0001F600";
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(expected.data()), expected.size() * 2),
            ReadThrough(s.get(), 7));
  // And back out to the locale code page.
  StreamHolder mem2, s2;
  std::string wide(reinterpret_cast<const char*>(expected.data()), expected.size() * 2);
  ASSERT_EQ(0, TextConvertStreamCreate(ProcessHeap(), "UTF-16LE", "", MemoryOf(wide, mem2), 0, s2.out()));
  EXPECT_EQ(utf8, ReadThrough(s2.get(), 5));
  // The locale belongs to the whole process, and tests run later would otherwise inherit "C".
  setlocale(LC_CTYPE, saved.c_str());
}

// Each of its operations fails with a different error, so the test can tell which inner result
// came through.
struct BrokenStream : Stream {
  int closes;
};
ResultCode BrokenRead(Stream*, void*, uint32_t, uint32_t* n) {
  *n = 0;
  return ErrorConnectionReset;
}
ResultCode BrokenWrite(Stream*, const void*, uint32_t, uint32_t* n) {
  *n = 0;
  return ErrorShutdown;
}
ResultCode BrokenFlush(Stream*, uint32_t) { return ErrorTimeout; }
ResultCode BrokenClose(Stream* s, uint32_t) {
  static_cast<BrokenStream*>(s)->closes++;
  return ErrorNetworkReset;
}

TEST(TextConvertStream, InnerResultsAndSlots) {
  // The functions are matched to operations by position. The null entries are operations this
  // stream does not offer.
  static const StreamOps ops = {BrokenRead, BrokenWrite, nullptr, nullptr, nullptr, nullptr, BrokenFlush,
                                nullptr,    nullptr,     nullptr, BrokenClose};
  BrokenStream inner{};
  inner.ops = &ops;
  inner.heap = ProcessHeap();
  Stream* s = nullptr;
  ASSERT_EQ(0, TextConvertStreamCreate(ProcessHeap(), "UTF-8", "UTF-16LE", &inner, StreamOwnsInner, &s));
  char buf[8];
  uint32_t n = 0;
  EXPECT_EQ(ErrorConnectionReset, StreamRead(s, buf, 8, &n));
  EXPECT_EQ(ErrorShutdown, StreamWrite(s, "abc", 3, &n));
  EXPECT_EQ(ErrorTimeout, StreamFlush(s, 0));
  // With this flag the flush stops at the converter: reaching the inner stream would have returned
  // ErrorTimeout.
  EXPECT_EQ(0, StreamFlush(s, StreamFlushThisOnly));
  EXPECT_EQ(1, StreamCanSeek(s));
  EXPECT_EQ(1, StreamCanRead(s));  // the inner stream has no answer
  EXPECT_EQ(ErrorNotImplemented, StreamSeek(s, 0, StreamSeekBegin));
  // An owning close passes on the inner stream's result. The inner stream lives on the stack, and
  // its close only counts.
  EXPECT_EQ(ErrorNetworkReset, StreamClose(s, 0));
  EXPECT_EQ(1, inner.closes);

  // Not owned: the inner stream stays open.
  ASSERT_EQ(0, TextConvertStreamCreate(ProcessHeap(), "UTF-8", "UTF-16LE", &inner, 0, &s));
  EXPECT_EQ(0, StreamClose(s, 0));
  EXPECT_EQ(1, inner.closes);

  // Before this call s still holds the pointer of the closed stream, so the null check below shows
  // that a failed create clears it.
  EXPECT_EQ(ErrorFailure, TextConvertStreamCreate(ProcessHeap(), "NO-SUCH", "UTF-8", &inner, 0, &s));
  EXPECT_EQ(nullptr, s);
}

}  // namespace
