// The engine's JSON.stringify looks every property up the generic way and
// asks each object for toJSON through its whole prototype chain; for the
// small plain values pages write that is most of a request's cost. This walk
// reads own data properties only, checks each prototype chain once per call,
// and writes Latin-1 text while it can.
#include "host/jsjsonfast.h"

#include <js/Array.h>
#include <js/Conversions.h>
#include <js/Proxy.h>
#include <js/Realm.h>
#include <jsfriendapi.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>
#include <string>
#include <type_traits>
#include <vector>

#include <js/shadow/Object.h>

#include "host/jsutil.h"

namespace {

// Deeper values go to the engine, which has its own limit and message.
constexpr int kMaxDepth = 1000;
// Buffers this large are not kept for the next call.
constexpr size_t kKeepCapacity = 1 << 20;

// Reserved slots of the installed native.
constexpr size_t kOriginalSlot = 0;  // the engine's own stringify
constexpr size_t kToJsonSlot = 1;    // the atom "toJSON"

// The classes of the engine's plain objects and arrays, taken from objects
// it made (the same for every realm and every run of the engine).
const JSClass* plainClass = nullptr;
const JSClass* arrayClass = nullptr;

// A growing run of characters; appending checks for room once.
template <typename T>
class Chars {
 public:
  Chars() = default;
  Chars(const Chars&) = delete;
  Chars& operator=(const Chars&) = delete;
  ~Chars() { delete[] data_; }
  void Clear() { size_ = 0; }
  const T* data() const { return data_; }
  size_t size() const { return size_; }
  MOZ_ALWAYS_INLINE void Push(T c) {
    if (MOZ_UNLIKELY(size_ == capacity_)) Grow(1);
    data_[size_++] = c;
  }
  template <typename S>
  MOZ_ALWAYS_INLINE void Append(const S* s, size_t n) {
    if (MOZ_UNLIKELY(capacity_ - size_ < n)) Grow(n);
    T* to = data_ + size_;
    if constexpr (sizeof(S) == sizeof(T)) {
      memcpy(to, s, n * sizeof(T));
    } else {
      for (size_t i = 0; i < n; i++) to[i] = static_cast<T>(static_cast<std::make_unsigned_t<S>>(s[i]));
    }
    size_ += n;
  }
  // A worker must not hold on to the memory of one big answer.
  void Trim() {
    if (capacity_ <= kKeepCapacity) return;
    delete[] data_;
    data_ = nullptr;
    size_ = capacity_ = 0;
  }

 private:
  MOZ_NEVER_INLINE void Grow(size_t n) {
    size_t capacity = std::max(capacity_ * 2, size_ + n + 256);
    T* data = new T[capacity];
    if (size_) memcpy(data, data_, size_ * sizeof(T));
    delete[] data_;
    data_ = data;
    capacity_ = capacity;
  }
  T* data_ = nullptr;
  size_t size_ = 0;
  size_t capacity_ = 0;
};

// The text so far: one byte a character while every character fits, two
// from the first one that does not.
class JsonOut {
 public:
  void Start() {
    wide_ = false;
    narrow_.Clear();
    wideText_.Clear();
  }
  MOZ_ALWAYS_INLINE void Ascii(char c) {
    if (MOZ_UNLIKELY(wide_)) wideText_.Push(static_cast<char16_t>(c));
    else narrow_.Push(c);
  }
  MOZ_ALWAYS_INLINE void Ascii(const char* s, size_t n) {
    if (MOZ_UNLIKELY(wide_)) wideText_.Append(s, n);
    else narrow_.Append(s, n);
  }
  MOZ_ALWAYS_INLINE void Latin1(const JS::Latin1Char* s, size_t n) {
    if (MOZ_UNLIKELY(wide_)) wideText_.Append(s, n);
    else narrow_.Append(s, n);
  }
  // Characters that need no escape; some may not fit in one byte.
  void TwoByte(const char16_t* s, size_t n) {
    if (!wide_) {
      size_t i = 0;
      while (i < n && s[i] < 0x100) narrow_.Push(static_cast<char>(s[i++]));
      if (i == n) return;
      Widen();
      s += i;
      n -= i;
    }
    wideText_.Append(s, n);
  }
  bool IsWide() const { return wide_; }
  const char* NarrowData() const { return narrow_.data(); }
  size_t NarrowSize() const { return narrow_.size(); }
  JSString* Finish(JSContext* cx) {
    JSString* str = wide_ ? JS_NewUCStringCopyN(cx, wideText_.data(), wideText_.size())
                          : JS_NewStringCopyN(cx, narrow_.data(), narrow_.size());
    narrow_.Trim();
    wideText_.Trim();
    return str;
  }

