#include "base/streams/filestream.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/filesystem.h"
#include "base/moniker.h"
#include "base/oserror.h"

namespace {

int Fd(Stream* s) { return static_cast<FileStream*>(s)->fd; }

// A descriptor opened without read (or write) access fails a read (write)
// with EBADF: that is the refusal the stream's callers know as access denied.
ResultCode IoError(int error) { return error == EBADF || error == EACCES || error == EPERM ? ErrorAccessDenied : ErrorFailure; }

ResultCode FileRead(Stream* s, void* buffer, uint32_t length, uint32_t* read) {
  if (read) *read = 0;
  ssize_t n;
  do {
    n = ::read(Fd(s), buffer, length);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return IoError(errno);
  if (read) *read = static_cast<uint32_t>(n);
  return n == 0 ? 1 : 0;
}

ResultCode FileWrite(Stream* s, const void* buffer, uint32_t length, uint32_t* written) {
  if (written) *written = 0;
  const char* p = static_cast<const char*>(buffer);
  uint32_t done = 0;
  // A regular file takes a short write only when the disk fills up or a
  // limit is hit; the next call then gives the reason.
  while (done < length) {
    ssize_t n = ::write(Fd(s), p + done, length - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (written) *written = done;
      return IoError(errno);
    }
    if (n == 0) break;
    done += static_cast<uint32_t>(n);
  }
  if (written) *written = done;
  return done == length || length == 0 ? 0 : ErrorFailure;
}

ResultCode FileSeek(Stream* s, int64_t offset, uint32_t origin) {
  int whence;
  switch (origin) {
    case StreamSeekBegin: whence = SEEK_SET; break;
    case StreamSeekCurrent: whence = SEEK_CUR; break;
    case StreamSeekEnd: whence = SEEK_END; break;
    default: return ErrorInvalidArgument;
  }
  if (lseek(Fd(s), static_cast<off_t>(offset), whence) < 0) {
    return errno == EINVAL ? ErrorNegativeSeek : ErrorFailure;
  }
  return 0;
}

ResultCode FileGetSize(Stream* s, uint64_t* size) {
  struct stat st;
  if (fstat(Fd(s), &st) != 0) return ErrorFailure;
  *size = static_cast<uint64_t>(st.st_size);
  return 0;
}

ResultCode FileGetPosition(Stream* s, uint64_t* position) {
  off_t p = lseek(Fd(s), 0, SEEK_CUR);
  if (p < 0) return ErrorFailure;
  *position = static_cast<uint64_t>(p);
  return 0;
}

ResultCode FileSetSize(Stream* s, uint64_t size) {
  if (size > static_cast<uint64_t>(INT64_MAX)) return ErrorFailure;
  off_t position = lseek(Fd(s), 0, SEEK_CUR);
  if (position < 0) return ErrorFailure;
  int r;
  do {
    r = ftruncate(Fd(s), static_cast<off_t>(size));
  } while (r < 0 && errno == EINTR);
  if (r < 0) return ErrorFailure;
  // The position never stays past the new end.
  if (static_cast<uint64_t>(position) > size && lseek(Fd(s), static_cast<off_t>(size), SEEK_SET) < 0) {
    return ErrorFailure;
  }
  return 0;
}

ResultCode FileFlush(Stream* s, uint32_t flags) {
  int r;
  do {
    r = fdatasync(Fd(s));
  } while (r < 0 && errno == EINTR);
  return r == 0 ? 0 : ErrorFailure;
}

const StreamOps kFileStreamOps = {
    FileRead,  FileWrite,  FileSeek,  FileGetSize, FileGetPosition, FileSetSize, FileFlush,
    FileStreamSlotCanRead, FileStreamSlotCanWrite, StreamSlotZero, FileStreamSlotClose,
    nullptr,   nullptr,    nullptr,   nullptr,     nullptr,         nullptr,
};

ResultCode Wrap(Heap* heap, int fd, Stream** stream) {
  FileStream* fs = static_cast<FileStream*>(MemoryAlloc(heap, HeapZeroMemory, sizeof(FileStream)));
  if (!fs) return ErrorOutOfMemory;
  fs->ops = &kFileStreamOps;
  fs->heap = heap;
  fs->fd = fd;
  *stream = fs;
  return 0;
}

// Opens a regular file only. O_NONBLOCK keeps the open itself from waiting
// for the other end of a FIFO; O_NOCTTY keeps a terminal from becoming ours.
ResultCode OpenRegular(const std::string& native, int flags, int* fd) {
  // Opening some devices does something by itself (a watchdog starts, a tape
  // rewinds): refuse what is plainly no regular file before opening it, and
  // check the descriptor afterwards for what may have been swapped in.
  struct stat before;
  if (stat(native.c_str(), &before) == 0 && !S_ISREG(before.st_mode)) return ErrorAccessDenied;
  int f;
  do {
    f = open(native.c_str(), flags | O_CLOEXEC | O_NONBLOCK | O_NOCTTY, 0666);
  } while (f < 0 && errno == EINTR);
  if (f < 0) {
    if (errno == ENXIO) return ErrorAccessDenied;  // a FIFO without a reader, or a device
    return OsErrorResult(errno, native.c_str());
  }
  struct stat st;
  if (fstat(f, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(f);
    return ErrorAccessDenied;
  }
  int fl = fcntl(f, F_GETFL);
  if (fl >= 0) fcntl(f, F_SETFL, fl & ~O_NONBLOCK);
  *fd = f;
  return 0;
}

}  // namespace

ResultCode FileStreamSlotClose(Stream* s, uint32_t flags) {
  FileStream* fs = static_cast<FileStream*>(s);
  // close(2) must not be retried on EINTR: the descriptor is gone either way.
  int r = fs->fd >= 0 ? close(fs->fd) : 0;
  MemoryFree(fs->heap, 0, fs);
  return r == 0 || errno == EINTR ? 0 : ErrorFailure;
}

ResultCode FileStreamSlotCanRead(Stream* s) {
  int fl = fcntl(Fd(s), F_GETFL);
  if (fl < 0) return 0;
  return (fl & O_ACCMODE) == O_WRONLY ? 1 : 0;
}

ResultCode FileStreamSlotCanWrite(Stream* s) {
  int fl = fcntl(Fd(s), F_GETFL);
  if (fl < 0) return 0;
  return (fl & O_ACCMODE) == O_RDONLY ? 1 : 0;
}

ResultCode FileStreamCreateFromPathW(Heap* heap, const char16_t* path, uint32_t access, uint32_t disposition,
                                     Stream** stream) {
  if (!stream) return ErrorInvalidArgument;
  *stream = nullptr;
  static const int kAccess[] = {O_RDONLY, O_RDWR, O_WRONLY};
  static const int kDisposition[] = {O_CREAT | O_TRUNC, 0, O_CREAT, O_CREAT | O_EXCL};
  if (access > 2 || disposition > 3 || !path) return ErrorInvalidArgument;
  std::string native;
  ResultCode r = FilePathToUtf8(path, -1, &native);
  if (r < 0) return r;
  if (native.empty()) return ErrorInvalidArgument;
  int fd = -1;
  if ((r = OpenRegular(native, kAccess[access] | kDisposition[disposition], &fd)) < 0) return r;
  if ((r = Wrap(heap, fd, stream)) < 0) close(fd);
  return r;
}

ResultCode FileStreamCreate(const Moniker* moniker, Stream** stream) {
  if (!stream) return ErrorInvalidArgument;
  *stream = nullptr;
  if (!moniker || !moniker->text) return ErrorUnexpected;
  if (moniker->flags & MonikerFlagUrl) return ErrorNotImplemented;
  return FileStreamCreateFromPathW(moniker->heap, moniker->text, FileAccessRead, FileOpenExisting, stream);
}

namespace {

ResultCode TempDirectory(std::string* dir) {
  const char* t = getenv("TMPDIR");
  *dir = t && t[0] == '/' ? t : "/tmp";
  if (dir->back() != '/') dir->push_back('/');
  return 0;
}

}  // namespace

ResultCode TempFileStreamCreate(char16_t** path, const char16_t* pathPrefix, Heap* heap, Stream** stream) {
  if (path) *path = nullptr;
  if (!stream) return ErrorInvalidArgument;
  *stream = nullptr;
  std::string tmpl;
  ResultCode r;
  if (pathPrefix) {
    // No fixed buffer: a long directory name is used whole or fails in the
    // system call, never cut into another name.
    if ((r = FilePathToUtf8(pathPrefix, -1, &tmpl)) < 0) return r;
  } else if ((r = TempDirectory(&tmpl)) < 0) {
    return r;
  }
  tmpl += "XXXXXX";
  int fd = mkostemp(&tmpl[0], O_CLOEXEC);
  if (fd < 0) return OsErrorResult(errno, tmpl.c_str());
  std::u16string name;
  char16_t* copy = nullptr;
  r = FilePathFromUtf8(tmpl.data(), tmpl.size(), &name);
  if (r >= 0 && path) {
    size_t bytes = (name.size() + 1) * sizeof(char16_t);
    copy = static_cast<char16_t*>(MemoryAlloc(heap, 0, bytes));
    if (!copy) {
      r = ErrorOutOfMemory;
    } else {
      std::memcpy(copy, name.c_str(), bytes);
    }
  }
  if (r >= 0) r = Wrap(heap, fd, stream);
  if (r < 0) {
    close(fd);
    unlink(tmpl.c_str());
    MemoryFree(heap, 0, copy);
    return r;
  }
  if (path) *path = copy;
  return 0;
}
