#include "host/jscache.h"

#include <js/CompilationAndEvaluation.h>
#include <js/CompileOptions.h>
#include <js/ErrorReport.h>
#include <js/Exception.h>
#include <js/GCAPI.h>
#include <js/Object.h>
#include <js/SourceText.h>
#include <jsfriendapi.h>
#include <sys/stat.h>

#include <cstring>
#include <vector>

#include "base/codepage.h"
#include "base/environment.h"
#include "base/heap.h"
#include "base/log.h"
#include "base/moniker.h"
#include "base/strings.h"
#include "base/streams/filestream.h"
#include "host/engine.h"
#include "host/hostsettings.h"
#include "host/jserror.h"
#include "host/jsutil.h"
#include "host/processrequest.h"

namespace {

constexpr uint32_t CacheFlagOff = 1;
constexpr uint32_t kReadChunk = 8192;

// What makes a compiled script still valid: the same file (device, inode),
// unchanged to the nanosecond (modification and change times) and of the
// same size. The change time catches a file replaced by rename whose
// modification time was set back.
struct FileStamp {
  uint64_t device = 0;
  uint64_t inode = 0;
  timespec modified{};
  timespec changed{};
  uint64_t size = 0;

  bool operator==(const FileStamp& o) const {
    return device == o.device && inode == o.inode && modified.tv_sec == o.modified.tv_sec &&
           modified.tv_nsec == o.modified.tv_nsec && changed.tv_sec == o.changed.tv_sec &&
           changed.tv_nsec == o.changed.tv_nsec && size == o.size;
  }
};

bool StampFile(const std::string& path, FileStamp* stamp) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return false;
  stamp->device = st.st_dev;
  stamp->inode = st.st_ino;
  stamp->modified = st.st_mtim;
  stamp->changed = st.st_ctim;
  stamp->size = static_cast<uint64_t>(st.st_size);
  return true;
}

// The cache global: the realm scripts are compiled in. Stencils belong to
// no realm, so this global only gives the compiler a place to stand.
const JSClass kCacheGlobalClass = {"Zorvo", JSCLASS_GLOBAL_FLAGS, &JS::DefaultGlobalClassOps};

}  // namespace

struct JavascriptCacheItem {
  std::u16string path;
  RefPtr<JS::Stencil> compiled;
  FileStamp stamp;
};

// An application handler set by another global (the start script), compiled
// again from its own text for the realm of the request that calls it. A
// null stencil records a function that cannot be re-made from its text.
struct JavascriptCacheHandler {
  std::u16string text;
  std::string file;
  unsigned line;
  RefPtr<JS::Stencil> compiled;
};

struct JavascriptCache {
  std::vector<JavascriptCacheItem*> entries;
  std::vector<JavascriptCacheHandler> handlers;
  JSContext* context;
  JS::PersistentRootedObject* global;
  uint32_t flags;
  bool strict;
  JavascriptCacheStats stats;
};

