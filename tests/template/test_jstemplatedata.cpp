// Script objects as template data, in-process: arrays and single rows,
// offsets, counts and "last", value conversion, failing getters, rows kept
// alive by their owner's trace across a shrinking collection, and the
// SQLite provider over a DbConnection that the script closes.
#include <js/CompilationAndEvaluation.h>
#include <js/GCAPI.h>
#include <js/SourceText.h>

#include <string>
#include <vector>

#include "host/enginefixture.h"
#include "library/jsdatabase.h"
#include "template/jstemplatedata.h"
#include "template/templatedataprovidersqlite.h"

using namespace enginetest;

namespace {

// The database library is created after the engine and destroyed before it, once for the whole
// test process. The order matters in both directions, since the library works with the engine's
// script objects.
class DataEnvironment : public EngineEnvironment {
 public:
  DataEnvironment() : EngineEnvironment(64) {}
  void SetUp() override {
    EngineEnvironment::SetUp();
    ASSERT_EQ(JavascriptDatabaseCreate(0, 0), ResultOk);
  }
  void TearDown() override {
    JavascriptDatabaseDestroy();
    EngineEnvironment::TearDown();
  }
};

::testing::Environment* const engineEnvironment = ::testing::AddGlobalTestEnvironment(new DataEnvironment());

// The engine calls this during a collection, so the objects the provider holds are marked, and
// their pointers updated when they move, without a root for each. The data pointer must be the
// same at registration and at removal, because the pair identifies the tracer.
void TraceProvider(JSTracer* tracer, void* data) {
  ScriptObjectProviderTrace(tracer, static_cast<ScriptObjectProvider*>(data));
}

// Turns type and value into one string, so a single comparison checks both: integer 7 reads "i7"
// and currency 1.5 reads "c15000". Strings get no prefix, so a string "i7" would look the same as
// the integer.
std::string Text(const TemplateValue& v) {
  char buffer[64];
  switch (v.type) {
    case TemplateValueEmpty: return "<empty>";
    case TemplateValueString: return std::string(v.string.text, v.string.length);
    case TemplateValueInteger: return "i" + std::to_string(v.integer);
    case TemplateValueDecimal:
      // Sign and magnitude are separate fields and the scale counts decimal places. -1.15 at scale
      // 4 is sign plus 11500, printed as "d-11500/4".
      snprintf(buffer, sizeof buffer, "d%s%llu/%d", v.decimal.sign ? "-" : "",
               static_cast<unsigned long long>(v.decimal.magnitude), v.decimal.scale);
      return buffer;
    case TemplateValueCurrency: return "c" + std::to_string(v.currency);
    case TemplateValueDate: return "t" + std::to_string(v.date);
    case TemplateValueBoolean: return v.boolean ? "true" : "false";
    default: return "?";
  }
}

// Gives each test its own global, request block and traced provider. Tests add datasets, resolve
// them and open cursors through the helpers. Cursors opened by Cursor() belong to the fixture, so
// a test that releases one itself must also take it out of the list.
class ScriptDataTest : public ::testing::Test {
 protected:
  // The order is needed: the realm is entered before script values are made, the block is on the
  // global before any script runs, and the provider is initialised before its tracer is
  // registered, because from then on a collection may walk it.
  void SetUp() override {
    cx = JavascriptEngineContext();
    global.emplace(cx, JavascriptEngineNewGlobal(cx, &ScriptGlobalClass));
    ASSERT_TRUE(global->get());
    realm.emplace(cx, global->get());
    PrivateInit(&block);
    block.libraries = JavascriptRequestLibraries;
    PrivateSetOnGlobal(*global, &block);
    previous = JavascriptSetCurrentGlobal(cx, *global);
    provider = new ScriptObjectProvider();
    ScriptObjectProviderInit(provider);
    // No wrapped provider here, so datasets come from script objects alone.
    // WrappedProviderAnswersFirst sets one later through the same call.
    ScriptObjectProviderSetRun(provider, cx, nullptr);
    ASSERT_TRUE(JS_AddExtraGCRootsTracer(cx, TraceProvider, provider));
  }
  // Cursors go first, then the data source, then the provider. The tracer is removed before the
  // provider is destroyed, since a collection in between would trace freed memory.
  void TearDown() override {
    for (DataCursor* c : cursors) c->ops->Release(c);
    if (source) source->ops->Release(source);
    JS_RemoveExtraGCRootsTracer(cx, TraceProvider, provider);
    ScriptObjectProviderDestroy(provider);
    delete provider;
    // Checked before the clear, so a test that left a script exception behind fails here, while
    // the next test still starts with none pending.
    EXPECT_FALSE(JS_IsExceptionPending(cx));
    JS_ClearPendingException(cx);
    JavascriptSetCurrentGlobal(cx, previous);
    PrivateSetOnGlobal(*global, nullptr);
    // The realm is left while its global is still rooted; only then is the root dropped.
    realm.reset();
    global.reset();
  }
  // Returns an unrooted value. The caller must put it in a rooted variable, or use it up, before
  // anything else can allocate and so trigger a collection.
  JS::Value Eval(const std::string& code) {
    JS::RootedValue v(cx);
    JS::SourceText<mozilla::Utf8Unit> text;
    JS::CompileOptions options(cx);
    // Borrowed means the engine reads the caller's bytes without taking them over. That holds
    // because the string outlives the evaluation below.
    EXPECT_TRUE(text.init(cx, code.data(), code.size(), JS::SourceOwnership::Borrowed));
    EXPECT_TRUE(JS::Evaluate(cx, options, text, &v)) << code;
    return v;
  }
  // Defines a dataset from script source. The parentheses make "{name: 'solo'}" an object
  // expression; without them the braces would open a block. The optional types source is an object
  // that maps field names to type names.
  void Add(const char* label, const std::string& code, const std::string& types = "") {
    JS::RootedValue value(cx, Eval("(" + code + ")"));
    JS::RootedObject object(cx, &value.toObject());
    JS::RootedObject typeObject(cx);
    if (!types.empty()) typeObject = &Eval("(" + types + ")").toObject();
    ASSERT_EQ(ScriptObjectProviderAddDataset(provider, cx, label, strlen(label), object, typeObject), ResultOk);
  }
  // Creates the data source at the first call, with no data file, unless the test has already made
  // one. A result other than ResultOk comes back as null, so tests can check for "does not
  // resolve" directly.
  Dataset* Resolve(const std::string& name, const std::string& field) {
    if (!source) {
      EXPECT_EQ(provider->ops->CreateDataSources(provider, nullptr, 0, &source), ResultOk);
    }
    Dataset* d = nullptr;
    if (DataSourceCallResolve(source, nullptr, nullptr, 0, name.data(), static_cast<uint32_t>(name.size()),
                              field.data(), static_cast<uint32_t>(field.size()), &d) != ResultOk)
      return nullptr;
    return d;
  }
  // Opens and binds in one step, with no enclosing cursors, filter or order. The default limit of
  // -1 means no limit. The cursor is recorded for release in TearDown.
  DataCursor* Cursor(Dataset* d, int32_t offset = 0, int32_t step = 1, int32_t limit = -1) {
    DataCursor* c = nullptr;
    EXPECT_EQ(d->ops->OpenCursor(d, &c), ResultOk);
    cursors.push_back(c);
    EXPECT_EQ(DataCursorCallBind(c, nullptr, nullptr, 0, "", 0, "", 0, offset, step, limit), ResultOk);
    return c;
  }
  // Returns the value as text even when the read fails. A test that must tell an empty value from
  // a failed or missing one passes rc.
  std::string Value(DataCursor* c, const char* field, ResultCode* rc = nullptr) {
    TemplateValue v{};
    ResultCode r = DataCursorCallGetValue(c, field, static_cast<uint32_t>(strlen(field)), &v);
    if (rc) *rc = r;
    return Text(v);
  }
  // Reads to the end, joining fields with "," and rows with " ". With collect set, a shrinking
  // collection runs after Next and before the fields are read, so a cursor with an untraced
  // pointer to its row would read a moved or freed object.
  std::string Rows(DataCursor* c, const std::vector<const char*>& fields, bool collect = false) {
    std::string out;
    while (c->ops->Next(c) == ResultOk) {
      if (collect) JS::NonIncrementalGC(cx, JS::GCOptions::Shrink, JS::GCReason::API);
      if (!out.empty()) out += " ";
      for (size_t i = 0; i < fields.size(); i++) out += (i ? "," : "") + Value(c, fields[i]);
    }
    return out;
  }

