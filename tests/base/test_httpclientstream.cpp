// The HTTP client stream against a loopback peer started by each test.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "base/curlhandle.h"
#include "base/streams/httpclientstream.h"
#include "base/streams/memorystream.h"
#include "base/timeoutflag.h"

namespace {

// Answers one connection: reads the request (head and a Content-Length
// body) into request, then writes answer (nothing for a silent peer, which
// waits until the client goes away).
class Peer {
 public:
  // The socket is listening before the constructor returns, so a client may connect at once, even
  // if the thread has not reached accept yet.
  explicit Peer(std::string answer) : answer_(std::move(answer)) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    listen(fd_, 4);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  ~Peer() {
    // Wakes the thread if it is still waiting in accept because no client came. The descriptor is
    // closed after the join, so the thread cannot be using it by then.
    shutdown(fd_, SHUT_RDWR);
    thread_.join();
    close(fd_);
  }
  std::string Url(const char* path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  // Filled by the peer's thread without a lock. Read it after the client has received the answer,
  // since nothing is added once answering starts.
  std::string request;

 private:
  void Serve() {
    int c = accept(fd_, nullptr, nullptr);
    if (c < 0) return;
    char buffer[4096];
    // The total size of the request, unknown until the end of the head has arrived.
    size_t want = std::string::npos;
    for (;;) {
      size_t end = request.find("\r\n\r\n");
      if (end != std::string::npos && want == std::string::npos) {
        size_t at = request.find("Content-Length: ");
        // The head ends 4 bytes after the match, and the header name with its colon and space is
        // 16 characters long. A ten-byte body makes this end + 4 + 10. The test against end keeps
        // the same words in a body from being taken for the header.
        want = end + 4 + (at != std::string::npos && at < end ? std::stoul(request.substr(at + 16)) : 0);
      }
      if (want != std::string::npos && request.size() >= want) break;
      ssize_t n = recv(c, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      request.append(buffer, static_cast<size_t>(n));
    }
    if (answer_.empty()) {
      // Returns when the client closes the connection. A test using the silent peer therefore
      // declares its client after the peer, so the client is destroyed first and the join can
      // finish.
      while (recv(c, buffer, sizeof buffer, 0) > 0) {
      }
    } else {
      // Without this flag, sending to a client that has already gone would raise SIGPIPE and end
      // the whole test program.
      send(c, answer_.data(), answer_.size(), MSG_NOSIGNAL);
    }
    close(c);
  }
  std::string answer_;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::thread thread_;
};

const char kEmptyOk[] = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

// Closes the stream on every way out of a test, including the early return of a failed ASSERT.
struct Client {
  Stream* s = nullptr;
  ~Client() {
    if (s) StreamClose(s, 0);
  }
};

// The scheme is compared without regard to case. A line break in the URL is refused, because it
// would add a header line to the request.
TEST(HttpClientStream, OnlyHttpAndHttpsUrls) {
  struct Case {
    const char* url;
    ResultCode expected;
  } cases[] = {
      {"ftp://127.0.0.1/x", ErrorInvalidArgument}, {"file:///etc/passwd", ErrorInvalidArgument},
      {"HTTPS://127.0.0.1/", ResultOk},            {"http://127.0.0.1/", ResultOk},
      {"http://127.0.0.1/\r\nX: y", ErrorInvalidArgument},
  };
  for (const Case& c : cases) {
    Client client;
    EXPECT_EQ(HttpClientStreamCreate(c.url, ProcessHeap(), "GET", &client.s), c.expected) << c.url;
  }
  Client client;
  ASSERT_EQ(HttpClientStreamCreate(nullptr, ProcessHeap(), nullptr, &client.s), ResultOk);
  // A stream created without a URL gets one here, so the scheme has to be checked again at this
  // point.
  EXPECT_EQ(HttpClientStreamOpen(client.s, "GET", "file:///etc/passwd"), ErrorInvalidArgument);
  Stream* other = nullptr;
  ASSERT_EQ(MemoryStreamCreate(ProcessHeap(), 0, &other), ResultOk);
  // The call must recognize that this is a stream of another kind before using it as an HTTP one.
  EXPECT_EQ(HttpClientStreamOpen(other, "GET", "http://127.0.0.1/"), ErrorInvalidArgument);
  StreamClose(other, 0);
}

// Names may not be empty or contain a colon or a space, and values may not contain line breaks or
// characters outside ASCII. An empty value is allowed.
TEST(HttpClientStream, HeaderTextThatCouldSplitTheRequestIsRefused) {
  struct Case {
    const char16_t* name;
    const char16_t* value;
    ResultCode expected;
  } cases[] = {
      {u"X-A", u"plain", ResultOk},          {u"X-A", u"", ResultOk},
      {u"X-A", u"a\r\nX-B: b", ErrorInvalidArgument}, {u"X-A", u"a\nb", ErrorInvalidArgument},
      {u"X:A", u"v", ErrorInvalidArgument},  {u"X A", u"v", ErrorInvalidArgument},
      {u"", u"v", ErrorInvalidArgument},     {u"X-A", u"caf\u00e9", ErrorInvalidArgument},
  };
  Client client;
  ASSERT_EQ(HttpClientStreamCreate(nullptr, ProcessHeap(), nullptr, &client.s), ResultOk);
  for (const Case& c : cases) {
    EXPECT_EQ(HttpClientStreamSetRequestHeaderW(client.s, c.name, -1, c.value, -1), c.expected);
  }
  const char16_t nul[] = {u'a', 0, u'b'};
  // The explicit length lets the NUL reach the check; with -1 the value would end at "a" and look
  // harmless.
  EXPECT_EQ(HttpClientStreamSetRequestHeaderW(client.s, u"X-N", -1, nul, 3), ErrorInvalidArgument);
}

TEST(HttpClientStream, PostBodyAndAnAnswerWithoutBody) {
  Peer peer(kEmptyOk);
  Client client;
  // The method is given in small letters and must reach the peer as "POST".
  ASSERT_EQ(HttpClientStreamCreate(peer.Url("/p").c_str(), ProcessHeap(), "post", &client.s), ResultOk);
  ASSERT_EQ(StreamWriteAll(client.s, "0123456789", 10), ResultOk);
  // The body is complete by the time the flush sends the request, so its length can be announced
  // as 10.
  ASSERT_EQ(StreamFlush(client.s, 0), ResultOk);
  EXPECT_EQ(peer.request.compare(0, 8, "POST /p "), 0) << peer.request;
  EXPECT_NE(peer.request.find("Content-Length: 10\r\n"), std::string::npos) << peer.request;
  EXPECT_EQ(peer.request.substr(peer.request.size() - 10), "0123456789");
  EXPECT_EQ(HttpClientStreamGetStatus(client.s), 200);
  char byte;
  uint32_t got = 7;
  // An empty body reads as ResultFalse with a count of zero, not as an error. The 7 before it
  // shows that the count was set.
  EXPECT_EQ(StreamRead(client.s, &byte, 1, &got), ResultFalse);
  EXPECT_EQ(got, 0u);
  // Once the request has been sent, it takes no more body and no other target for the response.
  EXPECT_EQ(StreamCanWrite(client.s), ResultFalse);
  EXPECT_EQ(HttpClientStreamSetResponseStream(client.s, nullptr), ErrorFailure);
}

TEST(HttpClientStream, StatusLineWithoutReasonAbortsTheTransfer) {
  Peer peer("HTTP/1.1 200\r\nContent-Length: 2\r\n\r\nok");
  Client client;
  ASSERT_EQ(HttpClientStreamCreate(peer.Url("/").c_str(), ProcessHeap(), "GET", &client.s), ResultOk);
  // Curl reports a write error when a callback of the client rejects the data it is handed, so it
  // is the stream that stops on this status line, not curl.
  EXPECT_EQ(StreamFlush(client.s, 0), ErrorCurl(CURLE_WRITE_ERROR));
}

TEST(HttpClientStream, ReceiveTimeoutBecomesALowSpeedLimit) {
  Peer peer("");
  Client client;
  ASSERT_EQ(HttpClientStreamCreate(peer.Url("/").c_str(), ProcessHeap(), "GET", &client.s), ResultOk);
  // The peer accepts the connection and stays silent, so nothing but this limit can end the
  // transfer.
  HttpClientStreamSetTimeouts(client.s, 0, 500, 0);
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(StreamFlush(client.s, 0), ErrorCurl(CURLE_OPERATION_TIMEDOUT));
  // The bound is generous because curl counts its low-speed time in whole seconds.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4));
}

TEST(HttpClientStream, TheTimeoutFlagAbortsATransfer) {
  Peer peer("");
  Client client;
  ASSERT_EQ(HttpClientStreamCreate(peer.Url("/").c_str(), ProcessHeap(), "GET", &client.s), ResultOk);
  // The flush blocks this thread, so the flag has to be raised from another one while the transfer
  // is waiting.
  std::thread raise([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    TimeoutFlagSet(true);
  });
  auto start = std::chrono::steady_clock::now();
  ResultCode rc = StreamFlush(client.s, 0);
  // The join comes before the flag is cleared. Otherwise a late raise could leave it set and abort
  // the transfers of later tests.
  raise.join();
  TimeoutFlagSet(false);
  // Curl gives this code when a callback asks it to stop, which tells this abort apart from a
  // timeout.
  EXPECT_EQ(rc, ErrorCurl(CURLE_ABORTED_BY_CALLBACK));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
}

TEST(CurlHandle, DebugLinesHideCredentials) {
  struct Case {
    const char* line;
    const char* shown;
  } cases[] = {
      {"Authorization: Bearer abc", "Authorization: ***"},
      {"proxy-authorization: Basic eA==", "proxy-authorization: ***"},
      {"Cookie: sid=1", "Cookie: ***"},
      {"Set-Cookie: sid=1; Path=/", "Set-Cookie: ***"},
      {"Added cookie sid=\"1\" for domain x", "Added cookie ***"},
      {"Content-Type: text/plain", "Content-Type: text/plain"},
      {"GET /x HTTP/1.1", "GET /x HTTP/1.1"},
  };
  // The header name is matched without regard to case and shown as it was written; the whole value
  // is hidden, including harmless parts such as the cookie's path. Curl's own note about an added
  // cookie is covered too, since it repeats the value.
  for (const Case& c : cases) EXPECT_EQ(CurlDebugRedact(c.line, strlen(c.line)), c.shown);
}

}  // namespace
