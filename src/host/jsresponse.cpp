// The Response script object: the request script's answer. In server mode it
// drives one HttpSrvResponse writer over the request's output; in console
// mode there is no head and the body goes, in the locale code page, to the
// output directly or through a memory buffer.
#include "host/jsresponse.h"

#include <iconv.h>
#include <jsfriendapi.h>
#include <js/Date.h>
#include <js/RegExp.h>
#include <js/Proxy.h>
#include <js/Wrapper.h>
#include <openssl/crypto.h>

#include <cmath>
#include <cstring>
#include <ctime>
#include <string>

#include "base/codecs.h"
#include "base/codepage.h"
#include "base/curlapi.h"
#include "base/curlhandle.h"
#include "base/filesystem.h"
#include "base/strings.h"
#include "base/log.h"
#include "base/moniker.h"
#include "base/random.h"
#include "base/streams/filestream.h"
#include "base/streams/memorystream.h"
#include "base/streams/textconvertstream.h"
#include "host/cgi/cgi.h"
#include "host/hostsettings.h"
#include "host/httpsrvresponse.h"
#include "host/jsapiext.h"
#include "host/jsutil.h"
#include "host/jsserialize.h"
#include "host/processrequest.h"
#include "library/cryptocore.h"

namespace {

// Flag bits of a Response. JavascriptResponseCreate sets XSendfile, XRewrite, Console, SendStatus
// and Nginx once; ConsoleSent and Cut are raised later, while the answer is being made. A clone
// starts with a copy of the bits its source had at that moment.
enum ResponseFlags : uint32_t {
  ResponseXSendfile = 0x1,
  ResponseXRewrite = 0x2,
  ResponseConsole = 0x4,
  ResponseConsoleSent = 0x8,
  ResponseSendStatus = 0x10,
  ResponseNginx = 0x20,
  // The script failed after part of the answer went out: it ends cut short.
  ResponseCut = 0x40,
};

constexpr int32_t kConsoleGrowth = 8192;
constexpr uint32_t kCopyBlock = 8192;

// The native state behind a Response object. It comes from MemoryAlloc, so no constructor runs and
// each field must make sense when zeroed or be set by hand at creation. A clone holds a plain copy
// of the fields, so its pointers name the source's writer, streams and converter.
struct ResponsePrivate : JsPrivateBlock {
  void* reserved[2];
  // Null in console mode, and again once JavascriptResponseComplete or JavascriptResponseDestroy
  // has released it. Code that runs late, such as the collections' WriterOf, has to allow for
  // null.
  HttpSrvResponse* writer;  // server mode
  // Null means unbuffered: ConsoleTarget then gives the output itself. The Buffer setter makes
  // this stream, and closing it drops what it still holds, so it has to be copied out first.
  Stream* consoleBuffer;    // console mode, while buffered
  uint32_t flags;
  // The level that Compress = true hands to the writer, 1 to 4. It is 0 when creation was given a
  // level outside that range, and turning Compress on then passes 0 as well.
  int32_t compression;
  // The request's output, which this code writes to and flushes but does not close.
  Stream* consoleOutput;
  // Turns UTF-16LE text into the console's code page. The closed state is (iconv_t)-1, not zero,
  // so the zeroed block needs it assigned before CloseConverter can run.
  iconv_t consoleConverter;
  // Set on the block of a nested execution's Response. The code that ends or destroys the writer
  // checks it, because the writer belongs to the Response the clone was copied from.
  bool isClone;
};

// Slots: 0 the block, 1-2 kept free, 3.. the values last assigned to the
// seven setter properties (they have no getter of their own: reading one
// gives what was assigned).
constexpr uint32_t kValueSlot = 3;
// Each id is the offset of a property's value from kValueSlot: PropLimit is 5, so the Limit value
// lives in slot 3 + 5 = 8.
enum PropertyId { PropContentType = 0, PropCharset, PropExpires, PropStatus, PropBuffer, PropLimit, PropCompress, PropCount };
// Bits of the members the resolve hook has defined (request Response only).
constexpr uint32_t kMembersSlot = kValueSlot + PropCount;
// With seven properties from slot 3 on, the values take slots 3 to 9, the member bits slot 10, and
// the class reserves 11 slots.
constexpr uint32_t kSlotCount = kMembersSlot + 1;

void ResponseFinalize(JS::GCContext* gcx, JSObject* obj);
void ResponseFinalizeClone(JS::GCContext* gcx, JSObject* obj);

bool ResponseResolve(JSContext* cx, JS::HandleObject obj, JS::HandleId id, bool* resolved);
bool ResponseEnumerate(JSContext* cx, JS::HandleObject obj, JS::MutableHandleIdVector properties, bool enumerableOnly);
// Headers and Cookies are made when a script first names them (a clone is
// given the outer ones instead); so are the methods and setter properties,
// since making their function objects is a large part of a small request.
const JSClassOps kResponseOps = {nullptr, nullptr, nullptr, ResponseEnumerate, ResponseResolve, nullptr, ResponseFinalize, nullptr, nullptr, nullptr};
// The clone has no resolve or enumerate hook because JavascriptResponseClone defines its members
// up front. Its finalizer differs too, since the clone does not own what its block points to.
const JSClassOps kCloneOps = {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, ResponseFinalizeClone, nullptr, nullptr, nullptr};

// Foreground finalization keeps ResponseFinalize on the engine's main thread. That matters because
// the finalizer may still have to destroy the writer and close a stream.
const JSClass kResponseClass = {"Response", JSCLASS_HAS_RESERVED_SLOTS(kSlotCount) | JSCLASS_FOREGROUND_FINALIZE, &kResponseOps};
// Scripts see the same class name as on the request's Response, but the separate JSClass lets
// native code tell the two apart by address.
const JSClass kCloneClass = {"Response", JSCLASS_HAS_RESERVED_SLOTS(kSlotCount) | JSCLASS_FOREGROUND_FINALIZE, &kCloneOps};
// Headers and Cookies (end of the file).
bool DefineHeaders(JSContext* cx, JS::HandleObject response);
bool DefineCookies(JSContext* cx, JS::HandleObject response);

ResultCode ResponseGetStreamOp(JSContext* cx, void* block, Stream** stream);

bool IsConsole(const ResponsePrivate* p) { return p->flags & ResponseConsole; }

// The block of `this`, of either Response class.
ResponsePrivate* ThisBlock(JSContext* cx, const JS::CallArgs& args, const char16_t* message = nullptr) {
  // Both classes keep a ResponsePrivate, so one cast serves either. On null a script error is
  // already pending, and the calling method just returns false.
  if (args.thisv().isObject()) {
    JSObject* obj = &args.thisv().toObject();
    if (void* p = JsGetPrivate(obj, &kResponseClass)) return static_cast<ResponsePrivate*>(p);
    if (void* p = JsGetPrivate(obj, &kCloneClass)) return static_cast<ResponsePrivate*>(p);
  }
  // Reached when a method is called detached from its object, as in var w = Response.Write;
  // w("x"), or on an object of another class.
  JavascriptReportError(cx, ErrorUnexpected,
                        message ? message : u"Error Response method called without Response object available", "");
  return nullptr;
}

// Releases the writer and the console buffer and clears both pointers, so a second call finds
// nothing to do. A failure is just logged, because one caller is the finalizer, where no script
// error can be raised. Text still in the console buffer is dropped here; callers that want it sent
// copy it out beforehand.
void DestroyWriter(ResponsePrivate* p, const char* function) {
  if (p->writer) {
    ResultCode rc = HttpSrvResponseDestroy(p->writer);
    if (rc < 0) LogWrite(LogError, rc, "jsresponse", __LINE__, function, u"Error Destroying HttpResponse", "");
    p->writer = nullptr;
  }
  if (p->consoleBuffer) {
    StreamClose(p->consoleBuffer, 0);
    p->consoleBuffer = nullptr;
  }
}

// Leaves the closed marker behind, so completion and the finalizer can both call this without
// closing one converter twice.
void CloseConverter(ResponsePrivate* p) {
  if (p->consoleConverter != reinterpret_cast<iconv_t>(-1)) iconv_close(p->consoleConverter);
  p->consoleConverter = reinterpret_cast<iconv_t>(-1);
}

// Releases what a Response still holds when its request did not go through completion. The block
// is absent when creation failed, because Fail has then freed it already.
void ResponseFinalize(JS::GCContext*, JSObject* obj) {
  auto* p = static_cast<ResponsePrivate*>(JsGetPrivate(obj, &kResponseClass));
  if (!p) return;
  DestroyWriter(p, "Response_Destroy");
  CloseConverter(p);
  MemoryFree(ProcessHeap(), 0, p);
}

// Frees the block alone. The writer and converter it names were copied from the source Response,
// whose own finalizer or completion releases them.
void ResponseFinalizeClone(JS::GCContext*, JSObject* obj) {
  if (void* p = JsGetPrivate(obj, &kCloneClass)) MemoryFree(ProcessHeap(), 0, p);
}

// Where console bytes go now: the buffer, else the output itself.
Stream* ConsoleTarget(ResponsePrivate* p) { return p->consoleBuffer ? p->consoleBuffer : p->consoleOutput; }

// Where raw body bytes go: the writer (unconverted), or the console target.
Stream* BodyTarget(ResponsePrivate* p) {
  // The writer is itself a Stream, so StreamCopy can feed files and provider streams straight into
  // it without holding them whole in memory.
  return (p->flags & ResponseConsole) ? ConsoleTarget(p) : static_cast<Stream*>(p->writer);
}

// Converts UTF-16 text to the console code page in a temporary block and writes that block to the
// current target. It raises no script error itself: WriteTextOut reports for scripts, while
// JavascriptResponseError passes the code on to its caller.
ResultCode ConsoleWriteText(ResponsePrivate* p, const char16_t* text, size_t units) {
  void* block = nullptr;
  size_t size = 0;
  // The converter counts bytes, so the unit count is doubled: "Hi" is 2 units and 4 bytes of
  // input.
  if (CodePageConvertAlloc(ProcessHeap(), p->consoleConverter, text, units * 2, &block, &size) < 0) return ErrorFailure;
  ResultCode rc = size ? StreamWriteAll(ConsoleTarget(p), block, static_cast<uint32_t>(size)) : 0;
  MemoryFree(ProcessHeap(), 0, block);
  return rc;
}

// Copies the console buffer out and empties it.
ResultCode ConsoleFlushBuffer(JSContext* cx, ResponsePrivate* p, bool report) {
  // Unbuffered output has gone out already, so there is nothing to do. The report argument decides
  // who raises the script error: Flush asks for the precise one made here, the Buffer setter
  // passes false and raises its own.
  if (!p->consoleBuffer) return 0;
  // Writing left the position at the end of the buffer, so it must go back to the start before the
  // copy.
  ResultCode rc = StreamSeek(p->consoleBuffer, 0, StreamSeekBegin);
  if (rc < 0) {
    if (report) JavascriptReportError(cx, rc, u"Error flushing data to client - stream seek", "");
    return rc;
  }
  rc = StreamCopy(p->consoleBuffer, p->consoleOutput, StreamCopyAll);
  if (rc < 0) {
    if (report) JavascriptReportError(cx, rc, u"Error flushing data to client - copying to output", "");
    return rc;
  }
  // Emptying follows the copy. If the buffer kept its bytes, the next flush or the completion
  // would send them a second time.
  rc = MemoryStreamReset(p->consoleBuffer);
  if (rc < 0) {
    if (report) JavascriptReportError(cx, rc, u"Error flushing data to client - resetting output stream buffer", "");
    return rc;
  }
  // From here on Clear refuses, and so does a change of Charset, because bytes can no longer be
  // taken back from the output.
  p->flags |= ResponseConsoleSent;
  return 0;
}

// ---- Write and BinaryWrite --------------------------------------------------

ResultCode WriteTextOut(JSContext* cx, ResponsePrivate* p, const char16_t* text, size_t units) {
  // Empty text is a success that touches neither the writer nor the console. On a negative result
  // the script error has been raised already, so callers add none.
  if (units == 0) return 0;
  if (IsConsole(p)) {
    ResultCode rc = ConsoleWriteText(p, text, units);
    if (rc < 0) JavascriptReportError(cx, rc, u"Error writing data to console", "");
    return rc;
  }
  // The writer takes a byte count, hence two per UTF-16 unit, and does the conversion to the
  // response's charset.
  ResultCode rc = HttpSrvResponseWriteText(p->writer, text, static_cast<uint32_t>(units * 2));
  if (rc < 0) JavascriptReportError(cx, rc, u"Error writing data to output", "");
  return rc;
}

// A string argument whose characters are all ASCII goes to the body as its
// own bytes, with no copy and no conversion; *written tells whether it did.
// Anything else (console output, wide or non-ASCII text) is left to the
// general road.
bool WriteAsciiString(JSContext* cx, ResponsePrivate* p, JS::HandleValue v, bool* written) {
  *written = false;
  // Returning true with *written still false means "not handled here", and Response_Write goes on
  // to the general conversion. Returning false means a script error is pending.
  if (!v.isString() || IsConsole(p) || !p->writer) return true;
  // Flattening a string built by concatenation can allocate and so start a collection. It
  // therefore comes before the block in which collection is forbidden.
  JSLinearString* linear = JS_EnsureLinearString(cx, v.toString());
  if (!linear) return false;
  ResultCode rc = 0;
  {
    // The character pointer leads into the engine's own string storage, which a collection could
    // move or free. The error report waits until after this block because it may allocate.
    JS::AutoCheckCannotGC nogc;
    if (!JS::LinearStringHasLatin1Chars(linear)) return true;
    const JS::Latin1Char* chars = JS::GetLatin1LinearStringChars(nogc, linear);
    size_t length = JS::GetLinearStringLength(linear);
    if (length > UINT32_MAX) return true;
    // Latin-1 storage also holds characters above 0x7F, such as 0xE9, whose bytes depend on the
    // response's charset. Those strings take the converting road.
    if (!BytesAreAscii(chars, length)) return true;
    // An empty string writes nothing but still counts as written, which spares it the general
    // conversion.
    if (length) rc = HttpSrvResponseWriteAscii(p->writer, reinterpret_cast<const char*>(chars), static_cast<uint32_t>(length));
  }
  *written = true;
  if (rc < 0) {
    JavascriptReportError(cx, rc, u"Error writing data to output", "");
    return false;
  }
  return true;
}

// The counterpart of WriteTextOut for bytes that must go out as they are, with no charset
// conversion. It too leaves the script error pending on failure.
ResultCode WriteBytesOut(JSContext* cx, ResponsePrivate* p, const void* bytes, size_t length) {
  if (length == 0) return 0;
  ResultCode rc = IsConsole(p) ? StreamWriteAll(ConsoleTarget(p), bytes, static_cast<uint32_t>(length))
                               : HttpSrvResponseWrite(p->writer, bytes, static_cast<uint32_t>(length));
  if (rc < 0) {
    JavascriptReportError(cx, rc, IsConsole(p) ? u"Error writing data to console" : u"Error writing data to client", "");
  }
  return rc;
}

// Objects that are neither regular expressions nor functions may be XML or
// stream providers; the rest are written as their string value.
bool IsPlainObjectCandidate(JSContext* cx, JS::HandleValue v, JS::MutableHandleObject unwrapped) {
  // False sends the value on to ordinary string or byte conversion. Functions and regular
  // expressions are turned away here so that they are written as their text.
  if (!v.isObject()) return false;
  JS::RootedObject obj(cx, &v.toObject());
  bool isRegExp = false;
  if (JS_ObjectIsFunction(obj) || (JS::ObjectIsRegExp(cx, obj, &isRegExp) && isRegExp)) return false;
  // An object from another global arrives as a wrapper. Unwrapping it lets the XML and provider
  // tests see the real object's class.
  unwrapped.set(js::UncheckedUnwrap(obj));
  return true;
}

// Success with *isXml false means the object is something else and text was left alone. A failed
// conversion replaces the engine's exception with the host's own error.
bool XmlText(JSContext* cx, JS::HandleObject obj, std::u16string* text, bool* isXml) {
  *isXml = JS_ObjectIsXML(cx, obj) != 0;
  if (!*isXml) return true;
  JS::RootedValue v(cx, JS::ObjectValue(*obj));
  JS::RootedString s(cx, JS_ValueToXMLString(cx, v));
  if (!s || !JsStringToU16(cx, s, text)) {
    JS_ClearPendingException(cx);
    return JsFail(cx, ErrorFailure, u"Error retrieving XML data");
  }
  return true;
}

// The stream of an object that provides one. False with a script error when
// the object is a provider whose stream cannot be had.
bool ProviderStream(JSContext* cx, JS::HandleObject obj, Stream** stream, bool* isProvider) {
  JS::RootedValue v(cx, JS::ObjectValue(*obj));
  *isProvider = JsIsStreamProvider(v);
  if (!*isProvider) return true;
  ResultCode rc = JsStreamFromValue(cx, v, stream);
  // A positive result also means no stream, as ResponseGetStreamOp shows by returning 1. It is not
  // an error code, so ErrorFailure stands in for it.
  if (rc != 0) return JsFail(cx, rc < 0 ? rc : ErrorFailure, u"Error retrieving stream from object");
  return true;
}

// Writes the arguments one after another. Each is tried as XML, as a stream provider, as plain
// ASCII and at last through general string conversion. What earlier arguments wrote stays written
// when a later one fails.
bool Response_Write(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  ResponsePrivate* p = ThisBlock(cx, args, u"Error Response.Write method called without Response object available");
  if (!p) return false;
  for (unsigned i = 0; i < args.length(); i++) {
    JS::RootedObject obj(cx);
    if (IsPlainObjectCandidate(cx, args[i], &obj)) {
      std::u16string xml;
      bool isXml = false;
      if (!XmlText(cx, obj, &xml, &isXml)) return false;
      if (isXml) {
        if (WriteTextOut(cx, p, xml.data(), xml.size()) < 0) return false;
        continue;
      }
      Stream* s = nullptr;
      bool isProvider = false;
      if (!ProviderStream(cx, obj, &s, &isProvider)) return false;
      if (isProvider) {
        std::string bytes;
        // The provider's bytes are read whole because they are taken as UTF-16 text and must pass
        // the charset conversion. A stream of 7 bytes gives 7 / 2 = 3 units, so an odd last byte
        // is left out. BinaryWrite is the method that copies a stream unchanged.
        ResultCode rc = StreamReadToEnd(s, &bytes);
        if (rc < 0) return JsFail(cx, rc, u"Error copying stream to output");
        if (WriteTextOut(cx, p, reinterpret_cast<const char16_t*>(bytes.data()), bytes.size() / 2) < 0) return false;
        continue;
      }
    }
    bool written = false;
    // This test comes before the general conversion because it avoids building a UTF-16 copy of
    // the string, which is the common case for markup.
    if (!WriteAsciiString(cx, p, args[i], &written)) return false;
    if (written) continue;
    std::u16string text;
    if (!JsValueToU16(cx, args[i], &text)) {
      JS_ClearPendingException(cx);
      return JsFail(cx, ErrorInvalidArgument, u"Error converting argument {0} to a string", "d", static_cast<int>(i));
    }
    if (WriteTextOut(cx, p, text.data(), text.size()) < 0) return false;
  }
  args.rval().setUndefined();
  return true;
}

// Writes each argument as raw bytes. Unlike Write, it asks for a stream before it asks for XML,
// and it copies that stream to the target without converting it.
bool Response_BinaryWrite(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  ResponsePrivate* p = ThisBlock(cx, args);
  if (!p) return false;
  for (unsigned i = 0; i < args.length(); i++) {
    // Null and undefined add nothing to the body and are not an error.
    if (args[i].isNullOrUndefined()) continue;
    JS::RootedObject obj(cx);
    if (IsPlainObjectCandidate(cx, args[i], &obj)) {
      Stream* s = nullptr;
      bool isProvider = false;
      if (!ProviderStream(cx, obj, &s, &isProvider)) return false;
      if (isProvider) {
        ResultCode rc = StreamCopy(s, BodyTarget(p), StreamCopyAll);
        if (rc < 0) return JsFail(cx, rc, u"Error copying stream to output");
        continue;
      }
      std::u16string xml;
      bool isXml = false;
      if (!XmlText(cx, obj, &xml, &isXml)) return false;
      if (isXml) {
        // XML is text: it goes out in the response's own encoding.
        if (WriteTextOut(cx, p, xml.data(), xml.size()) < 0) return false;
        continue;
      }
    }
    std::string bytes;
    if (!JsValueToBytes(cx, args[i], &bytes)) return false;
    if (WriteBytesOut(cx, p, bytes.data(), bytes.size()) < 0) return false;
  }
  args.rval().setUndefined();
  return true;
}

// ---- Flush, Clear, End ------------------------------------------------------

bool Response_Flush(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  ResponsePrivate* p = ThisBlock(cx, args);
  if (!p) return false;
  args.rval().setUndefined();
  // ConsoleFlushBuffer has raised its own script error by the time it returns a negative code, so
  // only the truth value matters here.
  if (IsConsole(p)) return ConsoleFlushBuffer(cx, p, true) >= 0;
  ResultCode rc = HttpSrvResponseFlush(p->writer);
  if (rc < 0) return JsFail(cx, rc, u"Error flushing data to client");
  return true;
}

// Drops body output that has not been sent. In console mode this empties the buffer and succeeds
// when there is none; in server mode the writer decides whether it is still possible.
bool Response_Clear(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  ResponsePrivate* p = ThisBlock(cx, args);
  if (!p) return false;
  args.rval().setUndefined();
  if (IsConsole(p)) {
    if (p->flags & ResponseConsoleSent) {
      return JsFail(cx, ErrorFailure, u"Error clearing response state - data already sent to the client");
    }
    if (p->consoleBuffer) {
      ResultCode rc = MemoryStreamReset(p->consoleBuffer);
      if (rc < 0) return JsFail(cx, rc, u"Error clearing response state - MemoryStreamReset ({0})", "#.8x", rc);
    }
    return true;
  }
  ResultCode rc = HttpSrvResponseClear(p->writer);
  if (rc < 0) return JsFail(cx, rc, u"Error clearing response state - have you already sent data to the client?");
  return true;
}

// Stops the script without an exception: the request completes normally.
bool Response_End(JSContext* cx, unsigned argc, JS::Value* vp) {
  // Returning false with no exception pending is how a native tells SpiderMonkey to end the script
  // at once. A catch in the script cannot stop this, and its finally blocks do not run.
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  args.rval().setUndefined();
  // An exception left pending would turn this quiet end into an ordinary script error.
  JS_ClearPendingException(cx);
  return false;
}

// ---- SendFile ---------------------------------------------------------------

bool SetHeaderOrFail(JSContext* cx, ResponsePrivate* p, const char* name, const std::string& value, bool replace,
                     const char16_t* message) {
  // Sets one header on the writer and turns a refusal into a script error with the caller's
  // message. It needs a writer, so callers deal with console mode first.
  ResultCode rc = HttpSrvResponseSetHeader(p->writer, name, value.c_str(), replace ? 1 : 0);
  if (rc < 0) return JsFail(cx, rc, message);
  return true;
}

// Frees the moniker on whichever return leaves the function, so the early error returns of the
// SendFile helpers need no cleanup. The native path text is used only while the holder is alive.
struct MonikerHolder {
  Moniker* m = nullptr;
  ~MonikerHolder() { if (m) MonikerDestroy(m); }
};

// Resolves a script's path against the running script's directory and the application root. With
// no current execution block the root falls back to the host settings and there is no base
// directory. On failure the script error is pending and the holder stays empty or is freed by its
// destructor.
bool JailPath(JSContext* cx, const std::u16string& path, MonikerHolder* out) {
  Private* block = JavascriptCurrentPrivate(cx);
  const Moniker* root = block ? block->applicationRoot : gHostSettings.AppRoot;
  const Moniker* base = block ? block->scriptDirectory : nullptr;
  ResultCode rc = MonikerJailString(path.data(), static_cast<int32_t>(path.size()), ProcessHeap(), root, base, &out->m);
  if (rc < 0) return JsFail(cx, rc, root ? u"Error creating moniker to file path with app root" : u"Error creating moniker to file path");
  return true;
}

// nginx names the file by its place under the root, never by a path of the
// script's choosing, so the path goes through the jail first.
bool SendFileAccel(JSContext* cx, ResponsePrivate* p, const std::u16string& path) {
  MonikerHolder jailed;
  if (!JailPath(cx, path, &jailed)) return false;
  const char16_t* native = nullptr;
  if (MonikerNativePathW(&native, jailed.m) < 0 || !native) return JsFail(cx, ErrorFailure, u"Error retrieving native file path");
  std::u16string relative = native;
  Private* block = JavascriptCurrentPrivate(cx);
  const Moniker* root = block ? block->applicationRoot : gHostSettings.AppRoot;
  const char16_t* rootText = nullptr;
  if (root && MonikerNativePathW(&rootText, root) >= 0 && rootText) {
    std::u16string r = rootText;
    // Dropping the root's trailing slash leaves the remainder with its leading one: root
    // "/srv/app/" becomes "/srv/app", and "/srv/app/img/a.png" then becomes "/img/a.png".
    if (!r.empty() && r.back() == u'/') r.pop_back();
    if (relative.compare(0, r.size(), r) == 0) relative = relative.substr(r.size());
  }
  char16_t* encoded = nullptr;
  ResultCode rc = UrlEncodeW(static_cast<ptrdiff_t>(relative.size()), ProcessHeap(), relative.c_str(), &encoded);
  if (rc < 0) return JsFail(cx, rc, u"Error setting X-Accel-Redirect header");
  // X-Accel-Redirect carries a URI that nginx matches against its own locations, so its
  // configuration must map this prefix to the application root. The slash test on the next line
  // keeps exactly one separator when the path begins with a slash.
  std::string value = "/internal_redirect";
  if (encoded[0] != u'/') value += "/";
  value += JsUtf16ToUtf8(encoded, std::char_traits<char16_t>::length(encoded));
  MemoryFree(ProcessHeap(), 0, encoded);
  return SetHeaderOrFail(cx, p, "X-Accel-Redirect", value, true, u"Error setting X-Accel-Redirect header");
}

// Names the file in an X-Sendfile header and leaves reading and sending it to the web server. The
// path is resolved and the file checked first, so a wrong name becomes a script error here.
bool SendFileXSendfile(JSContext* cx, ResponsePrivate* p, const std::u16string& path) {
  MonikerHolder jailed;
  if (!JailPath(cx, path, &jailed)) return false;
  const char16_t* native = nullptr;
  if (MonikerNativePathW(&native, jailed.m) < 0 || !native) return JsFail(cx, ErrorFailure, u"Error retrieving native file path");
  // FileExistsW answers 0 for a file that is there, so any other result is the failure.
  if (FileExistsW(native) != 0) return JsFail(cx, ErrorFileNotFound, u"Error file being sent does not exist");
  // There is no head in console mode. The call has checked the path by now and ends without
  // output.
  if (IsConsole(p)) return true;
  std::string local;
  if (FilePathToUtf8(native, -1, &local) < 0) return JsFail(cx, ErrorFailure, u"Error converting filename to system codepage");
  return SetHeaderOrFail(cx, p, "X-Sendfile", local, true, u"Error setting X-Sendfile header");
}

// The file's last-write time, as the 12 base64 characters of its 8 bytes.
bool FileEtag(const Moniker* m, std::string* etag) {
  int64_t access = 0, creation = 0, write = 0;
  if (MonikerFileTimes(&access, &creation, &write, m) < 0) return false;
  unsigned char bytes[8];
  // Lowest byte first by shifting, so the tag does not depend on the machine's byte order. A time
  // of 0x0102 gives the bytes 02 01 00 00 00 00 00 00 and the text AgEAAAAAAAA=, which goes out in
  // double quotes.
  for (int i = 0; i < 8; i++) bytes[i] = static_cast<unsigned char>(static_cast<uint64_t>(write) >> (8 * i));
  char text[16];
  size_t capacity = sizeof text;
  if (Base64Encode(bytes, &capacity, sizeof bytes, text) < 0) return false;
  *etag = "\"" + std::string(text, capacity) + "\"";
  return true;
}

// Reads the If-None-Match header from the running execution's environment. False means there is
// nothing to compare with and raises no script error, so SendFileItself simply sends the file.
bool RequestIfNoneMatch(JSContext* cx, std::string* value) {
  Private* block = JavascriptCurrentPrivate(cx);
  if (!block || !block->record || !block->record->environment) return false;
  const char16_t* text = nullptr;
  if (CgiEnvironmentGet(block->record->environment, u"HTTP_IF_NONE_MATCH", &text) != 0 || !text) return false;
  *value = JsUtf16ToUtf8(text, std::char_traits<char16_t>::length(text));
  return true;
}

// Sends the file's bytes through this process. In server mode it first fills in caching headers
// the script has not set and may answer 304 instead of opening the file.
bool SendFileItself(JSContext* cx, ResponsePrivate* p, const std::u16string& path) {
  MonikerHolder jailed;
  if (!JailPath(cx, path, &jailed)) return false;
  const char16_t* native = nullptr;
  if (MonikerNativePathW(&native, jailed.m) < 0 || !native) return JsFail(cx, ErrorFailure, u"Error retrieving native file path");
  if (!IsConsole(p)) {
    // HttpSrvResponseHasHeader gives 0 for a header that is present, so != 0 means absent. A
    // Cache-Control set by the script is kept as it is.
    if (HttpSrvResponseHasHeader(p->writer, "Cache-Control") != 0 &&
        !SetHeaderOrFail(cx, p, "Cache-Control", "private", false, u"Error sending file")) {
      return false;
    }
    std::string etag;
    // A tag is added only if the script has given neither ETag nor Last-Modified. If the file's
    // times cannot be read, the file is sent without a tag rather than failing.
    if (HttpSrvResponseHasHeader(p->writer, "ETag") != 0 && HttpSrvResponseHasHeader(p->writer, "Last-Modified") != 0 &&
        FileEtag(jailed.m, &etag)) {
      if (!SetHeaderOrFail(cx, p, "ETag", etag, false, u"Error sending file")) return false;
      std::string match;
      // The comparison is on the exact text, quotes included. A request header holding several
      // tags or a W/ prefix does not match, and the file is then sent in full. On a match the ETag
      // is set already, so the 304 answer carries it.
      if (RequestIfNoneMatch(cx, &match) && match == etag) {
        return SetHeaderOrFail(cx, p, "Status", "304 Not Modified", true, u"Error setting 304 Not Modified status");
      }
    }
  }
  Stream* file = nullptr;
  ResultCode rc = FileStreamCreate(jailed.m, &file);
  if (rc < 0) return JsFail(cx, rc, u"Error opening file {0}", "S", native);
  // Closes the file on both the error return and the normal one.
  StreamHolder hold(file);
  rc = StreamCopy(file, BodyTarget(p), StreamCopyAll);
  if (rc < 0) return JsFail(cx, rc, u"Error sending file");
  return true;
}

// The first argument as text, or a script error: missing when there is none,
// unconvertible when it has no string value.
bool TextArgument(JSContext* cx, const JS::CallArgs& args, std::u16string* text, const char16_t* missing,
                  const char16_t* unconvertible) {
  // Tells a missing argument from one that cannot be converted, so the caller can give each its
  // own message. The engine's exception is cleared before the host's error takes its place.
  if (args.length() < 1) return JsFail(cx, ErrorInvalidArgument, missing);
  if (!JsValueToU16(cx, args[0], text)) {
    JS_ClearPendingException(cx);
    return JsFail(cx, ErrorInvalidArgument, unconvertible);
  }
  return true;
}

bool Response_SendFile(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  ResponsePrivate* p = ThisBlock(cx, args);
  if (!p) return false;
  args.rval().setUndefined();
  std::u16string path;
  if (!TextArgument(cx, args, &path, u"Error must supply filename to send", u"Error could not convert filename to string")) {
    return false;
  }
  if (path.empty()) return JsFail(cx, ErrorInvalidArgument, u"Error invalid filename argument");
  // With this flag the web server sends the file and the script gives it just a header. nginx
  // needs X-Accel-Redirect with a URI, other servers X-Sendfile with a file path. Without the flag
  // the bytes go through SendFileItself.
  if (p->flags & ResponseXSendfile) {
    if (p->flags & ResponseNginx) return IsConsole(p) ? true : SendFileAccel(cx, p, path);
    return SendFileXSendfile(cx, p, path);
  }
  return SendFileItself(cx, p, path);
}

// ---- Rewrite ----------------------------------------------------------------

bool StartsWithNoCase(const std::u16string& text, const char* prefix) {
  for (size_t i = 0; prefix[i]; i++) {
    if (i >= text.size()) return false;
    char16_t c = text[i];
    if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c + 32);
    if (c != static_cast<char16_t>(prefix[i])) return false;
  }
  return true;
}

