// The FastCGI client stream: one request to another FastCGI application and
// its answer, as a Stream. It is made from an endpoint text,
//     fastcgi://host:port[/path][?query[#fragment]]
// ("fastcgiudp://" or "fastcgiu://" in front for UDP; the "fastcgi://" may be
// left out); the path gives REQUEST_URI and SCRIPT_FILENAME, the query
// QUERY_STRING. Parameters are added with FastCGIStreamSetParamW and
// FastCGIStreamAddEnvironment; what is written becomes the request body.
//
// One exchange per stream: the first Flush, read or header lookup sends the
// request (BEGIN_REQUEST, PARAMS, STDIN) and receives the whole answer;
// later calls use that answer and send nothing again. The answer's head
// ("Name: value" lines up to a blank line) is parsed into headers and a
// status ("Status" header, else 200); an answer whose head never ends is all
// body with status 500 and no headers. STDERR records are logged.
//
// Waits obey the socket stream's time-outs (none until set) and the
// request's time-out flag.
//
// Users: the FastCGIClient script class, the forwarding of a request to a
// "fastcgi://" target and mail bodies fetched from a FastCGI address.
#pragma once
#include <cstddef>
#include <cstdint>

#include "base/heap.h"
#include "base/result.h"
#include "base/streams/stream.h"

struct CgiEnvironment;

// A new stream for endpoint (UTF-8). ErrorInvalidArgument for an endpoint
// without ":" or a port outside 1-65535; the socket stream's failure
// (ErrorHostNotFound ...). Nothing is connected before the exchange.
ResultCode FastCGIStreamCreate(Heap* heap, const char* endpoint, Stream** stream);
// The same with a UTF-16 endpoint; ErrorFailure when it does not convert.
ResultCode FastCGIStreamCreateW(Heap* heap, const char16_t* endpoint, Stream** stream);
// True when stream is a FastCGI client stream.
bool FastCGIStreamIs(Stream* stream);

// Connect, read and write time-outs in ms (0 no limit) for the socket.
// ErrorUnexpected for a stream of another kind or none.
ResultCode FastCGIStreamSetTimeouts(uint32_t connectMs, uint32_t readMs, uint32_t writeMs, Stream* stream);
// Adds every variable of environment and its parents whose name is not yet
// a parameter (any case): values set on the stream win, and a child
// environment wins over its parents. ErrorUnexpected for another kind,
// ErrorInvalidArgument for a pair too large for one record.
ResultCode FastCGIStreamAddEnvironment(Stream* stream, CgiEnvironment* environment);
// Adds one parameter (lengths -1: NUL-terminated), even when one of that
// name exists. ErrorUnexpected for another kind or none, ErrorFailure when
// a text does not convert, ErrorInvalidArgument for a pair (lengths, name
// and value) over 65528 bytes, which no PARAMS record can hold.
ResultCode FastCGIStreamSetParamW(Stream* stream, const char16_t* name, ptrdiff_t nameLength, const char16_t* value,
                                  ptrdiff_t valueLength);
// 0 when a CONTENT_TYPE parameter exists (any case), 1 when not.
ResultCode FastCGIStreamHasContentType(Stream* stream);
// 0 and the value of the first response header of name (any case; kept by
// the stream), 1 and null when absent. Runs the exchange first if needed.
ResultCode FastCGIStreamGetResponseHeaderW(Stream* stream, const char16_t* name, ptrdiff_t nameLength,
                                           const char16_t** value);
// 0 and the UTF-8 name and value of the header at index (kept by the
// stream), 1 and nulls past the end. Runs the exchange first if needed.
ResultCode FastCGIStreamGetResponseHeaderAt(const char** name, Stream* stream, size_t index, const char** value);
// The status of the answer and whether its head ended (headless answers
// have status 500). Runs the exchange first if needed.
ResultCode FastCGIStreamGetStatus(Stream* stream, int32_t* status, bool* headEnded);

// Largest content of one record the client sends.
constexpr uint32_t FastCGIClientRecordMax = 65528;
