// Application: the process-wide object every script global sees (its own
// global in the shared compartment, so values stored on it by one request
// are plain objects for the next), and the start script (ZORVO_STARTSCRIPT)
// that runs once per worker before the first request.
#pragma once
#include <cstdint>

#include <jsapi.h>

#include "base/result.h"
#include "base/streams/stream.h"

struct JavascriptCache;

// Value of Application.ZorvoVersion (and of -version).
extern const char16_t ZorvoVersionText[];

struct JavascriptApplication;

// Makes the Application global (environment variables as upper-cased string
// properties, ProcessId, ProcessName, ZorvoVersion, Exit) and publishes it.
// ErrorOutOfMemory, ErrorUnexpected.
ResultCode JavascriptApplicationCreate();
// The process's Application, or null.
JavascriptApplication* JavascriptApplicationGetProcess();
// Unroots the global and frees the record; the process's Application
// becomes null. Always 0.
ResultCode JavascriptApplicationDestroy(JavascriptApplication* application);
// Defines "Application" on global, read-only and permanent. 0 or ErrorUnexpected.
ResultCode JavascriptApplicationRegister(JSContext* cx, JS::HandleObject global, JavascriptApplication* application);

// Runs the start script named by ZORVO_STARTSCRIPT, if any. When it reported
// an error, answers one request (CgiAccept) with the start-up error document.
// A failure means the worker must end.
ResultCode ProcessOnStart(JavascriptCache* cache);
// Runs one start script. 0; ErrorFailure when the script reported an error
// (errorDocument receives the document, the caller closes it); another
// failure code when it could not be read or compiled (no document).
ResultCode ProcessStartScript(JavascriptCache* cache, const char16_t* path, Stream** errorDocument);
