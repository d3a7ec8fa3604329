// The Geography script object: an IPv4 address placed in a GeoIP database.
//
// The database named by ZORVO_GEOIPDB serves the whole worker process. Init
// only takes the name; the library is loaded and the file opened when a
// script first asks, so neither costs a process that never asks, and a
// missing library or file is the object's own error rather than a failed
// start.
#pragma once
#include <jsapi.h>

#include "base/result.h"

// Reads ZORVO_GEOIPDB (unset: no database). 0, or ErrorOutOfMemory.
ResultCode JavascriptGeoIPInit();
// Closes the database if it was opened. 0.
ResultCode JavascriptGeoIPDestroy();
// Defines Geography on global. 0 or ErrorUnexpected.
ResultCode JavascriptGeoIPRegister(JSContext* cx, JS::HandleObject global);
