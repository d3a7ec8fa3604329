// LogWrite: the one logging call. Each call becomes one line on standard
// error, written with a single write(2).
#pragma once
#include <cstdarg>

#include "base/result.h"

// priority: LogPriority; message: BraceFormat text with its type list and
// arguments (see format.h).
void LogWrite(int priority, ResultCode result, const char* file, int line, const char* function,
              const char16_t* message, const char* typeList, ...);
void LogWriteV(int priority, ResultCode result, const char* file, int line, const char* function,
               const char16_t* message, const char* typeList, va_list args);

// Shorthand for the common case: the call site's file, line and function.
#define LOG(priority, result, message, ...) \
  LogWrite((priority), (result), __FILE__, __LINE__, __func__, (message), "" __VA_ARGS__)
