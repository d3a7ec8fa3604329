// Handle stream: a stream over a file descriptor (pipe, terminal, socket or
// file, as handed over for standard input and output). The stream owns a
// close-on-exec duplicate of the descriptor; the caller keeps its own.
// Reads and writes retry on EINTR and wait out EAGAIN, and a write always
// writes the whole buffer, however short the system's writes are.
#pragma once
#include "base/heap.h"
#include "base/result.h"
#include "base/streams/stream.h"

// A negative descriptor (no handle at all) gives no stream and the result 1.
// A descriptor that cannot be duplicated gives ErrorFailure.
ResultCode HandleStreamCreate(Stream** stream, Heap* heap, int handle);
