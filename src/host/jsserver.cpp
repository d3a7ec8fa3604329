/*
 * Gives scripts a Server object that runs other files, either through the nested callback in its
 * private block or in child processes that answer through future objects. LaunchChild writes the
 * argument to a memory file for the child's standard input, builds its environment and starts this
 * same program. The first lookup of an unknown name on the future then waits for the child's
 * output, decodes it and puts the value on the future. Two shared lists, recordServers and
 * liveFutures, let the end of a request release what script objects still hold.
 * JavascriptServerRegister has to run before scripts use Server, and JavascriptServerRequestEnd
 * when the request is over.
 */
#include "host/jsserver.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <js/CompilationAndEvaluation.h>
#include <js/Conversions.h>
#include <js/GCAPI.h>
#include <js/Array.h>
#include <js/Object.h>
#include <js/PropertyAndElement.h>
#include <js/SourceText.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "base/childprocess.h"
#include "base/environment.h"
#include "base/heap.h"
#include "base/log.h"
#include "base/moniker.h"
#include "base/streams/memorystream.h"
#include "base/timeoutflag.h"
#include "host/hostsettings.h"
#include "host/jserror.h"
#include "host/jsserialize.h"
#include "host/jsutil.h"
#include "host/processnested.h"
#include "host/processrequest.h"

namespace {

// Native half of a Server object. The object owns it once JsSetPrivate has run, and ServerFinalize
// frees it; recordServers holds only a borrowed pointer.
struct ServerPrivate : JsPrivateBlock {
  void* reserved[2];
  ServerNestedOp nested;
  void* user;          // the request's RequestRecord; null for the start script
  // Starts null; RunFile passes its address for Require alone, so the nested run can fill it in.
  // ServerFinalize frees each entry's path and then the vector.
  Vector* includeList; // IncludedFile entries of the files Require has run
  // Needed beside user, because user is null for the start script as well: a null user with
  // detached false may still run files, while detached true makes RunFile refuse.
  bool detached;       // its record has ended (a Server kept past its request)
};

// Server blocks of live records, so that a record's end can detach them.
std::vector<ServerPrivate*> recordServers;

// Takes p out of recordServers or liveFutures (their order does not matter).
template <typename T>
void Forget(std::vector<T*>* list, T* p) {
  // The last element fills the gap, so taking a out of [a, b, c] leaves [c, b]. A p that is not in
  // the list changes nothing, and FutureFinalize relies on that: a future whose result was taken
  // has already left liveFutures when it is collected.
  for (size_t i = 0; i < list->size(); i++) {
    if ((*list)[i] == p) {
      (*list)[i] = list->back();
      list->pop_back();
      return;
    }
  }
}

// Native half of a future. While process is set, the child record is held and the block is in
// liveFutures; whoever clears process also takes the block out of the list, so both facts change
// together.
struct ServerFuturePrivate : JsPrivateBlock {
  void* reserved[2];
  // Owned by this block and lent out by ServerFutureGetStream. TakeResult, the finalizer and the
  // end of the request close it; the first and the last also set it to null, so it is not closed
  // twice.
  Stream* output;         // the child's standard output, made on first use
  void* reserved2;
  // Also null after the request has ended. WaitFuture, Status, FutureResolve and Server.Select
  // read null as "nothing left to wait for".
  ChildProcess* process;  // null once the result was taken
  bool finished;
  int32_t exitCode;       // valid once the child has ended
  std::string drained;    // output read while a wait let the child finish
};

// Futures whose child record is still held, so that the end of the request
// can let go of them: a child must not wait as a zombie for a collection
// that may never come.
std::vector<ServerFuturePrivate*> liveFutures;

// Server slots: the block, then the value last assigned to Timeout.
constexpr uint32_t kTimeoutSlot = 1;
// Future slots: the block, then the Server object that made it.
constexpr uint32_t kFutureServerSlot = 1;

void ServerFinalize(JS::GCContext*, JSObject* obj);
void FutureFinalize(JS::GCContext*, JSObject* obj);
bool FutureResolve(JSContext* cx, JS::HandleObject obj, JS::HandleId id, bool* resolved);

// The entries are positional: the seventh is the finalizer, and in kFutureOps below the fifth is
// the resolve hook. An entry put one place off would be called as a different hook.
const JSClassOps kServerOps = {nullptr, nullptr, nullptr, nullptr, nullptr,
                               nullptr, ServerFinalize, nullptr, nullptr, nullptr};
// Foreground finalization keeps ServerFinalize on the thread that runs the scripts. It changes
// recordServers without a lock, so a background sweep would race with code that walks the list.
const JSClass kServerClass = {"Server", JSCLASS_HAS_RESERVED_SLOTS(2) | JSCLASS_FOREGROUND_FINALIZE, &kServerOps};

const JSClassOps kFutureOps = {nullptr, nullptr, nullptr, nullptr, FutureResolve,
                               nullptr, FutureFinalize, nullptr, nullptr, nullptr};
// Foreground for the same reason as kServerClass, here because of liveFutures. The two reserved
// slots are the block and the Server object.
const JSClass kFutureClass = {"ServerFuture", JSCLASS_HAS_RESERVED_SLOTS(2) | JSCLASS_FOREGROUND_FINALIZE,
                              &kFutureOps};

// Runs at collection, possibly long after the record has ended. The early return covers an object
// whose block was never attached, as when registration failed halfway.
void ServerFinalize(JS::GCContext*, JSObject* obj) {
  auto* p = JsGetPrivateAs<ServerPrivate>(obj, &kServerClass);
  if (!p) return;
  Forget(&recordServers, p);
  if (p->includeList) {
    auto* entries = static_cast<IncludedFile*>(VectorData(p->includeList));
    for (size_t i = 0; i < p->includeList->count; i++) MemoryFree(ProcessHeap(), 0, entries[i].path);
    VectorDestroy(p->includeList);
  }
  delete p;
  JsSetPrivate(obj, nullptr);
}

// Collecting a future does not stop its child; it only gives up the stream and the process record.
// After TakeResult or the end of the request both are null and just the block itself is left to
// free.
void FutureFinalize(JS::GCContext*, JSObject* obj) {
  auto* f = JsGetPrivateAs<ServerFuturePrivate>(obj, &kFutureClass);
  if (!f) return;
  if (f->output) StreamClose(f->output, 0);
  // The child runs on; it is reaped when it ends.
  if (f->process) ChildProcessDestroy(f->process);
  Forget(&liveFutures, f);
  delete f;
  JsSetPrivate(obj, nullptr);
}

// The time-out fired while a native waited: the script stops as it does in
// script code, uncatchably.
bool StopForTimeout(JSContext* cx) {
  if (ScriptTimeoutCallback(cx)) return JavascriptStopScript(cx);
  return false;
}

// ---- file-running members ---------------------------------------------------

enum class Run { Include, Import, Require, Execute, Transfer };

// Texts for a nested run that failed outright; {0} becomes the path the script passed. The last
// return is reached only by a value outside the enum.
const char16_t* FailureMessage(Run kind) {
  switch (kind) {
    case Run::Include: return u"Error including file {0}";
    case Run::Import: return u"Error importing file {0}";
    case Run::Require: return u"Error requiring file {0}";
    case Run::Execute: return u"Error executing file {0}";
    case Run::Transfer: return u"Error transferring to file {0}";
  }
  return u"";
}

// The path and optional environment arguments of every file-running member.
bool PathArguments(JSContext* cx, const JS::CallArgs& args, std::u16string* path, std::u16string* environment,
                   bool* hasEnvironment) {
  *hasEnvironment = false;
  // A missing, unconvertible or empty path is an error, while an absent, undefined or empty
  // environment argument counts as no environment.
  if (args.length() < 1) return JsFail(cx, ErrorInvalidArgument, u"Error no path argument supplied");
  if (!JsValueToU16(cx, args[0], path)) {
    // Converting an argument can run script, such as its toString. A false with no exception
    // pending is an uncatchable stop and must go up untouched; a real exception is cleared first
    // and replaced by the host's own message.
    if (!JS_IsExceptionPending(cx)) return false;
    JS_ClearPendingException(cx);
    return JsFail(cx, ErrorInvalidArgument, u"Error path argument could not be converted to string");
  }
  if (path->empty()) return JsFail(cx, ErrorInvalidArgument, u"Error invalid path argument");
  if (args.length() > 1 && !args[1].isUndefined()) {
    if (!JsValueToU16(cx, args[1], environment)) {
      if (!JS_IsExceptionPending(cx)) return false;
      JS_ClearPendingException(cx);
      return JsFail(cx, ErrorInvalidArgument, u"Error environment argument could not be converted to string");
    }
    *hasEnvironment = !environment->empty();
  }
  return true;
}

// The message of the pending exception (its message property, else its text).
std::u16string PendingMessage(JSContext* cx) {
  // The exception is taken off the context before anything else, because the property read and the
  // conversions below may run script and must start with none pending. A failure in them is
  // cleared too, so the caller can raise its own error afterwards.
  JS::RootedValue exception(cx);
  if (!JS_GetPendingException(cx, &exception)) return u"";
  JS_ClearPendingException(cx);
  std::u16string text;
  // An Error gives its message property. An object without one, such as a thrown {}, falls through
  // to its own text, "[object Object]", and a thrown string is its own text.
  if (exception.isObject()) {
    JS::RootedObject obj(cx, &exception.toObject());
    JS::RootedValue message(cx);
    if (JS_GetProperty(cx, obj, "message", &message) && !message.isUndefined() && JsValueToU16(cx, message, &text))
      return text;
    JS_ClearPendingException(cx);
  }
  if (!JsValueToU16(cx, exception, &text)) JS_ClearPendingException(cx);
  return text;
}

// Shared body of the five file-running members: it checks the arguments, calls the block's nested
// callback and turns its answer into the result each member promises. The callback answers in
// three ways: a failure code, ResultFalse, or success, and an exception may be pending besides.
bool RunFile(JSContext* cx, unsigned argc, JS::Value* vp, Run kind) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  auto* p = JsThisPrivateAs<ServerPrivate>(cx, args, &kServerClass);
  if (!p) return false;
  std::u16string path, environment;
  bool hasEnvironment = false;
  if (!PathArguments(cx, args, &path, &environment, &hasEnvironment)) return false;
  // The record of a Server kept past its request is gone.
  if (p->detached) return JsFail(cx, ErrorUnexpected, FailureMessage(kind), "S", path.c_str());
  if (kind == Run::Transfer && gHostSettings.ScriptTimeoutSeconds > 0) {
    // The target runs under the request's own limit, counted afresh.
    ScriptTimeoutSet(gHostSettings.ScriptTimeoutSeconds, cx);
  }
  bool separate = kind == Run::Execute || kind == Run::Transfer;
  JS::RootedValue result(cx);
  // An absent environment goes in as null, not as an empty string. The path and environment
  // pointers belong to the local strings above and are good for this call only.
  ResultCode rc = p->nested(p->user, path.c_str(), hasEnvironment ? environment.c_str() : nullptr, cx, separate,
                            kind == Run::Require ? &p->includeList : nullptr, &result);
  // The time-out is looked at first, since it can be the very cause of the failure code. Reporting
  // it as an ordinary error would let the script catch it and run on.
  if (Failed(rc)) {
    if (TimeoutFlagIsSet()) return StopForTimeout(cx);
    JS_ClearPendingException(cx);
    return JsFail(cx, rc, FailureMessage(kind), "S", path.c_str());
  }
  bool pending = JS_IsExceptionPending(cx);
  // A nested run that was stopped (time-out) stops its caller too.
  if (TimeoutFlagIsSet()) {
    // Returning false with nothing pending is how the engine is told to stop without giving catch
    // blocks a chance; a leftover exception would make the stop catchable.
    JS_ClearPendingException(cx);
    return false;
  }
  switch (kind) {
    case Run::Include:
      // A script error inside the included file is raised again with the file's name, for example
      // "Error including file a.js - x is not defined". With no exception pending the nested run
      // was stopped, and the stop goes on to the caller.
      if (rc == ResultFalse) {
        if (!pending) return false;
        std::u16string message = PendingMessage(cx);
        return JsFail(cx, ErrorFailure, u"Error including file {0} - {1}", "S;S", path.c_str(), message.c_str());
      }
      args.rval().setUndefined();
      return true;
    case Run::Import:
      // Unlike Include, the nested file's exception stays as it is, so the importing script
      // catches the original value.
      if (rc == ResultFalse) return false;
      args.rval().set(result);
      return true;
    case Run::Require:
      if (pending) return false;
      // ResultFalse with no exception pending is not an error for Require: the call gives
      // undefined and the script goes on.
      args.rval().set(rc == ResultFalse ? JS::UndefinedValue() : result.get());
      return true;
    case Run::Execute:
      if (pending) return false;
      args.rval().set(result);
      return true;
    case Run::Transfer:
      if (pending) return false;
      // Control does not come back from a transfer: once the target has run, the calling script is
      // stopped as well. An exception from the target has already gone up at the check before.
      return JavascriptStopScript(cx);
  }
  return true;
}

