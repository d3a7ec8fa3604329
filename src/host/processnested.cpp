/*
 * Runs a script, or forwards a request, for a script that is already running. ProcessNestedExecute
 * sorts the target: the two URL schemes go to ForwardFastCGI or ForwardHttp, and a path is jailed,
 * checked against the include list, compiled through the process cache and then run by RunInclude
 * in the caller's global or by RunExecution in a new one. RunInclude borrows the caller's Private
 * block and RunExecution makes its own; either way the caller's block and current global are back
 * in place afterwards. Small holder types free what an early return leaves behind.
 */
#include "host/processnested.h"

#include <sys/stat.h>

#include <js/experimental/JSStencil.h>

#include <string>

#include "base/filesystem.h"
#include "base/heap.h"
#include "base/log.h"
#include "base/moniker.h"
#include "base/strings.h"
#include "base/streams/httpclientstream.h"
#include "host/cgi/cgi.h"
#include "host/cgi/fastcgiclientstream.h"
#include "host/engine.h"
#include "host/hostsettings.h"
#include "host/httpsrvresponse.h"
#include "host/jscache.h"
#include "host/jserror.h"
#include "host/jsrequest.h"
#include "host/jsresponse.h"
#include "host/jsserver.h"
#include "host/jsutil.h"
#include "host/processrequest.h"

namespace {

bool StartsWithNoCase(const char16_t* text, const char* prefix) {
  for (size_t i = 0; prefix[i]; i++) {
    char16_t c = text[i];
    if (!c) return false;
    if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c + 32);
    if (c != static_cast<char16_t>(prefix[i])) return false;
  }
  return true;
}

// Folds ASCII letters on both sides, so "STATUS" equals "Status". The NUL is compared like the
// other characters: strings of different length differ there, and equal ones end the loop there.
bool EqualsNoCase(const char* a, const char* b) {
  for (;; a++, b++) {
    char x = *a, y = *b;
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y + 32);
    if (x != y) return false;
    if (!x) return true;
  }
}

struct EnvironmentHolder {
  CgiEnvironment* environment = nullptr;
  ~EnvironmentHolder() {
    if (environment) CgiEnvironmentFree(environment);
  }
};

struct StreamHolder {
  Stream* stream = nullptr;
  ~StreamHolder() {
    if (stream) StreamClose(stream, 0);
  }
};

// Ownership moves by copying the pointer into another holder and setting this one to null, as
// ProcessNestedExecute does for a directory target; without the null both would destroy the same
// moniker.
struct MonikerHolder {
  Moniker* moniker = nullptr;
  ~MonikerHolder() {
    if (moniker) MonikerDestroy(moniker);
  }
};

// Headers of a forwarded answer that describe its own connection and
// framing, or that the writer gives itself: copying them would clash with
// the writer's length, chunking and compression.
bool IsDroppedHeader(const char* name) {
  static const char* const dropped[] = {"Content-Length", "Transfer-Encoding", "Connection", "Keep-Alive",
                                        "TE",             "Trailer",           "Upgrade",    "Proxy-Connection",
                                        "Date",           "Server"};
  for (const char* d : dropped)
    if (EqualsNoCase(name, d)) return true;
  return false;
}

// Reads a stream to its end and drops what it gives.
ResultCode Drain(Stream* stream) {
  char buffer[8192];
  for (;;) {
    uint32_t read = 0;
    ResultCode rc = StreamRead(stream, buffer, sizeof buffer, &read);
    if (Failed(rc)) return rc;
    if (rc == ResultFalse || read == 0) return ResultOk;
  }
}

// The writer of the current global's Response, or null in console mode.
ResultCode ResponseWriter(JSContext* cx, JS::HandleObject global, HttpSrvResponse** writer) {
  *writer = nullptr;
  JS::RootedValue response(cx);
  bool has = false;
  if (!JS_HasProperty(cx, global, "Response", &has) || !has || !JS_GetProperty(cx, global, "Response", &response) ||
      !response.isObject()) {
    JS_ClearPendingException(cx);
    return ErrorUnexpected;
  }
  Stream* stream = nullptr;
  // A Response that yields no stream is still ResultOk with a null writer; ForwardFastCGI then
  // passes over the headers and goes on to the body.
  if (JsStreamFromValue(cx, response, &stream) == ResultOk) *writer = HttpSrvResponseFrom(stream);
  return ResultOk;
}

