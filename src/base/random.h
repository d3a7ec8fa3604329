// Cryptographic random bytes from the kernel.
#pragma once
#include <cstddef>

#include "base/result.h"

// 0 with the buffer filled; ErrorFailure when the kernel gives no randomness.
ResultCode RandomGenerate(void* buffer, size_t length);