 private:
  MOZ_NEVER_INLINE void Widen() {
    wide_ = true;
    wideText_.Clear();
    wideText_.Append(narrow_.data(), narrow_.size());
  }
  bool wide_ = false;
  Chars<char> narrow_;
  Chars<char16_t> wideText_;
};

void AppendInt(JsonOut* out, int32_t n) {
  char buffer[12];
  char* end = buffer + sizeof(buffer);
  char* p = end;
  uint32_t u = n < 0 ? 0u - static_cast<uint32_t>(n) : static_cast<uint32_t>(n);
  do {
    *--p = static_cast<char>('0' + u % 10);
    u /= 10;
  } while (u);
  if (n < 0) *--p = '-';
  out->Ascii(p, end - p);
}

// Prices and the like: a number below 2^31 that m / 10^k gives exactly for
// an integer m not ending in 0 and k of 1 to 3 prints as m with a point k
// digits from its end. No shorter text can give it (one with fewer digits
// would differ by at least 10^-k, far more than the number's spacing), and
// no other of k digits can either, so this is the engine's text.
bool AppendShortDecimal(JsonOut* out, double d) {
  double magnitude = std::fabs(d);
  if (!(magnitude < 2147483648.0)) return false;
  static const double kScales[] = {10.0, 100.0, 1000.0};
  for (int k = 1; k <= 3; k++) {
    double scaled = magnitude * kScales[k - 1];
    if (scaled != std::floor(scaled) || scaled / kScales[k - 1] != magnitude) continue;
    uint64_t m = static_cast<uint64_t>(scaled);
    if (m % 10 == 0) return false;
    char buffer[24];
    char* end = buffer + sizeof(buffer);
    char* p = end;
    for (int digit = 0; digit < k; digit++) {
      *--p = static_cast<char>('0' + m % 10);
      m /= 10;
    }
    *--p = '.';
    do {
      *--p = static_cast<char>('0' + m % 10);
      m /= 10;
    } while (m);
    if (d < 0) *--p = '-';
    out->Ascii(p, end - p);
    return true;
  }
  return false;
}

void AppendNumber(JsonOut* out, double d) {
  if (!std::isfinite(d)) {
    out->Ascii("null", 4);
    return;
  }
  // Whole numbers in int32 range print the same either way (-0 as 0).
  if (d >= -2147483648.0 && d <= 2147483647.0) {
    int32_t i = static_cast<int32_t>(d);
    if (static_cast<double>(i) == d) {
      AppendInt(out, i);
      return;
    }
  }
  if (AppendShortDecimal(out, d)) return;
  char buffer[JS::MaximumNumberToStringLength];
  JS::NumberToString(d, buffer);
  out->Ascii(buffer, strlen(buffer));
}

// What every character below 0x80 becomes: 0 for itself, a letter for a
// two-character escape, 'u' for \u00xx.
struct EscapeTable {
  char code[0x80];
  constexpr EscapeTable() : code() {
    for (int c = 0; c < 0x20; c++) code[c] = 'u';
    code['\b'] = 'b';
    code['\f'] = 'f';
    code['\n'] = 'n';
    code['\r'] = 'r';
    code['\t'] = 't';
    code['"'] = '"';
    code['\\'] = '\\';
  }
};
constexpr EscapeTable kEscapes;
const char kHex[] = "0123456789abcdef";

void AppendEscape(JsonOut* out, char16_t c) {
  char code = c < 0x80 ? kEscapes.code[c] : 'u';
  if (code != 'u') {
    char pair[2] = {'\\', code};
    out->Ascii(pair, 2);
    return;
  }
  char escape[6] = {'\\', 'u', kHex[c >> 12], kHex[(c >> 8) & 15], kHex[(c >> 4) & 15], kHex[c & 15]};
  out->Ascii(escape, 6);
}

void QuoteLatin1(JsonOut* out, const JS::Latin1Char* s, size_t n) {
  out->Ascii('"');
  size_t run = 0;
  for (size_t i = 0; i < n; i++) {
    JS::Latin1Char c = s[i];
    if (c >= 0x80 || !kEscapes.code[c]) continue;
    out->Latin1(s + run, i - run);
    AppendEscape(out, c);
    run = i + 1;
  }
  out->Latin1(s + run, n - run);
  out->Ascii('"');
}

void QuoteTwoByte(JsonOut* out, const char16_t* s, size_t n) {
  out->Ascii('"');
  size_t run = 0;
  for (size_t i = 0; i < n; i++) {
    char16_t c = s[i];
    bool escape;
    if (c < 0x80) {
      escape = kEscapes.code[c] != 0;
    } else if (c < 0xD800 || c > 0xDFFF) {
      continue;
    } else if (c <= 0xDBFF && i + 1 < n && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF) {
      i++;  // a whole pair is written as it is
      continue;
    } else {
      escape = true;  // a lone surrogate
    }
    if (!escape) continue;
    out->TwoByte(s + run, i - run);
    AppendEscape(out, c);
    run = i + 1;
  }
  out->TwoByte(s + run, n - run);
  out->Ascii('"');
}

bool QuoteString(JSContext* cx, JsonOut* out, JSString* str) {
  JSLinearString* linear = JS_EnsureLinearString(cx, str);
  if (!linear) return false;
  JS::AutoCheckCannotGC nogc;
  size_t n = JS::GetLinearStringLength(linear);
  if (JS::LinearStringHasLatin1Chars(linear)) {
    QuoteLatin1(out, JS::GetLatin1LinearStringChars(nogc, linear), n);
  } else {
    QuoteTwoByte(out, JS::GetTwoByteLinearStringChars(nogc, linear), n);
  }
  return true;
}

// What one call has learnt about a shape. Objects of one shape have the
// same class, prototype and own properties with the same attributes; only
// their values and their elements can differ.
struct ShapeFacts {
  const void* shape;
  // The object, its prototype chain included, has no toJSON.
  bool noToJson;
  // For plain objects without elements: the keys to write, all data
  // properties, and their quoted Latin-1 text; keyCount is 0 until known.
  bool keysKnown;
  size_t firstKey;
  size_t keyCount;
  // The object's own properties of every kind, when they all fit in its
  // fixed slots (0 otherwise): a shape shared by several objects gives
  // them slots 0 to propertyCount - 1. (A shape of one object alone, after
  // deletions, may not; but its values are then those the object was
  // learnt from, which nothing changes during the call.)
  size_t propertyCount;
  // Where each key's value is, once learnt from values that tell.
  bool slotsKnown;
  int slotTries;
};

constexpr size_t kShapesKept = 16;
// Objects of one shape whose values are compared with their slots before
// the walk settles for reading them by name.
constexpr int kSlotTries = 4;

const void* ShapeOf(JSObject* obj) { return reinterpret_cast<const JS::shadow::Object*>(obj)->shape; }
const void* ElementsOf(JSObject* obj) { return reinterpret_cast<const JS::shadow::Object*>(obj)->_1; }

// Classes that hand the walk a table in place of their toJSON's array.
struct TableClass {
  const JSClass* clasp;
  JSNative toJson;
  JsonFastTableOp op;
};
TableClass tableClasses[4];
size_t tableClassCount = 0;

const TableClass* FindTable(const JSClass* clasp) {
  for (size_t i = 0; i < tableClassCount; i++) {
    if (tableClasses[i].clasp == clasp) return &tableClasses[i];
  }
  return nullptr;
}

// The elements pointer of an object that has none (one shared sentinel).
const void* noElements = nullptr;

// One call's walk. Every method returns false only with an exception
// pending; a value outside what the walk covers clears handled instead.
struct Walk {
  Walk(JSContext* cx, JS::HandleId toJson, JsonOut* out)
      : cx(cx), toJson(toJson), out(out), path(cx), checkedProtos(cx), keyIds(cx) {}

