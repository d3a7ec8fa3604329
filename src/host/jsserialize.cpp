/*
 * Turns script values into bytes on a stream and back, in one of three forms chosen by mode: 0 is
 * JSON, 2 is MessagePack, and the source text of the value is the third. Text output passes
 * through a sink that converts UTF-16LE to the wanted charset, while text input is read whole and
 * its Unicode form detected. The MessagePack writer and reader share a private convention:
 * strings, dates, regular expressions, XML and undefined travel as raws that begin with a
 * four-byte tag. Both sides limit nesting to the same depth, and the writers of source text and
 * MessagePack refuse cycles. Failures come back as result codes, with pending script exceptions
 * cleared on the way out.
 */
#include "host/jsserialize.h"

#include <jsfriendapi.h>
#include <js/Array.h>
#include <js/Date.h>
#include <js/JSON.h>
#include <js/Object.h>
#include <js/RegExp.h>
#include <js/RegExpFlags.h>
#include <js/String.h>
#include <js/ValueArray.h>
#include <msgpack/pack.h>

#include <cstring>
#include <string>
#include <vector>

#include "base/heap.h"
#include "base/strings.h"
#include "base/streams/textconvertstream.h"
#include "host/jsapiext.h"
#include "host/jsutil.h"
#include "host/jsxml.h"

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "raw payloads are copied as little-endian memory");

namespace {

// These tags are part of the stored form: the writer puts one in the first four bytes of each raw
// and the reader switches on it. Changing a number makes data written earlier unreadable.
constexpr uint32_t kTagUndefined = 1;
constexpr uint32_t kTagString = 2;
constexpr uint32_t kTagDate = 3;
constexpr uint32_t kTagRegExp = 4;
constexpr uint32_t kTagXml = 5;

// The engine's class of obj (Other for host objects and proxies).
js::ESClass BuiltinClass(JSContext* cx, JS::HandleObject obj) {
  js::ESClass cls = js::ESClass::Other;
  if (!JS::GetBuiltinClass(cx, obj, &cls)) {
    JS_ClearPendingException(cx);
    return js::ESClass::Other;
  }
  return cls;
}

// Compares identities along the current chain of containers only. An object used twice side by
// side, as in [a, a], is therefore accepted, while one that contains itself is found.
bool OnPath(const JS::RootedVector<JSObject*>& path, JSObject* obj) {
  for (JSObject* o : path) {
    if (o == obj) return true;
  }
  return false;
}

// ---- cycle check of the source-text form -----------------------------------

// The engine writes a value met again on its own path as {} (the text then
// reads back as something else), so the path is walked first, through own
// data properties only: a getter is written as its source, not run.
ResultCode CheckAcyclic(JSContext* cx, JS::HandleValue value, JS::RootedVector<JSObject*>& path) {
  if (!value.isObject()) return ResultOk;
  JS::RootedObject obj(cx, &value.toObject());
  if (JS_ObjectIsFunction(obj)) return ResultOk;
  js::ESClass cls = BuiltinClass(cx, obj);
  // Other classes, such as dates and host objects, are not looked into, so a cycle running through
  // one of them is not seen here.
  if (cls != js::ESClass::Object && cls != js::ESClass::Array) return ResultOk;
  if (OnPath(path, obj)) return ErrorFailure;
  // With the limit already on the path, one more nested container is refused, which also bounds
  // the recursion of this function.
  if (path.length() >= JavascriptSerializeMaxDepth) return ErrorFailure;
  if (!path.append(obj)) return ErrorOutOfMemory;
  JS::Rooted<JS::IdVector> ids(cx, JS::IdVector(cx));
  if (!JS_Enumerate(cx, obj, &ids)) return ErrorFailure;
  JS::Rooted<mozilla::Maybe<JS::PropertyDescriptor>> desc(cx);
  JS::RootedValue child(cx);
  for (size_t i = 0; i < ids.length(); i++) {
    if (!JS_GetOwnPropertyDescriptorById(cx, obj, ids[i], &desc)) return ErrorFailure;
    if (desc.isNothing() || !desc->isDataDescriptor()) continue;
    child = desc->value();
    ResultCode rc = CheckAcyclic(cx, child, path);
    if (rc != ResultOk) return rc;
  }
  // Leaves the path as it was found, so that siblings are checked against their ancestors only.
  // The error returns skip this, which is fine because the caller then gives up the whole walk.
  path.popBack();
  return ResultOk;
}

// ---- text output ------------------------------------------------------------

bool IsUtf16Le(const char* charset) { return charset && StringCompare(charset, -1, "UTF-16LE", -1, StringCompareNoCase) == 0; }

// Where the UTF-16LE text goes: the stream itself, or a converter over it
// that is closed at the end without closing the stream.
struct TextSink {
  // The first write error is kept in failure and later writes do nothing, so callers may ignore
  // the result of Write as long as they return that of Close.
  Stream* target = nullptr;
  Stream* converter = nullptr;
  ResultCode failure = ResultOk;

