/*
 * Makes one FastCGI request look like a stream: bytes written become the request body, and bytes
 * read are the body of the answer. Parameters come from the endpoint's path and query, from an
 * environment and from single calls, and gather in the client. The first call that needs the
 * answer, such as a read, seek, flush or header lookup, runs Exchange: Send writes the records,
 * then Receive reads records up to the end record, splits head from body and closes the socket.
 * Parameters, timeouts and written data therefore have to be in place before that call.
 */
#include "host/cgi/fastcgiclientstream.h"

#include <strings.h>

#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "base/log.h"
#include "base/streams/bufferedstream.h"
#include "base/streams/memorystream.h"
#include "base/streams/tcpstream.h"
#include "base/streams/udpstream.h"
#include "base/strings.h"
#include "host/cgi/cgi.h"
#include "host/cgi/fastcgi.h"
#include "host/jsutil.h"
#include "host/stringbufferstream.h"

namespace {

// Serves both as a request parameter and as a response header. The UTF-16 copy is kept in the
// entry so that a pointer handed out by a header lookup stays good as long as the entry does.
struct FastCgiEntry {
  std::string name;
  std::string value;
  std::u16string wide;  // value as UTF-16, made at the first wide lookup
  bool wideMade = false;
};

// Owns the socket and both bodies, which OpClose closes. Its state moves one way: collecting, then
// sent, then received.
struct FastCgiClient : Stream {
  // Null once an answer was received or receiving failed; closing and setting timeouts both test
  // for that.
  Stream* socket = nullptr;
  bool udp = false;
  // Set only when the end record has arrived, so null after the exchange means that it failed.
  Stream* responseBody = nullptr;
  // Made by the first write; null means the request has no body.
  Stream* requestBody = nullptr;
  std::vector<FastCgiEntry> params;
  std::vector<FastCgiEntry> headers;
  int32_t status = 500;
  bool sent = false;
  // Means that no answer is to be waited for any more, which is also the case after a failed send.
  bool received = false;
  // Tells an answer with a proper head from one where the application ended without finishing it.
  bool headEnded = false;
  uint32_t connectTimeout = 0;
  uint32_t readTimeout = 0;
  uint32_t writeTimeout = 0;
};

// Declared ahead because From compares against the table's address, while the table needs the
// operations that call From.
extern const StreamOps kFastCgiClientOps;

// The address of the operations table identifies the type. Null and streams of another kind give
// null, so the public functions can refuse them before the cast.
FastCgiClient* From(Stream* s) {
  return s && s->ops == &kFastCgiClientOps ? static_cast<FastCgiClient*>(s) : nullptr;
}

// Bytes a pair takes in a PARAMS record.
size_t PairSize(const std::string& name, const std::string& value) {
  // Must agree with FastCgiLengthEncode, because WriteParams sizes its buffer by this. A 4-byte
  // name with a 200-byte value takes 1 + 4 + 4 + 200 = 209 bytes.
  return (name.size() > 127 ? 4 : 1) + (value.size() > 127 ? 4 : 1) + name.size() + value.size();
}

// Ignores case. The sizes are compared first, so a name that is merely the beginning of another
// does not match.
bool HasParam(const FastCgiClient* c, const char* name, size_t length) {
  for (const FastCgiEntry& p : c->params) {
    if (p.name.size() == length && strncasecmp(p.name.data(), name, length) == 0) return true;
  }
  return false;
}

ResultCode AddParam(FastCgiClient* c, std::string name, std::string value) {
  // WriteParams never splits a pair over two records, so a pair that cannot fit into one is
  // refused here. A name already present is not looked for; callers that want no second one ask
  // HasParam first.
  if (PairSize(name, value) > FastCGIClientRecordMax) return ErrorInvalidArgument;
  FastCgiEntry entry;
  entry.name = std::move(name);
  entry.value = std::move(value);
  c->params.push_back(std::move(entry));
  return ResultOk;
}

// ---- sending --------------------------------------------------------------

ResultCode WriteRecord(Stream* out, uint8_t type, const void* content, uint32_t length) {
  uint8_t header[FastCgiHeaderSize];
  // Content of 13 bytes gets 3 zero bytes, which makes 16.
  uint8_t padding = FastCgiPadding(length);
  // The request id is 1 throughout, since a connection carries a single request. The length has to
  // fit 16 bits; callers keep it within FastCGIClientRecordMax.
  FastCgiHeaderEncode(header, type, 1, static_cast<uint16_t>(length), padding);
  static const uint8_t kZeros[8] = {0};
  ResultCode rc = StreamWriteAll(out, header, sizeof header);
  if (rc >= 0 && length) rc = StreamWriteAll(out, content, length);
  if (rc >= 0 && padding) rc = StreamWriteAll(out, kZeros, padding);
  return rc < 0 ? rc : ResultOk;
}

ResultCode WriteParams(FastCgiClient* c, Stream* out) {
  std::vector<uint8_t> record;
  record.reserve(FastCGIClientRecordMax);
  for (const FastCgiEntry& p : c->params) {
    // An empty name with an empty value would read as the pair that ends the list, so nameless
    // parameters are left out.
    if (p.name.empty()) continue;
    size_t size = PairSize(p.name, p.value);
    // The record goes out when the next pair no longer fits. AddParam's limit ensures that a pair
    // fits an empty record, so this never sends an empty one, which would end the parameters
    // early.
    if (record.size() + size > FastCGIClientRecordMax) {
      ResultCode rc = WriteRecord(out, FastCgiParams, record.data(), static_cast<uint32_t>(record.size()));
      if (rc < 0) return rc;
      record.clear();
    }
    size_t at = record.size();
    record.resize(at + size);
    FastCgiPairEncode(record.data() + at, reinterpret_cast<const uint8_t*>(p.name.data()),
                      static_cast<uint32_t>(p.name.size()), reinterpret_cast<const uint8_t*>(p.value.data()),
                      static_cast<uint32_t>(p.value.size()));
  }
  if (!record.empty()) {
    ResultCode rc = WriteRecord(out, FastCgiParams, record.data(), static_cast<uint32_t>(record.size()));
    if (rc < 0) return rc;
  }
  // The empty record ends the parameters for every responder.
  return WriteRecord(out, FastCgiParams, nullptr, 0);
}

ResultCode WriteInput(FastCgiClient* c, Stream* out) {
  if (c->requestBody) {
    // Writing left the position at the end of the body, so it is rewound before it is copied out.
    ResultCode rc = StreamSeek(c->requestBody, 0, StreamSeekBegin);
    if (rc < 0) return rc;
    std::vector<uint8_t> buffer(FastCGIClientRecordMax);
    for (;;) {
      uint32_t got = 0;
      rc = StreamRead(c->requestBody, buffer.data(), FastCGIClientRecordMax, &got);
      if (rc < 0) return rc;
      // Leaving the loop at zero bytes also keeps an empty input record from being written here;
      // the one after the loop marks the end.
      if (got == 0) break;
      rc = WriteRecord(out, FastCgiStdin, buffer.data(), got);
      if (rc < 0) return rc;
    }
  }
  // Sent without a body as well, as the responder takes the empty record for the end of the input.
  return WriteRecord(out, FastCgiStdin, nullptr, 0);
}

ResultCode Send(FastCgiClient* c) {
  // A length set by the caller or taken from the environment is kept; otherwise the size of the
  // collected body is used.
  if (c->requestBody && !HasParam(c, "CONTENT_LENGTH", 14)) {
    uint64_t size = 0;
    ResultCode rc = StreamGetSize(c->requestBody, &size);
    if (rc < 0) return rc;
    AddParam(c, "CONTENT_LENGTH", std::to_string(size));
  }
  StreamHolder out;
  // Headers, contents and padding are many small writes; the buffer gathers them before they reach
  // the socket.
  ResultCode rc = BufferedStreamCreate(65535, c->heap, c->socket, 0, out.out());
  if (rc < 0) return rc;
  uint8_t begin[16];
  FastCgiBeginRequestEncode(begin, 1, FastCgiRoleResponder);
  rc = StreamWriteAll(out.get(), begin, sizeof begin);
  if (rc >= 0) rc = WriteParams(c, out.get());
  if (rc >= 0) rc = WriteInput(c, out.get());
  // The last records may still be in the buffer, and the peer cannot answer a request it has only
  // in part.
  if (rc >= 0) rc = StreamFlush(out.get(), 0);
  // Sent once, even when sending failed half-way: a second try would put a
  // second request on a connection the peer may already be answering.
  c->sent = true;
  return rc < 0 ? rc : ResultOk;
}

// ---- receiving ------------------------------------------------------------

// Where the head ends in text (searching from start): the offset just past
// the separator, or npos.
size_t FindHeadEnd(const std::string& text, size_t start) {
  // In "A: b\r\n\r\nhi" the separator is found at 4 and the result is 8, where the body "hi"
  // begins. Close to the end of the text compare sees fewer characters and simply does not match.
  for (size_t i = start; i < text.size(); i++) {
    if (text.compare(i, 4, "\r\n\r\n") == 0 || text.compare(i, 4, "\n\r\n\r") == 0) return i + 4;
    if (text.compare(i, 2, "\n\n") == 0) return i + 2;
  }
  return std::string::npos;
}

void ParseHead(FastCgiClient* c, const std::string& head) {
  // A head without a Status line means success.
  c->status = 200;
  size_t i = 0;
  while (i < head.size()) {
    while (i < head.size() && (head[i] == '\r' || head[i] == '\n')) i++;
    if (i >= head.size()) break;
    size_t lineEnd = head.find_first_of("\r\n", i);
    if (lineEnd == std::string::npos) lineEnd = head.size();
    size_t colon = head.find(':', i);
    // A colon past the line's end belongs to a later line. The first line without one stops the
    // parsing, and the headers read before it are kept.
    if (colon == std::string::npos || colon > lineEnd) break;
    size_t v = colon + 1;
    while (v < lineEnd && (head[v] == ' ' || head[v] == '\t')) v++;
    FastCgiEntry entry;
    entry.name = head.substr(i, colon - i);
    entry.value = head.substr(v, lineEnd - v);
    if (strcasecmp(entry.name.c_str(), "Status") == 0) {
      int32_t status = 0;
      // Only the first three characters count, so "404 Not Found" gives 404. Text that is no
      // number leaves the status at 200.
      size_t digits = entry.value.size() < 3 ? entry.value.size() : 3;
      if (digits && StringParseInt(static_cast<ptrdiff_t>(digits), entry.value.data(), &status) >= 0) c->status = status;
    }
    // The Status line is kept among the headers too, so lookups and enumeration also find it.
    c->headers.push_back(std::move(entry));
    i = lineEnd;
  }
}

// An application's error output goes to our log a line at a time, at most
// a few hundred bytes per log call, so one chatty record cannot make one
// unreadable line.
void LogStderr(const std::vector<uint8_t>& content) {
  constexpr size_t kPiece = 1000;
  std::string text(content.begin(), content.end());
  size_t i = 0;
  while (i < text.size()) {
    size_t end = text.find_first_of("\r\n", i);
    if (end == std::string::npos) end = text.size();
    // A line of 2500 bytes is logged as pieces of 1000, 1000 and 500. An empty line has at equal
    // to end and logs nothing.
    for (size_t at = i; at < end; at += kPiece) {
      std::string piece = text.substr(at, end - at < kPiece ? end - at : kPiece);
      LOG(LogWarning, ResultOk, u"FastCGI Client: {0}", "s", piece.c_str());
    }
    i = end + 1;
  }
}

ResultCode ReceiveFrom(FastCgiClient* c, Stream* in) {
  std::string head;
  StreamHolder body;
  std::vector<uint8_t> content;
  for (;;) {
    uint8_t raw[FastCgiHeaderSize];
    ResultCode rc = StreamReadExact(raw, in, sizeof raw);
    // These two codes both reach the caller as ErrorFailure; other errors pass through unchanged.
    if (rc < 0) return rc == ErrorFailure || rc == ErrorUnexpected ? ErrorFailure : rc;
    FastCgiHeader h = FastCgiHeaderDecode(raw);
    if (h.version != FastCgiVersion) return ErrorFailure;
    // Content and padding are read together so that the next read begins at a header. Their length
    // fields limit this to 65535 + 255 bytes. The padding is cut off again after the read.
    content.resize(static_cast<size_t>(h.contentLength) + h.paddingLength);
    if (!content.empty()) {
      rc = StreamReadExact(content.data(), in, static_cast<uint32_t>(content.size()));
      if (rc < 0) return rc == ErrorUnexpected ? ErrorFailure : rc;
    }
    content.resize(h.contentLength);
    switch (h.type) {
      case FastCgiStdout:
        // Once the head has ended, output goes straight to the body. Until then it gathers in
        // head.
        if (body) {
          if (!content.empty()) rc = StreamWriteAll(body.get(), content.data(), static_cast<uint32_t>(content.size()));
        } else {
          // The separator may straddle two records, so the search starts at least four bytes
          // before the new content. With 100 bytes held and 20 arriving it starts at 76.
          size_t start = head.size() > content.size() + 4 ? head.size() - content.size() - 4 : 0;
          head.append(content.begin(), content.end());
          size_t end = FindHeadEnd(head, start);
          if (end != std::string::npos) {
            rc = MemoryStreamCreate(c->heap, 1024, body.out());
            // What follows the separator in the same record is already the beginning of the body.
            if (rc >= 0 && end < head.size())
              rc = StreamWriteAll(body.get(), head.data() + end, static_cast<uint32_t>(head.size() - end));
            head.resize(end);
            if (rc >= 0) ParseHead(c, head);
          } else if (head.size() > MemoryStreamLimit) {
            // Without this limit an application that never ends its head would make it grow for as
            // long as it sends.
            rc = ErrorOutOfMemory;
          }
        }
        if (rc < 0) return rc;
        break;
      case FastCgiStderr:
        LogStderr(content);
        break;
      case FastCgiEndRequest:
        if (!body) {
          // No head: everything is body, and the answer is a server error.
          c->status = 500;
          rc = MemoryStreamCreate(c->heap, 1024, body.out());
          if (rc >= 0 && !head.empty()) rc = StreamWriteAll(body.get(), head.data(), static_cast<uint32_t>(head.size()));
          if (rc < 0) return rc;
        } else {
          c->headEnded = true;
        }
        // Writing left the position at the end; the first read has to begin at byte 0.
        rc = StreamSeek(body.get(), 0, StreamSeekBegin);
        if (rc < 0) return rc;
        // Ownership passes to the client only now, so the error returns above leave responseBody
        // null.
        c->responseBody = body.release();
        return ResultOk;
      // The content has been read already, so a record of another type can be skipped without
      // losing the place in the stream.
      default:
        LOG(LogWarning, ResultOk, u"Unhandled Record Type in FastCGI Client {0}", "d", static_cast<int32_t>(h.type));
        break;
    }
  }
}

ResultCode Receive(FastCgiClient* c) {
  StreamHolder in;
  ResultCode rc = BufferedStreamCreate(65535, c->heap, c->socket, 0, in.out());
  if (rc < 0) return rc;
  c->status = 500;
  c->headers.clear();
  rc = ReceiveFrom(c, in.get());
  c->received = true;
  // Headers of an answer that broke off are dropped, so no later call can see half an answer.
  if (rc < 0) c->headers.clear();
  // The one exchange is over: hang up now rather than when the stream goes.
  // An application that closes gracefully waits for our end to close first
  // (libfcgi's waits two seconds), and it serves no one else meanwhile.
  in.reset();
  StreamClose(c->socket, 0);
  // Null tells OpClose and FastCGIStreamSetTimeouts that the socket is gone.
  c->socket = nullptr;
  return rc;
}

// The one exchange of the stream, run by whichever call needs the answer.
ResultCode Exchange(FastCgiClient* c) {
  if (!c->sent) {
    ResultCode rc = Send(c);
    if (rc < 0) {
      // No answer is waited for after a failed send, as the peer may never have received a whole
      // request.
      c->received = true;
      return rc;
    }
  }
  if (!c->received) return Receive(c);
  // The error of a failed exchange is returned by the call that ran it and is not kept; calls that
  // come here later get ErrorFailure.
  return c->responseBody ? ResultOk : ErrorFailure;
}

// Runs the exchange if it is still due, then lends out the response body, which the client goes on
// owning.
ResultCode Body(Stream* s, Stream** body) {
  FastCgiClient* c = From(s);
  if (!c) return ErrorUnexpected;
  ResultCode rc = Exchange(c);
  if (rc < 0) return rc;
  *body = c->responseBody;
  return ResultOk;
}

// ---- operations -----------------------------------------------------------

ResultCode OpRead(Stream* s, void* buffer, uint32_t length, uint32_t* read) {
  *read = 0;
  Stream* body = nullptr;
  // The first read waits for the complete answer, since the body is handed out only after the end
  // record. Later reads take from memory.
  ResultCode rc = Body(s, &body);
  return rc < 0 ? rc : StreamRead(body, buffer, length, read);
}

ResultCode OpWrite(Stream* s, const void* buffer, uint32_t length, uint32_t* written) {
  *written = 0;
  FastCgiClient* c = From(s);
  if (!c) return ErrorUnexpected;
  // The request body and its length have left by now, so further bytes could not become part of
  // them.
  if (c->sent) return ErrorFailure;
  if (!c->requestBody) {
    ResultCode rc = MemoryStreamCreate(c->heap, 1024, &c->requestBody);
    if (rc < 0) return rc;
  }
  return StreamWrite(c->requestBody, buffer, length, written);
}

// Moves within the response body. A seek on a fresh client therefore sends the request, and writes
// are refused from then on.
ResultCode OpSeek(Stream* s, int64_t offset, uint32_t origin) {
  Stream* body = nullptr;
  ResultCode rc = Body(s, &body);
  return rc < 0 ? rc : StreamSeek(body, offset, origin);
}

// The size of the response body without its head. It is exact because the whole body has been
// collected by then.
ResultCode OpGetSize(Stream* s, uint64_t* size) {
  Stream* body = nullptr;
  ResultCode rc = Body(s, &body);
  return rc < 0 ? rc : StreamGetSize(body, size);
}

ResultCode OpGetPosition(Stream* s, uint64_t* position) {
  Stream* body = nullptr;
  ResultCode rc = Body(s, &body);
  return rc < 0 ? rc : StreamGetPosition(body, position);
}

// Runs the exchange without reading anything, which lets a caller learn whether it worked.
ResultCode OpFlush(Stream* s, uint32_t) {
  FastCgiClient* c = From(s);
  return c ? Exchange(c) : ErrorUnexpected;
}

// Follows the same flag as OpWrite, and asking does not start the exchange.
ResultCode OpCanWrite(Stream* s) {
  FastCgiClient* c = From(s);
  if (!c) return ErrorUnexpected;
  return c->sent ? ResultFalse : ResultOk;
}

// Closing never sends: a body that was written but not followed by a flush, read or lookup is
// discarded. The members may still be null, so this also cleans up after a creation that failed
// half-way.
ResultCode OpClose(Stream* s, uint32_t) {
  FastCgiClient* c = From(s);
  if (!c) return ErrorUnexpected;
  if (c->requestBody) StreamClose(c->requestBody, 0);
  if (c->responseBody) StreamClose(c->responseBody, 0);
  if (c->socket) StreamClose(c->socket, 0);
  // The heap pointer is saved first because it lives in the object being destroyed. The destructor
  // is called by hand since the object was built by placement new in heap memory.
  Heap* heap = c->heap;
  c->~FastCgiClient();
  MemoryFree(heap, 0, c);
  return ResultOk;
}

// The entries are matched by position, so their order must follow the fields of StreamOps.
const StreamOps kFastCgiClientOps = {
    OpRead, OpWrite, OpSeek, OpGetSize, OpGetPosition, nullptr, OpFlush, StreamSlotZero, OpCanWrite, StreamSlotOne,
    OpClose, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
};

// Ignores case. Text that consists of the prefix alone is left as it is and counts as no match.
bool StripPrefix(std::string* text, const char* prefix) {
  size_t n = strlen(prefix);
  if (text->size() <= n || strncasecmp(text->c_str(), prefix, n) != 0) return false;
  text->erase(0, n);
  return true;
}

ResultCode ParsePort(const std::string& digits, uint16_t* port) {
  // Five digits give at most 99999, so the sum below cannot overflow before the range is checked.
  if (digits.empty() || digits.size() > 5) return ErrorInvalidArgument;
  uint32_t value = 0;
  for (char ch : digits) {
    if (ch < '0' || ch > '9') return ErrorInvalidArgument;
    value = value * 10 + static_cast<uint32_t>(ch - '0');
  }
  if (value < 1 || value > 65535) return ErrorInvalidArgument;
  *port = static_cast<uint16_t>(value);
  return ResultOk;
}

// Converts at the first request and keeps the result. The reference stays good until the client is
// closed, because the headers do not change after the exchange.
const std::u16string& WideValue(FastCgiEntry& entry) {
  if (!entry.wideMade) {
    entry.wide = JsUtf8ToUtf16(entry.value.data(), entry.value.size());
    entry.wideMade = true;
  }
  return entry.wide;
}

// UTF-16 to UTF-8, refusing lone surrogates (they have no UTF-8 form).
bool ToUtf8(const char16_t* text, size_t length, std::string* out) {
  for (size_t i = 0; i < length; i++) {
    if (text[i] >= 0xdc00 && text[i] <= 0xdfff) return false;
    if (text[i] >= 0xd800 && text[i] <= 0xdbff && (i + 1 >= length || text[i + 1] < 0xdc00 || text[i + 1] > 0xdfff))
      return false;
  }
  *out = JsUtf16ToUtf8(text, length);
  return true;
}

// A negative length means that the text ends at its terminator.
size_t U16Length(const char16_t* text, ptrdiff_t length) {
  return length < 0 ? std::char_traits<char16_t>::length(text) : static_cast<size_t>(length);
}

}  // namespace

