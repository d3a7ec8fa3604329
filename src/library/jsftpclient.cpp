/*
 * Gives scripts two classes, one for FTP and one for SFTP, that share all their native methods and
 * differ only in a table of stream functions and in the words of their messages. A call goes from
 * GetCall, which finds the object's table and block, through Prepare, which turns the path into an
 * escaped URL and points the block's stream at it, to the one stream operation the method stands
 * for. Login values and time-outs live in reserved slots, and a stream is made from them on first
 * need and reused by later calls. Directory downloads end in a parser that turns the listing text
 * into an array of entry objects.
 */
#include "library/jsftpclient.h"

#include <js/Array.h>
#include <js/Conversions.h>
#include <js/Object.h>
#include <js/PropertySpec.h>

#include <cmath>
#include <string>
#include <vector>

#include "base/heap.h"
#include "base/streams/filetransferstream.h"
#include "base/timeoutflag.h"
#include "host/jserror.h"
#include "host/jsstream.h"
#include "host/jsutil.h"
#include "host/jsxml.h"
#include "library/jsnetclient.h"

namespace {

// Slots after the shared ones: the login properties and the time-outs as
// given.
constexpr uint32_t kHostSlot = NetSlotCount;
constexpr uint32_t kUsernameSlot = NetSlotCount + 1;
constexpr uint32_t kPasswordSlot = NetSlotCount + 2;
// First of three slots in a row: +0 holds ConnectTimeout, +1 ReceiveTimeout and +2 SendTimeout.
// With the three login slots that makes the six that kSlotCount adds, so a new slot has to raise
// that number too.
constexpr uint32_t kTimeoutSlot = NetSlotCount + 3;
constexpr uint32_t kSlotCount = NetSlotCount + 6;

// The address of this structure is the identity of the class: GetCall compares an object's class
// with it and Construct takes it as its template argument. Foreground finalizing keeps the
// clean-up of an object on the main thread.
const JSClass kFtpClass = {"FtpClient", JSCLASS_HAS_RESERVED_SLOTS(kSlotCount) | JSCLASS_FOREGROUND_FINALIZE,
                           &NetClientClassOps};
const JSClass kSftpClass = {"SFtpClient", JSCLASS_HAS_RESERVED_SLOTS(kSlotCount) | JSCLASS_FOREGROUND_FINALIZE,
                            &NetClientClassOps};

// What tells the two classes apart: the stream kind and the word of their
// messages.
struct Kind {
  bool sftp;
  const char16_t* scheme;
  // Takes the URL, the user name and the password in that order. A null name or password means
  // that none was given.
  ResultCode (*create)(Heap*, const char16_t*, const char16_t*, const char16_t*, Stream**);
  ResultCode (*setUrl)(Stream*, const char16_t*);
  ResultCode (*take)(Stream*, Stream**);
  // The stream is the second argument here, between the connect time-out and the receive and send
  // time-outs.
  ResultCode (*timeouts)(int32_t, Stream*, int32_t, int32_t);
  ResultCode (*home)(Stream*, const char16_t**);
  ResultCode (*permissions)(Stream*, int32_t);
  ResultCode (*move)(Stream*, const char16_t*);
  ResultCode (*remove)(Stream*);
  ResultCode (*errorText)(ResultCode, Stream*, const char16_t**);
  // The block holds a plain Stream pointer, so this test has to pass before the stream is reused
  // with the other functions of the table.
  bool (*is)(Stream*);
};

// The values are matched to the fields of Kind by position. The URL setter and the move function
// have the same signature, so swapping those two would still compile.
const Kind kFtp = {false,
                   u"ftp",
                   FtpClientStreamCreateW,
                   FtpClientStreamSetUrlW,
                   FtpClientStreamTakeResponse,
                   FtpClientStreamSetTimeouts,
                   FtpClientStreamGetHomeDirectoryW,
                   FtpClientStreamSetPermissions,
                   FtpClientStreamMoveW,
                   FtpClientStreamDelete,
                   FtpClientStreamGetErrorTextW,
                   FtpClientStreamIs};
const Kind kSftp = {true,
                    u"sftp",
                    SFtpClientStreamCreateW,
                    SFtpClientStreamSetUrlW,
                    SFtpClientStreamTakeResponse,
                    SFtpClientStreamSetTimeouts,
                    SFtpClientStreamGetHomeDirectoryW,
                    SFtpClientStreamSetPermissions,
                    SFtpClientStreamMoveW,
                    SFtpClientStreamDelete,
                    SFtpClientStreamGetErrorTextW,
                    SFtpClientStreamIs};

// Chooses between the two wordings of a message. The SFTP text comes first in each call.
const char16_t* Pick(const Kind& k, const char16_t* sftp, const char16_t* ftp) { return k.sftp ? sftp : ftp; }

// The native's object, its kind and block (null without one).
struct Call {
  // A rooted object registers itself with the collector in stack order, so a Call belongs in a
  // local variable and not on the heap.
  JS::RootedObject obj;
  const Kind* kind = nullptr;
  NetPrivateBlock* block = nullptr;
  explicit Call(JSContext* cx) : obj(cx) {}
};

// Each method that works on the object starts here. On true, obj and kind are set but block may
// still be null, which the callers must test themselves. On false an exception has been raised and
// the Call is unfilled.
bool GetCall(JSContext* cx, const JS::CallArgs& args, Call* call) {
  if (args.thisv().isObject()) {
    JSObject* obj = &args.thisv().toObject();
    const JSClass* clasp = JS::GetClass(obj);
    if (clasp == &kFtpClass || clasp == &kSftpClass) {
      call->obj = obj;
      call->kind = clasp == &kSftpClass ? &kSftp : &kFtp;
      call->block = JsGetPrivateAs<NetPrivateBlock>(obj, clasp);
      return true;
    }
  }
  return JsFail(cx, ErrorInvalidArgument, u"Error file transfer member called on an object of another kind");
}

// Reads a time-out slot without running script and without failing. A fraction is cut off, so
// 2500.7 gives 2500, and a value that is no finite number gives 0.
int32_t TimeoutOf(JSObject* obj, int which) {
  const JS::Value& v = JS::GetReservedSlot(obj, kTimeoutSlot + which);
  if (v.isInt32()) return v.toInt32();
  if (v.isNumber() && std::isfinite(v.toNumber())) return JS::ToInt32(v.toNumber());
  return 0;
}

// Hands all three values over together, whichever of them changed. Having no block or no stream
// counts as success, because there is nothing to set yet. The property setter ignores the result,
// while the home directory getter turns a failure into an exception.
bool StoreTimeouts(const Call& c) {
  if (!c.block || !c.block->stream) return true;
  return Succeeded(c.kind->timeouts(TimeoutOf(c.obj, 0), c.block->stream, TimeoutOf(c.obj, 1), TimeoutOf(c.obj, 2)));
}

// The login property in slot as text; *given false for undefined or null.
bool LoginText(JSContext* cx, const Call& c, uint32_t slot, std::u16string* text, bool* given) {
  JS::RootedValue v(cx, JS::GetReservedSlot(c.obj, slot));
  *given = !v.isNullOrUndefined();
  if (!*given) return true;
  if (JsValueToU16(cx, v, text)) return true;
  // The conversion's own exception is dropped because MakeStream raises one that names the
  // property and the resource.
  JS_ClearPendingException(cx);
  return false;
}

// A new client stream for url with the object's login properties.
bool MakeStream(JSContext* cx, const Call& c, const std::u16string& url) {
  // The block must exist and its old stream must be closed before this runs, as the new stream is
  // written straight into the block. The name and password slots are read only here, so a changed
  // value takes effect with the next stream that is made.
  const Kind& k = *c.kind;
  std::u16string user, password;
  bool hasUser = false, hasPassword = false;
  if (!LoginText(cx, c, kUsernameSlot, &user, &hasUser))
    return JsFail(cx, ErrorFailure, Pick(k, u"Error retrieving sftp username for resource {0}",
                                         u"Error retrieving ftp username for resource {0}"), "S", url.c_str());
  if (!LoginText(cx, c, kPasswordSlot, &password, &hasPassword))
    return JsFail(cx, ErrorFailure, Pick(k, u"Error retrieving sftp password for resource {0}",
                                         u"Error retrieving ftp password for resource {0}"), "S", url.c_str());
  // A property that was not given goes in as null, but one set to an empty string goes in as a
  // pointer to empty text, so the two cases stay distinct.
  ResultCode rc = k.create(ProcessHeap(), url.c_str(), hasUser ? user.c_str() : nullptr,
                           hasPassword ? password.c_str() : nullptr, &c.block->stream);
  if (Failed(rc))
    return JsFail(cx, rc, Pick(k, u"Error retrieving sftp resource {0}", u"Error retrieving ftp resource {0}"), "S",
                  url.c_str());
  return true;
}

// The Host property is kept in a slot, so reading it cannot fail; only its
// conversion can.
bool HostText(JSContext* cx, const Call& c, std::u16string* host) {
  JS::RootedValue v(cx, JS::GetReservedSlot(c.obj, kHostSlot));
  if (!JsValueToU16(cx, v, host)) {
    // Clears the conversion's exception first, so that the script gets the one that names the
    // property.
    JS_ClearPendingException(cx);
    return JsFail(cx, ErrorFailure, u"Error converting Host property to string");
  }
  return true;
}

// Points the object's client stream at path (made on first use). *done
// true when the object has no block: the method then does nothing.
bool Prepare(JSContext* cx, const Call& c, JS::HandleValue pathValue, std::u16string* url, bool* done) {
  *done = false;
  // Host and path are converted before the block is looked at, so a value that cannot become text
  // raises an exception even on an object without a block.
  const Kind& k = *c.kind;
  std::u16string host, path;
  if (!HostText(cx, c, &host)) return false;
  if (!JsValueToU16(cx, pathValue, &path)) {
    JS_ClearPendingException(cx);
    return JsFail(cx, ErrorInvalidArgument, u"Error converting Path property to string");
  }
  // Bytes libcurl would refuse (blanks, controls, non-ASCII) go as %XX.
  std::u16string raw = std::u16string(k.scheme) + u"://" + host + (!path.empty() && path[0] == '/' ? u"" : u"/") + path;
  std::string escaped = NetClientEscapeUrl(raw);
  // After escaping, the text is plain ASCII, so each byte can be widened to one UTF-16 unit.
  url->assign(escaped.begin(), escaped.end());
  if (!c.block) {
    *done = true;
    return true;
  }
  // Reusing the stream only changes its URL. That is what lets successive calls on one object
  // share a connection.
  if (c.block->stream && k.is(c.block->stream)) {
    ResultCode rc = k.setUrl(c.block->stream, url->c_str());
    if (Failed(rc))
      return JsFail(cx, rc, Pick(k, u"Error retrieving sftp resource {0}", u"Error retrieving ftp resource {0}"), "S",
                    url->c_str());
    return true;
  }
  // Reached when there is no stream or when the block holds one of another kind. It must go before
  // MakeStream overwrites the pointer, or it would be lost unclosed.
  NetClientCloseStream(c.block);
  return MakeStream(cx, c, *url);
}

// Gives the stream's own words for a failed operation, to fill the second placeholder of a
// message. The result is never null: without a block, a stream or a text it is an empty string.
const char16_t* ErrorTextOf(const Call& c, ResultCode rc) {
  const char16_t* text = nullptr;
  if (c.block && c.block->stream && Succeeded(c.kind->errorText(rc, c.block->stream, &text)) && text) return text;
  return u"";
}

// A stop of the script's time-out is no error of the transfer's.
bool Fail(JSContext* cx, ResultCode rc, const char16_t* message, const char* types, const char16_t* a,
          const char16_t* b = nullptr) {
  // The flag is tested before the result code is used, because a transfer that was stopped by the
  // script's time limit also comes back as a failure.
  if (TimeoutFlagIsSet()) return ScriptTimeoutCallback(cx);
  return JsFail(cx, rc, message, types, a, b);
}

// ---- members --------------------------------------------------------------

template <const JSClass* Clasp>
bool Construct(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  bool sftp = Clasp == &kSftpClass;
  JS::RootedObject obj(cx, NetClientNew(cx, args, Clasp,
                                         sftp ? u"Error allocating SFtpClient object" : u"Error allocating FtpClient object",
                                         sftp ? u"Error allocating net private block - sftp"
                                              : u"Error allocating net private block - ftp"));
  if (!obj) return false;
  static const char* const kNames[] = {"Host", "Username", "Password"};
  static const char16_t* const kMessages[] = {u"Error assigning Host property in FtpClient constructor",
                                              u"Error assigning Username property in FtpClient constructor",
                                              u"Error assigning Password property in FtpClient constructor"};
  // Arguments are assigned by position as Host, Username and Password through the ordinary
  // property setters, so they get the same treatment as a later assignment from script. With two
  // arguments only Host and Username are set, and the Password slot is left as it was.
  for (unsigned i = 0; i < 3 && i < args.length(); i++) {
    if (!JS_SetProperty(cx, obj, kNames[i], args[i])) {
      JS_ClearPendingException(cx);
      return JsFail(cx, ErrorUnexpected, kMessages[i]);
    }
  }
  args.rval().setObject(*obj);
  return true;
}

// One setter serves the three login properties, with the slot number as its template argument. The
// value is stored as given and converted only when a URL or a stream is built, so a bad value
// shows up in a later call and not at the assignment.
template <uint32_t Slot>
bool SetLogin(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  Call c(cx);
  if (!GetCall(cx, args, &c)) return false;
  NetClient_SetLoginProperty(cx, c.obj);
  // A call without an argument stores undefined, which LoginText reads as not given.
  JS::SetReservedSlot(c.obj, Slot, args.get(0));
  args.rval().setUndefined();
  return true;
}

// Makes Username, Password and Host write-only for scripts: reading them gives undefined, whatever
// was assigned.
bool GetUndefined(JSContext*, unsigned argc, JS::Value* vp) {
  JS::CallArgsFromVp(argc, vp).rval().setUndefined();
  return true;
}

template <int Which>
bool SetTimeout(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  Call c(cx);
  if (!GetCall(cx, args, &c)) return false;
  int32_t value = 0;
  // The converted number serves only to reject values that cannot become an integer, such as a
  // symbol. The slot receives the argument itself, so that the getter returns what the script
  // assigned.
  if (!JS::ToInt32(cx, args.get(0), &value)) {
    JS_ClearPendingException(cx);
    return JsFail(cx, ErrorInvalidArgument, u"Error converting timeout value to integer");
  }
  JS::SetReservedSlot(c.obj, kTimeoutSlot + Which, args.get(0));
  // A stream that is already open gets the new value at once. The result is dropped, so the
  // assignment itself does not fail when the stream refuses it.
  StoreTimeouts(c);
  args.rval().setUndefined();
  return true;
}

template <int Which>
bool GetTimeout(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  Call c(cx);
  if (!GetCall(cx, args, &c)) return false;
  args.rval().set(JS::GetReservedSlot(c.obj, kTimeoutSlot + Which));
  return true;
}

// The last character of the URL decides what the script gets. "pub/a.txt" gives a stream object
// with the file's content, while "pub/" gives an array of listing entries.
bool Client_Get(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  Call c(cx);
  if (!GetCall(cx, args, &c)) return false;
  const Kind& k = *c.kind;
  if (args.length() < 1) return JsFail(cx, ErrorInvalidArgument, u"Error no path argument supplied");
  std::u16string url;
  bool done = false;
  if (!Prepare(cx, c, args[0], &url, &done)) return false;
  // Set before the test of done, so on an object without a block the call returns true. The
  // branches below replace it with a stream or an array.
  args.rval().setBoolean(true);
  if (done) return true;
  Stream* stream = c.block->stream;
  // The URL starts with its scheme, so it has a last character even when host and path are empty.
  if (url.back() != '/') {
    Stream* response = nullptr;
    ResultCode rc = k.take(stream, &response);
    if (Failed(rc))
      return Fail(cx, rc, Pick(k, u"Error retrieving sftp resource {0} - {1}", u"Error retrieving ftp resource {0} - {1}"),
                  "S;S", url.c_str(), ErrorTextOf(c, rc));
    JS::RootedObject wrapped(cx);
    rc = JavascriptStreamWrap(false, nullptr, cx, &response, true, nullptr, &wrapped);
    if (Failed(rc)) {
      // The wrapper gets the address of this pointer, so a pointer that is still set after a
      // failure was not taken over and has to be closed here.
      if (response) StreamClose(response, 0);
      // An exception raised while wrapping is more exact than the general message below, so it is
      // left in place.
      if (JS_IsExceptionPending(cx)) return false;
      return JsFail(cx, rc, Pick(k, u"Error retrieving sftp resource {0}", u"Error retrieving ftp resource {0}"), "S",
                    url.c_str());
    }
    args.rval().setObject(*wrapped);
    return true;
  }
  uint64_t size = 0;
  // The result code is what matters here: a failure goes through Fail, which tells a script
  // time-out from a transfer error before any listing bytes are read.
  ResultCode rc = StreamGetSize(stream, &size);
  if (Failed(rc))
    return Fail(cx, rc, Pick(k, u"Error retrieveing sftp resource {0}", u"Error retrieveing ftp resource {0}"), "S",
                url.c_str());
  std::string bytes;
  if (Failed(NetClientReadWhole(stream, &bytes)))
    return JsFail(cx, ErrorFailure, Pick(k, u"Error retrieveing sftp resource {0}", u"Error retrieveing ftp resource {0}"),
                  "S", url.c_str());
  // The listing is decoded as UTF-8 in one piece after the whole of it has been read, so no
  // character can be split between two reads.
  std::u16string text = JsUtf8ToUtf16(bytes.data(), bytes.size());
  JS::RootedValue listing(cx);
  if (!FtpListingToArray(cx, text, &listing)) return false;
  args.rval().set(listing);
  return true;
}

// The data argument of Put, by kind (the request bodies' rules).
NetBodyKind DataKind(JSContext* cx, JS::HandleValue value) {
  if (value.isNull()) return NetBodyNone;
  // Only null means no body. Undefined, numbers, strings and booleans all count as primitive data.
  if (!value.isObject()) return NetBodyPrimitive;
  JS::RootedObject obj(cx, &value.toObject());
  // The order counts: XML is tested first, so an object that passed both tests would be sent as
  // XML and not as a stream.
  if (JavascriptIsXml(obj)) return NetBodyXml;
  if (JsIsStreamProvider(value)) return NetBodyStream;
  return NetBodyObject;
}

// Writes the data into the stream first and uploads it with the flush at the end. The arguments
// are checked before Prepare, so a missing or bad one leaves the stream's current URL alone.
bool Client_Put(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  Call c(cx);
  if (!GetCall(cx, args, &c)) return false;
  const Kind& k = *c.kind;
  if (args.length() < 1)
    return JsFail(cx, ErrorInvalidArgument, Pick(k, u"Error sftp path argument not supplied", u"Error ftp path argument not supplied"));
  if (args.length() < 2) return JsFail(cx, ErrorInvalidArgument, u"Error stream argument not supplied");
  // Stands for no permissions given. A script that passes -1 gets the same effect as one that
  // leaves the argument out.
  int32_t permissions = -1;
  if (args.length() >= 3 && !JS::ToInt32(cx, args[2], &permissions)) {
    JS_ClearPendingException(cx);
    return JsFail(cx, ErrorInvalidArgument, u"Error permission argument could not be converted to number");
  }
  std::u16string url;
  bool done = false;
  if (!Prepare(cx, c, args[0], &url, &done)) return false;
  args.rval().setUndefined();
  if (done) return true;
  Stream* stream = c.block->stream;
  JS::RootedValue data(cx, args[1]);
  if (!NetBodyWrite(cx, DataKind(cx, data), data, stream, 0)) {
    // What was written so far must not go out when the stream closes.
    k.setUrl(stream, url.c_str());
    return false;
  }
  // Always stored, so the permissions of one upload never carry over.
  FileTransferStreamSetUploadPermissions(stream, permissions);
  // This flush is what starts the upload, so the body and the permissions must both be in the
  // stream before it.
  ResultCode rc = StreamFlush(stream, FileTransferFlushUpload);
  if (Failed(rc))
    return Fail(cx, rc, Pick(k, u"Error putting sftp resource {0} - {1}", u"Error putting ftp resource {0}- {1}"), "S;S",
                url.c_str(), ErrorTextOf(c, rc));
  return true;
}

// The mode is passed on as a plain integer. The string "644" converts to decimal 644, not to octal
// 644, which would be 420.
bool Client_Permissions(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  Call c(cx);
  if (!GetCall(cx, args, &c)) return false;
  const Kind& k = *c.kind;
  if (args.length() < 1)
    return JsFail(cx, ErrorInvalidArgument, Pick(k, u"Error sftp path argument not supplied", u"Error ftp path argument not supplied"));
  if (args.length() < 2) return JsFail(cx, ErrorInvalidArgument, u"Error permission argument not supplied");
  int32_t mode = 0;
  if (!JS::ToInt32(cx, args[1], &mode)) {
    JS_ClearPendingException(cx);
    return JsFail(cx, ErrorInvalidArgument, u"Error permission argument could not be converted to number");
  }
  std::u16string url;
  bool done = false;
  if (!Prepare(cx, c, args[0], &url, &done)) return false;
  args.rval().setUndefined();
  if (done) return true;
  ResultCode rc = k.permissions(c.block->stream, mode);
  if (Failed(rc)) {
    // The same test as in Fail, written out because this message carries an integer and Fail takes
    // only text arguments.
    if (TimeoutFlagIsSet()) return ScriptTimeoutCallback(cx);
    return JsFail(cx, rc, Pick(k, u"Error setting permission {0} to sftp resource {1}", u"Error setting permission {0} to ftp resource {1}"),
                  "o;S", mode, url.c_str());
  }
  return true;
}

bool Client_Move(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  Call c(cx);
  if (!GetCall(cx, args, &c)) return false;
  const Kind& k = *c.kind;
  if (args.length() < 1)
    return JsFail(cx, ErrorInvalidArgument, Pick(k, u"Error sftp path argument not supplied", u"Error ftp path argument not supplied"));
  if (args.length() < 2)
    return JsFail(cx, ErrorInvalidArgument,
                  Pick(k, u"Error sftp destination argument not supplied", u"Error ftp destination argument not supplied"));
  std::u16string destination;
  // Converted before Prepare, so a bad destination fails without touching the stream. Unlike the
  // source path it is handed over as the script wrote it, with no scheme or host in front and no
  // escaping.
  if (!JsValueToU16(cx, args[1], &destination)) {
    JS_ClearPendingException(cx);
    return JsFail(cx, ErrorInvalidArgument,
                  Pick(k, u"Error sftp destination argument could not be converted to a string",
                       u"Error ftp destination argument could not be converted to a string"));
  }
  std::u16string url;
  bool done = false;
  if (!Prepare(cx, c, args[0], &url, &done)) return false;
  args.rval().setUndefined();
  if (done) return true;
  ResultCode rc = k.move(c.block->stream, destination.c_str());
  if (Failed(rc))
    return Fail(cx, rc, Pick(k, u"Error moving sftp resource {0} to {1}", u"Error moving ftp resource {0} to {1}"), "S;S",
                url.c_str(), destination.c_str());
  return true;
}

bool Client_Delete(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  Call c(cx);
  if (!GetCall(cx, args, &c)) return false;
  const Kind& k = *c.kind;
  if (args.length() < 1)
    return JsFail(cx, ErrorInvalidArgument, Pick(k, u"Error sftp path argument not supplied", u"Error ftp path argument not supplied"));
  std::u16string url;
  bool done = false;
  if (!Prepare(cx, c, args[0], &url, &done)) return false;
  // The script gets undefined both after a successful delete and on an object without a block.
  // Failure is reported only by exception.
  args.rval().setUndefined();
  if (done) return true;
  ResultCode rc = k.remove(c.block->stream);
  if (Failed(rc))
    return Fail(cx, rc, Pick(k, u"Error deleting sftp resource {0}", u"Error deleting ftp resource {0}"), "S", url.c_str());
  return true;
}

bool Client_GetHomeDirectory(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  Call c(cx);
  if (!GetCall(cx, args, &c)) return false;
  const Kind& k = *c.kind;
  // Here a missing block is an error, unlike in the methods, which quietly do nothing, because
  // there is no directory to return.
  if (!c.block) return JsFail(cx, ErrorUnexpected, Pick(k, u"Error SFtpClient not available", u"Error FtpClient not available"));
  // A usable stream is taken with whatever URL the last call left in it. Only a missing or foreign
  // one is replaced, by a stream for the root of the host.
  if (!c.block->stream || !k.is(c.block->stream)) {
    std::u16string host;
    if (!HostText(cx, c, &host)) return false;
    std::string escaped = NetClientEscapeUrl(std::u16string(k.scheme) + u"://" + host + u"/");
    std::u16string url(escaped.begin(), escaped.end());
    NetClientCloseStream(c.block);
    if (!MakeStream(cx, c, url)) return false;
  }
  // Done after the stream is certain to exist, since without one StoreTimeouts would report
  // success and set nothing.
  if (!StoreTimeouts(c)) return JsFail(cx, ErrorFailure, Pick(k, u"Error setting sftp timeouts", u"Error setting ftp timeouts"));
  const char16_t* directory = nullptr;
  ResultCode rc = k.home(c.block->stream, &directory);
  if (Failed(rc)) {
    if (TimeoutFlagIsSet()) return ScriptTimeoutCallback(cx);
    return JsFail(cx, rc, Pick(k, u"Error retrieving sftp home directory", u"Error retrieving ftp home directory"));
  }
  JSString* str = JsNewString(cx, directory);
  if (!str) return false;
  args.rval().setString(str);
  return true;
}

// Scripts can neither delete these properties nor redefine them.
constexpr unsigned kAttrs = JSPROP_PERMANENT;

// HomeDirectory has no setter, and reading it can open a stream and fail with an exception. The
// others only read or write slots, apart from a setter's effect on an open stream.
const JSPropertySpec kProperties[] = {
    JS_PSGS("Username", GetUndefined, SetLogin<kUsernameSlot>, kAttrs),
    JS_PSGS("Password", GetUndefined, SetLogin<kPasswordSlot>, kAttrs),
    JS_PSGS("Host", GetUndefined, SetLogin<kHostSlot>, kAttrs),
    JS_PSGS("ConnectTimeout", GetTimeout<0>, SetTimeout<0>, kAttrs),
    JS_PSGS("ReceiveTimeout", GetTimeout<1>, SetTimeout<1>, kAttrs),
    JS_PSGS("SendTimeout", GetTimeout<2>, SetTimeout<2>, kAttrs),
    JS_PSG("HomeDirectory", Client_GetHomeDirectory, kAttrs),
    JS_PS_END,
};

// The numbers are what scripts see as each function's length and are not enforced. The methods
// count their arguments themselves, and Put also accepts a third one.
const JSFunctionSpec kMethods[] = {
    JS_FN("Get", Client_Get, 1, 0),
    JS_FN("Put", Client_Put, 2, 0),
    JS_FN("Permissions", Client_Permissions, 2, 0),
    JS_FN("Move", Client_Move, 2, 0),
    JS_FN("Delete", Client_Delete, 1, 0),
    JS_FN("Close", NetClient_Close, 0, 0),
    JS_FS_END,
};

// Both classes get the same property and method tables, so a method learns which one it serves
// only from the object it is called on.
ResultCode Register(JSContext* cx, JS::HandleObject global, const JSClass* clasp, JSNative construct) {
  NetClientClassRegister(clasp, false);
  JS::RootedObject proto(cx, JS_InitClass(cx, global, nullptr, clasp, construct, 0, kProperties, kMethods, nullptr,
                                          nullptr));
  if (!proto) {
    // The caller learns of the failure from the code alone, so no exception is left pending in the
    // context.
    JS_ClearPendingException(cx);
    return ErrorFailure;
  }
  return ResultOk;
}

// ---- listings -------------------------------------------------------------

std::vector<std::u16string> Lines(const std::u16string& text) {
  // Accepts CR, LF and either pair of them as one line break. "a\r\nb\r\n" is first cut to
  // "a\r\nb" and then gives the two lines "a" and "b".
  std::vector<std::u16string> lines;
  size_t end = text.size();
  // One line break at the very end closes the last line.
  if (end >= 2 && ((text[end - 2] == '\r' && text[end - 1] == '\n') || (text[end - 2] == '\n' && text[end - 1] == '\r')))
    end -= 2;
  else if (end >= 1 && (text[end - 1] == '\n' || text[end - 1] == '\r'))
    end -= 1;
  // An empty listing, or one that is a single line break, gives no lines at all instead of one
  // blank line.
  if (end == 0) return lines;
  size_t start = 0;
  for (size_t i = 0; i <= end; i++) {
    // The loop runs one step past the last character to add the final line, and this test comes
    // first so that no character is read there.
    if (i == end) {
      lines.push_back(text.substr(start, i - start));
      break;
    }
    char16_t ch = text[i];
    if (ch != '\r' && ch != '\n') continue;
    lines.push_back(text.substr(start, i - start));
    // Skips the second half of a mixed pair. Two equal characters such as "\n\n" stay two breaks,
    // so a blank line inside the listing keeps its place.
    if (i + 1 < end && ((ch == '\r' && text[i + 1] == '\n') || (ch == '\n' && text[i + 1] == '\r'))) i++;
    start = i + 1;
  }
  return lines;
}

bool IsBlank(char16_t ch) { return ch == ' ' || ch == '\t' || ch == '\f' || ch == '\v'; }

// Treats a run of blanks as one separator, so the padding that aligns the columns makes no empty
// fields. A blank line gives an empty vector.
std::vector<std::u16string> Fields(const std::u16string& line) {
  std::vector<std::u16string> fields;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && IsBlank(line[i])) i++;
    size_t start = i;
    while (i < line.size() && !IsBlank(line[i])) i++;
    if (i > start) fields.push_back(line.substr(start, i - start));
  }
  return fields;
}

