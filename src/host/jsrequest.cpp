// The Request script object: query string, form, cookies, server variables
// and the raw body of the current request. Everything but Charset and
// BinaryRead is built on first access by the resolve hook; request values
// are data and are never run as code (source-text forms go through the
// literal reader).
#include "host/jsrequest.h"

#include <fcntl.h>
#include <jsfriendapi.h>
#include <js/Array.h>
#include <js/Conversions.h>
#include <js/PropertyAndElement.h>
#include <js/TracingAPI.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include <openssl/crypto.h>

#include "base/cmdline.h"
#include "base/codecs.h"
#include "base/codepage.h"
#include "base/log.h"
#include "base/streams/bufferedstream.h"
#include "base/streams/memorystream.h"
#include "base/streams/urlstream.h"
#include "base/strings.h"
#include "host/cgi/cgi.h"
#include "host/hostsettings.h"
#include "host/jsserialize.h"
#include "host/jsutil.h"
#include "library/cryptocore.h"
#include "library/mime.h"

namespace {

// ---- the body stream --------------------------------------------------------

// What a pipe body keeps in memory before it goes to a temporary file.
constexpr uint64_t kKeepInMemory = 1u << 20;
// The block size for reading a whole body, and for the buffer under the multipart parser, which
// takes single bytes.
constexpr uint32_t kReadBlock = 65536;

// The request body as a stream over the responder's input. It stops at the declared length,
// enforces the cap and remembers what was read, so that BodyCopy can later deliver the whole body
// again. With a seekable input innerStart is enough for that; otherwise keep is set and each chunk
// read is also stored, first in kept, then in keptFile.
struct BodyStream : WrapperStream {
  int64_t length;       // bytes the body has; -1 when unknown (to the input's end)
  uint64_t position;    // bytes read so far
  uint64_t cap;         // the responder's body cap
  uint64_t innerStart;  // seekable input: its position where the body began
  bool keep;            // the input cannot seek: what is read is kept here
  Stream* kept;         // the first kKeepInMemory bytes kept
  int keptFile;         // the rest, in an unlinked temporary file; -1
  uint64_t keptFileSize;
};

// An unchecked cast: it may be given only streams made by BodyStreamCreate.
BodyStream* AsBody(Stream* s) { return static_cast<BodyStream*>(s); }

// Appends bytes to the kept copy, splitting a chunk at the memory limit. With 1048000 bytes in
// memory and 1000 arriving, 576 fill the memory part up to 1048576 and the other 424 go to the
// file.
ResultCode KeepBytes(BodyStream* b, const void* data, uint32_t length) {
  if (!length) return 0;
  uint64_t inMemory = 0;
  if (b->kept) StreamGetSize(b->kept, &inMemory);
  uint32_t toMemory = 0;
  // Once the file exists nothing more goes to memory, so memory followed by file stays the order
  // in which the bytes arrived.
  if (b->keptFile < 0 && inMemory < kKeepInMemory) {
    uint64_t room = kKeepInMemory - inMemory;
    toMemory = room < length ? static_cast<uint32_t>(room) : length;
    if (!b->kept) {
      ResultCode rc = MemoryStreamCreate(b->heap, 16384, &b->kept);
      if (rc < 0) return rc;
    }
    ResultCode rc = StreamWriteAll(b->kept, data, toMemory);
    if (rc < 0) return rc;
  }
  if (toMemory == length) return 0;
  if (b->keptFile < 0) {
    // An empty TMPDIR counts as unset.
    const char* dir = getenv("TMPDIR");
    std::string name = std::string(dir && *dir ? dir : "/tmp") + "/zorvo-body-XXXXXX";
    int fd = mkostemp(&name[0], O_CLOEXEC);
    if (fd < 0) return ErrorFailure;
    // Unlinked at once: the copy can never outlive the process.
    unlink(name.c_str());
    b->keptFile = fd;
  }
  const char* p = static_cast<const char*>(data) + toMemory;
  size_t left = length - toMemory;
  // A write may take fewer bytes than asked or be interrupted by a signal, so it is repeated. The
  // size grows with each write and so matches what the file holds.
  while (left) {
    ssize_t n = write(b->keptFile, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return ErrorFailure;
    p += n;
    left -= static_cast<size_t>(n);
    b->keptFileSize += static_cast<uint64_t>(n);
  }
  return 0;
}

// Returns 0 with bytes, 1 at the end of the body and a negative code on failure. The end by length
// is tested before the cap, so a body of exactly cap bytes still ends normally.
ResultCode BodyRead(Stream* s, void* buffer, uint32_t length, uint32_t* read) {
  BodyStream* b = AsBody(s);
  uint32_t dummy;
  if (!read) read = &dummy;
  *read = 0;
  uint64_t want = length;
  if (b->length >= 0) {
    uint64_t left = static_cast<uint64_t>(b->length) - b->position;
    if (left == 0) return 1;
    // An input that goes on after the declared length is not read past it: with length 100 and
    // position 90, a request for 64 bytes is cut to 10.
    if (left < want) want = left;
  }
  if (b->position >= b->cap) {
    // At the cap: only the end of the input is still acceptable.
    if (b->length >= 0) return ErrorOutOfMemory;
    // Without a known length the end can be told only by reading. One byte more means that the
    // body is over the cap; none means that it ended exactly there.
    char probe;
    uint32_t got = 0;
    ResultCode rc = StreamRead(b->inner, &probe, 1, &got);
    if (rc < 0) return rc;
    return got ? ErrorOutOfMemory : 1;
  }
  if (b->cap - b->position < want) want = b->cap - b->position;
  // Only a request for zero bytes gets here with nothing wanted. It must return before the read,
  // as zero bytes read would be reported as the end below.
  if (want == 0) return 0;
  uint32_t got = 0;
  ResultCode rc = StreamRead(b->inner, buffer, static_cast<uint32_t>(want), &got);
  if (rc < 0) return rc;
  // The bytes are stored before position moves, so position does not count bytes that the kept
  // copy lacks.
  if (b->keep) {
    ResultCode kr = KeepBytes(b, buffer, got);
    if (kr < 0) return kr;
  }
  b->position += got;
  *read = got;
  // An input that reports success with no bytes is taken as ended.
  if (got == 0) return 1;
  return rc;
}

ResultCode BodyGetSize(Stream* s, uint64_t* size) {
  BodyStream* b = AsBody(s);
  // A body read to the input's end has no size to report until then, so callers need to handle
  // this code.
  if (b->length < 0) return ErrorNotImplemented;
  *size = static_cast<uint64_t>(b->length);
  return 0;
}

ResultCode BodyGetPosition(Stream* s, uint64_t* position) {
  *position = AsBody(s)->position;
  return 0;
}

// Puts both fields back to their empty values, so a second call finds nothing to close.
void BodyRelease(BodyStream* b) {
  if (b->kept) StreamClose(b->kept, 0);
  b->kept = nullptr;
  if (b->keptFile >= 0) close(b->keptFile);
  b->keptFile = -1;
}

// The input stream is not closed: the body only borrows it.
ResultCode BodyClose(Stream* s, uint32_t) {
  BodyStream* b = AsBody(s);
  BodyRelease(b);
  MemoryFree(b->heap, 0, b);
  return 0;
}

// The entries are positional and must follow the order of the members of StreamOps.
const StreamOps kBodyOps = {
    BodyRead,  nullptr, nullptr, BodyGetSize, BodyGetPosition, nullptr, StreamSlotFlushZero, StreamSlotZero,
    StreamSlotOne, StreamSlotOne, BodyClose, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
};

ResultCode BodyStreamCreate(Heap* heap, Stream* input, int64_t length, Stream** stream) {
  *stream = nullptr;
  // The memory arrives zeroed, which suits the other fields, but not keptFile: 0 is a valid
  // descriptor, so it is set to -1 below.
  auto* b = static_cast<BodyStream*>(MemoryAlloc(heap, HeapZeroMemory, sizeof(BodyStream)));
  if (!b) return ErrorOutOfMemory;
  b->ops = &kBodyOps;
  b->heap = heap;
  b->inner = input;
  // Without an input the body is empty whatever length says, so BodyRead answers the end before it
  // would touch the null inner stream.
  b->length = input ? length : 0;
  b->cap = CgiMaxRequestBodyBytes();
  b->keptFile = -1;
  // An empty body has nothing to replay. Otherwise the input's present position is noted, since
  // the body need not begin at its offset 0; if it cannot be had, reads are kept instead.
  if (input && length != 0) {
    uint64_t start = 0;
    if (StreamCanSeek(input) == 0 && StreamGetPosition(input, &start) >= 0) {
      b->innerStart = start;
    } else {
      b->keep = true;
    }
  }
  *stream = b;
  return 0;
}

// What readers consumed already, then the rest.
ResultCode BodyCopy(BodyStream* b, Stream* target) {
  // The bytes already read are replayed first, from the kept copy or from the input itself. The
  // rest then goes through the body stream, so the cap still applies and a kept body stores that
  // part too. Afterwards the body stands at its end, and a second copy can replay all of it.
  if (b->position) {
    if (b->keep) {
      if (b->kept) {
        MemoryStream* m = MemoryStreamFrom(b->kept);
        // The buffer is written out directly, so the position of the kept stream plays no part.
        if (m && m->size) {
          ResultCode rc = StreamWriteAll(target, m->buffer, static_cast<uint32_t>(m->size));
          if (rc < 0) return rc;
        }
      }
      if (b->keptFile >= 0) {
        char buffer[16384];
        uint64_t offset = 0;
        while (offset < b->keptFileSize) {
          // pread leaves the file's offset at its end, where KeepBytes goes on writing when the
          // rest of the body is read below.
          ssize_t n = pread(b->keptFile, buffer, sizeof buffer, static_cast<off_t>(offset));
          if (n < 0 && errno == EINTR) continue;
          if (n <= 0) return ErrorFailure;
          ResultCode rc = StreamWriteAll(target, buffer, static_cast<uint32_t>(n));
          if (rc < 0) return rc;
          offset += static_cast<uint64_t>(n);
        }
      }
    } else {
      // For a body starting at input offset 200 with 50 bytes read, here is 250: the input goes
      // back to 200, 50 bytes are copied, and it returns to 250 so that the next read continues
      // where scripts stopped.
      uint64_t here = 0;
      ResultCode rc = StreamGetPosition(b->inner, &here);
      if (rc >= 0) rc = StreamSeek(b->inner, static_cast<int64_t>(b->innerStart), StreamSeekBegin);
      if (rc >= 0) rc = StreamCopy(b->inner, target, b->position);
      if (rc < 0) return rc;
      if ((rc = StreamSeek(b->inner, static_cast<int64_t>(here), StreamSeekBegin)) < 0) return rc;
    }
  }
  ResultCode rc = StreamCopy(b, target, StreamCopyAll);
  // Positive codes such as 1 for the end are no failure and become 0.
  return rc < 0 ? rc : 0;
}

// The rest of the body into bytes (the cap applies through the stream).
ResultCode ReadRest(Stream* body, std::string* bytes) {
  std::string block(kReadBlock, '\0');
  for (;;) {
    uint32_t got = 0;
    ResultCode rc = StreamRead(body, &block[0], kReadBlock, &got);
    if (rc < 0) return rc;
    // The bytes are appended before the end is tested, as the last read may deliver both bytes and
    // the end code.
    bytes->append(block.data(), got);
    if (rc == 1 || got == 0) return 0;
  }
}

// ---- the private block ------------------------------------------------------

constexpr uint32_t RequestConsole = 0x1;
// A clone borrows the body of its outer request, so neither its end nor its finalizer may close
// that stream.
constexpr uint32_t RequestIsClone = 0x2;
// Set when the request ends, while the script object may live on. The block stays, and LiveBlock
// turns later uses into a script error.
constexpr uint32_t RequestEnded = 0x4;

// The native state behind a Request object. The block itself comes from the process heap, the
// charset from heap; each must be freed where it was allocated. Form text and charset are kept on
// the outermost block and reached through Outermost, so a clone's own fields stay null. The outer
// pointer is a plain one, kept valid by the object reference in slot 1.
struct RequestPrivate : JsPrivateBlock {
  void* reserved[2];
  Heap* heap;
  CgiEnvironment* environment;
  Stream* body;
  std::u16string* formText;     // url-encoded form text; null until read
  int64_t contentLength;
  char* charset;                // null: the default
  uint32_t flags;
  RequestPrivate* outer;        // a clone's link; null at top level
};

RequestPrivate* Outermost(RequestPrivate* p) {
  while (p->outer) p = p->outer;
  return p;
}

// A clone shares the outer body: it ends with its own request or the outer.
bool Ended(const RequestPrivate* p) {
  // The whole chain has to be walked: when an outer request closes its body, a clone's body
  // pointer is not cleared, and this test is what keeps the clone from using it.
  for (; p; p = p->outer) {
    if (p->flags & RequestEnded) return true;
  }
  return false;
}

void RequestFinalize(JS::GCContext* gcx, JSObject* obj);
bool Request_Resolve(JSContext* cx, JS::HandleObject obj, JS::HandleId id, bool* resolved);

// The entries are positional: resolve is the fifth and finalize the seventh. The null after
// resolve leaves out the mayResolve hint, so the engine has to assume that any name may be
// resolved.
const JSClassOps kRequestOps = {nullptr, nullptr, nullptr, nullptr, Request_Resolve, nullptr,
                                RequestFinalize, nullptr, nullptr, nullptr};
// Slot 0 the block; slot 1 a clone's outer Request object (kept alive);
// slots 2 and 3 the built Form and Cookies values of the outermost object
// (undefined until built). The finalizer only frees memory, so it may run
// off the main thread: the body stream has been closed at the request's end.
constexpr uint32_t kOuterSlot = 1;
constexpr uint32_t kFormSlot = 2;
constexpr uint32_t kCookiesSlot = 3;
// JavascriptRequestCreate and JavascriptRequestClone store the block with JsSetPrivate after the
// object exists, so for a short time the object has none.
const JSClass kRequestClass = {"Request", JSCLASS_HAS_RESERVED_SLOTS(4) | JSCLASS_BACKGROUND_FINALIZE, &kRequestOps};

// The Request object whose block holds the shared form, cookies and charset.
JSObject* OutermostObject(JSObject* request) {
  while (JS::GetReservedSlot(request, kOuterSlot).isObject()) request = &JS::GetReservedSlot(request, kOuterSlot).toObject();
  return request;
}

// Objects whose natives need the request: slot 0 holds the Request object.
// Their methods are made when first looked up: a request that only reads a
// value never makes a function (the first function of a realm is costly).
bool Member_Resolve(JSContext* cx, JS::HandleObject obj, JS::HandleId id, bool* resolved);
const JSClassOps kMemberOps = {nullptr, nullptr, nullptr, nullptr, Member_Resolve, nullptr, nullptr, nullptr, nullptr, nullptr};
const JSClass kQueryStringClass = {"RequestQueryString", JSCLASS_HAS_RESERVED_SLOTS(1), &kMemberOps};
const JSClass kFormClass = {"RequestForm", JSCLASS_HAS_RESERVED_SLOTS(1), &kMemberOps};
const JSClass kCookiesClass = {"RequestCookies", JSCLASS_HAS_RESERVED_SLOTS(1), &kMemberOps};

bool RequestVariables_Resolve(JSContext* cx, JS::HandleObject obj, JS::HandleId id, bool* resolved);
bool RequestVariables_Enumerate(JSContext* cx, JS::HandleObject obj);
const JSClassOps kVariablesOps = {nullptr, nullptr, RequestVariables_Enumerate, nullptr, RequestVariables_Resolve,
                                  nullptr, nullptr, nullptr, nullptr, nullptr};
// Unlike the other member objects this one has an enumerate hook too, since its names come from
// the environment and do not exist as properties until asked for.
const JSClass kVariablesClass = {"RequestVariables", JSCLASS_HAS_RESERVED_SLOTS(1), &kVariablesOps};

void RequestFinalize(JS::GCContext*, JSObject* obj) {
  auto* p = JsGetPrivateAs<RequestPrivate>(obj, &kRequestClass);
  // The object may have been created without ever getting its block.
  if (!p) return;
  delete p->formText;
  if (p->charset) MemoryFree(p->heap, 0, p->charset);
  // After a normal end the body is already null. A clone's pointer belongs to the outer request,
  // and closing it here would close the stream twice.
  if (!(p->flags & RequestIsClone) && p->body) StreamClose(p->body, 0);
  p->~RequestPrivate();
  MemoryFree(ProcessHeap(), 0, p);
}


// The block of the Request object in slot 0 of a member object of clasp.
RequestPrivate* BlockOfMember(JSObject* obj, const JSClass* clasp) {
  // The class is tested before the slot is read, because a script can call these methods on any
  // object, and other classes have other slots or none.
  if (!obj || JS::GetClass(obj) != clasp) return nullptr;
  const JS::Value& v = JS::GetReservedSlot(obj, 0);
  if (!v.isObject()) return nullptr;
  return JsGetPrivateAs<RequestPrivate>(&v.toObject(), &kRequestClass);
}

// The block of a live request, or a script error.
bool LiveBlock(JSContext* cx, RequestPrivate* p) {
  // A missing block counts as an ended request, so callers can pass the result of a lookup
  // straight in.
  if (p && !Ended(p)) return true;
  return JsFail(cx, ErrorUnexpected, u"Error Request object is no longer available");
}

const char16_t* Variable(RequestPrivate* p, const char16_t* name) {
  const char16_t* value = nullptr;
  // Null stands for no environment as well as for an unset name. JavascriptRequestEnd clears the
  // environment, so after it every name reads as unset.
  if (!p->environment || CgiEnvironmentGet(p->environment, name, &value) != 0) return nullptr;
  return value;
}

// Compares counted text with a terminated string, folding the letters A to Z and no others, so the
// result does not depend on a locale.
bool AsciiNoCaseEquals(const char16_t* a, size_t length, const char* b) {
  size_t i = 0;
  for (; i < length && b[i]; i++) {
    char16_t x = a[i];
    char y = b[i];
    if (x >= u'A' && x <= u'Z') x = static_cast<char16_t>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y + 32);
    if (x != static_cast<char16_t>(static_cast<unsigned char>(y))) return false;
  }
  // Both must end together: "URLX" against "URL" leaves the loop at i = 3 with length 4 and is
  // unequal.
  return i == length && !b[i];
}

// ---- text -------------------------------------------------------------------

bool IsUtf8Name(const char* charset) {
  // No charset set means UTF-8. The upper-casing is done by hand to stay clear of the locale.
  if (!charset || !*charset) return true;
  std::string s;
  for (const char* c = charset; *c; c++) s += static_cast<char>((*c >= 'a' && *c <= 'z') ? *c - 32 : *c);
  return s == "UTF-8" || s == "UTF8";
}

// UTF-8 to UTF-16. strict: any invalid sequence fails; else it is dropped.
bool DecodeUtf8(const std::string& in, bool strict, std::u16string* out) {
  // Appends to out and does not clear it. When a strict decode fails, out may hold the part
  // decoded so far, so callers must not use it.
  const auto* s = reinterpret_cast<const unsigned char*>(in.data());
  size_t n = in.size();
  // Enough for all cases: a sequence of n bytes gives at most n UTF-16 units.
  out->reserve(out->size() + n);
  for (size_t i = 0; i < n;) {
    unsigned char c = s[i];
    if (c < 0x80) {
      out->push_back(c);
      i++;
      continue;
    }
    size_t extra = 0;
    uint32_t cp = 0, min = 0;
    // The lead byte sets how many bytes follow and the smallest code that may need them. 0xC0,
    // 0xC1, 0xF5 and above, and a stray continuation byte match no range and leave extra at 0.
    if (c >= 0xc2 && c <= 0xdf) extra = 1, cp = c & 0x1f, min = 0x80;
    else if (c >= 0xe0 && c <= 0xef) extra = 2, cp = c & 0x0f, min = 0x800;
    else if (c >= 0xf0 && c <= 0xf4) extra = 3, cp = c & 0x07, min = 0x10000;
    bool ok = extra != 0;
    if (ok) {
      for (size_t k = 1; k <= extra; k++) {
        if (i + k >= n || (s[i + k] & 0xc0) != 0x80) {
          ok = false;
          break;
        }
        // Each following byte adds six bits: E2 82 AC gives 2, then 0x82, then 0x20AC.
        cp = (cp << 6) | (s[i + k] & 0x3f);
      }
    }
    // Refuses codes written longer than needed, such as E0 80 80 for 0, as well as surrogates and
    // codes beyond U+10FFFF.
    if (ok && (cp < min || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff))) ok = false;
    if (!ok) {
      if (strict) return false;
      // Only one byte is dropped, not the whole expected sequence, so that valid text after a
      // broken lead byte survives: C3 41 yields "A".
      i++;
      continue;
    }
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out->push_back(static_cast<char16_t>(0xd800 + (cp >> 10)));
      out->push_back(static_cast<char16_t>(0xdc00 + (cp & 0x3ff)));
    } else {
      out->push_back(static_cast<char16_t>(cp));
    }
    i += extra + 1;
  }
  return true;
}

