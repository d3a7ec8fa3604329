// Server: the script object through which a script runs other scripts
// (Include, Import, Require, Execute, Transfer, Evaluate), maps paths into
// the application root, sleeps, collects garbage, changes its own time-out
// and starts scripts in child processes of this program (ExecuteAsync),
// whose serialised results come back through ServerFuture objects.
#pragma once
#include <jsapi.h>

#include "base/result.h"
#include "base/streams/stream.h"
#include "base/vector.h"

struct RequestRecord;
struct ChildProcess;

// The nested-execution operation (see processnested.h).
typedef ResultCode (*ServerNestedOp)(void* user, const char16_t* target, const char16_t* environment,
                                     JSContext* cx, bool separate, Vector** includeList,
                                     JS::MutableHandleValue result);

// Defines "Server" on global; record is the request's (null for the start
// script). 0, or ErrorFailure (logged) / ErrorOutOfMemory.
ResultCode JavascriptServerRegister(JSContext* cx, JS::HandleObject global, RequestRecord* record);

// Get-stream operation of a ServerFuture: the child's standard output,
// made on first use; 1 and none once the result was taken.
ResultCode ServerFutureGetStream(JSContext* cx, void* block, Stream** stream);

// The end of a request: its Server objects are detached as below, and futures still holding a child let go of it (the
// child runs on and is reaped in the background when it ends; its result
// is no longer read).
void JavascriptServerRequestEnd(RequestRecord* record);
// The end of a nested run's record: a Server object kept past it can no
// longer run files.
void JavascriptServerRecordEnd(RequestRecord* record);
