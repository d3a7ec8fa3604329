#include "base/streams/tcpstream.h"

#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "base/timeoutflag.h"

namespace {

enum TcpState : uint32_t { TcpNotConnected = 0, TcpConnecting = 1, TcpConnected = 2 };

struct TcpStream : Stream {
  int socket;  // -1 after a failed connect, until the next attempt makes a new one
  uint32_t state;
  uint32_t connectTimeout;
  uint32_t readTimeout;
  uint32_t writeTimeout;
  sockaddr_storage peer;
  socklen_t peerLength;  // 0 for a stream made from a connected socket
  int family;
  int type;
  int protocol;
  // The first failure of the connection itself. Linux reports a reset once
  // and then reads as a clean end of data; kept here, a broken connection is
  // never taken for a complete one.
  ResultCode broken;
  // How long Close waits for the peer to finish (DrainTimeMs unless set).
  uint32_t drainMs;
  // Monotonic ms past which reads fail with ErrorTimeout; 0 none.
  int64_t readDeadline;
  // Close resets the connection instead of ending it.
  bool resetOnClose;
};


// How long Close waits for the peer to finish once our side is shut down,
// and how much of what it still sends is read and dropped meanwhile.
constexpr int64_t DrainTimeMs = 250;
constexpr uint32_t DrainByteLimit = 1u << 20;

TcpStream* AsTcp(Stream* s) { return static_cast<TcpStream*>(s); }

int64_t NowMs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Waits until the socket shows one of events (or an error or hang-up),
// timeoutMs at most (0: no limit). The wait is cut into short slices so that
// the request's time-out flag ends it promptly.
ResultCode WaitSocket(int fd, short events, uint32_t timeoutMs, short* revents) {
  const int64_t deadline = timeoutMs ? NowMs() + timeoutMs : 0;
  for (;;) {
    if (TimeoutFlagIsSet()) return ErrorTimeout;
    int slice = TimeoutFlagSliceMs;
    if (deadline) {
      const int64_t left = deadline - NowMs();
      if (left <= 0) return ErrorTimeout;
      if (left < slice) slice = static_cast<int>(left);
    }
    pollfd p = {fd, events, 0};
    const int n = poll(&p, 1, slice);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno == ENETDOWN ? ErrorNetworkDown : ErrorFailure;
    }
    if (n > 0) {
      *revents = p.revents;
      return 0;
    }
  }
}

ResultCode MakeSocket(TcpStream* t) {
  const int fd = ::socket(t->family, t->type | SOCK_NONBLOCK | SOCK_CLOEXEC, t->protocol);
  if (fd < 0) return errno == ENETDOWN ? ErrorNetworkDown : ErrorFailure;
  t->socket = fd;
  return 0;
}

// A socket whose connect failed is not reliably reusable: drop it, so that
// the next Read or Write starts over with a fresh one.
void ResetSocket(TcpStream* t) {
  if (t->socket >= 0) close(t->socket);
  t->socket = -1;
  t->state = TcpNotConnected;
}

ResultCode StartConnect(TcpStream* t) {
  if (t->peerLength == 0) return ErrorNotConnected;
  if (t->socket < 0) {
    ResultCode r = MakeSocket(t);
    if (r < 0) return r;
  }
  if (connect(t->socket, reinterpret_cast<const sockaddr*>(&t->peer), t->peerLength) == 0) {
    t->state = TcpConnected;
    return 0;
  }
  // An interrupted connect goes on in the background, like one in progress.
  if (errno == EINPROGRESS || errno == EINTR) {
    t->state = TcpConnecting;
    return 0;
  }
  const int error = errno;
  ResetSocket(t);
  return TcpStreamErrorFromErrno(error);
}

ResultCode WaitConnected(TcpStream* t) {
  short revents = 0;
  ResultCode r = WaitSocket(t->socket, POLLOUT, t->connectTimeout, &revents);
  if (r < 0) {
    ResetSocket(t);
    return r;
  }
  int error = 0;
  socklen_t length = sizeof error;
  if (getsockopt(t->socket, SOL_SOCKET, SO_ERROR, &error, &length) != 0) error = errno;
  if (error == 0 && !(revents & POLLOUT)) error = -1;
  if (error != 0) {
    ResetSocket(t);
    return error > 0 ? TcpStreamErrorFromErrno(error) : ErrorFailure;
  }
  t->state = TcpConnected;
  return 0;
}

ResultCode EnsureConnected(TcpStream* t) {
  if (t->state == TcpNotConnected) {
    ResultCode r = StartConnect(t);
    if (r < 0) return r;
  }
  if (t->state == TcpConnecting) return WaitConnected(t);
  return 0;
}

