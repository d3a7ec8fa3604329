// SQLite statements: compiling a statement list, binding script values,
// converting column values and building the result shapes (result sets,
// scalars, DbStreams, row callbacks).
#include <jsfriendapi.h>
#include <js/Array.h>
#include <js/CallAndConstruct.h>
#include <js/Conversions.h>
#include <js/Date.h>
#include <js/Interrupt.h>
#include <js/Object.h>
#include <js/String.h>
#include <js/Wrapper.h>
#include <mozilla/FloatingPoint.h>

#include <strings.h>
#include <time.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "base/dates.h"
#include "base/heap.h"
#include "base/streams/memorystream.h"
#include "base/strings.h"
#include "library/jsdbrows.h"
#include "library/jssqlite.h"

namespace {

// Covers the same six characters whatever the locale. SqlitePrepare skips them between statements;
// any other character goes to SQLite's parser.
bool IsSqlBlank(char16_t c) {
  return c == u'\t' || c == u'\n' || c == u'\v' || c == u'\f' || c == u'\r' || c == u' ';
}

// A null a matches nothing, which lets callers pass a missing declared type straight in. b must
// not be null.
bool EqualsNoCase(const char* a, const char* b) { return a && strcasecmp(a, b) == 0; }

// The type name of a declared column type (compared whole, any case).
const char* TypeOfDeclared(const char* declared) {
  // SQLite has no declared type for a column that is an expression, such as count(*); such a
  // column is reported as text.
  if (!declared) return "WVarChar";
  static const struct {
    const char* declared;
    const char* type;
  } kTypes[] = {
      {"int", "Int"},          {"integer", "Int"},      {"double", "Double"},    {"float", "Double"},
      {"single", "Double"},    {"real", "Double"},      {"decimal", "Double"},   {"numeric", "Double"},
      {"nvarchar", "WVarChar"}, {"varchar", "WVarChar"}, {"text", "WVarChar"},   {"ntext", "WVarChar"},
      {"blob", "VarBinary"},   {"image", "VarBinary"},  {"binary", "VarBinary"}, {"varbinary", "VarBinary"},
      {"money", "Currency"},   {"currency", "Currency"}, {"bit", "Boolean"},     {"boolean", "Boolean"},
      {"guid", "GUID"},        {"uniqueidentifier", "GUID"}, {"date", "Date"},  {"datetime", "Date"},
  };
  // Since the whole name must match, "VARCHAR" finds its entry, while "decimal(10,2)" finds none
  // and ends as "WVarChar".
  for (const auto& t : kTypes) {
    if (EqualsNoCase(declared, t.declared)) return t.type;
  }
  return "WVarChar";
}

// How a column's values convert, from its declared type.
enum class ValueKind { Plain, DateTime, Money };

// Only the exact declarations "datetime" and "money" change how values convert. This is separate
// from the name TypeOfDeclared gives: a "date" column is named Date, yet its values convert as
// Plain.
ValueKind KindOfColumn(sqlite3_stmt* statement, int column) {
  const char* declared = sqlite3_column_decltype(statement, column);
  if (EqualsNoCase(declared, "datetime")) return ValueKind::DateTime;
  if (EqualsNoCase(declared, "money")) return ValueKind::Money;
  return ValueKind::Plain;
}

// Drops what the engine has pending first, so the failure is reported through JsFail with the
// given code. Returns JsFail's result, so callers can return it directly.
bool RowError(JSContext* cx, ResultCode code) {
  if (JS_IsExceptionPending(cx)) JS_ClearPendingException(cx);
  return JsFail(cx, code, u"Error constructing row object");
}

// Reads the column through its value: one call into the statement (which
// takes the connection's lock) in place of one for each part of the value.
// Only this thread uses the connection while it steps.
bool ConvertValue(JSContext* cx, sqlite3_stmt* statement, int column, ValueKind kind, JS::MutableHandleValue value) {
  sqlite3_value* cell = sqlite3_column_value(statement, column);
  // The type is read before the text calls below, because SQLite leaves it undefined once a value
  // has been converted.
  switch (sqlite3_value_type(cell)) {
    case SQLITE_INTEGER: {
      sqlite3_int64 n = sqlite3_value_int64(cell);
      // The stored type picks the case and kind only adjusts it: an integer in a datetime column
      // is a time, in a money column always a double, and elsewhere an int32 when it fits.
      if (kind == ValueKind::DateTime) {
        if (Failed(DbTimeToUtcDate(cx, n, value))) return RowError(cx, ErrorFailure);
      } else if (kind == ValueKind::Money) {
        value.setDouble(static_cast<double>(n));
      } else if (n >= INT32_MIN && n <= INT32_MAX) {
        value.setInt32(static_cast<int32_t>(n));
      } else {
        // 2147483648 is the first positive value to land here. A double holds integers exactly up
        // to 2^53, so larger ones may be rounded.
        value.setDouble(static_cast<double>(n));
      }
      return true;
    }
    case SQLITE_FLOAT: {
      double d = sqlite3_value_double(cell);
      if (kind == ValueKind::DateTime) {
        // Drops the fraction toward zero, so 12.9 gives 12 and -12.9 gives -12. The finite test
        // comes before the cast because an infinity has no int64 value.
        double whole = std::trunc(d);
        if (!std::isfinite(whole) || Failed(DbTimeToUtcDate(cx, static_cast<int64_t>(whole), value)))
          return RowError(cx, ErrorFailure);
      } else {
        // The engine keeps type tags in NaN bit patterns, so a NaN with arbitrary bits must be
        // made canonical before it becomes a script value.
        value.setDouble(JS::CanonicalizeNaN(d));
      }
      return true;
    }
    case SQLITE_TEXT: {
      if (kind == ValueKind::DateTime) {
        const void* text = sqlite3_value_text16(cell);
        // Asked for after sqlite3_value_text16, so that it counts the bytes of the UTF-16 form.
        // Half of it is the length in characters that DateTimeParse gets.
        int bytes = sqlite3_value_bytes16(cell);
        int64_t seconds = 0;
        ResultCode rc = DateTimeParse(static_cast<const char16_t*>(text ? text : u""), &seconds,
                                      text ? bytes / 2 : 0);
        // Text that doesn't parse as a date gives undefined and the row goes on. A number that
        // fails to convert in the branches above fails the whole row instead.
        if (Failed(rc)) {
          value.setUndefined();
          return true;
        }
        // Parsed text goes through DbTimeToDateObject, while numeric times go through
        // DbTimeToUtcDate; the two paths are not interchangeable.
        if (Failed(DbTimeToDateObject(cx, seconds, value))) return RowError(cx, ErrorFailure);
        return true;
      }
      // ASCII text becomes a string without a UTF-16 pass.
      const unsigned char* utf8 = sqlite3_value_text(cell);
      // The length comes from SQLite rather than from a terminator, so text with an embedded NUL
      // keeps its full length.
      int bytes = sqlite3_value_bytes(cell);
      bool ascii = true;
      // Stops at the first byte of 0x80 or above. Empty text leaves ascii true and takes the
      // shared empty string below.
      for (int i = 0; i < bytes && ascii; i++) ascii = utf8[i] < 0x80;
      JSString* str;
      if (ascii) {
        str = bytes ? JS_NewStringCopyN(cx, reinterpret_cast<const char*>(utf8), bytes) : JS_GetEmptyString(cx);
      } else {
        // This call may convert the value in place and so end the life of utf8, which must not be
        // used after it. For "é", two UTF-8 bytes become one UTF-16 unit: bytes16 is 2 and units
        // is 1.
        const void* text = sqlite3_value_text16(cell);
        int units = sqlite3_value_bytes16(cell) / 2;
        str = text ? JS_NewUCStringCopyN(cx, static_cast<const char16_t*>(text), units) : JS_GetEmptyString(cx);
      }
      if (!str) return RowError(cx, ErrorOutOfMemory);
      value.setString(str);
      return true;
    }
    case SQLITE_BLOB: {
      const void* bytes = sqlite3_value_blob(cell);
      int length = sqlite3_value_bytes(cell);
      // SQLite returns a null pointer for a blob of length zero, so the length is tested and the
      // pointer isn't used in that case.
      JSString* str = length > 0 ? JsNewByteString(cx, bytes, static_cast<size_t>(length)) : JS_GetEmptyString(cx);
      if (!str) return RowError(cx, ErrorOutOfMemory);
      value.setString(str);
      return true;
    }
    default:
      // SQL NULL arrives here, the one storage class without a case of its own.
      value.setNull();
      return true;
  }
}

// A column's name as an atom; ASCII names skip the UTF-16 copy SQLite
// would make.
JSString* ColumnName(JSContext* cx, sqlite3_stmt* statement, int column) {
  const char* utf8 = sqlite3_column_name(statement, column);
  // An empty name makes RowShape leave the column out of the rows, so a missing name doesn't stop
  // the query.
  if (!utf8) return JS_GetEmptyString(cx);
  size_t length = std::strlen(utf8);
  bool ascii = true;
  for (size_t i = 0; i < length && ascii; i++) ascii = static_cast<unsigned char>(utf8[i]) < 0x80;
  if (ascii) return JS_AtomizeStringN(cx, utf8, length);
  // Asking for the UTF-16 name may invalidate utf8, so nothing below this line reads it.
  const void* name16 = sqlite3_column_name16(statement, column);
  const char16_t* text = static_cast<const char16_t*>(name16 ? name16 : u"");
  return JS_AtomizeUCStringN(cx, text, StringLengthW(text));
}

// The columns of one statement as rows need them: the property key of each
// column and whether it is defined (a nameless column is not; of two columns
// with one name the last wins).
class RowShape {
 public:
  explicit RowShape(JSContext* cx) : ids_(cx) {}

