#include "base/streams/textconvertstream.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include "base/codepage.h"
#include "base/strings.h"

namespace {

constexpr uint32_t kOwnsInner = 1;
constexpr uint32_t kOwnsDescriptor = 2;
constexpr uint32_t kInputSize = 1024;
constexpr uint32_t kOutputSize = 4096;
constexpr uint32_t kMaxTail = 4;  // longest incomplete character carried between buffers

struct TextConvertStream : WrapperStream {
  iconv_t cd;
  uint32_t flags;
  uint32_t unit;  // bytes of one code unit of the source encoding
  uint8_t input[kInputSize];
  uint32_t inPos, inCount;
  // Reading: converted bytes that did not fit the caller's buffer.
  uint8_t overflow[8];
  uint32_t ovPos, ovCount;
  // Writing: the start of an incomplete character held for the next write.
  uint8_t held[8];
  uint32_t heldCount;
  bool innerEnded;
  bool finished;  // the closing shift sequence has been produced
  bool wrote;
  // The target encoding's U+FEFF, still to be dropped if the text starts with it.
  bool bomPending;
  uint8_t bom[4];
  uint32_t bomLen;
};

TextConvertStream* T(Stream* s) { return static_cast<TextConvertStream*>(s); }

// Reads more input behind the unconverted bytes (moved to the front first).
// Returns a read failure, else 0 with *got bytes added.
ResultCode Refill(TextConvertStream* t, uint32_t* got) {
  *got = 0;
  if (t->inPos > 0) {
    memmove(t->input, t->input + t->inPos, t->inCount);
    t->inPos = 0;
  }
  if (t->innerEnded || t->inCount == kInputSize) return 0;
  uint32_t n = 0;
  ResultCode r = StreamRead(t->inner, t->input + t->inCount, kInputSize - t->inCount, &n);
  if (r < 0) return r;
  t->inCount += n;
  *got = n;
  if (r == 1 || n == 0) t->innerEnded = true;
  return 0;
}

uint32_t TakeOverflow(TextConvertStream* t, uint8_t* out, uint32_t room) {
  uint32_t n = std::min(room, t->ovCount);
  memcpy(out, t->overflow + t->ovPos, n);
  t->ovPos += n;
  t->ovCount -= n;
  return n;
}

struct Step {
  size_t rc;
  int err;
  uint32_t consumed;
  uint32_t produced;
};

Step Convert(TextConvertStream* t, uint8_t* out, uint32_t room) {
  char* ip = reinterpret_cast<char*>(t->input + t->inPos);
  size_t il = t->inCount;
  char* op = reinterpret_cast<char*>(out);
  size_t ol = room;
  Step s;
  s.rc = iconv(t->cd, &ip, &il, &op, &ol);
  s.err = errno;
  s.consumed = t->inCount - static_cast<uint32_t>(il);
  s.produced = room - static_cast<uint32_t>(ol);
  t->inPos += s.consumed;
  t->inCount -= s.consumed;
  return s;
}

// At the end of the input: the converter's closing shift sequence, if any,
// goes out through the overflow.
void Finish(TextConvertStream* t) {
  if (t->finished) return;
  t->finished = true;
  t->inCount = 0;
  char* op = reinterpret_cast<char*>(t->overflow);
  size_t ol = sizeof t->overflow;
  iconv(t->cd, nullptr, nullptr, &op, &ol);
  t->ovPos = 0;
  t->ovCount = static_cast<uint32_t>(sizeof t->overflow - ol);
}

// The first output decides whether a leading U+FEFF is dropped: the first
// bytes are converted into the overflow, just as many as the mark takes.
// Returns true when the question is settled.
bool SettleBom(TextConvertStream* t, const Step& s) {
  if (s.produced == 0) {
    if (s.rc == static_cast<size_t>(-1) && s.err == E2BIG) {
      t->bomPending = false;  // the first character is longer than the mark
      return true;
    }
    return false;
  }
  t->bomPending = false;
  t->ovPos = 0;
  t->ovCount = s.produced;
  if (s.produced == t->bomLen && memcmp(t->overflow, t->bom, t->bomLen) == 0) t->ovCount = 0;
  return true;
}

ResultCode TcRead(Stream* s, void* buffer, uint32_t length, uint32_t* read) {
  TextConvertStream* t = T(s);
  uint8_t* out = static_cast<uint8_t*>(buffer);
  if (read) *read = 0;
  if (length == 0) return 0;
  uint32_t delivered = TakeOverflow(t, out, length);
  while (delivered < length) {
    if (t->inCount == 0) {
      uint32_t got = 0;
      ResultCode r = Refill(t, &got);
      if (r < 0) {
        if (read) *read = delivered;
        return r;
      }
      if (t->inCount == 0) {
        if (!t->finished) {
          Finish(t);
          delivered += TakeOverflow(t, out + delivered, length - delivered);
          continue;
        }
        break;
      }
    }
    bool toOverflow = t->bomPending;
    Step st = toOverflow ? Convert(t, t->overflow, t->bomLen) : Convert(t, out + delivered, length - delivered);
    if (toOverflow) {
      if (SettleBom(t, st)) delivered += TakeOverflow(t, out + delivered, length - delivered);
      if (st.rc != static_cast<size_t>(-1) || st.err == E2BIG || st.produced > 0) continue;
    } else {
      delivered += st.produced;
      if (st.rc != static_cast<size_t>(-1)) continue;  // all input converted: refill
    }
    if (st.err == E2BIG) {
      if (delivered > 0) break;
      // Not even one character fits: convert into the overflow and hand out
      // what fits, keeping the rest for the next read.
      Step o = Convert(t, t->overflow, sizeof t->overflow);
      if (o.produced == 0 && o.consumed == 0 && o.err == E2BIG) {
        if (read) *read = 0;
        return ErrorFailure;
      }
      t->ovPos = 0;
      t->ovCount = o.produced;
      delivered += TakeOverflow(t, out + delivered, length - delivered);
      if (o.produced == 0 && o.consumed == 0) {
        // The converter contradicts itself; never spin on the same bytes.
        uint32_t skip = std::min(t->unit, t->inCount);
        t->inPos += skip;
        t->inCount -= skip;
      }
      continue;
    }
    if (st.err == EINVAL || st.err == EILSEQ) {
      // glibc with //IGNORE reports EILSEQ after skipping: call again.
      if (st.err == EILSEQ && (st.consumed || st.produced)) continue;
      if (t->inCount <= kMaxTail && !t->innerEnded) {
        uint32_t got = 0;
        ResultCode r = Refill(t, &got);
        if (r < 0) {
          if (read) *read = delivered;
          return r;
        }
        if (got > 0) continue;
      }
      // An invalid or unconvertible character, or an incomplete one at the
      // end: skip one whole code unit of the source, never half of one.
      uint32_t skip = std::min(t->unit, t->inCount);
      t->inPos += skip;
      t->inCount -= skip;
      continue;
    }
    if (read) *read = delivered;
    return ErrorFailure;
  }
  if (read) *read = delivered;
  return delivered > 0 ? 0 : 1;
}

// Converts the bytes and writes the output to the inner stream; *used gets
// the bytes consumed, *tail the incomplete bytes left at the end (0 when all
// were consumed). A conversion error gives ErrorFailure.
ResultCode ConvertOut(TextConvertStream* t, const uint8_t* data, uint32_t length, uint32_t* used) {
  char* ip = reinterpret_cast<char*>(const_cast<uint8_t*>(data));
  size_t il = length;
  uint8_t out[kOutputSize];
  *used = 0;
  while (il > 0) {
    char* op = reinterpret_cast<char*>(out);
    size_t ol = sizeof out;
    size_t before = il;
    size_t rc = iconv(t->cd, &ip, &il, &op, &ol);
    int err = errno;
    uint32_t produced = static_cast<uint32_t>(sizeof out - ol);
    if (produced) {
      t->wrote = true;
      ResultCode r = StreamWriteAll(t->inner, out, produced);
      if (r < 0) {
        *used = length - static_cast<uint32_t>(il);
        return r;
      }
    }
    if (rc != static_cast<size_t>(-1)) break;
    if (err == E2BIG) continue;
    if (err == EILSEQ && (before != il || produced)) continue;
    *used = length - static_cast<uint32_t>(il);
    return err == EINVAL ? ResultFalse : ErrorFailure;  // ResultFalse: incomplete at the end
  }
  *used = length - static_cast<uint32_t>(il);
  return 0;
}

ResultCode TcWrite(Stream* s, const void* buffer, uint32_t length, uint32_t* written) {
  TextConvertStream* t = T(s);
  const uint8_t* data = static_cast<const uint8_t*>(buffer);
  if (written) *written = 0;
  uint32_t pos = 0;
  if (t->heldCount > 0) {
    uint8_t combined[sizeof t->held];
    uint32_t take = std::min<uint32_t>(sizeof combined - t->heldCount, length);
    memcpy(combined, t->held, t->heldCount);
    memcpy(combined + t->heldCount, data, take);
    uint32_t total = t->heldCount + take, used = 0;
    ResultCode r = ConvertOut(t, combined, total, &used);
    if (r < 0) {
      t->heldCount = 0;
      return r;
    }
    if (used < t->heldCount || (r == ResultFalse && take == length)) {
      // Still incomplete: with every new byte used, hold it all again.
      if (take < length) {
        t->heldCount = 0;
        return ErrorFailure;
      }
      memcpy(t->held, combined + used, total - used);
      t->heldCount = total - used;
      if (written) *written = length;
      return 0;
    }
    pos = used - t->heldCount;
    t->heldCount = 0;
  }
  uint32_t used = 0;
  ResultCode r = ConvertOut(t, data + pos, length - pos, &used);
  if (r < 0) return r;
  if (r == ResultFalse) {
    uint32_t tail = length - pos - used;
    if (tail > kMaxTail) return ErrorFailure;
    memcpy(t->held, data + pos + used, tail);
    t->heldCount = tail;
  }
  if (written) *written = length;
  return 0;
}

ResultCode TcFlush(Stream* s, uint32_t flags) {
  if (flags) return 0;
  return StreamFlush(T(s)->inner, flags);
}

ResultCode TcClose(Stream* s, uint32_t flags) {
  TextConvertStream* t = T(s);
  ResultCode result = 0;
  if (t->wrote) {
    // A stateful target may still owe its closing shift sequence.
    char out[64];
    char* op = out;
    size_t ol = sizeof out;
    if (iconv(t->cd, nullptr, nullptr, &op, &ol) != static_cast<size_t>(-1) && ol < sizeof out)
      result = StreamWriteAll(t->inner, out, static_cast<uint32_t>(sizeof out - ol));
  }
  if (t->flags & kOwnsInner) {
    ResultCode r = StreamClose(t->inner, flags);
    if (result == 0) result = r;
  }
  if (t->flags & kOwnsDescriptor) iconv_close(t->cd);
  MemoryFree(t->heap, 0, t);
  return result;
}

const StreamOps kTextConvertOps = {
    TcRead,  TcWrite, nullptr, nullptr, nullptr, nullptr, TcFlush, StreamSlotInnerCanRead, StreamSlotInnerCanWrite,
    StreamSlotOne, TcClose, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
};

// The bytes that U+FEFF becomes in the target encoding, or 0 when the target
// cannot express it or puts a prefix of its own before the text.
uint32_t BomBytes(const std::string& to, uint8_t* bom) {
  iconv_t cd = iconv_open(to.c_str(), "UTF-16LE");
  if (cd == reinterpret_cast<iconv_t>(-1)) return 0;
  auto run = [&](size_t marks, uint8_t* out, size_t room) -> size_t {
    static const uint8_t kMarks[4] = {0xff, 0xfe, 0xff, 0xfe};
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
    char* ip = reinterpret_cast<char*>(const_cast<uint8_t*>(kMarks));
    size_t il = marks * 2;
    char* op = reinterpret_cast<char*>(out);
    size_t ol = room;
    if (iconv(cd, &ip, &il, &op, &ol) == static_cast<size_t>(-1) || il) return 0;
    return room - ol;
  };
  uint8_t one[16], two[16];
  size_t n1 = run(1, one, sizeof one), n2 = run(2, two, sizeof two);
  iconv_close(cd);
  if (n1 == 0 || n1 > 4 || n2 != 2 * n1) return 0;
  memcpy(bom, one, n1);
  return static_cast<uint32_t>(n1);
}

bool HasIgnore(const std::string& name) {
  std::string upper = name;
  for (char& c : upper)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  return upper.find("IGNORE") != std::string::npos;
}

ResultCode NewStream(Heap* heap, iconv_t cd, Stream* inner, uint32_t own, uint32_t unit, Stream** stream,
                     TextConvertStream** made) {
  auto* t = static_cast<TextConvertStream*>(MemoryAlloc(heap, HeapZeroMemory, sizeof(TextConvertStream)));
  if (!t) return ErrorOutOfMemory;
  t->ops = &kTextConvertOps;
  t->heap = heap;
  t->inner = inner;
  t->cd = cd;
  t->flags = own;
  t->unit = unit;
  *stream = t;
  *made = t;
  return 0;
}

}  // namespace