// A leading decimal integer (after blanks and a sign), NaN without one.
double DecimalOf(const std::u16string* field) {
  // Callers pass null for a column the line does not have. "12a" gives 12, "-5" gives -5, and a
  // lone "-" gives NaN. Summing in a double keeps sizes beyond 32 bits exact up to 2 to the power
  // of 53.
  if (!field) return std::nan("");
  size_t i = 0;
  bool negative = false;
  if (i < field->size() && ((*field)[i] == '-' || (*field)[i] == '+')) negative = (*field)[i++] == '-';
  double value = 0;
  size_t start = i;
  while (i < field->size() && (*field)[i] >= '0' && (*field)[i] <= '9') value = value * 10 + ((*field)[i++] - '0');
  if (i == start) return std::nan("");
  return negative ? -value : value;
}

// Null text still defines the property, with the value undefined, so entries from short lines have
// the same set of properties as full ones.
bool DefineText(JSContext* cx, JS::HandleObject obj, const char* name, const std::u16string* text) {
  JS::RootedValue v(cx);
  if (text) {
    JSString* str = JsNewString(cx, *text);
    if (!str) return false;
    v.setString(str);
  }
  return JS_DefineProperty(cx, obj, name, v, JSPROP_ENUMERATE);
}

}  // namespace