  // columns: when given, gets each column's name and type name, for the
  // result set's Columns, and the key of each column rows have.
  bool Init(JSContext* cx, sqlite3_stmt* statement, DbRowsBuilder* columns) {
    // Appends to ids_, kinds_ and defined_ without clearing them, so a shape takes one Init, for
    // one statement. The statement should already have been stepped, so that its columns are those
    // of the current schema.
    int count = sqlite3_column_count(statement);
    // The names are kept, rooted, for the second pass: AddColumn needs the final defined_ flags,
    // and those are known only after every name has been read.
    JS::RootedVector<JSString*> names(cx);
    JS::RootedString name(cx), type(cx);
    JS::RootedId id(cx);
    for (int i = 0; i < count; i++) {
      name = ColumnName(cx, statement, i);
      if (!name || !names.append(name)) return JsFail(cx, ErrorOutOfMemory, u"Error constructing columns object");
      if (!JS_StringToId(cx, name, &id) || !ids_.append(id)) return JsFail(cx, ErrorOutOfMemory, u"Error constructing columns object");
      // Worked out once here, so that rows don't look up and compare the declared type for each
      // value.
      kinds_.push_back(KindOfColumn(statement, i));
      defined_.push_back(JS_GetStringLength(name) > 0);
    }
    // With columns a, b, a, the first a matches the third and is turned off, which leaves false,
    // true, true. Keys are compared as ids, so "a" and "A" are different columns and both stay.
    for (int i = 0; i < count; i++) {
      for (int j = i + 1; j < count && defined_[i]; j++) {
        if (ids_[i] == ids_[j]) defined_[i] = false;
      }
    }
    // SqliteRunCallback passes null: it makes row objects directly and needs no Columns.
    if (!columns) return true;
    for (int i = 0; i < count; i++) {
      name = names[i];
      id = ids_[i];
      type = JS_AtomizeString(cx, TypeOfDeclared(sqlite3_column_decltype(statement, i)));
      // Columns that rows leave out are passed too, with their flag, so that the builder knows of
      // every column while Values adds only the defined ones.
      if (!type || !columns->AddColumn(name, type, defined_[i], id)) {
        JS_ClearPendingException(cx);
        return JsFail(cx, ErrorOutOfMemory, u"Error out of memory constructing columns object");
      }
    }
    return true;
  }

