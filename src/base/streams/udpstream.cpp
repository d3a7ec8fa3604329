/*
 * Reads pass from UdpRead to Receive, which fills the stream's one datagram buffer from the
 * set-aside queue or else from the socket, while writes go straight from the caller's buffer to
 * the kernel. Both directions try the socket call first and enter WaitReady only when it would
 * block, so they depend on the socket being non-blocking, which both creators arrange. The
 * set-aside queue is shared by the streams of the process: Receive adds to it and a later stream
 * over the same inherited socket takes from it. Failures come back as result codes through
 * SocketError.
 */
#include "base/streams/udpstream.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <deque>
#include <cstdio>
#include <cstring>
#include <vector>

#include "base/log.h"
#include "base/streams/bufferedstream.h"
#include "base/timeoutflag.h"

namespace {

using Clock = std::chrono::steady_clock;

// Clear for inherited sockets. Besides deciding whether close ends the descriptor, it decides
// whether a stranger's datagram is dropped or set aside.
constexpr uint32_t FlagOwnsSocket = 1;

struct UdpStream : Stream {
  int socket;
  uint32_t readTimeout;
  uint32_t writeTimeout;
  uint32_t flags;
  // The kernel holds the peer (a connected socket): plain send and recv.
  bool connected;
  // Filled by the resolver, by the first datagram received or by a set-aside one. Sends on a
  // connected socket do not use it.
  sockaddr_storage peer;
  socklen_t peerLength;  // 0 while no peer is known
  // The datagram being handed out: bytes [offset, length) are still unread.
  uint8_t* datagram;
  uint32_t length;
  uint32_t offset;
  // The socket's identity (inherited sockets): set-aside datagrams belong
  // to it, not to whatever later takes its descriptor number.
  ino_t inode;
};

// The cast is unchecked: the caller must already know that the stream carries UdpStreamOps, as the
// slot functions do by being called through that table.
UdpStream* AsUdp(Stream* s) { return static_cast<UdpStream*>(s); }

// Datagrams that a stream over an inherited (shared) socket received from
// someone other than its peer. Others may be waiting for them: they are
// kept for the process's next streams over that socket instead of being
// lost. Bounded, oldest dropped first.
struct SetAside {
  // Both this and the inode must match before a datagram is handed out, because the system reuses
  // descriptor numbers after a close.
  int socket;
  ino_t inode;
  sockaddr_storage from;
  socklen_t fromLength;
  std::vector<uint8_t> bytes;
};
// Bounds the memory held: 64 datagrams of at most 65507 bytes are 4192448 bytes of payload, about
// 4 MB.
constexpr size_t kSetAsideMax = 64;
// Allocated once and never deleted, so no destructor runs at process exit and late users still
// find a live queue.
std::deque<SetAside>& setAside = *new std::deque<SetAside>;

// The direction matters for EHOSTUNREACH alone, which has its own result when writing and is a
// plain failure when reading.
ResultCode SocketError(int e, bool writing) {
  switch (e) {
    case ENETDOWN: return ErrorNetworkDown;
    case ENETRESET: return ErrorNetworkReset;
    case ECONNABORTED: return ErrorConnectionAborted;
    case ECONNRESET: return ErrorConnectionReset;
    case ENOTCONN: return ErrorNotConnected;
    case ESHUTDOWN: return ErrorShutdown;
    case ETIMEDOUT: return ErrorTimeout;
    case ECONNREFUSED: return ErrorConnectionRefused;
    case ENETUNREACH: return ErrorNetworkUnreachable;
    case EHOSTUNREACH: return writing ? ErrorHostUnreachable : ErrorFailure;
    case ENOMEM:
    case ENOBUFS: return ErrorOutOfMemory;
    default: return ErrorFailure;
  }
}

// The error the socket has pending, as a result.
ResultCode PendingError(int fd, bool writing) {
  // Reading SO_ERROR also clears it, so the error is reported once. A result of 0 means that
  // nothing was pending.
  int e = 0;
  socklen_t len = sizeof e;
  if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &e, &len) != 0) return ErrorFailure;
  return e ? SocketError(e, writing) : 0;
}

