// Image blob stream: a seekable read-only stream over the encoded bytes of
// an image wand (all of its images when it holds several). The wand is not
// touched after creation.
#pragma once
#include <cstdint>

#include "base/heap.h"
#include "base/result.h"
#include "base/streams/stream.h"

typedef struct _MagickWand MagickWand;

ResultCode ImageBlobStreamCreate(Heap* heap, MagickWand* wand, Stream** stream);
