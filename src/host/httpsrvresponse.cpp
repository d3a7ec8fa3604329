/*
 * Collects a script's output and turns it into an HTTP response: text passes through a charset
 * converter into a memory buffer, or straight on when buffering is off, and then through any
 * stacked chunked or compression coders to the caller's stream. The head is put off until the
 * first flush, the first unbuffered write or the end, because headers, charset and compression may
 * change until then and the framing depends on whether the whole body is known. The flags in the
 * response carry this state between the calls, and most setters refuse once the head is written. A
 * normal response is created, filled, ended and then destroyed; destroying also closes the stacked
 * coders, which writes their final bytes.
 */
#include "host/httpsrvresponse.h"

#include <cinttypes>
#include <new>

#include "base/log.h"
#include "base/streams/chunkedstream.h"
#include "base/streams/compressstream.h"
#include "base/streams/memorystream.h"
#include "base/streams/textconvertstream.h"

namespace {

constexpr int32_t kBufferGrowth = 1048576;
constexpr uint32_t kChunkSize = 8192;

ResultCode WriterWrite(Stream* s, const void* buffer, uint32_t length, uint32_t* written);
ResultCode WriterFlush(Stream* s, uint32_t flags);
ResultCode WriterClose(Stream* s, uint32_t flags);

// The response is itself a Stream, so code that knows only streams can write to it; write, flush
// and close are the operations it offers. Close ends the response but does not free it, which is
// left to HttpSrvResponseDestroy. The address of this table also serves as the type tag that
// HttpSrvResponseFrom checks.
const StreamOps kWriterOps = {
    nullptr, WriterWrite, nullptr, nullptr, nullptr, nullptr, WriterFlush, nullptr, nullptr,
    nullptr, WriterClose, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
};

// Folds A to Z only, whatever the locale, so header names compare the same on every machine; other
// bytes come back unchanged.
char AsciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

// Whole-name comparison without regard to ASCII case: both texts must end at the same place, so
// "Status" does not match "Status-Line".
bool NameIs(const std::string& a, const char* b) {
  size_t i = 0;
  for (; i < a.size() && b[i]; i++) {
    if (AsciiLower(a[i]) != AsciiLower(b[i])) return false;
  }
  return i == a.size() && b[i] == 0;
}

bool StartsWithNoCase(const std::string& a, const char* prefix) {
  for (size_t i = 0; prefix[i]; i++) {
    if (i >= a.size() || AsciiLower(a[i]) != AsciiLower(prefix[i])) return false;
  }
  return true;
}

// Only printable bytes reach the head, so no value can end a header line early
// and smuggle another header or a body in.
std::string KeepBytes(const char* text, unsigned char high) {
  std::string out;
  if (!text) return out;
  for (const char* p = text; *p; p++) {
    unsigned char c = static_cast<unsigned char>(*p);
    if (c >= 0x20 && c <= high) out += static_cast<char>(c);
  }
  return out;
}

bool Finished(const HttpSrvResponse* r) { return r->flags & HttpSrvFinished; }
// Set once a script gives an X-Sendfile or X-Rewrite header. From then on body writes and flushes
// are refused, and HttpSrvResponseEnd sends the head but drops the buffered body.
bool HandedOver(const HttpSrvResponse* r) { return r->flags & (HttpSrvXSendfile | HttpSrvXRewrite); }
bool HeadWritten(const HttpSrvResponse* r) { return r->flags & HttpSrvHeadWritten; }

bool IsUtf16Le(const std::string& charset) { return NameIs(charset, "UTF-16LE"); }

// Charset the converter uses. An empty charset is a valid setting that leaves the parameter out of
// the head, yet the text still has to be encoded, so it falls back to UTF-8.
std::string ConversionName(const HttpSrvResponse* r) {
  return (r->hasCharset && !r->charset.empty()) ? r->charset : std::string("UTF-8");
}

// For UTF-16LE the text writer is the buffer or the output itself; closing it here would close a
// stream still in use, hence the ownership test.
void CloseTextWriter(HttpSrvResponse* r) {
  if (r->textWriter && r->ownsTextWriter) StreamClose(r->textWriter, 0);
  r->textWriter = nullptr;
  r->ownsTextWriter = false;
}

void SetTextWriter(HttpSrvResponse* r, Stream* writer, Stream* inner) {
  CloseTextWriter(r);
  r->textWriter = writer;
  r->ownsTextWriter = writer != inner;
}

// A converter from UTF-16LE to the charset over inner, or inner itself when
// the charset is UTF-16LE.
ResultCode MakeTextWriter(HttpSrvResponse* r, const std::string& charset, Stream* inner, Stream** out) {
  if (IsUtf16Le(charset)) {
    *out = inner;
    return 0;
  }
  // Nearly every page is UTF-8: its own converter gives the same bytes
  // without opening a descriptor per response or passing every character
  // through a four-byte intermediate form.
  if (NameIs(charset, "UTF-8") || NameIs(charset, "UTF8"))
    return TextConvertStreamCreateUtf16LeToUtf8Writer(r->heap, inner, 0, out);
  return TextConvertStreamCreate(r->heap, "UTF-16LE", charset.c_str(), inner, 0, out);
}

// The new converter is made before the old one is closed, so a charset that cannot be opened
// leaves the response with its working writer.
ResultCode ReplaceTextWriter(HttpSrvResponse* r, const std::string& charset, Stream* inner) {
  Stream* writer = nullptr;
  ResultCode rc = MakeTextWriter(r, charset, inner, &writer);
  if (rc < 0) return rc;
  SetTextWriter(r, writer, inner);
  return 0;
}

// Gives 0 when there is no buffer, which is the case when buffering is off and after the response
// has ended. Characters still held in the converter are not counted.
uint64_t BufferSize(HttpSrvResponse* r) {
  uint64_t size = 0;
  if (r->buffer) StreamGetSize(r->buffer, &size);
  return size;
}

// Text still held by the converter belongs in front of what follows it.
ResultCode DrainTextWriter(HttpSrvResponse* r) {
  return r->ownsTextWriter ? StreamFlush(r->textWriter, StreamFlushThisOnly) : 0;
}

// Puts a chunked coder on top of the current output. It is also remembered in r->chunker, because
// a compressor may later be stacked above it and HttpSrvResponseAbandon must still reach it. The
// flag keeps HttpSrvResponseWriteHead from stacking a second one.
ResultCode StackChunker(HttpSrvResponse* r) {
  Stream* chunker = nullptr;
  ResultCode rc = ChunkedStreamCreate(kChunkSize, r->heap, r->currentOutput, &chunker);
  if (rc < 0) return rc;
  r->currentOutput = chunker;
  r->chunker = chunker;
  r->flags |= HttpSrvTransferCoding;
  return 0;
}

// Moves the buffered body to the output: the converter is drained first so that its last
// characters are included, then the buffer is rewound, copied and emptied. The buffer stays
// usable, so a buffered response can be flushed many times.
ResultCode CopyBufferOut(HttpSrvResponse* r) {
  ResultCode rc = DrainTextWriter(r);
  if (rc < 0) return rc;
  if (BufferSize(r) == 0) return 0;
  rc = StreamSeek(r->buffer, 0, StreamSeekBegin);
  if (rc < 0) return rc;
  rc = StreamCopy(r->buffer, r->currentOutput, StreamCopyAll);
  if (rc < 0) return rc;
  return MemoryStreamReset(r->buffer);
}

void AddHeader(HttpSrvResponse* r, std::string name, std::string value, bool replace) {
  if (replace) {
    // Walks backwards so that erasing an entry does not shift those still to be looked at.
    for (size_t i = r->headers.size(); i-- > 0;) {
      if (NameIs(r->headers[i].first, name.c_str())) r->headers.erase(r->headers.begin() + static_cast<long>(i));
    }
  }
  r->headers.emplace_back(std::move(name), std::move(value));
}

// Three charset states matter here. Never set gives "charset=utf-8", set to a name gives that
// name, and set but empty leaves the parameter out. A content type outside "text/", such as
// "image/png", gets no charset in any state.
std::string ContentTypeLine(const HttpSrvResponse* r) {
  if (!r->hasContentType) {
    if (!r->hasCharset) return "Content-Type: text/html; charset=utf-8\r\n";
    if (!r->charset.empty()) return "Content-Type: text/html; charset=" + r->charset + "\r\n";
    return "Content-Type: text/html\r\n";
  }
  if (StartsWithNoCase(r->contentType, "text/")) {
    if (!r->hasCharset) return "Content-Type: " + r->contentType + "; charset=utf-8\r\n";
    if (!r->charset.empty()) return "Content-Type: " + r->contentType + "; charset=" + r->charset + "\r\n";
  }
  return "Content-Type: " + r->contentType + "\r\n";
}

// Number at the start of the status text, "404 Not Found" giving 404. Returns 0 when no status is
// set or the first three characters are not all digits.
int StatusNumber(const HttpSrvResponse* r) {
  if (!r->hasStatus || r->status.size() < 3) return 0;
  int n = 0;
  for (int i = 0; i < 3; i++) {
    char c = r->status[static_cast<size_t>(i)];
    if (c < '0' || c > '9') return 0;
    n = n * 10 + (c - '0');
  }
  return n;
}

// Stacks the chosen compression coder and names it in the head.
ResultCode StackCompression(HttpSrvResponse* r, std::string* head) {
  ResultCode (*create)(Heap*, Stream*, uint32_t, Stream**) = nullptr;
  const char* name = nullptr;
  if (r->flags & HttpSrvDeflate) create = DeflateStreamCreate, name = "deflate";
  else if (r->flags & HttpSrvGzip) create = GzipStreamCreate, name = "gzip";
  else if (r->flags & HttpSrvBzip2) create = Bzip2StreamCreate, name = "bzip2";
  if (!create) return 0;
  Stream* coder = nullptr;
  // The argument is 1 when the stream beneath is one of the response's own coders and 0 when it is
  // the caller's base output, which the response must not close.
  ResultCode rc = create(r->heap, r->currentOutput, r->currentOutput != r->baseOutput ? 1 : 0, &coder);
  if (rc < 0) return rc;
  *head += std::string("Content-Encoding: ") + name + "\r\n";
  r->currentOutput = coder;
  if (r->flags & HttpSrvHttp11) r->flags |= HttpSrvTransferCoding;
  r->flags &= ~HttpSrvContentLength;
  return 0;
}

ResultCode WriterWrite(Stream* s, const void* buffer, uint32_t length, uint32_t* written) {
  ResultCode rc = HttpSrvResponseWrite(static_cast<HttpSrvResponse*>(s), buffer, length);
  // Reports all or nothing: on failure the count is 0 even if part of the data had already gone
  // out.
  if (written) *written = rc < 0 ? 0 : length;
  return rc < 0 ? rc : 0;
}

ResultCode WriterFlush(Stream* s, uint32_t) { return HttpSrvResponseFlush(static_cast<HttpSrvResponse*>(s)); }
ResultCode WriterClose(Stream* s, uint32_t) { return HttpSrvResponseEnd(static_cast<HttpSrvResponse*>(s)); }

bool EqualsNoCaseW(const char16_t* a, const char* b) {
  size_t i = 0;
  for (; a[i] && b[i]; i++) {
    // Characters above 0x7f are rejected before the narrowing cast, which would otherwise turn
    // U+0148 into 0x48, the letter H.
    if (a[i] > 0x7f || AsciiLower(static_cast<char>(a[i])) != AsciiLower(b[i])) return false;
  }
  return a[i] == 0 && b[i] == 0;
}

}  // namespace