// Waits until the socket is ready for events or the deadline passes, in
// slices so that the request's time-out flag is noticed.
ResultCode WaitReady(int fd, short events, bool limited, Clock::time_point deadline) {
  for (;;) {
    if (TimeoutFlagIsSet()) return ErrorTimeout;
    int slice = TimeoutFlagSliceMs;
    if (limited) {
      // The remainder is counted in whole milliseconds, so less than 1 ms left already counts as
      // expired. With 40 ms left and a longer slice, the poll lasts 40 ms and the next round ends
      // with ErrorTimeout.
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return ErrorTimeout;
      if (left < slice) slice = static_cast<int>(left);
    }
    pollfd p = {fd, events, 0};
    int r = poll(&p, 1, slice);
    // An interrupted poll goes round again. The deadline is a fixed point in time, so repeated
    // signals cannot lengthen the wait.
    if (r < 0 && errno != EINTR) return errno == ENETDOWN ? ErrorNetworkDown : ErrorFailure;
    if (r > 0) {
      // An error state makes poll return at once, so the cause is fetched here. If none is pending
      // the wait counts as successful, and the caller's next send or receive shows the outcome.
      if (p.revents & (POLLERR | POLLNVAL)) {
        ResultCode e = PendingError(fd, events == POLLOUT);
        if (e < 0) return e;
      }
      return 0;
    }
  }
}

// Compares only the fields that identify an endpoint. The rest of the storage, such as padding or
// the IPv6 flow label, may differ between two datagrams from the same sender.
bool SameAddress(const sockaddr_storage& a, socklen_t aLength, const sockaddr_storage& b, socklen_t bLength) {
  if (a.ss_family != b.ss_family) return false;
  if (a.ss_family == AF_INET) {
    auto& x = reinterpret_cast<const sockaddr_in&>(a);
    auto& y = reinterpret_cast<const sockaddr_in&>(b);
    return x.sin_port == y.sin_port && x.sin_addr.s_addr == y.sin_addr.s_addr;
  }
  if (a.ss_family == AF_INET6) {
    auto& x = reinterpret_cast<const sockaddr_in6&>(a);
    auto& y = reinterpret_cast<const sockaddr_in6&>(b);
    return x.sin6_port == y.sin6_port && x.sin6_scope_id == y.sin6_scope_id &&
           std::memcmp(&x.sin6_addr, &y.sin6_addr, sizeof x.sin6_addr) == 0;
  }
  return aLength == bLength && std::memcmp(&a, &b, aLength) == 0;
}

// Text of an address for log lines.
void Describe(const sockaddr_storage& a, char* text, size_t size) {
  // The placeholder and port 0 remain for families other than IPv4 and IPv6, so the line can be
  // logged for any address.
  char host[INET6_ADDRSTRLEN] = "?";
  unsigned port = 0;
  if (a.ss_family == AF_INET) {
    auto& x = reinterpret_cast<const sockaddr_in&>(a);
    inet_ntop(AF_INET, &x.sin_addr, host, sizeof host);
    port = ntohs(x.sin_port);
  } else if (a.ss_family == AF_INET6) {
    auto& x = reinterpret_cast<const sockaddr_in6&>(a);
    inet_ntop(AF_INET6, &x.sin6_addr, host, sizeof host);
    port = ntohs(x.sin6_port);
  }
  snprintf(text, size, "%s port %u", host, port);
}

// Takes the next datagram from the peer into the stream's buffer. 0 with a
// datagram (possibly empty), or a failure.
ino_t SocketInode(int socket) {
  // Returns 0 when the descriptor cannot be examined.
  struct stat st;
  return fstat(socket, &st) == 0 ? st.st_ino : 0;
}