// Compares ASCII letters without regard to case and all other bytes exactly, so the result does
// not depend on the locale.
bool EqualsNoCase(const std::string& a, const char* b) {
  if (a.size() != std::strlen(b)) return false;
  for (size_t i = 0; i < a.size(); i++) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

// Links the libcurl callbacks to the Response. The failure field keeps the writer's own error
// code, because libcurl can report only that a callback stopped the transfer.
struct RewriteState {
  ResponsePrivate* p;
  ResultCode failure;
};

// libcurl calls this once for each complete header line, the status line and the closing blank
// line included. It must return the full length, since any other number makes libcurl abort the
// transfer; that is why the skipped headers return it as well.
size_t Response_RewriteHeader(char* data, size_t size, size_t count, void* user) {
  auto* st = static_cast<RewriteState*>(user);
  size_t length = size * count;
  if (IsConsole(st->p)) return length;
  std::string line(data, length);
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
  size_t colon = line.find(':');
  if (colon != std::string::npos) {
    std::string name = line.substr(0, colon);
    // Skips the blanks after the colon: "Content-Type: text/html" gives the name Content-Type and
    // the value text/html. A header with nothing after the colon gets an empty value.
    size_t start = line.find_first_not_of(" \t", colon + 1);
    std::string value = start == std::string::npos ? std::string() : line.substr(start);
    // Date and Server are ours to give; the framing headers describe the
    // upstream connection, whose body libcurl has already de-chunked.
    if (EqualsNoCase(name, "Date") || EqualsNoCase(name, "Server") || EqualsNoCase(name, "Transfer-Encoding") ||
        EqualsNoCase(name, "Connection") || EqualsNoCase(name, "Keep-Alive")) {
      return length;
    }
    HttpSrvResponseSetHeader(st->p->writer, name.c_str(), value.c_str(), 0);
  } else if (line.compare(0, 5, "HTTP/") == 0) {
    // Takes what follows the protocol: "HTTP/1.1 404 Not Found" sets Status to "404 Not Found".
    // The header is replaced each time, so when the upstream sends an interim status line first,
    // the last one stands.
    size_t blank = line.find(' ');
    if (blank != std::string::npos) {
      size_t start = line.find_first_not_of(' ', blank);
      if (start != std::string::npos) HttpSrvResponseSetHeader(st->p->writer, "Status", line.substr(start).c_str(), 1);
    }
  }
  return length;
}

// Passes each piece of the fetched body on as it arrives, unconverted, because it already has the
// encoding its own headers declare.
size_t Response_RewriteBody(char* data, size_t size, size_t count, void* user) {
  auto* st = static_cast<RewriteState*>(user);
  size_t length = size * count;
  ResultCode rc = IsConsole(st->p) ? StreamWriteAll(ConsoleTarget(st->p), data, static_cast<uint32_t>(length))
                                   : HttpSrvResponseWrite(st->p->writer, data, static_cast<uint32_t>(length));
  if (rc < 0) {
    st->failure = rc;
    // Taking fewer bytes than offered tells libcurl to stop. RewriteFetch then reports the code
    // saved in failure.
    return 0;
  }
  return length;
}

// Leaves the fetch to the web server by naming its target in two headers. The address is checked
// before the console test, so a bad one is an error in both modes.
bool RewriteHandOver(JSContext* cx, ResponsePrivate* p, const std::u16string& url) {
  if (!StartsWithNoCase(url, "http://")) {
    return JsFail(cx, ErrorInvalidArgument, u"Error invalid URL argument passed to Rewrite {0}", "S", url.c_str());
  }
  if (IsConsole(p)) return true;
  std::u16string rest = url.substr(7);
  size_t slash = rest.find(u'/');
  std::u16string host = rest.substr(0, slash);
  std::u16string uri = slash == std::u16string::npos ? std::u16string() : rest.substr(slash);
  if (!SetHeaderOrFail(cx, p, "X-Rewrite-Host", JsUtf16ToUtf8(host.data(), host.size()), false,
                       u"Error setting Host name header for X-Rewrite")) {
    return false;
  }
  return SetHeaderOrFail(cx, p, "X-Rewrite-URI", JsUtf16ToUtf8(uri.data(), uri.size()), false,
                         u"Error setting URI header for X-Rewrite");
}

bool RewriteFetch(JSContext* cx, ResponsePrivate* p, const std::u16string& url) {
  // Turns the writer's buffering off so that the upstream body is passed on while it is being
  // received instead of being collected first.
  if (!IsConsole(p)) HttpSrvResponseSetBuffer(p->writer, 0);
  std::string target = JsUtf16ToUtf8(url.data(), url.size());
  // libcurl is opened at the first fetch of the process; one that cannot be
  // opened fails this fetch like any other failure of it.
  CURL* curl = nullptr;
  if (Failed(CurlHandleCreate(CurlProtocolsHttp, &curl))) return JsFail(cx, ErrorFailure, u"Error processing URL");
  // libcurl keeps the address of this local, which works because the transfer runs to its end
  // inside this function.
  RewriteState st{p, 0};
  // The conditions run from left to right and stop at the first failure, so the transfer starts
  // only after the URL has been accepted and each option set. Both callbacks receive the same
  // state.
  bool ok = CurlTextIsClean(target.data(), target.size()) &&
            gCurl.easy_setopt(curl, CURLOPT_URL, target.c_str()) == CURLE_OK &&
            gCurl.easy_setopt(curl, CURLOPT_HEADERFUNCTION, Response_RewriteHeader) == CURLE_OK &&
            gCurl.easy_setopt(curl, CURLOPT_HEADERDATA, &st) == CURLE_OK &&
            gCurl.easy_setopt(curl, CURLOPT_WRITEFUNCTION, Response_RewriteBody) == CURLE_OK &&
            gCurl.easy_setopt(curl, CURLOPT_WRITEDATA, &st) == CURLE_OK &&
            gCurl.easy_perform(curl) == CURLE_OK;
  // The handle is released before the result is looked at, so success and failure share one
  // cleanup.
  gCurl.easy_cleanup(curl);
  // A write failure recorded by the body callback says more than libcurl's result, so it is
  // preferred when there is one.
  if (!ok) return JsFail(cx, st.failure < 0 ? st.failure : ErrorFailure, u"Error processing URL");
  return true;
}

bool Response_Rewrite(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  ResponsePrivate* p = ThisBlock(cx, args);
  if (!p) return false;
  args.rval().setUndefined();
  std::u16string url;
  if (!TextArgument(cx, args, &url, u"Error no URL argument provided for rewrite",
                    u"Error could not convert URL argument to string")) {
    return false;
  }
  // The flag decides who fetches: the web server, told by headers, or this process through
  // libcurl.
  if (p->flags & ResponseXRewrite) return RewriteHandOver(cx, p, url);
  return RewriteFetch(cx, p, url);
}

// ---- setter properties ------------------------------------------------------

const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
// Indexed by tm_wday, where 0 is Sunday. The names are fixed English because HTTP dates require
// them whatever the process locale is.
const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};

