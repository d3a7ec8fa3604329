#include "host/memorylimit.h"

#include <jsapi.h>
#include <js/GCAPI.h>
#include <js/GlobalObject.h>
#include <js/Interrupt.h>
#include <js/MemoryCallbacks.h>
#include <malloc.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>
#include <cerrno>

#include "base/timeoutflag.h"
#include "host/engine.h"
#include "host/jserror.h"

// ---- malloc accounting -----------------------------------------------------
//
// The process's malloc, free and their kin are these, so that the bytes in
// use are one counter away: the allocator's own statistics walk its free
// lists, which takes milliseconds on a fragmented heap. Each call forwards
// to the C library's allocator and adds or takes the block's usable size.

extern "C" {
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void __libc_free(void*);
void* __libc_memalign(size_t, size_t);
void* __libc_valloc(size_t);
void* __libc_pvalloc(size_t);
}

namespace {

// Constant-initialised: the first allocations come before any constructor.
std::atomic<int64_t> mallocBytes{0};

inline void* Counted(void* block) {
  if (block) mallocBytes.fetch_add(static_cast<int64_t>(malloc_usable_size(block)), std::memory_order_relaxed);
  return block;
}

inline void Uncount(void* block) {
  if (block) mallocBytes.fetch_sub(static_cast<int64_t>(malloc_usable_size(block)), std::memory_order_relaxed);
}

}  // namespace

extern "C" {

void* malloc(size_t size) { return Counted(__libc_malloc(size)); }
void* calloc(size_t count, size_t size) { return Counted(__libc_calloc(count, size)); }
void free(void* block) {
  Uncount(block);
  __libc_free(block);
}
void* realloc(void* block, size_t size) {
  size_t before = block ? malloc_usable_size(block) : 0;
  void* moved = __libc_realloc(block, size);
  // A failed resize leaves the old block as it was.
  if (!moved && size != 0) return nullptr;
  mallocBytes.fetch_add(static_cast<int64_t>(moved ? malloc_usable_size(moved) : 0) - static_cast<int64_t>(before),
                        std::memory_order_relaxed);
  return moved;
}
void* reallocarray(void* block, size_t count, size_t size) {
  size_t bytes;
  if (__builtin_mul_overflow(count, size, &bytes)) {
    errno = ENOMEM;
    return nullptr;
  }
  return realloc(block, bytes);
}
void* memalign(size_t alignment, size_t size) { return Counted(__libc_memalign(alignment, size)); }
void* aligned_alloc(size_t alignment, size_t size) { return Counted(__libc_memalign(alignment, size)); }
int posix_memalign(void** out, size_t alignment, size_t size) {
  if (alignment < sizeof(void*) || (alignment & (alignment - 1)) != 0) return EINVAL;
  void* block = __libc_memalign(alignment, size);
  if (!block) return ENOMEM;
  *out = Counted(block);
  return 0;
}
void* valloc(size_t size) { return Counted(__libc_valloc(size)); }
void* pvalloc(size_t size) { return Counted(__libc_pvalloc(size)); }

}  // extern "C"

// ---- the limit ----------------------------------------------------------------