// Recovers the response from a plain Stream by its operations table; null for a null stream or one
// of another kind.
HttpSrvResponse* HttpSrvResponseFrom(Stream* stream) {
  return (stream && stream->ops == &kWriterOps) ? static_cast<HttpSrvResponse*>(stream) : nullptr;
}

ResultCode HttpSrvResponseCreate(int sendStatusLine, Heap* heap, const char16_t* protocol, Stream* output,
                                 HttpSrvResponse** writer) {
  *writer = nullptr;
  if (!output) return ErrorInvalidArgument;
  // The object lives in memory of the given heap and is built with placement new, so it must be
  // released through HttpSrvResponseDestroy, which runs the destructor and frees from the same
  // heap; delete would be wrong.
  void* memory = MemoryAlloc(heap, HeapZeroMemory, sizeof(HttpSrvResponse));
  if (!memory) return ErrorOutOfMemory;
  auto* r = new (memory) HttpSrvResponse();
  r->ops = &kWriterOps;
  r->heap = heap;
  r->baseOutput = r->currentOutput = output;
  r->flags = HttpSrvBuffered | (sendStatusLine ? static_cast<uint32_t>(HttpSrvStatusLine) : 0u);
  // With another protocol, or none, chunking is not used and a head sent before the body is
  // complete announces "Connection: close" instead.
  if (protocol && EqualsNoCaseW(protocol, "HTTP/1.1")) r->flags |= HttpSrvHttp11;
  ResultCode rc = MemoryStreamCreate(heap, kBufferGrowth, &r->buffer);
  if (rc >= 0) rc = ReplaceTextWriter(r, "UTF-8", r->buffer);
  if (rc < 0) {
    HttpSrvResponseDestroy(r);
    return rc;
  }
  *writer = r;
  return 0;
}

