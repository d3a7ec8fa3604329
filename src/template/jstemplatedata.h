// Script objects as template data: the datasets a script registers (an
// array of row objects, or one object as a single row), the script-object
// provider that serves them and wraps the provider of the run's data source,
// the conversion of script values to TemplateValues, and a SQLite provider
// over a script's DbConnection.
//
// Row objects are held as JS::Heap values that the owner (the template
// engine's object) traces with ScriptObjectProviderTrace; nothing keeps a
// raw object pointer across a call that can allocate.
//
// Reading a property runs script (getters, toString). A getter that throws
// fails the read with ErrorUnexpected and its exception cleared; a stop
// (time-out, Response.End: a failure with nothing pending) or running out
// of memory fails it too. None of them reads as an empty value. Only a
// conversion the engine refuses (a Symbol as text) gives empty.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <jsapi.h>

#include "base/heap.h"
#include "base/result.h"
#include "template/templatedata.h"

struct DbContext;

// One AddDataset: not counted, lives until its provider is destroyed.
struct ScriptDataset : Dataset {
  bool array;
  std::string label;  // UTF-8
  JSContext* cx;
  JS::Heap<JSObject*> object;
  JS::Heap<JSObject*> types;  // or null
};

// Embedded in its owner; AddRef and Release do nothing.
struct ScriptObjectProvider : TemplateDataProvider {
  TemplateDataProvider* wrapped;  // the run's data-source provider (borrowed), or null
  std::vector<ScriptDataset*> datasets;
  JSContext* cx;  // of the current run
};

void ScriptObjectProviderInit(ScriptObjectProvider* provider);
// Frees the datasets (from a finalizer too: nothing is called on the engine).
void ScriptObjectProviderDestroy(ScriptObjectProvider* provider);
// Traces every dataset's object and types; the owner's trace hook calls it.
void ScriptObjectProviderTrace(JSTracer* tracer, ScriptObjectProvider* provider);
// Sets the run's context and wrapped provider (null: none).
void ScriptObjectProviderSetRun(ScriptObjectProvider* provider, JSContext* cx, TemplateDataProvider* wrapped);
// Registers object under label (UTF-8). It is an array of rows when its
// "length" is a 32-bit integer n and n is 0 or element 0, n - 1 or n / 2
// exists; otherwise one row. types (may be null) names a value type per
// field ("currency", "date", "int", "bool" ...).
ResultCode ScriptObjectProviderAddDataset(ScriptObjectProvider* provider, JSContext* cx, const char* label,
                                          size_t labelLength, JS::HandleObject object, JS::HandleObject types);

// A script value as a TemplateValue (a string is a new block on the process
// heap, the caller's). typeName (UTF-16, may be null) picks the conversion:
// "int"/"integer", "currency"/"money" (ten-thousandths, rounded),
// "date"/"datetime"/"time" (text parsed as a date, an integer as seconds, a
// Date), "bit"/"bool"/"boolean"; any other name gives empty. Without one: a
// Date is seconds, a 32-bit integer an integer, undefined and null empty, a
// boolean a boolean, another number a decimal of scale 4 (rounded; empty
// outside 64 bits), anything else its text.
ResultCode TemplateValueFromScript(JSContext* cx, const char16_t* typeName, size_t typeLength, JS::HandleValue value,
                                   TemplateValue* out);
// The row's property field (that exact name, else the first of its
// properties that matches without case; undefined counts as absent: 1),
// converted by its type in types (found the same way; may be null).
ResultCode TemplateValueFromProperty(JSContext* cx, JS::HandleObject row, JS::HandleObject types, const char* field,
                                     size_t fieldLength, TemplateValue* out);
// 0 when one of the object's own enumerable properties has the name
// (ASCII case folding), 1 when none; failures as above.
ResultCode ObjectFindProperty(JSContext* cx, JS::HandleObject object, const char* name, size_t length);

// A SQLite provider over the open handle of a SQLite DbConnection: it is
// a dependent of the connection, so closing the connection ends the
// provider's statements, and the provider never closes the handle.
// ErrorInvalidArgument when the connection is closed or not SQLite.
ResultCode JsTemplateSqliteProviderFromConnection(DbContext* connection, Heap* heap,
                                                  TemplateDataProvider** provider);
