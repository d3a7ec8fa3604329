// The OLE DB DbConnection over a fake provider that records what it is
// given and answers from tables the tests fill: parameters as variants,
// column types and values as scripts see them, the members that stop the
// script, the data-source list across close, reset and shutdown.
#include <js/GCAPI.h>

#include <cmath>
#include <ctime>

#include "host/enginefixture.h"
#include "library/jsdatabase.h"
#include "library/jsoledb.h"

using namespace enginetest;
using namespace oledb;

namespace {

// ---- the fake provider ----------------------------------------------------

struct FakeState {
  // Statement text and parameters of the latest Execute on any session, whether it succeeded or
  // failed.
  std::u16string lastText;
  std::vector<Variant> received;
  // What the statement ROWS answers with. A rowset takes copies, so a test may change these
  // between calls without touching a rowset already made.
  std::vector<ColumnInfo> columns;
  std::vector<std::vector<Variant>> rows;
  // Raised by the constructors and lowered by the destructors of the fakes, so a leak leaves a
  // count too high and a double release would take it too low.
  int liveSources = 0;
  int liveSessions = 0;
  // This count and resets are not cleared between tests, so tests compare them with a value read
  // earlier.
  int tablesReads = 0;
  int resets = 0;
  // While true, Reset of every fake data source fails.
  bool resetFails = false;
};
// One global object, because the fakes are made through CreateFake and a test holds no pointer to
// them.
FakeState fake;

// A forward-only rowset over its own copies of columns and rows; next_ is the row the next call
// returns.
class FakeRowset : public Rowset {
 public:
  FakeRowset(std::vector<ColumnInfo> columns, std::vector<std::vector<Variant>> rows)
      : columns_(std::move(columns)), rows_(std::move(rows)) {}
  HRESULT GetColumnInfo(std::vector<ColumnInfo>* columns) override {
    *columns = columns_;
    return S_OK;
  }
  HRESULT GetNextRow(std::vector<Variant>* values) override {
    // The end of the rows is a success code, not a failure, so a caller has to compare with it.
    // The values are left as they were.
    if (next_ >= rows_.size()) return DB_S_ENDOFROWSET;
    *values = rows_[next_++];
    return S_OK;
  }

 private:
  std::vector<ColumnInfo> columns_;
  std::vector<std::vector<Variant>> rows_;
  size_t next_ = 0;
};

// A string variant, used for table names and for text cells.
Variant Text(const char16_t* text) {
  Variant v;
  v.vt = VT_BSTR;
  v.bstr = text;
  return v;
}

// A session whose answer depends only on the statement text. The destructor is protected, so
// outside code cannot delete a session directly.
class FakeSession : public Session {
 public:
  FakeSession() { fake.liveSessions++; }
  // "ROWS": the rowset of the tables; "FAIL": a description with braces;
  // "SILENT": a failure without one; anything else changes three rows.
  HRESULT Execute(const std::u16string& text, const std::vector<Variant>& parameters, int64_t* rowsAffected,
                  Rowset** rowset) override {
    // Recorded before the text is looked at, so that failing statements are seen as well.
    fake.lastText = text;
    fake.received = parameters;
    *rowset = nullptr;
    *rowsAffected = -1;
    if (text == u"ROWS") {
      *rowset = new FakeRowset(fake.columns, fake.rows);
      // The affected count stays at -1 when a rowset is returned.
      return S_OK;
    }
    if (text == u"FAIL") {
      // The braces would be altered if this text were ever used as a format string;
      // ErrorsShowTheProviderTextUnchanged expects them back as they are.
      SetErrorInfo(u"relation \"no{such}t\" does not exist {0}");
      return DB_E_ERRORSINCOMMAND;
    }
    // No error text is set here, so the caller has to supply its own message.
    if (text == u"SILENT") return E_FAIL;
    *rowsAffected = 3;
    // Success with a null rowset: scripts see undefined as the result and 3 in RowsAffected.
    return S_OK;
  }
  HRESULT GetTables(Rowset** rowset) override {
    // The number of rows equals the number of reads so far, so the length of a result tells which
    // read produced it. The first read gives t0, the second t0 and t1.
    fake.tablesReads++;
    std::vector<ColumnInfo> columns = {{u"TABLE_NAME", DBTYPE_WSTR, 0}, {u"TABLE_TYPE", DBTYPE_WSTR, 0}};
    std::vector<std::vector<Variant>> rows;
    for (int i = 0; i < fake.tablesReads; i++) {
      std::u16string name = u"t" + std::u16string(1, static_cast<char16_t>(u'0' + i));
      rows.push_back({Text(name.c_str()), Text(u"TABLE")});
    }
    *rowset = new FakeRowset(columns, rows);
    return S_OK;
  }

