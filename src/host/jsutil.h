// The engine boilerplate every script class uses, in one place.
//
// Private blocks. A host object keeps its native state in reserved slot 0 as
// a PrivateValue pointing at a C++ struct derived from JsPrivateBlock, whose
// first member is the get-stream operation (null when the object provides no
// stream). Every host JSClass is listed in the host-class registry (register
// it once, before the first object is made); "is a stream provider" means:
// after unwrapping, the class is registered and getStream is not null.
//
// Checked access. A native never reads slot 0 of an object whose class it has
// not checked: JsThisPrivate/JsGetPrivate compare JS::GetClass(obj) with the
// class the caller expects, so calling a method with a foreign `this`
// raises a script error instead of reading a stranger's slot.
//
// Errors. Natives raise script errors with JavascriptReportError (jserror.h)
// and return false; JsFail does both in one expression:
//     return JsFail(cx, ErrorInvalidArgument, u"Error bad name {0}", "S", name);
//
// Text. Script strings convert to and from char16_t text (std::u16string or
// counted buffers), to UTF-8, and to byte strings (one byte per character,
// the low 8 bits; the form binary data takes in the script API).
//
// Properties. The attribute sets the classes use are named below; the
// define helpers take one of them.
//
// Rooting. Hold engine values in JS::Rooted on the stack, JS::Heap with a
// trace hook in structs, JS::PersistentRooted in process-wide state (all
// destroyed before the engine). Never keep a raw JSObject* or string
// character pointer across a call that can allocate.
#pragma once
// gcc 12 takes every JS::Rooted, which links itself into the context's root
// list, for a dangling pointer; the list is unlinked when the Rooted dies.
#pragma GCC diagnostic ignored "-Wdangling-pointer"
#include <cstddef>
#include <cstdint>
#include <string>

#include <jsapi.h>

#include "base/result.h"
#include "base/streams/stream.h"
#include "host/jserror.h"

// ---- private blocks -------------------------------------------------------

// (context, the object's private block, out stream) -> ResultCode. 0 with a
// stream the object keeps owning; 1 when it has none now.
typedef ResultCode (*JsGetStreamOp)(JSContext* cx, void* block, Stream** stream);

struct JsPrivateBlock {
  JsGetStreamOp getStream;
};

// Reserved slot of the private block in every host class.
constexpr uint32_t JsPrivateSlot = 0;

// Registers a host class (idempotent, main thread). False when the registry
// is full (a programming error: raise JsHostClassCapacity).
constexpr size_t JsHostClassCapacity = 256;
bool JsHostClassRegister(const JSClass* clasp);
bool JsHostClassIsRegistered(const JSClass* clasp);

// The block of obj when its class is clasp, else null. No error is raised.
void* JsGetPrivate(JSObject* obj, const JSClass* clasp);
template <typename T>
T* JsGetPrivateAs(JSObject* obj, const JSClass* clasp) {
  return static_cast<T*>(JsGetPrivate(obj, clasp));
}
// Stores block (may be null) in slot 0 of obj; obj must be of a host class
// with at least one reserved slot.
void JsSetPrivate(JSObject* obj, void* block);

// The block of the native's `this` when it is an object of clasp (and has a
// block); otherwise raises message (ErrorInvalidArgument, or code) and gives
// null.
void* JsThisPrivate(JSContext* cx, const JS::CallArgs& args, const JSClass* clasp,
                    const char16_t* message = nullptr, ResultCode code = ErrorInvalidArgument);
template <typename T>
T* JsThisPrivateAs(JSContext* cx, const JS::CallArgs& args, const JSClass* clasp,
                   const char16_t* message = nullptr, ResultCode code = ErrorInvalidArgument) {
  return static_cast<T*>(JsThisPrivate(cx, args, clasp, message, code));
}

// The stream an object provides (the stream-provider convention): 0 with the
// stream (still owned by the object), 1 when the value is no stream
// provider or its operation gave none, or the operation's failure.
ResultCode JsStreamFromValue(JSContext* cx, JS::HandleValue value, Stream** stream);
// True when value is an object that provides a stream (nothing is made).
bool JsIsStreamProvider(JS::HandleValue value);

// ---- errors ---------------------------------------------------------------

// JavascriptReportError, then false: `return JsFail(cx, code, u"...", "S", x);`
bool JsFail(JSContext* cx, ResultCode code, const char16_t* message, const char* typeList = "", ...);

