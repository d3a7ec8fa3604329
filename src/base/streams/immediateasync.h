// The asynchronous slots of kinds whose operations complete at once (memory,
// null): each operation runs synchronously inside the call and its routine is
// called before the call returns, on the calling thread.
//
// A write issued from the routine of the same block does not nest: it stores
// its result and returns, and the outermost write calls the routine again, so
// a routine that keeps writing runs as a loop at one stack depth (such a write
// must be the routine's last action). A block freed from inside its own
// routine is freed once the routine has returned.
#pragma once
#include <cstdint>

#include "base/result.h"
#include "base/streams/stream.h"

typedef ResultCode (*ImmediateReadFn)(Stream* s, void* buffer, uint32_t length, uint32_t* read);
typedef ResultCode (*ImmediateWriteFn)(Stream* s, const void* buffer, uint32_t length, uint32_t* written);

ResultCode ImmediateAsyncCreate(Stream* s, uint32_t extra, StreamAsyncRoutine routine, StreamAsyncBlock** block,
                                ResultCode initialStatus);
ResultCode ImmediateAsyncFree(Stream* s, StreamAsyncBlock* block);
ResultCode ImmediateAsyncRead(Stream* s, ImmediateReadFn read, void* buffer, uint32_t length, StreamAsyncBlock* block);
ResultCode ImmediateAsyncWrite(Stream* s, ImmediateWriteFn write, const void* buffer, uint32_t length,
                               StreamAsyncBlock* block);
ResultCode ImmediateAsyncResult(StreamAsyncBlock* block, uint32_t* count);
// Completes the block with count 0 and status 0, then closes the stream.
ResultCode ImmediateAsyncClose(Stream* s, StreamAsyncBlock* block, uint32_t flags);