// The engine's toGMTString text of a time in milliseconds since 1970.
std::string GmtText(double ms) {
  // 8.64e15 milliseconds, 100,000,000 days either side of 1970, is the range of a script Date. NaN
  // and infinities also stop here, before the cast to time_t, which could not represent them.
  if (!std::isfinite(ms) || std::fabs(ms) > 8.64e15) return "Invalid Date";
  // Rounding down rather than toward zero keeps times before 1970 right: -500 ms becomes second
  // -1, which is 31 Dec 1969 23:59:59, not the start of 1970.
  time_t seconds = static_cast<time_t>(std::floor(ms / 1000.0));
  struct tm tm;
  gmtime_r(&seconds, &tm);
  char text[64];
  snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday], tm.tm_mday, kMonths[tm.tm_mon],
           tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return text;
}

double NowMs() {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<double>(ts.tv_sec) * 1000.0 + static_cast<double>(ts.tv_nsec / 1000000);
}

}  // namespace

// Turns an Expires value into its GMT date text: an integer counts seconds
// from now, a Date is taken as it is, anything else is parsed as date text.
// Shared with the cookie attribute of the same name.
bool JavascriptExpiresText(JSContext* cx, JS::HandleValue value, std::string* text, int* failedStep) {
  *failedStep = 0;
  // Covers numbers the engine holds as 32-bit integers: 60 means one minute from now and a
  // negative number a time already past. A fractional or larger number is not seconds here; it
  // goes on to the date text branch.
  if (value.isInt32()) {
    *text = GmtText(NowMs() + static_cast<double>(value.toInt32()) * 1000.0);
    return true;
  }
  if (value.isObject()) {
    JS::RootedObject obj(cx, &value.toObject());
    bool isDate = false;
    if (JS::ObjectIsDate(cx, obj, &isDate) && isDate) {
      double ms = 0;
      // The step numbers 3, 4 and 5 tell the callers where it failed, and they appear in the
      // script's error message. An engine exception may still be pending on a false return; both
      // callers clear it.
      if (!js::DateGetMsecSinceEpoch(cx, obj, &ms)) {
        *failedStep = 3;
        return false;
      }
      *text = GmtText(ms);
      return true;
    }
  }
  JS::RootedString str(cx, JS::ToString(cx, value));
  if (!str) {
    *failedStep = 4;
    return false;
  }
  JS::RootedObject global(cx, JS::CurrentGlobalOrNull(cx));
  JS::RootedValue dateCtor(cx);
  JS::RootedValue parsed(cx);
  JS::RootedValueArray<1> argv(cx);
  argv[0].setString(str);
  // The text is parsed by the current global's own Date.parse, so Expires accepts the formats the
  // script's engine accepts.
  if (!global || !JS_GetProperty(cx, global, "Date", &dateCtor) || !dateCtor.isObject()) {
    *failedStep = 5;
    return false;
  }
  JS::RootedObject ctor(cx, &dateCtor.toObject());
  // Text that Date.parse cannot read gives NaN, which is still a number. It therefore passes this
  // test, and GmtText answers "Invalid Date" for it.
  if (!JS_CallFunctionName(cx, ctor, "parse", argv, &parsed) || !parsed.isNumber()) {
    *failedStep = 5;
    return false;
  }
  *text = GmtText(parsed.toNumber());
  return true;
}