ResultCode TextConvertStreamCreate(Heap* heap, const char* from, const char* to, Stream* inner, uint32_t flags,
                                   Stream** stream) {
  if (!stream) return ErrorInvalidArgument;
  *stream = nullptr;
  if (!inner) return ErrorInvalidArgument;
  std::string target = (!to || !*to || (to[0] == '/' && to[1] == '/')) ? std::string(CodePageLocaleName()) + (to ? to : "")
                                                                       : std::string(to);
  std::string plainTarget = target.substr(0, target.find("//"));
  // glibc has no discard switch: the suffix makes it drop what it cannot convert.
  if (!HasIgnore(target)) target += "//IGNORE";
  iconv_t cd;
  if (CodePageOpen(target.c_str(), from, &cd) < 0) return ErrorFailure;
  uint32_t own = kOwnsDescriptor | ((flags & StreamOwnsInner) ? kOwnsInner : 0);
  TextConvertStream* t = nullptr;
  ResultCode r = NewStream(heap, cd, inner, own, CodePageUnitSize(from), stream, &t);
  if (r < 0) {
    iconv_close(cd);
    return r;
  }
  if (flags & TextConvertDropLeadingBom) {
    t->bomLen = BomBytes(plainTarget, t->bom);
    t->bomPending = t->bomLen > 0;
  }
  return 0;
}

