// The OLE DB DbConnection: connect through the provider layer, the
// statement methods with positional parameters as variants, the result set
// of a command or schema rowset, and the process-wide list of data sources
// that the request end resets and the worker shutdown releases.
#include "library/jsoledb.h"

#include <js/Array.h>
#include <js/Conversions.h>
#include <js/Date.h>
#include <js/Object.h>
#include <js/String.h>
#include <js/Wrapper.h>
#include <jsfriendapi.h>

#include <cmath>
#include <cstring>
#include <ctime>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "base/log.h"
#include "base/timeoutflag.h"

using oledb::HRESULT;
using oledb::HrFailed;
using oledb::Variant;

namespace {

// Adds no fields of its own, so the casts between it and DbContext only change the view. The
// handle holds one session reference, and a null handle is how this file marks a connection as
// closed.
struct OleDbContext : DbContext {
  oledb::Session* session() const { return static_cast<oledb::Session*>(handle); }
};

// One open connection: its data source (one reference), its session (the
// key) and the connection block, so that shutdown can clear it.
struct DataSourceEntry {
  // Owned by the list: the entry's removal must be paired with one Release, which ReleaseEntryAt
  // and the shutdown loop each do.
  oledb::DataSource* source;
  // Not a reference of its own. The count belongs to the context's handle, so whoever releases the
  // session must also set that handle to null.
  oledb::Session* session;
  // A plain pointer to a block the connection object owns. The entry has to leave the list before
  // the block is deleted, or a later reset would write through a dead pointer.
  OleDbContext* context;
};

std::vector<DataSourceEntry>& DataSources() {
  static std::vector<DataSourceEntry> list;
  return list;
}

bool gProvidersReady = false;

// The providers this build has take the place of the data-link service.
void ProvidersStart() {
  // Each connect comes through here, so without the flag the same two providers would be
  // registered again every time.
  if (gProvidersReady) return;
  oledb::RegisterProvider(&OleDbMsdasqlProvider);
  oledb::RegisterProvider(&OleDbMsdasqlProvider1);
  gProvidersReady = true;
}

// ---- errors ---------------------------------------------------------------

// The provider's description, shown as it is: braces in it are text. A
// call the time-out cancelled is the stop, not an error of its own.
bool OleDbReportError(JSContext* cx) {
  // Tested first, because a cancelled call also arrives here as a failed result. Returning false
  // with no exception pending ends the script in a way its own catch blocks cannot intercept, so
  // the exception is cleared after the interrupt check.
  if (TimeoutFlagIsSet()) {
    oledb::ClearErrorInfo();
    JS_CheckForInterrupt(cx);
    JS_ClearPendingException(cx);
    return false;
  }
  std::u16string description;
  if (oledb::GetErrorInfo(&description) != oledb::S_OK)
    return JsFail(cx, ErrorUnexpected, u"Error - unexpected OLEDB error");
  return JsFail(cx, ErrorFailure, u"{0}", "S", description.c_str());
}

// Raises message with the failing result, logging the provider's own
// description (which never holds a password) for whoever reads the log.
bool ConnectFailed(JSContext* cx, HRESULT hr, const char16_t* message) {
  // The script receives only the fixed message and the result code; the provider's text goes to
  // the log and nowhere else.
  std::u16string description;
  if (oledb::GetErrorInfo(&description) == oledb::S_OK)
    LOG(LogWarning, hr, u"{0}: {1}", "S;S", message, description.c_str());
  return JsFail(cx, hr, message);
}

// ---- the list of data sources ---------------------------------------------

void ReleaseEntryAt(size_t index) {
  // Erasing moves later entries down by one, so a caller in a loop must look at the same index
  // again or stop. Only the source is released here; the session stays with the caller.
  std::vector<DataSourceEntry>& list = DataSources();
  list[index].source->Release();
  list.erase(list.begin() + static_cast<ptrdiff_t>(index));
}

// Can be called repeatedly: the first call sets the handle to null and later ones return at once.
// The destroy hook relies on this, since a connection may already have been closed by a reset or
// the shutdown.
void OleDbClose(DbContext* block) {
  auto* context = static_cast<OleDbContext*>(block);
  oledb::Session* session = context->session();
  if (!session) return;
  // The search goes by session pointer, which is unique to a connection. When no entry matches,
  // the session is still released below.
  std::vector<DataSourceEntry>& list = DataSources();
  for (size_t i = 0; i < list.size(); i++) {
    if (list[i].session == session) {
      ReleaseEntryAt(i);
      break;
    }
  }
  session->Release();
  context->handle = nullptr;
}

// Closing first takes the entry out of the list while the block it points to still exists; only
// then may the block be deleted.
void OleDbDestroy(DbContext* block) {
  OleDbClose(block);
  delete static_cast<OleDbContext*>(block);
}

// This driver has no separate command object. Statements go straight from RunStatement to the
// session's Execute, so the hook just refuses.
ResultCode OleDbCreateCommand(JSContext*, DbContext*, DbCommandContext**) { return ErrorNotImplemented; }

// ---- values ---------------------------------------------------------------

bool ClassNamed(JSObject* obj, const char* name) {
  // Looks through a cross-compartment wrapper at the real object. When unwrapping is not permitted
  // the result is null, which counts as no match and not as an error.
  JSObject* target = js::CheckedUnwrapStatic(obj);
  return target && std::strcmp(JS::GetClass(target)->name, name) == 0;
}

// The type is set only after the text has been converted, so a failed conversion leaves the
// variant with the type it had before.
bool SetBstr(JSContext* cx, JSString* str, Variant* v) {
  if (!JsStringToU16(cx, str, &v->bstr)) return false;
  v->vt = oledb::VT_BSTR;
  return true;
}

// A Date as the local fields its own methods show; an invalid one stays null.
bool SetDate(JSContext* cx, JS::HandleObject date, Variant* v) {
  double ms = 0;
  if (!js::DateGetMsecSinceEpoch(cx, date, &ms)) return false;
  if (!std::isfinite(ms)) return true;
  // Rounding down, not toward zero, keeps the milliseconds from going negative before 1970. For
  // -1500 ms the floor is -2 seconds, and the remainder is -1500 + 2000 = 500 ms.
  double secondsFloor = std::floor(ms / 1000.0);
  time_t seconds = static_cast<time_t>(secondsFloor);
  struct tm t {};
  localtime_r(&seconds, &t);
  // struct tm counts years from 1900 and months from 0, while the fields want the full year and
  // months from 1, so a tm of 124 and 0 becomes 2024 and 1.
  oledb::DateFields fields{t.tm_year + 1900,
                           t.tm_mon + 1,
                           t.tm_mday,
                           t.tm_hour,
                           t.tm_min,
                           t.tm_sec,
                           static_cast<int32_t>(ms - secondsFloor * 1000.0)};
  // A date the layer cannot represent is no failure: the type stays as the caller set it, VT_NULL,
  // and the parameter is sent as null.
  if (oledb::DateFromFields(fields, &v->date)) v->vt = oledb::VT_DATE;
  return true;
}

// One parameter by its script type (position counts from 1 in messages).
bool ValueToVariant(JSContext* cx, JS::HandleValue value, int position, Variant* v) {
  v->Clear();
  v->vt = oledb::VT_NULL;
  if (value.isString()) return SetBstr(cx, value.toString(), v);
  // Has to come before the isNumber test, which is true for int32 values as well. So 5 goes out as
  // VT_I4 and 5.5 as VT_R8.
  if (value.isInt32()) {
    v->vt = oledb::VT_I4;
    v->i4 = value.toInt32();
    return true;
  }
  if (value.isNumber()) {
    v->vt = oledb::VT_R8;
    v->r8 = value.toNumber();
    return true;
  }
  if (value.isBoolean()) {
    v->vt = oledb::VT_BOOL;
    v->boolVal = value.toBoolean() ? oledb::VARIANT_TRUE : oledb::VARIANT_FALSE;
    return true;
  }
  if (!value.isObject()) return true;  // undefined, null and the rest stay null
  JS::RootedObject obj(cx, &value.toObject());
  // Functions are objects too, and without this test one would reach the string conversion at the
  // end and be bound as its source text.
  if (JS::IsCallable(obj))
    return JsFail(cx, ErrorFailure, u"Error could not bind function object to parameter {0}", "d", position);
  if (ClassNamed(obj, "XML")) {
    JS::RootedValue text(cx);
    bool called = JS_CallFunctionName(cx, obj, "toXMLString", JS::HandleValueArray::empty(), &text);
    if (!called && !JS_IsExceptionPending(cx)) return false;  // the script was stopped
    // A null string here means that either the call or the conversion failed. The pair of tests
    // below separates a stopped script, which passes through silently, from an ordinary exception,
    // which is replaced by an error naming the parameter.
    JS::RootedString str(cx, called ? JS::ToString(cx, text) : nullptr);
    if (!str) {
      if (called && !JS_IsExceptionPending(cx)) return false;
      JS_ClearPendingException(cx);
      return JsFail(cx, ErrorFailure, u"Error could not convert xml parameters {0} to string", "d", position);
    }
    return SetBstr(cx, str, v);
  }
  bool isDate = false;
  if (!JS::ObjectIsDate(cx, obj, &isDate)) return false;
  // Dates are picked out before the general string conversion, which would otherwise send them as
  // display text instead of VT_DATE.
  if (isDate) return SetDate(cx, obj, v);
  if (ClassNamed(obj, "RequestFile")) {
    // An uploaded file's string form is its bytes, one character each.
    std::string bytes;
    if (!JsValueToBytes(cx, value, &bytes)) {
      // No pending exception means the script was stopped, and that has to go on up. An ordinary
      // exception is dropped and the parameter stays null.
      if (!JS_IsExceptionPending(cx)) return false;
      JS_ClearPendingException(cx);
      return true;
    }
    v->bytes.assign(bytes.begin(), bytes.end());
    v->vt = oledb::VT_ARRAY | oledb::VT_UI1;
    return true;
  }
  // Whatever object is left is bound by its string form. This can run a toString written in
  // script, which is one reason RunStatement holds its own session reference while parameters are
  // converted.
  JS::RootedString str(cx, JS::ToString(cx, value));
  if (!str) {
    if (!JS_IsExceptionPending(cx)) return false;
    JS_ClearPendingException(cx);
    return true;
  }
  return SetBstr(cx, str, v);
}

}  // namespace