  // The values of the statement's current row, for a result set.
  bool Values(JSContext* cx, sqlite3_stmt* statement, DbRowsBuilder* rows) {
    // Adds one value for each defined column, in column order, matching the flags Init gave to
    // AddColumn, and then closes the row. A failure leaves the row half added, so the caller must
    // give up the builder.
    JS::RootedValue value(cx);
    for (size_t i = 0; i < defined_.size(); i++) {
      if (!defined_[i]) continue;
      if (!ConvertValue(cx, statement, static_cast<int>(i), kinds_[i], &value)) return false;
      if (!rows->AddValue(value)) return RowError(cx, ErrorOutOfMemory);
    }
    rows->EndRow();
    return true;
  }

  // One row object of the statement's current row.
  bool Row(JSContext* cx, sqlite3_stmt* statement, JS::HandleObject rowProto, JS::MutableHandleObject row) {
    row.set(JS_NewPlainObject(cx));
    if (!row) return RowError(cx, ErrorOutOfMemory);
    // Without a rowProto the object keeps the ordinary Object prototype.
    if (rowProto && !JS_SetPrototype(cx, row, rowProto)) return RowError(cx, ErrorUnexpected);
    JS::RootedValue value(cx);
    for (size_t i = 0; i < defined_.size(); i++) {
      if (!defined_[i]) continue;
      if (!ConvertValue(cx, statement, static_cast<int>(i), kinds_[i], &value)) return false;
      // Defines the property instead of assigning it, so a setter or a read-only property of the
      // same name on rowProto can't interfere. The attributes make it read-only and permanent.
      if (!JS_DefinePropertyById(cx, row, ids_[i], value, JsPropEnumReadOnlyPermanent))
        return RowError(cx, ErrorUnexpected);
    }
    return true;
  }