ResultCode TextConvertStreamCreateFromHandle(Heap* heap, iconv_t descriptor, Stream* inner, uint32_t flags,
                                             Stream** stream) {
  if (!stream) return ErrorInvalidArgument;
  *stream = nullptr;
  if (!inner || descriptor == reinterpret_cast<iconv_t>(-1)) return ErrorInvalidArgument;
  uint32_t unit = (flags & TextConvertSourceUnit4) ? 4 : (flags & TextConvertSourceUnit2) ? 2 : 1;
  TextConvertStream* t = nullptr;
  return NewStream(heap, descriptor, inner, (flags & StreamOwnsInner) ? kOwnsInner : 0, unit, stream, &t);
}

namespace {

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the ASCII run test reads UTF-16LE units as host words");

struct Utf8Writer : WrapperStream {
  uint32_t flags;
  // What a previous write left incomplete: the first byte of a unit, and a
  // high surrogate waiting for its low half (0 when none).
  uint8_t oddByte;
  bool hasOddByte;
  char16_t high;
};

constexpr uint32_t kUtf8Room = 4096;

struct Utf8Out {
  Utf8Writer* w;
  uint8_t bytes[kUtf8Room];
  uint32_t count = 0;
  ResultCode failure = 0;

  // Keeps room for one more character (at most 4 bytes).
  void Reserve() {
    if (count + 4 > kUtf8Room) Drain();
  }
  void Drain() {
    if (count && failure >= 0) failure = StreamWriteAll(w->inner, bytes, count);
    count = 0;
  }
};

// One code unit of the concatenated input; the same choices as the
// descriptor with the discard suffix: a high surrogate not followed by a low
// one, and a low one with no high one before it, are dropped.
inline void Utf8PutUnit(Utf8Out* out, char16_t unit) {
  Utf8Writer* w = out->w;
  uint32_t c = unit;
  if (w->high) {
    char16_t high = w->high;
    w->high = 0;
    if (unit >= 0xdc00 && unit <= 0xdfff) {
      c = 0x10000 + ((static_cast<uint32_t>(high) - 0xd800) << 10) + (unit - 0xdc00);
      out->Reserve();
      out->bytes[out->count++] = static_cast<uint8_t>(0xf0 | (c >> 18));
      out->bytes[out->count++] = static_cast<uint8_t>(0x80 | ((c >> 12) & 0x3f));
      out->bytes[out->count++] = static_cast<uint8_t>(0x80 | ((c >> 6) & 0x3f));
      out->bytes[out->count++] = static_cast<uint8_t>(0x80 | (c & 0x3f));
      return;
    }
  }
  if (unit >= 0xd800 && unit <= 0xdbff) {
    w->high = unit;
    return;
  }
  if (unit >= 0xdc00 && unit <= 0xdfff) return;
  out->Reserve();
  if (c < 0x80) {
    out->bytes[out->count++] = static_cast<uint8_t>(c);
  } else if (c < 0x800) {
    out->bytes[out->count++] = static_cast<uint8_t>(0xc0 | (c >> 6));
    out->bytes[out->count++] = static_cast<uint8_t>(0x80 | (c & 0x3f));
  } else {
    out->bytes[out->count++] = static_cast<uint8_t>(0xe0 | (c >> 12));
    out->bytes[out->count++] = static_cast<uint8_t>(0x80 | ((c >> 6) & 0x3f));
    out->bytes[out->count++] = static_cast<uint8_t>(0x80 | (c & 0x3f));
  }
}

ResultCode Utf8Write(Stream* s, const void* buffer, uint32_t length, uint32_t* written) {
  Utf8Writer* w = static_cast<Utf8Writer*>(s);
  const uint8_t* data = static_cast<const uint8_t*>(buffer);
  if (written) *written = 0;
  Utf8Out out;
  out.w = w;
  uint32_t pos = 0;
  if (w->hasOddByte && length > 0) {
    w->hasOddByte = false;
    Utf8PutUnit(&out, static_cast<char16_t>(w->oddByte | (data[0] << 8)));
    pos = 1;
  }
  while (pos + 2 <= length) {
    // Runs of ASCII, the bulk of most pages, skip the surrogate checks and
    // go four units at a time where they can.
    if (!w->high && pos + 8 <= length) {
      uint64_t four;
      memcpy(&four, data + pos, sizeof four);
      if ((four & 0xff80ff80ff80ff80ull) == 0) {
        if (out.count + 4 > kUtf8Room) out.Drain();
        out.bytes[out.count] = static_cast<uint8_t>(four);
        out.bytes[out.count + 1] = static_cast<uint8_t>(four >> 16);
        out.bytes[out.count + 2] = static_cast<uint8_t>(four >> 32);
        out.bytes[out.count + 3] = static_cast<uint8_t>(four >> 48);
        out.count += 4;
        pos += 8;
        continue;
      }
    }
    if (!w->high && data[pos + 1] == 0 && data[pos] < 0x80) {
      if (out.count + 1 > kUtf8Room) out.Drain();
      out.bytes[out.count++] = data[pos];
    } else {
      Utf8PutUnit(&out, static_cast<char16_t>(data[pos] | (data[pos + 1] << 8)));
    }
    pos += 2;
  }
  if (pos < length) {
    w->oddByte = data[pos];
    w->hasOddByte = true;
  }
  out.Drain();
  if (out.failure < 0) return out.failure;
  if (written) *written = length;
  return 0;
}

ResultCode Utf8Close(Stream* s, uint32_t flags) {
  Utf8Writer* w = static_cast<Utf8Writer*>(s);
  ResultCode result = (w->flags & kOwnsInner) ? StreamClose(w->inner, flags) : 0;
  MemoryFree(w->heap, 0, w);
  return result;
}

const StreamOps kUtf8WriterOps = {
    nullptr, Utf8Write, nullptr, nullptr, nullptr, nullptr, TcFlush, StreamSlotOne, StreamSlotInnerCanWrite,
    StreamSlotOne, Utf8Close, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
};

}  // namespace