bool Server_Include(JSContext* cx, unsigned argc, JS::Value* vp) { return RunFile(cx, argc, vp, Run::Include); }
bool Server_Import(JSContext* cx, unsigned argc, JS::Value* vp) { return RunFile(cx, argc, vp, Run::Import); }
bool Server_Require(JSContext* cx, unsigned argc, JS::Value* vp) { return RunFile(cx, argc, vp, Run::Require); }
bool Server_Execute(JSContext* cx, unsigned argc, JS::Value* vp) { return RunFile(cx, argc, vp, Run::Execute); }
bool Server_Transfer(JSContext* cx, unsigned argc, JS::Value* vp) { return RunFile(cx, argc, vp, Run::Transfer); }

// ---- Evaluate, MapPath, Sleep, GC, Timeout -----------------------------------

bool Server_Evaluate(JSContext* cx, unsigned argc, JS::Value* vp) {
  // Evaluates text in the current global, or with a given object in front of it on the scope
  // chain. Without arguments or with empty text the result is undefined.
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  args.rval().setUndefined();
  if (args.length() < 1) return true;
  JS::RootedObject scope(cx);
  if (args.length() > 1) {
    scope = JS::ToObject(cx, args[1]);
    if (!scope) {
      JS_ClearPendingException(cx);
      return JsFail(cx, ErrorInvalidArgument, u"Error converting context argument to an object");
    }
  }
  std::u16string text;
  if (!JsValueToU16(cx, args[0], &text)) {
    JS_ClearPendingException(cx);
    return JsFail(cx, ErrorInvalidArgument, u"Error converting script argument to a string");
  }
  if (text.empty()) return true;
  JS::CompileOptions options(cx);
  options.setFileAndLine("", 0);
  JS::SourceText<char16_t> source;
  // Borrowed means the engine reads text's own buffer, so text has to stay alive and unchanged
  // until the evaluation returns.
  if (!source.init(cx, text.data(), text.size(), JS::SourceOwnership::Borrowed)) return false;
  JS::RootedValue value(cx);
  bool ok;
  if (scope) {
    // Names in the script are looked up on scope first and then on the global. With {a: 2} as the
    // context, "a + 1" gives 3.
    JS::RootedObjectVector chain(cx);
    if (!chain.append(scope)) return false;
    ok = JS::Evaluate(cx, chain, options, source, &value);
  } else {
    ok = JS::Evaluate(cx, options, source, &value);
  }
  if (!ok) {
    // An uncatchable stop (time-out, End) stops the caller as well; a
    // thrown value is the result.
    if (!JS_GetPendingException(cx, &value)) return false;
    JS_ClearPendingException(cx);
    args.rval().set(value);
    return true;
  }
  // An object leaves as its string and null as "null", while other primitives keep their type: "1
  // + 1" gives the number 2 and "[1, 2]" gives the string "1,2". An object whose conversion throws
  // gives undefined.
  if (value.isObject() || value.isNull()) {
    JSString* str = JS::ToString(cx, value);
    if (!str) {
      if (!JS_IsExceptionPending(cx)) return false;
      JS_ClearPendingException(cx);
      return true;
    }
    args.rval().setString(str);
    return true;
  }
  args.rval().set(value);
  return true;
}

