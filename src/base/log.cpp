// Temporary sink until the formatter lands: writes the raw message.
#include "base/log.h"

#include <unistd.h>

#include <string>

void LogWriteV(int priority, ResultCode result, const char* file, int line, const char* function,
               const char16_t* message, const char* typeList, va_list args) {
  std::string out;
  for (const char16_t* p = message; p && *p; p++) out += *p < 0x80 ? static_cast<char>(*p) : '?';
  out += "\n";
  ssize_t r = write(2, out.data(), out.size());
  (void)r;
}

void LogWrite(int priority, ResultCode result, const char* file, int line, const char* function,
              const char16_t* message, const char* typeList, ...) {
  va_list args;
  va_start(args, typeList);
  LogWriteV(priority, result, file, line, function, message, typeList, args);
  va_end(args);
}
