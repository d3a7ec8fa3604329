// The "MSDASQL" provider: OLE DB data sources over the ODBC driver
// manager. A data source is one ODBC connection made from "Extended
// Properties" (or from Data Source, User ID, Password and Initial
// Catalog); a session runs statements on it; a rowset reads the first
// result of a statement with columns, one row at a time, and reports the
// column types an ODBC bridge gives them.
#include <sql.h>
#include <sqlext.h>
#include <sqlucode.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "library/jsodbc.h"
#include "library/jsoledb.h"
#include "library/odbcconnstr.h"

using namespace oledb;

namespace {

// ---- connection strings and their secrets ---------------------------------

char16_t Lower(char16_t c) { return (c >= u'A' && c <= u'Z') ? static_cast<char16_t>(c + 32) : c; }

bool IsBlank(char16_t c) { return c == u' ' || c == u'\t'; }

// Only ASCII letters are lowered, and blanks go from both ends but not from the middle, so " Pwd "
// compares equal to "pwd" while "p wd" does not.
std::u16string TrimmedLower(const std::u16string& s) {
  size_t b = 0, e = s.size();
  while (b < e && IsBlank(s[b])) b++;
  while (e > b && IsBlank(s[e - 1])) e--;
  std::u16string out;
  for (size_t i = b; i < e; i++) out += Lower(s[i]);
  return out;
}

// The password values of an ODBC connection string (PWD or PASSWORD, a
// braced value with "}}" for '}'), so that no description shows them.
void OdbcSecrets(const std::u16string& text, std::vector<std::u16string>* secrets) {
  // Each turn of the loop takes one "key=value" segment and leaves i just past its ';'. With
  // "DSN=x;PWD={a}}b}" the first turn yields key "dsn" and value "x", the second key "pwd" and
  // value "a}b", and only the second value is kept.
  size_t i = 0;
  while (i < text.size()) {
    size_t keyStart = i;
    while (i < text.size() && text[i] != u'=' && text[i] != u';') i++;
    std::u16string key = TrimmedLower(text.substr(keyStart, i - keyStart));
    // A segment with no '=' has no value, so it is stepped over. The end-of-text test comes first
    // because text[i] must not be read there.
    if (i == text.size() || text[i] == u';') {
      i++;
      continue;
    }
    i++;  // '='
    std::u16string value;
    while (i < text.size() && IsBlank(text[i])) i++;
    if (i < text.size() && text[i] == u'{') {
      i++;
      // Inside braces ';' and blanks belong to the value. A doubled '}' adds one '}' and goes on,
      // a single one ends the value, and without a closing brace the value runs to the end of the
      // text.
      while (i < text.size()) {
        if (text[i] == u'}') {
          if (i + 1 < text.size() && text[i + 1] == u'}') {
            value += u'}';
            i += 2;
            continue;
          }
          i++;
          break;
        }
        value += text[i++];
      }
      while (i < text.size() && text[i] != u';') i++;
    } else {
      while (i < text.size() && text[i] != u';') value += text[i++];
      while (!value.empty() && IsBlank(value.back())) value.pop_back();
    }
    i++;
    // An empty value is left out because there is nothing to mask, and SetError would otherwise
    // replace every bare "=" with itself.
    if ((key == u"pwd" || key == u"password") && !value.empty()) secrets->push_back(value);
  }
}

// Passwords shorter than this are masked only after an '='.
constexpr size_t kMaskedLength = 4;

// value as one attribute value of an ODBC connection string.
std::u16string Braced(const std::u16string& value) {
  // Inside the braces only '}' needs doubling: "a;b}c" becomes "{a;b}}c}", which OdbcSecrets reads
  // back as "a;b}c".
  std::u16string out = u"{";
  for (char16_t c : value) {
    out += c;
    if (c == u'}') out += u'}';
  }
  return out + u"}";
}

void Replace(std::u16string* text, const std::u16string& what, const std::u16string& with) {
  // find() matches an empty string at every position, so an empty search text has to stop here.
  // The loop resumes after the inserted text, so a replacement that contains the searched text is
  // not replaced again.
  if (what.empty()) return;
  for (size_t at = text->find(what); at != std::u16string::npos; at = text->find(what, at + with.size()))
    text->replace(at, what.size(), with);
}

// ---- the data source ------------------------------------------------------

class MsdasqlSession;

// Owns the one connection handle that sessions and rowsets use. Each of them holds a reference to
// this object, so the handle is closed only in the destructor, after the last of them has let go.
// It also turns ODBC diagnostics into error descriptions for them, since it knows which passwords
// to hide.
class MsdasqlDataSource : public DataSource {
 public:
  explicit MsdasqlDataSource(std::u16string target) : target_(std::move(target)) { OdbcSecrets(target_, &secrets_); }