  ResultCode Open(const char* charset, Stream* stream) {
    if (IsUtf16Le(charset)) {
      target = stream;
      return ResultOk;
    }
    ResultCode rc;
    // A null charset means UTF-8. Names are compared without regard to case.
    if (!charset || StringCompare(charset, -1, "UTF-8", -1, StringCompareNoCase) == 0)
      rc = TextConvertStreamCreateUtf16LeToUtf8Writer(ProcessHeap(), stream, 0, &converter);
    else
      rc = TextConvertStreamCreate(ProcessHeap(), "UTF-16LE", charset, stream, 0, &converter);
    if (Failed(rc)) return rc;
    target = converter;
    return ResultOk;
  }
  ResultCode Write(const char16_t* text, size_t length) {
    if (Failed(failure)) return failure;
    while (length) {
      // StreamWriteAll takes a 32-bit byte count. A chunk of 0x10000000 units is 0x20000000 bytes,
      // which fits, and longer text goes out in several rounds.
      size_t chunk = length > 0x10000000u ? 0x10000000u : length;
      failure = StreamWriteAll(target, text, static_cast<uint32_t>(chunk * 2));
      if (Failed(failure)) return failure;
      text += chunk;
      length -= chunk;
    }
    return ResultOk;
  }
  // Has to run on the success path, since closing the converter can itself fail. An earlier write
  // error wins over the close error, and the cleared pointer keeps the destructor from closing
  // again.
  ResultCode Close() {
    ResultCode rc = ResultOk;
    if (converter) rc = StreamClose(converter, 0);
    converter = nullptr;
    return Failed(failure) ? failure : rc;
  }
  // Covers the early returns of SerializeText, where an error is already being reported and the
  // result of closing no longer matters.
  ~TextSink() {
    if (converter) StreamClose(converter, 0);
  }
};

// Called by JS_Stringify for each piece of text. The bool of the pair records that anything came
// at all, and returning false stops the engine after a write error.
bool JsonChunk(const char16_t* buffer, uint32_t length, void* data) {
  auto* sink = static_cast<std::pair<TextSink*, bool>*>(data);
  sink->second = true;
  return Succeeded(sink->first->Write(buffer, length));
}

ResultCode SerializeText(int32_t mode, const char* charset, JSContext* cx, Stream* stream, JS::HandleValue value) {
  TextSink sink;
  ResultCode rc = sink.Open(charset, stream);
  if (Failed(rc)) return rc;
  if (value.isUndefined()) {
    sink.Write(u"undefined", 9);
    return sink.Close();
  }
  if (mode == 0) {
    JS::RootedValue v(cx, value);
    std::pair<TextSink*, bool> data(&sink, false);
    if (!JS_Stringify(cx, &v, nullptr, JS::NullHandleValue, JsonChunk, &data)) {
      JS_ClearPendingException(cx);
      // JS_Stringify also fails when JsonChunk stopped it, so the sink's own code is preferred;
      // otherwise the cause lay in the value, for example a cycle or a toJSON that threw.
      return Failed(sink.failure) ? sink.failure : ErrorFailure;
    }
    // A function or symbol has no JSON form at all.
    if (!data.second) sink.Write(u"undefined", 9);
    return sink.Close();
  }
  JS::RootedVector<JSObject*> path(cx);
  // Runs before the engine makes the text, so a cyclic or too deep value fails with none of its
  // text written.
  rc = CheckAcyclic(cx, value, path);
  if (rc != ResultOk) {
    JS_ClearPendingException(cx);
    return Failed(rc) ? rc : ErrorFailure;
  }
  JS::RootedString text(cx, JS_ValueToSource(cx, value));
  std::u16string chars;
  if (!text || !JsStringToU16(cx, text, &chars)) {
    JS_ClearPendingException(cx);
    return ErrorFailure;
  }
  sink.Write(chars.data(), chars.size());
  return sink.Close();
}

// ---- MessagePack writer -----------------------------------------------------

struct PackWriter {
  // Packs one value tree into buffer, which Callback sends on in blocks. Since the packer keeps
  // the writer's address, the writer must stay where it is between msgpack_packer_init and the
  // last flush.
  JSContext* cx;
  Stream* stream;
  std::string buffer;
  ResultCode failure = ResultOk;
  JS::RootedVector<JSObject*> path;
  msgpack_packer packer;

