// The CGI side and the FastCGI responder of a worker process.
//
// FastCGI: a connection's records are read until one request is complete
// (BEGIN_REQUEST, PARAMS, STDIN up to the empty STDIN record); the request is
// then handed out as three streams and an environment that all point into
// one FastCgiRequest block. Each holds one of its four references; the last
// release sends END_REQUEST and closes the connection.
#include "host/cgi/cgi.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <type_traits>
#include <cstring>
#include <ctime>
#include <new>
#include <string>
#include <vector>

#include "base/environment.h"
#include "base/heap.h"
#include "base/log.h"
#include "base/strings.h"
#include "base/streams/bufferedstream.h"
#include "base/streams/handlestream.h"
#include "base/streams/memorystream.h"
#include "base/streams/nullstream.h"
#include "base/streams/referencestream.h"
#include "base/streams/tcpstream.h"
#include "base/streams/udpstream.h"
#include "host/cgi/cgiinternal.h"
#include "host/cgi/fastcgi.h"

namespace {

constexpr uint32_t ConnectionBufferSize = 65536;
constexpr uint32_t OutputBufferSize = FastCgiHeaderSize + FastCgiStdoutFull;  // 65528
// A record sent over UDP stays within half the datagram stream's buffer, so
// it is never sent on its own past the buffer and always fits one datagram.
constexpr uint32_t UdpRecordContent = 31992;
// Largest request body a worker collects; past it the request is answered
// with the out-of-memory status instead of growing without bound.
uint64_t MaxRequestBody = CgiDefaultMaxRequestBody;
// The request variables (PARAMS content) of one request, all together.
uint64_t MaxRequestParams = CgiDefaultMaxRequestParams;
// From the first byte of a request's records to its last: a peer that
// trickles its bytes cannot hold a worker for longer than this.
uint32_t RequestReadTimeoutMs = TcpStreamDefaultReadTimeout;
// Over UDP the rest of a request from one peer is waited for this long;
// the worker then serves others.
constexpr uint32_t UdpRequestWaitMs = 1000;
constexpr int UnknownRecordLimit = 4;

enum FastCgiKind { KindListener, KindDatagram, KindConnected };

struct CgiState {
  CgiMode mode = CgiModeCgi;
  FastCgiKind kind = KindListener;
  Stream* stdIn = nullptr;
  Stream* stdOut = nullptr;
  Stream* stdErr = nullptr;
  // FastCGI: the buffered standard input (or stdIn itself when no buffer
  // could be made); the connection of the connected-socket mode.
  Stream* bufferedStdIn = nullptr;
  bool handedOut = false;
  bool connectedEnded = false;
  // Which of fds 0-2 were closed at start (bit n for fd n).
  unsigned closedAtStart = 0;
  bool filterPeers = false;
  std::vector<in_addr_t> allowedPeers;
  // Set by the connection reads when the stream failed or ended inside a
  // record: it cannot be read again.
  bool connectionBroken = false;
  // The TCP stream inside the connection being read (accepted connections
  // only), and whether its request's read deadline has started.
  Stream* tcp = nullptr;
  bool deadlineArmed = false;
};

CgiState g;

}  // namespace

struct FastCgiRequest {
  uint32_t requestId;
  Stream* input;  // memory stream with the STDIN content, or null
  CgiEnvironment environment;
  uint32_t references;
  Stream* connection;
  Stream inputStream;
  Stream outputStream;
  Stream errorStream;
  uint64_t inputBytes;
  uint64_t paramsBytes;
  // The TCP stream inside the connection (accepted connections only).
  Stream* tcp;
  // The answer failed after part of it went out: END_REQUEST carries this
  // status, or (reset) the connection is reset instead.
  ResultCode failStatus;
  bool reset;
  uint32_t recordContent;  // content of a full STDOUT record
  uint32_t errorContent;   // content of a full STDERR record
  bool datagram;
  uint32_t fill;
  uint8_t output[OutputBufferSize];
};
// OnBeginRequest clears the fields with memset.
static_assert(std::is_trivially_copyable_v<FastCgiRequest> && std::is_standard_layout_v<FastCgiRequest>);