// Clones the environment, copies the caller's request body into the client stream and flushes it.
// With separate set, the answer's headers go to the response writer before the body is copied;
// without it the answer is read and dropped.
ResultCode ForwardFastCGI(RequestRecord* record, const char16_t* target, const char16_t* environment, JSContext* cx,
                          bool separate) {
  StreamHolder stream;
  ResultCode rc = FastCGIStreamCreateW(ProcessHeap(), target, &stream.stream);
  if (Failed(rc)) return rc;
  EnvironmentHolder env;
  rc = CgiEnvironmentClone(record ? record->environment : nullptr, environment, &env.environment);
  if (Failed(rc)) return rc;
  rc = FastCGIStreamAddEnvironment(stream.stream, env.environment);
  if (Failed(rc)) return rc;
  JS::RootedObject global(cx, JsCurrentGlobal(cx));
  if (!global) return ErrorUnexpected;
  rc = JavascriptRequestCopyBody(cx, global, stream.stream);
  if (Failed(rc)) return rc;
  // The first flush sends the request and receives the whole answer.
  rc = StreamFlush(stream.stream, 0);
  if (Failed(rc)) return rc;
  if (!separate) return Drain(stream.stream);

  HttpSrvResponse* writer = nullptr;
  rc = ResponseWriter(cx, global, &writer);
  if (Failed(rc)) return rc;
  for (size_t n = 0;; n++) {
    const char* name = nullptr;
    const char* value = nullptr;
    rc = FastCGIStreamGetResponseHeaderAt(&name, stream.stream, n, &value);
    if (Failed(rc)) return rc;
    if (rc == ResultFalse || !name) break;
    if (!writer || IsDroppedHeader(name)) continue;
    // A status replaces ours; every other header is added.
    bool status = EqualsNoCase(name, "Status");
    rc = HttpSrvResponseSetHeader(writer, name, value ? value : "", status ? 1 : 0);
    if (Failed(rc)) return rc;
  }
  rc = JavascriptResponseWriteStream(cx, global, stream.stream);
  return Failed(rc) ? rc : ResultOk;
}

// Unlike ForwardFastCGI, this passes on neither the caller's environment nor its request body, and
// only the content of the answer is copied: its headers are not looked at here.
ResultCode ForwardHttp(const char16_t* target, JSContext* cx, bool separate) {
  StreamHolder stream;
  ResultCode rc = HttpClientStreamCreateW(ProcessHeap(), target, &stream.stream);
  if (Failed(rc)) return rc;
  if (!separate) return Drain(stream.stream);
  JS::RootedObject global(cx, JsCurrentGlobal(cx));
  if (!global) return ErrorUnexpected;
  rc = JavascriptResponseWriteStream(cx, global, stream.stream);
  return Failed(rc) ? rc : ResultOk;
}

// Records what stat says of the file now, for AlreadyIncluded to compare. On failure file is left
// untouched, and ProcessNestedExecute then skips the comparison.
bool FileIdentity(const char16_t* path, IncludedFile* file) {
  std::string narrow = JsUtf16ToUtf8(path, std::char_traits<char16_t>::length(path));
  struct stat st;
  if (stat(narrow.c_str(), &st) != 0) return false;
  file->device = st.st_dev;
  file->inode = st.st_ino;
  file->size = static_cast<uint64_t>(st.st_size);
  return true;
}

// True when the file at path was included already. The same file (device
// and inode, as it was when included) needs no reading, and files of
// different sizes cannot match; otherwise the contents decide, so a copy
// under another name counts too.
bool AlreadyIncluded(Vector* list, const char16_t* path, const IncludedFile& mine) {
  if (!list) return false;
  auto* entries = static_cast<IncludedFile*>(VectorData(list));
  for (size_t i = 0; i < list->count; i++) {
    const IncludedFile& theirs = entries[i];
    if (theirs.device == mine.device && theirs.inode == mine.inode) return true;
    if (theirs.size != mine.size) continue;
    if (FileCompareW(path, theirs.path) == 0) return true;
  }
  return false;
}

