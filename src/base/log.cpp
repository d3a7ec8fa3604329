// LogWrite: each call becomes exactly one UTF-8 line on standard error, sent
// with one write(2) so that lines of concurrent writers (workers share the
// web server's error log) do not interleave. Control characters inside the
// line are escaped: a message can never forge or split a log line.
#include "base/log.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/format.h"
#include "base/heap.h"
#include "base/strings.h"

namespace {

constexpr size_t MessageCapacity = 1024;
constexpr size_t LineCapacity = 2048;
// Worst case per UTF-16 unit: a control escaped as "\x1f" (4 bytes).
constexpr size_t BytesPerUnit = 4;

// Appends text as UTF-8 with controls escaped; out has room for
// BytesPerUnit × n bytes. Returns the bytes written.
size_t AppendEscaped(char* out, const char16_t* text, size_t n) {
  char* p = out;
  for (size_t i = 0; i < n; i++) {
    uint32_t c = text[i];
    if (c < 0x20 || c == 0x7F) {
      *p++ = '\\';
      if (c == '\n') *p++ = 'n';
      else if (c == '\r') *p++ = 'r';
      else if (c == '\t') *p++ = 't';
      else {
        *p++ = 'x';
        *p++ = "0123456789abcdef"[c >> 4];
        *p++ = "0123456789abcdef"[c & 15];
      }
      continue;
    }
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < n && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00u);
      i++;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      c = 0xFFFD;  // a lone surrogate has no UTF-8 form
    }
    p += Utf8EncodeOne(c, p);
  }
  return static_cast<size_t>(p - out);
}

void WriteLine(const char* data, size_t n) {
  while (n > 0) {
    ssize_t w = write(2, data, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere left to report it
    }
    data += w;
    n -= static_cast<size_t>(w);
  }
}

// "Log Failed" followed by the message as the caller passed it.
void WriteFailure(const char16_t* message) {
  static const char prefix[] = "Log Failed";
  size_t n = StringLengthW(message);
  size_t bytes = 0;
  if (!SizeMul(n, BytesPerUnit, &bytes) || !SizeAdd(bytes, sizeof prefix + 1, &bytes)) {
    n = 0;
    bytes = sizeof prefix + 1;
  }
  char local[LineCapacity * BytesPerUnit + 2];
  char* out = bytes <= sizeof local ? local : static_cast<char*>(MemoryAlloc(ProcessHeap(), 0, bytes));
  if (!out) {
    out = local;
    n = 0;  // no room for the message: the marker alone still says something was lost
  }
  memcpy(out, prefix, sizeof prefix - 1);
  size_t len = sizeof prefix - 1 + AppendEscaped(out + sizeof prefix - 1, message, n);
  out[len++] = '\n';
  WriteLine(out, len);
  if (out != local) MemoryFree(ProcessHeap(), 0, out);
}

}  // namespace

void LogWriteV(int priority, ResultCode result, const char* file, int line, const char* function,
               const char16_t* message, const char* typeList, va_list args) {
  char16_t text[MessageCapacity];
  char16_t lineText[LineCapacity];
  ResultCode r = StringFormatVW(message, text, MessageCapacity, typeList, args);
  if (r >= 0)
    r = StringFormatW(lineText, LineCapacity, u"{0} Prio({1}) Result({2}) File({3}) Line({4}) Function({5})\n",
                      "S;d;#.8x;s;d;s", text, priority, result, file, line, function);
  if (r < 0) {
    WriteFailure(message);
    return;
  }
  // The format's own line feed ends the line; any other is the message's.
  size_t n = StringLengthW(lineText);
  if (n && lineText[n - 1] == '\n') n--;
  char out[LineCapacity * BytesPerUnit + 1];
  size_t len = AppendEscaped(out, lineText, n);
  out[len++] = '\n';
  WriteLine(out, len);
}

void LogWrite(int priority, ResultCode result, const char* file, int line, const char* function,
              const char16_t* message, const char* typeList, ...) {
  va_list args;
  va_start(args, typeList);
  LogWriteV(priority, result, file, line, function, message, typeList, args);
  va_end(args);
}
