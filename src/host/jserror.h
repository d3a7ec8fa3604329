// Script errors and time-outs.
//
// A native raises a script error with JavascriptReportError and returns
// false. The code and a stack trace are kept in the global's Private block;
// when the script does not catch the error, ProcessRequest hands it to the
// error reporter in force: ProcessErrorReporter for requests, which calls
// Application.ExceptionHandler (or ResourceNotFoundHandler after a missing
// file or path) once per request, else answers "500 Server Error".
//
// The time-out is a watchdog thread: when a script runs past its limit it
// sets the process time-out flag (base/timeoutflag.h, which native waits
// obey too) and requests the engine's interrupt callback, which stops the
// script in a way no script code can catch.
#pragma once
#include <cstdarg>
#include <cstdint>

#include <jsapi.h>

#include "base/result.h"

struct JSErrorReport;

// Error number the engine is given for every error a native raises.
constexpr unsigned JavascriptErrorNumber = 206;

// Formats message (BraceFormat, wide, at most 1024 characters) with typeList
// and the arguments, records code and the stack trace in the current
// Private block and raises an Error whose message is the text.
void JavascriptReportError(JSContext* cx, ResultCode code, const char16_t* message, const char* typeList, ...);
void JavascriptReportErrorV(JSContext* cx, ResultCode code, const char16_t* message, const char* typeList,
                            va_list args);

// The stack trace array (outermost frame first) of a saved-frame chain as
// the engine captures it; each element has FunctionName, ScriptFileName and
// LineNumber where known. A null stack gives an empty array.
bool JavascriptStackTraceFromFrames(JSContext* cx, JS::HandleObject savedFrame, JS::MutableHandleObject array);
// The same for the stack of the running script.
bool JavascriptStackTraceCurrent(JSContext* cx, JS::MutableHandleObject array);

// What an error reporter receives: the narrow message as the engine renders
// it ("Error: abc", "uncaught exception: abc"), the report (file, line,
// number, source line; never null), the exception value (undefined when
// none) and whether it is a warning or the engine's out-of-memory.
struct JavascriptErrorInfo {
  const char* message;
  JSErrorReport* report;
  JS::HandleValue exception;
  bool warning;
  bool outOfMemory;
};
typedef void (*JavascriptErrorReporter)(JSContext* cx, const JavascriptErrorInfo& info);

// The reporter in force; JavascriptSetErrorReporter gives the previous one.
JavascriptErrorReporter JavascriptGetErrorReporter();
JavascriptErrorReporter JavascriptSetErrorReporter(JavascriptErrorReporter reporter);

// Records the pending exception (the throw-hook work): unless it is the one
// a native already recorded, the block gets code ErrorFailure, the exception
// and its stack trace.
void ProcessThrownException(JSContext* cx);
// Takes the pending exception (if any), records it as above and hands it to
// the reporter in force; the exception is cleared. Out of memory is handed
// over too (outOfMemory set). Nothing pending: nothing happens.
void JavascriptReportPendingException(JSContext* cx);

// True once after a script ran out of engine memory (then cleared): the
// caller collects garbage before the next script needs memory again.
bool JavascriptTakeOutOfMemory();
// The same, without clearing it.
bool JavascriptRanOutOfMemory();
// Notes the running script's file and line for the next out-of-memory
// report (the engine's out-of-memory callback; allocates nothing).
void JavascriptNoteOutOfMemoryPlace(JSContext* cx);
// Reports out of memory at the running script's place to the reporter in
// force, as an uncaught out-of-memory error: the memory limit's stop.
// Nothing is left pending.
void JavascriptReportOutOfMemory(JSContext* cx);

// Reporter of request and nested globals.
void ProcessErrorReporter(JSContext* cx, const JavascriptErrorInfo& info);
// Logs a warning report as every reporter does ("Script Warning {0}").
void JavascriptLogWarning(JSContext* cx, const JavascriptErrorInfo& info);

// Arms the time-out for seconds (0 only disarms). Clears the time-out flag.
// 0, or ErrorFailure when the watchdog cannot be started.
ResultCode ScriptTimeoutSet(int32_t seconds, JSContext* cx);
// Disarms and clears the flag; a watchdog that already fired leaves no late
// effect behind.
void ScriptTimeoutDisarm();
// The engine's interrupt callback (registered by JavascriptEngineCreate):
// stops the script when the time-out flag is set.
bool ScriptTimeoutCallback(JSContext* cx);
// A run that stopped with nothing pending after the time-out fired, where the
// stop came from native code that saw the flag before the engine's interrupt
// check did: reports the time-out as the interrupt callback would. True when
// it reported.
bool ScriptTimeoutReportIfSilent(JSContext* cx);
// Stops the watchdog thread (engine teardown).
void ScriptTimeoutShutdown();

// Marks that the running script must end now without an error (Exit, End):
// the native returns false with nothing pending.
bool JavascriptStopScript(JSContext* cx);

// The engine's warning reporter (registered by JavascriptEngineCreate).
void JavascriptWarningReporter(JSContext* cx, JSErrorReport* report);
