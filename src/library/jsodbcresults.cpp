// The result side of the ODBC driver, and the binding of script values to
// parameters: result sets with bound and long columns, scalars, the ODBC
// DbStream and row callbacks.
#include <jsfriendapi.h>
#include <js/Array.h>
#include <js/CallAndConstruct.h>
#include <js/Conversions.h>
#include <js/Date.h>
#include <js/Object.h>
#include <js/String.h>
#include <js/Wrapper.h>
#include <mozilla/FloatingPoint.h>

#include <time.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "base/heap.h"
#include "base/streams/odbcstream.h"
#include "library/jsodbc.h"

// ---- parameters -------------------------------------------------------------

// One execution's bound values: the indicators (one per parameter, never
// moved) and a copy of each value that needs storage.
struct OdbcScratch {
  // The driver manager keeps the address of an indicator from the bind until the execution reads
  // it, so this vector must not grow after the first bind.
  std::vector<SQLLEN> indicators;
  std::vector<std::vector<char>> values;  // each value's own block stays put
};

// count must be at least the highest parameter number to be bound, because a Binder takes the
// address of indicators[number - 1] without a range check. Returns null when the scratch itself
// can't be allocated.
OdbcScratch* OdbcScratchNew(SQLSMALLINT count) {
  auto* s = new (std::nothrow) OdbcScratch();
  if (!s) return nullptr;
  s->indicators.assign(static_cast<size_t>(count), 0);
  s->values.reserve(static_cast<size_t>(count));
  return s;
}

// Call this after the execution is over: SQLBindParameter records addresses inside the scratch,
// and the driver reads them when the statement runs. A null scratch is accepted.
void OdbcScratchFree(OdbcScratch* scratch) { delete scratch; }

namespace {

// Copies a value into the scratch and returns an address that holds until OdbcScratchFree. Growth
// of the outer vector would move the inner vectors but not their heap blocks. An empty value still
// gets a block of one byte, so the driver receives a real address.
char* Store(OdbcScratch* scratch, const void* data, size_t bytes) {
  scratch->values.emplace_back(bytes ? bytes : 1);
  char* p = scratch->values.back().data();
  if (bytes) std::memcpy(p, data, bytes);
  return p;
}

// Looks through a cross-compartment wrapper before comparing, so an object from another global
// matches too. When the unwrapping is denied the target is null and the answer is false.
bool ClassNamed(JSObject* obj, const char* name) {
  JSObject* target = js::CheckedUnwrapStatic(obj);
  return target && std::strcmp(JS::GetClass(target)->name, name) == 0;
}

// The low byte of each character.
bool StringBytes(JSContext* cx, JSString* str, std::string* out) {
  // Works on UTF-16 units, so the result has one byte per unit: U+00E9 gives E9, while U+20AC
  // loses its high byte and gives AC.
  std::u16string text;
  if (!JsStringToU16(cx, str, &text)) return false;
  out->resize(text.size());
  for (size_t i = 0; i < text.size(); i++) (*out)[i] = static_cast<char>(text[i] & 0xff);
  return true;
}

class Binder {
 public:
  // A Binder serves one parameter. Its methods follow one pattern: copy the value into the
  // scratch, set the indicator to the byte length or to SQL_NULL_DATA, and pass both addresses to
  // SQLBindParameter. number is the ODBC position, counted from 1; label appears in the messages
  // and nowhere else.
  Binder(JSContext* cx, SQLHSTMT statement, OdbcScratch* scratch, SQLUSMALLINT number, int label)
      : cx_(cx),
        statement_(statement),
        scratch_(scratch),
        number_(number),
        label_(label),
        indicator_(&scratch->indicators[number - 1]) {}

  // A null is bound as CHAR(1) whatever type the parameter was declared with; the data source sees
  // the null through the indicator, not through the type.
  bool Null(const char16_t* message = u"Error binding parameter {0} with unknown type as null string") {
    *indicator_ = SQL_NULL_DATA;
    // The one byte copied is the terminating NUL of the empty literal. It is there to give the
    // driver a valid buffer, and the indicator overrides it.
    char* p = Store(scratch_, "", 1);
    SQLRETURN r =
        gOdbc.SQLBindParameter(statement_, number_, SQL_PARAM_INPUT, SQL_C_CHAR, SQL_CHAR, 1, 0, p, 0, indicator_);
    return OdbcOk(r) || JsFail(cx_, ErrorFailure, message, "d", label_);
  }

  // The address of the local v may be passed on because Fixed copies the bytes before it binds.
  // The same holds for the other fixed-size binders.
  bool Int(int32_t value, const char16_t* message = u"Error binding parameter {0} as integer SqlResult {1}") {
    SQLINTEGER v = value;
    return Fixed(&v, sizeof v, SQL_C_SLONG, SQL_INTEGER, 0, 0, message);
  }

  bool BigInt(int64_t value) {
    SQLBIGINT v = value;
    return Fixed(&v, sizeof v, SQL_C_SBIGINT, SQL_BIGINT, 0, 0, u"Error binding parameter {0} as int SqlResult{1}");
  }

  // The SQL type, size and digits are open to the caller so that a double can be sent as another
  // numeric type; Currency uses this to declare a decimal.
  bool Double(double value, SQLSMALLINT sqlType = SQL_DOUBLE, SQLULEN size = 0, SQLSMALLINT digits = 0,
              const char16_t* message = u"Error binding parameter {0} as double SqlResult {1}") {
    return Fixed(&value, sizeof value, SQL_C_DOUBLE, sqlType, size, digits, message);
  }

  bool Bit(bool value, const char16_t* message = u"Error binding parameter {0} as bit SqlResult {1}") {
    unsigned char v = value ? 1 : 0;
    return Fixed(&v, sizeof v, SQL_C_BIT, SQL_BIT, 0, 0, message);
  }

  bool Text(JSString* str, SQLSMALLINT sqlType = SQL_WVARCHAR,
            const char16_t* message = u"Error binding parameter {0} as string SqlResult {1}") {
    std::u16string text;
    if (!JsStringToU16(cx_, str, &text)) return false;
    return TextU16(text, sqlType, message);
  }

  // Two units of measure meet here: the column size counts UTF-16 units, while the buffer length
  // and the indicator count bytes. For "abc" the size is 3 and the byte length 6.
  bool TextU16(const std::u16string& text, SQLSMALLINT sqlType, const char16_t* message) {
    size_t bytes = text.size() * 2;
    char* p = Store(scratch_, text.data(), bytes);
    *indicator_ = static_cast<SQLLEN>(bytes);
    // The declared size is at least 1, as drivers may refuse a character parameter of size 0. The
    // indicator stays 0, so the value still arrives as an empty string and not as null.
    SQLULEN size = text.empty() ? 1 : text.size();
    SQLRETURN r = gOdbc.SQLBindParameter(statement_, number_, SQL_PARAM_INPUT, SQL_C_WCHAR, sqlType, size, 0, p,
                                         static_cast<SQLLEN>(bytes), indicator_);
    return OdbcOk(r) || JsFail(cx_, ErrorFailure, message, "d;d", label_, static_cast<int>(r));
  }

  // Here size and length are both in bytes. As with text, an empty value is declared with size 1
  // and sent with length 0.
  bool Bytes(const std::string& bytes, SQLSMALLINT sqlType,
             const char16_t* message = u"Error binding parameter {0} as fileupload") {
    char* p = Store(scratch_, bytes.data(), bytes.size());
    *indicator_ = static_cast<SQLLEN>(bytes.size());
    SQLULEN size = bytes.empty() ? 1 : bytes.size();
    SQLRETURN r = gOdbc.SQLBindParameter(statement_, number_, SQL_PARAM_INPUT, SQL_C_BINARY, sqlType, size, 0, p,
                                         static_cast<SQLLEN>(bytes.size()), indicator_);
    return OdbcOk(r) || JsFail(cx_, ErrorFailure, message, "d", label_);
  }

