/*
 * Turns the response held in a network client's stream into script values, and writes request
 * bodies made from script values into a stream. A client class registers its JSClass first; the
 * response getters then find the private block through `this` and answer from a reserved slot, or
 * decode the stream and fill that slot. Streams handed out to others are guards that look up the
 * block's client stream at the moment of use. The guards are counted in borrowers, so the block
 * outlives its script object while one is open, and either the finalizer or the last guard frees
 * it. The charset and format flags have to be decided before the text and object getters run,
 * since these just read them.
 */
#include "library/jsnetclient.h"

#include <js/Conversions.h>
#include <js/Object.h>
#include <js/Wrapper.h>
#include <strings.h>

#include <cstring>
#include <string>

#include "base/codepage.h"
#include "base/heap.h"
#include "base/streams/forwardstream.h"
#include "base/streams/httpclientstream.h"
#include "host/jserror.h"
#include "host/jsserialize.h"
#include "host/jsutil.h"
#include "host/jsxml.h"
#include "library/mime.h"

// Finalize is the one operation set. The script values an object holds sit in reserved slots,
// which the collector traces by itself, so no trace hook is needed.
const JSClassOps NetClientClassOps = {
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, StreamHolderFinalize, nullptr, nullptr, nullptr,
};

namespace {

struct ClassEntry {
  const JSClass* clasp;
  // Lets the ResponseStream setter make an HttpClientStream for an object that has no client
  // stream yet.
  bool http;
};
// Entries are added and never removed, so a pointer from FindClass stays good. The table is also
// the type check of the shared members: slot 0 is read as a NetPrivateBlock only after the
// object's class was found here.
ClassEntry gClasses[8];
size_t gClassCount = 0;

const ClassEntry* FindClass(const JSClass* clasp) {
  for (size_t i = 0; i < gClassCount; i++) {
    if (gClasses[i].clasp == clasp) return &gClasses[i];
  }
  return nullptr;
}

// Called from both ends, the finalizer and a closing guard, because either may come last. With two
// guards open when the object is collected, finalized is true but borrowers is 2 and nothing
// happens; the second guard to close brings it to 0 and frees the block.
void BlockRelease(NetPrivateBlock* block) {
  if (block->finalized && block->borrowers == 0) MemoryFree(ProcessHeap(), 0, block);
}

// ---- the stream response stream objects read through ----------------------
// It follows the block's current client stream, so closing the client (or
// collecting it) leaves the stream object failing cleanly, never reading a
// freed stream.

struct NetGuard : Stream {
  NetPrivateBlock* block;
};

// Reads the pointer at each use. A copy kept in the guard would dangle after NetClientCloseStream,
// which sets the block's pointer to null.
Stream* Guarded(Stream* s) { return static_cast<NetGuard*>(s)->block->stream; }

// The client stream sends at its own pace: a flush through the guard has
// nothing to do.
ResultCode GuardFlush(Stream*, uint32_t) { return ResultOk; }
// Ends the guard, not the client stream, which belongs to the block. The count drops before
// BlockRelease tests it, and since that call may free the block, just the guard's own memory is
// touched afterwards.
ResultCode GuardClose(Stream* s, uint32_t) {
  NetPrivateBlock* block = static_cast<NetGuard*>(s)->block;
  block->borrowers--;
  BlockRelease(block);
  MemoryFree(s->heap, 0, s);
  return ResultOk;
}

using GuardForward = StreamForward<Guarded>;
// The client stream has no size to set.
const StreamOps kGuardOps = {
    GuardForward::Read,    GuardForward::Write,    GuardForward::Seek,    GuardForward::GetSize,
    GuardForward::GetPosition, nullptr,            GuardFlush,            GuardForward::CanRead,
    GuardForward::CanWrite, GuardForward::CanSeek, GuardClose,
};

// The caller owns the new guard and ends it with StreamClose, which gives the borrower back. The
// count rises after the allocation has succeeded, so a failure leaves nothing to undo.
ResultCode GuardCreate(NetPrivateBlock* block, Stream** stream) {
  auto* g = static_cast<NetGuard*>(MemoryAlloc(ProcessHeap(), 0, sizeof(NetGuard)));
  if (!g) return ErrorOutOfMemory;
  g->ops = &kGuardOps;
  g->heap = ProcessHeap();
  g->block = block;
  block->borrowers++;
  *stream = g;
  return ResultOk;
}

// ---- shared pieces ---------------------------------------------------------

struct ThisAndBlock {
  // obj is rooted for the whole member call: the members call into the engine, which may collect,
  // and collecting the object would run the finalizer on the block in use.
  JS::RootedObject obj;
  NetPrivateBlock* block = nullptr;
  explicit ThisAndBlock(JSContext* cx) : obj(cx) {}
};

// The response members read through the caller's stream when one was set:
// check holds them to one that still exists.
bool GetThis(JSContext* cx, const JS::CallArgs& args, ThisAndBlock* out, bool check = true) {
  out->block = NetThisBlock(cx, args);
  if (!out->block) return false;
  out->obj = &args.thisv().toObject();
  // Setter and Close pass check as false, so a client whose target stream has gone can still be
  // given another target or be closed.
  return !check || NetClientCheckTarget(cx, out->obj, out->block);
}

// A cached representation in slot, if any.
bool Cached(JSObject* obj, uint32_t slot, const JS::CallArgs& args) {
  const JS::Value& v = JS::GetReservedSlot(obj, slot);
  // Undefined is the mark for "not computed yet". A stored null counts as a cached answer.
  if (v.isUndefined()) return false;
  args.rval().set(v);
  return true;
}

// Stores what the member is about to return, so it has to run after args.rval() is set.
void Cache(JSObject* obj, uint32_t slot, const JS::CallArgs& args) { JS::SetReservedSlot(obj, slot, args.rval()); }

// Folds A-Z on both sides and leaves other characters alone. The zero that ends text equals no
// prefix character, so a text shorter than prefix stops the loop before it runs past the end.
bool CaseStartsWith(const char16_t* text, const char* prefix) {
  for (; *prefix; prefix++, text++) {
    char16_t c = *text;
    if (c >= 'A' && c <= 'Z') c = static_cast<char16_t>(c + 32);
    char p = *prefix;
    if (p >= 'A' && p <= 'Z') p = static_cast<char>(p + 32);
    if (c != static_cast<char16_t>(p)) return false;
  }
  return true;
}

// Position of needle (lower-case ASCII) in text without regard to case, or -1.
ptrdiff_t CaseFind(const char16_t* text, const char* needle) {
  // A match at the very start gives 0, so callers test for >= 0 and not for a true value.
  for (ptrdiff_t i = 0; text[i]; i++) {
    if (CaseStartsWith(text + i, needle)) return i;
  }
  return -1;
}

void SetCharset(NetPrivateBlock* block, const char* name) {
  // strncpy writes no terminator when the name fills the space, hence the explicit zero after it.
  // The longest name kept has 99 characters.
  strncpy(block->charset, name ? name : "", NetCharsetSize - 1);
  block->charset[NetCharsetSize - 1] = 0;
}

// Takes the charset from the body itself. No stream, a failed scan and a null or empty name all
// end at ISO-8859-1. SetCharset copies the name, so it can be freed right after.
void Sniff(NetPrivateBlock* block, bool xml) {
  char* name = nullptr;
  ResultCode rc = ResultFalse;
  if (block->stream) {
    rc = xml ? CodePageScanXml(&name, ProcessHeap(), block->stream)
             : CodePageScanHtml(ProcessHeap(), block->stream, &name);
  }
  SetCharset(block, Succeeded(rc) && name && *name ? name : "ISO-8859-1");
  MemoryFree(ProcessHeap(), 0, name);
}

}  // namespace

