// One request from start to end: script path and jail, a fresh global, the
// Private block, the script classes, the run with its time-out, the response
// and the release of everything the request owned.
#pragma once
#include <cstdint>

#include <jsapi.h>

#include "base/result.h"
#include "base/streams/stream.h"
#include "host/jsutil.h"

struct CgiEnvironment;
struct Moniker;
struct JavascriptLibrary;

// What a caller hands to ProcessRequest. ProcessRequest owns input, output,
// error, extra, environment and scriptDirectory and releases them on every
// road; applicationRoot is borrowed.
struct RequestRecord {
  Stream* input;
  Stream* output;
  Stream* error;
  Stream* extra;                // optional; CgiAccept never gives one
  CgiEnvironment* environment;
  Moniker* scriptDirectory;     // the caller passes null; filled here
  Moniker* applicationRoot;     // AppRoot of HostSettings, or null
};

struct Private;
typedef ResultCode (*PrivateGetMonikerOp)(JSContext* cx, Private* block, Moniker** moniker);

// The block on every script global (request, nested, start script). The
// first member is the get-stream operation, which makes the global a stream
// provider. Natives reach it with JavascriptCurrentPrivate.
struct Private : JsPrivateBlock {
  PrivateGetMonikerOp getScriptDirectory;  // GetMoniker: scriptDirectory
  PrivateGetMonikerOp getApplicationRoot;  // GetAppMoniker: applicationRoot
  Stream* input;                           // borrowed
  Stream* output;                          // borrowed
  Stream* duplex;                          // made on first get-stream; closed by the owner of the block
  Moniker* scriptDirectory;                // borrowed
  Moniker* applicationRoot;                // borrowed, may be null
  int32_t inHandler;                       // -1 once an Application handler was called for this global
  JS::Heap<JS::Value> lastException;       // traced by the global while the block is set
  JS::Heap<JS::Value> stackTrace;          // array of frame objects
  ResultCode lastErrorCode;
  Stream* startupErrorDocument;            // start-script global only
  // Host bookkeeping (not seen by scripts).
  RequestRecord* record;                   // the request's record, or null
  const JavascriptLibrary* libraries;      // what the global's resolve hook may define
  uint32_t librariesDefined;               // bit i: libraries[i] has been registered
};

// Resets every field to its start value (operations set, values undefined).
void PrivateInit(Private* block);

// Get-stream operation of the block: a duplex stream that reads from
// Request's stream and writes to Response's, made on first use.
ResultCode PrivateGetStream(JSContext* cx, void* block, Stream** stream);

// A script library the global's resolve hook defines when a script first
// names one of its names (null-terminated list). registerLibrary defines every
// name of the library on global; it returns a negative code on failure.
struct JavascriptLibrary {
  const char* const* names;
  ResultCode (*registerLibrary)(JSContext* cx, JS::HandleObject global, Private* block);
  const char16_t* failureMessage;
};
// Libraries of a request global, in registration order; ends with a null names.
extern const JavascriptLibrary JavascriptRequestLibraries[];
// Libraries of the start-script global, in its own order.
extern const JavascriptLibrary JavascriptStartScriptLibraries[];
// Libraries of a nested execution's global (Request and Response are its
// clones, made before its script runs).
extern const JavascriptLibrary JavascriptNestedLibraries[];

// The class of every script global, named "Zorvo": lazy standard classes,
// host libraries resolved on first use, the Private block in slot 0.
extern const JSClass ScriptGlobalClass;
// Reserved slot of the Private block in a script global.
constexpr uint32_t ScriptGlobalPrivateSlot = 0;

// The block of a script global, or null (not a script global, or detached).
Private* PrivateFromGlobal(JSObject* global);
// Sets (or with null detaches) the block of a script global.
void PrivateSetOnGlobal(JSObject* global, Private* block);

// The global whose script runs now (request, nested or start script), and
// its block. Natives of objects that live in other realms (Application)
// find the request's state through these.
JSObject* JavascriptCurrentGlobal();
Private* JavascriptCurrentPrivate(JSContext* cx);
// Makes global the current one and gives the previous (for nesting).
JSObject* JavascriptSetCurrentGlobal(JSContext* cx, JSObject* global);

// Registers every library of the table that is still undefined on global,
// in table order (used where a caller needs them all at once).
ResultCode JavascriptRegisterAll(JSContext* cx, JS::HandleObject global, Private* block);

// The content coding a request's accepted encodings (HTTP_ACCEPT_ENCODING)
// allow: the first of gzip (2), deflate (1) or bzip2 (3) in the list that
// is not refused with a quality of 0; 0 for none.
int32_t JavascriptNegotiateCompression(const char16_t* accept);

// Runs one request; releases everything in record.
void ProcessRequest(RequestRecord* record);

// Makes the next request's global ahead, with the engine's Object and
// Function (which every request sets up) already in it. A worker calls it
// before it waits for the next request, so that this part of the work is
// done while there is none; the next ProcessRequest takes the global. The
// global is new and unused, so the request sees nothing of its making.
void ProcessRequestPrepareGlobal();

// Logs message and writes the fixed 500 document to stream; the message does
// not appear in the document. Gives the result of writing.
ResultCode SendDocumentException(Stream* stream, const char16_t* message, ResultCode code);
