#include "base/heap.h"

#include <cstdlib>
#include <cstring>

struct Heap {
  int unused;
};

Heap* ProcessHeap() {
  static Heap process{0};
  return &process;
}

void* MemoryAlloc(Heap* heap, uint32_t flags, size_t size) {
  (void)heap;
  if (size == 0) size = 1;
  return (flags & HeapZeroMemory) ? calloc(1, size) : malloc(size);
}

void* MemoryReAlloc(Heap* heap, void* block, size_t size) {
  (void)heap;
  // realloc(p, 0) may free p and return null, which the caller would read as
  // "failed, old block untouched" and then free it a second time.
  if (size == 0) size = 1;
  return realloc(block, size);
}

int MemoryFree(Heap* heap, uint32_t flags, void* block) {
  (void)heap;
  (void)flags;
  free(block);
  return 1;
}
