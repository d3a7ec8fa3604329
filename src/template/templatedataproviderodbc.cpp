// The ODBC template data provider: a provider that connects once and hands
// its first connection to the first data source, data sources over the
// named queries of a data file, datasets that run their query once and keep
// every row, and cursors that walk those rows.
//
// Connections are counted: the data source and each dataset that prepared
// a statement on one hold a reference. The provider's first connection goes
// back to the provider when its last holder lets go; any other is closed.
#include "template/templatedataproviderodbc.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "base/odbcapi.h"
#include "base/streams/stream.h"
#include "base/strings.h"

namespace {

// Strings are built as char16_t and passed to the driver through reinterpret_cast to SQLWCHAR*,
// which works only while both have the same width.
static_assert(sizeof(SQLWCHAR) == sizeof(char16_t), "SQLWCHAR must be 2 bytes");

constexpr uint32_t kOwnsStream = 1;
constexpr uint32_t kParsed = 2;
// Bytes, not characters: one piece holds 2048 UTF-16 units including the terminator the driver
// writes.
constexpr SQLLEN kPiece = 4096;

// SQL_SUCCESS_WITH_INFO counts as success because drivers use it for warnings and for truncated
// text, which ReadWide and Describe both expect.
bool Ok(SQLRETURN r) { return r == SQL_SUCCESS || r == SQL_SUCCESS_WITH_INFO; }

struct Provider;

// The provider's environment, counted by the provider and each connection
// made in it: a connection may outlive the provider inside a dataset.
struct Environment {
  // A plain integer, as in Connection and OdbcDataset; among these structs only the provider's
  // count is atomic, so the others must stay on one thread at a time.
  int32_t references;
  SQLHENV handle;
};

// Accepts null, for a provider that never connected. The handle may be freed only once no
// connection handle made in it remains, which the count per connection ensures.
void EnvironmentRelease(Environment* e) {
  if (!e || --e->references > 0) return;
  gOdbc.SQLFreeHandle(SQL_HANDLE_ENV, e->handle);
  delete e;
}

// A connection handle with its count. At zero it is either parked in its home provider, still
// open, or closed.
struct Connection {
  int32_t references;
  SQLHDBC dbc;
  // Set by TakeConnection and cleared by ProviderRelease, so it does not dangle when a dataset
  // keeps the connection longer than the provider lives.
  Provider* home;  // the provider whose first connection this is; null otherwise
  Environment* environment;
};

struct Provider : TemplateDataProvider {
  Heap* heap;
  std::atomic<int32_t> count;
  std::u16string connectionString;
  Environment* environment;
  Connection* first;
  // True while nobody holds the first connection. It also starts out true with first still null,
  // so first has to be tested before this flag.
  bool firstFree;
};

// How a column is fetched and which template value it becomes; Describe chooses the kind from the
// SQL type and ReadValue switches on it.
enum ColumnKind { KindString, KindInteger, KindBigInt, KindDecimal, KindFloat, KindCurrency, KindDate, KindBoolean };

struct Column {
  std::string name;
  // Kept separately from the position in the columns vector, because columns of unsupported types
  // are left out. If column 2 of 3 is dropped, the third column sits at index 1 with number 3.
  SQLUSMALLINT number;  // in the result, from 1
  ColumnKind kind;
  uint8_t scale;  // decimals
};

// A query and its result. It moves one way: parsed, then described (statement prepared, columns
// known), then fetched (rows kept, statement gone). The described and fetched flags make each step
// run once.
struct OdbcDataset : Dataset {
  int32_t references;
  Heap* heap;
  bool hasLabel;
  std::string label;
  std::string sql;
  bool described;
  bool fetched;
  // The outcome of the one fetch, handed back to later callers so that a failed query is not run
  // again.
  ResultCode fetchResult;
  SQLHSTMT statement;
  Connection* connection;  // where the statement and the rows came from
  std::vector<Column> columns;
  // Stored row after row in one flat array: with 3 columns, row 2 (from 0) column 1 is element 2 *
  // 3 + 1 = 7.
  std::vector<TemplateValue> rows;  // columns.size() values per row; strings owned here
  size_t rowCount;
};

struct OdbcDataSource : TemplateDataSource {
  Heap* heap;
  Provider* provider;
  // Taken on the first reference that needs columns; null until then.
  Connection* connection;
  uint32_t flags;
  Stream* stream;
  std::vector<OdbcDataset*> datasets;
};

// A position over the dataset's kept rows. Several cursors can walk the same dataset
// independently, since the rows are shared and only the index is their own.
struct OdbcCursor : DataCursor {
  OdbcDataset* dataset;
  // -1 before the first row, 0 to rowCount - 1 on a row, rowCount after the last.
  int32_t index;
};

// ---------------------------------------------------------------- connections

void CloseConnection(Connection* c) {
  // The order is fixed by ODBC: disconnect, free the connection handle, and only then let go of
  // the environment it was allocated in.
  if (c->dbc) {
    gOdbc.SQLDisconnect(c->dbc);
    gOdbc.SQLFreeHandle(SQL_HANDLE_DBC, c->dbc);
  }
  EnvironmentRelease(c->environment);
  delete c;
}

void ConnectionAddRef(Connection* c) {
  if (c) c->references++;
}

void ConnectionRelease(Connection* c) {
  if (!c || --c->references > 0) return;
  // The first connection is parked instead of closed, so the next data source can take it without
  // connecting again. Its count stays at 0 until TakeConnection sets it to 1.
  if (c->home) {
    c->home->firstFree = true;
    return;
  }
  CloseConnection(c);
}

// A read-only connection of the provider's string.
ResultCode Connect(Provider* p, Connection** out) {
  *out = nullptr;
  // The driver manager library and the environment are set up on the first connect, so creating a
  // provider does not need ODBC to be present.
  if (!p->environment) {
    if (Failed(DynLibraryLoad(&gOdbcLibrary))) return ErrorFailure;
    // With a null environment handle this sets pooling for the whole process, and it must come
    // before the environment is allocated to apply to it. The result is not checked: connections
    // work without pooling too.
    gOdbc.SQLSetEnvAttr(SQL_NULL_HENV, SQL_ATTR_CONNECTION_POOLING,
                        reinterpret_cast<SQLPOINTER>(static_cast<SQLULEN>(SQL_CP_ONE_PER_HENV)), SQL_IS_UINTEGER);
    SQLHENV env = SQL_NULL_HENV;
    if (!Ok(gOdbc.SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &env))) return ErrorFailure;
    // ODBC requires the version to be declared before a connection handle can be allocated in the
    // environment.
    if (!Ok(gOdbc.SQLSetEnvAttr(env, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0))) {
      gOdbc.SQLFreeHandle(SQL_HANDLE_ENV, env);
      return ErrorFailure;
    }
    // Starts at 1 for the provider's own reference; each successful connection adds one below.
    p->environment = new (std::nothrow) Environment{1, env};
    if (!p->environment) {
      gOdbc.SQLFreeHandle(SQL_HANDLE_ENV, env);
      return ErrorOutOfMemory;
    }
  }
  SQLHDBC dbc = SQL_NULL_HDBC;
  if (!Ok(gOdbc.SQLAllocHandle(SQL_HANDLE_DBC, p->environment->handle, &dbc))) return ErrorFailure;
  SQLRETURN r = gOdbc.SQLSetConnectAttrW(dbc, SQL_ATTR_ACCESS_MODE,
                                         reinterpret_cast<SQLPOINTER>(static_cast<SQLULEN>(SQL_MODE_READ_ONLY)), 0);
  if (Ok(r)) {
    // A copy, because SQLDriverConnectW takes a non-const pointer.
    std::u16string text = p->connectionString;
    SQLSMALLINT outLength = 0;
    r = gOdbc.SQLDriverConnectW(dbc, nullptr, reinterpret_cast<SQLWCHAR*>(text.data()),
                                static_cast<SQLSMALLINT>(std::min<size_t>(text.size(), 32767)), nullptr, 0, &outLength,
                                SQL_DRIVER_NOPROMPT);
  }
  if (!Ok(r)) {
    gOdbc.SQLFreeHandle(SQL_HANDLE_DBC, dbc);
    return ErrorFailure;
  }
  // The new connection starts with one reference, which belongs to the caller, and without a home;
  // TakeConnection sets home for the first one.
  auto* c = new (std::nothrow) Connection{1, dbc, nullptr, p->environment};
  if (!c) {
    gOdbc.SQLDisconnect(dbc);
    gOdbc.SQLFreeHandle(SQL_HANDLE_DBC, dbc);
    return ErrorOutOfMemory;
  }
  // Counted only after every step has succeeded, so the failure paths above have nothing to give
  // back.
  p->environment->references++;
  *out = c;
  return ResultOk;
}

