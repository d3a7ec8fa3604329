/*
 * Serves a byte order mark as a small read-only stream. Creation only stores the code page; each
 * read looks the mark up again and continues from the count of bytes already handed out. A code
 * page without a mark is therefore accepted at creation and fails at the first read.
 */
#include "base/streams/bomstream.h"

#include <algorithm>
#include <cstring>

namespace {

struct ByteOrderMarkStream : Stream {
  uint32_t codePage;
  uint32_t handedOut;
};

// The mark of a code page, or null for one that has none.
const uint8_t* Mark(uint32_t codePage, uint32_t* length) {
  static const uint8_t utf16le[] = {0xFF, 0xFE};
  static const uint8_t utf16be[] = {0xFE, 0xFF};
  // Starts with the same two bytes as the UTF-16 mark, so the length must go with the pointer.
  static const uint8_t utf32le[] = {0xFF, 0xFE, 0x00, 0x00};
  static const uint8_t utf32be[] = {0x00, 0x00, 0xFE, 0xFF};
  static const uint8_t utf8[] = {0xEF, 0xBB, 0xBF};
  switch (codePage) {
    case 1200: *length = 2; return utf16le;
    case 1201: *length = 2; return utf16be;
    case 12000: *length = 4; return utf32le;
    case 12001: *length = 4; return utf32be;
    case 65001: *length = 3; return utf8;
    default: *length = 0; return nullptr;
  }
}

ResultCode BomRead(Stream* s, void* buffer, uint32_t length, uint32_t* read) {
  auto* b = static_cast<ByteOrderMarkStream*>(s);
  *read = 0;
  uint32_t markLength;
  const uint8_t* mark = Mark(b->codePage, &markLength);
  if (!mark) return ErrorUnexpected;
  // The end is reported only by a later call: a UTF-8 mark read two bytes at a time gives 2, then
  // 1, then the end.
  if (b->handedOut >= markLength) return 1;
  // The check above keeps this subtraction from wrapping below zero.
  uint32_t n = std::min(length, markLength - b->handedOut);
  if (n) memcpy(buffer, mark + b->handedOut, n);
  b->handedOut += n;
  *read = n;
  return 0;
}

ResultCode BomClose(Stream* s, uint32_t) {
  MemoryFree(s->heap, 0, s);
  return 0;
}

const StreamOps kBomOps = {
    BomRead, nullptr, nullptr, nullptr, nullptr, nullptr, StreamSlotFlushZero,
    StreamSlotZero, StreamSlotOne, StreamSlotOne, BomClose,
};

}  // namespace

ResultCode ByteOrderMarkStreamCreate(Heap* heap, uint32_t codePage, Stream** stream) {
  // The zeroed block starts handedOut at 0, which is not set below.
  auto* b = static_cast<ByteOrderMarkStream*>(MemoryAlloc(heap, HeapZeroMemory, sizeof(ByteOrderMarkStream)));
  if (!b) return ErrorOutOfMemory;
  b->ops = &kBomOps;
  b->heap = heap;
  b->codePage = codePage;
  *stream = b;
  return 0;
}
