#include "host/jserror.h"

#include <js/ErrorReport.h>
#include <js/friend/ErrorMessages.h>
#include <js/Exception.h>
#include <js/SavedFrameAPI.h>
#include <js/Stack.h>
#include <js/Realm.h>
#include <js/Wrapper.h>
#include <jsfriendapi.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

#include "base/format.h"
#include "base/log.h"
#include "base/timeoutflag.h"
#include "base/streams/htmlescapestream.h"
#include "host/hostsettings.h"
#include "host/jscache.h"
#include "host/jsresponse.h"
#include "host/jsutil.h"
#include "host/processrequest.h"

// ---- raising errors -------------------------------------------------------

namespace {

// Every error a native raises is a plain Error whose message is its one
// argument.
const JSErrorFormatString kErrorFormat = {"ZorvoError", "{0}", 1, JSEXN_ERR};

const JSErrorFormatString* JavascriptErrorFormat(void*, const unsigned) { return &kErrorFormat; }

constexpr size_t kMessageCapacity = 1024;

JavascriptErrorReporter currentReporter = ProcessErrorReporter;

bool DefineFrameProperty(JSContext* cx, JS::HandleObject frame, const char* name, JS::HandleValue value) {
  return JS_DefineProperty(cx, frame, name, value, JsPropEnumReadOnlyPermanent);
}

// One element of a stack trace array, or null.
JSObject* FrameInfoObject(JSContext* cx, JS::HandleObject savedFrame) {
  JS::RootedObject info(cx, JS_NewPlainObject(cx));
  if (!info) return nullptr;
  JS::RootedString str(cx);
  JS::RootedValue value(cx);
  if (JS::GetSavedFrameFunctionDisplayName(cx, nullptr, savedFrame, &str, JS::SavedFrameSelfHosted::Exclude) ==
          JS::SavedFrameResult::Ok &&
      str) {
    value.setString(str);
    if (!DefineFrameProperty(cx, info, "FunctionName", value)) return nullptr;
  }
  if (JS::GetSavedFrameSource(cx, nullptr, savedFrame, &str, JS::SavedFrameSelfHosted::Exclude) ==
          JS::SavedFrameResult::Ok &&
      str && JS_GetStringLength(str) > 0) {
    value.setString(str);
    if (!DefineFrameProperty(cx, info, "ScriptFileName", value)) return nullptr;
  }
  uint32_t line = 0;
  if (JS::GetSavedFrameLine(cx, nullptr, savedFrame, &line, JS::SavedFrameSelfHosted::Exclude) ==
      JS::SavedFrameResult::Ok) {
    value.setNumber(line);
    if (!DefineFrameProperty(cx, info, "LineNumber", value)) return nullptr;
  }
  return info;
}

std::string Narrow(const char16_t* text, size_t length) { return JsUtf16ToUtf8(text, length); }

}  // namespace

bool JavascriptStackTraceFromFrames(JSContext* cx, JS::HandleObject savedFrame, JS::MutableHandleObject array) {
  // The saved-frame chain runs from the innermost frame outwards; the array
  // puts the outermost frame first.
  JS::RootedObjectVector frames(cx);
  JS::RootedObject frame(cx, savedFrame);
  while (frame) {
    if (!frames.append(frame)) return false;
    JS::RootedObject parent(cx);
    if (JS::GetSavedFrameParent(cx, nullptr, frame, &parent, JS::SavedFrameSelfHosted::Exclude) !=
        JS::SavedFrameResult::Ok) {
      break;
    }
    frame = parent;
  }
  array.set(JS::NewArrayObject(cx, 0));
  if (!array) return false;
  uint32_t index = 0;
  for (size_t i = frames.length(); i-- > 0;) {
    JS::RootedObject info(cx, FrameInfoObject(cx, frames[i]));
    if (!info) {
      JS_ClearPendingException(cx);
      LOG(LogError, ErrorOutOfMemory, u"Error allocating frame info object in backtrace");
      continue;
    }
    if (!JS_DefineElement(cx, array, index++, info, JSPROP_ENUMERATE)) return false;
  }
  return true;
}