// The provider's first connection when it is free, else a new one.
ResultCode TakeConnection(Provider* p, Connection** out) {
  // The first call connects and remembers the result as the provider's first connection, already
  // in use. If connecting fails, first stays null and the next call tries again.
  if (!p->first) {
    ResultCode rc = Connect(p, &p->first);
    if (Failed(rc)) return rc;
    p->first->home = p;
    p->firstFree = false;
    *out = p->first;
    return ResultOk;
  }
  if (p->firstFree) {
    p->firstFree = false;
    p->first->references = 1;
    *out = p->first;
    return ResultOk;
  }
  // The first connection is in use, so this one gets no home and is closed when its last holder
  // releases it.
  return Connect(p, out);
}

// ---------------------------------------------------------------- values

void FreeRows(OdbcDataset* d) {
  // Walks the values rather than rowCount, so the strings of a row that failed halfway are freed
  // as well.
  for (TemplateValue& v : d->rows) TemplateValueFree(d->heap, &v);
  d->rows.clear();
  d->rowCount = 0;
}

// Can be called repeatedly: the handle is reset, and later code reads a null statement as a query
// with nothing to run.
void FreeStatement(OdbcDataset* d) {
  if (d->statement) gOdbc.SQLFreeHandle(SQL_HANDLE_STMT, d->statement);
  d->statement = SQL_NULL_HSTMT;
}

