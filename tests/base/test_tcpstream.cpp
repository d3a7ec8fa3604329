// Every peer here is on loopback and started by the test itself.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>

#include "base/streams/memorystream.h"
#include "base/streams/tcpstream.h"
#include "base/timeoutflag.h"

namespace {

using Clock = std::chrono::steady_clock;

int64_t MsSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// A bound IPv4 loopback socket on a free port, listening when backlog >= 0.
int BindLoopback(uint16_t* port, int backlog) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0 || (backlog >= 0 && listen(fd, backlog) != 0)) {
    close(fd);
    return -1;
  }
  *port = ntohs(a.sin_port);
  return fd;
}

bool WriteAllFd(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = send(fd, p, n, MSG_NOSIGNAL);
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// Serves one connection on a listening socket with `handler`, in a thread.
class OneConnectionServer {
 public:
  explicit OneConnectionServer(int listenFd = -1) : listen_(listenFd) {
    if (listen_ < 0) listen_ = BindLoopback(&port_, 8);
    else {
      sockaddr_in a = {};
      socklen_t len = sizeof a;
      getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len);
      port_ = ntohs(a.sin_port);
    }
  }
  ~OneConnectionServer() {
    if (thread_.joinable()) thread_.join();
    if (listen_ >= 0) close(listen_);
  }
  uint16_t port() const { return port_; }
  bool ok() const { return listen_ >= 0; }
  void Start(std::function<void(int)> handler) {
    thread_ = std::thread([this, handler] {
      pollfd p = {listen_, POLLIN, 0};
      if (poll(&p, 1, 10000) != 1) return;  // the client never came
      int fd = accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      handler(fd);
      close(fd);
    });
  }
  void Join() {
    if (thread_.joinable()) thread_.join();
  }

 private:
  int listen_ = -1;
  uint16_t port_ = 0;
  std::thread thread_;
};

void Echo(int fd) {
  char buf[8192];
  for (;;) {
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0 || !WriteAllFd(fd, buf, static_cast<size_t>(n))) return;
  }
}

// Waits for the client to close its side, saying nothing.
void Silent(int fd) {
  char buf[256];
  while (recv(fd, buf, sizeof buf, 0) > 0) {
  }
}

struct TcpHolder {
  Stream* s = nullptr;
  ~TcpHolder() {
    if (s) StreamClose(s, 0);
  }
};

struct FlagGuard {
  ~FlagGuard() { TimeoutFlagSet(false); }
};

std::string Pattern(size_t n, unsigned seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; i++) s[i] = static_cast<char>((i * 131 + seed) & 0xff);
  return s;
}

TEST(TcpStream, EchoRoundTrips) {
  OneConnectionServer server;
  ASSERT_TRUE(server.ok());
  server.Start(Echo);
  TcpHolder t;
  ASSERT_EQ(TcpStreamCreate(ProcessHeap(), "127.0.0.1", server.port(), &t.s), 0);
  unsigned seed = 1;
  for (size_t size : {1u, 1000u, 65536u}) {
    SCOPED_TRACE(size);
    std::string out = Pattern(size, seed++);
    ASSERT_EQ(StreamWriteAll(t.s, out.data(), static_cast<uint32_t>(size)), 0);
    std::string back(size, '\0');
    ASSERT_EQ(StreamReadExact(&back[0], t.s, static_cast<uint32_t>(size)), 0);
    EXPECT_TRUE(back == out);
  }
}

TEST(TcpStream, PeerCloseReadsAsEndOfData) {
  OneConnectionServer server;
  ASSERT_TRUE(server.ok());
  server.Start([](int fd) { WriteAllFd(fd, "bye", 3); });
  TcpHolder t;
  ASSERT_EQ(TcpStreamCreate(ProcessHeap(), "127.0.0.1", server.port(), &t.s), 0);
  std::string got;
  char buf[16];
  uint32_t n = 0;
  ResultCode r;
  while ((r = StreamRead(t.s, buf, sizeof buf, &n)) == 0) got.append(buf, n);
  EXPECT_EQ(r, 1);
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(got, "bye");
  n = 5;
  EXPECT_EQ(StreamRead(t.s, buf, sizeof buf, &n), 1);
  EXPECT_EQ(n, 0u);
}