// Gives the type name for a column, or null for a type it does not know. For bytes and strings the
// fixed-length flag wins over the long flag: a DBTYPE_WSTR column is WChar when fixed,
// LongWVarChar when only long, and WVarChar when neither.
const char* OleDbColumnType(uint16_t type, uint32_t flags) {
  // The modifier bits are removed so that a by-reference or array form matches its base type:
  // DBTYPE_BYREF with DBTYPE_STR is treated as DBTYPE_STR. The parameter is a copy, so the
  // caller's value is unchanged.
  type &= static_cast<uint16_t>(~(oledb::DBTYPE_BYREF | oledb::DBTYPE_ARRAY));
  bool fixed = (flags & oledb::DBCOLUMNFLAGS_ISFIXEDLENGTH) != 0;
  bool isLong = (flags & oledb::DBCOLUMNFLAGS_ISLONG) != 0;
  switch (type) {
    case oledb::DBTYPE_I2:
    case oledb::DBTYPE_UI2:
      return "SmallInt";
    case oledb::DBTYPE_I4:
    case oledb::DBTYPE_UI4:
      return "Int";
    case oledb::DBTYPE_R4:
      return "Single";
    case oledb::DBTYPE_R8:
      return "Double";
    case oledb::DBTYPE_CY:
    case oledb::DBTYPE_DECIMAL:
    case oledb::DBTYPE_NUMERIC:
    case oledb::DBTYPE_VARNUMERIC:
      return "Decimal";
    case oledb::DBTYPE_DATE:
    case oledb::DBTYPE_FILETIME:
    case oledb::DBTYPE_DBDATE:
    case oledb::DBTYPE_DBTIME:
    case oledb::DBTYPE_DBTIMESTAMP:
      return "Date";
    case oledb::DBTYPE_BOOL:
      return "Boolean";
    case oledb::DBTYPE_I1:
    case oledb::DBTYPE_UI1:
      return "TinyInt";
    case oledb::DBTYPE_I8:
    case oledb::DBTYPE_UI8:
      return "BigInt";
    case oledb::DBTYPE_GUID:
      return "GUID";
    case oledb::DBTYPE_BYTES:
      return fixed ? "Binary" : isLong ? "LongVarBinary" : "VarBinary";
    case oledb::DBTYPE_STR:
      return fixed ? "Char" : isLong ? "LongVarChar" : "VarChar";
    case oledb::DBTYPE_WSTR:
      return fixed ? "WChar" : isLong ? "LongWVarChar" : "WVarChar";
    default:
      return nullptr;
  }
}

