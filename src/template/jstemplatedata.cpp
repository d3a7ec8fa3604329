// Script datasets and their cursors, the script-object provider and data
// source, value conversion from script values, and the SQLite provider over
// a DbConnection's handle.
#include "template/jstemplatedata.h"

#include <jsfriendapi.h>
#include <js/Conversions.h>
#include <js/Date.h>
#include <js/Exception.h>
#include <js/PropertyAndElement.h>

#include <cmath>
#include <cstring>
#include <new>
#include <utility>

#include "base/dates.h"
#include "host/jsutil.h"
#include "library/jsdatabase.h"
#include "template/templatedataprovidersqlite.h"
#include "template/jstemplatestop.h"  // (template engine)

namespace {

// A failed engine call: a thrown exception is cleared; a stop leaves
// nothing to clear. Either way the read fails.
ResultCode ReadFailure(JSContext* cx) {
  if (!JS_IsExceptionPending(cx)) {
    TemplateScriptStopSeen();  // (template engine) the run ends as a stop
    return ErrorUnexpected;
  }
  // The kind of error has to be read before the exception is cleared, since clearing it takes away
  // what JS_IsThrowingOutOfMemory looks at.
  bool memory = JS_IsThrowingOutOfMemory(cx);
  JS_ClearPendingException(cx);
  return memory ? ErrorOutOfMemory : ErrorUnexpected;
}

// A conversion the engine refuses gives empty (0); a stop or out of memory
// still fails.
ResultCode ConversionFailure(JSContext* cx) {
  if (!JS_IsExceptionPending(cx)) {
    TemplateScriptStopSeen();  // (template engine) the run ends as a stop
    return ErrorUnexpected;
  }
  bool memory = JS_IsThrowingOutOfMemory(cx);
  JS_ClearPendingException(cx);
  // ResultOk here leaves the caller's output as it was. The callers set it to an empty value
  // before converting, so a refused conversion reads as an empty value and rendering can go on.
  return memory ? ErrorOutOfMemory : ResultOk;
}

// Scales a number to a whole count of ten-thousandths, rounding halves away from zero: 1.15 gives
// 11500 and -1.5 gives -15000. Returns false and leaves out alone for NaN, the infinities and
// magnitudes that do not fit in 64 bits.
bool TenThousandths(double x, int64_t* out) {
  if (!std::isfinite(x)) return false;
  double scaled = std::fabs(x) * 10000.0 + 0.5;
  // The limit as a double is exactly 2 to the 63rd, so the strict comparison keeps the cast below
  // in range. The magnitude is then at most the largest int64_t, and negating it cannot overflow.
  if (!(scaled < 9223372036854775807.0)) return false;
  int64_t magnitude = static_cast<int64_t>(scaled);
  *out = x < 0 ? -magnitude : magnitude;
  return true;
}

// Copies text into a block of the process heap with a terminating zero that length does not count.
// The value owns the block; ClearCache later frees it with TemplateValueFree on the same heap, so
// the two heaps must stay the same.
ResultCode NewString(const std::string& text, TemplateValue* out) {
  char* block = static_cast<char*>(MemoryAlloc(ProcessHeap(), 0, text.size() + 1));
  if (!block) return ErrorOutOfMemory;
  std::memcpy(block, text.data(), text.size());
  block[text.size()] = 0;
  out->type = TemplateValueString;
  out->string.text = block;
  out->string.length = static_cast<uint32_t>(text.size());
  return ResultOk;
}

// The Date's seconds: 0 with *isDate, or a failure.
ResultCode DateSeconds(JSContext* cx, JS::HandleValue value, bool* isDate, TemplateValue* out) {
  *isDate = false;
  if (!value.isObject()) return ResultOk;
  JS::RootedObject object(cx, &value.toObject());
  bool date = false;
  if (!JS::ObjectIsDate(cx, object, &date)) return ReadFailure(cx);
  if (!date) return ResultOk;
  *isDate = true;
  double ms = 0;
  if (!js::DateGetMsecSinceEpoch(cx, object, &ms)) return ReadFailure(cx);
  // An invalid Date holds NaN. It still reports isDate, but out stays empty, so the caller stops
  // there and does not go on to convert the object to text. A valid one loses its milliseconds:
  // 1234567 becomes 1234.
  if (std::isfinite(ms)) {
    out->type = TemplateValueDate;
    out->date = static_cast<int64_t>(ms) / 1000;
  }
  return ResultOk;
}

bool TypeIs(const std::string& type, const char* name) {
  return TemplateNameEquals(type.data(), type.size(), name, std::strlen(name));
}

// Gives the text of a string key. Integer keys such as 0 are reported through isString as false
// with out untouched, and each caller decides what to do with them: FindByIteration passes over
// them, CollectNames writes them as digits.
ResultCode IdToUtf8(JSContext* cx, JS::HandleId id, std::string* out, bool* isString) {
  *isString = id.isString();
  if (!*isString) return ResultOk;
  std::u16string wide;
  if (!JsStringToU16(cx, id.toString(), &wide)) return ReadFailure(cx);
  *out = JsUtf16ToUtf8(wide.data(), wide.size());
  return ResultOk;
}

// The first own enumerable property whose name matches without case.
ResultCode FindByIteration(JSContext* cx, JS::HandleObject object, const char* name, size_t length,
                           JS::MutableHandleId found) {
  // The ids are rooted because the loop converts keys to text, which can allocate and so start a
  // garbage collection.
  JS::Rooted<JS::IdVector> ids(cx, JS::IdVector(cx));
  if (!JS_Enumerate(cx, object, &ids)) return ReadFailure(cx);
  for (size_t i = 0; i < ids.length(); i++) {
    std::string text;
    bool isString = false;
    ResultCode rc = IdToUtf8(cx, ids[i], &text, &isString);
    if (Failed(rc)) return rc;
    if (isString && TemplateNameEquals(text.data(), text.size(), name, length)) {
      found.set(ids[i]);
      return ResultOk;
    }
  }
  // ResultFalse means that nothing matched and is not a failure. Callers test for ResultOk and for
  // Failed separately, so the three outcomes must stay distinct.
  return ResultFalse;
}

// That exact name, else the first that matches without case.
ResultCode FindProperty(JSContext* cx, JS::HandleObject object, const char* name, size_t length,
                        JS::MutableHandleId found) {
  JS::RootedString text(cx, JsNewStringUtf8(cx, name, static_cast<ptrdiff_t>(length)));
  if (!text) return ReadFailure(cx);
  JS::RootedId id(cx);
  if (!JS_StringToId(cx, text, &id)) return ReadFailure(cx);
  bool has = false;
  // This lookup follows the prototype chain and also sees properties that are not enumerable,
  // unlike the iteration below, which covers own enumerable ones. An exact name therefore wins
  // even when another spelling comes earlier in the object.
  if (!JS_HasPropertyById(cx, object, id, &has)) return ReadFailure(cx);
  if (has) {
    found.set(id);
    return ResultOk;
  }
  return FindByIteration(cx, object, name, length, found);
}

}  // namespace