// Bytes in the request charset to UTF-16. strict: input that does not
// convert fails (ErrorFailure); else it is dropped. ErrorFailure too when
// the charset is unknown.
ResultCode DecodeCharset(const char* charset, const std::string& bytes, bool strict, std::u16string* out) {
  out->clear();
  // UTF-8 is decoded here without iconv, so the usual case opens no converter and follows the
  // rules of DecodeUtf8.
  if (IsUtf8Name(charset)) return DecodeUtf8(bytes, strict, out) ? 0 : ErrorFailure;
  iconv_t cd;
  if (CodePageOpen("UTF-16LE", charset, &cd) < 0) return ErrorFailure;
  // Four output bytes for each input byte, and some to spare: room for two UTF-16 units per byte.
  std::string buffer(bytes.size() * 4 + 16, '\0');
  char* in = const_cast<char*>(bytes.data());
  size_t inLeft = bytes.size();
  char* outp = &buffer[0];
  size_t outLeft = buffer.size();
  ResultCode rc = 0;
  while (inLeft) {
    // iconv moves in and inLeft past what it converted, also when it stops at bad input, so each
    // turn goes on from the offending byte.
    if (iconv(cd, &in, &inLeft, &outp, &outLeft) != static_cast<size_t>(-1)) break;
    if (errno == E2BIG) {
      rc = ErrorFailure;
      break;
    }
    if (strict) {
      rc = ErrorFailure;
      break;
    }
    if (errno == EINVAL) break;  // an incomplete sequence at the end
    // A byte that does not convert is skipped in the lenient mode, and conversion resumes after
    // it.
    in++;
    inLeft--;
  }
  iconv_close(cd);
  if (rc < 0) return rc;
  size_t produced = buffer.size() - outLeft;
  // The units are put together from low and high byte by hand, matching the UTF-16LE asked for
  // above, whatever the byte order of the machine.
  out->resize(produced / 2);
  for (size_t i = 0; i < produced / 2; i++) {
    (*out)[i] = static_cast<char16_t>(static_cast<unsigned char>(buffer[2 * i]) |
                                      (static_cast<unsigned char>(buffer[2 * i + 1]) << 8));
  }
  return 0;
}

