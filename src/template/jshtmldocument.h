// HTMLDocument: reads an HTML text or stream and returns it as a tree of
// plain script objects shaped after the document object model (document,
// element, attribute and text nodes with data properties, no methods). The
// tree is complete when the constructor returns.
//
//   new HTMLDocument()          an empty document
//   new HTMLDocument(stream)    a stream provider's stream, its encoding
//                               detected from a byte-order mark or a meta
//                               charset near the start
//   new HTMLDocument(text)      anything else, as a string
//
// Errors: "Error creating html input stream", "Error creating html lexer",
// "Error creating html parser", "Error parsing html content", each with the
// failing step's code. The request's time-out stops a parse like any script,
// uncatchably.
#pragma once
#include <jsapi.h>

#include "base/heap.h"
#include "base/result.h"
#include "base/streams/stream.h"
#include "template/htmlparser.h"

// Defines the HTMLDocument class on global: 0, or ErrorFailure when the
// engine refuses.
ResultCode JavascriptHTMLDocumentRegister(JSContext* cx, JS::HandleObject global);

// The code points of a byte stream (UTF-32LE): the first 8192 bytes are
// copied to detect the encoding, then read again followed by the rest of
// source. The result owns everything it made; source stays the caller's and
// must outlive it.
ResultCode HtmlDocumentReadInput(Heap* heap, Stream* source, Stream** input);

// The builder's handlers of the document reader (user data: its state).
ResultCode HtmlDocumentOnDoctype(void* user, HtmlToken* token);
ResultCode HtmlDocumentOnOpenElement(void* user, int32_t element, const HtmlEntry* entries, uint32_t entryCount,
                                     const HtmlAttributePair* pairs, uint32_t pairCount);
ResultCode HtmlDocumentOnText(void* user, const HtmlEntry* record);
ResultCode HtmlDocumentOnCloseElement(void* user, int32_t element, const HtmlEntry* entries, uint32_t entryCount);