// Uses the variant up: it is cleared on the way out whether or not the conversion worked, so it
// cannot be converted a second time. Only a string that cannot be created makes it return false.
bool OleDbVariantToValue(JSContext* cx, Variant* v, JS::MutableHandleValue value) {
  bool ok = true;
  switch (v->vt) {
    case oledb::VT_EMPTY:
      value.setUndefined();
      break;
    case oledb::VT_I2:
      value.setInt32(v->i2);
      break;
    case oledb::VT_I4:
    case oledb::VT_INT:
      value.setInt32(v->i4);
      break;
    case oledb::VT_I1:
      value.setInt32(v->i1);
      break;
    case oledb::VT_UI1:
      value.setInt32(v->ui1);
      break;
    case oledb::VT_UI2:
      value.setInt32(v->ui2);
      break;
    case oledb::VT_UI4:
    case oledb::VT_UINT:
      // The top half of the unsigned range does not fit an int32. setNumber stores small values as
      // integers and larger ones, such as 3000000000, as doubles.
      value.setNumber(static_cast<double>(v->ui4));
      break;
    case oledb::VT_I8:
      // Values within int32 range stay exact integers. Others become doubles, which are exact only
      // up to 2^53, so 9007199254740993 arrives as 9007199254740992.
      if (v->i8 >= INT32_MIN && v->i8 <= INT32_MAX)
        value.setInt32(static_cast<int32_t>(v->i8));
      else
        value.setDouble(static_cast<double>(v->i8));
      break;
    case oledb::VT_UI8:
      if (v->ui8 <= static_cast<uint64_t>(INT32_MAX))
        value.setInt32(static_cast<int32_t>(v->ui8));
      else
        value.setDouble(static_cast<double>(v->ui8));
      break;
    case oledb::VT_R4:
      // The engine keeps type tags inside NaN bit patterns, so a NaN with foreign bits taken from
      // the database could be misread as another kind of value. The canonical form rules that out.
      value.setDouble(JS::CanonicalizeNaN(static_cast<double>(v->r4)));
      break;
    case oledb::VT_R8:
      value.setDouble(JS::CanonicalizeNaN(v->r8));
      break;
    case oledb::VT_CY:
      // Currency is a 64-bit integer scaled by 10000, so a stored 123456 becomes 12.3456.
      value.setDouble(static_cast<double>(v->cy) / 10000.0);
      break;
    case oledb::VT_DECIMAL:
      value.setDouble(JS::CanonicalizeNaN(oledb::DecimalToDouble(v->decimal)));
      break;
    case oledb::VT_DATE: {
      oledb::DateFields f;
      JSObject* date = nullptr;
      // Script months count from 0, hence the minus one. The fields are taken as local time,
      // matching how SetDate writes them.
      if (oledb::DateToFields(v->date, &f))
        date = JS::NewDateObject(cx, f.year, f.month - 1, f.day, f.hour, f.minute, f.second);
      if (date) {
        value.setObject(*date);
      } else {
        // A date out of range, or one whose object could not be created, reads as null. The
        // exception must go, since the function still reports success.
        JS_ClearPendingException(cx);
        value.setNull();
      }
      break;
    }
    case oledb::VT_BSTR: {
      JSString* str = JsNewString(cx, v->bstr);
      if (str)
        value.setString(str);
      else
        ok = false;
      break;
    }
    case oledb::VT_BOOL:
      // VARIANT_TRUE is -1, not 1, so the test is for any nonzero value.
      value.setBoolean(v->boolVal != 0);
      break;
    default:
      // VT_NULL ends up here, and so does every type without a case above.
      value.setNull();
      break;
  }
  v->Clear();
  return ok;
}