namespace {

JSContext* limitContext = nullptr;
uint64_t limit = 0;
// Malloc memory in use when the engine was made: the process's own, not
// the scripts'.
uint64_t mallocBase = 0;
// Set at the end of a collection that found the scripts over their limit;
// the interrupt callback then stops the running script.
bool overLimit = false;
// The most script memory a collection saw during the current request, and
// what the scripts held after the last give-back.
uint64_t requestPeak = 0;
uint64_t settled = 0;

uint64_t MallocInUse() {
  int64_t bytes = mallocBytes.load(std::memory_order_relaxed);
  return bytes > 0 ? static_cast<uint64_t>(bytes) : 0;
}

uint64_t GcBytes() { return limitContext ? JS_GetGCParameter(limitContext, JSGC_BYTES) : 0; }

uint64_t ScriptBytes(uint64_t gcBytes) {
  uint64_t inUse = MallocInUse();
  return gcBytes + (inUse > mallocBase ? inUse - mallocBase : 0);
}

// While a script runs the engine is asked every 10 ms to call the
// interrupt callback, so that memory that grows without a collection (one
// large array filled in place) is seen within a few milliseconds.
namespace ticker {

constexpr auto kTick = std::chrono::milliseconds(10);
// Idle this long, the thread sleeps until a script runs again.
constexpr auto kIdleSleep = std::chrono::seconds(1);

// Never destroyed: the thread may still wait on them while the process exits.
std::mutex& lock = *new std::mutex;
std::condition_variable& wake = *new std::condition_variable;
std::atomic<bool> running{false};
std::atomic<bool> sleeping{false};
std::atomic<JSContext*> context{nullptr};
bool started = false;

void Run() {
  auto lastRun = std::chrono::steady_clock::now();
  for (;;) {
    std::this_thread::sleep_for(kTick);
    auto now = std::chrono::steady_clock::now();
    if (running.load()) {
      lastRun = now;
      // Under the lock: the context is not destroyed meanwhile.
      std::lock_guard<std::mutex> hold(lock);
      if (JSContext* cx = context.load()) JS_RequestInterruptCallback(cx);
      continue;
    }
    if (now - lastRun < kIdleSleep) continue;
    std::unique_lock<std::mutex> hold(lock);
    sleeping.store(true);
    while (!running.load()) wake.wait(hold);
    sleeping.store(false);
    lastRun = std::chrono::steady_clock::now();
  }
}

void Start(JSContext* cx) {
  context.store(cx);
  if (started) return;
  try {
    std::thread(Run).detach();
    started = true;
  } catch (const std::system_error&) {
    // Without it the checks still run at every collection.
  }
}

void SetRunning(bool on) {
  running.store(on);
  // Paired with the thread's store of sleeping before its last look at
  // running: one of the two sees the other.
  if (on && sleeping.load()) {
    std::lock_guard<std::mutex> hold(lock);
    wake.notify_one();
  }
}

}  // namespace ticker

bool Over() {
  uint64_t gcBytes = GcBytes();
  return ScriptBytes(gcBytes) > limit || gcBytes > limit / 16 * MemoryLimitHeapSixteenths;
}

// A collection leaves freeing what it found dead (malloc'd elements and
// buffers above all) to the engine's helper thread, which on a busy machine
// may not run for a while: until it has, the count still holds that memory.
constexpr uint32_t kBackgroundWaitMs = 2000;

// Memory that a collection freed may still be on its way back: before a
// script is stopped for memory it might not hold, the heap is collected
// (unless a collection has just ended), the helper thread's frees are
// waited for, and the count is given the moment it takes to settle.
bool StillOverAfterCollecting(JSContext* cx, bool justCollected) {
  if (!justCollected) {
    JS::PrepareForFullGC(cx);
    JS::NonIncrementalGC(cx, JS::GCOptions::Normal, JS::GCReason::API);
  }
  JavascriptEngineWaitForBackgroundWork(kBackgroundWaitMs);
  overLimit = false;
  uint64_t previous = ScriptBytes(GcBytes());
  int steady = 0;
  for (int i = 0; i < 50 && Over(); i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    uint64_t now = ScriptBytes(GcBytes());
    steady = now < previous ? 0 : steady + 1;
    if (steady >= 5) break;
    previous = now;
  }
  return Over();
}

void OnCollection(JSContext* cx, JSGCStatus status, JS::GCReason reason, void*) {
  if (status != JSGC_END) return;
  // Between requests nothing runs that could be stopped; what is left
  // there is given back by JavascriptMemoryAfterRequest.
  if (!JavascriptEngineCurrentGlobal()) return;
  uint64_t gcBytes = GcBytes();
  uint64_t total = ScriptBytes(gcBytes);
  if (total > requestPeak) requestPeak = total;
  if (total > limit || gcBytes > limit / 16 * MemoryLimitHeapSixteenths) {
    overLimit = true;
    JS_RequestInterruptCallback(cx);
  }
}

bool inCheck = false;

bool OnInterrupt(JSContext* cx) {
  // A script stopped by its time-out is reported as that, once.
  if (inCheck || TimeoutFlagIsSet() || !JavascriptEngineCurrentGlobal()) return true;
  uint64_t total = ScriptBytes(GcBytes());
  if (total > requestPeak) requestPeak = total;
  if (!overLimit && total <= limit) return true;
  inCheck = true;
  bool over = StillOverAfterCollecting(cx, overLimit);
  inCheck = false;
  if (!over) return true;
  // The out-of-memory answer, stopped the way a time-out is: no script
  // code can catch it and go on allocating.
  JavascriptReportOutOfMemory(cx);
  return false;
}

void OnOutOfMemory(JSContext* cx, void*) { JavascriptNoteOutOfMemoryPlace(cx); }

// A bare global: making one lets go of the last request's global, which
// the engine's compartment holds on to as its newest global.
const JSClass kReleaseGlobalClass = {"Zorvo", JSCLASS_GLOBAL_FLAGS, &JS::DefaultGlobalClassOps};

void GiveBack() {
  if (!limitContext) return;
  if (!JavascriptEngineNewGlobal(limitContext, &kReleaseGlobalClass)) JS_ClearPendingException(limitContext);
  JS::NonIncrementalGC(limitContext, JS::GCOptions::Shrink, JS::GCReason::API);
  // Trimmed before the helper thread's frees, the allocator keeps their
  // pages, and what is settled would count memory already let go.
  JavascriptEngineWaitForBackgroundWork(kBackgroundWaitMs);
  malloc_trim(0);
  settled = ScriptBytes(GcBytes());
}

}  // namespace

