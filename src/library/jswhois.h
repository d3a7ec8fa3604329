// Whois: a callable object that follows the whois chain for a domain name,
// from the root server to the registry and on to the registrar, and returns
// what the answers say about its registration.
//
// The answers are read by parser scripts of our own that run in a parser
// context: a fresh global, in a realm of its own in the shared compartment,
// with the standard classes, map, reduce, RequestData (the name the answer
// is about) and WhoisData (the answer's text). Their results come back to
// the request's realm as they are.
#pragma once
#include <jsapi.h>

#include "base/heap.h"
#include "base/result.h"
#include "base/streams/stream.h"

// The class of the Whois object; ProcessRequest defines it with
// JS_DefineObject.
extern const JSClass WhoisClass;

// Defines Whois (read-only, permanent) on global; a failure is
// JavascriptWhoisRegister's.
ResultCode JavascriptWhoisDefine(JSContext* cx, JS::HandleObject global);

// Logs "Failure to create WhoIs object" and gives ErrorFailure.
ResultCode JavascriptWhoisRegister();

// Longest answer read from one server; a longer one fails the exchange.
constexpr uint32_t WhoisAnswerLimit = 1u << 20;

// One exchange with host on port 43: the query line of that server's format,
// then the whole answer (UTF-8, or ISO-8859-1 when it is not UTF-8) as
// UTF-16LE text in a new memory stream at its start. Connect, read and
// write each time out after 1000 ms; ErrorOutOfMemory past
// WhoisAnswerLimit.
ResultCode WhoisQueryServer(Heap* heap, const char* host, const char* query, Stream** answer);

// The query line sent to host for query (format of the server table, else
// "{0}\r\n"), into *line.
ResultCode WhoisQueryLine(Heap* heap, const char* host, const char* query, char** line);

// A new parser context for the answer in stream: *parser is its global.
// False with a script error raised in the caller's realm.
bool WhoisCreateParserContext(JSContext* cx, Stream* answer, JS::MutableHandleObject parser,
                              JS::HandleValue requestData);

// Logs the pending exception of a failed parser run ("Whois Compilation
// Error ...") and clears it. False when nothing was pending: the run was
// stopped (the time-out), and the stop must pass on.
bool WhoIsError(JSContext* cx);

// The registrable part of name: the last two labels, one more for each
// second-level suffix they form. ResultFalse when the name runs out of
// labels first.
ResultCode WhoisRegistrableName(const char* name, size_t length, size_t* start);

// True when host may be asked: at most 255 bytes of letters, digits, '.'
// and '-'.
bool WhoisServerNameValid(const char* host, size_t length);