ResultCode HttpSrvResponseDestroy(HttpSrvResponse* r) {
  if (!r) return 0;
  // The text writer sits on top of the buffer or the coders, so it is closed before them. A body
  // still in the buffer is not sent from here; HttpSrvResponseEnd must have run for that. The
  // object is freed even when closing a coder fails, and that failure is returned.
  CloseTextWriter(r);
  if (r->buffer) StreamClose(r->buffer, 0);
  r->buffer = nullptr;
  // Closing the stacked coders finishes them: the last chunk, the
  // compressed stream's trailer. The base output stays the caller's.
  ResultCode rc = 0;
  if (r->currentOutput && r->currentOutput != r->baseOutput) rc = StreamClose(r->currentOutput, 0);
  Heap* heap = r->heap;
  r->~HttpSrvResponse();
  MemoryFree(heap, 0, r);
  return rc;
}

// Content-Type and Status are kept in fields of their own, so a later value replaces the earlier
// one whatever replace says. Other names join the header list, and some of them also change flags
// that decide how the head and the body are sent.
ResultCode HttpSrvResponseSetHeader(HttpSrvResponse* r, const char* name, const char* value, int replace) {
  if (HeadWritten(r) || Finished(r)) return ErrorUnexpected;
  std::string n = KeepBytes(name, 0x7f);
  if (n.empty()) return ErrorInvalidArgument;
  if (NameIs(n, "Content-Type")) {
    std::string v = value ? value : "";
    // "text/plain; charset=ISO-8859-1" is split into the type "text/plain" and the charset
    // "ISO-8859-1", the text after the first '=' behind the semicolon. Without a semicolon the
    // charset set earlier stays.
    size_t semi = v.find(';');
    r->contentType = KeepBytes(v.substr(0, semi).c_str(), 0x7e);
    r->hasContentType = true;
    if (semi != std::string::npos) {
      size_t eq = v.find('=', semi);
      std::string cs = eq == std::string::npos ? std::string() : v.substr(eq + 1);
      r->charset = KeepBytes(cs.c_str(), 0x7e);
      r->hasCharset = !r->charset.empty();
    }
    return 0;
  }
  if (NameIs(n, "Status")) {
    r->status = KeepBytes(value, 0x7e);
    r->hasStatus = true;
    return 0;
  }
  // A length or transfer coding supplied by the script keeps the head from adding its own
  // Content-Length. A Content-Encoding means the body is already encoded, so the chosen
  // compression is dropped rather than applied on top.
  if (NameIs(n, "Content-Length")) r->flags |= HttpSrvContentLength;
  else if (NameIs(n, "Transfer-Encoding")) r->flags |= HttpSrvTransferCoding;
  else if (NameIs(n, "X-Sendfile")) r->flags |= HttpSrvXSendfile;
  else if (NameIs(n, "X-Rewrite-URI") || NameIs(n, "X-Rewrite-Host")) r->flags |= HttpSrvXRewrite;
  else if (NameIs(n, "Content-Encoding")) r->flags &= ~HttpSrvCompressionMask;
  AddHeader(r, std::move(n), KeepBytes(value, 0x7f), replace != 0);
  return 0;
}