void NetClientClassRegister(const JSClass* clasp, bool http) {
  JsHostClassRegister(clasp);
  // Registering a class again keeps its first entry, http flag included.
  if (FindClass(clasp) || gClassCount == sizeof gClasses / sizeof gClasses[0]) return;
  gClasses[gClassCount++] = ClassEntry{clasp, http};
}

NetPrivateBlock* NetThisBlock(JSContext* cx, const JS::CallArgs& args) {
  if (args.thisv().isObject()) {
    JSObject* obj = &args.thisv().toObject();
    // The class is compared before the private slot is read, since slot 0 of some other object
    // need not hold a block. An object of a client class without a block gets the same error.
    const JSClass* clasp = JS::GetClass(obj);
    if (FindClass(clasp)) {
      auto* block = JsGetPrivateAs<NetPrivateBlock>(obj, clasp);
      if (block) return block;
    }
  }
  JsFail(cx, ErrorInvalidArgument, u"Error network client member called on an object of another kind");
  return nullptr;
}

NetPrivateBlock* NetPrivateBlockCreate() {
  // Zeroed memory is the valid starting state: no client stream, no flags, empty charset, no
  // borrowers, not finalized.
  auto* block = static_cast<NetPrivateBlock*>(MemoryAlloc(ProcessHeap(), HeapZeroMemory, sizeof(NetPrivateBlock)));
  if (block) block->getStream = NetClientGetStream;
  return block;
}