namespace {

// ---- results --------------------------------------------------------------

bool Fail(JSContext* cx, ResultCode code, const char16_t* message) {
  // An engine call may have left its own exception pending; it is removed so that the script sees
  // this message instead.
  JS_ClearPendingException(cx);
  return JsFail(cx, code, message);
}

// The one result set of a rowset.
bool OleDbBuildRowsets(JSContext* cx, oledb::Rowset* rowset, JS::HandleObject rowsetProto, JS::HandleObject rowProto,
                       JS::HandleObject parent, JS::MutableHandleValue result) {
  std::vector<oledb::ColumnInfo> columns;
  if (HrFailed(rowset->GetColumnInfo(&columns)))
    return Fail(cx, ErrorFailure, u"Error retrieving columns from OLEDB result set");
  JS::RootedObject set(cx, DbRecordsetNew(cx, rowsetProto, parent));
  if (!set) return Fail(cx, ErrorOutOfMemory, u"Error allocating rowset object");
  // One result set, whatever the statement: no chain and no array form.
  bool ownJson = false;
  if (!JS_HasOwnProperty(cx, set, "toJSON", &ownJson))
    return Fail(cx, ErrorOutOfMemory, u"Error allocating rowset object");
  if (ownJson) {
    JS::ObjectOpResult done;
    if (!JS_DeleteProperty(cx, set, "toJSON", done))
      return Fail(cx, ErrorOutOfMemory, u"Error allocating rowset object");
  }
  JS::RootedObject list(cx, JS::NewArrayObject(cx, 0));
  if (!list) return Fail(cx, ErrorOutOfMemory, u"Error allocating columns collection");
  // One function object is created and shared by all the column objects, instead of one for each.
  JS::RootedObject toString(cx, DbColumnToStringFunction(cx));
  if (!toString) return Fail(cx, ErrorOutOfMemory, u"Error allocating column object");
  // The name strings are kept rooted and reused as property keys for every row, so they are not
  // built again per row.
  JS::RootedVector<JSString*> columnNames(cx);
  for (size_t i = 0; i < columns.size(); i++) {
    JS::RootedString name(cx, JsNewString(cx, columns[i].name));
    if (!name || !columnNames.append(name)) return Fail(cx, ErrorOutOfMemory, u"Error allocating column object");
    JS::RootedObject column(cx, DbColumnNew(cx, name, OleDbColumnType(columns[i].type, columns[i].flags), toString));
    if (!column) return Fail(cx, ErrorOutOfMemory, u"Error allocating column object");
    if (!JS_DefineElement(cx, list, static_cast<uint32_t>(i), column, JSPROP_ENUMERATE)) {
      JS_ClearPendingException(cx);
      return JsFail(cx, ErrorFailure, u"Error assigning column {0} to collection", "d", static_cast<int>(i));
    }
  }
  if (!JS::SetArrayLength(cx, list, static_cast<uint32_t>(columns.size())))
    return Fail(cx, ErrorFailure, u"Error assigning length property to columns collection");
  JS::RootedValue listValue(cx, JS::ObjectValue(*list));
  if (!JS_DefineProperty(cx, set, "Columns", listValue, JsPropReadOnlyPermanent))
    return Fail(cx, ErrorFailure, u"Error adding column object to collection");
  std::vector<Variant> values;
  JS::RootedObject row(cx);
  JS::RootedValue v(cx);
  int32_t count = 0;
  for (;;) {
    // Refilled for every row because conversion clears the variants. Starting from VT_NULL makes a
    // column the provider leaves untouched read as null, where VT_EMPTY would give undefined.
    values.assign(columns.size(), Variant());
    for (Variant& each : values) each.vt = oledb::VT_NULL;
    HRESULT hr = rowset->GetNextRow(&values);
    // The end of the rowset is a success code, so HrFailed does not catch it and the loop would
    // not stop without this separate test.
    if (hr == oledb::DB_S_ENDOFROWSET) break;
    if (HrFailed(hr)) return OleDbReportError(cx);
    row = rowProto ? JS_NewObjectWithGivenProto(cx, nullptr, rowProto) : JS_NewPlainObject(cx);
    if (!row) return Fail(cx, ErrorOutOfMemory, u"Error allocating row object");
    // The provider gets a pointer to the vector and could change its size, so both lengths bound
    // the loop.
    for (size_t i = 0; i < columns.size() && i < values.size(); i++) {
      if (!OleDbVariantToValue(cx, &values[i], &v)) return Fail(cx, ErrorOutOfMemory, u"Error defining row property");
      JS::RootedString name(cx, columnNames[i]);
      JS::RootedId id(cx);
      // Goes through an id so that a column named "1" becomes an index key. Columns with equal
      // names share one property, and the later column's value replaces the earlier one.
      if (!JS_StringToId(cx, name, &id) || !JS_DefinePropertyById(cx, row, id, v, JSPROP_ENUMERATE))
        return Fail(cx, ErrorFailure, u"Error defining row property");
    }
    if (!JS_DefineElement(cx, set, static_cast<uint32_t>(count), row, JSPROP_ENUMERATE))
      return Fail(cx, ErrorFailure, u"Error assigning row to rowset");
    count++;
  }
  if (!JS_DefineProperty(cx, set, "RecordCount", count, JsPropReadOnlyPermanent))
    return Fail(cx, ErrorFailure, u"Error assigning record count to rowset");
  if (!JS_DefineProperty(cx, set, "length", count, JsPropReadOnlyPermanent))
    return Fail(cx, ErrorFailure, u"Error assigning length to rowset");
  result.setObject(*set);
  return true;
}

// The first value of the first row, or null.
bool OleDbFetchScalar(JSContext* cx, oledb::Rowset* rowset, JS::MutableHandleValue result) {
  std::vector<oledb::ColumnInfo> columns;
  // At least one column is required, because values[0] is read below without a further check.
  if (HrFailed(rowset->GetColumnInfo(&columns)) || columns.empty())
    return Fail(cx, ErrorFailure, u"Error creating OLEDB accessor");
  std::vector<Variant> values(columns.size());
  for (Variant& each : values) each.vt = oledb::VT_NULL;
  HRESULT hr = rowset->GetNextRow(&values);
  if (hr == oledb::DB_S_ENDOFROWSET) {
    // No rows gives null, the same as a first value that is null. A statement that yields no
    // rowset at all never gets here and leaves undefined.
    result.setNull();
    return true;
  }
  if (HrFailed(hr)) return OleDbReportError(cx);
  if (!OleDbVariantToValue(cx, &values[0], result)) return Fail(cx, ErrorOutOfMemory, u"Error allocating statement");
  return true;
}

// Releases a layer object when the scope ends.
template <typename T>
struct Held {
  T* p = nullptr;
  ~Held() {
    if (p) p->Release();
  }
};

// ---- statement methods ----------------------------------------------------

OleDbContext* ThisConnection(JSContext* cx, const JS::CallArgs& args) {
  auto* context = JsThisPrivateAs<DbContext>(cx, args, &DbConnectionClass);
  // Connections of other drivers share the same script class, so the kind must be checked before
  // the cast to this driver's context is valid.
  if (context && context->kind != DbDriverOleDb) {
    JsFail(cx, ErrorInvalidArgument, u"Error method called on an object that is not a {0}", "s", "DbConnection");
    return nullptr;
  }
  return static_cast<OleDbContext*>(context);
}

// Returns null with an exception pending for a bad call, or with none when the script was stopped.
// Callers just return false in both cases.
OleDbContext* StatementArguments(JSContext* cx, const JS::CallArgs& args, std::u16string* sql) {
  OleDbContext* context = ThisConnection(cx, args);
  if (!context) return nullptr;
  if (args.length() < 1) {
    JsFail(cx, ErrorInvalidArgument, u"Error statement argument not supplied");
    return nullptr;
  }
  JS::RootedString str(cx, JS::ToString(cx, args[0]));
  if (!str || !JsStringToU16(cx, str, sql)) {
    if (!JS_IsExceptionPending(cx)) return nullptr;
    JS_ClearPendingException(cx);
    JsFail(cx, ErrorInvalidArgument, u"Error statement argument not converted to string");
    return nullptr;
  }
  if (sql->empty()) {
    JsFail(cx, ErrorInvalidArgument, u"Error statement argument invalid");
    return nullptr;
  }
  // Checked after the conversion above, because turning the argument into a string can run script,
  // and that script may have closed the connection.
  if (!DbContextIsOpen(context)) {
    JsFail(cx, ErrorUnexpected, u"Error database connection is closed");
    return nullptr;
  }
  return context;
}

// The parameters as variants, then the command: rows affected and the
// rowset it gave (null when none).
bool OleDbBindParameters(JSContext* cx, oledb::Session* session, const std::u16string& sql, const JS::CallArgs& args,
                         int64_t* rowsAffected, oledb::Rowset** rowset) {
  std::vector<Variant> parameters;
  // The first argument is the statement itself. Execute(sql, "a", 5) gives a count of 2, and the
  // 5, args[2], is reported as parameter 2.
  size_t count = args.length() > 1 ? args.length() - 1 : 0;
  parameters.resize(count);
  for (size_t i = 0; i < count; i++) {
    if (!ValueToVariant(cx, args[i + 1], static_cast<int>(i + 1), &parameters[i])) return false;
  }
  // Cleared after the parameters are converted and right before the call, so that a failure
  // reports this statement's description and not an earlier one.
  oledb::ClearErrorInfo();
  HRESULT hr = session->Execute(sql, parameters, rowsAffected, rowset);
  if (HrFailed(hr)) return OleDbReportError(cx);
  return true;
}

bool RunStatement(JSContext* cx, unsigned argc, JS::Value* vp, bool scalar) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  std::u16string sql;
  OleDbContext* context = StatementArguments(cx, args, &sql);
  if (!context) return false;
  JS::RootedObject self(cx, &args.thisv().toObject());
  JS::RootedObject rowProto(cx), rowsetProto(cx);
  // Both prototypes are read before the statement runs, so a failure here leaves the database
  // untouched. A scalar result builds no row objects and skips them.
  if (!scalar && (!DbGetPrototypeProperty(cx, self, "RowPrototype", &rowProto) ||
                  !DbGetPrototypeProperty(cx, self, "RowsetPrototype", &rowsetProto)))
    return false;
  DbCallScope scope(context, nullptr);
  // The session stays alive for the call even when the connection closes.
  Held<oledb::Session> session;
  session.p = context->session();
  session.p->AddRef();
  int64_t affected = -1;
  Held<oledb::Rowset> rowset;
  if (!OleDbBindParameters(cx, session.p, sql, args, &affected, &rowset.p)) return false;
  // A count of -1, which stays when the provider sets none, is stored as 4294967295. The
  // RowsAffected getter casts back to int32 and shows -1 again.
  context->rowsAffected = static_cast<uint32_t>(affected);
  args.rval().setUndefined();
  // A statement without a rowset returns undefined, not an empty set.
  if (!rowset.p) return true;
  if (scalar) return OleDbFetchScalar(cx, rowset.p, args.rval());
  return OleDbBuildRowsets(cx, rowset.p, rowsetProto, rowProto, self, args.rval());
}

