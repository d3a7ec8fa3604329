// Heap wrappers. Every allocation names the heap it comes from, so that an
// object can record its heap and free itself into it. On Linux there is one
// heap, the process heap over malloc; the handle keeps the ownership visible.
#pragma once
#include <cstddef>
#include <cstdint>

struct Heap;

// The process heap: the heap nearly every allocation comes from.
Heap* ProcessHeap();

constexpr uint32_t HeapZeroMemory = 1;

// A new block of size bytes, or null. Flag bit 0 zero-fills it.
void* MemoryAlloc(Heap* heap, uint32_t flags, size_t size);
// The block resized (it may move), or null with the old block untouched.
// A size of 0 still keeps a block, so the caller's pointer stays valid.
void* MemoryReAlloc(Heap* heap, void* block, size_t size);
// Non-zero on success; the flags are ignored. A null block is accepted.
int MemoryFree(Heap* heap, uint32_t flags, void* block);

// Checked size arithmetic: false when the result does not fit.
inline bool SizeMul(size_t a, size_t b, size_t* out) { return !__builtin_mul_overflow(a, b, out); }
inline bool SizeAdd(size_t a, size_t b, size_t* out) { return !__builtin_add_overflow(a, b, out); }