 private:
  // ids_, kinds_ and defined_ run in parallel, indexed by the statement's column number. The ids
  // are rooted because the shape lives across calls that can collect garbage.
  JS::RootedIdVector ids_;
  std::vector<ValueKind> kinds_;
  std::vector<bool> defined_;
};

// Blob bytes of a string: the low byte of each character.
bool StringBytes(JSContext* cx, JSString* str, std::string* out) {
  // A string built by concatenation may not be stored in one piece; this flattens it, which can
  // fail for lack of memory.
  JSLinearString* linear = JS_EnsureLinearString(cx, str);
  if (!linear) return false;
  size_t length = JS::GetLinearStringLength(linear);
  out->resize(length);
  // The character pointers point into the engine's own storage, so nothing that can collect may
  // run while they are in use. The output is therefore sized beforehand.
  JS::AutoCheckCannotGC nogc;
  if (JS::LinearStringHasLatin1Chars(linear)) {
    const JS::Latin1Char* chars = JS::GetLatin1LinearStringChars(nogc, linear);
    if (length) std::memcpy(out->data(), chars, length);
  } else {
    const char16_t* chars = JS::GetTwoByteLinearStringChars(nogc, linear);
    // The high byte is dropped: U+0141 is stored as 0x41, the same byte as "A".
    for (size_t i = 0; i < length; i++) (*out)[i] = static_cast<char>(chars[i] & 0xff);
  }
  return true;
}

// The index and the statement's SQL fill {0} and {1} of the message. The result is JsFail's, which
// is why callers can write "rc == SQLITE_OK || BindFailed(...)".
bool BindFailed(JSContext* cx, sqlite3_stmt* statement, int index, const char16_t* message) {
  const char* sql = sqlite3_sql(statement);
  return JsFail(cx, ErrorFailure, message, "d;s", index, sql ? sql : "");
}

bool BindBlob(JSContext* cx, sqlite3_stmt* statement, int index, const std::string& bytes, const char16_t* message) {
  // An empty string is bound as a blob of length zero, which SQL tells apart from NULL. For the
  // rest SQLITE_TRANSIENT makes SQLite copy the bytes, since the caller's buffer is gone before
  // the statement runs.
  int rc = bytes.empty() ? sqlite3_bind_zeroblob(statement, index, 0)
                         : sqlite3_bind_blob64(statement, index, bytes.data(), bytes.size(), SQLITE_TRANSIENT);
  return rc == SQLITE_OK || BindFailed(cx, statement, index, message);
}

// Text is always handed over as a copy: the engine's characters may be
// Latin-1, and may move when an SQL function collects during a step.
bool BindText(JSContext* cx, sqlite3_stmt* statement, int index, JSString* str, const char16_t* message) {
  std::u16string text;
  if (!JsStringToU16(cx, str, &text)) return false;
  // The length is in bytes, two for each UTF-16 unit, so "abc" passes 6. It is explicit, so an
  // embedded NUL doesn't cut the text short.
  int rc = sqlite3_bind_text64(statement, index, reinterpret_cast<const char*>(text.data()), text.size() * 2,
                               SQLITE_TRANSIENT, SQLITE_UTF16);
  return rc == SQLITE_OK || BindFailed(cx, statement, index, message);
}

// Decides whether a string parameter is bound as bytes or as text. Without a type name it is text.
bool IsBinaryType(const std::u16string* typeName) {
  if (!typeName) return false;
  for (const char16_t* t : {u"Binary", u"VarBinary", u"LongVarBinary"}) {
    if (StringCompareW(typeName->c_str(), static_cast<ptrdiff_t>(typeName->size()), t, -1, StringCompareNoCase) == 0)
      return true;
  }
  return false;
}

bool ClassNamed(JSObject* obj, const char* name) {
  // Looks through a cross-compartment wrapper to the real object. When access is denied the unwrap
  // gives null and the answer is false.
  JSObject* target = js::CheckedUnwrapStatic(obj);
  return target && std::strcmp(JS::GetClass(target)->name, name) == 0;
}

bool BindDate(JSContext* cx, sqlite3_stmt* statement, int index, JS::HandleObject date) {
  double ms = 0;
  if (!js::DateGetMsecSinceEpoch(cx, date, &ms)) return false;
  // An invalid Date has NaN as its time and is stored as NULL.
  if (!std::isfinite(ms)) {
    return sqlite3_bind_null(statement, index) == SQLITE_OK ||
           BindFailed(cx, statement, index, u"Error binding date parameter {0} on statement \"{1}\"");
  }
  // The local-time fields, as the script's own Date methods show them.
  time_t seconds = static_cast<time_t>(std::floor(ms / 1000.0));
  struct tm fields {};
  localtime_r(&seconds, &fields);
  char text[200];
  // tm_year counts from 1900 and tm_mon from 0, so 124 and 2 print as 2024-03. The zero padding
  // makes dates with four-digit years sort correctly as text.
  snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d", fields.tm_year + 1900, fields.tm_mon + 1,
           fields.tm_mday, fields.tm_hour, fields.tm_min, fields.tm_sec);
  return sqlite3_bind_text(statement, index, text, -1, SQLITE_TRANSIENT) == SQLITE_OK ||
         BindFailed(cx, statement, index, u"Error binding date parameter {0} on statement \"{1}\"");
}

}  // namespace

// ---- errors ---------------------------------------------------------------

bool SqliteReportError(JSContext* cx, SqliteContext* context) {
  // Set before the reason for the failure is looked at, so it holds on every way out, a requested
  // stop included.
  context->changed = true;
  // A stop is not reported as an SQL error: the function returns false without calling JsFail.
  if (SqliteStopRequested(cx, context)) return false;
  sqlite3* db = static_cast<sqlite3*>(context->handle);
  // The message belongs to the connection and describes its latest failed call, so this function
  // has to run before another SQLite call replaces it.
  const void* message = db ? sqlite3_errmsg16(db) : nullptr;
  if (!message) return JsFail(cx, ErrorFailure, u"Error executing sql");
  return JsFail(cx, ErrorFailure, u"Error executing sql: {0}", "S", static_cast<const char16_t*>(message));
}

// ---- compiling ------------------------------------------------------------

