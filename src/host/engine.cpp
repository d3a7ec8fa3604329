#include "host/engine.h"

#include <jsapi.h>
#include <jsfriendapi.h>
#include <js/GCAPI.h>
#include <js/GlobalObject.h>
#include <js/HelperThreadAPI.h>
#include <js/Initialization.h>
#include <js/Interrupt.h>
#include <js/RealmOptions.h>
#include <js/String.h>
#include <js/Warnings.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <condition_variable>
#include <mutex>
#include <string>
#include <unordered_set>

#include "base/log.h"
#include "host/memorylimit.h"
#include "host/jserror.h"
#include "host/jsutil.h"
#include "host/selfhosted.h"

namespace {

// A collection between requests works in slices of at most this long.
constexpr int64_t kCollectSliceMs = 20;

JSContext* engineContext = nullptr;
bool engineInitialised = false;
// The newest global made: every new global joins its compartment, and
// holding just the newest one keeps the compartment alive without pinning
// any old request's realm.
JS::PersistentRootedObject* compartmentAnchor = nullptr;
JS::PersistentRootedObject* currentGlobal = nullptr;
void (*releaseAtDestroy[8])() = {};
// The names the engine's lazy standard classes answer to (constructors and
// the global functions they bring), as the raw bits of their pinned atoms.
// Pinned atoms neither move nor die while the engine lives.
std::unordered_set<uint64_t>* standardNames = nullptr;

const JSClass kNamesGlobalClass = {"ZorvoNamesGlobal", JSCLASS_GLOBAL_FLAGS, &JS::DefaultGlobalClassOps};

// A fresh global has resolved nothing, so its listing is every name.
bool CollectStandardNames(JSContext* cx) {
  JS::RootedObject global(cx, JavascriptEngineNewGlobal(cx, &kNamesGlobalClass));
  if (!global) return false;
  JSAutoRealm realm(cx, global);
  JS::RootedIdVector ids(cx);
  if (!JS_NewEnumerateStandardClasses(cx, global, &ids, false)) return false;
  auto* names = new (std::nothrow) std::unordered_set<uint64_t>();
  if (!names) return false;
  for (size_t i = 0; i < ids.length(); i++) {
    if (!ids[i].isString()) continue;
    JSString* atom = ids[i].toString();
    std::string text;
    size_t length = JS_GetStringLength(atom);
    for (size_t k = 0; k < length; k++) {
      char16_t c = 0;
      if (!JS_GetStringCharAt(cx, atom, k, &c) || c >= 0x80) break;
      text.push_back(static_cast<char>(c));
    }
    JSString* pinned = text.size() == length ? JS_AtomizeAndPinStringN(cx, text.data(), text.size()) : nullptr;
    if (!pinned) {
      delete names;
      return false;
    }
    names->insert(JS::PropertyKey::fromPinnedString(pinned).asRawBits());
  }
  standardNames = names;
  return true;
}

// The engine's background work (sweeping, freeing, the collector's parallel
// phases) runs on one thread of ours instead of the engine's own pool. A
// collection hands it a few dozen short tasks in a burst; the engine's
// threads sleep between tasks, so each hand-off is a wake-up of another CPU,
// which on a busy or virtual machine costs more than the task. This thread
// keeps polling for a short while after each task, so a burst costs one
// wake-up, and sleeps when the engine is idle.
namespace helperpool {

// Never destroyed: the thread may still wait on them while the process exits.
std::mutex& lock = *new std::mutex;
std::condition_variable& wake = *new std::condition_variable;
std::atomic<uint32_t> pending{0};
std::atomic<bool> sleeping{false};
// Tasks handed over and not yet finished (pending counts only those not yet
// taken): what a wait for the engine's background work waits on.
std::atomic<uint32_t> unfinished{0};
std::condition_variable& idle = *new std::condition_variable;
bool started = false;
constexpr auto kPollFor = std::chrono::microseconds(50);

// Called by the engine with its own lock held: it must not call back in.
void Dispatch(JS::DispatchReason) {
  unfinished.fetch_add(1);
  pending.fetch_add(1);
  // Paired with the thread's store of sleeping before its last look at
  // pending: one of the two sees the other, so no task is left waiting.
  if (sleeping.load()) {
    std::lock_guard<std::mutex> hold(lock);
    wake.notify_one();
  }
}

inline void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

bool TakeTask() {
  uint32_t n = pending.load();
  while (n > 0) {
    if (pending.compare_exchange_weak(n, n - 1)) return true;
  }
  return false;
}

void Run() {
  for (;;) {
    auto until = std::chrono::steady_clock::now() + kPollFor;
    bool ran = false;
    for (uint32_t spins = 0;; spins++) {
      if (TakeTask()) {
        JS::RunHelperThreadTask();
        // Under the lock: a waiter that saw work left is waiting by now.
        if (unfinished.fetch_sub(1) == 1) {
          std::lock_guard<std::mutex> hold(lock);
          idle.notify_all();
        }
        ran = true;
        break;
      }
      if ((spins & 63) == 63 && std::chrono::steady_clock::now() >= until) break;
      CpuRelax();
    }
    if (ran) continue;
    std::unique_lock<std::mutex> hold(lock);
    sleeping.store(true);
    while (pending.load() == 0) wake.wait(hold);
    sleeping.store(false);
  }
}

constexpr size_t kStackBytes = 2u << 20;  // the engine's own helper threads' size

void* ThreadMain(void*) {
  Run();
  return nullptr;
}

// Before the first context: the engine starts its own pool otherwise. The
// thread lives as long as the process, like the engine's own would. Without
// it the engine keeps its own pool.
void Start() {
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return;
  pthread_t thread;
  bool made = pthread_attr_setstacksize(&attr, kStackBytes) == 0 &&
              pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED) == 0 &&
              pthread_create(&thread, &attr, ThreadMain, nullptr) == 0;
  pthread_attr_destroy(&attr);
  if (made) JS::SetHelperThreadTaskCallback(Dispatch, 1, kStackBytes);
  started = made;
}

bool WaitIdle(std::chrono::milliseconds atMost) {
  if (!started) return false;
  std::unique_lock<std::mutex> hold(lock);
  return idle.wait_for(hold, atMost, [] { return unfinished.load() == 0; });
}

}  // namespace helperpool

