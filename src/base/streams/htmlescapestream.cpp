/*
 * Replaces the five characters that are special in HTML by entities, in three forms: a writing
 * stream over an inner stream, UTF-16 functions for a string or a fixed buffer, and a byte
 * function for callers with their own output space. The stream and the UTF-16 functions look each
 * character up with Entity and pass ordinary text on in whole runs, so text without special
 * characters goes through in one piece. The byte function uses a table built at compile time
 * instead of runs.
 */
#include "base/streams/htmlescapestream.h"

#include <cstring>
#include <new>
#include <stdexcept>

namespace {

// Recorded in each stream at creation; the escaping itself does not consult it.
constexpr uint32_t CodePageUtf8 = 65001;

// The replacement of c, or null when c passes unchanged.
const char* Entity(uint32_t c) {
  switch (c) {
    case '"': return "&quot;";
    case '&': return "&amp;";
    case '<': return "&lt;";
    case '>': return "&gt;";
    case '\'': return "&#39;";
    default: return nullptr;
  }
}

struct HtmlEscapeStream : WrapperStream {
  uint32_t codePage;  // of the bytes written through: UTF-8
  uint32_t flags;
};

// Writes the pending run, then the entity, for each special byte. For "a<b" the inner stream gets
// "a", "&lt;" and "b", while *written becomes 3, the input length. On a failure *written stays 0
// although earlier pieces may have reached the inner stream, so repeating the call could duplicate
// them.
ResultCode HtmlEscapeWrite(Stream* s, const void* buffer, uint32_t length, uint32_t* written) {
  auto* h = static_cast<HtmlEscapeStream*>(s);
  *written = 0;
  const char* p = static_cast<const char*>(buffer);
  uint32_t run = 0;  // start of the run of ordinary bytes not yet written
  for (uint32_t i = 0; i < length; i++) {
    // The cast keeps bytes from 0x80 up from turning negative; they match no entity, so UTF-8
    // sequences stay whole.
    const char* entity = Entity(static_cast<unsigned char>(p[i]));
    if (!entity) continue;
    // Two special bytes in a row leave an empty run, which is skipped.
    ResultCode r = i > run ? StreamWriteAll(h->inner, p + run, i - run) : 0;
    if (r >= 0) {
      uint32_t n = 0;
      while (entity[n]) n++;
      r = StreamWriteAll(h->inner, entity, n);
    }
    if (r < 0) return r;
    run = i + 1;
  }
  if (length > run) {
    ResultCode r = StreamWriteAll(h->inner, p + run, length - run);
    if (r < 0) return r;
  }
  *written = length;
  return 0;
}

ResultCode HtmlEscapeRead(Stream*, void*, uint32_t, uint32_t* read) {
  *read = 0;
  return ErrorNotImplemented;
}

ResultCode HtmlEscapeClose(Stream* s, uint32_t flags) {
  auto* h = static_cast<HtmlEscapeStream*>(s);
  // The wrapper is freed whatever the inner close returns; its result is saved first because h is
  // gone afterwards.
  ResultCode r = (h->flags & StreamOwnsInner) ? StreamClose(h->inner, flags) : 0;
  MemoryFree(h->heap, 0, h);
  return r;
}

// A writer only: it answers no to CanRead (slot left empty).
const StreamOps HtmlEscapeStreamOps = {HtmlEscapeRead, HtmlEscapeWrite, nullptr, nullptr, nullptr, nullptr,
                                       StreamSlotInnerFlush, nullptr, StreamSlotZero, nullptr, HtmlEscapeClose,
                                       nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};

// Any negative length, not just -1, means NUL-terminated.
size_t Measure(const char16_t* text, ptrdiff_t length) {
  if (length >= 0) return static_cast<size_t>(length);
  size_t n = 0;
  while (text[n]) n++;
  return n;
}

// Calls put(run start, run length) for ordinary runs and for each entity.
template <typename Put>
void Escape(const char16_t* text, size_t length, Put put) {
  size_t run = 0;
  for (size_t i = 0; i < length; i++) {
    const char* entity = Entity(text[i]);
    if (!entity) continue;
    if (i > run) put(text + run, i - run, nullptr);
    put(nullptr, 0, entity);
    run = i + 1;
  }
  if (length > run) put(text + run, length - run, nullptr);
}

}  // namespace