int HexValue(char16_t c) {
  if (c >= u'0' && c <= u'9') return c - u'0';
  if (c >= u'a' && c <= u'f') return c - u'a' + 10;
  if (c >= u'A' && c <= u'F') return c - u'A' + 10;
  return -1;
}

// One name or value of a pair: printable ASCII only, '+' a blank, "%XX" a
// byte, a lone '%' dropped; then converted strictly from the charset.
ResultCode DecodeComponent(const char16_t* text, size_t length, const char* charset, std::u16string* out) {
  // Decoded bytes are collected first and converted together, because one character may be spread
  // over several escapes: %C3%A9 is two bytes but one character in UTF-8.
  std::string bytes;
  bytes.reserve(length);
  bool ascii = true;
  for (size_t i = 0; i < length; i++) {
    char16_t c = text[i];
    // Characters outside printable ASCII are dropped here; other bytes can come in only through a
    // percent escape.
    if (c < 0x20 || c > 0x7e) continue;
    if (c == u'+') {
      bytes.push_back(' ');
    } else if (c == u'%') {
      // Both digits must lie inside the piece. "%41" gives "A"; in "a%2" the '%' is dropped and
      // "a2" remains; "%zz" becomes "zz".
      if (i + 2 < length && HexValue(text[i + 1]) >= 0 && HexValue(text[i + 2]) >= 0) {
        unsigned char b = static_cast<unsigned char>(HexValue(text[i + 1]) * 16 + HexValue(text[i + 2]));
        if (b >= 0x80) ascii = false;
        bytes.push_back(static_cast<char>(b));
        i += 2;
      }
    } else {
      bytes.push_back(static_cast<char>(c));
    }
  }
  // With no byte above 0x7F the charset is not consulted, so an unknown charset name fails only
  // the pairs that need a conversion.
  if (ascii) {
    out->assign(bytes.begin(), bytes.end());
    return 0;
  }
  return DecodeCharset(charset, bytes, true, out);
}

// Read from the outermost block, so a charset set on any Request of the chain applies to all of
// them.
const char* CharsetOf(RequestPrivate* p) { return Outermost(p)->charset; }

// ---- values on collection objects ---------------------------------------------

// Sets name on target; a name seen before makes an array of the values.
bool AddValue(JSContext* cx, JS::HandleObject target, const std::u16string& name, JS::HandleValue value,
              unsigned attrs = JsPropEnumerate) {
  bool has = false;
  // This form of the lookup does not run the resolve hook. An ordinary one would make
  // Member_Resolve define the method for a pair named "toString", and the pair's value would be
  // joined to a function.
  if (!JS_AlreadyHasOwnUCProperty(cx, target, name.data(), name.size(), &has)) return false;
  if (!has) return JS_DefineUCProperty(cx, target, name.data(), name.size(), value, attrs);
  JS::RootedValue old(cx);
  if (!JS_GetUCProperty(cx, target, name.data(), name.size(), &old)) return false;
  bool isArray = false;
  if (old.isObject() && !JS::IsArrayObject(cx, old, &isArray)) return false;
  // The values added are strings, nulls and file objects, so an array here comes from an earlier
  // repeat. For a=1&a=2&a=3 the property is "1", then ["1","2"], then the same array with "3"
  // appended.
  if (isArray) {
    JS::RootedObject array(cx, &old.toObject());
    uint32_t length = 0;
    return JS::GetArrayLength(cx, array, &length) && JS_DefineElement(cx, array, length, value, JSPROP_ENUMERATE);
  }
  JS::RootedValueArray<2> both(cx);
  both[0].set(old);
  both[1].set(value);
  JS::RootedObject array(cx, JS::NewArrayObject(cx, both));
  if (!array) return false;
  JS::RootedValue arrayValue(cx, JS::ObjectValue(*array));
  return JS_DefineUCProperty(cx, target, name.data(), name.size(), arrayValue, attrs);
}

// The query text's pairs onto target. Failures: a conversion (ErrorFailure,
// no exception pending) or an engine failure (exception pending).
ResultCode ParsePairs(JSContext* cx, JS::HandleObject target, const char16_t* text, size_t length,
                      const char* charset) {
  // Cuts the text at '&' and each piece at its first '='; later '=' signs belong to the value.
  // "a=1&b&c=" gives a as "1", b as null and c as the empty string.
  if (length == 0) return 0;
  size_t start = 0;
  while (start <= length) {
    size_t end = start;
    while (end < length && text[end] != u'&') end++;
    // A piece after the last '&' that is empty adds nothing.
    if (end == length && start == length) break;
    size_t equals = start;
    while (equals < end && text[equals] != u'=') equals++;
    std::u16string name, value;
    // Name and value are decoded after the cutting, so an escaped %26 or %3D is content and does
    // not split a pair.
    ResultCode rc = DecodeComponent(text + start, equals - start, charset, &name);
    if (rc < 0) return rc;
    // Null marks a name without '=', to be told apart from one with an empty value.
    JS::RootedValue v(cx, JS::NullValue());
    if (equals < end) {
      if ((rc = DecodeComponent(text + equals + 1, end - equals - 1, charset, &value)) < 0) return rc;
      JSString* s = JsNewString(cx, value);
      if (!s) return ErrorOutOfMemory;
      v.setString(s);
    }
    // This code stands for any engine failure. Callers clear the pending exception and raise their
    // own error.
    if (!AddValue(cx, target, name, v)) return ErrorOutOfMemory;
    // For the last piece this becomes length + 1 and ends the loop. An empty piece between two '&'
    // is not skipped: it adds an empty name with null.
    start = end + 1;
  }
  return 0;
}

// ---- QueryString --------------------------------------------------------------

ResultCode ConsoleQueryPairs(JSContext* cx, JS::HandleObject target) {
  // Stands in for QUERY_STRING when a script runs from the console: command line options become
  // the properties. They are defined read-only, so all values of an option are collected before
  // its property is defined, unlike AddValue, which extends it as pairs arrive.
  CmdLine* line = nullptr;
  ResultCode rc = CmdLineCreate(&line);
  if (rc < 0) return rc;
  size_t count = 0;
  VectorCount(line->items, &count);
  for (size_t i = 0; i < count && rc >= 0; i++) {
    auto* item = static_cast<CmdLineItem*>(VectorData(line->items)) + i;
    if (!item->name) {
      // Bare values belong to the option before them; only the ones before
      // any option stand on their own.
      bool owned = false;
      for (size_t k = 0; k < i; k++) owned |= static_cast<CmdLineItem*>(VectorData(line->items))[k].name != nullptr;
      if (owned) continue;
      JS::RootedValue v(cx);
      JSString* s = JsNewString(cx, item->value ? item->value : u"");
      // Failures leave the loop with break and not with return, so that the command line is
      // destroyed at the end.
      if (!s) { rc = ErrorOutOfMemory; break; }
      v.setString(s);
      bool has = false;
      if (!JS_AlreadyHasOwnUCProperty(cx, target, u"", 0, &has)) { rc = ErrorOutOfMemory; break; }
      // Only the first of the leading bare values is kept, under the empty name.
      if (!has && !JS_DefineUCProperty(cx, target, u"", 0, v, JsPropEnumReadOnlyPermanent)) rc = ErrorOutOfMemory;
      continue;
    }
    std::u16string name = item->name;
    bool has = false;
    if (!JS_AlreadyHasOwnUCProperty(cx, target, name.data(), name.size(), &has)) { rc = ErrorOutOfMemory; break; }
    // An option given several times appears as several items. The first one has already gathered
    // all the values, so the later ones are passed over.
    if (has) continue;
    size_t values = 0;
    CmdLineCountOption(line, item->name, &values);
    // An option without a value stays null, one value becomes a string, and several become an
    // array with null for each missing one.
    JS::RootedValue v(cx, JS::NullValue());
    if (values == 1) {
      const char16_t* value = nullptr;
      CmdLineGetOption(line, item->name, 0, &value);
      if (value) {
        JSString* s = JsNewString(cx, value);
        if (!s) { rc = ErrorOutOfMemory; break; }
        v.setString(s);
      }
    } else if (values > 1) {
      JS::RootedObject array(cx, JS::NewArrayObject(cx, 0));
      if (!array) { rc = ErrorOutOfMemory; break; }
      for (size_t k = 0; k < values; k++) {
        const char16_t* value = nullptr;
        CmdLineGetOption(line, item->name, k, &value);
        JS::RootedValue e(cx, JS::NullValue());
        if (value) {
          JSString* s = JsNewString(cx, value);
          // This break leaves only the inner loop. The negative rc then prevents the define below
          // and stops the outer loop through its condition.
          if (!s) { rc = ErrorOutOfMemory; break; }
          e.setString(s);
        }
        if (!JS_DefineElement(cx, array, static_cast<uint32_t>(k), e, JSPROP_ENUMERATE)) { rc = ErrorOutOfMemory; break; }
      }
      v.setObject(*array);
    }
    if (rc >= 0 && !JS_DefineUCProperty(cx, target, name.data(), name.size(), v, JsPropEnumReadOnlyPermanent))
      rc = ErrorOutOfMemory;
  }
  CmdLineDestroy(line);
  return rc;
}

// Percent-encodes UTF-16 text as UTF-8 bytes (letters, digits and -._~ plain).
void AppendEncoded(std::string* out, const char16_t* text) {
  // Encoding works on bytes, so a character outside ASCII gives several escapes: U+00E9 becomes
  // %C3%A9. A blank becomes %20, not '+'.
  std::string utf8 = JsUtf16ToUtf8(text, std::char_traits<char16_t>::length(text));
  static const char hex[] = "0123456789ABCDEF";
  for (unsigned char c : utf8) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      out->push_back(static_cast<char>(c));
    } else {
      out->push_back('%');
      out->push_back(hex[c >> 4]);
      out->push_back(hex[c & 15]);
    }
  }
}

ResultCode ConsoleQueryText(std::string* text) {
  // Joins the command line items in their order with '&'. The '=' is written in each case, so an
  // item with only a name gives "name=" and one with only a value gives "=value".
  CmdLine* line = nullptr;
  ResultCode rc = CmdLineCreate(&line);
  if (rc < 0) return rc;
  size_t count = 0;
  VectorCount(line->items, &count);
  for (size_t i = 0; i < count; i++) {
    auto* item = static_cast<CmdLineItem*>(VectorData(line->items)) + i;
    if (i) text->push_back('&');
    if (item->name) AppendEncoded(text, item->name);
    text->push_back('=');
    if (item->value) AppendEncoded(text, item->value);
  }
  CmdLineDestroy(line);
  return 0;
}

// Gives the raw query text, not a text rebuilt from the properties. The environment's QUERY_STRING
// comes first; without it a console run encodes its command line, and a server request gives the
// empty string.
bool QueryString_ToString(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  RequestPrivate* p = args.thisv().isObject() ? BlockOfMember(&args.thisv().toObject(), &kQueryStringClass) : nullptr;
  if (!p) return JsFail(cx, ErrorInvalidArgument, u"Error retrieving QUERY_STRING from environment");
  if (!LiveBlock(cx, p)) return false;
  const char16_t* query = Variable(p, u"QUERY_STRING");
  if (query || !(p->flags & RequestConsole)) {
    JSString* s = JsNewString(cx, query ? query : u"");
    if (!s) return JsFail(cx, ErrorOutOfMemory, u"Error interning QUERY_STRING from environment");
    args.rval().setString(s);
    return true;
  }
  std::string text;
  ResultCode rc = ConsoleQueryText(&text);
  if (rc < 0) return JsFail(cx, rc, u"Error parsing command line");
  // The encoder writes nothing but ASCII, so each byte can stand for one character.
  JSString* s = JsNewByteString(cx, text.data(), text.size());
  if (!s) return JsFail(cx, ErrorOutOfMemory, u"Error interning QUERY_STRING from environment");
  args.rval().setString(s);
  return true;
}