// ---- text -----------------------------------------------------------------

// ToString of value into out (UTF-16). False with an exception pending.
bool JsValueToU16(JSContext* cx, JS::HandleValue value, std::u16string* out);
bool JsStringToU16(JSContext* cx, JSString* str, std::u16string* out);
// A new script string of length characters (-1: NUL-terminated). Null on
// failure with the exception pending.
JSString* JsNewString(JSContext* cx, const char16_t* text, ptrdiff_t length = -1);
inline JSString* JsNewString(JSContext* cx, const std::u16string& text) {
  return JsNewString(cx, text.data(), static_cast<ptrdiff_t>(text.size()));
}
// UTF-8 in and out (invalid input sequences become U+FFFD).
bool JsValueToUtf8(JSContext* cx, JS::HandleValue value, std::string* out);
JSString* JsNewStringUtf8(JSContext* cx, const char* text, ptrdiff_t length = -1);
// Byte strings: one character per byte. ToString of value, then the low 8
// bits of each character.
bool JsValueToBytes(JSContext* cx, JS::HandleValue value, std::string* out);
JSString* JsNewByteString(JSContext* cx, const void* bytes, size_t length);

// UTF-16 <-> UTF-8 of our own (exact; lone surrogates become U+FFFD).
std::string JsUtf16ToUtf8(const char16_t* text, size_t length);
std::u16string JsUtf8ToUtf16(const char* text, size_t length);

// ---- properties -----------------------------------------------------------

// Attribute sets used by the classes.
constexpr unsigned JsPropReadOnlyPermanent = JSPROP_READONLY | JSPROP_PERMANENT;
constexpr unsigned JsPropEnumReadOnlyPermanent = JSPROP_ENUMERATE | JSPROP_READONLY | JSPROP_PERMANENT;
constexpr unsigned JsPropEnumerate = JSPROP_ENUMERATE;
constexpr unsigned JsPropPermanent = JSPROP_PERMANENT;

// Define helpers: false with an exception pending on failure. name is
// ASCII; the U16 forms take any name.
bool JsDefineValue(JSContext* cx, JS::HandleObject obj, const char* name, JS::HandleValue value, unsigned attrs);
bool JsDefineString(JSContext* cx, JS::HandleObject obj, const char* name, const char16_t* text,
                    ptrdiff_t length, unsigned attrs);
bool JsDefineStringU16Name(JSContext* cx, JS::HandleObject obj, const char16_t* name, const char16_t* text,
                           unsigned attrs);
bool JsDefineInt(JSContext* cx, JS::HandleObject obj, const char* name, int32_t value, unsigned attrs);
bool JsDefineNumber(JSContext* cx, JS::HandleObject obj, const char* name, double value, unsigned attrs);
// A new object of clasp (no prototype) defined as name on obj; null on failure.
JSObject* JsDefineObject(JSContext* cx, JS::HandleObject obj, const char* name, const JSClass* clasp,
                         unsigned attrs);

// A new object of clasp for a constructor native, called with or without
// new: either way it gets the constructor's prototype. Null on failure.
JSObject* JsNewClassObject(JSContext* cx, const JS::CallArgs& args, const JSClass* clasp);

// ---- members defined on first use ----------------------------------------

// Members an object defines when a script first names them, so an object
// whose script uses one member makes one function, not all of them.
struct JsLazyMethod {
  const char* name;
  JSNative call;
  unsigned nargs;
};
struct JsLazyAccessor {
  const char* name;
  JSNative getter;
  JSNative setter;  // null: read-only
};
struct JsLazyMembers {
  const JsLazyMethod* methods;
  size_t methodCount;
  const JsLazyAccessor* accessors;
  size_t accessorCount;
};
// For a resolve hook: defines id on obj when it names one of the members
// (methods read-only and permanent, accessors permanent); *resolved says so.
bool JsResolveLazyMember(JSContext* cx, JS::HandleObject obj, JS::HandleId id, const JsLazyMembers& members,
                         bool* resolved);
// For an enumerate hook: appends the names not defined yet, methods first.
bool JsListLazyMembers(JSContext* cx, JS::HandleObject obj, JS::MutableHandleIdVector ids,
                       const JsLazyMembers& members);

// ---- realms ---------------------------------------------------------------

// The global of the realm the context runs in now (null outside any realm).
JSObject* JsCurrentGlobal(JSContext* cx);
