// A minimal Response until the full object replaces it: Response.Write
// buffers text, and completion writes one HTML head (server mode) and the
// body.
#include <js/Object.h>
#include <js/PropertySpec.h>

#include <iconv.h>

#include <string>

#include "base/codepage.h"
#include "base/heap.h"
#include "base/log.h"
#include "host/jsresponse.h"
#include "host/jsutil.h"

namespace {

// State behind one Response object, made in JavascriptResponseCreate. Output reaches the client
// only in JavascriptResponseComplete; until then writes, copied streams and errors change nothing
// but body and the flags.
struct ResponsePrivate : JsPrivateBlock {
  Stream* output;
  bool console;
  bool error;         // answered by JavascriptResponseError
  bool completed;
  std::string body;   // bytes as they go out (UTF-8, or the locale code page in console mode)
};

void ResponseFinalize(JS::GCContext*, JSObject* obj);

const JSClassOps kResponseOps = {nullptr, nullptr, nullptr, nullptr, nullptr,
                                 nullptr, ResponseFinalize, nullptr, nullptr, nullptr};
const JSClass kResponseClass = {"Response", JSCLASS_HAS_RESERVED_SLOTS(1) | JSCLASS_FOREGROUND_FINALIZE,
                                &kResponseOps};

// Runs when the garbage collector drops the object, and frees the block once JsSetPrivate has tied
// the two together. The foreground flag of the class keeps this delete on the engine's main
// thread.
void ResponseFinalize(JS::GCContext*, JSObject* obj) {
  delete static_cast<ResponsePrivate*>(JsGetPrivate(obj, &kResponseClass));
}

// Reached through the getStream pointer of the base block, which is why the block arrives untyped.
// ResultFalse with a null stream means that the Response was created without an output.
ResultCode ResponseGetStream(JSContext*, void* block, Stream** stream) {
  *stream = static_cast<ResponsePrivate*>(block)->output;
  return *stream ? ResultOk : ResultFalse;
}

// Text in the encoding of the output: UTF-8 for a web server, the locale
// code page on a console.
bool Encode(ResponsePrivate* response, const std::u16string& text, std::string* out) {
  if (!response->console) {
    *out = JsUtf16ToUtf8(text.data(), text.size());
    return true;
  }
  iconv_t descriptor;
  if (Failed(CodePageOpen("", "UTF-16LE", &descriptor))) return false;
  void* block = nullptr;
  size_t size = 0;
  // The input length is in bytes, so three UTF-16 units are passed as 6. The converted buffer
  // comes from the process heap and has to be given back there once it is copied.
  int64_t rc = CodePageConvertAlloc(ProcessHeap(), descriptor, text.data(), text.size() * sizeof(char16_t), &block,
                                    &size);
  iconv_close(descriptor);
  if (rc < 0) return false;
  out->assign(static_cast<const char*>(block), size);
  MemoryFree(ProcessHeap(), 0, block);
  return true;
}

// Converts and appends the arguments one by one, so when a later one fails, the text of the
// earlier ones stays in the body.
bool Response_Write(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  ResponsePrivate* response = JsThisPrivateAs<ResponsePrivate>(
      cx, args, &kResponseClass, u"Error Response.Write method called without Response object available",
      ErrorUnexpected);
  if (!response) return false;
  for (unsigned i = 0; i < args.length(); i++) {
    std::u16string text;
    if (!JsValueToU16(cx, args[i], &text)) {
      // Drops what the failed conversion may have left pending, so that the error reported is the
      // one from JsFail, with the argument's index counted from 0.
      JS_ClearPendingException(cx);
      return JsFail(cx, ErrorInvalidArgument, u"Error converting argument {0} to a string", "d", static_cast<int>(i));
    }
    std::string bytes;
    if (!Encode(response, text, &bytes))
      return JsFail(cx, ErrorFailure, u"Error converting data to output encoding");
    response->body += bytes;
  }
  args.rval().setUndefined();
  return true;
}

const JSFunctionSpec kResponseMethods[] = {JS_FN("Write", Response_Write, 1, JSPROP_PERMANENT), JS_FS_END};

// Finds the block by the property name on the global. A missing Response gives null with no
// exception left pending, so callers have to check for null.
ResponsePrivate* ResponseOf(JSContext* cx, JS::HandleObject global) {
  JS::RootedValue value(cx);
  if (!JS_GetProperty(cx, global, "Response", &value) || !value.isObject()) {
    JS_ClearPendingException(cx);
    return nullptr;
  }
  return static_cast<ResponsePrivate*>(JsGetPrivate(&value.toObject(), &kResponseClass));
}

}  // namespace