// ---- Form ---------------------------------------------------------------------

bool Form_ToString(JSContext* cx, unsigned argc, JS::Value* vp) {
  // Returns the url-encoded text saved by BuildForm, and the empty string for other body types.
  // There is no test for an ended request: the text lives in the outermost block, and not in the
  // body stream.
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  RequestPrivate* p = args.thisv().isObject() ? BlockOfMember(&args.thisv().toObject(), &kFormClass) : nullptr;
  if (!p) return JsFail(cx, ErrorInvalidArgument, u"Error allocating form data string");
  const std::u16string* text = Outermost(p)->formText;
  JSString* s = JsNewString(cx, text ? *text : std::u16string());
  if (!s) return JsFail(cx, ErrorOutOfMemory, u"Error allocating form data string");
  args.rval().setString(s);
  return true;
}

// Serves as both toString and valueOf of an uploaded file, so using the file as a string gives its
// content, one character per byte.
bool RequestFile_Bytes(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  if (!args.thisv().isObject() || JS::GetClass(&args.thisv().toObject()) != &RequestFileClass)
    return JsFail(cx, ErrorInvalidArgument, u"Error RequestFile method called on another object");
  args.rval().set(JS::GetReservedSlot(&args.thisv().toObject(), RequestFileBytesSlot));
  return true;
}

// toString over a pair that took the name, as the method is the object's
// own; otherwise the resolve hook makes it when it is first looked up.
bool DefineToString(JSContext* cx, JS::HandleObject obj, JSNative native) {
  bool has = false;
  // Looks without running the resolve hook, which would otherwise define the method right here and
  // defeat the lazy creation.
  if (!JS_AlreadyHasOwnProperty(cx, obj, "toString", &has)) return false;
  return !has || JS_DefineFunction(cx, obj, "toString", native, 0, 0);
}

bool Cookies_Decrypt(JSContext* cx, unsigned argc, JS::Value* vp);

// One hook serves QueryString, Form, Cookies and uploaded files, and the class of obj selects the
// native. A name it does not know is left unresolved, so the lookup goes on along the prototype
// chain.
bool Member_Resolve(JSContext* cx, JS::HandleObject obj, JS::HandleId id, bool* resolved) {
  *resolved = false;
  if (!id.isString()) return true;
  JSLinearString* name = id.toLinearString();
  const JSClass* clasp = JS::GetClass(obj);
  JSFunction* made = nullptr;
  if (JS_LinearStringEqualsAscii(name, "toString")) {
    if (clasp == &kQueryStringClass) made = JS_DefineFunction(cx, obj, "toString", QueryString_ToString, 0, 0);
    else if (clasp == &kFormClass) made = JS_DefineFunction(cx, obj, "toString", Form_ToString, 0, 0);
    else if (clasp == &RequestFileClass) made = JS_DefineFunction(cx, obj, "toString", RequestFile_Bytes, 0, 0);
    else return true;
  } else if (JS_LinearStringEqualsAscii(name, "valueOf") && clasp == &RequestFileClass) {
    made = JS_DefineFunction(cx, obj, "valueOf", RequestFile_Bytes, 0, 0);
  } else if (JS_LinearStringEqualsAscii(name, "Decrypt") && clasp == &kCookiesClass) {
    // Read-only and permanent, so a script cannot replace it, and BuildCookies skips a cookie of
    // this name to leave room for it.
    made = JS_DefineFunction(cx, obj, "Decrypt", Cookies_Decrypt, 2, JsPropReadOnlyPermanent);
  } else {
    return true;
  }
  if (!made) return false;
  *resolved = true;
  return true;
}

// A new member object of clasp linked to the Request object.
JSObject* NewMember(JSContext* cx, const JSClass* clasp, JS::HandleObject request) {
  // The reference in slot 0 also keeps the Request object, and with it the block, alive as long as
  // a script holds the member. Null is returned when the object could not be made.
  JS::RootedObject obj(cx, JS_NewObject(cx, clasp));
  if (obj) JS::SetReservedSlot(obj, 0, JS::ObjectValue(*request));
  return obj;
}

JSObject* NewForm(JSContext* cx, JS::HandleObject request) {
  JS::RootedObject form(cx, NewMember(cx, &kFormClass, request));
  return form;
}

// The media type of CONTENT_TYPE: leading blanks skipped, cut at ',' or ';'.
std::u16string MediaType(const char16_t* contentType) {
  // "text/xml; charset=utf-8" yields "text/xml". Upper and lower case are left as they are, since
  // BuildForm compares without regard to case.
  const char16_t* p = contentType;
  while (*p == u' ' || *p == u'\t') p++;
  std::u16string type;
  while (*p && *p != u',' && *p != u';') type.push_back(*p++);
  while (!type.empty() && (type.back() == u' ' || type.back() == u'\t')) type.pop_back();
  return type;
}

// The boundary of a multipart type: after the first "boundary=" (any case),
// one pair of quotes removed, ended by ';' or white space.
bool FindBoundary(const char16_t* contentType, std::string* boundary) {
  // The 9 is the length of "boundary=". For boundary="a b" the result is a b, but the same text
  // without quotes ends at the blank and gives a.
  std::u16string text = contentType;
  size_t at = std::u16string::npos;
  for (size_t i = 0; i + 9 <= text.size(); i++) {
    if (AsciiNoCaseEquals(text.data() + i, 9, "boundary=")) {
      at = i + 9;
      break;
    }
  }
  if (at == std::u16string::npos) return false;
  boundary->clear();
  if (at < text.size() && text[at] == u'"') {
    for (size_t i = at + 1; i < text.size() && text[i] != u'"'; i++) boundary->push_back(static_cast<char>(text[i]));
  } else {
    for (size_t i = at; i < text.size() && text[i] > 0x20 && text[i] != u';'; i++)
      boundary->push_back(static_cast<char>(text[i]));
  }
  // An empty boundary counts as none, since its delimiter would be a bare "--" and match inside
  // ordinary data.
  return !boundary->empty();
}

// A pattern matcher fed one byte at a time (prefix function), so that a
// failed partial match never loses an earlier start of the pattern.
struct Matcher {
  // pattern must stay declared before fail, because fail's initialiser reads the size of the
  // pattern. The pattern may not be empty; both users start it with at least "--".
  std::string pattern;
  std::vector<size_t> fail;
  size_t matched = 0;
  explicit Matcher(std::string p) : pattern(std::move(p)), fail(pattern.size() + 1, 0) {
    // fail[n] is the length of the longest proper prefix of the pattern that also ends its first n
    // bytes, which is how much of a match survives a mismatch. Fed "\r\r\n--X" for "\r\n--X", the
    // second "\r" drops matched to 0 and at once counts as a new first byte.
    for (size_t i = 1, k = 0; i < pattern.size(); i++) {
      while (k && pattern[i] != pattern[k]) k = fail[k];
      if (pattern[i] == pattern[k]) k++;
      fail[i + 1] = k;
    }
  }
  // True when the byte completes the pattern.
  bool feed(char c) {
    while (matched && pattern[matched] != c) matched = fail[matched];
    if (pattern[matched] == c) matched++;
    if (matched == pattern.size()) {
      // Starting again from nothing lets the same matcher search for the delimiter of the next
      // part.
      matched = 0;
      return true;
    }
    return false;
  }
};

// Turns stream results into one answer per byte. The code of a failed read is saved in failure, so
// the parser can tell a broken read from a body that simply ends.
struct ByteSource {
  Stream* stream;
  ResultCode failure = 0;
  // 1 with a byte; 0 at the end; negative on failure.
  int next(char* c) {
    uint32_t got = 0;
    ResultCode rc = StreamRead(stream, c, 1, &got);
    if (rc < 0) {
      failure = rc;
      return rc;
    }
    return got ? 1 : 0;
  }
};

// Only word is folded, so prefix has to be given in lower case.
bool StartsNoCase(const std::string& word, const char* prefix) {
  size_t n = std::strlen(prefix);
  if (word.size() < n) return false;
  for (size_t i = 0; i < n; i++) {
    char c = word[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    if (c != prefix[i]) return false;
  }
  return true;
}

// The two flags tell a missing parameter from an empty one: a part with filename="" is still a
// file, and a file without a content type gets undefined for it.
struct PartHeaders {
  std::string name, fileName, contentType;
  bool hasFileName = false, hasContentType = false;
};

// Line breaks separate words just as blanks do, so the header parser sees one list of words and
// finds the start of a header by its colon.
std::vector<std::string> SplitWords(const std::string& text) {
  std::vector<std::string> words;
  std::string word;
  for (char c : text) {
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
      if (!word.empty()) words.push_back(word);
      word.clear();
    } else {
      word.push_back(c);
    }
  }
  if (!word.empty()) words.push_back(word);
  return words;
}

void ParsePartHeaders(const std::string& block, PartHeaders* h) {
  // For a disposition with name="a" and filename="my file.txt", the words include filename="my and
  // file.txt". The name is cut out between its quotes; the file name is joined from the words up
  // to the closing quote.
  std::vector<std::string> words = SplitWords(block);
  for (size_t i = 0; i < words.size(); i++) {
    // The length test wants the colon to end the word, so the value is the word after it.
    // "content-type:" has 13 characters and "content-disposition:" has 20.
    if (StartsNoCase(words[i], "content-type:") && words[i].size() == 13) {
      if (i + 1 < words.size()) {
        h->contentType = words[++i];
        h->hasContentType = true;
      }
      continue;
    }
    if (!(StartsNoCase(words[i], "content-disposition:") && words[i].size() == 20)) continue;
    for (i++; i < words.size(); i++) {
      const std::string& w = words[i];
      if (!w.empty() && w.back() == ':') {
        // The word is the name of the next header. Stepping back lets the outer loop's increment
        // land on it again.
        i--;
        break;
      }
      if (StartsNoCase(w, "name=")) {
        size_t q = w.find('"');
        h->name.clear();
        if (q != std::string::npos) {
          size_t e = w.find('"', q + 1);
          h->name = w.substr(q + 1, e == std::string::npos ? std::string::npos : e - q - 1);
        }
      } else if (StartsNoCase(w, "filename=")) {
        h->hasFileName = true;
        std::string rest = w.substr(9);
        if (!rest.empty() && rest[0] == '"') {
          std::string joined = rest.substr(1);
          size_t close = joined.find('"');
          while (close == std::string::npos && i + 1 < words.size()) {
            // Words are joined by a single blank, whatever stood between them. Without a closing
            // quote all the remaining words are taken, and substr with npos keeps the whole text.
            joined += " " + words[++i];
            close = joined.find('"');
          }
          h->fileName = joined.substr(0, close);
        } else {
          h->fileName = rest;
        }
      }
    }
  }
}