  HRESULT Initialize() override {
    // A second call keeps the open connection. Connecting again would overwrite the handle and
    // leak the first one.
    if (connection_) return S_OK;
    SQLHENV env = SQL_NULL_HENV;
    if (Failed(OdbcEnvironment(&env))) {
      SetErrorInfo(u"The ODBC driver manager is not available");
      return E_FAIL;
    }
    SQLHDBC made = SQL_NULL_HDBC;
    if (!OdbcOk(gOdbc.SQLAllocHandle(SQL_HANDLE_DBC, env, &made))) return E_OUTOFMEMORY;
    char16_t out[1024];
    SQLSMALLINT outLength = 0;
    std::u16string text = target_;
    // SQL_DRIVER_NOPROMPT makes the driver fail when the string lacks something, where it could
    // otherwise open a dialog. The completed string it writes to out is not kept.
    SQLRETURN r = gOdbc.SQLDriverConnectW(made, nullptr, OdbcText(text.data()),
                                          static_cast<SQLSMALLINT>(std::min<size_t>(text.size(), 32767)), OdbcText(out),
                                          1024, &outLength, SQL_DRIVER_NOPROMPT);
    if (!OdbcOk(r)) {
      // The diagnostic belongs to the handle, so it has to be read before the handle is freed.
      SetError(SQL_HANDLE_DBC, made);
      gOdbc.SQLFreeHandle(SQL_HANDLE_DBC, made);
      return E_FAIL;
    }
    // Stored only after a successful connect. The destructor and Reset therefore take a non-null
    // connection_ to be one that was really opened.
    connection_ = made;
    return S_OK;
  }

  HRESULT CreateSession(Session** session) override;

  // Makes an open connection ready for another use: it fails if there is no connection or the
  // driver reports it dead, and otherwise rolls back. A driver that can't answer the question is
  // not treated as dead.
  HRESULT Reset() override {
    if (!connection_) return E_FAIL;
    SQLUINTEGER dead = SQL_CD_FALSE;
    SQLRETURN r = gOdbc.SQLGetConnectAttrW(connection_, SQL_ATTR_CONNECTION_DEAD, &dead, SQL_IS_UINTEGER, nullptr);
    if (OdbcOk(r) && dead == SQL_CD_TRUE) {
      SetErrorInfo(u"The connection to the data source is lost");
      return E_FAIL;
    }
    // Sessions leave no cursor open between calls; a transaction a
    // statement began is undone.
    gOdbc.SQLEndTran(SQL_HANDLE_DBC, connection_, SQL_ROLLBACK);
    return S_OK;
  }

  SQLHDBC connection() const { return connection_; }

  // The first diagnostic of a handle as the error description, without
  // the connection's passwords.
  void SetError(SQLSMALLINT type, SQLHANDLE handle) {
    std::u16string message = OdbcFirstDiagnostic(type, handle);
    if (message.empty()) message = u"Unspecified error of the ODBC data source";
    // The whole connection string goes first, while it can still match. Once the loop below has
    // cut a password out of the message, the full target_ would no longer be found in it.
    Replace(&message, target_, OdbcMaskConnectionString(target_.data(), target_.size()));
    // A password the driver repeats goes too; one of a few letters would
    // take those letters out of every word, and is only masked where the
    // text shows it as an attribute.
    for (const std::u16string& secret : secrets_) {
      // With the password "abc", "PWD=abc" becomes "PWD=" and an "abc" elsewhere stays. With
      // "abcd", any further occurrence also turns into "****".
      Replace(&message, u"=" + secret, u"=");
      if (secret.size() >= kMaskedLength) Replace(&message, secret, u"****");
    }
    SetErrorInfo(message);
  }

 protected:
  ~MsdasqlDataSource() override {
    if (connection_) {
      // ODBC refuses to disconnect while a transaction is open, so the rollback must come before
      // SQLDisconnect, and the handle can only be freed once it is disconnected.
      gOdbc.SQLEndTran(SQL_HANDLE_DBC, connection_, SQL_ROLLBACK);
      gOdbc.SQLDisconnect(connection_);
      gOdbc.SQLFreeHandle(SQL_HANDLE_DBC, connection_);
    }
  }