namespace {

// The last step of each setter. A setter that fails earlier returns before this, so the property
// goes on reading as its previous value. ThisBlock must have accepted `this` beforehand, since the
// cast to an object is unchecked.
bool StoreValue(const JS::CallArgs& args, PropertyId id, JS::HandleValue value) {
  JS::SetReservedSlot(&args.thisv().toObject(), kValueSlot + id, value);
  args.rval().setUndefined();
  return true;
}

// One instance per property, with its slot fixed at compile time. A property that was not assigned
// reads as undefined, except Limit and Compress, which InitialValues starts at 0 and false.
template <PropertyId id>
bool Response_Get(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  if (!ThisBlock(cx, args)) return false;
  args.rval().set(JS::GetReservedSlot(&args.thisv().toObject(), kValueSlot + id));
  return true;
}

bool HeadersObject(JSContext* cx, const JS::CallArgs& args, JS::MutableHandleObject headers) {
  JS::RootedObject self(cx, &args.thisv().toObject());
  JS::RootedValue v(cx);
  // Going through the property makes the resolve hook build the collection if no script has named
  // it yet. On a clone it gives the outer Response's collection.
  if (!JS_GetProperty(cx, self, "Headers", &v) || !v.isObject()) {
    JS_ClearPendingException(cx);
    return JsFail(cx, ErrorFailure, u"Error retrieving Headers collection");
  }
  headers.set(&v.toObject());
  return true;
}

// Assigns as a script would, so HeadersHandler::set does the name check, keeps the value for
// reading back and passes the header on to the writer.
bool SetOnHeaders(JSContext* cx, const JS::CallArgs& args, const char* name, const std::string& value,
                  const char16_t* message) {
  JS::RootedObject headers(cx);
  if (!HeadersObject(cx, args, &headers)) return false;
  JS::RootedString s(cx, JsNewStringUtf8(cx, value.data(), static_cast<ptrdiff_t>(value.size())));
  JS::RootedValue v(cx, JS::StringValue(s));
  if (!s || !JS_SetProperty(cx, headers, name, v)) {
    JS_ClearPendingException(cx);
    return JsFail(cx, ErrorFailure, message);
  }
  return true;
}

// The ContentType and Expires setters: the text goes into Headers, then
// (server mode) into the writer's head, and becomes the property's value.
bool SetHeaderProperty(JSContext* cx, const JS::CallArgs& args, ResponsePrivate* p, PropertyId id, const char* name,
                       const std::string& text, const char16_t* headersMessage, const char16_t* writerMessage) {
  if (!SetOnHeaders(cx, args, name, text, headersMessage)) return false;
  if (!IsConsole(p)) {
    // In server mode the assignment to Headers has set this header once already, with the text
    // narrowed to one byte per character. Replacing it keeps a single header and makes the UTF-8
    // form the one that stands.
    ResultCode rc = HttpSrvResponseSetHeader(p->writer, name, text.c_str(), 1);
    if (rc < 0) return JsFail(cx, rc, writerMessage);
  }
  JS::RootedString s(cx, JsNewStringUtf8(cx, text.data(), static_cast<ptrdiff_t>(text.size())));
  if (!s) return false;
  JS::RootedValue v(cx, JS::StringValue(s));
  return StoreValue(args, id, v);
}

bool Response_SetContentType(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  ResponsePrivate* p = ThisBlock(cx, args);
  if (!p) return false;
  std::string value;
  if (!JsValueToUtf8(cx, args.get(0), &value)) {
    JS_ClearPendingException(cx);
    return JsFail(cx, ErrorInvalidArgument, u"Error converting Content-Type value to string");
  }
  return SetHeaderProperty(cx, args, p, PropContentType, "Content-Type", value,
                           u"Error setting Content-Type on Header collection", u"Error setting Content-Type in response");
}

// Changes the encoding of text written from now on. Console mode swaps the converter held here; in
// server mode the writer does the work and may refuse.
bool Response_SetCharset(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  ResponsePrivate* p = ThisBlock(cx, args);
  if (!p) return false;
  std::string name;
  if (!JsValueToUtf8(cx, args.get(0), &name)) {
    JS_ClearPendingException(cx);
    return JsFail(cx, ErrorInvalidArgument, u"Error converting Charset value to string");
  }
  if (IsConsole(p)) {
    uint64_t held = 0;
    if (p->consoleBuffer) StreamGetSize(p->consoleBuffer, &held);
    // Text that is held or sent was converted with the old code page, and one output cannot mix
    // two.
    if ((p->flags & ResponseConsoleSent) || held != 0) {
      return JsFail(cx, ErrorUnexpected, u"Error applying charset to response output already sent");
    }
    iconv_t converter;
    // The new converter is opened before the old one is closed, so an unknown charset name leaves
    // the console writing as before.
    ResultCode rc = CodePageOpen(name.c_str(), "UTF-16LE", &converter);
    if (rc < 0) return JsFail(cx, rc, u"Error opening new code page translator");
    CloseConverter(p);
    p->consoleConverter = converter;
  } else {
    ResultCode rc = HttpSrvResponseSetCharset(p->writer, name.c_str());
    if (rc < 0) return JsFail(cx, rc, u"Error applying charset to response");
  }
  return StoreValue(args, PropCharset, args.get(0));
}

bool Response_SetExpires(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  ResponsePrivate* p = ThisBlock(cx, args);
  if (!p) return false;
  std::string text;
  int step = 0;
  // The step number goes into the message because several different failures end in this one
  // error.
  if (!JavascriptExpiresText(cx, args.get(0), &text, &step)) {
    JS_ClearPendingException(cx);
    return JsFail(cx, ErrorFailure, u"Error setting Expires property ({0})", "d", step);
  }
  return SetHeaderProperty(cx, args, p, PropExpires, "Expires", text, u"Error setting Expires on Header collection",
                           u"Error setting Expires header in response");
}

// Sets the status line's text. The property keeps the value as it was assigned, so after Status =
// 404 the script reads back the number, whereas ContentType and Expires read back the text that
// was sent. Status is not entered in Headers, and console mode just stores it.
bool Response_SetStatus(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  ResponsePrivate* p = ThisBlock(cx, args);
  if (!p) return false;
  std::string value;
  if (!JsValueToUtf8(cx, args.get(0), &value)) {
    JS_ClearPendingException(cx);
    return JsFail(cx, ErrorInvalidArgument, u"Error converting Status value to string");
  }
  if (!IsConsole(p)) {
    ResultCode rc = HttpSrvResponseSetHeader(p->writer, "Status", value.c_str(), 1);
    if (rc < 0) return JsFail(cx, rc, u"Error applying Status to response");
  }
  return StoreValue(args, PropStatus, args.get(0));
}

bool Response_SetBuffer(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  ResponsePrivate* p = ThisBlock(cx, args);
  if (!p) return false;
  bool on = JS::ToBoolean(args.get(0));
  if (IsConsole(p)) {
    // Turning buffering on when a buffer exists changes nothing and keeps what it holds.
    if (on && !p->consoleBuffer) {
      ResultCode rc = MemoryStreamCreate(ProcessHeap(), kConsoleGrowth, &p->consoleBuffer);
      if (rc < 0) return JsFail(cx, rc, u"Error creating stream buffer");
    } else if (!on && p->consoleBuffer) {
      // What is held must reach the output before the buffer is closed, because closing discards
      // it. If the flush fails, the buffer stays in use.
      ResultCode rc = ConsoleFlushBuffer(cx, p, false);
      if (rc < 0) return JsFail(cx, rc, u"Error unbuffering response data");
      StreamClose(p->consoleBuffer, 0);
      p->consoleBuffer = nullptr;
    }
  } else {
    ResultCode rc = HttpSrvResponseSetBuffer(p->writer, on ? 1 : 0);
    if (rc < 0) return JsFail(cx, rc, u"Error setting buffering {0}", "s", on ? "on" : "off");
  }
  JS::RootedValue v(cx, JS::BooleanValue(on));
  return StoreValue(args, PropBuffer, v);
}

bool Response_SetLimit(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  ResponsePrivate* p = ThisBlock(cx, args);
  if (!p) return false;
  int32_t limit = 0;
  if (!JS::ToInt32(cx, args.get(0), &limit)) {
    JS_ClearPendingException(cx);
    return JsFail(cx, ErrorInvalidArgument, u"Error converting limit argument to integer");
  }
  if (!IsConsole(p)) {
    // The writer takes an unsigned limit, so a negative one is passed as 0, while the property
    // reads back what was assigned: after Limit = -5 the writer has 0 and the script sees -5.
    ResultCode rc = HttpSrvResponseSetLimit(static_cast<uint32_t>(limit < 0 ? 0 : limit), p->writer);
    if (rc < 0) return JsFail(cx, rc, u"Error setting output buffer limit");
  }
  JS::RootedValue v(cx, JS::Int32Value(limit));
  return StoreValue(args, PropLimit, v);
}

bool Response_SetCompress(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  ResponsePrivate* p = ThisBlock(cx, args);
  if (!p) return false;
  bool on = JS::ToBoolean(args.get(0));
  if (!IsConsole(p)) {
    // On means the level fixed at creation, off means 0. The script chooses whether to compress,
    // not how strongly.
    ResultCode rc = HttpSrvResponseSetCompression(on ? p->compression : 0, p->writer);
    if (rc < 0) return JsFail(cx, rc, u"Error setting output compression");
  }
  JS::RootedValue v(cx, JS::BooleanValue(on));
  return StoreValue(args, PropCompress, v);
}

// The order here is the order in which a script's listing shows the methods, and a method's index
// is its bit in kMembersSlot. An entry added here is found by the resolve hook and counted without
// further changes, but the clone's table needs it separately.
const JSFunctionSpec kMethods[] = {
    JS_FN("Write", Response_Write, 1, JSPROP_ENUMERATE),
    JS_FN("BinaryWrite", Response_BinaryWrite, 1, JSPROP_ENUMERATE),
    JS_FN("Flush", Response_Flush, 0, JSPROP_ENUMERATE),
    JS_FN("Clear", Response_Clear, 0, JSPROP_ENUMERATE),
    JS_FN("SendFile", Response_SendFile, 1, JSPROP_ENUMERATE),
    JS_FN("End", Response_End, 0, JSPROP_ENUMERATE),
    JS_FN("Rewrite", Response_Rewrite, 1, JSPROP_ENUMERATE),
    JS_FS_END,
};
// The clone has every member but Rewrite.
const JSFunctionSpec kCloneMethods[] = {
    JS_FN("Write", Response_Write, 1, JSPROP_ENUMERATE),
    JS_FN("BinaryWrite", Response_BinaryWrite, 1, JSPROP_ENUMERATE),
    JS_FN("Flush", Response_Flush, 0, JSPROP_ENUMERATE),
    JS_FN("Clear", Response_Clear, 0, JSPROP_ENUMERATE),
    JS_FN("SendFile", Response_SendFile, 1, JSPROP_ENUMERATE),
    JS_FN("End", Response_End, 0, JSPROP_ENUMERATE),
    JS_FS_END,
};

// One setter property: its name and the two natives behind it.
struct SetterSpec {
  const char* name;
  JSNative getter;
  JSNative setter;
};
// The order gives the listing order and the member bits that follow the methods' bits. It need not
// match PropertyId, because each getter carries its slot in its template argument.
const SetterSpec kSetters[] = {
    {"ContentType", Response_Get<PropContentType>, Response_SetContentType},
    {"Charset", Response_Get<PropCharset>, Response_SetCharset},
    {"Expires", Response_Get<PropExpires>, Response_SetExpires},
    {"Status", Response_Get<PropStatus>, Response_SetStatus},
    {"Buffer", Response_Get<PropBuffer>, Response_SetBuffer},
    {"Limit", Response_Get<PropLimit>, Response_SetLimit},
    {"Compress", Response_Get<PropCompress>, Response_SetCompress},
};

bool DefineMembers(JSContext* cx, JS::HandleObject obj, bool clone) {
  return JS_DefineFunctions(cx, obj, clone ? kCloneMethods : kMethods);
}

// Permanent means a script can neither delete nor redefine these properties, so an assignment
// keeps reaching the native setter.
bool DefineSetters(JSContext* cx, JS::HandleObject obj) {
  for (const auto& s : kSetters) {
    if (!JS_DefineProperty(cx, obj, s.name, s.getter, s.setter, JSPROP_ENUMERATE | JSPROP_PERMANENT)) return false;
  }
  return true;
}

bool AssignThroughSetter(JSContext* cx, JS::HandleObject obj, const char* name, JS::HandleValue value) {
  return JS_SetProperty(cx, obj, name, value);
}

// The request Response's members in the order they were always defined:
// the methods, then the setter properties. Each is defined once, when a
// script first names it or lists the object's properties; one the script
// then deletes stays deleted.
constexpr uint32_t kMethodCount = sizeof(kMethods) / sizeof(kMethods[0]) - 1;
// Seven methods and seven setters make 14 members: bits 0 to 6 for the methods, 7 to 13 for the
// setters. The method count leaves out the closing JS_FS_END entry.
constexpr uint32_t kMemberCount = kMethodCount + sizeof(kSetters) / sizeof(kSetters[0]);
// The bits are stored as a signed 32-bit slot value, so the sign bit is kept out of use.
static_assert(kMemberCount <= 31, "member bits fit the slot's integer");

// Maps a member index to its name across the two tables: index 0 is Write, 6 is Rewrite and 7 is
// ContentType.
const char* MemberName(uint32_t i) { return i < kMethodCount ? kMethods[i].name.string() : kSetters[i - kMethodCount].name; }

bool DefineMember(JSContext* cx, JS::HandleObject obj, uint32_t i) {
  if (i < kMethodCount) {
    const JSFunctionSpec& m = kMethods[i];
    return JS_DefineFunction(cx, obj, m.name.string(), m.call.op, m.nargs, m.flags);
  }
  const SetterSpec& s = kSetters[i - kMethodCount];
  return JS_DefineProperty(cx, obj, s.name, s.getter, s.setter, JSPROP_ENUMERATE | JSPROP_PERMANENT);
}

// The values a new Response starts with, as its setters would store them.
bool InitialValues(JSContext* cx, JS::HandleObject obj, ResponsePrivate* p) {
  // In server mode the writer is given the same starting limit and compression that the slots are
  // about to show.
  if (!IsConsole(p)) {
    if (HttpSrvResponseSetLimit(0, p->writer) < 0 || HttpSrvResponseSetCompression(0, p->writer) < 0) return false;
  }
  // The slots are filled directly. Assigning through the properties would resolve them and create
  // the function objects that defining on first use is meant to spare.
  JS::SetReservedSlot(obj, kValueSlot + PropLimit, JS::Int32Value(0));
  JS::SetReservedSlot(obj, kValueSlot + PropCompress, JS::FalseValue());
  // Switches the lazy members on: until this slot holds an integer, ResolveMember and
  // ResponseEnumerate do nothing.
  JS::SetReservedSlot(obj, kMembersSlot, JS::Int32Value(0));
  return true;
}

// Resolves id when it names a member not defined yet.
bool ResolveMember(JSContext* cx, JS::HandleObject obj, JSLinearString* name, bool* resolved) {
  const JS::Value& bits = JS::GetReservedSlot(obj, kMembersSlot);
  if (!bits.isInt32()) return true;
  uint32_t defined = static_cast<uint32_t>(bits.toInt32());
  for (uint32_t i = 0; i < kMemberCount; i++) {
    if (!JS_LinearStringEqualsAscii(name, MemberName(i))) continue;
    // The engine asks again for a name that was defined only when the property is gone, so the
    // script has deleted it. Leaving *resolved false lets it stay absent.
    if (defined & (1u << i)) return true;
    // The bit is stored before the member is defined, so a lookup of the same name made during the
    // definition does not start a second one.
    JS::SetReservedSlot(obj, kMembersSlot, JS::Int32Value(static_cast<int32_t>(defined | (1u << i))));
    if (!DefineMember(cx, obj, i)) return false;
    *resolved = true;
    return true;
  }
  return true;
}

ResultCode ResponseGetStreamOp(JSContext*, void* block, Stream** stream) {
  auto* p = static_cast<ResponsePrivate*>(block);
  *stream = nullptr;
  // The order follows where output goes at the moment: the writer in server mode, else the console
  // buffer, else the output. A completed server response has none of them and answers 1.
  if (p->writer) *stream = p->writer;
  else if (p->consoleBuffer) *stream = p->consoleBuffer;
  else if (IsConsole(p)) *stream = p->consoleOutput;
  return *stream ? 0 : 1;
}

// True for a variable that is set to something other than 0 or off, in any letter case: "1" and
// "yes" turn the feature on, "OFF" does not.
bool EnvFlag(const char* name) {
  const char* v = getenv(name);
  if (!v) return false;
  std::string s = v;
  return !(EqualsNoCase(s, "0") || EqualsNoCase(s, "off"));
}

bool IsNginx(const char16_t* software) {
  if (!software) return false;
  std::u16string s = software;
  // Needs at least one character after the slash, so the bare text "nginx/" does not count. The
  // match is case-sensitive.
  return s.size() > 6 && s.compare(0, 6, u"nginx/") == 0;
}

// Undoes a creation that failed after the block was filled in: logs, clears the engine's exception
// and releases the block with what it holds. The caller gets ErrorUnexpected whatever the cause
// was.
ResultCode Fail(JSContext* cx, JS::HandleObject obj, ResponsePrivate* p, const char16_t* message) {
  LogWrite(LogError, ErrorUnexpected, "jsresponse", __LINE__, "JavascriptResponseCreate", message, "");
  JS_ClearPendingException(cx);
  // Detached before the block is freed, because the object lives on until a collection and its
  // finalizer would otherwise free the block again.
  if (obj) JsSetPrivate(obj, nullptr);
  DestroyWriter(p, "JavascriptResponseCreate");
  CloseConverter(p);
  MemoryFree(ProcessHeap(), 0, p);
  return ErrorUnexpected;
}

// The Response object of global, with its block, or null.
ResponsePrivate* BlockOfGlobal(JSContext* cx, JS::HandleObject global, bool logMissing) {
  // How the host functions below find the state of the request or of a nested execution. No script
  // exception is left behind when the property cannot be had. Null also covers a Response whose
  // block has been detached.
  JS::RootedValue v(cx);
  bool found = false;
  if (!JS_HasProperty(cx, global, "Response", &found) || !found || !JS_GetProperty(cx, global, "Response", &v)) {
    JS_ClearPendingException(cx);
    if (logMissing) {
      LogWrite(LogError, ErrorUnexpected, "jsresponse", __LINE__, "JavascriptResponseComplete",
               u"Unable to retrieve Javascript Response Object from Global", "");
    }
    return nullptr;
  }
  if (!v.isObject()) return nullptr;
  JSObject* obj = &v.toObject();
  if (void* p = JsGetPrivate(obj, &kResponseClass)) return static_cast<ResponsePrivate*>(p);
  return static_cast<ResponsePrivate*>(JsGetPrivate(obj, &kCloneClass));
}

}  // namespace