bool JavascriptStackTraceCurrent(JSContext* cx, JS::MutableHandleObject array) {
  JS::RootedObject stack(cx);
  if (!JS::CaptureCurrentStack(cx, &stack)) return false;
  return JavascriptStackTraceFromFrames(cx, stack, array);
}

void JavascriptReportErrorV(JSContext* cx, ResultCode code, const char16_t* message, const char* typeList,
                            va_list args) {
  char16_t text[kMessageCapacity];
  text[0] = 0;
  // A cut message is still worth raising.
  StringFormatVW(message, text, kMessageCapacity, typeList ? typeList : "", args);

  Private* block = JavascriptCurrentPrivate(cx);
  bool stored = false;
  if (block) {
    JS::RootedObject trace(cx);
    if (JavascriptStackTraceCurrent(cx, &trace)) {
      block->lastErrorCode = code;
      block->stackTrace = JS::ObjectValue(*trace);
      stored = true;
    } else {
      JS_ClearPendingException(cx);
      LOG(LogError, ErrorOutOfMemory, u"Error creating StackTrace object");
    }
  }
  JS_ReportErrorNumberUC(cx, JavascriptErrorFormat, nullptr, JavascriptErrorNumber, text);
  // Remember which exception carries this code, so that recording the
  // exception when it leaves the script keeps the code and trace.
  JS::RootedValue exception(cx);
  if (stored && JS_GetPendingException(cx, &exception)) block->lastException = exception;
}

void JavascriptReportError(JSContext* cx, ResultCode code, const char16_t* message, const char* typeList, ...) {
  va_list args;
  va_start(args, typeList);
  JavascriptReportErrorV(cx, code, message, typeList, args);
  va_end(args);
}

JavascriptErrorReporter JavascriptGetErrorReporter() { return currentReporter; }

JavascriptErrorReporter JavascriptSetErrorReporter(JavascriptErrorReporter reporter) {
  JavascriptErrorReporter previous = currentReporter;
  currentReporter = reporter ? reporter : ProcessErrorReporter;
  return previous;
}

// ---- recording and reporting uncaught exceptions -------------------------

void ProcessThrownException(JSContext* cx) {
  if (!JS_IsExceptionPending(cx) || JS_IsThrowingOutOfMemory(cx)) return;
  Private* block = JavascriptCurrentPrivate(cx);
  if (!block) return;
  JS::ExceptionStack exnStack(cx);
  if (!JS::GetPendingExceptionStack(cx, &exnStack)) return;
  if (exnStack.exception() == block->lastException.get()) return;

  JS::RootedObject stack(cx, exnStack.stack());
  if (!stack && exnStack.exception().isObject()) {
    JS::RootedObject error(cx, &exnStack.exception().toObject());
    stack = JS::ExceptionStackOrNull(error);
  }
  JS::RootedObject trace(cx);
  if (!JavascriptStackTraceFromFrames(cx, stack, &trace)) {
    // Building the trace must not replace the script's own exception.
    JS::SetPendingExceptionStack(cx, exnStack);
    LOG(LogError, ErrorOutOfMemory, u"Error allocating stack trace array in thrown exception handler {0}", "s",
        "");
    return;
  }
  block->lastErrorCode = ErrorFailure;
  block->lastException = exnStack.exception();
  block->stackTrace = JS::ObjectValue(*trace);
}

namespace {

// Reports made by the host itself, for errors that come without one. They
// live for the process: the engine does not export what destroys them.
JSErrorReport* FixedReport(const char* message) {
  JSErrorReport* report = new JSErrorReport();
  report->initBorrowedMessage(message);
  return report;
}

JSErrorReport* OutOfMemoryReport() {
  static JSErrorReport* report = FixedReport("out of memory");
  return report;
}

JSErrorReport* UnknownReport() {
  static JSErrorReport* report = FixedReport("uncaught exception: unknown (can't convert to string)");
  return report;
}

}  // namespace

