// In-process cost of one request: runs a script through ProcessRequest many
// times, with the worker loop's cache-flush rule, and prints the mean time
// per request. Usage: bench_request_cost [script.js] [requests]
#include <chrono>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <string>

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

static void RunOnce(const std::u16string& environmentText) {
  CgiEnvironment* environment = nullptr;
  CgiEnvironmentClone(nullptr, environmentText.c_str(), &environment);
  RequestRecord record{};
  MemoryStreamCreate(ProcessHeap(), 0, &record.input);
  NullStreamCreate(ProcessHeap(), &record.output);
  NullStreamCreate(ProcessHeap(), &record.error);
  record.environment = environment;
  ProcessRequest(&record);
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
  auto start = std::chrono::steady_clock::now();
  for (int pass = 1; pass <= requests; pass++) {
    RunOnce(wide);
    uint64_t heap = JavascriptEngineHeapBytes();
    if (!std::getenv("BENCH_NOFLUSH") && WorkerLoopFlushDue(static_cast<uint32_t>(pass), lastFlush, heap, heapAtFlush)) {
      JavascriptCacheFlush(JavascriptCacheGetProcess());
      lastFlush = static_cast<uint32_t>(pass);
      heapAtFlush = JavascriptEngineHeapBytes();
    }
  }
  double us = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
  std::printf("%s: %d requests, %.1f us per request\n", script.c_str(), requests, us / requests);
  JavascriptApplicationDestroy(JavascriptApplicationGetProcess());
  JavascriptCacheDestroy(JavascriptCacheGetProcess());
  JavascriptEngineDestroy();
  return 0;
}
