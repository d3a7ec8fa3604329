// The responder side in-process: records written by a test peer on one end
// of a socket pair, CgiProcessRequest on the other end, and what comes back.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "base/streams/bufferedstream.h"
#include "base/streams/tcpstream.h"
#include "host/cgi/cgi.h"
#include "host/cgi/cgiinternal.h"
#include "host/cgi/fastcgi.h"

namespace {

// Plays the web server's side of FastCGI against CgiProcessRequest and checks the streams, the
// environment and the reply records that result. Small builders turn pairs and bodies into wire
// bytes, Connection carries them over a socket pair, and Handed holds what the responder gives
// out. Replies are read back as decoded records, and they end when the responder closes its side,
// which for an accepted request needs all four handed-out references released first. The remaining
// tests work on CgiEnvironment directly and on the plain CGI mode, which takes its request from
// the process instead of a socket.
struct Record {
  uint8_t type;
  uint16_t id;
  std::string content;
  uint8_t padding;
};

// A negative padding asks for the computed amount, which rounds the content up to a multiple of 8:
// 13 bytes get 3, so the record is 8 + 13 + 3 = 24 bytes. An explicit value lets a test send
// padding a normal peer would not. The length field has 16 bits, so content must stay at or below
// 65535 bytes; callers cut longer bodies themselves.
std::string RecordBytes(uint8_t type, uint16_t id, const std::string& content, int padding = -1) {
  uint8_t pad = padding < 0 ? FastCgiPadding(static_cast<uint32_t>(content.size())) : static_cast<uint8_t>(padding);
  uint8_t h[8];
  FastCgiHeaderEncode(h, type, id, static_cast<uint16_t>(content.size()), pad);
  return std::string(reinterpret_cast<char*>(h), 8) + content + std::string(pad, '\0');
}

// The role goes high byte first into the first two bytes, so role 2 becomes 00 02. The other six
// bytes stay zero, which also leaves the keep-connection flag unset.
std::string Begin(uint16_t id, uint16_t role = FastCgiRoleResponder) {
  std::string body(8, '\0');
  body[0] = static_cast<char>(role >> 8);
  body[1] = static_cast<char>(role);
  return RecordBytes(FastCgiBeginRequest, id, body);
}

std::string Pair(const std::string& name, const std::string& value) {
  // Room for the worst case: each of the two lengths takes one byte below 128 and four bytes
  // otherwise. The encoder returns the size really used, 2 + 9 + 11 = 22 for HTTP_HOST and
  // example.org, and the rest is cut off.
  std::vector<uint8_t> out(8 + name.size() + value.size());
  size_t n = FastCgiPairEncode(out.data(), reinterpret_cast<const uint8_t*>(name.data()),
                               static_cast<uint32_t>(name.size()), reinterpret_cast<const uint8_t*>(value.data()),
                               static_cast<uint32_t>(value.size()));
  return std::string(reinterpret_cast<char*>(out.data()), n);
}

// The empty record ends the parameter stream. With no pairs this yields two empty records, and the
// tests that do so rely on the responder accepting the second one.
std::string Params(uint16_t id, const std::string& pairs) {
  return RecordBytes(FastCgiParams, id, pairs) + RecordBytes(FastCgiParams, id, "");
}

// An empty body must send just the closing record. A second empty STDIN would arrive after the
// request is already complete.
std::string Stdin(uint16_t id, const std::string& body) {
  return (body.empty() ? std::string() : RecordBytes(FastCgiStdin, id, body)) + RecordBytes(FastCgiStdin, id, "");
}

std::string FullRequest(uint16_t id, const std::string& body = "") {
  return Begin(id) + Params(id, Pair("HTTP_HOST", "example.org")) + Stdin(id, body);
}

// A socket pair: the test writes the peer's records into `peer`; the
// responder reads its connection stream from the other end.
class Connection {
 public:
  Connection() {
    // One end stays a raw descriptor for the test, the other is wrapped twice, and StreamOwnsInner
    // ties the socket stream's life to the buffered one. The checks here are EXPECT because
    // gtest's ASSERT macros return from the function, which a constructor does not allow.
    int fds[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    peer_ = fds[0];
    Stream* tcp = nullptr;
    EXPECT_EQ(TcpStreamCreateFromSocket(fds[1], ProcessHeap(), &tcp), ResultOk);
    EXPECT_EQ(BufferedStreamCreate(65536, ProcessHeap(), tcp, StreamOwnsInner, &stream_), ResultOk);
  }
  // Closes the test's end alone. The tests expect the responder to release stream_, either when it
  // gives up or at the last release of a request, so closing it here would be a second close.
  ~Connection() { close(peer_); }
  Stream* stream() const { return stream_; }

  // Writes from a helper thread would be needed for more than the socket
  // buffer holds; every request here is small.
  void Send(const std::string& bytes) {
    size_t at = 0;
    // write may take fewer bytes than offered, so the loop goes on from where it stopped. A failed
    // ASSERT leaves Send but not the calling test.
    while (at < bytes.size()) {
      ssize_t n = write(peer_, bytes.data() + at, bytes.size() - at);
      ASSERT_GT(n, 0);
      at += static_cast<size_t>(n);
    }
  }
  // Half-closes the socket: the responder sees the end of its input, while its answers can still
  // be read from peer_.
  void EndOfInput() { shutdown(peer_, SHUT_WR); }

  // Everything the responder sent until it closed the connection (or 2 s of silence).
  std::vector<Record> Received(bool* closed = nullptr) {
    std::string bytes;
    bool ended = false;
    for (;;) {
      pollfd p{peer_, POLLIN, 0};
      // The two seconds start again with every chunk. Running out of time leaves ended false,
      // which is how a caller tells a silent connection from a closed one.
      if (poll(&p, 1, 2000) <= 0) break;
      char buffer[65536];
      ssize_t n = read(peer_, buffer, sizeof buffer);
      // End of stream and a read error both count as closed.
      if (n <= 0) {
        ended = true;
        break;
      }
      bytes.append(buffer, static_cast<size_t>(n));
    }
    if (closed) *closed = ended;
    std::vector<Record> records;
    size_t at = 0;
    while (at + 8 <= bytes.size()) {
      FastCgiHeader h = FastCgiHeaderDecode(reinterpret_cast<const uint8_t*>(bytes.data() + at));
      EXPECT_EQ(h.version, 1);
      // The next header starts after the content and its padding, so both lengths are needed to
      // step on: 13 bytes with 3 of padding move the position by 24.
      size_t total = 8u + h.contentLength + h.paddingLength;
      EXPECT_LE(at + total, bytes.size());
      // The EXPECT above records a failure but does not stop, so this break keeps a truncated last
      // record from being cut out of bytes that are not there.
      if (at + total > bytes.size()) break;
      EXPECT_EQ(bytes.substr(at + 8 + h.contentLength, h.paddingLength), std::string(h.paddingLength, '\0'));
      records.push_back({h.type, h.requestId, bytes.substr(at + 8, h.contentLength), h.paddingLength});
      at += total;
    }
    // Fails on leftovers too short for a header as well as on a record that broke off.
    EXPECT_EQ(at, bytes.size()) << "a record was cut";
    return records;
  }

 private:
  int peer_ = -1;
  Stream* stream_ = nullptr;
};

// Reads the first four content bytes as a big-endian number, so 80 01 00 02 gives 0x80010002. The
// content must hold at least four bytes; nothing here checks it.
uint32_t AppStatus(const Record& r) {
  const uint8_t* c = reinterpret_cast<const uint8_t*>(r.content.data());
  return (uint32_t(c[0]) << 24) | (uint32_t(c[1]) << 16) | (uint32_t(c[2]) << 8) | c[3];
}

struct Handed {
  Stream* input = nullptr;
  Stream* output = nullptr;
  Stream* error = nullptr;
  CgiEnvironment* environment = nullptr;
  ResultCode Process(Connection& c) { return CgiProcessRequest(c.stream(), &input, &output, &error, &environment); }
  // Called after Process returned ResultOk, when all four references have been handed out. Each of
  // them keeps the request open, so leaving one out would hold back END_REQUEST.
  void ReleaseAll() {
    StreamClose(output, 0);
    StreamClose(input, 0);
    StreamClose(error, 0);
    CgiEnvironmentFree(environment);
  }
};

std::string ReadAll(Stream* s) {
  std::string out;
  char buffer[4096];
  for (;;) {
    uint32_t got = 0;
    ResultCode r = StreamRead(s, buffer, sizeof buffer, &got);
    EXPECT_GE(r, 0);
    // Appended before the result is looked at, so bytes delivered together with ResultFalse are
    // not lost. A count of zero also ends the loop, which keeps a failing read from repeating
    // forever.
    out.append(buffer, got);
    if (r == ResultFalse || got == 0) return out;
  }
}

TEST(CgiResponder, ARequestIsHandedOutWithItsParamsAndBody) {
  Connection c;
  // Three pairs with one trait each: a plain one, one whose value is not valid UTF-8, and one with
  // an empty name. The nameless pair still counts, hence the 3 expected below.
  std::string pairs = Pair("HTTP_HOST", "example.org") + Pair("QUERY", "\xff\xfe") + Pair("", "nameless");
  c.Send(Begin(3) + Params(3, pairs) + Stdin(3, "hello world"));
  Handed h;
  ASSERT_EQ(h.Process(c), ResultOk);
  const char16_t* value = nullptr;
  // Lookup must ignore case, so three spellings have to find the same value.
  for (const char16_t* name : {u"HTTP_HOST", u"http_host", u"Http_Host"}) {
    ASSERT_EQ(CgiEnvironmentGet(h.environment, name, &value), ResultOk);
    EXPECT_EQ(std::u16string(value), u"example.org");
  }
  // Bytes that are not UTF-8 are kept, one character each.
  ASSERT_EQ(CgiEnvironmentGet(h.environment, u"query", &value), ResultOk);
  EXPECT_EQ(std::u16string(value), u"\u00ff\u00fe");
  uint32_t count = 0;
  CgiEnvironmentCount(h.environment, &count);
  EXPECT_EQ(count, 3u);
  uint64_t size = 0;
  StreamGetSize(h.input, &size);
  EXPECT_EQ(size, 11u);
  EXPECT_EQ(ReadAll(h.input), "hello world");
  h.ReleaseAll();
}

TEST(CgiResponder, ARequestWithoutBodyReadsAsEmpty) {
  Connection c;
  c.Send(FullRequest(1));
  Handed h;
  ASSERT_EQ(h.Process(c), ResultOk);
  char b[4];
  // Starts at a wrong value, as size does below, so the zero must have been written by the call.
  uint32_t got = 7;
  EXPECT_EQ(StreamRead(h.input, b, sizeof b, &got), ResultFalse);
  EXPECT_EQ(got, 0u);
  uint64_t size = 1;
  EXPECT_EQ(StreamGetSize(h.input, &size), ResultOk);
  EXPECT_EQ(size, 0u);
  h.ReleaseAll();
}

// END_REQUEST is sent once, after the closing STDOUT record, whatever order
// the four references are released in; the socket is then closed.
TEST(CgiResponder, EndRequestFollowsTheLastReleaseInAnyOrder) {
  // Every reference comes last in exactly one of the orders: environment, output, error, input.
  // That way each of them is tried as the one that triggers the end of the request.
  const int orders[][4] = {{0, 1, 2, 3}, {3, 2, 1, 0}, {1, 3, 0, 2}, {2, 0, 3, 1}};
  for (const auto& order : orders) {
    Connection c;
    c.Send(FullRequest(5));
    Handed h;
    ASSERT_EQ(h.Process(c), ResultOk);
    uint32_t written = 0;
    ASSERT_EQ(StreamWrite(h.output, "Status: 200\r\n", 13, &written), ResultOk);
    EXPECT_EQ(written, 13u);
    for (int step : order) {
      switch (step) {
        case 0: StreamClose(h.output, 0); break;
        case 1: StreamClose(h.input, 0); break;
        case 2: StreamClose(h.error, 0); break;
        case 3: CgiEnvironmentFree(h.environment); break;
      }
    }
    bool closed = false;
    auto records = c.Received(&closed);
    EXPECT_TRUE(closed);
    // The written data, the empty STDOUT that closes the stream, and END_REQUEST. A duplicate
    // END_REQUEST or a second closing record would raise the count.
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[0].type, FastCgiStdout);
    EXPECT_EQ(records[0].content, "Status: 200\r\n");
    // 13 bytes of content are filled up to 16.
    EXPECT_EQ(records[0].padding, 3);
    EXPECT_EQ(records[0].id, 5);
    EXPECT_EQ(records[1].type, FastCgiStdout);
    EXPECT_EQ(records[1].content, "");
    EXPECT_EQ(records[2].type, FastCgiEndRequest);
    EXPECT_EQ(AppStatus(records[2]), 0u);
    // Byte 4, right after the application status, holds the protocol status.
    EXPECT_EQ(records[2].content[4], FastCgiProtocolRequestComplete);
  }
}

// Output is cut into records of at most 65520 bytes and arrives whole.
TEST(CgiResponder, LargeOutputArrivesWholeInFullRecords) {
  // The sizes sit around the record limit: 65520 fills one record exactly, 1 + 65519 fills it
  // across two writes, and 300000 or 70000 in one write must be split.
  struct {
    std::vector<uint32_t> writes;
  } cases[] = {{{65520}}, {{1, 65519, 100}}, {{300000}}, {{70000, 70000, 13}}};
  for (const auto& cs : cases) {
    Connection c;
    c.Send(FullRequest(1));
    Handed h;
    ASSERT_EQ(h.Process(c), ResultOk);
    std::string sent;
    // Read in the background: several hundred KB do not fit a socket buffer.
    std::vector<Record> records;
    std::thread reader([&] { records = c.Received(); });
    for (uint32_t n : cs.writes) {
      std::string chunk(n, '\0');
      // The alphabet runs on across writes, so after a first write of one byte ('a') the next
      // chunk starts with 'b'. Chunks that arrive in the wrong order or with gaps then tend to
      // show in the comparison.
      for (uint32_t i = 0; i < n; i++) chunk[i] = static_cast<char>('a' + (sent.size() + i) % 26);
      uint32_t written = 0;
      ASSERT_EQ(StreamWrite(h.output, chunk.data(), n, &written), ResultOk);
      EXPECT_EQ(written, n);
      sent += chunk;
    }
    // The release lets the responder close the socket, which ends the reader's loop; records may
    // be looked at after the join.
    h.ReleaseAll();
    reader.join();
    std::string got;
    ASSERT_GE(records.size(), 2u);
    // Leaves out the last two records, the closing STDOUT and END_REQUEST. An empty STDOUT before
    // them would end the stream too early for the peer, so the others must have content.
    for (size_t i = 0; i + 2 < records.size(); i++) {
      EXPECT_EQ(records[i].type, FastCgiStdout);
      EXPECT_LE(records[i].content.size(), 65520u);
      EXPECT_FALSE(records[i].content.empty());
      got += records[i].content;
    }
    // An exactly full record must go out once, with no extra record behind it. It needs no padding
    // because 65520 is a multiple of 8.
    if (cs.writes.size() == 1 && cs.writes[0] == 65520) {
      ASSERT_EQ(records.size(), 3u);
      EXPECT_EQ(records[0].padding, 0);
    }
    EXPECT_EQ(got, sent);
    EXPECT_EQ(records[records.size() - 2].content, "");
    EXPECT_EQ(records.back().type, FastCgiEndRequest);
  }
}

// A body of several full STDIN records and an odd tail is collected whole.
TEST(CgiResponder, ATwoMegabyteBodyArrivesWhole) {
  Connection c;
  std::string body(2 * 1024 * 1024 + 13, '\0');
  uint32_t x = 12345;
  // A fixed generator in wrapping 32-bit arithmetic: the bytes look irregular, so swapped or
  // repeated records would show, yet they are the same in every run.
  for (char& ch : body) ch = static_cast<char>((x = x * 1103515245 + 12345) >> 24);
  std::string records = Begin(1) + Params(1, Pair("CONTENT_LENGTH", std::to_string(body.size())));
  // The body has 2097165 bytes, which makes 32 records of 65535 and a tail of 45. The odd full
  // size also gives each of those 32 records one byte of padding to skip.
  for (size_t at = 0; at < body.size(); at += 65535) records += RecordBytes(FastCgiStdin, 1, body.substr(at, 65535));
  records += RecordBytes(FastCgiStdin, 1, "");
  // The records are larger than the socket buffer, so Send would block for good unless Process
  // reads at the same time.
  std::thread writer([&] { c.Send(records); });
  Handed h;
  ResultCode r = h.Process(c);
  // Joined before the ASSERT, since returning with a joinable thread would terminate the whole
  // program.
  writer.join();
  ASSERT_EQ(r, ResultOk);
  uint64_t size = 0;
  StreamGetSize(h.input, &size);
  EXPECT_EQ(size, body.size());
  EXPECT_TRUE(ReadAll(h.input) == body);
  h.ReleaseAll();
}

// Past the cap the request ends with the out-of-memory status, instead of
// the worker collecting a body without bound.
TEST(CgiResponder, ABodyPastTheCapIsRefused) {
  CgiSetMaxRequestBody(100000);
  // The cap itself is still allowed and one byte more is not. Both bodies span two records, 65535
  // and then 34465 or 34466 bytes, so the limit must apply to the sum and not to one record.
  struct {
    size_t body;
    ResultCode result;
  } cases[] = {{100000, ResultOk}, {100001, ErrorOutOfMemory}};
  for (const auto& cs : cases) {
    Connection c;
    std::string records = Begin(1) + Params(1, "");
    std::string body(cs.body, 'b');
    for (size_t at = 0; at < body.size(); at += 65535) records += RecordBytes(FastCgiStdin, 1, body.substr(at, 65535));
    records += RecordBytes(FastCgiStdin, 1, "");
    c.Send(records);
    Handed h;
    EXPECT_EQ(h.Process(c), cs.result) << cs.body;
    if (cs.result == ResultOk) {
      EXPECT_EQ(ReadAll(h.input).size(), cs.body);
      h.ReleaseAll();
      continue;
    }
    auto answer = c.Received();
    // No request was handed out, so there is no STDOUT to close and END_REQUEST stands alone.
    ASSERT_EQ(answer.size(), 1u);
    EXPECT_EQ(answer[0].type, FastCgiEndRequest);
    EXPECT_EQ(AppStatus(answer[0]), 0x80010002u);
  }
  // The cap is not tied to a connection, so later tests in this process would otherwise run with
  // 100000.
  CgiSetMaxRequestBody(CgiDefaultMaxRequestBody);
}

TEST(CgiResponder, ErrorStreamSendsStderrRecordsAtOnce) {
  Connection c;
  c.Send(FullRequest(2));
  Handed h;
  ASSERT_EQ(h.Process(c), ResultOk);
  std::vector<Record> records;
  std::thread reader([&] { records = c.Received(); });
  uint32_t written;
  // Larger than one STDERR record: 70000 bytes come out as 65528 and 4472. Adding "oops", the
  // empty write, the closing STDOUT and END_REQUEST gives the six records expected.
  std::string big(70000, 'e');
  ASSERT_EQ(StreamWrite(h.error, "oops", 4, &written), ResultOk);
  ASSERT_EQ(StreamWrite(h.error, big.data(), static_cast<uint32_t>(big.size()), &written), ResultOk);
  ASSERT_EQ(StreamWrite(h.error, "", 0, &written), ResultOk);
  h.ReleaseAll();
  reader.join();
  ASSERT_EQ(records.size(), 6u);
  EXPECT_EQ(records[0].type, FastCgiStderr);
  EXPECT_EQ(records[0].content, "oops");
  EXPECT_EQ(records[1].content.size(), 65528u);
  EXPECT_EQ(records[2].content.size(), 70000u - 65528u);
  EXPECT_EQ(records[3].type, FastCgiStderr);
  EXPECT_EQ(records[3].content, "") << "a write of nothing sends an empty STDERR record";
  EXPECT_EQ(records[4].type, FastCgiStdout);
  EXPECT_EQ(records[5].type, FastCgiEndRequest);
}

// What the responder answers to records that are out of place, and whether a
// request still comes out of the connection.
TEST(CgiResponder, ProtocolFaultsGetTheirAnswers) {
  struct Answer {
    uint8_t type;
    uint16_t id;
    uint32_t status;  // END_REQUEST: application status; UNKNOWN_TYPE: the type answered
    uint8_t protocolStatus;
  };
  std::string unknownTypes;
  // Types 20 to 24. The first four get an answer; the fifth ends the connection without one, so
  // its case lists four answers and ErrorRequestAborted.
  for (int i = 0; i < 5; i++) unknownTypes += RecordBytes(static_cast<uint8_t>(20 + i), 1, "abc");
  // Announces a name of 5 bytes and an empty value, but just two bytes follow. The literal is
  // split because A and B are hex digits and would join the \x00 escape, and the length 4 is given
  // because of the zero byte inside.
  std::string badPairs = Begin(1) + RecordBytes(FastCgiParams, 1, std::string("\x05\x00" "AB", 4));
  std::string bigPadding = Begin(1) + Params(1, "") + RecordBytes(FastCgiStdin, 1, "x", 9);
  // Each case gives the bytes sent, the result of Process and the answers other than the two
  // records that end an accepted request. Faults before any BEGIN_REQUEST list no answers, while
  // those inside a begun request list an END_REQUEST with its id. The cut record keeps 12 of the
  // 16 bytes of a BEGIN_REQUEST.
  struct Case {
    const char* what;
    std::string records;
    ResultCode result;
    std::vector<Answer> answers;
  } cases[] = {
      {"request id 0, then a request", Begin(0) + FullRequest(1), ResultOk,
       {{FastCgiEndRequest, 0, 0x8001ffffu, 0}}},
      {"unknown role, then the end", Begin(1, 2), ResultFalse, {{FastCgiEndRequest, 1, 0, 3}}},
      {"unknown role, then a request", Begin(1, 3) + FullRequest(2), ResultOk, {{FastCgiEndRequest, 1, 0, 3}}},
      {"an unknown type, then a request", RecordBytes(42, 1, "xyz") + FullRequest(1), ResultOk,
       {{FastCgiUnknownType, 1, 42, 0}}},
      {"records only the responder sends", RecordBytes(FastCgiStdout, 1, "x") + RecordBytes(FastCgiEndRequest, 1, "") +
           FullRequest(1), ResultOk, {{FastCgiUnknownType, 1, FastCgiStdout, 0}, {FastCgiUnknownType, 1, FastCgiEndRequest, 0}}},
      {"five unknown types end the connection", unknownTypes, ErrorRequestAborted,
       {{FastCgiUnknownType, 1, 20, 0}, {FastCgiUnknownType, 1, 21, 0}, {FastCgiUnknownType, 1, 22, 0},
        {FastCgiUnknownType, 1, 23, 0}}},
      {"GET_VALUES is not answered", RecordBytes(FastCgiGetValues, 0, Pair("FCGI_MAX_CONNS", "")) + FullRequest(1),
       ResultOk, {}},
      {"DATA is skipped", RecordBytes(FastCgiData, 1, "data") + FullRequest(1), ResultOk, {}},
      {"params before begin", Params(1, Pair("A", "b")), ErrorUnexpected, {}},
      {"stdin before begin", Stdin(1, ""), ErrorUnexpected, {}},
      {"abort before begin", RecordBytes(FastCgiAbortRequest, 1, ""), ErrorUnexpected, {}},
      {"abort of the begun request", Begin(4) + RecordBytes(FastCgiAbortRequest, 4, ""), ErrorRequestAborted,
       {{FastCgiEndRequest, 4, 0x80010006u, 0}}},
      {"mismatched ids are the current request's", Begin(6) + Params(9, Pair("HTTP_HOST", "x")) + Stdin(8, "b"),
       ResultOk, {}},
      {"begin of nine bytes", RecordBytes(FastCgiBeginRequest, 1, std::string(9, '\0')), ErrorUnexpected, {}},
      {"a second begin", Begin(1) + Begin(2), ErrorUnexpected, {{FastCgiEndRequest, 1, 0x8001ffffu, 0}}},
      {"a pair longer than its record", badPairs, ErrorUnexpected, {{FastCgiEndRequest, 1, 0x8001ffffu, 0}}},
      {"stdin padding over 8", bigPadding, ErrorUnexpected, {{FastCgiEndRequest, 1, 0x8001ffffu, 0}}},
      {"the end inside a request", Begin(7) + Params(7, ""), ErrorUnexpected, {{FastCgiEndRequest, 7, 0x8001ffffu, 0}}},
      {"the end inside a header", std::string("\x01\x01\x00", 3), ErrorFailure, {}},
      {"the end inside a record", Begin(1).substr(0, 12), ErrorFailure, {}},
      {"nothing at all", "", ResultFalse, {}},
  };
  for (const Case& cs : cases) {
    Connection c;
    c.Send(cs.records);
    // Without the end of input, the cases that stop short would leave Process waiting for more
    // bytes.
    c.EndOfInput();
    Handed h;
    ResultCode r = h.Process(c);
    EXPECT_EQ(r, cs.result) << cs.what;
    // Must come before Received, because an accepted request keeps the connection open until its
    // last release.
    if (r == ResultOk) h.ReleaseAll();
    bool closed = false;
    auto records = c.Received(&closed);
    EXPECT_TRUE(closed) << cs.what << ": the connection is released";
    // A request that came out ends with its own STDOUT and END_REQUEST.
    if (r == ResultOk) {
      ASSERT_GE(records.size(), 2u) << cs.what;
      EXPECT_EQ(records.back().type, FastCgiEndRequest) << cs.what;
      EXPECT_EQ(AppStatus(records.back()), 0u) << cs.what;
      // Nothing was written, so an accepted request adds exactly two records; removing them leaves
      // the protocol answers to compare.
      records.resize(records.size() - 2);
    }
    ASSERT_EQ(records.size(), cs.answers.size()) << cs.what;
    for (size_t i = 0; i < records.size(); i++) {
      EXPECT_EQ(records[i].type, cs.answers[i].type) << cs.what;
      EXPECT_EQ(records[i].id, cs.answers[i].id) << cs.what;
      ASSERT_EQ(records[i].content.size(), 8u) << cs.what;
      if (records[i].type == FastCgiEndRequest) {
        EXPECT_EQ(AppStatus(records[i]), cs.answers[i].status) << cs.what;
        EXPECT_EQ(records[i].content[4], cs.answers[i].protocolStatus) << cs.what;
      } else {
        // The first byte of an UNKNOWN_TYPE body names the type that was turned down, for example
        // 42.
        EXPECT_EQ(static_cast<uint8_t>(records[i].content[0]), cs.answers[i].status) << cs.what;
      }
    }
  }
}

TEST(CgiResponder, MismatchedIdsStillFillTheRequest) {
  Connection c;
  // Three different ids in one request: the later records are taken by their order on the
  // connection, not matched by id.
  c.Send(Begin(6) + Params(9, Pair("HTTP_HOST", "x")) + Stdin(8, "body"));
  Handed h;
  ASSERT_EQ(h.Process(c), ResultOk);
  const char16_t* value = nullptr;
  EXPECT_EQ(CgiEnvironmentGet(h.environment, u"HTTP_HOST", &value), ResultOk);
  EXPECT_EQ(ReadAll(h.input), "body");
  h.ReleaseAll();
  auto records = c.Received();
  ASSERT_FALSE(records.empty());
  EXPECT_EQ(records.back().id, 6) << "replies carry the id of the accepted BEGIN_REQUEST";
}

// ---------------------------------------------------------------------------
// CgiEnvironment

struct EnvironmentFixture : ::testing::Test {
  CgiEnvironment* root = nullptr;
  void SetUp() override {
    // A clone without a parent starts from nothing but these lines. EMPTY= is stored although its
    // value is empty, so root counts three variables.
    ASSERT_EQ(CgiEnvironmentClone(nullptr, u"HTTP_HOST=example.org\nPATH_INFO=/x\nEMPTY=\n", &root), ResultOk);
  }
  void TearDown() override { CgiEnvironmentFree(root); }
  std::u16string Get(CgiEnvironment* e, const char16_t* name) {
    const char16_t* v = nullptr;
    ResultCode r = CgiEnvironmentGet(e, name, &v);
    // The pointer must be set exactly when the lookup succeeds.
    EXPECT_EQ(r == ResultOk, v != nullptr);
    return r == ResultOk ? std::u16string(v) : u"<absent>";
  }
};

TEST_F(EnvironmentFixture, CloneLinesAndLookups) {
  CgiEnvironment* child = nullptr;
  // One text with all the line rules: blank lines, lines without '=' and lines with an empty name
  // are dropped, a lone \r ends a line like \n, and B is split at its first '='.
  ASSERT_EQ(CgiEnvironmentClone(root, u"\r\n\r\nA=1\r\nnot a variable\r\n=skipped\rPATH_INFO=\nB=x=y\n\nHTTP_HOST=child", &child),
            ResultOk);
  struct {
    const char16_t* name;
    std::u16string value;
  } cases[] = {
      {u"A", u"1"},
      {u"a", u"1"},
      {u"B", u"x=y"},
      {u"http_host", u"child"},
      // An empty value in the child hides nothing of the parent.
      {u"PATH_INFO", u"/x"},
      {u"EMPTY", u"<absent>"},
      {u"not a variable", u"<absent>"},
      {u"", u"<absent>"},
      {u"MISSING", u"<absent>"},
  };
  for (const auto& c : cases) EXPECT_EQ(Get(child, c.name), c.value);
  EXPECT_EQ(Get(root, u"http_host"), u"example.org") << "the parent is never changed";
  uint32_t count = 0;
  CgiEnvironmentCount(child, &count);
  // Three from the parent and four of the child's own: A, PATH_INFO, B and HTTP_HOST. The empty
  // PATH_INFO counts, and a name present in both is counted twice.
  EXPECT_EQ(count, 3u + 4u);
  CgiEnvironmentFree(child);
}

TEST_F(EnvironmentFixture, ProcessEnvironmentIsUpperCasedAndKeepsBytes) {
  setenv("zorvo_test_Mixed", "v\xff", 1);
  CgiEnvironment* e = nullptr;
  ASSERT_EQ(CgiEnvironmentCreate(&e), ResultOk);
  EXPECT_EQ(Get(e, u"ZORVO_TEST_MIXED"), u"v\u00ff");
  bool upper = false;
  // Get ignores case and would succeed for any spelling, so the stored names are walked to prove
  // the upper-casing. Items can have a null name, which must not reach the string constructor.
  for (void* p = VectorFirst(e->items); p; p = VectorNext(e->items, p)) {
    auto* item = static_cast<CgiEnvironmentItem*>(p);
    if (item->name && std::u16string(item->name) == u"ZORVO_TEST_MIXED") upper = true;
  }
  EXPECT_TRUE(upper);
  CgiEnvironmentFree(e);
  unsetenv("zorvo_test_Mixed");
}

// A plain CGI process hands out exactly one request.
TEST(CgiMode, OneRequestThenNoMore) {
  // Keeps the real standard input, since descriptor 0 is replaced for this test and put back at
  // the end. With /dev/null there, CgiInit must settle on the CGI mode.
  int saved = dup(0);
  int null = open("/dev/null", O_RDONLY);
  dup2(null, 0);
  close(null);
  ASSERT_EQ(CgiInit(), ResultOk);
  EXPECT_EQ(CgiGetMode(), CgiModeCgi);
  // A non-null starting value shows that CgiAccept clears extra itself.
  Stream *extra = reinterpret_cast<Stream*>(1), *in, *out, *err;
  CgiEnvironment* env = nullptr;
  ASSERT_EQ(CgiAccept(&extra, &in, &out, &err, &env), ResultOk);
  EXPECT_EQ(extra, nullptr);
  ASSERT_NE(in, nullptr);
  ASSERT_NE(out, nullptr);
  ASSERT_NE(env, nullptr);
  StreamClose(in, 0);
  StreamClose(out, 0);
  StreamClose(err, 0);
  CgiEnvironmentFree(env);
  // The second call must report that no request is left and also reset the stream from the first
  // one, which has been closed by now.
  EXPECT_EQ(CgiAccept(&extra, &in, &out, &err, &env), ResultFalse);
  EXPECT_EQ(in, nullptr);
  CgiClose();
  dup2(saved, 0);
  close(saved);
}

}  // namespace
