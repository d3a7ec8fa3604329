#include "base/curlhandle.h"

#include <cstdlib>
#include <strings.h>

#include <cstring>

#include "base/curlapi.h"
#include "base/log.h"
#include "base/timeoutflag.h"

namespace {

// A non-zero answer makes libcurl end the transfer with
// CURLE_ABORTED_BY_CALLBACK; libcurl calls this at least once a second
// while it waits, so a silent peer cannot outlast the script's time-out.
int CurlProgress(void*, curl_off_t, curl_off_t, curl_off_t, curl_off_t) { return TimeoutFlagIsSet() ? 1 : 0; }


// Headers whose values are credentials or session keys.
const char* const kSecretHeaders[] = {"authorization", "proxy-authorization", "cookie", "set-cookie"};

bool IsSecretHeader(const char* name, size_t length) {
  for (const char* secret : kSecretHeaders) {
    if (strlen(secret) == length && strncasecmp(secret, name, length) == 0) return true;
  }
  return false;
}

// Longest piece of one line in one log call: a long cookie or URL stays
// readable and no single log line grows without bound.
constexpr size_t kDebugPiece = 400;

const CurlDebugSource kHttpSource = {"httpclientstream", 111, "HttpClientDebug", false};

void LogDebugLine(const std::string& line, const CurlDebugSource* where) {
  for (size_t at = 0; at < line.size() || at == 0; at += kDebugPiece) {
    std::string piece = line.substr(at, kDebugPiece);
    LogWrite(LogError, ResultOk, where->source, where->line, where->function, u"CURL: {0}", "s", piece.c_str());
    if (line.empty()) break;
  }
}

// Commands of the line protocols whose arguments are credentials.
const char* const kSecretCommands[] = {"PASS", "LOGIN", "AUTHENTICATE", "AUTH"};

// Length of the blank-free token at line[at..length).
size_t TokenLength(const char* line, size_t at, size_t length) {
  size_t end = at;
  while (end < length && line[end] != ' ') end++;
  return end - at;
}

bool IsSecretCommand(const char* word, size_t length) {
  for (const char* secret : kSecretCommands) {
    if (strlen(secret) == length && strncasecmp(secret, word, length) == 0) return true;
  }
  return false;
}

// "PASS x" and "A001 LOGIN u p": the command kept, what follows hidden.
bool RedactCommand(const char* line, size_t length, std::string* shown) {
  size_t first = TokenLength(line, 0, length);
  if (first < length && IsSecretCommand(line, first)) {
    *shown = std::string(line, first) + " ***";
    return true;
  }
  if (first + 1 >= length) return false;
  size_t second = TokenLength(line, first + 1, length);
  if (first + 1 + second < length && IsSecretCommand(line + first + 1, second)) {
    *shown = std::string(line, first + 1 + second) + " ***";
    return true;
  }
  return false;
}

}  // namespace

bool CurlTextIsClean(const char* text, size_t length) {
  for (size_t i = 0; i < length; i++) {
    if (text[i] == '\r' || text[i] == '\n' || text[i] == '\0') return false;
  }
  return true;
}

std::string CurlDebugRedact(const char* line, size_t length) {
  std::string shown;
  if (RedactCommand(line, length, &shown)) return shown;
  const char* colon = static_cast<const char*>(memchr(line, ':', length));
  if (colon && IsSecretHeader(line, static_cast<size_t>(colon - line)))
    return std::string(line, static_cast<size_t>(colon - line + 1)) + " ***";
  // libcurl's own notes on its cookie engine quote the cookie.
  for (size_t i = 0; i + 6 <= length; i++) {
    if (strncasecmp(line + i, "cookie", 6) == 0) return std::string(line, i + 6) + " ***";
  }
  return std::string(line, length);
}

std::string CurlDebugRedactMailOut(const char* line, size_t length) {
  bool blank = memchr(line, ' ', length) != nullptr;
  bool word = length > 0;
  for (size_t i = 0; i < length; i++) word = word && line[i] >= 'A' && line[i] <= 'Z';
  // A lone token that is no command word answers a server's "+" prompt:
  // base64 credentials of a SASL exchange.
  if (!blank && !word && length > 0) return "***";
  return CurlDebugRedact(line, length);
}

