// A small provider layer for "oledb:" connections: data sources, sessions
// and rowsets with the result codes, value variants and column types that
// scripts written for OLE DB data sources rely on. There is no component
// runtime underneath: a provider is a row in a table of names, and objects
// are reference counted C++ objects.
//
//     oledb::DataSource* source = nullptr;
//     HRESULT hr = oledb::GetDataSource(u"Provider=MSDASQL;...", &source);
//     if (hr >= 0) hr = source->Initialize();
//     ... source->CreateSession(&session); session->Execute(...);
//     source->Release();
//
// A failing call leaves a description for GetErrorInfo, as a provider's
// error object would.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace oledb {

typedef int32_t HRESULT;

#define OLEDB_HR(x) static_cast<oledb::HRESULT>(static_cast<uint32_t>(x))
constexpr HRESULT S_OK = 0;
constexpr HRESULT S_FALSE = 1;
constexpr HRESULT DB_S_ENDOFROWSET = OLEDB_HR(0x00040EC6u);
constexpr HRESULT E_FAIL = OLEDB_HR(0x80004005u);
constexpr HRESULT E_OUTOFMEMORY = OLEDB_HR(0x8007000Eu);
constexpr HRESULT E_INVALIDARG = OLEDB_HR(0x80070057u);
constexpr HRESULT REGDB_E_CLASSNOTREG = OLEDB_HR(0x80040154u);
constexpr HRESULT DB_E_ERRORSINCOMMAND = OLEDB_HR(0x80040E14u);

inline bool HrFailed(HRESULT hr) { return hr < 0; }

// ---- values ---------------------------------------------------------------

enum VarType : uint16_t {
  VT_EMPTY = 0,
  VT_NULL = 1,
  VT_I2 = 2,
  VT_I4 = 3,
  VT_R4 = 4,
  VT_R8 = 5,
  VT_CY = 6,
  VT_DATE = 7,
  VT_BSTR = 8,
  VT_DISPATCH = 9,
  VT_ERROR = 10,
  VT_BOOL = 11,
  VT_VARIANT = 12,
  VT_UNKNOWN = 13,
  VT_DECIMAL = 14,
  VT_I1 = 16,
  VT_UI1 = 17,
  VT_UI2 = 18,
  VT_UI4 = 19,
  VT_I8 = 20,
  VT_UI8 = 21,
  VT_INT = 22,
  VT_UINT = 23,
  VT_ARRAY = 0x2000,
};

constexpr int16_t VARIANT_TRUE = -1;
constexpr int16_t VARIANT_FALSE = 0;

// A 96-bit scaled integer: the value is (hi:lo) / 10^scale, negative when
// sign is 0x80.
struct Decimal {
  uint8_t scale;
  uint8_t sign;
  uint32_t hi;
  uint64_t lo;
};

// Calendar fields of a date (month 1 to 12).
struct DateFields {
  int32_t year, month, day, hour, minute, second, millisecond;
};

// One tagged value. The active member is the one vt names; BSTR text is
// UTF-16 and VT_ARRAY | VT_UI1 keeps its bytes.
struct Variant {
  uint16_t vt = VT_EMPTY;
  union {
    int8_t i1;
    uint8_t ui1;
    int16_t i2;
    uint16_t ui2;
    int32_t i4;
    uint32_t ui4;
    int64_t i8;
    uint64_t ui8;
    float r4;
    double r8;
    int64_t cy;       // scaled by 10 000
    double date;      // days since 1899-12-30, the fraction is the time of day
    int16_t boolVal;  // VARIANT_TRUE or VARIANT_FALSE
    HRESULT scode;
    Decimal decimal;
  };
  std::u16string bstr;
  std::vector<uint8_t> bytes;

  Variant() : ui8(0) {}
  void Clear() {
    vt = VT_EMPTY;
    ui8 = 0;
    decimal = Decimal{};
    bstr.clear();
    bytes.clear();
  }
};

// The date value of calendar fields, and the fields of a date value (false
// when the value is out of the range a date can take).
bool DateFromFields(const DateFields& fields, double* date);
bool DateToFields(double date, DateFields* fields);
double DecimalToDouble(const Decimal& decimal);
// Reads "-12.3400" and the like; false when the text is no number or has
// more digits than 96 bits hold.
bool DecimalFromText(const std::u16string& text, Decimal* decimal);

// ---- columns --------------------------------------------------------------

