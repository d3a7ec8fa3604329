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
ResultCode CgiEnvironmentAppendOwned(CgiEnvironment* environment, char16_t* name, char16_t* value);

// The largest request body collected; a larger one is answered with
// END_REQUEST carrying ErrorOutOfMemory. Tests lower it.
constexpr uint64_t CgiDefaultMaxRequestBody = 256ull << 20;
void CgiSetMaxRequestBody(uint64_t bytes);