  JSContext* cx;
  JS::HandleId toJson;
  JsonOut* out;
  bool handled = true;
  // The objects being written, outermost first, to give cycles to the engine.
  JS::RootedVector<JSObject*> path;
  // Prototypes whose whole chain is known to hold no toJSON.
  JS::RootedVector<JSObject*> checkedProtos;
  // Shapes seen in this call. A shape can move only in a collection, so the
  // walk forgets them when one may have happened (only calls that allocate
  // can start one: flattening a string, listing keys).
  ShapeFacts shapes[kShapesKept];
  size_t shapeCount = 0;
  uint32_t collections = 0;
  // Keys of the learnt shapes, kept across a forgetting.
  JS::RootedIdVector keyIds;
  std::string keyText;
  std::vector<uint32_t> keyEnds;  // end of each key's text in keyText
  std::vector<uint8_t> keySlots;  // the fixed slot of each key's value

  bool GiveUp() {
    handled = false;
    return true;
  }

  void ForgetAfterCollection() {
    uint32_t n = JS_GetGCParameter(cx, JSGC_NUMBER);
    if (n != collections) shapeCount = 0;
    collections = n;
  }

  ShapeFacts* Facts(JSObject* obj) {
    const void* shape = ShapeOf(obj);
    for (size_t i = 0; i < shapeCount; i++) {
      if (shapes[i].shape == shape) return &shapes[i];
    }
    return nullptr;
  }

