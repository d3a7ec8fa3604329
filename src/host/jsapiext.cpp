/*
 * Turns questions about script values into plain numbers. The Date getters share one path: check
 * that the object is a Date with a valid time, then call the script method of that name on it. The
 * wrapped-primitive tests share a class lookup, and the XML tests go through a hook table that
 * holds for the whole process. When an engine lookup fails, the answer is 0 and the pending
 * exception is cleared, so the caller's script carries on undisturbed.
 */
#include "host/jsapiext.h"

#include <js/CallAndConstruct.h>
#include <js/Date.h>
#include <js/Object.h>
#include <js/Wrapper.h>
#include <jsfriendapi.h>

#include "host/jsutil.h"

namespace {

// Copied by value in JsApiSetXmlHooks, so the caller's struct need not outlive that call. Either
// hook may be null and is tested before use.
JsApiXmlHooks xmlHooks = {nullptr, nullptr};

bool BuiltinClassIs(JSContext* cx, JS::HandleObject obj, js::ESClass wanted) {
  js::ESClass cls;
  if (!obj || !JS::GetBuiltinClass(cx, obj, &cls)) {
    JS_ClearPendingException(cx);
    return false;
  }
  return cls == wanted;
}

bool IsValidDate(JSContext* cx, JS::HandleObject obj) {
  bool isDate = false;
  bool valid = false;
  // The order matters: validity is asked only once the object is known to be a Date. A plain "not
  // a Date" also passes through the clearing below.
  if (!obj || !JS::ObjectIsDate(cx, obj, &isDate) || !isDate || !js::DateIsValid(cx, obj, &valid)) {
    JS_ClearPendingException(cx);
    return false;
  }
  return valid;
}

// A field of the local time, computed by the Date's own method.
int DateField(JSContext* cx, JS::HandleObject obj, const char* method) {
  if (!IsValidDate(cx, obj)) return 0;
  JS::RootedValue result(cx);
  // The method is looked up by name on the object, so this can run script code. A result that is
  // not a number counts as 0.
  if (!JS_CallFunctionName(cx, obj, method, JS::HandleValueArray::empty(), &result) || !result.isNumber()) {
    JS_ClearPendingException(cx);
    return 0;
  }
  return static_cast<int>(result.toNumber());
}

}  // namespace

void JsApiSetXmlHooks(const JsApiXmlHooks* hooks) { xmlHooks = hooks ? *hooks : JsApiXmlHooks{nullptr, nullptr}; }

JSString* JS_ValueToXMLString(JSContext* cx, JS::HandleValue value) {
  return xmlHooks.toXmlString ? xmlHooks.toXmlString(cx, value) : nullptr;
}

int JS_DateIsValid(JSContext* cx, JS::HandleObject obj) { return IsValidDate(cx, obj) ? 1 : 0; }
int JS_DateGetYear(JSContext* cx, JS::HandleObject obj) { return DateField(cx, obj, "getFullYear"); }
int JS_DateGetMonth(JSContext* cx, JS::HandleObject obj) { return DateField(cx, obj, "getMonth"); }
// 0 is ambiguous for some fields: getMonth gives 0 for January and DateField gives 0 for an
// invalid Date. Ask JS_DateIsValid first where that matters.
int JS_DateGetDate(JSContext* cx, JS::HandleObject obj) { return DateField(cx, obj, "getDate"); }
int JS_DateGetHours(JSContext* cx, JS::HandleObject obj) { return DateField(cx, obj, "getHours"); }
int JS_DateGetMinutes(JSContext* cx, JS::HandleObject obj) { return DateField(cx, obj, "getMinutes"); }
int JS_DateGetSeconds(JSContext* cx, JS::HandleObject obj) { return DateField(cx, obj, "getSeconds"); }

double JS_DateGetMsecSinceEpoch(JSContext* cx, JS::HandleObject obj) {
  if (!IsValidDate(cx, obj)) return 0;
  double ms = 0;
  if (!js::DateGetMsecSinceEpoch(cx, obj, &ms)) {
    JS_ClearPendingException(cx);
    return 0;
  }
  return ms;
}

int JS_ObjectIsXML(JSContext* cx, JS::HandleObject obj) {
  return obj && xmlHooks.isXml && xmlHooks.isXml(cx, obj) ? 1 : 0;
}
int JS_ObjectIsString(JSContext* cx, JS::HandleObject obj) {
  return BuiltinClassIs(cx, obj, js::ESClass::String) ? 1 : 0;
}
int JS_ObjectIsNumber(JSContext* cx, JS::HandleObject obj) {
  return BuiltinClassIs(cx, obj, js::ESClass::Number) ? 1 : 0;
}
int JS_ObjectIsBoolean(JSContext* cx, JS::HandleObject obj) {
  return BuiltinClassIs(cx, obj, js::ESClass::Boolean) ? 1 : 0;
}

int JS_ObjectIsNative(JSContext* cx, JS::HandleObject obj) {
  if (!obj) return 0;
  // Every host class is in the registry; everything else (proxies
  // included) is the engine's. A wrapper counts as what it wraps.
  JSObject* target = js::CheckedUnwrapStatic(obj);
  // When the wrapper may not be opened, the wrapper's own class decides.
  if (!target) target = obj;
  return JsHostClassIsRegistered(JS::GetClass(target)) ? 0 : 1;
}
