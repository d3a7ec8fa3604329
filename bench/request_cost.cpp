// In-process cost of one request: runs a script through ProcessRequest many
// times, with the worker loop's cache-flush rule, and prints the mean time
// per request. Usage: bench_request_cost [script.js] [requests]
// (BENCH_NOFLUSH=1 leaves the cache unflushed, to see what the flush costs.)
#include <chrono>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <js/GCAPI.h>

#include "base/streams/memorystream.h"
#include "base/streams/nullstream.h"
#include "host/cgi/cgi.h"
#include "host/engine.h"
#include "host/hostsettings.h"
#include "host/jsapplication.h"
#include "host/jscache.h"
#include "host/jsutil.h"
#include "host/processrequest.h"
#include "host/workerloop.h"

static double gProcessUs = 0;

static void RunOnce(const std::u16string& environmentText) {
  CgiEnvironment* environment = nullptr;
  CgiEnvironmentClone(nullptr, environmentText.c_str(), &environment);
  RequestRecord record{};
  MemoryStreamCreate(ProcessHeap(), 0, &record.input);
  NullStreamCreate(ProcessHeap(), &record.output);
  NullStreamCreate(ProcessHeap(), &record.error);
  record.environment = environment;
  auto t0 = std::chrono::steady_clock::now();
  ProcessRequest(&record);
  gProcessUs += std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count();
}

int main(int argc, char** argv) {
  std::setlocale(LC_CTYPE, "");
  std::string script = argc > 1 ? argv[1] : ZORVO_SOURCE_DIR "/bench/site/hello.js";
  int requests = argc > 2 ? std::atoi(argv[2]) : 20000;
  HostSettingsSetDefaults(&gHostSettings);
  if (JavascriptEngineCreate(gHostSettings.MemoryLimitMiB, nullptr) < 0 || JavascriptCacheCreate() < 0 ||
      JavascriptApplicationCreate() < 0) {
    std::fprintf(stderr, "engine set-up failed\n");
    return 1;
  }
  std::string env = "SCRIPT_FILENAME=" + script + "\nSERVER_SOFTWARE=bench/1\nSERVER_PROTOCOL=HTTP/1.1\n";
  std::u16string wide = JsUtf8ToUtf16(env.data(), env.size());
  uint32_t lastFlush = 0;
  uint64_t heapAtFlush = JavascriptEngineHeapBytes();
  double flushUs = 0;
  int flushes = 0;
  auto start = std::chrono::steady_clock::now();
  for (int pass = 1; pass <= requests; pass++) {
    RunOnce(wide);
    uint64_t heap = JavascriptEngineHeapBytes();
    if (!std::getenv("BENCH_NOFLUSH") && WorkerLoopFlushDue(static_cast<uint32_t>(pass), lastFlush, heap, heapAtFlush)) {
      auto f0 = std::chrono::steady_clock::now();
      JavascriptCacheFlush(JavascriptCacheGetProcess());
      flushUs += std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - f0).count();
      flushes++;
      lastFlush = static_cast<uint32_t>(pass);
      heapAtFlush = JavascriptEngineHeapBytes();
    }
  }
  double us = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
  std::printf("%s: %d requests, %.1f us per request (%d cache flushes, %.1f us each)\n", script.c_str(), requests,
              us / requests, flushes, flushes ? flushUs / flushes : 0.0);
  std::printf("ProcessRequest alone: %.1f us per request\n", gProcessUs / requests);
  JSContext* cx = JavascriptEngineContext();
  std::printf("garbage collections: %u major, %u minor\n", JS_GetGCParameter(cx, JSGC_MAJOR_GC_NUMBER),
              JS_GetGCParameter(cx, JSGC_MINOR_GC_NUMBER));
  JavascriptApplicationDestroy(JavascriptApplicationGetProcess());
  JavascriptCacheDestroy(JavascriptCacheGetProcess());
  JavascriptEngineDestroy();
  return 0;
}
