/*
 * Drives a response writer over a memory stream and compares the bytes that come out: head lines,
 * body framing, charset conversion and compression. A typical test builds a Fixture, sets headers
 * and modes, writes text and ends the response, then cuts the stream's bytes in two with Head and
 * Body. Unchunk and Inflate undo the transfer and content codings so that the body can be compared
 * with the text written. Headers and modes have to be set before the end, because the writer
 * refuses them afterwards.
 */
#include <gtest/gtest.h>
#include <zlib.h>

#include <string>

#include "base/streams/memorystream.h"
#include "host/httpsrvresponse.h"

namespace {

// A writer over a growable memory stream, and the bytes that reached it.
struct Fixture {
  Stream* out = nullptr;
  HttpSrvResponse* w = nullptr;
  Fixture(int sendStatus = 0, const char16_t* protocol = nullptr) {
    EXPECT_EQ(MemoryStreamCreate(ProcessHeap(), 0, &out), 0);
    EXPECT_EQ(HttpSrvResponseCreate(sendStatus, ProcessHeap(), protocol, out, &w), 0);
  }
  // The writer goes before the stream it writes to. It may already be null if the test called
  // Destroy.
  ~Fixture() {
    if (w) HttpSrvResponseDestroy(w);
    StreamClose(out, 0);
  }
  // Lets a test finish with the writer and still read the stream. Clearing w keeps the destructor
  // from destroying it a second time.
  void Destroy() {
    HttpSrvResponseDestroy(w);
    w = nullptr;
  }
  std::string Bytes() {
    uint64_t size = 0;
    StreamGetSize(out, &size);
    std::string s(size, '\0');
    StreamSeek(out, 0, StreamSeekBegin);
    uint32_t got = 0;
    if (size) StreamRead(out, &s[0], static_cast<uint32_t>(size), &got);
    // Reading moved the stream's position, so it is put back at the end; a test may read between
    // two writes, and the next write must append.
    StreamSeek(out, 0, StreamSeekEnd);
    return s;
  }
  // The writer counts bytes, not characters, so two UTF-16 units are passed as 4. A failed
  // assertion here leaves only this helper, not the calling test.
  void Text(const std::u16string& t) {
    ASSERT_EQ(HttpSrvResponseWriteText(w, t.data(), static_cast<uint32_t>(t.size() * 2)), 0);
  }
};

// Both helpers cut after the first blank line, which therefore has to be present; output that
// should be empty is compared through Bytes instead.
std::string Body(const std::string& all) { return all.substr(all.find("\r\n\r\n") + 4); }
std::string Head(const std::string& all) { return all.substr(0, all.find("\r\n\r\n") + 4); }

// The window bits choose the wrapper zlib expects: 15 for a zlib stream, 31 (15 + 16) for gzip.
std::string Inflate(const std::string& data, int windowBits) {
  z_stream z{};
  EXPECT_EQ(inflateInit2(&z, windowBits), Z_OK);
  std::string out;
  char buf[4096];
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  int rc;
  do {
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    rc = inflate(&z, Z_NO_FLUSH);
    out.append(buf, sizeof buf - z.avail_out);
  } while (rc == Z_OK);
  // Input that is cut short leaves the loop with another code than Z_STREAM_END, so a missing
  // trailer fails even if the text is complete.
  EXPECT_EQ(rc, Z_STREAM_END);
  inflateEnd(&z);
  return out;
}

// Faults are appended to the text as markers, so that the caller's comparison fails and shows
// them. For "4\r\npart\r\n0\r\n\r\n" the first size line ends at 1, the data starts at 3 and the
// next size line at 1 + 2 + 4 + 2 = 9.
std::string Unchunk(const std::string& body) {
  std::string out;
  size_t pos = 0;
  for (;;) {
    size_t eol = body.find("\r\n", pos);
    if (eol == std::string::npos) return out + "<bad chunking>";
    size_t n = std::stoul(body.substr(pos, eol - pos), nullptr, 16);
    // The zero chunk must be followed by exactly one blank line and nothing more, so trailing
    // bytes or a second ending are reported.
    if (n == 0) return body.substr(eol) == "\r\n\r\n" ? out : out + "<bad end>";
    out += body.substr(eol + 2, n);
    pos = eol + 2 + n + 2;
  }
}

}  // namespace

TEST(HttpSrvResponse, DefaultHeadAndLength) {
  Fixture f;
  f.Text(u"hello");
  ASSERT_EQ(HttpSrvResponseEnd(f.w), 0);
  EXPECT_EQ(f.Bytes(), "Content-Type: text/html; charset=utf-8\r\nContent-Length: 5\r\n\r\nhello");
}

