/*
 * Implements a growable array whose header and elements share one heap block, so growing it can
 * move the header too. Append, insert and bulk operations first secure capacity through Reserve,
 * then read *vector again and only then compute element addresses. Single additions double the
 * capacity, array appends reserve exactly what they need, and VectorGrow mixes doubling with fixed
 * steps. Reading, removal and iteration work in place on the same block. Negative results are
 * failures; a result of 1 means there was nothing to do.
 */
#include "base/vector.h"

#include <cstring>

namespace {

// Serves twice in VectorGrow: as the ceiling for doubling and as the size of each linear step
// after it.
constexpr size_t GrowStepBytes = 0x100000;

// Typed as char* so that callers can do the index × elementSize arithmetic in bytes.
char* Elements(Vector* v) { return static_cast<char*>(VectorData(v)); }
const char* Elements(const Vector* v) { return static_cast<const char*>(VectorData(v)); }

// Bytes of a block with room for capacity elements, or false on overflow.
bool BlockBytes(size_t elementSize, size_t capacity, size_t* bytes) {
  size_t data;
  // With 8-byte elements and a capacity of 32 this is 256 bytes plus the header; both the product
  // and the sum are checked.
  return SizeMul(capacity, elementSize, &data) && SizeAdd(data, sizeof(Vector), bytes);
}

// Resizes to exactly capacity elements. A failure leaves *vector as it was.
ResultCode Reserve(Vector** vector, size_t capacity) {
  Vector* v = *vector;
  if (capacity <= v->capacity) return 0;
  size_t bytes;
  if (!BlockBytes(v->elementSize, capacity, &bytes)) return ErrorOutOfMemory;
  // The result goes into its own variable, so on failure the caller's pointer still names the old
  // block.
  Vector* grown = static_cast<Vector*>(MemoryReAlloc(v->heap, v, bytes));
  if (!grown) return ErrorOutOfMemory;
  // The header travelled with the block, so capacity is the one field left to update.
  grown->capacity = capacity;
  *vector = grown;
  return 0;
}

// Room for one more element, doubling when full.
ResultCode MakeRoomForOne(Vector** vector) {
  Vector* v = *vector;
  if (v->count < v->capacity) return 0;
  size_t doubled;
  // A capacity of 0 counts as 1, because doubling 0 would never make room.
  if (!SizeMul(v->capacity ? v->capacity : 1, 2, &doubled)) return ErrorOutOfMemory;
  return Reserve(vector, doubled);
}

// Reserves exactly count + n elements: 30 held plus 10 new in a capacity of 32 gives 40, not 64. A
// run of small calls can therefore reallocate each time.
ResultCode AppendBytes(Vector** vector, const void* data, size_t n) {
  Vector* v = *vector;
  size_t needed;
  if (!SizeAdd(v->count, n, &needed)) return ErrorOutOfMemory;
  ResultCode r = Reserve(vector, needed);
  if (r < 0) return r;
  v = *vector;
  if (n) memcpy(Elements(v) + v->count * v->elementSize, data, n * v->elementSize);
  v->count = needed;
  return 0;
}

// Turns an address back into an index. With 8-byte elements and a count of 3, offset 16 gives
// index 2, offset 20 fails the remainder test and offset 24 is past the last element. Comparing
// integers avoids ordering pointers that may belong to different objects.
bool IsElementOf(const Vector* v, const void* element, size_t* index) {
  uintptr_t e = reinterpret_cast<uintptr_t>(element);
  uintptr_t base = reinterpret_cast<uintptr_t>(Elements(v));
  if (!element || e < base) return false;
  size_t offset = static_cast<size_t>(e - base);
  if (offset % v->elementSize != 0 || offset / v->elementSize >= v->count) return false;
  *index = offset / v->elementSize;
  return true;
}

}  // namespace

ResultCode VectorCreate(Heap* heap, size_t elementSize, Vector** vector) {
  if (!vector) return ErrorInvalidArgument;
  *vector = nullptr;
  // Size 0 would make every element the same address and the growth step
  // a division by zero.
  if (elementSize == 0) return ErrorInvalidArgument;
  size_t bytes;
  if (!BlockBytes(elementSize, VectorInitialCapacity, &bytes)) return ErrorOutOfMemory;
  Vector* v = static_cast<Vector*>(MemoryAlloc(heap, 0, bytes));
  if (!v) return ErrorOutOfMemory;
  v->heap = heap;
  v->elementSize = elementSize;
  v->count = 0;
  v->capacity = VectorInitialCapacity;
  *vector = v;
  return 0;
}