JSObject* NetClientNew(JSContext* cx, const JS::CallArgs& args, const JSClass* clasp, const char16_t* objectMessage,
                       const char16_t* blockMessage) {
  JS::RootedObject obj(cx, JsNewClassObject(cx, args, clasp));
  if (!obj) {
    // The engine's own exception gives way to the message of the class. If the block cannot be
    // made below, the object is simply dropped; the finalizer returns early on an undefined or
    // null private.
    JS_ClearPendingException(cx);
    JsFail(cx, ErrorOutOfMemory, objectMessage);
    return nullptr;
  }
  NetPrivateBlock* block = NetPrivateBlockCreate();
  if (!block) {
    JsFail(cx, ErrorOutOfMemory, blockMessage);
    return nullptr;
  }
  JsSetPrivate(obj, block);
  return obj;
}

ResultCode NetClientGetStream(JSContext*, void* opaque, Stream** stream) {
  auto* block = static_cast<NetPrivateBlock*>(opaque);
  *stream = nullptr;
  if (!block->stream) return ResultFalse;
  // Made on first use and kept until the finalizer, so callers must not close it. It stays usable
  // when the client is closed and opened again, because it reads through the block.
  if (!block->providerGuard) {
    ResultCode rc = GuardCreate(block, &block->providerGuard);
    if (Failed(rc)) return rc;
  }
  *stream = block->providerGuard;
  return ResultOk;
}

bool NetClientCheckTarget(JSContext* cx, JS::HandleObject obj, NetPrivateBlock* block) {
  JS::RootedValue target(cx, JS::GetReservedSlot(obj, NetSlotTarget));
  // There is something to check only when a target object was set and the current client stream is
  // an HTTP one.
  if (!target.isObject() || !HttpClientStreamIs(block->stream)) return true;
  Stream* now = nullptr;
  ResultCode rc = JsStreamFromValue(cx, target, &now);
  // The object must still give the very stream the client writes into; one that now has another
  // stream fails like one that has none.
  if (rc == ResultOk && now == HttpClientStreamGetResponseStream(block->stream)) return true;
  // The client lets go of the stream before the error is raised, and both slots are cleared, so
  // the error comes once and the next call goes on without a target.
  HttpClientStreamSetResponseStream(block->stream, nullptr);
  JS::SetReservedSlot(obj, NetSlotTarget, JS::UndefinedValue());
  JS::SetReservedSlot(obj, NetSlotStream, JS::UndefinedValue());
  return JsFail(cx, Failed(rc) ? rc : ErrorFailure, u"Error retrieving stream from argument");
}

void NetClientCloseStream(NetPrivateBlock* block) {
  if (block->stream) StreamClose(block->stream, 0);
  // Null is what the guards and the getters test for, and it makes a second close do nothing.
  block->stream = nullptr;
}

void StreamHolderFinalize(JS::GCContext*, JSObject* obj) {
  const JS::Value& v = JS::GetReservedSlot(obj, JsPrivateSlot);
  if (v.isUndefined()) return;
  auto* block = static_cast<NetPrivateBlock*>(v.toPrivate());
  if (!block) return;
  NetClientCloseStream(block);
  // The shared guard counts as a borrower. It is closed while finalized is still false, so its
  // BlockRelease cannot free the block under this function; the BlockRelease at the end decides.
  if (block->providerGuard) StreamClose(block->providerGuard, 0);
  block->providerGuard = nullptr;
  block->finalized = true;
  BlockRelease(block);
}

void NetClientResetCache(JSObject* obj) {
  // Relies on the slot numbers from NetSlotBody to NetSlotStream being consecutive. NetSlotTarget
  // lies beyond them, so a stream set by the caller outlasts a reset.
  for (uint32_t slot = NetSlotBody; slot <= NetSlotStream; slot++) JS::SetReservedSlot(obj, slot, JS::UndefinedValue());
}

