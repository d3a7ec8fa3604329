// Vector: the one dynamic array of the system. A single heap block holds the
// header and the elements (fixed size, stored by value, copied byte-wise), so
// a Vector is passed as one pointer and freed with one call.
//
// Growth may move the block: every operation that can grow takes the address
// of the caller's Vector pointer and updates it. Element addresses handed out
// stay valid only until the next operation that may grow the Vector. Nothing
// ever shrinks the block. Sizes are 64-bit and every capacity × element size
// is checked, so an overflow is ErrorOutOfMemory rather than a short block.
//
// Iteration: VectorFirst, then VectorNext until null; backwards with
// VectorLast and VectorPrevious.
#pragma once
#include <cstddef>
#include <cstdint>

#include "base/heap.h"
#include "base/result.h"

struct Vector {
  Heap* heap;
  size_t elementSize;
  size_t count;
  size_t capacity;
  // capacity × elementSize bytes of elements follow the header.
};

// The elements start right after the header.
inline void* VectorData(Vector* v) { return v + 1; }
inline const void* VectorData(const Vector* v) { return v + 1; }

constexpr size_t VectorInitialCapacity = 32;

// Capacity 32. An element size of 0 is ErrorInvalidArgument.
ResultCode VectorCreate(Heap* heap, size_t elementSize, Vector** vector);
// A new block on heap with the source's capacity, header and used elements.
ResultCode VectorClone(Heap* heap, const Vector* source, Vector** clone);
ResultCode VectorDestroy(Vector* vector);

// Doubles the capacity when full.
ResultCode VectorAppend(Vector** vector, const void* element);
// index 0..count; count appends. The tail moves up by one.
ResultCode VectorInsert(Vector** vector, size_t index, const void* element);
// Appends n zero-filled elements; the capacity doubles while twice the
// element bytes stay within 1 MiB, then grows by 1 MiB of elements a step.
ResultCode VectorGrow(Vector** vector, size_t n);
// 1 when other is null or empty; ErrorUnexpected when element sizes differ.
ResultCode VectorAppendVector(Vector** vector, const Vector* other);
ResultCode VectorAppendArray(Vector** vector, const void* array, size_t n);

ResultCode VectorGetAt(const Vector* vector, size_t index, void** element);
ResultCode VectorCopyAt(size_t index, const Vector* vector, void* destination);
ResultCode VectorRemoveAt(Vector** vector, size_t index);
// Drops the last element; ErrorUnexpected when empty or null.
ResultCode VectorPop(Vector** vector);
// Count to 0, capacity unchanged.
ResultCode VectorClear(Vector* vector);
// For null the count is 0 and the result ErrorUnexpected.
ResultCode VectorCount(const Vector* vector, size_t* count);
// A plain truth value: 1 when it holds elements, 0 when empty or null.
int VectorHasItems(const Vector* vector);
// A new block of count × element size bytes on heap; 1 with a null block
// when empty.
ResultCode VectorToArray(const Vector* vector, Heap* heap, void** block);

// Null when empty, past either end, or for a null Vector.
void* VectorFirst(const Vector* vector);
void* VectorLast(const Vector* vector);
void* VectorNext(const Vector* vector, const void* element);
void* VectorPrevious(const Vector* vector, const void* element);
