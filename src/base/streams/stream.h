// Stream: the byte-stream abstraction. A stream is a heap object whose first
// word points to its kind's static StreamOps table and whose second word is
// its heap. Kinds derive from Stream (so the table stays the first word).
#pragma once
#include <cstdint>
#include <string>

#include "base/heap.h"
#include "base/result.h"

struct Stream;
struct StreamAsyncBlock;

// Called as routine(block, count transferred, status) when an operation on
// the block completes.
typedef void (*StreamAsyncRoutine)(StreamAsyncBlock* block, uint32_t count, ResultCode status);

// The caller's part of an asynchronous block: the completion routine, then a
// word that starts at 0, then the extra bytes the caller asked for. A kind
// keeps its hidden header in front of it.
struct StreamAsyncBlock {
  StreamAsyncRoutine routine;
  void* next;
};

enum StreamSeekOrigin : uint32_t { StreamSeekBegin = 0, StreamSeekCurrent = 1, StreamSeekEnd = 2 };

// Flush flag bit 0: flush this stream only, not an inner one.
constexpr uint32_t StreamFlushThisOnly = 1;
// Creator flag bit 0 of wrapping kinds: the wrapper owns (and closes) its inner stream.
constexpr uint32_t StreamOwnsInner = 1;
// StreamCopy count meaning "to the end".
constexpr uint64_t StreamCopyAll = ~static_cast<uint64_t>(0);

struct StreamOps {
  ResultCode (*Read)(Stream* s, void* buffer, uint32_t length, uint32_t* read);
  ResultCode (*Write)(Stream* s, const void* buffer, uint32_t length, uint32_t* written);
  ResultCode (*Seek)(Stream* s, int64_t offset, uint32_t origin);
  ResultCode (*GetSize)(Stream* s, uint64_t* size);
  ResultCode (*GetPosition)(Stream* s, uint64_t* position);
  ResultCode (*SetSize)(Stream* s, uint64_t size);
  ResultCode (*Flush)(Stream* s, uint32_t flags);
  ResultCode (*CanRead)(Stream* s);
  ResultCode (*CanWrite)(Stream* s);
  ResultCode (*CanSeek)(Stream* s);
  ResultCode (*Close)(Stream* s, uint32_t flags);
  ResultCode (*AsyncCreate)(Stream* s, uint32_t extra, StreamAsyncRoutine routine, StreamAsyncBlock** block);
  ResultCode (*AsyncFree)(Stream* s, StreamAsyncBlock* block);
  ResultCode (*AsyncRead)(Stream* s, void* buffer, uint32_t length, StreamAsyncBlock* block);
  ResultCode (*AsyncWrite)(Stream* s, const void* buffer, uint32_t length, StreamAsyncBlock* block);
  ResultCode (*AsyncResult)(Stream* s, StreamAsyncBlock* block, uint32_t* count);
  ResultCode (*AsyncClose)(Stream* s, StreamAsyncBlock* block, uint32_t flags);
};

struct Stream {
  const StreamOps* ops;
  Heap* heap;
};

// Wrapping kinds hold their inner stream in the word right after the heap.
struct WrapperStream : Stream {
  Stream* inner;
};

// Dispatchers: they answer for an empty slot and never alter a result.
ResultCode StreamRead(Stream* s, void* buffer, uint32_t length, uint32_t* read);
ResultCode StreamWrite(Stream* s, const void* buffer, uint32_t length, uint32_t* written);
ResultCode StreamSeek(Stream* s, int64_t offset, uint32_t origin);
ResultCode StreamGetSize(Stream* s, uint64_t* size);
ResultCode StreamGetPosition(Stream* s, uint64_t* position);
ResultCode StreamSetSize(Stream* s, uint64_t size);
ResultCode StreamFlush(Stream* s, uint32_t flags);
ResultCode StreamCanRead(Stream* s);
ResultCode StreamCanWrite(Stream* s);
ResultCode StreamCanSeek(Stream* s);
ResultCode StreamClose(Stream* s, uint32_t flags);
ResultCode StreamAsyncWrite(Stream* s, const void* buffer, uint32_t length, StreamAsyncBlock* block);

// Generic loops.
ResultCode StreamCopy(Stream* source, Stream* destination, uint64_t count);
ResultCode StreamWriteAll(Stream* s, const void* buffer, uint32_t length);
ResultCode StreamReadExact(void* buffer, Stream* s, uint32_t length);
// Appends what s holds from its position to its end.
ResultCode StreamReadToEnd(Stream* s, std::string* out);

// Shared slot routines that kinds put in their tables.
ResultCode StreamSlotZero(Stream* s);
ResultCode StreamSlotOne(Stream* s);
ResultCode StreamSlotNotImplemented(Stream* s);
ResultCode StreamSlotFlushZero(Stream* s, uint32_t flags);
ResultCode StreamSlotSeekZero(Stream* s, int64_t offset, uint32_t origin);
ResultCode StreamSlotSetSizeZero(Stream* s, uint64_t size);
// Queries of filters: put to the inner stream (WrapperStream::inner).
ResultCode StreamSlotInnerCanRead(Stream* s);
ResultCode StreamSlotInnerCanWrite(Stream* s);
ResultCode StreamSlotInnerCanSeek(Stream* s);
// Flush of a wrapper that holds nothing: flush the inner stream unless bit 0 is set.
ResultCode StreamSlotInnerFlush(Stream* s, uint32_t flags);

// RAII holder for locals: closes the stream unless released.
class StreamHolder {
 public:
  StreamHolder() = default;
  explicit StreamHolder(Stream* s) : s_(s) {}
  ~StreamHolder() { reset(); }
  StreamHolder(const StreamHolder&) = delete;
  StreamHolder& operator=(const StreamHolder&) = delete;
  Stream* get() const { return s_; }
  Stream** out() { reset(); return &s_; }
  Stream* release() { Stream* s = s_; s_ = nullptr; return s; }
  void reset(Stream* s = nullptr) { if (s_) StreamClose(s_, 0); s_ = s; }
  explicit operator bool() const { return s_ != nullptr; }
 private:
  Stream* s_ = nullptr;
};