bool SqlitePrepare(JSContext* cx, SqliteContext* context, const char16_t* text, size_t units, bool persistent,
                   sqlite3_stmt** statement, const char16_t** tail) {
  *statement = nullptr;
  // The text is bounded by units, not by a terminator.
  const char16_t* end = text + units;
  for (;;) {
    while (text < end && IsSqlBlank(*text)) text++;
    // Success with a null *statement is how the end of the list is told; only blanks, or nothing,
    // were left.
    if (text == end) {
      *tail = end;
      return true;
    }
    const void* rest = nullptr;
    // Compiles just the first statement in the range and points rest past it. The length is in
    // bytes, hence the multiplication.
    int rc = sqlite3_prepare16_v3(static_cast<sqlite3*>(context->handle), text,
                                  static_cast<int>((end - text) * sizeof(char16_t)),
                                  persistent ? SQLITE_PREPARE_PERSISTENT : 0, statement, &rest);
    if (rc != SQLITE_OK) {
      if (*statement) sqlite3_finalize(*statement);
      *statement = nullptr;
      return SqliteReportError(cx, context);
    }
    const char16_t* next = rest ? static_cast<const char16_t*>(rest) : end;
    // For ";SELECT 1" the first pass compiles nothing but moves next past the semicolon, so the
    // loop goes round again and the second pass returns the SELECT. If nothing compiled and next
    // didn't move, the list is treated as finished, which keeps the loop from running forever.
    if (*statement || next <= text) {
      *tail = *statement ? next : end;
      return true;
    }
    // An empty statement (a lone ";"): go on with what follows.
    text = next;
  }
}

// ---- binding --------------------------------------------------------------

bool SqliteBindParameter(JSContext* cx, sqlite3_stmt* statement, int index, const std::u16string* typeName,
                         JS::HandleValue value) {
  // Both undefined and null become SQL NULL. The index is SQLite's own, which starts at 1.
  if (value.isUndefined() || value.isNull()) {
    return sqlite3_bind_null(statement, index) == SQLITE_OK ||
           BindFailed(cx, statement, index, u"Error binding null parameter {0} on statement \"{1}\"");
  }
  if (value.isNumber()) {
    int32_t i = 0;
    // A double with an int32 value, such as 3.0, is bound as an integer; 2.5, 2147483648 and
    // negative zero go on as doubles. If isInt32 is true the second test is skipped and i is still
    // 0, so the next line fills it.
    if (value.isInt32() || mozilla::NumberIsInt32(value.toNumber(), &i)) {
      if (value.isInt32()) i = value.toInt32();
      return sqlite3_bind_int(statement, index, i) == SQLITE_OK ||
             BindFailed(cx, statement, index, u"Error binding integer parameter {0} on statement \"{1}\"");
    }
    return sqlite3_bind_double(statement, index, value.toNumber()) == SQLITE_OK ||
           BindFailed(cx, statement, index, u"Error binding double parameter {0} on statement \"{1}\"");
  }
  if (value.isBoolean()) {
    // True is stored as -1, not 1, so SQL that compares such a column with 1 finds no match.
    return sqlite3_bind_int(statement, index, value.toBoolean() ? -1 : 0) == SQLITE_OK ||
           BindFailed(cx, statement, index, u"Error binding boolean parameter {0} on statement \"{1}\"");
  }
  if (value.isString()) {
    // The type name matters for strings only; the other kinds of value are bound by what they are.
    if (IsBinaryType(typeName)) {
      std::string bytes;
      if (!StringBytes(cx, value.toString(), &bytes)) {
        JS_ClearPendingException(cx);
        return JsFail(cx, ErrorOutOfMemory, u"Error converting string to binary data");
      }
      return BindBlob(cx, statement, index, bytes, u"Error binding blob parameter {0} on statement \"{1}\"");
    }
    return BindText(cx, statement, index, value.toString(),
                    u"Error binding text parameter {0} on statement \"{1}\"");
  }
  if (value.isObject()) {
    JS::RootedObject obj(cx, &value.toObject());
    // Tested ahead of the other object cases, since the general conversion at the end would
    // otherwise bind a function as its source text.
    if (JS::IsCallable(obj)) return JsFail(cx, ErrorInvalidArgument, u"Error cannot bind function object parameter");
    bool isDate = false;
    if (!JS::ObjectIsDate(cx, obj, &isDate)) return false;
    if (isDate) return BindDate(cx, statement, index, obj);
    // Hook for the XML class: bound as its XML text.
    if (ClassNamed(obj, "XML")) {
      JS::RootedValue text(cx);
      if (!JS_CallFunctionName(cx, obj, "toXMLString", JS::HandleValueArray::empty(), &text)) {
        // A failed call with no exception pending means the script is being stopped, and that must
        // pass through as it is. An ordinary exception is replaced by a binding error.
        if (!JS_IsExceptionPending(cx)) return false;
        JS_ClearPendingException(cx);
        return BindFailed(cx, statement, index,
                          u"Error retrieving XML data from XML parameter {0} on statement \"{1}\"");
      }
      // A toXMLString that returns something other than a string gives NULL.
      if (!text.isString()) {
        return sqlite3_bind_null(statement, index) == SQLITE_OK ||
               BindFailed(cx, statement, index, u"Error binding xml text parameter {0} on statement \"{1}\"");
      }
      return BindText(cx, statement, index, text.toString(),
                      u"Error binding xml text parameter {0} on statement \"{1}\"");
    }
    // Hook for uploaded files: their content, read through the stream
    // they provide, is the blob.
    if (ClassNamed(obj, "RequestFile")) {
      Stream* stream = nullptr;
      std::string bytes;
      ResultCode rc = JsStreamFromValue(cx, value, &stream);
      // The seek makes the blob start at the first byte even if the stream has been read before.
      // If any step of this chain fails, NULL is bound and the call can still succeed.
      if (rc == ResultOk && stream && Succeeded(StreamSeek(stream, 0, StreamSeekBegin)) &&
          Succeeded(StreamReadToEnd(stream, &bytes)))
        return BindBlob(cx, statement, index, bytes,
                        u"Error binding blob from request file upload parameter {0} on statement \"{1}\"");
      return sqlite3_bind_null(statement, index) == SQLITE_OK ||
             BindFailed(cx, statement, index,
                        u"Error binding blob from request file upload parameter {0} on statement \"{1}\"");
    }
    // Remaining objects are bound as their string form, so the array [1, 2] becomes "1,2". The
    // conversion can run script code; if that throws, the exception is dropped and NULL is bound,
    // but a stop still passes through.
    JS::RootedString str(cx, JS::ToString(cx, value));
    if (!str) {
      if (!JS_IsExceptionPending(cx)) return false;
      JS_ClearPendingException(cx);
      return sqlite3_bind_null(statement, index) == SQLITE_OK ||
             BindFailed(cx, statement, index, u"Error binding null parameter {0} on statement \"{1}\"");
    }
    return BindText(cx, statement, index, str, u"Error binding text parameter {0} on statement \"{1}\"");
  }
  // Symbols and BigInts end here; the message carries the engine's numeric type code.
  return JsFail(cx, ErrorInvalidArgument, u"Error unhandled parameter type {0}", "d",
                static_cast<int>(JS_TypeOfValue(cx, value)));
}