ResultCode JavascriptResponseCreate(bool standalone, Heap* heap, const char16_t* protocol, const char16_t* software,
                                    bool sendStatus, int32_t compression, Stream* output, JSContext* cx,
                                    JS::HandleObject global) {
  // A static initializer runs once per process, on the first request, and registers both classes
  // together.
  static bool registered = JsHostClassRegister(&kResponseClass) && JsHostClassRegister(&kCloneClass);
  (void)registered;
  // The zeroed block gives no flags, null pointers and isClone false. The fields for which zero is
  // wrong are set just below.
  auto* p = static_cast<ResponsePrivate*>(MemoryAlloc(ProcessHeap(), HeapZeroMemory, sizeof(ResponsePrivate)));
  if (!p) {
    LogWrite(LogError, ErrorOutOfMemory, "jsresponse", __LINE__, "JavascriptResponseCreate",
             u"Error allocating memory for Response struct", "");
    return ErrorOutOfMemory;
  }
  p->getStream = ResponseGetStreamOp;
  // Levels outside 1 to 4 count as none: a configured 9 becomes 0, so Compress = true then changes
  // nothing.
  p->compression = (compression >= 1 && compression <= 4) ? compression : 0;
  p->consoleOutput = output;
  p->consoleConverter = reinterpret_cast<iconv_t>(-1);
  // Either the environment variable or the host setting is enough. The variable can switch the
  // feature on but cannot switch off one the settings enable.
  if (EnvFlag("ZORVO_XSENDFILE") || gHostSettings.XSendFileEnabled) p->flags |= ResponseXSendfile;
  if (EnvFlag("ZORVO_XREWRITE") || gHostSettings.XRewriteEnabled) p->flags |= ResponseXRewrite;
  if (standalone) p->flags |= ResponseConsole;
  if (sendStatus) p->flags |= ResponseSendStatus;
  if (IsNginx(software)) p->flags |= ResponseNginx;

  if (standalone) {
    if (CodePageOpen("", "UTF-16LE", &p->consoleConverter) < 0) {
      p->consoleConverter = reinterpret_cast<iconv_t>(-1);
      LogWrite(LogError, ErrorFailure, "jsresponse", __LINE__, "JavascriptResponseCreate",
               u"Error creating iconv for response buffer", "");
      // No script object exists yet and nothing else is held, so freeing the block is the whole
      // cleanup.
      MemoryFree(ProcessHeap(), 0, p);
      return ErrorFailure;
    }
  } else {
    ResultCode rc = HttpSrvResponseCreate(sendStatus ? 1 : 0, heap, software ? nullptr : protocol, output, &p->writer);
    if (rc < 0) {
      LogWrite(LogError, rc, "jsresponse", __LINE__, "JavascriptResponseCreate",
               u"Error creating HttpSrvResponse ({0})", "#.8x", rc);
      MemoryFree(ProcessHeap(), 0, p);
      return rc;
    }
  }

  JS::RootedObject obj(cx, JS_NewObject(cx, &kResponseClass));
  JS::RootedValue objValue(cx, JS::ObjectOrNullValue(obj));
  // Read-only and permanent, so a script cannot put another object in its place, and the host
  // functions still find this block when the request ends.
  if (!obj || !JS_DefineProperty(cx, global, "Response", objValue, JSPROP_READONLY | JSPROP_PERMANENT)) {
    return Fail(cx, nullptr, p, u"Error creating Response object on Global");
  }
  // Attached only after the property exists. Until then the block belongs to this function, and
  // Fail releases it without an object to detach.
  JsSetPrivate(obj, p);
  if (!InitialValues(cx, obj, p)) return Fail(cx, obj, p, u"Error defining properties for Response object");
  return 0;
}

// Ends the answer after the script: sends what is still held and releases the writer, the buffer
// and the converter. Failures on the way out are logged and the function still returns 0, because
// the script that could be told has finished.
ResultCode JavascriptResponseComplete(JSContext* cx, JS::HandleObject global) {
  JS::RootedValue v(cx);
  bool found = false;
  if (!JS_HasProperty(cx, global, "Response", &found) || !found || !JS_GetProperty(cx, global, "Response", &v)) {
    JS_ClearPendingException(cx);
    LogWrite(LogError, ErrorUnexpected, "jsresponse", __LINE__, __func__,
             u"Unable to retrieve Javascript Response Object from Global", "");
    return ErrorUnexpected;
  }
  if (!v.isObject()) return 0;
  ResponsePrivate* p = BlockOfGlobal(cx, global, false);
  if (!p) return 0;
  if (IsConsole(p)) {
    if (p->consoleBuffer) {
      ResultCode rc = StreamSeek(p->consoleBuffer, 0, StreamSeekBegin);
      if (rc < 0) LogWrite(LogError, rc, "jsresponse", __LINE__, __func__, u"Error flushing data to client - stream seek", "");
      // A failed rewind skips the copy, but the buffer is closed below in either case.
      if (rc >= 0 && (rc = StreamCopy(p->consoleBuffer, p->consoleOutput, StreamCopyAll)) < 0) {
        LogWrite(LogError, rc, "jsresponse", __LINE__, __func__, u"Error flushing data to client - copying to output", "");
      }
      p->flags |= ResponseConsoleSent;
      StreamClose(p->consoleBuffer, 0);
      p->consoleBuffer = nullptr;
    }
    StreamFlush(p->consoleOutput, 0);
  } else if (p->writer && !p->isClone && (p->flags & ResponseCut)) {
    // No status can tell the client any more: the answer must not look
    // complete instead.
    Stream* output = p->writer->baseOutput;
    // Taken when JavascriptResponseError found the head already sent. The base output was read out
    // of the writer first, because DestroyWriter frees the writer before CgiOutputFailed needs the
    // stream.
    ResultCode rc = HttpSrvResponseAbandon(p->writer);
    if (rc < 0) LogWrite(LogError, rc, "jsresponse", __LINE__, __func__, u"Error flushing data to client", "");
    DestroyWriter(p, __func__);
    CgiOutputFailed(output, ErrorFailure, (p->flags & ResponseNginx) != 0);
  } else if (p->writer && !p->isClone) {
    // The normal end of a server response. A clone does not come here: the answer goes on after
    // the nested execution and its owner ends it.
    ResultCode rc = HttpSrvResponseEnd(p->writer);
    if (rc < 0) LogWrite(LogError, rc, "jsresponse", __LINE__, __func__, u"Error flushing data to client", "");
    DestroyWriter(p, __func__);
  }
  if (!p->isClone) {
    // With the writer gone, the Headers and Cookies a script may still hold find none through
    // WriterOf and just keep their values.
    p->writer = nullptr;
    CloseConverter(p);
  }
  return 0;
}

// Releases the writer without ending the answer through it. After JavascriptResponseComplete the
// pointers are null and the call does nothing.
ResultCode JavascriptResponseDestroy(JSContext* cx, JS::HandleObject global) {
  ResponsePrivate* p = BlockOfGlobal(cx, global, false);
  if (p && !p->isClone) DestroyWriter(p, __func__);
  return 0;
}

// Puts the error message in place of the script's output. It has to run before
// JavascriptResponseComplete, which sends what is prepared here and acts on the cut flag.
ResultCode JavascriptResponseError(JSContext* cx, JS::HandleObject global, const char16_t* message) {
  ResponsePrivate* p = BlockOfGlobal(cx, global, true);
  if (!p) return ErrorUnexpected;
  size_t units = message ? std::char_traits<char16_t>::length(message) : 0;
  if (IsConsole(p)) {
    // Partial output that is still held is dropped, so the message stands alone. Once something
    // was sent, the message is added after it instead.
    if (p->consoleBuffer && !(p->flags & ResponseConsoleSent)) MemoryStreamReset(p->consoleBuffer);
    return units ? ConsoleWriteText(p, message, units) : 0;
  }
  if (!p->writer) return ErrorUnexpected;
  // Once the head has gone out, the status can no longer become 500. The flag is left for
  // JavascriptResponseComplete, which then ends the output as a broken answer instead of a
  // finished one.
  if (p->writer->flags & HttpSrvHeadWritten) {
    p->flags |= ResponseCut;
    LogWrite(LogError, ErrorFailure, "jsresponse", __LINE__, __func__,
             u"Response cut: the script failed after part of the answer was sent", "");
    return ErrorFailure;
  }
  // Clearing comes first so that neither the body nor the status prepared by the script mixes with
  // the error page.
  ResultCode rc = HttpSrvResponseClear(p->writer);
  if (rc < 0) {
    LogWrite(LogError, rc, "jsresponse", __LINE__, __func__, u"Error Clearing HttpResponse", "");
    return rc;
  }
  rc = HttpSrvResponseSetHeader(p->writer, "Status", "500 Server Error", 1);
  if (rc < 0) {
    LogWrite(LogError, rc, "jsresponse", __LINE__, __func__, u"Error Setting Status", "");
    return rc;
  }
  // With a null or empty message the client gets the 500 status and no body.
  rc = units ? HttpSrvResponseWriteText(p->writer, message, static_cast<uint32_t>(units * 2)) : 0;
  if (rc < 0) LogWrite(LogError, rc, "jsresponse", __LINE__, __func__, u"Error Writing Exception", "");
  return rc;
}

ResultCode JavascriptResponseWriteStream(JSContext* cx, JS::HandleObject global, Stream* stream) {
  ResponsePrivate* p = BlockOfGlobal(cx, global, false);
  if (!p) return 1;
  // Copies bytes unconverted to the same place script output goes. With no Response or nowhere to
  // write the result is 1, which is not a failure code.
  Stream* target = p->writer ? static_cast<Stream*>(p->writer) : (IsConsole(p) ? ConsoleTarget(p) : nullptr);
  if (!target) return 1;
  return StreamCopy(stream, target, StreamCopyAll);
}