// The running script's directory and the application root (null when
// there is none); false with the error raised.
bool RequestMonikers(JSContext* cx, Moniker** directory, Moniker** root) {
  Private* block = JavascriptCurrentPrivate(cx);
  if (!block || Failed(block->getScriptDirectory(cx, block, directory)))
    return JsFail(cx, ErrorUnexpected, u"Error retrieving root moniker");
  if (Failed(block->getApplicationRoot(cx, block, root)))
    return JsFail(cx, ErrorUnexpected, u"Error retrieving app moniker");
  return true;
}

// Without an argument, or with undefined, this gives the running script's directory. Otherwise the
// path is composed with the application root and that directory, in the same call LaunchChild
// uses, so both members resolve a path alike.
bool Server_MapPath(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  Moniker* directory = nullptr;
  Moniker* root = nullptr;
  if (!RequestMonikers(cx, &directory, &root)) return false;
  const char16_t* native = nullptr;
  // directory and root come from RequestMonikers and are not destroyed here; mapped below is
  // created by this call and has to be destroyed on each way out.
  if (args.length() < 1 || args[0].isUndefined()) {
    if (!directory || Failed(MonikerNativePathW(&native, directory)))
      return JsFail(cx, ErrorUnexpected, u"Error retrieving native path");
    JSString* str = JsNewString(cx, native);
    if (!str) return false;
    args.rval().setString(str);
    return true;
  }
  std::u16string path;
  if (!JsValueToU16(cx, args[0], &path)) {
    JS_ClearPendingException(cx);
    return JsFail(cx, ErrorInvalidArgument, u"Error retrieving path argument");
  }
  Moniker* mapped = nullptr;
  ResultCode rc = MonikerJailString(path.data(), static_cast<int32_t>(path.size()), ProcessHeap(), root, directory,
                                    &mapped);
  if (Failed(rc)) return JsFail(cx, rc, u"Error composing moniker");
  rc = MonikerNativePathW(&native, mapped);
  if (Failed(rc)) {
    MonikerDestroy(mapped);
    return JsFail(cx, rc, u"Error retrieving native path");
  }
  // The script string is made before mapped is destroyed, because native was obtained from it. The
  // null check waits until after the destroy so that a failed allocation does not leak the
  // moniker.
  JSString* str = JsNewString(cx, native);
  MonikerDestroy(mapped);
  if (!str) return false;
  args.rval().setString(str);
  return true;
}

// Waits for at least roughly the given number of milliseconds; a negative, missing or undefined
// argument counts as 0. The deadline is fixed once on the steady clock, so neither the slices nor
// a change of the system time adds up to a drift.
bool Server_Sleep(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  int32_t ms = 0;
  if (args.length() > 0 && !args[0].isUndefined() && !JS::ToInt32(cx, args[0], &ms)) {
    JS_ClearPendingException(cx);
    return JsFail(cx, ErrorInvalidArgument, u"Error converting sleep argument to integer");
  }
  using Clock = std::chrono::steady_clock;
  Clock::time_point end = Clock::now() + std::chrono::milliseconds(ms > 0 ? ms : 0);
  // In slices, so that the time-out ends a long sleep.
  for (;;) {
    // Checked before the first slice too, so even Sleep(0) notices a time-out that has already
    // fired.
    if (TimeoutFlagIsSet()) return StopForTimeout(cx);
    // The cast cuts to whole milliseconds, so a rest of 0.7 ms counts as 0 and ends the loop.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
    if (left <= 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(left < TimeoutFlagSliceMs ? left : TimeoutFlagSliceMs));
  }
  args.rval().setUndefined();
  return true;
}

bool Server_GC(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  JS_GC(cx);
  args.rval().setUndefined();
  return true;
}

// The class is checked by hand because script can take this getter off the object and call it on
// another value, whose reserved slot would mean something else or not exist.
bool Server_GetTimeout(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  if (!args.thisv().isObject() || JS::GetClass(&args.thisv().toObject()) != &kServerClass)
    return JsFail(cx, ErrorInvalidArgument, u"Error converting timeout value to integer");
  args.rval().set(JS::GetReservedSlot(&args.thisv().toObject(), kTimeoutSlot));
  return true;
}

// The limit in force and the value read back are kept apart. Timeout = "30" sets a limit of 30
// seconds but reads back as the string "30"; Timeout = -5 sets 0 and reads back as -5.
bool Server_SetTimeout(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  if (!args.thisv().isObject() || JS::GetClass(&args.thisv().toObject()) != &kServerClass)
    return JsFail(cx, ErrorInvalidArgument, u"Error converting timeout value to integer");
  int32_t seconds = 0;
  // Nothing has changed yet when the conversion fails, so the earlier limit and slot value both
  // stay.
  if (args.length() < 1 || !JS::ToInt32(cx, args[0], &seconds)) {
    JS_ClearPendingException(cx);
    return JsFail(cx, ErrorInvalidArgument, u"Error converting timeout value to integer");
  }
  ScriptTimeoutSet(seconds > 0 ? seconds : 0, cx);
  JS::SetReservedSlot(&args.thisv().toObject(), kTimeoutSlot, args[0]);
  args.rval().setUndefined();
  return true;
}

bool Server_ExecuteAsync(JSContext* cx, unsigned argc, JS::Value* vp);
bool Server_ExecuteAsyncNoReturn(JSContext* cx, unsigned argc, JS::Value* vp);
bool Server_Select(JSContext* cx, unsigned argc, JS::Value* vp);

// The number after each native becomes the function's length property and enforces nothing; the
// natives check args.length() themselves.
const JSFunctionSpec kServerMethods[] = {
    JS_FN("Include", Server_Include, 2, JSPROP_ENUMERATE),
    JS_FN("Import", Server_Import, 2, JSPROP_ENUMERATE),
    JS_FN("Require", Server_Require, 2, JSPROP_ENUMERATE),
    JS_FN("Execute", Server_Execute, 2, JSPROP_ENUMERATE),
    JS_FN("Evaluate", Server_Evaluate, 2, JSPROP_ENUMERATE),
    JS_FN("Transfer", Server_Transfer, 2, JSPROP_ENUMERATE),
    JS_FN("ExecuteAsync", Server_ExecuteAsync, 3, JSPROP_ENUMERATE),
    JS_FN("ExecuteAsyncNoReturn", Server_ExecuteAsyncNoReturn, 3, JSPROP_ENUMERATE),
    JS_FN("MapPath", Server_MapPath, 1, JSPROP_ENUMERATE),
    JS_FN("Sleep", Server_Sleep, 1, JSPROP_ENUMERATE),
    JS_FN("GC", Server_GC, 0, JSPROP_ENUMERATE),
    JS_FN("Select", Server_Select, 2, JSPROP_ENUMERATE),
    JS_FS_END};