 protected:
  ~FakeSession() override { fake.liveSessions--; }
};

// A data source that always opens and hands out a new session on each request. Only its Reset can
// be made to fail, through fake.resetFails.
class FakeSource : public DataSource {
 public:
  FakeSource() { fake.liveSources++; }
  HRESULT Initialize() override { return S_OK; }
  HRESULT CreateSession(Session** session) override {
    *session = new FakeSession();
    return S_OK;
  }
  HRESULT Reset() override {
    fake.resets++;
    if (!fake.resetFails) return S_OK;
    SetErrorInfo(u"gone");
    return E_FAIL;
  }

 protected:
  ~FakeSource() override { fake.liveSources--; }
};

// Makes a data source unless the connection string says Mode=refuse. That refusal comes before a
// FakeSource exists, so liveSources does not change.
HRESULT CreateFake(const InitProperties& properties, DataSource** source) {
  const std::u16string* mode = InitStringFind(properties, u"Mode");
  // The property may be absent, in which case the pointer is null and the source is created.
  if (mode && *mode == u"refuse") {
    SetErrorInfo(u"login refused");
    return E_FAIL;
  }
  *source = new FakeSource();
  return S_OK;
}

// The name is what Provider=Fake in the connection strings selects. The object is registered by
// address, so it has static lifetime.
const Provider kFakeProvider = {u"Fake", CreateFake};

// Adds the database module and the fake provider to the engine, once for all tests of the program.
class OleDbEnvironment : public EngineEnvironment {
 public:
  OleDbEnvironment() : EngineEnvironment(64) {}
  void SetUp() override {
    EngineEnvironment::SetUp();
    // The engine has to be up before the module is created. If this fails, the ASSERT returns and
    // the provider is not registered.
    ASSERT_EQ(JavascriptDatabaseCreate(0, 0), ResultOk);
    RegisterProvider(&kFakeProvider);
  }
  void TearDown() override {
    // Taken down in the reverse order, while the engine still exists.
    JavascriptDatabaseDestroy();
    EngineEnvironment::TearDown();
  }
};

::testing::Environment* const engineEnvironment = ::testing::AddGlobalTestEnvironment(new OleDbEnvironment());

// Put in front of each script by Run, so even an empty script opens one connection, which stays
// open unless the script closes it.
const char* kOpen = "var c = new DbConnection('oledb:Provider=Fake;Data Source=x');";

// Runs each script as a request of its own against the fake provider. The data to answer with is
// put into fake before the call.
class OleDbTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fixed zone makes the date checks independent of the machine. The zone has summer time, so
    // the June and February dates of the tests fall under different offsets.
    setenv("TZ", "America/New_York", 1);
    tzset();
    // Only the data and the failure switch are cleared. The live counts stay, because connections
    // of earlier tests may still be open.
    fake.received.clear();
    fake.columns.clear();
    fake.rows.clear();
    fake.resetFails = false;
  }
  std::string Run(const std::string& text) {
    // The counter gives each script of a test its own file name, so no earlier script file is
    // overwritten.
    std::string path = dir.Write("s" + std::to_string(n++) + ".js", std::string(kOpen) + text);
    return Request(path).body();
  }
  // Forces a collection, so that finalizers of connections no script can reach run at a known
  // point.
  void Collect() { JS_GC(JavascriptEngineContext()); }
  ScratchDir dir;
  int n = 0;
};