  PackWriter(JSContext* c, Stream* s) : cx(c), stream(s), path(c) {}

  // Called by the msgpack library with each small piece of output. Pieces gather until 65536 bytes
  // are reached, so the stream sees few writes; a return of -1 makes the pack call fail.
  static int Callback(void* data, const char* bytes, size_t length) {
    auto* w = static_cast<PackWriter*>(data);
    if (Failed(w->failure)) return -1;
    w->buffer.append(bytes, length);
    if (w->buffer.size() >= 65536) return w->Flush() ? 0 : -1;
    return 0;
  }
  bool Flush() {
    size_t done = 0;
    while (done < buffer.size() && Succeeded(failure)) {
      // Keeps each write within the 32-bit length that StreamWriteAll takes.
      size_t chunk = buffer.size() - done > 0x40000000u ? 0x40000000u : buffer.size() - done;
      failure = StreamWriteAll(stream, buffer.data() + done, static_cast<uint32_t>(chunk));
      done += chunk;
    }
    buffer.clear();
    return Succeeded(failure);
  }
  // Turns the result of a pack call into a code of ours. A stream error is looked at first,
  // because it is the real cause when the callback returned -1.
  ResultCode Check(int packed) {
    if (Failed(failure)) return failure;
    return packed == 0 ? ResultOk : ErrorFailure;
  }

  // Writes a raw made of the tag and up to two parts, whose joint length must be known for the
  // header. The string "ab" gives 4 + 4 = 8, so the bytes are a8, then 02 00 00 00, then 61 00 62
  // 00.
  ResultCode Raw(uint32_t tag, const void* a, size_t aLength, const void* b, size_t bLength) {
    size_t total = 4 + aLength + bLength;
    // The largest raw header holds a 32-bit length, so anything longer cannot be written.
    if (total > 0xffffffffu) return ErrorFailure;
    int r = msgpack_pack_v4raw(&packer, total);
    if (!r) r = msgpack_pack_v4raw_body(&packer, &tag, 4);
    if (!r && aLength) r = msgpack_pack_v4raw_body(&packer, a, aLength);
    if (!r && bLength) r = msgpack_pack_v4raw_body(&packer, b, bLength);
    return Check(r);
  }
  ResultCode StringRaw(JSString* str) {
    std::u16string units;
    if (!JsStringToU16(cx, str, &units)) return ErrorOutOfMemory;
    return Raw(kTagString, units.data(), units.size() * 2, nullptr, 0);
  }
  // The engine may hold a whole number as a double. 3.0 is packed as the integer 3, while
  // 2147483648.0 lies above INT32_MAX and keeps the double form.
  ResultCode Number(double d) {
    int32_t i = static_cast<int32_t>(d);
    // -0 and every fraction keep the double form.
    if (d >= INT32_MIN && d <= INT32_MAX && static_cast<double>(i) == d && !(d == 0 && std::signbit(d)))
      return Check(msgpack_pack_int32(&packer, i));
    return Check(msgpack_pack_double(&packer, d));
  }