ResultCode VectorClone(Heap* heap, const Vector* source, Vector** clone) {
  if (!clone) return ErrorInvalidArgument;
  *clone = nullptr;
  if (!source) return ErrorInvalidArgument;
  size_t bytes;
  if (!BlockBytes(source->elementSize, source->capacity, &bytes)) return ErrorOutOfMemory;
  Vector* v = static_cast<Vector*>(MemoryAlloc(heap, 0, bytes));
  if (!v) return ErrorOutOfMemory;
  *v = *source;
  // The header copy brought along the source's heap; VectorDestroy must free this block into the
  // heap it came from.
  v->heap = heap;
  memcpy(Elements(v), Elements(source), source->count * source->elementSize);
  *clone = v;
  return 0;
}

ResultCode VectorDestroy(Vector* vector) {
  if (!vector) return ErrorUnexpected;
  // The heap is read from the header, which lies inside the block being freed.
  MemoryFree(vector->heap, 0, vector);
  return 0;
}

ResultCode VectorAppend(Vector** vector, const void* element) {
  if (!vector || !*vector) return ErrorUnexpected;
  ResultCode r = MakeRoomForOne(vector);
  if (r < 0) return r;
  Vector* v = *vector;
  memcpy(Elements(v) + v->count * v->elementSize, element, v->elementSize);
  v->count++;
  return 0;
}

ResultCode VectorInsert(Vector** vector, size_t index, const void* element) {
  if (!vector || !*vector) return ErrorUnexpected;
  if (index > (*vector)->count) return ErrorIndexOutOfRange;
  ResultCode r = MakeRoomForOne(vector);
  if (r < 0) return r;
  Vector* v = *vector;
  char* at = Elements(v) + index * v->elementSize;
  // The ranges overlap, hence memmove. Inserting at index 1 of 3 elements moves 2 up; inserting at
  // count moves none.
  memmove(at + v->elementSize, at, (v->count - index) * v->elementSize);
  memcpy(at, element, v->elementSize);
  v->count++;
  return 0;
}

ResultCode VectorGrow(Vector** vector, size_t n) {
  if (!vector || !*vector) return ErrorUnexpected;
  Vector* v = *vector;
  size_t needed;
  if (!SizeAdd(v->count, n, &needed)) return ErrorOutOfMemory;
  size_t capacity = v->capacity ? v->capacity : 1;
  size_t doubledBytes;
  // Tests the bytes the doubled capacity would take. With 8-byte elements, doubling from 32 ends
  // at 131072 elements, exactly 1 MiB.
  while (capacity < needed && SizeMul(capacity, 2 * v->elementSize, &doubledBytes) &&
         doubledBytes <= GrowStepBytes)
    capacity *= 2;
  if (capacity < needed) {
    // The linear steps computed at once: a huge n must fail, not loop.
    size_t step = GrowStepBytes / v->elementSize;
    // An element larger than 1 MiB makes the division give 0, so growth then goes one element at a
    // time.
    if (step == 0) step = 1;
    // Rounds up to whole steps: from 131072 to a needed 200000, with a step of 131072, one step is
    // added and the capacity becomes 262144.
    size_t steps = (needed - capacity + step - 1) / step;
    size_t added;
    if (!SizeMul(steps, step, &added) || !SizeAdd(capacity, added, &capacity)) return ErrorOutOfMemory;
  }
  ResultCode r = Reserve(vector, capacity);
  if (r < 0) return r;
  v = *vector;
  memset(Elements(v) + v->count * v->elementSize, 0, n * v->elementSize);
  v->count = needed;
  return 0;
}

