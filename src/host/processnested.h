// Nested execution: a running script runs another script in its own global
// (an include) or in a fresh global with its own Request and Response (an
// execution), or forwards the request to a "fastcgi://" or "http://" target
// and copies the answer into the response. The Server object reaches it
// through the operation stored in its private block.
#pragma once
#include <cstdint>

#include <jsapi.h>

#include "base/result.h"
#include "base/vector.h"

struct RequestRecord;

// An entry of an include list: the native path (a process-heap string) and
// what the file was when it was included.
struct IncludedFile {
  char16_t* path;
  uint64_t device;
  uint64_t inode;
  uint64_t size;
};

// record: the caller's record (null for the start script). target: a script
// path (jailed against the caller's root and script directory; a directory
// runs its "index.esp") or a "fastcgi://" / "http://" URL. environment:
// NAME=value lines added to the caller's environment, or null. separate:
// a fresh global for scripts; for URL targets, copy the answer into the
// response (without it the request is still sent and the answer dropped).
// includeList: null, or the caller's list of included files (a Vector of
// IncludedFile, made on first use): a script whose
// content equals one on the list is not run again.
//
// 0 done; 1 when the script did not complete (its uncaught exception stays
// pending for the caller, or it was stopped) or was already on the list;
// a failure code otherwise. An execution in a fresh global gives 0 whether
// or not its script completed. result receives the completion value.
ResultCode ProcessNestedExecute(void* record, const char16_t* target, const char16_t* environment, JSContext* cx,
                                bool separate, Vector** includeList, JS::MutableHandleValue result);