ResultCode JavascriptResponseCreate(bool standalone, Heap*, const char16_t*, const char16_t*, bool, int32_t,
                                    Stream* output, JSContext* cx, JS::HandleObject global) {
  JsHostClassRegister(&kResponseClass);
  ResponsePrivate* response = new (std::nothrow) ResponsePrivate();
  if (!response) {
    LOG(LogError, ErrorOutOfMemory, u"Error allocating memory for Response struct");
    return ErrorOutOfMemory;
  }
  response->getStream = ResponseGetStream;
  response->output = output;
  response->console = standalone;
  JS::RootedObject obj(cx, JS_DefineObject(cx, global, "Response", &kResponseClass, JsPropReadOnlyPermanent));
  if (!obj) {
    // No object owns the block yet, so it is deleted by hand. After JsSetPrivate the finalizer
    // owns it, and a delete on the later failure path would free it twice.
    delete response;
    LOG(LogError, ErrorUnexpected, u"Error creating Response object on Global");
    return ErrorUnexpected;
  }
  JsSetPrivate(obj, response);
  if (!JS_DefineFunctions(cx, obj, kResponseMethods)) {
    LOG(LogError, ErrorUnexpected, u"Error defining functions for Response object");
    return ErrorUnexpected;
  }
  return ResultOk;
}

ResultCode JavascriptResponseComplete(JSContext* cx, JS::HandleObject global) {
  ResponsePrivate* response = ResponseOf(cx, global);
  if (!response) {
    LOG(LogError, ErrorUnexpected, u"Unable to retrieve Javascript Response Object from Global");
    return ErrorUnexpected;
  }
  if (response->completed || !response->output) return ResultOk;
  // Set before the write, so a second call sends nothing even when the first write failed, and
  // JavascriptResponseError no longer touches the body.
  response->completed = true;
  std::string out;
  if (!response->console) {
    // The blank line after the content type ends the head, so the status has to come before it.
    out = response->error ? "Status: 500 Server Error\r\n" : "";
    out += "Content-Type: text/html; charset=utf-8\r\n\r\n";
  }
  out += response->body;
  response->body.clear();
  ResultCode rc = StreamWriteAll(response->output, out.data(), static_cast<uint32_t>(out.size()));
  if (Succeeded(rc)) rc = StreamFlush(response->output, 0);
  // A failed write or flush is logged but not returned: the caller gets ResultOk.
  if (Failed(rc)) LOG(LogError, rc, u"Error flushing data to client - copying to output");
  return ResultOk;
}

// Only empties the buffer. The block has to stay, because the script object still points to it
// until it is finalized.
ResultCode JavascriptResponseDestroy(JSContext* cx, JS::HandleObject global) {
  ResponsePrivate* response = ResponseOf(cx, global);
  if (response) response->body.clear();
  return ResultOk;
}

// Replaces whatever the script had written so far. ResultFalse tells the caller that the message
// was not taken, because there is no global or Response, or because the answer was already
// completed.
ResultCode JavascriptResponseError(JSContext* cx, JS::HandleObject global, const char16_t* message) {
  ResponsePrivate* response = global ? ResponseOf(cx, global) : nullptr;
  if (!response || response->completed) return ResultFalse;
  response->body.clear();
  response->error = true;
  std::u16string text = message ? message : u"";
  std::string bytes;
  if (!Encode(response, text, &bytes)) return ErrorFailure;
  response->body = bytes;
  return ResultOk;
}

// Appends the bytes as they are, without Encode, so the stream must already hold them in the
// encoding of the output.
ResultCode JavascriptResponseWriteStream(JSContext* cx, JS::HandleObject global, Stream* stream) {
  ResponsePrivate* response = ResponseOf(cx, global);
  if (!response) return ResultFalse;
  char chunk[8192];
  for (;;) {
    uint32_t got = 0;
    ResultCode rc = StreamRead(stream, chunk, sizeof chunk, &got);
    if (Failed(rc)) return rc;
    response->body.append(chunk, got);
    // Bytes that arrive together with ResultFalse are appended before the loop ends, so the last
    // chunk is not lost.
    if (rc == ResultFalse || got == 0) return ResultOk;
  }
}

ResultCode JavascriptResponseClone(JSContext*, JS::HandleObject, JSContext*, JS::HandleObject) {
  return ErrorNotImplemented;
}