// Makes the vector on first use and gives the entry its own process-heap copy of the path, which
// has to outlive this run's moniker. The copy belongs to the list once VectorAppend succeeds;
// until then it is freed here.
ResultCode AddToList(Vector** list, const char16_t* path, const IncludedFile& identity) {
  if (!*list && Failed(VectorCreate(ProcessHeap(), sizeof(IncludedFile), list))) return ErrorOutOfMemory;
  IncludedFile entry = identity;
  if (Failed(StringDuplicateProcessHeapW(-1, path, &entry.path))) return ErrorOutOfMemory;
  if (Failed(VectorAppend(list, &entry))) {
    MemoryFree(ProcessHeap(), 0, entry.path);
    return ErrorOutOfMemory;
  }
  return ResultOk;
}

// Runs compiled in the caller's global with the nested streams and
// directory, putting the caller's back on every road.
ResultCode RunInclude(JSContext* cx, RequestRecord* nested, JS::Stencil* compiled, JS::MutableHandleValue result) {
  Private* block = JavascriptCurrentPrivate(cx);
  if (!block) return ErrorUnexpected;
  // The destructor restores the caller's fields whether or not the script threw. A duplex stream
  // made during the include is closed before the caller's own is put back, or it would be lost.
  struct Swap {
    Private* block;
    Stream *input, *output, *duplex;
    Moniker* scriptDirectory;
    ~Swap() {
      if (block->duplex) StreamClose(block->duplex, 0);
      block->input = input;
      block->output = output;
      block->duplex = duplex;
      block->scriptDirectory = scriptDirectory;
    }
  } swap{block, block->input, block->output, block->duplex, block->scriptDirectory};
  block->input = nested->input;
  block->output = nested->output;
  // Null makes PrivateGetStream build a new duplex if the include asks for one, instead of handing
  // out the caller's. The Request object, the record and the library table stay the caller's.
  block->duplex = nullptr;
  block->scriptDirectory = nested->scriptDirectory;
  return JavascriptCacheExecute(cx, compiled, result) ? ResultOk : ResultFalse;
}

// Runs compiled in a fresh global of the shared compartment with its own
// Private block, Request and Response clones.
ResultCode RunExecution(JSContext* cx, RequestRecord* nested, JS::Stencil* compiled, JS::MutableHandleValue result) {
  JS::RootedObject outer(cx, JavascriptCurrentGlobal());
  if (!outer) return ErrorUnexpected;
  JS::RootedObject global(cx, JavascriptEngineNewGlobal(cx, &ScriptGlobalClass));
  if (!global) {
    LOG(LogError, ErrorOutOfMemory, u"Error calling JS_NewObject");
    return ErrorOutOfMemory;
  }
  // The block is a local that the global's slot points to. From PrivateSetOnGlobal until the slot
  // is cleared below nothing may return early; a failed clone therefore only skips the script and
  // still passes through the whole teardown.
  Private block;
  PrivateInit(&block);
  block.input = nested->input;
  block.output = nested->output;
  block.scriptDirectory = nested->scriptDirectory;
  block.applicationRoot = nested->applicationRoot;
  block.record = nested;
  block.libraries = JavascriptNestedLibraries;

  ResultCode rc = ResultOk;
  JS::RootedValue value(cx);
  {
    JSAutoRealm realm(cx, global);
    PrivateSetOnGlobal(global, &block);
    JSObject* previous = JavascriptSetCurrentGlobal(cx, global);
    rc = JavascriptRequestClone(cx, outer, cx, global, nested->environment);
    if (Succeeded(rc)) rc = JavascriptResponseClone(cx, outer, cx, global);
    if (Succeeded(rc)) {
      rc = ResultOk;
      if (!JavascriptCacheExecute(cx, compiled, &value)) value.setUndefined();
    }
    if (block.duplex) StreamClose(block.duplex, 0);
    block.duplex = nullptr;
    // The clone must not reach the environment once it is freed; a pending
    // exception survives this.
    {
      JS::RootedValue pending(cx);
      bool had = JS_GetPendingException(cx, &pending);
      JS_ClearPendingException(cx);
      JavascriptRequestEnd(cx, global);
      if (had) JS_SetPendingException(cx, pending);
    }
    // nested is a local of ProcessNestedExecute, and a Server object made in this global was
    // registered with a pointer to it, so this comes before the record goes out of scope.
    JavascriptServerRecordEnd(nested);
    PrivateSetOnGlobal(global, nullptr);
    JavascriptSetCurrentGlobal(cx, previous);
  }
  result.set(value);
  return rc;
}

}  // namespace