// A variant with only its type set; the caller fills the matching value field where one is needed.
Variant Make(uint16_t vt) {
  Variant v;
  v.vt = vt;
  return v;
}

}  // namespace

// One argument for each kind of script value, in a single call, so the order of the parameters is
// checked as well.
TEST_F(OleDbTest, ParametersArriveAsVariantsByScriptType) {
  EXPECT_EQ(Run("var r = c.Execute('UPDATE t SET a = ?', true, 1.5, 7, 'x', null, undefined, false,"
                " new Date(2020, 5, 7, 8, 9, 10), {toString: function () { return 'o'; }}, new Date(NaN));"
                "Response.Write(String(r) + ' ' + c.RowsAffected);"),
            "undefined 3");
  EXPECT_EQ(fake.lastText, u"UPDATE t SET a = ?");
  const std::vector<Variant>& got = fake.received;
  ASSERT_EQ(got.size(), 10u);
  EXPECT_EQ(got[0].vt, VT_BOOL);
  // True is -1 in a variant boolean, not 1.
  EXPECT_EQ(got[0].boolVal, -1);
  EXPECT_EQ(got[1].vt, VT_R8);
  EXPECT_EQ(got[1].r8, 1.5);
  // A whole number is sent as a 32-bit integer, while 1.5 above is sent as a double.
  EXPECT_EQ(got[2].vt, VT_I4);
  EXPECT_EQ(got[2].i4, 7);
  EXPECT_EQ(got[3].vt, VT_BSTR);
  EXPECT_EQ(got[3].bstr, u"x");
  EXPECT_EQ(got[4].vt, VT_NULL);
  // Undefined is sent as null, just like null itself.
  EXPECT_EQ(got[5].vt, VT_NULL);
  EXPECT_EQ(got[6].vt, VT_BOOL);
  EXPECT_EQ(got[6].boolVal, 0);
  ASSERT_EQ(got[7].vt, VT_DATE);
  DateFields f{};
  ASSERT_TRUE(DateToFields(got[7].date, &f));
  EXPECT_EQ(f.year, 2020);
  // Script months count from 0 and these fields from 1, so the 5 passed to Date is 6 here.
  EXPECT_EQ(f.month, 6);
  EXPECT_EQ(f.day, 7);
  EXPECT_EQ(f.hour, 8);
  EXPECT_EQ(f.minute, 9);
  EXPECT_EQ(f.second, 10);
  // Other objects are sent as the string their toString returns.
  EXPECT_EQ(got[8].vt, VT_BSTR);
  EXPECT_EQ(got[8].bstr, u"o");
  // An invalid date has no fields to send and becomes null.
  EXPECT_EQ(got[9].vt, VT_NULL);

  // Parameters are numbered from 1 without the statement, so the function, third argument of
  // Execute, is parameter 2.
  EXPECT_EQ(Run("try { c.Execute('X', 1, function () {}); } catch (e) { Response.Write(e.message); }"),
            "Error could not bind function object to parameter 2");
}