namespace {
bool ranOutOfMemory = false;

// Where the script stood when memory ran out: the report made for it names
// that place, as a report of any other error does.
char oomFile[512];
unsigned oomLine = 0;
bool oomPlaceKnown = false;

JSErrorReport* PlacedOutOfMemoryReport() {
  JSErrorReport* report = OutOfMemoryReport();
  report->filename = oomPlaceKnown ? oomFile : nullptr;
  report->lineno = oomPlaceKnown ? oomLine : 0;
  oomPlaceKnown = false;
  return report;
}

void ReportOutOfMemoryNow(JSContext* cx) {
  ranOutOfMemory = true;
  // Nothing that allocates is attempted for an out-of-memory error.
  JS_ClearPendingException(cx);
  JS::RootedValue none(cx);
  JavascriptErrorInfo info{"out of memory", PlacedOutOfMemoryReport(), none, false, true};
  currentReporter(cx, info);
}

}  // namespace

void JavascriptNoteOutOfMemoryPlace(JSContext* cx) {
  // Only the innermost scripted frame is looked at; nothing is allocated.
  JS::AutoFilename file;
  unsigned line = 0;
  oomPlaceKnown = false;
  if (!JS::DescribeScriptedCaller(cx, &file, &line)) return;
  snprintf(oomFile, sizeof oomFile, "%s", file.get() ? file.get() : "");
  oomLine = line;
  oomPlaceKnown = true;
}

void JavascriptReportOutOfMemory(JSContext* cx) {
  JavascriptNoteOutOfMemoryPlace(cx);
  ReportOutOfMemoryNow(cx);
}

bool JavascriptRanOutOfMemory() { return ranOutOfMemory; }

bool JavascriptTakeOutOfMemory() {
  bool was = ranOutOfMemory;
  ranOutOfMemory = false;
  return was;
}

void JavascriptReportPendingException(JSContext* cx) {
  if (!JS_IsExceptionPending(cx)) return;
  if (JS_IsThrowingOutOfMemory(cx)) {
    ReportOutOfMemoryNow(cx);
    return;
  }
  ProcessThrownException(cx);
  JS::ExceptionStack exnStack(cx);
  if (!JS::StealPendingExceptionStack(cx, &exnStack)) return;
  JS::ErrorReportBuilder builder(cx);
  JS::RootedValue exception(cx, exnStack.exception());
  if (!builder.init(cx, exnStack, JS::ErrorReportBuilder::WithSideEffects)) {
    bool oom = JS_IsThrowingOutOfMemory(cx);
    JS_ClearPendingException(cx);
    JSErrorReport* report = oom ? OutOfMemoryReport() : UnknownReport();
    JavascriptErrorInfo info{report->message().c_str(), report, exception, false, oom};
    currentReporter(cx, info);
    return;
  }
  JavascriptErrorInfo info{builder.toStringResult().c_str(), builder.report(), exception,
                           builder.report()->isWarning(), false};
  currentReporter(cx, info);
  JS_ClearPendingException(cx);
}