// With sendStatus 1 the head opens with a status line; with 0 the status travels as a Status
// header. The 302 row gets no Content-Length although two bytes were written. A UTF-8 charset is
// dropped from the JSON type, an empty or absent one on text/plain becomes utf-8, and another
// charset is kept.
TEST(HttpSrvResponse, StatusAndTypeLines) {
  struct Case {
    int sendStatus;
    const char* status;
    const char* type;  // value given to Content-Type, or null
    const char* head;
  } cases[] = {
      {1, nullptr, nullptr, "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: 2\r\n\r\n"},
      {0, "404 Not Found", nullptr, "Status: 404 Not Found\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: 2\r\n\r\n"},
      {0, "302 Found", nullptr, "Status: 302 Found\r\nContent-Type: text/html; charset=utf-8\r\n\r\n"},
      {0, nullptr, "application/json; charset=UTF-8", "Content-Type: application/json\r\nContent-Length: 2\r\n\r\n"},
      {0, nullptr, "text/plain", "Content-Type: text/plain; charset=utf-8\r\nContent-Length: 2\r\n\r\n"},
      {0, nullptr, "text/plain; charset=", "Content-Type: text/plain; charset=utf-8\r\nContent-Length: 2\r\n\r\n"},
      {0, nullptr, "text/plain; charset=iso-8859-1", "Content-Type: text/plain; charset=iso-8859-1\r\nContent-Length: 2\r\n\r\n"},
  };
  for (const auto& c : cases) {
    Fixture f(c.sendStatus);
    if (c.status) {
      ASSERT_EQ(HttpSrvResponseSetHeader(f.w, "Status", c.status, 1), 0);
    }
    if (c.type) {
      ASSERT_EQ(HttpSrvResponseSetHeader(f.w, "Content-Type", c.type, 1), 0);
    }
    f.Text(u"ok");
    ASSERT_EQ(HttpSrvResponseEnd(f.w), 0);
    EXPECT_EQ(Head(f.Bytes()), c.head) << (c.status ? c.status : "") << (c.type ? c.type : "");
  }
}

// Line breaks are taken out and the rest of the value stays, so the text after the break remains
// part of the X-A line. The searches include the preceding line break because the words themselves
// may appear, just not at the start of a line.
TEST(HttpSrvResponse, HeaderValuesCannotBreakTheHead) {
  Fixture f;
  ASSERT_EQ(HttpSrvResponseSetHeader(f.w, "X-A\r\n", "one\r\nSet-Cookie: evil=1", 1), 0);
  ASSERT_EQ(HttpSrvResponseSetHeader(f.w, "Status", "200 OK\r\nX-B: 2", 1), 0);
  ASSERT_EQ(HttpSrvResponseEnd(f.w), 0);
  std::string head = Head(f.Bytes());
  EXPECT_NE(head.find("X-A: oneSet-Cookie: evil=1\r\n"), std::string::npos) << head;
  EXPECT_EQ(head.find("\r\nSet-Cookie"), std::string::npos);
  EXPECT_EQ(head.find("\r\nX-B"), std::string::npos);
}

// The last argument selects adding (0) or replacing (1). Names match without regard to case, and a
// replacement brings its own spelling: X-One leaves as x-one.
TEST(HttpSrvResponse, ReplaceAndAddHeaders) {
  Fixture f;
  HttpSrvResponseSetHeader(f.w, "Set-Cookie", "a=1", 0);
  HttpSrvResponseSetHeader(f.w, "set-cookie", "b=2", 0);
  HttpSrvResponseSetHeader(f.w, "X-One", "1", 0);
  HttpSrvResponseSetHeader(f.w, "x-one", "2", 1);
  // These calls answer 0 for found and 1 for not found, so they cannot be read as booleans.
  EXPECT_EQ(HttpSrvResponseHasHeader(f.w, "SET-COOKIE"), 0);
  EXPECT_EQ(HttpSrvResponseRemoveHeader(f.w, "nothing"), 1);
  ASSERT_EQ(HttpSrvResponseEnd(f.w), 0);
  EXPECT_EQ(Head(f.Bytes()),
            "Content-Type: text/html; charset=utf-8\r\nContent-Length: 0\r\nSet-Cookie: a=1\r\nset-cookie: b=2\r\n"
            "x-one: 2\r\n\r\n");
  EXPECT_EQ(HttpSrvResponseSetHeader(f.w, "X", "y", 1), ErrorUnexpected);
  EXPECT_EQ(HttpSrvResponseSetCompression(2, f.w), ErrorFailure);
}