  // The local-time fields of the Date, to the second.
  bool Date(JS::HandleObject date) {
    double ms = 0;
    if (!js::DateGetMsecSinceEpoch(cx_, date, &ms)) return false;
    // An invalid Date holds NaN, which has no calendar fields, so it is bound as null.
    if (!std::isfinite(ms)) return Null();
    // Rounds down rather than towards zero, which matters before 1970: -500 ms becomes second -1,
    // the last second of 1969 in UTC, where a plain cast would give second 0.
    time_t seconds = static_cast<time_t>(std::floor(ms / 1000.0));
    struct tm fields {};
    // Local time is the convention in both directions: FixedValue builds a Date from the stored
    // fields as local time, so a Date written and read back under one time zone keeps its wall
    // clock.
    localtime_r(&seconds, &fields);
    SQL_TIMESTAMP_STRUCT ts{};
    // struct tm counts years from 1900 and months from 0, whereas the ODBC struct holds the
    // calendar numbers: tm_year 124 and tm_mon 0 become 2024 and 1.
    ts.year = static_cast<SQLSMALLINT>(fields.tm_year + 1900);
    ts.month = static_cast<SQLUSMALLINT>(fields.tm_mon + 1);
    ts.day = static_cast<SQLUSMALLINT>(fields.tm_mday);
    ts.hour = static_cast<SQLUSMALLINT>(fields.tm_hour);
    ts.minute = static_cast<SQLUSMALLINT>(fields.tm_min);
    ts.second = static_cast<SQLUSMALLINT>(fields.tm_sec);
    // Column size 19 ("yyyy-mm-dd hh:mm:ss"): the seconds are kept.
    return Fixed(&ts, sizeof ts, SQL_C_TIMESTAMP, SQL_TYPE_TIMESTAMP, 19, 0,
                 u"Error binding parameter {0} as timestamp SqlResult{1}");
  }

 private:
  // The common path of the numeric, bit and timestamp values. bytes serves as the copy length, the
  // buffer length and the indicator, so it must be the size of the C type named by cType.
  bool Fixed(const void* value, size_t bytes, SQLSMALLINT cType, SQLSMALLINT sqlType, SQLULEN size, SQLSMALLINT digits,
             const char16_t* message) {
    char* p = Store(scratch_, value, bytes);
    *indicator_ = static_cast<SQLLEN>(bytes);
    SQLRETURN r = gOdbc.SQLBindParameter(statement_, number_, SQL_PARAM_INPUT, cType, sqlType, size, digits, p,
                                         static_cast<SQLLEN>(bytes), indicator_);
    return OdbcOk(r) || JsFail(cx_, ErrorFailure, message, "d;d", label_, static_cast<int>(r));
  }

  JSContext* cx_;
  SQLHSTMT statement_;
  OdbcScratch* scratch_;
  SQLUSMALLINT number_;
  int label_;
  // Points into the scratch's indicator vector, so the scratch must outlive the binding and not
  // only this Binder.
  SQLLEN* indicator_;
};

// Chooses the SQL type from the script value alone. isInt32 must be tested before isNumber, which
// is true for integers as well: 5 goes as INTEGER, while 2.5 and 3000000000 go as DOUBLE.
bool BindUntyped(JSContext* cx, Binder& b, int label, JS::HandleValue value) {
  if (value.isUndefined() || value.isNull()) return b.Null();
  if (value.isInt32()) return b.Int(value.toInt32());
  if (value.isNumber()) return b.Double(value.toNumber());
  if (value.isBoolean()) return b.Bit(value.toBoolean());
  if (value.isString()) return b.Text(value.toString());
  // What remains here and is no object, such as a symbol or a BigInt, is bound as null.
  if (!value.isObject()) return b.Null();
  JS::RootedObject obj(cx, &value.toObject());
  // Functions are refused before the string conversion at the end, which would otherwise store
  // their source text.
  if (JS::IsCallable(obj))
    return JsFail(cx, ErrorFailure, u"Error could not bind function object to parameter {0}", "d", label);
  bool isDate = false;
  if (!JS::ObjectIsDate(cx, obj, &isDate)) return false;
  if (isDate) return b.Date(obj);
  // An uploaded file is sent as its content. The whole content is read into memory first and then
  // copied into the scratch, so a large upload briefly takes its size twice.
  if (ClassNamed(obj, "RequestFile")) {
    Stream* stream = nullptr;
    std::string bytes;
    ResultCode rc = JsStreamFromValue(cx, value, &stream);
    if (rc != ResultOk || !stream)
      return JsFail(cx, ErrorFailure, u"Error binding parameter {0} as fileupload no content", "d", label);
    // The script may have read from the upload already, so the stream is put back to its start;
    // without that only the unread rest would be stored.
    if (Failed(StreamSeek(stream, 0, StreamSeekBegin)) || Failed(StreamReadToEnd(stream, &bytes)))
      return JsFail(cx, ErrorFailure, u"Error binding parameter {0} as fileupload", "d", label);
    return b.Bytes(bytes, SQL_LONGVARBINARY);
  }
  if (ClassNamed(obj, "XML")) {
    JS::RootedValue text(cx);
    if (!JS_CallFunctionName(cx, obj, "toXMLString", JS::HandleValueArray::empty(), &text)) {
      // A failed call without a pending exception means that the script is being terminated. The
      // plain false lets that pass through, whereas a real exception is replaced by the message
      // for this parameter.
      if (!JS_IsExceptionPending(cx)) return false;
      JS_ClearPendingException(cx);
      return JsFail(cx, ErrorFailure, u"Error binding parameter {0} converting xml to string", "d", label);
    }
    JS::RootedString str(cx, JS::ToString(cx, text));
    if (!str) return false;
    return b.Text(str, SQL_WVARCHAR, u"Error binding parameter {0} as xml string");
  }
  // Other objects go through their own string conversion: the array [1,2] is bound as the text
  // "1,2". An exception thrown by a toString method reaches the script unchanged.
  JS::RootedString str(cx, JS::ToString(cx, value));
  if (!str) return false;
  return b.Text(str, SQL_WVARCHAR, u"Error binding parameter {0} as object string");
}

// Compares without regard to ASCII case, so "VARCHAR" and "varchar" both match "VarChar". Letters
// A to Z are folded by adding 32 ('A' 65 becomes 'a' 97); other characters must be identical.
bool TypeIs(const std::u16string& a, const char16_t* b) {
  size_t n = std::char_traits<char16_t>::length(b);
  if (a.size() != n) return false;
  for (size_t i = 0; i < n; i++) {
    char16_t x = a[i], y = b[i];
    if (x >= u'A' && x <= u'Z') x = static_cast<char16_t>(x + 32);
    if (y >= u'A' && y <= u'Z') y = static_cast<char16_t>(y + 32);
    if (x != y) return false;
  }
  return true;
}

bool TypeIn(const std::u16string& a, std::initializer_list<const char16_t*> names) {
  for (const char16_t* n : names) {
    if (TypeIs(a, n)) return true;
  }
  return false;
}

// Turns the exception of a failed conversion into the driver's own message. With no exception
// pending the script is being stopped, and nothing is raised over that.
bool ConvertFailed(JSContext* cx, const char16_t* message, int label) {
  if (!JS_IsExceptionPending(cx)) return false;
  JS_ClearPendingException(cx);
  return JsFail(cx, ErrorFailure, message, "d", label);
}

// The declared type decides how the value is converted. Null and undefined are handled inside each
// branch before the conversion, since ToString would make "null" of a null and ToNumber would make
// 0. An unknown type name reaches the error at the end even when the value is null.
bool BindTyped(JSContext* cx, Binder& b, int label, JS::HandleValue value, const std::u16string& type) {
  bool isNull = value.isUndefined() || value.isNull();
  if (TypeIs(type, u"Boolean")) {
    if (isNull) return b.Null();
    // The script's truth rules apply: 0, NaN and the empty string give 0, while a non-empty string
    // gives 1, also the string "false".
    return b.Bit(JS::ToBoolean(value), u"Error binding parameter {0} with Boolean as bit");
  }
  // The six character types are bound alike, as SQL_WVARCHAR with UTF-16 data; the narrow names
  // don't cause a conversion here.
  if (TypeIn(type, {u"Char", u"VarChar", u"WChar", u"WVarChar", u"LongVarChar", u"LongWVarChar"})) {
    if (isNull) return b.Null();
    JS::RootedString str(cx, JS::ToString(cx, value));
    if (!str) return ConvertFailed(cx, u"Error converting parameter {0} to string", label);
    return b.Text(str);
  }
  if (TypeIs(type, u"Currency")) {
    if (isNull) return b.Null();
    double d = 0;
    if (!JS::ToNumber(cx, value, &d)) return ConvertFailed(cx, u"Error converting parameter {0} to number", label);
    // Declared as DECIMAL(20,4), which leaves 16 digits before the decimal point and 4 after it.
    // The value itself still travels as a C double.
    return b.Double(d, SQL_DECIMAL, 20, 4);
  }
  if (TypeIs(type, u"Date")) {
    if (isNull) return b.Null();
    bool isDate = false;
    // Only a Date object is accepted. Strings and numbers are not parsed and end in the conversion
    // error below.
    if (value.isObject()) {
      JS::RootedObject obj(cx, &value.toObject());
      if (!JS::ObjectIsDate(cx, obj, &isDate)) return false;
      if (isDate) return b.Date(obj);
    }
    return JsFail(cx, ErrorFailure, u"Error converting parameter {0} to date", "d", label);
  }
  if (TypeIs(type, u"GUID")) {
    if (isNull) return b.Null();
    JS::RootedString str(cx, JS::ToString(cx, value));
    if (!str) return ConvertFailed(cx, u"Error converting parameter {0} to guid", label);
    // An empty string can't be a GUID, so it is treated as null instead of being left to the
    // driver to reject.
    if (JS_GetStringLength(str) == 0) return b.Null();
    return b.Text(str, SQL_GUID);
  }
  // ToInt32 drops the fraction and wraps modulo 2^32: 3.7 gives 3 and 4294967297 gives 1. The
  // three types are bound as INTEGER alike, so the narrower range of a TinyInt or SmallInt is not
  // checked here.
  if (TypeIn(type, {u"TinyInt", u"SmallInt", u"Int"})) {
    if (isNull) return b.Null();
    int32_t i = 0;
    if (!JS::ToInt32(cx, value, &i))
      return ConvertFailed(cx, u"Error binding parameter {0} as int SqlResult{1}", label);
    return b.Int(i, u"Error binding parameter {0} as int SqlResult{1}");
  }
  if (TypeIs(type, u"BigInt")) {
    if (isNull) return b.Null();
    double d = 0;
    if (!JS::ToNumber(cx, value, &d))
      return ConvertFailed(cx, u"Error binding parameter {0} as int SqlResult{1}", label);
    // The whole 64 bits (a cut to 32 would store another number).
    int64_t n = 0;
    // The bound 9.2e18 lies just under 2^63 (about 9.223e18), which keeps the cast to int64_t
    // defined. Fractions are cut towards zero, so -5.9 gives -5. NaN, infinities and values at or
    // beyond the bound leave n at 0.
    if (std::isfinite(d) && std::fabs(d) < 9.2e18) n = static_cast<int64_t>(std::trunc(d));
    return b.BigInt(n);
  }
  if (TypeIn(type, {u"Binary", u"VarBinary", u"LongVarBinary"})) {
    if (isNull) return b.Null();
    JS::RootedString str(cx, JS::ToString(cx, value));
    std::string bytes;
    // A null str comes from a failed ToString; testing it first keeps StringBytes from being
    // called without a string.
    if (!str || !StringBytes(cx, str, &bytes))
      return ConvertFailed(cx, u"Error converting parameter {0} to string", label);
    return b.Bytes(bytes, SQL_BINARY, u"Error converting parameter {0} to string");
  }
  return JsFail(cx, ErrorFailure, u"Error binding parameter {0} invalid type {1}", "d;S", label, type.c_str());
}

}  // namespace