// ---- children ---------------------------------------------------------------

const char* const kMediaTypes[] = {"application/json", "application/x-zorvo-data", "application/x-msgpack"};

// A setting outside 0..2 falls back to 2, so the result can index kMediaTypes without a check. The
// argument sent to a child and the result read from it both use this mode, and the child learns it
// through ZORVO_SERIALIZEMODE; the three have to agree.
int32_t DefaultMode() {
  int32_t mode = gHostSettings.SerializeMode;
  return mode >= 0 && mode <= 2 ? mode : 2;
}

// Folds ASCII letters only ('P', 80, plus 32 is 'p', 112); other characters must match exactly,
// whatever the locale. The last test demands that both strings end together, so "PATH" does not
// equal "PATH_INFO".
bool EqualsNoCase16(const std::u16string& a, const char* b) {
  size_t i = 0;
  for (; i < a.size() && b[i]; i++) {
    char16_t x = a[i];
    char y = b[i];
    if (x >= u'A' && x <= u'Z') x = static_cast<char16_t>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y + 32);
    if (x != static_cast<char16_t>(y)) return false;
  }
  return i == a.size() && !b[i];
}

// Tries each start position at which part still fits. "HTTP_HOME_X" contains "home" at position 5,
// and a part longer than the text is never found.
bool ContainsNoCase16(const std::u16string& text, const char* part) {
  size_t n = std::char_traits<char>::length(part);
  if (n > text.size()) return false;
  for (size_t start = 0; start + n <= text.size(); start++) {
    if (EqualsNoCase16(text.substr(start, n), part)) return true;
  }
  return false;
}

// The list has to end with a null pointer, which is what stops the loop.
bool InList(const std::u16string& name, const char* const* list) {
  for (; *list; list++)
    if (EqualsNoCase16(name, *list)) return true;
  return false;
}

// Names an environment argument may not set: the host gives them itself.
const char* const kCleanedNames[] = {"ZORVO_APPROOT", "ZORVO_SCRIPT", "ZORVO_STARTSCRIPT", "ZORVO_MAIL",
                                     "ZORVO_SERIALIZEMODE", "CONTENT_TYPE", "CONTENT_LENGTH", "PATH",
                                     "SystemDrive", "SystemRoot", "windir", "USERNAME", "TEMP", "TMP",
                                     "USERPROFILE", nullptr};
// Variables the child inherits from this process under their own names.
const char* const kInherited[] = {"PATH",  "SystemDrive", "SystemRoot", "windir",      "USERNAME",
                                  "TEMP",  "TMP",         "USERPROFILE", "ProgramData", "ProgramFiles",
                                  "CommonProgramFiles",   "CLASSPATH",  "HOME",        "LANG",
                                  "LANGUAGE", "USER",     "LOGNAME",    "TMPDIR",      "TZ",
                                  "LC_ALL",   "LC_CTYPE", nullptr};
// Server variables whose names contain one of these are left out.
const char* const kServerExcluded[] = {"CONTENT_LENGTH", "CONTENT_TYPE", "ZORVO_APPROOT", "ZORVO_SCRIPT",
                                       "ZORVO_MAIL",     "ZORVO_GEOIPDB", "ZORVO_SERIALIZEMODE", "PATH",
                                       "SystemDrive",    "SystemRoot",   "windir",        "USERNAME",
                                       "TEMP",           "TMP",          "USERPROFILE",   "ProgramData",
                                       "ProgramFiles",   "CommonProgramFiles", "CLASSPATH", "HOME",
                                       "LANG",           "LANGUAGE",     "ALL_HTTP",      "ALL_RAW", nullptr};
// ... and those that are exactly one of these.
const char* const kServerExcludedExact[] = {"USER", "LOGNAME", "TMPDIR", "TZ", "LC_ALL", "LC_CTYPE", nullptr};

// False means unset or unreadable, and *value then keeps its earlier content. The text handed back
// belongs to the caller and is freed to the process heap after the copy.
bool GetVariable(const char* name, std::u16string* value) {
  std::u16string wide(name, name + std::char_traits<char>::length(name));
  char16_t* text = nullptr;
  if (Failed(EnvironmentGetVariable(wide.c_str(), &text)) || !text) return false;
  *value = text;
  MemoryFree(ProcessHeap(), 0, text);
  return true;
}

// The name is widened character by character, which is right only for the ASCII names written in
// this file. The value goes in unchanged, even when it holds '=' or line feeds.
void AddPair(std::vector<std::u16string>* pairs, const char* name, const std::u16string& value) {
  std::u16string pair(name, name + std::char_traits<char>::length(name));
  pair += u'=';
  pair += value;
  pairs->push_back(std::move(pair));
}

