// The UUID script object: called as a function, it gives a new random UUID.
#pragma once
#include <cstdint>

#include <jsapi.h>

#include "base/result.h"

// Defines UUID (read-only, permanent) on global. 0 or ErrorFailure.
ResultCode JavascriptUUIDRegister(JSContext* cx, JS::HandleObject global);

// The text of 16 UUID bytes in the order a Windows GUID keeps them in memory
// (its first three fields little-endian), upper-case hex with dashes after
// bytes 4, 6, 8 and 10. out must hold 37 characters.
void UuidFormat(const uint8_t bytes[16], char16_t out[37]);

// A new random (version 4) UUID in that byte order.
void UuidCreate(uint8_t bytes[16]);
