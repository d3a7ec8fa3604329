/*
 * Runs a POP3 or IMAP transfer through one libcurl handle and serves the answer from memory.
 * Create prepares the handle; the slots built on StreamFromSource get their stream from Source,
 * which calls Fetch while no response is held. During the transfer WriteCallback collects the body
 * into a memory stream, which then holds both the data and the read position. The address of the
 * operation table tells the two kinds apart.
 */
#include "base/streams/mailclientstream.h"

#include <strings.h>

#include <cstring>
#include <new>

#include <curl/curl.h>

#include "base/curlapi.h"
#include "base/curlhandle.h"
#include "base/streams/forwardstream.h"
#include "base/streams/memorystream.h"
#include "base/streams/nullstream.h"
#include "base/strings.h"

namespace {

// libcurl keeps this object's address as callback data, so it must not move while the handle
// lives. It is built by placement new, so OpClose has to run the destructor by hand.
struct MailClient : Stream {
  CURL* curl = nullptr;
  Stream* response = nullptr;  // null until the fetch ran
  int32_t connectTimeout = 0;
  int32_t receiveTimeout = 0;  // kept for the caller only
  int32_t sendTimeout = 0;     // kept for the caller only
};

// Declared ahead because From and FromKind compare against these addresses before the tables are
// defined.
extern const StreamOps kPop3Ops;
extern const StreamOps kImapOps;

const CurlDebugSource kPop3Debug = {"pop3clientstream", 87, "Pop3ClientDebug", true};
const CurlDebugSource kImapDebug = {"imapclientstream", 87, "ImapClientDebug", true};

MailClient* From(Stream* s) {
  return s && (s->ops == &kPop3Ops || s->ops == &kImapOps) ? static_cast<MailClient*>(s) : nullptr;
}
MailClient* FromKind(Stream* s, const StreamOps* ops) {
  return s && s->ops == ops ? static_cast<MailClient*>(s) : nullptr;
}


// libcurl ends the transfer when the return differs from the length it offered, so 0 reports an
// oversized piece or a failed store. The memory stream is made at the first piece; an answer
// without a body leaves response null.
size_t WriteCallback(char* data, size_t size, size_t count, void* user) {
  auto* m = static_cast<MailClient*>(user);
  size_t length = size * count;
  if (length > UINT32_MAX) return 0;
  if (!m->response && Failed(MemoryStreamCreate(m->heap, 1024, &m->response))) return 0;
  return Failed(StreamWriteAll(m->response, data, static_cast<uint32_t>(length))) ? 0 : length;
}

ResultCode Fetch(MailClient* m) {
  if (m->response) StreamClose(m->response, 0);
  m->response = nullptr;
  // Set before each transfer, so a time-out changed since the last fetch applies. Zero and
  // negative values become 0, libcurl's built-in default.
  if (!CurlSet(m->curl, CURLOPT_NOSIGNAL, 1L) ||
      !CurlSet(m->curl, CURLOPT_CONNECTTIMEOUT_MS, m->connectTimeout > 0 ? m->connectTimeout : 0L))
    return ErrorFailure;
  CURLcode code = gCurl.easy_perform(m->curl);
  if (code != CURLE_OK) {
    // A partial body is dropped, so the next read fetches again instead of serving a cut answer.
    if (m->response) StreamClose(m->response, 0);
    m->response = nullptr;
    return ErrorCurl(code);
  }
  // Storing the body left the position at its end; without the rewind the first read would report
  // end of data.
  if (m->response) return StreamSeek(m->response, 0, StreamSeekBegin);
  // An empty answer still needs a non-null response, or Source would repeat the transfer at the
  // next read.
  return NullStreamCreate(m->heap, &m->response);
}

ResultCode Source(Stream* s, Stream** source) {
  MailClient* m = From(s);
  if (!m) return ErrorInvalidArgument;
  if (!m->response) {
    ResultCode rc = Fetch(m);
    if (Failed(rc)) return rc;
  }
  *source = m->response;
  return ResultOk;
}

using Fetched = StreamFromSource<Source>;

// Fetches even when a response is held. The old answer is dropped first, so it is gone even if the
// new transfer fails.
ResultCode OpFlush(Stream* s, uint32_t) {
  MailClient* m = From(s);
  return m ? Fetch(m) : ErrorInvalidArgument;
}

ResultCode OpClose(Stream* s, uint32_t) {
  MailClient* m = From(s);
  if (!m) return ErrorInvalidArgument;
  if (m->response) StreamClose(m->response, 0);
  if (m->curl) gCurl.easy_cleanup(m->curl);
  // Copied out because the object's fields may not be read once its destructor has run.
  Heap* heap = m->heap;
  m->~MailClient();
  MemoryFree(heap, 0, m);
  return ResultOk;
}

const StreamOps kPop3Ops = {
    Fetched::Read, nullptr, Fetched::Seek, Fetched::GetSize, Fetched::GetPosition, nullptr, OpFlush,
    StreamSlotZero, StreamSlotOne, StreamSlotOne,
    OpClose, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
};
const StreamOps kImapOps = {
    Fetched::Read, nullptr, Fetched::Seek, Fetched::GetSize, Fetched::GetPosition, nullptr, OpFlush,
    StreamSlotZero, StreamSlotOne, StreamSlotOne,
    OpClose, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
};

ResultCode Create(const StreamOps* ops, const char* url, Heap* heap, const char* user, const char* password,
                  Stream** stream) {
  *stream = nullptr;
  bool pop3 = ops == &kPop3Ops;
  if (url) {
    bool scheme = pop3 ? StringStartsWithNoCase(url, "pop3://") || StringStartsWithNoCase(url, "pop3s://")
                       : StringStartsWithNoCase(url, "imap://") || StringStartsWithNoCase(url, "imaps://");
    if (!scheme || !CurlTextIsClean(url, strlen(url))) return ErrorInvalidArgument;
  }
  if ((user && !CurlTextIsClean(user, strlen(user))) || (password && !CurlTextIsClean(password, strlen(password))))
    return ErrorInvalidArgument;
  CURL* curl = nullptr;
  ResultCode rc = CurlHandleCreate(pop3 ? CurlProtocolsPop3 : CurlProtocolsImap, &curl);
  if (Failed(rc)) return rc;
  void* memory = MemoryAlloc(heap, 0, sizeof(MailClient));
  if (!memory) {
    // No object owns the handle yet; once it is stored in m, OpClose releases it.
    gCurl.easy_cleanup(curl);
    return ErrorOutOfMemory;
  }
  auto* m = new (memory) MailClient();
  m->ops = ops;
  m->heap = heap;
  m->curl = curl;
  // libcurl copies the strings it is given, so url, user and password need not outlive this call.
  bool ok = (!url || gCurl.easy_setopt(curl, CURLOPT_URL, url) == CURLE_OK) &&
            Succeeded(CurlHandleSetDebugFor(curl, false, nullptr)) && CurlSet(curl, CURLOPT_SSL_VERIFYPEER, 1L) &&
            gCurl.easy_setopt(curl, CURLOPT_WRITEFUNCTION, WriteCallback) == CURLE_OK &&
            gCurl.easy_setopt(curl, CURLOPT_WRITEDATA, m) == CURLE_OK;
  // Apart, never joined: a ':' in the user name stays part of it.
  if (ok && user) {
    ok = gCurl.easy_setopt(curl, CURLOPT_USERNAME, user) == CURLE_OK &&
         gCurl.easy_setopt(curl, CURLOPT_PASSWORD, password ? password : "") == CURLE_OK;
  }
  if (!ok) {
    // OpClose recognises the object by its table, so ops must be set before this point.
    OpClose(m, 0);
    return ErrorFailure;
  }
  *stream = m;
  return ResultOk;
}

}  // namespace

