// Pop3Client and ImapClient: scripts read a mailbox listing or one message
// over POP3 or IMAP (plain or TLS). A message's ResponseObject is the parsed
// mail object; a POP3 listing's is an array of {id, size}.
#pragma once
#include <string>

#include <jsapi.h>

#include "base/result.h"

// Defines both classes.
ResultCode JavascriptPop3ClientRegister(JSContext* cx, JS::HandleObject global);

// The lines of a POP3 listing that hold two decimal numbers apart by white
// space, as [{id, size}, ...] in line order.
bool Pop3ListingToArray(JSContext* cx, const std::string& text, JS::MutableHandleValue result);