bool OleDbExecute(JSContext* cx, unsigned argc, JS::Value* vp) { return RunStatement(cx, argc, vp, false); }
bool OleDbExecuteScalar(JSContext* cx, unsigned argc, JS::Value* vp) { return RunStatement(cx, argc, vp, true); }

// Reads the number kept in the context by the last statement that succeeded. It does not need the
// session, so there is no check for an open connection.
bool DbContextGetRowsAffected(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  OleDbContext* context = ThisConnection(cx, args);
  if (!context) return false;
  args.rval().setInt32(static_cast<int32_t>(context->rowsAffected));
  return true;
}

// Runs as the getter of the Tables property, so each read asks the provider for the schema afresh
// and builds a new result set.
bool OleDbGetTables(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  OleDbContext* context = ThisConnection(cx, args);
  if (!context) return false;
  if (!DbContextIsOpen(context)) return JsFail(cx, ErrorUnexpected, u"Error database connection is closed");
  JS::RootedObject self(cx, &args.thisv().toObject());
  JS::RootedObject rowProto(cx), rowsetProto(cx);
  if (!DbGetPrototypeProperty(cx, self, "RowPrototype", &rowProto) ||
      !DbGetPrototypeProperty(cx, self, "RowsetPrototype", &rowsetProto))
    return false;
  DbCallScope scope(context, nullptr);
  Held<oledb::Session> session;
  session.p = context->session();
  session.p->AddRef();
  Held<oledb::Rowset> rowset;
  oledb::ClearErrorInfo();
  // A success without a rowset is also treated as a failure, since building the result needs one.
  // The script gets the fixed message, while the provider's description is only logged.
  if (HrFailed(session.p->GetTables(&rowset.p)) || !rowset.p) {
    std::u16string description;
    if (oledb::GetErrorInfo(&description) == oledb::S_OK)
      LOG(LogWarning, ErrorFailure, u"Error retrieving schema: {0}", "S", description.c_str());
    return JsFail(cx, ErrorFailure, u"Error retrieving schema");
  }
  return OleDbBuildRowsets(cx, rowset.p, rowsetProto, rowProto, self, args.rval());
}