// Fills form from a multipart body. 0 at the closing boundary; 1 without a
// boundary; ErrorUnexpected when the body ends first; a read failure.
ResultCode PopulateMultiPart(JSContext* cx, RequestPrivate* p, JS::HandleObject form, const char16_t* contentType) {
  std::string boundary;
  // The caller treats the positive code as success, so a multipart type without a boundary gives
  // an empty form.
  if (!FindBoundary(contentType, &boundary)) {
    LOG(LogWarning, ResultFalse, u"Multipart Boundary not found content-type: {0}", "S", contentType);
    return 1;
  }
  Stream* buffered = nullptr;
  // The parser reads byte by byte, and the buffer keeps those reads from going to the input one at
  // a time.
  ResultCode rc = BufferedStreamCreate(kReadBlock, ProcessHeap(), p->body, 0, &buffered);
  if (rc < 0) return rc;
  StreamHolder hold(buffered);
  ByteSource in{buffered};
  const char* charset = CharsetOf(p);
  char c;
  int r;
  // Preamble.
  Matcher first("--" + boundary);
  // The first boundary is searched for without a line break in front, as it may be the very start
  // of the body. What stands before it is thrown away.
  for (;;) {
    if ((r = in.next(&c)) <= 0) return r < 0 ? in.failure : ErrorUnexpected;
    if (first.feed(c)) break;
  }
  // The line break before a boundary belongs to the delimiter and not to the data: "abc\r\n--X"
  // has the content "abc".
  Matcher delimiter("\r\n--" + boundary);
  for (;;) {
    // After a boundary: "--" ends the body; anything else opens a part.
    std::string head;
    if ((r = in.next(&c)) <= 0) return r < 0 ? in.failure : ErrorUnexpected;
    if (c == '-') {
      char d;
      if ((r = in.next(&d)) <= 0) return r < 0 ? in.failure : ErrorUnexpected;
      if (d == '-') return 0;
      // A single '-' did not close the body, so it becomes the first character of the head, and
      // the byte after it is handled as the current one.
      head.push_back(c);
      c = d;
    }
    head.push_back(c);
    // The head starts with the rest of the boundary line, usually just its line break, and ends
    // with an empty line. A part without headers is exactly these four characters.
    while (head.size() < 4 || head.compare(head.size() - 4, 4, "\r\n\r\n") != 0) {
      if ((r = in.next(&c)) <= 0) return r < 0 ? in.failure : ErrorUnexpected;
      head.push_back(c);
      // Bounds the memory for a head whose empty line does not come.
      if (head.size() > (1u << 20)) return ErrorOutOfMemory;
    }
    head.resize(head.size() - 4);
    PartHeaders h;
    ParsePartHeaders(head, &h);
    // The part's bytes up to the delimiter; a partial match that fails is
    // data and stays in the part.
    std::string data;
    for (;;) {
      if ((r = in.next(&c)) <= 0) return r < 0 ? in.failure : ErrorUnexpected;
      // The byte is stored before it is matched, so at a full match the delimiter is exactly the
      // tail of data and can be cut off by its length.
      data.push_back(c);
      if (delimiter.feed(c)) {
        data.resize(data.size() - delimiter.pattern.size());
        break;
      }
    }
    std::u16string name;
    // Lenient decoding drops bytes that do not convert. What can still fail here is a charset that
    // cannot be opened.
    if ((rc = DecodeCharset(charset, h.name, false, &name)) < 0) return rc;
    JS::RootedValue value(cx);
    // The presence of a filename parameter, not its content, makes a part a file; without one the
    // data is text in the request charset.
    if (!h.hasFileName) {
      std::u16string text;
      if ((rc = DecodeCharset(charset, data, false, &text)) < 0) return rc;
      JSString* s = JsNewString(cx, text);
      if (!s) return ErrorOutOfMemory;
      value.setString(s);
    } else {
      // The null prototype means that nothing is inherited from Object.prototype, and toString and
      // valueOf come from Member_Resolve.
      JS::RootedObject file(cx, JS_NewObjectWithGivenProto(cx, &RequestFileClass, nullptr));
      // The content is not decoded, so binary data keeps each byte, and ContentLength below counts
      // bytes.
      JS::RootedString bytes(cx, JsNewByteString(cx, data.data(), data.size()));
      std::u16string fileName, type;
      if (!file || !bytes) return ErrorOutOfMemory;
      JS::SetReservedSlot(file, RequestFileBytesSlot, JS::StringValue(bytes));
      if ((rc = DecodeCharset(charset, h.fileName, false, &fileName)) < 0) return rc;
      JS::RootedValue typeValue(cx);
      if (h.hasContentType) {
        if ((rc = DecodeCharset(charset, h.contentType, false, &type)) < 0) return rc;
        JSString* t = JsNewString(cx, type);
        if (!t) return ErrorOutOfMemory;
        typeValue.setString(t);
      }
      JS::RootedValue fileNameValue(cx);
      JSString* f = JsNewString(cx, fileName);
      if (!f) return ErrorOutOfMemory;
      fileNameValue.setString(f);
      if (!JS_DefineProperty(cx, file, "FileName", fileNameValue, JsPropEnumReadOnlyPermanent) ||
          !JS_DefineProperty(cx, file, "ContentType", typeValue, JsPropEnumReadOnlyPermanent) ||
          !JS_DefineProperty(cx, file, "ContentLength", static_cast<double>(data.size()), JsPropEnumReadOnlyPermanent)) {
        return ErrorOutOfMemory;
      }
      value.setObject(*file);
    }
    if (!AddValue(cx, form, name, value)) return ErrorOutOfMemory;
  }
}

// Replaces whatever the engine raised by one script error for all form failures, and turns a code
// that is no failure into ErrorFailure. It returns false so that callers can return its result.
bool FormFailed(JSContext* cx, ResultCode rc) {
  JS_ClearPendingException(cx);
  return JsFail(cx, rc < 0 ? rc : ErrorFailure, u"Error could not process form data");
}

// Builds Form into value; false with the script error raised.
bool BuildForm(JSContext* cx, JS::HandleObject request, RequestPrivate* p, JS::MutableHandleValue value) {
  // The media type picks the parser. Url-encoded and multipart bodies fill a Form object; for the
  // serialised, XML and mail types the parsed value itself becomes the form, so scripts may find
  // something other than a Form object.
  value.setUndefined();
  const char16_t* contentType = Variable(p, u"CONTENT_TYPE");
  if (!contentType) return true;
  std::u16string type = MediaType(contentType);
  auto is = [&](const char* name) { return AsciiNoCaseEquals(type.data(), type.size(), name); };
  RequestPrivate* top = Outermost(p);
  if (is("application/x-www-form-urlencoded")) {
    JS::RootedObject form(cx, NewForm(cx, request));
    if (!form) return FormFailed(cx, ErrorOutOfMemory);
    // With an unknown length (-1) the form stays empty and the body is left unread.
    if (p->contentLength >= 0) {
      // Tested before the buffer is allocated, so that the length a client declares cannot ask for
      // more memory than the cap.
      if (static_cast<uint64_t>(p->contentLength) > CgiMaxRequestBodyBytes()) return FormFailed(cx, ErrorOutOfMemory);
      std::string bytes(static_cast<size_t>(p->contentLength), '\0');
      ResultCode rc = p->contentLength ? StreamReadExact(&bytes[0], p->body, static_cast<uint32_t>(bytes.size())) : 0;
      if (rc < 0) return FormFailed(cx, rc);
      // ISO-8859-1: every byte is one character, so no byte fails the form.
      auto* text = new (std::nothrow) std::u16string(bytes.size(), u'\0');
      if (!text) return FormFailed(cx, ErrorOutOfMemory);
      for (size_t i = 0; i < bytes.size(); i++) (*text)[i] = static_cast<unsigned char>(bytes[i]);
      // The text goes to the outermost block, which owns it from here on. The parsing below can
      // still use the pointer, as nothing replaces it in between.
      delete top->formText;
      top->formText = text;
      rc = ParsePairs(cx, form, text->data(), text->size(), CharsetOf(p));
      if (rc < 0) return FormFailed(cx, rc);
      // ParsePairs may have defined a field named "toString"; the method has to win over it.
      if (!DefineToString(cx, form, Form_ToString)) return FormFailed(cx, ErrorFailure);
    }
    value.setObject(*form);
    return true;
  }
  if (is("multipart/form-data")) {
    JS::RootedObject form(cx, NewForm(cx, request));
    if (!form) return FormFailed(cx, ErrorOutOfMemory);
    ResultCode rc = PopulateMultiPart(cx, p, form, contentType);
    if (rc < 0) return FormFailed(cx, rc);
    if (!DefineToString(cx, form, Form_ToString)) return FormFailed(cx, ErrorFailure);
    value.setObject(*form);
    return true;
  }
  // Stays at -1 for types that are not handled by the deserialiser.
  int32_t mode = -1;
  if (is("application/json")) mode = SerializeModeJson;
  else if (is("application/x-msgpack")) mode = SerializeModeMsgPack;
  else if (is("application/x-zorvo-data")) mode = SerializeModeSource;
  bool xml = is("application/xml") || is("text/xml");
  if (mode >= 0 || xml) {
    std::string bytes;
    ResultCode rc = ReadRest(p->body, &bytes);
    if (rc < 0) return FormFailed(cx, rc);
    Stream* memory = nullptr;
    // bytes is declared before the stream and its holder, so it is still there when they are
    // destroyed.
    rc = MemoryStreamCreateFixed(ProcessHeap(), bytes.empty() ? nullptr : &bytes[0],
                                 static_cast<uint32_t>(bytes.size()), &memory);
    if (rc < 0) return FormFailed(cx, rc);
    StreamHolder hold(memory);
    rc = xml ? JavascriptXmlFromStream(cx, memory, value) : JavascriptValueDeserialize(mode, cx, memory, value);
    if (rc < 0) return FormFailed(cx, rc);
    return true;
  }
  if (is("message/rfc822")) {
    // A mail message posted whole (a mail gateway's form): the parsed
    // message object is the form.
    std::string bytes;
    ResultCode rc = ReadRest(p->body, &bytes);
    if (rc < 0) return FormFailed(cx, rc);
    Stream* memory = nullptr;
    rc = MemoryStreamCreateFixed(ProcessHeap(), bytes.empty() ? nullptr : &bytes[0],
                                 static_cast<uint32_t>(bytes.size()), &memory);
    if (rc < 0) return FormFailed(cx, rc);
    StreamHolder hold(memory);
    rc = MimeMessageParse(cx, memory, value);
    if (rc < 0) return FormFailed(cx, rc);
    return true;
  }
  // Unknown types: an empty form.
  JS::RootedObject form(cx, NewForm(cx, request));
  if (!form) return FormFailed(cx, ErrorOutOfMemory);
  value.setObject(*form);
  return true;
}

// ---- Cookies ------------------------------------------------------------------

bool Cookies_Decrypt(JSContext* cx, unsigned argc, JS::Value* vp);