  ShapeFacts* Learn(JSObject* obj) {
    if (shapeCount == kShapesKept) return nullptr;
    ShapeFacts* facts = &shapes[shapeCount++];
    *facts = ShapeFacts{ShapeOf(obj), true, false, 0, 0, 0, false, 0};
    return facts;
  }

  // Whether obj itself can take part: a native object of a class without
  // lazily defined properties (functions define only their own names
  // lazily), with no own toJSON.
  bool Simple(JS::HandleObject obj, bool* simple) {
    *simple = false;
    if (js::IsProxy(obj)) return true;
    const JSClass* clasp = JS::GetClass(obj);
    if (clasp != plainClass && clasp != arrayClass) {
      if (!clasp->isNativeObject()) return true;
      if (clasp->getResolve() && !JS_ObjectIsFunction(obj)) return true;
    }
    bool has = false;
    if (!JS_AlreadyHasOwnPropertyById(cx, obj, toJson, &has)) return false;
    *simple = !has;
    return true;
  }

  // No toJSON on obj nor anywhere on its prototype chain.
  bool NoToJson(JS::HandleObject obj, bool* none) {
    if (ShapeFacts* facts = Facts(obj)) {
      *none = facts->noToJson;
      return true;
    }
    if (!Simple(obj, none)) return false;
    if (!*none) return true;
    JS::RootedObject proto(cx, js::GetStaticPrototype(obj));
    bool known = false;
    for (JSObject* seen : checkedProtos) {
      if (seen == proto) known = true;
    }
    if (!known) {
      JS::RootedObject first(cx, proto);
      while (proto) {
        if (!Simple(proto, none)) return false;
        if (!*none) return true;
        proto = js::GetStaticPrototype(proto);
      }
      if (first && !checkedProtos.append(first)) {
        JS_ReportOutOfMemory(cx);
        return false;
      }
    }
    *none = true;
    Learn(obj);
    return true;
  }

  bool OnPath(JSObject* obj) {
    for (JSObject* p : path) {
      if (p == obj) return true;
    }
    return false;
  }

  bool Quote(JSString* str) {
    if (JS_StringIsLinear(str)) return QuoteString(cx, out, str);
    if (!QuoteString(cx, out, str)) return false;
    ForgetAfterCollection();
    return true;
  }

  // Writes v; *omit is set for the values that are left out of objects
  // (undefined, functions and symbols), which write nothing.
  bool Value(JS::HandleValue v, bool* omit) {
    *omit = false;
    if (v.isString()) return Quote(v.toString());
    if (v.isInt32()) {
      AppendInt(out, v.toInt32());
      return true;
    }
    if (v.isDouble()) {
      AppendNumber(out, v.toDouble());
      return true;
    }
    if (v.isBoolean()) {
      if (v.toBoolean()) out->Ascii("true", 4);
      else out->Ascii("false", 5);
      return true;
    }
    if (v.isNull()) {
      out->Ascii("null", 4);
      return true;
    }
    if (v.isUndefined() || v.isSymbol()) {
      *omit = true;
      return true;
    }
    if (!v.isObject()) return GiveUp();  // BigInt and anything newer
    JS::RootedObject obj(cx, &v.toObject());
    if (const TableClass* table = FindTable(JS::GetClass(obj))) return Table(obj, *table);
    bool none = false;
    if (!NoToJson(obj, &none)) return false;
    if (!none) return GiveUp();
    const JSClass* clasp = JS::GetClass(obj);
    if (clasp != plainClass && clasp != arrayClass) {
      if (!JS_ObjectIsFunction(obj)) return GiveUp();
      *omit = true;
      return true;
    }
    if (OnPath(obj) || path.length() >= kMaxDepth) return GiveUp();
    if (!path.append(obj)) {
      JS_ReportOutOfMemory(cx);
      return false;
    }
    bool ok = clasp == arrayClass ? Array(obj) : Object(obj);
    path.popBack();
    return ok;
  }

