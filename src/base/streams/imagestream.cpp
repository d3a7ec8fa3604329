/*
 * Encodes the images of a wand into one block of memory and serves it through a table of stream
 * operations. Creation does all the encoding; afterwards reads and seeks only move a shared
 * position over fixed bytes. Closing releases both the block and the stream object, so the stream
 * must not be used after it.
 */
#include "base/streams/imagestream.h"

#include <algorithm>
#include <cstring>

#include "base/magickapi.h"

namespace {

struct ImageBlobStream : Stream {
  uint64_t position;
  uint64_t size;
  uint8_t* blob;  // from the image library; given back on Close
};

constexpr int64_t kMaxPosition = 0x7fffffff;

ResultCode BlobRead(Stream* s, void* buffer, uint32_t length, uint32_t* read) {
  auto* b = static_cast<ImageBlobStream*>(s);
  *read = 0;
  // A seek may leave the position past the end; testing first keeps the unsigned subtraction from
  // wrapping.
  if (b->position >= b->size) return 1;
  uint64_t left = b->size - b->position;
  uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(left, length));
  if (n) memcpy(buffer, b->blob + b->position, n);
  b->position += n;
  *read = n;
  // With 10 bytes and position 8, a request for 4 copies 2 and returns 1; a request for 2 returns
  // 0.
  return n < length ? 1 : 0;
}

ResultCode BlobSeek(Stream* s, int64_t offset, uint32_t origin) {
  auto* b = static_cast<ImageBlobStream*>(s);
  int64_t base;
  switch (origin) {
    case StreamSeekBegin: base = 0; break;
    case StreamSeekCurrent: base = static_cast<int64_t>(b->position); break;
    case StreamSeekEnd: base = static_cast<int64_t>(b->size); break;
    default: return ErrorInvalidArgument;
  }
  // Both terms are within 32 bits (positions are capped), so the sum cannot overflow
  // unless the offset itself is out of range.
  if (offset > kMaxPosition || offset < -kMaxPosition) return ErrorInvalidArgument;
  int64_t target = base + offset;
  // Targets beyond the size are accepted up to the cap: with size 100, 50 past the end gives 150,
  // and the next read returns 1 with no bytes.
  if (target < 0 || target > kMaxPosition) return ErrorInvalidArgument;
  b->position = static_cast<uint64_t>(target);
  return 0;
}

ResultCode BlobGetSize(Stream* s, uint64_t* size) {
  *size = static_cast<ImageBlobStream*>(s)->size;
  return 0;
}

ResultCode BlobGetPosition(Stream* s, uint64_t* position) {
  *position = static_cast<ImageBlobStream*>(s)->position;
  return 0;
}

ResultCode BlobClose(Stream* s, uint32_t) {
  auto* b = static_cast<ImageBlobStream*>(s);
  // The blob goes back to the image library, not to the stream's heap, and before the object
  // holding its pointer is freed.
  gMagick.MagickRelinquishMemory(b->blob);
  MemoryFree(b->heap, 0, b);
  return 0;
}

const StreamOps kImageBlobOps = {
    BlobRead, nullptr, BlobSeek, BlobGetSize, BlobGetPosition, nullptr, StreamSlotFlushZero,
    StreamSlotZero, StreamSlotOne, StreamSlotZero, BlobClose,
};

}  // namespace

ResultCode ImageBlobStreamCreate(Heap* heap, MagickWand* wand, Stream** stream) {
  // A wand comes from the loaded library; without it there is none to read.
  if (!wand || !DynLibraryStarted(&gMagickLibrary)) return ErrorInvalidArgument;
  auto* b = static_cast<ImageBlobStream*>(MemoryAlloc(heap, HeapZeroMemory, sizeof(ImageBlobStream)));
  if (!b) return ErrorOutOfMemory;
  size_t length = 0;
  unsigned char* blob = nullptr;
  size_t images = gMagick.MagickGetNumberImages(wand);
  if (images == 1) {
    blob = gMagick.MagickGetImageBlob(wand, &length);
  } else if (images > 1) {
    // Several images make one multi-image file.
    blob = gMagick.MagickGetImagesBlob(wand, &length);
  }
  // A wand without images also ends here, as neither call ran; *stream is left untouched.
  if (!blob) {
    MemoryFree(heap, 0, b);
    return ErrorFailure;
  }
  b->ops = &kImageBlobOps;
  b->heap = heap;
  b->blob = blob;
  b->size = length;
  *stream = b;
  return 0;
}
