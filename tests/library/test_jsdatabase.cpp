// The database classes in-process: argument and state errors, the frozen
// DbParameters, result-set conversions, the open-stream mark, and
// finalizers that run in any order, also after the layer's shutdown.
#include <js/GCAPI.h>
#include <sqlite3.h>

#include "host/enginefixture.h"
#include "library/jsdatabase.h"

using namespace enginetest;

namespace {

// Registered as a global environment, so one engine and one database layer serve all tests in this
// program. What a script stores on Application therefore outlives its request, and scripts have to
// delete what later ones should not see.
class DatabaseEnvironment : public EngineEnvironment {
 public:
  DatabaseEnvironment() : EngineEnvironment(64) {}
  // The layer is created on top of a running engine, so the base class goes first; TearDown undoes
  // the two in reverse.
  void SetUp() override {
    EngineEnvironment::SetUp();
    ASSERT_EQ(JavascriptDatabaseCreate(0, 0), ResultOk);
  }
  void TearDown() override {
    // The layer goes first: the engine's last collection then finalizes
    // objects whose connections the shutdown already closed.
    JavascriptDatabaseDestroy();
    EngineEnvironment::TearDown();
  }
};

::testing::Environment* const engineEnvironment = ::testing::AddGlobalTestEnvironment(new DatabaseEnvironment());

// Each test gets a new fixture, and with it an empty directory and a counter back at 0, so
// database files made by one test are not seen by another.
class DatabaseTest : public ::testing::Test {
 protected:
  // Runs the text as a complete request: it is written to its own script file (s0.js, s1.js and so
  // on), requested, and the response body returned. Calls within one test are separate requests
  // that share the directory and Application.
  std::string Run(const std::string& text) {
    std::string path = dir.Write("s" + std::to_string(n++) + ".js", text);
    return Request(path).body();
  }
  // Forces a collection between requests, so that finalizers run at a known point instead of
  // whenever the engine chooses.
  void Collect() { JS_GC(JavascriptEngineContext()); }
  // Relative names such as sqlite:kept.db end up in this directory, which lets a test open the
  // same file natively.
  ScratchDir dir;
  int n = 0;
};

}  // namespace

// Pins the exact message of each failure. Some cases also show what is allowed: a second Close
// passes quietly and only the next use fails. Calls with a foreign receiver must be refused by
// type, so the toJSON case never walks its claimed length of 1e9. A value thrown inside SQL eval
// is replaced by a fixed message.
TEST_F(DatabaseTest, ErrorsOfArgumentsAndState) {
  struct Case {
    const char* code;
    const char* message;
  } cases[] = {
      {"new DbConnection().Execute()", "Error statement argument not supplied"},
      {"new DbConnection().ExecuteCallback('SELECT 1')", "Error statement argument not supplied"},
      {"new DbConnection().Execute('')", "Error statement argument invalid"},
      {"new DbConnection().Execute({toString: function () { throw 1; }})",
       "Error statement argument not converted to string"},
      {"new DbConnection().ExecuteCallback('SELECT 1', 5)", "Error last argument is not a function"},
      {"new DbConnection().Execute('SELEC 1')", "Error executing sql: near \"SELEC\": syntax error"},
      {"var c = new DbConnection(); c.Close(); c.Close(); c.ExecuteScalar('SELECT 1')",
       "Error database connection is closed"},
      {"var c = new DbConnection(); c.Close(); c.BeginTrans()", "Error database connection is closed"},
      {"var c = new DbConnection(); c.Close(); c.RowsAffected", "Error database connection is closed"},
      {"var c = new DbConnection(); c.Close(); c.Identity", "Error database connection is closed"},
      {"var c = new DbConnection(); var k = new DbCommand(); k.Connection = c; k.CommandText = 'SELECT 1'; "
       "c.Close(); k.Execute()",
       "Error database connection is closed"},
      {"var c = new DbConnection(); c.BeginTrans(); c.BeginTrans()",
       "Error executing sql: cannot start a transaction within a transaction"},
      {"new DbCommand().Execute()", "Error DbCommand has no DbConnection"},
      {"new DbCommand().ExecuteCallback(5)", "Error last argument is not a function"},
      {"new DbCommand().Connection = 'x'", "Error creating DbConnection object"},
      {"var k = new DbCommand(); k.Connection = new DbConnection(); k.Execute()", "Error CommandText is an empty string"},
      {"var k = new DbCommand(); k.Connection = new DbConnection(); k.CommandText = null; k.Execute()",
       "Error CommandText not set"},
      {"new DbCommand().CommandTimeout = Symbol()", "Error converting timeout to integer"},
      {"new DbConnection().EvalContext = 5", "Error converting EvalContext to Object"},
      {"new DbConnection().Execute('SELECT ?', Symbol())", "Error unhandled parameter type 6"},
      {"new DbConnection().Execute.call(new DbCommand(), 'SELECT 1')",
       "Error method called on an object that is not a DbConnection"},
      {"Object.getOwnPropertyDescriptor(DbCommand.prototype, 'Connection').get.call(new DbConnection())",
       "Error method called on an object that is not a DbCommand"},
      {"new DbConnection().ExecuteScalar('SELECT eval(\\'throw 1\\')')",
       "Error executing sql: Exception occurred evaluating javascript expression"},
      {"new DbConnection('OLEDB:Provider=x')", "Error calling GetDataSource"},
      {"new DbConnection().Execute('SELECT 1 AS a').toJSON.call({length: 1e9})",
       "Error method called on an object that is not a DbRecordset"},
      {"new DbConnection().ExecuteScalar('SELECT eval()')", "Error executing sql: wrong number of arguments to function eval()"},
  };
  for (const Case& c : cases) {
    // The wrapper supplies the closing semicolon and writes "no error" when nothing is thrown, so
    // a case that stops failing shows up as a mismatch and not as an empty body.
    std::string script =
        std::string("try { ") + c.code + "; Response.Write('no error'); } catch (e) { Response.Write(e.message); }";
    EXPECT_EQ(Run(script), c.message) << c.code;
  }
}

