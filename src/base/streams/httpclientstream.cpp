/*
 * Sends HTTP and HTTPS requests through one libcurl easy handle, presented as a Stream. Written
 * bytes collect in a request body; a flush, or the first read, seek or size query without a
 * response, makes Perform set up the handle and run the transfer. During it the callbacks supply
 * the body, record status and headers, and store the answer in an own memory stream or the
 * caller's target. Later reads come from that store. Opening a new request clears headers, bodies
 * and status, while the handle and its other settings stay.
 */
#include "base/streams/httpclientstream.h"

#include <strings.h>

#include <cstring>
#include <new>
#include <string>
#include <vector>

#include <curl/curl.h>
#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "base/curlapi.h"
#include "base/curlhandle.h"
#include "base/streams/memorystream.h"
#include "base/streams/nullstream.h"
#include "base/strings.h"

namespace {

// Texts are ASCII widened to UTF-16, in requests and responses alike.
struct HttpHeader {
  std::u16string name;
  std::u16string value;
};

// Has C++ members but lives in memory from the caller's heap, so it is built by placement new and
// needs its destructor called by hand. The handle's callbacks hold its address, so it must not
// move.
struct HttpClient : Stream {
  CURL* curl = nullptr;
  // Owned. Made by the first write and dropped after a transfer, successful or not.
  Stream* requestBody = nullptr;
  // Owned. Being non-null is the sign that the response has been fetched, which Source and
  // OpCanWrite rely on.
  Stream* responseBody = nullptr;
  std::vector<HttpHeader> requestHeaders;
  std::vector<HttpHeader> responseHeaders;
  // Joined header text, built on request; callers are given a pointer into it, so it changes only
  // when a response is reset or rebuilt.
  std::u16string allHeaders;
  bool allHeadersMade = false;
  Stream* target = nullptr;  // the caller's response stream, not owned
  bool follow = true;
  bool compression = true;
  // -1 means no status line seen yet; HeaderCallback uses that value to require one as the first
  // line.
  int32_t status = -1;
  // -1 when unknown. Serves as a sizing hint for the memory stream, not as a limit on the body.
  int64_t contentLength = -1;
  int32_t connectTimeout = 0;
  int32_t receiveTimeout = 0;
  int32_t sendTimeout = 0;  // kept for the caller; libcurl has no send limit of its own
  std::u16string errorText;
  // Own copies of the caller's certificate and key, used in TlsSetupCallback as a pair or not at
  // all.
  X509* clientCertificate = nullptr;
  EVP_PKEY* clientKey = nullptr;
  // Copy of the peer certificate from the latest verification. A transfer over a reused connection
  // has no handshake and leaves it as it was.
  X509* serverCertificate = nullptr;
  std::string method;  // GET, HEAD, POST, PUT in upper case, others as given; empty: GET
};

// Declared ahead because From compares against the table's address while the table itself names
// functions that call From.
extern const StreamOps kHttpClientOps;

// The operations pointer identifies the kind of stream, which makes the cast valid. Null and other
// kinds give null, so the public functions can test both with one check.
HttpClient* From(Stream* s) {
  return s && s->ops == &kHttpClientOps ? static_cast<HttpClient*>(s) : nullptr;
}

void CloseStream(Stream** s) {
  if (*s) StreamClose(*s, 0);
  *s = nullptr;
}

bool UrlSchemeAllowed(const char* url) {
  return StringStartsWithNoCase(url, "http://") || StringStartsWithNoCase(url, "https://");
}

// Clears *ok on a non-ASCII byte but never sets it, so one flag can gather the outcome of several
// calls. The text is still converted in full.
std::u16string AsciiToU16(const char* text, size_t length, bool* ok) {
  std::u16string out;
  out.reserve(length);
  for (size_t i = 0; i < length; i++) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) *ok = false;
    out.push_back(static_cast<char16_t>(c));
  }
  return out;
}

// Folds ASCII letters alone, independent of the locale, as header names need.
bool EqualsNoCaseU16(const std::u16string& a, const char16_t* b, size_t length) {
  if (a.size() != length) return false;
  for (size_t i = 0; i < length; i++) {
    char16_t x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char16_t>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<char16_t>(y + 32);
    if (x != y) return false;
  }
  return true;
}

// UTF-16 to UTF-8; false for a lone surrogate, which has no UTF-8 form.
bool U16ToUtf8(const char16_t* text, std::string* out) {
  return Utf16ToUtf8Strict(text, StringLengthW(text), out);
}

// ---- callbacks ------------------------------------------------------------

