#include "base/streams/memorystream.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

struct Mem {
  StreamHolder h;
  MemoryStream* m = nullptr;
  explicit Mem(int32_t step = 0) {
    EXPECT_EQ(0, MemoryStreamCreate(ProcessHeap(), step, h.out()));
    m = MemoryStreamFrom(h.get());
  }
  Stream* s() { return h.get(); }
  void Put(const std::string& text) {
    uint32_t n = 0;
    ASSERT_EQ(0, StreamWrite(s(), text.data(), static_cast<uint32_t>(text.size()), &n));
    ASSERT_EQ(text.size(), n);
  }
  std::string All() {
    EXPECT_EQ(0, StreamSeek(s(), 0, StreamSeekBegin));
    std::string out(m->size + 8, '\x7f');
    uint32_t n = 0;
    StreamRead(s(), &out[0], static_cast<uint32_t>(out.size()), &n);
    out.resize(n);
    return out;
  }
};

TEST(MemoryStream, CreateRejectsNegativeStep) {
  Stream* s = reinterpret_cast<Stream*>(1);
  EXPECT_EQ(ErrorInvalidArgument, MemoryStreamCreate(ProcessHeap(), -1, &s));
  EXPECT_EQ(nullptr, s);
}

TEST(MemoryStream, GrowthInWholeSteps) {
  Mem mem;
  mem.Put(std::string(10, 'a'));
  EXPECT_EQ(1024u, mem.m->capacity);
  mem.Put(std::string(2000, 'b'));
  EXPECT_EQ(3072u, mem.m->capacity);  // 1024 + 1024 * (2000 / 1024 + 1)
  EXPECT_EQ(2010u, mem.m->size);
  std::string all = mem.All();
  EXPECT_EQ(std::string(10, 'a') + std::string(2000, 'b'), all);

  // A write that ends exactly on the capacity still grows: the buffer always
  // holds more than the content.
  Mem exact(16);
  exact.Put(std::string(15, 'x'));
  EXPECT_EQ(16u, exact.m->capacity);
  exact.Put("y");
  EXPECT_EQ(32u, exact.m->capacity);
}

TEST(MemoryStream, ReadReportsEndWithLastBytes) {
  Mem mem;
  mem.Put(std::string(30, 'z'));
  ASSERT_EQ(0, StreamSeek(mem.s(), 0, StreamSeekBegin));
  char buf[100];
  uint32_t n = 99;
  EXPECT_EQ(1, StreamRead(mem.s(), buf, 100, &n));
  EXPECT_EQ(30u, n);
  EXPECT_EQ(1, StreamRead(mem.s(), buf, 100, &n));
  EXPECT_EQ(0u, n);
  // An exact read is not the end yet.
  ASSERT_EQ(0, StreamSeek(mem.s(), 0, StreamSeekBegin));
  EXPECT_EQ(0, StreamRead(mem.s(), buf, 30, &n));
  EXPECT_EQ(30u, n);
  EXPECT_EQ(1, StreamRead(mem.s(), buf, 1, &n));
  EXPECT_EQ(0u, n);
}

TEST(MemoryStream, SeekTable) {
  struct Case {
    int64_t offset;
    uint32_t origin;
    ResultCode result;
    uint64_t position;  // after the seek, from position 10 in a 30-byte stream
  } cases[] = {
      {-1, StreamSeekBegin, ErrorInvalidArgument, 10},
      {-5, StreamSeekEnd, 0, 25},
      {5, StreamSeekCurrent, 0, 15},
      {-11, StreamSeekCurrent, ErrorInvalidArgument, 10},
      {100, StreamSeekEnd, 0, 130},  // past the end is allowed
      {0x7fffffff, StreamSeekBegin, 0, 0x7fffffff},
      {0x80000000LL, StreamSeekBegin, ErrorInvalidArgument, 10},
      {INT64_MAX, StreamSeekEnd, ErrorInvalidArgument, 10},  // would overflow the sum
      {INT64_MIN, StreamSeekCurrent, ErrorInvalidArgument, 10},
      {0, 3, ErrorInvalidArgument, 10},
  };
  for (const Case& c : cases) {
    Mem mem;
    mem.Put(std::string(30, 'q'));
    ASSERT_EQ(0, StreamSeek(mem.s(), 10, StreamSeekBegin));
    EXPECT_EQ(c.result, StreamSeek(mem.s(), c.offset, c.origin)) << c.offset << " from " << c.origin;
    uint64_t pos = 0;
    EXPECT_EQ(0, StreamGetPosition(mem.s(), &pos));
    EXPECT_EQ(c.position, pos) << c.offset << " from " << c.origin;
  }
}