namespace {

JavascriptCache* processCache = nullptr;

JSObject* NewCacheGlobal(JSContext* cx, JavascriptCache* cache) {
  JS::RootedObject global(cx, JavascriptEngineNewGlobal(cx, &kCacheGlobalClass));
  if (!global) return nullptr;
  JS::SetReservedSlot(global, 0, JS::PrivateValue(cache));
  return global;
}

void DropItem(JavascriptCache* cache, size_t index) {
  delete cache->entries[index];
  cache->entries.erase(cache->entries.begin() + static_cast<std::ptrdiff_t>(index));
}

void DropAll(JavascriptCache* cache) {
  for (JavascriptCacheItem* item : cache->entries) delete item;
  cache->entries.clear();
  cache->handlers.clear();
}

// Handlers are few (usually the two of the start script); a worker that
// keeps making new ones only keeps the newest.
constexpr size_t kHandlerLimit = 32;

// Both compilation and instantiation use these, so they always agree.
void SetScriptOptions(JS::CompileOptions* options, const char* fileName) {
  options->setFileAndLine(fileName, 1);
  options->setNoScriptRval(false);
}

// Logs the compile error the engine left pending and clears it.
void LogCompileError(JSContext* cx) {
  JS::ExceptionStack exnStack(cx);
  if (!JS::StealPendingExceptionStack(cx, &exnStack)) {
    LOG(LogError, ResultOk, u"Script Compilation Error {0}, line: {1}, file: {2}, lineno.: {3}", "s;s;s;d",
        "out of memory", "", "", 0);
    return;
  }
  JS::ErrorReportBuilder builder(cx);
  if (!builder.init(cx, exnStack, JS::ErrorReportBuilder::NoSideEffects)) {
    JS_ClearPendingException(cx);
    return;
  }
  JSErrorReport* report = builder.report();
  std::string source =
      report->linebuf() ? JsUtf16ToUtf8(report->linebuf(), report->linebufLength()) : std::string();
  bool warning = report->isWarning();
  LOG(warning ? LogWarning : LogError, ResultOk,
      warning ? u"Script Compilation Warning {0}, line: {1}, file: {2}, lineno.: {3}"
              : u"Script Compilation Error {0}, line: {1}, file: {2}, lineno.: {3}",
      "s;s;s;d", builder.toStringResult().c_str(), source.c_str(), report->filename ? report->filename : "",
      static_cast<int>(report->lineno));
}

bool IsValidUtf8(const std::string& bytes) {
  size_t i = 0;
  while (i < bytes.size()) {
    uint32_t c;
    size_t used = Utf8DecodeOne(bytes.data() + i, bytes.size() - i, &c);
    if (used == 0) return false;
    i += used;
  }
  return true;
}

// Drops the text of a first line that begins with '#' (a "#!" line), and
// the CRs after it; its LF stays so line numbers are those of the file.
void DropHashLine(std::u16string* text) {
  if (text->empty() || (*text)[0] != u'#') return;
  size_t end = 0;
  while (end < text->size() && (*text)[end] != u'\r' && (*text)[end] != u'\n') end++;
  while (end < text->size() && (*text)[end] == u'\r') end++;
  text->erase(0, end);
}

}  // namespace

ResultCode JavascriptReadScriptFile(const char16_t* nativePath, bool dropHashLine, std::u16string* text) {
  text->clear();
  StreamHolder file;
  ResultCode rc = FileStreamCreateFromPathW(ProcessHeap(), nativePath, FileAccessRead, FileOpenExisting, file.out());
  if (Failed(rc)) return rc;
  char* name = nullptr;
  rc = CodePageScanPlainText(ProcessHeap(), file.get(), &name);
  if (Failed(rc)) {
    LOG(LogError, rc, u"Error codepagescanplainttext failed");
    return rc;
  }
  std::string encoding(name);
  MemoryFree(ProcessHeap(), 0, name);

  std::string bytes;
  char chunk[kReadChunk];
  for (;;) {
    uint32_t got = 0;
    rc = StreamRead(file.get(), chunk, kReadChunk, &got);
    if (Failed(rc)) {
      LOG(LogError, rc, u"Error loading script {0}", "S", nativePath);
      return rc;
    }
    bytes.append(chunk, got);
    if (rc == ResultFalse || got == 0) break;
  }
  // Without a byte-order mark the detector names the locale code page. A
  // file that is not valid in a UTF-8 locale is read as ISO-8859-1, so no
  // character of the script is dropped.
  if ((encoding == "UTF-8" || encoding == "utf-8") && !IsValidUtf8(bytes)) encoding = "ISO-8859-1";

  char16_t* wide = nullptr;
  size_t count = 0;
  rc = CodePageDecodeText(ProcessHeap(), encoding.c_str(), bytes.data(), bytes.size(), &wide, &count);
  if (Failed(rc)) {
    LOG(LogError, rc, u"Error textconvertstreamcreate failed");
    return rc;
  }
  text->assign(wide, count);
  MemoryFree(ProcessHeap(), 0, wide);
  if (dropHashLine) DropHashLine(text);
  return ResultOk;
}

ResultCode JavascriptCacheCreate() {
  JSContext* cx = JavascriptEngineContext();
  if (!cx || processCache) return ErrorUnexpected;
  JavascriptCache* cache = new (std::nothrow) JavascriptCache();
  if (!cache) return ErrorOutOfMemory;
  cache->context = cx;
  // Kept for the record: the engine has no "extra warnings" mode to give it.
  cache->strict = gHostSettings.StrictMode;
  char16_t* setting = nullptr;
  if (EnvironmentGetVariable(u"ZORVO_SCRIPTCACHE", &setting) == ResultOk && setting) {
    if (StringCompareW(setting, -1, u"off", -1, StringCompareNoCase) == 0 ||
        StringCompareW(setting, -1, u"0", -1, StringCompareNoCase) == 0)
      cache->flags |= CacheFlagOff;
    MemoryFree(ProcessHeap(), 0, setting);
  }
  JSObject* global = NewCacheGlobal(cx, cache);
  if (!global) {
    JS_ClearPendingException(cx);
    delete cache;
    return ErrorUnexpected;
  }
  cache->global = new JS::PersistentRootedObject(cx, global);
  processCache = cache;
  return ResultOk;
}

