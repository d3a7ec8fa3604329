// Request: the script object that presents the current request. Made for
// every request global by JavascriptRequestCreate just before Response.
//
// Members. Charset (getter and setter) and BinaryRead(count) are defined at
// creation; TotalBytes, QueryString, Form, Cookies and ServerVariables are
// built by the class's resolve hook on first access, once (a failed build
// leaves the member null and raises the member's error). As a stream
// provider the object gives the request body.
//
// The body. A body stream over the request input reads at most
// CONTENT_LENGTH bytes (to the input's end when the length is unknown, none
// when it is 0) and never more than the responder's cap
// (CgiMaxRequestBodyBytes): past it reads fail with ErrorOutOfMemory. Every
// reader (BinaryRead, Form, a stream copy of Request) consumes it. What has
// been read stays available to JavascriptRequestCopyBody: a seekable input
// (a FastCGI body) is read again from its start; a pipe (a CGI body) is kept
// as it is read, in memory up to 1 MiB and past that in an unlinked
// temporary file, released by JavascriptRequestEnd.
//
// Form values (Request.Form): by CONTENT_TYPE, an object of pairs for
// url-encoded bodies, of fields and RequestFile objects for multipart
// bodies, the deserialised value for JSON, MessagePack and source-text
// bodies (source text through the literal reader, never evaluated), an XML
// value for XML bodies; other types give an empty form object.
//
// Uploaded files (for the clients that send them on): an object of
// RequestFileClass holds the file's bytes as an 8-bit string (one character
// per byte) in reserved slot RequestFileBytesSlot, and has the enumerable,
// read-only properties FileName, ContentType (undefined when the part gave
// none) and ContentLength; its toString and valueOf give the bytes.
#pragma once
#include <cstdint>

#include <jsapi.h>

#include "base/heap.h"
#include "base/result.h"
#include "base/streams/stream.h"

struct CgiEnvironment;

extern const JSClass RequestFileClass;
constexpr uint32_t RequestFileBytesSlot = 0;

// server: false for a console run (the query string then comes from the
// command line when QUERY_STRING is absent). environment and input stay the
// caller's and must live until JavascriptRequestEnd. Defines "Request" on
// global. ErrorOutOfMemory; ErrorUnexpected once the object exists.
ResultCode JavascriptRequestCreate(Heap* heap, bool server, CgiEnvironment* environment, Stream* input,
                                   JSContext* cx, JS::HandleObject global);

// The Request of a nested execution's global: shares the outer request's
// body, form, cookies and charset, and reads its own environment.
ResultCode JavascriptRequestClone(JSContext* cx, JS::HandleObject outerGlobal, JSContext* newCx,
                                  JS::HandleObject newGlobal, CgiEnvironment* environment);

// Copies the whole request body into stream: what readers have consumed
// already, then the rest (which is consumed too). 0 when the global has no
// Request; a failure of reading or writing.
ResultCode JavascriptRequestCopyBody(JSContext* cx, JS::HandleObject global, Stream* stream);

// The end of the request: the body stream and what was kept of it are
// released and the object no longer reaches the request's environment or
// input (a Request kept past its request raises errors instead). A nested
// execution calls it for its clone before its environment goes; a clone
// also ends with the request it was cloned from.
ResultCode JavascriptRequestEnd(JSContext* cx, JS::HandleObject global);

// Get-stream operation of Request: the body stream.
ResultCode RequestGetStream(JSContext* cx, void* block, Stream** stream);