ResultCode HtmlEscapeStreamCreate(Heap* heap, Stream* inner, uint32_t flags, Stream** stream) {
  if (!stream) return ErrorInvalidArgument;
  *stream = nullptr;
  if (!heap || !inner) return ErrorInvalidArgument;
  auto* h = static_cast<HtmlEscapeStream*>(MemoryAlloc(heap, HeapZeroMemory, sizeof(HtmlEscapeStream)));
  if (!h) return ErrorOutOfMemory;
  h->ops = &HtmlEscapeStreamOps;
  h->heap = heap;
  h->inner = inner;
  h->codePage = CodePageUtf8;
  // Other flag bits are dropped, so only ownership of the inner stream is remembered.
  h->flags = flags & StreamOwnsInner;
  *stream = h;
  return 0;
}

namespace {

// Entity's replacements by byte, padded to six bytes so that each is one
// fixed-size copy (the output has six bytes per input byte).
struct EscapeTable {
  char entity[256][6] = {};
  // Zero marks a byte that passes unchanged, so no separate test for special bytes is needed.
  uint8_t length[256] = {};
  constexpr EscapeTable() {
    const char* texts[] = {"&quot;", "&amp;", "&lt;", "&gt;", "&#39;"};
    const unsigned char bytes[] = {'"', '&', '<', '>', '\''};
    for (int k = 0; k < 5; k++) {
      for (int i = 0; texts[k][i]; i++) entity[bytes[k]][i] = texts[k][i], length[bytes[k]]++;
    }
  }
};
constexpr EscapeTable kEscapes;

}  // namespace

size_t HtmlEscapeBytes(const char* text, size_t length, char* out) {
  char* at = out;
  for (size_t i = 0; i < length; i++) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    uint8_t n = kEscapes.length[c];
    if (!n) {
      *at++ = static_cast<char>(c);
      continue;
    }
    // Copies six bytes but advances by the real length: "&lt;" moves at by 4 and the next output
    // overwrites the two padding bytes. The room of six bytes per input byte keeps even the last
    // copy inside out.
    std::memcpy(at, kEscapes.entity[c], 6);
    at += n;
  }
  return static_cast<size_t>(at - out);
}

ResultCode HtmlEscapeAppendW(std::u16string* out, const char16_t* text, ptrdiff_t length) {
  if (!out || (!text && length != 0)) return ErrorInvalidArgument;
  if (!text) return 0;
  try {
    // text must not point into out, which may reallocate while the run is still being read. After
    // a failure out keeps the pieces already appended.
    Escape(text, Measure(text, length), [out](const char16_t* run, size_t n, const char* entity) {
      if (run) out->append(run, n);
      for (; entity && *entity; entity++) out->push_back(static_cast<char16_t>(*entity));
    });
  } catch (const std::bad_alloc&) {
    return ErrorOutOfMemory;
  } catch (const std::length_error&) {
    return ErrorOutOfMemory;
  }
  return 0;
}

ResultCode HtmlEscapeW(const char16_t* text, ptrdiff_t length, char16_t* buffer, size_t capacity, size_t* written) {
  if (!buffer || capacity == 0 || (!text && length != 0)) return ErrorInvalidArgument;
  size_t at = 0;
  bool fits = true;
  if (text) {
    Escape(text, Measure(text, length), [&](const char16_t* run, size_t n, const char* entity) {
      // at + 1 < capacity reserves the last place for the NUL: "<" needs a capacity of 5. Once
      // fits is false the later pieces write nothing.
      for (size_t i = 0; run && i < n && fits; i++) fits = at + 1 < capacity && (buffer[at++] = run[i], true);
      for (; entity && *entity && fits; entity++)
        fits = at + 1 < capacity && (buffer[at++] = static_cast<char16_t>(*entity), true);
    });
  }
  if (!fits) {
    buffer[0] = 0;
    if (written) *written = 0;
    return ErrorBufferTooSmall;
  }
  buffer[at] = 0;
  if (written) *written = at;
  return 0;
}