ResultCode ProcessNestedExecute(void* user, const char16_t* target, const char16_t* environment, JSContext* cx,
                                bool separate, Vector** includeList, JS::MutableHandleValue result) {
  auto* record = static_cast<RequestRecord*>(user);
  result.setUndefined();
  if (!target || !*target || !cx) return ErrorInvalidArgument;
  if (StartsWithNoCase(target, "fastcgi://")) return ForwardFastCGI(record, target, environment, cx, separate);
  if (StartsWithNoCase(target, "http://")) return ForwardHttp(target, cx, separate);

  // The start script has no record: it is jailed against the host's own root and has no script
  // directory to be relative to.
  Moniker* root = record ? record->applicationRoot : gHostSettings.AppRoot;
  MonikerHolder script;
  ResultCode rc = MonikerJailString(target, -1, ProcessHeap(), root, record ? record->scriptDirectory : nullptr,
                                    &script.moniker);
  if (Failed(rc)) {
    LOG(LogError, rc, u"Error calling MonikerJailString");
    return rc;
  }
  MonikerHolder directory;
  // Either branch ends with script naming the file and directory its container. For a target
  // "shop" that is a directory, directory takes over that moniker and script becomes "shop"
  // composed with "index.esp"; for "shop/list.esp" directory is the parent.
  if (MonikerIsContainer(script.moniker) == ResultOk) {
    directory.moniker = script.moniker;
    script.moniker = nullptr;
    rc = MonikerComposeStringW(directory.moniker, u"index.esp", -1, &script.moniker);
    if (Failed(rc)) {
      LOG(LogError, rc, u"Error calling MonikerComposeStringW");
      return rc;
    }
  } else {
    rc = MonikerParent(script.moniker, &directory.moniker);
    if (Failed(rc)) {
      LOG(LogError, rc, u"Error calling MonikerParent");
      return rc;
    }
  }
  const char16_t* path = nullptr;
  rc = MonikerNativePathW(&path, script.moniker);
  if (Failed(rc)) return rc;
  IncludedFile identity{};
  // Without an include list the file is neither looked at nor remembered, so the same script can
  // run again and again. A file already on the list ends here, before the environment is cloned or
  // the cache asked.
  bool known = includeList && FileIdentity(path, &identity);
  if (known && AlreadyIncluded(*includeList, path, identity)) return ResultFalse;

  EnvironmentHolder env;
  rc = CgiEnvironmentClone(record ? record->environment : nullptr, environment, &env.environment);
  if (Failed(rc)) {
    LOG(LogError, rc, u"Error calling CgiEnvironmentClone");
    return rc;
  }
  JavascriptCache* cache = JavascriptCacheGetProcess();
  if (!cache) return ErrorUnexpected;
  JS::Stencil* compiled = nullptr;
  rc = JavascriptCacheGet(cache, script.moniker, &compiled);
  if (includeList) {
    // Listed also when it failed to compile: it is not tried again.
    ResultCode added = AddToList(includeList, path, identity);
    if (Failed(added)) {
      LOG(LogError, added, u"Error allocating include list");
      if (Succeeded(rc)) JavascriptCacheRelease(cache, compiled);
      return added;
    }
  }
  if (Failed(rc)) return rc;
  struct Release {
    JavascriptCache* cache;
    JS::Stencil* compiled;
    ~Release() { JavascriptCacheRelease(cache, compiled); }
  } release{cache, compiled};

  // A shallow view of the caller's record: the streams are borrowed and nothing here closes them.
  // The environment and script directory belong to the holders above, which outlive the run
  // because they are declared in this scope. Without a record the streams stay null.
  RequestRecord nested{};
  if (record) {
    nested.input = record->input;
    nested.output = record->output;
    nested.error = record->error;
    nested.extra = record->extra;
  }
  nested.environment = env.environment;
  nested.scriptDirectory = directory.moniker;
  nested.applicationRoot = root;
  if (!separate) return RunInclude(cx, &nested, compiled, result);
  return RunExecution(cx, &nested, compiled, result);
}
