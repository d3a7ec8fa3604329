/*
 * Creates the process's Application global, exposes it to script globals, and runs the start
 * script against a global of its own. JavascriptApplicationCreate needs a live engine context and
 * publishes its record last; JavascriptApplicationRegister then places that object on other
 * globals. ProcessOnStart reads the script's path from the environment and hands it to
 * ProcessStartScript, whose error reporter leaves an HTML document in the static start block. That
 * document passes to ProcessOnStart, which sends it as the answer to one accepted request and
 * still returns the failure.
 */
#include "host/jsapplication.h"

#include <jsfriendapi.h>
#include <js/CompilationAndEvaluation.h>
#include <js/Conversions.h>
#include <js/ErrorReport.h>
#include <js/Exception.h>
#include <js/GlobalObject.h>
#include <js/PropertySpec.h>
#include <js/SourceText.h>
#include <js/experimental/JSStencil.h>
#include <signal.h>
#include <unistd.h>

#include <string>

#include "base/environment.h"
#include "base/heap.h"
#include "base/log.h"
#include "base/moniker.h"
#include "base/streams/htmlescapestream.h"
#include "base/streams/memorystream.h"
#include "base/streams/streamformat.h"
#include "host/cgi/cgi.h"
#include "host/engine.h"
#include "host/hostsettings.h"
#include "host/jscache.h"
#include "host/jserror.h"
#include "host/jsutil.h"
#include "host/processrequest.h"

const char16_t ZorvoVersionText[] = u"Zorvo Version 2.6.0 (()) FF18.0.2";

// The root is held by pointer so that JavascriptApplicationDestroy can drop it at a chosen moment,
// rather than when static objects are destroyed.
struct JavascriptApplication {
  JS::PersistentRootedObject* global;
};

namespace {

JavascriptApplication* processApplication = nullptr;

// A global with no standard classes: Application only carries properties.
const JSClassOps kApplicationOps = {nullptr, nullptr, nullptr, nullptr, nullptr,
                                    nullptr, nullptr, nullptr, nullptr, JS_GlobalObjectTraceHook};
// The address of this class is what JsHostClassRegister records, so JS_ObjectIsNative answers 0
// for the Application object.
const JSClass kApplicationClass = {"ApplicationObject", JSCLASS_GLOBAL_FLAGS, &kApplicationOps};

// Reading ProcessName raises a script error, while assigning to it succeeds without effect.
bool Application_GetProcessName(JSContext* cx, unsigned argc, JS::Value* vp) {
  return JsFail(cx, ErrorNotImplemented, u"Error getting process name");
}

bool Application_SetProcessName(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  // The value is converted (a script sees its toString run) and dropped.
  if (args.length() > 0 && !JS::ToString(cx, args[0])) return false;
  args.rval().setUndefined();
  return true;
}

bool Application_Exit(JSContext* cx, unsigned argc, JS::Value* vp) {
  // Only a supervisor that really is our parent is told to stop: a -ppid
  // naming any other process must not let a script signal it.
  uint32_t supervisor = gHostSettings.ParentProcessId;
  if (supervisor != 0 && static_cast<pid_t>(supervisor) == getppid()) {
    if (kill(static_cast<pid_t>(supervisor), SIGTERM) != 0) {
      LOG(LogError, ErrorFailure, u"Error signalling the supervisor {0}", "d", static_cast<int>(supervisor));
    }
  } else if (supervisor != 0) {
    LOG(LogWarning, ErrorAccessDenied, u"Application.Exit: process {0} is not this worker's parent", "d",
        static_cast<int>(supervisor));
  }
  // Reached whether the signal was sent, failed or was refused: those outcomes are only logged,
  // and this result is returned to the engine in each case.
  return JavascriptStopScript(cx);
}

const JSFunctionSpec kApplicationFunctions[] = {JS_FN("Exit", Application_Exit, 0, JSPROP_PERMANENT), JS_FS_END};

// Walks the environment by index and defines one enumerable property per variable. An entry that
// cannot be read is skipped, but a property that cannot be defined ends the walk with false and
// leaves the exception to the caller.
bool DefineEnvironment(JSContext* cx, JS::HandleObject global) {
  for (size_t index = 0;; index++) {
    char16_t* upper = nullptr;
    char16_t* value = nullptr;
    ResultCode rc = EnvironmentGetNameAt(index, &upper);
    // Tested before the general failure check, because that check skips to the next index and this
    // is the loop's only successful way out.
    if (rc == ErrorNoMoreItems) return true;
    if (Failed(rc) || !upper) continue;
    rc = EnvironmentGetAt(index, nullptr, &value);
    if (Succeeded(rc)) {
      // A variable without a value becomes an empty string. The name and value strings are freed
      // here on success and failure alike.
      bool ok = JsDefineStringU16Name(cx, global, upper, value ? value : u"", JSPROP_ENUMERATE);
      MemoryFree(ProcessHeap(), 0, value);
      if (!ok) {
        MemoryFree(ProcessHeap(), 0, upper);
        return false;
      }
    }
    MemoryFree(ProcessHeap(), 0, upper);
  }
}

}  // namespace