JavascriptCache* JavascriptCacheGetProcess() { return processCache; }

ResultCode JavascriptCacheGetPath(JavascriptCache* cache, const char16_t* nativePath, JS::Stencil** compiled) {
  *compiled = nullptr;
  if (!cache || !nativePath) return ErrorInvalidArgument;
  std::u16string path(nativePath);
  std::string native = JsUtf16ToUtf8(path.data(), path.size());

  for (size_t i = 0; i < cache->entries.size(); i++) {
    JavascriptCacheItem* item = cache->entries[i];
    if (item->path != path) continue;
    FileStamp now;
    if (StampFile(native, &now) && now == item->stamp) {
      cache->stats.hits++;
      *compiled = item->compiled;
      return ResultOk;
    }
    // Stale: gone before the new compile, so a failure leaves no item.
    DropItem(cache, i);
    break;
  }

  // The stamp is taken before reading: an edit during the read makes the
  // next request compile again rather than keep a half-old script.
  FileStamp stamp;
  bool stamped = StampFile(native, &stamp);
  std::u16string text;
  ResultCode rc = JavascriptReadScriptFile(nativePath, true, &text);
  if (Failed(rc)) {
    LOG(LogError, rc, u"Error script requested could not be opened {0}", "S", nativePath);
    return rc;
  }

  JSContext* cx = cache->context;
  JS::RootedObject global(cx, cache->global->get());
  JSAutoRealm realm(cx, global);
  JS::CompileOptions options(cx);
  SetScriptOptions(&options, native.c_str());
  JS::SourceText<char16_t> source;
  if (!source.init(cx, text.data(), text.size(), JS::SourceOwnership::Borrowed)) {
    JS_ClearPendingException(cx);
    return ErrorOutOfMemory;
  }
  RefPtr<JS::Stencil> stencil = JS::CompileGlobalScriptToStencil(cx, options, source);
  if (!stencil) {
    LogCompileError(cx);
    return ErrorUnexpected;
  }
  cache->stats.compiles++;
  JavascriptCacheItem* item = new (std::nothrow) JavascriptCacheItem();
  if (!item) {
    LOG(LogError, ErrorOutOfMemory, u"Error allocating memory for cache item");
    return ErrorOutOfMemory;
  }
  item->path = std::move(path);
  item->compiled = stencil;
  // An unstampable file never matches, so it is compiled every time.
  if (stamped) item->stamp = stamp;
  else item->stamp.inode = item->stamp.device = ~0ull;
  cache->entries.push_back(item);
  *compiled = item->compiled;
  return ResultOk;
}

ResultCode JavascriptCacheGet(JavascriptCache* cache, const Moniker* script, JS::Stencil** compiled) {
  *compiled = nullptr;
  const char16_t* path = nullptr;
  ResultCode rc = MonikerNativePathW(&path, script);
  if (Failed(rc)) {
    LOG(LogError, rc, u"Error calling MonikerNativePathW");
    return rc;
  }
  return JavascriptCacheGetPath(cache, path, compiled);
}

ResultCode JavascriptCacheRelease(JavascriptCache* cache, JS::Stencil* compiled) {
  if (!cache || !(cache->flags & CacheFlagOff)) return ResultOk;
  for (size_t i = 0; i < cache->entries.size(); i++) {
    if (cache->entries[i]->compiled.get() == compiled) {
      DropItem(cache, i);
      break;
    }
  }
  return ResultOk;
}

void JavascriptCacheFlush(JavascriptCache* cache) {
  if (!cache) return;
  JSContext* cx = cache->context;
  DropAll(cache);
  JSObject* global = NewCacheGlobal(cx, cache);
  if (global) {
    // The old cache global goes with the next collection.
    *cache->global = global;
  } else {
    JS_ClearPendingException(cx);
  }
  cache->stats.flushes++;
}

ResultCode JavascriptCacheDestroy(JavascriptCache* cache) {
  if (!cache) return ResultOk;
  DropAll(cache);
  delete cache->global;
  JS_GC(cache->context);
  if (processCache == cache) processCache = nullptr;
  delete cache;
  return ResultOk;
}