ResultCode FastCGIStreamCreate(Heap* heap, const char* endpoint, Stream** stream) {
  *stream = nullptr;
  if (!endpoint) return ErrorInvalidArgument;
  std::string text(endpoint);
  StripPrefix(&text, "fastcgi://");
  // Either of these two prefixes selects UDP; every other endpoint, including one without a
  // scheme, uses TCP.
  bool udp = StripPrefix(&text, "fastcgiudp://") || StripPrefix(&text, "fastcgiu://");
  size_t colon = text.find(':');
  if (colon == std::string::npos) return ErrorInvalidArgument;
  size_t slash = text.find('/', colon);
  std::string host = text.substr(0, colon);
  uint16_t port = 0;
  ResultCode rc = ParsePort(text.substr(colon + 1, slash == std::string::npos ? std::string::npos : slash - colon - 1), &port);
  if (rc < 0) return rc;
  void* memory = MemoryAlloc(heap, 0, sizeof(FastCgiClient));
  if (!memory) return ErrorOutOfMemory;
  auto* c = new (memory) FastCgiClient();
  c->ops = &kFastCgiClientOps;
  c->heap = heap;
  c->udp = udp;
  if (slash != std::string::npos) {
    std::string rest = text.substr(slash);
    size_t query = rest.find('?');
    // Without "?" query is npos, and substr then takes the whole rest.
    std::string path = rest.substr(0, query);
    if (AddParam(c, "REQUEST_URI", path) < 0 || AddParam(c, "SCRIPT_FILENAME", path) < 0) rc = ErrorInvalidArgument;
    // A "?" with nothing behind it adds no QUERY_STRING.
    if (rc >= 0 && query != std::string::npos && query + 1 < rest.size()) {
      std::string q = rest.substr(query + 1);
      rc = AddParam(c, "QUERY_STRING", q.substr(0, q.find('#')));
    }
  }
  if (rc >= 0) {
    if (udp) {
      rc = UdpStreamCreate(heap, host.c_str(), port, &c->socket);
      if (rc >= 0) rc = UdpStreamSetTimeouts(c->socket, 0, 0);
    } else {
      rc = TcpStreamCreate(heap, host.c_str(), port, &c->socket);
      if (rc >= 0) rc = TcpStreamSetTimeouts(c->socket, 0, 0, 0);
    }
  }
  // From the allocation on, a failure ends here: OpClose destroys the client with whatever it had
  // gained, and *stream stays null.
  if (rc < 0) {
    OpClose(c, 0);
    return rc;
  }
  *stream = c;
  return ResultOk;
}