// The table fixes the rules of the mapping: fixed length wins over long, the nullable flag changes
// nothing, and the by-reference and array bits are ignored. A type without a name leaves the
// column without a Type member, shown as "none".
TEST_F(OleDbTest, ColumnTypesByDbTypeAndFlags) {
  struct Case {
    uint16_t type;
    uint32_t flags;
    const char* expected;
  } cases[] = {
      {DBTYPE_I2, 0, "SmallInt"},
      {DBTYPE_UI2, 0, "SmallInt"},
      {DBTYPE_I4, 0, "Int"},
      {DBTYPE_UI4, 0, "Int"},
      {DBTYPE_R4, 0, "Single"},
      {DBTYPE_R8, 0, "Double"},
      {DBTYPE_CY, 0, "Decimal"},
      {DBTYPE_DECIMAL, 0, "Decimal"},
      {DBTYPE_NUMERIC, 0, "Decimal"},
      {DBTYPE_VARNUMERIC, 0, "Decimal"},
      {DBTYPE_DATE, 0, "Date"},
      {DBTYPE_FILETIME, 0, "Date"},
      {DBTYPE_DBDATE, 0, "Date"},
      {DBTYPE_DBTIME, 0, "Date"},
      {DBTYPE_DBTIMESTAMP, 0, "Date"},
      {DBTYPE_BOOL, 0, "Boolean"},
      {DBTYPE_I1, 0, "TinyInt"},
      {DBTYPE_UI1, 0, "TinyInt"},
      {DBTYPE_I8, 0, "BigInt"},
      {DBTYPE_UI8, 0, "BigInt"},
      {DBTYPE_GUID, 0, "GUID"},
      {DBTYPE_BYTES, DBCOLUMNFLAGS_ISFIXEDLENGTH, "Binary"},
      {DBTYPE_BYTES, DBCOLUMNFLAGS_ISLONG, "LongVarBinary"},
      {DBTYPE_BYTES, DBCOLUMNFLAGS_ISFIXEDLENGTH | DBCOLUMNFLAGS_ISLONG, "Binary"},
      {DBTYPE_BYTES, DBCOLUMNFLAGS_ISNULLABLE, "VarBinary"},
      {DBTYPE_STR, DBCOLUMNFLAGS_ISFIXEDLENGTH, "Char"},
      {DBTYPE_STR, DBCOLUMNFLAGS_ISLONG, "LongVarChar"},
      {DBTYPE_STR, 0, "VarChar"},
      {DBTYPE_WSTR, DBCOLUMNFLAGS_ISFIXEDLENGTH, "WChar"},
      {DBTYPE_WSTR, DBCOLUMNFLAGS_ISLONG, "LongWVarChar"},
      {DBTYPE_WSTR, 0, "WVarChar"},
      {DBTYPE_WSTR | DBTYPE_BYREF, 0, "WVarChar"},
      {DBTYPE_I4 | DBTYPE_ARRAY, 0, "Int"},
      {DBTYPE_BSTR, 0, "none"},
      {DBTYPE_VARIANT, 0, "none"},
      {999, 0, "none"},
  };
  std::string expected;
  for (const Case& c : cases) {
    // All names are empty, so the script reads the columns by index. No rows are set, and the
    // columns must still be complete when r.length is 0.
    fake.columns.push_back({u"", c.type, c.flags});
    expected += std::string(c.expected) + ",";
  }
  // Through the result set: every column object, in order, with Name.
  EXPECT_EQ(Run("var r = c.Execute('ROWS'); var out = '';"
                "for (var i = 0; i < r.Columns.length; i++) out += ('Type' in r.Columns[i] ? r.Columns[i].Type : "
                "'none') + ',';"
                "Response.Write(out + ' ' + r.Columns.length + ' [' + r.Columns[0].Name + '] ' + r.length);"),
            expected + " " + std::to_string(sizeof cases / sizeof cases[0]) + " [] 0");
}

