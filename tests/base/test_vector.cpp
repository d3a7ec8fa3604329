/*
 * Pins down the contract of the type-erased growable array: its growth steps, result codes,
 * iteration and behaviour on null. Operations that may reallocate take the address of the Vector
 * pointer, so the tests keep that pointer in a Holder and pass &h.v, while reading calls take the
 * pointer itself. Contents walks the elements into a std::vector for comparison. Failed calls are
 * followed by checks that the Vector or the output argument is in a defined state.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "base/heap.h"
#include "base/vector.h"

namespace {

// Owns a Vector for a test; the pointer may move under the operations.
struct Holder {
  Vector* v = nullptr;
  explicit Holder(size_t elementSize) { EXPECT_EQ(VectorCreate(ProcessHeap(), elementSize, &v), 0); }
  ~Holder() { if (v) VectorDestroy(v); }
};

// Reads the elements as int32_t, so it fits only a Vector whose element size is 4. A null from
// VectorFirst or VectorNext ends the walk, which makes an empty Vector give an empty result.
std::vector<int32_t> Contents(const Vector* v) {
  std::vector<int32_t> out;
  for (void* e = VectorFirst(v); e; e = VectorNext(v, e)) out.push_back(*static_cast<int32_t*>(e));
  return out;
}

}  // namespace

TEST(Vector, AppendDoublesWhenFullAndKeepsElements) {
  Holder h(sizeof(int32_t));
  EXPECT_EQ(h.v->capacity, 32u);
  // The first 32 appends fill the initial capacity; the 33rd forces the step to 64, and the
  // elements must survive the move.
  for (int32_t i = 0; i < 33; i++) ASSERT_EQ(VectorAppend(&h.v, &i), 0);
  EXPECT_EQ(h.v->capacity, 64u);
  std::vector<int32_t> expected(33);
  for (int32_t i = 0; i < 33; i++) expected[i] = i;
  EXPECT_EQ(Contents(h.v), expected);
}

TEST(Vector, GrowStepsDoubleThenAddAMebibyteOfElements) {
  struct Case {
    size_t elementSize;
    size_t startCapacity;  // reached by appending first
    size_t grow;
    size_t expectedCapacity;
  } cases[] = {
      {4, 32, 100, 256},            // 64, 128, 256
      {4096, 256, 1, 512},          // 2 × 256 × 4096 > 1 MiB: add 256
      {0x100001, 32, 1, 33},        // above 1 MiB per element: one at a time
  };
  for (const Case& c : cases) {
    Holder h(c.elementSize);
    // VectorGrow raises the count as well as the capacity. From a count of 0, growing by 256 gives
    // 256 elements and a full Vector, so the next growth has to enlarge it.
    ASSERT_EQ(VectorGrow(&h.v, c.startCapacity), 0);  // fills exactly the capacity it has
    ASSERT_EQ(h.v->capacity, c.startCapacity) << c.elementSize;
    std::vector<unsigned char> marker(c.elementSize, 0xAB);
    // Marks the first element so that the check after the second growth shows the old content came
    // along.
    memcpy(VectorData(h.v), marker.data(), c.elementSize);
    ASSERT_EQ(VectorGrow(&h.v, c.grow), 0);
    EXPECT_EQ(h.v->capacity, c.expectedCapacity) << c.elementSize;
    EXPECT_EQ(h.v->count, c.startCapacity + c.grow);
    const unsigned char* data = static_cast<const unsigned char*>(VectorData(h.v));
    EXPECT_EQ(data[0], 0xAB);
    // The byte range of the elements just added, which must read as zero. In the first case it
    // runs from 32 × 4 = 128 to 132 × 4 = 528.
    size_t from = c.startCapacity * c.elementSize, to = h.v->count * c.elementSize;
    for (size_t i = from; i < to; i++) ASSERT_EQ(data[i], 0) << i;
  }
  // The 32 elements of a new Vector are its capacity, not its content.
  Holder h(4);
  int32_t seven = 7;
  // One element plus 100 grown ones gives a count of 101, which needs two doublings: 32 to 64 to
  // 128. Had the unused 31 slots counted as content, the total would be 132.
  ASSERT_EQ(VectorAppend(&h.v, &seven), 0);
  ASSERT_EQ(VectorGrow(&h.v, 100), 0);
  EXPECT_EQ(h.v->capacity, 128u);
  EXPECT_EQ(Contents(h.v)[0], 7);
  EXPECT_EQ(Contents(h.v).size(), 101u);
}

TEST(Vector, SizesThatOverflowAreOutOfMemoryAndLeaveTheVector) {
  Holder h(16);
  // Four int32_t values are 16 bytes, exactly one element of this Vector.
  int32_t items[4] = {1, 2, 3, 4};
  ASSERT_EQ(VectorAppendArray(&h.v, items, 1), 0);
  Vector* before = h.v;
  // SIZE_MAX / 8 elements of 16 bytes overflow the byte size. In the next call the count itself
  // wraps, since 1 + SIZE_MAX is 0.
  EXPECT_EQ(VectorGrow(&h.v, SIZE_MAX / 8), ErrorOutOfMemory);
  EXPECT_EQ(VectorGrow(&h.v, SIZE_MAX), ErrorOutOfMemory);
  EXPECT_EQ(VectorAppendArray(&h.v, items, SIZE_MAX / 4), ErrorOutOfMemory);
  EXPECT_EQ(h.v, before);
  EXPECT_EQ(h.v->count, 1u);
  EXPECT_EQ(h.v->capacity, 32u);
  Vector* v = nullptr;
  // The element size fits in size_t, but the initial 32 elements of that size do not.
  EXPECT_EQ(VectorCreate(ProcessHeap(), SIZE_MAX / 16, &v), ErrorOutOfMemory);
  EXPECT_EQ(VectorCreate(ProcessHeap(), 0, &v), ErrorInvalidArgument);
  EXPECT_EQ(v, nullptr);
}

TEST(Vector, InsertRemoveAndIndexErrors) {
  Holder h(sizeof(int32_t));
  int32_t a = 1, b = 2, c = 3, d = 4;
  ASSERT_EQ(VectorAppend(&h.v, &a), 0);
  ASSERT_EQ(VectorAppend(&h.v, &c), 0);
  ASSERT_EQ(VectorInsert(&h.v, 1, &b), 0);
  ASSERT_EQ(VectorInsert(&h.v, 3, &d), 0);  // at count: appends
  // The count is 4, so 4 would be the last valid position and 5 would leave a gap.
  EXPECT_EQ(VectorInsert(&h.v, 5, &d), ErrorIndexOutOfRange);
  EXPECT_EQ(Contents(h.v), (std::vector<int32_t>{1, 2, 3, 4}));
  ASSERT_EQ(VectorInsert(&h.v, 0, &d), 0);
  EXPECT_EQ(Contents(h.v), (std::vector<int32_t>{4, 1, 2, 3, 4}));

  ASSERT_EQ(VectorRemoveAt(&h.v, 0), 0);
  // After the first removal the elements are 1, 2, 3, 4, so index 3 is the last one. Removing it
  // leaves a count of 3, and the same index is then refused.
  ASSERT_EQ(VectorRemoveAt(&h.v, 3), 0);
  EXPECT_EQ(VectorRemoveAt(&h.v, 3), ErrorIndexOutOfRange);
  EXPECT_EQ(Contents(h.v), (std::vector<int32_t>{1, 2, 3}));

  void* e = nullptr;
  EXPECT_EQ(VectorGetAt(h.v, 2, &e), 0);
  EXPECT_EQ(*static_cast<int32_t*>(e), 3);
  EXPECT_EQ(VectorGetAt(h.v, 3, &e), ErrorIndexOutOfRange);
  int32_t out = 0;
  EXPECT_EQ(VectorCopyAt(1, h.v, &out), 0);
  EXPECT_EQ(out, 2);
  EXPECT_EQ(VectorCopyAt(3, h.v, &out), ErrorIndexOutOfRange);

  ASSERT_EQ(VectorPop(&h.v), 0);
  EXPECT_EQ(Contents(h.v), (std::vector<int32_t>{1, 2}));
  ASSERT_EQ(VectorClear(h.v), 0);
  // Clearing drops the elements but keeps the memory for later appends.
  EXPECT_EQ(h.v->capacity, 32u);
  EXPECT_EQ(VectorPop(&h.v), ErrorUnexpected);
  EXPECT_EQ(VectorHasItems(h.v), 0);
}

TEST(Vector, Iteration) {
  Holder h(sizeof(int32_t));
  EXPECT_EQ(VectorFirst(h.v), nullptr);
  EXPECT_EQ(VectorLast(h.v), nullptr);
  int32_t items[3] = {5, 6, 7};
  ASSERT_EQ(VectorAppendArray(&h.v, items, 3), 0);
  std::vector<int32_t> backwards;
  for (void* e = VectorLast(h.v); e; e = VectorPrevious(h.v, e)) backwards.push_back(*static_cast<int32_t*>(e));
  EXPECT_EQ(backwards, (std::vector<int32_t>{7, 6, 5}));
  EXPECT_EQ(VectorPrevious(h.v, VectorFirst(h.v)), nullptr);
  EXPECT_EQ(VectorNext(h.v, VectorLast(h.v)), nullptr);
  EXPECT_EQ(VectorNext(h.v, items), nullptr);  // not an element of this Vector
}

TEST(Vector, CloneAppendVectorAndToArray) {
  Holder h(sizeof(int32_t));
  ASSERT_EQ(VectorGrow(&h.v, 40), 0);  // capacity 64
  // Resets only the count and keeps the capacity of 64, so the clone below can show that it takes
  // over the capacity and not just the three elements.
  h.v->count = 0;
  int32_t items[3] = {1, 2, 3};
  ASSERT_EQ(VectorAppendArray(&h.v, items, 3), 0);
  Vector* clone = nullptr;
  ASSERT_EQ(VectorClone(ProcessHeap(), h.v, &clone), 0);
  EXPECT_EQ(clone->capacity, 64u);
  EXPECT_EQ(clone->count, 3u);
  EXPECT_EQ(clone->heap, ProcessHeap());
  EXPECT_EQ(Contents(clone), (std::vector<int32_t>{1, 2, 3}));
  VectorDestroy(clone);
  // clone still holds the destroyed pointer here, so the null check proves that a failed call
  // overwrites its output.
  EXPECT_EQ(VectorClone(ProcessHeap(), nullptr, &clone), ErrorInvalidArgument);
  EXPECT_EQ(clone, nullptr);

  Holder other(sizeof(int32_t));
  // A result of 1 means there was nothing to append, which is not an error.
  EXPECT_EQ(VectorAppendVector(&other.v, nullptr), 1);
  EXPECT_EQ(VectorAppendVector(&other.v, other.v), 1);  // empty
  ASSERT_EQ(VectorAppendVector(&other.v, h.v), 0);
  // Source and destination are the same, so the number of elements to copy must be the 3 from
  // before the append; the result has 6.
  ASSERT_EQ(VectorAppendVector(&other.v, other.v), 0);  // itself, safely
  EXPECT_EQ(Contents(other.v), (std::vector<int32_t>{1, 2, 3, 1, 2, 3}));
  Holder wide(8);
  // Elements of 4 bytes cannot be appended to a Vector of 8-byte ones.
  EXPECT_EQ(VectorAppendVector(&wide.v, h.v), ErrorUnexpected);

  void* block = nullptr;
  // The array is a separate block on the given heap, and the caller frees it.
  ASSERT_EQ(VectorToArray(other.v, ProcessHeap(), &block), 0);
  EXPECT_EQ(memcmp(block, VectorData(other.v), 6 * sizeof(int32_t)), 0);
  MemoryFree(ProcessHeap(), 0, block);
  ASSERT_EQ(VectorClear(other.v), 0);
  EXPECT_EQ(VectorToArray(other.v, ProcessHeap(), &block), 1);
  EXPECT_EQ(block, nullptr);
}

TEST(Vector, NullVectorAnswers) {
  Vector* none = nullptr;
  int32_t x = 1;
  // Starts at a value other than 0 to show that VectorCount writes its output even when it fails.
  size_t count = 99;
  void* e = &x;
  EXPECT_EQ(VectorDestroy(nullptr), ErrorUnexpected);
  EXPECT_EQ(VectorAppend(&none, &x), ErrorUnexpected);
  EXPECT_EQ(VectorGrow(&none, 1), ErrorUnexpected);
  EXPECT_EQ(VectorGetAt(nullptr, 0, &e), ErrorUnexpected);
  EXPECT_EQ(VectorCopyAt(0, nullptr, &x), ErrorUnexpected);
  EXPECT_EQ(VectorRemoveAt(&none, 0), ErrorUnexpected);
  EXPECT_EQ(VectorPop(&none), ErrorUnexpected);
  EXPECT_EQ(VectorClear(nullptr), ErrorUnexpected);
  EXPECT_EQ(VectorCount(nullptr, &count), ErrorUnexpected);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(VectorHasItems(nullptr), 0);
  EXPECT_EQ(VectorFirst(nullptr), nullptr);
  EXPECT_EQ(VectorLast(nullptr), nullptr);
  EXPECT_EQ(VectorNext(nullptr, &x), nullptr);
  EXPECT_EQ(VectorPrevious(nullptr, &x), nullptr);
}