bool OdbcBindValue(JSContext* cx, SQLHSTMT statement, OdbcScratch* scratch, SQLUSMALLINT number, int label,
                   JS::HandleValue value, const std::u16string* typeName) {
  Binder b(cx, statement, scratch, number, label);
  // The pointer decides, not the text: an empty type name still counts as typed and fails as an
  // invalid type.
  if (typeName) return BindTyped(cx, b, label, value, *typeName);
  return BindUntyped(cx, b, label, value);
}

// ---- columns ----------------------------------------------------------------

namespace {

// The largest octet length, in bytes, for which a text or binary column is bound to the row
// buffer. Beyond it the column is read in pieces with SQLGetData, so one wide column doesn't
// inflate the buffer.
constexpr SQLLEN kLongLimit = 8188;
// Bytes asked for in one SQLGetData call. Text loses two of them to the terminating NUL, which
// leaves 8190 bytes or 4095 units in a full piece.
constexpr SQLLEN kPiece = 8192;

// One row ties together what a script sees as the column's type name, the C type requested from
// the driver and, through that C type, the buffer size and the kind of script value produced.
struct TypeRow {
  SQLSMALLINT sqlType;
  const char* name;
  SQLSMALLINT cType;
  bool narrow;  // character data the driver converts to wide text
};

// The C type column fixes the script value: DECIMAL, NUMERIC and BIGINT come back as doubles,
// exact for integers up to 2^53. Dates and times appear under both their ODBC 2 and ODBC 3 codes
// because a driver may report either. A new C type also needs a case in FixedSize and FixedValue.
const TypeRow kTypes[] = {
    {SQL_CHAR, "Char", SQL_C_WCHAR, true},
    {SQL_VARCHAR, "VarChar", SQL_C_WCHAR, true},
    {SQL_LONGVARCHAR, "LongVarChar", SQL_C_WCHAR, true},
    {SQL_WCHAR, "WChar", SQL_C_WCHAR, false},
    {SQL_WVARCHAR, "WVarChar", SQL_C_WCHAR, false},
    {SQL_WLONGVARCHAR, "LongWVarChar", SQL_C_WCHAR, false},
    {SQL_DECIMAL, "Decimal", SQL_C_DOUBLE, false},
    {SQL_NUMERIC, "Decimal", SQL_C_DOUBLE, false},
    {SQL_FLOAT, "Single", SQL_C_DOUBLE, false},
    {SQL_REAL, "Double", SQL_C_DOUBLE, false},
    {SQL_DOUBLE, "Double", SQL_C_DOUBLE, false},
    {SQL_BIGINT, "BigInt", SQL_C_DOUBLE, false},
    {SQL_INTEGER, "Int", SQL_C_SLONG, false},
    {SQL_SMALLINT, "SmallInt", SQL_C_SLONG, false},
    {SQL_TINYINT, "TinyInt", SQL_C_SLONG, false},
    {SQL_BIT, "Boolean", SQL_C_BIT, false},
    {SQL_DATE, "Date", SQL_C_TIMESTAMP, false},
    {SQL_TIME, "Date", SQL_C_TIMESTAMP, false},
    {SQL_TIMESTAMP, "Date", SQL_C_TIMESTAMP, false},
    {SQL_TYPE_DATE, "Date", SQL_C_TIMESTAMP, false},
    {SQL_TYPE_TIME, "Date", SQL_C_TIMESTAMP, false},
    {SQL_TYPE_TIMESTAMP, "Date", SQL_C_TIMESTAMP, false},
    {SQL_GUID, "GUID", SQL_C_WCHAR, true},
    {SQL_BINARY, "Binary", SQL_C_BINARY, false},
    {SQL_VARBINARY, "VarBinary", SQL_C_BINARY, false},
    {SQL_LONGVARBINARY, "LongVarBinary", SQL_C_BINARY, false},
};

// Returns a pointer into the static table, so two results can be compared by address, as Layout
// does for GUID.
const TypeRow* TypeOf(SQLSMALLINT sqlType) {
  for (const TypeRow& t : kTypes) {
    if (t.sqlType == sqlType) return &t;
  }
  return nullptr;
}

// How one column is read. A bound column is filled by SQLFetch and uses offset and size; an
// unbound one is read by ReadLong when the row is built, and both stay 0.
struct Column {
  const TypeRow* type;  // null: a type outside the table (read as null)
  bool bound;
  size_t offset;  // of the indicator in the row buffer; the data follows
  SQLLEN size;    // bytes of bound data
  bool defined;   // gets a row property (of two with one name the last)
};

// Replaces a pending engine exception with the driver's message, so that the script sees one
// error. Callers whose message has no column number pass 0.
bool ColumnFailed(JSContext* cx, const char16_t* message, int column, ResultCode code = ErrorFailure) {
  if (JS_IsExceptionPending(cx)) JS_ClearPendingException(cx);
  return JsFail(cx, code, message, "d", column);
}

// units counts 16-bit units, not bytes; callers divide a byte length by two.
bool TextValue(JSContext* cx, const char16_t* text, size_t units, JS::MutableHandleValue value) {
  JSString* str = units ? JS_NewUCStringCopyN(cx, text, units) : JS_GetEmptyString(cx);
  if (!str) return false;
  value.setString(str);
  return true;
}

// Converts the raw bytes of a fixed-size C type, whether they come from the row buffer or from
// SQLGetData. The memcpy calls avoid reading a char buffer through a pointer of another type. The
// caller has dealt with null already.
bool FixedValue(JSContext* cx, const Column& c, const void* data, int column, JS::MutableHandleValue value) {
  switch (c.type->cType) {
    case SQL_C_DOUBLE: {
      double d = 0;
      std::memcpy(&d, data, sizeof d);
      // The engine may keep type tags in the bits of a NaN, so a NaN from the driver must be
      // reduced to the standard pattern before it becomes a value.
      value.setDouble(JS::CanonicalizeNaN(d));
      return true;
    }
    case SQL_C_SLONG: {
      SQLINTEGER i = 0;
      std::memcpy(&i, data, sizeof i);
      value.setInt32(i);
      return true;
    }
    case SQL_C_BIT:
      value.setBoolean(*static_cast<const unsigned char*>(data) != 0);
      return true;
    case SQL_C_TIMESTAMP: {
      SQL_TIMESTAMP_STRUCT ts;
      // ODBC months run from 1 to 12 and those of NewDateObject from 0 to 11, hence the
      // subtraction below: March is 3 here and 2 there.
      std::memcpy(&ts, data, sizeof ts);
      // The stored fields as local time, the fraction dropped.
      JSObject* date = JS::NewDateObject(cx, ts.year, ts.month - 1, ts.day, ts.hour, ts.minute, ts.second);
      if (!date) return ColumnFailed(cx, u"Error allocating date object for column {0}", column, ErrorOutOfMemory);
      value.setObject(*date);
      return true;
    }
  }
  value.setNull();
  return true;
}

// Returns 0 for the text and binary C types, whose size depends on the column and is worked out in
// Layout::Init.
SQLLEN FixedSize(SQLSMALLINT cType) {
  switch (cType) {
    case SQL_C_DOUBLE:
      return sizeof(double);
    case SQL_C_SLONG:
      return sizeof(SQLINTEGER);
    case SQL_C_BIT:
      return 1;
    case SQL_C_TIMESTAMP:
      return sizeof(SQL_TIMESTAMP_STRUCT);
  }
  return 0;
}

// A whole value read with SQLGetData: character and binary data in pieces.
bool ReadLong(JSContext* cx, SQLHSTMT statement, const Column& c, int column, JS::MutableHandleValue value) {
  // The column has no known C type to ask for, so it reads as null without a call to the driver.
  if (!c.type) {
    value.setNull();
    return true;
  }
  SQLUSMALLINT n = static_cast<SQLUSMALLINT>(column);
  SQLLEN indicator = 0;
  if (c.type->cType == SQL_C_WCHAR || c.type->cType == SQL_C_BINARY) {
    bool wide = c.type->cType == SQL_C_WCHAR;
    std::vector<char> piece(kPiece);
    std::string bytes;
    // Successive SQLGetData calls on one column deliver successive parts. SQL_SUCCESS_WITH_INFO
    // signals that more follows, SQL_SUCCESS the last part. A text of 20000 bytes arrives as 8190,
    // 8190 and 3620 bytes.
    for (;;) {
      SQLRETURN r = gOdbc.SQLGetData(statement, n, c.type->cType, piece.data(), kPiece, &indicator);
      if (r == SQL_NO_DATA) break;
      if (!OdbcOk(r)) {
        // The watchdog's SQLCancel makes the waiting call fail as well. The stop is looked for
        // first, so that a time-out is not reported as a fault of this column.
        if (OdbcStopRequested(cx)) return false;
        return ColumnFailed(
            cx, wide ? u"Error streaming wide char data for column {0}" : u"Error streaming data for column {0}",
            column);
      }
      if (indicator == SQL_NULL_DATA) {
        value.setNull();
        return true;
      }
      // SQL_NO_TOTAL is the one negative length that is acceptable here: the driver has more data
      // but doesn't know how much.
      if (indicator < 0 && indicator != SQL_NO_TOTAL)
        return ColumnFailed(cx, u"Error retreiving column {0} data size", column);
      // A full piece leaves room for the terminating NUL of text.
      SQLLEN room = wide ? kPiece - 2 : kPiece;
      // The indicator gives what was left before this call, not what was delivered, so it is
      // capped. With 20000 bytes left the piece holds 8190; with 3620 left it holds 3620.
      SQLLEN got = (indicator == SQL_NO_TOTAL || indicator > room) ? room : indicator;
      bytes.append(piece.data(), static_cast<size_t>(got));
      if (r == SQL_SUCCESS) break;
    }
    if (wide) {
      if (!TextValue(cx, reinterpret_cast<const char16_t*>(bytes.data()), bytes.size() / 2, value))
        return ColumnFailed(cx, u"Error retrieving string from stream for column {0}", column, ErrorOutOfMemory);
      return true;
    }
    JSString* str = bytes.empty() ? JS_GetEmptyString(cx) : JsNewByteString(cx, bytes.data(), bytes.size());
    if (!str) return ColumnFailed(cx, u"Error retrieving string from stream for column {0}", column, ErrorOutOfMemory);
    value.setString(str);
    return true;
  }
  // Room for the largest fixed type, the timestamp struct, aligned for a double. A fixed type
  // larger than 32 bytes would need a larger array.
  alignas(8) char data[32] = {0};
  SQLRETURN r = gOdbc.SQLGetData(statement, n, c.type->cType, data, FixedSize(c.type->cType), &indicator);
  if (!OdbcOk(r)) {
    if (OdbcStopRequested(cx)) return false;
    const char16_t* message = c.type->cType == SQL_C_DOUBLE  ? u"Error streaming numeric data for column {0}"
                              : c.type->cType == SQL_C_SLONG ? u"Error retrieving integer data for column {0}"
                              : c.type->cType == SQL_C_BIT   ? u"Error retrieving bit data for column {0}"
                                                             : u"Error streaming date data for column {0}";
    return ColumnFailed(cx, message, column);
  }
  if (indicator == SQL_NULL_DATA) {
    value.setNull();
    return true;
  }
  return FixedValue(cx, c, data, column, value);
}

// The columns of one result: names, types, which are bound and where.
class Layout {
 public:
  // Init describes and binds the columns; after that the caller alternates SQLFetch, which fills
  // buffer_, with Row, which turns the buffer into an object. A Layout belongs to one result and
  // must live on the stack, because ids_ is a rooted vector.
  explicit Layout(JSContext* cx) : ids_(cx) {}

