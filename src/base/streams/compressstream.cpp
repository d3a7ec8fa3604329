#include "base/streams/compressstream.h"

#include <bzlib.h>
#include <zlib.h>

#include <cstring>

namespace {

constexpr uint32_t kWork = 8192;

constexpr uint32_t FilterOwnsInner = 0x1;
constexpr uint32_t FilterCompressing = 0x2;
constexpr uint32_t FilterDecompressing = 0x4;
constexpr uint32_t FilterZlibFormat = 0x8;
constexpr uint32_t FilterGzipFormat = 0x10;

enum CodecStatus { CodecOk, CodecEnd, CodecError };
enum CompressMode { ModeRun, ModeSync, ModeFinish };

struct CompressFilter;

// The library behind a filter. Compress runs the compressor once from *in
// into the free part of the output buffer; with ModeSync and ModeFinish it
// answers CodecEnd once the flush or the finish is complete. Decompress runs
// the decompressor once from the input window into out.
struct Codec {
  bool (*CompressInit)(CompressFilter* f);
  CodecStatus (*Compress)(CompressFilter* f, CompressMode mode, const uint8_t** in, uint32_t* inLeft);
  void (*CompressEnd)(CompressFilter* f);
  bool (*DecompressInit)(CompressFilter* f);
  CodecStatus (*Decompress)(CompressFilter* f, uint8_t** out, uint32_t* outLeft);
  void (*DecompressEnd)(CompressFilter* f);
};

// Separate input and output buffers (and library states) let a compressor
// stay set up while the filter reads, as switching directions requires.
struct CompressFilter : WrapperStream {
  const Codec* codec;
  uint32_t flags;
  uint32_t inStart;   // the decompressor's unread input: in[inStart, inStart + inCount)
  uint32_t inCount;
  uint32_t outCount;  // compressed bytes waiting in out
  uint8_t in[kWork];
  uint8_t out[kWork];
};

// ---- zlib ----

struct ZlibFilter : CompressFilter {
  z_stream deflater;
  z_stream inflater;
};

ZlibFilter* Z(CompressFilter* f) { return static_cast<ZlibFilter*>(f); }
int WindowBits(CompressFilter* f) { return (f->flags & FilterGzipFormat) ? 31 : 15; }

bool ZlibCompressInit(CompressFilter* f) {
  z_stream* z = &Z(f)->deflater;
  memset(z, 0, sizeof *z);
  return deflateInit2(z, 9, Z_DEFLATED, WindowBits(f), 9, Z_DEFAULT_STRATEGY) == Z_OK;
}

CodecStatus ZlibCompress(CompressFilter* f, CompressMode mode, const uint8_t** in, uint32_t* inLeft) {
  z_stream* z = &Z(f)->deflater;
  z->next_in = const_cast<Bytef*>(*in);
  z->avail_in = *inLeft;
  z->next_out = f->out + f->outCount;
  z->avail_out = kWork - f->outCount;
  int flush = mode == ModeRun ? Z_NO_FLUSH : mode == ModeSync ? Z_SYNC_FLUSH : Z_FINISH;
  int r = deflate(z, flush);
  *in = z->next_in;
  *inLeft = z->avail_in;
  f->outCount = kWork - z->avail_out;
  switch (mode) {
    case ModeRun: return r == Z_OK ? CodecOk : CodecError;
    case ModeSync:
      // Z_BUF_ERROR: a second flush with nothing new, which has nothing to do.
      if (r == Z_BUF_ERROR) return CodecEnd;
      if (r != Z_OK) return CodecError;
      return z->avail_out > 0 ? CodecEnd : CodecOk;
    case ModeFinish:
      if (r == Z_STREAM_END) return CodecEnd;
      return r == Z_OK ? CodecOk : CodecError;
  }
  return CodecError;
}

void ZlibCompressEnd(CompressFilter* f) { deflateEnd(&Z(f)->deflater); }

bool ZlibDecompressInit(CompressFilter* f) {
  z_stream* z = &Z(f)->inflater;
  memset(z, 0, sizeof *z);
  return inflateInit2(z, WindowBits(f)) == Z_OK;
}

CodecStatus ZlibDecompress(CompressFilter* f, uint8_t** out, uint32_t* outLeft) {
  z_stream* z = &Z(f)->inflater;
  z->next_in = f->in + f->inStart;
  z->avail_in = f->inCount;
  z->next_out = *out;
  z->avail_out = *outLeft;
  int r = inflate(z, Z_SYNC_FLUSH);
  f->inStart += f->inCount - z->avail_in;
  f->inCount = z->avail_in;
  *out = z->next_out;
  *outLeft = z->avail_out;
  if (r == Z_STREAM_END) return CodecEnd;
  // Z_BUF_ERROR: no progress without more input (the caller decides whether more comes).
  if (r == Z_OK || r == Z_BUF_ERROR) return CodecOk;
  return CodecError;
}

void ZlibDecompressEnd(CompressFilter* f) { inflateEnd(&Z(f)->inflater); }

const Codec kZlibCodec = {ZlibCompressInit,   ZlibCompress,   ZlibCompressEnd,
                          ZlibDecompressInit, ZlibDecompress, ZlibDecompressEnd};

// ---- bzip2 ----

struct Bzip2Filter : CompressFilter {
  bz_stream compressor;
  bz_stream decompressor;
};

Bzip2Filter* B(CompressFilter* f) { return static_cast<Bzip2Filter*>(f); }

bool Bzip2CompressInit(CompressFilter* f) {
  bz_stream* b = &B(f)->compressor;
  memset(b, 0, sizeof *b);
  return BZ2_bzCompressInit(b, 9, 0, 30) == BZ_OK;
}

CodecStatus Bzip2Compress(CompressFilter* f, CompressMode mode, const uint8_t** in, uint32_t* inLeft) {
  bz_stream* b = &B(f)->compressor;
  b->next_in = const_cast<char*>(reinterpret_cast<const char*>(*in));
  b->avail_in = *inLeft;
  b->next_out = reinterpret_cast<char*>(f->out + f->outCount);
  b->avail_out = kWork - f->outCount;
  int action = mode == ModeRun ? BZ_RUN : mode == ModeSync ? BZ_FLUSH : BZ_FINISH;
  int r = BZ2_bzCompress(b, action);
  *in = reinterpret_cast<const uint8_t*>(b->next_in);
  *inLeft = b->avail_in;
  f->outCount = kWork - b->avail_out;
  switch (mode) {
    case ModeRun: return r == BZ_RUN_OK ? CodecOk : CodecError;
    case ModeSync:
      if (r == BZ_RUN_OK) return CodecEnd;
      return r == BZ_FLUSH_OK ? CodecOk : CodecError;
    case ModeFinish:
      if (r == BZ_STREAM_END) return CodecEnd;
      return r == BZ_FINISH_OK ? CodecOk : CodecError;
  }
  return CodecError;
}

void Bzip2CompressEnd(CompressFilter* f) { BZ2_bzCompressEnd(&B(f)->compressor); }

bool Bzip2DecompressInit(CompressFilter* f) {
  bz_stream* b = &B(f)->decompressor;
  memset(b, 0, sizeof *b);
  return BZ2_bzDecompressInit(b, 0, 0) == BZ_OK;
}

CodecStatus Bzip2Decompress(CompressFilter* f, uint8_t** out, uint32_t* outLeft) {
  bz_stream* b = &B(f)->decompressor;
  b->next_in = reinterpret_cast<char*>(f->in + f->inStart);
  b->avail_in = f->inCount;
  b->next_out = reinterpret_cast<char*>(*out);
  b->avail_out = *outLeft;
  int r = BZ2_bzDecompress(b);
  f->inStart += f->inCount - b->avail_in;
  f->inCount = b->avail_in;
  *out = reinterpret_cast<uint8_t*>(b->next_out);
  *outLeft = b->avail_out;
  if (r == BZ_STREAM_END) return CodecEnd;
  return r == BZ_OK ? CodecOk : CodecError;
}

void Bzip2DecompressEnd(CompressFilter* f) { BZ2_bzDecompressEnd(&B(f)->decompressor); }

const Codec kBzip2Codec = {Bzip2CompressInit,   Bzip2Compress,   Bzip2CompressEnd,
                           Bzip2DecompressInit, Bzip2Decompress, Bzip2DecompressEnd};

// ---- the filter ----

CompressFilter* F(Stream* s) { return static_cast<CompressFilter*>(s); }

ResultCode WriteOut(CompressFilter* f) {
  uint32_t n = f->outCount;
  f->outCount = 0;
  return n ? StreamWriteAll(f->inner, f->out, n) : 0;
}

// Pushes everything written so far to the inner stream as a complete block,
// without ending the compressed data.
ResultCode SyncFlush(CompressFilter* f) {
  for (;;) {
    if (f->outCount == kWork) {
      ResultCode r = WriteOut(f);
      if (r < 0) return r;
    }
    const uint8_t* none = nullptr;
    uint32_t noneLeft = 0;
    CodecStatus st = f->codec->Compress(f, ModeSync, &none, &noneLeft);
    if (st == CodecError) return ErrorFailure;
    if (st == CodecEnd) break;
  }
  return WriteOut(f);
}

// Ends the compressed data and the compressor, whatever happens on the way,
// and reports the first failure (a lost tail is lost data).
ResultCode Finish(CompressFilter* f) {
  ResultCode result = 0;
  for (;;) {
    if (f->outCount == kWork) {
      result = WriteOut(f);
      if (result < 0) break;
    }
    const uint8_t* none = nullptr;
    uint32_t noneLeft = 0;
    CodecStatus st = f->codec->Compress(f, ModeFinish, &none, &noneLeft);
    if (st == CodecError) {
      result = ErrorFailure;
      break;
    }
    if (st == CodecEnd) {
      result = WriteOut(f);
      break;
    }
  }
  f->outCount = 0;
  f->codec->CompressEnd(f);
  f->flags &= ~FilterCompressing;
  return result;
}

void EndDecompressor(CompressFilter* f) {
  if (!(f->flags & FilterDecompressing)) return;
  f->codec->DecompressEnd(f);
  f->flags &= ~FilterDecompressing;
}

ResultCode FillInput(CompressFilter* f) {
  f->inStart = 0;
  f->inCount = 0;
  uint32_t got = 0;
  ResultCode r = StreamRead(f->inner, f->in, kWork, &got);
  if (r < 0) return r;
  f->inCount = got;
  return 0;
}

ResultCode FilterRead(Stream* s, void* buffer, uint32_t length, uint32_t* read) {
  CompressFilter* f = F(s);
  *read = 0;
  if (f->flags & FilterCompressing) {
    ResultCode r = SyncFlush(f);
    if (r < 0) return r;
  }
  if (length == 0) return 0;
  uint8_t* out = static_cast<uint8_t*>(buffer);
  uint32_t outLeft = length;
  for (;;) {
    if (!(f->flags & FilterDecompressing)) {
      // A new compressed stream begins: the first, or one that follows the
      // end of the last (concatenated gzip members) in what is left of the input.
      if (f->inCount == 0) {
        ResultCode r = FillInput(f);
        if (r < 0) return r;
        if (f->inCount == 0) break;
      }
      if (!f->codec->DecompressInit(f)) return ErrorFailure;
      f->flags |= FilterDecompressing;
    }
    uint32_t inBefore = f->inCount, outBefore = outLeft;
    CodecStatus st = f->codec->Decompress(f, &out, &outLeft);
    if (st == CodecError) return ErrorFailure;
    if (st == CodecEnd) {
      EndDecompressor(f);
      // One Read does not cross into the next compressed stream, except to
      // avoid handing out nothing (which readers take for the end).
      if (outLeft < length) break;
      continue;
    }
    if (outLeft == 0) break;
    if (f->inCount == 0) {
      ResultCode r = FillInput(f);
      if (r < 0) return r;
      if (f->inCount == 0) return ErrorFailure;  // the input ends inside the compressed data
    } else if (f->inCount == inBefore && outLeft == outBefore) {
      return ErrorFailure;  // no progress with input and room: a library fault
    }
  }
  *read = length - outLeft;
  return *read == 0 ? 1 : 0;
}

ResultCode StartCompressor(CompressFilter* f) {
  // Writing ends reading: input read ahead of a decompressor is dropped.
  EndDecompressor(f);
  f->inStart = 0;
  f->inCount = 0;
  if (f->flags & FilterCompressing) return 0;
  if (!f->codec->CompressInit(f)) return ErrorFailure;
  f->outCount = 0;
  f->flags |= FilterCompressing;
  return 0;
}

ResultCode FilterWrite(Stream* s, const void* buffer, uint32_t length, uint32_t* written) {
  CompressFilter* f = F(s);
  *written = 0;
  ResultCode r = StartCompressor(f);
  if (r < 0) return r;
  const uint8_t* in = static_cast<const uint8_t*>(buffer);
  uint32_t inLeft = length;
  while (inLeft > 0) {
    if (f->outCount == kWork) {
      r = WriteOut(f);
      if (r < 0) return r;
    }
    if (f->codec->Compress(f, ModeRun, &in, &inLeft) != CodecOk) return ErrorFailure;
  }
  *written = length;
  return 0;
}

ResultCode FilterFlush(Stream* s, uint32_t flags) {
  CompressFilter* f = F(s);
  if (f->flags & FilterCompressing) {
    ResultCode r = flags == CompressFlushFinish ? Finish(f) : SyncFlush(f);
    if (r < 0) return r;
  }
  if (flags & StreamFlushThisOnly) return 0;
  return StreamFlush(f->inner, flags);
}

ResultCode FilterClose(Stream* s, uint32_t flags) {
  CompressFilter* f = F(s);
  ResultCode result = 0;
  if (f->flags & FilterCompressing) result = Finish(f);
  EndDecompressor(f);
  if (f->flags & FilterOwnsInner) {
    ResultCode r = StreamClose(f->inner, flags);
    if (result >= 0) result = r;
  }
  MemoryFree(f->heap, 0, f);
  return result < 0 ? result : 0;
}

const StreamOps kCompressFilterOps = {
    FilterRead, FilterWrite, nullptr, nullptr, nullptr, nullptr, FilterFlush,
    StreamSlotZero, StreamSlotZero, StreamSlotOne, FilterClose,
};

template <typename Kind>
ResultCode CreateFilter(Heap* heap, Stream* inner, uint32_t owns, const Codec* codec, uint32_t format,
                        Stream** stream) {
  auto* f = static_cast<Kind*>(MemoryAlloc(heap, HeapZeroMemory, sizeof(Kind)));
  if (!f) return ErrorOutOfMemory;
  f->ops = &kCompressFilterOps;
  f->heap = heap;
  f->inner = inner;
  f->codec = codec;
  f->flags = (owns ? FilterOwnsInner : 0) | format;
  *stream = f;
  return 0;
}

}  // namespace

ResultCode DeflateStreamCreate(Heap* heap, Stream* inner, uint32_t owns, Stream** stream) {
  return CreateFilter<ZlibFilter>(heap, inner, owns, &kZlibCodec, FilterZlibFormat, stream);
}

ResultCode GzipStreamCreate(Heap* heap, Stream* inner, uint32_t owns, Stream** stream) {
  return CreateFilter<ZlibFilter>(heap, inner, owns, &kZlibCodec, FilterGzipFormat, stream);
}

ResultCode Bzip2StreamCreate(Heap* heap, Stream* inner, uint32_t owns, Stream** stream) {
  return CreateFilter<Bzip2Filter>(heap, inner, owns, &kBzip2Codec, 0, stream);
}
