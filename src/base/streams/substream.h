// Sub-stream: a read-only window of another stream, a number of bytes that
// starts some bytes after the inner stream's current position.
#pragma once
#include <cstdint>

#include "base/streams/stream.h"

// Skips start bytes of inner by reading them (the inner stream is never asked
// to seek for it), then exposes the next length bytes. When the inner stream
// ends while skipping, the window is empty. A read failure while skipping is
// returned and no stream is made. flags bit 0 (StreamOwnsInner): Close closes
// the inner stream too. When creation fails the inner stream stays open and
// the caller's, whatever the flags.
ResultCode SubStreamCreate(Heap* heap, Stream* inner, uint64_t start, uint64_t length, uint32_t flags,
                           Stream** stream);

// The window from one byte after the inner stream's current position to one
// byte before its end: it strips one enclosing character at each end, such as
// the quotes around a quoted value. Owns the inner stream once made (on
// failure it stays the caller's). A stream with fewer than 2 bytes left gives
// an empty window.
ResultCode SubStreamCreateInner(Heap* heap, Stream* inner, Stream** stream);