// The child's environment as whole name=value pairs: nothing from the
// script or the request can split into further variables.
bool BuildChildEnvironment(JSContext* cx, JS::HandleObject global, const std::u16string& argumentEnvironment,
                           const std::u16string* queryString, int32_t mode, const uint64_t* contentLength,
                           std::vector<std::u16string>* pairs) {
  // The order of the steps decides who wins, since DropRepeatedNames keeps the first pair of a
  // name: the application root, then the argument's lines, then the inherited variables, then the
  // server variables. A script can therefore replace HOME or TZ, but not PATH, because
  // kCleanedNames drops that line.
  std::u16string value;
  if (GetVariable("ZORVO_APPROOT", &value)) AddPair(pairs, "ZORVO_APPROOT", value);
  // The argument's lines; a last line without a line feed counts too.
  size_t start = 0;
  // "A=1\r\nB=2" gives the pairs A=1 and B=2. After the last line start lies one past the size,
  // which ends the loop.
  while (start < argumentEnvironment.size()) {
    size_t end = argumentEnvironment.find(u'\n', start);
    if (end == std::u16string::npos) end = argumentEnvironment.size();
    std::u16string line = argumentEnvironment.substr(start, end - start);
    start = end + 1;
    if (!line.empty() && line.back() == u'\r') line.pop_back();
    size_t equals = line.find(u'=');
    // A line needs a name before its first '=': "=x" and "x" are skipped, "A=" sets an empty
    // value, and "A=b=c" names A with the value "b=c".
    if (equals == 0 || equals == std::u16string::npos) continue;
    std::u16string name = line.substr(0, equals);
    if (InList(name, kCleanedNames)) continue;
    // A query string in the path beats one in the argument. Without one in the path, the
    // argument's own QUERY_STRING line is let through.
    if (queryString && EqualsNoCase16(name, "QUERY_STRING")) continue;
    pairs->push_back(std::move(line));
  }
  AddPair(pairs, "ZORVO_SERIALIZEMODE", JsUtf8ToUtf16(kMediaTypes[mode], std::char_traits<char>::length(kMediaTypes[mode])));
  for (const char* const* name = kInherited; *name; name++) {
    if (GetVariable(*name, &value)) AddPair(pairs, *name, value);
  }
  if (GetVariable("ZORVO_MAIL", &value)) AddPair(pairs, "ZORVO_MAIL", value);
  if (GetVariable("ZORVO_GEOIPDB", &value)) AddPair(pairs, "ZORVO_GEOIPDB", value);
  if (queryString) AddPair(pairs, "QUERY_STRING", *queryString);
  // Null when the script passed no argument; the child then gets neither CONTENT_TYPE nor
  // CONTENT_LENGTH from here. The length counts serialised bytes, not characters.
  if (contentLength) {
    AddPair(pairs, "CONTENT_TYPE", JsUtf8ToUtf16(kMediaTypes[mode], std::char_traits<char>::length(kMediaTypes[mode])));
    std::string length = std::to_string(*contentLength);
    AddPair(pairs, "CONTENT_LENGTH", std::u16string(length.begin(), length.end()));
  }

  // Request.ServerVariables, one value each whatever it holds; the first
  // pair of a name wins (see DropRepeatedNames).
  JS::RootedValue request(cx);
  JS::RootedValue variables(cx);
  if (!JS_GetProperty(cx, global, "Request", &request)) return false;
  // A global without a Request object, or a Request without ServerVariables, is no error: the
  // pairs collected so far are the environment.
  if (!request.isObject()) return true;
  JS::RootedObject requestObject(cx, &request.toObject());
  if (!JS_GetProperty(cx, requestObject, "ServerVariables", &variables)) return false;
  if (!variables.isObject()) return true;
  JS::RootedObject vars(cx, &variables.toObject());
  JS::Rooted<JS::IdVector> ids(cx, JS::IdVector(cx));
  if (!JS_Enumerate(cx, vars, &ids)) return false;
  JS::RootedValue item(cx);
  JS::RootedValue idValue(cx);
  for (size_t i = 0; i < ids.length(); i++) {
    if (!JS_IdToValue(cx, ids[i], &idValue)) return false;
    std::u16string name;
    if (!JsValueToU16(cx, idValue, &name)) return false;
    // A name holding '=' would move the border between name and value, so "A=B" with the value "c"
    // would come out as the variable A.
    if (name.empty() || name.find(u'=') != std::u16string::npos) continue;
    // These short names need an exact match. Looked for as a part, USER would also drop
    // HTTP_USER_AGENT.
    if (InList(name, kServerExcludedExact)) continue;
    bool excluded = false;
    // Matching a part is meant broadly: "PATH" drops PATH_INFO and PATH_TRANSLATED along with PATH
    // itself.
    for (const char* const* part = kServerExcluded; *part && !excluded; part++)
      excluded = ContainsNoCase16(name, *part);
    if (excluded || (queryString && ContainsNoCase16(name, "QUERY_STRING"))) continue;
    if (!JS_GetPropertyById(cx, vars, ids[i], &item)) return false;
    std::u16string text;
    // Undefined, null, false, 0 and the empty string all become an empty value, so the variable is
    // still set and does not hold a word such as "undefined".
    if (JS::ToBoolean(item) && !JsValueToU16(cx, item, &text)) return false;
    pairs->push_back(name + u'=' + text);
  }
  return true;
}

// Keeps the first pair of each name (any case): what the host set and then
// what the script's argument set are never replaced by a server variable.
void DropRepeatedNames(std::vector<std::u16string>* pairs) {
  // seen holds the names in upper case for comparing, while kept holds the pairs in their first
  // spelling and order. "Home=/a" followed by "HOME=/b" leaves only "Home=/a".
  std::vector<std::u16string> seen;
  std::vector<std::u16string> kept;
  for (std::u16string& pair : *pairs) {
    std::u16string name = pair.substr(0, pair.find(u'='));
    for (char16_t& c : name)
      if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - 32);
    bool repeated = false;
    for (const std::u16string& s : seen) repeated = repeated || s == name;
    if (repeated) continue;
    seen.push_back(name);
    kept.push_back(std::move(pair));
  }
  pairs->swap(kept);
}

// The program's own file, read once.
const std::u16string& OwnPath() {
  // The initialiser runs on the first call only, and a failure is kept too, as an empty path that
  // LaunchChild reports. readlink writes no terminating zero, so the length comes from n alone.
  static const std::u16string path = [] {
    char buffer[4096];
    ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    return n > 0 ? JsUtf8ToUtf16(buffer, static_cast<size_t>(n)) : std::u16string();
  }();
  return path;
}

// Closes the descriptor on each way out of LaunchChild, whether the launch worked or not.
struct FdHolder {
  int fd = -1;
  ~FdHolder() {
    if (fd >= 0) close(fd);
  }
};

