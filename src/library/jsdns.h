// The DNS script object: record look-ups through the system resolver.
#pragma once
#include <jsapi.h>

#include "base/result.h"

// Defines DNS (read-only, permanent) on global. 0, or ErrorFailure (logged).
ResultCode JavascriptDnsRegister(JSContext* cx, JS::HandleObject global);