// Calling either constructor without new must still give a full object: the command passes
// instanceof, accepts the connection and runs the query. ReadOnly starts as false.
TEST_F(DatabaseTest, ConstructorsCalledAsFunctions) {
  EXPECT_EQ(Run("var k = DbCommand(); var c = DbConnection(); k.Connection = c; k.CommandText = 'SELECT 4';"
                "Response.Write((k instanceof DbCommand) + ' ' + k.ExecuteScalar() + ' ' + c.ReadOnly);"),
            "true 4 false");
}

// The driver's own wording differs between systems, so the message is compared only up to " (".
// The search for the password, however, covers the whole message, including the driver's part, and
// the PWD value must be blank in the text that is shown.
TEST_F(DatabaseTest, AnOdbcDataSourceThatIsMissingIsAScriptError) {
  EXPECT_EQ(Run("try { new DbConnection('odbc:DSN=zorvo-no-such-dsn;PWD=s3'); } catch (e) {"
                "Response.Write(e.message.split(' (')[0] + ' ' + (e.message.indexOf('s3') < 0)); }"),
            "Error connecting to ODBC data source \"DSN=zorvo-no-such-dsn;PWD=\" true");
}

// The members show up as own properties before any use, and running a statement does not change
// the list. They are not enumerable, so Object.keys finds 0, and not configurable. Close is absent
// because it stays on the prototype; a script that lists or checks members can see the difference.
TEST_F(DatabaseTest, ConnectionMembersAreOwnPropertiesOfTheObject) {
  EXPECT_EQ(Run("var c = new DbConnection(); var before = Object.getOwnPropertyNames(c).sort().join(',');"
                "c.Execute('SELECT 1'); var after = Object.getOwnPropertyNames(c).sort().join(',');"
                "Response.Write((before == after) + ' ' + before + ' ' + c.hasOwnProperty('Close') + ' ' + "
                "Object.keys(c).length + ' ' + Object.getOwnPropertyDescriptor(c, 'ReadOnly').configurable);"),
            "true BeginTrans,CommitTrans,Execute,ExecuteCallback,ExecuteScalar,ExecuteStream,Identity,ReadOnly,"
            "RollbackTrans,RowsAffected,Tables,Timeout false 0 false");
}