  bool Array(JS::HandleObject obj) {
    uint32_t length = 0;
    if (!JS::GetArrayLength(cx, obj, &length)) return false;
    JS::Rooted<mozilla::Maybe<JS::PropertyDescriptor>> desc(cx);
    JS::RootedId id(cx);
    JS::RootedValue item(cx);
    out->Ascii('[');
    for (uint32_t i = 0; i < length; i++) {
      if (i) out->Ascii(',');
      if (i <= uint32_t(INT32_MAX)) id = JS::PropertyKey::Int(int32_t(i));
      else if (!JS_IndexToId(cx, i, &id)) return false;
      if (!JS_GetOwnPropertyDescriptorById(cx, obj, id, &desc)) return false;
      // A hole reads through the prototype chain; an accessor runs code.
      if (desc.isNothing() || desc->isAccessorDescriptor()) return GiveUp();
      item = desc->value();
      bool omit = false;
      if (!Value(item, &omit)) return false;
      if (!handled) return true;
      if (omit) out->Ascii("null", 4);
    }
    out->Ascii(']');
    return true;
  }

  // An object whose own toJSON is its class's native one, written as the
  // array that toJSON would return: the rows made so far as they are, the
  // others as the plain objects it would make of their values.
  bool Table(JS::HandleObject obj, const TableClass& tableClass) {
    JS::Rooted<mozilla::Maybe<JS::PropertyDescriptor>> desc(cx);
    if (!JS_GetOwnPropertyDescriptorById(cx, obj, toJson, &desc)) return false;
    if (desc.isNothing() || !desc->isDataDescriptor() || !desc->value().isObject()) return GiveUp();
    JS::RootedObject method(cx, &desc->value().toObject());
    // Called from another realm, toJSON would make its array and rows there.
    if (!JS_IsNativeFunction(method, tableClass.toJson) ||
        JS::GetObjectRealmOrNull(method) != JS::GetCurrentRealmOrNull(cx))
      return GiveUp();
    JsonFastTable table;
    if (!tableClass.op(obj, &table) || OnPath(obj) || path.length() + 2 >= kMaxDepth) return GiveUp();
    // The array itself is not asked for a toJSON (toJSON's answer never
    // is), but each row is, through the prototype its object would have.
    JS::RootedObject rowProto(cx, table.rowProto);
    bool none = false;
    if (!rowProto) rowProto = JS::GetRealmObjectPrototype(cx);
    if (!rowProto || !NoToJson(rowProto, &none)) return false;
    if (!none) return GiveUp();
    for (uint32_t k = 0; k < table.keys; k++) {
      if (table.ids[k].get() == toJson.get()) return GiveUp();  // a row's own toJSON
    }
    if (!path.append(obj)) {
      JS_ReportOutOfMemory(cx);
      return false;
    }
    JS::RootedValue item(cx);
    JS::RootedId id(cx);
    out->Ascii('[');
    for (uint32_t r = 0; r < table.rows && handled; r++) {
      if (r) out->Ascii(',');
      bool omit = false;
      if (JSObject* made = table.made[r].get()) {
        item.setObject(*made);
        if (!Value(item, &omit)) return false;
        continue;
      }
      out->Ascii('{');
      bool first = true;
      for (uint32_t k = 0; k < table.keys && handled; k++) {
        item = table.values[size_t(r) * table.keys + k].get();
        bool skip = false;
        if (!LeftOut(item, &skip)) return false;
        if (skip || !handled) continue;
        if (!first) out->Ascii(',');
        first = false;
        id = table.ids[k].get();
        if (!Key(id)) return false;
        if (!handled) break;
        out->Ascii(':');
        if (!Value(item, &omit)) return false;
      }
      out->Ascii('}');
    }
    out->Ascii(']');
    path.popBack();
    return true;
  }