namespace {

FastCgiRequest* RequestOf(Stream* s, size_t offset) {
  return reinterpret_cast<FastCgiRequest*>(reinterpret_cast<char*>(s) - offset);
}
FastCgiRequest* FromInput(Stream* s) { return RequestOf(s, offsetof(FastCgiRequest, inputStream)); }
FastCgiRequest* FromOutput(Stream* s) { return RequestOf(s, offsetof(FastCgiRequest, outputStream)); }
FastCgiRequest* FromError(Stream* s) { return RequestOf(s, offsetof(FastCgiRequest, errorStream)); }

bool IsStdInConnection(Stream* connection) { return connection && connection == g.bufferedStdIn; }

void ReleaseConnection(Stream* connection) {
  if (connection && !IsStdInConnection(connection)) StreamClose(connection, 0);
}

const uint8_t ZeroPadding[8] = {};

// One record: header, content and zero padding. Over a datagram connection
// the record goes out in one write so that it is never split by the
// stream's own buffer.
ResultCode WriteRecord(Stream* connection, bool datagram, uint8_t type, uint16_t id, const void* data,
                       uint32_t length) {
  uint8_t padding = FastCgiPadding(length);
  uint8_t header[FastCgiHeaderSize];
  FastCgiHeaderEncode(header, type, id, static_cast<uint16_t>(length), padding);
  if (datagram || length <= 1024) {
    std::vector<uint8_t> record(FastCgiHeaderSize + length + padding, 0);
    memcpy(record.data(), header, FastCgiHeaderSize);
    if (length) memcpy(record.data() + FastCgiHeaderSize, data, length);
    return StreamWriteAll(connection, record.data(), static_cast<uint32_t>(record.size()));
  }
  ResultCode r = StreamWriteAll(connection, header, FastCgiHeaderSize);
  if (r >= 0) r = StreamWriteAll(connection, data, length);
  if (r >= 0 && padding) r = StreamWriteAll(connection, ZeroPadding, padding);
  return r;
}

ResultCode WriteEndRequest(Stream* connection, uint16_t id, uint32_t status, uint8_t protocolStatus) {
  uint8_t record[16];
  FastCgiEndRequestEncode(record, id, status, protocolStatus);
  return StreamWriteAll(connection, record, sizeof record);
}

// Ends the request on the wire and frees it. The connection is closed unless
// it is the process's own standard input (the connected-socket mode reads
// its next request from it).
void EndRequest(FastCgiRequest* request, ResultCode status) {
  Stream* connection = request->connection;
  if (request->reset && request->tcp) {
    // The web server takes any END_REQUEST for a complete answer; only a
    // reset connection tells it that this one is not.
    StreamFlush(connection, StreamFlushThisOnly);
    TcpStreamSetResetOnClose(request->tcp);
  } else {
    WriteEndRequest(connection, static_cast<uint16_t>(request->requestId), static_cast<uint32_t>(status),
                    FastCgiProtocolRequestComplete);
    StreamFlush(connection, StreamFlushThisOnly);
  }
  if (request->input) StreamClose(request->input, 0);
  CgiEnvironmentFreeItems(&request->environment);
  MemoryFree(ProcessHeap(), 0, request);
  ReleaseConnection(connection);
}

// ---------------------------------------------------------------------------
// The request's input stream: a view of the collected STDIN content.

ResultCode InputRead(Stream* s, void* buffer, uint32_t length, uint32_t* read) {
  FastCgiRequest* r = FromInput(s);
  if (read) *read = 0;
  if (!r->input) return ResultFalse;
  return StreamRead(r->input, buffer, length, read);
}

ResultCode InputSeek(Stream* s, int64_t offset, uint32_t origin) {
  FastCgiRequest* r = FromInput(s);
  return r->input ? StreamSeek(r->input, offset, origin) : ResultOk;
}

ResultCode InputGetSize(Stream* s, uint64_t* size) {
  FastCgiRequest* r = FromInput(s);
  if (r->input) return StreamGetSize(r->input, size);
  *size = 0;
  return ResultOk;
}

ResultCode InputGetPosition(Stream* s, uint64_t* position) {
  FastCgiRequest* r = FromInput(s);
  if (r->input) return StreamGetPosition(r->input, position);
  *position = 0;
  return ResultOk;
}

ResultCode InputClose(Stream* s, uint32_t) {
  CgiRequestRelease(FromInput(s));
  return ResultOk;
}

const StreamOps InputOps = {
    InputRead, nullptr, InputSeek, InputGetSize, InputGetPosition, nullptr, nullptr,
    StreamSlotZero, nullptr, StreamSlotZero, InputClose, nullptr, nullptr, nullptr, nullptr, nullptr,
    nullptr,
};

// ---------------------------------------------------------------------------
// The request's output stream: STDOUT records gathered in the output buffer.

ResultCode SendFullOutput(FastCgiRequest* r) {
  FastCgiHeaderEncode(r->output, FastCgiStdout, static_cast<uint16_t>(r->requestId),
                      static_cast<uint16_t>(r->recordContent), 0);
  ResultCode result = StreamWriteAll(r->connection, r->output, FastCgiHeaderSize + r->recordContent);
  r->fill = FastCgiHeaderSize;
  return result;
}

ResultCode OutputWrite(Stream* s, const void* buffer, uint32_t length, uint32_t* written) {
  FastCgiRequest* r = FromOutput(s);
  if (written) *written = 0;
  const uint8_t* data = static_cast<const uint8_t*>(buffer);
  uint32_t total = length;
  uint32_t capacity = FastCgiHeaderSize + r->recordContent;
  uint32_t room = capacity - r->fill;
  if (length > room) {
    memcpy(r->output + r->fill, data, room);
    r->fill = capacity;
    data += room;
    length -= room;
    ResultCode result = SendFullOutput(r);
    if (result < 0) return result;
    // Large writes go out straight from the caller's bytes.
    while (length > r->recordContent) {
      result = WriteRecord(r->connection, r->datagram, FastCgiStdout, static_cast<uint16_t>(r->requestId),
                           data, r->recordContent);
      if (result < 0) return result;
      data += r->recordContent;
      length -= r->recordContent;
    }
  }
  memcpy(r->output + r->fill, data, length);
  r->fill += length;
  if (written) *written = total;
  return ResultOk;
}

ResultCode OutputFlushRecord(FastCgiRequest* r) {
  if (r->fill <= FastCgiHeaderSize) return ResultOk;
  uint32_t content = r->fill - FastCgiHeaderSize;
  uint8_t padding = FastCgiPadding(content);
  memset(r->output + r->fill, 0, padding);
  FastCgiHeaderEncode(r->output, FastCgiStdout, static_cast<uint16_t>(r->requestId),
                      static_cast<uint16_t>(content), padding);
  ResultCode result = StreamWriteAll(r->connection, r->output, r->fill + padding);
  r->fill = FastCgiHeaderSize;
  return result;
}

ResultCode OutputFlush(Stream* s, uint32_t) { return OutputFlushRecord(FromOutput(s)); }

ResultCode OutputClose(Stream* s, uint32_t) {
  FastCgiRequest* r = FromOutput(s);
  ResultCode result = OutputFlushRecord(r);
  // A failed answer does not close its STDOUT stream as a finished one.
  if (result >= 0 && !r->failStatus) {
    uint8_t header[FastCgiHeaderSize];
    FastCgiHeaderEncode(header, FastCgiStdout, static_cast<uint16_t>(r->requestId), 0, 0);
    result = StreamWriteAll(r->connection, header, sizeof header);
  }
  CgiRequestRelease(r);
  return result;
}

const StreamOps OutputOps = {
    nullptr, OutputWrite, nullptr, nullptr, nullptr, nullptr, OutputFlush, nullptr, StreamSlotZero,
    nullptr, OutputClose, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
};

// ---------------------------------------------------------------------------
// The request's error stream: STDERR records sent at once.

ResultCode ErrorWrite(Stream* s, const void* buffer, uint32_t length, uint32_t* written) {
  FastCgiRequest* r = FromError(s);
  if (written) *written = 0;
  const uint8_t* data = static_cast<const uint8_t*>(buffer);
  uint32_t left = length;
  while (left > r->errorContent) {
    ResultCode result = WriteRecord(r->connection, r->datagram, FastCgiStderr,
                                    static_cast<uint16_t>(r->requestId), data, r->errorContent);
    if (result < 0) return result;
    data += r->errorContent;
    left -= r->errorContent;
  }
  ResultCode result =
      WriteRecord(r->connection, r->datagram, FastCgiStderr, static_cast<uint16_t>(r->requestId), data, left);
  if (result < 0) return result;
  if (written) *written = length;
  return ResultOk;
}

ResultCode ErrorClose(Stream* s, uint32_t) {
  CgiRequestRelease(FromError(s));
  return ResultOk;
}

const StreamOps ErrorOps = {
    nullptr, ErrorWrite, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, StreamSlotZero,
    nullptr, ErrorClose, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
};

// ---------------------------------------------------------------------------
// Reading records.

// 0 with 8 header bytes; 1 when the connection ended before the first byte.
ResultCode ReadHeader(Stream* connection, uint8_t* header) {
  uint32_t total = 0;
  while (total < FastCgiHeaderSize) {
    uint32_t got = 0;
    ResultCode r = StreamRead(connection, header + total, FastCgiHeaderSize - total, &got);
    if (r < 0) {
      g.connectionBroken = true;
      return r;
    }
    total += got;
    if (got > 0 && !g.deadlineArmed && g.tcp) {
      TcpStreamSetReadDeadline(g.tcp, RequestReadTimeoutMs);
      g.deadlineArmed = true;
    }
    if (total == FastCgiHeaderSize) return ResultOk;
    if (r == 1 || got == 0) {
      g.connectionBroken = true;
      return total == 0 ? ResultFalse : ErrorFailure;
    }
  }
  return ResultOk;
}

ResultCode ReadExact(Stream* connection, void* buffer, uint32_t length) {
  ResultCode r = StreamReadExact(buffer, connection, length);
  if (r < 0) g.connectionBroken = true;
  return r;
}

// Skips length bytes in pieces of at most 1024.
ResultCode Skip(Stream* connection, uint32_t length) {
  uint8_t scratch[1024];
  while (length > 0) {
    uint32_t piece = length < sizeof scratch ? length : static_cast<uint32_t>(sizeof scratch);
    uint32_t got = 0;
    ResultCode r = StreamRead(connection, scratch, piece, &got);
    if (r < 0) {
      g.connectionBroken = true;
      LOG(LogError, r, u"Unexpected error reading IPC stream 0x{0}", ".8x", static_cast<uint32_t>(r));
      return r;
    }
    if (got == 0) {
      g.connectionBroken = true;
      LOG(LogError, ErrorFailure, u"Unexpected end of IPC stream");
      return ErrorFailure;
    }
    length -= got;
  }
  return ResultOk;
}

ResultCode SkipRecord(Stream* connection, const FastCgiHeader& h) {
  return Skip(connection, static_cast<uint32_t>(h.contentLength) + h.paddingLength);
}

struct Reader {
  Stream* connection;
  FastCgiRequest* request = nullptr;
  int unknownRecords = 0;
  // PARAMS and STDIN content: at most 65535 bytes per record.
  uint8_t content[65536];
};

ResultCode FlushConnection(Stream* connection) { return StreamFlush(connection, StreamFlushThisOnly); }

ResultCode OnBeginRequest(Reader& rd, const FastCgiHeader& h) {
  if (rd.request) {
    ResultCode r = SkipRecord(rd.connection, h);
    if (r < 0) return r;
    LOG(LogWarning, ErrorUnexpected,
        u"Web Server has sent a begin request to a connection with a pending request active");
    return ErrorUnexpected;
  }
  if (h.contentLength != 8) {
    ResultCode r = SkipRecord(rd.connection, h);
    if (r < 0) return r;
    LOG(LogWarning, ErrorUnexpected, u"FastCGI protocol error: begin request record of {0} bytes, expected {1}",
        "d;d", static_cast<int>(h.contentLength), 8);
    return ErrorUnexpected;
  }
  uint8_t body[8];
  ResultCode r = ReadExact(rd.connection, body, sizeof body);
  if (r >= 0) r = Skip(rd.connection, h.paddingLength);
  if (r < 0) {
    LOG(LogWarning, r, u"Read error collecting begin record");
    return r;
  }
  if (h.requestId == 0) {
    r = WriteEndRequest(rd.connection, 0, static_cast<uint32_t>(ErrorUnexpected), FastCgiProtocolRequestComplete);
    if (r >= 0) r = FlushConnection(rd.connection);
    return r < 0 ? r : ResultOk;
  }
  if (FastCgiBeginRequestRole(body) != FastCgiRoleResponder) {
    r = WriteEndRequest(rd.connection, h.requestId, 0, FastCgiProtocolUnknownRole);
    if (r < 0) {
      LOG(LogWarning, r, u"Error Writing \"Unknown Role\" to Web Server");
    } else if ((r = FlushConnection(rd.connection)) < 0) {
      LOG(LogWarning, r, u"Error Flushing \"Unknown Role\" to Web Server");
    }
    return ResultOk;
  }
  // Only the fields are zeroed: the output buffer is written before it is
  // sent (padding included), and clearing its 64 KiB for every request cost
  // more than the rest of reading the request.
  FastCgiRequest* request = static_cast<FastCgiRequest*>(MemoryAlloc(ProcessHeap(), 0, sizeof(FastCgiRequest)));
  if (!request) {
    LOG(LogWarning, ErrorOutOfMemory, u"Out of memory allocating request block");
    if (WriteEndRequest(rd.connection, h.requestId, static_cast<uint32_t>(ErrorOutOfMemory), 0) < 0 ||
        FlushConnection(rd.connection) < 0)
      LOG(LogWarning, ErrorFailure, u"Error Terminating Stream");
    return ErrorOutOfMemory;
  }
  memset(request, 0, offsetof(FastCgiRequest, output));
  request->requestId = h.requestId;
  request->references = 4;
  request->connection = rd.connection;
  request->environment.request = request;
  request->inputStream.ops = &InputOps;
  request->outputStream.ops = &OutputOps;
  request->errorStream.ops = &ErrorOps;
  request->inputStream.heap = request->outputStream.heap = request->errorStream.heap = ProcessHeap();
  request->datagram = g.mode == CgiModeFastCgi && g.kind == KindDatagram;
  request->recordContent = request->datagram ? UdpRecordContent : FastCgiStdoutFull;
  request->errorContent = request->datagram ? UdpRecordContent : FastCgiRecordFull;
  request->fill = FastCgiHeaderSize;
  request->tcp = g.tcp;
  rd.request = request;
  return ResultOk;
}

// PARAMS, STDIN and ABORT_REQUEST need a begun request; a different id is
// logged and the record taken as the current request's.
ResultCode CheckRequest(Reader& rd, const FastCgiHeader& h, const char16_t* mismatch) {
  if (!rd.request) {
    LOG(LogWarning, ErrorUnexpected, u"Web Server has sent params to a non-existant request");
    return ErrorUnexpected;
  }
  if (h.requestId != rd.request->requestId)
    LOG(LogWarning, ResultOk, mismatch, "d;d", static_cast<int>(h.requestId),
        static_cast<int>(rd.request->requestId));
  return ResultOk;
}

// Reads a record's content into rd.content and its padding (at most 8).
ResultCode ReadContent(Reader& rd, const FastCgiHeader& h) {
  ResultCode r = ReadExact(rd.connection, rd.content, h.contentLength);
  if (r < 0) return r;
  if (h.paddingLength > 8) {
    g.connectionBroken = true;  // the padding is left unread
    return ErrorUnexpected;
  }
  uint8_t padding[8];
  r = ReadExact(rd.connection, padding, h.paddingLength);
  return r < 0 ? ErrorUnexpected : ResultOk;
}

ResultCode OnParams(Reader& rd, const FastCgiHeader& h) {
  ResultCode r = CheckRequest(rd, h, u"Mismatched RequestId on Params Request Record({0}) Request({1})");
  if (r < 0) return r;
  if (rd.request->paramsBytes + h.contentLength > MaxRequestParams) {
    LOG(LogWarning, ErrorOutOfMemory, u"Request variables larger than {0} bytes refused", "ll",
        static_cast<long long>(MaxRequestParams));
    g.connectionBroken = true;  // the rest of the variables is left unread
    return ErrorOutOfMemory;
  }
  rd.request->paramsBytes += h.contentLength;
  r = ReadContent(rd, h);
  if (r < 0) {
    if (r != ErrorUnexpected) LOG(LogNotice, r, u"Error retrieving environment from Web Server");
    return r;
  }
  Heap* heap = ProcessHeap();
  size_t offset = 0;
  FastCgiPair pair;
  while ((r = FastCgiPairNext(rd.content, h.contentLength, &offset, &pair)) == ResultOk) {
    char16_t* name = nullptr;
    char16_t* value = nullptr;
    // Bytes that are not UTF-8 become U+0080..U+00FF: a parameter is kept
    // whatever the web server sends.
    ResultCode c = ResultOk;
    if (pair.nameLength)
      c = EnvironmentBytesToWide(heap, reinterpret_cast<const char*>(pair.name), pair.nameLength, &name);
    if (c >= 0 && pair.valueLength)
      c = EnvironmentBytesToWide(heap, reinterpret_cast<const char*>(pair.value), pair.valueLength, &value);
    if (c < 0) {
      MemoryFree(heap, 0, name);
      LOG(LogNotice, ErrorOutOfMemory, u"Out Of Memory retrieving environment from Web Server");
      return ErrorOutOfMemory;
    }
    bool cut = pair.valueLength && memchr(pair.value, 0, pair.valueLength) != nullptr;
    if (CgiEnvironmentAppendOwned(&rd.request->environment, name, value, cut) < 0) {
      LOG(LogNotice, ErrorOutOfMemory, u"Error inserting item into environment");
      return ErrorOutOfMemory;
    }
  }
  if (r < 0) {
    LOG(LogWarning, ErrorUnexpected, u"FastCGI protocol error: malformed name-value pair in params record");
    return ErrorUnexpected;
  }
  return ResultOk;
}

// 0: more records to read; 1: the request is complete.
ResultCode OnStdin(Reader& rd, const FastCgiHeader& h) {
  ResultCode r = CheckRequest(rd, h, u"Mismatched RequestId on StdIn Request Record({0}) Request({1})");
  if (r < 0) return r;
  FastCgiRequest* request = rd.request;
  if (h.contentLength == 0) {
    // The empty record carries no padding worth keeping, but a peer may send
    // some: it must not be read as the next header.
    if (h.paddingLength && (r = Skip(rd.connection, h.paddingLength)) < 0) return r;
    if (request->input && (r = StreamSeek(request->input, 0, StreamSeekBegin)) < 0) return r;
    return ResultFalse;
  }
  if (request->inputBytes + h.contentLength > MaxRequestBody) {
    LOG(LogWarning, ErrorOutOfMemory, u"Request body larger than {0} bytes refused", "ll",
        static_cast<long long>(MaxRequestBody));
    g.connectionBroken = true;  // the rest of the body is left unread
    return ErrorOutOfMemory;
  }
  if (!request->input && (r = MemoryStreamCreate(ProcessHeap(), MemoryStreamDefaultStep, &request->input)) < 0)
    return r;
  if ((r = ReadContent(rd, h)) < 0) return r;
  if ((r = StreamWriteAll(request->input, rd.content, h.contentLength)) < 0) return r;
  request->inputBytes += h.contentLength;
  return ResultOk;
}

ResultCode OnAbort(Reader& rd, const FastCgiHeader& h) {
  ResultCode r = CheckRequest(rd, h, u"Mismatched RequestId on Abort Request Record({0}) Request({1})");
  if (r < 0) return r;
  if ((r = SkipRecord(rd.connection, h)) < 0) return r;
  return ErrorRequestAborted;
}

ResultCode OnUnknown(Reader& rd, const FastCgiHeader& h) {
  LOG(LogError, ErrorUnexpected, u"Unrecognised FastCGI Record: {0}", "d", static_cast<int>(h.type));
  if (++rd.unknownRecords > UnknownRecordLimit) {
    g.connectionBroken = true;  // this record is left unread
    return ErrorRequestAborted;
  }
  ResultCode r = SkipRecord(rd.connection, h);
  if (r < 0) return r;
  uint8_t answer[16];
  FastCgiUnknownTypeEncode(answer, h.requestId, h.type);
  if ((r = StreamWriteAll(rd.connection, answer, sizeof answer)) < 0) {
    LOG(LogWarning, r, u"Error Writing \"Unknown Record\" to Web Server");
  } else if ((r = FlushConnection(rd.connection)) < 0) {
    LOG(LogWarning, r, u"Error Flushing \"Unknown Record\" to Web Server");
  }
  return ResultOk;
}

// The records of one connection until a request is complete (0, the
// request handed out), the connection ended first (1) or a failure.
ResultCode ReadRequest(Reader& rd) {
  for (;;) {
    uint8_t raw[FastCgiHeaderSize];
    ResultCode r = ReadHeader(rd.connection, raw);
    if (r == ResultFalse) {
      if (!rd.request) return ResultFalse;
      LOG(LogNotice, ErrorUnexpected, u"FastCGI Socket Closure while request in flight");
      return ErrorUnexpected;
    }
    if (r < 0) return r;
    FastCgiHeader h = FastCgiHeaderDecode(raw);
    switch (h.type) {
      case FastCgiBeginRequest: r = OnBeginRequest(rd, h); break;
      case FastCgiAbortRequest: r = OnAbort(rd, h); break;
      case FastCgiParams: r = OnParams(rd, h); break;
      case FastCgiStdin:
        r = OnStdin(rd, h);
        if (r == ResultFalse) return ResultOk;
        break;
      case FastCgiData: r = SkipRecord(rd.connection, h); break;
      case FastCgiGetValues:
        LOG(LogWarning, ResultOk, u"FastCGI GetValues Command Requested (Not Implemented)");
        r = SkipRecord(rd.connection, h);
        break;
      default: r = OnUnknown(rd, h); break;
    }
    if (r < 0) return r;
  }
}

bool PeerAllowed(const sockaddr_storage& peer) {
  if (!g.filterPeers) return true;
  in_addr_t address;
  if (peer.ss_family == AF_INET) {
    address = reinterpret_cast<const sockaddr_in&>(peer).sin_addr.s_addr;
  } else if (peer.ss_family == AF_INET6) {
    const in6_addr& a6 = reinterpret_cast<const sockaddr_in6&>(peer).sin6_addr;
    if (!IN6_IS_ADDR_V4MAPPED(&a6)) return false;
    memcpy(&address, a6.s6_addr + 12, 4);
  } else {
    return true;  // a Unix-domain peer has no address to check
  }
  for (in_addr_t a : g.allowedPeers)
    if (a == address) return true;
  return false;
}

void Pause(long milliseconds) {
  timespec t{milliseconds / 1000, (milliseconds % 1000) * 1000000};
  while (nanosleep(&t, &t) < 0 && errno == EINTR) {
  }
}

// The next connection on the listening socket of fd 0.
ResultCode AcceptConnection(Stream** connection) {
  bool outOfDescriptorsLogged = false;
  for (;;) {
    sockaddr_storage peer{};
    socklen_t length = sizeof peer;
    int fd = accept4(0, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
      int e = errno;
      switch (e) {
        case EINTR:
        case ECONNABORTED:
        case EPROTO:
        // Errors of the connection being accepted, not of the socket.
        case ENETDOWN:
        case ENOPROTOOPT:
        case EHOSTDOWN:
        case ENONET:
        case EHOSTUNREACH:
        case EOPNOTSUPP:
        case ENETUNREACH:
          continue;
        case EAGAIN: {
          // Workers share one socket that may be non-blocking: wait for a
          // connection, and let another worker win it if it will.
          pollfd p{0, POLLIN, 0};
          if (poll(&p, 1, -1) < 0 && errno != EINTR) return ErrorFailure;
          continue;
        }
        case EMFILE:
        case ENFILE:
        case ENOBUFS:
        case ENOMEM:
          if (!outOfDescriptorsLogged)
            LOG(LogWarning, ErrorFailure, u"accept failed for lack of resources (errno {0}), retrying", "d", e);
          outOfDescriptorsLogged = true;
          Pause(250);
          continue;
        default:
          LOG(LogError, ErrorFailure, u"accept failed on the FastCGI socket (errno {0})", "d", e);
          return ErrorFailure;
      }
    }
    if (!PeerAllowed(peer)) {
      close(fd);
      continue;
    }
    Stream* tcp = nullptr;
    if (TcpStreamCreateFromSocket(fd, ProcessHeap(), &tcp) < 0) {
      close(fd);
      return ErrorFailure;
    }
    // One request per connection: once it is answered the web server has
    // nothing more to send, so waiting for its close would only idle the
    // worker for a round trip through the server.
    TcpStreamSetCloseWait(tcp, 0);
    if (BufferedStreamCreate(ConnectionBufferSize, ProcessHeap(), tcp, StreamOwnsInner, connection) < 0) {
      StreamClose(tcp, 0);
      return ErrorFailure;
    }
    g.tcp = tcp;
    return ResultOk;
  }
}

ResultCode DatagramConnection(Stream** connection) {
  pollfd p{0, POLLIN, 0};
  // A request another peer sent while the last one was read waits here.
  while (!UdpStreamHasSetAside(0) && poll(&p, 1, -1) < 0) {
    if (errno != EINTR) return ErrorFailure;
  }
  Stream* bare = nullptr;
  if (UdpStreamCreateFromSocket(ProcessHeap(), 0, connection, &bare) < 0) return ErrorFailure;
  UdpStreamSetTimeouts(bare, UdpRequestWaitMs, UdpStreamDefaultWriteTimeout);
  return ResultOk;
}

void ParseAllowedPeers() {
  g.filterPeers = false;
  g.allowedPeers.clear();
  // Read raw: the list is ASCII and compared as addresses.
  const char* value = getenv("FCGI_WEB_SERVER_ADDRS");
  if (!value) return;
  g.filterPeers = true;
  std::string list(value);
  size_t start = 0;
  while (start <= list.size()) {
    size_t comma = list.find(',', start);
    if (comma == std::string::npos) comma = list.size();
    std::string item = list.substr(start, comma - start);
    size_t a = item.find_first_not_of(" \t");
    size_t b = item.find_last_not_of(" \t");
    if (a != std::string::npos) {
      item = item.substr(a, b - a + 1);
      in_addr address;
      if (inet_pton(AF_INET, item.c_str(), &address) == 1) {
        g.allowedPeers.push_back(address.s_addr);
      } else {
        std::u16string wide(item.begin(), item.end());
        LOG(LogError, ErrorInvalidArgument, u"FCGI_WEB_SERVER_ADDRS: {0} is not an IPv4 address, ignored", "S",
            wide.c_str());
      }
    }
    start = comma + 1;
  }
}

void CloseStandardStreams() {
  if (g.bufferedStdIn && g.bufferedStdIn != g.stdIn) StreamClose(g.bufferedStdIn, 0);
  g.bufferedStdIn = nullptr;
  if (g.stdIn) StreamClose(g.stdIn, 0);
  if (g.stdOut) StreamClose(g.stdOut, 0);
  if (g.stdErr) StreamClose(g.stdErr, 0);
  g.stdIn = g.stdOut = g.stdErr = nullptr;
}

// The standard stream of fd, or none when it was closed at start.
ResultCode StandardStream(int fd, Stream** stream) {
  *stream = nullptr;
  if (g.closedAtStart & (1u << fd)) return ResultFalse;
  return HandleStreamCreate(stream, ProcessHeap(), fd);
}

bool SocketOption(int option, int* value) {
  socklen_t length = sizeof *value;
  return getsockopt(0, SOL_SOCKET, option, value, &length) == 0;
}

}  // namespace

