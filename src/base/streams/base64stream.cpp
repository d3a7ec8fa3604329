#include "base/streams/base64stream.h"

#include <algorithm>
#include <cstring>

namespace {

const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr uint32_t kBlock = 4096;

struct Base64FilterStream : WrapperStream {
  uint32_t owns;
  uint32_t lineLength;
  uint32_t column;    // characters on the current output line
  uint32_t inPos;     // next unread byte of input
  uint32_t inCount;   // unread bytes of input
  uint32_t pendingCount;
  bool innerEnded;
  // Decoding: up to three 6-bit values of an unfinished group.
  // Encoding: output characters that did not fit the caller's buffer.
  uint8_t pending[12];
  uint8_t input[kBlock];
};

int AlphabetValue(uint8_t c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// ---- decoding (Write) ----

// Appends the bytes of a group of count values (2, 3 or 4) to out.
uint32_t DecodeGroup(const uint8_t* v, uint32_t count, uint8_t* out) {
  uint32_t bits = 0;
  for (uint32_t i = 0; i < 4; i++) bits = bits << 6 | (i < count ? v[i] : 0);
  uint32_t n = count == 4 ? 3 : count == 3 ? 2 : count == 2 ? 1 : 0;
  for (uint32_t i = 0; i < n; i++) out[i] = static_cast<uint8_t>(bits >> (16 - 8 * i));
  return n;
}

// Characters outside the alphabet (line breaks, blanks) are skipped wherever
// they stand, and a group may be split across Writes anywhere: only its
// alphabet characters are carried over.
ResultCode Base64DecodeWrite(Stream* s, const void* buffer, uint32_t length, uint32_t* written) {
  auto* b = static_cast<Base64FilterStream*>(s);
  const auto* p = static_cast<const uint8_t*>(buffer);
  uint8_t out[kBlock];
  uint32_t n = 0;
  *written = 0;
  for (uint32_t i = 0; i < length; i++) {
    if (n + 3 > sizeof out) {
      ResultCode r = StreamWriteAll(b->inner, out, n);
      if (r < 0) return r;
      n = 0;
    }
    if (p[i] == '=') {
      // Padding ends the data of this Write.
      n += DecodeGroup(b->pending, b->pendingCount, out + n);
      b->pendingCount = 0;
      break;
    }
    int v = AlphabetValue(p[i]);
    if (v < 0) continue;
    b->pending[b->pendingCount++] = static_cast<uint8_t>(v);
    if (b->pendingCount == 4) {
      n += DecodeGroup(b->pending, 4, out + n);
      b->pendingCount = 0;
    }
  }
  if (n > 0) {
    ResultCode r = StreamWriteAll(b->inner, out, n);
    if (r < 0) return r;
  }
  *written = length;
  return 0;
}

// ---- encoding (Read) ----

// Puts one output character into chars, after a line break when the line is full.
void PutChar(Base64FilterStream* b, uint8_t c, uint8_t* chars, uint32_t* n) {
  if (b->lineLength != 0 && b->column == b->lineLength) {
    chars[(*n)++] = '\r';
    chars[(*n)++] = '\n';
    b->column = 0;
  }
  chars[(*n)++] = c;
  b->column++;
}

// Tops up the input buffer when less than one group is left.
ResultCode FillInput(Base64FilterStream* b) {
  if (b->inCount >= 3 || b->innerEnded) return 0;
  memmove(b->input, b->input + b->inPos, b->inCount);
  b->inPos = 0;
  uint32_t got = 0;
  ResultCode r = StreamRead(b->inner, b->input + b->inCount, kBlock - b->inCount, &got);
  if (r < 0) return r;
  b->inCount += got;
  if (r == 1 || got == 0) b->innerEnded = true;
  return 0;
}

ResultCode Base64EncodeRead(Stream* s, void* buffer, uint32_t length, uint32_t* read) {
  auto* b = static_cast<Base64FilterStream*>(s);
  auto* dest = static_cast<uint8_t*>(buffer);
  uint32_t done = 0;
  *read = 0;
  while (done < length) {
    if (b->pendingCount > 0) {
      uint32_t n = std::min(b->pendingCount, length - done);
      memcpy(dest + done, b->pending, n);
      memmove(b->pending, b->pending + n, b->pendingCount - n);
      b->pendingCount -= n;
      done += n;
      continue;
    }
    ResultCode r = FillInput(b);
    if (r < 0) return r;
    if (b->inCount == 0) break;
    if (b->inCount < 3 && !b->innerEnded) continue;
    const uint8_t* in = b->input + b->inPos;
    uint32_t take = std::min<uint32_t>(b->inCount, 3);
    uint32_t bits = in[0] << 16 | (take > 1 ? in[1] << 8 : 0) | (take > 2 ? in[2] : 0);
    b->inPos += take;
    b->inCount -= take;
    // Four characters with a line break before any of them fit in 12 bytes.
    uint8_t chars[12];
    uint32_t n = 0;
    for (uint32_t i = 0; i < 4; i++) {
      uint8_t c = i <= take ? static_cast<uint8_t>(kAlphabet[(bits >> (18 - 6 * i)) & 63]) : '=';
      PutChar(b, c, chars, &n);
    }
    uint32_t fit = std::min(n, length - done);
    memcpy(dest + done, chars, fit);
    done += fit;
    memcpy(b->pending, chars + fit, n - fit);
    b->pendingCount = n - fit;
  }
  *read = done;
  return done == 0 && length > 0 ? 1 : 0;
}

ResultCode Base64Close(Stream* s, uint32_t flags) {
  auto* b = static_cast<Base64FilterStream*>(s);
  ResultCode r = b->owns ? StreamClose(b->inner, flags) : 0;
  MemoryFree(b->heap, 0, b);
  return r;
}

const StreamOps kBase64DecodeOps = {
    nullptr, Base64DecodeWrite, nullptr, nullptr, nullptr, nullptr, StreamSlotFlushZero,
    StreamSlotOne,  // CanRead: this direction only writes
    StreamSlotZero, StreamSlotOne, Base64Close,
};

const StreamOps kBase64EncodeOps = {
    Base64EncodeRead, nullptr, nullptr, nullptr, nullptr, nullptr, StreamSlotFlushZero,
    StreamSlotZero,
    StreamSlotOne,  // CanWrite: this direction only reads
    StreamSlotOne, Base64Close,
};

}  // namespace

ResultCode Base64StreamCreate(Heap* heap, uint32_t direction, uint32_t lineLength, Stream* inner, uint32_t owns,
                              Stream** stream) {
  auto* b = static_cast<Base64FilterStream*>(MemoryAlloc(heap, HeapZeroMemory, sizeof(Base64FilterStream)));
  if (!b) return ErrorOutOfMemory;
  b->ops = direction ? &kBase64DecodeOps : &kBase64EncodeOps;
  b->heap = heap;
  b->inner = inner;
  b->owns = owns ? 1 : 0;
  b->lineLength = lineLength;
  *stream = b;
  return 0;
}
