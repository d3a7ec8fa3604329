// Questions about script values that the engine's public API does not answer
// directly: the class of a wrapped primitive, engine object or host object,
// and the fields of a Date (local time, as the engine's Date computes them).
#pragma once
#include <jsapi.h>

// XML values are objects of a host XML class; until one is registered with
// JsApiSetXmlHooks, no object is XML and JS_ValueToXMLString gives null.
struct JsApiXmlHooks {
  bool (*isXml)(JSContext* cx, JS::HandleObject obj);
  JSString* (*toXmlString)(JSContext* cx, JS::HandleValue value);
};
void JsApiSetXmlHooks(const JsApiXmlHooks* hooks);

JSString* JS_ValueToXMLString(JSContext* cx, JS::HandleValue value);

// Date fields. A non-Date object or a Date holding no valid time gives 0.
int JS_DateIsValid(JSContext* cx, JS::HandleObject obj);
int JS_DateGetYear(JSContext* cx, JS::HandleObject obj);
int JS_DateGetMonth(JSContext* cx, JS::HandleObject obj);
int JS_DateGetDate(JSContext* cx, JS::HandleObject obj);
int JS_DateGetHours(JSContext* cx, JS::HandleObject obj);
int JS_DateGetMinutes(JSContext* cx, JS::HandleObject obj);
int JS_DateGetSeconds(JSContext* cx, JS::HandleObject obj);
double JS_DateGetMsecSinceEpoch(JSContext* cx, JS::HandleObject obj);

// 1 or 0.
int JS_ObjectIsXML(JSContext* cx, JS::HandleObject obj);
int JS_ObjectIsString(JSContext* cx, JS::HandleObject obj);
int JS_ObjectIsNumber(JSContext* cx, JS::HandleObject obj);
int JS_ObjectIsBoolean(JSContext* cx, JS::HandleObject obj);
// 1 for an object of the engine's own classes (plain objects, arrays,
// functions, dates, errors, proxies ...), 0 for an object of a host class.
int JS_ObjectIsNative(JSContext* cx, JS::HandleObject obj);
