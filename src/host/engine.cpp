#include "host/engine.h"

#include <jsapi.h>
#include <jsfriendapi.h>
#include <js/GCAPI.h>
#include <js/GlobalObject.h>
#include <js/Initialization.h>
#include <js/Interrupt.h>
#include <js/RealmOptions.h>
#include <js/Warnings.h>

#include <string>

#include "base/log.h"
#include "host/jserror.h"

namespace {

JSContext* engineContext = nullptr;
bool engineInitialised = false;
// The newest global made: every new global joins its compartment, and
// holding just the newest one keeps the compartment alive without pinning
// any old request's realm.
JS::PersistentRootedObject* compartmentAnchor = nullptr;
JS::PersistentRootedObject* currentGlobal = nullptr;

}  // namespace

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
    if (!JS_Init()) {
      LOG(LogError, ErrorUnexpected, u"JS_Init Failed");
      return ErrorUnexpected;
    }
    engineInitialised = true;
  }
  // The shift cannot overflow: limit <= 4095.
  JSContext* cx = JS_NewContext(limit << 20);
  if (!cx) {
    LOG(LogError, ErrorUnexpected, u"JS_NewContext Failed");
    return ErrorUnexpected;
  }
  // The job queue must exist before the self-hosted code is set up.
  if (!js::UseInternalJobQueues(cx) || !JS::InitSelfHostedCode(cx) ||
      !JS_AddInterruptCallback(cx, ScriptTimeoutCallback)) {
    LOG(LogError, ErrorUnexpected, u"Engine set-up Failed");
    JS_DestroyContext(cx);
    return ErrorUnexpected;
  }
  JS::SetWarningReporter(cx, JavascriptWarningReporter);
  if (const char* exp = getenv("ZORVO_GCEXP")) {
    std::string t = exp;
    size_t pos = 0;
    while (pos < t.size()) {
      size_t comma = t.find(',', pos);
      std::string item = t.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
      size_t eq = item.find('=');
      JS_SetGCParameter(cx, static_cast<JSGCParamKey>(std::stoi(item.substr(0, eq))), static_cast<uint32_t>(std::stoul(item.substr(eq + 1))));
      pos = comma == std::string::npos ? t.size() : comma + 1;
    }
  }
  engineContext = cx;
  compartmentAnchor = new JS::PersistentRootedObject(cx);
  currentGlobal = new JS::PersistentRootedObject(cx);
  if (context) *context = cx;
  return ResultOk;
}

void JavascriptEngineDestroy(bool shutDown) {
  ScriptTimeoutShutdown();
  delete compartmentAnchor;
  compartmentAnchor = nullptr;
  delete currentGlobal;
  currentGlobal = nullptr;
  if (engineContext) {
    JS_DestroyContext(engineContext);
    engineContext = nullptr;
  }
  if (shutDown && engineInitialised) {
    JS_ShutDown();
    engineInitialised = false;
  }
}

JSContext* JavascriptEngineContext() { return engineContext; }

uint64_t JavascriptEngineHeapBytes() {
  if (!engineContext) return 0;
  return JS_GetGCParameter(engineContext, JSGC_BYTES);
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
}