size_t WriteCallback(char* data, size_t size, size_t count, void* user) {
  // libcurl takes any count other than the one it offered as a write error and ends the transfer,
  // so each failure here returns 0.
  auto* h = static_cast<HttpClient*>(user);
  size_t length = size * count;
  if (length > UINT32_MAX) return 0;
  if (h->target) return Failed(StreamWriteAll(h->target, data, static_cast<uint32_t>(length))) ? 0 : length;
  if (!h->responseBody) {
    // The announced length is only a hint of growth: a server may lie, so a
    // huge value must not reserve huge memory before any byte came.
    int64_t step = h->contentLength < 0 ? 1024 : h->contentLength;
    // Keeps the step between 1 KiB and 1 MiB: an announced 500 bytes gives 1024, 300000 stays, and
    // 5000000 gives 1048576.
    if (step < 1024) step = 1024;
    if (step > (1 << 20)) step = 1 << 20;
    if (Failed(MemoryStreamCreate(h->heap, static_cast<int32_t>(step), &h->responseBody))) return 0;
  }
  return Failed(StreamWriteAll(h->responseBody, data, static_cast<uint32_t>(length))) ? 0 : length;
}

size_t ReadCallback(char* buffer, size_t size, size_t count, void* user) {
  auto* h = static_cast<HttpClient*>(user);
  // Zero tells libcurl that the body has ended; a POST without a body gets here.
  if (!h->requestBody) return 0;
  size_t wanted = size * count;
  // StreamRead counts in 32 bits; a smaller piece is fine because libcurl asks again.
  if (wanted > UINT32_MAX) wanted = UINT32_MAX;
  uint32_t got = 0;
  ResultCode rc = StreamRead(h->requestBody, buffer, static_cast<uint32_t>(wanted), &got);
  // A short body sent as a whole one would leave the server waiting for the
  // announced rest; aborting reports the failure instead.
  if (Failed(rc)) return CURL_READFUNC_ABORT;
  return got;
}

// libcurl calls this to rewind a body it has to send again, for example after a redirect. With no
// body only the start can be sought.
int SeekCallback(void* user, curl_off_t offset, int origin) {
  auto* h = static_cast<HttpClient*>(user);
  if (!h->requestBody) return offset == 0 ? CURL_SEEKFUNC_OK : CURL_SEEKFUNC_FAIL;
  if (origin < 0 || origin > 2) return CURL_SEEKFUNC_FAIL;
  return Failed(StreamSeek(h->requestBody, offset, static_cast<uint32_t>(origin))) ? CURL_SEEKFUNC_FAIL
                                                                                   : CURL_SEEKFUNC_OK;
}

// The status of a status line: the token after the first run of blanks,
// which must be followed by a blank or tab.
bool ParseStatusLine(const char* line, size_t length, int32_t* status) {
  size_t i = 0;
  while (i < length && line[i] != ' ' && line[i] != '\t') i++;
  while (i < length && (line[i] == ' ' || line[i] == '\t')) i++;
  // For "HTTP/1.1 404 Not Found" the token starts at 9 and ends at 12, giving 404.
  size_t start = i;
  while (i < length && line[i] != ' ' && line[i] != '\t') i++;
  if (i >= length || i == start) return false;
  int32_t value = 0;
  // A token that is no number leaves *status untouched.
  if (Failed(StringParseInt(static_cast<ptrdiff_t>(i - start), line + start, &value))) return false;
  *status = value;
  return true;
}

// libcurl calls this once per header line, with no NUL at the end of data. Returning anything but
// the line's length aborts the transfer.
size_t HeaderCallback(char* data, size_t size, size_t count, void* user) {
  auto* h = static_cast<HttpClient*>(user);
  size_t length = size * count;
  // ResetResponse set the status to -1, so this is the first line of the transfer, and one without
  // a readable status stops it.
  if (h->status == -1) return ParseStatusLine(data, length, &h->status) ? length : 0;
  if (length >= 5 && strncasecmp(data, "HTTP/", 5) == 0) {
    int32_t status;
    if (ParseStatusLine(data, length, &status)) {
      // A redirect or an interim answer: the next header set is the one.
      h->status = status;
      // Without this, the headers of a redirect answer would mix with those of the final one, and
      // a lookup would find the older value first.
      h->responseHeaders.clear();
      h->contentLength = -1;
      return length;
    }
  }
  const char* colon = static_cast<const char*>(memchr(data, ':', length));
  // The blank line that ends a header set comes through here and must be accepted.
  if (!colon) return length;
  size_t nameLength = static_cast<size_t>(colon - data);
  size_t i = nameLength + 1;
  while (i < length && (data[i] == ' ' || data[i] == '\t')) i++;
  size_t start = i;
  while (i < length && data[i] != '\r' && data[i] != '\n') i++;
  // A header with an empty value is not recorded, so looking it up answers ResultFalse.
  if (i == start) return length;
  bool ok = true;
  HttpHeader header{AsciiToU16(data, nameLength, &ok), AsciiToU16(data + start, i - start, &ok)};
  // A non-ASCII byte in the name or value ends the transfer.
  if (!ok) return 0;
  if (nameLength == 14 && strncasecmp(data, "Content-Length", 14) == 0) {
    // strtoll needs a NUL-terminated text, which the callback data is not.
    std::string digits(data + start, i - start);
    char* end = nullptr;
    long long value = strtoll(digits.c_str(), &end, 10);
    // Text without leading digits and negative numbers count as unknown. A number too large
    // becomes the largest long long, which WriteCallback cuts to its 1 MiB step.
    h->contentLength = end != digits.c_str() && value >= 0 ? value : -1;
  }
  // Repeated headers are all kept in order of arrival; the lookup by name returns the first.
  h->responseHeaders.push_back(std::move(header));
  return length;
}

