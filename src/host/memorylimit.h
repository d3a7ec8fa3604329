// The script memory limit (-memlimit / ZORVO_MEMLIMIT).
//
// The engine's own heap limit bounds only its collected heap. What it
// allocates for scripts outside that heap (the elements of arrays, the
// contents of ArrayBuffers and typed arrays, string characters) comes from
// malloc; the process's malloc calls are counted here, and what is in use
// beyond the process's own start-up memory counts, with the collected heap,
// against the same limit. The check runs at the end of every collection and
// every 10 ms while a script runs, and stops the script through the
// interrupt callback with the out-of-memory answer, after one full
// collection has shown that the memory is really held.
//
// A collection that leaves the collected heap close to its limit also stops
// the script: the engine would otherwise spend minutes collecting a nearly
// full heap before it gave up.
//
// After a request that grew large the worker gives the memory back (a
// shrinking collection, then the allocator's free pages) before the next one.
#pragma once
#include <cstdint>

struct JSContext;

// Installs the accounting on the engine's context with the limit in bytes.
// False when the engine refused a callback.
bool JavascriptMemoryLimitInstall(JSContext* cx, uint64_t limitBytes);
// Tells the accounting whether a script runs now (the engine's current
// global is set): only then are the checks made.
void JavascriptMemoryScriptRunning(bool running);
// Drops the callbacks (engine teardown).
void JavascriptMemoryLimitRemove(JSContext* cx);

// The memory the scripts hold now, as the limit counts it: the collected
// heap and the malloc memory beyond what the process held when the engine
// was made.
uint64_t JavascriptMemoryScriptBytes();

// After each request: gives memory back when the request grew large or
// ran out of memory.
void JavascriptMemoryAfterRequest();

// Fraction of the limit (in 1/16) that a full collection may leave in the
// collected heap before the running script is stopped.
constexpr uint64_t MemoryLimitHeapSixteenths = 14;
// Growth of script memory during one request past which the worker gives
// memory back after it.
constexpr uint64_t MemoryLimitGiveBackBytes = 16u << 20;