  // columnsOut: the Columns array (null: not wanted).
  bool Init(JSContext* cx, SQLHDBC connection, SQLHSTMT statement, SQLSMALLINT count,
            JS::MutableHandleObject columnsOut, bool wantColumns) {
    // Set before anything can fail, so that the destructor also unbinds the columns of an Init
    // that stopped half-way.
    statement_ = statement;
    connection_ = connection;
    JS::RootedObject columns(cx);
    JS::RootedObject toString(cx);
    if (wantColumns) {
      columns = JS::NewArrayObject(cx, 0);
      if (!columns || !(toString = DbColumnToStringFunction(cx))) {
        JS_ClearPendingException(cx);
        return JsFail(cx, ErrorOutOfMemory, u"Error allocating columns collection");
      }
    }
    // Once a long column is met, the columns after it stay unbound too. Many drivers allow
    // SQLGetData only for columns behind the last bound one and in ascending order. For (INTEGER,
    // long text, INTEGER) the first is bound and the other two are read with SQLGetData.
    bool longMet = false;
    size_t offset = 0;
    JS::RootedString name(cx);
    JS::RootedId id(cx);
    for (SQLSMALLINT i = 1; i <= count; i++) {
      // Holds a name of 128 units and its NUL, enough for common data sources without a second
      // call.
      std::vector<char16_t> nameBuffer(129);
      SQLSMALLINT nameLength = 0, sqlType = 0, digits = 0, nullable = 0;
      SQLULEN columnSize = 0;
      SQLRETURN r = gOdbc.SQLDescribeColW(statement, static_cast<SQLUSMALLINT>(i), OdbcText(nameBuffer.data()), 129,
                                          &nameLength, &sqlType, &columnSize, &digits, &nullable);
      // SQLDescribeColW reports the full length even when it cuts the name, so the second call can
      // use a buffer of the right size. A name cut short would become the wrong property.
      if (OdbcOk(r) && nameLength > 128) {
        nameBuffer.assign(static_cast<size_t>(nameLength) + 1, 0);
        r = gOdbc.SQLDescribeColW(statement, static_cast<SQLUSMALLINT>(i), OdbcText(nameBuffer.data()),
                                  static_cast<SQLSMALLINT>(nameLength + 1), &nameLength, &sqlType, &columnSize, &digits,
                                  &nullable);
      }
      if (!OdbcOk(r)) return ColumnFailed(cx, u"Error retrieving name for column {0}", i);
      size_t units = std::char_traits<char16_t>::length(nameBuffer.data());
      name = JS_AtomizeUCStringN(cx, nameBuffer.data(), units);
      if (!name) return ColumnFailed(cx, u"Error allocating name buffer for column {0}", i, ErrorOutOfMemory);
      // The concise type of SQLDescribeColW: some drivers answer the
      // descriptor field with the C type of their storage instead.
      const TypeRow* type = TypeOf(sqlType);
      SQLLEN octets = 0;
      if (!OdbcOk(gOdbc.SQLColAttributeW(statement, static_cast<SQLUSMALLINT>(i), SQL_DESC_OCTET_LENGTH, nullptr, 0,
                                         nullptr, &octets)))
        return ColumnFailed(cx, u"Error retrieving length for column {0}", i);
      if (wantColumns) {
        // A column of unknown type is still listed, with a null type name.
        JS::RootedObject column(cx, DbColumnNew(cx, name, type ? type->name : nullptr, toString));
        if (!column) return ColumnFailed(cx, u"Error allocating column object", i, ErrorOutOfMemory);
        if (!JS_DefineElement(cx, columns, static_cast<uint32_t>(i - 1), column, JsPropEnumReadOnlyPermanent))
          return ColumnFailed(cx, u"Error assigning column {0} to collection", i);
      }
      Column c{type, false, 0, 0, true};
      bool variable = type && (type->cType == SQL_C_WCHAR || type->cType == SQL_C_BINARY);
      // A length of 0 or less gives no size to bind with; drivers report such lengths for types
      // without a declared limit. Those columns are read in pieces like the ones over the limit.
      if (!longMet && variable && (octets > kLongLimit || octets <= 0)) longMet = true;
      if (!longMet) {
        // An unknown type is an error only before the first long column, where it would have to be
        // bound. After it the column stays unbound and ReadLong gives null.
        if (!type) {
          return JsFail(cx, ErrorNotImplemented, u"Error unknown sql type encountered {0}", "d",
                        static_cast<int>(sqlType));
        }
        // Sizes are in bytes and include the NUL of text. A GUID takes 38 characters with its
        // braces, so 78 bytes. VARCHAR(50) reports 50 octets and gets (50 + 1) * 2 = 102, one wide
        // unit per octet; WVARCHAR(50) reports 100 and gets 102 as well.
        if (type == TypeOf(SQL_GUID))
          c.size = (38 + 1) * 2;
        else if (type->cType == SQL_C_WCHAR)
          c.size = type->narrow ? (octets + 1) * 2 : octets + 2;
        else if (type->cType == SQL_C_BINARY)
          c.size = octets;
        else
          c.size = FixedSize(type->cType);
        c.bound = true;
        c.offset = offset;
        // A slot is the indicator followed by the data rounded up to 8 bytes, which keeps the next
        // slot aligned. With an 8-byte SQLLEN an INTEGER takes 8 + 8 = 16 and a text of 102 bytes
        // takes 8 + 104 = 112, so a column after these two starts at 128.
        offset += sizeof(SQLLEN) + ((static_cast<size_t>(c.size) + 7) & ~static_cast<size_t>(7));
      }
      if (!JS_StringToId(cx, name, &id) || !ids_.append(id))
        return JsFail(cx, ErrorOutOfMemory, u"Error allocating column object");
      // Unbound columns are added as well: columns_ and ids_ share an index, and index + 1 is the
      // ODBC column number.
      columns_.push_back(c);
    }
    // Of two columns with one name the last gives the property.
    for (size_t i = 0; i < columns_.size(); i++) {
      // For columns id, name, id the first id loses its property and the third supplies it. The
      // Columns array still lists the three.
      for (size_t j = i + 1; j < columns_.size() && columns_[i].defined; j++) {
        if (ids_[i] == ids_[j]) columns_[i].defined = false;
      }
    }
    // The buffer gets its final size before the first SQLBindCol, because the driver keeps the
    // addresses and writes to them on later fetches. This is why binding has a loop of its own,
    // after the offsets are known.
    buffer_.assign(offset / 8 + 1, 0);
    for (size_t i = 0; i < columns_.size(); i++) {
      Column& c = columns_[i];
      if (!c.bound) continue;
      char* base = reinterpret_cast<char*>(buffer_.data()) + c.offset;
      SQLRETURN r = gOdbc.SQLBindCol(statement, static_cast<SQLUSMALLINT>(i + 1), c.type->cType, base + sizeof(SQLLEN),
                                     c.size, reinterpret_cast<SQLLEN*>(base));
      if (!OdbcOk(r)) return ColumnFailed(cx, BindMessage(c.type->cType), static_cast<int>(i + 1));
    }
    if (wantColumns) {
      if (!JS::SetArrayLength(cx, columns, static_cast<uint32_t>(count)))
        return ColumnFailed(cx, u"Error assigning length property to columns collection", 0);
      columnsOut.set(columns);
    }
    return true;
  }

