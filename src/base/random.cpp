#include "base/random.h"

#include <cerrno>
#include <cstdint>
#include <sys/random.h>

ResultCode RandomGenerate(void* buffer, size_t length) {
  uint8_t* p = static_cast<uint8_t*>(buffer);
  // getrandom may return fewer bytes than asked (above 256 bytes, or when a
  // signal arrives), so loop until the buffer is full.
  while (length > 0) {
    ssize_t n = getrandom(p, length, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return ErrorFailure;
    }
    p += n;
    length -= static_cast<size_t>(n);
  }
  return 0;
}