// Returns 0 when the header is present and 1 when it is not. Neither is negative, so a caller
// testing for failure with rc < 0 sees no difference. Content-Type and Status are not in the list
// and are not found here.
ResultCode HttpSrvResponseHasHeader(HttpSrvResponse* r, const char* name) {
  for (const auto& h : r->headers) {
    if (NameIs(h.first, name)) return 0;
  }
  return 1;
}

ResultCode HttpSrvResponseRemoveHeader(HttpSrvResponse* r, const char* name) {
  size_t before = r->headers.size();
  for (size_t i = r->headers.size(); i-- > 0;) {
    if (NameIs(r->headers[i].first, name)) r->headers.erase(r->headers.begin() + static_cast<long>(i));
  }
  return r->headers.size() < before ? 0 : 1;
}

ResultCode HttpSrvResponseAddTaggedHeader(HttpSrvResponse* r, const char* name, const char* value) {
  // Added without replacing, so the new line is the last in the list and can be marked through
  // back().
  ResultCode rc = HttpSrvResponseSetHeader(r, name, value, 0);
  if (rc < 0) return rc;
  // Special names (Content-Type, Status) keep no line to mark.
  if (!r->headers.empty() && NameIs(r->headers.back().first, name)) r->headers.back().tagged = true;
  return 0;
}

