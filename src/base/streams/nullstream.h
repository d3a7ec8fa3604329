// Null stream: an empty source and a bottomless sink.
#pragma once
#include "base/heap.h"
#include "base/result.h"
#include "base/streams/stream.h"

ResultCode NullStreamCreate(Heap* heap, Stream** stream);