// Wide text in pieces, whatever its length: reading a bound column again
// would need SQL_GD_BOUND, which not every driver has. *isNull for NULL.
ResultCode ReadWide(SQLHSTMT s, SQLUSMALLINT column, std::u16string* out, bool* isNull) {
  out->clear();
  *isNull = false;
  // Each call returns the next part of the same column. With 10000 bytes of text the indicator
  // reads 10000, 5906 and 1812, and the parts taken are 4094, 4094 and 1812 bytes.
  char16_t piece[kPiece / 2];
  for (;;) {
    SQLLEN indicator = 0;
    SQLRETURN r = gOdbc.SQLGetData(s, column, SQL_C_WCHAR, piece, kPiece, &indicator);
    if (r == SQL_NO_DATA) return ResultOk;
    if (!Ok(r)) return ErrorUnexpected;
    if (indicator == SQL_NULL_DATA) {
      *isNull = true;
      return ResultOk;
    }
    // Two bytes of the piece go to the terminator the driver adds. When the indicator is larger
    // than the room or the total is unknown, the piece was filled, so exactly the room is taken.
    SQLLEN room = kPiece - 2;
    SQLLEN got = (indicator == SQL_NO_TOTAL || indicator > room) ? room : indicator;
    out->append(piece, static_cast<size_t>(got) / 2);
    // SQL_SUCCESS means the rest of the text fitted; SQL_SUCCESS_WITH_INFO means it was cut and
    // another call is needed.
    if (r == SQL_SUCCESS) return ResultOk;
  }
}

// A decimal text ("-12.50", "3") at a scale: sign, magnitude; false when it
// does not fit.
bool ParseDecimal(const std::u16string& text, uint8_t scale, TemplateDecimal* out) {
  size_t i = 0;
  while (i < text.size() && text[i] == u' ') i++;
  bool negative = false;
  if (i < text.size() && (text[i] == u'-' || text[i] == u'+')) negative = text[i++] == u'-';
  // 128 bits wide so that multiplying by 10 cannot overflow before the comparison with the 64-bit
  // limit, which is made after each step.
  unsigned __int128 magnitude = 0;
  // -1 until the point is seen, then the number of decimals taken. At scale 2, "12.345" gives
  // magnitude 1234: the 5 is dropped, not rounded.
  int decimals = -1;
  bool any = false;
  for (; i < text.size(); i++) {
    char16_t c = text[i];
    if (c == u'.' && decimals < 0) {
      decimals = 0;
      continue;
    }
    if (c < u'0' || c > u'9') break;
    any = true;
    if (decimals >= 0) {
      if (decimals >= scale) continue;  // past the scale: cut
      decimals++;
    }
    magnitude = magnitude * 10 + static_cast<unsigned>(c - u'0');
    if (magnitude > UINT64_MAX) return false;
  }
  if (!any) return false;
  // Pads missing decimals with zeros: "-12.50" at scale 4 has magnitude 1250 after two decimals
  // and becomes 125000. Text without a point is padded by the full scale, so "3" becomes 30000.
  for (int d = decimals < 0 ? 0 : decimals; d < scale; d++) {
    magnitude *= 10;
    if (magnitude > UINT64_MAX) return false;
  }
  // Zero carries no sign, so "-0.00" equals plain zero.
  out->sign = negative && magnitude ? TemplateDecimalNegative : 0;
  out->scale = scale;
  out->magnitude = static_cast<uint64_t>(magnitude);
  return true;
}

// Days since 1970-01-01 in the Gregorian calendar. Years are counted from March so that the leap
// day falls at the end, and 400-year eras of 146097 days cover the leap rule. For 1970-01-01 the
// year becomes 1969, era 4 with day 135080, and 584388 + 135080 - 719468 = 0.
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// Copies the text into a zero-terminated block on the dataset's heap, which FreeRows gives back.
// Empty text gets a null pointer and length 0 without a block; a database NULL arrives here as
// empty text too.
ResultCode NewString(Heap* heap, const std::string& text, TemplateValue* value) {
  value->type = TemplateValueString;
  value->string.text = nullptr;
  value->string.length = 0;
  if (text.empty()) return ResultOk;
  // Keeps the length and the terminator within 32 bits.
  if (text.size() > 0xfffffffeu) return ErrorOutOfMemory;
  char* block = static_cast<char*>(MemoryAlloc(heap, 0, text.size() + 1));
  if (!block) return ErrorOutOfMemory;
  std::memcpy(block, text.data(), text.size());
  block[text.size()] = 0;
  value->string.text = block;
  value->string.length = static_cast<uint32_t>(text.size());
  return ResultOk;
}