namespace {

// The file, line and source-line fields of a log line about a report.
struct ReportPlace {
  std::string file;
  int line;
  std::string source;
  explicit ReportPlace(const JSErrorReport* report)
      : file(report && report->filename ? report->filename : ""),
        line(report ? static_cast<int>(report->lineno) : 0),
        source(report && report->linebuf() ? Narrow(report->linebuf(), report->linebufLength()) : "") {}
};

// The message a handler sees: an Error's own message, the engine's text for
// a thrown primitive, else the rendered message.
bool HandlerMessage(JSContext* cx, const JavascriptErrorInfo& info, JS::MutableHandleValue message) {
  if (info.exception.isObject()) {
    JS::RootedObject error(cx, &info.exception.toObject());
    JS::RootedValue value(cx);
    if (JS_GetProperty(cx, error, "message", &value) && value.isString()) {
      message.set(value);
      return true;
    }
    JS_ClearPendingException(cx);
  }
  const char* text = info.report && info.report->message() ? info.report->message().c_str() : info.message;
  JSString* str = JsNewStringUtf8(cx, text ? text : "");
  if (!str) return false;
  message.setString(str);
  return true;
}

bool ErrorInformationObject(JSContext* cx, const JavascriptErrorInfo& info, Private* block,
                            JS::MutableHandleObject result) {
  JS::RootedObject obj(cx, JS_NewPlainObject(cx));
  if (!obj) return false;
  const JSErrorReport* report = info.report;
  JS::RootedValue value(cx);
  JSString* str = JsNewStringUtf8(cx, report && report->filename ? report->filename : "<unknown>");
  if (!str) return false;
  value.setString(str);
  if (!JS_DefineProperty(cx, obj, "ScriptFileName", value, JSPROP_ENUMERATE)) return false;
  value.setNumber(report ? report->lineno : 0u);
  if (!JS_DefineProperty(cx, obj, "LineNumber", value, JSPROP_ENUMERATE)) return false;
  if (!HandlerMessage(cx, info, &value) || !JS_DefineProperty(cx, obj, "Message", value, JSPROP_ENUMERATE))
    return false;
  value.setInt32(block->lastErrorCode);
  if (!JS_DefineProperty(cx, obj, "ErrorNumber", value, JSPROP_ENUMERATE)) return false;
  value = block->stackTrace;
  if (!JS_DefineProperty(cx, obj, "StackTrace", value, JSPROP_ENUMERATE)) return false;
  // Function: the innermost frame's function name, when it has one.
  value.setString(JsNewStringUtf8(cx, "<unknown>"));
  if (block->stackTrace.get().isObject()) {
    JS::RootedObject trace(cx, &block->stackTrace.get().toObject());
    uint32_t length = 0;
    JS::RootedValue last(cx);
    if (JS::GetArrayLength(cx, trace, &length) && length > 0 && JS_GetElement(cx, trace, length - 1, &last) &&
        last.isObject()) {
      JS::RootedObject frame(cx, &last.toObject());
      JS::RootedValue name(cx);
      if (JS_GetProperty(cx, frame, "FunctionName", &name) && name.isString()) value = name;
    }
  }
  if (!JS_DefineProperty(cx, obj, "Function", value, JSPROP_ENUMERATE)) return false;
  result.set(obj);
  return true;
}

// Calls the application's handler for this error. False when there is none
// to call (or it could not be called): the caller answers with the 500.
bool CallApplicationHandler(JSContext* cx, JS::HandleObject global, Private* block,
                            const JavascriptErrorInfo& info) {
  JS::RootedValue application(cx);
  if (!JS_GetProperty(cx, global, "Application", &application) || !application.isObject()) {
    JS_ClearPendingException(cx);
    return false;
  }
  JS::RootedObject app(cx, &application.toObject());
  bool missing = block->lastErrorCode == ErrorFileNotFound || block->lastErrorCode == ErrorPathNotFound;
  JS::RootedValue handler(cx);
  if (!JS_GetProperty(cx, app, missing ? "ResourceNotFoundHandler" : "ExceptionHandler", &handler)) {
    JS_ClearPendingException(cx);
    return false;
  }
  if (!handler.isObject()) return false;
  JSObject* unwrapped = js::CheckedUnwrapStatic(&handler.toObject());
  if (!unwrapped || !JS_ObjectIsFunction(unwrapped)) return false;

  block->inHandler = -1;
  JS::RootedObject infoObject(cx);
  if (!ErrorInformationObject(cx, info, block, &infoObject)) {
    JS_ClearPendingException(cx);
    return false;
  }
  // A handler of another global (set by the start script) runs as a
  // function of the request's own global, so that Response, Request and
  // the request's names are the ones it sees.
  JS::RootedValue callee(cx, handler);
  JS::RootedObject function(cx, unwrapped);
  if (js::GetNonCCWObjectRealm(function) != JS::GetObjectRealmOrNull(global)) {
    ResultCode rc = JavascriptCacheHandlerForRealm(JavascriptCacheGetProcess(), cx, function, &callee);
    if (Failed(rc)) {
      LOG(LogError, rc, u"Error cloning the application handler onto the request global");
      return false;
    }
    if (rc == ResultFalse) callee = handler;
  }
  JS::RootedValueArray<1> args(cx);
  args[0].setObject(*infoObject);
  JS::RootedValue ignored(cx);
  if (!JS_CallFunctionValue(cx, global, callee, args, &ignored)) {
    // An error of the handler itself comes back here with the flag set and
    // becomes the 500 answer; a handler stopped without an exception (time
    // limit, Exit) just ends.
    JavascriptReportPendingException(cx);
  }
  return true;
}

}  // namespace