ResultCode JavascriptApplicationCreate() {
  JSContext* cx = JavascriptEngineContext();
  // A second Application is refused while one is published; after JavascriptApplicationDestroy a
  // new one can be made.
  if (!cx || processApplication) return ErrorUnexpected;
  JsHostClassRegister(&kApplicationClass);
  JS::RootedObject global(cx, JavascriptEngineNewGlobal(cx, &kApplicationClass));
  if (!global) {
    JS_ClearPendingException(cx);
    return ErrorUnexpected;
  }
  // The definitions below must run inside the new global's realm, since the context may be in
  // another realm or in none.
  JSAutoRealm realm(cx, global);
  // A null result is not handled here but in the chain below, which tests version before using it.
  JS::RootedString version(cx, JS_AtomizeUCString(cx, ZorvoVersionText));
  if (!DefineEnvironment(cx, global) ||
      !JsDefineInt(cx, global, "ProcessId", static_cast<int32_t>(getpid()), JsPropReadOnlyPermanent) ||
      !JS_DefineProperty(cx, global, "ProcessName", Application_GetProcessName, Application_SetProcessName,
                         JSPROP_PERMANENT) ||
      !version || !JS_DefineProperty(cx, global, "ZorvoVersion", version, JsPropReadOnlyPermanent) ||
      !JS_DefineFunctions(cx, global, kApplicationFunctions)) {
    JS_ClearPendingException(cx);
    return ErrorUnexpected;
  }
  JavascriptApplication* application = new (std::nothrow) JavascriptApplication();
  if (!application) return ErrorOutOfMemory;
  // The local root ends with this function; the persistent one keeps the global alive across
  // collections between requests.
  application->global = new JS::PersistentRootedObject(cx, global);
  // Published only when complete, so an earlier failure leaves the process without an Application
  // and JavascriptApplicationGetProcess returns null.
  processApplication = application;
  return ResultOk;
}

JavascriptApplication* JavascriptApplicationGetProcess() { return processApplication; }

// Accepts null. Deleting the persistent root touches the engine's root lists, so this must run
// while the engine still exists.
ResultCode JavascriptApplicationDestroy(JavascriptApplication* application) {
  if (!application) return ResultOk;
  delete application->global;
  if (processApplication == application) processApplication = nullptr;
  delete application;
  return ResultOk;
}

ResultCode JavascriptApplicationRegister(JSContext* cx, JS::HandleObject global,
                                         JavascriptApplication* application) {
  // Without an application the property is still defined, with the value null, so scripts can name
  // Application without a reference error.
  JS::RootedValue value(cx, JS::NullValue());
  if (application && application->global) {
    JS::RootedObject obj(cx, application->global->get());
    // Makes the object usable from the context's current compartment. Within one compartment this
    // yields the object itself, so values stored on it need no wrapper.
    if (!JS_WrapObject(cx, &obj)) return ErrorUnexpected;
    if (obj) value.setObject(*obj);
  }
  if (!JS_DefineProperty(cx, global, "Application", value, JsPropReadOnlyPermanent)) return ErrorUnexpected;
  return ResultOk;
}

// ---- the start script -----------------------------------------------------

