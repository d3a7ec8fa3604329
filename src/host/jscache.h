// Script cache: compiled scripts (stencils) kept by path and handed out again
// while the file on disk is unchanged (same device and inode, modification
// and change times to the nanosecond, size). A stencil belongs to no global:
// each request instantiates it into its own global.
//
// ZORVO_SCRIPTCACHE set to "off" or "0" (any case) when the cache is made
// turns caching off: every request compiles its script and the item is
// dropped when the request releases it.
#pragma once
#include <cstdint>
#include <string>

#include <jsapi.h>
#include <js/experimental/JSStencil.h>

#include "base/result.h"

struct JSClass;
struct Moniker;
struct JavascriptCache;

// Counters for tests and benchmarks.
struct JavascriptCacheStats {
  uint64_t compiles;  // successful compilations since the cache was made
  uint64_t hits;      // requests served from a valid item
  uint64_t flushes;
  uint32_t entries;   // items held now
};

// Makes the cache on the engine's context (JavascriptEngineCreate first) and
// publishes it as the process's cache. ErrorOutOfMemory, ErrorUnexpected.
ResultCode JavascriptCacheCreate();
// The process's cache, or null.
JavascriptCache* JavascriptCacheGetProcess();

// The compiled script of the file named by script, compiling it on a miss.
// The stencil stays owned by the cache until JavascriptCacheRelease (which
// frees it only when caching is off) or the next flush or destroy.
// Failures: those of opening the file pass through (ErrorFileNotFound,
// ErrorPathNotFound, ErrorAccessDenied ...); ErrorUnexpected when it does
// not compile (the compile error is logged).
ResultCode JavascriptCacheGet(JavascriptCache* cache, const Moniker* script, JS::Stencil** compiled);
// The same for a native path (UTF-16), for callers without a Moniker.
ResultCode JavascriptCacheGetPath(JavascriptCache* cache, const char16_t* nativePath, JS::Stencil** compiled);
// After a request: with caching off, drops the item of that script. Always 0.
ResultCode JavascriptCacheRelease(JavascriptCache* cache, JS::Stencil* compiled);
// Drops every item and the cache global, makes a new cache global and runs
// a full GC; the next request compiles afresh.
void JavascriptCacheFlush(JavascriptCache* cache);
// Drops everything and frees the cache; the process's cache becomes null.
ResultCode JavascriptCacheDestroy(JavascriptCache* cache);

// A new global of globalClass on the shared context, made the host's current
// global. ErrorOutOfMemory when no global can be made.
ResultCode JavascriptCreateContext(JavascriptCache* cache, const JSClass* globalClass, JSContext** context,
                                   JS::MutableHandleObject global);

// Runs a compiled script on global (entered by the caller) and gives its
// completion value. False with the exception pending, or false with none
// when the script was stopped uncatchably (time-out, Exit, End). A null
// compiled script runs nothing and gives false, leaving pending what is.
bool JavascriptCacheExecute(JSContext* cx, JS::Stencil* compiled, JS::MutableHandleValue result);

// An application handler made by another global (the start script) as a
// function of the current realm: its own text compiled here (once per
// handler, kept until the next flush) and evaluated, so that the names it
// uses are those of the calling request's global. 0 with the function;
// 1 when it has no text to compile (a native or bound function, a method
// in shorthand): the caller calls it as it is; a failure code when the
// function cannot be made.
ResultCode JavascriptCacheHandlerForRealm(JavascriptCache* cache, JSContext* cx, JS::HandleObject handler,
                                          JS::MutableHandleValue callee);

void JavascriptCacheGetStats(JavascriptCache* cache, JavascriptCacheStats* stats);

// Reads a script file into UTF-16: the encoding detected (byte-order mark,
// else the text scan), converted; with dropHashLine, the text of a first
// line that begins with "#" is dropped and its line break kept. Used by the
// cache and the start script. Failures of opening the file pass through.
ResultCode JavascriptReadScriptFile(const char16_t* nativePath, bool dropHashLine, std::u16string* text);
