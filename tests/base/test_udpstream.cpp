#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "base/streams/udpstream.h"
#include "base/timeoutflag.h"

namespace {

// A UDP socket bound to a free loopback port.
struct Socket {
  int fd = -1;
  uint16_t port = 0;
  Socket() {
    fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  ~Socket() { close(fd); }
  void SendTo(uint16_t to, const std::string& data) const {
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(to);
    ASSERT_EQ(sendto(fd, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a),
              static_cast<ssize_t>(data.size()));
  }
  // The next datagram (waits up to 5 s) and its sender's port.
  std::string Receive(uint16_t* from = nullptr) const {
    pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, 5000) != 1) return "<nothing>";
    std::string buffer(70000, '\0');
    sockaddr_in a = {};
    socklen_t len = sizeof a;
    ssize_t n = recvfrom(fd, &buffer[0], buffer.size(), 0, reinterpret_cast<sockaddr*>(&a), &len);
    if (from) *from = ntohs(a.sin_port);
    return buffer.substr(0, n < 0 ? 0 : n);
  }
};

// Echoes every datagram back to its sender until stopped.
struct EchoServer {
  Socket socket;
  std::atomic<bool> stop{false};
  std::thread thread;
  EchoServer() {
    thread = std::thread([this] {
      std::string buffer(70000, '\0');
      while (!stop) {
        pollfd p = {socket.fd, POLLIN, 0};
        if (poll(&p, 1, 50) != 1) continue;
        sockaddr_in a = {};
        socklen_t len = sizeof a;
        ssize_t n = recvfrom(socket.fd, &buffer[0], buffer.size(), 0, reinterpret_cast<sockaddr*>(&a), &len);
        if (n >= 0) sendto(socket.fd, buffer.data(), n, 0, reinterpret_cast<sockaddr*>(&a), len);
      }
    });
  }
  ~EchoServer() {
    stop = true;
    thread.join();
  }
};

std::string Pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; i++) s[i] = static_cast<char>(i * 31 + (i >> 8));
  return s;
}

std::string ReadOnce(Stream* s, uint32_t length, ResultCode* result = nullptr) {
  std::string buffer(length, '\0');
  uint32_t got = 0;
  ResultCode r = StreamRead(s, &buffer[0], length, &got);
  if (result) *result = r;
  return buffer.substr(0, got);
}

long Elapsed(std::chrono::steady_clock::time_point since) {
  return static_cast<long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - since).count());
}

class UdpStreamTest : public ::testing::Test {
 protected:
  void TearDown() override { TimeoutFlagSet(false); }
};

TEST_F(UdpStreamTest, EchoAndSlots) {
  EchoServer echo;
  Stream* s = nullptr;
  ASSERT_EQ(UdpStreamCreate(ProcessHeap(), "127.0.0.1", echo.socket.port, &s), 0);
  EXPECT_EQ(StreamCanRead(s), 0);
  EXPECT_EQ(StreamCanWrite(s), 0);
  EXPECT_NE(StreamCanSeek(s), 0);
  EXPECT_EQ(StreamFlush(s, 0), 0);
  EXPECT_EQ(StreamSeek(s, 0, StreamSeekBegin), ErrorNotImplemented);
  for (size_t size : {size_t(1), size_t(5), size_t(1400), size_t(UdpDatagramMax)}) {
    std::string data = Pattern(size);
    uint32_t written = 0;
    ASSERT_EQ(StreamWrite(s, data.data(), static_cast<uint32_t>(size), &written), 0);
    EXPECT_EQ(written, size);
    EXPECT_TRUE(ReadOnce(s, 70000) == data) << size;
  }
  StreamClose(s, 0);
}

