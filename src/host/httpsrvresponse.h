// HttpSrvResponse: the server side's response writer. It keeps the status,
// content type, charset and headers until the head is written, converts script
// text to the response charset, buffers the body (unless told not to), and
// writes the head exactly once, with Content-Length, chunked coding or
// "Connection: close" and an optional content coding.
//
// It is also a Stream: Write writes raw bytes, Flush flushes, Close ends the
// response (it does not free the writer; HttpSrvResponseDestroy does).
#pragma once
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "base/streams/stream.h"

enum HttpSrvResponseFlags : uint32_t {
  HttpSrvHttp11 = 0x1,
  HttpSrvTransferCoding = 0x2,
  HttpSrvContentLength = 0x4,
  HttpSrvBuffered = 0x8,
  HttpSrvXSendfile = 0x10,
  HttpSrvXRewrite = 0x20,
  HttpSrvStatusLine = 0x40,
  HttpSrvHeadWritten = 0x80,
  HttpSrvDeflate = 0x100,
  HttpSrvGzip = 0x200,
  HttpSrvBzip2 = 0x400,
  HttpSrvNoCoder = 0x800,
  HttpSrvCompressionMask = 0xf00,
  HttpSrvFinished = 0x1000,
};

// Compression types as the request negotiates them.
enum HttpSrvCompression : int { HttpSrvCompressDeflate = 1, HttpSrvCompressGzip = 2, HttpSrvCompressBzip2 = 3, HttpSrvCompressNone = 4 };

// One header line. tagged marks a line a collection wrote and rebuilds (the
// cookie collection), so that rebuilding leaves lines set by hand alone.
struct HttpSrvHeader {
  std::string first, second;
  bool tagged = false;
  HttpSrvHeader(std::string name, std::string value, bool tag = false)
      : first(std::move(name)), second(std::move(value)), tagged(tag) {}
};

struct HttpSrvResponse : Stream {
  Stream* baseOutput = nullptr;     // the request's output; the head always goes here
  Stream* currentOutput = nullptr;  // body bytes: base, or coders stacked on it
  Stream* buffer = nullptr;         // growable memory stream while buffering
  Stream* textWriter = nullptr;     // UTF-16LE text goes here
  bool ownsTextWriter = false;      // false when it is the buffer or an output itself
  Stream* chunker = nullptr;        // the chunked coder when one is stacked
  std::vector<HttpSrvHeader> headers;
  uint32_t limit = 0;
  uint32_t flags = 0;
  bool hasStatus = false, hasContentType = false, hasCharset = false;
  std::string status, contentType, charset;
};

ResultCode HttpSrvResponseCreate(int sendStatusLine, Heap* heap, const char16_t* protocol, Stream* output,
                                 HttpSrvResponse** writer);
ResultCode HttpSrvResponseDestroy(HttpSrvResponse* writer);
ResultCode HttpSrvResponseSetHeader(HttpSrvResponse* writer, const char* name, const char* value, int replace);
ResultCode HttpSrvResponseHasHeader(HttpSrvResponse* writer, const char* name);
ResultCode HttpSrvResponseRemoveHeader(HttpSrvResponse* writer, const char* name);
// Adds a line marked as the caller's own (see HttpSrvHeader), and removes
// only the marked lines of a name (0 when some went, 1 when there were none).
ResultCode HttpSrvResponseAddTaggedHeader(HttpSrvResponse* writer, const char* name, const char* value);
ResultCode HttpSrvResponseRemoveTaggedHeaders(HttpSrvResponse* writer, const char* name);
ResultCode HttpSrvResponseSetCharset(HttpSrvResponse* writer, const char* charset);
ResultCode HttpSrvResponseSetCompression(int type, HttpSrvResponse* writer);
ResultCode HttpSrvResponseSetBuffer(HttpSrvResponse* writer, int on);
ResultCode HttpSrvResponseSetLimit(uint32_t limit, HttpSrvResponse* writer);
ResultCode HttpSrvResponseWriteText(HttpSrvResponse* writer, const char16_t* text, uint32_t byteLength);
// The same for text that is all ASCII, given as bytes: most pages are, and
// it then needs no conversion on the way to a UTF-8 body.
ResultCode HttpSrvResponseWriteAscii(HttpSrvResponse* writer, const char* text, uint32_t length);
ResultCode HttpSrvResponseWrite(HttpSrvResponse* writer, const void* bytes, uint32_t length);
ResultCode HttpSrvResponseFlush(HttpSrvResponse* writer);
ResultCode HttpSrvResponseClear(HttpSrvResponse* writer);
ResultCode HttpSrvResponseEnd(HttpSrvResponse* writer);
ResultCode HttpSrvResponseWriteHead(HttpSrvResponse* writer, int final);
// Ends a response that failed after its head went out: the body written so
// far is sent, but a chunked body gets no last chunk, so that it does not
// look complete. 0x8001ffff once finished.
ResultCode HttpSrvResponseAbandon(HttpSrvResponse* writer);

// The writer behind a stream handed out by ResponseGetStream, or null when
// the stream is of another kind.
HttpSrvResponse* HttpSrvResponseFrom(Stream* stream);