// Answers whether a row has the field, for HasField, and drops the id it finds. It goes straight
// to the iteration, so names inherited from a prototype, such as toString, do not make a dataset
// claim a field.
ResultCode ObjectFindProperty(JSContext* cx, JS::HandleObject object, const char* name, size_t length) {
  JS::RootedId id(cx);
  return FindByIteration(cx, object, name, length, &id);
}

// Converts by the named type when typeName is given, else by the kind of the script value. A null
// typeName means untyped, while an empty one is a type that matches nothing and gives an empty
// value. ResultOk with an empty out is therefore a normal result. A string result is owned by the
// caller.
ResultCode TemplateValueFromScript(JSContext* cx, const char16_t* typeName, size_t typeLength, JS::HandleValue value,
                                   TemplateValue* out) {
  *out = TemplateValue{};
  if (typeName) {
    std::string type = JsUtf16ToUtf8(typeName, typeLength);
    if (TypeIs(type, "int") || TypeIs(type, "integer")) {
      int32_t i = 0;
      // ToInt32 follows the script rules: the text "12.9" gives 12, null and text that is no
      // number give 0, and larger numbers wrap modulo 2 to the 32nd. It can run the script's own
      // valueOf or toString, which is why it can fail.
      if (!JS::ToInt32(cx, value, &i)) return ConversionFailure(cx);
      out->type = TemplateValueInteger;
      out->integer = i;
      return ResultOk;
    }
    if (TypeIs(type, "currency") || TypeIs(type, "money")) {
      double d = 0;
      if (!JS::ToNumber(cx, value, &d)) return ConversionFailure(cx);
      int64_t tenThousandths = 0;
      // A number that is not finite or is too large leaves the value empty and still returns
      // ResultOk.
      if (TenThousandths(d, &tenThousandths)) {
        out->type = TemplateValueCurrency;
        out->currency = tenThousandths;
      }
      return ResultOk;
    }
    if (TypeIs(type, "date") || TypeIs(type, "datetime") || TypeIs(type, "time")) {
      if (value.isString()) {
        std::u16string text;
        if (!JsStringToU16(cx, value.toString(), &text)) return ReadFailure(cx);
        int64_t seconds = 0;
        // Text that does not parse as a date gives an empty value, not an error.
        if (DateTimeParse(text.c_str(), &seconds, static_cast<ptrdiff_t>(text.size())) == ResultOk) {
          out->type = TemplateValueDate;
          out->date = seconds;
        }
        return ResultOk;
      }
      // A whole number is taken as seconds already, in the same unit DateSeconds produces from a
      // Date's milliseconds. Other values that are not a Date object end up empty.
      if (value.isInt32()) {
        out->type = TemplateValueDate;
        out->date = value.toInt32();
        return ResultOk;
      }
      bool isDate = false;
      return DateSeconds(cx, value, &isDate, out);
    }
    if (TypeIs(type, "bit") || TypeIs(type, "bool") || TypeIs(type, "boolean")) {
      out->type = TemplateValueBoolean;
      // True is stored as -1, here and in the untyped branch and SetBoolean. ToBoolean follows
      // script truth, so the text "false" counts as true because it is not empty.
      out->boolean = JS::ToBoolean(value) ? -1 : 0;
      return ResultOk;
    }
    return ResultOk;
  }
  bool isDate = false;
  ResultCode rc = DateSeconds(cx, value, &isDate, out);
  // Stops for an invalid Date as well, which has isDate set and an empty out. Without the isDate
  // test it would fall through to ToString and come out as text.
  if (Failed(rc) || isDate) return rc;
  // Whole numbers in the int32 range keep an integer type. This test has to come before isNumber,
  // which also accepts them and would turn 5 into a decimal with magnitude 50000.
  if (value.isInt32()) {
    out->type = TemplateValueInteger;
    out->integer = value.toInt32();
    return ResultOk;
  }
  if (value.isNullOrUndefined()) return ResultOk;
  if (value.isBoolean()) {
    out->type = TemplateValueBoolean;
    out->boolean = value.toBoolean() ? -1 : 0;
    return ResultOk;
  }
  if (value.isNumber()) {
    // Rounded, as SQLite values are: 1.15 is 11500, not 11499.
    int64_t tenThousandths = 0;
    if (TenThousandths(value.toNumber(), &tenThousandths)) {
      out->type = TemplateValueDecimal;
      // The decimal is sign, magnitude and scale: -0.5 becomes 5000 with the negative sign and
      // scale 4. More than four places are rounded away, and a number beyond the range of
      // TenThousandths stays empty.
      out->decimal.scale = 4;
      out->decimal.sign = tenThousandths < 0 ? TemplateDecimalNegative : 0;
      out->decimal.magnitude =
          tenThousandths < 0 ? static_cast<uint64_t>(-tenThousandths) : static_cast<uint64_t>(tenThousandths);
    }
    return ResultOk;
  }
  // Strings and whatever is left, such as objects, go through the script's ToString, which may run
  // script code. A symbol makes it throw, and ConversionFailure turns that into an empty value.
  JS::RootedString text(cx, JS::ToString(cx, value));
  if (!text) return ConversionFailure(cx);
  std::u16string wide;
  if (!JsStringToU16(cx, text, &wide)) return ReadFailure(cx);
  return NewString(JsUtf16ToUtf8(wide.data(), wide.size()), out);
}