// Removes just the lines added with a tag; untagged lines of the same name stay. Returns 0 when
// something was removed, else 1.
ResultCode HttpSrvResponseRemoveTaggedHeaders(HttpSrvResponse* r, const char* name) {
  size_t before = r->headers.size();
  for (size_t i = r->headers.size(); i-- > 0;) {
    if (r->headers[i].tagged && NameIs(r->headers[i].first, name))
      r->headers.erase(r->headers.begin() + static_cast<long>(i));
  }
  return r->headers.size() < before ? 0 : 1;
}

ResultCode HttpSrvResponseSetCharset(HttpSrvResponse* r, const char* charset) {
  if (HeadWritten(r) || Finished(r)) return ErrorUnexpected;
  // Bytes already in the buffer are in the old charset; changing it now would mix two encodings in
  // one body.
  if ((r->flags & HttpSrvBuffered) && BufferSize(r) != 0) return ErrorUnexpected;
  std::string name = KeepBytes(charset, 0x7e);
  Stream* inner = (r->flags & HttpSrvBuffered) ? r->buffer : r->currentOutput;
  // An empty name still needs a converter, so UTF-8 is used, while the empty charset stored below
  // keeps the parameter out of the head.
  ResultCode rc = ReplaceTextWriter(r, name.empty() ? std::string("UTF-8") : name, inner);
  if (rc < 0) return rc;
  r->charset = name;
  r->hasCharset = true;
  return 0;
}

ResultCode HttpSrvResponseSetCompression(int type, HttpSrvResponse* r) {
  if (HeadWritten(r) || Finished(r)) return ErrorFailure;
  r->flags &= ~HttpSrvCompressionMask;
  // Types 1 to 4 map to consecutive bits from 0x100, so type 3 gives 0x100 << 2 = 0x400. Another
  // value leaves compression off.
  if (type >= 1 && type <= 4) r->flags |= 0x100u << (type - 1);
  return 0;
}

