// Buffered stream: one buffer in front of another stream, so that many small
// reads and writes become few large ones on the inner stream (sockets, pipes,
// script and template files).
//
// The stream is in read mode or write mode. Switching from write to read
// writes the buffered bytes out first. Switching from read to write gives the
// bytes read ahead back to a seekable inner stream (a relative seek); an inner
// stream that cannot seek (a socket, a pipe) is never asked to seek: the bytes
// read ahead are kept aside and are the first bytes the next read returns.
//
// Reads and writes of more than half the buffer bypass it; a read makes at
// most one inner read, so it may deliver fewer bytes than asked.
#pragma once
#include <cstdint>

#include "base/streams/stream.h"

// Asynchronous writing (AsyncCreate, AsyncFree, AsyncWrite, AsyncClose) goes
// through the inner stream's asynchronous slots; its blocks come from the
// inner stream. AsyncClose writes the buffer out, closes an owned inner
// stream, reports to the block's routine (count 0, the first failure) and
// frees the stream; the block is then still to be freed with AsyncFree,
// which needs nothing of the freed stream.

// A new buffered stream of size bytes (at least 1) over inner, in neither
// mode. flags bit 0 (StreamOwnsInner): Close closes the inner stream too.
// ErrorInvalidArgument for a null inner stream or size 0, ErrorOutOfMemory.
ResultCode BufferedStreamCreate(uint32_t size, Heap* heap, Stream* inner, uint32_t flags, Stream** stream);
