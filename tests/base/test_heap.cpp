/*
 * Checks the heap wrapper on the process heap: zero filling, shrinking a block to nothing, and
 * size arithmetic that reports overflow.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "base/heap.h"

TEST(Heap, ZeroFlagZeroFillsAndFreeIgnoresFlags) {
  Heap* heap = ProcessHeap();
  auto* p = static_cast<unsigned char*>(MemoryAlloc(heap, HeapZeroMemory, 4096));
  ASSERT_NE(p, nullptr);
  for (int i = 0; i < 4096; i++) ASSERT_EQ(p[i], 0) << i;
  // Every flag bit is set and the block must still be freed; a non-zero result means success.
  EXPECT_NE(MemoryFree(heap, 0xffffffffu, p), 0);
}

TEST(Heap, ReAllocToZeroKeepsABlock) {
  Heap* heap = ProcessHeap();
  void* p = MemoryAlloc(heap, 0, 16);
  ASSERT_NE(p, nullptr);
  void* q = MemoryReAlloc(heap, p, 0);
  ASSERT_NE(q, nullptr);  // a null here would mean "failed, old block kept" to the caller
  EXPECT_NE(MemoryFree(heap, 0, q), 0);
}

TEST(Heap, CheckedArithmetic) {
  size_t out;
  // The product is one more than SIZE_MAX and would wrap to zero.
  EXPECT_FALSE(SizeMul(SIZE_MAX / 2 + 1, 2, &out));
  EXPECT_TRUE(SizeMul(32, 8, &out));
  EXPECT_EQ(out, 256u);
  EXPECT_FALSE(SizeAdd(SIZE_MAX, 1, &out));
}