ResultCode HttpSrvResponseSetBuffer(HttpSrvResponse* r, int on) {
  if (HeadWritten(r) || Finished(r)) return ErrorUnexpected;
  bool buffered = r->flags & HttpSrvBuffered;
  if ((on != 0) == buffered) return 0;
  // Buffer and converter are both made before the response is touched, so a failure leaves it
  // unbuffered and working.
  if (on) {
    Stream* buffer = nullptr;
    ResultCode rc = MemoryStreamCreate(r->heap, kBufferGrowth, &buffer);
    if (rc < 0) return rc;
    Stream* writer = nullptr;
    rc = MakeTextWriter(r, ConversionName(r), buffer, &writer);
    if (rc < 0) {
      StreamClose(buffer, 0);
      return rc;
    }
    SetTextWriter(r, writer, buffer);
    r->buffer = buffer;
    r->flags |= HttpSrvBuffered;
    return 0;
  }
  // Unbuffered output has no known length, so HTTP/1.1 needs chunking. The header is added here
  // because the flag set by StackChunker makes HttpSrvResponseWriteHead take the coding as already
  // announced.
  if ((r->flags & HttpSrvHttp11) && !(r->flags & HttpSrvTransferCoding)) {
    AddHeader(r, "Transfer-Encoding", "chunked", true);
    ResultCode rc = StackChunker(r);
    if (rc < 0) return rc;
  }
  Stream* writer = nullptr;
  ResultCode rc = MakeTextWriter(r, ConversionName(r), r->currentOutput, &writer);
  if (rc < 0) return rc;
  // What was buffered so far must go out ahead of later direct writes; this also sends the head,
  // after which headers can no longer be set.
  if (BufferSize(r) != 0) {
    rc = HttpSrvResponseFlush(r);
    if (rc < 0) {
      if (writer != r->currentOutput) StreamClose(writer, 0);
      return rc;
    }
  }
  SetTextWriter(r, writer, r->currentOutput);
  StreamClose(r->buffer, 0);
  r->buffer = nullptr;
  r->flags &= ~HttpSrvBuffered;
  return 0;
}

ResultCode HttpSrvResponseSetLimit(uint32_t limit, HttpSrvResponse* r) {
  r->limit = limit;
  // A limit of 0 means none. The buffer is flushed when it grows past the limit, not when it
  // reaches it: with a limit of 8192, 8192 bytes stay and 8193 go out.
  if ((r->flags & HttpSrvBuffered) && limit != 0 && BufferSize(r) > limit && !Finished(r) && !HandedOver(r)) {
    return HttpSrvResponseFlush(r);
  }
  return 0;
}

// Checked after the write is complete, so the buffer may exceed the limit by the size of one write
// before it is emptied.
static ResultCode AfterBufferedWrite(HttpSrvResponse* r) {
  if (r->limit != 0 && BufferSize(r) > r->limit) return HttpSrvResponseFlush(r);
  return 0;
}

namespace {

// What both text writes share: the head goes out first when unbuffered,
// and a buffered body may have to be flushed after.
template <typename Put>
ResultCode WriteTextWith(HttpSrvResponse* r, uint32_t length, Put put) {
  if (Finished(r) || HandedOver(r)) return ErrorUnexpected;
  if (length == 0) return 0;
  // Unbuffered text goes straight to the output, so the head has to be there first. Writing the
  // head may stack coders and replace the text writer.
  if (!(r->flags & HttpSrvBuffered) && !HeadWritten(r)) {
    ResultCode rc = HttpSrvResponseFlush(r);
    if (rc < 0) return rc;
  }
  ResultCode rc = put();
  if (rc < 0) return rc;
  return (r->flags & HttpSrvBuffered) ? AfterBufferedWrite(r) : 0;
}

}  // namespace

ResultCode HttpSrvResponseWriteText(HttpSrvResponse* r, const char16_t* text, uint32_t byteLength) {
  // The lambda reads r->textWriter when it is called, after the head may have replaced it; passing
  // the pointer in beforehand could leave a closed writer in use. The length is in bytes, two for
  // each UTF-16 unit.
  return WriteTextWith(r, byteLength, [&] { return StreamWriteAll(r->textWriter, text, byteLength); });
}