TEST_F(DatabaseTest, PrototypeDefaultsListInOrderBeforeAndAfterUse) {
  // The defaults are defined when first named; a listing shows them all,
  // in one order, whichever were used.
  const char* order =
      "constructor,RowsAffected,Identity,ReadOnly,EvalContext,Tables,Execute,ExecuteScalar,ExecuteStream,"
      "ExecuteCallback,BeginTrans,CommitTrans,RollbackTrans,Close";
  // The listing is taken before anything else touches the prototype, then again after failed calls
  // and a real connection have used some of the defaults. Calling Execute on the prototype itself
  // throws instead of looking for a connection. ReadOnly reads true here, although a new
  // connection reports false, and Close on an instance is the very function found on the
  // prototype.
  EXPECT_EQ(Run("var P = DbConnection.prototype; var before = Object.getOwnPropertyNames(P).join(',');"
                "var e1 = ''; try { P.Execute('SELECT 1'); } catch (e) { e1 = e.message; }"
                "var e2 = ''; try { P.ExecuteCallback('SELECT 1'); } catch (e) { e2 = e.message; }"
                "var c = new DbConnection(); var same = c.Close === P.Close; c.Close();"
                "var d = Object.getOwnPropertyDescriptor(P, 'Tables');"
                "Response.Write([before, Object.getOwnPropertyNames(P).join(','), e1, e2, same, P.ReadOnly, "
                "typeof d.get, d.configurable, P.propertyIsEnumerable('Close'), Object.keys(P).length].join(' | '));"),
            std::string(order) + " | " + order +
                " | Error Execute is not implemented for this object | Error ExecuteStream is not implemented for this "
                "object | true | true | function | false | false | 0");
}

// Writing to a frozen object is silently ignored in a script that is not strict, so Int still
// reads as its own name and X never appears. The key order is part of the expected result, so
// adding a type changes this text.
TEST_F(DatabaseTest, ParametersAreFrozenAndListedInOrder) {
  EXPECT_EQ(Run("DbParameters.Int = 5; DbParameters.X = 1; Response.Write(DbParameters.Int + ' ' + DbParameters.X + ' ' + "
                "Object.keys(DbParameters).join(','));"),
            "Int undefined Boolean,Char,VarChar,WChar,WVarChar,LongVarChar,LongWVarChar,Currency,Date,GUID,TinyInt,"
            "SmallInt,Int,BigInt,Binary,VarBinary,LongVarBinary,Decimal,Single,Double");
}

TEST_F(DatabaseTest, ValuesComeBackInTheirShapes) {
  // Under any zone, a DATETIME text reads back as the same local time and
  // an INTEGER DATETIME as a UTC instant.
  std::string got = Run(
      "var c = new DbConnection();"
      "c.Execute('CREATE TABLE t(d DATETIME, n DATETIME, m MONEY, b BLOB, big INTEGER)');"
      "c.Execute('INSERT INTO t VALUES(?, 86400, 3, x\\'00ff41\\', 5000000000)', new Date(2020, 5, 7, 8, 9, 10));"
      "var r = c.Execute('SELECT * FROM t')[0];"
      "var d = c.ExecuteScalar('SELECT \\'not a date\\' AS x FROM t WHERE 0');"
      "var bad = c.Execute('CREATE TABLE u(d DATETIME); INSERT INTO u VALUES(\\'nonsense\\'); SELECT d FROM u')[0].d;"
      "Response.Write([r.d.getFullYear(), r.d.getMonth(), r.d.getDate(), r.d.getHours(), r.d.getMinutes(),"
      " r.d.getSeconds(), r.n.toISOString(), typeof r.m, r.b.length, r.b.charCodeAt(1), r.big, String(d),"
      " bad.getFullYear(), bad.getHours()].join(' '));");
  // Months count from 0, so 5 is June. 86400 seconds is exactly one day after the epoch. The
  // three-byte blob becomes a string with one character per byte, hence length 3 and code 255 for
  // ff. 5000000000 does not fit in 32 bits but comes back exact. A scalar over no rows is null,
  // and an unreadable date becomes local midnight in 1970 rather than an error.
  EXPECT_EQ(got, "2020 5 7 8 9 10 1970-01-02T00:00:00.000Z number 3 255 5000000000 null 1970 0");
}