// Walks the header from one ';' to the next. For "a=1; b; a=2; c=js:[1,2]" the result has a as "1"
// and c as an array: b has no '=' and is passed over, and the second a comes too late.
bool BuildCookies(JSContext* cx, JS::HandleObject request, RequestPrivate* p, JS::MutableHandleValue out) {
  JS::RootedObject cookies(cx, NewMember(cx, &kCookiesClass, request));
  if (!cookies) {
    JS_ClearPendingException(cx);
    return JsFail(cx, ErrorFailure, u"Error could not process cookie data");
  }
  const char16_t* header = Variable(p, u"HTTP_COOKIE");
  for (const char16_t* s = header; s && *s;) {
    while (*s == u' ' || *s == u'\t') s++;
    const char16_t* equals = s;
    while (*equals && *equals != u'=' && *equals != u';') equals++;
    // The last piece has no '=', so nothing is left to read.
    if (!*equals) break;
    // A piece without "=" is no cookie; its ";" is no part of a name.
    if (*equals == u';') {
      s = equals + 1;
      continue;
    }
    const char16_t* end = equals + 1;
    while (*end && *end != u';') end++;
    // Names are percent-decoded as UTF-8, the way the response writes them.
    std::string nameBytes;
    for (const char16_t* c = s; c < equals; c++) {
      // An escape counts only when both its digits lie before the '='; otherwise the '%' is kept
      // as a character, unlike in query strings.
      if (*c == u'%' && c + 2 < equals && HexValue(c[1]) >= 0 && HexValue(c[2]) >= 0) {
        nameBytes.push_back(static_cast<char>(HexValue(c[1]) * 16 + HexValue(c[2])));
        c += 2;
      } else {
        nameBytes.push_back(static_cast<char>(*c & 0xff));
      }
    }
    std::u16string name;
    // When the name is not valid UTF-8, the cookie stays reachable under the text exactly as it
    // stands in the header. The assignment also discards the partly decoded name.
    if (!DecodeUtf8(nameBytes, true, &name)) name.assign(s, equals);
    std::string bytes;
    // Values are decoded to bytes, not to characters, and '+' stays a plus sign, which base64 text
    // for Decrypt depends on.
    for (const char16_t* c = equals + 1; c < end; c++) {
      if (*c == u'%' && c + 2 < end && HexValue(c[1]) >= 0 && HexValue(c[2]) >= 0) {
        bytes.push_back(static_cast<char>(HexValue(c[1]) * 16 + HexValue(c[2])));
        c += 2;
      } else {
        bytes.push_back(static_cast<char>(*c & 0xff));
      }
    }
    // Must move on before the skips below, as a continue would otherwise read the same cookie for
    // ever.
    s = *end ? end + 1 : end;
    // Decrypt is the collection's own function (made on first use).
    if (name.empty() || name == u"Decrypt") continue;
    // Of a repeated name the first is kept (the client sends the most
    // specific cookie first).
    bool has = false;
    if (!JS_AlreadyHasOwnUCProperty(cx, cookies, name.data(), name.size(), &has)) return false;
    if (has) continue;
    JS::RootedValue value(cx);
    bool typed = false;
    // "js:" marks a value in source form: js:5 is the number 5. If the rest does not read as a
    // literal, the cookie becomes a plain string with its prefix still in place.
    if (bytes.size() >= 3 && bytes.compare(0, 3, "js:") == 0) {
      std::u16string text;
      DecodeUtf8(bytes.substr(3), false, &text);
      typed = JavascriptLiteralRead(cx, text.data(), text.size(), &value) >= 0;
      JS_ClearPendingException(cx);
    }
    if (!typed) {
      JSString* str = JsNewByteString(cx, bytes.data(), bytes.size());
      if (!str) return JsFail(cx, ErrorOutOfMemory, u"Error could not process cookie data");
      value.setString(str);
    }
    if (!JS_DefineUCProperty(cx, cookies, name.data(), name.size(), value, JsPropEnumReadOnlyPermanent)) {
      JS_ClearPendingException(cx);
      return JsFail(cx, ErrorFailure, u"Error could not process cookie data");
    }
  }
  out.setObject(*cookies);
  return true;
}

bool GetText(JSContext* cx, JS::HandleObject obj, const char* name, std::u16string* text) {
  JS::RootedValue v(cx);
  if (!JS_GetProperty(cx, obj, name, &v)) return false;
  // A missing property reads as empty text and leaves the decision to the caller; only a failed
  // read or conversion is an error.
  if (v.isUndefined()) {
    text->clear();
    return true;
  }
  return JsValueToU16(cx, v, text);
}

// One key record against the cookie bytes: the value, or false when the
// record does not fit (wrong cipher, digest, key or MAC).
bool TryRecord(JSContext* cx, JS::HandleValue recordValue, const std::string& data, JS::MutableHandleValue value) {
  // The data is laid out as IV, ciphertext, MAC. With a 16 byte block and a 32 byte MAC, 80 bytes
  // split into the IV at 0, ciphertext from 16 to 47 and the MAC at 48; the MAC covers the first
  // 48 bytes.
  if (!recordValue.isObject()) return false;
  JS::RootedObject record(cx, &recordValue.toObject());
  std::u16string algorithm, hash;
  JS::RootedValue keyValue(cx);
  std::string keyText;
  if (!GetText(cx, record, "Algorithm", &algorithm) || !GetText(cx, record, "Hash", &hash) ||
      !JS_GetProperty(cx, record, "Key", &keyValue) || !JsValueToBytes(cx, keyValue, &keyText)) {
    // A getter or a conversion that fails makes the record unusable but does not stop Decrypt,
    // which goes on to the next one.
    JS_ClearPendingException(cx);
    return false;
  }
  const CryptoMethod* method = CryptoMethodFind(algorithm.data(), algorithm.size());
  const CryptoHashMethod* mac = CryptoMacHashFind(hash.data(), hash.size());
  if (!method || !mac) return false;
  size_t ivLength = method->blockSize;
  // Ensures that the two subtractions below, signedLength and the ciphertext's length, cannot wrap
  // around.
  if (data.size() < ivLength + mac->size) return false;
  CryptoKeyMaterial key;
  // The key rule of key objects: the text's bytes, at most a key buffer.
  if (keyText.size() > CryptoKeyCapacity) keyText.resize(CryptoKeyCapacity);
  ResultCode rc = CryptoKeyFromBytes(method, reinterpret_cast<const uint8_t*>(keyText.data()), keyText.size(),
                                     keyText.size(), &key);
  // The copy of the key text is wiped as soon as the key material has been made from it, before
  // the result is tested.
  OPENSSL_cleanse(&keyText[0], keyText.size());
  if (rc < 0) return false;
  size_t signedLength = data.size() - mac->size;
  uint8_t tag[CryptoHashCapacity];
  // The MAC is keyed with the same key bytes as the cipher.
  if (CryptoHmac(mac, key.bytes, key.length, data.data(), signedLength, tag) < 0) return false;
  // The MAC is checked before anything is decrypted, so altered data or a wrong key ends here and
  // its plaintext is not parsed.
  if (!CryptoTagsEqual(tag, data.data() + signedLength, mac->size)) return false;
  uint8_t iv[CryptoIvCapacity];
  CryptoIvFill(method, reinterpret_cast<const uint8_t*>(data.data()), ivLength, iv);
  std::string plain;
  rc = CryptoDecrypt(method, &key, iv, CryptoPaddingZeros, reinterpret_cast<const uint8_t*>(data.data()) + ivLength,
                     signedLength - ivLength, &plain);
  if (rc < 0) return false;
  std::u16string text;
  DecodeUtf8(plain, false, &text);
  // The plaintext has to be a literal: a cookie that decrypts to other text is treated as not
  // fitting the record.
  rc = JavascriptLiteralRead(cx, text.data(), text.size(), value);
  JS_ClearPendingException(cx);
  return rc >= 0;
}

// Takes a cookie name and a key record, or a list of records. A missing cookie, text that is not
// base64 and data that no record fits all give undefined and not an error, so scripts have one
// case to test for.
bool Cookies_Decrypt(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  args.rval().setUndefined();
  if (!args.thisv().isObject() || JS::GetClass(&args.thisv().toObject()) != &kCookiesClass)
    return JsFail(cx, ErrorInvalidArgument, u"Error Decrypt called on another object");
  JS::RootedObject cookies(cx, &args.thisv().toObject());
  std::u16string name;
  if (!JsValueToU16(cx, args.get(0), &name)) return false;
  bool has = false;
  if (!JS_AlreadyHasOwnUCProperty(cx, cookies, name.data(), name.size(), &has)) return false;
  if (!has) return true;
  JS::RootedValue cookie(cx);
  std::string text;
  // A cookie that was read as a literal is converted back to bytes here, so a value that cannot be
  // converted counts as undecryptable.
  if (!JS_GetUCProperty(cx, cookies, name.data(), name.size(), &cookie) || !JsValueToBytes(cx, cookie, &text)) {
    JS_ClearPendingException(cx);
    return true;
  }
  // Decoded base64 is shorter than its text, so the text's size is room enough. capacity goes in
  // as that room and comes back as the length decoded.
  std::string data(text.size(), '\0');
  size_t capacity = data.size();
  if (Base64Decode(text.size(), text.data(), &data[0], &capacity) < 0) return true;
  data.resize(capacity);
  JS::RootedValue keys(cx, args.get(1));
  JS::RootedValue result(cx);
  uint32_t length = 0;
  bool isList = false;
  if (keys.isObject()) {
    JS::RootedObject list(cx, &keys.toObject());
    bool hasLength = false;
    JS::RootedValue lengthValue(cx);
    // Anything with a length property that converts to a number counts as a list, not only true
    // arrays.
    if (JS_HasProperty(cx, list, "length", &hasLength) && hasLength && JS_GetProperty(cx, list, "length", &lengthValue) &&
        JS::ToUint32(cx, lengthValue, &length)) {
      isList = true;
      for (uint32_t i = 0; i < length; i++) {
        JS::RootedValue record(cx);
        if (!JS_GetElement(cx, list, i, &record)) break;
        // Records are tried in order and the first that fits wins, so a cookie made with an older
        // key can be read while that key's record is still in the list.
        if (TryRecord(cx, record, data, &result)) {
          args.rval().set(result);
          return true;
        }
      }
    }
    JS_ClearPendingException(cx);
  }
  // An object without a usable length is taken as a single record. Errors from probing it as a
  // list have been cleared just above.
  if (!isList && TryRecord(cx, keys, data, &result)) args.rval().set(result);
  JS_ClearPendingException(cx);
  return true;
}

// ---- ServerVariables ----------------------------------------------------------

// The URL: REQUEST_URI, else PATH_INFO, with "?" and QUERY_STRING when it
// has no query of its own.
std::u16string SynthesisedUrl(RequestPrivate* p) {
  const char16_t* uri = Variable(p, u"REQUEST_URI");
  if (!uri) uri = Variable(p, u"PATH_INFO");
  std::u16string url = uri ? uri : u"";
  const char16_t* query = Variable(p, u"QUERY_STRING");
  // "/a" with the query "x=1" becomes "/a?x=1", while "/a?y=2" already has a query and is left
  // alone.
  if (url.find(u'?') == std::u16string::npos && query && *query) url += u"?" + std::u16string(query);
  return url;
}

// The getter behind each server variable. Its name and its Request object come from the function's
// own reserved slots, so the object that it is called on does not matter.
bool RequestVariables_Get(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  const JS::Value& nameValue = js::GetFunctionNativeReserved(&args.callee(), 0);
  const JS::Value& requestValue = js::GetFunctionNativeReserved(&args.callee(), 1);
  RequestPrivate* p =
      requestValue.isObject() ? JsGetPrivateAs<RequestPrivate>(&requestValue.toObject(), &kRequestClass) : nullptr;
  // A getter taken while the request was alive raises an error after its end, as the environment
  // is gone by then.
  if (!LiveBlock(cx, p)) return false;
  std::u16string name;
  if (!nameValue.isString() || !JsStringToU16(cx, nameValue.toString(), &name))
    return JsFail(cx, ErrorFailure, u"Error converting key to string");
  std::u16string text;
  // URL is computed before the environment is asked, so a variable of that name does not replace
  // it.
  if (AsciiNoCaseEquals(name.data(), name.size(), "URL")) {
    text = SynthesisedUrl(p);
  } else {
    const char16_t* value = Variable(p, name.c_str());
    // Only the method has a default, so scripts run from a console find a usable value.
    if (!value && AsciiNoCaseEquals(name.data(), name.size(), "REQUEST_METHOD")) value = u"GET";
    if (!value) {
      args.rval().setUndefined();
      return true;
    }
    text = value;
  }
  JSString* s = JsNewString(cx, text);
  if (!s) return JsFail(cx, ErrorOutOfMemory, u"Error retrieving environment variable");
  args.rval().setString(s);
  return true;
}

