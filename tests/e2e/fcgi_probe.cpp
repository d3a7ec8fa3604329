// A FastCGI responder made of zorvo's own responder code, for the end-to-end
// checks that scripts cannot make yet: no script object reads the request
// body or writes to the request's error stream. For each request it answers
// "<sha256 hex> <length>" of the body it was handed and writes one STDERR
// line "probe stderr: <QUERY_STRING>", so a test can tell that a large body
// arrives whole and that STDERR output reaches the web server.
#include <openssl/evp.h>

#include <csignal>
#include <cstdio>
#include <string>

#include "base/streams/stream.h"
#include "host/cgi/cgi.h"
#include "host/jsutil.h"

namespace {

// The body's SHA-256 in hex and its length; false on a read error.
bool HashBody(Stream* input, std::string* hex, unsigned long long* length) {
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  if (!md || EVP_DigestInit_ex(md, EVP_sha256(), nullptr) != 1) {
    EVP_MD_CTX_free(md);
    return false;
  }
  *length = 0;
  unsigned char buffer[16384];
  ResultCode r = ResultOk;
  while (r == ResultOk) {
    uint32_t got = 0;
    r = StreamRead(input, buffer, sizeof buffer, &got);
    if (r < 0) break;
    EVP_DigestUpdate(md, buffer, got);
    *length += got;
    // A read that neither ends the data nor gives a byte would loop forever.
    if (r == ResultOk && got == 0) r = ErrorFailure;
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  bool ok = r >= 0 && EVP_DigestFinal_ex(md, digest, &size) == 1;
  EVP_MD_CTX_free(md);
  hex->clear();
  for (unsigned int i = 0; ok && i < size; i++) {
    char pair[3];
    std::snprintf(pair, sizeof pair, "%02x", digest[i]);
    hex->append(pair, 2);
  }
  return ok;
}

bool WriteText(Stream* s, const std::string& text) {
  return StreamWriteAll(s, text.data(), static_cast<uint32_t>(text.size())) >= 0;
}

}  // namespace

int main() {
  CgiPrepareStandardHandles();
  signal(SIGPIPE, SIG_IGN);
  if (CgiInit() < 0) return 1;
  if (CgiGetMode() != CgiModeFastCgi) {
    std::fprintf(stderr, "fcgi_probe: fd 0 is no FastCGI socket\n");
    CgiClose();
    return 1;
  }
  for (;;) {
    Stream* input = nullptr;
    Stream* output = nullptr;
    Stream* error = nullptr;
    CgiEnvironment* environment = nullptr;
    if (CgiAccept(nullptr, &input, &output, &error, &environment) != ResultOk) break;

    const char16_t* query = nullptr;
    std::string queryText;
    if (CgiEnvironmentGet(environment, u"QUERY_STRING", &query) == ResultOk && query)
      queryText = JsUtf16ToUtf8(query, std::char_traits<char16_t>::length(query));
    WriteText(error, "probe stderr: " + queryText + "\n");

    std::string hex;
    unsigned long long length = 0;
    if (HashBody(input, &hex, &length)) {
      WriteText(output, "Content-Type: text/plain\r\n\r\n" + hex + " " + std::to_string(length) + "\n");
    } else {
      WriteText(output, "Status: 500 Body Read Failed\r\nContent-Type: text/plain\r\n\r\nread error\n");
    }

    StreamClose(input, 0);
    StreamClose(error, 0);
    StreamClose(output, 0);
    CgiEnvironmentFree(environment);
  }
  CgiClose();
  return 0;
}