// Takes the place of OpenSSL's own verification, so it must run X509_verify_cert itself and hand
// back that result, or no chain would be checked. The certificate is copied before the check and
// is therefore available after a refused handshake too.
int VerifyCallback(X509_STORE_CTX* store, void* user) {
  auto* h = static_cast<HttpClient*>(user);
  X509_free(h->serverCertificate);
  // The pointer is borrowed from the store context, hence the duplicate on the next line.
  X509* peer = X509_STORE_CTX_get0_cert(store);
  h->serverCertificate = peer ? X509_dup(peer) : nullptr;
  return X509_verify_cert(store);
}

// Runs when libcurl prepares the TLS context of a new connection; any result but CURLE_OK fails
// that connection.
CURLcode TlsSetupCallback(CURL*, void* context, void* user) {
  auto* h = static_cast<HttpClient*>(user);
  auto* ctx = static_cast<SSL_CTX*>(context);
  if (h->clientCertificate && h->clientKey) {
    // The certificate goes in first, so that OpenSSL can refuse a key that does not match it. The
    // context takes its own references, and h keeps its objects.
    if (SSL_CTX_use_certificate(ctx, h->clientCertificate) != 1 || SSL_CTX_use_PrivateKey(ctx, h->clientKey) != 1) {
      return CURLE_SSL_CERTPROBLEM;
    }
  }
  SSL_CTX_set_cert_verify_callback(ctx, VerifyCallback, h);
  return CURLE_OK;
}

// ---- requests -------------------------------------------------------------

bool SetSize(CURL* curl, CURLoption option, curl_off_t value) {
  return gCurl.easy_setopt(curl, option, value) == CURLE_OK;
}

// Forgets status and headers but not the body, which the callers close themselves. Header pointers
// given out earlier become invalid here.
void ResetResponse(HttpClient* h) {
  h->status = -1;
  h->contentLength = -1;
  h->responseHeaders.clear();
  h->allHeaders.clear();
  h->allHeadersMade = false;
}

// The method and the body options, set afresh for every transfer so that
// nothing of an earlier request (a POST size, an upload) carries over.
ResultCode SetMethod(HttpClient* h, bool* ok) {
  CURL* c = h->curl;
  uint64_t size = 0;
  // The size is announced to the server, so a body that cannot tell its size is refused before any
  // option changes.
  if (h->requestBody && Failed(StreamGetSize(h->requestBody, &size))) return ErrorFailure;
  bool body = h->requestBody != nullptr;
  const std::string& m = h->method;
  *ok = CurlSet(c, CURLOPT_UPLOAD, 0L) && CurlSet(c, CURLOPT_NOBODY, 0L) && CurlSet(c, CURLOPT_HTTPGET, 1L) &&
        CurlSet(c, CURLOPT_CUSTOMREQUEST, nullptr) && SetSize(c, CURLOPT_INFILESIZE_LARGE, -1) &&
        SetSize(c, CURLOPT_POSTFIELDSIZE_LARGE, -1);
  if (!*ok) return ErrorFailure;
  // An empty method counts as GET. With a 10-byte body, "DELETE" becomes an upload of 10 bytes
  // under the name DELETE; without a body only the name is set. PUT uploads even without a body,
  // with size 0, and HEAD with a body is refused.
  if (m == "HEAD") {
    if (body) return ErrorInvalidArgument;
    *ok = CurlSet(c, CURLOPT_NOBODY, 1L);
  } else if (m == "POST") {
    *ok = CurlSet(c, CURLOPT_POST, 1L) && SetSize(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(size));
  } else if (m == "PUT" || body) {
    *ok = CurlSet(c, CURLOPT_UPLOAD, 1L) && SetSize(c, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(size));
    // An upload is a PUT to libcurl; any other method keeps its own name.
    if (*ok && m != "PUT") *ok = CurlSet(c, CURLOPT_CUSTOMREQUEST, m.empty() ? "GET" : m.c_str());
  } else if (!m.empty() && m != "GET") {
    *ok = CurlSet(c, CURLOPT_CUSTOMREQUEST, m.c_str());
  }
  // Writing left the position at the end; without the rewind ReadCallback would find nothing to
  // send for the announced size.
  if (h->requestBody) StreamSeek(h->requestBody, 0, StreamSeekBegin);
  return *ok ? ResultOk : ErrorFailure;
}

