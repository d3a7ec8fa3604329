// CgiEnvironment: request variables as wide name/value pairs with a parent.
#include <unistd.h>

#include <cstring>

#include "base/environment.h"
#include "base/heap.h"
#include "base/strings.h"
#include "host/cgi/cgi.h"
#include "host/cgi/cgiinternal.h"

// Keeps request variables as lists of UTF-16 name and value pairs, where an environment may point
// to a parent that lookups fall back to. One is built either from the process's own environment
// block or from lines of NAME=value text laid over a parent. Both builders convert a pair, hand it
// to AddConverted and give up on the first failure. Lookups go from the child outward, so the
// nearest value wins, and they hand out pointers into the items, which are good only while those
// items live.
extern char** environ;

namespace {

// The strings are freed before the vector that holds their pointers. items ends up null, so a
// second call does nothing and a later append starts a fresh vector.
void FreeItems(CgiEnvironment* environment) {
  if (!environment->items) return;
  Heap* heap = ProcessHeap();
  for (void* p = VectorFirst(environment->items); p; p = VectorNext(environment->items, p)) {
    CgiEnvironmentItem* item = static_cast<CgiEnvironmentItem*>(p);
    MemoryFree(heap, 0, item->name);
    MemoryFree(heap, 0, item->value);
  }
  VectorDestroy(environment->items);
  environment->items = nullptr;
}

// A null text succeeds with a null copy, so callers must judge by the result and not by the
// pointer.
ResultCode Duplicate(const char16_t* text, ptrdiff_t length, char16_t** copy) {
  *copy = nullptr;
  if (!text) return ResultOk;
  return StringDuplicateProcessHeapW(length, text, copy);
}

// Appends an item that takes ownership of name and value (freed on failure).
ResultCode AppendOwned(CgiEnvironment* environment, char16_t* name, char16_t* value, bool cut = false) {
  Heap* heap = ProcessHeap();
  ResultCode r = ResultOk;
  // The vector is made at the first append. An environment without variables keeps items null,
  // which is why the walks over items test for it.
  if (!environment->items) r = VectorCreate(heap, sizeof(CgiEnvironmentItem), &environment->items);
  if (r >= 0) {
    CgiEnvironmentItem item{name, value, cut};
    r = VectorAppend(&environment->items, &item);
  }
  if (r < 0) {
    MemoryFree(heap, 0, name);
    MemoryFree(heap, 0, value);
  }
  return r;
}

// The last step of building an environment from a list: the pair whose
// conversion gave converted is added, or, when either step failed, the pair
// and the whole environment are freed.
ResultCode AddConverted(CgiEnvironment* environment, ResultCode converted, char16_t* name, char16_t* value) {
  Heap* heap = ProcessHeap();
  // When the value's conversion fails, the name is already allocated, so both are freed here. When
  // the append fails instead, AppendOwned has freed them itself.
  if (converted < 0) {
    MemoryFree(heap, 0, name);
    MemoryFree(heap, 0, value);
  }
  ResultCode r = converted < 0 ? converted : AppendOwned(environment, name, value);
  // After a failure the environment no longer exists, so the caller must return without touching
  // it.
  if (r < 0) {
    FreeItems(environment);
    MemoryFree(heap, 0, environment);
  }
  return r;
}

// Maps u'a' (97) to u'A' (65); characters outside a to z, accented letters included, come back
// unchanged.
char16_t FoldAscii(char16_t c) { return c >= u'a' && c <= u'z' ? static_cast<char16_t>(c - 32) : c; }

void UpperCaseAscii(char16_t* text) {
  for (; text && *text; text++) *text = FoldAscii(*text);
}

bool IsLineBreak(char16_t c) { return c == u'\r' || c == u'\n'; }

}  // namespace

void CgiEnvironmentFreeItems(CgiEnvironment* environment) { FreeItems(environment); }

ResultCode CgiEnvironmentAppendOwned(CgiEnvironment* environment, char16_t* name, char16_t* value, bool cut) {
  return AppendOwned(environment, name, value, cut);
}

ResultCode CgiEnvironmentAppend(CgiEnvironment* environment, const char16_t* name, const char16_t* value) {
  if (!environment) return ErrorInvalidArgument;
  char16_t* n = nullptr;
  char16_t* v = nullptr;
  ResultCode r = Duplicate(name, -1, &n);
  if (r >= 0) r = Duplicate(value, -1, &v);
  if (r < 0) {
    MemoryFree(ProcessHeap(), 0, n);
    return ErrorOutOfMemory;
  }
  return AppendOwned(environment, n, v) < 0 ? ErrorOutOfMemory : ResultOk;
}

ResultCode CgiEnvironmentCreate(CgiEnvironment** environment) {
  if (!environment) return ErrorInvalidArgument;
  *environment = nullptr;
  Heap* heap = ProcessHeap();
  // Zeroed memory means no items, no parent and no request to begin with.
  CgiEnvironment* e = static_cast<CgiEnvironment*>(MemoryAlloc(heap, HeapZeroMemory, sizeof(CgiEnvironment)));
  if (!e) return ErrorOutOfMemory;
  e->processEnvironment = true;
  for (char** entry = environ; entry && *entry; entry++) {
    const char* text = *entry;
    // The first "=" splits the entry, so "A=b=c" gives the name A and the value b=c.
    const char* equals = strchr(text, '=');
    char16_t* name = nullptr;
    char16_t* value = nullptr;
    ResultCode r = ResultOk;
    // An entry that begins with "=" has no name; one without "=" has no value.
    if (equals != text) r = EnvironmentBytesToWide(heap, text, equals ? equals - text : -1, &name);
    if (r >= 0 && equals) r = EnvironmentBytesToWide(heap, equals + 1, -1, &value);
    if (r >= 0) UpperCaseAscii(name);
    // On failure e is freed already and *environment is still null.
    if (AddConverted(e, r, name, value) < 0) return ErrorOutOfMemory;
  }
  *environment = e;
  return ResultOk;
}