ResultCode FastCGIStreamCreateW(Heap* heap, const char16_t* endpoint, Stream** stream) {
  *stream = nullptr;
  if (!endpoint) return ErrorInvalidArgument;
  std::string narrow;
  if (!ToUtf8(endpoint, U16Length(endpoint, -1), &narrow)) return ErrorFailure;
  return FastCGIStreamCreate(heap, narrow.c_str(), stream);
}

bool FastCGIStreamIs(Stream* stream) { return From(stream) != nullptr; }

// The times are applied to the open socket at once, so they matter only when set before the
// exchange. UDP has no connection to set up and takes just the read and write times.
ResultCode FastCGIStreamSetTimeouts(uint32_t connectMs, uint32_t readMs, uint32_t writeMs, Stream* stream) {
  FastCgiClient* c = From(stream);
  if (!c) return ErrorUnexpected;
  c->connectTimeout = connectMs;
  c->readTimeout = readMs;
  c->writeTimeout = writeMs;
  if (!c->socket) return ResultOk;  // answered already: nothing left to wait for
  // A script's receive limit holds over UDP as well: a lost datagram would
  // otherwise leave the read waiting for the script's time-out.
  if (c->udp) return UdpStreamSetTimeouts(c->socket, readMs, writeMs);
  return TcpStreamSetTimeouts(c->socket, connectMs, readMs, writeMs);
}

