// Date-times: parsing, splitting into fields, the local time-zone name.
#pragma once
#include <cstddef>
#include <cstdint>

#include "base/heap.h"
#include "base/result.h"

// Parses "YYYY[sep]M[M][sep]D[D]" with an optional time "[T| ]h[h][:| ]m[m][:| ]s[s]"
// (sep: blank, '-' or '/'), taken as UTC, into seconds since 1970-01-01.
// 0 valid; 1 (seconds 0) for any other text. length -1: NUL-terminated.
ResultCode DateTimeParse(const char16_t* text, int64_t* seconds, ptrdiff_t length);

// The UTC fields of seconds since 1970; every output may be null.
ResultCode DateTimeSplit(int64_t seconds, int32_t* year, int32_t* month, int32_t* day, int32_t* hour,
                         int32_t* minute, int32_t* second);

// A new narrow string with the current zone's name: the daylight name while
// daylight saving time is in force, else the standard name. ErrorFailure when
// the system gives no zone.
ResultCode DateTimeGetZoneName(char** name, Heap* heap);
