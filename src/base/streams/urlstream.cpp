/*
 * Percent-encodes bytes on their way through to or from an inner stream. Writing is stateless:
 * each call encodes into a local block and hands all of it on before returning. Reading keeps
 * state between calls, because an escape of three characters may straddle the end of the caller's
 * buffer; its tail waits in the stream and is delivered first next time.
 */
#include "base/streams/urlstream.h"

#include <algorithm>
#include <cstring>

namespace {

const char kHexDigits[] = "0123456789ABCDEF";

struct UrlEncodeStream : WrapperStream {
  uint32_t flags;  // 0x1 owns the inner stream
  uint32_t pendingCount;
  bool innerEnded;
  char pending[4];  // the tail of an escape that did not fit the caller's buffer
};

bool IsUnreserved(uint8_t c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

// Writes the encoding of c (1 or 3 characters) to out; returns its length.
uint32_t Encode(uint8_t c, char* out) {
  // An unreserved byte stays as it is; a slash, 0x2F, becomes "%2F".
  if (IsUnreserved(c)) {
    out[0] = static_cast<char>(c);
    return 1;
  }
  out[0] = '%';
  out[1] = kHexDigits[c >> 4];
  out[2] = kHexDigits[c & 15];
  return 3;
}

ResultCode UrlWrite(Stream* s, const void* buffer, uint32_t length, uint32_t* written) {
  auto* u = static_cast<UrlEncodeStream*>(s);
  const auto* p = static_cast<const uint8_t*>(buffer);
  char out[768];
  uint32_t n = 0;
  *written = 0;
  for (uint32_t i = 0; i < length; i++) {
    // The block holds 256 full escapes (768 / 3). Three free places are demanded before each byte
    // because its encoded length is not known yet.
    if (n + 3 > sizeof out) {
      ResultCode r = StreamWriteAll(u->inner, out, n);
      if (r < 0) return r;
      n = 0;
    }
    n += Encode(p[i], out + n);
  }
  if (n > 0) {
    ResultCode r = StreamWriteAll(u->inner, out, n);
    if (r < 0) return r;
  }
  *written = length;
  return 0;
}

// Never takes more from the inner stream than fits the caller's buffer once
// encoded, so nothing but the tail of one escape is ever held back.
ResultCode UrlRead(Stream* s, void* buffer, uint32_t length, uint32_t* read) {
  auto* u = static_cast<UrlEncodeStream*>(s);
  auto* dest = static_cast<char*>(buffer);
  uint32_t done = std::min(u->pendingCount, length);
  if (done) memcpy(dest, u->pending, done);
  // With "2F" pending and room for one character, "2" goes out and "F" moves to the front.
  memmove(u->pending, u->pending + done, u->pendingCount - done);
  u->pendingCount -= done;
  *read = done;
  // Entered only once the pending tail is used up, so the loop can overwrite it.
  while (done < length && !u->innerEnded) {
    uint8_t in[1024];
    uint32_t room = length - done;
    // With 5 places left one byte is taken; if it becomes an escape, 2 places remain and one more
    // byte is taken. A second escape then gives "%2" now and leaves its last digit pending.
    uint32_t want = std::min<uint32_t>(room >= 3 ? room / 3 : 1, sizeof in);
    uint32_t got = 0;
    ResultCode r = StreamRead(u->inner, in, want, &got);
    if (r < 0) return r;
    if (r == 1 || got == 0) u->innerEnded = true;
    for (uint32_t i = 0; i < got; i++) {
      char enc[3];
      uint32_t n = Encode(in[i], enc);
      uint32_t fit = std::min(n, length - done);
      memcpy(dest + done, enc, fit);
      done += fit;
      memcpy(u->pending, enc + fit, n - fit);
      u->pendingCount = n - fit;
    }
  }
  *read = done;
  // The end can be reported together with the last bytes, but not while a tail is still waiting.
  return u->innerEnded && u->pendingCount == 0 ? 1 : 0;
}

ResultCode UrlClose(Stream* s, uint32_t flags) {
  auto* u = static_cast<UrlEncodeStream*>(s);
  // The stream's memory is freed even if closing the inner stream fails; that result is passed on.
  ResultCode r = (u->flags & 1) ? StreamClose(u->inner, flags) : 0;
  MemoryFree(u->heap, 0, u);
  return r;
}

const StreamOps kUrlOps = {
    UrlRead, UrlWrite, nullptr, nullptr, nullptr, nullptr, StreamSlotInnerFlush,
    StreamSlotInnerCanRead, StreamSlotInnerCanWrite, StreamSlotOne, UrlClose,
};

}  // namespace

ResultCode UrlEncodeStreamCreate(Heap* heap, Stream* inner, uint32_t owns, Stream** stream) {
  // Zeroing starts the stream with no pending tail and the inner stream not ended.
  auto* u = static_cast<UrlEncodeStream*>(MemoryAlloc(heap, HeapZeroMemory, sizeof(UrlEncodeStream)));
  if (!u) return ErrorOutOfMemory;
  u->ops = &kUrlOps;
  u->heap = heap;
  u->inner = inner;
  u->flags = owns ? 1 : 0;
  *stream = u;
  return 0;
}