ResultCode TextConvertStreamCreateUtf16LeToUtf8Writer(Heap* heap, Stream* inner, uint32_t flags, Stream** stream) {
  if (!stream) return ErrorInvalidArgument;
  *stream = nullptr;
  if (!inner) return ErrorInvalidArgument;
  auto* w = static_cast<Utf8Writer*>(MemoryAlloc(heap, HeapZeroMemory, sizeof(Utf8Writer)));
  if (!w) return ErrorOutOfMemory;
  w->ops = &kUtf8WriterOps;
  w->heap = heap;
  w->inner = inner;
  w->flags = (flags & StreamOwnsInner) ? kOwnsInner : 0;
  *stream = w;
  return 0;
}

ResultCode TextConvertStreamWriteAscii(Stream* stream, const char* text, uint32_t length) {
  if (!stream || (!text && length)) return ErrorInvalidArgument;
  if (!BytesAreAscii(text, length)) return ErrorInvalidArgument;
  if (stream->ops == &kUtf8WriterOps) {
    auto* w = static_cast<Utf8Writer*>(stream);
    // Held parts of a character decide what the next unit becomes, so the
    // text then takes the ordinary road.
    if (!w->hasOddByte && !w->high) return StreamWriteAll(w->inner, text, length);
  }
  char16_t wide[2048];
  while (length > 0) {
    uint32_t n = length < 2048 ? length : 2048;
    for (uint32_t i = 0; i < n; i++) wide[i] = static_cast<unsigned char>(text[i]);
    ResultCode rc = StreamWriteAll(stream, wide, n * 2);
    if (rc < 0) return rc;
    text += n;
    length -= n;
  }
  return 0;
}