bool NetClient_GetResponseText(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  ThisAndBlock t(cx);
  if (!GetThis(cx, args, &t)) return false;
  if (!(t.block->flags & NetFlagSent)) return JsFail(cx, ErrorFailure, u"Error request has not been sent");
  // Looked up before the stream, so a text already computed is still returned after Close. The
  // empty string given when there is no stream is not cached.
  if (Cached(t.obj, NetSlotText, args)) return true;
  if (!t.block->stream) {
    args.rval().setString(JS_GetEmptyString(cx));
    return true;
  }
  std::string bytes;
  ResultCode rc = NetClientReadWhole(t.block->stream, &bytes);
  if (Failed(rc)) return JsFail(cx, rc, u"Error retrieving data from remote server");
  char16_t* text = nullptr;
  size_t count = 0;
  // Decodes with the charset NetClientDecideCharset left in the block. The decoded buffer is
  // copied into the script string and freed whether or not the string could be made.
  rc = CodePageDecodeText(ProcessHeap(), t.block->charset, bytes.data(), bytes.size(), &text, &count);
  if (Failed(rc)) return JsFail(cx, rc, u"Error converting text to unicode");
  JSString* str = JsNewString(cx, text, static_cast<ptrdiff_t>(count));
  MemoryFree(ProcessHeap(), 0, text);
  if (!str) return JsFail(cx, ErrorOutOfMemory, u"Error retrieving allocated converted text");
  args.rval().setString(str);
  Cache(t.obj, NetSlotText, args);
  return true;
}

bool NetClient_GetResponseBody(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  ThisAndBlock t(cx);
  if (!GetThis(cx, args, &t)) return false;
  if (!(t.block->flags & NetFlagSent)) return JsFail(cx, ErrorFailure, u"Error request has not been sent");
  if (Cached(t.obj, NetSlotBody, args)) return true;
  if (!t.block->stream) {
    args.rval().setString(JS_GetEmptyString(cx));
    return true;
  }
  Stream* s = t.block->stream;
  ResultCode rc = StreamSeek(s, 0, StreamSeekBegin);
  if (Failed(rc)) return JsFail(cx, rc, u"Error retrieving data from remote server (seek)");
  uint64_t size = 0;
  rc = StreamGetSize(s, &size);
  if (Failed(rc)) return JsFail(cx, rc, u"Error retrieving data from remote server (length)");
  // Tested before the read, so a body too long for a script string is refused without being loaded
  // into memory first.
  if (size > JS::MaxStringLength) return JsFail(cx, ErrorOutOfMemory, u"Error retrieving data from remote server (out of memory)");
  std::string bytes;
  rc = NetClientReadWhole(s, &bytes);
  if (Failed(rc)) return JsFail(cx, rc, u"Error retrieving data from remote server (read)");
  JSString* str = JsNewByteString(cx, bytes.data(), bytes.size());
  if (!str) return JsFail(cx, ErrorFailure, u"Error retrieving data from remote server (external string)");
  args.rval().setString(str);
  Cache(t.obj, NetSlotBody, args);
  return true;
}

bool NetClient_GetResponseXML(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  ThisAndBlock t(cx);
  if (!GetThis(cx, args, &t)) return false;
  if (Cached(t.obj, NetSlotXml, args)) return true;
  JS::RootedValue textValue(cx);
  // Goes through the property and not the stream, which brings the sent check, the decoding and
  // the text cache of ResponseText along.
  if (!JS_GetProperty(cx, t.obj, "ResponseText", &textValue)) return false;
  std::u16string text;
  if (!JsValueToU16(cx, textValue, &text)) return false;
  // The declaration names the encoding of bytes that are text by now.
  size_t start = text.find(u"<?xml");
  if (start != std::u16string::npos) {
    // The erased range includes the closing "?>". For <?xml version="1.0"?><a/> start is 0 and end
    // is 19, so 21 characters go and <a/> remains. A declaration without an end is left in place.
    size_t end = text.find(u"?>", start);
    if (end != std::u16string::npos) text.erase(start, end + 2 - start);
  }
  JS::RootedValue xml(cx);
  if (Failed(JavascriptXmlFromText(cx, text.data(), text.size(), false, &xml))) {
    if (!JS_IsExceptionPending(cx)) return JsFail(cx, ErrorFailure, u"Error creating temporary object for XML evaluation");
    return false;
  }
  args.rval().set(xml);
  Cache(t.obj, NetSlotXml, args);
  return true;
}