  // A value left out of an object: undefined, a symbol or a function (which
  // the engine still asks for toJSON). *skip is false for anything else.
  bool LeftOut(JS::HandleValue item, bool* skip) {
    *skip = item.isUndefined() || item.isSymbol();
    if (*skip || !item.isObject() || !JS_ObjectIsFunction(&item.toObject())) return true;
    JS::RootedObject fun(cx, &item.toObject());
    bool none = false;
    if (!NoToJson(fun, &none)) return false;
    if (!none) return GiveUp();
    *skip = true;
    return true;
  }

  // Objects of a shape already written: the same keys, read directly.
  bool KnownObject(JS::HandleObject obj, const ShapeFacts& facts) {
    JS::RootedValue item(cx);
    out->Ascii('{');
    bool first = true;
    size_t firstKey = facts.firstKey, keyCount = facts.keyCount;
    bool slotsKnown = facts.slotsKnown;
    bool learn = !slotsKnown && facts.propertyCount && keyCount <= JS::shadow::Object::MAX_FIXED_SLOTS &&
                 facts.slotTries < kSlotTries;
    uint64_t seen[JS::shadow::Object::MAX_FIXED_SLOTS];
    uint32_t collectionsBefore = learn ? JS_GetGCParameter(cx, JSGC_NUMBER) : 0;
    const JS::Value* fixed = reinterpret_cast<const JS::shadow::Object*>(obj.get())->fixedSlots();
    for (size_t i = firstKey; i < firstKey + keyCount; i++) {
      if (slotsKnown) {
        item = fixed[keySlots[i]];
      } else {
        if (!JS_GetPropertyById(cx, obj, keyIds[i], &item)) return false;
        if (learn) seen[i - firstKey] = item.get().asRawBits();
      }
      bool skip = false;
      if (!LeftOut(item, &skip)) return false;
      if (!handled) return true;
      if (skip) continue;
      size_t start = i ? keyEnds[i - 1] : 0;
      if (!first) out->Ascii(',');
      first = false;
      out->Ascii(keyText.data() + start, keyEnds[i] - start);
      bool omit = false;
      // A collection inside makes the walk forget its shapes, but keyIds
      // stay rooted and this object's keys are still these.
      if (!Value(item, &omit)) return false;
      if (!handled) return true;
      // Values may have moved; the slots are read afresh.
      fixed = reinterpret_cast<const JS::shadow::Object*>(obj.get())->fixedSlots();
    }
    out->Ascii('}');
    // Values compared with slots must not have moved in between.
    if (learn && JS_GetGCParameter(cx, JSGC_NUMBER) == collectionsBefore) LearnSlots(obj, seen);
    return true;
  }

  // Each key's slot is the one slot holding its value, when no other slot
  // holds the same; values read before nested values were written are
  // compared with the slots now, which is sound as no code ran and nothing
  // was collected in between.
  void LearnSlots(JS::HandleObject obj, const uint64_t* seen) {
    ShapeFacts* facts = Facts(obj);
    if (!facts || facts->slotsKnown) return;
    facts->slotTries++;
    const JS::Value* fixed = reinterpret_cast<const JS::shadow::Object*>(obj.get())->fixedSlots();
    size_t count = facts->propertyCount;
    uint8_t found[JS::shadow::Object::MAX_FIXED_SLOTS];
    for (size_t k = 0; k < facts->keyCount; k++) {
      int match = -1;
      for (size_t slot = 0; slot < count; slot++) {
        if (fixed[slot].asRawBits() != seen[k]) continue;
        if (match >= 0) return;  // two slots hold it: try the next object
        match = int(slot);
      }
      if (match < 0) return;
      found[k] = uint8_t(match);
    }
    for (size_t k = 0; k < facts->keyCount; k++) keySlots[facts->firstKey + k] = found[k];
    facts->slotsKnown = true;
  }

  bool Key(JS::HandleId id) {
    if (id.isInt()) {
      out->Ascii('"');
      AppendInt(out, id.toInt());
      out->Ascii('"');
      return true;
    }
    if (!id.isString()) return GiveUp();
    return Quote(id.toString());
  }