// ---- members that stop the script ------------------------------------------

const char* const kUnsupported[] = {"ExecuteStream", "ExecuteCallback", "BeginTrans", "CommitTrans",
                                    "RollbackTrans", "Identity",        "ReadOnly",   "Timeout"};

// The script ends here, as the members of this driver always have; the
// log says why, since the page shows nothing.
template <int Which>
bool Unsupported(JSContext* cx, unsigned, JS::Value*) {
  LOG(LogWarning, ErrorNotImplemented, u"OLE DB member {0} is not supported", "s", kUnsupported[Which]);
  return JavascriptStopScript(cx);
}

// Stops at the first definition that fails. Timeout has only a setter, so reading it gives
// undefined while assigning to it stops the script; ReadOnly stops the script both ways.
bool DefineMembers(JSContext* cx, JS::HandleObject obj) {
  return JS_DefineFunction(cx, obj, "Execute", OleDbExecute, 1, JsPropReadOnlyPermanent) &&
         JS_DefineFunction(cx, obj, "ExecuteScalar", OleDbExecuteScalar, 1, JsPropReadOnlyPermanent) &&
         JS_DefineProperty(cx, obj, "RowsAffected", DbContextGetRowsAffected, nullptr, JSPROP_PERMANENT) &&
         JS_DefineProperty(cx, obj, "Tables", OleDbGetTables, nullptr, JSPROP_PERMANENT) &&
         JS_DefineFunction(cx, obj, "ExecuteStream", Unsupported<0>, 1, JsPropReadOnlyPermanent) &&
         JS_DefineFunction(cx, obj, "ExecuteCallback", Unsupported<1>, 1, JsPropReadOnlyPermanent) &&
         JS_DefineFunction(cx, obj, "BeginTrans", Unsupported<2>, 0, JsPropReadOnlyPermanent) &&
         JS_DefineFunction(cx, obj, "CommitTrans", Unsupported<3>, 0, JsPropReadOnlyPermanent) &&
         JS_DefineFunction(cx, obj, "RollbackTrans", Unsupported<4>, 0, JsPropReadOnlyPermanent) &&
         JS_DefineProperty(cx, obj, "Identity", Unsupported<5>, nullptr, JSPROP_PERMANENT) &&
         JS_DefineProperty(cx, obj, "ReadOnly", Unsupported<6>, Unsupported<6>, JSPROP_PERMANENT) &&
         JS_DefineProperty(cx, obj, "Timeout", nullptr, Unsupported<7>, JSPROP_PERMANENT);
}

}  // namespace