 private:
  std::u16string target_;
  std::vector<std::u16string> secrets_;
  SQLHDBC connection_ = SQL_NULL_HDBC;
};

// ---- rowsets --------------------------------------------------------------

struct ColumnRead {
  ColumnInfo info;
  SQLSMALLINT sqlType;
};

// Maps the driver's SQL type to the reported column type, which also decides how
// MsdasqlRowset::Read fetches the value. The flags say only whether the column is fixed-length or
// long; Describe adds nullability, so it must set its flag after this call, which overwrites
// info->flags.
void TypeOf(SQLSMALLINT sqlType, ColumnInfo* info) {
  uint32_t flags = 0;
  uint16_t type;
  switch (sqlType) {
    case SQL_INTEGER:
      type = DBTYPE_I4;
      break;
    case SQL_SMALLINT:
      type = DBTYPE_I2;
      break;
    case SQL_TINYINT:
      type = DBTYPE_UI1;
      break;
    case SQL_BIGINT:
      type = DBTYPE_I8;
      break;
    case SQL_REAL:
      type = DBTYPE_R4;
      break;
    case SQL_FLOAT:
    case SQL_DOUBLE:
      type = DBTYPE_R8;
      break;
    case SQL_DECIMAL:
    case SQL_NUMERIC:
      type = DBTYPE_NUMERIC;
      break;
    case SQL_BIT:
      type = DBTYPE_BOOL;
      break;
    case SQL_CHAR:
      type = DBTYPE_STR;
      flags = DBCOLUMNFLAGS_ISFIXEDLENGTH;
      break;
    case SQL_VARCHAR:
      type = DBTYPE_STR;
      break;
    case SQL_LONGVARCHAR:
      type = DBTYPE_STR;
      flags = DBCOLUMNFLAGS_ISLONG;
      break;
    case SQL_WCHAR:
      type = DBTYPE_WSTR;
      flags = DBCOLUMNFLAGS_ISFIXEDLENGTH;
      break;
    case SQL_WVARCHAR:
      type = DBTYPE_WSTR;
      break;
    case SQL_WLONGVARCHAR:
      type = DBTYPE_WSTR;
      flags = DBCOLUMNFLAGS_ISLONG;
      break;
    case SQL_BINARY:
      type = DBTYPE_BYTES;
      flags = DBCOLUMNFLAGS_ISFIXEDLENGTH;
      break;
    case SQL_VARBINARY:
      type = DBTYPE_BYTES;
      break;
    case SQL_LONGVARBINARY:
      type = DBTYPE_BYTES;
      flags = DBCOLUMNFLAGS_ISLONG;
      break;
    case SQL_GUID:
      type = DBTYPE_GUID;
      break;
    // Dates, times and timestamps each have an ODBC 3 code and an older ODBC 2 code, and a driver
    // may report either.
    case SQL_TYPE_DATE:
    case SQL_DATE:
      type = DBTYPE_DBDATE;
      break;
    case SQL_TYPE_TIME:
    case SQL_TIME:
      type = DBTYPE_DBTIME;
      break;
    case SQL_TYPE_TIMESTAMP:
    case SQL_TIMESTAMP:
      type = DBTYPE_DBTIMESTAMP;
      break;
    default:
      type = DBTYPE_WSTR;
      break;  // read as the driver's text
  }
  info->type = type;
  info->flags = flags;
}

// Reads the current result of an executed statement, forward only. It takes over the statement
// handle and frees it in the destructor, so whoever constructs one must not free the handle
// afterwards. Describe has to succeed before rows are fetched, because GetNextRow takes the number
// and types of the values from columns_.
class MsdasqlRowset : public Rowset {
 public:
  MsdasqlRowset(MsdasqlDataSource* source, SQLHSTMT statement) : source_(source), statement_(statement) {
    source_->AddRef();
  }

  // Fills columns_ from the driver's metadata. It appends, so it is meant to run once per rowset;
  // a second run would list each column twice.
  HRESULT Describe() {
    SQLSMALLINT count = 0;
    if (!OdbcOk(gOdbc.SQLNumResultCols(statement_, &count))) return Fail();
    // ODBC numbers result columns from 1, while columns_ counts from 0; GetNextRow adds the 1
    // back.
    for (SQLUSMALLINT i = 1; i <= static_cast<SQLUSMALLINT>(count); i++) {
      char16_t name[512] = {0};
      SQLSMALLINT nameLength = 0, type = 0, digits = 0, nullable = 0;
      SQLULEN size = 0;
      if (!OdbcOk(
              gOdbc.SQLDescribeColW(statement_, i, OdbcText(name), 512, &nameLength, &type, &size, &digits, &nullable)))
        return Fail();
      ColumnRead column;
      // nameLength is the full length of the name even when the buffer cut it short. A name of 600
      // characters leaves 511 and a NUL in name, so the length is capped at 511 to stay inside the
      // array, and a negative length counts as 0.
      column.info.name.assign(name, std::min<size_t>(static_cast<size_t>(std::max<SQLSMALLINT>(nameLength, 0)), 511));
      column.sqlType = type;
      TypeOf(type, &column.info);
      // A driver that doesn't know answers SQL_NULLABLE_UNKNOWN, and such a column is reported as
      // nullable too.
      if (nullable != SQL_NO_NULLS) column.info.flags |= DBCOLUMNFLAGS_ISNULLABLE;
      columns_.push_back(column);
    }
    return S_OK;
  }

  HRESULT GetColumnInfo(std::vector<ColumnInfo>* columns) override {
    columns->clear();
    for (const ColumnRead& c : columns_) columns->push_back(c.info);
    return S_OK;
  }