  ~Layout() {
    // The driver must forget the buffer addresses before buffer_ goes away, or the next fetch on
    // this statement would write to freed memory. It follows that the statement must still be
    // allocated when a Layout ends.
    if (statement_) gOdbc.SQLFreeStmt(statement_, SQL_UNBIND);
  }

  // The current row as an object.
  bool Row(JSContext* cx, JS::HandleObject rowProto, JS::MutableHandleObject row) {
    row.set(rowProto ? JS_NewObjectWithGivenProto(cx, nullptr, rowProto) : JS_NewPlainObject(cx));
    if (!row) return ColumnFailed(cx, u"Error allocating row object", 0, ErrorOutOfMemory);
    JS::RootedValue value(cx);
    for (size_t i = 0; i < columns_.size(); i++) {
      int column = static_cast<int>(i + 1);
      // A column hidden by a later one of the same name is read all the same, and a failure in
      // reading it fails the row.
      if (!Value(cx, i, column, &value)) return false;
      if (!columns_[i].defined) continue;
      if (!JS_DefinePropertyById(cx, row, ids_[i], value, JsPropEnumReadOnlyPermanent))
        return ColumnFailed(cx, u"Error defining row property", column);
    }
    return true;
  }

 private:
  static const char16_t* BindMessage(SQLSMALLINT cType) {
    switch (cType) {
      case SQL_C_DOUBLE:
        return u"Error binding column {0} type as double";
      case SQL_C_SLONG:
        return u"Error binding column {0} type as signed int";
      case SQL_C_TIMESTAMP:
        return u"Error binding column {0} type as timestamp";
      case SQL_C_WCHAR:
        return u"Error binding column {0} type as wide string";
      case SQL_C_BIT:
        return u"Error binding column {0} type as bit";
      case SQL_C_BINARY:
        return u"Error binding column {0} type as binary";
    }
    return u"Error binding column {0} type as string";
  }

