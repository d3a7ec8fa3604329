/*
 * Makes a script object whose call draws 16 random bytes, puts them in GUID memory order and
 * returns them as a 36-character string. UuidCreate does all the reordering and UuidFormat prints
 * bytes exactly as stored, so the text shows the first three fields byte-swapped.
 */
#include "library/jsuuid.h"

#include <uuid/uuid.h>

#include <algorithm>

#include "host/jsutil.h"

namespace {

bool UUID_Call(JSContext* cx, unsigned argc, JS::Value* vp);

const JSClassOps kUuidOps = {
    nullptr,    // addProperty
    nullptr,    // delProperty
    nullptr,    // enumerate
    nullptr,    // newEnumerate
    nullptr,    // resolve
    nullptr,    // mayResolve
    nullptr,    // finalize
    UUID_Call,  // call
    nullptr,    // construct
    nullptr,    // trace
};

const JSClass kUuidClass = {"UUID", JSCLASS_HAS_RESERVED_SLOTS(1), &kUuidOps};

bool UUID_Call(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  uint8_t bytes[16];
  UuidCreate(bytes);
  char16_t text[37];
  UuidFormat(bytes, text);
  // 32 hex digits plus 4 dashes; the terminator in text[36] is left out.
  JSString* str = JsNewString(cx, text, 36);
  if (!str) {
    JS_ClearPendingException(cx);
    return JsFail(cx, ErrorOutOfMemory, u"Error out of memory returning new UUID");
  }
  args.rval().setString(str);
  return true;
}

}  // namespace

void UuidCreate(uint8_t bytes[16]) {
  uuid_t id;
  uuid_generate_random(id);
  std::copy(id, id + 16, bytes);
  // libuuid gives the RFC 4122 byte order (every field big-endian); scripts
  // have always seen the fields as a GUID stores them, the first three
  // little-endian.
  std::reverse(bytes, bytes + 4);
  std::reverse(bytes + 4, bytes + 6);
  // The version digit moves with this swap: 4A BC becomes BC 4A, so the third group reads BC4A.
  std::reverse(bytes + 6, bytes + 8);
}

void UuidFormat(const uint8_t bytes[16], char16_t out[37]) {
  static const char16_t kHex[] = u"0123456789ABCDEF";
  size_t n = 0;
  for (int i = 0; i < 16; i++) {
    // At i == 4, n is 8, so the first dash follows eight digits.
    if (i == 4 || i == 6 || i == 8 || i == 10) out[n++] = u'-';
    out[n++] = kHex[bytes[i] >> 4];
    out[n++] = kHex[bytes[i] & 0xf];
  }
  out[n] = 0;
}

ResultCode JavascriptUUIDRegister(JSContext* cx, JS::HandleObject global) {
  JsHostClassRegister(&kUuidClass);
  // Rooted because defining Nil allocates and may trigger a collection.
  JS::RootedObject uuid(cx, JsDefineObject(cx, global, "UUID", &kUuidClass, JsPropReadOnlyPermanent));
  if (!uuid || !JsDefineString(cx, uuid, "Nil", u"00000000-0000-0000-0000-000000000000", -1,
                               JsPropEnumReadOnlyPermanent))
    return ErrorFailure;
  return ResultOk;
}
