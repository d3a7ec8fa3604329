// The FastCGI client stream against a responder thread that records what
// it receives.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "host/cgi/cgi.h"
#include "host/cgi/fastcgi.h"
#include "host/cgi/fastcgiclientstream.h"

namespace {

// Runs the client stream over real loopback TCP against a small responder on its own thread. A
// test creates a stream for the responder's endpoint, adds parameters and a body, and flushes. The
// responder stores the incoming records up to the empty STDIN and then sends a canned answer, with
// or without END_REQUEST. The test checks the parsed response and looks at the stored records
// after the flush, because the answer goes out once they have been collected. Other tests cover
// endpoint parsing and the size limit of a pair without an exchange.
struct Record {
  uint8_t type;
  std::string content;
};

// recv may deliver a part of what was asked, so it is repeated until n bytes are in. A closed
// connection and an error both give false, even when some bytes have already been stored.
bool ReadExact(int fd, void* out, size_t n) {
  auto* p = static_cast<uint8_t*>(out);
  while (n) {
    ssize_t r = recv(fd, p, n, 0);
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

// The request id is always 1, and the content must fit the 16-bit length field.
std::string RecordBytes(uint8_t type, const std::string& content) {
  uint8_t header[8];
  uint8_t padding = FastCgiPadding(static_cast<uint32_t>(content.size()));
  FastCgiHeaderEncode(header, type, 1, static_cast<uint16_t>(content.size()), padding);
  return std::string(reinterpret_cast<char*>(header), 8) + content + std::string(padding, '\0');
}

// Takes connections until destroyed; each request's records are kept, and
// the answer is sent when the empty STDIN record arrived (closeEarly: the
// connection is closed before END_REQUEST).
class Responder {
 public:
  Responder(std::string answer, bool closeEarly = false) : answer_(std::move(answer)), closeEarly_(closeEarly) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    // The port is still zero here, so the system picks a free one and getsockname reads it back.
    // Listening starts before the constructor returns, so a client can connect at once.
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    listen(fd_, 4);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
      for (;;) {
        int c = accept(fd_, nullptr, nullptr);
        // This is the way out of the thread: accept fails once the destructor has shut the
        // listening socket down.
        if (c < 0) return;
        connections++;
        Serve(c);
        close(c);
      }
    });
  }
  ~Responder() {
    // The order matters: shutdown wakes the blocked accept, join waits for the thread, and the
    // descriptor is closed when nobody uses it any more. A connection still being served delays
    // the join until its client closes, so tests declare the Client after the Responder and it is
    // destroyed first.
    shutdown(fd_, SHUT_RDWR);
    thread_.join();
    close(fd_);
  }
  std::string Endpoint(const char* rest) const { return "fastcgi://127.0.0.1:" + std::to_string(port_) + rest; }

  std::vector<Record> records;
  // Atomic because the thread counts while the test reads.
  std::atomic<int> connections{0};

  // The parameters received, in order.
  std::vector<std::pair<std::string, std::string>> Params() const {
    std::vector<std::pair<std::string, std::string>> out;
    for (const Record& r : records) {
      if (r.type != FastCgiParams) continue;
      // Each PARAMS record is decoded from its own start, so a pair spread over two records would
      // not be put together. The empty closing record adds nothing.
      size_t offset = 0;
      FastCgiPair pair;
      auto* data = reinterpret_cast<const uint8_t*>(r.content.data());
      while (FastCgiPairNext(data, r.content.size(), &offset, &pair) == ResultOk) {
        out.emplace_back(std::string(reinterpret_cast<const char*>(pair.name), pair.nameLength),
                         std::string(reinterpret_cast<const char*>(pair.value), pair.valueLength));
      }
    }
    return out;
  }