// A read shorter than the datagram hands out the rest on the next reads; a
// read never runs into the following datagram.
TEST_F(UdpStreamTest, ShortReadsLoseNothing) {
  EchoServer echo;
  Stream* s = nullptr;
  ASSERT_EQ(UdpStreamCreate(ProcessHeap(), "127.0.0.1", echo.socket.port, &s), 0);
  std::string first = Pattern(1000), second = "second";
  uint32_t written = 0;
  ASSERT_EQ(StreamWrite(s, first.data(), 1000, &written), 0);
  ASSERT_EQ(StreamWrite(s, second.data(), 6, &written), 0);
  std::string got;
  for (int i = 0; i < 100; i++) got += ReadOnce(s, 10);
  EXPECT_TRUE(got == first);
  EXPECT_EQ(ReadOnce(s, 2000), "second");
  StreamClose(s, 0);
}

TEST_F(UdpStreamTest, WritesStayWithinTheDatagramMaximum) {
  Socket server;
  Stream* s = nullptr;
  ASSERT_EQ(UdpStreamCreate(ProcessHeap(), "127.0.0.1", server.port, &s), 0);
  std::string big = Pattern(70000);
  uint32_t written = 0;
  ASSERT_EQ(StreamWrite(s, big.data(), static_cast<uint32_t>(big.size()), &written), 0);
  EXPECT_EQ(written, UdpDatagramMax);
  EXPECT_TRUE(server.Receive() == big.substr(0, UdpDatagramMax));
  ASSERT_EQ(StreamWriteAll(s, big.data() + written, static_cast<uint32_t>(big.size() - written)), 0);
  EXPECT_TRUE(server.Receive() == big.substr(UdpDatagramMax));
  StreamClose(s, 0);
}

// Only the peer's datagrams are taken: one from a stranger in front of the
// reply is dropped.
TEST_F(UdpStreamTest, DatagramsFromOtherSourcesAreDropped) {
  Socket server, stranger;
  Stream* s = nullptr;
  ASSERT_EQ(UdpStreamCreate(ProcessHeap(), "127.0.0.1", server.port, &s), 0);
  uint32_t written = 0;
  ASSERT_EQ(StreamWrite(s, "ping", 4, &written), 0);
  uint16_t streamPort = 0;
  EXPECT_EQ(server.Receive(&streamPort), "ping");
  stranger.SendTo(streamPort, "forged reply");
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  server.SendTo(streamPort, "real reply");
  EXPECT_EQ(ReadOnce(s, 100), "real reply");
  StreamClose(s, 0);
}

TEST_F(UdpStreamTest, ReadTimesOut) {
  Socket server;
  Stream* s = nullptr;
  ASSERT_EQ(UdpStreamCreate(ProcessHeap(), "127.0.0.1", server.port, &s), 0);
  ASSERT_EQ(UdpStreamSetTimeouts(s, 200, 200), 0);
  auto start = std::chrono::steady_clock::now();
  ResultCode r = 0;
  ReadOnce(s, 100, &r);
  EXPECT_EQ(r, ErrorTimeout);
  EXPECT_GE(Elapsed(start), 190);
  EXPECT_LT(Elapsed(start), 3000);

  // Without a limit of its own the read still ends when the request times out.
  ASSERT_EQ(UdpStreamSetTimeouts(s, 0, 0), 0);
  std::thread watchdog([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    TimeoutFlagSet(true);
  });
  start = std::chrono::steady_clock::now();
  ReadOnce(s, 100, &r);
  watchdog.join();
  EXPECT_EQ(r, ErrorTimeout);
  EXPECT_LT(Elapsed(start), 3000);
  StreamClose(s, 0);
  EXPECT_EQ(UdpStreamSetTimeouts(nullptr, 1, 1), ErrorInvalidArgument);
}