// Several SELECTs in one call form a chain: Execute returns the first set and NextRecordset leads
// to the next, while the last set has no such property at all. In callbacks the row index starts
// again at 0 for each set, so returning false at once yields 1:0:0 and then 3:0:1.
TEST_F(DatabaseTest, ResultSetsConvertAndChain) {
  EXPECT_EQ(Run("var c = new DbConnection(); var r = c.Execute('SELECT 1 AS a, \\'x\\' AS b UNION ALL SELECT 2, "
                "\\'y\\'; SELECT 3 AS c');"
                "Response.Write(r.toSource() + ' ' + JSON.stringify(r.toJSON()) + ' ' + r.RecordCount + ' ' + "
                "r.NextRecordset.length + ' ' + ('NextRecordset' in r.NextRecordset) + ' ' + r.Columns.join('/') + ' ' + "
                "Object.keys(r).join(','));"),
            "[{a:1, b:\"x\"},{a:2, b:\"y\"}] [{\"a\":1,\"b\":\"x\"},{\"a\":2,\"b\":\"y\"}] 2 1 false a/b 0,1");
  // The empty results differ and scripts can tell them apart. Execute of a statement without
  // columns gives null. ExecuteScalar gives undefined for a DELETE but null for a SELECT without
  // rows. ExecuteStream gives undefined without rows, and null when the row holds NULL.
  EXPECT_EQ(Run("var c = new DbConnection(); Response.Write(c.Execute('CREATE TABLE t(a)') + ' ' + "
                "c.ExecuteScalar('DELETE FROM t') + ' ' + c.ExecuteScalar('SELECT a FROM t') + ' ' + "
                "c.ExecuteStream('SELECT a FROM t') + ' ' + c.ExecuteStream('SELECT NULL'));"),
            "null undefined null undefined null");
  // Prototypes set by the script shape rows and result sets.
  EXPECT_EQ(Run("var c = new DbConnection(); c.RowPrototype = {twice: function () { return this.a * 2; }};"
                "c.RowsetPrototype = {first: function () { return this[0]; }};"
                "var r = c.Execute('SELECT 21 AS a'); Response.Write(r.first().twice() + ' ' + r.hasOwnProperty('toSource'));"),
            "42 false");
  // A callback sees every row with its indexes; false skips the rest of a result.
  EXPECT_EQ(Run("var c = new DbConnection(); var seen = [];"
                "c.ExecuteCallback('SELECT 1 AS a UNION ALL SELECT 2; SELECT 3 AS a UNION ALL SELECT 4', "
                "function (row, i, set) { seen.push(row.a + ':' + i + ':' + set); return false; });"
                "Response.Write(seen.join(' '));"),
            "1:0:0 3:0:1");
}

TEST_F(DatabaseTest, ResultSetsLookTheSameWhateverIsReadFirst) {
  // Each probe runs on a set nothing has looked at and on one whose rows
  // and Columns were all read first: the answers must match, and match
  // what a set built whole gives.
  struct Case {
    // The probe is placed inside a double-quoted eval string, so it may contain only single
    // quotes. The value of its last expression is what gets written, which is why each probe ends
    // in one.
    const char* probe;
    // Expected results describe a read-only array: writes and deletes of existing rows are ignored
    // in ordinary code and throw TypeError in strict code, while deleting the absent r[5] gives
    // true. New properties such as extra may still be added, but toJSON and toSource leave them
    // out.
    const char* expected;
  } cases[] = {
      {"Object.getOwnPropertyNames(r).join()", "0,1,toSource,toJSON,Columns,RecordCount,length"},
      {"Object.keys(r).join() + ' ' + Object.values(r).length + ' ' + Object.entries(r)[1][1].b", "0,1 2 y"},
      {"var o = []; for (var k in r) o.push(k); o.join()", "0,1"},
      {"JSON.stringify(Object.getOwnPropertyDescriptor(r, 1)) + typeof Object.getOwnPropertyDescriptor(r, 2)",
       "{\"value\":{\"a\":2,\"b\":\"y\"},\"writable\":false,\"enumerable\":true,\"configurable\":false}undefined"},
      {"var d = Object.getOwnPropertyDescriptor(r, 'Columns'); [d.enumerable, d.writable, d.configurable, r.Columns.length, "
       "r.Columns.join('/'), r.Columns[1].Type, r.Columns === r.Columns].join()",
       "false,false,false,2,a/b,WVarChar,true"},
      {"[r.hasOwnProperty(0), 1 in r, 2 in r, r.propertyIsEnumerable(1), delete r[5]].join()", "true,true,false,true,true"},
      {"r[0] = 9; delete r[1]; [r[0].a, r[1].b, (function () { 'use strict'; try { delete r[0]; } catch (e) { return e.name; } })()].join()",
       "1,y,TypeError"},
      {"Object.freeze(r); [Object.isFrozen(r), r[1].a, r.Columns[0].Name, JSON.stringify(r)].join()",
       "true,2,a,[{\"a\":1,\"b\":\"x\"},{\"a\":2,\"b\":\"y\"}]"},
      {"r.extra = 1; Object.getOwnPropertyNames(r).join() + ' ' + JSON.stringify(r.toJSON()) + ' ' + r.toSource()",
       "0,1,toSource,toJSON,Columns,RecordCount,length,extra [{\"a\":1,\"b\":\"x\"},{\"a\":2,\"b\":\"y\"}] "
       "[{a:1, b:\"x\"},{a:2, b:\"y\"}]"},
  };
  for (const Case& c : cases) {
    std::string make = "var c = new DbConnection(); var r = c.Execute(\"SELECT 1 AS a, 'x' AS b UNION ALL SELECT 2, 'y'\");";
    // Reading both rows and Columns turns everything into real objects before the probe runs,
    // which gives the second half of the comparison.
    std::string touch = "r[0]; r[1]; r.Columns;";
    EXPECT_EQ(Run(make + "Response.Write(eval(" + "\"" + c.probe + "\"));"), c.expected) << c.probe;
    EXPECT_EQ(Run(make + touch + "Response.Write(eval(" + "\"" + c.probe + "\"));"), c.expected) << c.probe;
  }
}

