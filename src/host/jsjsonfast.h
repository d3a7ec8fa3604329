// A quicker JSON.stringify for the values request scripts write most: plain
// objects and arrays of strings, numbers, booleans and null.
//
// The walk runs no script code and changes nothing a script can see. The
// moment it meets anything else (a getter, a toJSON, a proxy, a Date, a
// wrapper object, a cycle, a very deep value ...) it gives up and the call
// goes to the engine's own stringify, which then gives exactly what it always
// gave, errors included. Scripts see the same function: its name, length,
// property attributes and source text are those of a native "stringify".
#pragma once
#include <jsapi.h>

// Serialises value as the engine's one-argument JSON.stringify would. On
// true, *handled tells whether the walk covered the value; when it did,
// result is the JSON text, or undefined where the engine gives undefined.
// When it did not, nothing is pending and result is untouched. False: an
// exception is pending (out of memory).
bool JsonFastStringify(JSContext* cx, JS::HandleValue value, JS::MutableHandleValue result,
                       bool* handled);

// True for the id of the global name JSON.
bool JsonFastIsJsonName(JS::HandleId id);

// A result held as rows of values, which its class's native toJSON turns
// into a new array of new plain objects, one a row, each with the keys in
// order (rows a script already looked at are objects of their own). The
// arrays stay where they are while their holder lives; their values are
// traced by it.
struct JsonFastTable {
  uint32_t rows = 0;
  uint32_t keys = 0;
  const JS::Heap<jsid>* ids = nullptr;          // the keys of every row
  const JS::Heap<JS::Value>* values = nullptr;  // rows * keys, row by row
  const JS::Heap<JSObject*>* made = nullptr;    // per row: its object, or null
  JSObject* rowProto = nullptr;                 // of rows made; null: Object.prototype
};
// Fills table for obj, or answers false when obj holds none now.
using JsonFastTableOp = bool (*)(JSObject* obj, JsonFastTable* table);
// Lets the walk write an object of clasp whose own toJSON is the native
// toJson straight from its table, as the engine would write the array that
// toJSON returns. Call once per class.
void JsonFastRegisterTable(const JSClass* clasp, JSNative toJson, JsonFastTableOp op);

// Called right after the engine defined JSON on global: puts the quick
// stringify in front of the engine's own. False: an exception is pending.
bool JsonFastInstall(JSContext* cx, JS::HandleObject global);