// JS_Init asks its time-stamp library once for the time the process was
// created, which it works out on a thread of its own made for that (a
// thread start, two /proc reads and a join: about a millisecond, every CGI
// request). Told that the process is a restart, the library takes its first
// time stamp instead; nothing in this program reads the value. The
// variable is set only for the call and only when the environment does not
// have it already, so scripts and child processes never see it.
bool InitEngineLibrary() {
  static const char kRestartVariable[] = "MOZ_APP_RESTART";
  bool ours = !getenv(kRestartVariable) && setenv(kRestartVariable, "1", 0) == 0;
  bool ok = JS_Init();
  if (ours) unsetenv(kRestartVariable);
  return ok;
}

// The self-hosted cache the next context decodes: the embedded one unless a
// test gives another; whether the last context had to parse instead.
const uint8_t* selfHostedBytes = nullptr;
size_t selfHostedLength = 0;
bool selfHostedParsed = false;

JS::SelfHostedCache SelfHostedCacheToUse() {
  if (selfHostedBytes) return JS::SelfHostedCache(selfHostedBytes, selfHostedLength);
  // No build-id, no way for the engine to tell a stale cache from a good one.
  if (SelfHostedBuildId().empty() || zorvoSelfHostedCacheSize == 0) return JS::SelfHostedCache();
  return JS::SelfHostedCache(zorvoSelfHostedCache, zorvoSelfHostedCacheSize);
}

// The engine hands the freshly encoded code to a writer only when it parsed
// it: a refused cache (another engine build, cut short) shows up here. The
// encoding that feeds the writer is paid only on that road.
bool NoteSelfHostedParsed(JSContext*, JS::SelfHostedCache) {
  selfHostedParsed = true;
  return true;
}

}  // namespace

