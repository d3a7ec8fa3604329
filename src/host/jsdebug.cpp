/*
 * Gives scripts a Debug object whose natives write to the program log or return the current stack.
 * The three logging natives differ just in the priority they pass to DebugLog, which converts the
 * message first and then asks DescribeCaller for the script position to log with it. BackTrace
 * hands the work to the trace builder that error reporting also uses. No state is kept between
 * calls.
 */
#include "host/jsdebug.h"

#include <js/PropertySpec.h>
#include <js/SavedFrameAPI.h>
#include <js/Stack.h>

#include <string>

#include "base/log.h"
#include "host/jserror.h"
#include "host/jsutil.h"

namespace {

// Debug has no state of its own; the slot keeps it in the host-class
// registry like every other host object.
const JSClass kDebugClass = {"Debug", JSCLASS_HAS_RESERVED_SLOTS(1)};

// File, line and function of the innermost script frame.
struct CallerPlace {
  std::string file;
  std::string function;
  bool inFunction = false;  // top-level code has no function name at all
  int line = 0;
};

void DescribeCaller(JSContext* cx, CallerPlace* place) {
  JS::RootedObject frame(cx);
  if (!JS::CaptureCurrentStack(cx, &frame, JS::StackCapture(JS::MaxFrames(1))) || !frame) {
    // DebugLog goes on to return true, which must not happen with an exception pending.
    JS_ClearPendingException(cx);
    return;
  }
  JS::RootedString str(cx);
  std::u16string text;
  if (JS::GetSavedFrameSource(cx, nullptr, frame, &str) == JS::SavedFrameResult::Ok && str &&
      JsStringToU16(cx, str, &text))
    place->file = JsUtf16ToUtf8(text.data(), text.size());
  if (JS::GetSavedFrameFunctionDisplayName(cx, nullptr, frame, &str) == JS::SavedFrameResult::Ok && str &&
      JsStringToU16(cx, str, &text)) {
    place->function = JsUtf16ToUtf8(text.data(), text.size());
    place->inFunction = true;
  }
  uint32_t line = 0;
  if (JS::GetSavedFrameLine(cx, nullptr, frame, &line) == JS::SavedFrameResult::Ok)
    place->line = static_cast<int>(line);
}

bool DebugLog(JSContext* cx, unsigned argc, JS::Value* vp, int priority) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  std::u16string message;
  // Counts arguments rather than testing the value: LogInfo() takes the missing-message path,
  // while LogInfo(undefined) converts undefined like any other value.
  bool hasMessage = args.length() > 0;
  // A failed conversion ends the call before anything is logged.
  if (hasMessage && !JsValueToU16(cx, args[0], &message)) return false;
  CallerPlace place;
  DescribeCaller(cx, &place);
  // Without an argument the line reads as the formatter's missing string;
  // code outside any function logs a null function name, as "(null)".
  LogWrite(priority, ResultOk, place.file.c_str(), place.line, place.inFunction ? place.function.c_str() : nullptr,
           u"{0}", "S",
           hasMessage ? message.c_str() : u"(null)");
  args.rval().setUndefined();
  return true;
}

bool Debug_LogInfo(JSContext* cx, unsigned argc, JS::Value* vp) { return DebugLog(cx, argc, vp, LogNotice); }
bool Debug_LogWarn(JSContext* cx, unsigned argc, JS::Value* vp) { return DebugLog(cx, argc, vp, LogWarning); }
bool Debug_LogCrit(JSContext* cx, unsigned argc, JS::Value* vp) { return DebugLog(cx, argc, vp, LogError); }

bool Debug_BackTrace(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  JS::RootedObject trace(cx);
  if (!JavascriptStackTraceCurrent(cx, &trace)) {
    // Drops what the failed capture left pending, so that the error raised next is the one the
    // script sees.
    JS_ClearPendingException(cx);
    return JsFail(cx, ErrorOutOfMemory, u"Error creating backtrace array");
  }
  args.rval().setObject(*trace);
  return true;
}

const JSFunctionSpec kDebugFunctions[] = {
    JS_FN("LogInfo", Debug_LogInfo, 1, 0),
    JS_FN("LogWarn", Debug_LogWarn, 1, 0),
    JS_FN("LogCrit", Debug_LogCrit, 1, 0),
    JS_FN("BackTrace", Debug_BackTrace, 0, 0),
    JS_FS_END,
};

}  // namespace

// Success is 1, not 0, so callers must not compare the result with ResultOk. On failure an engine
// exception may still be pending on cx.
ResultCode JavascriptDebugRegister(JSContext* cx, JS::HandleObject global) {
  JsHostClassRegister(&kDebugClass);
  JS::RootedObject debug(cx, JS_DefineObject(cx, global, "Debug", &kDebugClass, JsPropReadOnlyPermanent));
  if (!debug || !JS_DefineFunctions(cx, debug, kDebugFunctions)) return ErrorUnexpected;
  return 1;
}