// Frees the header list on each way out of Perform, including the early error returns.
struct SlistHolder {
  curl_slist* list = nullptr;
  ~SlistHolder() {
    if (list) gCurl.slist_free_all(list);
  }
};

bool HasRequestHeader(const HttpClient* h, const char16_t* name) {
  size_t length = std::char_traits<char16_t>::length(name);
  for (const HttpHeader& header : h->requestHeaders) {
    if (EqualsNoCaseU16(header.name, name, length)) return true;
  }
  return false;
}

// Runs one transfer with the current settings. The old response body goes first, so that
// WriteCallback starts a new one; the request headers are left in place for a further transfer.
ResultCode Perform(HttpClient* h) {
  CloseStream(&h->responseBody);
  CURL* c = h->curl;
  bool ok = true;
  ResultCode rc = SetMethod(h, &ok);
  if (Failed(rc)) return rc;
  SlistHolder headers;
  for (const HttpHeader& header : h->requestHeaders) {
    std::string line;
    // Narrowing loses nothing, since HttpClientStreamSetRequestHeaderW lets in ASCII only.
    for (char16_t ch : header.name) line.push_back(static_cast<char>(ch));
    // libcurl sends "Name;" as the header with an empty value; "Name:"
    // alone would remove the header instead.
    if (header.value.empty()) {
      line.push_back(';');
    } else {
      line += ": ";
      for (char16_t ch : header.value) line.push_back(static_cast<char>(ch));
    }
    curl_slist* next = gCurl.slist_append(headers.list, line.c_str());
    // A failed append leaves the earlier list intact, and the holder still frees it.
    if (!next) return ErrorOutOfMemory;
    headers.list = next;
  }
  // libcurl asks before any upload whether the server wants the body and
  // waits a second for an answer many servers never give; a small body is
  // simply sent, as libcurl does for a POST.
  uint64_t bodySize = 0;
  // Applies below 1 MiB (1048576 bytes), and an Expect header set by the caller takes precedence.
  if (h->requestBody && h->method != "POST" && Succeeded(StreamGetSize(h->requestBody, &bodySize)) &&
      bodySize < (1u << 20) && !HasRequestHeader(h, u"Expect")) {
    // A name followed by a bare colon makes libcurl leave out the header it would add itself.
    curl_slist* next = gCurl.slist_append(headers.list, "Expect:");
    if (!next) return ErrorOutOfMemory;
    headers.list = next;
  }
  // Time-outs and compression are applied here, so their setters only store values and a change
  // takes effect with the next transfer.
  ok = gCurl.easy_setopt(c, CURLOPT_HTTPHEADER, headers.list) == CURLE_OK &&
       CurlSetTimeouts(c, h->connectTimeout, h->receiveTimeout) &&
       CurlSet(c, CURLOPT_ACCEPT_ENCODING, h->compression ? "" : nullptr);
  if (!ok) return ErrorFailure;
  // Must come right before the transfer: HeaderCallback tells the first status line by the status
  // -1.
  ResetResponse(h);
  CURLcode code = gCurl.easy_perform(c);
  // The list dies with this frame: libcurl must not keep pointing at it.
  gCurl.easy_setopt(c, CURLOPT_HTTPHEADER, static_cast<curl_slist*>(nullptr));
  // The body is gone after a failed transfer too, so a retry has to write it again.
  CloseStream(&h->requestBody);
  if (code != CURLE_OK) {
    // A partial body is thrown away. Whatever already went to the caller's target stays there.
    CloseStream(&h->responseBody);
    return ErrorCurl(code);
  }
  // The target is left at its start, so the caller reads the response from the first byte; a
  // target that cannot seek makes the request fail here.
  if (h->target) return StreamSeek(h->target, 0, StreamSeekBegin) < 0 ? ErrorFailure : ResultOk;
  if (h->responseBody) return StreamSeek(h->responseBody, 0, StreamSeekBegin);
  // An empty answer still needs a stream: with responseBody null, the next read would send the
  // request again.
  return NullStreamCreate(h->heap, &h->responseBody);
}