// One column of the current row.
ResultCode ReadValue(OdbcDataset* d, const Column& c, TemplateValue* value) {
  *value = TemplateValue{};
  SQLHSTMT s = d->statement;
  SQLLEN indicator = 0;
  switch (c.kind) {
    case KindString: {
      std::u16string text;
      bool isNull = false;
      if (Failed(ReadWide(s, c.number, &text, &isNull))) return ErrorUnexpected;
      return NewString(d->heap, Utf16ToUtf8(text.data(), text.size()), value);
    }
    case KindInteger:
    case KindBigInt: {
      // Every integer as 64 bits: a BIGINT cut to 32 would stop the fetch.
      SQLBIGINT n = 0;
      if (!Ok(gOdbc.SQLGetData(s, c.number, SQL_C_SBIGINT, &n, sizeof n, &indicator))) return ErrorUnexpected;
      if (indicator == SQL_NULL_DATA) n = 0;
      // Values in 32-bit range stay integers; larger ones become decimals at scale 4. 3000000000
      // turns into magnitude 30000000000000 with scale 4.
      if (n >= INT32_MIN && n <= INT32_MAX) {
        value->type = TemplateValueInteger;
        value->integer = static_cast<int32_t>(n);
      } else {
        value->type = TemplateValueDecimal;
        value->decimal.sign = n < 0 ? TemplateDecimalNegative : 0;
        value->decimal.scale = 4;
        // Negating in unsigned arithmetic also handles the smallest 64-bit value, whose signed
        // negation would overflow.
        uint64_t magnitude = n < 0 ? 0 - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
        value->decimal.magnitude = magnitude <= UINT64_MAX / 10000 ? magnitude * 10000 : 0;
        if (magnitude > UINT64_MAX / 10000) value->decimal.scale = 0;
      }
      return ResultOk;
    }
    case KindDecimal:
    case KindCurrency: {
      // As text: not every driver converts to SQL_C_NUMERIC.
      std::u16string text;
      bool isNull = false;
      if (Failed(ReadWide(s, c.number, &text, &isNull))) return ErrorUnexpected;
      TemplateDecimal decimal{};
      // Currency values are 64-bit counts of ten-thousandths, hence the fixed scale of 4: "-12.5"
      // is stored as -125000.
      uint8_t scale = c.kind == KindCurrency ? 4 : c.scale;
      if (!isNull && !ParseDecimal(text, scale, &decimal)) decimal = TemplateDecimal{};
      if (c.kind == KindCurrency) {
        value->type = TemplateValueCurrency;
        // The magnitude can use all 64 bits but the currency field is signed, so it is limited to
        // INT64_MAX before the sign is applied.
        int64_t v = static_cast<int64_t>(std::min<uint64_t>(decimal.magnitude, INT64_MAX));
        value->currency = decimal.sign ? -v : v;
      } else {
        value->type = TemplateValueDecimal;
        value->decimal = decimal;
        // A NULL reads as zero but keeps the column's scale, like the other values of that column.
        if (isNull) value->decimal.scale = c.scale;
      }
      return ResultOk;
    }
    case KindFloat: {
      double x = 0;
      if (!Ok(gOdbc.SQLGetData(s, c.number, SQL_C_DOUBLE, &x, sizeof x, &indicator))) return ErrorUnexpected;
      value->type = TemplateValueDecimal;
      value->decimal.scale = c.scale;
      if (indicator != SQL_NULL_DATA && std::isfinite(x)) {
        // The float is scaled and rounded to a whole magnitude: 2.5 at scale 8 gives 250000000.
        double scaled = std::round(std::fabs(x) * std::pow(10.0, c.scale));
        // The limit lies just under 2^64 (about 1.845e19), because converting a double beyond the
        // integer's range is undefined.
        if (scaled < 1.8e19) {
          value->decimal.magnitude = static_cast<uint64_t>(scaled);
          value->decimal.sign = x < 0 && value->decimal.magnitude ? TemplateDecimalNegative : 0;
        }
      }
      return ResultOk;
    }
    case KindDate: {
      SQL_TIMESTAMP_STRUCT ts{};
      if (!Ok(gOdbc.SQLGetData(s, c.number, SQL_C_TIMESTAMP, &ts, sizeof ts, &indicator))) return ErrorUnexpected;
      value->type = TemplateValueDate;
      // The stored fields as UTC, as template dates are.
      value->date = indicator == SQL_NULL_DATA ? 0
                                               : DaysFromCivil(ts.year, ts.month, ts.day) * 86400 + ts.hour * 3600 +
                                                     ts.minute * 60 + ts.second;
      return ResultOk;
    }
    case KindBoolean: {
      unsigned char bit = 0;
      if (!Ok(gOdbc.SQLGetData(s, c.number, SQL_C_BIT, &bit, sizeof bit, &indicator))) return ErrorUnexpected;
      value->type = TemplateValueBoolean;
      // True is -1, as for the first and last pseudo-fields; NULL reads as false.
      value->boolean = indicator != SQL_NULL_DATA && bit ? -1 : 0;
      return ResultOk;
    }
  }
  return ResultOk;
}

// ---------------------------------------------------------------- datasets

extern const DatasetOps kDatasetOps;
// Declared ahead because DatasetOpenCursor needs the table, while the functions in it are defined
// further down.
extern const DataCursorOps kCursorOps;

int32_t DatasetAddRef(Dataset* dataset) { return ++static_cast<OdbcDataset*>(dataset)->references; }

int32_t DatasetRelease(Dataset* dataset) {
  auto* d = static_cast<OdbcDataset*>(dataset);
  int32_t left = --d->references;
  if (left > 0) return left;
  FreeRows(d);
  FreeStatement(d);
  // Comes after the statement is freed, since this may close the connection the statement was
  // allocated on.
  ConnectionRelease(d->connection);
  delete d;
  return 0;
}

// Compares the whole text, not just its start: "MONEY" matches "money" but "money2" does not. The
// word must be given in lower case, as only the text is folded.
bool StartsWithNoCase(const std::u16string& text, const char* word) {
  size_t n = std::strlen(word);
  if (text.size() != n) return false;
  for (size_t i = 0; i < n; i++) {
    char16_t c = text[i];
    if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c + 32);
    if (c != static_cast<char16_t>(word[i])) return false;
  }
  return true;
}

// Success is reported apart from the number because 0 is a valid answer, for a scale for example.
SQLLEN NumberAttribute(SQLHSTMT s, SQLUSMALLINT column, SQLUSMALLINT field, bool* ok) {
  SQLLEN n = 0;
  *ok = Ok(gOdbc.SQLColAttributeW(s, column, field, nullptr, 0, nullptr, &n));
  return n;
}

