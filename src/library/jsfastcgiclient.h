// FastCGIClient: scripts send a request to another FastCGI application
// ("fastcgi://" over TCP, "fastcgiudp://" or "fastcgiu://" over UDP) and
// read its answer with the shared response members (jsnetclient.h).
// Request headers become FastCGI parameters; the body is the request input.
#pragma once
#include <jsapi.h>

#include "base/result.h"

// Row of the library tables: defines the FastCGIClient class on global.
ResultCode JavascriptFastCGIClientRegister(JSContext* cx, JS::HandleObject global);
