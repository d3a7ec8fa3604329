// The process environment as wide text.
//
// Names are exact on Linux: "Path" and "PATH" are two variables. Bytes are
// UTF-8; bytes that are not valid UTF-8 become U+0080..U+00FF one byte each,
// so nothing is lost. Results are new process-heap strings (MemoryFree).
#pragma once
#include <cstddef>

#include "base/heap.h"
#include "base/result.h"

// 0 with the value; 1 (value null) when unset or empty. With a null output
// it only tests that the variable is set and not empty.
ResultCode EnvironmentGetVariable(const char16_t* name, char16_t** value);

// The index-th variable's name upper-cased (ASCII), for display and for
// names that are meant to be case-blind. Entries beginning with '=' are not
// counted. ErrorNoMoreItems (name null) past the last. Never read a value
// back through the upper-cased name: use EnvironmentGetAt.
ResultCode EnvironmentGetNameAt(size_t index, char16_t** name);

// The index-th variable (counted as by EnvironmentGetNameAt) with its own
// name and its value; either output may be null. ErrorNoMoreItems (outputs
// null) past the last.
ResultCode EnvironmentGetAt(size_t index, char16_t** name, char16_t** value);

// Edge bytes (argv, environment, FastCGI parameters) to wide text on heap:
// UTF-8, with each byte of an invalid sequence as U+0080..U+00FF. length -1
// means NUL-terminated.
ResultCode EnvironmentBytesToWide(Heap* heap, const char* bytes, ptrdiff_t length, char16_t** text);