void JavascriptLogWarning(JSContext* cx, const JavascriptErrorInfo& info) {
  ReportPlace place(info.report);
  LogWrite(LogWarning, ResultOk, place.file.c_str(), place.line, place.source.c_str(), u"Script Warning {0}", "s",
           info.message ? info.message : "");
}

void JavascriptWarningReporter(JSContext* cx, JSErrorReport* report) {
  // The engine's note that an interrupt stopped the script: the time-out
  // has been reported already, as the error it is.
  if (report->errorNumber == JSMSG_TERMINATED) return;
  JS::RootedValue none(cx);
  JavascriptErrorInfo info{report->message() ? report->message().c_str() : "", report, none, true, false};
  currentReporter(cx, info);
}

void ProcessErrorReporter(JSContext* cx, const JavascriptErrorInfo& info) {
  if (info.warning) {
    JavascriptLogWarning(cx, info);
    return;
  }
  ReportPlace place(info.report);
  LogWrite(LogError, ErrorFailure, place.file.c_str(), place.line, place.source.c_str(), u"{0}", "s",
           info.message ? info.message : "");

  JS::RootedObject global(cx, JavascriptCurrentGlobal());
  if (!global) return;
  Private* block = PrivateFromGlobal(global);
  // Out of memory: no handler is run (it would need the memory that is
  // gone), but the client still learns that the request failed.
  if (!info.outOfMemory && block && !block->inHandler) {
    if (CallApplicationHandler(cx, global, block, info)) return;
  }
  const char* text = info.report && info.report->message() ? info.report->message().c_str() : info.message;
  std::u16string message = JsUtf8ToUtf16(text ? text : "", text ? std::char_traits<char>::length(text) : 0);
  // Script and engine text must not become markup in the 500 body.
  std::u16string body;
  if (gHostSettings.ConsoleMode || Failed(HtmlEscapeAppendW(&body, message.data(), message.size())))
    body = message;
  JavascriptResponseError(cx, global, body.c_str());
}

// ---- time-out -------------------------------------------------------------