  ResultCode Value(JS::HandleValue v);
  ResultCode Object(JS::HandleObject obj);
  ResultCode Container(JS::HandleObject obj, bool isArray);
};

ResultCode PackWriter::Value(JS::HandleValue v) {
  // Symbols are written like undefined, and so are functions in Object, so an array or map keeps
  // its announced number of entries.
  if (v.isUndefined() || v.isSymbol()) return Raw(kTagUndefined, nullptr, 0, nullptr, 0);
  if (v.isNull()) return Check(msgpack_pack_nil(&packer));
  if (v.isBoolean()) return Check(v.toBoolean() ? msgpack_pack_true(&packer) : msgpack_pack_false(&packer));
  if (v.isInt32()) return Check(msgpack_pack_int32(&packer, v.toInt32()));
  if (v.isDouble()) return Number(v.toDouble());
  if (v.isString()) return StringRaw(v.toString());
  if (v.isObject()) {
    JS::RootedObject obj(cx, &v.toObject());
    return Object(obj);
  }
  // BigInt has no place in the form.
  return ErrorFailure;
}

ResultCode PackWriter::Object(JS::HandleObject obj) {
  if (JS_ObjectIsFunction(obj)) return Raw(kTagUndefined, nullptr, 0, nullptr, 0);
  // Asked before the class switch, whose default branch would otherwise pack an XML object as a
  // plain map of properties.
  if (JS_ObjectIsXML(cx, obj)) {
    JS::RootedValue v(cx, JS::ObjectValue(*obj));
    JS::RootedString xml(cx, JS_ValueToXMLString(cx, v));
    if (!xml) return ErrorFailure;
    std::u16string units;
    if (!JsStringToU16(cx, xml, &units)) return ErrorOutOfMemory;
    return Raw(kTagXml, units.data(), units.size() * 2, nullptr, 0);
  }
  switch (BuiltinClass(cx, obj)) {
    case js::ESClass::Date: {
      double ms = 0;
      if (!js::DateGetMsecSinceEpoch(cx, obj, &ms)) return ErrorFailure;
      // The time goes out as the eight bytes of the double in memory order, unlike the big-endian
      // numbers of MessagePack itself.
      return Raw(kTagDate, &ms, 8, nullptr, 0);
    }
    case js::ESClass::RegExp: {
      uint32_t flags = JS::GetRegExpFlags(cx, obj).value();
      JS::RootedString source(cx, JS::GetRegExpSource(cx, obj));
      std::u16string units;
      if (!source || !JsStringToU16(cx, source, &units)) return ErrorFailure;
      // The body is the flags in four bytes followed by the source in UTF-16LE, and the reader
      // splits it at the same place.
      return Raw(kTagRegExp, &flags, 4, units.data(), units.size() * 2);
    }
    case js::ESClass::String:
    case js::ESClass::Number:
    case js::ESClass::Boolean: {
      JS::RootedValue primitive(cx);
      // Boxed values are unwrapped through valueOf, which a script may have replaced. An object as
      // result is refused, because packing it could lead back here without end.
      if (!JS_CallFunctionName(cx, obj, "valueOf", JS::HandleValueArray::empty(), &primitive) ||
          primitive.isObject())
        return ErrorFailure;
      return Value(primitive);
    }
    case js::ESClass::Array:
      return Container(obj, true);
    default:
      return Container(obj, false);
  }
}

// Writes the count first and then exactly that many entries, as the form requires. When an entry
// fails, the blocks already flushed remain in the stream, so the output is only usable after
// ResultOk.
ResultCode PackWriter::Container(JS::HandleObject obj, bool isArray) {
  if (OnPath(path, obj) || path.length() >= JavascriptSerializeMaxDepth) return ErrorFailure;
  if (!path.append(obj)) return ErrorOutOfMemory;
  JS::RootedValue element(cx);
  ResultCode rc;
  if (isArray) {
    uint32_t length = 0;
    if (!JS::GetArrayLength(cx, obj, &length)) return ErrorFailure;
    if ((rc = Check(msgpack_pack_array(&packer, length))) != ResultOk) return rc;
    for (uint32_t i = 0; i < length; i++) {
      // A hole in a sparse array is read as undefined unless a prototype supplies the element, so
      // it takes its place in the output and the indexes after it do not shift.
      if (!JS_GetElement(cx, obj, i, &element)) return ErrorFailure;
      if ((rc = Value(element)) != ResultOk) return rc;
    }
  } else {
    JS::Rooted<JS::IdVector> ids(cx, JS::IdVector(cx));
    // Gives the object's own enumerable keys without symbols. The list is fixed here, so a getter
    // that deletes a later property cannot upset the count; that property is then read as
    // undefined.
    if (!JS_Enumerate(cx, obj, &ids)) return ErrorFailure;
    if ((rc = Check(msgpack_pack_map(&packer, ids.length()))) != ResultOk) return rc;
    for (size_t i = 0; i < ids.length(); i++) {
      // The engine holds index-like keys as integers, so { 7: x } is written with the number 7 as
      // its key, and the map reader accepts integer keys for this reason.
      if (ids[i].isInt()) {
        rc = Check(msgpack_pack_int32(&packer, ids[i].toInt()));
      } else if (ids[i].isString()) {
        rc = StringRaw(ids[i].toString());
      } else {
        rc = ErrorFailure;
      }
      if (rc != ResultOk) return rc;
      // An ordinary read, so getters run and their results are packed, unlike in the source-text
      // form.
      if (!JS_GetPropertyById(cx, obj, ids[i], &element)) return ErrorFailure;
      if ((rc = Value(element)) != ResultOk) return rc;
    }
  }
  // Popped only on success; after an error the writer is not used again.
  path.popBack();
  return ResultOk;
}

// ---- MessagePack reader -----------------------------------------------------

// Our own reader: counts are checked against the bytes that remain before
// anything is made, and nesting is bounded like the writer's.
struct PackReader {
  // Reads forward from p, and p never passes end because the bytes are taken through Take. The
  // input is borrowed and has to outlive the reader.
  JSContext* cx;
  const uint8_t* p;
  const uint8_t* end;
  uint32_t depth = 0;