// Each value travels through a whole result set and comes back as its typeof and its String text.
TEST_F(OleDbTest, VariantsBecomeScriptValues) {
  struct Case {
    Variant value;
    const char* expected;  // typeof and String()
  };
  std::vector<Case> cases;
  // Each use starts from a new Make value, so no field of the case before remains in the variant.
  auto add = [&](Variant v, const char* expected) { cases.push_back({std::move(v), expected}); };
  Variant v;
  add(Make(VT_EMPTY), "undefined undefined");
  add(Make(VT_NULL), "object null");
  v = Make(VT_I2), v.i2 = -5, add(v, "number -5");
  v = Make(VT_I4), v.i4 = -70000, add(v, "number -70000");
  v = Make(VT_INT), v.i4 = 12, add(v, "number 12");
  v = Make(VT_I1), v.i1 = -3, add(v, "number -3");
  v = Make(VT_UI1), v.ui1 = 200, add(v, "number 200");
  v = Make(VT_UI2), v.ui2 = 65535, add(v, "number 65535");
  // Above the signed 32-bit range: read as signed, this value would come back as -294967296.
  v = Make(VT_UI4), v.ui4 = 4000000000u, add(v, "number 4000000000");
  v = Make(VT_UINT), v.ui4 = 4294967295u, add(v, "number 4294967295");
  v = Make(VT_I8), v.i8 = -5000000000LL, add(v, "number -5000000000");
  v = Make(VT_I8), v.i8 = 7, add(v, "number 7");
  v = Make(VT_UI8), v.ui8 = 9000000000ULL, add(v, "number 9000000000");
  v = Make(VT_R4), v.r4 = 1.5f, add(v, "number 1.5");
  v = Make(VT_R8), v.r8 = std::nan(""), add(v, "number NaN");
  v = Make(VT_R8), v.r8 = -0.25, add(v, "number -0.25");
  // Currency is an integer scaled by 10000, so 123456 is 12.3456.
  v = Make(VT_CY), v.cy = 123456, add(v, "number 12.3456");
  // The decimal becomes a plain number, so its trailing zero is lost.
  v = Make(VT_DECIMAL), DecimalFromText(u"-12.50", &v.decimal), add(v, "number -12.5");
  v = Make(VT_BSTR), v.bstr = u"h\u00e9{0}", add(v, "string h\u00e9{0}");
  v = Make(VT_BOOL), v.boolVal = -1, add(v, "boolean true");
  v = Make(VT_BOOL), v.boolVal = 0, add(v, "boolean false");
  // A date number outside the calendar range gives null, not an invalid Date object.
  v = Make(VT_DATE), v.date = 1e300, add(v, "object null");
  add(Make(VT_DISPATCH), "object null");
  add(Make(VT_ERROR), "object null");
  add(Make(VT_VARIANT), "object null");
  add(Make(VT_UNKNOWN), "object null");
  add(Make(15), "object null");
  add(Make(24), "object null");
  // Unlike in the column types, the array bit counts here: the value becomes null although its
  // element type is a number.
  v = Make(VT_ARRAY | VT_UI1), v.bytes = {1, 2}, add(v, "object null");
  std::vector<Variant> row;
  std::string expected;
  for (size_t i = 0; i < cases.size(); i++) {
    // Every column is declared as text, which shows that the variant's own type decides the
    // conversion. Names must differ because the script looks values up by name; beyond cZ they
    // continue with characters such as [, so it uses brackets.
    fake.columns.push_back({u"c" + std::u16string(1, static_cast<char16_t>(u'A' + i)), DBTYPE_WSTR, 0});
    row.push_back(cases[i].value);
    expected += std::string(cases[i].expected) + "|";
  }
  // A date comes back as the local time of its fields.
  Variant date = Make(VT_DATE);
  // Month 2 is February here, so the script's getMonth returns 1.
  DateFromFields(DateFields{2021, 2, 3, 4, 5, 6, 0}, &date.date);
  fake.columns.push_back({u"when", DBTYPE_DBTIMESTAMP, 0});
  row.push_back(date);
  // Two equal rows: the values are read from the second and the date from the first, so both are
  // checked.
  fake.rows = {row, row};
  EXPECT_EQ(Run("var r = c.Execute('ROWS'); var out = '';"
                "for (var i = 0; i < r.Columns.length - 1; i++) { var x = r[1][r.Columns[i].Name];"
                " out += typeof x + ' ' + String(x) + '|'; }"
                "var d = r[0].when;"
                "Response.Write(out + [d.getFullYear(), d.getMonth(), d.getDate(), d.getHours(), d.getMinutes(),"
                " d.getSeconds()].join(' ') + ' ' + r.RecordCount + ' ' + r.length);"),
            expected + "2021 1 3 4 5 6 2 2");
}