  // Moves to the next row and reads all its columns. At the end it returns DB_S_ENDOFROWSET, a
  // success code, so callers must compare with S_OK and not just test for failure.
  HRESULT GetNextRow(std::vector<Variant>* values) override {
    if (done_) return DB_S_ENDOFROWSET;
    OdbcRunningStatement running(statement_);
    SQLRETURN r = gOdbc.SQLFetch(statement_);
    if (r == SQL_NO_DATA) {
      // Remembered so that later calls answer at once and don't fetch again on a finished cursor.
      done_ = true;
      return DB_S_ENDOFROWSET;
    }
    if (!OdbcOk(r)) return Fail();
    values->resize(columns_.size());
    // Columns are read from left to right because many drivers allow SQLGetData only in ascending
    // column order. If one fails, the columns before it are already filled in values.
    for (size_t i = 0; i < columns_.size(); i++) {
      HRESULT hr = Read(static_cast<SQLUSMALLINT>(i + 1), columns_[i].info.type, &(*values)[i]);
      if (HrFailed(hr)) return hr;
    }
    return S_OK;
  }

 protected:
  ~MsdasqlRowset() override {
    // The statement must go before the reference to the source: that Release may be the last one,
    // and it would then disconnect the connection the statement belongs to.
    gOdbc.SQLFreeHandle(SQL_HANDLE_STMT, statement_);
    source_->Release();
  }

 private:
  HRESULT Fail() {
    source_->SetError(SQL_HANDLE_STMT, statement_);
    return E_FAIL;
  }

  // A fixed-size value; false in *isNull for SQL NULL.
  HRESULT Fixed(SQLUSMALLINT column, SQLSMALLINT cType, void* buffer, SQLLEN size, bool* isNull) {
    // For SQL NULL the driver puts SQL_NULL_DATA here and leaves buffer unfilled, so callers look
    // at *isNull before they use the value.
    SQLLEN indicator = 0;
    SQLRETURN r = gOdbc.SQLGetData(statement_, column, cType, buffer, size, &indicator);
    if (!OdbcOk(r)) return Fail();
    *isNull = indicator == SQL_NULL_DATA;
    return S_OK;
  }

  // Text (SQL_C_WCHAR) or bytes, read in parts until the driver has no more.
  HRESULT Long(SQLUSMALLINT column, bool wide, std::u16string* text, std::vector<uint8_t>* bytes, bool* isNull) {
    *isNull = false;
    // Each SQLGetData call on the same column continues where the last one stopped. A text of 5000
    // characters is 10000 bytes: the first call gives 8190 bytes (4095 characters) and reports
    // more to come, the second gives the other 1810 bytes (905 characters) and returns
    // SQL_SUCCESS.
    uint8_t buffer[8192];
    SQLSMALLINT cType = wide ? SQL_C_WCHAR : SQL_C_BINARY;
    for (;;) {
      SQLLEN indicator = 0;
      SQLRETURN r = gOdbc.SQLGetData(statement_, column, cType, buffer, sizeof buffer, &indicator);
      // Reached when the part before ended the value but came back with a warning, or when there
      // was nothing left to read. What has been gathered so far is the whole value.
      if (r == SQL_NO_DATA) return S_OK;
      if (!OdbcOk(r)) return Fail();
      if (indicator == SQL_NULL_DATA) {
        *isNull = true;
        return S_OK;
      }
      // A text part ends with a terminating NUL the count leaves out.
      size_t room = wide ? sizeof buffer - sizeof(char16_t) : sizeof buffer;
      // The indicator counts what was left before this call, not what was copied, so anything
      // above room means a full buffer. SQL_NO_TOTAL is negative and is tested before the cast to
      // size_t.
      size_t got =
          (indicator == SQL_NO_TOTAL || static_cast<size_t>(indicator) > room) ? room : static_cast<size_t>(indicator);
      if (wide)
        text->append(reinterpret_cast<const char16_t*>(buffer), got / sizeof(char16_t));
      else
        bytes->insert(bytes->end(), buffer, buffer + got);
      // SQL_SUCCESS marks the last part. SQL_SUCCESS_WITH_INFO usually means the part was cut, so
      // the loop asks again.
      if (r == SQL_SUCCESS) return S_OK;
    }
  }

