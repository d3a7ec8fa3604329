// MailMessage: the script class that composes a message from its properties
// (or the arguments of Send) and hands it to the worker's mail queue.
#pragma once
#include <jsapi.h>

#include "base/result.h"

// Defines the class MailMessage (constructor, prototype and static Send) on
// global. ErrorFailure when the class cannot be made.
ResultCode JavascriptMailRegister(JSContext* cx, JS::HandleObject global);