// ---- values and result sets -----------------------------------------------

bool SqliteBuildRow(JSContext* cx, sqlite3_stmt* statement, int column, JS::MutableHandleValue value) {
  // Converts a single column of the current row, so the statement must stand on a row. The
  // column's kind is looked up on every call, which suits a single value; RowShape is for whole
  // rows.
  return ConvertValue(cx, statement, column, KindOfColumn(statement, column), value);
}

// Rows are stepped over and discarded. The statement is not reset here; that is left to the
// caller's Finish or to the destructor of CurrentStatement.
bool SqliteStepDone(JSContext* cx, SqliteContext* context, sqlite3_stmt* statement) {
  int rc = sqlite3_step(statement);
  if (rc == SQLITE_DONE) return true;
  // A statement that writes and returns rows (RETURNING) runs to its end.
  while (rc == SQLITE_ROW) rc = sqlite3_step(statement);
  if (rc == SQLITE_DONE) return true;
  return SqliteReportError(cx, context);
}

// previous goes in as the set to link from and comes out as the new set, so calling this for one
// statement after another builds a chain through NextRecordset. A null previous starts the chain.
// previous and result change only on success.
bool SqliteBuildRowsets(JSContext* cx, SqliteContext* context, sqlite3_stmt* statement, JS::HandleObject rowsetProto,
                        JS::HandleObject rowProto, JS::HandleObject parent, JS::MutableHandleObject previous,
                        JS::MutableHandleObject result) {
  JS::RootedObject set(cx, DbRecordsetNew(cx, rowsetProto, parent));
  if (!set) {
    JS_ClearPendingException(cx);
    return JsFail(cx, ErrorOutOfMemory, u"Error out of memory while retrieving results");
  }
  if (previous) {
    JS::RootedValue v(cx, JS::ObjectValue(*set));
    if (!JS_DefineProperty(cx, previous, "NextRecordset", v, JsPropReadOnlyPermanent)) {
      JS_ClearPendingException(cx);
      return JsFail(cx, ErrorUnexpected, u"Error adding NextRecordset property to Resultset");
    }
  }
  RowShape shape(cx);
  // The rows and Columns are defined on the set when a script first looks
  // at them: a page that only writes the set as JSON never needs them.
  DbRowsBuilder rows(cx);
  for (bool first = true;; first = false) {
    int rc = sqlite3_step(statement);
    if (rc != SQLITE_DONE && rc != SQLITE_ROW) return SqliteReportError(cx, context);
    // The columns are read once the statement has run: a statement compiled
    // before a change of the schema is compiled again by its first step.
    if (first && !shape.Init(cx, statement, &rows)) return false;
    // Tested after Init, so a query without rows still has its Columns and a RecordCount of 0.
    if (rc == SQLITE_DONE) break;
    if (!shape.Values(cx, statement, &rows)) return false;
  }
  uint32_t count = rows.rows();
  JS::RootedObject holder(cx, rows.Finish(rowProto));
  if (!holder) {
    JS_ClearPendingException(cx);
    return JsFail(cx, ErrorUnexpected, u"Error adding Row object to resultset");
  }
  DbRecordsetSetPending(set, holder);
  // The two counts are defined at once, unlike the rows, which stay with the holder until they are
  // needed.
  if (!JS_DefineProperty(cx, set, "RecordCount", static_cast<int32_t>(count), JsPropReadOnlyPermanent)) {
    JS_ClearPendingException(cx);
    return JsFail(cx, ErrorUnexpected, u"Error adding RecordCount property to ResultSet");
  }
  if (!JS_DefineProperty(cx, set, "length", static_cast<int32_t>(count), JsPropReadOnlyPermanent)) {
    JS_ClearPendingException(cx);
    return JsFail(cx, ErrorUnexpected, u"Error adding length property to ResultSet");
  }
  previous.set(set);
  result.set(set);
  return true;
}