ResultCode TcpRead(Stream* s, void* buffer, uint32_t length, uint32_t* read) {
  TcpStream* t = AsTcp(s);
  uint32_t dummy;
  if (!read) read = &dummy;
  *read = 0;
  if (t->broken) return t->broken;
  ResultCode r = EnsureConnected(t);
  if (r < 0) return r;
  // recv of 0 bytes would look like the peer's end.
  if (length == 0) return 0;
  for (;;) {
    const ssize_t n = recv(t->socket, buffer, length, 0);
    if (n > 0) {
      *read = static_cast<uint32_t>(n);
      return 0;
    }
    if (n == 0) return 1;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return t->broken = TcpStreamErrorFromErrno(errno);
    short revents = 0;
    uint32_t timeout = t->readTimeout;
    if (t->readDeadline) {
      const int64_t left = t->readDeadline - NowMs();
      if (left <= 0) return ErrorTimeout;
      if (timeout == 0 || left < timeout) timeout = static_cast<uint32_t>(left);
    }
    r = WaitSocket(t->socket, POLLIN, timeout, &revents);
    if (r < 0) return r;
  }
}

ResultCode TcpWrite(Stream* s, const void* buffer, uint32_t length, uint32_t* written) {
  TcpStream* t = AsTcp(s);
  uint32_t dummy;
  if (!written) written = &dummy;
  *written = 0;
  if (t->broken) return t->broken;
  ResultCode r = EnsureConnected(t);
  if (r < 0) return r;
  if (length == 0) return 0;
  for (;;) {
    // MSG_NOSIGNAL: a peer that has gone away is an error code, not SIGPIPE.
    const ssize_t n = send(t->socket, buffer, length, MSG_NOSIGNAL);
    if (n > 0) {
      *written = static_cast<uint32_t>(n);
      return 0;
    }
    if (n == 0) return ErrorFailure;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return t->broken = TcpStreamErrorFromErrno(errno);
    short revents = 0;
    r = WaitSocket(t->socket, POLLOUT, t->writeTimeout, &revents);
    if (r < 0) return r;
  }
}

// Closing a socket with unread input makes the kernel answer with a reset,
// which can destroy the tail of what we sent before the peer has read it.
// So our side is shut down first (the peer sees the end of data), and what
// the peer still sends is read and dropped until it closes too, for a short
// while at most.
void Drain(int fd, uint32_t waitMs) {
  if (shutdown(fd, SHUT_WR) != 0) return;
  const int64_t deadline = NowMs() + waitMs;
  uint8_t scratch[4096];
  uint32_t dropped = 0;
  while (dropped < DrainByteLimit) {
    const ssize_t n = recv(fd, scratch, sizeof scratch, 0);
    if (n > 0) {
      dropped += static_cast<uint32_t>(n);
      continue;
    }
    if (n == 0) return;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return;
    if (TimeoutFlagIsSet()) return;
    const int64_t left = deadline - NowMs();
    if (left <= 0) return;
    pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left < TimeoutFlagSliceMs ? left : TimeoutFlagSliceMs)) < 0 &&
        errno != EINTR)
      return;
  }
}

// How long a resetting Close waits for what was sent to reach the peer:
// a reset throws away whatever is still queued.
constexpr int64_t ResetDeliverMs = 2000;