int CurlDebugCallback(CURL*, curl_infotype type, char* data, size_t size, void* user) {
  const CurlDebugSource* where = user ? static_cast<const CurlDebugSource*>(user) : &kHttpSource;
  // Bodies and TLS records are left out: they may hold anything, in any
  // encoding, and are seldom what a debug log is read for.
  if (type != CURLINFO_TEXT && type != CURLINFO_HEADER_IN && type != CURLINFO_HEADER_OUT) return 0;
  size_t start = 0;
  while (start < size) {
    size_t end = start;
    while (end < size && data[end] != '\r' && data[end] != '\n') end++;
    if (end > start) {
      bool mailOut = where->mail && type == CURLINFO_HEADER_OUT;
      LogDebugLine(mailOut ? CurlDebugRedactMailOut(data + start, end - start)
                           : CurlDebugRedact(data + start, end - start),
                   where);
    }
    start = end + 1;
  }
  return 0;
}

ResultCode CurlHandlePrepare(CURL* handle, const char* protocols) {
  bool ok = CurlSet(handle, CURLOPT_PROTOCOLS_STR, protocols) &&
            CurlSet(handle, CURLOPT_REDIR_PROTOCOLS_STR, protocols) &&
            CurlSet(handle, CURLOPT_NOSIGNAL, 1L) && CurlSet(handle, CURLOPT_NOPROGRESS, 0L) &&
            gCurl.easy_setopt(handle, CURLOPT_XFERINFOFUNCTION, CurlProgress) == CURLE_OK;
  if (!ok) return ErrorFailure;
  // Read at every handle, not cached: a test or a start script may point
  // them at its own authority before the first request.
  const char* file = getenv("SSL_CERT_FILE");
  if (file && *file && !CurlSet(handle, CURLOPT_CAINFO, file)) return ErrorFailure;
  const char* dir = getenv("SSL_CERT_DIR");
  if (dir && *dir && !CurlSet(handle, CURLOPT_CAPATH, dir)) return ErrorFailure;
  return ResultOk;
}

ResultCode CurlHandleCreate(const char* protocols, CURL** handle) {
  *handle = nullptr;
  ResultCode rc = DynLibraryLoad(&gCurlLibrary);
  if (Failed(rc)) return rc;
  CURL* curl = gCurl.easy_init();
  if (!curl) return ErrorOutOfMemory;
  rc = CurlHandlePrepare(curl, protocols);
  if (Failed(rc)) {
    gCurl.easy_cleanup(curl);
    return rc;
  }
  *handle = curl;
  return ResultOk;
}

ResultCode CurlHandleSetDebug(CURL* handle, bool on) { return CurlHandleSetDebugFor(handle, on, nullptr); }

ResultCode CurlHandleSetDebugFor(CURL* handle, bool on, const CurlDebugSource* source) {
  bool ok = CurlSet(handle, CURLOPT_VERBOSE, on ? 1L : 0L) &&
            gCurl.easy_setopt(handle, CURLOPT_DEBUGFUNCTION, on ? CurlDebugCallback : nullptr) == CURLE_OK &&
            gCurl.easy_setopt(handle, CURLOPT_DEBUGDATA, static_cast<const void*>(source)) == CURLE_OK;
  return ok ? ResultOk : ErrorFailure;
}

bool CurlSet(CURL* handle, CURLoption option, long value) {
  return gCurl.easy_setopt(handle, option, value) == CURLE_OK;
}

bool CurlSet(CURL* handle, CURLoption option, const char* value) {
  return gCurl.easy_setopt(handle, option, value) == CURLE_OK;
}

bool CurlSetTimeouts(CURL* handle, int32_t connectMs, int32_t receiveMs) {
  long lowSpeedTime = receiveMs <= 0 ? 0L : receiveMs < 1000 ? 1L : receiveMs / 1000L;
  return CurlSet(handle, CURLOPT_CONNECTTIMEOUT_MS, connectMs > 0 ? connectMs : 0L) &&
         CurlSet(handle, CURLOPT_LOW_SPEED_LIMIT, receiveMs > 0 ? 1L : 0L) &&
         CurlSet(handle, CURLOPT_LOW_SPEED_TIME, lowSpeedTime);
}