// Reads one field of a row and converts it by the entry of the same name in types, which may be
// null. ResultFalse means the row has no such field. The name is looked up separately in row and
// types, so the two may differ in case.
ResultCode TemplateValueFromProperty(JSContext* cx, JS::HandleObject row, JS::HandleObject types, const char* field,
                                     size_t fieldLength, TemplateValue* out) {
  *out = TemplateValue{};
  JS::RootedId id(cx);
  ResultCode rc = FindProperty(cx, row, field, fieldLength, &id);
  if (rc != ResultOk) return rc;
  JS::RootedValue value(cx);
  if (!JS_GetPropertyById(cx, row, id, &value)) return ReadFailure(cx);
  // A property set to undefined counts as missing. Null goes on and, without a type, gives an
  // empty value with ResultOk, so the field exists but has no content.
  if (value.isUndefined()) return ResultFalse;
  std::u16string typeName;
  bool typed = false;
  if (types) {
    JS::RootedId typeId(cx);
    rc = FindProperty(cx, types, field, fieldLength, &typeId);
    if (Failed(rc)) return rc;
    if (rc == ResultOk) {
      JS::RootedValue type(cx);
      if (!JS_GetPropertyById(cx, types, typeId, &type)) return ReadFailure(cx);
      if (!type.isUndefined()) {
        // A type that does not convert to text names no type: empty.
        if (!JsValueToU16(cx, type, &typeName)) return ConversionFailure(cx);
        typed = true;
      }
    }
  }
  // The pointer, not the length, tells an untyped field from one whose type is an empty text, so
  // typed must be kept apart from typeName.
  return TemplateValueFromScript(cx, typed ? typeName.c_str() : nullptr, typeName.size(), value, out);
}

// ---------------------------------------------------------------- datasets