  // Fetches one column into v. Most cases set vt without waiting for the result; the checks after
  // the switch then put right a failure (v is cleared) or a NULL (VT_NULL), so a new case must
  // leave through break and not return early.
  HRESULT Read(SQLUSMALLINT column, uint16_t type, Variant* v) {
    v->Clear();
    bool isNull = false;
    HRESULT hr = S_OK;
    switch (type) {
      case DBTYPE_I4:
        hr = Fixed(column, SQL_C_SLONG, &v->i4, sizeof v->i4, &isNull);
        v->vt = VT_I4;
        break;
      case DBTYPE_I2:
        hr = Fixed(column, SQL_C_SSHORT, &v->i2, sizeof v->i2, &isNull);
        v->vt = VT_I2;
        break;
      case DBTYPE_UI1:
        hr = Fixed(column, SQL_C_UTINYINT, &v->ui1, sizeof v->ui1, &isNull);
        v->vt = VT_UI1;
        break;
      case DBTYPE_I8:
        hr = Fixed(column, SQL_C_SBIGINT, &v->i8, sizeof v->i8, &isNull);
        v->vt = VT_I8;
        break;
      case DBTYPE_R4:
        hr = Fixed(column, SQL_C_FLOAT, &v->r4, sizeof v->r4, &isNull);
        v->vt = VT_R4;
        break;
      case DBTYPE_R8:
        hr = Fixed(column, SQL_C_DOUBLE, &v->r8, sizeof v->r8, &isNull);
        v->vt = VT_R8;
        break;
      case DBTYPE_BOOL: {
        unsigned char bit = 0;
        hr = Fixed(column, SQL_C_BIT, &bit, sizeof bit, &isNull);
        v->vt = VT_BOOL;
        // VARIANT_TRUE is -1, not 1, so the driver's bit can't be copied as it is.
        v->boolVal = bit ? VARIANT_TRUE : VARIANT_FALSE;
        break;
      }
      case DBTYPE_NUMERIC: {
        // Fetched as text so that the digits reach DecimalFromText exactly, without rounding
        // through a double.
        std::u16string text;
        hr = Long(column, true, &text, nullptr, &isNull);
        if (!HrFailed(hr) && !isNull) {
          if (DecimalFromText(text, &v->decimal)) {
            v->vt = VT_DECIMAL;
          } else {
            // More digits than a decimal holds: the nearest double.
            std::string narrow(text.begin(), text.end());
            v->vt = VT_R8;
            v->r8 = std::strtod(narrow.c_str(), nullptr);
          }
        }
        break;
      }
      case DBTYPE_GUID: {
        // The column is reported as DBTYPE_GUID, but the value is handed over as a string in
        // braces with upper-case hex digits, 38 characters long.
        SQLGUID g{};
        hr = Fixed(column, SQL_C_GUID, &g, sizeof g, &isNull);
        if (!HrFailed(hr) && !isNull) {
          char text[64];
          snprintf(text, sizeof text, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", g.Data1, g.Data2, g.Data3,
                   g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
          v->vt = VT_BSTR;
          v->bstr.assign(text, text + std::strlen(text));
        }
        break;
      }
      case DBTYPE_DBDATE:
      case DBTYPE_DBTIMESTAMP: {
        // Date columns are fetched as timestamps too, and ODBC then sets the time to midnight, so
        // one path serves both types.
        SQL_TIMESTAMP_STRUCT t{};
        hr = Fixed(column, SQL_C_TYPE_TIMESTAMP, &t, sizeof t, &isNull);
        // ODBC gives the fraction in billionths of a second: 123456789 becomes 123 milliseconds
        // and the rest is dropped. Fields that DateFromFields can't turn into a date give VT_NULL
        // below.
        DateFields f{t.year, t.month, t.day, t.hour, t.minute, t.second, static_cast<int32_t>(t.fraction / 1000000)};
        if (!HrFailed(hr) && !isNull) v->vt = DateFromFields(f, &v->date) ? VT_DATE : VT_NULL;
        break;
      }
      case DBTYPE_DBTIME: {
        SQL_TIME_STRUCT t{};
        hr = Fixed(column, SQL_C_TYPE_TIME, &t, sizeof t, &isNull);
        // 30 December 1899 is day zero of the OLE date scale, so a time alone becomes just the
        // fraction of a day: 18:00 is 0.75.
        DateFields f{1899, 12, 30, t.hour, t.minute, t.second, 0};
        if (!HrFailed(hr) && !isNull) v->vt = DateFromFields(f, &v->date) ? VT_DATE : VT_NULL;
        break;
      }
      case DBTYPE_BYTES:
        hr = Long(column, false, nullptr, &v->bytes, &isNull);
        v->vt = VT_ARRAY | VT_UI1;
        break;
      default:
        hr = Long(column, true, &v->bstr, nullptr, &isNull);
        v->vt = VT_BSTR;
        break;
    }
    if (HrFailed(hr)) {
      v->Clear();
      return hr;
    }
    if (isNull) {
      v->Clear();
      v->vt = VT_NULL;
    }
    return S_OK;
  }

  MsdasqlDataSource* source_;
  SQLHSTMT statement_;
  std::vector<ColumnRead> columns_;
  bool done_ = false;
};

// The tables schema: the catalogue's rows under the schema rowset's names.
class TablesRowset : public Rowset {
 public:
  // Takes over the caller's reference to inner without adding one; the destructor releases it, and
  // the statement goes with it.
  explicit TablesRowset(MsdasqlRowset* inner) : inner_(inner) {}

