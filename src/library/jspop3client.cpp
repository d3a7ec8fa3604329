/*
 * Two script classes share one set of native functions, and the class pointer of the object picks
 * the stream factory and the wording of errors. Open turns the endpoint into a stream and marks
 * the private block as holding either a listing or a single message; Send then flushes that stream
 * and clears the cached response, so the Response getters see the new data. Send refuses to run
 * before a successful Open. Credentials and time-outs wait in reserved slots until Open and Send
 * read them, while the stream and the state flags live in the private block. A POP3 listing is
 * parsed into an array during Send itself.
 */
#include "library/jspop3client.h"

#include <js/Array.h>
#include <js/Conversions.h>
#include <js/Object.h>
#include <js/PropertySpec.h>

#include <string>

#include "base/heap.h"
#include "base/streams/mailclientstream.h"
#include "base/timeoutflag.h"
#include "host/jserror.h"
#include "host/jsutil.h"
#include "library/jsnetclient.h"

namespace {

constexpr uint32_t kUsernameSlot = NetSlotCount;
constexpr uint32_t kPasswordSlot = NetSlotCount + 1;
// The first of three consecutive slots: ConnectTimeout is here, ReceiveTimeout at +1 and
// SendTimeout at +2, as the property table counts them.
constexpr uint32_t kTimeoutSlot = NetSlotCount + 2;
// Two credentials and three time-outs make the 5. Both classes reserve exactly this many slots, so
// a further slot needs a higher count.
constexpr uint32_t kSlotCount = NetSlotCount + 5;

// Foreground finalization keeps the finalizer off the collector's helper threads.
const JSClass kPop3Class = {"Pop3Client", JSCLASS_HAS_RESERVED_SLOTS(kSlotCount) | JSCLASS_FOREGROUND_FINALIZE,
                            &NetClientClassOps};
const JSClass kImapClass = {"ImapClient", JSCLASS_HAS_RESERVED_SLOTS(kSlotCount) | JSCLASS_FOREGROUND_FINALIZE,
                            &NetClientClassOps};

// Anything that is not a Pop3Client counts as IMAP, so callers check the object with NetThisBlock
// first.
bool IsPop3(JSObject* obj) { return JS::GetClass(obj) == &kPop3Class; }
const char16_t* Pick(bool pop3, const char16_t* p, const char16_t* i) { return pop3 ? p : i; }

template <const JSClass* Clasp>
bool Construct(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  bool pop3 = Clasp == &kPop3Class;
  JS::RootedObject obj(cx, NetClientNew(cx, args, Clasp,
                                         Pick(pop3, u"Error allocating Pop3Client object", u"Error allocating ImapClient object"),
                                         Pick(pop3, u"Error allocating net private block - pop3",
                                              u"Error allocating net private block - imap")));
  if (!obj) return false;
  // Assigning through the property runs the SetLogin setter, just as a script's own assignment
  // would. A failure there is cleared, so that the script sees the constructor's message instead.
  if (args.length() >= 1 && !JS_SetProperty(cx, obj, "Username", args[0])) {
    JS_ClearPendingException(cx);
    return JsFail(cx, ErrorUnexpected, Pick(pop3, u"Error assigning Username property in Pop3Client constructor",
                                            u"Error assigning Username property in ImapClient constructor"));
  }
  if (args.length() >= 2 && !JS_SetProperty(cx, obj, "Password", args[1])) {
    JS_ClearPendingException(cx);
    return JsFail(cx, ErrorUnexpected, Pick(pop3, u"Error assigning Password property in Pop3Client constructor",
                                            u"Error assigning Password property in ImapClient constructor"));
  }
  args.rval().setObject(*obj);
  return true;
}

// A credential as UTF-8; *given false for undefined or null, which send
// no credentials at all (never the user "undefined").
bool Credential(JSContext* cx, JS::HandleValue value, std::string* text, bool* given) {
  *given = !value.isNullOrUndefined();
  // A missing credential is a success with text left untouched; Client_Open then hands the stream
  // factory a null pointer.
  if (!*given) return true;
  if (JsValueToUtf8(cx, value, text)) return true;
  JS_ClearPendingException(cx);
  return false;
}

// Replaces whatever stream the object held. The old one is closed before the credentials are
// converted, so a failure from there on leaves no earlier stream to go back to.
bool Client_Open(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  NetPrivateBlock* block = NetThisBlock(cx, args);
  if (!block) return false;
  JS::RootedObject obj(cx, &args.thisv().toObject());
  bool pop3 = IsPop3(obj);
  std::u16string method, endpoint;
  if (!NetClientOpenArguments(cx, args,
                              Pick(pop3, u"Error not enough arguments - need at least method and pop3 endpoint",
                                   u"Error not enough arguments - need at least method and imap endpoint"),
                              u"pop3", &method, &endpoint))
    return false;
  std::string url = NetClientEscapeUrl(endpoint);
  // Anything but slashes after the host names one message.
  bool message = false;
  int slashes = 0;
  for (char ch : url) {
    if (slashes >= 3 && ch != '/') message = true;
    if (ch == '/') slashes++;
  }
  NetClientCloseStream(block);
  block->flags &= ~NetFlagSent;
  std::string user, password;
  bool hasUser = false, hasPassword = false;
  JS::RootedValue userValue(cx), passwordValue(cx);
  // The two sources are not mixed: with a third argument both credentials come from the call, so
  // Open(method, url, user) sends no password even when the Password property is set.
  if (args.length() < 3) {
    userValue = JS::GetReservedSlot(obj, kUsernameSlot);
    passwordValue = JS::GetReservedSlot(obj, kPasswordSlot);
  } else {
    userValue = args[2];
    passwordValue = args.get(3);
  }
  if (!Credential(cx, userValue, &user, &hasUser) || !Credential(cx, passwordValue, &password, &hasPassword))
    return JsFail(cx, ErrorInvalidArgument, Pick(pop3, u"Error pop3 end point argument could not be converted to a string",
                                                 u"Error imap end point argument could not be converted to a string"));
  auto create = pop3 ? Pop3ClientStreamCreate : ImapClientStreamCreate;
  // Null means that no credential was given; an empty string still counts as given and is passed
  // on as such.
  ResultCode rc = create(url.c_str(), ProcessHeap(), hasUser ? user.c_str() : nullptr,
                         hasPassword ? password.c_str() : nullptr, &block->stream);
  if (Failed(rc))
    return JsFail(cx, rc, Pick(pop3, u"Error creating pop3 Client Stream", u"Error creating imap Client Stream"));
  block->flags |= NetFlagOpened;
  // Mail and listing exclude each other. Both are cleared first, because the object may have been
  // opened before for the other kind.
  block->flags &= ~(NetFlagMail | NetFlagListing);
  block->flags |= message ? NetFlagMail : NetFlagListing;
  NetClientResetCache(obj);
  args.rval().setUndefined();
  return true;
}

// Performs the exchange for the stream that Open made. It takes no arguments, as nothing can be
// uploaded over these protocols.
bool Client_Send(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  NetPrivateBlock* block = NetThisBlock(cx, args);
  if (!block) return false;
  JS::RootedObject obj(cx, &args.thisv().toObject());
  bool pop3 = IsPop3(obj);
  if (!(block->flags & NetFlagOpened) || !block->stream)
    return JsFail(cx, ErrorFailure, u"Error request has not been opened");
  if (args.length() > 0)
    return JsFail(cx, ErrorFailure, Pick(pop3, u"Error POP3 protocol is read-only, it cannot send data",
                                         u"Error IMAP protocol is read-only, it cannot send data"));
  // The time-outs are read at this moment, so a script may change them between Open and Send. The
  // one function serves both POP3 and IMAP streams.
  Pop3ClientStreamSetTimeouts(NetClientIntProperty(cx, obj, "ConnectTimeout"), block->stream,
                              NetClientIntProperty(cx, obj, "ReceiveTimeout"),
                              NetClientIntProperty(cx, obj, "SendTimeout"));
  ResultCode rc = StreamFlush(block->stream, 0);
  if (Failed(rc)) {
    // When the script's own time has run out, the time-out callback decides the result, and no
    // mail error is raised over it.
    if (TimeoutFlagIsSet()) return ScriptTimeoutCallback(cx);
    return JsFail(cx, rc, Pick(pop3, u"Error communicating with pop3 server", u"Error communicating with imap server"));
  }
  block->flags &= ~NetFlagSourceText;
  block->flags |= NetFlagSent;
  // This has to come before the listing is stored below, since the other order could wipe the new
  // array.
  NetClientResetCache(obj);
  // Only a POP3 listing is parsed here. Messages and IMAP listings are left in the stream for the
  // shared response getters.
  if (pop3 && (block->flags & NetFlagListing)) {
    std::string text;
    if (Failed(NetClientReadWhole(block->stream, &text)))
      return JsFail(cx, ErrorFailure, u"Error creating temporary object for pop3 folder evaluation");
    JS::RootedValue listing(cx);
    if (!Pop3ListingToArray(cx, text, &listing)) return false;
    JS::SetReservedSlot(obj, NetSlotObject, listing);
  }
  args.rval().setUndefined();
  return true;
}

// Serves the header methods and also the getters of Password and Debug, which therefore read as
// undefined: a script cannot read the password back.
bool Client_Nothing(JSContext*, unsigned argc, JS::Value* vp) {
  JS::CallArgsFromVp(argc, vp).rval().setUndefined();
  return true;
}

bool Client_GetAllResponseHeaders(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  if (!NetThisBlock(cx, args)) return false;
  args.rval().setString(JS_GetEmptyString(cx));
  return true;
}

// A constant, since mail has no HTTP status. A failed Send throws, so scripts learn of errors from
// the exception and not from here.
bool Client_GetStatus(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  if (!NetThisBlock(cx, args)) return false;
  args.rval().setInt32(200);
  return true;
}

bool Client_GetStatusText(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  if (!NetThisBlock(cx, args)) return false;
  JSString* str = JS_NewStringCopyZ(cx, "200 OK");
  if (!str) return false;
  args.rval().setString(str);
  return true;
}

template <uint32_t Slot>
bool SetLogin(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  if (!NetThisBlock(cx, args)) return false;
  JS::RootedObject obj(cx, &args.thisv().toObject());
  NetClient_SetLoginProperty(cx, obj);
  // The value is kept unconverted. Open turns it into UTF-8, so a value that cannot be converted
  // fails there and not at the assignment.
  JS::SetReservedSlot(obj, Slot, args.get(0));
  args.rval().setUndefined();
  return true;
}

template <uint32_t Slot>
bool GetSlot(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  if (!NetThisBlock(cx, args)) return false;
  args.rval().set(JS::GetReservedSlot(&args.thisv().toObject(), Slot));
  return true;
}

// Time-outs are only kept: Send reads them.
template <uint32_t Slot>
bool SetSlot(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  if (!NetThisBlock(cx, args)) return false;
  JS::SetReservedSlot(&args.thisv().toObject(), Slot, args.get(0));
  args.rval().setUndefined();
  return true;
}

bool Client_SetDebug(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  NetPrivateBlock* block = NetThisBlock(cx, args);
  if (!block) return false;
  bool pop3 = IsPop3(&args.thisv().toObject());
  // There is no coercion: 1 or "true" is rejected.
  if (!args.get(0).isBoolean()) return JsFail(cx, ErrorInvalidArgument, u"Error setting Debug to a non-boolean value");
  // Debug may be set before Open, so a stream without URL or credentials is made to take the
  // setting. NetFlagOpened is not set here, so this alone does not let Send run.
  if (!block->stream) {
    auto create = pop3 ? Pop3ClientStreamCreate : ImapClientStreamCreate;
    ResultCode rc = create(nullptr, ProcessHeap(), nullptr, nullptr, &block->stream);
    if (Failed(rc))
      return JsFail(cx, rc, Pick(pop3, u"Error creating pop3 client stream", u"Error creating imap client stream"));
  }
  ResultCode rc = pop3 ? Pop3ClientStreamSetDebug(args[0].toBoolean(), block->stream)
                       : ImapClientStreamSetDebug(args[0].toBoolean(), block->stream);
  if (Failed(rc)) return JsFail(cx, rc, Pick(pop3, u"Error setting Debug on pop3 client", u"Error setting Debug on imap client"));
  args.rval().setUndefined();
  return true;
}

// Scripts cannot delete or redefine the properties, and without JSPROP_ENUMERATE a for-in loop
// does not list them.
constexpr unsigned kAttrs = JSPROP_PERMANENT;

const JSPropertySpec kProperties[] = {
    JS_PSGS("Username", GetSlot<kUsernameSlot>, SetLogin<kUsernameSlot>, kAttrs),
    JS_PSGS("Password", Client_Nothing, SetLogin<kPasswordSlot>, kAttrs),
    JS_PSG("ResponseText", NetClient_GetResponseText, kAttrs),
    JS_PSG("ResponseBody", NetClient_GetResponseBody, kAttrs),
    JS_PSG("ResponseXML", NetClient_GetResponseXML, kAttrs),
    JS_PSG("ResponseObject", NetClient_GetResponseObject, kAttrs),
    JS_PSG("Status", Client_GetStatus, kAttrs),
    JS_PSG("StatusText", Client_GetStatusText, kAttrs),
    JS_PSGS("ConnectTimeout", GetSlot<kTimeoutSlot>, SetSlot<kTimeoutSlot>, kAttrs),
    JS_PSGS("ReceiveTimeout", GetSlot<kTimeoutSlot + 1>, SetSlot<kTimeoutSlot + 1>, kAttrs),
    JS_PSGS("SendTimeout", GetSlot<kTimeoutSlot + 2>, SetSlot<kTimeoutSlot + 2>, kAttrs),
    JS_PSGS("Debug", Client_Nothing, Client_SetDebug, kAttrs),
    JS_PS_END,
};

const JSFunctionSpec kMethods[] = {
    JS_FN("Open", Client_Open, 2, 0),
    JS_FN("Send", Client_Send, 0, 0),
    JS_FN("SetRequestHeader", Client_Nothing, 2, 0),
    JS_FN("GetAllResponseHeaders", Client_GetAllResponseHeaders, 0, 0),
    JS_FN("GetResponseHeader", Client_Nothing, 1, 0),
    JS_FN("Close", NetClient_Close, 0, 0),
    JS_FS_END,
};

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
// The newline is missing because callers split on it; the carriage return of a CRLF line end
// counts as space.
bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v'; }

// The first "digits, white space, digits" of line.
bool FindPair(const std::string& line, double* id, double* size) {
  // "1 120\r" gives id 1 and size 120. In "2 messages (320 octets)" neither number is followed by
  // space and another digit, so there is no pair. The outputs are written only on a match.
  for (size_t i = 0; i < line.size(); i++) {
    if (!IsDigit(line[i])) continue;
    size_t j = i;
    // A double cannot wrap on a long run of digits; above 2^53 it only loses precision.
    double a = 0;
    while (j < line.size() && IsDigit(line[j])) a = a * 10 + (line[j++] - '0');
    size_t k = j;
    while (k < line.size() && IsSpace(line[k])) k++;
    if (k > j && k < line.size() && IsDigit(line[k])) {
      double b = 0;
      while (k < line.size() && IsDigit(line[k])) b = b * 10 + (line[k++] - '0');
      *id = a;
      *size = b;
      return true;
    }
    // Starting again inside the run could not succeed where the whole run failed, and skipping it
    // keeps the scan linear.
    i = j;  // the next number starts after this run of digits
  }
  return false;
}

}  // namespace