// ---- connect ----------------------------------------------------------------

bool OleDbConnect(JSContext* cx, bool withArgument, const char16_t* text, size_t length,
                  JS::MutableHandleObject connection) {
  // The object gets its private block only at the end. On an earlier return it is left without
  // one, and the unique_ptr deletes the block.
  JS::RootedObject obj(cx, DbConnectionNew(cx));
  if (!obj) return Fail(cx, ErrorOutOfMemory, u"Error allocating DbConnection");
  auto* context = new (std::nothrow) OleDbContext();
  if (!context) return JsFail(cx, ErrorOutOfMemory, u"Error allocating private Db context");
  std::unique_ptr<OleDbContext> owned(context);
  // The first six characters are skipped and the rest is the initialization string, so at least
  // seven are needed; otherwise the subtraction below would leave nothing.
  if (!withArgument || !text || length <= 6)
    return JsFail(cx, ErrorInvalidArgument, u"Error connection string argument not valid");
  std::u16string init(text + 6, length - 6);
  ProvidersStart();
  oledb::ClearErrorInfo();
  Held<oledb::DataSource> source;
  HRESULT hr = oledb::GetDataSource(init.data(), init.size(), &source.p);
  if (hr == oledb::E_OUTOFMEMORY) return JsFail(cx, hr, u"Error initializing MSDASC");
  if (HrFailed(hr)) return ConnectFailed(cx, hr, u"Error calling GetDataSource");
  hr = source.p->Initialize();
  if (HrFailed(hr)) return ConnectFailed(cx, hr, u"Error initializing DataSource");
  oledb::Session* session = nullptr;
  hr = source.p->CreateSession(&session);
  if (HrFailed(hr)) return ConnectFailed(cx, hr, u"Error creating OLEDB Session");
  context->kind = DbDriverOleDb;
  context->getHandle = DbContextGetHandle;
  context->createCommand = OleDbCreateCommand;
  context->close = OleDbClose;
  context->destroy = OleDbDestroy;
  context->handle = session;
  try {
    // The source reference passes to the list only if this succeeds. On a failed allocation the
    // Held object still releases the source, while the session has no such holder and is released
    // by hand.
    DataSources().push_back(DataSourceEntry{source.p, session, context});
  } catch (const std::bad_alloc&) {
    session->Release();
    context->handle = nullptr;
    return JsFail(cx, ErrorOutOfMemory, u"Error registering OLEDB connection");
  }
  source.p = nullptr;  // the list holds it now
  if (!DefineMembers(cx, obj)) {
    // Removes the list entry and releases source and session before the unique_ptr deletes the
    // block on return; otherwise the list would keep a pointer to freed memory.
    OleDbClose(context);
    return Fail(cx, ErrorOutOfMemory, u"Error allocating DbConnection");
  }
  // From here the script object owns the block, so nothing after this line may fail.
  JsSetPrivate(obj, owned.release());
  connection.set(obj);
  return true;
}

