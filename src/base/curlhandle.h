// What every libcurl client of this program sets on an easy handle, in one
// place, so that no client kind forgets one of them:
//   - the protocols the kind may speak, for requests and for redirects alike
//     (so no handle ever reads "file://" or follows a redirect elsewhere);
//   - no signals (workers run their own alarm handling);
//   - the request's time-out flag aborts a transfer in progress;
//   - certificate authorities from SSL_CERT_FILE / SSL_CERT_DIR, which the
//     distribution's libcurl does not read by itself;
//   - a debug log that shows text and header lines only, with credentials
//     replaced by "***".
#pragma once
#include <cstddef>
#include <string>

#include <curl/curl.h>

#include "base/result.h"

// Protocol lists for CurlHandleCreate.
constexpr const char* CurlProtocolsHttp = "http,https";

// Loads libcurl on first use and makes a prepared handle. The failure of
// loading (ErrorFileNotFound, ErrorNotImplemented, ...) is returned as it is,
// so the caller can give its own message; ErrorOutOfMemory when no handle
// could be made; ErrorFailure when an option was refused.
ResultCode CurlHandleCreate(const char* protocols, CURL** handle);

// Sets the shared options on a handle made elsewhere (after curl_easy_reset
// too). ErrorFailure when libcurl refuses one.
ResultCode CurlHandlePrepare(CURL* handle, const char* protocols);

// Debug output on or off (CURLOPT_VERBOSE with the redacting callback).
ResultCode CurlHandleSetDebug(CURL* handle, bool on);

// True when text[0..length) holds no CR, LF or NUL: what may go into a header
// value, a user name or a command without starting another one.
bool CurlTextIsClean(const char* text, size_t length);

// The redacting debug callback (exposed for tests): logs each text or header
// line as "CURL: ..." through LogWrite; data lines are not logged.
int CurlDebugCallback(CURL* handle, curl_infotype type, char* data, size_t size, void* user);

// The line the debug log shows for one header line: the value of a header
// that carries credentials replaced by "***". Exposed for tests.
std::string CurlDebugRedact(const char* line, size_t length);