TEST(HttpSrvResponse, TaggedLinesGoWithoutTheOthers) {
  Fixture f;
  HttpSrvResponseSetHeader(f.w, "Set-Cookie", "manual=1", 0);
  EXPECT_EQ(HttpSrvResponseAddTaggedHeader(f.w, "Set-Cookie", "a=1"), 0);
  EXPECT_EQ(HttpSrvResponseAddTaggedHeader(f.w, "Set-Cookie", "b=2"), 0);
  // The lower-case name takes off both a=1 and b=2, so the following call finds nothing and
  // answers 1. The line set without a tag stays.
  EXPECT_EQ(HttpSrvResponseRemoveTaggedHeaders(f.w, "set-cookie"), 0);
  EXPECT_EQ(HttpSrvResponseRemoveTaggedHeaders(f.w, "Set-Cookie"), 1);
  EXPECT_EQ(HttpSrvResponseAddTaggedHeader(f.w, "Set-Cookie", "c=3"), 0);
  ASSERT_EQ(HttpSrvResponseEnd(f.w), 0);
  EXPECT_EQ(Head(f.Bytes()),
            "Content-Type: text/html; charset=utf-8\r\nContent-Length: 0\r\nSet-Cookie: manual=1\r\nSet-Cookie: c=3\r\n\r\n");
}

TEST(HttpSrvResponse, UnbufferedHttp11IsChunkedOnce) {
  Fixture f(0, u"http/1.1");
  ASSERT_EQ(HttpSrvResponseSetBuffer(f.w, 0), 0);
  std::u16string big(20000, u'x');
  f.Text(u"start ");
  f.Text(big);
  ASSERT_EQ(HttpSrvResponseEnd(f.w), 0);
  f.Destroy();
  std::string all = f.Bytes();
  std::string head = Head(all);
  EXPECT_EQ(head, "Content-Type: text/html; charset=utf-8\r\nTransfer-Encoding: chunked\r\n\r\n");
  // Undoing the chunks once must give the plain text; a body chunked twice would still show size
  // lines here.
  EXPECT_EQ(Unchunk(Body(all)), "start " + std::string(20000, 'x'));
}

// A response abandoned after its head sends what was written, then stops:
// a chunked body has no last chunk (compressed or not); a response whose
// head was never sent just ends.
TEST(HttpSrvResponse, AbandonedAfterTheHeadLacksItsEnding) {
  for (int compression : {0, static_cast<int>(HttpSrvCompressGzip)}) {
    SCOPED_TRACE(compression);
    Fixture f(0, u"HTTP/1.1");
    if (compression) ASSERT_EQ(HttpSrvResponseSetCompression(compression, f.w), 0);
    ASSERT_EQ(HttpSrvResponseSetBuffer(f.w, 0), 0);
    f.Text(u"part");
    // The flush sends the head and the first chunk, so the abandonment that follows can no longer
    // take the response back.
    ASSERT_EQ(HttpSrvResponseFlush(f.w), 0);
    f.Text(u" more");
    ASSERT_EQ(HttpSrvResponseAbandon(f.w), 0);
    EXPECT_EQ(HttpSrvResponseAbandon(f.w), ErrorUnexpected);
    f.Destroy();
    std::string body = Body(f.Bytes());
    // The size test comes first because size() - 5 would wrap around on a shorter body.
    EXPECT_FALSE(body.size() >= 5 && body.compare(body.size() - 5, 5, "0\r\n\r\n") == 0) << body;
    if (!compression) EXPECT_EQ(body, "4\r\npart\r\n5\r\n more\r\n");
  }
  Fixture f(0, u"HTTP/1.1");
  f.Text(u"never sent");
  ASSERT_EQ(HttpSrvResponseAbandon(f.w), 0);
  f.Destroy();
  EXPECT_EQ(f.Bytes(), "");
}

TEST(HttpSrvResponse, ClearKeepsTheChunkedCoderAnnounced) {
  Fixture f(1, u"HTTP/1.1");
  ASSERT_EQ(HttpSrvResponseSetBuffer(f.w, 0), 0);
  ASSERT_EQ(HttpSrvResponseClear(f.w), 0);
  f.Text(u"abc");
  ASSERT_EQ(HttpSrvResponseEnd(f.w), 0);
  f.Destroy();
  std::string all = f.Bytes();
  std::string head = Head(all);
  // The first and last positions are equal when the line occurs once, but also when it is absent,
  // hence the second check.
  EXPECT_EQ(head.find("Transfer-Encoding: chunked"), head.rfind("Transfer-Encoding: chunked"));
  EXPECT_NE(head.find("Transfer-Encoding: chunked"), std::string::npos);
  EXPECT_EQ(Unchunk(Body(all)), "abc");
}