  // Takes a bound column from the row buffer and leaves an unbound one to ReadLong. It is valid
  // between a successful fetch and the next one, which overwrites the buffer.
  bool Value(JSContext* cx, size_t i, int column, JS::MutableHandleValue value) {
    const Column& c = columns_[i];
    if (!c.bound) return ReadLong(cx, statement_, c, column, value);
    char* base = reinterpret_cast<char*>(buffer_.data()) + c.offset;
    SQLLEN indicator;
    std::memcpy(&indicator, base, sizeof indicator);
    const char* data = base + sizeof(SQLLEN);
    if (indicator == SQL_NULL_DATA) {
      value.setNull();
      return true;
    }
    if (c.type->cType == SQL_C_WCHAR || c.type->cType == SQL_C_BINARY) {
      // The driver ends bound text with a NUL inside the buffer, so two bytes are not available to
      // the value: a column of 102 bytes holds at most 100 bytes of text.
      SQLLEN room = c.type->cType == SQL_C_WCHAR ? c.size - 2 : c.size;
      if (indicator == SQL_NO_TOTAL || indicator > room || indicator < 0) {
        // Longer than the driver said: never past the buffer; the whole
        // value again where the driver reads bound columns.
        if (!ReadsBound()) return ColumnFailed(cx, u"Error retrieving char data for column {0}", column);
        // Starts again from the first byte of the value, so the shortened copy in the row buffer
        // is ignored.
        return ReadLong(cx, statement_, c, column, value);
      }
      if (c.type->cType == SQL_C_WCHAR) {
        if (!TextValue(cx, reinterpret_cast<const char16_t*>(data), static_cast<size_t>(indicator) / 2, value))
          return ColumnFailed(cx, u"Error allocating string data for column {0}", column, ErrorOutOfMemory);
        return true;
      }
      JSString* str = indicator ? JsNewByteString(cx, data, static_cast<size_t>(indicator)) : JS_GetEmptyString(cx);
      if (!str) return ColumnFailed(cx, u"Error allocating string data for column {0}", column, ErrorOutOfMemory);
      value.setString(str);
      return true;
    }
    return FixedValue(cx, c, data, column, value);
  }

  // Tells whether the driver lets SQLGetData read a column that is also bound. The driver is asked
  // once per Layout, and only when a value has outgrown its buffer.
  bool ReadsBound() {
    if (readsBound_ < 0) {
      // Set before the call, so that a driver that can't answer counts as one without the
      // extension and isn't asked again.
      readsBound_ = 0;
      SQLUINTEGER extensions = 0;
      if (OdbcOk(gOdbc.SQLGetInfoW(connection_, SQL_GETDATA_EXTENSIONS, &extensions, sizeof extensions, nullptr)))
        readsBound_ = (extensions & SQL_GD_BOUND) ? 1 : 0;
    }
    return readsBound_ == 1;
  }

  SQLHSTMT statement_ = SQL_NULL_HSTMT;
  SQLHDBC connection_ = SQL_NULL_HDBC;
  std::vector<Column> columns_;
  JS::RootedIdVector ids_;
  // Must not be resized once the columns are bound, since the driver holds addresses into it.
  std::vector<uint64_t> buffer_;  // 8-byte aligned row buffer
  // -1 until the driver has been asked, then 0 or 1.
  int readsBound_ = -1;
};

}  // namespace

// ---- results --------------------------------------------------------------

namespace {

// Each count replaces the one before, so after a batch the connection shows the count of the last
// result without columns. With report false a failure is ignored, the old count stays and cx is
// not used.
bool CountRows(JSContext* cx, OdbcContext* context, SQLHSTMT statement, bool report) {
  SQLLEN rows = 0;
  if (!OdbcOk(gOdbc.SQLRowCount(statement, &rows))) {
    return !report || JsFail(cx, ErrorFailure, u"Error retrieving rows affected");
  }
  // Drivers answer -1 when they don't know the number of rows; it is stored as 0 and not as a huge
  // unsigned number.
  context->rowsAffected = static_cast<uint32_t>(rows > 0 ? rows : 0);
  return true;
}

// On to the next result: false with *more false at the end; an error reports
// the diagnostics.
bool NextResult(JSContext* cx, SQLHSTMT statement, bool* more) {
  // SQLMoreResults also discards the unread rows of the current result, so callers may come here
  // before the last row was fetched.
  SQLRETURN r = gOdbc.SQLMoreResults(statement);
  *more = OdbcOk(r);
  if (r == SQL_NO_DATA || *more) return true;
  return OdbcReportDiagnostics(cx, statement);
}

bool ColumnCount(JSContext* cx, SQLHSTMT statement, SQLSMALLINT* count, const char16_t* message) {
  *count = 0;
  if (OdbcOk(gOdbc.SQLNumResultCols(statement, count))) return true;
  // As with reading values, a stop is passed on before the generic message can hide it.
  if (OdbcStopRequested(cx)) return false;
  return JsFail(cx, ErrorFailure, message);
}

SQLRETURN Fetch(SQLHSTMT statement) { return gOdbc.SQLFetch(statement); }

bool FetchFailed(JSContext* cx, SQLHSTMT statement) { return OdbcReportDiagnostics(cx, statement); }

}  // namespace

