// HttpClient: scripts call web servers over HTTP and HTTPS (headers,
// bodies, redirects, compression, client certificates, kept-alive
// connections) and read the answer through the shared response members
// (jsnetclient.h).
#pragma once
#include <jsapi.h>

#include "base/result.h"

// Row of the library tables: defines the HttpClient class on global.
ResultCode JavascriptHttpClientRegister(JSContext* cx, JS::HandleObject global);