// Defines name as an accessor that reads the environment again on every read.
bool DefineVariable(JSContext* cx, JS::HandleObject obj, JS::HandleId id) {
  JS::RootedValue request(cx, JS::GetReservedSlot(obj, 0));
  JSFunction* fun = js::NewFunctionByIdWithReserved(cx, RequestVariables_Get, 0, 0, id);
  if (!fun) return false;
  JS::RootedObject getter(cx, JS_GetFunctionObject(fun));
  // Needs a string id, which RequestVariables_Resolve has tested before calling.
  js::SetFunctionNativeReserved(getter, 0, JS::StringValue(id.toString()));
  // This reference keeps the Request object alive for as long as a script holds the getter.
  js::SetFunctionNativeReserved(getter, 1, request);
  return JS_DefinePropertyById(cx, obj, id, getter, nullptr, JSPROP_ENUMERATE | JSPROP_PERMANENT);
}

bool RequestVariables_Resolve(JSContext* cx, JS::HandleObject obj, JS::HandleId id, bool* resolved) {
  *resolved = false;
  if (!id.isString()) return true;
  const JS::Value& requestValue = JS::GetReservedSlot(obj, 0);
  RequestPrivate* p =
      requestValue.isObject() ? JsGetPrivateAs<RequestPrivate>(&requestValue.toObject(), &kRequestClass) : nullptr;
  // After the end new names simply resolve to nothing, while accessors that already exist raise
  // the error in their getter.
  if (!p || Ended(p)) return true;
  std::u16string name;
  if (!JsStringToU16(cx, id.toString(), &name)) return JsFail(cx, ErrorUnexpected, u"Error converting key to string");
  // URL and REQUEST_METHOD exist even when the environment lacks them. Both are matched without
  // regard to case and defined under the spelling asked for, so "url" works as well as "URL".
  bool known = Variable(p, name.c_str()) != nullptr || AsciiNoCaseEquals(name.data(), name.size(), "URL") ||
               AsciiNoCaseEquals(name.data(), name.size(), "REQUEST_METHOD");
  if (!known) return true;
  if (!DefineVariable(cx, obj, id)) {
    JS_ClearPendingException(cx);
    return JsFail(cx, ErrorFailure, u"Error defining variable property");
  }
  *resolved = true;
  return true;
}

// Defines nothing itself but looks the name up, so that RequestVariables_Resolve stays the one
// place where an accessor is made.
bool DefineVariableName(JSContext* cx, JS::HandleObject obj, const char16_t* name) {
  JS::RootedString s(cx, JS_AtomizeUCString(cx, name));
  JS::RootedId id(cx);
  if (!s || !JS_StringToId(cx, s, &id)) return false;
  // The resolve hook defines a known name on this lookup.
  bool has = false;
  return JS_HasOwnPropertyById(cx, obj, id, &has);
}

// Runs before a script lists the properties, and makes all the names exist. The values are not
// read here; the getters do that later.
bool RequestVariables_Enumerate(JSContext* cx, JS::HandleObject obj) {
  const JS::Value& requestValue = JS::GetReservedSlot(obj, 0);
  RequestPrivate* p =
      requestValue.isObject() ? JsGetPrivateAs<RequestPrivate>(&requestValue.toObject(), &kRequestClass) : nullptr;
  if (!p || Ended(p)) return true;
  uint32_t index = 0;
  // Parent environments are walked as well. A name that occurs again further up is already defined
  // and stays a single property.
  for (CgiEnvironment* e = p->environment; e; e = e->parent) {
    if (!e->items) continue;
    for (void* it = VectorFirst(e->items); it; it = VectorNext(e->items, it), index++) {
      auto* item = static_cast<CgiEnvironmentItem*>(it);
      if (!item->name || !*item->name || !item->value) continue;
      if (!DefineVariableName(cx, obj, item->name)) {
        JS_ClearPendingException(cx);
        return JsFail(cx, ErrorFailure, u"Error defining environment variables {0}", "d", static_cast<int>(index));
      }
    }
  }
  // Added by hand because it is computed and need not be in the environment. The default
  // REQUEST_METHOD is not added, so it is listed only when it is really set.
  if (!DefineVariableName(cx, obj, u"URL")) {
    JS_ClearPendingException(cx);
    return JsFail(cx, ErrorFailure, u"Error defining URL mapping environment variable");
  }
  return true;
}

// ---- the resolve hook -----------------------------------------------------------

bool DefineMember(JSContext* cx, JS::HandleObject obj, const char* name, JS::HandleValue value) {
  // A member defined this way is found as an own property from then on, so the resolve hook is not
  // asked for it again and each is built once.
  return JS_DefineProperty(cx, obj, name, value, JsPropEnumReadOnlyPermanent);
}

// A failed build leaves the member null; the build's error stays pending.
bool FailMember(JSContext* cx, JS::HandleObject obj, const char* name) {
  // The exception is set aside while the property is defined, because engine calls should not be
  // made with one pending, and is put back afterwards. Later reads find null and do not start the
  // build again.
  JS::RootedValue pending(cx);
  bool had = JS_GetPendingException(cx, &pending);
  JS_ClearPendingException(cx);
  JS::RootedValue null(cx, JS::NullValue());
  DefineMember(cx, obj, name, null);
  JS_ClearPendingException(cx);
  if (had) JS_SetPendingException(cx, pending);
  return false;
}

bool Request_BinaryRead(JSContext* cx, unsigned argc, JS::Value* vp);
bool Request_GetCharset(JSContext* cx, unsigned argc, JS::Value* vp);
bool Request_SetCharset(JSContext* cx, unsigned argc, JS::Value* vp);

// Called when a name is not yet an own property of the Request object. It defines Charset and
// BinaryRead as they are, and builds the five data members from the environment and the body.
bool Request_Resolve(JSContext* cx, JS::HandleObject obj, JS::HandleId id, bool* resolved) {
  *resolved = false;
  if (!id.isString()) return true;
  JSLinearString* key = id.toLinearString();
  // Charset and BinaryRead are made here too, so that a request that never
  // names Request pays for none of its members.
  if (JS_LinearStringEqualsAscii(key, "Charset")) {
    *resolved = true;
    // Permanent but not enumerable, and a real accessor, since its value may change during a
    // request.
    return JS_DefineProperty(cx, obj, "Charset", Request_GetCharset, Request_SetCharset, JSPROP_PERMANENT);
  }
  if (JS_LinearStringEqualsAscii(key, "BinaryRead")) {
    *resolved = true;
    return JS_DefineFunction(cx, obj, "BinaryRead", Request_BinaryRead, 1, 0) != nullptr;
  }
  // The position in this list is the case number of the switch below; ServerVariables, the last,
  // is its default.
  const char* const names[] = {"TotalBytes", "QueryString", "Form", "Cookies", "ServerVariables"};
  int which = -1;
  for (int i = 0; i < 5; i++) {
    if (JS_LinearStringEqualsAscii(key, names[i])) which = i;
  }
  if (which < 0) return true;
  auto* p = JsGetPrivateAs<RequestPrivate>(obj, &kRequestClass);
  // A member first asked for after the end is undefined. Members built earlier stay, as they hold
  // their own data.
  if (!p || Ended(p)) return true;
  const char* name = names[which];
  *resolved = true;
  JS::RootedValue value(cx);
  // Form and Cookies are cached on the outermost object. The body can be consumed only once, so a
  // clone that built its own form would find nothing left.
  JS::RootedObject topObj(cx, OutermostObject(obj));
  switch (which) {
    case 0:
      // This is -1 when the client declared no length.
      value.setNumber(static_cast<double>(p->contentLength));
      if (!DefineMember(cx, obj, name, value)) return JsFail(cx, ErrorFailure, u"Error assigning TotalBytes property");
      return true;
    case 1: {
      // Built for each Request object and not shared, because a clone has an environment, and so
      // possibly a query, of its own.
      JS::RootedObject qs(cx, NewMember(cx, &kQueryStringClass, obj));
      if (!qs) {
        FailMember(cx, obj, name);
        return JsFail(cx, ErrorOutOfMemory, u"Error allocating QueryString object");
      }
      const char16_t* query = Variable(p, u"QUERY_STRING");
      ResultCode rc = 0;
      // A QUERY_STRING in the environment wins over the command line, also in a console run.
      if (query) rc = ParsePairs(cx, qs, query, std::char_traits<char16_t>::length(query), CharsetOf(p));
      else if (p->flags & RequestConsole) rc = ConsoleQueryPairs(cx, qs);
      if (rc < 0) {
        JS_ClearPendingException(cx);
        JsFail(cx, rc, u"Error could not parse querystring");
        return FailMember(cx, obj, name);
      }
      if (!DefineToString(cx, qs, QueryString_ToString)) {
        JS_ClearPendingException(cx);
        JsFail(cx, ErrorFailure, u"Error could not apply toString method to QueryString object");
        return FailMember(cx, obj, name);
      }
      value.setObject(*qs);
      if (!DefineMember(cx, obj, name, value))
        return JsFail(cx, ErrorFailure, u"Error could not apply QueryString property to Request");
      return true;
    }
    case 2:
      // A form of undefined (no content type) is built again by a clone;
      // building it reads nothing.
      if (JS::GetReservedSlot(topObj, kFormSlot).isUndefined()) {
        if (!BuildForm(cx, obj, p, &value)) {
          // Null marks the failure for the whole chain. Otherwise a clone would find the slot
          // undefined and parse a body that has already been partly read.
          JS::SetReservedSlot(topObj, kFormSlot, JS::NullValue());
          return FailMember(cx, obj, name);
        }
        JS::SetReservedSlot(topObj, kFormSlot, value);
      } else {
        value.set(JS::GetReservedSlot(topObj, kFormSlot));
      }
      if (!DefineMember(cx, obj, name, value))
        return JsFail(cx, ErrorFailure, u"Error could not apply Form property to Request");
      return true;
    case 3:
      if (JS::GetReservedSlot(topObj, kCookiesSlot).isUndefined()) {
        // A failure is not recorded on the outermost object, so a clone may try again: cookies
        // come from the environment, which reading does not use up.
        if (!BuildCookies(cx, obj, p, &value)) return FailMember(cx, obj, name);
        JS::SetReservedSlot(topObj, kCookiesSlot, value);
      } else {
        value.set(JS::GetReservedSlot(topObj, kCookiesSlot));
      }
      if (!DefineMember(cx, obj, name, value))
        return JsFail(cx, ErrorFailure, u"Error could not apply Cookies property to Request");
      return true;
    default: {
      // The object starts empty; its variables appear when they are looked up or listed.
      JS::RootedObject vars(cx, NewMember(cx, &kVariablesClass, obj));
      if (!vars) {
        FailMember(cx, obj, name);
        return JsFail(cx, ErrorOutOfMemory, u"Error allocating variable name");
      }
      value.setObject(*vars);
      if (!DefineMember(cx, obj, name, value)) return JsFail(cx, ErrorFailure, u"Error defining variable property");
      return true;
    }
  }
}

// ---- BinaryRead and Charset -------------------------------------------------------

RequestPrivate* ThisRequest(JSContext* cx, const JS::CallArgs& args) {
  // Null means that a script error is already pending, either for a wrong object or for an ended
  // request, so callers just return false.
  auto* p = JsThisPrivateAs<RequestPrivate>(cx, args, &kRequestClass, u"Error Request method called on another object");
  if (p && !LiveBlock(cx, p)) return nullptr;
  return p;
}