// The stream reads go to: the caller's, or the response body after the
// request was performed.
ResultCode Source(HttpClient* h, Stream** source) {
  // With a target no request is started from here; the caller flushes to perform it.
  if (h->target) {
    *source = h->target;
    return ResultOk;
  }
  if (!h->responseBody) {
    ResultCode rc = Perform(h);
    if (Failed(rc)) return rc;
  }
  *source = h->responseBody;
  return ResultOk;
}

// ---- operations -----------------------------------------------------------

ResultCode OpRead(Stream* s, void* buffer, uint32_t length, uint32_t* read) {
  *read = 0;
  HttpClient* h = From(s);
  if (!h) return ErrorInvalidArgument;
  Stream* source = nullptr;
  // The first read may send the request and block until the whole response has arrived.
  ResultCode rc = Source(h, &source);
  return Failed(rc) ? rc : StreamRead(source, buffer, length, read);
}

ResultCode OpWrite(Stream* s, const void* buffer, uint32_t length, uint32_t* written) {
  *written = 0;
  HttpClient* h = From(s);
  if (!h) return ErrorInvalidArgument;
  // Nothing goes out yet: the bytes wait here until a flush, or a read without a response,
  // performs the request.
  if (!h->requestBody) {
    ResultCode rc = MemoryStreamCreate(h->heap, 1024, &h->requestBody);
    if (Failed(rc)) return rc;
  }
  return StreamWrite(h->requestBody, buffer, length, written);
}

// Positions within the response, not the request body, and like a read may perform the request
// first.
ResultCode OpSeek(Stream* s, int64_t offset, uint32_t origin) {
  HttpClient* h = From(s);
  if (!h) return ErrorInvalidArgument;
  Stream* source = nullptr;
  ResultCode rc = Source(h, &source);
  return Failed(rc) ? rc : StreamSeek(source, offset, origin);
}

ResultCode OpGetSize(Stream* s, uint64_t* size) {
  HttpClient* h = From(s);
  if (!h) return ErrorInvalidArgument;
  Stream* source = nullptr;
  // The size of the body as stored, not the announced Content-Length.
  ResultCode rc = Source(h, &source);
  return Failed(rc) ? rc : StreamGetSize(source, size);
}

ResultCode OpGetPosition(Stream* s, uint64_t* position) {
  HttpClient* h = From(s);
  if (!h) return ErrorInvalidArgument;
  Stream* source = nullptr;
  ResultCode rc = Source(h, &source);
  return Failed(rc) ? rc : StreamGetPosition(source, position);
}

// Performs the request each time, even when a response is already held. A second flush therefore
// sends it again, and without the body that the first one used up.
ResultCode OpFlush(Stream* s, uint32_t) {
  HttpClient* h = From(s);
  return h ? Perform(h) : ErrorInvalidArgument;
}

// Answers no while a response body is held. Opening a new request drops that body and turns the
// answer back to yes.
ResultCode OpCanWrite(Stream* s) {
  HttpClient* h = From(s);
  if (!h) return ErrorInvalidArgument;
  return h->responseBody ? ResultFalse : ResultOk;
}

// Both free functions accept null, and clearing the pointers allows repeated calls.
void FreeCertificates(HttpClient* h) {
  X509_free(h->clientCertificate);
  EVP_PKEY_free(h->clientKey);
  h->clientCertificate = nullptr;
  h->clientKey = nullptr;
}

// Also cleans up after a failed creation, so it copes with members not yet set. The caller's
// target is left open.
ResultCode OpClose(Stream* s, uint32_t) {
  HttpClient* h = From(s);
  if (!h) return ErrorInvalidArgument;
  CloseStream(&h->requestBody);
  CloseStream(&h->responseBody);
  FreeCertificates(h);
  X509_free(h->serverCertificate);
  // The handle goes before the object, since its callbacks point at h.
  if (h->curl) gCurl.easy_cleanup(h->curl);
  // Read before the destructor runs, because h must not be used after it.
  Heap* heap = h->heap;
  h->~HttpClient();
  MemoryFree(heap, 0, h);
  return ResultOk;
}

const StreamOps kHttpClientOps = {
    OpRead, OpWrite, OpSeek, OpGetSize, OpGetPosition, nullptr, OpFlush, StreamSlotZero, OpCanWrite, StreamSlotOne,
    OpClose, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
};

// The four methods libcurl has options for are known in any letter case
// and sent in upper case; any other goes out exactly as given.
std::string MethodText(const char* method) {
  // A null method becomes empty, which SetMethod treats as GET. "post" turns into "POST", while
  // "patch" stays "patch".
  std::string m(method ? method : "");
  for (const char* known : {"GET", "HEAD", "POST", "PUT"}) {
    if (strcasecmp(m.c_str(), known) == 0) return known;
  }
  return m;
}

}  // namespace