// With report false the walk is best effort: an error ends it and still returns true. cx may then
// be null, as EndStatement passes it, so nothing on that path may use cx.
bool OdbcSkipResults(JSContext* cx, OdbcContext* context, SQLHSTMT statement, bool report) {
  for (;;) {
    SQLRETURN r = gOdbc.SQLMoreResults(statement);
    if (r == SQL_NO_DATA) return true;
    if (!OdbcOk(r)) return !report || OdbcReportDiagnostics(cx, statement);
    SQLSMALLINT count = 0;
    if (!OdbcOk(gOdbc.SQLNumResultCols(statement, &count))) {
      return !report || JsFail(cx, ErrorFailure, u"Error database connection is closed");
    }
    // Called with report false even when this walk reports errors: a missing row count isn't worth
    // failing for while results are being passed over.
    if (count == 0) CountRows(cx, context, statement, false);
  }
}

// Walks a batch result by result. A result without columns updates the affected rows; one with
// columns becomes a rowset, filled completely before the next result is opened. For an insert
// followed by two selects, the script gets the first select's rowset, and its NextRecordset is the
// second.
bool OdbcBuildRowsets(JSContext* cx, const OdbcTarget& target, SQLHSTMT statement, JS::MutableHandleValue result) {
  JS::RootedObject first(cx), previous(cx), set(cx), columns(cx), row(cx);
  for (;;) {
    SQLSMALLINT count = 0;
    if (!ColumnCount(cx, statement, &count, u"Error retrieving result set column count")) return false;
    if (count == 0) {
      if (!CountRows(cx, target.context, statement, true)) return false;
    } else {
      set = DbRecordsetNew(cx, target.rowsetProto, target.parent);
      if (!set) return ColumnFailed(cx, u"Error allocating rowset object", 0, ErrorOutOfMemory);
      // The link can be set only now, once the following rowset exists. previous skips over
      // results without columns, so the chain has no gaps.
      if (previous) {
        JS::RootedValue v(cx, JS::ObjectValue(*set));
        if (!JS_DefineProperty(cx, previous, "NextRecordset", v, JsPropReadOnlyPermanent))
          return ColumnFailed(cx, u"Error assigning NextRecordset property", 0);
      }
      // Made anew for each result and destroyed at the end of this block, which unbinds the
      // columns before SQLMoreResults moves to a result with other columns.
      Layout layout(cx);
      if (!layout.Init(cx, target.context->connection, statement, count, &columns, true)) return false;
      JS::RootedValue v(cx, JS::ObjectValue(*columns));
      if (!JS_DefineProperty(cx, set, "Columns", v, JsPropReadOnlyPermanent))
        return ColumnFailed(cx, u"Error adding column object to collection", 0, ErrorUnexpected);
      uint32_t rows = 0;
      for (;;) {
        SQLRETURN r = Fetch(statement);
        if (r == SQL_NO_DATA) break;
        if (!OdbcOk(r)) return FetchFailed(cx, statement);
        if (!layout.Row(cx, target.rowProto, &row)) return false;
        if (!JS_DefineElement(cx, set, rows, row, JsPropEnumReadOnlyPermanent))
          return ColumnFailed(cx, u"Error assigning row to rowset", 0);
        rows++;
      }
      // The totals are known only after the last fetch. Both properties are permanent and
      // read-only, so they are defined once here and not updated per row.
      if (!JS_DefineProperty(cx, set, "RecordCount", static_cast<int32_t>(rows), JsPropReadOnlyPermanent))
        return ColumnFailed(cx, u"Error assigning record count to rowset", 0);
      if (!JS_DefineProperty(cx, set, "length", static_cast<int32_t>(rows), JsPropReadOnlyPermanent))
        return ColumnFailed(cx, u"Error assigning length to rowset", 0);
      if (!first) first = set;
      previous = set;
    }
    bool more = false;
    if (!NextResult(cx, statement, &more)) return false;
    if (!more) break;
  }
  result.set(first ? JS::ObjectValue(*first) : JS::NullValue());
  return true;
}

namespace {

// Passes over results without columns: *found false when none has columns.
bool FirstResultWithColumns(JSContext* cx, OdbcContext* context, SQLHSTMT statement, const char16_t* countMessage,
                            bool* found) {
  *found = false;
  // Stops in front of the first row of the result it finds; the caller does the fetch. Running out
  // of results is a success with *found left false.
  for (;;) {
    SQLSMALLINT count = 0;
    if (!ColumnCount(cx, statement, &count, countMessage)) return false;
    if (count > 0) {
      *found = true;
      return true;
    }
    if (!CountRows(cx, context, statement, true)) return false;
    bool more = false;
    if (!NextResult(cx, statement, &more)) return false;
    if (!more) return true;
  }
}

}  // namespace

bool OdbcFetchScalar(JSContext* cx, const OdbcTarget& target, SQLHSTMT statement, JS::MutableHandleValue result) {
  result.setNull();
  bool found = false;
  if (!FirstResultWithColumns(cx, target.context, statement, u"Error retrieving column count", &found)) return false;
  // The search has already gone through the last result, so nothing is left to pass over.
  if (!found) return true;
  SQLRETURN r = Fetch(statement);
  if (r != SQL_NO_DATA) {
    if (!OdbcOk(r)) return FetchFailed(cx, statement);
    SQLSMALLINT sqlType = 0, digits = 0, nullable = 0, nameLength = 0;
    SQLULEN size = 0;
    // Only the type is wanted. A longer name is cut to fit, which gives SQL_SUCCESS_WITH_INFO and
    // passes OdbcOk.
    char16_t name[2];
    if (!OdbcOk(
            gOdbc.SQLDescribeColW(statement, 1, OdbcText(name), 2, &nameLength, &sqlType, &size, &digits, &nullable)))
      return JsFail(cx, ErrorFailure, u"Error calcuating type of column 1");
    // Described as unbound: no Layout is involved, and the value is read with SQLGetData whatever
    // its length. Without a known type the result stays null.
    Column c{TypeOf(sqlType), false, 0, 0, true};
    if (c.type && !ReadLong(cx, statement, c, 1, result)) return false;
  }
  // Errors of later statements in the batch surface while their results are walked, so a scalar
  // call can fail although its value was read.
  return OdbcSkipResults(cx, target.context, statement, true);
}

// ---- the ODBC DbStream ----------------------------------------------------