TEST(MemoryStream, GapAfterSeekPastEndReadsAsZeros) {
  Mem mem(64);
  // Fill the buffer, shrink, then write past the end: the stale bytes
  // between the new size and the write must not come back.
  mem.Put(std::string(60, 'S'));
  ASSERT_EQ(0, StreamSetSize(mem.s(), 5));
  ASSERT_EQ(0, StreamSeek(mem.s(), 40, StreamSeekBegin));
  mem.Put("end");
  std::string expect = std::string(5, 'S') + std::string(35, '\0') + "end";
  EXPECT_EQ(expect, mem.All());

  // Reset keeps the buffer; the old content must not show through a gap.
  ASSERT_EQ(0, MemoryStreamReset(mem.s()));
  ASSERT_EQ(0, StreamSeek(mem.s(), 10, StreamSeekBegin));
  mem.Put("x");
  EXPECT_EQ(std::string(10, '\0') + "x", mem.All());
}

TEST(MemoryStream, GrowingSetSizeReadsAsZeros) {
  Mem mem(8);
  mem.Put(std::string(100, 'T'));
  ASSERT_EQ(0, StreamSetSize(mem.s(), 3));
  ASSERT_EQ(0, StreamSetSize(mem.s(), 90));  // within the kept capacity
  EXPECT_EQ(std::string(3, 'T') + std::string(87, '\0'), mem.All());
  ASSERT_EQ(0, StreamSetSize(mem.s(), 5000));  // a new, larger buffer
  EXPECT_EQ(std::string(3, 'T') + std::string(4997, '\0'), mem.All());

  Mem empty;
  ASSERT_EQ(0, StreamSetSize(empty.s(), 700));  // no buffer yet
  EXPECT_EQ(std::string(700, '\0'), empty.All());
}

TEST(MemoryStream, SetSizeLowersPositionAndChecksRange) {
  Mem mem;
  mem.Put(std::string(30, 'r'));
  ASSERT_EQ(0, StreamSeek(mem.s(), 20, StreamSeekBegin));
  ASSERT_EQ(0, StreamSetSize(mem.s(), 10));
  uint64_t size = 0, pos = 0;
  StreamGetSize(mem.s(), &size);
  StreamGetPosition(mem.s(), &pos);
  EXPECT_EQ(10u, size);
  EXPECT_EQ(10u, pos);
  EXPECT_EQ(ErrorInvalidArgument, StreamSetSize(mem.s(), 0x80000000ull));
  EXPECT_EQ(ErrorInvalidArgument, StreamSetSize(mem.s(), ~0ull));
  StreamGetSize(mem.s(), &size);
  EXPECT_EQ(10u, size);
}

TEST(MemoryStream, RefusesWritePastLimit) {
  Mem mem;
  mem.Put("keep");
  // Near the limit a write must fail cleanly, never wrap or allocate a
  // buffer smaller than the data.
  ASSERT_EQ(0, StreamSeek(mem.s(), 0x7fffffff, StreamSeekBegin));
  std::vector<char> big(16);
  uint32_t n = 77;
  EXPECT_EQ(ErrorOutOfMemory, StreamWrite(mem.s(), big.data(), 16, &n));
  EXPECT_EQ(0u, n);
  ASSERT_EQ(0, StreamSeek(mem.s(), 0x7ffffff0, StreamSeekBegin));
  // A length near 4 GiB cannot be backed by a real buffer here; the sum is
  // what must be refused, before anything is read from it.
  EXPECT_EQ(ErrorOutOfMemory, StreamWrite(mem.s(), big.data(), 0xffffffffu, &n));
  EXPECT_EQ("keep", mem.All());
  EXPECT_EQ(4u, mem.m->size);
}

TEST(MemoryStream, FixedStream) {
  char backing[16];
  memset(backing, '.', sizeof backing);
  StreamHolder h;
  ASSERT_EQ(0, MemoryStreamCreateFixed(ProcessHeap(), backing, 16, h.out()));
  uint32_t n = 0;
  EXPECT_EQ(0, StreamWrite(h.get(), "0123456789abcde", 15, &n));
  EXPECT_EQ(0, StreamSeek(h.get(), 0, StreamSeekBegin));
  EXPECT_EQ(ErrorUnexpected, StreamWrite(h.get(), "0123456789abcdef", 16, &n));
  EXPECT_EQ(ErrorUnexpected, StreamSetSize(h.get(), 4));
  EXPECT_EQ(ErrorUnexpected, MemoryStreamReset(h.get()));
  EXPECT_EQ(0, memcmp(backing, "0123456789abcde.", 16));
  char out[20];
  EXPECT_EQ(0, StreamRead(h.get(), out, 16, &n));
  EXPECT_EQ(16u, n);
  EXPECT_EQ(1, StreamRead(h.get(), out, 1, &n));
  h.reset();  // must not free the caller's buffer (ASan would report it)

  // Own buffer: the bytes live in the stream's block.
  ASSERT_EQ(0, MemoryStreamCreateFixed(ProcessHeap(), nullptr, 8, h.out()));
  EXPECT_EQ(0, StreamWrite(h.get(), "abc", 3, &n));
  uint64_t size = 0;
  StreamGetSize(h.get(), &size);
  EXPECT_EQ(8u, size);
}