bool NetClient_GetResponseObject(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  ThisAndBlock t(cx);
  if (!GetThis(cx, args, &t)) return false;
  // Closed since it was opened: there is nothing left to read.
  if ((t.block->flags & NetFlagOpened) && !t.block->stream)
    return JsFail(cx, ErrorFailure, u"Error request has not been opened");
  if (!(t.block->flags & NetFlagSent)) return JsFail(cx, ErrorFailure, u"Error request has not been sent");
  if (!t.block->stream) return JsFail(cx, ErrorFailure, u"Error request has not been opened");
  // The cache comes after the state checks here, so unlike ResponseText an object already read is
  // refused once the client is closed.
  if (Cached(t.obj, NetSlotObject, args)) return true;
  ResultCode rc = StreamSeek(t.block->stream, 0, StreamSeekBegin);
  if (Failed(rc)) return JsFail(cx, rc, u"Error resetting response stream");
  JS::RootedValue value(cx);
  if (t.block->flags & NetFlagMail) {
    rc = MimeMessageParse(cx, t.block->stream, &value);
    if (Failed(rc)) {
      if (JS_IsExceptionPending(cx)) return false;
      return JsFail(cx, rc, u"Error reading message");
    }
    args.rval().set(value);
    Cache(t.obj, NetSlotObject, args);
    return true;
  }
  // Source text wins over MessagePack when choosing the mode: 1 for the former, 2 for the latter,
  // 0 when neither flag is set.
  int32_t mode = (t.block->flags & NetFlagSourceText) ? 1 : (t.block->flags & NetFlagMsgPack) ? 2 : 0;
  rc = JavascriptValueDeserialize(mode, cx, t.block->stream, &value);
  if (Failed(rc)) {
    if (JS_IsExceptionPending(cx)) return false;
    return JsFail(cx, rc, u"Error deserializing object");
  }
  args.rval().set(value);
  Cache(t.obj, NetSlotObject, args);
  return true;
}

bool NetClient_GetResponseStream(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  ThisAndBlock t(cx);
  if (!GetThis(cx, args, &t)) return false;
  if (Cached(t.obj, NetSlotStream, args)) return true;
  if (!t.block->stream) {
    args.rval().setNull();
    return true;
  }
  Stream* guard = nullptr;
  // The stream object gets a guard of its own, as the shared one ends with the finalizer. A guard
  // still non-null after a failed wrap was not taken over and is closed here, which also gives the
  // borrower back.
  ResultCode rc = GuardCreate(t.block, &guard);
  if (Failed(rc)) return JsFail(cx, rc, u"Error out of memory allocating stream object");
  JS::RootedObject wrapped(cx);
  rc = JavascriptStreamWrap(false, nullptr, cx, &guard, true, nullptr, &wrapped);
  if (Failed(rc)) {
    if (guard) StreamClose(guard, 0);
    if (!JS_IsExceptionPending(cx)) return JsFail(cx, rc, u"Error getting response stream from net client");
    return false;
  }
  args.rval().setObject(*wrapped);
  Cache(t.obj, NetSlotStream, args);
  return true;
}

bool NetClient_SetResponseStream(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  ThisAndBlock t(cx);
  if (!GetThis(cx, args, &t, false)) return false;
  JS::RootedValue value(cx, args.get(0));
  if (!value.isObject() && !value.isNull())
    return JsFail(cx, ErrorInvalidArgument, u"Error trying to set responsestream on net client");
  const ClassEntry* entry = FindClass(JS::GetClass(t.obj));
  // Lets a script name the target while an HTTP client has no client stream yet. Other classes
  // fall through to the error below.
  if (!t.block->stream && entry && entry->http) {
    ResultCode rc = HttpClientStreamCreate(nullptr, ProcessHeap(), nullptr, &t.block->stream);
    if (Failed(rc)) return JsFail(cx, rc, u"Error creating http client stream");
  }
  Stream* target = nullptr;
  if (value.isObject()) {
    // The value may be a cross-compartment wrapper; the class test has to see the object behind
    // it. Null means the unwrapping was not permitted.
    JSObject* obj = js::CheckedUnwrapStatic(&value.toObject());
    if (!obj || !JsHostClassIsRegistered(JS::GetClass(obj)))
      return JsFail(cx, ErrorInvalidArgument, u"Error trying to set responsestream on net client with a non-zorvo object");
    if (!JsIsStreamProvider(value))
      return JsFail(cx, ErrorInvalidArgument,
                    u"Error trying to set responsestream on net client with an object that has no stream");
    ResultCode rc = JsStreamFromValue(cx, value, &target);
    if (rc != ResultOk) return JsFail(cx, Failed(rc) ? rc : ErrorFailure, u"Error retrieving stream from argument");
  }
  // Only an HTTP client writes its response into a stream of the caller's.
  ResultCode rc = HttpClientStreamIs(t.block->stream) ? HttpClientStreamSetResponseStream(t.block->stream, target)
                                                      : ErrorUnexpected;
  if (Failed(rc)) {
    return JsFail(cx, rc, target ? u"Error setting httpclient backing stream"
                                 : (HttpClientStreamIs(t.block->stream)
                                        ? u"Error trying to set responsestream on net client to nullstream"
                                        : u"Error setting httpclient backing stream"));
  }
  // The first slot makes the ResponseStream getter return the caller's own object; the second
  // keeps it alive and gives NetClientCheckTarget its reference.
  JS::SetReservedSlot(t.obj, NetSlotStream, value);
  JS::SetReservedSlot(t.obj, NetSlotTarget, value);
  return true;
}