ResultCode Pop3ClientStreamCreate(const char* url, Heap* heap, const char* user, const char* password,
                                  Stream** stream) {
  return Create(&kPop3Ops, url, heap, user, password, stream);
}

ResultCode ImapClientStreamCreate(const char* url, Heap* heap, const char* user, const char* password,
                                  Stream** stream) {
  return Create(&kImapOps, url, heap, user, password, stream);
}

bool Pop3ClientStreamIs(Stream* stream) { return FromKind(stream, &kPop3Ops) != nullptr; }
bool ImapClientStreamIs(Stream* stream) { return FromKind(stream, &kImapOps) != nullptr; }

ResultCode Pop3ClientStreamSetDebug(bool on, Stream* stream) {
  MailClient* m = FromKind(stream, &kPop3Ops);
  return m ? CurlHandleSetDebugFor(m->curl, on, &kPop3Debug) : ErrorInvalidArgument;
}

ResultCode ImapClientStreamSetDebug(bool on, Stream* stream) {
  MailClient* m = FromKind(stream, &kImapOps);
  return m ? CurlHandleSetDebugFor(m->curl, on, &kImapDebug) : ErrorInvalidArgument;
}

ResultCode Pop3ClientStreamSetTimeouts(int32_t connectMs, Stream* stream, int32_t receiveMs, int32_t sendMs) {
  // From accepts both kinds, so an IMAP stream passes too. The next Fetch picks up the new connect
  // time-out.
  MailClient* m = From(stream);
  if (!m) return ErrorInvalidArgument;
  m->connectTimeout = connectMs;
  m->receiveTimeout = receiveMs;
  m->sendTimeout = sendMs;
  return ResultOk;
}