void JavascriptEngineSetSelfHostedCache(const uint8_t* bytes, size_t length) {
  selfHostedBytes = bytes;
  selfHostedLength = bytes ? length : 0;
}

bool JavascriptEngineParsedSelfHosted() { return selfHostedParsed; }

uint32_t JavascriptEngineClampMemoryLimit(int64_t requestedMiB) {
  if (requestedMiB <= 0) return EngineMemoryLimitDefaultMiB;
  if (requestedMiB > EngineMemoryLimitMaxMiB) return EngineMemoryLimitMaxMiB;
  return static_cast<uint32_t>(requestedMiB);
}

ResultCode JavascriptEngineCreate(uint32_t memoryLimitMiB, JSContext** context) {
  if (context) *context = nullptr;
  if (engineContext) return ErrorUnexpected;
  uint32_t limit = JavascriptEngineClampMemoryLimit(memoryLimitMiB);
  if (limit != memoryLimitMiB) {
    LOG(LogWarning, ResultOk, u"Engine memory limit {0} MiB out of range, using {1} MiB", "d;d", memoryLimitMiB,
        limit);
  }
  if (!engineInitialised) {
    // JS_Init may run once per process; JS_ShutDown ends the engine for good.
    if (!InitEngineLibrary()) {
      LOG(LogError, ErrorUnexpected, u"JS_Init Failed");
      return ErrorUnexpected;
    }
    engineInitialised = true;
    helperpool::Start();
    SelfHostedInstallBuildId();
  }
  // The shift cannot overflow: limit <= 4095.
  JSContext* cx = JS_NewContext(limit << 20);
  if (!cx) {
    LOG(LogError, ErrorUnexpected, u"JS_NewContext Failed");
    return ErrorUnexpected;
  }
  // The job queue must exist before the self-hosted code is set up. The
  // code is decoded from the cache; a cache the engine refuses makes it
  // parse the code instead, and start just the same.
  JS::SelfHostedCache cache = SelfHostedCacheToUse();
  selfHostedParsed = false;
  if (!js::UseInternalJobQueues(cx) ||
      !JS::InitSelfHostedCode(cx, cache, cache.empty() ? nullptr : NoteSelfHostedParsed) ||
      !JS_AddInterruptCallback(cx, ScriptTimeoutCallback)) {
    LOG(LogError, ErrorUnexpected, u"Engine set-up Failed");
    JS_DestroyContext(cx);
    return ErrorUnexpected;
  }
  JS::SetWarningReporter(cx, JavascriptWarningReporter);
  // A worker's heap is small and is collected after every few requests, so
  // the collector's parallel phases cost more in thread hand-offs than they
  // save; with several workers per machine they would also compete for the
  // same CPUs. One helper matches the pool above (and halves the hand-offs
  // should the engine's own pool be in use).
  JS_SetGCParameter(cx, JSGC_MAX_HELPER_THREADS, 1);
  // Collections between requests run in slices (JavascriptEngineCollect).
  JS_SetGCParameter(cx, JSGC_INCREMENTAL_GC_ENABLED, 1);
  // Every request instantiates its script afresh, so warm-up counts start
  // from zero each time and code compiled for one request is thrown away
  // with its realm. Interpreting at once with the baseline interpreter, and
  // compiling only loops and functions that run a thousand times (rather
  // than a hundred), saves the compile and code-memory churn on short
  // request scripts; a truly hot loop still reaches the JIT tiers.
  JS_SetGlobalJitCompilerOption(cx, JSJITCOMPILER_BASELINE_INTERPRETER_WARMUP_TRIGGER, 0);
  JS_SetGlobalJitCompilerOption(cx, JSJITCOMPILER_BASELINE_WARMUP_TRIGGER, 1000);
  // The limit counts what scripts allocate outside the engine heap too.
  if (!JavascriptMemoryLimitInstall(cx, static_cast<uint64_t>(limit) << 20)) {
    LOG(LogError, ErrorUnexpected, u"Engine memory limit set-up Failed");
    JS_DestroyContext(cx);
    return ErrorUnexpected;
  }
  engineContext = cx;
  compartmentAnchor = new JS::PersistentRootedObject(cx);
  currentGlobal = new JS::PersistentRootedObject(cx);
  // Without the list every name is offered to the engine, as before.
  if (!CollectStandardNames(cx)) JS_ClearPendingException(cx);
  if (context) *context = cx;
  return ResultOk;
}

