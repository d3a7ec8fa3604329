// Response: the script object through which a request script answers. Made
// for every request global by JavascriptResponseCreate (last in the
// registration order), completed after the script by
// JavascriptResponseComplete; uncaught errors are answered through
// JavascriptResponseError.
#pragma once
#include <cstdint>
#include <string>

#include <jsapi.h>

#include "base/heap.h"
#include "base/result.h"
#include "base/streams/stream.h"

// standalone: console mode (no HTTP head, text in the locale code page).
// protocol, software: SERVER_PROTOCOL and SERVER_SOFTWARE or null.
// compression: 0 none, 1 deflate, 2 gzip (negotiated by ProcessRequest).
ResultCode JavascriptResponseCreate(bool standalone, Heap* heap, const char16_t* protocol, const char16_t* software,
                                    bool sendStatus, int32_t compression, Stream* output, JSContext* cx,
                                    JS::HandleObject global);
// Writes the head (when not sent yet) and flushes the body.
ResultCode JavascriptResponseComplete(JSContext* cx, JS::HandleObject global);
// Destroys the writer if it is still there (a request whose script never ran).
ResultCode JavascriptResponseDestroy(JSContext* cx, JS::HandleObject global);
// Clears the response and answers "500 Server Error" with message as body.
// The error reporter hands the message over ready for the body: already
// HTML-escaped in server mode, plain text in console mode.
ResultCode JavascriptResponseError(JSContext* cx, JS::HandleObject global, const char16_t* message);
// Copies stream to the end into the response body. 1 when there is no output.
ResultCode JavascriptResponseWriteStream(JSContext* cx, JS::HandleObject global, Stream* stream);
// The Response of a nested execution's global: shares the outer writer,
// headers and cookies.
ResultCode JavascriptResponseClone(JSContext* cx, JS::HandleObject outerGlobal, JSContext* newCx,
                                   JS::HandleObject newGlobal);
// Makes the Response of a nested execution's global: a clone that shares the
// outer writer, headers and cookies.
ResultCode JavascriptResponseClone(JSContext* cx, JS::HandleObject outerGlobal, JSContext* newCx,
                                   JS::HandleObject newGlobal);
// The GMT date text of an Expires value (seconds from now, a Date, or date
// text). On failure, *failedStep tells which conversion failed (1 to 5).
bool JavascriptExpiresText(JSContext* cx, JS::HandleValue value, std::string* text, int* failedStep);