// Gives a nested execution a Response that writes into the outer answer. Its block is a copy of
// the outer one, its methods and setters are made at once in the new global, and Headers and
// Cookies are the outer objects themselves.
ResultCode JavascriptResponseClone(JSContext* cx, JS::HandleObject outerGlobal, JSContext* newCx,
                                   JS::HandleObject newGlobal) {
  JS::RootedValue outer(cx);
  if (!JS_GetProperty(cx, outerGlobal, "Response", &outer) || !outer.isObject()) {
    JS_ClearPendingException(cx);
    LogWrite(LogError, ErrorUnexpected, "jsresponse", __LINE__, __func__,
             u"Error retrieving Response object from previous execution context", "");
    return ErrorUnexpected;
  }
  JS::RootedObject outerObj(cx, &outer.toObject());
  ResponsePrivate* source = BlockOfGlobal(cx, outerGlobal, false);
  if (!source) return ErrorUnexpected;
  JS::RootedValue limit(cx), compress(cx), headers(cx), cookies(cx);
  // Reading Headers and Cookies makes the outer Response build them if it has not yet, so that
  // both executions share one pair of collections.
  if (!JS_GetProperty(cx, outerObj, "Limit", &limit) || !JS_GetProperty(cx, outerObj, "Compress", &compress) ||
      !JS_GetProperty(cx, outerObj, "Headers", &headers) || !JS_GetProperty(cx, outerObj, "Cookies", &cookies)) {
    JS_ClearPendingException(cx);
    return ErrorUnexpected;
  }
  // No zeroing is needed, because the whole block is overwritten by the copy of the source.
  auto* p = static_cast<ResponsePrivate*>(MemoryAlloc(ProcessHeap(), 0, sizeof(ResponsePrivate)));
  if (!p) return ErrorOutOfMemory;
  *p = *source;
  // Must be set before the clone can be used or completed: it is what keeps the nested execution
  // from ending the outer request's writer.
  p->isClone = true;
  JS::RootedObject obj(newCx, JS_NewObject(newCx, &kCloneClass));
  JS::RootedValue objValue(newCx, JS::ObjectOrNullValue(obj));
  if (!obj || !JS_DefineProperty(newCx, newGlobal, "Response", objValue, JSPROP_READONLY | JSPROP_PERMANENT)) {
    // The block is not attached yet, so it is freed by hand. After JsSetPrivate the clone's
    // finalizer frees it, which is why the later error returns do not.
    MemoryFree(ProcessHeap(), 0, p);
    JS_ClearPendingException(newCx);
    return ErrorUnexpected;
  }
  JsSetPrivate(obj, p);
  if (!DefineMembers(newCx, obj, true) || !DefineSetters(newCx, obj)) {
    JS_ClearPendingException(newCx);
    return ErrorUnexpected;
  }
  // Assigning through the setters fills the clone's own slots and hands the shared writer the
  // values it already has. The type tests skip a value that was never an integer or a boolean. The
  // other five properties read as undefined until the nested script assigns them.
  if (limit.isInt32()) AssignThroughSetter(newCx, obj, "Limit", limit);
  if (compress.isBoolean()) AssignThroughSetter(newCx, obj, "Compress", compress);
  // The collections belong to the outer global, so the new one needs wrappers for them.
  // Assignments through a wrapper still run the outer collection's handler.
  if (!JS_WrapValue(newCx, &headers) || !JS_WrapValue(newCx, &cookies) ||
      !JS_DefineProperty(newCx, obj, "Headers", headers, JsPropReadOnlyPermanent) ||
      !JS_DefineProperty(newCx, obj, "Cookies", cookies, JsPropReadOnlyPermanent)) {
    JS_ClearPendingException(newCx);
    return ErrorUnexpected;
  }
  // The results of the two assignments above are not checked, so an exception one of them raised
  // is dropped here before the nested script starts.
  JS_ClearPendingException(newCx);
  return 0;
}

// ---- Headers and Cookies ------------------------------------------------------
//
// The two collections behave like plain objects whose assignments and
// deletions reach the head. Each is a forwarding proxy over a plain target
// (the engine has no class get or set hooks); reserved slots hold the links:
//   Headers: 0 the Response object, 1 the header map (canonical name ->
//            value, made on the first assignment);
//   Cookies: 0 the Response object;
//   a cookie (CookiePropertyObject): 0 the Cookies collection.
// In console mode, and once the response is complete, there is no writer:
// the collections keep their values and touch no header.