// Without a protocol there is no chunking, and at the flush the total length is not yet known, so
// closing the connection has to mark the end of the body.
TEST(HttpSrvResponse, FlushWithoutHttp11ClosesTheConnection) {
  Fixture f;
  f.Text(u"part1 ");
  ASSERT_EQ(HttpSrvResponseFlush(f.w), 0);
  f.Text(u"part2");
  ASSERT_EQ(HttpSrvResponseEnd(f.w), 0);
  std::string all = f.Bytes();
  EXPECT_EQ(Head(all), "Content-Type: text/html; charset=utf-8\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(Body(all), "part1 part2");
}

// Clear drops the header and the text but not the status line. The charset is then spelled UTF-8
// instead of utf-8, and the length counts only "kept".
TEST(HttpSrvResponse, ClearAfterSendStatusKeepsStatusLineAndUtf8) {
  Fixture f(1);
  HttpSrvResponseSetHeader(f.w, "X-Gone", "1", 1);
  f.Text(u"dropped");
  ASSERT_EQ(HttpSrvResponseClear(f.w), 0);
  f.Text(u"kept");
  ASSERT_EQ(HttpSrvResponseEnd(f.w), 0);
  EXPECT_EQ(f.Bytes(), "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=UTF-8\r\nContent-Length: 4\r\n\r\nkept");
}

// Setting X-Sendfile turns away both kinds of write from then on, and the head carries no
// Content-Length.
TEST(HttpSrvResponse, HandOverFreezesTheBody) {
  Fixture f;
  ASSERT_EQ(HttpSrvResponseSetHeader(f.w, "X-Sendfile", "/srv/a.txt", 1), 0);
  EXPECT_EQ(HttpSrvResponseWriteText(f.w, u"x", 2), ErrorUnexpected);
  EXPECT_EQ(HttpSrvResponseWrite(f.w, "x", 1), ErrorUnexpected);
  ASSERT_EQ(HttpSrvResponseEnd(f.w), 0);
  EXPECT_EQ(f.Bytes(), "Content-Type: text/html; charset=utf-8\r\nX-Sendfile: /srv/a.txt\r\n\r\n");
}

TEST(HttpSrvResponse, LimitFlushesOnlyPastIt) {
  Fixture f;
  ASSERT_EQ(HttpSrvResponseSetLimit(1000, f.w), 0);
  std::string data(1000, 'a');
  ASSERT_EQ(HttpSrvResponseWrite(f.w, data.data(), 1000), 0);
  // A body of exactly 1000 bytes still waits; the 1001st byte sends all of it, without any End.
  EXPECT_EQ(f.Bytes(), "");
  ASSERT_EQ(HttpSrvResponseWrite(f.w, "b", 1), 0);
  EXPECT_EQ(Body(f.Bytes()), data + "b");
}

TEST(HttpSrvResponse, CharsetConvertsText) {
  Fixture f;
  ASSERT_EQ(HttpSrvResponseSetCharset(f.w, "ISO-8859-1"), 0);
  f.Text(u"caf\u00e9");
  ASSERT_EQ(HttpSrvResponseEnd(f.w), 0);
  // The accented letter is one byte in ISO-8859-1, so the length is 4; UTF-8 would need 5.
  EXPECT_EQ(f.Bytes(), "Content-Type: text/html; charset=ISO-8859-1\r\nContent-Length: 4\r\n\r\ncaf\xe9");
}

TEST(HttpSrvResponse, CompressedBodiesDecode) {
  struct Case {
    int type;
    const char* coding;
    int windowBits;  // 0: bzip2, checked for its magic only
  } cases[] = {{HttpSrvCompressDeflate, "deflate", 15}, {HttpSrvCompressGzip, "gzip", 31}, {HttpSrvCompressBzip2, "bzip2", 0}};
  std::u16string text;
  // 3000 times 13 characters make 39000, far more than one pass of Inflate's buffer holds.
  for (int i = 0; i < 3000; i++) text += u"line of text ";
  for (const auto& c : cases) {
    for (int buffered = 0; buffered <= 1; buffered++) {
      Fixture f(0, u"HTTP/1.1");
      ASSERT_EQ(HttpSrvResponseSetCompression(c.type, f.w), 0);
      if (!buffered) {
        ASSERT_EQ(HttpSrvResponseSetBuffer(f.w, 0), 0);
      }
      f.Text(text);
      ASSERT_EQ(HttpSrvResponseEnd(f.w), 0);
      f.Destroy();
      std::string all = f.Bytes();
      std::string head = Head(all);
      EXPECT_NE(head.find(std::string("Content-Encoding: ") + c.coding + "\r\n"), std::string::npos) << head;
      EXPECT_EQ(head.find("Content-Length"), std::string::npos) << head;
      std::string body = Body(all);
      // The head decides whether there are chunks to undo, and they have to come off before
      // decompression because they wrap the compressed bytes.
      if (head.find("Transfer-Encoding: chunked") != std::string::npos) body = Unchunk(body);
      if (c.windowBits) {
        // The text is plain ASCII, so copying each UTF-16 unit into a char gives the expected
        // bytes.
        EXPECT_EQ(Inflate(body, c.windowBits), std::string(text.begin(), text.end())) << c.coding << buffered;
      } else {
        EXPECT_EQ(body.substr(0, 3), "BZh") << buffered;
      }
    }
  }
}
