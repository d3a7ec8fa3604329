// HttpClientStream: one HTTP or HTTPS request over libcurl's easy interface,
// as a Stream. What is written becomes the request body; Flush (or the first
// read) performs the request; reads then give the response body. Around that
// the stream keeps the request headers, the parsed response headers and
// status, a client certificate for TLS, a copy of the server's certificate
// and the text of the last libcurl error.
//
// A stream is reused for the next request with HttpClientStreamOpen: libcurl
// keeps the connection and the cookies of the handle.
//
// Requests and redirects speak http and https only. Header names and values
// holding CR, LF or NUL (names also ':' or blanks) are refused. The method
// is kept as given: a GET or DELETE with a body goes out with that method,
// a HEAD with a body is refused.
//
// libcurl is opened on first use; a process where it cannot be loaded gets
// the loader's failure from the makers.
//
// Every operation but the makers answers ErrorInvalidArgument for a stream
// of another kind. Transfer failures are ErrorCurl(code).
#pragma once
#include <cstddef>
#include <cstdint>

#include "base/heap.h"
#include "base/result.h"
#include "base/streams/stream.h"

typedef struct x509_st X509;
typedef struct evp_pkey_st EVP_PKEY;

// A new stream. url (UTF-8, may be null) must begin with "http://" or
// "https://" (any case), else ErrorInvalidArgument; method (may be null:
// none set, GET) is kept for the request.
ResultCode HttpClientStreamCreate(const char* url, Heap* heap, const char* method, Stream** stream);
// The same with a UTF-16 URL (may be null) and the method "GET".
ResultCode HttpClientStreamCreateW(Heap* heap, const char16_t* url, Stream** stream);
// True when stream is an HttpClientStream.
bool HttpClientStreamIs(Stream* stream);

// Back to a fresh request on the same handle: request headers, body and
// response dropped; url and method (may be null: kept) set anew. The caller's
// response stream, follow, compression, time-outs and certificates stay.
ResultCode HttpClientStreamOpen(Stream* stream, const char* method, const char* url);

// Sets a request header (lengths -1: NUL-terminated). A header of the same
// name (any case) gets the new value. ErrorInvalidArgument for an empty name,
// CR/LF/NUL anywhere, ':' or blanks in the name, or text outside US-ASCII.
ResultCode HttpClientStreamSetRequestHeaderW(Stream* stream, const char16_t* name, ptrdiff_t nameLength,
                                             const char16_t* value, ptrdiff_t valueLength);
// 0 and the value of the first response header of that name (any case),
// kept by the stream; 1 and null when absent.
ResultCode HttpClientStreamGetResponseHeaderW(Stream* stream, const char16_t* name, ptrdiff_t length,
                                              const char16_t** value);
// 0 and "Name: value\r\n" lines of the response in arrival order (kept by
// the stream until the next request); 1 and null without response headers.
ResultCode HttpClientStreamGetAllResponseHeadersW(Stream* stream, const char16_t** text);

ResultCode HttpClientStreamSetFollowLocation(bool on, Stream* stream);
bool HttpClientStreamGetFollowLocation(Stream* stream);
ResultCode HttpClientStreamSetCompression(bool on, Stream* stream);
// A PEM file holding the client certificate and its key; null clears it.
ResultCode HttpClientStreamSetCertificateFile(Stream* stream, const char16_t* path);
// Copies of certificate and key for the TLS set-up; either null clears them
// and stops keeping the server's certificate.
ResultCode HttpClientStreamSetCertificate(Stream* stream, X509* certificate, EVP_PKEY* key);
// The server certificate of the last TLS handshake (the stream's), or null.
X509* HttpClientStreamGetServerCertificate(Stream* stream);
// Where the response body goes instead of the stream itself (not owned);
// ErrorFailure once the request was performed.
ResultCode HttpClientStreamSetResponseStream(Stream* stream, Stream* target);
// The caller's response stream, or null.
Stream* HttpClientStreamGetResponseStream(Stream* stream);
ResultCode HttpClientStreamSetDebug(bool on, Stream* stream);
// libcurl's text for the low 16 bits of result, kept by the stream.
ResultCode HttpClientStreamGetErrorTextW(ResultCode result, Stream* stream, const char16_t** text);
// Connect, receive (low-speed abort) and send time-outs in ms; 0 none.
ResultCode HttpClientStreamSetTimeouts(Stream* stream, int32_t connectMs, int32_t receiveMs, int32_t sendMs);
// Status of the response: -1 until a status line arrived.
int32_t HttpClientStreamGetStatus(Stream* stream);
