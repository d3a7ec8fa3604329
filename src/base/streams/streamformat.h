// The stream twins of the formatters (StreamFormatW, StreamFormat and their
// V forms) are declared with the rest of the family in base/format.h.
#pragma once
#include "base/format.h"
#include "base/streams/stream.h"