bool SqliteStreamCreate(JSContext* cx, sqlite3_stmt* statement, JS::HandleObject parent, DbCommandContext* command,
                        JS::MutableHandleValue value) {
  // The statement must stand on a row. SQL NULL gives null and no stream, while an empty blob
  // gives a stream of length zero.
  if (sqlite3_column_type(statement, 0) == SQLITE_NULL) {
    value.setNull();
    return true;
  }
  // The bytes belong to the statement and last only until it is stepped, reset or finalized, so
  // they are copied into a memory stream. The length is asked for after the pointer, so that it
  // fits the converted form.
  const void* bytes = sqlite3_column_blob(statement, 0);
  int length = sqlite3_column_bytes(statement, 0);
  Stream* stream = nullptr;
  ResultCode rc = MemoryStreamCreate(ProcessHeap(), length > 0 ? length : 0, &stream);
  if (Failed(rc)) return JsFail(cx, ErrorOutOfMemory, u"Error creating sqlite stream object");
  if (length > 0) rc = StreamWriteAll(stream, bytes, static_cast<uint32_t>(length));
  // Writing leaves the position at the end; readers must start at the first byte.
  if (Succeeded(rc)) rc = StreamSeek(stream, 0, StreamSeekBegin);
  if (Failed(rc)) {
    // No script object holds the stream yet, so it has to be closed here.
    StreamClose(stream, 0);
    return JsFail(cx, rc, u"Error filling sqlite stream object");
  }
  JSObject* obj = DbStreamNew(cx, stream, parent, command);
  if (!obj) {
    JS_ClearPendingException(cx);
    return JsFail(cx, ErrorOutOfMemory, u"Error allocating SqliteStream Object");
  }
  value.setObject(*obj);
  return true;
}

// ---- running a statement list ---------------------------------------------

namespace {

// Keeps the source's current statement until Done, so every road out
// finalizes or resets it.
struct CurrentStatement {
  SqliteStatementSource* source;
  JSContext* cx;
  sqlite3_stmt* statement = nullptr;
  // Reached with a statement still set when a run function returns before Finish, after an error
  // or a closed connection.
  ~CurrentStatement() {
    if (statement) source->Abandon(statement);
  }
  bool Next() { return source->Next(cx, &statement); }
  bool Finish(bool keep = false) {
    // Cleared before Done is called, so the destructor can't abandon a statement that Done has
    // already received, even when Done fails.
    sqlite3_stmt* s = statement;
    statement = nullptr;
    return source->Done(cx, s, keep);
  }
};

// Goes by SQLite's own judgement, not by the column count: INSERT ... RETURNING has columns and
// still counts as writing.
bool Writes(sqlite3_stmt* statement) { return !sqlite3_stmt_readonly(statement); }

}  // namespace

bool SqliteRunExecute(JSContext* cx, SqliteContext* context, SqliteStatementSource* source, JS::HandleObject prototypes,
                      JS::HandleObject parent, JS::MutableHandleValue result) {
  JS::RootedObject rowsetProto(cx), rowProto(cx);
  if (!DbGetPrototypeProperty(cx, prototypes, "RowsetPrototype", &rowsetProto) ||
      !DbGetPrototypeProperty(cx, prototypes, "RowPrototype", &rowProto))
    return false;
  JS::RootedObject first(cx), previous(cx), set(cx);
  CurrentStatement current{source, cx};
  for (;;) {
    if (!current.Next()) return false;
    if (!current.statement) break;
    // A statement with columns makes a set, even if it has no rows; one without columns is only
    // run. For "SELECT 1; UPDATE ...; SELECT 2" the result is the first set, and its NextRecordset
    // is the set of the second SELECT.
    if (sqlite3_column_count(current.statement) > 0) {
      if (!SqliteBuildRowsets(cx, context, current.statement, rowsetProto, rowProto, parent, &previous, &set))
        return false;
      if (!first) first = set;
    } else if (!SqliteStepDone(cx, context, current.statement)) {
      return false;
    }
    if (!current.Finish()) return false;
  }
  // Null means that no statement in the list had columns.
  result.set(first ? JS::ObjectValue(*first) : JS::NullValue());
  return true;
}

