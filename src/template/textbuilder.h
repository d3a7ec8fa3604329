// A growing UTF-8 text on a heap, for the formatters and the evaluator: each
// append may fail only for memory, which sticks until the text is taken, so
// a run of appends needs one check at the end.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "base/heap.h"
#include "base/result.h"

class TextBuilder {
 public:
  explicit TextBuilder(Heap* heap) : heap_(heap) {}
  ~TextBuilder() { MemoryFree(heap_, 0, data_); }
  TextBuilder(const TextBuilder&) = delete;
  TextBuilder& operator=(const TextBuilder&) = delete;

  void Append(const char* text, size_t length) {
    if (failed_ || length == 0) return;
    if (!Reserve(length)) return;
    memcpy(data_ + length_, text, length);
    length_ += length;
  }
  void Append(const char* text) { Append(text, strlen(text)); }
  void Append(char c) { Append(&c, 1); }
  // Decimal digits of an unsigned value, at least minDigits of them.
  void AppendUnsigned(unsigned __int128 value, uint32_t minDigits = 1) {
    char digits[48];
    size_t n = 0;
    do {
      digits[n++] = static_cast<char>('0' + static_cast<int>(value % 10));
      value /= 10;
    } while (value != 0 && n < sizeof digits);
    while (n < minDigits && n < sizeof digits) digits[n++] = '0';
    char out[48];
    for (size_t i = 0; i < n; i++) out[i] = digits[n - 1 - i];
    Append(out, n);
  }
  void AppendSigned(int64_t value) {
    if (value < 0) Append('-');
    AppendUnsigned(value < 0 ? static_cast<unsigned __int128>(-static_cast<__int128>(value))
                             : static_cast<unsigned __int128>(value));
  }

  size_t Length() const { return length_; }
  const char* Data() const { return data_; }
  bool Failed() const { return failed_; }

  // Hands out the NUL-terminated block (an empty text is a block too).
  ResultCode Take(char** text, size_t* length) {
    *text = nullptr;
    if (length) *length = 0;
    if (failed_ || !Reserve(0)) return ErrorOutOfMemory;
    data_[length_] = '\0';
    *text = data_;
    if (length) *length = length_;
    data_ = nullptr;
    length_ = capacity_ = 0;
    return 0;
  }

 private:
  bool Reserve(size_t more) {
    size_t need;
    if (!SizeAdd(length_, more, &need) || !SizeAdd(need, 1, &need)) {
      failed_ = true;
      return false;
    }
    if (need <= capacity_) return true;
    size_t cap = capacity_ ? capacity_ : 32;
    while (cap < need) {
      if (!SizeMul(cap, 2, &cap)) {
        failed_ = true;
        return false;
      }
    }
    auto* grown = static_cast<char*>(data_ ? MemoryReAlloc(heap_, data_, cap) : MemoryAlloc(heap_, 0, cap));
    if (!grown) {
      failed_ = true;
      return false;
    }
    data_ = grown;
    capacity_ = cap;
    return true;
  }

  Heap* heap_;
  char* data_ = nullptr;
  size_t length_ = 0;
  size_t capacity_ = 0;
  bool failed_ = false;
};