  JSContext* cx = nullptr;
  // Held in Maybe because the root and the realm need the context, which is fetched in SetUp, and
  // because TearDown has to end them in a set order.
  mozilla::Maybe<JS::PersistentRootedObject> global;
  mozilla::Maybe<JSAutoRealm> realm;
  Private block;
  JSObject* previous = nullptr;
  ScriptObjectProvider* provider = nullptr;
  TemplateDataSource* source = nullptr;
  std::vector<DataCursor*> cursors;
};

TEST_F(ScriptDataTest, ArraysOfRowsAndSingleRows) {
  // F occurs in the second row alone and in upper case. Resolving "f" and listing two fields
  // therefore need a look past the first row and a comparison that ignores case.
  Add("items", "[{a: 1}, {a: 2, F: 'x'}, {a: 3}]");
  Add("five", "[{n: 1}, {n: 2}, {n: 3}, {n: 4}, {n: 5}]");
  Add("one", "{name: 'solo', n: 7}");
  Dataset* items = Resolve("items", "f");
  ASSERT_NE(items, nullptr);
  EXPECT_EQ(Resolve("items", "position"), nullptr);  // pseudo-fields alone do not resolve
  // A field without a dataset name finds the dataset that has it, and a name without a field finds
  // the dataset itself. Both must give the same object.
  EXPECT_EQ(Resolve("", "name"), Resolve("one", ""));
  DataCursor* c = Cursor(items);
  TemplateFieldName* fields = nullptr;
  uint32_t count = 0;
  ASSERT_EQ(c->ops->GetFields(c, ProcessHeap(), &fields, &count), ResultOk);
  ASSERT_EQ(count, 2u);
  EXPECT_EQ(std::string(fields[1].name, fields[1].length), "F");
  // The array was allocated on the heap passed to GetFields and is the caller's to free, after the
  // names have been read from it.
  MemoryFree(ProcessHeap(), 0, fields);
  EXPECT_EQ(Rows(c, {"a", "f", "position", "first", "last"}),
            "i1,<empty>,i1,true,false i2,x,i2,false,false i3,<empty>,i3,false,true");

  Dataset* five = Resolve("five", "n");
  // Offset 1 skips n = 1. "first" refers to the rows the loop delivers, so it is true at n = 2.
  EXPECT_EQ(Rows(Cursor(five, 1), {"n", "first", "last"}), "i2,true,false i3,false,false i4,false,false i5,false,true");
  EXPECT_EQ(Rows(Cursor(five, 1, 1, 2), {"n", "last"}), "i2,false i3,true");
  // Step 2 delivers rows 1, 3 and 5. The position stays that of the row in the array, not a count
  // of delivered rows.
  EXPECT_EQ(Rows(Cursor(five, 0, 2, -1), {"n", "position", "last"}), "i1,i1,false i3,i3,false i5,i5,true");
  // Step 3 goes from row 1 to row 4, and the next would be row 7. Row 4 must therefore report
  // "last" although it is not the end of the array.
  EXPECT_EQ(Rows(Cursor(five, 0, 3, 4), {"n", "last"}), "i1,false i4,true");
  int64_t n = 0;
  EXPECT_EQ(five->ops->Count(five, nullptr, nullptr, 0, &n), ResultOk);
  EXPECT_EQ(n, 5);

  Dataset* one = Resolve("one", "NAME");
  ASSERT_NE(one, nullptr);
  // A plain object is a dataset of one row, which is both first and last. Its position is 0, while
  // array rows count from 1.
  EXPECT_EQ(Rows(Cursor(one), {"name", "position", "first", "last"}), "solo,i0,true,true");
  // The offset applies to a single object too: skipping one row leaves nothing.
  EXPECT_EQ(Rows(Cursor(one, 1), {"name"}), "");
  EXPECT_EQ(one->ops->HasRows(one), ResultOk);
}

TEST_F(ScriptDataTest, ValueConversion) {
  // The third argument gives types by field name, matched without regard to case ("P" types p). It
  // also holds a type name that does not exist and a type that is a symbol and so has no text.
  Add("v", "[{p: 1.5, q: 1.15, r: -1.15, d: new Date(Date.UTC(2024, 0, 5, 3, 4, 5)), i: 7, b: false, s: 'é',"
           " n: null, t: '2024-01-05 03:04:05', big: 1e300, z: 5, sym: Symbol('x'), o: {toString() { return 'obj'; }}}]",
      "{P: 'currency', t: 'date', i: 'bool', q: 'nosuch type', z: Symbol('no text')}");
  Add("w", "[{q: 1.15}]");
  DataCursor* c = Cursor(Resolve("v", "p"));
  ASSERT_EQ(c->ops->Next(c), ResultOk);
  // Currency counts ten-thousandths: 1.5 * 10000 = 15000.
  EXPECT_EQ(Value(c, "p"), "c15000");
  // An unknown type name gives an empty value instead of falling back to the untyped conversion.
  // Dataset "w" holds the same 1.15 without a type and reads as a decimal.
  EXPECT_EQ(Value(c, "q"), "<empty>");
  EXPECT_EQ(Value(c, "r"), "d-11500/4");
  // Script months count from 0, so this is 5 January. The date arrives in whole seconds since
  // 1970, not in milliseconds, and the text in t must parse to the same UTC moment.
  EXPECT_EQ(Value(c, "d"), "t1704423845");
  EXPECT_EQ(Value(c, "t"), "t1704423845");
  EXPECT_EQ(Value(c, "i"), "true");
  EXPECT_EQ(Value(c, "b"), "false");
  EXPECT_EQ(Value(c, "s"), "é");
  EXPECT_EQ(Value(c, "n"), "<empty>");
  // 1e300 is far beyond what a decimal's magnitude can hold, so there is no value, rather than a
  // cut one.
  EXPECT_EQ(Value(c, "big"), "<empty>");
  EXPECT_EQ(Value(c, "z"), "<empty>");
  // Converting a symbol to a string throws in script. The read gives an empty value, and TearDown
  // checks that no exception stays pending.
  EXPECT_EQ(Value(c, "sym"), "<empty>");
  EXPECT_EQ(Value(c, "O"), "obj");
  ResultCode rc = 0;
  EXPECT_EQ(Value(c, "missing", &rc), "<empty>");
  // ResultFalse marks a field the row does not have. It is not a failure, though the text is the
  // same as for a null.
  EXPECT_EQ(rc, ResultFalse);
  DataCursor* w = Cursor(Resolve("w", "q"));
  ASSERT_EQ(w->ops->Next(w), ResultOk);
  EXPECT_EQ(Value(w, "q"), "d11500/4");
}

// A script error inside a getter must fail that one read, be cleared from the context, and leave
// the cursor usable for the row's other fields.
TEST_F(ScriptDataTest, ThrowingGetterFailsTheRead) {
  Add("g", "[{get bad() { throw new Error('no'); }, good: 1}]");
  DataCursor* c = Cursor(Resolve("g", "good"));
  ASSERT_EQ(c->ops->Next(c), ResultOk);
  ResultCode rc = 0;
  Value(c, "bad", &rc);
  EXPECT_EQ(rc, ErrorUnexpected);
  EXPECT_FALSE(JS_IsExceptionPending(cx));
  EXPECT_EQ(Value(c, "good"), "i1");
}

TEST_F(ScriptDataTest, RowsSurviveAShrinkingCollection) {
  // No script variable refers to this array. Once Add returns, only the provider's tracing keeps
  // it alive through the 50 collections that Rows runs.
  Add("rows", "Array.from({length: 50}, (_, i) => ({n: i, s: 'row ' + i}))");
  std::string rows = Rows(Cursor(Resolve("rows", "s")), {"s"}, true);
  // "row 0 " is six characters, so twelve cover the first two rows with their separators, and the
  // last six are "row 49".
  EXPECT_EQ(rows.substr(0, 12), "row 0 row 1 ");
  EXPECT_EQ(rows.substr(rows.size() - 6), "row 49");
}

TEST_F(ScriptDataTest, WrappedProviderAnswersFirst) {
  // The connection stays reachable as the global variable c, so a later script can close it. The
  // closing "; c" makes it the result of the evaluation.
  JS::RootedValue connection(cx, Eval("var c = new DbConnection(); "
                                      "c.Execute('CREATE TABLE t(id INT, name TEXT); INSERT INTO t VALUES (1, \\'a\\'),"
                                      " (2, \\'b\\'), (3, \\'c\\')'); c"));
  DbContext* context = DbContextFromObject(&connection.toObject());
  ASSERT_NE(context, nullptr);
  TemplateDataProvider* sqlite = nullptr;
  ASSERT_EQ(JsTemplateSqliteProviderFromConnection(context, ProcessHeap(), &sqlite), ResultOk);
  ScriptObjectProviderSetRun(provider, cx, sqlite);
  // The data file below also has a query named t, while "other" exists as a script object alone.
  // This shows which side answers a shared name and that the script side still serves the rest.
  Add("t", "[{name: 'script'}]");
  Add("other", "[{name: 'other'}]");
  std::string data = "t:\nSELECT id, name FROM t\n";
  Stream* file = nullptr;
  ASSERT_EQ(MemoryStreamCreate(ProcessHeap(), 0, &file), ResultOk);
  ASSERT_EQ(StreamWriteAll(file, data.data(), static_cast<uint32_t>(data.size())), ResultOk);
  StreamSeek(file, 0, StreamSeekBegin);
  // The source is made here from the data file. Left to Resolve, it would be created without one
  // and the query t would not exist.
  ASSERT_EQ(provider->ops->CreateDataSources(provider, file, 1, &source), ResultOk);
  Dataset* t = Resolve("t", "name");
  ASSERT_NE(t, nullptr);
  Dataset* other = Resolve("other", "name");
  ASSERT_NE(other, nullptr);
  DataCursor* c = Cursor(t, 0, 1, 2);
  EXPECT_EQ(Rows(Cursor(other), {"name"}), "other");
  ASSERT_EQ(c->ops->Next(c), ResultOk);
  // The row comes from the table and not from the script's 'script' row, so the wrapped provider
  // is asked first.
  EXPECT_EQ(Value(c, "name"), "a");
  // The script closes its connection under the running cursor: the
  // cursor's statement ends first, so the handle closes cleanly.
  testing::internal::CaptureStderr();
  // One row of the two within the limit has been read, so the cursor's statement is still in the
  // middle of its run.
  Eval("c.Close()");
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(log.find("still in use"), std::string::npos) << log;
  testing::internal::CaptureStderr();
  // Binding needs the closed connection and has to fail cleanly. The captured log keeps the
  // expected error out of the test output.
  EXPECT_TRUE(Failed(DataCursorCallBind(c, nullptr, nullptr, 0, "", 0, "", 0, 0, 1, -1)));
  testing::internal::GetCapturedStderr();
  t->ops->Release(t);
  // The script provider drops its pointer to the wrapped one before that is released below.
  ScriptObjectProviderSetRun(provider, cx, nullptr);
  source->ops->Release(source);
  source = nullptr;
  sqlite->ops->Release(sqlite);
  for (DataCursor* k : cursors) k->ops->Release(k);
  // The list is emptied because TearDown would otherwise release the same cursors again.
  cursors.clear();
  Eval("c = null");
  JS_GC(cx);
}

TEST_F(ScriptDataTest, ProviderFilesStayInsideTheApplicationRoot) {
  ScratchDir root, outside;
  std::string make = "CREATE TABLE t(id INT); INSERT INTO t VALUES (4);";
  // Both directories get the same database, so the location alone can explain a different outcome.
  for (const std::string& d : {root.path(), outside.path()})
    ASSERT_EQ(std::system(("sqlite3 '" + d + "/x.db' '" + make + "'").c_str()), 0);
  // The link's own path lies inside the root while its target does not. A check of the path text
  // alone would let it through.
  ASSERT_EQ(symlink((outside.path() + "/x.db").c_str(), (root.path() + "/link.db").c_str()), 0);
  Moniker* rootMoniker = nullptr;
  std::u16string wideRoot = Wide(root.path());
  ASSERT_EQ(MonikerCanonicalCreateW(ProcessHeap(), wideRoot.c_str(), -1, &rootMoniker), ResultOk);
  block.applicationRoot = rootMoniker;
  block.scriptDirectory = rootMoniker;
  struct Case {
    std::string path;
    bool opens;
  } cases[] = {{root.path() + "/x.db", true}, {outside.path() + "/x.db", false}, {root.path() + "/link.db", false}};
  for (const Case& c : cases) {
    TemplateDataProvider* p = nullptr;
    std::u16string wide = Wide(c.path);
    // Creating the provider succeeds for all three paths. The refusal comes from
    // CreateDataSources, where the file is opened.
    ASSERT_EQ(SqliteProviderCreate(ProcessHeap(), wide.c_str(), &p), ResultOk);
    Stream* file = nullptr;
    ASSERT_EQ(MemoryStreamCreate(ProcessHeap(), 0, &file), ResultOk);
    ASSERT_EQ(StreamWriteAll(file, "q:\nSELECT id FROM t", 19), ResultOk);
    StreamSeek(file, 0, StreamSeekBegin);
    TemplateDataSource* s = nullptr;
    testing::internal::CaptureStderr();
    ResultCode rc = p->ops->CreateDataSources(p, file, 1, &s);
    std::string log = testing::internal::GetCapturedStderr();
    if (c.opens) {
      ASSERT_EQ(rc, ResultOk) << c.path << log;
      Dataset* d = nullptr;
      ASSERT_EQ(DataSourceCallResolve(s, nullptr, nullptr, 0, "q", 1, "id", 2, &d), ResultOk);
      // The cursor is released in TearDown, after the dataset, the source and the provider that
      // are released in this pass.
      DataCursor* k = Cursor(d);
      EXPECT_EQ(Rows(k, {"id"}), "i4");
      d->ops->Release(d);
      s->ops->Release(s);
    } else {
      EXPECT_EQ(rc, ErrorFailure) << c.path;
      EXPECT_NE(log.find("Error calling sqlite3_open_v2."), std::string::npos) << log;
    }
    p->ops->Release(p);
  }
  // The block still points at the moniker, so both pointers are cleared before it is destroyed.
  block.applicationRoot = nullptr;
  block.scriptDirectory = nullptr;
  MonikerDestroy(rootMoniker);
}

// A native that fails with nothing pending is a stop: it fails the read
// and is never an empty value.
bool StopNative(JSContext*, unsigned, JS::Value*) { return false; }

TEST_F(ScriptDataTest, StopInsideAGetterFailsTheRead) {
  // In the engine, a native that returns false without an exception stops the script in a way no
  // script code can catch.
  ASSERT_TRUE(JS_DefineFunction(cx, *global, "stopNow", StopNative, 0, 0));
  Add("s", "[{get v() { stopNow(); return 1; }}]");
  DataCursor* c = Cursor(Resolve("s", "v"));
  ASSERT_EQ(c->ops->Next(c), ResultOk);
  ResultCode rc = 0;
  // The value looks empty here, so the result code alone tells a stopped script from a field
  // without a value.
  EXPECT_EQ(Value(c, "v", &rc), "<empty>");
  EXPECT_TRUE(Failed(rc));
}

}  // namespace