namespace {

// One field already read from the current row, under the spelling it was asked for. It owns the
// string block inside value, if there is one.
struct CachedValue {
  std::string field;
  TemplateValue value;
};

// A position in one dataset. Index is -1 before the first row, a row number while on a row, and
// past the rows at the end. The cache holds the fields read from the current row, so every change
// of index must clear it. The dataset is a plain pointer and must outlive the cursor.
struct ScriptCursor : DataCursor {
  ScriptDataset* dataset;
  int32_t index;
  int32_t offset;
  int32_t step;
  int32_t limit;
  std::vector<CachedValue> cache;
};

// Declared ahead because DatasetOpenCursor needs the cursor table, which is defined after the
// functions it lists.
extern const DatasetOps kDatasetOps;
extern const DataCursorOps kCursorOps;

ScriptDataset* AsDataset(Dataset* d) { return static_cast<ScriptDataset*>(d); }
ScriptCursor* AsCursor(DataCursor* c) { return static_cast<ScriptCursor*>(c); }

// Frees the strings handed out by CursorGetValue for the current row, so pointers a caller still
// holds into them end here.
void ClearCache(ScriptCursor* c) {
  for (CachedValue& v : c->cache) TemplateValueFree(ProcessHeap(), &v.value);
  c->cache.clear();
}

ResultCode ArrayLength(ScriptDataset* d, int32_t* length) {
  JSContext* cx = d->cx;
  // A rooted local copy is used because reading a property can run a getter and start a collection
  // while the call is going on.
  JS::RootedObject object(cx, d->object);
  JS::RootedValue value(cx);
  if (!JS_GetProperty(cx, object, "length", &value)) return ReadFailure(cx);
  *length = value.isInt32() && value.toInt32() > 0 ? value.toInt32() : 0;
  return ResultOk;
}

// 0 with the element at index when it is an object; 1 when it is not.
ResultCode Element(ScriptDataset* d, int32_t index, JS::MutableHandleObject row) {
  JSContext* cx = d->cx;
  JS::RootedObject object(cx, d->object);
  JS::RootedValue value(cx);
  if (!JS_GetElement(cx, object, static_cast<uint32_t>(index), &value)) return ReadFailure(cx);
  if (!value.isObject()) return ResultFalse;
  row.set(&value.toObject());
  return ResultOk;
}

// Whether the dataset has the field: the single row, or any element that
// is an object.
ResultCode HasField(ScriptDataset* d, const char* field, size_t length) {
  // For an array the elements are tried in order until one has the field, so a sparse field is
  // found even when the first row lacks it. A field that no row has costs a walk over all the
  // rows.
  JSContext* cx = d->cx;
  JS::RootedObject row(cx, d->object);
  if (!d->array) return ObjectFindProperty(cx, row, field, length);
  int32_t n = 0;
  ResultCode rc = ArrayLength(d, &n);
  if (Failed(rc)) return rc;
  for (int32_t i = 0; i < n; i++) {
    rc = Element(d, i, &row);
    if (Failed(rc)) return rc;
    if (rc != ResultOk) continue;
    rc = ObjectFindProperty(cx, row, field, length);
    if (rc != ResultFalse) return rc;
  }
  return ResultFalse;
}

bool LabelIs(ScriptDataset* d, const char* name, uint32_t length) {
  return TemplateNameEquals(d->label.data(), d->label.size(), name, length);
}

// Datasets are not counted: the provider owns them and deletes them in
// ScriptObjectProviderDestroy. The constant 1 satisfies the interface, and holding a reference
// does not extend a dataset's life.
int32_t DatasetAddRef(Dataset*) { return 1; }
int32_t DatasetRelease(Dataset*) { return 1; }

ResultCode DatasetMatch(Dataset* dataset, const char* name, uint32_t nameLength, const char* field,
                        uint32_t fieldLength) {
  ScriptDataset* d = AsDataset(dataset);
  // An empty name fits any label, so an unqualified field can match this dataset. A name without a
  // field does not match here, whereas SourceResolve does accept a name alone.
  if (nameLength && !LabelIs(d, name, nameLength)) return ResultFalse;
  if (!fieldLength) return ResultFalse;
  // Pseudo fields match without a look at the object, so even an empty array matches them.
  if (TemplateIsPseudoField(field, fieldLength)) return ResultOk;
  return HasField(d, field, fieldLength);
}

// The new cursor stands before the first row with the whole dataset as its range, so CursorNext
// works without a bind. The caller frees it through CursorRelease.
ResultCode DatasetOpenCursor(Dataset* dataset, DataCursor** out) {
  auto* c = new (std::nothrow) ScriptCursor();
  if (!c) return ErrorOutOfMemory;
  c->ops = &kCursorOps;
  c->dataset = AsDataset(dataset);
  c->index = -1;
  c->offset = 0;
  c->step = 1;
  c->limit = -1;
  *out = c;
  return ResultOk;
}

ResultCode DatasetCount(Dataset* dataset, const TemplateContext*, DataCursor* const*, uint32_t, int64_t* count) {
  ScriptDataset* d = AsDataset(dataset);
  *count = 1;
  if (!d->array) return ResultOk;
  int32_t n = 0;
  ResultCode rc = ArrayLength(d, &n);
  *count = n;
  return rc;
}

ResultCode DatasetHasRows(Dataset* dataset) {
  ScriptDataset* d = AsDataset(dataset);
  if (!d->array) return ResultOk;
  int32_t n = 0;
  ResultCode rc = ArrayLength(d, &n);
  if (Failed(rc)) return rc;
  return n > 0 ? ResultOk : ResultFalse;
}

const DatasetOps kDatasetOps = {DatasetAddRef, DatasetRelease, DatasetMatch, DatasetOpenCursor, DatasetCount,
                                DatasetHasRows};

ResultCode CursorGetName(DataCursor* cursor, const char** name, uint32_t* length) {
  ScriptDataset* d = AsCursor(cursor)->dataset;
  *name = d->label.data();
  *length = static_cast<uint32_t>(d->label.size());
  return ResultOk;
}

ResultCode CursorMatch(DataCursor* cursor, const char* name, uint32_t nameLength, const char* field,
                       uint32_t fieldLength) {
  return DatasetMatch(AsCursor(cursor)->dataset, name, nameLength, field, fieldLength);
}

ResultCode CursorBind(DataCursor* cursor, const TemplateContext*, DataCursor* const*, uint32_t, const char*, uint32_t,
                      const char*, uint32_t, int32_t offset, int32_t step, int32_t limit) {
  ScriptCursor* c = AsCursor(cursor);
  // Binding starts over: the cached values go with the old position, and the next CursorNext lands
  // on offset. Negative offsets become 0 and steps below 1 become 1, so the cursor moves forward
  // on each call. A limit of -1 means no limit.
  ClearCache(c);
  c->index = -1;
  c->offset = offset < 0 ? 0 : offset;
  c->step = step < 1 ? 1 : step;
  c->limit = limit;
  return ResultOk;
}

// The end of the rows the cursor yields: below the length and, with a
// limit, below offset + limit.
int64_t RowsEnd(const ScriptCursor* c, int32_t length) {
  int64_t end = length;
  // The limit bounds positions, not the number of rows yielded. With length 10, offset 2 and limit
  // 3 the end is 5: step 1 yields rows 2, 3 and 4, step 2 yields 2 and 4. The sum is made in 64
  // bits so that a large offset and limit cannot overflow.
  if (c->limit != -1) end = std::min<int64_t>(end, static_cast<int64_t>(c->offset) + c->limit);
  return end;
}

// Adds an object's keys to names and skips those already there without regard to case, so the
// first spelling met across all rows is kept: rows with "Name" and then "name" give one entry,
// "Name".
ResultCode CollectNames(JSContext* cx, JS::HandleObject object, std::vector<std::string>* names) {
  JS::Rooted<JS::IdVector> ids(cx, JS::IdVector(cx));
  if (!JS_Enumerate(cx, object, &ids)) return ReadFailure(cx);
  for (size_t i = 0; i < ids.length(); i++) {
    std::string text;
    bool isString = false;
    ResultCode rc = IdToUtf8(cx, ids[i], &text, &isString);
    if (Failed(rc)) return rc;
    if (!isString) {
      if (!ids[i].isInt()) continue;
      text = std::to_string(ids[i].toInt());
    }
    bool seen = false;
    for (const std::string& n : *names) seen = seen || TemplateNameEquals(n.data(), n.size(), text.data(), text.size());
    if (!seen) names->push_back(std::move(text));
  }
  return ResultOk;
}

ResultCode CursorGetFieldsImpl(ScriptCursor* c, Heap* heap, TemplateFieldName** fields, uint32_t* count) {
  ScriptDataset* d = c->dataset;
  JSContext* cx = d->cx;
  std::vector<std::string> names;
  JS::RootedObject row(cx, d->object);
  ResultCode rc = ResultOk;
  if (!d->array) {
    rc = CollectNames(cx, row, &names);
  } else {
    int32_t n = 0;
    rc = ArrayLength(d, &n);
    for (int32_t i = 0; Succeeded(rc) && i < n; i++) {
      rc = Element(d, i, &row);
      if (rc == ResultOk) rc = CollectNames(cx, row, &names);
      else if (rc == ResultFalse) rc = ResultOk;
    }
  }
  if (Failed(rc)) return rc;
  if (names.empty()) return ResultFalse;
  // The table and its text share one block, so the caller has a single allocation to free. For
  // "id" and "name" it holds two entries followed by 3 + 5 bytes of text, terminators included.
  size_t bytes = sizeof(TemplateFieldName) * names.size();
  for (const std::string& n : names) bytes += n.size() + 1;
  auto* block = static_cast<TemplateFieldName*>(MemoryAlloc(heap, 0, bytes));
  if (!block) return ErrorOutOfMemory;
  char* text = reinterpret_cast<char*>(block + names.size());
  for (size_t i = 0; i < names.size(); i++) {
    std::memcpy(text, names[i].data(), names[i].size());
    text[names[i].size()] = 0;
    block[i].name = text;
    block[i].length = static_cast<uint32_t>(names[i].size());
    text += names[i].size() + 1;
  }
  *fields = block;
  *count = static_cast<uint32_t>(names.size());
  return ResultOk;
}

ResultCode CursorGetFields(DataCursor* cursor, Heap* heap, TemplateFieldName** fields, uint32_t* count) {
  *fields = nullptr;
  *count = 0;
  // The vectors and strings of the work function can throw bad_alloc. It is caught here, as in
  // CursorGetValue, and becomes a result code before it can reach the callers of the operation
  // table.
  try {
    return CursorGetFieldsImpl(AsCursor(cursor), heap, fields, count);
  } catch (const std::bad_alloc&) {
    return ErrorOutOfMemory;
  }
}

void SetBoolean(TemplateValue* value, bool flag) {
  value->type = TemplateValueBoolean;
  value->boolean = flag ? -1 : 0;
}

// Answers position, first and last from the cursor's own state, then the cache, then the script
// object. The three names are tested before the row is read, so a property called "first" on a row
// is hidden by them.
ResultCode CursorGetValueImpl(ScriptCursor* c, const char* field, uint32_t fieldLength, TemplateValue* value) {
  ScriptDataset* d = c->dataset;
  JSContext* cx = d->cx;
  if (c->index < 0 || (!d->array && c->index != 0)) return ResultFalse;
  if (TemplateNameEquals(field, fieldLength, "position", 8)) {
    value->type = TemplateValueInteger;
    // Positions count from 1 in the array, not from the offset: the row at index 2 has position 3.
    // A single row has position 0.
    value->integer = d->array ? c->index + 1 : 0;
    return ResultOk;
  }
  if (TemplateNameEquals(field, fieldLength, "first", 5)) {
    SetBoolean(value, !d->array || c->index == c->offset);
    return ResultOk;
  }
  if (TemplateNameEquals(field, fieldLength, "last", 4)) {
    if (!d->array) {
      SetBoolean(value, true);
      return ResultOk;
    }
    // The last row this cursor yields, under a step and a limit too.
    int32_t n = 0;
    ResultCode rc = ArrayLength(d, &n);
    if (Failed(rc)) return rc;
    // Tests whether the next step would leave the range. With length 10 and step 3 the rows are 0,
    // 3, 6 and 9: at 6 the next is 9, which is below 10, and at 9 it is 12, so 9 is the last.
    SetBoolean(value, static_cast<int64_t>(c->index) + c->step >= RowsEnd(c, n));
    return ResultOk;
  }
  for (const CachedValue& v : c->cache) {
    if (TemplateNameEquals(v.field.data(), v.field.size(), field, fieldLength)) {
      *value = v.value;
      return ResultOk;
    }
  }
  JS::RootedObject row(cx, d->object);
  if (d->array) {
    ResultCode rc = Element(d, c->index, &row);
    if (rc != ResultOk) return rc;
  }
  JS::RootedObject types(cx, d->types);
  TemplateValue read{};
  ResultCode rc = TemplateValueFromProperty(cx, row, types, field, fieldLength, &read);
  if (rc != ResultOk) return rc;
  // Keeping the value gives its string an owner, and a later request for the field on this row
  // does not run getters or conversions again. Missing fields are not remembered and are looked up
  // each time.
  c->cache.push_back(CachedValue{std::string(field, fieldLength), read});
  *value = read;
  return ResultOk;
}

ResultCode CursorGetValue(DataCursor* cursor, const char* field, uint32_t fieldLength, TemplateValue* value) {
  *value = TemplateValue{};
  ScriptCursor* c = AsCursor(cursor);
  try {
    return CursorGetValueImpl(c, field, fieldLength, value);
  } catch (const std::bad_alloc&) {
    TemplateValueFree(ProcessHeap(), value);
    return ErrorOutOfMemory;
  }
}

ResultCode CursorNext(DataCursor* cursor) {
  ScriptCursor* c = AsCursor(cursor);
  ScriptDataset* d = c->dataset;
  ClearCache(c);
  if (!d->array) {
    // The single row is yielded once, and not at all when an offset skips it or the limit is 0.
    // After that index is 1, which CursorGetValueImpl treats as having no row.
    if (c->index < 0 && c->offset == 0 && c->limit != 0) {
      c->index = 0;
      return ResultOk;
    }
    c->index = 1;
    return ResultFalse;
  }
  int32_t n = 0;
  ResultCode rc = ArrayLength(d, &n);
  if (Failed(rc)) return rc;
  // The first call goes to offset, later ones add step. The sum is 64-bit so that a large step
  // cannot wrap to a negative row number.
  int64_t next = c->index < 0 ? c->offset : static_cast<int64_t>(c->index) + c->step;
  if (next >= RowsEnd(c, n)) {
    c->index = n;
    return ResultFalse;
  }
  c->index = static_cast<int32_t>(next);
  return ResultOk;
}

ResultCode CursorReset(DataCursor* cursor) {
  ScriptCursor* c = AsCursor(cursor);
  ClearCache(c);
  // The offset, step and limit stay, so the same range can be walked again.
  c->index = -1;
  return ResultOk;
}

ResultCode CursorRelease(DataCursor* cursor) {
  ScriptCursor* c = AsCursor(cursor);
  ClearCache(c);
  delete c;
  return ResultOk;
}

const DataCursorOps kCursorOps = {CursorGetName, CursorMatch, CursorBind,  CursorGetFields, CursorGetValue,
                                  nullptr,       CursorNext,  CursorReset, CursorRelease};

// ---------------------------------------------------------------- data source

struct ScriptDataSource : TemplateDataSource {
  TemplateDataSource* wrapped;
  ScriptObjectProvider* provider;
};

int32_t SourceAddRef(TemplateDataSource* source) { return ++source->referenceCount; }

int32_t SourceRelease(TemplateDataSource* source) {
  auto* s = static_cast<ScriptDataSource*>(source);
  int32_t left = --s->referenceCount;
  if (left > 0) return left;
  if (s->wrapped) s->wrapped->ops->Release(s->wrapped);
  delete s;
  return 0;
}

ResultCode SourceResolve(TemplateDataSource* source, const TemplateContext* context, TemplateDataSource* scope,
                         DataCursor* const* cursors, uint32_t cursorCount, const char* name, uint32_t nameLength,
                         const char* field, uint32_t fieldLength, Dataset** result, Dataset*** extras,
                         uint32_t* extraCount) {
  auto* s = static_cast<ScriptDataSource*>(source);
  *result = nullptr;
  if (s->wrapped) {
    ResultCode rc = DataSourceCallResolveScoped(s->wrapped, context, scope, cursors, cursorCount, name, nameLength,
                                                field, fieldLength, result, extras, extraCount);
    // The wrapped source has precedence: a match or a failure there ends the search, and the
    // script datasets are tried when it reports ResultFalse.
    if (rc != ResultFalse) return rc;
  }
  for (ScriptDataset* d : s->provider->datasets) {
    // Datasets are tried in the order they were added, and the first that fits both conditions
    // wins. An empty name fits any label, and an empty field skips the look at the object, so a
    // label alone is enough.
    if (nameLength && !LabelIs(d, name, nameLength)) continue;
    if (fieldLength) {
      ResultCode rc = HasField(d, field, fieldLength);
      if (Failed(rc)) return rc;
      if (rc != ResultOk) continue;
    }
    *result = d;
    return ResultOk;
  }
  return ResultFalse;
}

const TemplateDataSourceOps kSourceOps = {SourceAddRef, SourceRelease, SourceResolve};

int32_t ProviderAddRef(TemplateDataProvider*) { return 1; }
int32_t ProviderRelease(TemplateDataProvider*) { return 1; }

ResultCode ProviderCreateDataSources(TemplateDataProvider* provider, Stream* dataFile, int32_t ownsStream,
                                     TemplateDataSource** out) {
  auto* p = static_cast<ScriptObjectProvider*>(provider);
  *out = nullptr;
  auto* s = new (std::nothrow) ScriptDataSource();
  if (!s) {
    // An owned stream has to be closed on this path too, since the caller has given it up.
    if (ownsStream && dataFile) StreamClose(dataFile, 0);
    return ErrorOutOfMemory;
  }
  s->ops = &kSourceOps;
  s->referenceCount = 1;
  s->provider = p;
  if (p->wrapped) {
    // The stream and the duty to close it pass to the wrapped provider. Without one, the script
    // datasets have no use for the stream, and it is closed below if owned.
    ResultCode rc = p->wrapped->ops->CreateDataSources(p->wrapped, dataFile, ownsStream, &s->wrapped);
    if (Failed(rc)) {
      delete s;
      return rc;
    }
  } else if (ownsStream && dataFile) {
    StreamClose(dataFile, 0);
  }
  *out = s;
  return ResultOk;
}

const TemplateDataProviderOps kProviderOps = {ProviderAddRef, ProviderRelease, ProviderCreateDataSources};

}  // namespace