  HRESULT GetColumnInfo(std::vector<ColumnInfo>* columns) override {
    *columns = {
        {u"TABLE_CATALOG", DBTYPE_WSTR, DBCOLUMNFLAGS_ISNULLABLE},
        {u"TABLE_SCHEMA", DBTYPE_WSTR, DBCOLUMNFLAGS_ISNULLABLE},
        {u"TABLE_NAME", DBTYPE_WSTR, DBCOLUMNFLAGS_ISNULLABLE},
        {u"TABLE_TYPE", DBTYPE_WSTR, DBCOLUMNFLAGS_ISNULLABLE},
        {u"TABLE_GUID", DBTYPE_GUID, DBCOLUMNFLAGS_ISNULLABLE | DBCOLUMNFLAGS_ISFIXEDLENGTH},
        {u"DESCRIPTION", DBTYPE_WSTR, DBCOLUMNFLAGS_ISNULLABLE},
        {u"TABLE_PROPID", DBTYPE_UI4, DBCOLUMNFLAGS_ISNULLABLE | DBCOLUMNFLAGS_ISFIXEDLENGTH},
        {u"DATE_CREATED", DBTYPE_DATE, DBCOLUMNFLAGS_ISNULLABLE | DBCOLUMNFLAGS_ISFIXEDLENGTH},
        {u"DATE_MODIFIED", DBTYPE_DATE, DBCOLUMNFLAGS_ISNULLABLE | DBCOLUMNFLAGS_ISFIXEDLENGTH},
    };
    return S_OK;
  }

  HRESULT GetNextRow(std::vector<Variant>* values) override {
    std::vector<Variant> row;
    HRESULT hr = inner_->GetNextRow(&row);
    // Passes on the end of the rowset as well as errors, leaving values untouched.
    if (hr != S_OK) return hr;
    // SQLTables gives catalogue, schema, name, type and remarks, in that order. Resizing to 5
    // keeps the moves below in range if a driver returns fewer columns, and drops any extra ones.
    row.resize(5);
    values->assign(9, Variant());
    // Columns the catalogue has no data for stay NULL: TABLE_GUID at 4 and the last three. The
    // remarks therefore go from position 4 to DESCRIPTION at 5.
    for (Variant& v : *values) v.vt = VT_NULL;
    (*values)[0] = std::move(row[0]);
    (*values)[1] = std::move(row[1]);
    (*values)[2] = std::move(row[2]);
    (*values)[3] = std::move(row[3]);
    (*values)[5] = std::move(row[4]);
    return S_OK;
  }

 protected:
  ~TablesRowset() override { inner_->Release(); }

 private:
  MsdasqlRowset* inner_;
};

// ---- sessions -------------------------------------------------------------

// A bound parameter's storage, alive until the statement has run.
struct ParameterData {
  std::u16string text;
  std::vector<uint8_t> bytes;
  SQLINTEGER i4 = 0;
  double r8 = 0;
  unsigned char bit = 0;
  SQL_TIMESTAMP_STRUCT timestamp{};
  SQLLEN indicator = 0;
};

// Runs statements on the source's connection, each on a statement handle of its own. The handle
// passes to a rowset if there is a result to read and is freed at once if not. The session keeps
// no list of its rowsets, and they hold the source themselves, so a rowset can outlive its
// session.
class MsdasqlSession : public Session {
 public:
  explicit MsdasqlSession(MsdasqlDataSource* source) : source_(source) { source_->AddRef(); }

  HRESULT Execute(const std::u16string& text, const std::vector<Variant>& parameters, int64_t* rowsAffected,
                  Rowset** rowset) override {
    *rowsAffected = -1;
    *rowset = nullptr;
    SQLHSTMT statement = SQL_NULL_HSTMT;
    if (!OdbcOk(gOdbc.SQLAllocHandle(SQL_HANDLE_STMT, source_->connection(), &statement))) {
      source_->SetError(SQL_HANDLE_DBC, source_->connection());
      return E_FAIL;
    }
    bool taken = false;
    HRESULT hr = Run(statement, text, parameters, rowsAffected, rowset, &taken);
    // Run leaves the handle in one of three states: owned by the returned rowset, already freed by
    // a rowset that failed to describe itself (taken), or still ours. Only the last is freed here,
    // as anything else would free it twice.
    if (!*rowset && !taken) gOdbc.SQLFreeHandle(SQL_HANDLE_STMT, statement);
    return hr;
  }

  HRESULT GetTables(Rowset** rowset) override {
    *rowset = nullptr;
    SQLHSTMT statement = SQL_NULL_HSTMT;
    if (!OdbcOk(gOdbc.SQLAllocHandle(SQL_HANDLE_STMT, source_->connection(), &statement))) {
      source_->SetError(SQL_HANDLE_DBC, source_->connection());
      return E_FAIL;
    }
    SQLRETURN r;
    {
      OdbcRunningStatement running(statement);
      // Null names set no filter, so the driver lists the tables of every catalogue, schema and
      // type it can report.
      r = gOdbc.SQLTablesW(statement, nullptr, 0, nullptr, 0, nullptr, 0, nullptr, 0);
    }
    if (!OdbcOk(r)) {
      source_->SetError(SQL_HANDLE_STMT, statement);
      gOdbc.SQLFreeHandle(SQL_HANDLE_STMT, statement);
      return E_FAIL;
    }
    auto* inner = new (std::nothrow) MsdasqlRowset(source_, statement);
    if (!inner) {
      gOdbc.SQLFreeHandle(SQL_HANDLE_STMT, statement);
      return E_OUTOFMEMORY;
    }
    HRESULT hr = inner->Describe();
    if (HrFailed(hr)) {
      // From here on inner owns the statement, so releasing inner is what frees it; a separate
      // SQLFreeHandle would be a second free.
      inner->Release();
      return hr;
    }
    *rowset = new (std::nothrow) TablesRowset(inner);
    if (!*rowset) {
      inner->Release();
      return E_OUTOFMEMORY;
    }
    return S_OK;
  }