namespace {

// The process-wide block of the start-script global. It stays set on that
// global: functions the start script leaves on Application still find
// their libraries through it when a request calls them. It is never freed,
// so no engine value in it outlives the engine in a destructor.
Private& startBlock = *new Private();
// Owned here and borrowed by startBlock.scriptDirectory. It therefore outlives ProcessStartScript
// and is replaced only when another start script is run.
Moniker* startDirectory = nullptr;

// Called for errors during the start script's run. It logs the error, then builds a complete CGI
// answer, head and body, in memory. If building fails, the log entry is all that remains.
void StartScriptErrorReporter(JSContext* cx, const JavascriptErrorInfo& info) {
  if (info.warning) {
    JavascriptLogWarning(cx, info);
    return;
  }
  const JSErrorReport* report = info.report;
  std::string file = report && report->filename ? report->filename : "";
  std::string source =
      report && report->linebuf() ? JsUtf16ToUtf8(report->linebuf(), report->linebufLength()) : std::string();
  LogWrite(LogError, ResultOk, file.c_str(), report ? static_cast<int>(report->lineno) : 0, source.c_str(),
           u"Script Error {0}", "s", info.message ? info.message : "");

  Stream* document = nullptr;
  if (Failed(MemoryStreamCreate(ProcessHeap(), 1024, &document))) return;
  std::u16string wide = JsUtf8ToUtf16(info.message ? info.message : "", info.message ? strlen(info.message) : 0);
  std::u16string escaped;
  // The message can contain text from the script, so it is escaped before it goes into HTML. The
  // escaper works on UTF-16; the result is turned back into UTF-8 to match the charset in the
  // head.
  HtmlEscapeAppendW(&escaped, wide.data(), static_cast<ptrdiff_t>(wide.size()));
  std::string body = JsUtf16ToUtf8(escaped.data(), escaped.size());
  ResultCode rc = StreamFormat(document,
                               "Status: 500\r\nContent-Type: text/html; charset=utf-8\r\nConnection: "
                               "close\r\n\r\nJavascript Error On Startup: {0}",
                               "s", body.c_str());
  // Formatting leaves the position at the end of the stream. Without the seek, the later copy to
  // the client would start there and send nothing.
  if (Failed(rc) || Failed(StreamSeek(document, 0, StreamSeekBegin))) {
    StreamClose(document, 0);
    return;
  }
  // The last error wins: when a run reports several, the document of the earlier one is closed
  // here.
  if (startBlock.startupErrorDocument) StreamClose(startBlock.startupErrorDocument, 0);
  startBlock.startupErrorDocument = document;
}

}  // namespace

