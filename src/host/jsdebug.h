// Debug: scripts write to the program log and read their own stack.
//   Debug.LogInfo(message)   priority 2
//   Debug.LogWarn(message)   priority 1
//   Debug.LogCrit(message)   priority 0
//   Debug.BackTrace()        the stack trace array, outermost frame first
#pragma once
#include <jsapi.h>

#include "base/result.h"

// Defines Debug on global (read-only, permanent). 1 on success, ErrorUnexpected.
ResultCode JavascriptDebugRegister(JSContext* cx, JS::HandleObject global);