// Without an argument, or with -1, returns the rest of the body; with 1 or more, at most that many
// bytes; for 0 and other negative numbers, the empty string. It reads from where the body stands,
// so bytes that Form or an earlier call consumed are not returned again.
bool Request_BinaryRead(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  RequestPrivate* p = ThisRequest(cx, args);
  if (!p) return false;
  // Set first, as several of the paths below return without a read.
  args.rval().setString(JS_GetEmptyString(cx));
  // Comes before the argument is looked at, so an empty body gives the empty string for any
  // argument.
  if (p->contentLength == 0) return true;
  int32_t count = -1;
  if (args.length() > 0 && !args[0].isUndefined()) {
    if (!JS::ToInt32(cx, args[0], &count)) {
      JS_ClearPendingException(cx);
      return JsFail(cx, ErrorInvalidArgument, u"Error cannot convert number of bytes to read argument to a number");
    }
  }
  if (count >= 1) {
    std::string buffer;
    // A script may ask for any count, so it is held against the cap before the buffer is
    // allocated.
    if (static_cast<uint64_t>(count) > CgiMaxRequestBodyBytes())
      return JsFail(cx, ErrorOutOfMemory, u"Error allocating read buffer in BinaryRead");
    buffer.resize(static_cast<size_t>(count));
    uint32_t got = 0;
    ResultCode rc = StreamRead(p->body, &buffer[0], static_cast<uint32_t>(count), &got);
    if (rc < 0) return JsFail(cx, rc, u"Error reading {0} byte(s) of data from client", "d", count);
    // A single read may deliver less than asked, so the string has the length actually read.
    JSString* s = JsNewByteString(cx, buffer.data(), got);
    if (!s) return false;
    args.rval().setString(s);
    return true;
  }
  if (count != -1) return true;
  if (p->contentLength > 0) {
    uint64_t position = 0;
    if (StreamGetPosition(p->body, &position) < 0)
      return JsFail(cx, ErrorFailure, u"Error determining request stream position");
    if (position > static_cast<uint64_t>(p->contentLength))
      return JsFail(cx, ErrorInvalidArgument, u"Error creating buffering stream");
  }
  std::string bytes;
  // After BinaryRead has returned 4 bytes of a 10 byte body, this path returns the other 6. With
  // an unknown length it reads to the end of the input.
  ResultCode rc = ReadRest(p->body, &bytes);
  if (rc < 0) return JsFail(cx, rc, u"Error copying stdin to buffering stream");
  JSString* s = JsNewByteString(cx, bytes.data(), bytes.size());
  if (!s) return JsFail(cx, ErrorOutOfMemory, u"Error retrieving string from stdin");
  args.rval().setString(s);
  return true;
}

bool Request_GetCharset(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  // Neither accessor tests for an ended request: the charset belongs to the block, which lives as
  // long as the object does.
  auto* p = JsThisPrivateAs<RequestPrivate>(cx, args, &kRequestClass);
  if (!p) return false;
  const char* charset = Outermost(p)->charset;
  JSString* s = charset ? JsNewStringUtf8(cx, charset) : JS_NewStringCopyZ(cx, "utf-8");
  if (!s) {
    if (charset) return JsFail(cx, ErrorOutOfMemory, u"Error interning Charset return string {0}", "s", charset);
    return JsFail(cx, ErrorOutOfMemory, u"Error interning default Charset return string \"utf-8\"");
  }
  args.rval().setString(s);
  return true;
}

// The name is stored without a check, so an unknown charset shows up only when text is converted.
// Members built before the change keep the text that they were decoded to.
bool Request_SetCharset(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  auto* p = JsThisPrivateAs<RequestPrivate>(cx, args, &kRequestClass);
  if (!p) return false;
  std::string name;
  if (!JsValueToUtf8(cx, args.get(0), &name)) {
    JS_ClearPendingException(cx);
    return JsFail(cx, ErrorInvalidArgument, u"Error converting Charset argument to string");
  }
  RequestPrivate* top = Outermost(p);
  // The new copy is made before the old one is freed, so a failed allocation leaves the charset as
  // it was. It comes from the outermost block's heap, where RequestFinalize returns it.
  char* copy = static_cast<char*>(MemoryAlloc(top->heap, 0, name.size() + 1));
  if (!copy) return JsFail(cx, ErrorOutOfMemory, u"Error allocating internal Charset value");
  std::memcpy(copy, name.c_str(), name.size() + 1);
  if (top->charset) MemoryFree(top->heap, 0, top->charset);
  top->charset = copy;
  args.rval().setUndefined();
  return true;
}

int64_t ContentLengthOf(CgiEnvironment* environment) {
  const char16_t* text = nullptr;
  // Missing and malformed differ: -1 means unknown and the body runs to the input's end, while
  // text that is no number, or a negative one, gives 0 and so an empty body.
  if (!environment || CgiEnvironmentGet(environment, u"CONTENT_LENGTH", &text) != 0 || !text) return -1;
  int64_t value = 0;
  if (!HostParseInt64(text, &value) || value < 0) return 0;
  return value;
}

// Finds a context's request through the Request property of its global. Null is returned, with no
// exception pending, when the global has none.
RequestPrivate* BlockOfGlobal(JSContext* cx, JS::HandleObject global, JS::MutableHandleObject request) {
  JS::RootedValue v(cx);
  bool found = false;
  if (!JS_HasOwnProperty(cx, global, "Request", &found) || !found || !JS_GetProperty(cx, global, "Request", &v) ||
      !v.isObject()) {
    JS_ClearPendingException(cx);
    return nullptr;
  }
  request.set(&v.toObject());
  return JsGetPrivateAs<RequestPrivate>(request, &kRequestClass);
}


}  // namespace

// Shares the resolve hook of the member objects, but its one reserved slot holds the file's bytes
// and not a Request object, so BlockOfMember must not be used with it.
const JSClass RequestFileClass = {"RequestFile", JSCLASS_HAS_RESERVED_SLOTS(1), &kMemberOps};

// Stored in the block as getStream, it gives other native code the body stream. After the end it
// answers null and 1, so a closed stream is not handed out.
ResultCode RequestGetStream(JSContext*, void* block, Stream** stream) {
  auto* p = static_cast<RequestPrivate*>(block);
  *stream = Ended(p) ? nullptr : p->body;
  return *stream ? 0 : 1;
}

ResultCode JavascriptRequestCreate(Heap* heap, bool server, CgiEnvironment* environment, Stream* input,
                                   JSContext* cx, JS::HandleObject global) {
  // The static makes the registration happen once per process, at the first request.
  static bool registered = JsHostClassRegister(&kRequestClass);
  (void)registered;
  // The block is zeroed and then constructed in place, so each way out before the object owns it
  // has to call the destructor and free the memory by hand.
  void* memory = MemoryAlloc(ProcessHeap(), HeapZeroMemory, sizeof(RequestPrivate));
  if (!memory) return ErrorOutOfMemory;
  auto* p = new (memory) RequestPrivate();
  p->getStream = RequestGetStream;
  p->heap = heap ? heap : ProcessHeap();
  p->environment = environment;
  if (!server) p->flags |= RequestConsole;
  // Must come before the body stream is created, which takes the length.
  p->contentLength = ContentLengthOf(environment);
  ResultCode rc = BodyStreamCreate(p->heap, input, p->contentLength, &p->body);
  if (rc < 0) {
    p->~RequestPrivate();
    MemoryFree(ProcessHeap(), 0, p);
    return rc;
  }
  JS::RootedObject obj(cx, JS_NewObject(cx, &kRequestClass));
  if (!obj) {
    JS_ClearPendingException(cx);
    StreamClose(p->body, 0);
    p->~RequestPrivate();
    MemoryFree(ProcessHeap(), 0, p);
    return ErrorOutOfMemory;
  }
  // From here on the block belongs to the object, and its finalizer frees it. That is why the
  // failure below frees nothing.
  JsSetPrivate(obj, p);
  JS::RootedValue value(cx, JS::ObjectValue(*obj));
  // Read-only and permanent, so a script cannot put another object in its place;
  // JavascriptRequestClone and JavascriptRequestEnd find the request through this property.
  if (!JS_DefineProperty(cx, global, "Request", value, JsPropReadOnlyPermanent)) {
    JS_ClearPendingException(cx);
    return ErrorUnexpected;
  }
  return 0;
}

ResultCode JavascriptRequestClone(JSContext* cx, JS::HandleObject outerGlobal, JSContext* newCx,
                                  JS::HandleObject newGlobal, CgiEnvironment* environment) {
  // Makes a Request for another context that works on the same body, form, cookies and charset as
  // the outer one but has an environment of its own.
  JS::RootedObject outerObj(cx);
  RequestPrivate* outer = BlockOfGlobal(cx, outerGlobal, &outerObj);
  if (!outer) {
    LOG(LogError, ErrorUnexpected, u"Error retrieving Request object from previous execution context");
    return ErrorUnexpected;
  }
  void* memory = MemoryAlloc(ProcessHeap(), HeapZeroMemory, sizeof(RequestPrivate));
  if (!memory) return ErrorOutOfMemory;
  auto* p = new (memory) RequestPrivate();
  p->getStream = RequestGetStream;
  p->heap = outer->heap;
  p->environment = environment;
  // Borrowed: the stream's position is shared, so what one Request reads is gone for the other.
  p->body = outer->body;
  p->contentLength = outer->contentLength;
  // The console flag is inherited. An ended outer request need not be copied into the flags, as
  // Ended follows the outer link.
  p->flags = (outer->flags & ~RequestEnded) | RequestIsClone;
  p->outer = outer;
  JS::RootedObject obj(newCx, JS_NewObject(newCx, &kRequestClass));
  if (!obj) {
    JS_ClearPendingException(newCx);
    p->~RequestPrivate();
    MemoryFree(ProcessHeap(), 0, p);
    return ErrorOutOfMemory;
  }
  JsSetPrivate(obj, p);
  // Keeps the outer object, and so the block behind p->outer, from being collected while the clone
  // lives. OutermostObject follows the same slot to find the shared form and cookies.
  JS::SetReservedSlot(obj, kOuterSlot, JS::ObjectValue(*outerObj));
  JS::RootedValue value(newCx, JS::ObjectValue(*obj));
  if (!JS_DefineProperty(newCx, newGlobal, "Request", value, JsPropReadOnlyPermanent)) {
    JS_ClearPendingException(newCx);
    return ErrorUnexpected;
  }
  return 0;
}

ResultCode JavascriptRequestCopyBody(JSContext* cx, JS::HandleObject global, Stream* stream) {
  JS::RootedObject obj(cx);
  RequestPrivate* p = BlockOfGlobal(cx, global, &obj);
  // No request, or one that has ended, counts as an empty body and not as a failure.
  if (!p || !p->body || Ended(p)) return 0;
  // Writes the complete body, including what scripts have read already, and leaves the body stream
  // at its end.
  return BodyCopy(AsBody(p->body), stream);
}

// Ends one request while its script object may still be referenced. For a top-level request the
// clones end with it, since they test the whole chain; ending a clone leaves the outer request and
// its body usable.
ResultCode JavascriptRequestEnd(JSContext* cx, JS::HandleObject global) {
  JS::RootedObject obj(cx);
  RequestPrivate* p = BlockOfGlobal(cx, global, &obj);
  if (!p) return 0;
  p->flags |= RequestEnded;
  p->environment = nullptr;
  if (!(p->flags & RequestIsClone) && p->body) {
    // Closed here and not left to the finalizer, which may run much later and on another thread.
    // The null keeps the finalizer, or a second call, from closing the stream again.
    StreamClose(p->body, 0);
    p->body = nullptr;
  }
  return 0;
}