// A set-aside datagram of the stream's socket from its peer (or from anyone
// while it has none) into the stream's buffer; false when there is none.
bool TakeSetAside(UdpStream* u) {
  if ((u->flags & FlagOwnsSocket) || setAside.empty()) return false;
  for (auto it = setAside.begin(); it != setAside.end(); ++it) {
    if (it->socket != u->socket || it->inode != u->inode) continue;
    // A stream that has a peer skips the datagrams of others and leaves them queued in order for a
    // later stream.
    if (u->peerLength != 0 && !SameAddress(it->from, it->fromLength, u->peer, u->peerLength)) continue;
    if (u->peerLength == 0) {
      u->peer = it->from;
      u->peerLength = it->fromLength;
    }
    // Fits without a check, because Receive sets aside only datagrams of at most UdpDatagramMax
    // bytes, the size of this buffer.
    std::memcpy(u->datagram, it->bytes.data(), it->bytes.size());
    u->length = static_cast<uint32_t>(it->bytes.size());
    u->offset = 0;
    // Erasing invalidates the iterator, so the bytes and address must be copied before this and
    // the loop must end right after it.
    setAside.erase(it);
    return true;
  }
  return false;
}

// Overwrites the buffer, so it may be called only when the previous datagram has been read to its
// end. The buffer is allocated on the first read and kept until close, so a stream that only
// writes never needs it.
ResultCode Receive(UdpStream* u) {
  if (!u->datagram) {
    u->datagram = static_cast<uint8_t*>(MemoryAlloc(u->heap, 0, UdpDatagramMax));
    if (!u->datagram) return ErrorOutOfMemory;
  }
  if (TakeSetAside(u)) return 0;
  // One deadline for the whole read: foreign datagrams do not extend it.
  bool limited = u->readTimeout != 0;
  // Computed even without a limit; WaitReady ignores it then.
  Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(u->readTimeout);
  for (;;) {
    sockaddr_storage from;
    // recvfrom overwrites this with the sender's length, so it has to be set again in each round.
    socklen_t fromLength = sizeof from;
    std::memset(&from, 0, sizeof from);
    // MSG_TRUNC makes the kernel report the datagram's real length, so one
    // larger than the buffer is seen and refused instead of cut short.
    ssize_t n = recvfrom(u->socket, u->datagram, UdpDatagramMax, MSG_TRUNC, reinterpret_cast<sockaddr*>(&from),
                         &fromLength);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return SocketError(errno, false);
      ResultCode r = WaitReady(u->socket, POLLIN, limited, deadline);
      if (r < 0) return r;
      continue;
    }
    // For a connected socket the kernel itself delivers only the peer's datagrams, so the sender
    // needs no check.
    if (!u->connected) {
      if (u->peerLength == 0) {
        u->peer = from;
        u->peerLength = fromLength;
      } else if (!SameAddress(from, fromLength, u->peer, u->peerLength)) {
        // The size must be tested before the copy: n is the real length and can exceed the buffer,
        // and copying n bytes would then read past its end. An oversized datagram from a stranger
        // is logged and dropped below.
        if (!(u->flags & FlagOwnsSocket) && static_cast<size_t>(n) <= UdpDatagramMax) {
          // A shared socket: the datagram is some other peer's request.
          if (setAside.size() >= kSetAsideMax) setAside.pop_front();
          setAside.push_back(SetAside{u->socket, u->inode, from, fromLength,
                                      std::vector<uint8_t>(u->datagram, u->datagram + n)});
          continue;
        }
        char text[96];
        Describe(from, text, sizeof text);
        LOG(LogWarning, ErrorAccessDenied, u"Dropped a UDP datagram from {0}, not the peer", "s", text);
        continue;
      }
    }
    // The datagram has already left the socket, and length and offset still describe a consumed
    // one, so the next read simply receives the following datagram.
    if (static_cast<size_t>(n) > UdpDatagramMax) {
      LOG(LogWarning, ErrorBufferTooSmall, u"Refused a UDP datagram of {0} bytes", "d", static_cast<int>(n));
      return ErrorBufferTooSmall;
    }
    u->length = static_cast<uint32_t>(n);
    u->offset = 0;
    return 0;
  }
}