 protected:
  ~MsdasqlSession() override { source_->Release(); }

 private:
  // Copies v into d and binds that copy. ODBC keeps the addresses of the data and of the indicator
  // and reads them only in SQLExecute, so d must neither move nor die before then.
  HRESULT Bind(SQLHSTMT statement, SQLUSMALLINT number, const Variant& v, ParameterData* d) {
    SQLSMALLINT cType = SQL_C_CHAR, sqlType = SQL_VARCHAR;
    SQLULEN size = 1;
    SQLPOINTER data = nullptr;
    SQLLEN length = 0;
    d->indicator = 0;
    switch (v.vt) {
      case VT_BSTR:
        d->text = v.bstr;
        cType = SQL_C_WCHAR;
        sqlType = d->text.size() > 4000 ? SQL_WLONGVARCHAR : SQL_WVARCHAR;
        // Many drivers reject a column size of 0, so an empty string is declared with size 1; the
        // indicator of 0 still sends it as empty and not as NULL.
        size = std::max<size_t>(d->text.size(), 1);
        data = d->text.data();
        length = static_cast<SQLLEN>(d->text.size() * sizeof(char16_t));
        d->indicator = length;
        break;
      case VT_I4:
        d->i4 = v.i4;
        cType = SQL_C_SLONG;
        sqlType = SQL_INTEGER;
        size = 10;
        data = &d->i4;
        break;
      case VT_R8:
        d->r8 = v.r8;
        cType = SQL_C_DOUBLE;
        sqlType = SQL_DOUBLE;
        size = 15;
        data = &d->r8;
        break;
      case VT_BOOL:
        d->bit = v.boolVal ? 1 : 0;
        cType = SQL_C_BIT;
        sqlType = SQL_BIT;
        data = &d->bit;
        break;
      case VT_DATE: {
        DateFields f;
        // A date that can't be split into fields is sent as NULL, with the type defaults set at
        // the top.
        if (!DateToFields(v.date, &f)) {
          d->indicator = SQL_NULL_DATA;
          break;
        }
        d->timestamp = SQL_TIMESTAMP_STRUCT{static_cast<SQLSMALLINT>(f.year),
                                            static_cast<SQLUSMALLINT>(f.month),
                                            static_cast<SQLUSMALLINT>(f.day),
                                            static_cast<SQLUSMALLINT>(f.hour),
                                            static_cast<SQLUSMALLINT>(f.minute),
                                            static_cast<SQLUSMALLINT>(f.second),
                                            static_cast<SQLUINTEGER>(f.millisecond) * 1000000u};
        cType = SQL_C_TYPE_TIMESTAMP;
        sqlType = SQL_TYPE_TIMESTAMP;
        // The length of "yyyy-mm-dd hh:mm:ss.fff", which goes with the 3 fractional digits passed
        // to SQLBindParameter.
        size = 23;
        data = &d->timestamp;
        length = sizeof d->timestamp;
        break;
      }
      case VT_ARRAY | VT_UI1:
        d->bytes = v.bytes;
        // An empty vector may have a null data pointer, so one byte is added to give a real
        // address. Sizes are taken from v.bytes and not from the copy, so the extra byte is not
        // sent.
        if (d->bytes.empty()) d->bytes.push_back(0);
        cType = SQL_C_BINARY;
        sqlType = v.bytes.size() > 8000 ? SQL_LONGVARBINARY : SQL_VARBINARY;
        size = std::max<size_t>(v.bytes.size(), 1);
        data = d->bytes.data();
        length = static_cast<SQLLEN>(v.bytes.size());
        d->indicator = length;
        break;
      default:
        d->indicator = SQL_NULL_DATA;
        break;
    }
    SQLSMALLINT digits = cType == SQL_C_TYPE_TIMESTAMP ? 3 : 0;
    SQLRETURN r = gOdbc.SQLBindParameter(statement, number, SQL_PARAM_INPUT, cType, sqlType, size, digits, data, length,
                                         &d->indicator);
    if (!OdbcOk(r)) {
      source_->SetError(SQL_HANDLE_STMT, statement);
      return E_FAIL;
    }
    return S_OK;
  }