bool SqliteRunScalar(JSContext* cx, SqliteContext* context, SqliteStatementSource* source,
                     JS::MutableHandleValue result) {
  bool found = false;
  result.setUndefined();
  CurrentStatement current{source, cx};
  for (;;) {
    if (!current.Next()) return false;
    if (!current.statement) break;
    sqlite3_stmt* s = current.statement;
    // For "INSERT ...; SELECT 7; SELECT 8" the INSERT runs, 7 becomes the result, and the last
    // SELECT is compiled and finished but never stepped.
    if (sqlite3_column_count(s) > 0 && !found) {
      int rc = sqlite3_step(s);
      if (rc == SQLITE_ROW) {
        if (!SqliteBuildRow(cx, s, 0, result)) return false;
      } else if (rc == SQLITE_DONE) {
        // A query without rows settles the answer as null, and later queries are not tried. The
        // result stays undefined only if no statement had columns.
        result.setNull();
      } else {
        return SqliteReportError(cx, context);
      }
      found = true;
    } else if (sqlite3_column_count(s) == 0 || Writes(s)) {
      // Later statements that change data run even after the value is
      // found (an INSERT ... RETURNING is not dropped).
      if (!SqliteStepDone(cx, context, s)) return false;
    }
    if (!current.Finish()) return false;
  }
  return true;
}

bool SqliteRunStream(JSContext* cx, SqliteContext* context, SqliteStatementSource* source, JS::HandleObject parent,
                     DbCommandContext* command, JS::MutableHandleValue result) {
  result.setUndefined();
  bool made = false;
  CurrentStatement current{source, cx};
  for (;;) {
    if (!current.Next()) return false;
    if (!current.statement) break;
    sqlite3_stmt* s = current.statement;
    bool keep = false;
    if (made) {
      // Once the stream is made only statements that change data run.
      if (Writes(s) && !SqliteStepDone(cx, context, s)) return false;
    } else if (sqlite3_column_count(s) > 0 && result.isUndefined()) {
      int rc = sqlite3_step(s);
      if (rc == SQLITE_ROW) {
        if (!SqliteStreamCreate(cx, s, parent, command, result)) return false;
        // False for a NULL value: no stream was made, and later statements go on to the last
        // branch, which runs those that write or have no columns.
        made = result.isObject();
        // A command keeps the statement unfinished while its stream is open.
        keep = made && command != nullptr;
      } else if (rc != SQLITE_DONE) {
        return SqliteReportError(cx, context);
      }
    } else if (sqlite3_column_count(s) == 0 || Writes(s)) {
      if (!SqliteStepDone(cx, context, s)) return false;
    }
    if (!current.Finish(keep)) return false;
  }
  return true;
}

bool SqliteRunCallback(JSContext* cx, SqliteContext* context, SqliteStatementSource* source, JS::HandleObject prototypes,
                       JS::HandleObject parent, JS::HandleValue function, bool examine) {
  JS::RootedObject rowProto(cx);
  if (!DbGetPrototypeProperty(cx, prototypes, "RowPrototype", &rowProto)) return false;
  // The callback is called with the global object as its this value.
  JS::RootedObject global(cx, JS::CurrentGlobalOrNull(cx));
  JS::RootedObject row(cx);
  JS::RootedValue rval(cx);
  JS::RootedValueArray<3> argv(cx);
  // Counts the statements that have columns, including those without rows. In "SELECT ...; INSERT
  // ...; SELECT ..." the rows of the second SELECT get 1.
  int32_t resultIndex = 0;
  CurrentStatement current{source, cx};
  for (;;) {
    if (!current.Next()) return false;
    if (!current.statement) break;
    sqlite3_stmt* s = current.statement;
    if (sqlite3_column_count(s) == 0) {
      if (!SqliteStepDone(cx, context, s)) return false;
    } else {
      // Made anew for each statement, since the columns differ; rowIndex likewise starts again at
      // 0.
      RowShape shape(cx);
      for (int32_t rowIndex = 0;; rowIndex++) {
        int rc = sqlite3_step(s);
        if (rc == SQLITE_DONE) break;
        if (rc != SQLITE_ROW) return SqliteReportError(cx, context);
        // As for result sets: the columns of the statement as it ran.
        if (rowIndex == 0 && !shape.Init(cx, s, nullptr)) return false;
        if (!shape.Row(cx, s, rowProto, &row)) return false;
        argv[0].setObject(*row);
        argv[1].setInt32(rowIndex);
        argv[2].setInt32(resultIndex);
        // A stop inside the callback (no exception) passes through.
        if (!JS_CallFunctionValue(cx, global, function, argv, &rval)) return false;
        // The callback closed the connection: nothing more is read.
        if (context->closePending) return true;
        // With examine set, a returned false, 0, "" or null ends the rows of this statement only;
        // the statements after it still run. A callback that returns nothing gives undefined and
        // carries on.
        if (examine && !rval.isUndefined() && !JS::ToBoolean(rval)) break;
      }
      resultIndex++;
    }
    if (!current.Finish()) return false;
  }
  return true;
}