ResultCode UdpRead(Stream* s, void* buffer, uint32_t length, uint32_t* read) {
  UdpStream* u = AsUdp(s);
  *read = 0;
  if (length == 0) return 0;
  // A 100-byte datagram read with a 60-byte buffer gives 60 bytes, then 40; only the third read
  // reaches Receive. Two datagrams are never joined in one read.
  if (u->offset >= u->length) {
    ResultCode r = Receive(u);
    if (r < 0) return r;
    // Here offset and length are both 0, so a read after this result waits for a new datagram.
    if (u->length == 0) return 1;  // an empty datagram
  }
  uint32_t n = u->length - u->offset;
  if (n > length) n = length;
  std::memcpy(buffer, u->datagram + u->offset, n);
  u->offset += n;
  *read = n;
  return 0;
}

ResultCode UdpWrite(Stream* s, const void* buffer, uint32_t length, uint32_t* written) {
  UdpStream* u = AsUdp(s);
  *written = 0;
  // Over an unconnected inherited socket a datagram must be read before anything can be written,
  // since that is what supplies the peer.
  if (!u->connected && u->peerLength == 0) return ErrorNotConnected;
  // Larger writes go out as several datagrams, each within the maximum.
  uint32_t n = length > UdpDatagramMax ? UdpDatagramMax : length;
  // A write of 70000 bytes sends 65507 and reports that count, leaving 4493 to the caller. A
  // length of 0 still sends one empty datagram.
  bool limited = u->writeTimeout != 0;
  Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(u->writeTimeout);
  for (;;) {
    ssize_t sent = u->connected ? send(u->socket, buffer, n, MSG_NOSIGNAL)
                                : sendto(u->socket, buffer, n, MSG_NOSIGNAL,
                                         reinterpret_cast<const sockaddr*>(&u->peer), u->peerLength);
    if (sent >= 0) {
      *written = static_cast<uint32_t>(sent);
      return 0;
    }
    if (errno == EINTR) continue;
    // ENOBUFS is treated as a passing shortage when sending and waited out like a full socket
    // buffer, although SocketError maps it to ErrorOutOfMemory elsewhere.
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != ENOBUFS) return SocketError(errno, true);
    ResultCode r = WaitReady(u->socket, POLLOUT, limited, deadline);
    if (r < 0) return r;
  }
}

ResultCode UdpClose(Stream* s, uint32_t) {
  UdpStream* u = AsUdp(s);
  if (u->flags & FlagOwnsSocket) close(u->socket);
  MemoryFree(u->heap, 0, u->datagram);
  // The stream goes last because its heap field is still needed to free the datagram buffer.
  MemoryFree(u->heap, 0, u);
  return 0;
}

// The address of this table also serves as the type check in UdpStreamSetTimeouts.
const StreamOps UdpStreamOps = {UdpRead, UdpWrite, nullptr, nullptr, nullptr, nullptr, StreamSlotFlushZero,
                                StreamSlotZero, StreamSlotZero, nullptr, UdpClose, nullptr, nullptr, nullptr,
                                nullptr, nullptr, nullptr};

UdpStream* NewUdp(Heap* heap, int socket, uint32_t flags) {
  // Zeroed memory is the valid starting state: no peer, not connected, no buffer, and offset equal
  // to length so that the first read receives.
  auto* u = static_cast<UdpStream*>(MemoryAlloc(heap, HeapZeroMemory, sizeof(UdpStream)));
  if (!u) return nullptr;
  u->ops = &UdpStreamOps;
  u->heap = heap;
  u->socket = socket;
  u->flags = flags;
  u->readTimeout = UdpStreamDefaultReadTimeout;
  u->writeTimeout = UdpStreamDefaultWriteTimeout;
  return u;
}