void CgiSetMaxRequestBody(uint64_t bytes) { MaxRequestBody = bytes; }
uint64_t CgiMaxRequestBodyBytes() { return MaxRequestBody; }
void CgiSetMaxRequestParams(uint64_t bytes) { MaxRequestParams = bytes; }
void CgiSetRequestReadTimeout(uint32_t milliseconds) { RequestReadTimeoutMs = milliseconds; }

void CgiRequestRelease(FastCgiRequest* request) {
  if (request && --request->references == 0) EndRequest(request, request->failStatus);
}

void CgiOutputFailed(Stream* output, ResultCode status, bool reset) {
  if (!output || output->ops != &OutputOps) return;
  FastCgiRequest* r = FromOutput(output);
  r->failStatus = status < 0 ? status : ErrorFailure;
  r->reset = reset;
}

void CgiPrepareStandardHandles() {
  for (int fd = 0; fd <= 2; fd++) {
    if (fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
    g.closedAtStart |= 1u << fd;
    int opened = open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    if (opened >= 0 && opened != fd) {
      dup2(opened, fd);
      close(opened);
    }
  }
}

CgiMode CgiGetMode() { return g.mode; }

ResultCode CgiInit() {
  CloseStandardStreams();
  g.mode = CgiModeCgi;
  g.handedOut = false;
  g.connectedEnded = false;
  ResultCode r = StandardStream(0, &g.stdIn);
  if (r < 0) {
    LOG(LogError, r, u"Error Retrieving Std Input");
    CloseStandardStreams();
    return r;
  }
  if ((r = StandardStream(1, &g.stdOut)) < 0) {
    LOG(LogError, r, u"Error Retrieving Std Output");
    CloseStandardStreams();
    return r;
  }
  if ((r = StandardStream(2, &g.stdErr)) < 0) {
    LOG(LogError, r, u"Error Retrieving Std Error");
    CloseStandardStreams();
    return r;
  }
  // A socket on fd 0 decides: listening (TCP, IPv6, Unix-domain) or datagram
  // is FastCGI; a connected stream socket with fds 1 and 2 closed stands in
  // for a web server's named pipe. Anything else is CGI.
  int accepting = 0, type = 0;
  bool listening = g.stdIn && SocketOption(SO_ACCEPTCONN, &accepting) && accepting;
  bool socket = g.stdIn && SocketOption(SO_TYPE, &type);
  if (listening) {
    g.kind = KindListener;
  } else if (socket && type == SOCK_DGRAM) {
    g.kind = KindDatagram;
  } else if (socket && type == SOCK_STREAM && !g.stdOut && !g.stdErr) {
    g.kind = KindConnected;
  }
  if (listening || (socket && type == SOCK_DGRAM) || (socket && type == SOCK_STREAM && !g.stdOut && !g.stdErr)) {
    g.mode = CgiModeFastCgi;
    if (BufferedStreamCreate(ConnectionBufferSize, ProcessHeap(), g.stdIn, 0, &g.bufferedStdIn) < 0) {
      LOG(LogError, ErrorOutOfMemory, u"Error Creating Stream Buffer");
      g.bufferedStdIn = g.stdIn;
    }
    ParseAllowedPeers();
    return ResultOk;
  }
  struct Fill {
    Stream** stream;
    const char16_t* message;
  } fills[] = {{&g.stdIn, u"Error Simulating Std Input with Null Stream"},
               {&g.stdOut, u"Error Simulating Std Output with Null Stream"},
               {&g.stdErr, u"Error Simulating Std Error with Null Stream"}};
  for (const Fill& f : fills) {
    if (*f.stream) continue;
    if ((r = NullStreamCreate(ProcessHeap(), f.stream)) < 0) {
      LOG(LogError, r, f.message);
      CloseStandardStreams();
      return r;
    }
  }
  return ResultOk;
}

ResultCode CgiClose() {
  CloseStandardStreams();
  return ResultOk;
}

ResultCode CgiProcessRequest(Stream* connection, Stream** input, Stream** output, Stream** error,
                             CgiEnvironment** environment) {
  if (input) *input = nullptr;
  if (output) *output = nullptr;
  if (error) *error = nullptr;
  if (environment) *environment = nullptr;
  if (!connection) return ErrorInvalidArgument;
  g.connectionBroken = false;
  // Large (64 KiB of scratch): kept off the stack.
  Reader* rd = new (std::nothrow) Reader;
  if (!rd) {
    g.tcp = nullptr;
    ReleaseConnection(connection);
    return ErrorOutOfMemory;
  }
  rd->connection = connection;
  // g.tcp is the TCP stream of this connection when AcceptConnection just
  // made it (and null for every other kind): its reads get the deadline.
  g.deadlineArmed = false;
  ResultCode r = ReadRequest(*rd);
  FastCgiRequest* request = rd->request;
  delete rd;
  // The deadline bounded the request's records; the answer is written
  // without it, and nothing of this connection is read again here.
  if (r == ResultOk && g.tcp) TcpStreamSetReadDeadline(g.tcp, 0);
  g.tcp = nullptr;
  if (r == ResultOk) {
    // A caller that does not take a stream still releases its reference.
    if (input) *input = &request->inputStream; else CgiRequestRelease(request);
    if (output) *output = &request->outputStream; else OutputClose(&request->outputStream, 0);
    if (error) *error = &request->errorStream; else CgiRequestRelease(request);
    if (environment) *environment = &request->environment; else CgiRequestRelease(request);
    return ResultOk;
  }
  if (request) {
    EndRequest(request, r);  // also releases the connection
  } else {
    ReleaseConnection(connection);
  }
  return r;
}

ResultCode CgiAccept(Stream** extra, Stream** input, Stream** output, Stream** error,
                     CgiEnvironment** environment) {
  if (extra) *extra = nullptr;
  if (input) *input = nullptr;
  if (output) *output = nullptr;
  if (error) *error = nullptr;
  if (environment) *environment = nullptr;
  if (g.mode == CgiModeCgi) {
    if (g.handedOut) return ResultFalse;
    Heap* heap = ProcessHeap();
    StreamHolder in, out, err;
    ResultCode r = ResultOk;
    if (input && (r = ReferenceStreamCreate(heap, g.stdIn, in.out())) < 0) return r;
    if (output && (r = ReferenceStreamCreate(heap, g.stdOut, out.out())) < 0) return r;
    if (error && (r = ReferenceStreamCreate(heap, g.stdErr, err.out())) < 0) return r;
    CgiEnvironment* env = nullptr;
    if (environment && (r = CgiEnvironmentCreate(&env)) < 0) return r;
    if (input) *input = in.release();
    if (output) *output = out.release();
    if (error) *error = err.release();
    if (environment) *environment = env;
    g.handedOut = true;
    return ResultOk;
  }
  for (;;) {
    Stream* connection = nullptr;
    ResultCode r;
    switch (g.kind) {
      case KindConnected:
        if (g.connectedEnded || !g.bufferedStdIn) return ErrorFailure;
        connection = g.bufferedStdIn;
        r = ResultOk;
        break;
      case KindDatagram: r = DatagramConnection(&connection); break;
      default: r = AcceptConnection(&connection); break;
    }
    if (r < 0) return r;
    r = CgiProcessRequest(connection, input, output, error, environment);
    if (r == ResultOk) return ResultOk;
    // The web server closed its end of the connected socket, or the records
    // on it can no longer be followed: nothing more can be read from it, so
    // the worker ends.
    if (g.kind == KindConnected && (r == ResultFalse || g.connectionBroken)) {
      g.connectedEnded = true;
      if (r == ResultFalse) return ErrorFailure;
    }
    // A connection that closes before its first record (a health check,
    // a port probe) is no error.
    if (r == ResultFalse) continue;
    LOG(LogError, r, u"CgiProcessRequest failed");
  }
}