// The result offers no NextRecordset member, and ExecuteScalar takes the first column of the first
// row, here 42. RowsAffected is read last and so shows the 3 of the UPDATE just before it.
TEST_F(OleDbTest, OneResultSetWithItsShapeAndScalars) {
  fake.columns = {{u"a", DBTYPE_I4, 0}, {u"b", DBTYPE_WSTR, 0}};
  Variant a = Make(VT_I4);
  a.i4 = 42;
  fake.rows = {{a, Text(u"x")}};
  EXPECT_EQ(Run("var r = c.Execute('ROWS');"
                "Response.Write([r.length, r.RecordCount, 'NextRecordset' in r, r.hasOwnProperty('toJSON'),"
                " r.toSource(), String(r.Columns[1]), r.Columns[0].Type, c.ExecuteScalar('ROWS'),"
                " String(c.ExecuteScalar('UPDATE')), c.RowsAffected].join(' '));"),
            "1 1 false false [{a:42, b:\"x\"}] b Int 42 undefined 3");
  // Prototypes the connection names shape what it returns.
  EXPECT_EQ(Run("c.RowPrototype = {kind: function () { return 'row'; }};"
                "c.RowsetPrototype = {count: function () { return this.length; }};"
                "var r = c.Execute('ROWS'); Response.Write(r.count() + ' ' + r[0].kind());"),
            "1 row");
  // An empty rowset gives null from ExecuteScalar, while a statement without any rowset gives
  // undefined, as above.
  fake.rows.clear();
  EXPECT_EQ(Run("Response.Write(String(c.ExecuteScalar('ROWS')) + ' ' + c.Execute('ROWS').length);"), "null 0");
}

// Errors of a statement carry the provider's own text, but a failed connect shows only the general
// message; neither "login refused" nor the password from the string appears in it.
TEST_F(OleDbTest, ErrorsShowTheProviderTextUnchanged) {
  struct Case {
    const char* code;
    const char* message;
  } cases[] = {
      {"c.Execute('FAIL')", "relation \"no{such}t\" does not exist {0}"},
      {"c.ExecuteScalar('SILENT')", "Error - unexpected OLEDB error"},
      {"c.Execute()", "Error statement argument not supplied"},
      {"c.Execute('')", "Error statement argument invalid"},
      {"c.Execute({toString: function () { throw 1; }})", "Error statement argument not converted to string"},
      {"c.Close(); c.Close(); c.Execute('X')", "Error database connection is closed"},
      {"c.Close(); c.Tables", "Error database connection is closed"},
      // A parameter that closes its connection: the call finishes, the
      // next one finds it closed.
      {"c.Execute('UPDATE', {toString: function () { c.Close(); return 'z'; }}); c.Execute('UPDATE')",
       "Error database connection is closed"},
      {"new DbConnection('oledb:Provider=SQLOLEDB;Data Source=x')", "Error calling GetDataSource"},
      {"new DbConnection('oledb:Provider=Fake;Mode=refuse;Password=hunter22')", "Error calling GetDataSource"},
      {"new DbConnection('oledb:Provider=\"Fake')", "Error calling GetDataSource"},
  };
  for (const Case& c : cases) {
    // Writing 'no error' makes a call that wrongly succeeds fail the comparison with a readable
    // text.
    std::string script =
        std::string("try { ") + c.code + "; Response.Write('no error'); } catch (e) { Response.Write(e.message); }";
    EXPECT_EQ(Run(script), c.message) << c.code;
  }
  // The code of a provider the build lacks is the one scripts test for.
  EXPECT_EQ(Run("Application.ExceptionHandler = function (e) { Response.Write(e.Message + '|' + e.ErrorNumber); };"
                "new DbConnection('oledb:Provider=SQLOLEDB;Data Source=x');"),
            "Error calling GetDataSource|-2147221164");
  // A refused assignment leaves Connection null. The second one is not caught, so it reaches the
  // handler set by the previous request, which writes the message and number.
  EXPECT_EQ(Run("var k = new DbCommand(); try { k.Connection = c; } catch (e) { Response.Write(e.message); }"
                "Response.Write(' ' + k.Connection + ' ');"
                "k.Connection = c;"),
            "Error creating command object null Error creating command object|-2147418109");
  // The handler outlives the request that set it and would also catch errors of later tests.
  Run("delete Application.ExceptionHandler;");
}