TEST_F(DatabaseTest, JsonOfAResultSetIsTheEnginesWhateverTheScriptDid) {
  // JSON.stringify(r) writes rows nobody looked at straight from their
  // values. A space argument sends the call to the engine's own stringify,
  // which asks toJSON for the array: the two texts must be the same.
  struct Case {
    // The text passes through a C++ literal, then a double-quoted script string, before it reaches
    // SQLite, so a quote around a column name needs a backslash at both levels.
    const char* sql;
    // Changes made here decide how the rows must be written. Giving r[1] an extra property, for
    // instance, makes one row a real, altered object while the other is still untouched, and the
    // text has to combine both.
    const char* before;  // run before both writes
  } cases[] = {
      {"SELECT 1 AS a, 'x' AS b UNION ALL SELECT 2, 'y'", ""},
      {"SELECT 1 AS a, 2 AS b, 3 AS a", ""},
      {"SELECT 1 AS \\\"0\\\", 2 AS \\\"x y\\\", 3 AS \\\"\\u00e9\\\", 4 AS \\\"\\\"", ""},
      {"SELECT NULL AS n, 1.5 AS f, -0.0 AS z, 5000000000 AS big, x'00ff' AS bl, 'a\\u2028\\\"\\\\\\\\\\u00ff' AS t", ""},
      {"SELECT 1 AS a WHERE 0", ""},
      {"SELECT 1 AS toJSON", ""},
      {"CREATE TABLE t(d DATETIME); INSERT INTO t VALUES('2020-01-02 03:04:05'); SELECT d, 1 AS e FROM t", ""},
      {"CREATE TABLE u(d DATETIME, v); INSERT INTO u VALUES('nonsense', 2); SELECT d, v FROM u", ""},
      {"SELECT 1 AS a UNION ALL SELECT 2", "r[1].extra = [3];"},
      {"SELECT 1 AS a", "Object.prototype.toJSON = function () { return 'o'; };"},
      {"SELECT 1 AS a", "Array.prototype.toJSON = function () { return 'arr'; };"},
      {"SELECT 1 AS a", "[].__proto__.toJSON = function () { return 'gone'; }; delete globalThis.Array;"},
      {"SELECT 1 AS a", "r.toJSON = function () { return 'own'; };"},
  };
  for (const Case& c : cases) {
    // Each query is repeated with custom prototypes, because a toJSON inherited by the rows must
    // be called even for rows that no script has read.
    for (const char* prototypes : {"", "c.RowPrototype = {toJSON: function () { return 'row'; }};",
                                   "c.RowsetPrototype = {}; c.RowPrototype = {p: 1};"}) {
      // The short form has to run first: the engine's pass goes through toJSON and makes the row
      // objects, after which there would be no untouched rows left to write directly. Nesting r in
      // an object and in an array checks that it is handled below the top level as well. A
      // mismatch prints both texts.
      std::string script = std::string("var c = new DbConnection(); ") + prototypes +
                           "var r = c.Execute(\"" + c.sql + "\");" + c.before +
                           "var fast = JSON.stringify(r) + JSON.stringify({x: r, y: [r, 1]});"
                           "var engine = JSON.stringify(r, null, '') + JSON.stringify({x: r, y: [r, 1]}, null, '');"
                           "Response.Write(fast === engine ? 'same' : fast + ' != ' + engine);";
      EXPECT_EQ(Run(script), "same") << c.sql << " / " << c.before << " / " << prototypes;
    }
  }
  // A row read before or after the write is the one toJSON gives.
  EXPECT_EQ(Run("var c = new DbConnection(); var r = c.Execute('SELECT 1 AS a UNION ALL SELECT 2');"
                "var first = r[0]; JSON.stringify(r); var t = r.toJSON();"
                "Response.Write([t[0] === first, t[1] === r[1], Object.isFrozen(r[1]), JSON.stringify(r)].join());"),
            "true,true,false,[{\"a\":1},{\"a\":2}]");
  // A set kept on Application is read in a later request, with rows made
  // in the realm of the request that ran the query, as rows made while
  // stepping were.
  EXPECT_EQ(Run("Application.kept = new DbConnection().Execute('SELECT 1 AS a UNION ALL SELECT 2');"
                "Application.keptProto = Object.prototype; Response.Write('ok');"),
            "ok");
  // Collecting between the two requests shows that a set reachable only from Application keeps the
  // values of rows that have not been made into objects yet.
  Collect();
  // The rows are first built here, in another request, yet their prototype must be the
  // Object.prototype saved by the request that ran the query. The deletes at the end let a later
  // collection take the set.
  EXPECT_EQ(Run("var r = Application.kept; var json = JSON.stringify(r);"
                "Response.Write([json, JSON.stringify(r, null, '') === json, r[1].a,"
                " Object.getPrototypeOf(r[0]) === Application.keptProto].join());"
                "delete Application.kept; delete Application.keptProto;"),
            "[{\"a\":1},{\"a\":2}],true,2,true");
}