ResultCode HttpClientStreamCreate(const char* url, Heap* heap, const char* method, Stream** stream) {
  *stream = nullptr;
  // A null url is allowed; HttpClientStreamOpen can supply one later.
  if (url && !UrlSchemeAllowed(url)) return ErrorInvalidArgument;
  if (url && !CurlTextIsClean(url, strlen(url))) return ErrorInvalidArgument;
  CURL* curl = nullptr;
  ResultCode rc = CurlHandleCreate(CurlProtocolsHttp, &curl);
  if (Failed(rc)) return rc;
  // Not zeroed: the constructor below sets the members.
  void* memory = MemoryAlloc(heap, 0, sizeof(HttpClient));
  if (!memory) {
    // The object does not own the handle yet, so it is released here; from the next step on
    // OpClose does it.
    gCurl.easy_cleanup(curl);
    return ErrorOutOfMemory;
  }
  auto* h = new (memory) HttpClient();
  h->ops = &kHttpClientOps;
  h->heap = heap;
  h->curl = curl;
  h->method = MethodText(method);
  // The chain stops at the first option refused. h is the user pointer of each callback, and
  // following redirects starts on, matching the initial value of follow.
  bool ok = (!url || CurlSet(curl, CURLOPT_URL, url)) && CurlSet(curl, CURLOPT_SSL_VERIFYPEER, 1L) &&
            gCurl.easy_setopt(curl, CURLOPT_WRITEFUNCTION, WriteCallback) == CURLE_OK &&
            gCurl.easy_setopt(curl, CURLOPT_WRITEDATA, h) == CURLE_OK &&
            gCurl.easy_setopt(curl, CURLOPT_READFUNCTION, ReadCallback) == CURLE_OK &&
            gCurl.easy_setopt(curl, CURLOPT_READDATA, h) == CURLE_OK &&
            gCurl.easy_setopt(curl, CURLOPT_SEEKFUNCTION, SeekCallback) == CURLE_OK &&
            gCurl.easy_setopt(curl, CURLOPT_SEEKDATA, h) == CURLE_OK &&
            gCurl.easy_setopt(curl, CURLOPT_HEADERFUNCTION, HeaderCallback) == CURLE_OK &&
            gCurl.easy_setopt(curl, CURLOPT_HEADERDATA, h) == CURLE_OK && CurlSet(curl, CURLOPT_FOLLOWLOCATION, 1L) &&
            CurlSet(curl, CURLOPT_MAXREDIRS, 100L) && CurlSet(curl, CURLOPT_COOKIEFILE, "");
  // The TLS set-up hook exists in the OpenSSL build of libcurl only; without
  // it no server certificate is kept and client certificates come from files.
  if (ok && gCurl.easy_setopt(curl, CURLOPT_SSL_CTX_FUNCTION, TlsSetupCallback) == CURLE_OK) {
    gCurl.easy_setopt(curl, CURLOPT_SSL_CTX_DATA, h);
  }
  if (!ok) {
    // Frees handle, object and memory together; *stream is still null from the start.
    OpClose(h, 0);
    return ErrorFailure;
  }
  *stream = h;
  return ResultOk;
}

ResultCode HttpClientStreamCreateW(Heap* heap, const char16_t* url, Stream** stream) {
  if (!url) return HttpClientStreamCreate(nullptr, heap, "GET", stream);
  std::string narrow;
  // A text with a lone surrogate is refused with ErrorFailure, unlike a wrong scheme, which gives
  // ErrorInvalidArgument.
  if (!U16ToUtf8(url, &narrow)) {
    *stream = nullptr;
    return ErrorFailure;
  }
  return HttpClientStreamCreate(narrow.c_str(), heap, "GET", stream);
}

bool HttpClientStreamIs(Stream* stream) { return From(stream) != nullptr; }

// Starts a new request on the same handle; a null method or url keeps the previous one. Target,
// time-outs, certificates, compression and redirect setting carry over.
ResultCode HttpClientStreamOpen(Stream* stream, const char* method, const char* url) {
  HttpClient* h = From(stream);
  if (!h) return ErrorInvalidArgument;
  // Cleared before the url is checked, so after a refused url the old request data is gone while
  // the old url and method remain.
  h->requestHeaders.clear();
  CloseStream(&h->requestBody);
  CloseStream(&h->responseBody);
  ResetResponse(h);
  if (url) {
    if (!UrlSchemeAllowed(url) || !CurlTextIsClean(url, strlen(url))) return ErrorInvalidArgument;
    if (!CurlSet(h->curl, CURLOPT_URL, url)) return ErrorFailure;
  }
  if (method) h->method = MethodText(method);
  return ResultOk;
}

