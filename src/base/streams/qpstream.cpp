/*
 * Two write-only filters that turn bytes into quoted-printable text and back while passing them to
 * an inner stream. Each write handles its input byte by byte and gathers output in a local
 * OutputBuffer, flushed before the write returns. What must survive between writes lives in the
 * stream object: the encoder's column, and the decoder's state with its held characters. An escape
 * may therefore be split over several writes, and the decoder settles an unfinished one on close.
 */
#include "base/streams/qpstream.h"

#include <cstring>

namespace {

const char kHexDigits[] = "0123456789ABCDEF";

// Collects output bytes so that the inner stream sees a few large writes
// rather than one per escape.
class OutputBuffer {
 public:
  explicit OutputBuffer(Stream* inner) : inner_(inner) {}
  // A piece must fit the empty buffer, as it is copied whole after the flush; the longest one
  // passed here is the 80 held blanks.
  ResultCode Put(const char* p, uint32_t n) {
    if (count_ + n > sizeof data_) {
      ResultCode r = Flush();
      if (r < 0) return r;
    }
    memcpy(data_ + count_, p, n);
    count_ += n;
    return 0;
  }
  ResultCode Put(char c) { return Put(&c, 1); }
  // There is no flush on destruction, so the owner must call this before the buffer goes out of
  // scope. The count is cleared first, so a failed write is not sent twice.
  ResultCode Flush() {
    if (count_ == 0) return 0;
    uint32_t n = count_;
    count_ = 0;
    return StreamWriteAll(inner_, data_, n);
  }

