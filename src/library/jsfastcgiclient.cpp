/*
 * Runs one FastCGI request at a time for a script object, with its state in the object's
 * NetPrivateBlock. Open replaces the stream, SetRequestHeader adds parameters to it, and Send
 * writes the body, flushes the stream and works out the charset of the answer. Status, StatusText
 * and GetResponseHeader then read the answer's head from the same stream, while the body members
 * come from the shared NetClient getters. The calls have to come in that order, because headers
 * and Send need the stream that Open makes. The time-outs live in reserved slots of the object, so
 * they can be set before a stream exists and outlast a new Open.
 */
#include "library/jsfastcgiclient.h"

#include <js/Conversions.h>
#include <js/Object.h>
#include <js/PropertySpec.h>
#include <strings.h>

#include <string>

#include "base/heap.h"
#include "base/timeoutflag.h"
#include "host/cgi/fastcgiclientstream.h"
#include "host/jserror.h"
#include "host/jsutil.h"
#include "library/jsnetclient.h"

namespace {

// The three extra slots hold the time-outs, so the 3 has to cover the highest number given to the
// time-out templates, which is 2. Foreground finalizing keeps the release of the private block on
// the script's own thread.
const JSClass kFastCGIClientClass = {"FastCGIClient",
                                     JSCLASS_HAS_RESERVED_SLOTS(NetSlotCount + 3) | JSCLASS_FOREGROUND_FINALIZE,
                                     &NetClientClassOps};

// The values given to ConnectTimeout, ReceiveTimeout and SendTimeout, as
// given, after the shared slots.
constexpr uint32_t kTimeoutSlot = NetSlotCount;

bool FastCGIClient_Construct(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  JS::RootedObject obj(cx, NetClientNew(cx, args, &kFastCGIClientClass, u"Error allocating FastCGIClient object",
                                         u"Error allocating net private block - fastcgi"));
  if (!obj) return false;
  args.rval().setObject(*obj);
  return true;
}

bool FastCGIClient_Open(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  NetPrivateBlock* block = NetThisBlock(cx, args);
  if (!block) return false;
  JS::RootedObject obj(cx, &args.thisv().toObject());
  std::u16string method, endpoint;
  // The arguments are read before the old stream is touched, so a call with bad arguments leaves
  // the earlier request as it was.
  if (!NetClientOpenArguments(cx, args, u"Error not enough arguments - need at least method and fastcgi endpoint",
                              u"fastcgi", &method, &endpoint))
    return false;
  std::string target = NetClientEscapeUrl(endpoint);
  // The old stream has to be closed first, because the create call below overwrites block->stream
  // and the old pointer would be lost.
  NetClientCloseStream(block);
  block->flags &= ~NetFlagSent;
  ResultCode rc = FastCGIStreamCreate(ProcessHeap(), target.c_str(), &block->stream);
  if (Failed(rc)) return JsFail(cx, rc, u"Error creating FastCGI Client Stream");
  // Here -1 stands for a NUL-ended literal, while the method is passed with its own length.
  rc = FastCGIStreamSetParamW(block->stream, u"REQUEST_METHOD", -1, method.data(),
                              static_cast<ptrdiff_t>(method.size()));
  if (Failed(rc)) return JsFail(cx, rc, u"Error adding REQUEST_METHOD to FastCGI Client Stream");
  // Set once the stream exists and has its method, since Send takes this flag as leave to go on.
  block->flags |= NetFlagOpened;
  // Values kept from the previous answer must not be handed out for the new request.
  NetClientResetCache(obj);
  args.rval().setUndefined();
  return true;
}

void SetTimeouts(JSContext* cx, JS::HandleObject obj, NetPrivateBlock* block) {
  // Without a stream there is nothing to set yet. The values stay in their slots, and Send calls
  // this again before it flushes.
  if (!block->stream) return;
  // Zero and negative values become 0. A plain cast would turn -5 into 4294967291, a wait of some
  // 49 days if taken as milliseconds.
  auto ms = [](int32_t v) { return v > 0 ? static_cast<uint32_t>(v) : 0u; };
  FastCGIStreamSetTimeouts(ms(NetClientIntProperty(cx, obj, "ConnectTimeout")),
                           ms(NetClientIntProperty(cx, obj, "ReceiveTimeout")),
                           ms(NetClientIntProperty(cx, obj, "SendTimeout")), block->stream);
}

bool FastCGIClient_Send(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  NetPrivateBlock* block = NetThisBlock(cx, args);
  if (!block) return false;
  JS::RootedObject obj(cx, &args.thisv().toObject());
  // Both are tested because the flag can still be set from an earlier Open when a later one closed
  // the old stream and failed to create its successor.
  if (!(block->flags & NetFlagOpened) || !block->stream)
    return JsFail(cx, ErrorFailure, u"Error request has not been opened");
  Stream* stream = block->stream;
  NetBodyKind kind = NetBodyKindOf(cx, args);
  JS::RootedValue body(cx, args.get(0));
  // Mode 1 is chosen by a script that set the x-zorvo-data content type through SetRequestHeader.
  // It decides both the default type below and how NetBodyWrite writes the body.
  int32_t mode = (block->flags & NetFlagSourceText) ? 1 : 0;
  // A content type given by the script wins; a default is added just for XML and object bodies. It
  // has to go in before the body, since FastCGI sends the parameters ahead of the input.
  if ((kind == NetBodyXml || kind == NetBodyObject) && FastCGIStreamHasContentType(stream) == ResultFalse) {
    const char16_t* type = kind == NetBodyXml ? u"text/xml"
                           : mode == 1        ? u"application/x-zorvo-data; charset=UTF-8;"
                                              : u"application/json";
    ResultCode rc = FastCGIStreamSetParamW(stream, u"CONTENT_TYPE", -1, type, -1);
    if (Failed(rc)) return JsFail(cx, rc, u"Error adding content type");
  }
  if (!NetBodyWrite(cx, kind, body, stream, mode)) return false;
  // Applied before the flush so that the exchange runs with the values now on the object,
  // including those set before Open.
  SetTimeouts(cx, obj, block);
  ResultCode rc = StreamFlush(stream, 0);
  if (Failed(rc)) {
    // When the script's own time ran out during the exchange, that is what gets reported, not a
    // communication error.
    if (TimeoutFlagIsSet()) return ScriptTimeoutCallback(cx);
    return JsFail(cx, rc, u"Error communicating with remote fastcgi server");
  }
  // Stays null when the answer has no such header; the result of the call is not needed for that.
  const char16_t* contentType = nullptr;
  FastCGIStreamGetResponseHeaderW(stream, u"Content-Type", -1, &contentType);
  // zorvo's own eval mode answers in MessagePack, so it is read as such.
  NetClientDecideCharset(block, contentType, true);
  block->flags |= NetFlagSent;
  NetClientResetCache(obj);
  args.rval().setUndefined();
  return true;
}

bool FastCGIClient_SetRequestHeader(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  NetPrivateBlock* block = NetThisBlock(cx, args);
  if (!block) return false;
  if (args.length() < 2) return JsFail(cx, ErrorInvalidArgument, u"Error header name and value arguments not passed");
  std::u16string name, value;
  if (!JsValueToU16(cx, args[0], &name) || name.empty()) {
    JS_ClearPendingException(cx);
    return JsFail(cx, ErrorInvalidArgument, u"Error Header Name could not be converted to a valid string");
  }
  if (!JsValueToU16(cx, args[1], &value) || value.empty()) {
    JS_ClearPendingException(cx);
    return JsFail(cx, ErrorInvalidArgument, u"Error Header Value could not be converted to a valid string");
  }
  // 24 is the length of "application/x-zorvo-data". Comparing just that many characters lets a
  // suffix such as "; charset=UTF-8" follow. The header name has to match exactly, while the value
  // is compared without regard to case.
  if (name == u"CONTENT_TYPE" && value.size() >= 24) {
    std::string head(value.begin(), value.begin() + 24);
    if (strcasecmp(head.c_str(), "application/x-zorvo-data") == 0) block->flags |= NetFlagSourceText;
  }
  // Before Open there is no stream to hold the parameter, so the call fails with ErrorUnexpected.
  ResultCode rc = block->stream ? FastCGIStreamSetParamW(block->stream, name.data(), static_cast<ptrdiff_t>(name.size()),
                                                         value.data(), static_cast<ptrdiff_t>(value.size()))
                                : ErrorUnexpected;
  if (Failed(rc)) return JsFail(cx, rc, u"Error adding http headers to request");
  args.rval().setUndefined();
  return true;
}

bool FastCGIClient_GetAllResponseHeaders(JSContext*, unsigned argc, JS::Value* vp) {
  JS::CallArgsFromVp(argc, vp).rval().setUndefined();
  return true;
}

bool FastCGIClient_GetResponseHeader(JSContext* cx, unsigned argc, JS::Value* vp) {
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
    return JsFail(cx, ResultOk, u"Error getting response header {0} from unsent FastCGIClient request", "S",
                  name.c_str());
  const char16_t* value = nullptr;
  ResultCode rc = FastCGIStreamGetResponseHeaderW(block->stream, name.data(), static_cast<ptrdiff_t>(name.size()), &value);
  if (Failed(rc)) {
    if (TimeoutFlagIsSet()) return ScriptTimeoutCallback(cx);
    return JsFail(cx, rc, u"Error getting response header {0} from FastCGIClient", "S", name.c_str());
  }
  // ResultFalse is a success code, so the Failed test above lets it through. A header that is
  // absent reads as undefined and raises nothing.
  if (rc == ResultFalse || !value) {
    args.rval().setUndefined();
    return true;
  }
  JSString* str = JsNewString(cx, value);
  if (!str) return false;
  args.rval().setString(str);
  return true;
}

// The "Status" header of the answer (null when absent) and whether its head
// ended; false with a script error raised.
bool StatusHeader(JSContext* cx, NetPrivateBlock* block, const char16_t** value, bool* headEnded, int32_t* status) {
  if (!block->stream) return JsFail(cx, ErrorUnexpected, u"Error fastcgi object has not been sent");
  ResultCode rc = FastCGIStreamGetStatus(block->stream, status, headEnded);
  // Read just when the status call succeeded, so one block below can deal with a failure of
  // either.
  if (Succeeded(rc)) rc = FastCGIStreamGetResponseHeaderW(block->stream, u"Status", -1, value);
  if (Failed(rc)) {
    if (TimeoutFlagIsSet()) return ScriptTimeoutCallback(cx);
    return JsFail(cx, rc, u"Error retrieving fastcgi response status");
  }
  return true;
}

bool FastCGIClient_GetStatus(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  NetPrivateBlock* block = NetThisBlock(cx, args);
  if (!block) return false;
  const char16_t* value = nullptr;
  bool headEnded = false;
  int32_t status = 0;
  if (!StatusHeader(cx, block, &value, &headEnded, &status)) return false;
  // An answer that never finished its head is no success.
  if (!headEnded) {
    args.rval().setInt32(500);
    return true;
  }
  // FastCGI applications may leave out the Status header, and a finished head without one means
  // 200.
  if (!value) {
    args.rval().setInt32(200);
    return true;
  }
  int32_t number = 0;
  size_t i = 0;
  // Reads the digits up to the first blank, so "404 Not Found" gives 404. Any other character, or
  // a tenth one, gives undefined; nine digits make at most 999999999, which fits in int32_t.
  for (; value[i] && value[i] != ' ' && value[i] != '\t'; i++) {
    if (value[i] < '0' || value[i] > '9' || i >= 9) {
      args.rval().setUndefined();
      return true;
    }
    number = number * 10 + (value[i] - '0');
  }
  // An empty header, or one that starts with a blank, has no number to give.
  if (i == 0) {
    args.rval().setUndefined();
  } else {
    args.rval().setInt32(number);
  }
  return true;
}

bool FastCGIClient_GetStatusText(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  NetPrivateBlock* block = NetThisBlock(cx, args);
  if (!block) return false;
  const char16_t* value = nullptr;
  bool headEnded = false;
  int32_t status = 0;
  if (!StatusHeader(cx, block, &value, &headEnded, &status)) return false;
  // The header is returned whole with its number, as in "404 Not Found", and the two fixed texts
  // have the same form.
  const char16_t* text = !headEnded ? u"500 Server Error" : value ? value : u"200 OK";
  JSString* str = JsNewString(cx, text);
  if (!str) return false;
  args.rval().setString(str);
  return true;
}

// The time-out properties keep their value as given; a change reaches an
// existing stream at once.
template <int Which>
bool FastCGIClient_SetTimeout(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  NetPrivateBlock* block = NetThisBlock(cx, args);
  if (!block) return false;
  JS::RootedObject obj(cx, &args.thisv().toObject());
  int32_t value = 0;
  // The conversion is a check and its number is not used. Undefined passes it, while a value that
  // cannot become a number raises the error before the slot is changed.
  if (!JS::ToInt32(cx, args.get(0), &value)) {
    JS_ClearPendingException(cx);
    return JsFail(cx, ErrorInvalidArgument, u"Error converting timeout value to integer");
  }
  // Stores the value unconverted, so a script that sets "250" reads back the string "250". It has
  // to be stored before SetTimeouts, which reads the properties back from the object.
  JS::SetReservedSlot(obj, kTimeoutSlot + Which, args.get(0));
  SetTimeouts(cx, obj, block);
  args.rval().setUndefined();
  return true;
}

template <int Which>
bool FastCGIClient_GetTimeout(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  if (!NetThisBlock(cx, args)) return false;
  args.rval().set(JS::GetReservedSlot(&args.thisv().toObject(), kTimeoutSlot + Which));
  return true;
}

// The properties cannot be deleted or redefined. Without the enumerate flag they do not show up in
// a for-in loop.
constexpr unsigned kAttrs = JSPROP_PERMANENT;

// The template number picks the slot, so the getter and setter of one property must use the same
// one. SetTimeouts looks these properties up by name, so a renamed time-out has to be renamed
// there too.
const JSPropertySpec kProperties[] = {
    JS_PSG("ResponseText", NetClient_GetResponseText, kAttrs),
    JS_PSG("ResponseBody", NetClient_GetResponseBody, kAttrs),
    JS_PSG("ResponseXML", NetClient_GetResponseXML, kAttrs),
    JS_PSG("ResponseObject", NetClient_GetResponseObject, kAttrs),
    JS_PSGS("ResponseStream", NetClient_GetResponseStream, NetClient_SetResponseStream, kAttrs),
    JS_PSG("Status", FastCGIClient_GetStatus, kAttrs),
    JS_PSG("StatusText", FastCGIClient_GetStatusText, kAttrs),
    JS_PSGS("ConnectTimeout", FastCGIClient_GetTimeout<0>, FastCGIClient_SetTimeout<0>, kAttrs),
    JS_PSGS("ReceiveTimeout", FastCGIClient_GetTimeout<1>, FastCGIClient_SetTimeout<1>, kAttrs),
    JS_PSGS("SendTimeout", FastCGIClient_GetTimeout<2>, FastCGIClient_SetTimeout<2>, kAttrs),
    JS_PS_END,
};

const JSFunctionSpec kMethods[] = {
    JS_FN("Open", FastCGIClient_Open, 2, 0),
    JS_FN("Send", FastCGIClient_Send, 1, 0),
    JS_FN("SetRequestHeader", FastCGIClient_SetRequestHeader, 2, 0),
    JS_FN("GetAllResponseHeaders", FastCGIClient_GetAllResponseHeaders, 0, 0),
    JS_FN("GetResponseHeader", FastCGIClient_GetResponseHeader, 1, 0),
    JS_FN("Close", NetClient_Close, 0, 0),
    JS_FS_END,
};

}  // namespace

ResultCode JavascriptFastCGIClientRegister(JSContext* cx, JS::HandleObject global) {
  NetClientClassRegister(&kFastCGIClientClass, false);
  JS::RootedObject proto(cx, JS_InitClass(cx, global, nullptr, &kFastCGIClientClass, FastCGIClient_Construct, 0,
                                          kProperties, kMethods, nullptr, nullptr));
  if (!proto) {
    // Failure is told by the result code alone, so no exception may stay pending.
    JS_ClearPendingException(cx);
    return ErrorFailure;
  }
  return ResultOk;
}
