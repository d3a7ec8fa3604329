// In-process cost of one request: runs a script through ProcessRequest many
// times, with the worker loop's upkeep between requests (cache flushes and
// collections), and prints the mean time per request.
// Usage: bench_request_cost [script.js] [requests]
// BENCH_QUERY, BENCH_COOKIE and BENCH_BODY (a url-encoded body) give the
// request a query string, a Cookie header and a POSTed form.
#include <chrono>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <sys/resource.h>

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

// User and system time of every thread of the process: unlike the wall
// clock, it leaves out the time other programs take on a shared machine.
static double CpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

static std::string gBody;

static void RunOnce(const std::u16string& environmentText) {
  CgiEnvironment* environment = nullptr;
  CgiEnvironmentClone(nullptr, environmentText.c_str(), &environment);
  RequestRecord record{};
  MemoryStreamCreate(ProcessHeap(), 0, &record.input);
  if (!gBody.empty()) {
    StreamWriteAll(record.input, gBody.data(), static_cast<uint32_t>(gBody.size()));
    StreamSeek(record.input, 0, StreamSeekBegin);
  }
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
  if (const char* q = std::getenv("BENCH_QUERY")) env += std::string("QUERY_STRING=") + q + "\n";
  if (const char* c = std::getenv("BENCH_COOKIE")) env += std::string("HTTP_COOKIE=") + c + "\n";
  if (const char* b = std::getenv("BENCH_BODY")) {
    gBody = b;
    env += "REQUEST_METHOD=POST\nCONTENT_TYPE=application/x-www-form-urlencoded\nCONTENT_LENGTH=" +
           std::to_string(gBody.size()) + "\n";
  }
  std::u16string wide = JsUtf8ToUtf16(env.data(), env.size());
  WorkerLoopUpkeep upkeep;
  double upkeepUs = 0;
  double cpuStart = CpuSeconds();
  auto start = std::chrono::steady_clock::now();
  // As a FastCGI worker does, the next request's global is made before
  // each request arrives (timed apart from ProcessRequest).
  double prepareUs = 0;
  for (int pass = 1; pass <= requests; pass++) {
    auto p0 = std::chrono::steady_clock::now();
    ProcessRequestPrepareGlobal();
    prepareUs += std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - p0).count();
    RunOnce(wide);
    auto u0 = std::chrono::steady_clock::now();
    upkeep.AfterRequest();
    upkeepUs += std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - u0).count();
  }
  double us = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
  std::printf("%s: %d requests, %.1f us per request\n", script.c_str(), requests, us / requests);
  std::printf("upkeep between requests: %u cache flushes, %u collections, %.1f us per request; heap now %llu kB\n",
              upkeep.flushes, upkeep.collects, upkeepUs / requests,
              static_cast<unsigned long long>(JavascriptEngineHeapBytes() >> 10));
  std::printf("CPU time (all threads): %.1f us per request\n", (CpuSeconds() - cpuStart) * 1e6 / requests);
  std::printf("ProcessRequest alone: %.1f us per request\n", gProcessUs / requests);
  std::printf("global made ahead of each request: %.1f us per request\n", prepareUs / requests);
  JSContext* cx = JavascriptEngineContext();
  std::printf("garbage collections: %u major, %u minor\n", JS_GetGCParameter(cx, JSGC_MAJOR_GC_NUMBER),
              JS_GetGCParameter(cx, JSGC_MINOR_GC_NUMBER));
  JavascriptApplicationDestroy(JavascriptApplicationGetProcess());
  JavascriptCacheDestroy(JavascriptCacheGetProcess());
  JavascriptEngineDestroy();
  return 0;
}