 private:
  Stream* inner_;
  uint32_t count_ = 0;
  char data_[4096];
};

// ---- encoder ----

struct QpEncodeStream : WrapperStream {
  uint32_t column;  // output characters on the current line
};

// The longest a line may be, counting the "=" of a soft break.
constexpr uint32_t kQpLineLimit = 76;

ResultCode QpEncodeWrite(Stream* s, const void* buffer, uint32_t length, uint32_t* written) {
  auto* q = static_cast<QpEncodeStream*>(s);
  const auto* p = static_cast<const uint8_t*>(buffer);
  OutputBuffer out(q->inner);
  *written = 0;
  for (uint32_t i = 0; i < length; i++) {
    uint8_t b = p[i];
    char token[3];
    uint32_t n;
    // DEL is a control character to mail transports, so it is escaped too.
    if (b >= 0x20 && b < 0x7f && b != '=') {
      token[0] = static_cast<char>(b);
      n = 1;
    } else {
      token[0] = '=';
      token[1] = kHexDigits[b >> 4];
      token[2] = kHexDigits[b & 15];
      n = 3;
    }
    // Break before a token that would leave no room for the soft-break "=";
    // escapes are never split across lines.
    if (q->column + n > kQpLineLimit - 1) {
      ResultCode r = out.Put("=\r\n", 3);
      if (r < 0) return r;
      q->column = 0;
    }
    ResultCode r = out.Put(token, n);
    if (r < 0) return r;
    q->column += n;
  }
  ResultCode r = out.Flush();
  if (r < 0) return r;
  *written = length;
  return 0;
}

// Each write has already flushed its output, so nothing is pending. The inner stream is left open
// for its owner.
ResultCode QpEncodeClose(Stream* s, uint32_t) {
  MemoryFree(s->heap, 0, s);
  return 0;
}

const StreamOps kQpEncodeOps = {
    nullptr, QpEncodeWrite, nullptr, nullptr, nullptr, nullptr, StreamSlotFlushZero,
    StreamSlotOne,  // CanRead: write-only
    StreamSlotZero, StreamSlotOne, QpEncodeClose,
};

// ---- decoder ----

constexpr uint32_t QpOwnsInner = 0x1;
constexpr uint32_t QpAfterEquals = 0x2;
constexpr uint32_t QpAfterDigit = 0x4;
constexpr uint32_t QpAfterEqualsCr = 0x8;
// Handled like the plain state, with nothing held; the next byte clears it.
constexpr uint32_t QpAfterSoftBreak = 0x10;
// "=" then blanks: a soft break when CR LF or LF follows (transports may pad
// lines with blanks).
constexpr uint32_t QpAfterEqualsBlanks = 0x20;
// Covers all the state bits but not QpOwnsInner, so changing state keeps the ownership. At most
// one state bit is set, and none means plain text.
constexpr uint32_t QpStateMask = 0x3e;

constexpr uint32_t kQpMaxBlanks = 80;

struct QpDecodeStream : WrapperStream {
  uint32_t flags;
  // Kept as the character read, not its value, so that a broken escape can be written back with
  // its case unchanged.
  uint8_t digit;
  uint32_t blankCount;
  char blanks[kQpMaxBlanks];
};

int HexValue(uint8_t c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

void SetState(QpDecodeStream* q, uint32_t state) { q->flags = (q->flags & ~QpStateMask) | state; }

// A byte seen in the plain state.
ResultCode QpPlain(QpDecodeStream* q, OutputBuffer& out, uint8_t b) {
  if (b == '=') {
    SetState(q, QpAfterEquals);
    return 0;
  }
  SetState(q, 0);
  return out.Put(static_cast<char>(b));
}

// Writes out as literal text what an unfinished escape holds.
ResultCode QpPutHeld(QpDecodeStream* q, OutputBuffer& out) {
  char digit = static_cast<char>(q->digit);
  // Leaves the state as it is: the caller either passes the next byte to QpPlain, which replaces
  // it, or is closing the stream.
  switch (q->flags & QpStateMask) {
    case QpAfterEquals: return out.Put('=');
    case QpAfterDigit: {
      ResultCode r = out.Put('=');
      return r < 0 ? r : out.Put(&digit, 1);
    }
    case QpAfterEqualsCr: return out.Put("=\r", 2);
    case QpAfterEqualsBlanks: {
      ResultCode r = out.Put('=');
      return r < 0 ? r : out.Put(q->blanks, q->blankCount);
    }
    default: return 0;
  }
}

ResultCode QpDecodeByte(QpDecodeStream* q, OutputBuffer& out, uint8_t b) {
  switch (q->flags & QpStateMask) {
    case QpAfterEquals:
      if (HexValue(b) >= 0) {
        q->digit = b;
        SetState(q, QpAfterDigit);
        return 0;
      }
      if (b == '\r') { SetState(q, QpAfterEqualsCr); return 0; }
      if (b == '\n') { SetState(q, QpAfterSoftBreak); return 0; }
      if (b == ' ' || b == '\t') {
        q->blanks[0] = static_cast<char>(b);
        q->blankCount = 1;
        SetState(q, QpAfterEqualsBlanks);
        return 0;
      }
      // The state stays QpAfterEquals, so "==41" gives "=" followed by "A".
      if (b == '=') return out.Put('=');  // the first "=" was literal; the second starts over
      {
        ResultCode r = out.Put('=');
        if (r < 0) return r;
      }
      SetState(q, 0);
      return out.Put(static_cast<char>(b));
    case QpAfterDigit: {
      int low = HexValue(b);
      if (low >= 0) {
        SetState(q, 0);
        // "=3d" gives 3 << 4 | 13, which is 61 or "=". It goes straight to the output, since
        // QpPlain would take it for the start of an escape.
        return out.Put(static_cast<char>(HexValue(q->digit) << 4 | low));
      }
      ResultCode r = QpPutHeld(q, out);
      // The byte goes through QpPlain because it may open a new escape: "=4=41" gives "=4" and
      // then "A".
      return r < 0 ? r : QpPlain(q, out, b);
    }
    case QpAfterEqualsCr:
      if (b == '\n') { SetState(q, QpAfterSoftBreak); return 0; }
      // "=" CR without LF: a soft break in text with bare CR line ends.
      return QpPlain(q, out, b);
    case QpAfterEqualsBlanks:
      // Once 80 blanks are held, a further one ends the wait: the "=" and the blanks are written
      // as literal text.
      if ((b == ' ' || b == '\t') && q->blankCount < kQpMaxBlanks) {
        q->blanks[q->blankCount++] = static_cast<char>(b);
        return 0;
      }
      if (b == '\r') { SetState(q, QpAfterEqualsCr); return 0; }
      if (b == '\n') { SetState(q, QpAfterSoftBreak); return 0; }
      {
        ResultCode r = QpPutHeld(q, out);
        if (r < 0) return r;
      }
      return QpPlain(q, out, b);
    default:
      return QpPlain(q, out, b);
  }
}

ResultCode QpDecodeWrite(Stream* s, const void* buffer, uint32_t length, uint32_t* written) {
  auto* q = static_cast<QpDecodeStream*>(s);
  const auto* p = static_cast<const uint8_t*>(buffer);
  OutputBuffer out(q->inner);
  *written = 0;
  for (uint32_t i = 0; i < length; i++) {
    // The state carries over to the next call: "=4" in one write and "1" in the next still give
    // "A".
    ResultCode r = QpDecodeByte(q, out, p[i]);
    if (r < 0) return r;
  }
  ResultCode r = out.Flush();
  if (r < 0) return r;
  *written = length;
  return 0;
}

ResultCode QpDecodeClose(Stream* s, uint32_t flags) {
  auto* q = static_cast<QpDecodeStream*>(s);
  ResultCode result;
  {
    OutputBuffer out(q->inner);
    // Held text must go out before the inner stream is closed. A failure here does not stop the
    // cleanup below, and the first error is the one returned.
    result = QpPutHeld(q, out);
    if (result >= 0) result = out.Flush();
  }
  if (q->flags & QpOwnsInner) {
    ResultCode r = StreamClose(q->inner, flags);
    if (result >= 0) result = r;
  }
  MemoryFree(q->heap, 0, q);
  // A positive result from closing the inner stream is turned into 0.
  return result < 0 ? result : 0;
}

const StreamOps kQpDecodeOps = {
    nullptr, QpDecodeWrite, nullptr, nullptr, nullptr, nullptr, StreamSlotFlushZero,
    StreamSlotOne,  // CanRead: write-only
    StreamSlotZero, StreamSlotOne, QpDecodeClose,
};

}  // namespace

ResultCode QuotedPrintableEncodeStreamCreate(Heap* heap, Stream* inner, Stream** stream) {
  auto* q = static_cast<QpEncodeStream*>(MemoryAlloc(heap, HeapZeroMemory, sizeof(QpEncodeStream)));
  if (!q) return ErrorOutOfMemory;
  q->ops = &kQpEncodeOps;
  q->heap = heap;
  // The inner stream is only borrowed and must stay open as long as this one is written to.
  q->inner = inner;
  *stream = q;
  return 0;
}

ResultCode QuotedPrintableDecodeStreamCreate(Heap* heap, Stream* inner, uint32_t owns, Stream** stream) {
  auto* q = static_cast<QpDecodeStream*>(MemoryAlloc(heap, HeapZeroMemory, sizeof(QpDecodeStream)));
  if (!q) return ErrorOutOfMemory;
  q->ops = &kQpDecodeOps;
  q->heap = heap;
  q->inner = inner;
  // The zeroed block already means plain state with nothing held; ownership is the only bit to
  // set.
  q->flags = owns ? QpOwnsInner : 0;
  *stream = q;
  return 0;
}