bool FtpListingToArray(JSContext* cx, const std::u16string& text, JS::MutableHandleValue result) {
  std::vector<std::u16string> lines = Lines(text);
  JS::RootedObject array(cx, JS::NewArrayObject(cx, lines.size()));
  if (!array) return false;
  for (size_t i = 0; i < lines.size(); i++) {
    const std::u16string& line = lines[i];
    std::vector<std::u16string> fields = Fields(line);
    // Returns a pointer into fields, or null past its end, so the pointer is good only within this
    // pass of the loop.
    auto field = [&](size_t n) { return n < fields.size() ? &fields[n] : nullptr; };
    JS::RootedObject entry(cx, JS_NewPlainObject(cx));
    if (!entry) return false;
    // For "drwxr-xr-x 2 ftp users 4096 Jan 1 10:00 pub" the entry is a directory with HardLinks 2,
    // User "ftp", Group "users", Size 4096 and Name "pub".
    bool directory = !line.empty() && line[0] == 'd';
    bool link = !line.empty() && line[0] == 'l';
    JS::RootedValue v(cx, JS::BooleanValue(directory));
    // From here on ok stops the chain: after one failure no further define call runs with an
    // exception pending, and a single test at the end is enough.
    bool ok = JS_DefineProperty(cx, entry, "Directory", v, JSPROP_ENUMERATE);
    v.setBoolean(link);
    ok = ok && JS_DefineProperty(cx, entry, "Link", v, JSPROP_ENUMERATE);
    // Exactly one of the three flags is true. A line that starts with neither d nor l counts as a
    // file, a blank one included.
    v.setBoolean(!directory && !link);
    ok = ok && JS_DefineProperty(cx, entry, "File", v, JSPROP_ENUMERATE);
    v.setNumber(DecimalOf(field(1)));
    ok = ok && JS_DefineProperty(cx, entry, "HardLinks", v, JSPROP_ENUMERATE) && DefineText(cx, entry, "User", field(2)) &&
         DefineText(cx, entry, "Group", field(3));
    v.setNumber(DecimalOf(field(4)));
    ok = ok && JS_DefineProperty(cx, entry, "Size", v, JSPROP_ENUMERATE) &&
         DefineText(cx, entry, "Name", fields.empty() ? nullptr : &fields.back()) &&
         DefineText(cx, entry, "RawListing", &line) && JS_DefineElement(cx, array, static_cast<uint32_t>(i), entry, JSPROP_ENUMERATE);
    if (!ok) return false;
  }
  result.setObject(*array);
  return true;
}

// The class is named twice, as an argument and in the constructor's template, and both must be the
// same, or new objects would not be of the class registered here.
ResultCode JavascriptFtpClientRegister(JSContext* cx, JS::HandleObject global) {
  return Register(cx, global, &kFtpClass, Construct<&kFtpClass>);
}

ResultCode JavascriptSFtpClientRegister(JSContext* cx, JS::HandleObject global) {
  return Register(cx, global, &kSftpClass, Construct<&kSftpClass>);
}