  size_t Remaining() const { return static_cast<size_t>(end - p); }
  bool Take(size_t n, const uint8_t** at) {
    if (Remaining() < n) return false;
    *at = p;
    p += n;
    return true;
  }
  // Joins n bytes, highest first, as MessagePack stores its numbers: 01 00 gives 256. The result
  // is an integer in the machine's own order, so n must not exceed 8.
  bool Big(size_t n, uint64_t* out) {
    const uint8_t* at;
    if (!Take(n, &at)) return false;
    uint64_t v = 0;
    for (size_t i = 0; i < n; i++) v = (v << 8) | at[i];
    *out = v;
    return true;
  }

  ResultCode Value(JS::MutableHandleValue out);
  ResultCode Raw(size_t length, JS::MutableHandleValue out);
  ResultCode Array(size_t count, JS::MutableHandleValue out);
  ResultCode Map(size_t count, JS::MutableHandleValue out);
};

ResultCode PackReader::Raw(size_t length, JS::MutableHandleValue out) {
  const uint8_t* at;
  // The whole raw is consumed before its tag is examined. Raws shorter than four bytes cannot hold
  // a tag and are refused, so plain MessagePack strings from other programs are in general not
  // readable here.
  if (!Take(length, &at) || length < 4) return ErrorFailure;
  uint32_t tag;
  std::memcpy(&tag, at, 4);
  const uint8_t* body = at + 4;
  size_t bodyLength = length - 4;
  switch (tag) {
    case kTagUndefined:
      out.setUndefined();
      return ResultOk;
    case kTagString: {
      // Half the byte count, rounded down: a body of 5 bytes gives 2 units and the odd byte is
      // ignored. The copy through memcpy is needed because the body may start at an odd address.
      std::u16string units(bodyLength / 2, u'\0');
      if (!units.empty()) std::memcpy(&units[0], body, units.size() * 2);
      JSString* s = JsNewString(cx, units);
      if (!s) return ErrorOutOfMemory;
      out.setString(s);
      return ResultOk;
    }
    case kTagDate: {
      if (bodyLength < 8) return ErrorFailure;
      double ms;
      std::memcpy(&ms, body, 8);
      // TimeClip turns a time outside the range of script dates into NaN, which gives an invalid
      // date instead of an error.
      JSObject* date = JS::NewDateObject(cx, JS::TimeClip(ms));
      if (!date) return ErrorOutOfMemory;
      out.setObject(*date);
      return ResultOk;
    }
    case kTagRegExp: {
      if (bodyLength < 4) return ErrorFailure;
      uint32_t flags;
      std::memcpy(&flags, body, 4);
      std::u16string units((bodyLength - 4) / 2, u'\0');
      if (!units.empty()) std::memcpy(&units[0], body + 4, units.size() * 2);
      // Bits that the engine does not know are masked off. A source that does not compile, or
      // flags that do not go together, makes this fail.
      JSObject* re = JS::NewUCRegExpObject(cx, units.data(), units.size(),
                                           JS::RegExpFlags(static_cast<uint8_t>(flags & JS::RegExpFlag::AllFlags)));
      if (!re) return ErrorFailure;
      out.setObject(*re);
      return ResultOk;
    }
    case kTagXml: {
      std::u16string units(bodyLength / 2, u'\0');
      if (!units.empty()) std::memcpy(&units[0], body, units.size() * 2);
      return JavascriptXmlFromText(cx, units.data(), units.size(), true, out);
    }
    default:
      return ErrorFailure;
  }
}

ResultCode PackReader::Array(size_t count, JS::MutableHandleValue out) {
  // Every element takes at least one byte.
  if (count > Remaining() || depth >= JavascriptSerializeMaxDepth) return ErrorFailure;
  // The count has been held against the remaining bytes by now, so a header that announces
  // 4294967295 elements with 3 bytes behind it never gets as far as this allocation.
  JS::RootedObject array(cx, JS::NewArrayObject(cx, count));
  if (!array) return ErrorOutOfMemory;
  depth++;
  JS::RootedValue element(cx);
  for (size_t i = 0; i < count; i++) {
    ResultCode rc = Value(&element);
    if (rc != ResultOk) return rc;
    // Defining the element instead of assigning it keeps setters on the array prototype from
    // running.
    if (!JS_DefineElement(cx, array, static_cast<uint32_t>(i), element, JSPROP_ENUMERATE)) return ErrorUnexpected;
  }
  // Not restored on the error returns, because a failed reader is thrown away.
  depth--;
  out.setObject(*array);
  return ResultOk;
}

ResultCode PackReader::Map(size_t count, JS::MutableHandleValue out) {
  // An entry needs at least two bytes, one for the key and one for the value. With 9 bytes left,
  // at most 4 entries can be genuine.
  if (count > Remaining() / 2 || depth >= JavascriptSerializeMaxDepth) return ErrorFailure;
  JS::RootedObject obj(cx, JS_NewPlainObject(cx));
  if (!obj) return ErrorOutOfMemory;
  depth++;
  JS::RootedValue key(cx);
  JS::RootedValue element(cx);
  for (size_t i = 0; i < count; i++) {
    ResultCode rc = Value(&key);
    if (rc != ResultOk) return rc;
    if ((rc = Value(&element)) != ResultOk) return rc;
    // Defined, never assigned: a key such as __proto__ stays a plain
    // property and no setter of a prototype runs.
    if (key.isString()) {
      // When a key comes twice, the later value replaces the earlier one, since the properties are
      // defined writable and configurable.
      std::u16string name;
      if (!JsStringToU16(cx, key.toString(), &name) ||
          !JS_DefineUCProperty(cx, obj, name.data(), name.size(), element, JSPROP_ENUMERATE))
        return ErrorUnexpected;
    } else if (key.isInt32() && key.toInt32() >= 0) {
      if (!JS_DefineElement(cx, obj, static_cast<uint32_t>(key.toInt32()), element, JSPROP_ENUMERATE))
        return ErrorUnexpected;
    } else if (key.isInt32()) {
      // A negative key has to go through a property id. Cast to an index, -1 would become
      // 4294967295, whereas the id keeps it as the property "-1".
      JS::RootedId id(cx);
      if (!JS_ValueToId(cx, key, &id) || !JS_DefinePropertyById(cx, obj, id, element, JSPROP_ENUMERATE))
        return ErrorUnexpected;
    }
  }
  depth--;
  out.setObject(*obj);
  return ResultOk;
}

// The first byte decides everything: small integers and short maps, arrays and raws carry their
// value or length inside it, and the others are followed by a big-endian number of fixed width.
// Containers come back here for each element.
ResultCode PackReader::Value(JS::MutableHandleValue out) {
  const uint8_t* at;
  if (!Take(1, &at)) return ErrorFailure;
  uint8_t b = *at;
  uint64_t n = 0;
  if (b <= 0x7f) {
    out.setInt32(b);
    return ResultOk;
  }
  if (b >= 0xe0) {
    // Read as a signed byte, 0xff is -1 and 0xe0 is -32.
    out.setInt32(static_cast<int8_t>(b));
    return ResultOk;
  }
  // The low four bits are the number of entries, so 0x82 starts a map of two pairs.
  if (b >= 0x80 && b <= 0x8f) return Map(b & 0x0f, out);
  if (b >= 0x90 && b <= 0x9f) return Array(b & 0x0f, out);
  if (b >= 0xa0 && b <= 0xbf) return Raw(b & 0x1f, out);
  switch (b) {
    case 0xc0:
      out.setNull();
      return ResultOk;
    case 0xc2:
    case 0xc3:
      out.setBoolean(b == 0xc3);
      return ResultOk;
    case 0xc4:  // bin 8, 16, 32 and str 8, 16, 32 are raws too
    case 0xd9:
      if (!Big(1, &n)) return ErrorFailure;
      return Raw(n, out);
    case 0xc5:
    case 0xda:
      if (!Big(2, &n)) return ErrorFailure;
      return Raw(n, out);
    case 0xc6:
    case 0xdb:
      if (!Big(4, &n)) return ErrorFailure;
      return Raw(n, out);
    case 0xca: {
      if (!Big(4, &n)) return ErrorFailure;
      uint32_t bits = static_cast<uint32_t>(n);
      float f;
      std::memcpy(&f, &bits, 4);
      // A NaN from the stream may carry any bit pattern, and the engine uses some of those
      // patterns to mark other kinds of values. Canonicalizing leaves the one NaN it expects.
      out.set(JS::CanonicalizedDoubleValue(f));
      return ResultOk;
    }
    case 0xcb: {
      if (!Big(8, &n)) return ErrorFailure;
      double d;
      std::memcpy(&d, &n, 8);
      out.set(JS::CanonicalizedDoubleValue(d));
      return ResultOk;
    }
    // Integers of every width: their low 32 bits, signed.
    case 0xcc:
    case 0xd0:
      if (!Big(1, &n)) return ErrorFailure;
      // The same byte ff means -1 after 0xd0 and 255 after 0xcc, so the signed type has to be cast
      // to one byte before it is widened.
      out.setInt32(b == 0xd0 ? static_cast<int8_t>(n) : static_cast<int32_t>(n));
      return ResultOk;
    case 0xcd:
    case 0xd1:
      if (!Big(2, &n)) return ErrorFailure;
      out.setInt32(b == 0xd1 ? static_cast<int16_t>(n) : static_cast<int32_t>(n));
      return ResultOk;
    case 0xce:
    case 0xd2:
      if (!Big(4, &n)) return ErrorFailure;
      out.setInt32(static_cast<int32_t>(static_cast<uint32_t>(n)));
      return ResultOk;
    case 0xcf:
    case 0xd3:
      if (!Big(8, &n)) return ErrorFailure;
      out.setInt32(static_cast<int32_t>(static_cast<uint32_t>(n)));
      return ResultOk;
    case 0xdc:
      if (!Big(2, &n)) return ErrorFailure;
      return Array(n, out);
    case 0xdd:
      if (!Big(4, &n)) return ErrorFailure;
      return Array(n, out);
    case 0xde:
      if (!Big(2, &n)) return ErrorFailure;
      return Map(n, out);
    case 0xdf:
      if (!Big(4, &n)) return ErrorFailure;
      return Map(n, out);
    default:  // 0xc1 and the extension types
      return ErrorFailure;
  }
}

// ---- reading the whole stream -------------------------------------------------

constexpr uint64_t kReadLimit = 0xffffffffu;

// Reads from the current position to the end. If the position cannot be had or lies beyond the
// size, the full size is used as the estimate.
ResultCode ReadWhole(Stream* stream, std::string* bytes) {
  uint64_t size = 0;
  ResultCode rc = StreamGetSize(stream, &size);
  if (Failed(rc)) return rc;
  uint64_t position = 0;
  if (Succeeded(StreamGetPosition(stream, &position)) && position <= size) size -= position;
  // Keeps the remaining length below 32 bits, so the cast in the read loop cannot cut it.
  if (size >= kReadLimit) return ErrorFailure;
  bytes->resize(size);
  size_t done = 0;
  while (done < size) {
    uint32_t got = 0;
    rc = StreamRead(stream, &(*bytes)[done], static_cast<uint32_t>(size - done), &got);
    if (Failed(rc)) return rc;
    // The stream may hold less than its size promised; the final resize then trims the string to
    // what really arrived.
    if (got == 0) break;
    done += got;
  }
  bytes->resize(done);
  return ResultOk;
}

// Surrogates and values above 0x10ffff become U+FFFD. Others above 0xffff are split in two: for
// 0x1f600 the rest is 0xf600, whose upper part 0x3d gives d83d and lower part 0x200 gives de00.
void AppendCodePoint(std::u16string* out, uint32_t c) {
  if (c > 0x10ffff || (c >= 0xd800 && c <= 0xdfff)) c = 0xfffd;
  if (c >= 0x10000) {
    c -= 0x10000;
    out->push_back(static_cast<char16_t>(0xd800 + (c >> 10)));
    out->push_back(static_cast<char16_t>(0xdc00 + (c & 0x3ff)));
  } else {
    out->push_back(static_cast<char16_t>(c));
  }
}

// The text of a serialised value, whatever Unicode form it came in.
void DecodeText(const std::string& bytes, std::u16string* text) {
  const auto* b = reinterpret_cast<const uint8_t*>(bytes.data());
  size_t n = bytes.size();
  // The tests go from the longer pattern to the shorter. FF FE 00 00 also begins with the UTF-16LE
  // mark, and 5B 00 00 00 also looks like UTF-16LE, so UTF-32LE must be tried first. Without a
  // mark, the zero bytes around a first ASCII character give the form away, and UTF-8 is what
  // remains.
  enum { Utf8, Utf16Le, Utf16Be, Utf32Le, Utf32Be } form = Utf8;
  if (n >= 4 && b[0] == 0xff && b[1] == 0xfe && b[2] == 0 && b[3] == 0) form = Utf32Le;
  else if (n >= 2 && b[0] == 0xff && b[1] == 0xfe) form = Utf16Le;
  else if (n >= 2 && b[0] == 0xfe && b[1] == 0xff) form = Utf16Be;
  else if (n > 3 && b[0] && !b[1] && !b[2] && !b[3]) form = Utf32Le;
  else if (n > 3 && !b[0] && !b[1] && !b[2] && b[3]) form = Utf32Be;
  else if (n > 1 && b[0] && !b[1]) form = Utf16Le;
  else if (n > 1 && !b[0] && b[1]) form = Utf16Be;
  text->clear();
  switch (form) {
    case Utf8:
      *text = JsUtf8ToUtf16(bytes.data(), n);
      break;
    case Utf16Le:
    case Utf16Be:
      text->reserve(n / 2);
      // An incomplete unit at the end is dropped, here and in the UTF-32 loop.
      for (size_t i = 0; i + 1 < n; i += 2)
        text->push_back(static_cast<char16_t>(form == Utf16Le ? b[i] | (b[i + 1] << 8) : (b[i] << 8) | b[i + 1]));
      break;
    case Utf32Le:
    case Utf32Be:
      for (size_t i = 0; i + 3 < n; i += 4) {
        uint32_t c = form == Utf32Le ? b[i] | (b[i + 1] << 8) | (b[i + 2] << 16) | (uint32_t(b[i + 3]) << 24)
                                     : (uint32_t(b[i]) << 24) | (b[i + 1] << 16) | (b[i + 2] << 8) | b[i + 3];
        AppendCodePoint(text, c);
      }
      break;
  }
  // The byte order mark was decoded like any character and is removed here once for all forms,
  // since the parsers should see the text alone.
  if (!text->empty() && (*text)[0] == 0xfeff) text->erase(0, 1);
}

}  // namespace