// Prepares the query on connection and learns its columns, once. A query
// that does not prepare has no columns and is passed over.
ResultCode Describe(OdbcDataset* d, Connection* connection) {
  if (d->described) return ResultOk;
  d->described = true;
  // The dataset takes its own reference, so the connection stays open for the statement even after
  // the data source is gone.
  d->connection = connection;
  ConnectionAddRef(connection);
  if (!Ok(gOdbc.SQLAllocHandle(SQL_HANDLE_STMT, connection->dbc, &d->statement))) {
    d->statement = SQL_NULL_HSTMT;
    return ErrorFailure;
  }
  std::u16string sql;
  for (size_t i = 0; i < d->sql.size();) {
    // UTF-8 to UTF-16 (the data file reader wrote valid UTF-8).
    unsigned char b = static_cast<unsigned char>(d->sql[i]);
    uint32_t c = b;
    // The lead byte tells how many bytes follow, and the mask strips its marker bits. E2 82 AC has
    // two extra bytes: E2 & 0F = 2, then 2 and 2C are shifted in to give U+20AC.
    size_t extra = b >= 0xf0 ? 3 : b >= 0xe0 ? 2 : b >= 0xc0 ? 1 : 0;
    if (extra) c = b & (0x3f >> extra);
    for (size_t k = 1; k <= extra && i + k < d->sql.size(); k++)
      c = (c << 6) | (static_cast<unsigned char>(d->sql[i + k]) & 0x3f);
    i += extra + 1;
    if (c >= 0x10000) {
      // Code points above U+FFFF need a surrogate pair: U+1F600 less 0x10000 is 0xF600, which
      // gives D83D and DE00.
      sql += static_cast<char16_t>(0xd800 + ((c - 0x10000) >> 10));
      sql += static_cast<char16_t>(0xdc00 + ((c - 0x10000) & 0x3ff));
    } else {
      sql += static_cast<char16_t>(c);
    }
  }
  if (!Ok(gOdbc.SQLPrepareW(d->statement, reinterpret_cast<SQLWCHAR*>(sql.data()),
                            static_cast<SQLINTEGER>(sql.size())))) {
    // Without a statement or columns the dataset matches no real field, and a fetch yields no
    // rows; ResultOk lets SourceResolve go on to the next query.
    FreeStatement(d);
    return ResultOk;
  }
  SQLSMALLINT count = 0;
  if (!Ok(gOdbc.SQLNumResultCols(d->statement, &count))) return ErrorFailure;
  for (SQLSMALLINT i = 1; i <= count; i++) {
    SQLUSMALLINT n = static_cast<SQLUSMALLINT>(i);
    // Zero-filled, and the driver is told two bytes less, so the name stays terminated when it is
    // measured below.
    char16_t name[256] = {0};
    SQLSMALLINT nameBytes = 0;
    if (!Ok(gOdbc.SQLColAttributeW(d->statement, n, SQL_DESC_NAME, name, sizeof name - 2, &nameBytes, nullptr)))
      return ErrorFailure;
    // The concise type of SQLDescribeColW: some drivers answer the
    // descriptor fields with the type of their storage (text for a blob).
    SQLSMALLINT type = 0, digits = 0, nullable = 0, ignored = 0;
    SQLULEN size = 0;
    // The name is already known, so a tiny buffer will do; its truncation is reported as success
    // with info, which Ok accepts.
    char16_t unused[2];
    if (!Ok(gOdbc.SQLDescribeColW(d->statement, n, reinterpret_cast<SQLWCHAR*>(unused), 2, &ignored, &type, &size,
                                  &digits, &nullable)))
      return ErrorUnexpected;
    Column c{Utf16ToUtf8(name, std::char_traits<char16_t>::length(name)), n, KindString, 0};
    switch (type) {
      case SQL_CHAR:
      case SQL_VARCHAR:
      case SQL_LONGVARCHAR:
      case SQL_WCHAR:
      case SQL_WVARCHAR:
      case SQL_WLONGVARCHAR:
      case SQL_GUID:
        c.kind = KindString;
        break;
      case SQL_NUMERIC:
      case SQL_DECIMAL: {
        char16_t typeName[64] = {0};
        SQLSMALLINT bytes = 0;
        // Money columns can be reported with a plain numeric type, so the type name decides. If
        // this call fails the name stays empty and the column is treated as a decimal.
        gOdbc.SQLColAttributeW(d->statement, n, SQL_DESC_TYPE_NAME, typeName, sizeof typeName - 2, &bytes, nullptr);
        std::u16string tn(typeName);
        if (StartsWithNoCase(tn, "currency") || StartsWithNoCase(tn, "money") || StartsWithNoCase(tn, "smallmoney")) {
          c.kind = KindCurrency;
          c.scale = 4;
          break;
        }
        c.kind = KindDecimal;
        bool radixOk = false, scaleOk = false;
        SQLLEN radix = NumberAttribute(d->statement, n, SQL_DESC_NUM_PREC_RADIX, &radixOk);
        SQLLEN scale = NumberAttribute(d->statement, n, SQL_DESC_SCALE, &scaleOk);
        // The scale is used only when it counts decimal digits (radix 10) and lies between 0 and
        // 18; otherwise 8 is assumed.
        c.scale = radixOk && radix == 10 && scaleOk && scale >= 0 && scale <= 18 ? static_cast<uint8_t>(scale) : 8;
        // A scale of 0 would read as no value: whole numbers go at scale 4.
        if (c.scale == 0) c.scale = 4;
        break;
      }
      case SQL_FLOAT:
      case SQL_REAL:
      case SQL_DOUBLE:
        c.kind = KindFloat;
        c.scale = 8;
        break;
      case SQL_INTEGER:
      case SQL_SMALLINT:
      case SQL_TINYINT:
        c.kind = KindInteger;
        break;
      case SQL_BIGINT:
        c.kind = KindBigInt;
        break;
      // Drivers report SQL_DATETIME, or the concise date types in this field.
      case SQL_DATETIME:
      case SQL_TYPE_DATE:
      case SQL_TYPE_TIME:
      case SQL_TYPE_TIMESTAMP:
        c.kind = KindDate;
        break;
      case SQL_BIT:
        c.kind = KindBoolean;
        break;
      default:
        // Skips the push_back below, so the column cannot be found by name and its data is not
        // read.
        continue;  // left out
    }
    d->columns.push_back(std::move(c));
  }
  return ResultOk;
}

