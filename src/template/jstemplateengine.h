// TemplateEngine: the script class through which request scripts render
// templates into the response, a stream or a string.
#pragma once
#include <jsapi.h>

#include "base/result.h"

ResultCode JavascriptTemplateEngineRegister(JSContext* cx, JS::HandleObject global);