void ScriptObjectProviderInit(ScriptObjectProvider* provider) {
  provider->ops = &kProviderOps;
  provider->wrapped = nullptr;
  provider->datasets.clear();
  provider->cx = nullptr;
}

// Deletes the datasets, so cursors and sources that point to them must be gone by then. The
// wrapped provider is forgotten, not released, because SetRun took no reference to it.
void ScriptObjectProviderDestroy(ScriptObjectProvider* provider) {
  for (ScriptDataset* d : provider->datasets) delete d;
  provider->datasets.clear();
  provider->wrapped = nullptr;
}

// The datasets live outside the script heap, so the collector learns of their objects here. Each
// edge both keeps its object alive and lets a moving collection update the stored pointer.
void ScriptObjectProviderTrace(JSTracer* tracer, ScriptObjectProvider* provider) {
  for (ScriptDataset* d : provider->datasets) {
    JS::TraceEdge(tracer, &d->object, "template dataset");
    JS::TraceEdge(tracer, &d->types, "template dataset types");
  }
}

void ScriptObjectProviderSetRun(ScriptObjectProvider* provider, JSContext* cx, TemplateDataProvider* wrapped) {
  provider->cx = cx;
  provider->wrapped = wrapped;
  // Each dataset keeps its own copy of the context, which its reads use, so the datasets already
  // added must be updated along with the provider.
  for (ScriptDataset* d : provider->datasets) d->cx = cx;
}