namespace {

// The watchdog: one thread for the life of the engine, armed and disarmed
// under its mutex. The flag is set only under the mutex while armed, and
// disarming clears it under the mutex, so a watchdog that fires while the
// main thread disarms leaves no flag behind for the next script.
struct Watchdog {
  std::mutex mutex;
  std::condition_variable wake;
  std::thread thread;
  bool started = false;
  bool quit = false;
  bool armed = false;
  bool fired = false;
  JSContext* cx = nullptr;
  std::chrono::steady_clock::time_point deadline;
};

Watchdog* watchdog = nullptr;

// While the flag is set the engine is asked again and again: a script that
// the first stop did not reach (a handler running after the time-out, a
// native that ignored the flag) is stopped at its next check.
constexpr auto kRepeatInterval = std::chrono::milliseconds(TimeoutFlagSliceMs);

void WatchdogRun(Watchdog* w) {
  std::unique_lock<std::mutex> lock(w->mutex);
  while (!w->quit) {
    if (!w->armed) {
      w->wake.wait(lock);
    } else if (w->fired) {
      w->wake.wait_for(lock, kRepeatInterval);
      if (w->armed && w->fired && !w->quit) JS_RequestInterruptCallback(w->cx);
    } else if (std::chrono::steady_clock::now() < w->deadline) {
      w->wake.wait_until(lock, w->deadline);
    } else {
      w->fired = true;
      TimeoutFlagSet(true);
      JS_RequestInterruptCallback(w->cx);
    }
  }
}

bool inTimeoutStop = false;
// The application's handler, called while the time-out is reported, gets
// this long before a stop ends it: the engine is asked for its interrupt
// check often (the time-out's repeats, the memory limit's ticks), and a
// handler on a loaded machine must not lose its answer to the first one.
constexpr auto kTimeoutHandlerGrace = std::chrono::seconds(1);
std::chrono::steady_clock::time_point timeoutStopStarted;
// Set once the time-out has been reported for the armed run, so a caller
// that finds the run stopped can tell whether anyone said why.
bool timeoutReported = false;

}  // namespace

ResultCode ScriptTimeoutSet(int32_t seconds, JSContext* cx) {
  timeoutReported = false;
  if (!watchdog) {
    if (seconds <= 0) {
      TimeoutFlagSet(false);
      return ResultOk;
    }
    watchdog = new Watchdog;
  }
  std::unique_lock<std::mutex> lock(watchdog->mutex);
  watchdog->armed = false;
  watchdog->fired = false;
  TimeoutFlagSet(false);
  if (seconds <= 0) return ResultOk;
  if (!watchdog->started) {
    try {
      watchdog->thread = std::thread(WatchdogRun, watchdog);
    } catch (const std::system_error&) {
      LOG(LogError, ErrorFailure, u"Error starting the script time-out watchdog");
      return ErrorFailure;
    }
    watchdog->started = true;
  }
  watchdog->cx = cx;
  watchdog->deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  watchdog->armed = true;
  watchdog->wake.notify_one();
  return ResultOk;
}

void ScriptTimeoutDisarm() { ScriptTimeoutSet(0, nullptr); }

void ScriptTimeoutShutdown() {
  if (!watchdog) return;
  {
    std::lock_guard<std::mutex> lock(watchdog->mutex);
    watchdog->quit = true;
    watchdog->armed = false;
    watchdog->wake.notify_one();
  }
  if (watchdog->started) watchdog->thread.join();
  delete watchdog;
  watchdog = nullptr;
  TimeoutFlagSet(false);
}

bool ScriptTimeoutCallback(JSContext* cx) {
  if (!TimeoutFlagIsSet()) return true;
  // A stop requested while the time-out is being reported ends that code
  // once the handler has had its grace.
  if (inTimeoutStop) return std::chrono::steady_clock::now() - timeoutStopStarted < kTimeoutHandlerGrace;
  inTimeoutStop = true;
  timeoutStopStarted = std::chrono::steady_clock::now();
  timeoutReported = true;
  JavascriptReportError(cx, ErrorTimeout, u"Error script timeout", "");
  JavascriptReportPendingException(cx);
  JS_ClearPendingException(cx);
  inTimeoutStop = false;
  // False with nothing pending: no script code can catch it.
  return false;
}

bool ScriptTimeoutReportIfSilent(JSContext* cx) {
  if (!TimeoutFlagIsSet() || timeoutReported || JS_IsExceptionPending(cx)) return false;
  ScriptTimeoutCallback(cx);
  return true;
}

bool JavascriptStopScript(JSContext* cx) {
  JS_ClearPendingException(cx);
  return false;
}