TEST(TcpStream, RefusedConnectIsRetriedByTheNextCall) {
  uint16_t port = 0;
  int fd = BindLoopback(&port, -1);  // bound, not listening: connects are refused
  ASSERT_GE(fd, 0);
  TcpHolder t;
  ASSERT_EQ(TcpStreamCreate(ProcessHeap(), "127.0.0.1", port, &t.s), 0);
  EXPECT_EQ(StreamWrite(t.s, "x", 1, nullptr), ErrorConnectionRefused);
  char c;
  EXPECT_EQ(StreamRead(t.s, &c, 1, nullptr), ErrorConnectionRefused);
  // Once someone listens there, the same stream connects.
  ASSERT_EQ(listen(fd, 4), 0);
  OneConnectionServer server(fd);
  server.Start(Echo);
  ASSERT_EQ(StreamWriteAll(t.s, "again", 5), 0);
  char buf[5];
  ASSERT_EQ(StreamReadExact(buf, t.s, 5), 0);
  EXPECT_EQ(std::string(buf, 5), "again");
  StreamClose(t.s, 0);  // before the server waits for our end
  t.s = nullptr;
}

// A loopback port whose connects hang: a listener with a backlog of 0 whose
// accept queue is full drops further SYNs. -1 when this kernel does not.
int BlackholeListener(uint16_t* port, std::vector<int>* fillers) {
  int listener = BindLoopback(port, 0);
  if (listener < 0) return -1;
  sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(*port);
  for (int i = 0; i < 8; i++) {
    int c = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    fillers->push_back(c);
    if (connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) continue;
    if (errno != EINPROGRESS) break;
    pollfd p = {c, POLLOUT, 0};
    if (poll(&p, 1, 300) == 0) return listener;  // this one hangs: so will the next
  }
  close(listener);
  return -1;
}

struct Blackhole {
  uint16_t port = 0;
  int listener = -1;
  std::vector<int> fillers;
  Blackhole() { listener = BlackholeListener(&port, &fillers); }
  ~Blackhole() {
    for (int f : fillers) close(f);
    if (listener >= 0) close(listener);
  }
};

TEST(TcpStream, ConnectTimeOutComesNearTheTimeAsked) {
  Blackhole hole;
  if (hole.listener < 0) GTEST_SKIP() << "no hanging loopback connect on this kernel";
  TcpHolder t;
  ASSERT_EQ(TcpStreamCreate(ProcessHeap(), "127.0.0.1", hole.port, &t.s), 0);
  ASSERT_EQ(TcpStreamSetTimeouts(t.s, 500, 30000, 30000), 0);
  auto start = Clock::now();
  EXPECT_EQ(StreamWrite(t.s, "x", 1, nullptr), ErrorTimeout);
  int64_t ms = MsSince(start);
  EXPECT_GE(ms, 480);
  EXPECT_LT(ms, 2000);
}

TEST(TcpStream, ReadTimeOutFromASilentPeer) {
  OneConnectionServer server;
  ASSERT_TRUE(server.ok());
  server.Start(Silent);
  TcpHolder t;
  ASSERT_EQ(TcpStreamCreate(ProcessHeap(), "127.0.0.1", server.port(), &t.s), 0);
  ASSERT_EQ(TcpStreamSetTimeouts(t.s, 5000, 300, 5000), 0);
  ASSERT_EQ(StreamWriteAll(t.s, "hello?", 6), 0);
  char buf[8];
  auto start = Clock::now();
  EXPECT_EQ(StreamRead(t.s, buf, sizeof buf, nullptr), ErrorTimeout);
  int64_t ms = MsSince(start);
  EXPECT_GE(ms, 280);
  EXPECT_LT(ms, 2000);
}