  // Records the keys of obj's shape when they can be written from cache.
  bool RememberKeys(JS::HandleObject obj, JS::HandleIdVector ids) {
    ShapeFacts* facts = Facts(obj);
    if (!facts || ElementsOf(obj) != noElements) return true;
    size_t firstKey = keyIds.length();
    for (size_t i = 0; i < ids.length(); i++) {
      jsid id = ids[i];
      if (!id.isString() || !JS::StringHasLatin1Chars(id.toString())) return true;
    }
    JsonOut text;
    for (size_t i = 0; i < ids.length(); i++) {
      text.Start();
      if (!QuoteString(cx, &text, ids[i].toString())) return false;
      if (!keyIds.append(ids[i])) {
        JS_ReportOutOfMemory(cx);
        return false;
      }
      keyText.append(text.NarrowData(), text.NarrowSize());
      keyText.push_back(':');
      keyEnds.push_back(uint32_t(keyText.size()));
    }
    facts->keysKnown = true;
    facts->firstKey = firstKey;
    facts->keyCount = ids.length();
    keySlots.resize(keyIds.length());
    return CountProperties(obj);
  }

  // Sets propertyCount when every own property of obj, hidden and symbol
  // keys included, has one of its fixed slots.
  bool CountProperties(JS::HandleObject obj) {
    size_t fixed = reinterpret_cast<const JS::shadow::Object*>(obj.get())->numFixedSlots();
    if (fixed == 0) return true;
    JS::RootedIdVector all(cx);
    if (!js::GetPropertyKeys(cx, obj, JSITER_OWNONLY | JSITER_HIDDEN | JSITER_SYMBOLS, &all)) return false;
    ForgetAfterCollection();
    ShapeFacts* facts = Facts(obj);
    if (facts && all.length() <= fixed && facts->keyCount <= all.length()) facts->propertyCount = all.length();
    return true;
  }

  bool Object(JS::HandleObject obj) {
    if (ShapeFacts* facts = Facts(obj)) {
      if (facts->keysKnown && ElementsOf(obj) == noElements) return KnownObject(obj, *facts);
    }
    // Own enumerable string keys, in the order the engine's stringify takes
    // them (integer keys ascending, then the others as they were added).
    JS::RootedIdVector ids(cx);
    if (!js::GetPropertyKeys(cx, obj, JSITER_OWNONLY, &ids)) return false;
    ForgetAfterCollection();
    JS::Rooted<mozilla::Maybe<JS::PropertyDescriptor>> desc(cx);
    JS::RootedValue item(cx);
    out->Ascii('{');
    bool first = true;
    for (size_t i = 0; i < ids.length(); i++) {
      if (!JS_GetOwnPropertyDescriptorById(cx, obj, ids[i], &desc)) return false;
      if (desc.isNothing()) continue;  // cannot happen without code running
      if (desc->isAccessorDescriptor()) return GiveUp();
      item = desc->value();
      bool skip = false;
      if (!LeftOut(item, &skip)) return false;
      if (!handled) return true;
      if (skip) continue;
      if (!first) out->Ascii(',');
      first = false;
      if (!Key(ids[i])) return false;
      if (!handled) return true;
      out->Ascii(':');
      bool omit = false;
      if (!Value(item, &omit)) return false;
      if (!handled) return true;
    }
    out->Ascii('}');
    return RememberKeys(obj, ids);
  }
};

JsonOut& Output() {
  static JsonOut out;
  return out;
}

bool Stringify(JSContext* cx, JS::HandleValue value, JS::HandleId toJson, JS::MutableHandleValue result,
               bool* handled) {
  *handled = false;
  if (!plainClass || !arrayClass) return true;
  JsonOut& out = Output();
  out.Start();
  Walk walk(cx, toJson, &out);
  walk.collections = JS_GetGCParameter(cx, JSGC_NUMBER);
  bool omit = false;
  bool ok;
  try {
    ok = walk.Value(value, &omit);
  } catch (const std::bad_alloc&) {
    JS_ReportOutOfMemory(cx);
    return false;
  }
  if (!ok) return false;
  if (!walk.handled) return true;
  *handled = true;
  if (omit) {
    result.setUndefined();
    return true;
  }
  JSString* str = out.Finish(cx);
  if (!str) return false;
  result.setString(str);
  return true;
}

bool TakesArguments(const JS::CallArgs& args) {
  return (args.length() > 1 && !args[1].isNullOrUndefined()) ||
         (args.length() > 2 && !args[2].isNullOrUndefined());
}

bool FastStringify(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  JSObject* callee = &args.callee();
  if (!TakesArguments(args)) {
    JS::RootedId toJson(cx, JS::PropertyKey::fromPinnedString(
                                js::GetFunctionNativeReserved(callee, kToJsonSlot).toString()));
    bool handled = false;
    if (!Stringify(cx, args.get(0), toJson, args.rval(), &handled)) return false;
    if (handled) return true;
  }
  JS::RootedValue original(cx, js::GetFunctionNativeReserved(callee, kOriginalSlot));
  return JS::Call(cx, args.thisv(), original, JS::HandleValueArray(args), args.rval());
}

bool LearnClasses(JSContext* cx) {
  if (plainClass && arrayClass) return true;
  JS::RootedObject plain(cx, JS_NewPlainObject(cx));
  if (!plain) return false;
  JSObject* array = JS::NewArrayObject(cx, 0);
  if (!array) return false;
  noElements = ElementsOf(plain);
  plainClass = JS::GetClass(plain);
  arrayClass = JS::GetClass(array);
  return true;
}

}  // namespace