void DeliverThenReset(int fd) {
  const int64_t end = NowMs() + ResetDeliverMs;
  int queued = 0;
  while (ioctl(fd, SIOCOUTQ, &queued) == 0 && queued > 0 && NowMs() < end) {
    timespec pause{0, 1000000};
    nanosleep(&pause, nullptr);
  }
  linger hard{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
}

ResultCode TcpClose(Stream* s, uint32_t) {
  TcpStream* t = AsTcp(s);
  if (t->socket >= 0) {
    if (t->resetOnClose && t->state == TcpConnected && !t->broken) DeliverThenReset(t->socket);
    else if (t->state == TcpConnected && !t->broken) Drain(t->socket, t->drainMs);
    close(t->socket);
  }
  MemoryFree(t->heap, 0, t);
  return 0;
}

const StreamOps TcpStreamOps = {
    TcpRead,
    TcpWrite,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    StreamSlotZero,
    StreamSlotZero,
    nullptr,
    TcpClose,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

TcpStream* NewTcpStream(Heap* heap) {
  TcpStream* t = static_cast<TcpStream*>(MemoryAlloc(heap, HeapZeroMemory, sizeof(TcpStream)));
  if (!t) return nullptr;
  t->ops = &TcpStreamOps;
  t->heap = heap;
  t->socket = -1;
  t->state = TcpNotConnected;
  t->connectTimeout = TcpStreamDefaultConnectTimeout;
  t->readTimeout = TcpStreamDefaultReadTimeout;
  t->writeTimeout = TcpStreamDefaultWriteTimeout;
  t->drainMs = DrainTimeMs;
  return t;
}

ResultCode ResolveError(int error) {
  switch (error) {
    case EAI_NONAME:
#ifdef EAI_NODATA
    case EAI_NODATA:
#endif
#ifdef EAI_ADDRFAMILY
    case EAI_ADDRFAMILY:
#endif
      return ErrorHostNotFound;
    case EAI_MEMORY:
      return ErrorOutOfMemory;
    default:
      return ErrorFailure;
  }
}

}  // namespace

ResultCode TcpStreamErrorFromErrno(int error) {
  switch (error) {
    case EADDRINUSE: return ErrorAddressInUse;
    case ENETDOWN: return ErrorNetworkDown;
    case ENETUNREACH: return ErrorNetworkUnreachable;
    case ENETRESET: return ErrorNetworkReset;
    case ECONNABORTED: return ErrorConnectionAborted;
    // EPIPE is how Linux reports a send on a connection the peer has reset.
    case ECONNRESET:
    case EPIPE: return ErrorConnectionReset;
    case ENOTCONN: return ErrorNotConnected;
    case ESHUTDOWN: return ErrorShutdown;
    case ETIMEDOUT: return ErrorTimeout;
    case ECONNREFUSED: return ErrorConnectionRefused;
    case EHOSTUNREACH:
    case EHOSTDOWN: return ErrorHostUnreachable;
    default: return ErrorFailure;
  }
}

ResultCode TcpStreamCreate(Heap* heap, const char* host, uint16_t port, Stream** stream) {
  if (!stream) return ErrorInvalidArgument;
  *stream = nullptr;
  if (!host) return ErrorInvalidArgument;
  TcpStream* t = NewTcpStream(heap);
  if (!t) return ErrorOutOfMemory;
  const std::string service = std::to_string(port);
  addrinfo hints;
  std::memset(&hints, 0, sizeof hints);
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  addrinfo* list = nullptr;
  const int error = getaddrinfo(host, service.c_str(), &hints, &list);
  if (error != 0) {
    MemoryFree(heap, 0, t);
    return ResolveError(error);
  }
  if (!list || list->ai_addrlen > sizeof t->peer) {
    if (list) freeaddrinfo(list);
    MemoryFree(heap, 0, t);
    return ErrorFailure;
  }
  std::memcpy(&t->peer, list->ai_addr, list->ai_addrlen);
  t->peerLength = list->ai_addrlen;
  t->family = list->ai_family;
  t->type = list->ai_socktype;
  t->protocol = list->ai_protocol;
  freeaddrinfo(list);
  ResultCode r = MakeSocket(t);
  if (r < 0) {
    MemoryFree(heap, 0, t);
    return r;
  }
  *stream = t;
  return 0;
}

ResultCode TcpStreamCreateFromSocket(int socket, Heap* heap, Stream** stream) {
  if (!stream) return ErrorInvalidArgument;
  *stream = nullptr;
  if (socket < 0) return ErrorInvalidArgument;
  TcpStream* t = NewTcpStream(heap);
  if (!t) return ErrorOutOfMemory;
  // A socket accepted with both flags already set (the responder's) costs
  // no further system calls.
  const int fl = fcntl(socket, F_GETFL);
  if (fl < 0 || (!(fl & O_NONBLOCK) && fcntl(socket, F_SETFL, fl | O_NONBLOCK) < 0)) {
    MemoryFree(heap, 0, t);
    return ErrorFailure;
  }
  // A child process must not keep the connection open after we close it.
  const int fdFlags = fcntl(socket, F_GETFD);
  if (fdFlags >= 0 && !(fdFlags & FD_CLOEXEC)) fcntl(socket, F_SETFD, fdFlags | FD_CLOEXEC);
  t->socket = socket;
  t->state = TcpConnected;
  *stream = t;
  return 0;
}

ResultCode TcpStreamSetCloseWait(Stream* stream, uint32_t milliseconds) {
  if (!stream || stream->ops != &TcpStreamOps) return ErrorInvalidArgument;
  AsTcp(stream)->drainMs = milliseconds;
  return 0;
}

ResultCode TcpStreamSetResetOnClose(Stream* stream) {
  if (!stream || stream->ops != &TcpStreamOps) return ErrorInvalidArgument;
  AsTcp(stream)->resetOnClose = true;
  return 0;
}

ResultCode TcpStreamSetReadDeadline(Stream* stream, uint32_t milliseconds) {
  if (!stream || stream->ops != &TcpStreamOps) return ErrorInvalidArgument;
  AsTcp(stream)->readDeadline = milliseconds ? NowMs() + milliseconds : 0;
  return 0;
}

ResultCode TcpStreamSetTimeouts(Stream* stream, uint32_t connectTimeout, uint32_t readTimeout,
                                uint32_t writeTimeout) {
  if (!stream || stream->ops != &TcpStreamOps) return ErrorInvalidArgument;
  TcpStream* t = AsTcp(stream);
  t->connectTimeout = connectTimeout;
  t->readTimeout = readTimeout;
  t->writeTimeout = writeTimeout;
  return 0;
}
