/*
 * Links script objects to the native blocks behind them and wraps the engine calls that host
 * classes repeat. A class enters a process-wide list through JsHostClassRegister; its objects then
 * get a block from JsSetPrivate, and natives read it back through the class-checked getters.
 * Stream lookup takes a value from unknown script code, unwraps it, and trusts slot 0 only if the
 * class is in that list, so a class must be registered before its objects can act as streams. The
 * remaining helpers convert text, define properties and materialise lazy members, reporting
 * failure as false or null.
 */
#include "host/jsutil.h"

#include <js/CharacterEncoding.h>
#include <js/PropertyAndElement.h>
#include <js/Conversions.h>
#include <js/Object.h>
#include <js/String.h>
#include <js/Wrapper.h>

#include <cstring>

#include "base/strings.h"

namespace {

// Classes are registered once per process and looked up on every stream
// provider test; a short array scan beats any hashing at this size.
const JSClass* hostClasses[JsHostClassCapacity];
// Entries below this count are valid. It only grows, so a registered class must stay alive as long
// as the process uses the list.
size_t hostClassCount = 0;

// The slot index is 0, so one reserved slot is enough; a class with none would make the slot reads
// below invalid.
bool HasPrivateSlot(const JSClass* clasp) { return JSCLASS_RESERVED_SLOTS(clasp) > JsPrivateSlot; }

}  // namespace

// The duplicate test comes before the capacity test, so registering a known class again still
// succeeds when all 256 entries are taken.
bool JsHostClassRegister(const JSClass* clasp) {
  if (!clasp || !HasPrivateSlot(clasp)) return false;
  if (JsHostClassIsRegistered(clasp)) return true;
  if (hostClassCount == JsHostClassCapacity) return false;
  hostClasses[hostClassCount++] = clasp;
  return true;
}

bool JsHostClassIsRegistered(const JSClass* clasp) {
  for (size_t i = 0; i < hostClassCount; i++) {
    if (hostClasses[i] == clasp) return true;
  }
  return false;
}

// Classes are compared by address and obj is not unwrapped, so a wrapper around a matching object
// gives null. An object whose block has not been set yet holds undefined in the slot, which must
// be tested before toPrivate.
void* JsGetPrivate(JSObject* obj, const JSClass* clasp) {
  if (!obj || JS::GetClass(obj) != clasp || !HasPrivateSlot(clasp)) return nullptr;
  const JS::Value& v = JS::GetReservedSlot(obj, JsPrivateSlot);
  return v.isUndefined() ? nullptr : v.toPrivate();
}

// Null is stored as undefined, the state JsGetPrivate reads as no block. The previous block is not
// freed here; that stays with the caller.
void JsSetPrivate(JSObject* obj, void* block) {
  JS::SetReservedSlot(obj, JsPrivateSlot, block ? JS::PrivateValue(block) : JS::UndefinedValue());
}

// A primitive `this`, an object of another class and an object without a block all end in the same
// error, so a native only has to test for null and return false.
void* JsThisPrivate(JSContext* cx, const JS::CallArgs& args, const JSClass* clasp, const char16_t* message,
                    ResultCode code) {
  void* block = nullptr;
  if (args.thisv().isObject()) block = JsGetPrivate(&args.thisv().toObject(), clasp);
  if (!block) {
    if (message) {
      JavascriptReportError(cx, code, message, "");
    } else {
      JavascriptReportError(cx, code, u"Error method called on an object that is not a {0}", "s", clasp->name);
    }
  }
  return block;
}

// The host object behind value, seen through any wrapper, or null.
static JSObject* HostObjectOf(JS::HandleValue value, JsPrivateBlock** block) {
  *block = nullptr;
  if (!value.isObject()) return nullptr;
  // Unwrapping gives null when the wrapper's security policy denies access, and the value then
  // counts as no host object.
  JSObject* obj = js::CheckedUnwrapStatic(&value.toObject());
  if (!obj) return nullptr;
  const JSClass* clasp = JS::GetClass(obj);
  if (!JsHostClassIsRegistered(clasp)) return nullptr;
  *block = static_cast<JsPrivateBlock*>(JsGetPrivate(obj, clasp));
  // The block can still be null here although the object is returned, which is why both callers
  // test the two separately.
  return obj;
}