TEST(MemoryStream, ResetKeepsCapacity) {
  Mem mem;
  mem.Put(std::string(5000, 'k'));
  uint64_t cap = mem.m->capacity;
  uint8_t* buf = mem.m->buffer;
  ASSERT_EQ(0, MemoryStreamReset(mem.s()));
  EXPECT_EQ(0u, mem.m->size);
  mem.Put(std::string(5000, 'k'));
  EXPECT_EQ(cap, mem.m->capacity);
  EXPECT_EQ(buf, mem.m->buffer);

  // Another kind is refused.
  static const StreamOps none = {};
  Stream other{&none, ProcessHeap()};
  EXPECT_EQ(ErrorInvalidArgument, MemoryStreamReset(&other));
}

// Async completion: results arrive before the call returns, and a routine
// that keeps writing on its own block runs as a loop, not a recursion.
struct Writer {
  StreamAsyncBlock block;
  Stream* s;
  int calls;
  int depth;
  int maxDepth;
  uint32_t lastCount;
  ResultCode lastStatus;
};

void WriteAgain(StreamAsyncBlock* b, uint32_t count, ResultCode status) {
  Writer* w = reinterpret_cast<Writer*>(b);
  w->calls++;
  w->depth++;
  if (w->depth > w->maxDepth) w->maxDepth = w->depth;
  w->lastCount = count;
  w->lastStatus = status;
  bool again = w->calls < 1000;
  w->depth--;
  if (again) StreamAsyncWrite(w->s, "ab", 2, b);
}

TEST(MemoryStream, AsyncWritesDoNotNest) {
  Mem mem;
  StreamAsyncBlock* b = nullptr;
  ASSERT_EQ(0, mem.s()->ops->AsyncCreate(mem.s(), sizeof(Writer), WriteAgain, &b));
  Writer* w = reinterpret_cast<Writer*>(b);
  EXPECT_EQ(WriteAgain, w->block.routine);
  uint32_t count = 9;
  EXPECT_EQ(ErrorUnexpected, mem.s()->ops->AsyncResult(mem.s(), b, &count));  // nothing done yet
  w->s = mem.s();
  ASSERT_EQ(0, StreamAsyncWrite(mem.s(), "ab", 2, b));
  EXPECT_EQ(1000, w->calls);
  EXPECT_EQ(1, w->maxDepth);
  EXPECT_EQ(2000u, mem.m->size);
  EXPECT_EQ(0, w->lastStatus);
  EXPECT_EQ(0, mem.s()->ops->AsyncResult(mem.s(), b, &count));
  EXPECT_EQ(2u, count);

  // A read past the end completes with status 1.
  char buf[4];
  w->calls = 1000;  // stop the routine from writing
  ASSERT_EQ(0, mem.s()->ops->AsyncRead(mem.s(), buf, 4, b));
  EXPECT_EQ(1, w->lastStatus);
  EXPECT_EQ(1, mem.s()->ops->AsyncResult(mem.s(), b, &count));
  EXPECT_EQ(0u, count);
  EXPECT_EQ(0, mem.s()->ops->AsyncFree(mem.s(), b));
}

// The block dies inside its routine, so what the routine saw is kept here.
struct CloseSeen {
  int calls;
  uint32_t count;
  ResultCode status;
  Stream* s;
} g_closeSeen;

void FreeOnComplete(StreamAsyncBlock* b, uint32_t count, ResultCode status) {
  g_closeSeen.calls++;
  g_closeSeen.count = count;
  g_closeSeen.status = status;
  // Freeing the block from its own routine must be safe.
  g_closeSeen.s->ops->AsyncFree(g_closeSeen.s, b);
}

TEST(MemoryStream, AsyncCloseCompletesAndCloses) {
  Stream* s = nullptr;
  ASSERT_EQ(0, MemoryStreamCreate(ProcessHeap(), 0, &s));
  ASSERT_EQ(0, StreamWrite(s, "data", 4, nullptr));
  StreamAsyncBlock* b = nullptr;
  ASSERT_EQ(0, s->ops->AsyncCreate(s, 0, FreeOnComplete, &b));
  g_closeSeen = {0, 1, -1, s};
  EXPECT_EQ(0, s->ops->AsyncClose(s, b, 0));  // ASan: block and stream both freed exactly once
  EXPECT_EQ(1, g_closeSeen.calls);
  EXPECT_EQ(0u, g_closeSeen.count);
  EXPECT_EQ(0, g_closeSeen.status);
}

}  // namespace