ResultCode ProcessStartScript(JavascriptCache* cache, const char16_t* path, Stream** errorDocument) {
  *errorDocument = nullptr;
  JSContext* cx = JavascriptEngineContext();
  if (!cx) return ErrorUnexpected;
  Moniker* script = nullptr;
  // The start script is the operator's own file: it is not jailed.
  ResultCode rc = MonikerFileCreateW(ProcessHeap(), path, -1, &script);
  if (Failed(rc)) {
    LOG(LogError, rc, u"Error calling MonikerFileCreateW");
    return rc;
  }
  const char16_t* nativePath = nullptr;
  MonikerNativePathW(&nativePath, script);
  std::u16string text;
  // The false keeps a first line that begins with '#', which the script cache drops when it reads
  // request scripts.
  rc = JavascriptReadScriptFile(nativePath, false, &text);
  if (Failed(rc)) {
    LOG(LogError, rc, u"Error calling FileStreamCreate with StartScript = {0}", "S", path);
    MonikerDestroy(script);
    return rc;
  }
  JS::RootedObject global(cx, JavascriptEngineNewGlobal(cx, &ScriptGlobalClass));
  if (!global) {
    JS_ClearPendingException(cx);
    MonikerDestroy(script);
    return ErrorUnexpected;
  }
  if (startDirectory) MonikerDestroy(startDirectory);
  startDirectory = nullptr;
  MonikerParent(script, &startDirectory);
  // The path comes from the moniker and is not freed separately, so it is copied before the
  // moniker is destroyed.
  std::string fileName = JsUtf16ToUtf8(nativePath, std::char_traits<char16_t>::length(nativePath));
  MonikerDestroy(script);

  JSAutoRealm realm(cx, global);
  PrivateInit(&startBlock);
  startBlock.scriptDirectory = startDirectory;
  startBlock.applicationRoot = gHostSettings.AppRoot;
  startBlock.libraries = JavascriptStartScriptLibraries;
  PrivateSetOnGlobal(global, &startBlock);

  JS::CompileOptions options(cx);
  options.setFileAndLine(fileName.c_str(), 1);
  JS::SourceText<char16_t> source;
  JS::RootedScript compiled(cx);
  // Borrowed means the engine does not take over the characters; text must stay alive and
  // unchanged until compilation is done.
  if (source.init(cx, text.data(), text.size(), JS::SourceOwnership::Borrowed))
    compiled = JS::Compile(cx, options, source);
  if (!compiled) {
    JavascriptErrorReporter previous = JavascriptSetErrorReporter(JavascriptLogWarning);
    // The compile error is logged, as every compile error is; no document.
    JS::ExceptionStack exnStack(cx);
    if (JS::StealPendingExceptionStack(cx, &exnStack)) {
      JS::ErrorReportBuilder builder(cx);
      // NoSideEffects builds the message without running script code, such as a toString on the
      // thrown value.
      if (builder.init(cx, exnStack, JS::ErrorReportBuilder::NoSideEffects))
        LOG(LogError, ErrorUnexpected, u"Start script does not compile: {0}", "s", builder.toStringResult().c_str());
    }
    JS_ClearPendingException(cx);
    JavascriptSetErrorReporter(previous);
    // errorDocument stays null here, so ProcessOnStart fails without accepting a request.
    return ErrorUnexpected;
  }

  // The reporter and current global are swapped for this run only and put back below. The reporter
  // must be in place before execution, because the error document is made there.
  JavascriptErrorReporter previousReporter = JavascriptSetErrorReporter(StartScriptErrorReporter);
  JSObject* previousGlobal = JavascriptSetCurrentGlobal(cx, global);
  JS::RootedValue result(cx);
  if (!JS_ExecuteScript(cx, compiled, &result)) JavascriptReportPendingException(cx);
  // Runs queued promise jobs, so that their reactions belong to the start script and finish while
  // its reporter is installed.
  js::RunJobs(cx);
  if (JS_IsExceptionPending(cx)) JavascriptReportPendingException(cx);
  JS_ClearPendingException(cx);
  JavascriptSetCurrentGlobal(cx, previousGlobal);
  JavascriptSetErrorReporter(previousReporter);
  // The block's error state served this run only.
  startBlock.lastException = JS::UndefinedValue();
  startBlock.stackTrace = JS::UndefinedValue();

  *errorDocument = startBlock.startupErrorDocument;
  // Ownership moves to the caller. Clearing the pointer keeps a later run's reporter from closing
  // a stream it no longer owns.
  startBlock.startupErrorDocument = nullptr;
  // The document decides the result: an execution failure is not returned directly but shows
  // through what the reporter left.
  return *errorDocument ? ErrorFailure : ResultOk;
}

ResultCode ProcessOnStart(JavascriptCache* cache) {
  char16_t* path = nullptr;
  ResultCode rc = EnvironmentGetVariable(u"ZORVO_STARTSCRIPT", &path);
  if (Failed(rc)) {
    LOG(LogError, rc, u"EnvironmentVar : ZORVO_STARTSCRIPT Failed");
    return rc;
  }
  // No start script is configured, which counts as success.
  if (rc == ResultFalse || !path) return ResultOk;
  Stream* document = nullptr;
  rc = ProcessStartScript(cache, path, &document);
  MemoryFree(ProcessHeap(), 0, path);
  if (Succeeded(rc)) return rc;
  LOG(LogError, rc, u"Error from ProcessStartScript");
  // Present only when the script ran and reported an error. A script that could not be read or
  // compiled leaves null, and no request is answered.
  if (document) {
    Stream* extra = nullptr;
    Stream* input = nullptr;
    Stream* output = nullptr;
    Stream* error = nullptr;
    CgiEnvironment* environment = nullptr;
    // One request is taken so that a client sees the start-up error. If accepting fails, the
    // document is simply closed, and rc keeps the script's failure.
    if (CgiAccept(&extra, &input, &output, &error, &environment) == ResultOk) {
      if (output) {
        StreamCopy(document, output, StreamCopyAll);
        // Pushes the copied answer out before the streams are closed.
        StreamFlush(output, 0);
      }
      for (Stream* s : {input, output, error, extra}) {
        if (s) StreamClose(s, 0);
      }
      CgiEnvironmentFree(environment);
    }
    StreamClose(document, 0);
  }
  // Still the script's failure code, even when the error page was delivered, so the caller knows
  // that the worker must end.
  return rc;
}