bool NetClient_Close(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  ThisAndBlock t(cx);
  if (!GetThis(cx, args, &t, false)) return false;
  // The sent flag and the cached representations are left as they are.
  NetClientCloseStream(t.block);
  JS::SetReservedSlot(t.obj, NetSlotTarget, JS::UndefinedValue());
  args.rval().setUndefined();
  return true;
}

bool NetClient_SetLoginProperty(JSContext*, JS::HandleObject obj) {
  const JSClass* clasp = JS::GetClass(obj);
  auto* block = FindClass(clasp) ? JsGetPrivateAs<NetPrivateBlock>(obj, clasp) : nullptr;
  // An object of another kind is passed over without an error, and the setter goes on.
  if (block) NetClientCloseStream(block);
  return true;
}

bool NetClientOpenArguments(JSContext* cx, const JS::CallArgs& args, const char16_t* notEnough, const char16_t* kind,
                            std::u16string* method, std::u16string* endpoint) {
  if (args.length() < 2) return JsFail(cx, ErrorInvalidArgument, notEnough);
  if (!JsValueToU16(cx, args[0], method)) {
    JS_ClearPendingException(cx);
    return JsFail(cx, ErrorInvalidArgument, u"Error Method argument could not be converted to a string");
  }
  if (!JsValueToU16(cx, args[1], endpoint)) {
    JS_ClearPendingException(cx);
    return JsFail(cx, ErrorInvalidArgument, u"Error {0} end point argument could not be converted to a string", "S",
                  kind);
  }
  // Tested on the converted text, so an argument whose string form is empty is refused as well.
  if (endpoint->empty()) return JsFail(cx, ErrorInvalidArgument, u"Error {0} end point argument is invalid", "S", kind);
  return true;
}

ResultCode NetClientReadWhole(Stream* s, std::string* out) {
  ResultCode rc = StreamSeek(s, 0, StreamSeekBegin);
  return Failed(rc) ? rc : StreamReadToEnd(s, out);
}