// A command allows one open stream: Execute fails until the stream is closed, after which its Size
// is -1 and the same statement runs again. Parameters takes objects with a Value, or a single bare
// value as in Parameters = 1. The bare array [2, 'w'] leaves b NULL, hence the count of 1.
// Returning false does not end a command's callback loop, so both rows are seen.
TEST_F(DatabaseTest, CommandsReuseStatementsAndMarkOpenStreams) {
  EXPECT_EQ(Run("var c = new DbConnection(); c.Execute('CREATE TABLE t(a, b)');"
                "var k = new DbCommand(); k.CommandTimeout = 9; k.Connection = c;"
                "k.CommandText = 'INSERT INTO t VALUES(?, ?)';"
                "k.Parameters = [{Value: 1}, {Value: 'v'}]; k.Execute(); k.Parameters = [2, 'w']; k.Execute();"
                "k.CommandText = 'SELECT b FROM t WHERE a = ?'; k.Parameters = 1;"
                "var s = k.ExecuteStream(); var out = [k.CommandTimeout, s.Size, s.Position];"
                "try { k.Execute(); } catch (e) { out.push(e.message); }"
                "s.Close(); out.push(s.Size, k.ExecuteScalar(), c.ExecuteScalar('SELECT count(*) FROM t WHERE b IS NULL'));"
                "var seen = 0; k.CommandText = 'SELECT a FROM t'; k.ExecuteCallback(function () { seen++; return false; });"
                "out.push(seen); Response.Write(out.join('|'));"),
            "9|1|0|Error DbCommand has an open DbStream - close the stream before using the command again|-1|v|1|2");
}

// The command text never changes, so the second call runs a statement compiled before ALTER TABLE.
// It has to be brought up to date without the script noticing and count the row added meanwhile:
// 1, then 2.
TEST_F(DatabaseTest, KeptStatementsSurviveSchemaChanges) {
  EXPECT_EQ(Run("var c = new DbConnection(); c.Execute('CREATE TABLE t(a); INSERT INTO t VALUES(1)');"
                "var k = new DbCommand(); k.Connection = c; k.CommandText = 'SELECT count(*) FROM t';"
                "var out = [k.ExecuteScalar()]; c.Execute('CREATE TABLE u(b); ALTER TABLE t ADD COLUMN z; INSERT INTO t VALUES(2, 3)');"
                "out.push(k.ExecuteScalar()); Response.Write(out.join(' '));"),
            "1 2");
}