ResultCode ResolveFailure(int error) {
  if (error == EAI_NONAME || error == EAI_NODATA || error == EAI_ADDRFAMILY) return ErrorHostNotFound;
  if (error == EAI_MEMORY) return ErrorOutOfMemory;
  return ErrorFailure;
}

}  // namespace

ResultCode UdpStreamCreate(Heap* heap, const char* host, uint16_t port, Stream** stream) {
  if (!stream) return ErrorInvalidArgument;
  *stream = nullptr;
  if (!heap || !host) return ErrorInvalidArgument;
  // Room for the longest port, "65535", and its terminator.
  char service[8];
  snprintf(service, sizeof service, "%u", static_cast<unsigned>(port));
  addrinfo hints = {};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_DGRAM;
  hints.ai_protocol = IPPROTO_UDP;
  addrinfo* found = nullptr;
  int e = getaddrinfo(host, service, &hints, &found);
  if (e != 0) return ResolveFailure(e);
  if (found->ai_addrlen > sizeof(sockaddr_storage)) {
    freeaddrinfo(found);
    return ErrorFailure;
  }
  int fd = socket(found->ai_family, found->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, found->ai_protocol);
  if (fd < 0) {
    // Saved first, because freeaddrinfo may change errno.
    int error = errno;
    freeaddrinfo(found);
    return error == ENETDOWN ? ErrorNetworkDown : ErrorFailure;
  }
  UdpStream* u = NewUdp(heap, fd, FlagOwnsSocket);
  if (!u) {
    close(fd);
    freeaddrinfo(found);
    return ErrorOutOfMemory;
  }
  // The address is copied because the list is freed next. The socket is not connected to it, so
  // Receive has to compare senders itself.
  std::memcpy(&u->peer, found->ai_addr, found->ai_addrlen);
  u->peerLength = found->ai_addrlen;
  freeaddrinfo(found);
  *stream = u;
  return 0;
}

ResultCode UdpStreamCreateFromSocket(Heap* heap, int socket, Stream** stream, Stream** bare) {
  if (!stream) return ErrorInvalidArgument;
  *stream = nullptr;
  if (bare) *bare = nullptr;
  if (!heap || socket < 0) return ErrorInvalidArgument;
  int fl = fcntl(socket, F_GETFL);
  // The flag belongs to the open socket description, so other processes that share the inherited
  // socket see it as non-blocking too.
  if (fl < 0 || fcntl(socket, F_SETFL, fl | O_NONBLOCK) != 0) return errno == ENETDOWN ? ErrorNetworkDown : ErrorFailure;
  UdpStream* u = NewUdp(heap, socket, 0);
  if (!u) return ErrorOutOfMemory;
  sockaddr_storage peer;
  socklen_t peerLength = sizeof peer;
  // Only success matters: a peer name exists exactly when the socket is connected. The address
  // itself is not kept.
  u->connected = getpeername(socket, reinterpret_cast<sockaddr*>(&peer), &peerLength) == 0;
  u->inode = SocketInode(socket);
  ResultCode r = BufferedStreamCreate(UdpStreamSocketBufferSize, heap, u, StreamOwnsInner, stream);
  if (r < 0) {
    // Frees the stream but leaves the inherited socket open, since the ownership flag is clear.
    UdpClose(u, 0);
    return r;
  }
  if (bare) *bare = u;
  return 0;
}

bool UdpStreamHasSetAside(int socket) {
  if (setAside.empty()) return false;
  ino_t inode = SocketInode(socket);
  for (const SetAside& d : setAside)
    if (d.socket == socket && d.inode == inode) return true;
  return false;
}


ResultCode UdpStreamSetTimeouts(Stream* stream, uint32_t readTimeout, uint32_t writeTimeout) {
  // The buffered wrapper has another table and is refused, so callers must pass the inner stream.
  // New values apply from the next read or write that computes a deadline.
  if (!stream || stream->ops != &UdpStreamOps) return ErrorInvalidArgument;
  AsUdp(stream)->readTimeout = readTimeout;
  AsUdp(stream)->writeTimeout = writeTimeout;
  return 0;
}