ResultCode HttpClientStreamSetRequestHeaderW(Stream* stream, const char16_t* name, ptrdiff_t nameLength,
                                             const char16_t* value, ptrdiff_t valueLength) {
  HttpClient* h = From(stream);
  if (!h || !name) return ErrorInvalidArgument;
  std::u16string n = nameLength < 0 ? std::u16string(name) : std::u16string(name, static_cast<size_t>(nameLength));
  std::u16string v = !value ? std::u16string()
                     : valueLength < 0 ? std::u16string(value)
                                       : std::u16string(value, static_cast<size_t>(valueLength));
  if (n.empty()) return ErrorInvalidArgument;
  // A line break or NUL would start a header (or a request) of the
  // caller's making; ':' and blanks in a name would shift its value.
  for (char16_t c : n) {
    // Leaves the visible ASCII characters 0x21 to 0x7e without the colon.
    if (c <= 0x20 || c >= 0x7f || c == ':') return ErrorInvalidArgument;
  }
  for (char16_t c : v) {
    // Blanks and tabs are fine in a value. ASCII is required because Perform narrows each
    // character to one byte.
    if (c == '\r' || c == '\n' || c == 0 || c >= 0x80) return ErrorInvalidArgument;
  }
  for (HttpHeader& header : h->requestHeaders) {
    // Setting "Accept" and then "accept" leaves a single header, spelled "Accept", with the second
    // value.
    if (EqualsNoCaseU16(header.name, n.data(), n.size())) {
      header.value = std::move(v);
      return ResultOk;
    }
  }
  h->requestHeaders.push_back(HttpHeader{std::move(n), std::move(v)});
  return ResultOk;
}

// Looks only at what the last transfer recorded and never starts one. The text belongs to the
// stream and is valid until the next transfer or open.
ResultCode HttpClientStreamGetResponseHeaderW(Stream* stream, const char16_t* name, ptrdiff_t length,
                                              const char16_t** value) {
  *value = nullptr;
  HttpClient* h = From(stream);
  if (!h || !name) return ErrorInvalidArgument;
  size_t n = length < 0 ? std::char_traits<char16_t>::length(name) : static_cast<size_t>(length);
  for (const HttpHeader& header : h->responseHeaders) {
    if (EqualsNoCaseU16(header.name, name, n)) {
      *value = header.value.c_str();
      return ResultOk;
    }
  }
  // Not an error: the header was absent or empty, or no response has come yet.
  return ResultFalse;
}

ResultCode HttpClientStreamGetAllResponseHeadersW(Stream* stream, const char16_t** text) {
  *text = nullptr;
  HttpClient* h = From(stream);
  if (!h) return ErrorInvalidArgument;
  if (h->responseHeaders.empty()) return ResultFalse;
  // Built once per response, one "Name: value" line per header, each ended by CR LF. ResetResponse
  // clears the mark.
  if (!h->allHeadersMade) {
    h->allHeaders.clear();
    for (const HttpHeader& header : h->responseHeaders) {
      h->allHeaders += header.name;
      h->allHeaders += u": ";
      h->allHeaders += header.value;
      h->allHeaders += u"\r\n";
    }
    h->allHeadersMade = true;
  }
  *text = h->allHeaders.c_str();
  return ResultOk;
}

ResultCode HttpClientStreamSetFollowLocation(bool on, Stream* stream) {
  HttpClient* h = From(stream);
  if (!h) return ErrorInvalidArgument;
  if (h->follow == on) return ResultOk;
  if (!CurlSet(h->curl, CURLOPT_FOLLOWLOCATION, on ? 1L : 0L)) return ErrorFailure;
  // Updated only after libcurl took the option, so the shortcut above cannot skip a change that
  // failed.
  h->follow = on;
  return ResultOk;
}

bool HttpClientStreamGetFollowLocation(Stream* stream) {
  HttpClient* h = From(stream);
  return h && h->follow;
}

ResultCode HttpClientStreamSetCompression(bool on, Stream* stream) {
  HttpClient* h = From(stream);
  if (!h) return ErrorInvalidArgument;
  h->compression = on;
  return ResultOk;
}

ResultCode HttpClientStreamSetCertificateFile(Stream* stream, const char16_t* path) {
  HttpClient* h = From(stream);
  if (!h) return ErrorInvalidArgument;
  if (!path) {
    CURLcode code = gCurl.easy_setopt(h->curl, CURLOPT_SSLCERT, "");
    return code == CURLE_OK ? ResultOk : ErrorCurl(code);
  }
  std::string narrow;
  if (!U16ToUtf8(path, &narrow)) return ErrorFailure;
  CURLcode code = gCurl.easy_setopt(h->curl, CURLOPT_SSLCERTTYPE, "PEM");
  // libcurl copies string options, so the local text may go out of scope.
  if (code == CURLE_OK) code = gCurl.easy_setopt(h->curl, CURLOPT_SSLCERT, narrow.c_str());
  return code == CURLE_OK ? ResultOk : ErrorCurl(code);
}