namespace {

// A request has a few dozen variables and is asked for many of them: the
// first letter turns nearly all away before the whole comparison (letters
// outside ASCII always go on to it).
bool MayBeSameName(char16_t a, char16_t b) { return a >= 0x80 || b >= 0x80 || FoldAscii(a) == FoldAscii(b); }

// The first item whose name matches settles the search of its environment: with a value it is
// returned, without one the search goes on in the parent.
const CgiEnvironmentItem* FindItem(CgiEnvironment* environment, const char16_t* name) {
  size_t nameLength = StringLengthW(name);
  for (CgiEnvironment* e = environment; e; e = e->parent) {
    if (!e->items) continue;
    for (void* p = VectorFirst(e->items); p; p = VectorNext(e->items, p)) {
      const CgiEnvironmentItem* item = static_cast<const CgiEnvironmentItem*>(p);
      // Nameless items are passed over before their first letter is read.
      if (!item->name || !MayBeSameName(item->name[0], name[0])) continue;
      if (StringCompareW(item->name, -1, name, static_cast<ptrdiff_t>(nameLength),
                         StringCompareNoCase | StringCompareEqualOnly) != 0)
        continue;
      if (item->value) return item;
      // A match without a value hides nothing of the parent.
      break;
    }
  }
  return nullptr;
}

}  // namespace

// Differs from CgiEnvironmentGet in refusing a value that was cut: the caller gets an error and a
// null pointer instead of a shortened text.
ResultCode CgiEnvironmentGetWhole(CgiEnvironment* environment, const char16_t* name, const char16_t** value) {
  if (value) *value = nullptr;
  if (!name) return ErrorInvalidArgument;
  const CgiEnvironmentItem* item = FindItem(environment, name);
  if (!item) return ResultFalse;
  if (item->cut) return ErrorInvalidArgument;
  if (value) *value = item->value;
  return ResultOk;
}

// Also returns a value that was cut, as far as it goes. An unknown name gives ResultFalse, which
// is not negative, so a caller testing only for errors must look at the pointer too.
ResultCode CgiEnvironmentGet(CgiEnvironment* environment, const char16_t* name, const char16_t** value) {
  if (value) *value = nullptr;
  if (!name) return ErrorInvalidArgument;
  const CgiEnvironmentItem* item = FindItem(environment, name);
  if (!item) return ResultFalse;
  if (value) *value = item->value;
  return ResultOk;
}

// Adds up the items of the whole chain, so a name held by both child and parent counts twice. A
// null environment gives 0.
ResultCode CgiEnvironmentCount(CgiEnvironment* environment, uint32_t* count) {
  if (!count) return ErrorInvalidArgument;
  size_t total = 0;
  for (CgiEnvironment* e = environment; e; e = e->parent)
    if (e->items) total += e->items->count;
  *count = static_cast<uint32_t>(total);
  return ResultOk;
}

// The parent is linked, not copied, so it must outlive the new environment. Text "A=1" followed by
// a line "B=" adds A with the value 1 and B without a value. A null or empty text gives an
// environment that shows just the parent's variables.
ResultCode CgiEnvironmentClone(CgiEnvironment* parent, const char16_t* text, CgiEnvironment** environment) {
  if (!environment) return ErrorInvalidArgument;
  *environment = nullptr;
  Heap* heap = ProcessHeap();
  CgiEnvironment* e = static_cast<CgiEnvironment*>(MemoryAlloc(heap, HeapZeroMemory, sizeof(CgiEnvironment)));
  if (!e) return ErrorOutOfMemory;
  e->parent = parent;
  const char16_t* p = text;
  while (p && *p) {
    while (IsLineBreak(*p)) p++;
    if (!*p) break;
    const char16_t* line = p;
    const char16_t* equals = nullptr;
    // The scan runs on to the line break after "=" is found, so p is at the end of the line for
    // the length sums below.
    while (*p && !IsLineBreak(*p)) {
      if (!equals && *p == u'=') equals = p;
      p++;
    }
    // A line without "=" names nothing and one beginning with "=" has no
    // name: both are passed over.
    if (!equals || equals == line) continue;
    char16_t* name = nullptr;
    char16_t* value = nullptr;
    ResultCode r = StringDuplicateProcessHeapW(equals - line, line, &name);
    // For "B=" p - equals is 1 and value stays null, so a lookup of B goes on to the parent.
    if (r >= 0 && p - equals > 1) r = StringDuplicateProcessHeapW(p - equals - 1, equals + 1, &value);
    if (AddConverted(e, r, name, value) < 0) return ErrorOutOfMemory;
  }
  *environment = e;
  return ResultOk;
}

ResultCode CgiEnvironmentFree(CgiEnvironment* environment) {
  if (!environment) return ResultOk;
  // An environment without a parent that belongs to a request is not freed here: its reference is
  // dropped instead. A clone has a parent and is freed directly, leaving that parent alone.
  if (!environment->parent && environment->request) {
    CgiRequestRelease(environment->request);
    return ResultOk;
  }
  FreeItems(environment);
  MemoryFree(ProcessHeap(), 0, environment);
  return ResultOk;
}