ResultCode FastCGIStreamAddEnvironment(Stream* stream, CgiEnvironment* environment) {
  FastCgiClient* c = From(stream);
  if (!c) return ErrorUnexpected;
  // Goes from the child to its parents and skips names the client already has. The nearest value
  // wins, and parameters taken from the endpoint win over the environment.
  for (CgiEnvironment* e = environment; e; e = e->parent) {
    if (!e->items) continue;
    for (void* p = VectorFirst(e->items); p; p = VectorNext(e->items, p)) {
      auto* item = static_cast<CgiEnvironmentItem*>(p);
      if (!item->name || !item->name[0]) continue;
      std::string name, value;
      if (!ToUtf8(item->name, U16Length(item->name, -1), &name)) return ErrorFailure;
      if (HasParam(c, name.data(), name.size())) continue;
      // A variable without a value is sent with an empty one.
      if (item->value && !ToUtf8(item->value, U16Length(item->value, -1), &value)) return ErrorFailure;
      ResultCode rc = AddParam(c, std::move(name), std::move(value));
      // Variables added before the failure stay in the client.
      if (rc < 0) return rc;
    }
  }
  return ResultOk;
}

// A null value is sent as an empty one, and a negative length means that the text ends at its
// terminator.
ResultCode FastCGIStreamSetParamW(Stream* stream, const char16_t* name, ptrdiff_t nameLength, const char16_t* value,
                                  ptrdiff_t valueLength) {
  FastCgiClient* c = From(stream);
  if (!c || !name) return ErrorUnexpected;
  std::string n, v;
  if (!ToUtf8(name, U16Length(name, nameLength), &n)) return ErrorFailure;
  if (value && !ToUtf8(value, U16Length(value, valueLength), &v)) return ErrorFailure;
  return AddParam(c, std::move(n), std::move(v));
}