ResultCode ScriptObjectProviderAddDataset(ScriptObjectProvider* provider, JSContext* cx, const char* label,
                                          size_t labelLength, JS::HandleObject object, JS::HandleObject types) {
  bool array = false;
  JS::RootedValue length(cx);
  if (!JS_GetProperty(cx, object, "length", &length)) return ReadFailure(cx);
  if (length.isInt32() && length.toInt32() >= 0) {
    int32_t n = length.toInt32();
    array = n == 0;
    // Decides between rows and a single row by looking for an element at the start, the end or the
    // middle. An object that merely has a length property, such as a box with length 5, has none
    // of them and stays a single row. A length of 0 counts as an empty array without a probe, and
    // one hit ends the probing.
    for (int32_t index : {0, n - 1, n / 2}) {
      if (array || index < 0) continue;
      bool has = false;
      if (!JS_HasElement(cx, object, static_cast<uint32_t>(index), &has)) return ReadFailure(cx);
      array = has;
    }
  }
  auto* d = new (std::nothrow) ScriptDataset();
  if (!d) return ErrorOutOfMemory;
  try {
    // Both steps can throw. Until push_back succeeds the dataset has no owner, hence the delete;
    // afterwards the provider deletes it.
    d->label.assign(label, labelLength);
    provider->datasets.push_back(d);
  } catch (const std::bad_alloc&) {
    delete d;
    return ErrorOutOfMemory;
  }
  d->ops = &kDatasetOps;
  d->array = array;
  d->cx = cx;
  d->object = object;
  d->types = types;
  return ResultOk;
}

