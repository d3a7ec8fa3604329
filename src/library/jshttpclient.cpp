/*
 * Lets scripts make HTTP requests through an object whose state is a NetPrivateBlock, holding one
 * stream and a set of flags. Open points the stream at a URL, Send writes the body and flushes it,
 * and the response members then read from the same stream. Settings such as FollowRedirects may
 * come before Open, because they create the stream on demand and Open reuses it. Send needs an
 * Open first, and a client certificate has to be set between the two. Where an engine conversion
 * or allocation fails, the pending exception is cleared so that JsFail can raise the member's own
 * message.
 */
#include "library/jshttpclient.h"

#include <js/Conversions.h>
#include <js/Object.h>
#include <js/PropertySpec.h>

#include <string>

#include "base/heap.h"
#include "base/log.h"
#include "base/moniker.h"
#include "base/streams/httpclientstream.h"
#include "base/timeoutflag.h"
#include "host/jserror.h"
#include "host/jsutil.h"
#include "host/processrequest.h"
#include "library/jsnetclient.h"
#include "library/jsx509.h"

namespace {

// The finalizer comes from the shared NetClientClassOps and is kept on the main thread by
// JSCLASS_FOREGROUND_FINALIZE, so the block is not torn down on the collector's background thread.
const JSClass kHttpClientClass = {"HttpClient", JSCLASS_HAS_RESERVED_SLOTS(NetSlotCount) | JSCLASS_FOREGROUND_FINALIZE,
                                  &NetClientClassOps};

// The longest method kept (a field of twelve bytes with its terminator).
constexpr size_t kMethodMax = 11;

// Creates a stream with neither URL nor method, so that headers and options can be stored before
// Open. It does not set NetFlagOpened, so Send still refuses a stream that came only from here.
bool EnsureStream(JSContext* cx, NetPrivateBlock* block) {
  if (block->stream) return true;
  ResultCode rc = HttpClientStreamCreate(nullptr, ProcessHeap(), nullptr, &block->stream);
  return Failed(rc) ? JsFail(cx, rc, u"Error creating http client stream") : true;
}

bool HttpClient_Construct(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  JS::RootedObject obj(cx, NetClientNew(cx, args, &kHttpClientClass, u"Error allocating HttpClient object",
                                         u"Error allocating net private block - http"));
  if (!obj) return false;
  args.rval().setObject(*obj);
  return true;
}

// Checks and converts both arguments before it touches the stream, so a call refused for its
// arguments leaves an earlier request as it was.
bool HttpClient_Open(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  NetPrivateBlock* block = NetThisBlock(cx, args);
  if (!block) return false;
  JS::RootedObject obj(cx, &args.thisv().toObject());
  if (args.length() < 2)
    return JsFail(cx, ErrorInvalidArgument, u"Error not enough arguments - need at least method and URL");
  std::u16string method, url;
  if (!JsValueToU16(cx, args[0], &method)) {
    JS_ClearPendingException(cx);
    return JsFail(cx, ErrorInvalidArgument, u"Error Method argument could not be converted to a string");
  }
  // The method must be 1 to 11 ASCII letters in either case: "OPTIONS" passes, while "" and
  // "M-SEARCH" are refused, the latter for its hyphen. The loop can only turn alpha false, so a
  // bad length stays refused whatever the letters are.
  bool alpha = !method.empty() && method.size() <= kMethodMax;
  for (char16_t c : method) alpha = alpha && ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'));
  if (!alpha) return JsFail(cx, ErrorInvalidArgument, u"Error method argument is invalid - must be an alpha string");
  if (!JsValueToU16(cx, args[1], &url)) {
    JS_ClearPendingException(cx);
    return JsFail(cx, ErrorInvalidArgument, u"Error URL argument could not be converted to a string");
  }
  if (url.empty()) return JsFail(cx, ErrorInvalidArgument, u"Error URL argument is invalid");
  std::string target = NetClientEscapeUrl(url);
  // Copying char16_t to char one by one loses nothing here, because the check above let only ASCII
  // letters through. Moved before that check, it would cut wider characters down to a single byte.
  std::string narrowMethod(method.begin(), method.end());
  // An existing stream is pointed at the new target instead of being replaced, so that options set
  // on it earlier stay with the object. Only an object without a stream gets a new one.
  if (block->stream) {
    ResultCode rc = HttpClientStreamOpen(block->stream, narrowMethod.c_str(), target.c_str());
    if (Failed(rc)) return JsFail(cx, rc, u"Error setting Http Client URL");
    // The reused stream now stands for a request not yet sent, which lets SetClientCertificate be
    // called on it again.
    block->flags &= ~NetFlagSent;
  } else {
    ResultCode rc = HttpClientStreamCreate(target.c_str(), ProcessHeap(), narrowMethod.c_str(), &block->stream);
    if (Failed(rc)) return JsFail(cx, rc, u"Error creating Http Client Stream");
  }
  // Set only once the stream has accepted the method and target; Send tests this flag together
  // with the stream pointer.
  block->flags |= NetFlagOpened;
  NetClientResetCache(obj);
  args.rval().setUndefined();
  return true;
}

// For null-terminated text only: the -1 stands in place of both lengths. Script strings go through
// HttpClient_SetRequestHeader, which passes their real sizes.
bool SetHeader(JSContext* cx, Stream* stream, const char16_t* name, const char16_t* value, const char16_t* message) {
  ResultCode rc = HttpClientStreamSetRequestHeaderW(stream, name, -1, value, -1);
  return Failed(rc) ? JsFail(cx, rc, message) : true;
}

// Runs in a fixed order: check the state, choose the Content-Type, write the body, set the
// timeouts, flush, then record the result. Headers and timeouts have to be on the stream before
// the flush, since that is the step that performs the request.
bool HttpClient_Send(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  NetPrivateBlock* block = NetThisBlock(cx, args);
  if (!block) return false;
  JS::RootedObject obj(cx, &args.thisv().toObject());
  // Close leaves the flags: without a stream there is nothing to send on.
  if (!(block->flags & NetFlagOpened) || !block->stream)
    return JsFail(cx, ErrorFailure, u"Error request has not been opened");
  if (!NetClientCheckTarget(cx, obj, block)) return false;
  Stream* stream = block->stream;
  NetBodyKind kind = NetBodyKindOf(cx, args);
  JS::RootedValue body(cx, args.get(0));
  // NetFlagSourceText wins when both flags are set. The same mode goes to NetBodyWrite below, so
  // the announced type and the way the object is written are chosen together.
  int32_t mode = (block->flags & NetFlagSourceText) ? 1 : (block->flags & NetFlagMsgPack) ? 2 : 0;
  if (kind == NetBodyXml) {
    const char16_t* existing = nullptr;
    if (HttpClientStreamGetResponseHeaderW(stream, u"Content-Type", -1, &existing) != ResultOk &&
        !SetHeader(cx, stream, u"Content-Type", u"text/xml", u"Error adding content type")) {
      return false;
    }
  } else if (kind == NetBodyObject) {
    // An object body sets its Content-Type without looking for an existing one, because the type
    // has to match the encoding picked by mode: with neither flag set, mode is 0 and the type is
    // application/json.
    const char16_t* type = mode == 1   ? u"application/x-zorvo-data; charset=UTF-8;"
                           : mode == 2 ? u"application/x-msgpack"
                                       : u"application/json";
    if (!SetHeader(cx, stream, u"Content-Type", type, u"Error adding content type")) return false;
  }
  if (!NetBodyWrite(cx, kind, body, stream, mode)) return false;
  // The three limits are read from properties of the script object at each Send, so a script may
  // change them between requests.
  HttpClientStreamSetTimeouts(stream, NetClientIntProperty(cx, obj, "ConnectTimeout"),
                              NetClientIntProperty(cx, obj, "ReceiveTimeout"),
                              NetClientIntProperty(cx, obj, "SendTimeout"));
  ResultCode rc = StreamFlush(stream, 0);
  if (Failed(rc)) {
    // The time-out is tested before the error code is looked at. A request cut short by the
    // script's time limit must stop the script rather than surface as an ordinary network error.
    if (TimeoutFlagIsSet()) return ScriptTimeoutCallback(cx);
    // Codes whose upper sixteen bits equal those of ErrorCurlBase form one family, with the lower
    // sixteen telling the errors apart. For these the stream can supply a text; any other failure
    // gets the fixed message below.
    if ((static_cast<uint32_t>(rc) & 0xffff0000u) == static_cast<uint32_t>(ErrorCurlBase)) {
      // Starts as an empty string because the result of the lookup is not checked. The text is
      // then passed as an argument to "{0}" rather than as the message itself, so braces inside it
      // are not taken for placeholders.
      const char16_t* text = u"";
      HttpClientStreamGetErrorTextW(rc, stream, &text);
      return JsFail(cx, rc, u"{0}", "S", text);
    }
    return JsFail(cx, rc, u"Error sending http request");
  }
  // Stays null when the answer has no Content-Type, and is handed to NetClientDecideCharset in
  // that state too.
  const char16_t* contentType = nullptr;
  HttpClientStreamGetResponseHeaderW(stream, u"Content-Type", -1, &contentType);
  NetClientDecideCharset(block, contentType, true);
  // Reached only after a successful flush. A failed Send returns earlier and does not set the
  // flag.
  block->flags |= NetFlagSent;
  NetClientResetCache(obj);
  args.rval().setUndefined();
  return true;
}

bool HttpClient_SetRequestHeader(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  NetPrivateBlock* block = NetThisBlock(cx, args);
  if (!block) return false;
  if (args.length() < 2) return JsFail(cx, ErrorInvalidArgument, u"Error header name and value arguments not passed");
  // Headers may be set before Open; the stream made here is the one Open then reuses.
  if (!EnsureStream(cx, block)) return false;
  std::u16string name, value;
  // An empty name is refused along with a failed conversion, and clearing the exception does
  // nothing when none is pending. An empty value is accepted further down.
  if (!JsValueToU16(cx, args[0], &name) || name.empty()) {
    JS_ClearPendingException(cx);
    return JsFail(cx, ErrorInvalidArgument, u"Error Header Name could not be converted to a valid string");
  }
  if (!JsValueToU16(cx, args[1], &value)) {
    JS_ClearPendingException(cx);
    return JsFail(cx, ErrorInvalidArgument, u"Error Header Value could not be converted to a valid string");
  }
  ResultCode rc = HttpClientStreamSetRequestHeaderW(block->stream, name.data(), static_cast<ptrdiff_t>(name.size()),
                                                    value.data(), static_cast<ptrdiff_t>(value.size()));
  if (Failed(rc)) return JsFail(cx, rc, u"Error adding http headers to request");
  args.rval().setUndefined();
  return true;
}

bool HttpClient_GetAllResponseHeaders(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  NetPrivateBlock* block = NetThisBlock(cx, args);
  if (!block) return false;
  if (!block->stream)
    return JsFail(cx, ResultFalse, u"Error getting all http response headers from unsent HttpClient request");
  const char16_t* text = nullptr;
  ResultCode rc = HttpClientStreamGetAllResponseHeadersW(block->stream, &text);
  if (Failed(rc)) return JsFail(cx, rc, u"Error getting all http headers from response");
  // A null text from the stream becomes an empty string, so the script gets a string whenever the
  // call succeeds.
  JSString* str = JsNewString(cx, text ? text : u"");
  if (!str) {
    JS_ClearPendingException(cx);
    return JsFail(cx, ErrorFailure, u"Error creating headers string from c string in HttpClient.GetAllResponseHeaders");
  }
  args.rval().setString(str);
  return true;
}

// Has three outcomes once a stream exists: an error if the lookup fails, undefined if the header
// is absent, and a string otherwise. A header that is present but empty gives "" and not
// undefined.
bool HttpClient_GetResponseHeader(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  NetPrivateBlock* block = NetThisBlock(cx, args);
  if (!block) return false;
  if (args.length() < 1) return JsFail(cx, ErrorInvalidArgument, u"Error no header argument");
  std::u16string name;
  if (!JsValueToU16(cx, args[0], &name)) {
    JS_ClearPendingException(cx);
    return JsFail(cx, ErrorInvalidArgument, u"Error could not convert header argument to string");
  }
  if (!block->stream)
    return JsFail(cx, ResultOk, u"Error getting response header {0} from unsent HttpClient request", "S", name.c_str());
  const char16_t* value = nullptr;
  ResultCode rc = HttpClientStreamGetResponseHeaderW(block->stream, name.data(), static_cast<ptrdiff_t>(name.size()), &value);
  if (Failed(rc)) return JsFail(cx, rc, u"Error getting response header {0} from HttpClient", "S", name.c_str());
  // ResultFalse does not count as a failure for Failed, so the absent header has to be told apart
  // here, before value is used.
  if (rc == ResultFalse || !value) {
    args.rval().setUndefined();
    return true;
  }
  JSString* str = JsNewString(cx, value);
  if (!str) {
    JS_ClearPendingException(cx);
    return JsFail(cx, ErrorOutOfMemory, u"Error allocating response header value");
  }
  args.rval().setString(str);
  return true;
}

// The getter for ClientCertificate, which can be assigned but not read back. It does not look at
// `this`, so reading the property raises no error.
bool HttpClient_GetNull(JSContext*, unsigned argc, JS::Value* vp) {
  JS::CallArgsFromVp(argc, vp).rval().setNull();
  return true;
}

// The getter for members such as Compression and Debug, whose setters pass the value to the stream
// and keep no copy that could be returned.
bool HttpClient_GetUndefined(JSContext*, unsigned argc, JS::Value* vp) {
  JS::CallArgsFromVp(argc, vp).rval().setUndefined();
  return true;
}

// The certificate file named by text, jailed to the application root.
bool CertificatePath(JSContext* cx, const std::u16string& text, Moniker** moniker) {
  Private* p = JavascriptCurrentPrivate(cx);
  if (!p) {
    ResultCode rc = MonikerFileCreateW(ProcessHeap(), text.data(), static_cast<int32_t>(text.size()), moniker);
    return Failed(rc) ? JsFail(cx, rc, u"Error client certificate moniker could not be created") : true;
  }
  // Both are obtained through the host's callbacks and are not destroyed here. Only the moniker
  // returned through the out parameter belongs to the caller, who must destroy it.
  Moniker* root = nullptr;
  Moniker* directory = nullptr;
  ResultCode rc = p->getApplicationRoot ? p->getApplicationRoot(cx, p, &root) : ResultOk;
  if (Failed(rc)) return JsFail(cx, rc, u"Error client certificate moniker could not be created (approot)");
  rc = p->getScriptDirectory ? p->getScriptDirectory(cx, p, &directory) : ResultOk;
  if (Failed(rc)) return JsFail(cx, rc, u"Error client certificate moniker could not be created (script)");
  rc = MonikerJailString(text.data(), static_cast<int32_t>(text.size()), ProcessHeap(), root, directory, moniker);
  return Failed(rc) ? JsFail(cx, rc, u"Error client certificate moniker could not be created") : true;
}

// Takes either a certificate object or the path of a certificate file. It needs a stream, and is
// refused once NetFlagSent is set, because the certificate has to be in place before the
// connection is made.
bool HttpClient_SetClientCertificate(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  NetPrivateBlock* block = NetThisBlock(cx, args);
  if (!block) return false;
  if (!block->stream) return JsFail(cx, ErrorFailure, u"Error cannot set client certificate call open first");
  if (block->flags & NetFlagSent)
    return JsFail(cx, ErrorFailure, u"Error cannot set client certificate request has already been sent");
  JS::RootedValue value(cx, args.get(0));
  // The object form is tried first: converting the value to text at once would turn a certificate
  // object into a string and treat that as a path.
  if (CryptoCertificate* certificate = X509CertificateFromValue(value)) {
    ResultCode rc = certificate->privateKey
                        ? HttpClientStreamSetCertificate(block->stream, certificate->certificate, certificate->privateKey)
                        : HttpClientStreamSetCertificate(block->stream, nullptr, nullptr);
    return Failed(rc) ? JsFail(cx, rc, u"Error could not associate client certificate") : true;
  }
  std::u16string text;
  if (!JsValueToU16(cx, value, &text) || text.empty()) {
    JS_ClearPendingException(cx);
    return JsFail(cx, ErrorInvalidArgument, u"Error invalid certificate file path sent to http client");
  }
  Moniker* moniker = nullptr;
  if (!CertificatePath(cx, text, &moniker)) return false;
  const char16_t* path = nullptr;
  ResultCode rc = MonikerNativePathW(&path, moniker);
  if (Failed(rc)) {
    MonikerDestroy(moniker);
    return JsFail(cx, rc, u"Error client certificate path could not be resolved");
  }
  // The moniker is destroyed only after this call, because path was obtained from it and may point
  // into it. The failure branch above destroys it as well, so neither way out leaks it.
  rc = HttpClientStreamSetCertificateFile(block->stream, path);
  MonikerDestroy(moniker);
  return Failed(rc) ? JsFail(cx, rc, u"Error client certificate could not be applied") : true;
}

bool HttpClient_GetServerCertificate(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  NetPrivateBlock* block = NetThisBlock(cx, args);
  if (!block) return false;
  if (!block->stream) return JsFail(cx, ErrorFailure, u"Error cannot get server certificate call send first");
  // The block holds a plain Stream pointer, so the kind is checked before a function meant for
  // HTTP streams alone is called on it.
  if (!HttpClientStreamIs(block->stream)) return JsFail(cx, ErrorInvalidArgument, u"Error retrieving server certificate");
  X509* certificate = HttpClientStreamGetServerCertificate(block->stream);
  // Having no certificate is an ordinary answer and gives null, not an error.
  if (!certificate) {
    args.rval().setNull();
    return true;
  }
  JS::RootedObject result(cx);
  ResultCode rc = X509CertificateCreate(cx, certificate, &result);
  if (Failed(rc)) {
    JS_ClearPendingException(cx);
    return JsFail(cx, rc, u"Error creating server certificate object");
  }
  args.rval().setObject(*result);
  return true;
}

// Every value has a truth value; the message stays for a setter called
// without one.
bool BooleanArgument(JSContext* cx, const JS::CallArgs& args, bool* value, const char16_t* message) {
  // Only a missing argument fails. The conversion follows JavaScript truth, so the string "false"
  // counts as true, while 0, "" and null count as false.
  if (args.length() == 0) return JsFail(cx, ErrorInvalidArgument, message);
  *value = JS::ToBoolean(args[0]);
  return true;
}

bool HttpClient_GetFollowRedirects(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  NetPrivateBlock* block = NetThisBlock(cx, args);
  // Reading the option also creates the stream, so the value comes from the stream even before
  // Open.
  if (!block || !EnsureStream(cx, block)) return false;
  if (!HttpClientStreamIs(block->stream)) return JsFail(cx, ErrorInvalidArgument, u"Error getting followredirects value");
  args.rval().setBoolean(HttpClientStreamGetFollowLocation(block->stream));
  return true;
}

bool HttpClient_SetFollowRedirects(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  NetPrivateBlock* block = NetThisBlock(cx, args);
  if (!block) return false;
  bool on = false;
  // The argument is checked before the stream is made, so a refused call does not create one as a
  // side effect.
  if (!BooleanArgument(cx, args, &on, u"Error setting FollowRedirects to a non-boolean value")) return false;
  if (!EnsureStream(cx, block)) return false;
  ResultCode rc = HttpClientStreamSetFollowLocation(on, block->stream);
  return Failed(rc) ? JsFail(cx, rc, u"Error setting followredirects on httpclient") : true;
}

bool HttpClient_SetCompression(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  NetPrivateBlock* block = NetThisBlock(cx, args);
  if (!block) return false;
  bool on = false;
  if (!BooleanArgument(cx, args, &on, u"Error setting Compression to a non-boolean value")) return false;
  if (!EnsureStream(cx, block)) return false;
  ResultCode rc = HttpClientStreamSetCompression(on, block->stream);
  return Failed(rc) ? JsFail(cx, ErrorInvalidArgument, u"Error setting Compression on httpclient") : true;
}

bool HttpClient_SetDebug(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  NetPrivateBlock* block = NetThisBlock(cx, args);
  if (!block) return false;
  bool on = false;
  if (!BooleanArgument(cx, args, &on, u"Error setting Debug to a non-boolean value")) return false;
  if (!EnsureStream(cx, block)) return false;
  ResultCode rc = HttpClientStreamSetDebug(on, block->stream);
  return Failed(rc) ? JsFail(cx, rc, u"Error setting Debug on httpclient") : true;
}

bool HttpClient_GetStatus(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  NetPrivateBlock* block = NetThisBlock(cx, args);
  if (!block) return false;
  // Unlike FollowRedirects, a status cannot exist before a request, so this getter raises an error
  // instead of creating a stream.
  if (!block->stream)
    return JsFail(cx, ErrorFailure, u"Error retrieving http status code from unsent HttpClient request");
  if (!HttpClientStreamIs(block->stream)) return JsFail(cx, ErrorInvalidArgument, u"Error retrieving http status code");
  args.rval().setInt32(HttpClientStreamGetStatus(block->stream));
  return true;
}

// Permanent properties cannot be deleted or redefined by a script, so the accessors stay bound to
// the functions in the table.
constexpr unsigned kAttrs = JSPROP_PERMANENT;

// The NetClient_ accessors come from the shared client code and work on the same block as the ones
// defined here. JS_PS_END has to stay last, since the engine reads entries until it meets it.
const JSPropertySpec kProperties[] = {
    JS_PSGS("ClientCertificate", HttpClient_GetNull, HttpClient_SetClientCertificate, kAttrs),
    JS_PSG("ResponseText", NetClient_GetResponseText, kAttrs),
    JS_PSG("ResponseBody", NetClient_GetResponseBody, kAttrs),
    JS_PSG("ResponseXML", NetClient_GetResponseXML, kAttrs),
    JS_PSG("ResponseObject", NetClient_GetResponseObject, kAttrs),
    JS_PSGS("ResponseStream", NetClient_GetResponseStream, NetClient_SetResponseStream, kAttrs),
    JS_PSGS("FollowRedirects", HttpClient_GetFollowRedirects, HttpClient_SetFollowRedirects, kAttrs),
    JS_PSG("Status", HttpClient_GetStatus, kAttrs),
    JS_PSG("StatusText", HttpClient_GetUndefined, kAttrs),
    JS_PSGS("Compression", HttpClient_GetUndefined, HttpClient_SetCompression, kAttrs),
    JS_PSGS("Debug", HttpClient_GetUndefined, HttpClient_SetDebug, kAttrs),
    JS_PSG("ServerCertificate", HttpClient_GetServerCertificate, kAttrs),
    JS_PS_END,
};

// The numbers are the functions' reported length and are not enforced by the engine. That is why
// Open, SetRequestHeader and GetResponseHeader test args.length() themselves.
const JSFunctionSpec kMethods[] = {
    JS_FN("Open", HttpClient_Open, 2, 0),
    JS_FN("Send", HttpClient_Send, 1, 0),
    JS_FN("SetRequestHeader", HttpClient_SetRequestHeader, 2, 0),
    JS_FN("GetAllResponseHeaders", HttpClient_GetAllResponseHeaders, 0, 0),
    JS_FN("GetResponseHeader", HttpClient_GetResponseHeader, 1, 0),
    JS_FN("Close", NetClient_Close, 0, 0),
    JS_FS_END,
};

}  // namespace

ResultCode JavascriptHttpClientRegister(JSContext* cx, JS::HandleObject global) {
  // The class is made known to the shared client code before the constructor is defined, so no
  // instance can exist ahead of that.
  NetClientClassRegister(&kHttpClientClass, true);
  JS::RootedObject proto(
      cx, JS_InitClass(cx, global, nullptr, &kHttpClientClass, HttpClient_Construct, 0, kProperties, kMethods, nullptr,
                       nullptr));
  // The caller learns of the failure from the code alone, so no exception may be left pending on
  // the context.
  if (!proto) {
    JS_ClearPendingException(cx);
    return ErrorFailure;
  }
  return ResultOk;
}
