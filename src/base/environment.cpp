#include "base/environment.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include "base/strings.h"

extern char** environ;

namespace {

// Wide text to the UTF-8 bytes of a name; false when it has no such form.
bool WideToUtf8(const char16_t* text, std::string* out) {
  for (size_t i = 0; text[i]; i++) {
    uint32_t c = text[i];
    if (c >= 0xD800 && c <= 0xDBFF && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00u);
      i++;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      return false;
    }
    char bytes[4];
    out->append(bytes, Utf8EncodeOne(c, bytes));
  }
  return true;
}

// The index-th counted entry of the environment, or null past the last.
const char* EntryAt(size_t index) {
  size_t k = 0;
  for (char** e = environ; e && *e; e++) {
    if ((*e)[0] == '=') continue;  // not a variable a caller could name
    if (k++ == index) return *e;
  }
  return nullptr;
}

void UpperAscii(char16_t* text) {
  for (; *text; text++)
    if (*text >= 'a' && *text <= 'z') *text = static_cast<char16_t>(*text - 32);
}

}  // namespace

ResultCode EnvironmentBytesToWide(Heap* heap, const char* bytes, ptrdiff_t length, char16_t** text) {
  if (!text) return ErrorInvalidArgument;
  *text = nullptr;
  size_t n = length < 0 ? (bytes ? strlen(bytes) : 0) : static_cast<size_t>(length);
  // Never more UTF-16 units than bytes: a 4-byte sequence gives 2 units.
  size_t units, size;
  if (!SizeAdd(n, 1, &units) || !SizeMul(units, sizeof(char16_t), &size)) return ErrorOutOfMemory;
  char16_t* out = static_cast<char16_t*>(MemoryAlloc(heap, 0, size));
  if (!out) return ErrorOutOfMemory;
  size_t k = 0;
  for (size_t i = 0; i < n;) {
    // Request variables are nearly all ASCII, taken a byte at a time.
    unsigned char c = static_cast<unsigned char>(bytes[i]);
    if (c < 0x80) {
      out[k++] = c;
      i++;
      continue;
    }
    uint32_t cp;
    size_t len = Utf8DecodeOne(bytes + i, n - i, &cp);
    if (len == 0) {
      out[k++] = static_cast<unsigned char>(bytes[i]);  // kept as U+0080..U+00FF
      i++;
      continue;
    }
    i += len;
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out[k++] = static_cast<char16_t>(0xD800 + (cp >> 10));
      out[k++] = static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
    } else {
      out[k++] = static_cast<char16_t>(cp);
    }
  }
  out[k] = 0;
  *text = out;
  return 0;
}

ResultCode EnvironmentGetVariable(const char16_t* name, char16_t** value) {
  if (value) *value = nullptr;
  if (!name) return ErrorInvalidArgument;
  std::string bytes;
  try {
    if (!WideToUtf8(name, &bytes)) return 1;  // no variable can have this name
  } catch (...) {
    return ErrorOutOfMemory;
  }
  const char* found = getenv(bytes.c_str());
  if (!found || !*found) return 1;
  if (!value) return 0;
  return EnvironmentBytesToWide(ProcessHeap(), found, -1, value);
}

ResultCode EnvironmentGetAt(size_t index, char16_t** name, char16_t** value) {
  if (name) *name = nullptr;
  if (value) *value = nullptr;
  const char* entry = EntryAt(index);
  if (!entry) return ErrorNoMoreItems;
  const char* eq = strchr(entry, '=');
  size_t nameLength = eq ? static_cast<size_t>(eq - entry) : strlen(entry);
  char16_t* n = nullptr;
  if (name) {
    ResultCode r = EnvironmentBytesToWide(ProcessHeap(), entry, static_cast<ptrdiff_t>(nameLength), &n);
    if (r < 0) return r;
  }
  if (value) {
    ResultCode r = EnvironmentBytesToWide(ProcessHeap(), eq ? eq + 1 : "", -1, value);
    if (r < 0) {
      MemoryFree(ProcessHeap(), 0, n);
      return r;
    }
  }
  if (name) *name = n;
  return 0;
}

ResultCode EnvironmentGetNameAt(size_t index, char16_t** name) {
  if (!name) return ErrorInvalidArgument;
  ResultCode r = EnvironmentGetAt(index, name, nullptr);
  if (r < 0) return r;
  UpperAscii(*name);
  return 0;
}