bool JsonFastStringify(JSContext* cx, JS::HandleValue value, JS::MutableHandleValue result,
                       bool* handled) {
  if (!LearnClasses(cx)) return false;
  JSString* atom = JS_AtomizeAndPinString(cx, "toJSON");
  if (!atom) return false;
  JS::RootedId toJson(cx, JS::PropertyKey::fromPinnedString(atom));
  return Stringify(cx, value, toJson, result, handled);
}

void JsonFastRegisterTable(const JSClass* clasp, JSNative toJson, JsonFastTableOp op) {
  if (FindTable(clasp) || tableClassCount == sizeof tableClasses / sizeof tableClasses[0]) return;
  tableClasses[tableClassCount++] = TableClass{clasp, toJson, op};
}

bool JsonFastIsJsonName(JS::HandleId id) {
  if (!id.isString()) return false;
  JSLinearString* name = id.toLinearString();
  return JS::GetLinearStringLength(name) == 4 && JS::GetLinearStringCharAt(name, 0) == 'J' &&
         JS_LinearStringEqualsAscii(name, "JSON");
}

bool JsonFastInstall(JSContext* cx, JS::HandleObject global) {
  // The engine defines JSON only on its first resolution; a later one (after
  // a script deleted it) finds no JSON here, or the script's own.
  JS::Rooted<mozilla::Maybe<JS::PropertyDescriptor>> desc(cx);
  if (!JS_GetOwnPropertyDescriptor(cx, global, "JSON", &desc)) return false;
  if (desc.isNothing() || !desc->isDataDescriptor() || !desc->value().isObject()) return true;
  JS::RootedObject json(cx, &desc->value().toObject());
  if (!JS_GetOwnPropertyDescriptor(cx, json, "stringify", &desc)) return false;
  if (desc.isNothing() || !desc->isDataDescriptor() || !desc->value().isObject()) return true;
  JS::RootedObject original(cx, &desc->value().toObject());
  if (!JS_ObjectIsFunction(original) || JS_IsNativeFunction(original, FastStringify)) return true;
  if (!LearnClasses(cx)) return false;
  JSString* toJson = JS_AtomizeAndPinString(cx, "toJSON");
  if (!toJson) return false;
  JSFunction* fun = js::NewFunctionWithReserved(cx, FastStringify, 3, 0, "stringify");
  if (!fun) return false;
  JS::RootedObject native(cx, JS_GetFunctionObject(fun));
  js::SetFunctionNativeReserved(native, kOriginalSlot, JS::ObjectValue(*original));
  js::SetFunctionNativeReserved(native, kToJsonSlot, JS::StringValue(toJson));
  unsigned attributes = (desc->enumerable() ? JSPROP_ENUMERATE : 0) | (desc->writable() ? 0 : JSPROP_READONLY) |
                        (desc->configurable() ? 0 : JSPROP_PERMANENT);
  return JS_DefineProperty(cx, json, "stringify", native, attributes);
}