namespace {

// The stream a DbStream reads: column 1 of the current row. The statement
// stays the owner's (a command's) or the stream's (a connection method's);
// on Close the remaining results are passed over and the statement reset
// or freed. The connection closing first ends the stream through its list
// of dependents.
struct ResultStream : Stream {
  // Reads from the statement and so must be closed before it. Null once the stream has ended, and
  // the read functions then fail.
  Stream* column;
  SQLHSTMT statement;
  OdbcContext* context;
  // True for a connection method, whose statement is freed with the stream. False for a command,
  // which keeps its prepared statement for the next call.
  bool ownsStatement;
  // On the connection's list only when the stream owns its statement; data points back to the
  // stream.
  DbDependent link;
  DbStreamPrivate* holder;  // the DbStream's block, told when the connection ends the stream
};

// Ends the column stream first, then the statement beneath it. Both fields are cleared, so a
// second call does nothing. passOver walks the remaining results so that the connection gets their
// row counts.
void EndStatement(ResultStream* s, bool passOver) {
  if (s->column) {
    StreamClose(s->column, 0);
    s->column = nullptr;
  }
  if (!s->statement) return;
  if (passOver && s->context) OdbcSkipResults(nullptr, s->context, s->statement, false);
  if (s->ownsStatement) {
    gOdbc.SQLFreeHandle(SQL_HANDLE_STMT, s->statement);
  } else {
    // A command's statement stays allocated and prepared. The parameter bindings are dropped
    // because they point into a scratch that doesn't outlive the execution, and the cursor is
    // closed so that the statement can be executed again.
    gOdbc.SQLFreeStmt(s->statement, SQL_RESET_PARAMS);
    gOdbc.SQLFreeStmt(s->statement, SQL_CLOSE);
  }
  s->statement = SQL_NULL_HSTMT;
}

// The connection closes: the stream ends now and its DbStream reads as
// closed. The stream unlinks and frees itself, so the list it is on must
// have been walked past it.
void ResultStreamRelease(DbDependent* link, bool) {
  auto* s = static_cast<ResultStream*>(link->data);
  // The remaining results are not walked here: the connection is going away, and its row count
  // with it.
  EndStatement(s, false);
  DbDependentUnlink(&s->link);
  // The DbStream object may live on in the script, so its pointer is cleared before the memory
  // behind it is freed.
  if (s->holder) s->holder->stream = nullptr;
  MemoryFree(s->heap, 0, s);
}

ResultCode RsRead(Stream* base, void* buffer, uint32_t length, uint32_t* read) {
  auto* s = static_cast<ResultStream*>(base);
  *read = 0;
  if (!s->column) return ErrorFailure;
  return StreamRead(s->column, buffer, length, read);
}

ResultCode RsGetSize(Stream* base, uint64_t* size) {
  auto* s = static_cast<ResultStream*>(base);
  if (!s->column) return ErrorFailure;
  return StreamGetSize(s->column, size);
}

ResultCode RsGetPosition(Stream* base, uint64_t* position) {
  auto* s = static_cast<ResultStream*>(base);
  if (!s->column) return ErrorFailure;
  return StreamGetPosition(s->column, position);
}

ResultCode RsClose(Stream* base, uint32_t) {
  auto* s = static_cast<ResultStream*>(base);
  // An ordinary close passes over the remaining results first. Errors in them are dropped, as
  // there is no script context to report to.
  EndStatement(s, true);
  // Also reached for a command's stream, whose link was never put on a list; its list fields are
  // then still zero from the allocation.
  DbDependentUnlink(&s->link);
  MemoryFree(s->heap, 0, s);
  return ResultOk;
}

// The entries are positional and must follow the member order of StreamOps. A null entry is an
// operation this stream doesn't offer.
const StreamOps kResultStreamOps = {
    RsRead,         nullptr,       nullptr,       RsGetSize, RsGetPosition, nullptr, StreamSlotFlushZero,
    StreamSlotZero, StreamSlotOne, StreamSlotOne, RsClose,
};

}  // namespace

// The caller keeps the statement on every return that leaves *kept false: no result with columns,
// no row, a null value, or an early failure. In the first three the script gets null.
bool OdbcStreamCreate(JSContext* cx, const OdbcTarget& target, SQLHSTMT statement, JS::MutableHandleValue result,
                      bool* kept) {
  *kept = false;
  result.setNull();
  bool found = false;
  if (!FirstResultWithColumns(cx, target.context, statement, u"Error database connection is closed", &found))
    return false;
  if (!found) return true;
  SQLRETURN r = Fetch(statement);
  if (r == SQL_NO_DATA) return OdbcSkipResults(cx, target.context, statement, true);
  if (!OdbcOk(r)) {
    if (OdbcStopRequested(cx)) return false;
    return JsFail(cx, ErrorFailure, u"Error fetching row");
  }
  Stream* column = nullptr;
  ResultCode rc = OdbcColumnStreamOpen(ProcessHeap(), statement, false, &column);
  // A null in the column gives the script null rather than an empty stream, so the two can be told
  // apart.
  if (rc == ErrorNullData) return OdbcSkipResults(cx, target.context, statement, true);
  if (Failed(rc)) {
    if (OdbcStopRequested(cx)) return false;
    return JsFail(cx, rc, u"Error creating odbc stream");
  }
  // The zeroed memory matters: holder stays null until the DbStream exists, and
  // ResultStreamRelease tests it in case the connection closes first.
  auto* s = static_cast<ResultStream*>(MemoryAlloc(ProcessHeap(), HeapZeroMemory, sizeof(ResultStream)));
  if (!s) {
    // *kept is still false, so the statement goes back to the caller and only the column stream is
    // closed here.
    StreamClose(column, 0);
    return JsFail(cx, ErrorOutOfMemory, u"Error allocating OdbcStream Object");
  }
  s->ops = &kResultStreamOps;
  s->heap = ProcessHeap();
  s->column = column;
  s->statement = statement;
  s->context = target.context;
  // No command means that a connection method made the statement for this call, so the stream has
  // to free it.
  s->ownsStatement = target.command == nullptr;
  s->link.data = s;
  s->link.release = ResultStreamRelease;
  // A command's stream ends with its command, which is the dependent.
  if (!target.command) DbDependentLink(target.context, &s->link);
  // From here the stream holds the statement, also when the object fails.
  *kept = true;
  JSObject* obj = DbStreamNew(cx, s, target.parent, target.command);
  if (!obj) {
    JS_ClearPendingException(cx);
    return JsFail(cx, ErrorOutOfMemory, u"Error allocating Odbc Stream Object");
  }
  s->holder = static_cast<DbStreamPrivate*>(JsGetPrivate(obj, &DbStreamClass));
  result.setObject(*obj);
  return true;
}

// ---- row callbacks ----------------------------------------------------------

bool OdbcCallbackRows(JSContext* cx, const OdbcTarget& target, SQLHSTMT statement, JS::HandleValue function) {
  // The callback is called with the global object as its this value.
  JS::RootedObject global(cx, JS::CurrentGlobalOrNull(cx));
  JS::RootedObject row(cx), unused(cx);
  JS::RootedValue rval(cx);
  JS::RootedValueArray<3> argv(cx);
  OdbcContext* context = target.context;
  // Counts results without columns too: for an insert followed by a select, the callback receives
  // 1 as the index for the rows of the select.
  for (int32_t resultIndex = 0;; resultIndex++) {
    SQLSMALLINT count = 0;
    if (!ColumnCount(cx, statement, &count, u"Error retrieving result set column count")) return false;
    if (count == 0) {
      if (!CountRows(cx, context, statement, true)) return false;
    } else {
      Layout layout(cx);
      if (!layout.Init(cx, context->connection, statement, count, &unused, false)) return false;
      // Starts again at 0 for each result. Rows are fetched one at a time between calls, so the
      // statement stays in use while the callback runs.
      for (int32_t rowIndex = 0;; rowIndex++) {
        SQLRETURN r = Fetch(statement);
        if (r == SQL_NO_DATA) break;
        if (!OdbcOk(r)) return FetchFailed(cx, statement);
        if (!layout.Row(cx, target.rowProto, &row)) return false;
        argv[0].setObject(*row);
        argv[1].setInt32(rowIndex);
        argv[2].setInt32(resultIndex);
        // A stop inside the callback (no exception) passes through.
        if (!JS_CallFunctionValue(cx, global, function, argv, &rval)) return false;
        // The callback closed the connection or reset its command: the
        // statement is no longer there to read.
        if (context->closePending || !DbContextIsOpen(context)) return true;
        // Leaves without touching the remaining results and without an error, because the script
        // itself asked for the end.
        if (target.command && target.command->resetPending) return true;
        // A callback without a return value goes on. A returned false, 0, null or empty string
        // ends the current result only; the rows of the next result are still delivered.
        if (!rval.isUndefined() && !JS::ToBoolean(rval)) break;
      }
    }
    bool more = false;
    if (!NextResult(cx, statement, &more)) return false;
    if (!more) return true;
  }
}