// Asks about the request's own parameters, so unlike the response calls it does not start the
// exchange.
ResultCode FastCGIStreamHasContentType(Stream* stream) {
  FastCgiClient* c = From(stream);
  if (!c) return ErrorUnexpected;
  return HasParam(c, "CONTENT_TYPE", 12) ? ResultOk : ResultFalse;
}

// Runs the exchange if it is still due. Names compare without regard to case, and the first of
// several equal headers is returned. The text belongs to the client and goes away when it is
// closed; a null value pointer just tests for presence.
ResultCode FastCGIStreamGetResponseHeaderW(Stream* stream, const char16_t* name, ptrdiff_t nameLength,
                                           const char16_t** value) {
  if (value) *value = nullptr;
  FastCgiClient* c = From(stream);
  if (!c || !name) return ErrorUnexpected;
  ResultCode rc = Exchange(c);
  if (rc < 0) return rc;
  std::string n;
  if (!ToUtf8(name, U16Length(name, nameLength), &n)) return ErrorFailure;
  for (FastCgiEntry& h : c->headers) {
    if (strcasecmp(h.name.c_str(), n.c_str()) == 0) {
      if (value) *value = WideValue(h).c_str();
      return ResultOk;
    }
  }
  return ResultFalse;
}

// Lists the headers in the order they arrived, repeated ones included: count index up from 0 until
// ResultFalse. The client owns both strings.
ResultCode FastCGIStreamGetResponseHeaderAt(const char** name, Stream* stream, size_t index, const char** value) {
  *name = nullptr;
  *value = nullptr;
  FastCgiClient* c = From(stream);
  if (!c) return ErrorUnexpected;
  ResultCode rc = Exchange(c);
  if (rc < 0) return rc;
  if (index >= c->headers.size()) return ResultFalse;
  *name = c->headers[index].name.c_str();
  *value = c->headers[index].value.c_str();
  return ResultOk;
}

// A status of 500 with *headEnded false means that the application finished without a complete
// head; with true, the application sent that status itself. On an error neither output is written.
ResultCode FastCGIStreamGetStatus(Stream* stream, int32_t* status, bool* headEnded) {
  FastCgiClient* c = From(stream);
  if (!c) return ErrorUnexpected;
  ResultCode rc = Exchange(c);
  if (rc < 0) return rc;
  *status = c->status;
  *headEnded = c->headEnded;
  return ResultOk;
}