bool JavascriptEngineAtDestroy(void (*release)()) {
  for (auto& slot : releaseAtDestroy) {
    if (slot == release) return true;
    if (!slot) {
      slot = release;
      return true;
    }
  }
  return false;
}

void JavascriptEngineDestroy(bool shutDown) {
  ScriptTimeoutShutdown();
  for (auto& slot : releaseAtDestroy) {
    if (slot) slot();
    slot = nullptr;
  }
  delete compartmentAnchor;
  compartmentAnchor = nullptr;
  delete standardNames;
  standardNames = nullptr;
  delete currentGlobal;
  currentGlobal = nullptr;
  if (engineContext) {
    JavascriptMemoryLimitRemove(engineContext);
    JS_DestroyContext(engineContext);
    engineContext = nullptr;
  }
  if (shutDown && engineInitialised) {
    JS_ShutDown();
    engineInitialised = false;
  }
}

JSContext* JavascriptEngineContext() { return engineContext; }

bool JavascriptEngineWaitForBackgroundWork(uint32_t atMostMs) {
  return helperpool::WaitIdle(std::chrono::milliseconds(atMostMs));
}

uint64_t JavascriptEngineHeapBytes() {
  if (!engineContext) return 0;
  return JS_GetGCParameter(engineContext, JSGC_BYTES);
}

void JavascriptEngineCollect() {
  JSContext* cx = engineContext;
  if (!cx) return;
  if (JS::IsIncrementalGCInProgress(cx)) JS::FinishIncrementalGC(cx, JS::GCReason::API);
  // Incremental, so that the collector's background finalising goes on
  // while the next requests run instead of holding the worker up. A normal
  // collection frees the old realms; shrinking (compacting and returning
  // memory to the system) would be undone by the next requests.
  JS::PrepareForFullGC(cx);
  JS::StartIncrementalGC(cx, JS::GCOptions::Normal, JS::GCReason::API, js::SliceBudget(js::TimeBudget(kCollectSliceMs)));
}

bool JavascriptEngineCollectStep() {
  JSContext* cx = engineContext;
  if (!cx || !JS::IsIncrementalGCInProgress(cx)) return false;
  if (JS::IncrementalGCHasForegroundWork(cx)) {
    JS::PrepareForIncrementalGC(cx);
    JS::IncrementalGCSlice(cx, JS::GCReason::API, js::SliceBudget(js::TimeBudget(kCollectSliceMs)));
  }
  return JS::IsIncrementalGCInProgress(cx);
}

JSObject* JavascriptEngineNewGlobal(JSContext* cx, const JSClass* clasp) {
  JS::RealmOptions options;
  if (compartmentAnchor && *compartmentAnchor) {
    options.creationOptions().setExistingCompartment(compartmentAnchor->get());
  } else {
    options.creationOptions().setNewCompartmentAndZone();
  }
  options.creationOptions().setToSourceEnabled(true);
  JS::RootedObject global(cx, JS_NewGlobalObject(cx, clasp, nullptr, JS::FireOnNewGlobalHook, options));
  if (global && compartmentAnchor) *compartmentAnchor = global;
  return global;
}

JSObject* JavascriptEngineCurrentGlobal() { return currentGlobal ? currentGlobal->get() : nullptr; }

void JavascriptEngineSetCurrentGlobal(JSObject* global) {
  if (currentGlobal) *currentGlobal = global;
  JavascriptMemoryScriptRunning(global != nullptr);
}

bool JavascriptEngineMayBeStandardName(JS::PropertyKey id) {
  if (!standardNames) return true;
  return id.isString() && standardNames->count(id.asRawBits()) != 0;
}
