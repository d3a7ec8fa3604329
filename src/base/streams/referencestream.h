// Reference stream: a non-owning alias of another stream. Every operation is
// performed on the target; Close frees only the alias, so code that closes
// the streams it is handed can be given one that must outlive it.
#pragma once
#include "base/heap.h"
#include "base/result.h"
#include "base/streams/stream.h"

ResultCode ReferenceStreamCreate(Heap* heap, Stream* target, Stream** stream);