enum DbType : uint16_t {
  DBTYPE_EMPTY = 0,
  DBTYPE_NULL = 1,
  DBTYPE_I2 = 2,
  DBTYPE_I4 = 3,
  DBTYPE_R4 = 4,
  DBTYPE_R8 = 5,
  DBTYPE_CY = 6,
  DBTYPE_DATE = 7,
  DBTYPE_BSTR = 8,
  DBTYPE_BOOL = 11,
  DBTYPE_VARIANT = 12,
  DBTYPE_DECIMAL = 14,
  DBTYPE_I1 = 16,
  DBTYPE_UI1 = 17,
  DBTYPE_UI2 = 18,
  DBTYPE_UI4 = 19,
  DBTYPE_I8 = 20,
  DBTYPE_UI8 = 21,
  DBTYPE_FILETIME = 64,
  DBTYPE_GUID = 72,
  DBTYPE_BYTES = 128,
  DBTYPE_STR = 129,
  DBTYPE_WSTR = 130,
  DBTYPE_NUMERIC = 131,
  DBTYPE_DBDATE = 133,
  DBTYPE_DBTIME = 134,
  DBTYPE_DBTIMESTAMP = 135,
  DBTYPE_VARNUMERIC = 139,
  DBTYPE_ARRAY = 0x2000,
  DBTYPE_BYREF = 0x4000,
};

constexpr uint32_t DBCOLUMNFLAGS_ISFIXEDLENGTH = 0x10;
constexpr uint32_t DBCOLUMNFLAGS_ISNULLABLE = 0x20;
constexpr uint32_t DBCOLUMNFLAGS_ISLONG = 0x80;

struct ColumnInfo {
  std::u16string name;  // empty when the provider gives none
  uint16_t type;        // DbType
  uint32_t flags;       // DBCOLUMNFLAGS_*
};

// ---- objects --------------------------------------------------------------

// Reference counting: a new object has one reference, Release of the last
// one frees it.
class Object {
 public:
  void AddRef() { refs_++; }
  void Release() {
    if (--refs_ == 0) delete this;
  }

 protected:
  virtual ~Object() = default;

 private:
  int32_t refs_ = 1;
};

class Rowset : public Object {
 public:
  virtual HRESULT GetColumnInfo(std::vector<ColumnInfo>* columns) = 0;
  // The next row, one value per column: S_OK, or DB_S_ENDOFROWSET at the
  // end (values untouched).
  virtual HRESULT GetNextRow(std::vector<Variant>* values) = 0;
};

class Session : public Object {
 public:
  // Runs text with positional parameters ('?'). *rowsAffected: -1 when
  // unknown; *rowset: the first result with columns, or null.
  virtual HRESULT Execute(const std::u16string& text, const std::vector<Variant>& parameters, int64_t* rowsAffected,
                          Rowset** rowset) = 0;
  // The tables schema rowset (TABLE_CATALOG, TABLE_SCHEMA, TABLE_NAME,
  // TABLE_TYPE, TABLE_GUID, DESCRIPTION, TABLE_PROPID, DATE_CREATED,
  // DATE_MODIFIED), no restrictions.
  virtual HRESULT GetTables(Rowset** rowset) = 0;
};

class DataSource : public Object {
 public:
  virtual HRESULT Initialize() = 0;
  virtual HRESULT CreateSession(Session** session) = 0;
  // Back to the state of a fresh connection between requests: an open
  // transaction rolled back, open cursors closed. A failure means the data
  // source can no longer be used.
  virtual HRESULT Reset() = 0;
};

// ---- init strings ---------------------------------------------------------

// key=value pairs in order; keys as written (compare with InitStringFind).
typedef std::vector<std::pair<std::u16string, std::u16string>> InitProperties;

// "Key=value; Key2='quoted; value'": keys trimmed, unquoted values trimmed,
// a value quoted with " or ' runs to its closing quote (a doubled quote
// inside stands for one), "==" in a key stands for '='. E_INVALIDARG when a
// quote is not closed or a pair has no '='.
HRESULT ParseInitString(const char16_t* text, size_t length, InitProperties* properties);
// The value of the last pair whose key equals key in any letter case.
const std::u16string* InitStringFind(const InitProperties& properties, const char16_t* key);

// ---- providers ------------------------------------------------------------

struct Provider {
  const char16_t* name;  // as the "Provider" key names it, any letter case
  HRESULT (*create)(const InitProperties& properties, DataSource** source);
};

// Adds a provider to those GetDataSource knows (first registration of a
// name wins). Providers live for the process.
void RegisterProvider(const Provider* provider);
// The data source the init string's "Provider" names (MSDASQL when it
// names none), not yet initialized. REGDB_E_CLASSNOTREG for a provider
// that is not registered.
HRESULT GetDataSource(const char16_t* text, size_t length, DataSource** source);

// ---- errors ---------------------------------------------------------------

// The description of the last failure a provider recorded: S_OK and the
// text (the record is taken), S_FALSE when there is none.
HRESULT GetErrorInfo(std::u16string* description);
void SetErrorInfo(const std::u16string& description);
void ClearErrorInfo();

}  // namespace oledb