ResultCode HttpClientStreamSetCertificate(Stream* stream, X509* certificate, EVP_PKEY* key) {
  HttpClient* h = From(stream);
  if (!h) return ErrorInvalidArgument;
  // Certificate and key come as a pair; leaving out either removes the pair set before.
  if (!certificate || !key) {
    FreeCertificates(h);
    gCurl.easy_setopt(h->curl, CURLOPT_SSL_CTX_FUNCTION, static_cast<curl_ssl_ctx_callback>(nullptr));
    return ResultOk;
  }
  // Copies through PEM, so the stream's objects outlive the caller's.
  BIO* bio = BIO_new(BIO_s_mem());
  if (!bio) return ErrorOutOfMemory;
  X509* certificateCopy = nullptr;
  EVP_PKEY* keyCopy = nullptr;
  if (PEM_write_bio_X509(bio, certificate) == 1 &&
      PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr) == 1) {
    // Read back in the order written, since both share one memory BIO.
    certificateCopy = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    keyCopy = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
  }
  BIO_free(bio);
  if (!certificateCopy || !keyCopy) {
    // One of the two may have been made; freeing null is harmless. The pair set earlier stays in
    // use.
    X509_free(certificateCopy);
    EVP_PKEY_free(keyCopy);
    return ErrorFailure;
  }
  // Replaced only now that both copies exist.
  FreeCertificates(h);
  h->clientCertificate = certificateCopy;
  h->clientKey = keyCopy;
  // Fails where libcurl has no such hook, as in builds without OpenSSL.
  if (gCurl.easy_setopt(h->curl, CURLOPT_SSL_CTX_FUNCTION, TlsSetupCallback) != CURLE_OK ||
      gCurl.easy_setopt(h->curl, CURLOPT_SSL_CTX_DATA, h) != CURLE_OK) {
    return ErrorFailure;
  }
  return ResultOk;
}

// The pointer stays the stream's and is freed by the next verification or by closing; a caller
// that needs it longer must take its own reference.
X509* HttpClientStreamGetServerCertificate(Stream* stream) {
  HttpClient* h = From(stream);
  return h ? h->serverCertificate : nullptr;
}

ResultCode HttpClientStreamSetResponseStream(Stream* stream, Stream* target) {
  HttpClient* h = From(stream);
  if (!h) return ErrorInvalidArgument;
  // A response already stored would be hidden by the target, so the change is refused until that
  // body is dropped.
  if (h->responseBody) return ErrorFailure;
  // Not owned: it must outlive its use here, and it has to be writable and seekable for Perform.
  // Null returns to the stream's own body.
  h->target = target;
  return ResultOk;
}

Stream* HttpClientStreamGetResponseStream(Stream* stream) {
  HttpClient* h = From(stream);
  return h ? h->target : nullptr;
}

ResultCode HttpClientStreamSetDebug(bool on, Stream* stream) {
  HttpClient* h = From(stream);
  if (!h) return ErrorInvalidArgument;
  return CurlHandleSetDebug(h->curl, on);
}

ResultCode HttpClientStreamGetErrorTextW(ResultCode result, Stream* stream, const char16_t** text) {
  *text = u"";
  HttpClient* h = From(stream);
  if (!h) return ErrorInvalidArgument;
  // The low 16 bits are taken as the libcurl code: 28 there gives the text for a time-out.
  const char* message = gCurl.easy_strerror(static_cast<CURLcode>(static_cast<uint32_t>(result) & 0xffffu));
  bool ok = true;
  // The text lives in the stream, so the next call replaces it. The flag is ignored, as a message
  // is shown even if some byte is not ASCII.
  h->errorText = message ? AsciiToU16(message, strlen(message), &ok) : std::u16string();
  *text = h->errorText.c_str();
  return ResultOk;
}

ResultCode HttpClientStreamSetTimeouts(Stream* stream, int32_t connectMs, int32_t receiveMs, int32_t sendMs) {
  HttpClient* h = From(stream);
  if (!h) return ErrorInvalidArgument;
  // Stored only; Perform hands the connect and receive limits to libcurl before the next transfer.
  h->connectTimeout = connectMs;
  h->receiveTimeout = receiveMs;
  h->sendTimeout = sendMs;
  return ResultOk;
}

// -1 for another kind of stream, before the first response and after opening a new request. After
// redirects it is the status of the last answer.
int32_t HttpClientStreamGetStatus(Stream* stream) {
  HttpClient* h = From(stream);
  return h ? h->status : -1;
}