TEST_F(DatabaseTest, AHandleKeptBetweenRequestsCarriesNothingOver) {
  // Requests on one file, one after another: a connection that only read
  // leaves its handle to the next one, which must still see a fresh
  // connection (its own read-only mode, functions and counts) and no lock.
  EXPECT_EQ(Run("var c = new DbConnection('sqlite:kept.db'); c.Execute('CREATE TABLE t(a); INSERT INTO t VALUES(\\'x\\')');"
                "Response.Write(c.RowsAffected);"),
            "1");
  // SQLite has the REGEXP operator but no function behind it, so this works only if the connection
  // has its own function registered, also when the handle came from the request before.
  EXPECT_EQ(Run("var c = new DbConnection('sqlite:kept.db'); Response.Write(c.ExecuteScalar('SELECT count(*) FROM t WHERE a REGEXP \\'x\\''));"),
            "1");
  // The counts must read 0 although an earlier request inserted a row. The SQL eval finds v = 5 in
  // EvalContext, and 'y' REGEXP 'x' adds 0, which makes 5. With ReadOnly set, the INSERT is
  // refused while reading goes on working.
  EXPECT_EQ(Run("var c = new DbConnection('sqlite:kept.db'); c.EvalContext = {v: 5}; c.ReadOnly = true;"
                "var out = [c.RowsAffected, c.Identity, c.ExecuteScalar('SELECT eval(\\'v\\') + (\\'y\\' REGEXP \\'x\\')')];"
                "try { c.Execute('INSERT INTO t VALUES(1)'); } catch (e) { out.push(e.message); }"
                "Response.Write(out.join(' '));"),
            "0 0 5 Error executing sql: not authorized");
  // The refused INSERT left nothing behind, so the table still holds its one row.
  EXPECT_EQ(Run("var c = new DbConnection('sqlite:kept.db'); Response.Write(c.ExecuteScalar('SELECT count(*) FROM t'));"),
            "1");
  // The handle is idle between requests: another program can write.
  sqlite3* other = nullptr;
  // Opened directly through SQLite with no busy timeout, so a lock still held by the idle handle
  // would make the INSERT fail at once instead of waiting.
  ASSERT_EQ(sqlite3_open((dir.path() + "/kept.db").c_str(), &other), SQLITE_OK);
  EXPECT_EQ(sqlite3_exec(other, "INSERT INTO t VALUES('z')", nullptr, nullptr, nullptr), SQLITE_OK);
  // Closed before the next request, whose own INSERT then gets the third row id after 'x' and 'z',
  // the Identity of 3 expected below.
  sqlite3_close(other);
  // State a script makes on a kept handle goes with it.
  EXPECT_EQ(Run("var c = new DbConnection('sqlite:kept.db'); c.Execute('CREATE TEMP TABLE x(a); INSERT INTO t VALUES(7)');"
                "Response.Write(c.Identity);"),
            "3");
  // The TEMP table lives as long as its SQLite handle, so a count of 0 in sqlite_temp_master
  // proves that the handle which made it was not passed on. Two connections to the file are open
  // at once here, and the second sees all 3 rows.
  EXPECT_EQ(Run("var c = new DbConnection('sqlite:kept.db'), d = new DbConnection('sqlite:kept.db');"
                "Response.Write([c.RowsAffected, c.Identity, c.ExecuteScalar('SELECT count(*) FROM sqlite_temp_master'),"
                "d.ExecuteScalar('SELECT count(*) FROM t')].join(' '));"),
            "0 0 0 3");
  // A statement the handle kept runs again with new values, in callbacks
  // too, and one compiled before a change of the schema reads the new
  // columns.
  const char* select = "var q = 'SELECT * FROM t WHERE a = ? OR a = ?';";
  // Both placeholders are bound anew on each run; values left from an earlier run would select the
  // wrong rows.
  EXPECT_EQ(Run(std::string(select) + "var c = new DbConnection('sqlite:kept.db');"
                "Response.Write(JSON.stringify(c.Execute(q, 'x', 'z')));"),
            "[{\"a\":\"x\"},{\"a\":\"z\"}]");
  // Only one value is given for two placeholders, and the query then finds just the row with 7.
  // Its callback runs the same text on the same connection while the outer statement is still
  // stepping, so the two runs must not share one. After d adds a column, c must return w = 4 for
  // old rows, in Execute and in callbacks, and Columns must name it.
  EXPECT_EQ(Run(std::string(select) + "var c = new DbConnection('sqlite:kept.db'); var seen = [];"
                "c.ExecuteCallback(q, 7, function (row) { seen.push(row.a); seen.push(JSON.stringify(c.Execute(q, 'x'))); });"
                "var d = new DbConnection('sqlite:kept.db'); d.Execute('ALTER TABLE t ADD COLUMN w DEFAULT 4');"
                "var r = c.Execute(q, 'z'); seen.push(JSON.stringify(r), r.Columns.join('/'));"
                "c.ExecuteCallback(q, 'x', function (row) { seen.push(Object.keys(row).join('/')); });"
                "Response.Write(seen.join(' '));"),
            "7 [{\"a\":\"x\"}] [{\"a\":\"z\",\"w\":4}] a/w a/w");
}

