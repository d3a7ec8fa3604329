// Shared between the CGI side's own files; not for other modules.
#pragma once
#include <cstdint>

#include "host/cgi/cgi.h"

// Drops one of the four references of a FastCGI request (its three streams
// and its environment); the last one ends the request on the wire.
void CgiRequestRelease(FastCgiRequest* request);
void CgiEnvironmentFreeItems(CgiEnvironment* environment);
// Appends an item that takes ownership of name and value (both freed when
// the append fails).
// cut: the value held a NUL byte and was cut there.
ResultCode CgiEnvironmentAppendOwned(CgiEnvironment* environment, char16_t* name, char16_t* value,
                                     bool cut = false);

// The largest request body collected; a larger one is answered with
// END_REQUEST carrying ErrorOutOfMemory. Tests lower it.
constexpr uint64_t CgiDefaultMaxRequestBody = 256ull << 20;
void CgiSetMaxRequestBody(uint64_t bytes);
// The largest request variables (PARAMS content) collected; more is answered
// with END_REQUEST carrying ErrorOutOfMemory and the connection closes.
constexpr uint64_t CgiDefaultMaxRequestParams = 1ull << 20;
void CgiSetMaxRequestParams(uint64_t bytes);
// Time allowed from the first byte of a request's records to the last
// (milliseconds); tests lower it.
void CgiSetRequestReadTimeout(uint32_t milliseconds);
