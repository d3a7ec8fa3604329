#include "base/streams/handlestream.h"

#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace {

struct HandleStream : Stream {
  int fd;
};

int Fd(Stream* s) { return static_cast<HandleStream*>(s)->fd; }

// A descriptor handed over non-blocking still gets blocking semantics.
bool WaitFor(int fd, short events) {
  pollfd p = {fd, events, 0};
  for (;;) {
    int n = poll(&p, 1, -1);
    if (n > 0) return true;
    if (n < 0 && errno != EINTR) return false;
  }
}

ResultCode HsRead(Stream* s, void* buffer, uint32_t length, uint32_t* read) {
  if (read) *read = 0;
  int fd = Fd(s);
  for (;;) {
    ssize_t n = ::read(fd, buffer, length);
    if (n > 0) {
      if (read) *read = static_cast<uint32_t>(n);
      return 0;
    }
    if (n == 0) return 1;  // the writer has closed its end, or end of file
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (WaitFor(fd, POLLIN)) continue;
      return ErrorFailure;
    }
    // A peer that reset the connection has ended the data as well.
    if (errno == ECONNRESET) return 1;
    return ErrorFailure;
  }
}

ResultCode HsWrite(Stream* s, const void* buffer, uint32_t length, uint32_t* written) {
  if (written) *written = 0;
  int fd = Fd(s);
  const uint8_t* p = static_cast<const uint8_t*>(buffer);
  uint32_t done = 0;
  while (done < length) {
    ssize_t n = ::write(fd, p + done, length - done);
    if (n > 0) {
      done += static_cast<uint32_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && WaitFor(fd, POLLOUT)) continue;
    return ErrorFailure;
  }
  if (written) *written = length;
  return 0;
}

ResultCode HsAccess(Stream* s, int denied) {
  int fl = fcntl(Fd(s), F_GETFL);
  if (fl < 0) return 0;
  return (fl & O_ACCMODE) == denied ? 1 : 0;
}

ResultCode HsCanRead(Stream* s) { return HsAccess(s, O_WRONLY); }
ResultCode HsCanWrite(Stream* s) { return HsAccess(s, O_RDONLY); }

ResultCode HsClose(Stream* s, uint32_t) {
  ::close(Fd(s));  // no retry on EINTR: the descriptor is gone either way on Linux
  MemoryFree(s->heap, 0, s);
  return 0;
}

// write(2) leaves nothing buffered in the process, so Flush has nothing to do.
const StreamOps kHandleOps = {
    HsRead,  HsWrite,   nullptr, nullptr, nullptr, nullptr, StreamSlotFlushZero, HsCanRead, HsCanWrite,
    nullptr, HsClose,   nullptr, nullptr, nullptr, nullptr, nullptr,             nullptr,
};

}  // namespace

ResultCode HandleStreamCreate(Stream** stream, Heap* heap, int handle) {
  if (!stream) return ErrorInvalidArgument;
  *stream = nullptr;
  if (handle < 0) return 1;
  // Above 2, so the duplicate never takes a standard descriptor's number.
  int fd = fcntl(handle, F_DUPFD_CLOEXEC, 3);
  if (fd < 0) return ErrorFailure;
  auto* h = static_cast<HandleStream*>(MemoryAlloc(heap, HeapZeroMemory, sizeof(HandleStream)));
  if (!h) {
    ::close(fd);
    return ErrorOutOfMemory;
  }
  h->ops = &kHandleOps;
  h->heap = heap;
  h->fd = fd;
  *stream = h;
  return 0;
}