// ---- interfaces -----------------------------------------------------------------

ResultCode MsgPackWriteValue(JSContext* cx, Stream* stream, JS::HandleValue value) {
  PackWriter writer(cx, stream);
  // Can only be done once the writer exists, because its address is what the library hands back to
  // Callback.
  msgpack_packer_init(&writer.packer, &writer, PackWriter::Callback);
  ResultCode rc = writer.Value(value);
  // The rest of the buffer is sent only when the whole value was packed, so a small value that
  // fails leaves the stream untouched.
  if (rc == ResultOk && !writer.Flush()) rc = writer.failure;
  if (Failed(writer.failure)) rc = writer.failure;
  if (Failed(rc)) JS_ClearPendingException(cx);
  return rc;
}

// Reads one value and reports in used how many bytes it took, so a caller can go on with the next
// value behind it. Empty input is not an error: it gives undefined and ResultFalse. After a
// failure used is 0.
ResultCode MsgPackReadValue(JSContext* cx, const uint8_t* data, size_t length, JS::MutableHandleValue value,
                            size_t* used) {
  value.setUndefined();
  if (used) *used = 0;
  if (length == 0) return ResultFalse;
  PackReader reader{cx, data, data + length};
  ResultCode rc = reader.Value(value);
  if (Failed(rc)) {
    JS_ClearPendingException(cx);
    value.setUndefined();
    return rc;
  }
  if (used) *used = static_cast<size_t>(reader.p - data);
  return ResultOk;
}