// ---------------------------------------------------------------- DbConnection

namespace {

// Ties a provider to the connection whose handle it uses, so that either may go first. It belongs
// to the provider's side and is freed in LinkFree, not when the connection closes.
struct ConnectionLink {
  DbDependent dependent;
  TemplateDataProvider* provider;
};

// The connection closes or goes: our statements end first.
void LinkRelease(DbDependent* self, bool) {
  auto* link = static_cast<ConnectionLink*>(self->data);
  SqliteProviderHandleClosing(link->provider);
}

// The provider goes first: it unlinks itself.
void LinkFree(void* user) {
  auto* link = static_cast<ConnectionLink*>(user);
  // Unlinking comes before the delete because the connection's list points into the link, and a
  // later close would otherwise call through freed memory.
  DbDependentUnlink(&link->dependent);
  delete link;
}

}  // namespace

ResultCode JsTemplateSqliteProviderFromConnection(DbContext* connection, Heap* heap,
                                                  TemplateDataProvider** provider) {
  *provider = nullptr;
  sqlite3* db = DbContextSqliteHandle(connection);
  if (!db) return ErrorInvalidArgument;
  auto* link = new (std::nothrow) ConnectionLink();
  if (!link) return ErrorOutOfMemory;
  // LinkRelease receives the dependent alone, so this pointer leads it back to the link and its
  // provider.
  link->dependent.data = link;
  link->dependent.release = LinkRelease;
  ResultCode rc = SqliteProviderCreateFromHandle(heap, db, LinkFree, link, &link->provider);
  if (Failed(rc)) {
    delete link;
    return rc;
  }
  // The link joins the connection after the provider exists, so LinkRelease finds a provider to
  // tell. On the failure path above it is not yet joined, and a plain delete is enough.
  DbDependentLink(connection, &link->dependent);
  *provider = link->provider;
  return ResultOk;
}