ResultCode OleDbResetDataSources() {
  std::vector<DataSourceEntry>& list = DataSources();
  // The index moves on only after a successful reset. When entry 1 of three is dropped, the old
  // entry 2 slides into its place and has to be looked at next.
  for (size_t i = 0; i < list.size();) {
    if (!HrFailed(list[i].source->Reset())) {
      i++;
      continue;
    }
    // A data source that cannot be reset (its connection died) goes; its
    // connection reads as closed from now on.
    std::u16string description;
    if (oledb::GetErrorInfo(&description) == oledb::S_OK)
      LOG(LogWarning, ErrorFailure, u"OLE DB data source dropped after a failed reset: {0}", "S", description.c_str());
    // Context and session are copied out first, because the erase in ReleaseEntryAt overwrites or
    // destroys the entry. The null handle then keeps a later close from releasing the session
    // twice.
    OleDbContext* context = list[i].context;
    oledb::Session* session = list[i].session;
    ReleaseEntryAt(i);
    session->Release();
    context->handle = nullptr;
  }
  return ResultOk;
}

// The contexts are not deleted here, as they belong to their connection objects. With the handle
// null, a connection destroyed later finds nothing left to release.
ResultCode OleDbShutdown() {
  std::vector<DataSourceEntry>& list = DataSources();
  while (!list.empty()) {
    DataSourceEntry entry = list.back();
    // The entry is copied and taken off the list before anything is released, so the list never
    // holds an entry whose objects are already gone.
    list.pop_back();
    entry.session->Release();
    entry.context->handle = nullptr;
    entry.source->Release();
  }
  // Swapping with an empty temporary gives back the vector's memory as well, which emptying it
  // alone would not do.
  std::vector<DataSourceEntry>().swap(list);
  oledb::ClearErrorInfo();
  return ResultOk;
}