ResultCode HttpSrvResponseWriteAscii(HttpSrvResponse* r, const char* text, uint32_t length) {
  return WriteTextWith(r, length, [&] { return TextConvertStreamWriteAscii(r->textWriter, text, length); });
}

// Takes bytes that are already encoded, so they bypass the converter. Text written earlier is
// drained first in both modes, or it would appear after these bytes.
ResultCode HttpSrvResponseWrite(HttpSrvResponse* r, const void* bytes, uint32_t length) {
  if (Finished(r) || HandedOver(r)) return ErrorUnexpected;
  if (length == 0) return 0;
  if (r->flags & HttpSrvBuffered) {
    ResultCode rc = DrainTextWriter(r);
    if (rc >= 0) rc = StreamWriteAll(r->buffer, bytes, length);
    return rc < 0 ? rc : AfterBufferedWrite(r);
  }
  if (!HeadWritten(r)) {
    ResultCode rc = HttpSrvResponseFlush(r);
    if (rc < 0) return rc;
  }
  ResultCode rc = DrainTextWriter(r);
  return rc < 0 ? rc : StreamWriteAll(r->currentOutput, bytes, length);
}

ResultCode HttpSrvResponseFlush(HttpSrvResponse* r) {
  if (Finished(r) || HandedOver(r)) return ErrorUnexpected;
  ResultCode rc = 0;
  if (!HeadWritten(r)) {
    // The 0 says that more body may follow, so the head cannot state a length of its own. Later
    // flushes skip this and send just the body gathered since.
    rc = HttpSrvResponseWriteHead(r, 0);
    if (rc < 0) return rc;
  }
  if (r->flags & HttpSrvBuffered) {
    rc = CopyBufferOut(r);
    if (rc < 0) return rc;
  } else {
    rc = DrainTextWriter(r);
    if (rc < 0) return rc;
  }
  return StreamFlush(r->currentOutput, 0);
}

ResultCode HttpSrvResponseClear(HttpSrvResponse* r) {
  if (HeadWritten(r) || Finished(r)) return ErrorUnexpected;
  r->headers.clear();
  // Keeps what belongs to the connection and the buffering mode; the compression choice, the
  // framing flags and a hand-over by X-Sendfile or X-Rewrite are forgotten along with their
  // headers.
  r->flags &= HttpSrvHttp11 | HttpSrvBuffered | HttpSrvStatusLine;
  // A chunked coder stacked by switching buffering off stays on the output, so
  // the head must still announce it, once.
  if (r->chunker && r->currentOutput == r->chunker) {
    r->flags |= HttpSrvTransferCoding;
    AddHeader(r, "Transfer-Encoding", "chunked", true);
  }
  if (r->flags & HttpSrvBuffered) {
    ResultCode rc = MemoryStreamReset(r->buffer);
    if (rc >= 0) rc = ReplaceTextWriter(r, "UTF-8", r->buffer);
    if (rc < 0) return rc;
    r->charset = "UTF-8";
    r->hasCharset = true;
  }
  return 0;
}

ResultCode HttpSrvResponseEnd(HttpSrvResponse* r) {
  if (Finished(r)) return ErrorUnexpected;
  ResultCode rc = 0;
  if (!HeadWritten(r)) {
    // The 1 says that the body is complete, so its size can be sent as Content-Length. If the head
    // fails, the response is not marked finished.
    rc = HttpSrvResponseWriteHead(r, 1);
    if (rc < 0) return rc;
  }
  if (r->flags & HttpSrvBuffered) {
    if (!HandedOver(r)) rc = CopyBufferOut(r);
    CloseTextWriter(r);
    StreamClose(r->buffer, 0);
    r->buffer = nullptr;
  } else {
    rc = DrainTextWriter(r);
    if (rc >= 0) rc = StreamFlush(r->currentOutput, 0);
  }
  // Set even when copying the body failed, so a second end is refused rather than sending part of
  // it twice. The coders stay open until HttpSrvResponseDestroy closes them.
  r->flags |= HttpSrvFinished;
  return rc;
}

