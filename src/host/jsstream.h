// Script stream classes and the stream-provider convention.
//
// Seven constructible classes, registered together when a script first
// names one of them: MemoryStream, GzipStream, DeflateStream, Bzip2Stream,
// TextStream, StringStream, WideStringStream. Natives of other classes hand
// native streams to scripts as objects of the class StreamClass
// (JavascriptStreamWrap) or as a text stream (JavascriptTextStreamWrap).
//
// Any native that expects a stream takes a stream provider: an object of a
// host class whose private block begins with a non-null get-stream operation
// (JsStreamFromValue in jsutil.h). Classes that simply keep a stream in
// their block derive it from ScriptStreamPrivate's layout, or at least put
// the stream where StreamHolderGetStream finds it (StreamHolderBlock).
#pragma once
#include <cstdint>

#include <jsapi.h>

#include "base/heap.h"
#include "base/result.h"
#include "base/streams/stream.h"
#include "host/jsutil.h"

struct Moniker;

// The layout StreamHolderGetStream reads: the native stream sits in the
// fourth word, after the get-stream operation and two more words.
struct StreamHolderBlock : JsPrivateBlock {
  void* operation2;  // a second operation of the class, or null
  void* reserved;
  Stream* stream;    // null when there is none (closed)
};

// Get-stream operation of blocks laid out as StreamHolderBlock: their
// stream (still owned by the block), ResultOk; ResultFalse when it is null.
ResultCode StreamHolderGetStream(JSContext* cx, void* block, Stream** stream);

// (context, block, out path) -> 0 with the path of a file stream; null and
// ErrorInvalidArgument when there is none.
typedef ResultCode (*ScriptStreamGetMonikerOp)(JSContext* cx, void* block, Moniker** moniker);

constexpr uint32_t ScriptStreamOwnsStream = 1;
constexpr uint32_t ScriptStreamOwnsPath = 2;

// The private block of every stream class of this module (process heap).
struct ScriptStreamPrivate : StreamHolderBlock {
  // operation2 holds ScriptStreamGetMoniker.
  void* reserved2;
  Moniker* path;   // path of a file stream, or null
  uint32_t flags;  // ScriptStreamOwnsStream, ScriptStreamOwnsPath
};

ResultCode ScriptStreamGetMoniker(JSContext* cx, void* block, Moniker** moniker);

// Row of the library tables: defines the seven classes on global.
ResultCode JavascriptStreamRegister(JSContext* cx, JS::HandleObject global);

// A script byte stream over *stream, as an object of the class StreamClass:
// obj when it is one (without a block yet), else a new one. The byte-set
// members are defined on the object itself. ownsStream: Close and the
// finalizer close the stream; ownsPath: the path (may be null) is destroyed
// with the object. On success *stream and *path are taken (set to null); on
// failure a script error is pending and nothing is taken over.
ResultCode JavascriptStreamWrap(bool ownsPath, JSObject* obj, JSContext* cx, Stream** stream, bool ownsStream,
                                Moniker** path, JS::MutableHandleObject out);
// A new TextStream object over *stream, taken over in every case (closed
// on failure), with the text set of members; reads and writes UTF-16 text
// converted from and to charset (null: detected when the stream can be
// read, else the locale code page). The path (may be null) is owned too.
ResultCode JavascriptTextStreamWrap(JSContext* cx, Stream** stream, Moniker** path, const char* charset,
                                    JS::MutableHandleObject out);

// Called when a request ends, before its streams are closed: stream
// objects that read the stream of another kind of object (Response,
// Request, the request global, clients) without owning it stop reaching
// it, and fail from then on.
void JavascriptStreamRequestEnd();

// A read-only, seekable stream over a copy of the string's units: one byte
// each (the low 8 bits), or two bytes each, little-endian.
ResultCode StringStreamCreate(JSContext* cx, Heap* heap, JSString* string, Stream** stream);
ResultCode StringStreamCreateW(Heap* heap, JSContext* cx, JSString* string, Stream** stream);

// The normalised text stream: reads and writes UTF-16LE over inner in
// charset (null or "": detected on readable streams, byte-order mark
// skipped; the locale code page for write-only streams). ownsInner: the
// result closes inner.
ResultCode TextStreamNormalise(Heap* heap, Stream* inner, bool ownsInner, const char* charset, Stream** stream);
