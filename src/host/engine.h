// The engine: one JSContext per worker process, made once at start-up and
// destroyed at the very end. Everything that runs scripts (the script cache,
// Application, the start script, requests) shares this context; globals are
// realms of one compartment (see JavascriptEngineNewGlobal).
#pragma once
#include <cstddef>
#include <cstdint>

#include <js/Id.h>

#include "base/result.h"

struct JSContext;
struct JSClass;
class JSObject;
namespace JS {
class RealmOptions;
template <typename T>
class MutableHandle;
}  // namespace JS

// Heap limits in MiB. The engine takes its limit as a 32-bit byte count, so
// the largest limit is 4095 MiB; 0 (and anything that is not a positive
// number) means the default.
constexpr uint32_t EngineMemoryLimitDefaultMiB = 128;
constexpr uint32_t EngineMemoryLimitMaxMiB = 4095;

// A requested limit (as parsed, possibly negative or huge) brought into
// range: <= 0 gives the default, more than the maximum gives the maximum.
uint32_t JavascriptEngineClampMemoryLimit(int64_t requestedMiB);

// JS_Init, the context with a heap limit of memoryLimitMiB MiB (clamped as
// above), the self-hosted code, the internal job queue and the time-out's
// interrupt callback. ErrorUnexpected when the engine cannot start (logged).
// A second call while the engine exists gives ErrorUnexpected.
ResultCode JavascriptEngineCreate(uint32_t memoryLimitMiB, JSContext** context);

// The self-hosted cache the next JavascriptEngineCreate offers the engine
// instead of the one embedded in the binary (null: the embedded one again).
// The bytes must stay alive until the engine is shut down. For tests of a
// stale or damaged cache.
void JavascriptEngineSetSelfHostedCache(const uint8_t* bytes, size_t length);

// True when the last JavascriptEngineCreate was offered a cache and the
// engine refused it, so that it parsed its self-hosted code.
bool JavascriptEngineParsedSelfHosted();

// Stops the time-out watchdog, drops the compartment anchor, destroys the
// context and (shutDown) shuts the engine down for good: JS_Init cannot run
// again after that. Every PersistentRooted the host owns must be gone before
// (Application, the script cache). Safe to call when the engine was never
// made.
void JavascriptEngineDestroy(bool shutDown = true);

// Runs release (once) in JavascriptEngineDestroy, before the context goes:
// for engine state a module keeps for the process, such as stencils, which
// must not outlive the runtime. At most 8 functions; false when full.
bool JavascriptEngineAtDestroy(void (*release)());

// The process's context, or null before JavascriptEngineCreate.
JSContext* JavascriptEngineContext();

// Waits, at most atMostMs, until the background work the engine has handed
// to its helper thread is done (the frees a collection left to it, above
// all). False when it was not done in time or the engine keeps its own
// helper threads, which cannot be waited for.
bool JavascriptEngineWaitForBackgroundWork(uint32_t atMostMs);

// The engine's GC heap size in bytes (what the flush rule of the worker
// loop measures).
uint64_t JavascriptEngineHeapBytes();

// Starts a full collection of the engine heap (finishing one still going).
// The worker loop calls it between requests, when little beyond the cache
// is alive; the collection may go on while the next requests run.
void JavascriptEngineCollect();
// Gives a collection still going its next slice; true while one is going.
bool JavascriptEngineCollectStep();

// A new global of clasp, in the one shared compartment of every script
// global (the first global made starts it), with toSource/uneval enabled and
// no standard classes resolved yet. Null with an exception pending (or out
// of memory) on failure.
JSObject* JavascriptEngineNewGlobal(JSContext* cx, const JSClass* clasp);
// False when id is none of the names the engine's standard classes answer
// to, so that a global's resolve hook need not ask the engine; true when it
// may be one (or the list could not be made).
bool JavascriptEngineMayBeStandardName(JS::PropertyKey id);

// The global whose script runs now (rooted here; null when none). The host's
// "current request global" of processrequest.h is kept here so that it is
// rooted exactly as long as the engine lives.
JSObject* JavascriptEngineCurrentGlobal();
void JavascriptEngineSetCurrentGlobal(JSObject* global);