ResultCode HttpSrvResponseAbandon(HttpSrvResponse* r) {
  if (Finished(r)) return ErrorUnexpected;
  ResultCode rc = 0;
  // If no head has gone out, nothing is sent at all and the buffered body is discarded.
  if (HeadWritten(r)) {
    // What the script wrote still goes out; only the ending is withheld.
    if (r->flags & HttpSrvBuffered) {
      if (!HandedOver(r)) rc = CopyBufferOut(r);
    } else {
      rc = DrainTextWriter(r);
    }
    if (rc >= 0) rc = StreamFlush(r->currentOutput, 0);
    if (r->chunker) ChunkedStreamAbandon(r->chunker);
  }
  CloseTextWriter(r);
  if (r->buffer) StreamClose(r->buffer, 0);
  r->buffer = nullptr;
  r->flags &= ~static_cast<uint32_t>(HttpSrvBuffered);
  r->flags |= HttpSrvFinished;
  return rc;
}

// Settles the framing, stacks the coders it needs and sends the head. For a final, uncompressed
// "hello" with no status, type, charset or headers set and no status line wanted, the head is
// "Content-Type: text/html; charset=utf-8", "Content-Length: 5" and an empty line.
ResultCode HttpSrvResponseWriteHead(HttpSrvResponse* r, int final) {
  std::string head;
  if (r->flags & HttpSrvStatusLine) {
    head = "HTTP/1.1 " + (r->hasStatus ? r->status : std::string("200 OK")) + "\r\n";
  } else if (r->hasStatus) {
    head = "Status: " + r->status + "\r\n";
  }
  head += ContentTypeLine(r);
  if (!HandedOver(r)) {
    Stream* outputBefore = r->currentOutput;
    ResultCode rc = StackCompression(r, &head);
    if (rc < 0) return rc;
    bool compressed = r->flags & (HttpSrvDeflate | HttpSrvGzip | HttpSrvBzip2);
    // The end of the body must be recognisable although its length is unknown: by closing the
    // connection before HTTP/1.1, by chunks from HTTP/1.1 on.
    if (!final) {
      if (!(r->flags & HttpSrvHttp11)) {
        head += "Connection: close\r\n";
      } else if (!(r->flags & HttpSrvTransferCoding)) {
        head += "Transfer-Encoding: chunked\r\n";
        rc = StackChunker(r);
        if (rc < 0) return rc;
      }
    } else if (!(r->flags & (HttpSrvTransferCoding | HttpSrvContentLength)) && !compressed) {
      int status = StatusNumber(r);
      // These redirects and "not modified" go out without a computed length. A missing or
      // unreadable status counts as 0 and does get one.
      if (status != 302 && status != 303 && status != 304) {
        head += "Content-Length: " + std::to_string(BufferSize(r)) + "\r\n";
      }
    }
    // Unbuffered text must pass through whatever coders were just stacked,
    // the compressor included, or it would reach the client uncompressed.
    if (r->currentOutput != outputBefore && !(r->flags & HttpSrvBuffered)) {
      rc = ReplaceTextWriter(r, ConversionName(r), r->currentOutput);
      if (rc < 0) return rc;
    }
  }
  for (const auto& h : r->headers) head += h.first + ": " + h.second + "\r\n";
  head += "\r\n";
  // Goes to the base output, beneath the coders, because the head itself must be neither chunked
  // nor compressed.
  ResultCode rc = StreamWriteAll(r->baseOutput, head.data(), static_cast<uint32_t>(head.size()));
  if (rc < 0) return rc;
  // The list is released once sent, so HttpSrvResponseHasHeader finds nothing from here on.
  r->headers.clear();
  r->headers.shrink_to_fit();
  r->flags |= HttpSrvHeadWritten;
  return 0;
}