bool JavascriptMemoryLimitInstall(JSContext* cx, uint64_t limitBytes) {
  if (!JS_AddInterruptCallback(cx, OnInterrupt)) return false;
  JS_SetGCCallback(cx, OnCollection, nullptr);
  JS::SetOutOfMemoryCallback(cx, OnOutOfMemory, nullptr);
  // The engine collects when the memory it allocated outside its heap
  // grows past this; below the limit, so that garbage is collected before
  // it counts as memory the script holds.
  uint64_t thresholdMiB = (limitBytes >> 20) / 4;
  if (thresholdMiB < 1) thresholdMiB = 1;
  if (thresholdMiB < JS_GetGCParameter(cx, JSGC_MALLOC_THRESHOLD_BASE))
    JS_SetGCParameter(cx, JSGC_MALLOC_THRESHOLD_BASE, static_cast<uint32_t>(thresholdMiB));
  limitContext = cx;
  limit = limitBytes;
  ticker::Start(cx);
  mallocBase = MallocInUse();
  overLimit = false;
  requestPeak = 0;
  settled = ScriptBytes(GcBytes());
  return true;
}

void JavascriptMemoryScriptRunning(bool running) { ticker::SetRunning(running); }

void JavascriptMemoryLimitRemove(JSContext* cx) {
  if (!limitContext || cx != limitContext) return;
  ticker::SetRunning(false);
  {
    std::lock_guard<std::mutex> hold(ticker::lock);
    ticker::context.store(nullptr);
  }
  JS_SetGCCallback(cx, nullptr, nullptr);
  JS::SetOutOfMemoryCallback(cx, nullptr, nullptr);
  limitContext = nullptr;
  overLimit = false;
}

uint64_t JavascriptMemoryScriptBytes() { return ScriptBytes(GcBytes()); }

void JavascriptMemoryAfterRequest() {
  overLimit = false;
  bool grew = requestPeak > settled && requestPeak - settled > MemoryLimitGiveBackBytes;
  requestPeak = 0;
  // A request that ran out of memory leaves a full heap behind, and one
  // that grew large leaves pages the next requests would not use: neither
  // must stay with the worker.
  if (JavascriptTakeOutOfMemory() || grew) GiveBack();
}