 private:
  void Serve(int c) {
    for (;;) {
      uint8_t raw[8];
      if (!ReadExact(c, raw, 8)) return;
      FastCgiHeader h = FastCgiHeaderDecode(raw);
      // Content and padding are read in one go so that the next read starts at a header; the
      // padding is then cut off.
      std::string content(h.contentLength + h.paddingLength, '\0');
      if (!content.empty() && !ReadExact(c, &content[0], content.size())) return;
      content.resize(h.contentLength);
      records.push_back(Record{h.type, content});
      if (h.type == FastCgiStdin && h.contentLength == 0) break;
    }
    std::string out = RecordBytes(FastCgiStdout, answer_);
    // Without END_REQUEST the peer sees an answer and then a closed connection, which is an
    // incomplete exchange.
    if (!closeEarly_) {
      // An eight-byte header and the eight-byte body of END_REQUEST.
      uint8_t end[16];
      FastCgiEndRequestEncode(end, 1, 0, FastCgiProtocolRequestComplete);
      out.append(reinterpret_cast<char*>(end), 16);
    }
    // MSG_NOSIGNAL turns a client that is already gone into an error instead of a SIGPIPE that
    // would end the test program.
    send(c, out.data(), out.size(), MSG_NOSIGNAL);
  }

  std::string answer_;
  bool closeEarly_;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::thread thread_;
};

// Closes the stream on every way out of a test, including a failed ASSERT. The pointer stays null
// until a stream is stored.
struct Client {
  Stream* s = nullptr;
  ~Client() {
    if (s) StreamClose(s, 0);
  }
};

TEST(FastCGIClientStream, EndpointsThatAreRefused) {
  // The port is required, must be all digits and lies between 1 and 65535: missing, empty, 0,
  // 65536 and 9a all fail.
  const char* refused[] = {"fastcgi://127.0.0.1", "fastcgi://127.0.0.1:0/x", "fastcgi://127.0.0.1:65536",
                           "fastcgi://127.0.0.1:70000/x", "fastcgi://127.0.0.1:/x", "fastcgi://127.0.0.1:9a/x"};
  for (const char* endpoint : refused) {
    Client client;
    EXPECT_EQ(FastCGIStreamCreate(ProcessHeap(), endpoint, &client.s), ErrorInvalidArgument) << endpoint;
  }
  for (const char* endpoint : {"fastcgiudp://127.0.0.1:9/x", "fastcgiu://127.0.0.1:9", "127.0.0.1:65535"}) {
    Client client;
    EXPECT_EQ(FastCGIStreamCreate(ProcessHeap(), endpoint, &client.s), ResultOk) << endpoint;
  }
}