// The responder's side: an inherited socket answers whoever sent the first
// datagram, and ignores everyone else.
TEST_F(UdpStreamTest, InheritedSocketAnswersTheFirstSender) {
  Socket inherited, client, stranger;
  Stream* s = nullptr;
  Stream* bare = nullptr;
  ASSERT_EQ(UdpStreamCreateFromSocket(ProcessHeap(), inherited.fd, &s, &bare), 0);
  ASSERT_NE(bare, nullptr);
  EXPECT_EQ(UdpStreamSetTimeouts(s, 100, 100), ErrorInvalidArgument);  // the wrapper is not the UDP stream
  ASSERT_EQ(UdpStreamSetTimeouts(bare, 2000, 2000), 0);
  uint32_t written = 0;
  EXPECT_EQ(StreamWrite(bare, "x", 1, &written), ErrorNotConnected);  // no peer yet

  client.SendTo(inherited.port, "request body");
  // Exact-size reads, as the record reader makes them: the buffered stream in
  // front asks for more from its inner stream only when it is empty.
  EXPECT_EQ(ReadOnce(s, 7), "request");
  EXPECT_EQ(ReadOnce(s, 5), " body");
  ASSERT_EQ(StreamWriteAll(s, "re", 2), 0);
  ASSERT_EQ(StreamWriteAll(s, "ply", 3), 0);
  ASSERT_EQ(StreamFlush(s, 0), 0);
  EXPECT_EQ(client.Receive(), "reply");  // small writes collected into one datagram

  stranger.SendTo(inherited.port, "intruder");
  client.SendTo(inherited.port, "next");
  EXPECT_EQ(ReadOnce(s, 100), "next");
  StreamClose(s, 0);
  // The socket stays the caller's.
  EXPECT_EQ(fcntl(inherited.fd, F_GETFD) >= 0, true);

  // The shared socket's other sender is not lost: its datagram waits for
  // the next stream over that socket, which answers it.
  EXPECT_TRUE(UdpStreamHasSetAside(inherited.fd));
  Socket unrelated;
  EXPECT_FALSE(UdpStreamHasSetAside(unrelated.fd));
  ASSERT_EQ(UdpStreamCreateFromSocket(ProcessHeap(), inherited.fd, &s, &bare), 0);
  EXPECT_EQ(ReadOnce(s, 100), "intruder");
  EXPECT_FALSE(UdpStreamHasSetAside(inherited.fd));
  ASSERT_EQ(StreamWriteAll(s, "for you", 7), 0);
  ASSERT_EQ(StreamFlush(s, 0), 0);
  EXPECT_EQ(stranger.Receive(), "for you");
  StreamClose(s, 0);
}

// A datagram larger than the UDP maximum (possible on a Unix-domain datagram
// socket) is refused, never handed out cut short; the next one arrives intact.
TEST_F(UdpStreamTest, OversizedDatagramIsRefused) {
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, pair), 0);
  int size = 1 << 20;
  setsockopt(pair[0], SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  setsockopt(pair[1], SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  std::string big = Pattern(UdpDatagramMax + 1000);
  ASSERT_EQ(send(pair[1], big.data(), big.size(), 0), static_cast<ssize_t>(big.size()));
  ASSERT_EQ(send(pair[1], "after", 5, 0), 5);

  Stream* s = nullptr;
  ASSERT_EQ(UdpStreamCreateFromSocket(ProcessHeap(), pair[0], &s), 0);
  ResultCode r = 0;
  std::string got = ReadOnce(s, 100, &r);
  EXPECT_EQ(r, ErrorBufferTooSmall);
  EXPECT_TRUE(got.empty());
  EXPECT_EQ(ReadOnce(s, 100), "after");
  // A connected socket replies through the kernel's peer.
  ASSERT_EQ(StreamWriteAll(s, "back", 4), 0);
  ASSERT_EQ(StreamFlush(s, 0), 0);
  char reply[16];
  EXPECT_EQ(recv(pair[1], reply, sizeof reply, 0), 4);
  StreamClose(s, 0);
  close(pair[0]);
  close(pair[1]);
}

TEST_F(UdpStreamTest, EmptyDatagramReadsAsOne) {
  EchoServer echo;
  Stream* s = nullptr;
  ASSERT_EQ(UdpStreamCreate(ProcessHeap(), "127.0.0.1", echo.socket.port, &s), 0);
  uint32_t written = 9;
  ASSERT_EQ(StreamWrite(s, "", 0, &written), 0);
  EXPECT_EQ(written, 0u);
  ResultCode r = 0;
  EXPECT_EQ(ReadOnce(s, 10, &r), "");
  EXPECT_EQ(r, 1);
  StreamClose(s, 0);
}

}  // namespace
