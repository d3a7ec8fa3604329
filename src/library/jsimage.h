// The Image script class: an image read from a file under the application
// root, a stream or a byte string, resized, fitted, cropped, compared and
// converted, and handed out as a stream in its current format.
//
// Image bytes come from users. The image library is loaded on first use with
// a policy that allows only the common web formats, and it never sees a file
// name: files are read through the file stream and decoded from memory.
// Every read and operation watches the request's time-out.
#pragma once
#include <jsapi.h>

#include "base/result.h"

// Defines the class Image on global. 0, ErrorFailure when the class cannot
// be made, ErrorOutOfMemory when its Gravity object cannot.
ResultCode JavascriptImageRegister(JSContext* cx, JS::HandleObject global);