bool Pop3ListingToArray(JSContext* cx, const std::string& text, JS::MutableHandleValue result) {
  JS::RootedObject array(cx, JS::NewArrayObject(cx, 0));
  if (!array) return false;
  uint32_t count = 0;
  size_t start = 0;
  // The equality lets the text after the last newline be examined even when it is empty. For "1
  // 120\r\n2 300\r\n" the third pass sees an empty line, adds nothing, and moves start past the
  // end.
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    double id = 0, size = 0;
    if (FindPair(text.substr(start, end - start), &id, &size)) {
      JS::RootedObject entry(cx, JS_NewPlainObject(cx));
      JS::RootedValue v(cx);
      if (!entry) return false;
      v.setNumber(id);
      if (!JS_DefineProperty(cx, entry, "id", v, JSPROP_ENUMERATE)) return false;
      v.setNumber(size);
      if (!JS_DefineProperty(cx, entry, "size", v, JSPROP_ENUMERATE)) return false;
      // The count grows only for lines that hold a pair, so skipped lines leave no holes in the
      // array.
      if (!JS_DefineElement(cx, array, count++, entry, JSPROP_ENUMERATE)) return false;
    }
    start = end + 1;
  }
  result.setObject(*array);
  return true;
}

// Both classes are registered with the shared net client code before any script can construct one.
ResultCode JavascriptPop3ClientRegister(JSContext* cx, JS::HandleObject global) {
  NetClientClassRegister(&kPop3Class, false);
  NetClientClassRegister(&kImapClass, false);
  JS::RootedObject pop3(cx, JS_InitClass(cx, global, nullptr, &kPop3Class, Construct<&kPop3Class>, 0, kProperties,
                                         kMethods, nullptr, nullptr));
  JS::RootedObject imap(cx);
  // The second class is tried only if the first succeeded, because the engine should not be called
  // with an exception pending.
  if (pop3) {
    imap = JS_InitClass(cx, global, nullptr, &kImapClass, Construct<&kImapClass>, 0, kProperties, kMethods, nullptr,
                        nullptr);
  }
  if (!pop3 || !imap) {
    // Failure is reported by the result code alone, so no exception may stay behind on the
    // context.
    JS_ClearPendingException(cx);
    return ErrorFailure;
  }
  return ResultOk;
}