std::string NetClientEscapeUrl(const std::u16string& text) {
  std::string utf8 = JsUtf16ToUtf8(text.data(), text.size());
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(utf8.size());
  for (unsigned char c : utf8) {
    // '%' is 0x25 and passes unchanged, so parts already escaped are not escaped twice. A space
    // becomes %20, and U+00E9, the UTF-8 bytes C3 A9, becomes %C3%A9.
    if (c >= 0x21 && c <= 0x7e) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

int32_t NetClientIntProperty(JSContext* cx, JS::HandleObject obj, const char* name) {
  JS::RootedValue v(cx);
  int32_t value = 0;
  if (!JS_GetProperty(cx, obj, name, &v) || !JS::ToInt32(cx, v, &value)) {
    JS_ClearPendingException(cx);
    return 0;
  }
  return value;
}

void NetClientDecideCharset(NetPrivateBlock* block, const char16_t* contentType, bool msgpack) {
  // Cleared first, so the format of an earlier response on the same block does not carry over.
  block->flags &= ~(NetFlagSourceText | NetFlagMsgPack);
  if (!contentType) {
    Sniff(block, false);
    return;
  }
  while (*contentType == ' ' || *contentType == '\t') contentType++;
  // Returns before any charset parameter is looked at: JSON is read as UTF-8 whatever the header
  // adds.
  if (CaseStartsWith(contentType, "application/json")) {
    SetCharset(block, "UTF-8");
    return;
  }
  if (CaseStartsWith(contentType, "application/x-zorvo-data")) block->flags |= NetFlagSourceText;
  if (msgpack && CaseStartsWith(contentType, "application/x-msgpack")) block->flags |= NetFlagMsgPack;
  ptrdiff_t at = CaseFind(contentType, "charset=");
  if (at >= 0) {
    std::string name;
    // The 8 skips "charset=". In "text/html; charset=utf-8" the match is at 11, so copying starts
    // at 19 and gives "utf-8". It stops at ';', at the end, or at 99 characters.
    for (const char16_t* p = contentType + at + 8; *p && *p != ';' && name.size() < NetCharsetSize - 1; p++)
      name.push_back(static_cast<char>(*p & 0xff));
    SetCharset(block, name.c_str());
  } else if (CaseFind(contentType, "xml") >= 0) {
    // Tested before text/html and anywhere in the type, so application/xhtml+xml is scanned for an
    // XML declaration.
    Sniff(block, true);
  } else if (CaseStartsWith(contentType, "text/html")) {
    Sniff(block, false);
  } else {
    SetCharset(block, "");
  }
}

NetBodyKind NetBodyKindOf(JSContext* cx, const JS::CallArgs& args) {
  if (args.length() == 0 || args[0].isNull()) return NetBodyNone;
  if (!args[0].isObject()) return NetBodyPrimitive;
  JS::RootedObject obj(cx, &args[0].toObject());
  // The order decides: an XML object is written as markup even if it could also give a stream, and
  // serialising is left for objects that are neither.
  if (JavascriptIsXml(obj)) return NetBodyXml;
  if (JsIsStreamProvider(args[0])) return NetBodyStream;
  return NetBodyObject;
}

bool NetBodyWrite(JSContext* cx, NetBodyKind kind, JS::HandleValue value, Stream* stream, int32_t mode) {
  switch (kind) {
    case NetBodyNone:
      return true;
    case NetBodyPrimitive: {
      std::string bytes;
      if (!JsValueToBytes(cx, value, &bytes)) return false;
      if (bytes.empty()) return true;
      // StreamWriteAll takes a 32-bit length, so a larger body is refused instead of being cut by
      // the cast.
      if (bytes.size() > UINT32_MAX) return JsFail(cx, ErrorOutOfMemory, u"Error writing POST data");
      ResultCode rc = StreamWriteAll(stream, bytes.data(), static_cast<uint32_t>(bytes.size()));
      return Failed(rc) ? JsFail(cx, rc, u"Error writing POST data") : true;
    }
    case NetBodyXml: {
      JS::RootedString str(cx, JavascriptXmlToXmlString(cx, value));
      std::u16string text;
      if (!str || !JsStringToU16(cx, str, &text)) {
        JS_ClearPendingException(cx);
        return JsFail(cx, ErrorFailure, u"Error converting argument to XML data");
      }
      std::string utf8 = JsUtf16ToUtf8(text.data(), text.size());
      ResultCode rc = utf8.empty() ? ResultOk : StreamWriteAll(stream, utf8.data(), static_cast<uint32_t>(utf8.size()));
      return Failed(rc) ? JsFail(cx, rc, u"Error converting argument to XML Data") : true;
    }
    case NetBodyStream: {
      Stream* source = nullptr;
      ResultCode rc = JsStreamFromValue(cx, value, &source);
      if (rc == ResultOk) {
        // The result is ignored on purpose of the copy: a source that cannot seek is copied from
        // where it stands.
        StreamSeek(source, 0, StreamSeekBegin);
        rc = StreamCopy(source, stream, StreamCopyAll);
      }
      // ResultFalse does not count as Failed, so it is tested separately; otherwise a value
      // without a stream would send an empty body and report success.
      return Failed(rc) || rc == ResultFalse ? JsFail(cx, Failed(rc) ? rc : ErrorFailure, u"Error retrieving stream from post argument") : true;
    }
    case NetBodyObject: {
      ResultCode rc = JavascriptValueSerialize(mode, "UTF-8", cx, stream, value);
      return Failed(rc) ? JsFail(cx, rc, u"Error serializing object") : true;
    }
  }
  return true;
}