// Mode 2 ignores charset, since its strings are stored as UTF-16LE. Modes other than 0 and 2 give
// the source-text form.
ResultCode JavascriptValueSerialize(int32_t mode, const char* charset, JSContext* cx, Stream* stream,
                                    JS::HandleValue value) {
  if (!stream) return ErrorInvalidArgument;
  if (mode == 2) return MsgPackWriteValue(cx, stream, value);
  return SerializeText(mode == 0 ? 0 : 1, charset, cx, stream, value);
}

ResultCode JavascriptValueDeserialize(int32_t mode, JSContext* cx, Stream* stream, JS::MutableHandleValue value) {
  value.setUndefined();
  // An unknown mode succeeds with undefined and leaves the stream unread, unlike in
  // JavascriptValueSerialize.
  if (mode != 0 && mode != 1 && mode != 2) return ResultOk;
  std::string bytes;
  ResultCode rc = ReadWhole(stream, &bytes);
  if (Failed(rc)) return rc;
  if (mode == 2) {
    // Bytes behind the first value are ignored. An empty stream becomes undefined with ResultOk
    // here, whereas in JSON mode empty text is a parse error.
    rc = MsgPackReadValue(cx, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), value, nullptr);
    return Failed(rc) ? rc : ResultOk;
  }
  std::u16string text;
  DecodeText(bytes, &text);
  if (mode == 0) {
    if (text.size() > 0xffffffffu || !JS_ParseJSON(cx, text.data(), static_cast<uint32_t>(text.size()), value)) {
      JS_ClearPendingException(cx);
      value.setUndefined();
      return ErrorFailure;
    }
    return ResultOk;
  }
  return JavascriptLiteralRead(cx, text.data(), text.size(), value);
}

// The bytes are handed on undecoded, without the detection of DecodeText that the text modes use.
ResultCode JavascriptXmlFromStream(JSContext* cx, Stream* stream, JS::MutableHandleValue value) {
  value.setUndefined();
  std::string bytes;
  ResultCode rc = ReadWhole(stream, &bytes);
  if (Failed(rc)) return rc;
  return JavascriptXmlFromDocument(cx, bytes.data(), bytes.size(), value);
}