// With duplicate names the leftmost column wins; -1 means there is none.
int ColumnIndex(const OdbcDataset* d, const char* name, size_t length) {
  for (size_t i = 0; i < d->columns.size(); i++)
    if (TemplateNameEquals(d->columns[i].name.data(), d->columns[i].name.size(), name, length))
      return static_cast<int>(i);
  return -1;
}

// Runs the query and keeps every row; a fetch that fails fails the dataset.
ResultCode Fetch(OdbcDataset* d) {
  if (d->fetched) return d->fetchResult;
  // Set before running, so the query executes at most once whatever the outcome. HasRows, GetValue
  // and Next all come through here, and the first of them pays for the whole result.
  d->fetched = true;
  d->fetchResult = ResultOk;
  if (!d->statement) return ResultOk;
  if (!Ok(gOdbc.SQLExecute(d->statement))) {
    d->fetchResult = ErrorUnexpected;
    FreeStatement(d);
    return d->fetchResult;
  }
  ResultCode rc = ResultOk;
  try {
    for (;;) {
      SQLRETURN r = gOdbc.SQLFetch(d->statement);
      if (r == SQL_NO_DATA) break;
      if (!Ok(r)) {
        rc = ErrorUnexpected;
        break;
      }
      // The row is appended empty before it is read, so a failure partway leaves only values that
      // FreeRows can release.
      size_t base = d->rows.size();
      d->rows.resize(base + d->columns.size(), TemplateValue{});
      // Columns are read in ascending result order, which drivers without SQL_GD_ANY_ORDER require
      // of SQLGetData.
      for (size_t i = 0; i < d->columns.size() && Succeeded(rc); i++)
        rc = ReadValue(d, d->columns[i], &d->rows[base + i]);
      if (Failed(rc)) break;
      d->rowCount++;
    }
  } catch (const std::bad_alloc&) {
    rc = ErrorOutOfMemory;
  }
  gOdbc.SQLFreeStmt(d->statement, SQL_CLOSE);
  // All rows are in memory now, so the statement is no longer needed; the connection reference is
  // kept until the dataset is freed.
  FreeStatement(d);
  if (Failed(rc)) {
    // No partial result is kept: a failure at row 5 also discards the four rows before it.
    FreeRows(d);
    d->fetchResult = rc;
  }
  return d->fetchResult;
}

ResultCode DatasetMatch(Dataset* dataset, const char* name, uint32_t nameLength, const char* field,
                        uint32_t fieldLength) {
  auto* d = static_cast<OdbcDataset*>(dataset);
  if (nameLength && (!d->hasLabel || !TemplateNameEquals(d->label.data(), d->label.size(), name, nameLength)))
    return ResultFalse;
  if (!fieldLength) return ResultFalse;
  // Pseudo-fields match even when the query has no columns. A real field matches only after
  // Describe has filled the columns.
  if (TemplateIsPseudoField(field, fieldLength)) return ResultOk;
  return ColumnIndex(d, field, fieldLength) >= 0 ? ResultOk : ResultFalse;
}

ResultCode DatasetOpenCursor(Dataset* dataset, DataCursor** out) {
  auto* c = new (std::nothrow) OdbcCursor{};
  if (!c) return ErrorOutOfMemory;
  c->ops = &kCursorOps;
  c->dataset = static_cast<OdbcDataset*>(dataset);
  c->index = -1;
  DatasetAddRef(dataset);
  *out = c;
  return ResultOk;
}

ResultCode DatasetCount(Dataset*, const TemplateContext*, DataCursor* const*, uint32_t, int64_t* count) {
  *count = 0;
  return ErrorNotImplemented;
}

ResultCode DatasetHasRows(Dataset* dataset) {
  auto* d = static_cast<OdbcDataset*>(dataset);
  ResultCode rc = Fetch(d);
  if (Failed(rc)) return rc;
  return d->rowCount ? ResultOk : ResultFalse;
}

const DatasetOps kDatasetOps = {DatasetAddRef,     DatasetRelease, DatasetMatch,
                                DatasetOpenCursor, DatasetCount,   DatasetHasRows};

// ---------------------------------------------------------------- cursors

OdbcCursor* AsCursor(DataCursor* cursor) { return static_cast<OdbcCursor*>(cursor); }

ResultCode CursorGetName(DataCursor* cursor, const char** name, uint32_t* length) {
  OdbcDataset* d = AsCursor(cursor)->dataset;
  if (!d->hasLabel) return ResultFalse;
  *name = d->label.data();
  *length = static_cast<uint32_t>(d->label.size());
  return ResultOk;
}

ResultCode CursorMatch(DataCursor* cursor, const char* name, uint32_t nameLength, const char* field,
                       uint32_t fieldLength) {
  return DatasetMatch(AsCursor(cursor)->dataset, name, nameLength, field, fieldLength);
}