ResultCode JavascriptCreateContext(JavascriptCache* cache, const JSClass* globalClass, JSContext** context,
                                   JS::MutableHandleObject global) {
  JSContext* cx = cache ? cache->context : JavascriptEngineContext();
  if (context) *context = cx;
  if (!cx) return ErrorUnexpected;
  JavascriptSetErrorReporter(ProcessErrorReporter);
  global.set(JavascriptEngineNewGlobal(cx, globalClass));
  if (!global) {
    JS_ClearPendingException(cx);
    return ErrorOutOfMemory;
  }
  return ResultOk;
}

bool JavascriptCacheExecute(JSContext* cx, JS::Stencil* compiled, JS::MutableHandleValue result) {
  // No script: the failure the caller raised stays pending.
  if (!compiled) return false;
  JS::CompileOptions options(cx);
  SetScriptOptions(&options, nullptr);
  JS::InstantiateOptions instantiate(options);
  // No debugger is ever attached to a worker. Announcing each new script to
  // the debugger machinery all the same sets up the array class in the
  // request's fresh realm, a large part of the cost of a small request.
  instantiate.hideScriptFromDebugger = true;
  JS::RootedScript script(cx, JS::InstantiateGlobalStencil(cx, instantiate, compiled));
  if (!script) return false;
  return JS_ExecuteScript(cx, script, result);
}

ResultCode JavascriptCacheHandlerForRealm(JavascriptCache* cache, JSContext* cx, JS::HandleObject handler,
                                          JS::MutableHandleValue callee) {
  callee.setUndefined();
  if (!cache || !handler || !JS_ObjectIsFunction(handler)) return ResultFalse;
  JS::RootedFunction fun(cx, JS_GetObjectFunction(handler));
  // Natives and bound functions have no text of their own to compile.
  if (!fun || JS_IsFunctionBound(fun)) return ResultFalse;
  JS::RootedScript script(cx, JS_GetFunctionScript(cx, fun));
  if (!script) {
    JS_ClearPendingException(cx);
    return ResultFalse;
  }
  JS::RootedString source(cx, JS_DecompileFunction(cx, fun));
  std::u16string text;
  if (!source || !JsStringToU16(cx, source, &text)) {
    JS_ClearPendingException(cx);
    return ErrorOutOfMemory;
  }
  const char* fileName = JS_GetScriptFilename(script);
  std::string file = fileName ? fileName : "";
  unsigned line = JS_GetScriptBaseLineNumber(cx, script);

  JavascriptCacheHandler* found = nullptr;
  for (JavascriptCacheHandler& h : cache->handlers) {
    if (h.line == line && h.file == file && h.text == text) {
      found = &h;
      break;
    }
  }
  if (!found) {
    JavascriptCacheHandler made{text, file, line, nullptr};
    // As an expression, so that the script's value is the function.
    std::u16string expression = u"(" + text + u"\n)";
    JS::CompileOptions options(cx);
    SetScriptOptions(&options, file.c_str());
    options.setFileAndLine(file.c_str(), line);
    JS::SourceText<char16_t> sourceText;
    if (!sourceText.init(cx, expression.data(), expression.size(), JS::SourceOwnership::Borrowed)) {
      JS_ClearPendingException(cx);
      return ErrorOutOfMemory;
    }
    made.compiled = JS::CompileGlobalScriptToStencil(cx, options, sourceText);
    // Text that is no expression (a method written in shorthand) is kept
    // as such: the handler is then called as it is.
    JS_ClearPendingException(cx);
    if (cache->handlers.size() >= kHandlerLimit) cache->handlers.erase(cache->handlers.begin());
    cache->handlers.push_back(std::move(made));
    found = &cache->handlers.back();
  }
  if (!found->compiled) return ResultFalse;
  if (!JavascriptCacheExecute(cx, found->compiled, callee) || !callee.isObject() ||
      !JS_ObjectIsFunction(&callee.toObject())) {
    JS_ClearPendingException(cx);
    callee.setUndefined();
    return ErrorUnexpected;
  }
  return ResultOk;
}

void JavascriptCacheGetStats(JavascriptCache* cache, JavascriptCacheStats* stats) {
  *stats = cache ? cache->stats : JavascriptCacheStats{};
  stats->entries = cache ? static_cast<uint32_t>(cache->entries.size()) : 0;
}