// The argument's bytes in a sealed memory file: the child reads it at its
// own pace and the worker never waits on a pipe.
bool ArgumentFile(const std::string& bytes, FdHolder* file) {
  // Close-on-exec keeps the descriptor from leaking into programs started elsewhere in the
  // process. Without the sealing flag the kernel would refuse the seals added below.
  file->fd = memfd_create("zorvo-argument", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (file->fd < 0) return false;
  size_t done = 0;
  // write may take only part of the data or be interrupted by a signal, so the loop goes on from
  // done. With no bytes at all it is skipped, and the child reads end of file at once.
  while (done < bytes.size()) {
    ssize_t n = write(file->fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  // The seals come after the last write, as they forbid writing and resizing from then on;
  // F_SEAL_SEAL also fixes the set of seals.
  if (fcntl(file->fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) != 0) return false;
  // Writing left the offset at the end, and a duplicated descriptor shares that offset, so without
  // the rewind the child would see an empty input.
  return lseek(file->fd, 0, SEEK_SET) == 0;
}

// The bytes are copied out of the memory stream before it is closed, as its buffer is not to be
// used afterwards. On failure *bytes stays unchanged.
bool SerializeArgument(JSContext* cx, int32_t mode, JS::HandleValue value, std::string* bytes) {
  Stream* stream = nullptr;
  if (Failed(MemoryStreamCreate(ProcessHeap(), 1024, &stream))) return false;
  ResultCode rc = JavascriptValueSerialize(mode, "UTF-8", cx, stream, value);
  bool ok = Succeeded(rc);
  if (ok) {
    auto* memory = static_cast<MemoryStream*>(stream);
    bytes->assign(reinterpret_cast<const char*>(memory->buffer), static_cast<size_t>(memory->size));
  }
  StreamClose(stream, 0);
  return ok;
}

bool Future_GetExitCode(JSContext* cx, unsigned argc, JS::Value* vp);
bool Future_GetStatus(JSContext* cx, unsigned argc, JS::Value* vp);
bool Future_Wait(JSContext* cx, unsigned argc, JS::Value* vp);
// FutureResolve lets these names and Wait through by name. A member added here has to be added
// there as well: otherwise defining it in LaunchChild would look the name up, collect the result
// and block until the child ends.
const JSPropertySpec kFutureProperties[] = {
    JS_PSG("ExitCode", Future_GetExitCode, JSPROP_PERMANENT),
    JS_PSG("Status", Future_GetStatus, JSPROP_PERMANENT),
    JS_PS_END};
const JSFunctionSpec kFutureMethods[] = {JS_FN("Wait", Future_Wait, 1, JSPROP_ENUMERATE), JS_FS_END};

// Common part of ExecuteAsync and ExecuteAsyncNoReturn. What can fail without a child, such as
// arguments, environment and script path, is done before the launch, so those errors leave no
// process behind.
bool LaunchChild(JSContext* cx, const JS::CallArgs& args, bool withResult) {
  auto* p = JsThisPrivateAs<ServerPrivate>(cx, args, &kServerClass);
  if (!p) return false;
  std::u16string path, environment;
  bool hasEnvironment = false;
  if (!PathArguments(cx, args, &path, &environment, &hasEnvironment)) return false;
  Moniker* directory = nullptr;
  Moniker* root = nullptr;
  if (!RequestMonikers(cx, &directory, &root)) return false;

  std::u16string queryString;
  bool hasQuery = false;
  // "job.js?x=1&y=2" runs job.js with QUERY_STRING "x=1&y=2". "job.js?" runs job.js too, but sets
  // no query string.
  size_t question = path.find(u'?');
  if (question != std::u16string::npos) {
    queryString = path.substr(question + 1);
    hasQuery = !queryString.empty();
    path.resize(question);
  }
  int32_t mode = DefaultMode();

  std::string argument;
  // Null and undefined count as no argument: the input file is still made, but empty, and no
  // content variables are set.
  bool hasArgument = args.length() > 2 && !args[2].isNull() && !args[2].isUndefined();
  if (hasArgument && !SerializeArgument(cx, mode, args[2], &argument)) {
    if (!JS_IsExceptionPending(cx)) return false;
    JS_ClearPendingException(cx);
    return JsFail(cx, ErrorFailure, u"Error creating stdin data stream");
  }
  uint64_t contentLength = argument.size();

  // The script's global is needed because the environment includes its Request.ServerVariables.
  JS::RootedObject global(cx, JavascriptCurrentGlobal());
  std::vector<std::u16string> pairs;
  if (!global || !BuildChildEnvironment(cx, global, hasEnvironment ? environment : std::u16string(),
                                        hasQuery ? &queryString : nullptr, mode,
                                        hasArgument ? &contentLength : nullptr, &pairs)) {
    // Reading the server variables can run script, so the time-out may strike in the middle; that
    // stop is passed on instead of being turned into a catchable error.
    if (!JS_IsExceptionPending(cx) && TimeoutFlagIsSet()) return false;
    JS_ClearPendingException(cx);
    return JsFail(cx, ErrorFailure, u"Error inheriting environment");
  }

  DropRepeatedNames(&pairs);
  const std::u16string& program = OwnPath();
  if (program.empty()) return JsFail(cx, ErrorFailure, u"Error finding zorvo path");
  Moniker* script = nullptr;
  ResultCode rc = MonikerJailString(path.data(), static_cast<int32_t>(path.size()), ProcessHeap(), root, directory,
                                    &script);
  const char16_t* native = nullptr;
  if (Succeeded(rc)) rc = MonikerNativePathW(&native, script);
  if (Failed(rc)) {
    if (script) MonikerDestroy(script);
    return JsFail(cx, rc, u"Error calculating script path");
  }
  // Copied before the moniker goes, since native was obtained from it and argv needs the path
  // until the launch.
  std::u16string scriptPath = native;
  MonikerDestroy(script);

  FdHolder input;
  if (!ArgumentFile(argument, &input)) return JsFail(cx, ErrorFailure, u"Error creating stdin data stream");
  // The last element counts only when a result is wanted: 4 arguments are passed then, otherwise
  // 3, and -eval is left off.
  const char16_t* argv[] = {program.c_str(), u"-script", scriptPath.c_str(), u"-eval"};
  std::vector<const char16_t*> entries;
  // These pointers lead into the strings of pairs, so pairs must not change between here and the
  // launch.
  for (const std::u16string& pair : pairs) entries.push_back(pair.c_str());
  ChildProcessOptions options;
  options.environmentPairs = entries.data();
  options.environmentCount = entries.size();
  options.stdinFd = input.fd;
  options.stdoutNull = !withResult;
  ChildProcess* process = nullptr;
  rc = ChildProcessCreateWith(ProcessHeap(), argv, withResult ? 4 : 3, &options, &process);
  if (Failed(rc)) return JsFail(cx, rc, u"Error launching process");
  if (!withResult) {
    // Nobody will ask for this child's output or exit code, so its record is given up straight
    // after the launch while the child runs on.
    ChildProcessDestroy(process);
    args.rval().setUndefined();
    return true;
  }

  JsHostClassRegister(&kFutureClass);
  JS::RootedObject future(cx, JS_NewObject(cx, &kFutureClass));
  auto* f = future ? new (std::nothrow) ServerFuturePrivate() : nullptr;
  if (!f) {
    ChildProcessDestroy(process);
    JS_ClearPendingException(cx);
    return JsFail(cx, ErrorOutOfMemory, u"Error creating future");
  }
  // The block hands out the child's output through the same member as other private blocks, so
  // code that takes a stream from a script object can read a future directly.
  f->getStream = ServerFutureGetStream;
  f->process = process;
  try {
    // Done before the block is attached to the object. If the list cannot grow, the block is
    // deleted here, and the finalizer later finds no block to free a second time.
    liveFutures.push_back(f);
  } catch (...) {
    ChildProcessDestroy(process);
    delete f;
    return JsFail(cx, ErrorOutOfMemory, u"Error creating future");
  }
  JsSetPrivate(future, f);
  // The slot is traced by the collector, so the Server object stays alive as long as its future
  // does.
  JS::SetReservedSlot(future, kFutureServerSlot, args.thisv());
  // From JsSetPrivate on the object owns the block, so a failure here frees nothing by hand: the
  // finalizer or the end of the request does it.
  if (!JS_DefineProperties(cx, future, kFutureProperties) || !JS_DefineFunctions(cx, future, kFutureMethods)) {
    JS_ClearPendingException(cx);
    return JsFail(cx, ErrorFailure, u"Error creating future");
  }
  args.rval().setObject(*future);
  return true;
}

bool Server_ExecuteAsync(JSContext* cx, unsigned argc, JS::Value* vp) {
  return LaunchChild(cx, JS::CallArgsFromVp(argc, vp), true);
}

bool Server_ExecuteAsyncNoReturn(JSContext* cx, unsigned argc, JS::Value* vp) {
  return LaunchChild(cx, JS::CallArgsFromVp(argc, vp), false);
}

// ---- futures ------------------------------------------------------------------

ServerFuturePrivate* FutureOf(JSObject* obj) { return JsGetPrivateAs<ServerFuturePrivate>(obj, &kFutureClass); }

// Waits for the child while draining its output. 0 once it ended,
// ErrorTimeout, or another failure.
ResultCode WaitFuture(ServerFuturePrivate* f, int32_t timeout) {
  // With no process held the answer is success at once, and exitCode keeps what was stored
  // earlier. A timeout of 0 only looks, and -1 sets no limit of its own.
  if (!f->process) return ResultOk;
  ChildProcess* process = f->process;
  // Output that arrives during the wait is kept for ReadResult. If it were left in the pipe, a
  // child with much output would block on a full pipe and never end.
  std::string* sink = &f->drained;
  uint32_t ended = 0;
  ResultCode rc = ChildProcessWaitDraining(1, &process, &sink, timeout, &ended);
  if (Succeeded(rc)) f->exitCode = process->exitCode;
  return rc;
}

// Blocks until the child has ended. The result is not collected, so the value can still be read
// from the future afterwards.
bool Future_GetExitCode(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  auto* f = JsThisPrivateAs<ServerFuturePrivate>(cx, args, &kFutureClass);
  if (!f) return false;
  ResultCode rc = WaitFuture(f, -1);
  if (Failed(rc)) {
    if (TimeoutFlagIsSet()) return StopForTimeout(cx);
    return JsFail(cx, rc, u"Error retrieving process exit code");
  }
  args.rval().setInt32(f->exitCode);
  return true;
}

bool Future_GetStatus(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  auto* f = JsThisPrivateAs<ServerFuturePrivate>(cx, args, &kFutureClass);
  if (!f) return false;
  bool finished = !f->process;
  // A wait of 0 still drains what has arrived, so polling Status in a loop lets a child with much
  // output get on. ErrorTimeout means only that the child is still running.
  if (!finished) {
    ResultCode rc = WaitFuture(f, 0);
    if (Failed(rc) && rc != ErrorTimeout) return JsFail(cx, rc, u"Error checking process status");
    finished = Succeeded(rc);
  }
  JSString* text = JS_NewStringCopyZ(cx, finished ? "finished" : "running");
  if (!text) return false;
  args.rval().setString(text);
  return true;
}

bool Future_Wait(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  auto* f = JsThisPrivateAs<ServerFuturePrivate>(cx, args, &kFutureClass);
  if (!f) return false;
  // Leaving the period out waits without limit. A negative number becomes 0, so Wait(-1) only
  // checks and does not turn into the unlimited wait.
  int32_t timeout = -1;
  if (args.length() > 0 && !args[0].isUndefined()) {
    if (!JS::ToInt32(cx, args[0], &timeout)) {
      JS_ClearPendingException(cx);
      return JsFail(cx, ErrorInvalidArgument, u"Error converting waiting period argument to integer");
    }
    if (timeout < 0) timeout = 0;
  }
  args.rval().setUndefined();
  ResultCode rc = WaitFuture(f, timeout);
  if (rc == ErrorTimeout) {
    // ErrorTimeout can come from the period given or from the script's own limit; only the first
    // is an error the script may catch.
    if (TimeoutFlagIsSet()) return StopForTimeout(cx);
    return JsFail(cx, ErrorTimeout, u"Timed out waiting for process completion");
  }
  if (Failed(rc)) return JsFail(cx, rc, u"Error waiting for process completion");
  return true;
}

// Reads the child's whole output (what waits drained first) and gives the
// value it serialised.
ResultCode ReadResult(JSContext* cx, JS::HandleObject future, ServerFuturePrivate* f, JS::MutableHandleValue value) {
  Stream* memory = nullptr;
  ResultCode rc = MemoryStreamCreate(ProcessHeap(), 1024, &memory);
  if (Failed(rc)) return rc;
  // Closes the memory stream on each of the returns below.
  struct Closer {
    Stream* s;
    ~Closer() { StreamClose(s, 0); }
  } closer{memory};
  // These bytes left the pipe first, so they have to come first: "ab" drained by a wait and "cd"
  // still in the pipe are read as "abcd". Swapping with an empty string also gives the memory
  // back.
  if (!f->drained.empty()) {
    rc = StreamWriteAll(memory, f->drained.data(), static_cast<uint32_t>(f->drained.size()));
    if (Failed(rc)) return rc;
    std::string().swap(f->drained);
  }
  Stream* output = nullptr;
  rc = ServerFutureGetStream(cx, f, &output);
  if (rc == ResultOk) {
    char buffer[16384];
    for (;;) {
      uint32_t read = 0;
      rc = StreamRead(output, buffer, sizeof buffer, &read);
      if (Failed(rc)) return rc;
      if (rc == ResultFalse || read == 0) break;
      rc = StreamWriteAll(memory, buffer, read);
      if (Failed(rc)) return rc;
    }
  }
  // The writes left the position at the end, while the deserialiser reads the whole stream from
  // its start.
  rc = StreamSeek(memory, 0, 0);
  if (Failed(rc)) return rc;
  return JavascriptValueDeserialize(DefaultMode(), cx, memory, value);
}

// Decides how a result appears on the future: true puts it in a Value property, false spreads its
// properties over the future. Dates, regular expressions and XML values count as plain because
// their content is not in ordinary enumerable properties.
bool IsPlainResult(JSContext* cx, JS::HandleValue value) {
  if (!value.isObject()) return true;
  JS::RootedObject obj(cx, &value.toObject());
  js::ESClass cls = js::ESClass::Other;
  if (!JS::GetBuiltinClass(cx, obj, &cls)) return true;
  if (cls == js::ESClass::RegExp || cls == js::ESClass::Date) return true;
  const char* name = JS::GetClass(obj)->name;
  return name && std::string(name) == "XML";
}

// Collects the result once, when a lookup first needs it. Afterwards process is null and the block
// has left liveFutures, so later lookups no longer come here.
bool TakeResult(JSContext* cx, JS::HandleObject future, ServerFuturePrivate* f) {
  JS::RootedValue value(cx);
  ResultCode rc = ReadResult(cx, future, f, &value);
  if (f->output) StreamClose(f->output, 0);
  f->output = nullptr;
  if (Failed(rc)) {
    // Here the process record is kept: the block stays in liveFutures, and the end of the request
    // gives the record up.
    if (TimeoutFlagIsSet()) return StopForTimeout(cx);
    JS_ClearPendingException(cx);
    ChildProcessDestroy(f->process);
    f->process = nullptr;
    f->finished = true;
    Forget(&liveFutures, f);
    return JsFail(cx, rc, u"Error retrieving value from process");
  }
  int32_t code = 0;
  rc = ChildProcessGetExitCode(f->process, &code);
  // Stored before the record is destroyed, because ExitCode answers from the block once process is
  // null.
  if (Succeeded(rc)) f->exitCode = code;
  ChildProcessDestroy(f->process);
  // Must be null before the properties are defined below: each definition looks its name up on the
  // future, and FutureResolve would otherwise try to collect the result again.
  f->process = nullptr;
  f->finished = true;
  Forget(&liveFutures, f);
  if (rc == ErrorTimeout) return StopForTimeout(cx);

  if (IsPlainResult(cx, value)) return JsDefineValue(cx, future, "Value", value, JsPropEnumReadOnlyPermanent);
  // An object result answers for itself through the future.
  JS::RootedObject result(cx, &value.toObject());
  // For a child that gave {a: 1}, future.a is 1 and there is no Value property. Own enumerable
  // properties are copied, and the prototype set at the end supplies the rest, such as an array's
  // length and methods.
  JS::Rooted<JS::IdVector> ids(cx, JS::IdVector(cx));
  if (!JS_Enumerate(cx, result, &ids)) return false;
  JS::RootedValue item(cx);
  for (size_t i = 0; i < ids.length(); i++) {
    if (!JS_GetPropertyById(cx, result, ids[i], &item)) return false;
    if (!JS_DefinePropertyById(cx, future, ids[i], item, JSPROP_ENUMERATE)) return false;
  }
  return JS_SetPrototype(cx, future, result);
}

// The engine calls this when a name is not yet an own property of the future. While the child
// record is held, an unknown string name collects the result, which may block; number and symbol
// keys do not.
bool FutureResolve(JSContext* cx, JS::HandleObject obj, JS::HandleId id, bool* resolved) {
  *resolved = false;
  ServerFuturePrivate* f = FutureOf(obj);
  if (!f || !f->process || !id.isString()) return true;
  JSLinearString* name = id.toLinearString();
  if (JS_LinearStringEqualsAscii(name, "Wait") || JS_LinearStringEqualsAscii(name, "ExitCode") ||
      JS_LinearStringEqualsAscii(name, "Status"))
    return true;
  if (!TakeResult(cx, obj, f)) return false;
  // Only an own property counts as resolved. For a name the result lacks, or that lies on the new
  // prototype, the engine carries on with its normal lookup.
  bool has = false;
  if (!JS_AlreadyHasOwnPropertyById(cx, obj, id, &has)) return false;
  *resolved = has;
  return true;
}

// Waits until one of several futures is done, takes it out of the array and returns it. With [a,
// b, c] and b done first, b is returned and the array becomes [a, c], so a loop over Select
// handles each future once.
bool Server_Select(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  bool isArray = false;
  if (args.length() < 1 || !args[0].isObject() || !JS::IsArrayObject(cx, args[0], &isArray) || !isArray)
    return JsFail(cx, ErrorInvalidArgument, u"Error must pass futures array");
  JS::RootedObject array(cx, &args[0].toObject());
  uint32_t length = 0;
  if (!JS::GetArrayLength(cx, array, &length)) return false;
  int32_t timeout = -1;
  if (args.length() > 1 && !args[1].isUndefined()) {
    if (!JS::ToInt32(cx, args[1], &timeout)) {
      JS_ClearPendingException(cx);
      return JsFail(cx, ErrorInvalidArgument, u"Error converting waiting period argument to integer");
    }
  }
  std::vector<ServerFuturePrivate*> futures;
  JS::RootedValue element(cx);
  int64_t ready = -1;
  // The whole array is checked before any waiting, so a wrong element is reported with its index
  // even when another future is already done. The first future without a process is the choice.
  for (uint32_t i = 0; i < length; i++) {
    if (!JS_GetElement(cx, array, i, &element)) return false;
    ServerFuturePrivate* f = element.isObject() ? FutureOf(&element.toObject()) : nullptr;
    if (!f) return JsFail(cx, ErrorInvalidArgument, u"Error argument {0} is not a future object", "d", static_cast<int>(i));
    // A future whose result was taken has no child to wait for: it is done.
    if (!f->process && ready < 0) ready = i;
    futures.push_back(f);
  }
  if (length == 0 || length > ChildProcessWaitMax)
    return JsFail(cx, ErrorInvalidArgument, u"Error selecting process");
  if (ready < 0) {
    std::vector<ChildProcess*> processes;
    std::vector<std::string*> sinks;
    // Both vectors run parallel to the array, so the index ended fits all three. Each future has
    // its own sink, and the children that are not chosen keep their output for later.
    for (ServerFuturePrivate* f : futures) {
      processes.push_back(f->process);
      sinks.push_back(&f->drained);
    }
    uint32_t ended = 0;
    ResultCode rc = ChildProcessWaitDraining(length, processes.data(), sinks.data(), timeout, &ended);
    if (rc == ErrorTimeout) {
      if (TimeoutFlagIsSet()) return StopForTimeout(cx);
      return JsFail(cx, ErrorTimeout, u"Timed out waiting for process completion");
    }
    if (Failed(rc)) return JsFail(cx, ErrorInvalidArgument, u"Error selecting process");
    futures[ended]->exitCode = processes[ended]->exitCode;
    ready = ended;
  }
  JS::RootedValue chosen(cx);
  if (!JS_GetElement(cx, array, static_cast<uint32_t>(ready), &chosen)) return false;
  JS::RootedValueArray<2> spliceArgs(cx);
  spliceArgs[0].setInt32(static_cast<int32_t>(ready));
  spliceArgs[1].setInt32(1);
  JS::RootedValue ignored(cx);
  // The array is changed only after the wait has succeeded; a time-out or an error leaves it as it
  // was, and the script can call again.
  if (!JS_CallFunctionName(cx, array, "splice", spliceArgs, &ignored)) return false;
  args.rval().set(chosen);
  return true;
}


}  // namespace

// Detaches the Server objects of one record, so that a script holding one past the request gets an
// error from RunFile instead of reaching the ended record. Blocks without a record were never
// listed and stay usable.
void JavascriptServerRecordEnd(RequestRecord* record) {
  for (size_t i = 0; i < recordServers.size();) {
    ServerPrivate* p = recordServers[i];
    if (p->user == record) {
      p->user = nullptr;
      p->detached = true;
      // The last block moves into place i, so i is not advanced and the moved block is examined
      // next.
      recordServers[i] = recordServers.back();
      recordServers.pop_back();
    } else {
      i++;
    }
  }
}

// Unlike the Server blocks, futures are not told apart by record: those in the list are all let
// go. The blocks themselves are not deleted, because their script objects still own them.
void JavascriptServerRequestEnd(RequestRecord* record) {
  JavascriptServerRecordEnd(record);
  for (ServerFuturePrivate* f : liveFutures) {
    if (f->output) StreamClose(f->output, 0);
    f->output = nullptr;
    if (f->process) ChildProcessDestroy(f->process);
    // Null makes the future inert: a kept one no longer tries to collect a result, and its
    // ExitCode gives the last stored number.
    f->process = nullptr;
    f->finished = true;
  }
  liveFutures.clear();
}

// Gives the child's standard output, creating the stream on first use and lending the same one on
// later calls; the block closes it, not the caller. ResultFalse with a null stream means the
// process record is gone.
ResultCode ServerFutureGetStream(JSContext*, void* block, Stream** stream) {
  auto* f = static_cast<ServerFuturePrivate*>(block);
  *stream = nullptr;
  if (!f->process) return ResultFalse;
  if (!f->output) {
    ResultCode rc = ChildProcessStdOutStreamCreate(f->process, &f->output);
    if (Failed(rc)) return rc;
  }
  *stream = f->output;
  return ResultOk;
}

// Puts Server on a new global. record is the request the object serves, or null for the start
// script, whose block is not listed and so is never detached.
ResultCode JavascriptServerRegister(JSContext* cx, JS::HandleObject global, RequestRecord* record) {
  JsHostClassRegister(&kServerClass);
  JsHostClassRegister(&kFutureClass);
  auto* p = new (std::nothrow) ServerPrivate();
  if (!p) {
    LOG(LogError, ErrorOutOfMemory, u"Out of memory creating internal Server structure");
    return ErrorFailure;
  }
  p->nested = ProcessNestedExecute;
  p->user = record;
  if (record) {
    try {
      recordServers.push_back(p);
    } catch (...) {
      delete p;
      LOG(LogError, ErrorOutOfMemory, u"Out of memory creating internal Server structure");
      return ErrorFailure;
    }
  }
  JS::RootedObject server(cx, JsDefineObject(cx, global, "Server", &kServerClass, JsPropReadOnlyPermanent));
  if (!server) {
    delete p;
    JS_ClearPendingException(cx);
    LOG(LogError, ErrorFailure, u"Failure to create Server object");
    return ErrorFailure;
  }
  // Ownership passes to the object here. The failures below return without deleting p, which the
  // finalizer frees.
  JsSetPrivate(server, p);
  if (!JsDefineInt(cx, server, "DefaultSerializeMode", gHostSettings.SerializeMode, JsPropReadOnlyPermanent) ||
      !JS_DefineFunctions(cx, server, kServerMethods)) {
    JS_ClearPendingException(cx);
    LOG(LogError, ErrorFailure, u"Failure to apply methods to Server object");
    return ErrorFailure;
  }
  // Makes a first read of Timeout give the configured limit. It only fills the slot and starts no
  // limit; assigning to the property does that.
  JS::SetReservedSlot(server, kTimeoutSlot, JS::Int32Value(gHostSettings.ScriptTimeoutSeconds));
  if (!JS_DefineProperty(cx, server, "Timeout", Server_GetTimeout, Server_SetTimeout, JSPROP_PERMANENT)) {
    JS_ClearPendingException(cx);
    LOG(LogError, ErrorFailure, u"Failure to apply timeout property to Server object");
    return ErrorFailure;
  }
  return ResultOk;
}