// The operation is not called, so an object whose stream is already closed can still give true
// while JsStreamFromValue returns ResultFalse for it.
bool JsIsStreamProvider(JS::HandleValue value) {
  JsPrivateBlock* block;
  return HostObjectOf(value, &block) && block && block->getStream;
}

ResultCode JsStreamFromValue(JSContext* cx, JS::HandleValue value, Stream** stream) {
  *stream = nullptr;
  JsPrivateBlock* block;
  if (!HostObjectOf(value, &block) || !block || !block->getStream) return ResultFalse;
  ResultCode rc = block->getStream(cx, block, stream);
  // Folding a null stream into ResultFalse lets callers use the stream after ResultOk without
  // another test.
  if (rc == ResultOk && !*stream) return ResultFalse;
  return rc;
}

bool JsFail(JSContext* cx, ResultCode code, const char16_t* message, const char* typeList, ...) {
  va_list args;
  va_start(args, typeList);
  JavascriptReportErrorV(cx, code, message, typeList, args);
  va_end(args);
  return false;
}

// The buffer gets its full size first because the copy writes into it in place. The copy may have
// to flatten the string and can fail, and out then has the right length but no usable text.
bool JsStringToU16(JSContext* cx, JSString* str, std::u16string* out) {
  size_t length = JS_GetStringLength(str);
  out->resize(length);
  if (length == 0) return true;
  return JS_CopyStringChars(cx, mozilla::Range<char16_t>(out->data(), length), str);
}

bool JsValueToU16(JSContext* cx, JS::HandleValue value, std::u16string* out) {
  // ToString can run script for objects, and the copy that follows can allocate, so the result is
  // rooted.
  JS::RootedString str(cx, JS::ToString(cx, value));
  return str && JsStringToU16(cx, str, out);
}

JSString* JsNewString(JSContext* cx, const char16_t* text, ptrdiff_t length) {
  if (!text) return JS_GetEmptyString(cx);
  // Any negative length means a scan for the terminator; an explicit length may cover embedded
  // NULs.
  size_t n = length < 0 ? StringLengthW(text) : static_cast<size_t>(length);
  return JS_NewUCStringCopyN(cx, text, n);
}

std::string JsUtf16ToUtf8(const char16_t* text, size_t length) { return Utf16ToUtf8(text, length); }

std::u16string JsUtf8ToUtf16(const char* text, size_t length) { return Utf8ToUtf16(text, length); }

bool JsValueToUtf8(JSContext* cx, JS::HandleValue value, std::string* out) {
  std::u16string text;
  if (!JsValueToU16(cx, value, &text)) return false;
  *out = JsUtf16ToUtf8(text.data(), text.size());
  return true;
}

JSString* JsNewStringUtf8(JSContext* cx, const char* text, ptrdiff_t length) {
  if (!text) return JS_GetEmptyString(cx);
  // The length counts UTF-8 bytes, not characters: the two bytes C3 A9 become one UTF-16 unit.
  size_t n = length < 0 ? std::strlen(text) : static_cast<size_t>(length);
  std::u16string wide = JsUtf8ToUtf16(text, n);
  return JS_NewUCStringCopyN(cx, wide.data(), wide.size());
}

bool JsValueToBytes(JSContext* cx, JS::HandleValue value, std::string* out) {
  std::u16string text;
  if (!JsValueToU16(cx, value, &text)) return false;
  out->resize(text.size());
  // Lossless only up to U+00FF: U+00E9 gives E9, but U+20AC gives AC.
  for (size_t i = 0; i < text.size(); i++) (*out)[i] = static_cast<char>(text[i] & 0xff);
  return true;
}

JSString* JsNewByteString(JSContext* cx, const void* bytes, size_t length) {
  // Each byte is one Latin-1 character: no decoding happens.
  return JS_NewStringCopyN(cx, static_cast<const char*>(bytes), length);
}

bool JsDefineValue(JSContext* cx, JS::HandleObject obj, const char* name, JS::HandleValue value, unsigned attrs) {
  return JS_DefineProperty(cx, obj, name, value, attrs);
}

bool JsDefineString(JSContext* cx, JS::HandleObject obj, const char* name, const char16_t* text, ptrdiff_t length,
                    unsigned attrs) {
  JS::RootedString str(cx, JsNewString(cx, text, length));
  return str && JS_DefineProperty(cx, obj, name, str, attrs);
}

