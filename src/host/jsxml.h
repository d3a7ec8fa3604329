// The host XML class: XML values over libxml2 (loaded on first use).
//
// An XML value is one node (element, text, attribute) or a list of nodes,
// all kept in reference-counted documents. Scripts make them with
// XML(text) or new XML(text): the text is parsed as the content of a dummy
// parent; one node gives that node, none an empty text node; whitespace-only
// text, comments and processing instructions are dropped and a leading
// XML declaration is accepted. Several nodes are a SyntaxError for scripts,
// but a list for the host readers (allowList).
//
// Parsing never reaches the network or the file system: no external
// entities, no DTD loading, and a document with a DTD is refused.
#pragma once
#include <cstddef>

#include <jsapi.h>

#include "base/result.h"

// Row of the library tables: defines XML on global.
ResultCode JavascriptXmlRegister(JSContext* cx, JS::HandleObject global);

// True for an object of the XML class (after unwrapping).
bool JavascriptIsXml(JS::HandleObject obj);

// A new XML value from text in cx's realm. allowList: several top-level
// nodes give a list instead of failing. On failure a script error is
// pending (SyntaxError for malformed text) and the result is negative.
ResultCode JavascriptXmlFromText(JSContext* cx, const char16_t* text, size_t length, bool allowList,
                                 JS::MutableHandleValue value);

// A new XML value from a whole document's bytes (encoding from its
// declaration or byte-order mark): its root element.
ResultCode JavascriptXmlFromDocument(JSContext* cx, const char* bytes, size_t length, JS::MutableHandleValue value);

// toXMLString of an XML value (indent 2); null with an exception pending.
JSString* JavascriptXmlToXmlString(JSContext* cx, JS::HandleValue value);

// Makes JS_ObjectIsXML and JS_ValueToXMLString know the class (idempotent).
void JavascriptXmlInstallHooks();