// Names that could cause trouble: one holds a bracket, and a table called length must not hide the
// number of entries, which stays 3. Tables are reached by index or name, views included, and
// repeated reads give the same objects, so a script may compare or keep them.
TEST_F(DatabaseTest, TablesAndTheirColumns) {
  EXPECT_EQ(Run("var c = new DbConnection(); c.Execute('CREATE TABLE \"a]b\"(x INT, y); CREATE TABLE length(z); "
                "CREATE VIEW v AS SELECT 1 AS one');"
                "var t = c.Tables; var cols = t['a]b'];"
                "Response.Write(t.length + ' ' + t[2].TABLE_TYPE + ' ' + cols.length + ' ' + cols[0].name + cols[0].type + "
                "' ' + (t['a]b'] === cols) + ' ' + (c.Tables === t) + ' ' + t.v[0].name);"),
            "3 VIEW 2 xINT true true one");
}

// The first callback removes the only script reference to the connection, and each of the 30 calls
// then makes 100000 objects to provoke a collection. The query must still deliver every row, so
// the running call itself has to keep the connection alive; the property already reads null
// afterwards.
TEST_F(DatabaseTest, ACallbackThatDropsTheConnectionKeepsItUntilTheCallReturns) {
  // The garbage made in the callback collects while the statement steps;
  // the connection it left must not be finalized under it.
  EXPECT_EQ(Run("var k = new DbCommand(); k.Connection = new DbConnection();"
                "k.CommandText = 'WITH RECURSIVE q(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM q WHERE i < 30) SELECT i FROM q';"
                "var n = 0; k.ExecuteCallback(function () { n++; k.Connection = null;"
                "  var junk = []; for (var j = 0; j < 100000; j++) junk.push({j: j}); });"
                "Response.Write(n + ' ' + k.Connection);"),
            "30 null");
}

// Repeated three times so that later rounds run on a heap and a layer that have already been
// through finalization, where a stale pointer or a double close would show.
TEST_F(DatabaseTest, FinalizersInAnyOrder) {
  // Connections, commands and streams left unreferenced in every mix; some
  // connections stay on Application past the request that made them.
  for (int round = 0; round < 3; round++) {
    // The remainders mix the cases: every seventh command gets its own connection, odd ones open a
    // stream on the command and even ones on the shared connection, and every fifth, 200 in all,
    // is kept on Application. Number 35 has its own connection, an open stream and a place on
    // Application at once.
    EXPECT_EQ(Run("var c = new DbConnection(); c.Execute('CREATE TABLE t(b); INSERT INTO t VALUES(x\\'0102\\')');"
                  "for (var i = 0; i < 1000; i++) {"
                  "  var k = new DbCommand(); k.Connection = (i % 7 == 0) ? new DbConnection() : c;"
                  "  k.CommandText = 'SELECT 1'; if (i % 2) k.ExecuteStream(); else c.ExecuteStream('SELECT b FROM t');"
                  "  if (i % 5 == 0) Application['k' + i] = k;"
                  "}"
                  "Application.c = c; Response.Write('ok');"),
              "ok");
    // Takes the objects nobody kept while 200 commands stay reachable, so some finalizers run
    // around objects that are still in use.
    Collect();
    // A kept command must fail in an orderly way. Number 10 never ran and has no stream, so it has
    // to report a closed connection, which shows that connections do not stay open past their
    // request. "ran" would mean one did, and any other message is written out so that the
    // comparison fails with it.
    EXPECT_EQ(Run("var out = 'ok'; for (var p in Application) if (p[0] == 'k') {"
                  "  try { Application[p].Execute(); out = 'ran'; } catch (e) {"
                  "    if (e.message != 'Error database connection is closed' && "
                  "        e.message.indexOf('open DbStream') < 0) out = e.message; }"
                  "  delete Application[p]; }"
                  "delete Application.c; Response.Write(out);"),
              "ok");
    // Collects the commands just removed from Application, so the next round starts without
    // leftovers of this one.
    Collect();
  }
  // Objects that outlive the shutdown of the layer are finalized by the
  // engine's teardown (the environment destroys the layer first).
  EXPECT_EQ(Run("var c = new DbConnection(); var k = new DbCommand(); k.Connection = c; k.CommandText = 'SELECT 1';"
                "Application.late = k; Response.Write('kept');"),
            "kept");
}