  HRESULT Run(SQLHSTMT statement, const std::u16string& text, const std::vector<Variant>& parameters,
              int64_t* rowsAffected, Rowset** rowset, bool* taken) {
    std::u16string sql = text;
    if (!OdbcOk(gOdbc.SQLPrepareW(statement, OdbcText(sql.data()), static_cast<SQLINTEGER>(sql.size())))) {
      source_->SetError(SQL_HANDLE_STMT, statement);
      return DB_E_ERRORSINCOMMAND;
    }
    // Sized once and never grown, because the driver holds pointers into its elements from Bind
    // until SQLExecute.
    std::vector<ParameterData> data(parameters.size());
    for (size_t i = 0; i < parameters.size(); i++) {
      HRESULT hr = Bind(statement, static_cast<SQLUSMALLINT>(i + 1), parameters[i], &data[i]);
      if (HrFailed(hr)) return hr;
    }
    SQLRETURN r;
    {
      // The braces end running as soon as SQLExecute returns, before diagnostics are read or
      // results examined.
      OdbcRunningStatement running(statement);
      r = gOdbc.SQLExecute(statement);
    }
    // ODBC 3 answers SQL_NO_DATA when a searched UPDATE or DELETE touched no rows: a success with
    // a count of 0.
    if (r == SQL_NO_DATA) {
      *rowsAffected = 0;
      return S_OK;
    }
    if (!OdbcOk(r)) {
      source_->SetError(SQL_HANDLE_STMT, statement);
      return DB_E_ERRORSINCOMMAND;
    }
    // The first result with columns is the rowset; the counts of the
    // statements before it add up (a rowset's own count is unknown, -1).
    bool counted = false;
    for (;;) {
      SQLSMALLINT columns = 0;
      if (!OdbcOk(gOdbc.SQLNumResultCols(statement, &columns))) {
        source_->SetError(SQL_HANDLE_STMT, statement);
        return E_FAIL;
      }
      if (columns > 0) {
        auto* made = new (std::nothrow) MsdasqlRowset(source_, statement);
        if (!made) return E_OUTOFMEMORY;
        HRESULT hr = made->Describe();
        if (HrFailed(hr)) {
          // The rowset frees the statement with itself.
          *taken = true;
          made->Release();
          return hr;
        }
        *rowset = made;
        return S_OK;
      }
      SQLLEN count = -1;
      // A negative count means the driver doesn't know it, and is skipped. For an INSERT of 3 rows
      // and an UPDATE of 2 before a SELECT the sum goes from -1 to 3 to 5; counted keeps the
      // initial -1 out of it. If no count is known, -1 remains.
      if (OdbcOk(gOdbc.SQLRowCount(statement, &count)) && count >= 0) {
        *rowsAffected = (counted ? *rowsAffected : 0) + count;
        counted = true;
      }
      {
        OdbcRunningStatement running(statement);
        r = gOdbc.SQLMoreResults(statement);
      }
      if (r == SQL_NO_DATA) return S_OK;
      if (!OdbcOk(r)) {
        source_->SetError(SQL_HANDLE_STMT, statement);
        return DB_E_ERRORSINCOMMAND;
      }
    }
  }

  MsdasqlDataSource* source_;
};

// Defined here because it needs the complete MsdasqlSession. The session adds its own reference to
// the source, which keeps the connection open for as long as it lives.
HRESULT MsdasqlDataSource::CreateSession(Session** session) {
  if (!connection_) {
    SetErrorInfo(u"The data source is not initialized");
    return E_FAIL;
  }
  *session = new (std::nothrow) MsdasqlSession(this);
  return *session ? S_OK : E_OUTOFMEMORY;
}

// ---- the provider ---------------------------------------------------------

HRESULT CreateMsdasql(const InitProperties& properties, DataSource** source) {
  std::u16string target;
  // When Extended Properties is present it is used as it stands, and the four separate properties
  // are not looked at.
  if (const std::u16string* extended = InitStringFind(properties, u"Extended Properties")) {
    target = *extended;
  } else {
    struct Key {
      const char16_t* initKey;
      const char16_t* odbcKey;
    } const keys[] = {
        {u"Data Source", u"DSN"}, {u"User ID", u"UID"}, {u"Password", u"PWD"}, {u"Initial Catalog", u"DATABASE"}};
    // Properties that are absent are skipped. Data Source "Shop" with Password "a}b" gives
    // "DSN={Shop};PWD={a}}b}"; the braces keep a ';' inside a value from starting a new attribute.
    for (const Key& k : keys) {
      const std::u16string* value = InitStringFind(properties, k.initKey);
      if (!value) continue;
      if (!target.empty()) target += u';';
      target += k.odbcKey;
      target += u'=';
      target += Braced(*value);
    }
  }
  *source = new (std::nothrow) MsdasqlDataSource(std::move(target));
  return *source ? S_OK : E_OUTOFMEMORY;
}

}  // namespace

// Both names lead to the same factory, so a connection string may give the provider with or
// without its version suffix.
const Provider OleDbMsdasqlProvider = {u"MSDASQL", CreateMsdasql};
const Provider OleDbMsdasqlProvider1 = {u"MSDASQL.1", CreateMsdasql};