bool JsDefineStringU16Name(JSContext* cx, JS::HandleObject obj, const char16_t* name, const char16_t* text,
                           unsigned attrs) {
  JS::RootedValue value(cx);
  JSString* str = JsNewString(cx, text);
  if (!str) return false;
  // The unrooted string goes into the rooted value before the define call, which can allocate.
  value.setString(str);
  return JS_DefineUCProperty(cx, obj, name, StringLengthW(name), value, attrs);
}

bool JsDefineInt(JSContext* cx, JS::HandleObject obj, const char* name, int32_t value, unsigned attrs) {
  return JS_DefineProperty(cx, obj, name, value, attrs);
}

bool JsDefineNumber(JSContext* cx, JS::HandleObject obj, const char* name, double value, unsigned attrs) {
  return JS_DefineProperty(cx, obj, name, value, attrs);
}

JSObject* JsDefineObject(JSContext* cx, JS::HandleObject obj, const char* name, const JSClass* clasp,
                         unsigned attrs) {
  return JS_DefineObject(cx, obj, name, clasp, attrs);
}

JSObject* JsCurrentGlobal(JSContext* cx) { return JS::CurrentGlobalOrNull(cx); }

// ---- members defined on first use ----------------------------------------

bool JsResolveLazyMember(JSContext* cx, JS::HandleObject obj, JS::HandleId id, const JsLazyMembers& members,
                         bool* resolved) {
  // Integer and symbol keys cannot name a member. Returning true without touching *resolved means
  // not found rather than failed, so the caller sets it to false beforehand.
  if (!id.isString()) return true;
  JSLinearString* name = id.toLinearString();
  // Methods are searched first, so a name present in both tables resolves to the method.
  for (size_t i = 0; i < members.methodCount; i++) {
    const JsLazyMethod& m = members.methods[i];
    if (!JS_LinearStringEqualsAscii(name, m.name)) continue;
    if (!JS_DefineFunctionById(cx, obj, id, m.call, m.nargs, JsPropReadOnlyPermanent)) return false;
    *resolved = true;
    return true;
  }
  for (size_t i = 0; i < members.accessorCount; i++) {
    const JsLazyAccessor& a = members.accessors[i];
    if (!JS_LinearStringEqualsAscii(name, a.name)) continue;
    if (!JS_DefinePropertyById(cx, obj, id, a.getter, a.setter, JSPROP_PERMANENT)) return false;
    *resolved = true;
    return true;
  }
  return true;
}

bool JsListLazyMembers(JSContext* cx, JS::HandleObject obj, JS::MutableHandleIdVector ids,
                       const JsLazyMembers& members) {
  JS::RootedId id(cx);
  auto add = [&](const char* name) {
    // Pinning keeps the atom from being collected. Building the key with NonIntAtom requires that
    // no member name looks like an array index.
    JSString* atom = JS_AtomizeAndPinString(cx, name);
    if (!atom) return false;
    id = JS::PropertyKey::NonIntAtom(atom);
    bool has = false;
    // This test does not run the resolve hook; an ordinary own-property lookup would define the
    // very members being listed.
    if (!JS_AlreadyHasOwnPropertyById(cx, obj, id, &has)) return false;
    return has || ids.append(id);
  };
  for (size_t i = 0; i < members.methodCount; i++) {
    if (!add(members.methods[i].name)) return false;
  }
  for (size_t i = 0; i < members.accessorCount; i++) {
    if (!add(members.accessors[i].name)) return false;
  }
  return true;
}

JSObject* JsNewClassObject(JSContext* cx, const JS::CallArgs& args, const JSClass* clasp) {
  // The engine takes the prototype from new.target, so a script subclass gets its own.
  if (args.isConstructing()) return JS_NewObjectForConstructor(cx, clasp, args);
  // Called as a plain function: the object still gets the class's prototype.
  JS::RootedObject callee(cx, &args.callee());
  JS::RootedValue proto(cx);
  if (!JS_GetProperty(cx, callee, "prototype", &proto) || !proto.isObject()) return nullptr;
  JS::RootedObject protoObject(cx, &proto.toObject());
  return JS_NewObjectWithGivenProto(cx, clasp, protoObject);
}