TEST_F(OleDbTest, UnsupportedMembersStopTheScriptAndSayWhy) {
  const char* members[][2] = {
      {"c.BeginTrans()", "BeginTrans"},
      {"c.CommitTrans()", "CommitTrans"},
      {"c.RollbackTrans()", "RollbackTrans"},
      {"c.ExecuteStream('X')", "ExecuteStream"},
      {"c.ExecuteCallback('X', function () {})", "ExecuteCallback"},
      {"var x = c.Identity", "Identity"},
      {"var x = c.ReadOnly", "ReadOnly"},
      {"c.ReadOnly = true", "ReadOnly"},
      {"c.Timeout = 5", "Timeout"},
  };
  for (const auto& m : members) {
    // The reason is written to the log on stderr and not to the response, so it is captured for
    // each member separately.
    testing::internal::CaptureStderr();
    std::string body = Run(std::string("Response.Write('a'); try { ") + m[0] +
                           "; } catch (e) { Response.Write('caught'); } finally { Response.Write('finally'); }"
                           "Response.Write('b');");
    std::string log = testing::internal::GetCapturedStderr();
    // Only the first write arrives: neither catch nor finally runs, so the script is ended and not
    // merely given an exception it could handle.
    EXPECT_EQ(body, "a") << m[0];
    EXPECT_NE(log.find(std::string("OLE DB member ") + m[1] + " is not supported Prio(1)"), std::string::npos) << log;
  }
  // Timeout has a setter only; the getter reads undefined.
  EXPECT_EQ(Run("Response.Write(String(c.Timeout));"), "undefined");
}

TEST_F(OleDbTest, TablesRunTheSchemaQueryOnEveryRead) {
  // Earlier tests may have read tables too, so the expected lengths are counted from here. With 0
  // before, the two reads give 1 and 2 rows, and the results are different objects.
  int before = fake.tablesReads;
  EXPECT_EQ(Run("var a = c.Tables; var b = c.Tables;"
                "Response.Write(a.length + ' ' + b.length + ' ' + b[b.length - 1].TABLE_TYPE + ' ' + (a === b));"),
            std::to_string(before + 1) + " " + std::to_string(before + 2) + " TABLE false");
}

TEST_F(OleDbTest, DataSourcesFollowTheirConnections) {
  // Closing the second of two connections releases its data source and
  // leaves the first working (and listed).
  fake.resetFails = false;
  // Opens one connection and leaves it open, so the count read next includes at least that one.
  Run("");
  int sources = fake.liveSources;
  EXPECT_EQ(Run("var d = new DbConnection('oledb:Provider=Fake'); d.Close();"
                "c.Execute('UPDATE'); Response.Write(c.RowsAffected);"),
            "3");
  // The script opened two data sources and closed one. The connection c still holds the other
  // after the request has ended.
  EXPECT_EQ(fake.liveSources, sources + 1);

  // A reset that fails after the request drops every such data source at
  // once; the objects, finalized later, have nothing left to release.
  fake.resetFails = true;
  // The number of resets depends on how many data sources are still listed, so the test asks only
  // for an increase.
  int resets = fake.resets;
  EXPECT_EQ(Run("Response.Write('open');"), "open");
  EXPECT_GT(fake.resets, resets);
  EXPECT_EQ(fake.liveSources, 0);
  EXPECT_EQ(fake.liveSessions, 0);
  // The script objects of the dropped data sources are finalized here and must not release them
  // again.
  Collect();
  fake.resetFails = false;

  // Shutdown releases what is still listed; finalizers that run after it
  // release nothing twice.
  EXPECT_EQ(Run("Response.Write('kept');"), "kept");
  // The session of the request just ended is still alive because its reset succeeded, which gives
  // the shutdown something to release.
  EXPECT_EQ(fake.liveSessions, 1);
  EXPECT_EQ(OleDbShutdown(), ResultOk);
  EXPECT_EQ(fake.liveSessions, 0);
  EXPECT_EQ(fake.liveSources, 0);
  Collect();
  // A second release by a finalizer would take the count below zero.
  EXPECT_EQ(fake.liveSessions, 0);
  // A new connection can still be opened and used after the shutdown; undefined is the normal
  // scalar of a statement without a rowset.
  EXPECT_EQ(Run("Response.Write(c.ExecuteScalar('UPDATE') === undefined);"), "true");
}