ResultCode CursorBind(DataCursor*, const TemplateContext*, DataCursor* const*, uint32_t, const char*, uint32_t,
                      const char*, uint32_t, int32_t, int32_t, int32_t) {
  return ResultOk;
}

ResultCode CursorGetFields(DataCursor* cursor, Heap* heap, TemplateFieldName** fields, uint32_t* count) {
  *fields = nullptr;
  *count = 0;
  OdbcDataset* d = AsCursor(cursor)->dataset;
  if (d->columns.empty()) return ResultFalse;
  auto* block = static_cast<TemplateFieldName*>(MemoryAlloc(heap, 0, sizeof(TemplateFieldName) * d->columns.size()));
  if (!block) return ErrorOutOfMemory;
  for (size_t i = 0; i < d->columns.size(); i++) {
    // The names point into the dataset's columns, so they outlive the block but not the dataset.
    block[i].name = d->columns[i].name.c_str();
    block[i].length = static_cast<uint32_t>(d->columns[i].name.size());
  }
  *fields = block;
  *count = static_cast<uint32_t>(d->columns.size());
  return ResultOk;
}

ResultCode CursorGetValue(DataCursor* cursor, const char* field, uint32_t fieldLength, TemplateValue* value) {
  OdbcCursor* c = AsCursor(cursor);
  OdbcDataset* d = c->dataset;
  *value = TemplateValue{};
  ResultCode rc = Fetch(d);
  if (Failed(rc)) return rc;
  // Before the first row and after the last there is no value, not even for the pseudo-fields.
  if (c->index < 0 || static_cast<size_t>(c->index) >= d->rowCount) return ResultFalse;
  static const char kPosition[] = "position";
  static const char kFirst[] = "first";
  static const char kLast[] = "last";
  // The pseudo-fields are tested before the columns, so a query column called "position", "first"
  // or "last" is hidden by them. Position counts from 1.
  if (TemplateNameEquals(field, fieldLength, kPosition, 8)) {
    value->type = TemplateValueInteger;
    value->integer = c->index + 1;
    return ResultOk;
  }
  if (TemplateNameEquals(field, fieldLength, kFirst, 5)) {
    value->type = TemplateValueBoolean;
    value->boolean = c->index == 0 ? -1 : 0;
    return ResultOk;
  }
  if (TemplateNameEquals(field, fieldLength, kLast, 4)) {
    value->type = TemplateValueBoolean;
    value->boolean = static_cast<size_t>(c->index) + 1 == d->rowCount ? -1 : 0;
    return ResultOk;
  }
  int column = ColumnIndex(d, field, fieldLength);
  if (column < 0) return ResultFalse;
  *value = d->rows[static_cast<size_t>(c->index) * d->columns.size() + static_cast<size_t>(column)];
  return ResultOk;
}

ResultCode CursorNext(DataCursor* cursor) {
  OdbcCursor* c = AsCursor(cursor);
  ResultCode rc = Fetch(c->dataset);
  if (Failed(rc)) return rc;
  // Stops the index at rowCount, so repeated calls at the end do not push it further. With 2 rows
  // the index goes 0, 1, 2, and the third and later calls return ResultFalse.
  if (static_cast<size_t>(c->index + 1) > c->dataset->rowCount) return ResultFalse;
  c->index++;
  return static_cast<size_t>(c->index) >= c->dataset->rowCount ? ResultFalse : ResultOk;
}

ResultCode CursorReset(DataCursor* cursor) {
  // The rows are kept, so a second pass reads the same data without running the query again.
  AsCursor(cursor)->index = -1;
  return ResultOk;
}

ResultCode CursorRelease(DataCursor* cursor) {
  OdbcCursor* c = AsCursor(cursor);
  // May free the dataset with all its rows if this cursor was the last holder, which ends the
  // strings it handed out.
  DatasetRelease(c->dataset);
  delete c;
  return ResultOk;
}

const DataCursorOps kCursorOps = {CursorGetName, CursorMatch, CursorBind,  CursorGetFields, CursorGetValue,
                                  nullptr,       CursorNext,  CursorReset, CursorRelease};

// ---------------------------------------------------------------- data sources

int32_t ProviderRelease(TemplateDataProvider* provider);
int32_t ProviderAddRef(TemplateDataProvider* provider) { return ++static_cast<Provider*>(provider)->count; }

int32_t SourceAddRef(TemplateDataSource* source) { return ++source->referenceCount; }

int32_t SourceRelease(TemplateDataSource* source) {
  auto* s = static_cast<OdbcDataSource*>(source);
  int32_t left = --s->referenceCount;
  if (left > 0) return left;
  // Drops the source's own references only; a dataset still held by a cursor or caller lives on
  // with its connection.
  for (OdbcDataset* d : s->datasets) DatasetRelease(d);
  if (s->stream && (s->flags & kOwnsStream)) StreamClose(s->stream, 0);
  ConnectionRelease(s->connection);
  // Saved before the delete and released last: giving back the first connection writes to its home
  // provider, which must still exist then.
  Provider* provider = s->provider;
  delete s;
  ProviderRelease(provider);
  return 0;
}