TEST(FastCGIClientStream, OneExchangeWithTheParametersInOrder) {
  Responder responder("Status: 404 Not Found\r\n\r\nx");
  Client client;
  ASSERT_EQ(FastCGIStreamCreate(ProcessHeap(), responder.Endpoint("/app/index.php?a=1#frag").c_str(), &client.s),
            ResultOk);
  ASSERT_EQ(FastCGIStreamSetParamW(client.s, u"HTTP_HOST", -1, u"mine", -1), ResultOk);
  // An empty name is accepted without an error but must not appear among the parameters sent.
  ASSERT_EQ(FastCGIStreamSetParamW(client.s, u"", -1, u"dropped", -1), ResultOk);
  CgiEnvironment* parent = nullptr;
  CgiEnvironment* child = nullptr;
  // Sets up the precedence: HTTP_HOST set on the stream beats the parent's http_host despite the
  // different case, the child's SERVER_NAME beats the parent's, and ONLY_PARENT is inherited.
  ASSERT_EQ(CgiEnvironmentClone(nullptr, u"http_host=parent\nSERVER_NAME=parent\nONLY_PARENT=p", &parent), ResultOk);
  ASSERT_EQ(CgiEnvironmentClone(parent, u"SERVER_NAME=child", &child), ResultOk);
  EXPECT_EQ(FastCGIStreamAddEnvironment(client.s, child), ResultOk);
  // Freed before the flush, so the stream may not depend on the environments when it sends their
  // values.
  CgiEnvironmentFree(child);
  CgiEnvironmentFree(parent);
  ASSERT_EQ(StreamWriteAll(client.s, "body", 4), ResultOk);
  EXPECT_EQ(FastCGIStreamHasContentType(client.s), ResultFalse);
  ASSERT_EQ(StreamFlush(client.s, 0), ResultOk);
  // The second flush must not start another exchange; the counts of connections and BEGIN_REQUEST
  // records below verify that.
  ASSERT_EQ(StreamFlush(client.s, 0), ResultOk);
  const char* name = nullptr;
  const char* value = nullptr;
  ASSERT_EQ(FastCGIStreamGetResponseHeaderAt(&name, client.s, 0, &value), ResultOk);
  EXPECT_STREQ(name, "Status");
  EXPECT_STREQ(value, "404 Not Found");
  EXPECT_EQ(FastCGIStreamGetResponseHeaderAt(&name, client.s, 1, &value), ResultFalse);
  char byte = 0;
  uint32_t got = 0;
  ASSERT_EQ(StreamRead(client.s, &byte, 1, &got), ResultOk);
  EXPECT_EQ(byte, 'x');

  EXPECT_EQ(responder.connections.load(), 1);
  int begins = 0;
  for (const Record& r : responder.records) begins += r.type == FastCgiBeginRequest;
  EXPECT_EQ(begins, 1);
  // Compared as a sequence: values from the endpoint first, then the one set by hand, then the
  // environment, and the body length last. The query is split off REQUEST_URI and the fragment is
  // not sent at all.
  std::vector<std::pair<std::string, std::string>> expected = {
      {"REQUEST_URI", "/app/index.php"}, {"SCRIPT_FILENAME", "/app/index.php"}, {"QUERY_STRING", "a=1"},
      {"HTTP_HOST", "mine"},             {"SERVER_NAME", "child"},              {"ONLY_PARENT", "p"},
      {"CONTENT_LENGTH", "4"},
  };
  EXPECT_EQ(responder.Params(), expected);
}

TEST(FastCGIClientStream, APairNoRecordCanHoldIsRefused) {
  Client client;
  ASSERT_EQ(FastCGIStreamCreate(ProcessHeap(), "fastcgi://127.0.0.1:9/x", &client.s), ResultOk);
  // With NAME, one length byte for the name and four for the value, this pair encodes to 1 + 4 + 4
  // + 65520 = 65529 bytes and is refused. A value of 65518 gives 65527 and is accepted.
  std::u16string big(65520, u'x');
  EXPECT_EQ(FastCGIStreamSetParamW(client.s, u"NAME", -1, big.data(), static_cast<ptrdiff_t>(big.size())),
            ErrorInvalidArgument);
  big.resize(65518);
  EXPECT_EQ(FastCGIStreamSetParamW(client.s, u"NAME", -1, big.data(), static_cast<ptrdiff_t>(big.size())), ResultOk);
}

TEST(FastCGIClientStream, APeerThatClosesEarlyFailsAndNothingIsSentAgain) {
  Responder responder("Content-Type: text/plain\r\n\r\npartial", true);
  Client client;
  ASSERT_EQ(FastCGIStreamCreate(ProcessHeap(), responder.Endpoint("/x").c_str(), &client.s), ResultOk);
  // The header and part of the body did arrive, but without END_REQUEST the exchange counts as
  // failed.
  EXPECT_EQ(StreamFlush(client.s, 0), ErrorFailure);
  char byte;
  uint32_t got = 0;
  EXPECT_LT(StreamRead(client.s, &byte, 1, &got), 0);
  // Neither the failed flush nor the read after it may open a second connection.
  EXPECT_EQ(responder.connections.load(), 1);
  EXPECT_EQ(FastCGIStreamSetTimeouts(0, 0, 0, nullptr), ErrorUnexpected);
}

}  // namespace
