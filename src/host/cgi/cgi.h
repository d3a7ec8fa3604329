// The web-server side of a worker: plain CGI (one request over the standard
// handles and the process environment) or FastCGI responder (a listening or
// connected socket on fd 0). CgiAccept hands the worker loop one request at
// a time as streams and a CgiEnvironment; in FastCGI mode releasing the last
// of them ends the request on the wire.
#pragma once
#include <cstdint>

#include "base/result.h"
#include "base/vector.h"
#include "base/streams/stream.h"

struct FastCgiRequest;

// One request variable. A null name or value means "none".
struct CgiEnvironmentItem {
  char16_t* name;
  char16_t* value;
  // The value the web server sent held a NUL byte: value is its text up
  // to there, which is not the whole value.
  bool cut;
};

// A set of request variables extending an optional parent. Lookups walk from
// an environment to its parents; a child never changes its parent.
struct CgiEnvironment {
  // Vector of CgiEnvironmentItem in order, on the process heap; null until
  // the first item.
  Vector* items;
  // Root environment of a FastCGI request: the request it belongs to.
  FastCgiRequest* request;
  // Root environment of a CGI request: set (the block of the process
  // environment is read in place, nothing extra to free on Linux).
  bool processEnvironment;
  CgiEnvironment* parent;
};

enum CgiMode : int32_t {
  CgiModeCgi = 0,
  CgiModeFastCgi = 1,
};

// Notes which of fds 0-2 are closed and fills them with /dev/null, so that
// no later file takes their number. Called first thing in main; CgiInit
// reads the note (a closed fd gives no standard stream).
void CgiPrepareStandardHandles();
// Sets up the standard streams and chooses the mode from fd 0..2.
ResultCode CgiInit();
// Every out-parameter given is set to null first; extra is never filled.
// 0: a request; 1: a CGI process has already handed out its request;
// negative: no further request can be taken (the worker ends).
ResultCode CgiAccept(Stream** extra, Stream** input, Stream** output, Stream** error,
                     CgiEnvironment** environment);
// Closes the buffered standard input and the standard streams. Always 0.
ResultCode CgiClose();
// Marks the request of a FastCGI output stream as failed after part of its
// answer went out: the STDOUT stream is not closed as a finished one and
// END_REQUEST carries status; with reset (a web server that takes every
// END_REQUEST for a complete answer) the connection is reset instead.
// Any other stream is left alone.
void CgiOutputFailed(Stream* output, ResultCode status, bool reset);
// The mode CgiInit chose (CGI before CgiInit).
CgiMode CgiGetMode();

// The largest request body the responder takes (FastCGI refuses a larger
// one; readers of a CGI body stop there too).
uint64_t CgiMaxRequestBodyBytes();

// Reads records from connection until one request is complete.
// 0: a request (its streams and environment handed out); 1: the connection
// ended before a request began; negative: failure (the connection has been
// released: closed, unless it is the process's own standard input).
ResultCode CgiProcessRequest(Stream* connection, Stream** input, Stream** output, Stream** error,
                             CgiEnvironment** environment);

// The process environment as a CGI request's root environment (names
// upper-cased; an entry beginning with "=" has no name).
ResultCode CgiEnvironmentCreate(CgiEnvironment** environment);
// 0 and the value (not a copy; valid while the environment lives) when the
// name is found without regard to ASCII case; 1 and null when absent.
ResultCode CgiEnvironmentGet(CgiEnvironment* environment, const char16_t* name, const char16_t** value);
// As CgiEnvironmentGet, for values that must be taken whole or not at
// all (paths): ErrorInvalidArgument when the value held a NUL byte.
ResultCode CgiEnvironmentGetWhole(CgiEnvironment* environment, const char16_t* name, const char16_t** value);
// 0 and the number of items over the environment and all its parents.
ResultCode CgiEnvironmentCount(CgiEnvironment* environment, uint32_t* count);
// A new environment over parent (may be null), filled from text (may be
// null): lines NAME=value separated by CR, LF or both. A line without "="
// or beginning with "=" is skipped; an empty value is stored as none.
// ErrorOutOfMemory when out of memory.
ResultCode CgiEnvironmentClone(CgiEnvironment* parent, const char16_t* text, CgiEnvironment** environment);
// Frees a child environment; the root of a FastCGI request releases one
// reference of its request; the root of a CGI request frees itself. Null is
// accepted. Always 0.
ResultCode CgiEnvironmentFree(CgiEnvironment* environment);
// Appends one item: copies of name and value, either of which may be null
// (none). ErrorOutOfMemory.
ResultCode CgiEnvironmentAppend(CgiEnvironment* environment, const char16_t* name, const char16_t* value);