// A read deadline bounds all reads together, however the bytes trickle in.
TEST(TcpStream, ReadDeadlineBoundsATricklingPeer) {
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  TcpHolder t;
  ASSERT_EQ(TcpStreamCreateFromSocket(pair[0], ProcessHeap(), &t.s), 0);
  std::atomic<bool> stop{false};
  std::thread peer([&] {
    while (!stop) {
      if (send(pair[1], "x", 1, MSG_NOSIGNAL) != 1) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  });
  ASSERT_EQ(TcpStreamSetReadDeadline(t.s, 400), 0);
  auto start = Clock::now();
  ResultCode r = 0;
  char c;
  while ((r = StreamRead(t.s, &c, 1, nullptr)) == 0) {
  }
  int64_t ms = MsSince(start);
  EXPECT_EQ(r, ErrorTimeout);
  EXPECT_GE(ms, 380);
  EXPECT_LT(ms, 2000);
  // Without the deadline the reads go on.
  ASSERT_EQ(TcpStreamSetReadDeadline(t.s, 0), 0);
  EXPECT_EQ(StreamRead(t.s, &c, 1, nullptr), 0);
  stop = true;
  peer.join();
  close(pair[1]);
  EXPECT_EQ(TcpStreamSetReadDeadline(nullptr, 1), ErrorInvalidArgument);
}

// A resetting close delivers what was sent, then resets: the peer reads the
// bytes and then an error, not a clean end.
TEST(TcpStream, ResettingCloseDeliversThenResets) {
  OneConnectionServer server;
  ASSERT_TRUE(server.ok());
  ssize_t first = -2, second = -2;
  int error = 0;
  server.Start([&](int fd) {
    // Reads only once the client has closed, so the bytes wait in the queue.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    char buffer[16];
    first = recv(fd, buffer, sizeof buffer, 0);
    second = recv(fd, buffer, sizeof buffer, 0);
    error = errno;
  });
  TcpHolder t;
  ASSERT_EQ(TcpStreamCreate(ProcessHeap(), "127.0.0.1", server.port(), &t.s), 0);
  ASSERT_EQ(StreamWriteAll(t.s, "partial", 7), 0);
  ASSERT_EQ(TcpStreamSetResetOnClose(t.s), 0);
  StreamClose(t.s, 0);
  t.s = nullptr;
  server.Join();
  EXPECT_EQ(first, 7);
  EXPECT_LT(second, 0);
  EXPECT_EQ(error, ECONNRESET);
  EXPECT_EQ(TcpStreamSetResetOnClose(nullptr), ErrorInvalidArgument);
}

// With no limit of its own, a blocked wait still ends when the request's
// time-out flag is set (from another thread, as the watchdog does).
TEST(TcpStream, TimeOutFlagEndsUnlimitedWaits) {
  FlagGuard guard;
  struct Case {
    const char* name;
    bool connect;
  } cases[] = {{"read from a silent peer", false}, {"connect that hangs", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TimeoutFlagSet(false);
    OneConnectionServer server;
    Blackhole hole;
    TcpHolder t;
    if (c.connect) {
      if (hole.listener < 0) continue;
      ASSERT_EQ(TcpStreamCreate(ProcessHeap(), "127.0.0.1", hole.port, &t.s), 0);
    } else {
      ASSERT_TRUE(server.ok());
      server.Start(Silent);
      ASSERT_EQ(TcpStreamCreate(ProcessHeap(), "127.0.0.1", server.port(), &t.s), 0);
    }
    ASSERT_EQ(TcpStreamSetTimeouts(t.s, 0, 0, 0), 0);
    std::thread watchdog([] {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      TimeoutFlagSet(true);
    });
    auto start = Clock::now();
    char buf[8];
    EXPECT_EQ(StreamRead(t.s, buf, sizeof buf, nullptr), ErrorTimeout);
    int64_t ms = MsSince(start);
    watchdog.join();
    EXPECT_GE(ms, 150);
    EXPECT_LT(ms, 1500);
    TimeoutFlagSet(false);
  }
}

// Sockets of every family, already connected, are wrapped as they are.
TEST(TcpStream, WrapsConnectedSocketsOfEveryFamily) {
  struct Case {
    const char* name;
    int family;
  } cases[] = {{"IPv4", AF_INET}, {"IPv6", AF_INET6}, {"Unix-domain", AF_UNIX}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int pair[2] = {-1, -1};
    if (c.family == AF_UNIX) {
      ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    } else {
      int l = socket(c.family, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_storage ss = {};
      socklen_t len;
      if (c.family == AF_INET) {
        auto* a = reinterpret_cast<sockaddr_in*>(&ss);
        a->sin_family = AF_INET;
        a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        len = sizeof *a;
      } else {
        auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
        a->sin6_family = AF_INET6;
        a->sin6_addr = in6addr_loopback;
        len = sizeof *a;
      }
      if (l < 0 || bind(l, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
        if (l >= 0) close(l);
        ASSERT_EQ(c.family, AF_INET6) << "loopback unavailable";
        continue;  // no IPv6 loopback here
      }
      ASSERT_EQ(listen(l, 1), 0);
      ASSERT_EQ(getsockname(l, reinterpret_cast<sockaddr*>(&ss), &len), 0);
      pair[0] = socket(c.family, SOCK_STREAM | SOCK_CLOEXEC, 0);
      ASSERT_EQ(connect(pair[0], reinterpret_cast<sockaddr*>(&ss), len), 0);
      pair[1] = accept4(l, nullptr, nullptr, SOCK_CLOEXEC);
      close(l);
      ASSERT_GE(pair[1], 0);
    }
    TcpHolder t;
    ASSERT_EQ(TcpStreamCreateFromSocket(pair[1], ProcessHeap(), &t.s), 0);
    ASSERT_EQ(StreamWriteAll(t.s, "ping", 4), 0);
    char buf[8] = {};
    ASSERT_EQ(recv(pair[0], buf, sizeof buf, 0), 4);
    EXPECT_EQ(std::string(buf, 4), "ping");
    ASSERT_TRUE(WriteAllFd(pair[0], "pong", 4));
    ASSERT_EQ(StreamReadExact(buf, t.s, 4), 0);
    EXPECT_EQ(std::string(buf, 4), "pong");
    close(pair[0]);
    uint32_t n = 3;
    EXPECT_EQ(StreamRead(t.s, buf, sizeof buf, &n), 1);
    EXPECT_EQ(n, 0u);
  }
}

TEST(TcpStream, ResetPeerIsAnErrorCodeNotASignal) {
  // Without MSG_NOSIGNAL the default SIGPIPE action would end this process.
  struct sigaction old = {}, dfl = {};
  dfl.sa_handler = SIG_DFL;
  sigaction(SIGPIPE, &dfl, &old);
  OneConnectionServer server;
  ASSERT_TRUE(server.ok());
  server.Start([](int fd) {
    char first;
    recv(fd, &first, 1, 0);  // connected for sure: the reset hits an established connection
    linger l = {1, 0};       // close with a reset
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  });
  TcpHolder t;
  ASSERT_EQ(TcpStreamCreate(ProcessHeap(), "127.0.0.1", server.port(), &t.s), 0);
  ResultCode r = 0;
  std::string chunk(4096, 'z');
  for (int i = 0; i < 200 && r == 0; i++) {
    r = StreamWrite(t.s, chunk.data(), static_cast<uint32_t>(chunk.size()), nullptr);
    if (r == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(r, ErrorConnectionReset);
  // A broken connection stays broken: it never reads as a clean end of data.
  char c;
  EXPECT_EQ(StreamRead(t.s, &c, 1, nullptr), ErrorConnectionReset);
  EXPECT_EQ(StreamWrite(t.s, "x", 1, nullptr), ErrorConnectionReset);
  sigaction(SIGPIPE, &old, nullptr);
}

// The peer sent something we never read; closing must still not reset the
// connection before the peer has read the tail of what we sent.
// With the default wait and with none, input the peer sent and we never read
// is consumed at close, so the kernel never answers it with a reset that
// would destroy the tail of what we sent.
TEST(TcpStream, CloseDeliversTheTailDespiteUnreadInput) {
  for (int wait : {-1, 0}) {
    SCOPED_TRACE(wait);
    const size_t total = 2u << 20;
    std::atomic<size_t> received{0};
    std::atomic<bool> peerError{false};
    std::atomic<bool> unreadSent{false};
    OneConnectionServer server;
    ASSERT_TRUE(server.ok());
    server.Start([&](int fd) {
      std::string unread(16384, 'u');
      WriteAllFd(fd, unread.data(), unread.size());
      unreadSent = true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      char buf[65536];
      for (;;) {
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n == 0) return;
        if (n < 0) {
          peerError = true;
          return;
        }
        received += static_cast<size_t>(n);
      }
    });
    Stream* s = nullptr;
    ASSERT_EQ(TcpStreamCreate(ProcessHeap(), "127.0.0.1", server.port(), &s), 0);
    if (wait >= 0) {
      ASSERT_EQ(TcpStreamSetCloseWait(s, static_cast<uint32_t>(wait)), 0);
    }
    std::string data = Pattern(total, 7);
    ASSERT_EQ(StreamWriteAll(s, data.data(), static_cast<uint32_t>(data.size())), 0);
    // The input is there before we close; without a wait nothing the peer
    // sends later is covered.
    while (!unreadSent) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(StreamClose(s, 0), 0);
    server.Join();
    EXPECT_FALSE(peerError.load());
    EXPECT_EQ(received.load(), total);
  }
}

TEST(TcpStream, SlotsAndArguments) {
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  TcpHolder t;
  ASSERT_EQ(TcpStreamCreateFromSocket(pair[0], ProcessHeap(), &t.s), 0);
  uint64_t v;
  EXPECT_EQ(StreamSeek(t.s, 0, StreamSeekBegin), ErrorNotImplemented);
  EXPECT_EQ(StreamGetSize(t.s, &v), ErrorNotImplemented);
  EXPECT_EQ(StreamGetPosition(t.s, &v), ErrorNotImplemented);
  EXPECT_EQ(StreamSetSize(t.s, 0), ErrorNotImplemented);
  EXPECT_EQ(StreamFlush(t.s, 0), 0);
  EXPECT_EQ(StreamCanRead(t.s), 0);
  EXPECT_EQ(StreamCanWrite(t.s), 0);
  EXPECT_EQ(StreamCanSeek(t.s), 1);
  EXPECT_EQ(TcpStreamSetTimeouts(nullptr, 1, 1, 1), ErrorInvalidArgument);
  Stream* m = nullptr;
  ASSERT_EQ(MemoryStreamCreate(ProcessHeap(), 0, &m), 0);
  EXPECT_EQ(TcpStreamSetTimeouts(m, 1, 1, 1), ErrorInvalidArgument);
  StreamClose(m, 0);
  Stream* s = reinterpret_cast<Stream*>(1);
  EXPECT_EQ(TcpStreamCreate(ProcessHeap(), nullptr, 80, &s), ErrorInvalidArgument);
  EXPECT_EQ(s, nullptr);
  EXPECT_EQ(TcpStreamCreateFromSocket(-1, ProcessHeap(), &s), ErrorInvalidArgument);
  // A stream that never connected closes cleanly.
  ASSERT_EQ(TcpStreamCreate(ProcessHeap(), "127.0.0.1", 9, &s), 0);
  EXPECT_EQ(StreamClose(s, 0), 0);
  close(pair[1]);
}

}  // namespace