ResultCode ParseDataFile(OdbcDataSource* s) {
  if (s->flags & kParsed) return ResultOk;
  // Set before reading, so the stream is consumed once; later references work from the datasets
  // already built.
  s->flags |= kParsed;
  if (!s->stream) return ResultOk;
  Stream* decoded = nullptr;
  ResultCode rc = DataFileDecode(s->heap, s->stream, &decoded);
  std::vector<DataFileQuery> queries;
  if (Succeeded(rc)) {
    // Placeholders are off, so "{...}" stays in the SQL as written and no parameters are
    // collected.
    rc = DataFileParse(decoded, false, &queries);
    StreamClose(decoded, 0);
  }
  // The decoded stream reads from this one and is therefore closed first. Clearing the pointer
  // keeps SourceRelease from closing it a second time.
  if (s->flags & kOwnsStream) StreamClose(s->stream, 0);
  s->stream = nullptr;
  if (Failed(rc)) return rc;
  try {
    for (DataFileQuery& q : queries) {
      // The braces zero the flags, counts and handles, so the dataset starts as neither described
      // nor fetched.
      auto* d = new OdbcDataset{};
      d->ops = &kDatasetOps;
      d->references = 1;
      d->heap = s->heap;
      d->hasLabel = q.hasLabel;
      d->label = std::move(q.label);
      d->sql = std::move(q.sql);
      s->datasets.push_back(d);
    }
  } catch (const std::bad_alloc&) {
    return ErrorOutOfMemory;
  }
  return ResultOk;
}

ResultCode SourceResolve(TemplateDataSource* source, const TemplateContext*, TemplateDataSource*, DataCursor* const*,
                         uint32_t, const char* name, uint32_t nameLength, const char* field, uint32_t fieldLength,
                         Dataset** result, Dataset*** extras, uint32_t* extraCount) {
  auto* s = static_cast<OdbcDataSource*>(source);
  *result = nullptr;
  // This provider hands out no extra datasets, but the outputs are cleared so that the caller can
  // read them regardless.
  if (extras) *extras = nullptr;
  if (extraCount) *extraCount = 0;
  ResultCode rc = ParseDataFile(s);
  if (Failed(rc)) return rc;
  // File order decides: the first query that answers wins. For field "total" without a dataset
  // name, a query returning just "id" is prepared and passed over, and the next one returning
  // "total" is the answer.
  for (OdbcDataset* d : s->datasets) {
    if (nameLength && (!d->hasLabel || !TemplateNameEquals(d->label.data(), d->label.size(), name, nameLength)))
      continue;
    // A label alone is answered from the data file, without connecting or preparing anything.
    if (nameLength && !fieldLength) {
      DatasetAddRef(d);
      *result = d;
      return ResultOk;
    }
    // The data source keeps this connection for all its queries until it is released.
    if (!s->connection) {
      rc = TakeConnection(s->provider, &s->connection);
      if (Failed(rc)) return rc;
    }
    try {
      rc = Describe(d, s->connection);
    } catch (const std::bad_alloc&) {
      rc = ErrorOutOfMemory;
    }
    if (Failed(rc)) return rc;
    if (DatasetMatch(d, name, nameLength, field, fieldLength) != ResultOk) continue;
    DatasetAddRef(d);
    *result = d;
    return ResultOk;
  }
  return ResultFalse;
}

const TemplateDataSourceOps kSourceOps = {SourceAddRef, SourceRelease, SourceResolve};

// ---------------------------------------------------------------- providers

int32_t ProviderRelease(TemplateDataProvider* provider) {
  auto* p = static_cast<Provider*>(provider);
  // The decrement and the read are one atomic step, so only one of several releasing threads sees
  // zero.
  int32_t left = --p->count;
  if (left > 0) return left;
  if (p->first) {
    // A dataset may still hold the first connection: it closes with it.
    if (p->firstFree)
      CloseConnection(p->first);
    else
      p->first->home = nullptr;
  }
  EnvironmentRelease(p->environment);
  delete p;
  return 0;
}

ResultCode ProviderCreateDataSources(TemplateDataProvider* provider, Stream* dataFile, int32_t ownsStream,
                                     TemplateDataSource** out) {
  auto* p = static_cast<Provider*>(provider);
  *out = nullptr;
  auto* s = new (std::nothrow) OdbcDataSource{};
  if (!s) {
    // Ownership of the stream passes with the call, so it is closed even when no data source comes
    // of it.
    if (ownsStream && dataFile) StreamClose(dataFile, 0);
    return ErrorOutOfMemory;
  }
  s->ops = &kSourceOps;
  s->referenceCount = 1;
  s->heap = p->heap;
  s->provider = p;
  s->flags = ownsStream ? kOwnsStream : 0;
  s->stream = dataFile;
  // The data source keeps its provider alive; SourceRelease gives this reference back.
  ProviderAddRef(p);
  *out = s;
  return ResultOk;
}

const TemplateDataProviderOps kProviderOps = {ProviderAddRef, ProviderRelease, ProviderCreateDataSources};

}  // namespace

// Stores the connection string without connecting; a wrong string therefore shows only when a data
// source first needs a connection.
ResultCode OdbcProviderCreate(Heap* heap, const char16_t* connection, size_t length, TemplateDataProvider** out) {
  *out = nullptr;
  if (!connection || length == 0) return ErrorInvalidArgument;
  // The parentheses matter: they zero the plain pointers, and Connect and TakeConnection depend on
  // environment and first starting as null.
  auto* p = new (std::nothrow) Provider();
  if (!p) return ErrorOutOfMemory;
  try {
    p->connectionString.assign(connection, length);
  } catch (const std::bad_alloc&) {
    delete p;
    return ErrorOutOfMemory;
  }
  p->ops = &kProviderOps;
  p->heap = heap;
  p->count = 1;
  p->firstFree = true;
  *out = p;
  return ResultOk;
}