ResultCode VectorAppendVector(Vector** vector, const Vector* other) {
  if (!vector || !*vector) return ErrorUnexpected;
  // Tested before the element sizes, so an empty Vector of another element size gives 1, not an
  // error.
  if (!other || other->count == 0) return 1;
  if (other->elementSize != (*vector)->elementSize) return ErrorUnexpected;
  if (other == *vector) {
    // Appending a Vector to itself: the source moves with the block.
    size_t count = other->count;
    ResultCode r = Reserve(vector, count * 2);
    if (r < 0) return r;
    // Both halves are addressed from the reread pointer, since Reserve may have moved the source
    // as well.
    Vector* v = *vector;
    memcpy(Elements(v) + count * v->elementSize, Elements(v), count * v->elementSize);
    v->count = count * 2;
    return 0;
  }
  return AppendBytes(vector, Elements(other), other->count);
}

ResultCode VectorAppendArray(Vector** vector, const void* array, size_t n) {
  if (!vector || !*vector) return ErrorUnexpected;
  // Comes before the null test, so a null array with n of 0 succeeds.
  if (n == 0) return 0;
  if (!array) return ErrorInvalidArgument;
  return AppendBytes(vector, array, n);
}

ResultCode VectorGetAt(const Vector* vector, size_t index, void** element) {
  if (element) *element = nullptr;
  if (!vector) return ErrorUnexpected;
  if (index >= vector->count) return ErrorIndexOutOfRange;
  // Hands out an address inside the block, not a copy. With a null element the call is just a
  // bounds check.
  if (element) *element = const_cast<char*>(Elements(vector)) + index * vector->elementSize;
  return 0;
}

ResultCode VectorCopyAt(size_t index, const Vector* vector, void* destination) {
  if (!vector) return ErrorUnexpected;
  if (index >= vector->count) return ErrorIndexOutOfRange;
  memcpy(destination, Elements(vector) + index * vector->elementSize, vector->elementSize);
  return 0;
}

ResultCode VectorRemoveAt(Vector** vector, size_t index) {
  if (!vector || !*vector) return ErrorUnexpected;
  Vector* v = *vector;
  if (index >= v->count) return ErrorIndexOutOfRange;
  char* at = Elements(v) + index * v->elementSize;
  // Closes the gap: removing index 1 of 5 moves 3 elements down, and removing the last moves none.
  memmove(at, at + v->elementSize, (v->count - index - 1) * v->elementSize);
  v->count--;
  return 0;
}

ResultCode VectorPop(Vector** vector) {
  if (!vector || !*vector || (*vector)->count == 0) return ErrorUnexpected;
  (*vector)->count--;
  return 0;
}

ResultCode VectorClear(Vector* vector) {
  if (!vector) return ErrorUnexpected;
  vector->count = 0;
  return 0;
}

ResultCode VectorCount(const Vector* vector, size_t* count) {
  if (count) *count = vector ? vector->count : 0;
  return vector ? 0 : ErrorUnexpected;
}

int VectorHasItems(const Vector* vector) { return vector && vector->count ? 1 : 0; }

ResultCode VectorToArray(const Vector* vector, Heap* heap, void** block) {
  if (!block) return ErrorInvalidArgument;
  *block = nullptr;
  if (!vector) return ErrorUnexpected;
  if (vector->count == 0) return 1;
  size_t bytes = vector->count * vector->elementSize;  // within the block, so it cannot overflow
  void* out = MemoryAlloc(heap, 0, bytes);
  if (!out) return ErrorOutOfMemory;
  // Copies the elements without the header, so the result is a plain array independent of the
  // Vector.
  memcpy(out, Elements(vector), bytes);
  *block = out;
  return 0;
}

void* VectorFirst(const Vector* vector) {
  if (!vector || vector->count == 0) return nullptr;
  return const_cast<char*>(Elements(vector));
}

void* VectorLast(const Vector* vector) {
  if (!vector || vector->count == 0) return nullptr;
  return const_cast<char*>(Elements(vector)) + (vector->count - 1) * vector->elementSize;
}

void* VectorNext(const Vector* vector, const void* element) {
  size_t index;
  // The position comes from the element's address alone, so no iterator state is kept. An address
  // that is not a current element ends the walk with null.
  if (!vector || !IsElementOf(vector, element, &index) || index + 1 >= vector->count) return nullptr;
  return const_cast<char*>(Elements(vector)) + (index + 1) * vector->elementSize;
}

void* VectorPrevious(const Vector* vector, const void* element) {
  size_t index;
  if (!vector || !IsElementOf(vector, element, &index) || index == 0) return nullptr;
  return const_cast<char*>(Elements(vector)) + (index - 1) * vector->elementSize;
}