namespace {

// The handlers use this variable's address as the tag that marks their proxy family; its value
// plays no part.
const char kCollectionFamily = 0;

const JSClass kHeadersProxyClass = PROXY_CLASS_DEF("ResponseHeaders", JSCLASS_HAS_RESERVED_SLOTS(2));
const JSClass kCookiesProxyClass = PROXY_CLASS_DEF("ResponseCookies", JSCLASS_HAS_RESERVED_SLOTS(2));
// A class of its own is what lets IsCookie tell a cookie from any other object a script assigns.
const JSClass kCookieProxyClass = PROXY_CLASS_DEF("CookiePropertyObject", JSCLASS_HAS_RESERVED_SLOTS(2));

// The writer of the Response object in slot 0, or null (console mode, or
// the response is complete).
HttpSrvResponse* WriterOf(JSObject* collection) {
  const JS::Value& v = js::GetProxyReservedSlot(collection, 0);
  if (!v.isObject()) return nullptr;
  // Looks for the request's class alone. That is enough, because a clone is given the outer
  // collections and slot 0 therefore holds the request's own Response.
  auto* p = static_cast<ResponsePrivate*>(JsGetPrivate(&v.toObject(), &kResponseClass));
  if (!p || IsConsole(p)) return nullptr;
  return p->writer;
}

bool IsCookie(const JS::Value& v) { return v.isObject() && JS::GetClass(&v.toObject()) == &kCookieProxyClass; }

// The property name of id as text.
bool IdText(JSContext* cx, JS::HandleId id, std::u16string* text) {
  // Integer ids are converted too, so a name made of digits works like any other.
  JS::RootedValue v(cx);
  return JS_IdToValue(cx, id, &v) && JsValueToU16(cx, v, text);
}

// The low byte of each unit: names and values reach the head as narrow text.
std::string Narrow(const std::u16string& text) {
  std::string out(text.size(), '\0');
  for (size_t i = 0; i < text.size(); i++) out[i] = static_cast<char>(text[i] & 0xff);
  return out;
}

// The map key: the name's characters from 0x20 to 0x7E, lower-cased.
std::u16string ResponseHeaders_CanonicalName(const std::u16string& name) {
  // Makes lookups independent of case: "Content-Type" and "CONTENT-TYPE" share the key
  // "content-type". The spelling the script used is kept on the proxy's target instead.
  std::u16string key;
  for (char16_t c : name) {
    if (c < 0x20 || c > 0x7e) continue;
    key.push_back((c >= u'A' && c <= u'Z') ? static_cast<char16_t>(c + 32) : c);
  }
  return key;
}

// An RFC 7230 token: the only names that cannot bend the head.
bool IsToken(const std::u16string& name) {
  if (name.empty()) return false;
  for (char16_t c : name) {
    // The range test comes before the cast to char. strchr also finds the string's closing zero,
    // so a zero character has to be excluded separately. "X-Total" passes; "X Total" fails because
    // of the space.
    bool ok = (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9') ||
              (c < 0x80 && std::strchr("!#$%&'*+-.^_`|~", static_cast<char>(c)) && c != 0);
    if (!ok) return false;
  }
  return true;
}

// The behaviour of Response.Headers. An assignment is kept twice: in the map of slot 1 under the
// canonical name, for lookups in any case, and on the target under the name as written, for
// listing. It also goes to the writer, and deletion has to undo all three.
class HeadersHandler : public js::ForwardingProxyHandler {
 public:
  constexpr HeadersHandler() : js::ForwardingProxyHandler(&kCollectionFamily) {}

  bool get(JSContext* cx, JS::HandleObject proxy, JS::HandleValue receiver, JS::HandleId id,
           JS::MutableHandleValue vp) const override {
    // Symbols cannot name headers and have no text form, so they go straight to the target.
    if (id.isSymbol()) return ForwardingProxyHandler::get(cx, proxy, receiver, id, vp);
    std::u16string name;
    if (!IdText(cx, id, &name)) {
      JS_ClearPendingException(cx);
      return JsFail(cx, ErrorUnexpected, u"Error cannot convert property name to string");
    }
    std::u16string key = ResponseHeaders_CanonicalName(name);
    JS::RootedValue map(cx, js::GetProxyReservedSlot(proxy, 1));
    if (map.isObject()) {
      JS::RootedObject m(cx, &map.toObject());
      bool has = false;
      // Asks for own properties only, so that a name like "constructor", inherited by the map from
      // Object.prototype, is not taken for a header.
      if (!JS_AlreadyHasOwnUCProperty(cx, m, key.data(), key.size(), &has)) return false;
      if (has) return JS_GetUCProperty(cx, m, key.data(), key.size(), vp);
    }
    // Not a header: what plain objects have (toString, hasOwnProperty ...).
    return ForwardingProxyHandler::get(cx, proxy, receiver, id, vp);
  }

  bool set(JSContext* cx, JS::HandleObject proxy, JS::HandleId id, JS::HandleValue v, JS::HandleValue receiver,
           JS::ObjectOpResult& result) const override {
    if (id.isSymbol()) return ForwardingProxyHandler::set(cx, proxy, id, v, receiver, result);
    std::u16string name, value;
    if (!IdText(cx, id, &name)) {
      JS_ClearPendingException(cx);
      return JsFail(cx, ErrorUnexpected, u"Error cannot convert property name to string");
    }
    // Checked before anything is stored, so a refused name leaves the map, the target and the
    // writer as they were.
    if (!IsToken(name)) return JsFail(cx, ErrorInvalidArgument, u"Error invalid header name passed");
    if (!JsValueToU16(cx, v, &value)) {
      JS_ClearPendingException(cx);
      return JsFail(cx, ErrorUnexpected, u"Error converting header value to string");
    }
    JS::RootedValue map(cx, js::GetProxyReservedSlot(proxy, 1));
    if (!map.isObject()) {
      JSObject* m = JS_NewPlainObject(cx);
      if (!m) return JsFail(cx, ErrorUnexpected, u"Error could not create internal header object");
      map.setObject(*m);
      // The proxy's slot is what keeps the map alive between calls, as nothing else refers to it.
      js::SetProxyReservedSlot(proxy, 1, map);
    }
    JS::RootedObject m(cx, &map.toObject());
    std::u16string key = ResponseHeaders_CanonicalName(name);
    // Stores the value as assigned, not its text, so a number reads back as a number. Defining
    // instead of assigning makes an own property without running a setter inherited from the
    // prototype.
    if (!JS_DefineUCProperty(cx, m, key.data(), key.size(), v, JSPROP_ENUMERATE)) {
      JS_ClearPendingException(cx);
      return JsFail(cx, ErrorUnexpected, u"Error assigned property to internal object");
    }
    if (HttpSrvResponse* writer = WriterOf(proxy)) {
      // Replaces the header, so assigning the same name twice sends one line with the last value.
      ResultCode rc = HttpSrvResponseSetHeader(writer, Narrow(name).c_str(), Narrow(value).c_str(), 1);
      if (rc < 0) return JsFail(cx, rc, u"Error setting header in response");
    }
    JS::RootedObject target(cx, js::GetProxyTargetObject(proxy));
    if (!JS_DefinePropertyById(cx, target, id, v, JSPROP_ENUMERATE)) return false;
    return result.succeed();
  }

  bool delete_(JSContext* cx, JS::HandleObject proxy, JS::HandleId id, JS::ObjectOpResult& result) const override {
    if (id.isSymbol()) return ForwardingProxyHandler::delete_(cx, proxy, id, result);
    std::u16string name;
    if (!IdText(cx, id, &name)) {
      JS_ClearPendingException(cx);
      return JsFail(cx, ErrorUnexpected, u"Error cannot convert property name to string");
    }
    std::u16string key = ResponseHeaders_CanonicalName(name);
    JS::RootedValue map(cx, js::GetProxyReservedSlot(proxy, 1));
    bool had = false;
    if (map.isObject()) {
      JS::RootedObject m(cx, &map.toObject());
      if (!JS_AlreadyHasOwnUCProperty(cx, m, key.data(), key.size(), &had)) return false;
      JS::ObjectOpResult removed;
      if (had && !JS_DeleteUCProperty(cx, m, key.data(), key.size(), removed)) return false;
    }
    // Only a header that was assigned through this collection is removed from the writer. Deleting
    // any other name succeeds and changes nothing, as on a plain object.
    if (had) {
      if (HttpSrvResponse* writer = WriterOf(proxy)) HttpSrvResponseRemoveHeader(writer, Narrow(name).c_str());
      // The plain copies under every spelling of the name go too.
      JS::RootedObject target(cx, js::GetProxyTargetObject(proxy));
      JS::Rooted<JS::IdVector> ids(cx, JS::IdVector(cx));
      // The ids are gathered before the loop deletes from the same object. After assignments to
      // "X-A" and "x-a" the target holds both spellings, and both go.
      if (!JS_Enumerate(cx, target, &ids)) return false;
      for (size_t i = 0; i < ids.length(); i++) {
        std::u16string other;
        if (!IdText(cx, ids[i], &other)) return false;
        JS::ObjectOpResult removed;
        if (ResponseHeaders_CanonicalName(other) == key && !JS_DeletePropertyById(cx, target, ids[i], removed))
          return false;
      }
    }
    return result.succeed();
  }
};

const HeadersHandler kHeadersHandler;

bool ResponseCookies_WriteHeaders(JSContext* cx, JS::HandleObject cookies);

// Percent-encodes bytes (letters, digits and -._~ stay).
void AppendPercentEncoded(std::string* out, const std::string& bytes) {
  // The bytes are read as unsigned so that the two halves index the digit table from 0 to 15. "a
  // b" becomes a%20b, and 0xE9 becomes %E9.
  static const char hex[] = "0123456789ABCDEF";
  for (unsigned char c : bytes) {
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

// The cookie's attribute as head text; false with nothing to write.
bool AttributeText(JSContext* cx, JS::HandleObject cookie, const char* name, std::string* text, bool* present) {
  *present = false;
  JS::RootedValue v(cx);
  if (!JS_GetProperty(cx, cookie, name, &v)) return false;
  // Null, undefined and false leave the attribute out. True gives the bare name, as in "; Secure",
  // and any other value gives the name with "=value".
  if (v.isNullOrUndefined() || (v.isBoolean() && !v.toBoolean())) return true;
  *present = true;
  text->clear();
  if (v.isBoolean()) return true;
  std::u16string value;
  if (!JsValueToU16(cx, v, &value)) return false;
  *text = "=" + Narrow(value);
  return true;
}

// Rebuilds every Set-Cookie line the collection wrote, in enumeration order.
bool ResponseCookies_WriteHeaders(JSContext* cx, JS::HandleObject cookies) {
  // The whole set is rebuilt after each change, because a changed attribute alters the middle of a
  // line that has already been added. Without a writer the cookies simply keep their values.
  HttpSrvResponse* writer = WriterOf(cookies);
  if (!writer) return true;
  // Takes away just the lines carrying this collection's tag, so they are not sent twice when the
  // loop adds them again.
  HttpSrvResponseRemoveTaggedHeaders(writer, "Set-Cookie");
  // Works on the plain target, so reading the cookies here does not go through the collection's
  // own handler.
  JS::RootedObject target(cx, js::GetProxyTargetObject(cookies));
  JS::Rooted<JS::IdVector> ids(cx, JS::IdVector(cx));
  if (!JS_Enumerate(cx, target, &ids)) {
    JS_ClearPendingException(cx);
    return JsFail(cx, ErrorFailure, u"Error retrieving Cookie properties");
  }
  for (size_t i = 0; i < ids.length(); i++) {
    JS::RootedValue cookieValue(cx);
    if (!JS_GetPropertyById(cx, target, ids[i], &cookieValue)) return false;
    // The target can also hold the Encrypt function, which gets no line.
    if (!IsCookie(cookieValue)) continue;
    JS::RootedObject cookie(cx, &cookieValue.toObject());
    std::u16string name;
    if (!IdText(cx, ids[i], &name)) return false;
    std::string line;
    AppendPercentEncoded(&line, JsUtf16ToUtf8(name.data(), name.size()));
    // The value starts with "js:", its colon percent-encoded, followed by the value's source text
    // in the same encoding. Source text "x y" with its quotes gives js%3A%22x%20y%22.
    line += "=js%3A";
    JS::RootedValue value(cx);
    if (!JS_GetProperty(cx, cookie, "Value", &value)) {
      JS_ClearPendingException(cx);
      return JsFail(cx, ErrorFailure, u"Error retrieving 'Value' property of cookie");
    }
    Stream* memory = nullptr;
    if (MemoryStreamCreate(ProcessHeap(), 256, &memory) < 0) return JsFail(cx, ErrorOutOfMemory, u"Error creating memory stream");
    StreamHolder hold(memory);
    ResultCode rc = JavascriptValueSerialize(SerializeModeSource, "UTF-8", cx, memory, value);
    if (rc < 0) {
      JS_ClearPendingException(cx);
      return JsFail(cx, rc, u"Error serializing cookie 'Value' property");
    }
    MemoryStream* m = MemoryStreamFrom(memory);
    // The bytes are taken from the stream's buffer without rewinding it. An empty stream may have
    // no buffer, hence the empty literal in its place.
    AppendPercentEncoded(&line, std::string(m->size ? reinterpret_cast<const char*>(m->buffer) : "", m->size));
    // Attributes follow in this fixed order, whatever order the script set them in: Path "/app"
    // and Secure true add "; Path=/app; Secure".
    static const char* const kAttributes[] = {"Domain", "Port", "Expires", "Path", "Secure", "HttpOnly", "Version"};
    for (const char* attribute : kAttributes) {
      std::string text;
      bool present = false;
      if (!AttributeText(cx, cookie, attribute, &text, &present)) {
        JS_ClearPendingException(cx);
        return JsFail(cx, ErrorFailure, u"Error retrieving \"{0}\" property on cookie as string", "s", attribute);
      }
      if (present) line += std::string("; ") + attribute + text;
    }
    JS::RootedValue comment(cx);
    if (!JS_GetProperty(cx, cookie, "Comment", &comment)) return false;
    // The same rule for leaving it out as in AttributeText. A comment is free text that
    // CookieHandler does not check on assignment, so unlike the attributes above it is
    // percent-encoded here.
    if (!comment.isNullOrUndefined() && !(comment.isBoolean() && !comment.toBoolean())) {
      line += "; Comment";
      if (!comment.isBoolean()) {
        std::u16string text;
        if (!JsValueToU16(cx, comment, &text)) {
          JS_ClearPendingException(cx);
          return JsFail(cx, ErrorFailure, u"Error writing cookie comment");
        }
        line += "=";
        AppendPercentEncoded(&line, JsUtf16ToUtf8(text.data(), text.size()));
      }
    }
    // The tag is what allows the next rebuild to find and remove this line.
    rc = HttpSrvResponseAddTaggedHeader(writer, "Set-Cookie", line.c_str());
    if (rc < 0) return JsFail(cx, rc, u"Error setting header 'Set-Cookie' with memory stream pointer data");
  }
  return true;
}

// Lets a cookie object stand for its value in script expressions such as comparisons or sums.
bool Cookie_ValueOf(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  if (!args.thisv().isObject()) return JsFail(cx, ErrorFailure, u"Error retrieving Cookie Property object");
  JS::RootedObject self(cx, &args.thisv().toObject());
  return JS_GetProperty(cx, self, "Value", args.rval());
}

// Converts the current Value by the script's own string rules, so a cookie used as text reads like
// its value.
bool Cookie_ToString(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  if (!args.thisv().isObject()) return JsFail(cx, ErrorFailure, u"Error retrieving Cookie Property object");
  JS::RootedObject self(cx, &args.thisv().toObject());
  JS::RootedValue v(cx);
  if (!JS_GetProperty(cx, self, "Value", &v)) return false;
  JSString* s = JS::ToString(cx, v);
  if (!s) return false;
  args.rval().setString(s);
  return true;
}

// Attribute values written to the head as they are must not hold a
// separator or a control character.
bool IsPlainAttribute(const std::u16string& name) {
  // Expires is not in the list because it is turned into date text, nor Comment, because it is
  // percent-encoded when written. The names are matched exactly, in this case.
  return name == u"Domain" || name == u"Port" || name == u"Path" || name == u"Version" || name == u"Secure" ||
         name == u"HttpOnly";
}

bool SafeAttributeText(const std::u16string& text) {
  for (char16_t c : text) {
    if (c < 0x20 || c == 0x7f || c == u';' || c == u',') return false;
  }
  return true;
}

// The methods of a cookie (valueOf, toString) and of the collection
// (Encrypt) are put on the target when first named: a request that sets a
// cookie then makes no function (the first function of a realm is costly).
bool EnsureMethod(JSContext* cx, JS::HandleObject proxy, JS::HandleId id, const char* name, JSNative native,
                  unsigned nargs, unsigned attrs, const char16_t* failure) {
  // True means the lookup may go on, whether or not anything was defined; false means a script
  // error is pending.
  if (!id.isString() || !JS_LinearStringEqualsAscii(id.toLinearString(), name)) return true;
  JS::RootedObject target(cx, js::GetProxyTargetObject(proxy));
  bool has = false;
  if (!JS_AlreadyHasOwnPropertyById(cx, target, id, &has)) return false;
  // A script may have put its own function under this name, and that one stays.
  if (has) return true;
  // Defined on the target and not through the proxy, so the handler's set does not run and no
  // header is rebuilt.
  if (!JS_DefineFunction(cx, target, name, native, nargs, attrs)) {
    JS_ClearPendingException(cx);
    return JsFail(cx, ErrorFailure, failure);
  }
  return true;
}

bool EnsureCookieMethods(JSContext* cx, JS::HandleObject proxy, JS::HandleId id) {
  return EnsureMethod(cx, proxy, id, "valueOf", Cookie_ValueOf, 0, 0, u"Error adding valueOf() to Cookie Property object") &&
         EnsureMethod(cx, proxy, id, "toString", Cookie_ToString, 0, 0, u"Error adding toString() to Cookie Property object");
}

// The behaviour of one cookie object. Its properties live on the plain target; each assignment or
// deletion of a named property ends by rebuilding the lines of the collection in slot 0.
class CookieHandler : public js::ForwardingProxyHandler {
 public:
  constexpr CookieHandler() : js::ForwardingProxyHandler(&kCollectionFamily) {}

  bool get(JSContext* cx, JS::HandleObject proxy, JS::HandleValue receiver, JS::HandleId id,
           JS::MutableHandleValue vp) const override {
    return EnsureCookieMethods(cx, proxy, id) && ForwardingProxyHandler::get(cx, proxy, receiver, id, vp);
  }
  // Overridden along with get so that own-property questions, such as hasOwnProperty, also find
  // the methods that are made on first use.
  bool getOwnPropertyDescriptor(JSContext* cx, JS::HandleObject proxy, JS::HandleId id,
                                JS::MutableHandle<mozilla::Maybe<JS::PropertyDescriptor>> desc) const override {
    return EnsureCookieMethods(cx, proxy, id) && ForwardingProxyHandler::getOwnPropertyDescriptor(cx, proxy, id, desc);
  }

  bool set(JSContext* cx, JS::HandleObject proxy, JS::HandleId id, JS::HandleValue v, JS::HandleValue receiver,
           JS::ObjectOpResult& result) const override {
    if (id.isSymbol()) return ForwardingProxyHandler::set(cx, proxy, id, v, receiver, result);
    std::u16string name;
    if (!IdText(cx, id, &name)) {
      JS_ClearPendingException(cx);
      return JsFail(cx, ErrorUnexpected, u"Error retrieving cookie property name");
    }
    JS::RootedValue stored(cx, v);
    // An Expires of null, undefined or false leaves the attribute out, as
    // for every attribute; anything else becomes our own date text.
    if (name == u"Expires" && !v.isNullOrUndefined() && !(v.isBoolean() && !v.toBoolean())) {
      std::string text;
      int step = 0;
      if (!JavascriptExpiresText(cx, v, &text, &step)) {
        JS_ClearPendingException(cx);
        if (step == 4) return JsFail(cx, ErrorFailure, u"Error setting cookie Expires property");
        // Step 4 has its own message above, so the remaining steps are numbered without a gap for
        // the script: 3 stays 3 and 5 is shown as 4.
        return JsFail(cx, ErrorFailure, u"Error setting cookie Expires property {0}", "d", step == 5 ? 4 : step);
      }
      JSString* s = JsNewStringUtf8(cx, text.data(), static_cast<ptrdiff_t>(text.size()));
      if (!s) return false;
      stored.setString(s);
    } else if (IsPlainAttribute(name) && !v.isNullOrUndefined() && !v.isBoolean()) {
      // Kept as the checked text, so a later conversion cannot differ.
      std::u16string text;
      // Numbers and objects are converted once, here. The stored text is what the line is later
      // built from, so an object whose toString changes cannot get past the check.
      if (!JsValueToU16(cx, v, &text)) {
        JS_ClearPendingException(cx);
        return JsFail(cx, ErrorFailure, u"Error converting cookie property value to String");
      }
      // A semicolon would start another attribute: the path "/a;b" is refused, and the cookie
      // keeps its former value.
      if (!SafeAttributeText(text)) return JsFail(cx, ErrorInvalidArgument, u"Error assigning Cookie Object property value");
      JSString* s = JsNewString(cx, text);
      if (!s) return false;
      stored.setString(s);
    }
    JS::RootedObject target(cx, js::GetProxyTargetObject(proxy));
    // Defines on the target directly. Setting through the proxy would call this same method again.
    if (!JS_DefinePropertyById(cx, target, id, stored, JSPROP_ENUMERATE)) {
      JS_ClearPendingException(cx);
      return JsFail(cx, ErrorFailure, u"Error assigning Cookie Object property value");
    }
    JS::RootedObject cookies(cx, &js::GetProxyReservedSlot(proxy, 0).toObject());
    // Has to follow the definition, since the rebuild reads the attributes back from the cookie.
    if (!ResponseCookies_WriteHeaders(cx, cookies)) return false;
    return result.succeed();
  }

  bool delete_(JSContext* cx, JS::HandleObject proxy, JS::HandleId id, JS::ObjectOpResult& result) const override {
    // Deleting an attribute takes it out of the line at the rebuild, in the same way as assigning
    // null to it.
    if (!ForwardingProxyHandler::delete_(cx, proxy, id, result)) return false;
    JS::RootedObject cookies(cx, &js::GetProxyReservedSlot(proxy, 0).toObject());
    return ResponseCookies_WriteHeaders(cx, cookies);
  }
};

const CookieHandler kCookieHandler;

// Makes a proxy of the given class over a fresh plain object, where the script-visible properties
// are kept. It has no prototype of its own: the lazy setting makes it ask the handler, which
// forwards to the target.
JSObject* NewCollectionProxy(JSContext* cx, const js::BaseProxyHandler* handler, const JSClass* clasp) {
  JS::RootedObject target(cx, JS_NewPlainObject(cx));
  if (!target) return nullptr;
  JS::RootedValue priv(cx, JS::ObjectValue(*target));
  js::ProxyOptions options;
  options.setClass(clasp);
  options.setLazyProto(true);
  return js::NewProxyObject(cx, handler, priv, nullptr, options);
}

// A new cookie of the collection holding value.
JSObject* NewCookie(JSContext* cx, JS::HandleObject cookies, JS::HandleValue value) {
  JS::RootedObject cookie(cx, NewCollectionProxy(cx, &kCookieHandler, &kCookieProxyClass));
  if (!cookie) return nullptr;
  // The link must be in place before a script gets the cookie, because CookieHandler's set and
  // delete read the slot as an object without checking.
  js::SetProxyReservedSlot(cookie, 0, JS::ObjectValue(*cookies));
  JS::RootedObject target(cx, js::GetProxyTargetObject(cookie));
  // Written past the handler, so nothing is rebuilt yet. The collection does not hold the cookie
  // at this point, and the caller rebuilds after adding it.
  if (!JS_DefineProperty(cx, target, "Value", value, JSPROP_ENUMERATE)) return nullptr;
  return cookie;
}

bool Cookies_Encrypt(JSContext* cx, unsigned argc, JS::Value* vp);

bool EnsureEncrypt(JSContext* cx, JS::HandleObject proxy, JS::HandleId id) {
  return EnsureMethod(cx, proxy, id, "Encrypt", Cookies_Encrypt, 3, JsPropReadOnlyPermanent,
                      u"Error defining Response.Cookies.Encrypt property");
}

// The behaviour of Response.Cookies. Assigning a plain value creates a cookie or changes the Value
// of the one already there; assigning a cookie object stores that object. Whatever the road, the
// Set-Cookie lines are rebuilt by the end.
class CookiesHandler : public js::ForwardingProxyHandler {
 public:
  constexpr CookiesHandler() : js::ForwardingProxyHandler(&kCollectionFamily) {}

  bool get(JSContext* cx, JS::HandleObject proxy, JS::HandleValue receiver, JS::HandleId id,
           JS::MutableHandleValue vp) const override {
    return EnsureEncrypt(cx, proxy, id) && ForwardingProxyHandler::get(cx, proxy, receiver, id, vp);
  }
  bool getOwnPropertyDescriptor(JSContext* cx, JS::HandleObject proxy, JS::HandleId id,
                                JS::MutableHandle<mozilla::Maybe<JS::PropertyDescriptor>> desc) const override {
    return EnsureEncrypt(cx, proxy, id) && ForwardingProxyHandler::getOwnPropertyDescriptor(cx, proxy, id, desc);
  }
  bool defineProperty(JSContext* cx, JS::HandleObject proxy, JS::HandleId id, JS::Handle<JS::PropertyDescriptor> desc,
                      JS::ObjectOpResult& result) const override {
    // Encrypt is put in place first, so a script's own definition of that name meets the
    // attributes of the existing property.
    return EnsureEncrypt(cx, proxy, id) && ForwardingProxyHandler::defineProperty(cx, proxy, id, desc, result);
  }

  bool set(JSContext* cx, JS::HandleObject proxy, JS::HandleId id, JS::HandleValue v, JS::HandleValue receiver,
           JS::ObjectOpResult& result) const override {
    if (id.isSymbol()) return ForwardingProxyHandler::set(cx, proxy, id, v, receiver, result);
    std::u16string name;
    if (!IdText(cx, id, &name)) {
      JS_ClearPendingException(cx);
      return JsFail(cx, ErrorFailure, u"Error could not resolve cookie name to string value");
    }
    // Encrypt is the collection's own function, not a cookie.
    if (name == u"Encrypt") {
      if (!EnsureEncrypt(cx, proxy, id)) return false;
      // Forwarded like an ordinary assignment, so the attributes Encrypt was defined with decide
      // the outcome and no cookie of that name is made.
      return ForwardingProxyHandler::set(cx, proxy, id, v, receiver, result);
    }
    JS::RootedObject target(cx, js::GetProxyTargetObject(proxy));
    if (IsCookie(v)) {
      // The object is stored itself, not a copy. After Cookies.b = Cookies.a both names give a
      // line from one object, and changing either changes both.
      if (!JS_DefinePropertyById(cx, target, id, v, JSPROP_ENUMERATE)) return false;
      if (!ResponseCookies_WriteHeaders(cx, proxy)) return false;
      return result.succeed();
    }
    if (name.empty()) return JsFail(cx, ErrorInvalidArgument, u"Error invalid value for cookie name (zero length string)");
    JS::RootedValue existing(cx);
    bool has = false;
    if (!JS_AlreadyHasOwnPropertyById(cx, target, id, &has)) return false;
    // With no earlier entry, existing stays undefined and fails the cookie test below, which leads
    // to a new cookie.
    if (has && !JS_GetPropertyById(cx, target, id, &existing)) return false;
    if (IsCookie(existing)) {
      JS::RootedObject cookie(cx, &existing.toObject());
      // Goes through CookieHandler::set, so attributes such as Path and Expires survive a new
      // value, and the rebuild happens there.
      if (!JS_SetProperty(cx, cookie, "Value", v)) return false;
      return result.succeed();
    }
    JS::RootedObject cookie(cx, NewCookie(cx, proxy, v));
    if (!cookie) {
      // The engine may have raised its own error, such as running out of memory; a second one is
      // added only if it has not.
      if (!JS_IsExceptionPending(cx)) JsFail(cx, ErrorFailure, u"Error creating new object to assign to Response.Cookie");
      return false;
    }
    JS::RootedValue cookieValue(cx, JS::ObjectValue(*cookie));
    if (!JS_DefinePropertyById(cx, target, id, cookieValue, JSPROP_ENUMERATE)) {
      JS_ClearPendingException(cx);
      return JsFail(cx, ErrorFailure, u"Error assigning Cookie Property object to collection");
    }
    if (!ResponseCookies_WriteHeaders(cx, proxy)) return false;
    return result.succeed();
  }

  bool delete_(JSContext* cx, JS::HandleObject proxy, JS::HandleId id, JS::ObjectOpResult& result) const override {
    if (!ForwardingProxyHandler::delete_(cx, proxy, id, result)) return false;
    // The deleted cookie is gone from the target by now, so the rebuild leaves its line out.
    return ResponseCookies_WriteHeaders(cx, proxy);
  }
};

const CookiesHandler kCookiesHandler;

bool ObjectText(JSContext* cx, JS::HandleObject obj, const char* name, std::u16string* text) {
  JS::RootedValue v(cx);
  return JS_GetProperty(cx, obj, name, &v) && JsValueToU16(cx, v, text);
}

// The cookie value of Encrypt: base64 of IV, cipher text and the MAC over
// both. ResultFalse for a record whose cipher or digest is unknown.
ResultCode EncryptCookie(JSContext* cx, JS::HandleValue keys, JS::HandleValue plain, std::string* text) {
  JS::RootedValue recordValue(cx, keys);
  // Accepts one key record or a list of them. An object with a length property counts as a list
  // and its first record is used; any other object is the record itself.
  if (keys.isObject()) {
    JS::RootedObject list(cx, &keys.toObject());
    bool hasLength = false;
    if (!JS_HasProperty(cx, list, "length", &hasLength)) return ErrorFailure;
    if (hasLength && !JS_GetElement(cx, list, 0, &recordValue)) return ErrorFailure;
  }
  if (!recordValue.isObject()) return ErrorInvalidArgument;
  JS::RootedObject record(cx, &recordValue.toObject());
  std::u16string algorithm, hash;
  JS::RootedValue keyValue(cx);
  std::string keyText;
  if (!ObjectText(cx, record, "Algorithm", &algorithm) || !ObjectText(cx, record, "Hash", &hash) ||
      !JS_GetProperty(cx, record, "Key", &keyValue) || !JsValueToBytes(cx, keyValue, &keyText)) {
    return ErrorFailure;
  }
  const CryptoMethod* method = CryptoMethodFind(algorithm.data(), algorithm.size());
  const CryptoHashMethod* mac = CryptoMacHashFind(hash.data(), hash.size());
  if (!method || !mac) {
    // The key text is wiped on this exit as well as after the key has been built below.
    OPENSSL_cleanse(&keyText[0], keyText.size());
    LOG(LogWarning, ErrorInvalidArgument, u"Cookies.Encrypt: unknown cipher {0} or digest {1}", "S;S", algorithm.c_str(),
        hash.c_str());
    return ResultFalse;
  }
  // The key rule of key objects: the text's bytes, at most a key buffer.
  if (keyText.size() > CryptoKeyCapacity) keyText.resize(CryptoKeyCapacity);
  CryptoKeyMaterial key;
  ResultCode rc = CryptoKeyFromBytes(method, reinterpret_cast<const uint8_t*>(keyText.data()), keyText.size(),
                                     keyText.size(), &key);
  // Comes before the result is tested, so the key text is wiped even if no key could be made from
  // it.
  OPENSSL_cleanse(&keyText[0], keyText.size());
  if (rc < 0) return rc;
  // Source text keeps the value's type: the number 5 and the string "5" encrypt to different
  // contents and can be told apart again.
  JS::RootedString source(cx, JS_ValueToSource(cx, plain));
  std::u16string sourceText;
  if (!source || !JsStringToU16(cx, source, &sourceText)) return ErrorFailure;
  std::string data = JsUtf16ToUtf8(sourceText.data(), sourceText.size());
  // One buffer grows into the whole record. It starts as one cipher block of random bytes, which
  // also fill the IV, so encrypting the same value twice gives different text.
  std::string signedPart(method->blockSize, '\0');
  rc = RandomGenerate(&signedPart[0], signedPart.size());
  if (rc < 0) return rc;
  uint8_t iv[CryptoIvCapacity];
  CryptoIvFill(method, reinterpret_cast<const uint8_t*>(signedPart.data()), signedPart.size(), iv);
  std::string cipher;
  rc = CryptoEncrypt(method, &key, iv, CryptoPaddingZeros, reinterpret_cast<const uint8_t*>(data.data()), data.size(),
                     &cipher);
  // The plain text is wiped before the result is looked at, so a failed encryption does not leave
  // it in memory.
  OPENSSL_cleanse(&data[0], data.size());
  if (rc < 0) return rc;
  signedPart += cipher;
  uint8_t tag[CryptoHashCapacity];
  // The MAC is computed after the encryption and covers the IV and the cipher text, so a change to
  // either shows before anything needs decrypting.
  rc = CryptoHmac(mac, key.bytes, key.length, signedPart.data(), signedPart.size(), tag);
  if (rc < 0) return rc;
  signedPart.append(reinterpret_cast<const char*>(tag), mac->size);
  // Base64 makes 4 characters of each started group of 3 bytes. A 16-byte IV, 32 bytes of cipher
  // text and a 32-byte MAC are 80 bytes, which gives (80 + 2) / 3 * 4 = 108 characters.
  text->assign((signedPart.size() + 2) / 3 * 4, '\0');
  size_t capacity = text->size();
  rc = Base64Encode(signedPart.data(), &capacity, signedPart.size(), &(*text)[0]);
  if (rc < 0) return rc;
  text->resize(capacity);
  return 0;
}

// Cookies.Encrypt(name, keys, value): nothing it meets reaches the script;
// a failure leaves the cookie as it was.
bool Cookies_Encrypt(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  args.rval().setUndefined();
  // Called on anything but the collection itself, it returns undefined without raising an error.
  if (!args.thisv().isObject() || JS::GetClass(&args.thisv().toObject()) != &kCookiesProxyClass) return true;
  JS::RootedObject cookies(cx, &args.thisv().toObject());
  std::u16string name;
  std::string text;
  ResultCode rc = JsValueToU16(cx, args.get(0), &name) ? EncryptCookie(cx, args.get(1), args.get(2), &text) : ErrorFailure;
  // ResultFalse is positive, so an unknown cipher or digest neither sets the cookie nor logs a
  // second time; EncryptCookie has logged it.
  if (rc == 0) {
    JS::RootedString s(cx, JS_NewStringCopyN(cx, text.data(), text.size()));
    JS::RootedValue v(cx);
    if (s) v.setString(s);
    // Assigned through the collection, so CookiesHandler::set creates or updates the cookie and
    // rebuilds the lines as for a plain value.
    if (!s || !JS_SetUCProperty(cx, cookies, name.data(), name.size(), v)) rc = ErrorFailure;
  }
  if (rc < 0) LOG(LogWarning, rc, u"Cookies.Encrypt failed; the cookie is unchanged");
  // Whatever exception the conversions, the key lookup or the assignment left is dropped, which
  // makes the call succeed for the script.
  JS_ClearPendingException(cx);
  return true;
}

}  // namespace

namespace {

bool DefineHeaders(JSContext* cx, JS::HandleObject response) {
  JS::RootedObject headers(cx, NewCollectionProxy(cx, &kHeadersHandler, &kHeadersProxyClass));
  if (!headers) return false;
  // Slot 0 leads back to the Response, and through it to the writer. Slot 1 stays empty until the
  // first header is assigned.
  js::SetProxyReservedSlot(headers, 0, JS::ObjectValue(*response));
  JS::RootedValue headersValue(cx, JS::ObjectValue(*headers));
  return JS_DefineProperty(cx, response, "Headers", headersValue, JsPropReadOnlyPermanent);
}

bool DefineCookies(JSContext* cx, JS::HandleObject response) {
  JS::RootedObject cookies(cx, NewCollectionProxy(cx, &kCookiesHandler, &kCookiesProxyClass));
  if (!cookies) return false;
  js::SetProxyReservedSlot(cookies, 0, JS::ObjectValue(*response));
  JS::RootedValue cookiesValue(cx, JS::ObjectValue(*cookies));
  return JS_DefineProperty(cx, response, "Cookies", cookiesValue, JsPropReadOnlyPermanent);
}

bool ResponseResolve(JSContext* cx, JS::HandleObject obj, JS::HandleId id, bool* resolved) {
  *resolved = false;
  // Integer and symbol names cannot be members of a Response, so they are answered at once as not
  // found.
  if (!id.isString()) return true;
  JSLinearString* name = id.toLinearString();
  // The engine calls this hook when a name is not among the object's own properties. The methods
  // and setters are tried first, then the two collections.
  if (!ResolveMember(cx, obj, name, resolved)) {
    JS_ClearPendingException(cx);
    return JsFail(cx, ErrorUnexpected, u"Error defining properties for Response object");
  }
  if (*resolved) return true;
  // The collections need no bit in kMembersSlot: they are defined as permanent, so a script cannot
  // delete them and bring the hook back for the same name.
  if (JS_LinearStringEqualsAscii(name, "Headers")) {
    if (!DefineHeaders(cx, obj)) {
      JS_ClearPendingException(cx);
      return JsFail(cx, ErrorUnexpected, u"Error creating Headers collection on Response object");
    }
    *resolved = true;
  } else if (JS_LinearStringEqualsAscii(name, "Cookies")) {
    if (!DefineCookies(cx, obj)) {
      JS_ClearPendingException(cx);
      return JsFail(cx, ErrorUnexpected, u"Error creating Cookies collection on Response object");
    }
    *resolved = true;
  }
  return true;
}

// The members in their order, defined or not, so that a listing is the
// same as when they were all defined up front; one deleted since is left
// out. The engine drops the names it then finds among the own properties.
bool ResponseEnumerate(JSContext* cx, JS::HandleObject obj, JS::MutableHandleIdVector properties, bool) {
  const JS::Value& bits = JS::GetReservedSlot(obj, kMembersSlot);
  if (!bits.isInt32()) return true;
  uint32_t defined = static_cast<uint32_t>(bits.toInt32());
  JS::RootedId id(cx);
  for (uint32_t i = 0; i < kMemberCount; i++) {
    // The names are a small fixed set. Pinning their atoms keeps them for the life of the runtime,
    // so the collector cannot take one while the list is being built.
    JSString* atom = JS_AtomizeAndPinString(cx, MemberName(i));
    if (!atom) return false;
    id = JS::PropertyKey::NonIntAtom(atom);
    // A set bit with no own property means the script deleted that member, so it is not listed. A
    // clear bit means it was not defined yet, so it is listed and the resolve hook makes it when
    // it is read.
    if (defined & (1u << i)) {
      bool has = false;
      if (!JS_AlreadyHasOwnPropertyById(cx, obj, id, &has)) return false;
      if (!has) continue;
    }
    if (!properties.append(id)) return false;
  }
  return true;
}

}  // namespace
