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
#include <cstdint>
#include <string>

#include <curl/curl.h>

#include "base/result.h"

// Protocol lists for CurlHandleCreate.
constexpr const char* CurlProtocolsHttp = "http,https";
constexpr const char* CurlProtocolsPop3 = "pop3,pop3s";
constexpr const char* CurlProtocolsImap = "imap,imaps";
constexpr const char* CurlProtocolsFtp = "ftp,ftps";
constexpr const char* CurlProtocolsSftp = "sftp";

// Where a kind's debug lines go: the log source and function they name.
// mail: the kind speaks a line protocol whose SASL continuations are bare
// base64 lines, which are hidden as well.
struct CurlDebugSource {
  const char* source;
  int line;
  const char* function;
  bool mail;
};

// Loads libcurl on first use and makes a prepared handle. The failure of
// loading (ErrorFileNotFound, ErrorNotImplemented, ...) is returned as it is,
// so the caller can give its own message; ErrorOutOfMemory when no handle
// could be made; ErrorFailure when an option was refused.
ResultCode CurlHandleCreate(const char* protocols, CURL** handle);

// One option on a handle; false when libcurl refuses it.
bool CurlSet(CURL* handle, CURLoption option, long value);
bool CurlSet(CURL* handle, CURLoption option, const char* value);

// The connect time-out, and a receive time-out as a floor of one byte a
// second for that long (whole seconds, at least 1). 0 or less switches
// each off: a limit left on would still end a slow transfer after the
// caller removed it.
bool CurlSetTimeouts(CURL* handle, int32_t connectMs, int32_t receiveMs);

// Sets the shared options on a handle made elsewhere (after curl_easy_reset
// too). ErrorFailure when libcurl refuses one.
ResultCode CurlHandlePrepare(CURL* handle, const char* protocols);

// Debug output on or off (CURLOPT_VERBOSE with the redacting callback).
ResultCode CurlHandleSetDebug(CURL* handle, bool on);
// The same, logging under source (static; null: the HTTP client's names).
ResultCode CurlHandleSetDebugFor(CURL* handle, bool on, const CurlDebugSource* source);

// True when text[0..length) holds no CR, LF or NUL: what may go into a header
// value, a user name or a command without starting another one.
bool CurlTextIsClean(const char* text, size_t length);

// The redacting debug callback (exposed for tests): logs each text or header
// line as "CURL: ..." through LogWrite; data lines are not logged. user: a
// CurlDebugSource or null.
int CurlDebugCallback(CURL* handle, curl_infotype type, char* data, size_t size, void* user);

// The line the debug log shows for one header line: the value of a header
// that carries credentials replaced by "***", and the arguments of the
// log-in commands of line protocols (PASS, LOGIN, AUTHENTICATE, AUTH, after
// an optional tag). Exposed for tests.
std::string CurlDebugRedact(const char* line, size_t length);
// A line the client sent in a mail protocol: also hides a bare SASL answer
// (one token that is not a command word).
std::string CurlDebugRedactMailOut(const char* line, size_t length);
