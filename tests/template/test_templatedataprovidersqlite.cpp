// The SQLite template data provider over databases made with the sqlite3
// command-line tool: binding (limit, step, filter, order), value types,
// caching and counts, what a template cannot make it run, time-outs, and a
// borrowed handle closed under a cursor.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "base/heap.h"
#include "base/streams/memorystream.h"
#include "base/timeoutflag.h"
#include "template/templatedata.h"
#include "template/templatedataprovidersqlite.h"

namespace {

Stream* Memory(const std::string& bytes) {
  Stream* s = nullptr;
  EXPECT_EQ(MemoryStreamCreate(ProcessHeap(), 0, &s), ResultOk);
  if (!bytes.empty()) {
    EXPECT_EQ(StreamWriteAll(s, bytes.data(), static_cast<uint32_t>(bytes.size())), ResultOk);
  }
  StreamSeek(s, 0, StreamSeekBegin);
  return s;
}

// One unit for each byte, which is enough for the ASCII paths used here.
std::u16string Wide(const std::string& s) { return std::u16string(s.begin(), s.end()); }

std::string Shell(const std::string& command) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (!p) return out;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, p)) > 0) out.append(buffer, n);
  pclose(p);
  return out;
}

std::string Text(const TemplateValue& v) {
  char buffer[64];
  switch (v.type) {
    case TemplateValueEmpty: return "<empty>";
    case TemplateValueString: return "s:" + std::string(v.string.text, v.string.length);
    case TemplateValueInteger: return "i:" + std::to_string(v.integer);
    case TemplateValueDecimal:
      snprintf(buffer, sizeof buffer, "d:%s%llu/%d", v.decimal.sign ? "-" : "",
               static_cast<unsigned long long>(v.decimal.magnitude), v.decimal.scale);
      return buffer;
    case TemplateValueCurrency: return "c:" + std::to_string(v.currency);
    case TemplateValueDate: return "t:" + std::to_string(v.date);
    case TemplateValueBoolean: return v.boolean ? "true" : "false";
    default: return "?";
  }
}

// A cursor over one fixed row, standing for an enclosing loop.
struct FixedCursor : DataCursor {
  std::vector<std::pair<std::string, TemplateValue>> fields;
};
// Answers bare names alone: a reference with a dataset name, such as {pick.id}, is refused, so it
// has to be served by some other cursor.
ResultCode FixedMatch(DataCursor* c, const char* name, uint32_t nameLength, const char* field, uint32_t length) {
  if (nameLength) return ResultFalse;
  for (auto& f : static_cast<FixedCursor*>(c)->fields)
    if (TemplateNameEquals(f.first.data(), f.first.size(), field, length)) return ResultOk;
  return ResultFalse;
}
// Hands out a copy of the stored value. For a string the text pointer is copied as well, so the
// text must outlive its use by the caller.
ResultCode FixedGetValue(DataCursor* c, const char* field, uint32_t length, TemplateValue* value) {
  for (auto& f : static_cast<FixedCursor*>(c)->fields)
    if (TemplateNameEquals(f.first.data(), f.first.size(), field, length)) {
      *value = f.second;
      return ResultOk;
    }
  *value = TemplateValue{};
  return ResultFalse;
}
// Only matching and reading are filled in. Resolve and bind may call just these two on an
// enclosing cursor. The object lives on the test's stack and must not enter the fixture's list,
// because it has no Release.
const DataCursorOps kFixedOps = {nullptr, FixedMatch, nullptr, nullptr, FixedGetValue, nullptr, nullptr, nullptr,
                                 nullptr};

// Borrows the text without copying it, so the argument must stay alive as long as the value. The
// tests pass literals.
TemplateValue StringValue(const char* text) {
  TemplateValue v{};
  v.type = TemplateValueString;
  v.string.text = const_cast<char*>(text);
  v.string.length = static_cast<uint32_t>(strlen(text));
  return v;
}

// Holds a fresh database and everything opened over it. Resolve and Cursor record what they
// return, so a test that releases those objects early must also clear the lists and null the
// pointers.
class SqliteProviderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/zorvo-tplsqlite-XXXXXX";
    dir = mkdtemp(pattern);
    db = dir + "/shop.db";
    // Values follow from i. Row 2 is 'n2', qty 2, total 74 % 23 + 0.25 = 5.25, big 9000000002,
    // paid 2.3, made on 3 January and ok 0. The declared types matter as much as the values, since
    // the provider converts by them.
    std::string script =
        "CREATE TABLE orders(id INT, name TEXT, qty INTEGER, total DECIMAL(10,2), big BIGINT, paid MONEY,"
        " made DATETIME, ok BOOLEAN);\n"
        "WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM c LIMIT 25)\n"
        "INSERT INTO orders SELECT i, 'n' || (i % 7), i % 5, (i * 37 % 23) + 0.25, 9000000000 + i, i * 1.15,"
        " '2024-01-0' || (i % 9 + 1) || ' 03:04:05', i % 2 FROM c;\n"
        "CREATE TABLE huge(v DECIMAL);\nINSERT INTO huge VALUES (1e300), (-2.5);\n";
    std::ofstream(dir + "/make.sql") << script;
    ASSERT_EQ(std::system(("sqlite3 '" + db + "' < '" + dir + "/make.sql'").c_str()), 0);
    // The flag is shared by the whole process and stops running queries, so it is cleared before
    // and after each test.
    TimeoutFlagSet(false);
  }
  // Releases from the inside out: cursors, datasets, source, provider. The directory goes last,
  // when nothing has the database open.
  void TearDown() override {
    for (DataCursor* c : cursors) c->ops->Release(c);
    for (Dataset* d : datasets) d->ops->Release(d);
    if (source) source->ops->Release(source);
    if (provider) provider->ops->Release(provider);
    TimeoutFlagSet(false);
    std::system(("rm -rf '" + dir + "'").c_str());
  }

  // An empty path means the fixture's database. The provider and source go into the fixture, so
  // this is called once per test unless both were released before.
  void Open(const std::string& dataFile, const char* path = "") {
    std::u16string wide = Wide(*path ? path : db);
    ASSERT_EQ(SqliteProviderCreate(ProcessHeap(), wide.c_str(), &provider), ResultOk);
    ASSERT_EQ(provider->ops->CreateDataSources(provider, Memory(dataFile), 1, &source), ResultOk);
  }

  // Null means that nothing answered. The open cursors are the enclosing loops that may serve the
  // query's parameters; without them a query that needs one does not resolve.
  Dataset* Resolve(const std::string& name, const std::string& field = "", DataCursor* const* open = nullptr,
                   uint32_t openCount = 0) {
    Dataset* d = nullptr;
    ResultCode rc = DataSourceCallResolve(source, nullptr, open, openCount, name.data(),
                                          static_cast<uint32_t>(name.size()), field.data(),
                                          static_cast<uint32_t>(field.size()), &d);
    if (rc != ResultOk) return nullptr;
    datasets.push_back(d);
    return d;
  }

  DataCursor* Cursor(Dataset* d) {
    DataCursor* c = nullptr;
    EXPECT_EQ(d->ops->OpenCursor(d, &c), ResultOk);
    if (c) cursors.push_back(c);
    return c;
  }

  // Returns the result instead of checking it, because several tests expect the bind itself to
  // fail.
  ResultCode Bind(DataCursor* c, const std::string& filter, const std::string& order, int32_t offset = 0,
                  int32_t step = 1, int32_t limit = -1, DataCursor* const* open = nullptr, uint32_t openCount = 0) {
    return DataCursorCallBind(c, nullptr, open, openCount, filter.data(), static_cast<uint32_t>(filter.size()),
                              order.data(), static_cast<uint32_t>(order.size()), offset, step, limit);
  }

  // Each row's fields joined with ",", rows with " ".
  std::string Rows(DataCursor* c, const std::vector<std::string>& fields) {
    std::string out;
    // Kept past the loop to tell the normal end (ResultFalse) from a query that failed midway and
    // would otherwise look like a shorter result.
    ResultCode rc;
    while ((rc = c->ops->Next(c)) == ResultOk) {
      if (!out.empty()) out += " ";
      for (size_t i = 0; i < fields.size(); i++) {
        TemplateValue v{};
        c->ops->GetValue(c, fields[i].data(), static_cast<uint32_t>(fields[i].size()), &v);
        std::string t = Text(v);
        // Drops the type letter, so "i:3" becomes "3" and can be compared with the command-line
        // tool's output. An empty string stays "s:".
        if (t.size() > 2 && t[1] == ':') t = t.substr(2);
        out += (i ? "," : "") + t;
      }
    }
    EXPECT_EQ(rc, ResultFalse);
    return out;
  }

  // Gets the expected rows from the sqlite3 tool, independently of the provider, in the form Rows
  // uses. The statement stands in double quotes on the shell command line, so it must not contain
  // any itself.
  std::string Cli(const std::string& sql) {
    std::string out = Shell("sqlite3 -separator , '" + db + "' \"" + sql + "\"");
    for (char& ch : out)
      if (ch == '\n') ch = ' ';
    while (!out.empty() && out.back() == ' ') out.pop_back();
    return out;
  }

  std::string dir, db;
  TemplateDataProvider* provider = nullptr;
  TemplateDataSource* source = nullptr;
  std::vector<Dataset*> datasets;
  std::vector<DataCursor*> cursors;
};

TEST_F(SqliteProviderTest, LimitFilterOrderAndStep) {
  // The second query ends in semicolons and the third in a comment. Either would break a query
  // that is placed inside another one to add a filter or order.
  Open("all:\nSELECT * FROM orders\nsemi:\nSELECT id, qty, total FROM orders;\n;\n"
       "five:\nSELECT id FROM orders WHERE id <= 5 -- only five\n");
  DataCursor* c = Cursor(Resolve("all", "id"));
  ASSERT_EQ(Bind(c, "", "", 0, 1, 10), ResultOk);
  EXPECT_EQ(Rows(c, {"id"}), "1 2 3 4 5 6 7 8 9 10");

  std::string expected = Cli("SELECT id FROM orders WHERE qty > 2 ORDER BY total DESC, id");
  // Guards against a broken command: two empty strings would otherwise compare equal.
  ASSERT_FALSE(expected.empty());
  for (const char* name : {"all", "semi"}) {
    DataCursor* f = Cursor(Resolve(name, "total"));
    ASSERT_EQ(Bind(f, "qty > 2", "total DESC, id"), ResultOk) << name;
    EXPECT_EQ(Rows(f, {"id"}), expected) << name;
  }

  DataCursor* s = Cursor(Resolve("five", "id"));
  ASSERT_EQ(Bind(s, "", "", 0, 2, -1), ResultOk);
  // Step 2 over five rows delivers 1, 3 and 5 with their positions in the result, and "last" is
  // already known when row 5 is read.
  EXPECT_EQ(Rows(s, {"id", "position", "first", "last"}),
            "1,1,true,false 3,3,false,false 5,5,false,true");
  // A comment at the end of the query does not swallow the wrapper.
  ASSERT_EQ(Bind(s, "id > 1", "", 1, 1, 2), ResultOk);
  // The filter leaves 2 to 5, the offset skips 2 and the limit takes two rows. Positions count
  // within the filtered result, so id 3 has position 2 and is still "first".
  EXPECT_EQ(Rows(s, {"id", "position", "first"}), "3,2,true 4,3,false");
}

TEST_F(SqliteProviderTest, ValueTypesFromDeclaredTypes) {
  Open("one:\nSELECT * FROM orders WHERE id = 2\nhuge:\nSELECT v FROM huge\n");
  DataCursor* c = Cursor(Resolve("one", "big"));
  // Next without a Bind runs the query as it is written.
  ASSERT_EQ(c->ops->Next(c), ResultOk);
  auto value = [&](const char* field) {
    TemplateValue v{};
    c->ops->GetValue(c, field, static_cast<uint32_t>(strlen(field)), &v);
    return Text(v);
  };
  EXPECT_EQ(value("id"), "i:2");
  // A column declared BIGINT beyond 32 bits comes as text, so the digits arrive unchanged.
  EXPECT_EQ(value("big"), "s:9000000002");
  EXPECT_EQ(value("total"), "d:52500/4");  // 2 * 37 % 23 + 0.25
  EXPECT_EQ(value("paid"), "c:23000");     // 2.3, rounded rather than cut
  EXPECT_EQ(value("made"), "t:1704251045");  // 2024-01-03 03:04:05
  // The column stores 0. Its declared type BOOLEAN turns that into false instead of an integer.
  EXPECT_EQ(value("ok"), "false");
  EXPECT_EQ(value("nosuch"), "<empty>");
  // A decimal past 64 bits of ten-thousandths has no value.
  DataCursor* h = Cursor(Resolve("huge", "v"));
  // The first row has no value but does not end the loop, and -2.5 follows as -25000/4.
  EXPECT_EQ(Rows(h, {"v"}), "<empty> -25000/4");
}

TEST_F(SqliteProviderTest, ParametersTakeValuesFromEnclosingCursors) {
  Open("when:\nSELECT {at} AS v\nbyname:\nSELECT id FROM orders WHERE name = {who} ORDER BY id\n"
       "literal:\nSELECT '{who}' AS v\n");
  FixedCursor outer;
  outer.ops = &kFixedOps;
  TemplateValue date{};
  date.type = TemplateValueDate;
  date.date = 1704423845;  // 2024-01-05 03:04:05 UTC
  outer.fields = {{"at", date}, {"who", StringValue("n3")}};
  DataCursor* open[] = {&outer};

  EXPECT_EQ(Resolve("when", "v"), nullptr);  // the caller could not serve {at}
  DataCursor* c = Cursor(Resolve("when", "v", open, 1));
  // The cursors are passed again here: resolving checks that the parameters can be served, and
  // binding reads their current values.
  ASSERT_EQ(Bind(c, "", "", 0, 1, -1, open, 1), ResultOk);
  // SQLite has no date type, so the date is bound as UTC text in the form the date columns use.
  EXPECT_EQ(Rows(c, {"v"}), "2024-01-05 03:04:05");

  DataCursor* b = Cursor(Resolve("byname", "id", open, 1));
  ASSERT_EQ(Bind(b, "", "", 0, 1, -1, open, 1), ResultOk);
  EXPECT_EQ(Rows(b, {"id"}), Cli("SELECT id FROM orders WHERE name = 'n3' ORDER BY id"));

  // A placeholder inside a string literal leaves nothing to bind.
  DataCursor* l = Cursor(Resolve("literal", "v", open, 1));
  testing::internal::CaptureStderr();
  // The placeholder becomes a "?" inside the quotes, which SQLite reads as text. The statement
  // then has no parameter to take the value, and the bind fails.
  EXPECT_EQ(Bind(l, "", "", 0, 1, -1, open, 1), ErrorFailure);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("Error executing SQL"), std::string::npos);
}

TEST_F(SqliteProviderTest, FiltersBindAndOrdersAreColumnLists) {
  Open("all:\nSELECT id, name FROM orders\n");
  FixedCursor outer;
  outer.ops = &kFixedOps;
  outer.fields = {{"who", StringValue("n2")}};
  DataCursor* open[] = {&outer};
  DataCursor* c = Cursor(Resolve("all", "name"));
  ASSERT_EQ(Bind(c, "name = {who}", "id DESC", 0, 1, -1, open, 1), ResultOk);
  EXPECT_EQ(Rows(c, {"id"}), Cli("SELECT id FROM orders WHERE name = 'n2' ORDER BY id DESC"));
  // The value contains SQL. Bound as a parameter it is just a name that no row has, so the result
  // is empty; pasted into the text it would match every row.
  outer.fields[0].second = StringValue("x' OR '1'='1");
  ASSERT_EQ(Bind(c, "name = {who}", "", 0, 1, -1, open, 1), ResultOk);
  EXPECT_EQ(Rows(c, {"id"}), "");

  ASSERT_EQ(Bind(c, "", "name DESC, id"), ResultOk);
  EXPECT_EQ(Rows(c, {"id"}), Cli("SELECT id FROM orders ORDER BY name DESC, id"));
  // None of these is a list of the query's columns with an optional direction: a second statement,
  // a subquery, an unknown column, a trailing comma, a doubled direction and a trailing comment.
  for (const char* order : {"name; DROP TABLE orders", "(SELECT 1)", "nosuch", "id,", "id DESC DESC", "\"id\" --"}) {
    testing::internal::CaptureStderr();
    // The refusal comes at the bind, before any row is read.
    EXPECT_EQ(Bind(c, "", order), ErrorFailure) << order;
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("Error executing SQL"), std::string::npos) << order;
    EXPECT_NE(log.find("Prio(1)"), std::string::npos) << log;
  }
  // Counted by a separate process, which shows that the table still exists with its 25 rows.
  EXPECT_EQ(Cli("SELECT COUNT(*) FROM orders"), "25");
}

TEST_F(SqliteProviderTest, OpenedConnectionsOnlyRead) {
  // One statement that writes, one that loads code, one that registers a tokenizer from a pointer,
  // and one that opens another file.
  Open("ins:\nINSERT INTO orders(id) VALUES (99)\next:\nSELECT load_extension('x') AS v\n"
       "tok:\nSELECT fts3_tokenizer('simple', x'00') AS v\nattach:\nATTACH '/tmp/x.db' AS x\n");
  for (const char* name : {"ins", "ext", "tok", "attach"}) {
    // Resolved by name alone, because a statement such as INSERT has no columns that a field could
    // match.
    Dataset* d = Resolve(name);
    ASSERT_NE(d, nullptr) << name;
    DataCursor* c = Cursor(d);
    testing::internal::CaptureStderr();
    ResultCode rc = Bind(c, "", "");
    // The statement may be stopped at the bind or at the first step. Either counts, as long as the
    // template gets a failure and the log has the entry.
    if (rc == ResultOk) rc = c->ops->Next(c);
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(rc, ErrorFailure) << name;
    EXPECT_NE(log.find("Error executing SQL"), std::string::npos) << name;
    EXPECT_NE(log.find("Prio(1)"), std::string::npos) << name;
  }
  EXPECT_EQ(Cli("SELECT COUNT(*) FROM orders"), "25");
  // ATTACH would have created this file if it had been run.
  EXPECT_NE(access("/tmp/x.db", F_OK), 0);
}

TEST_F(SqliteProviderTest, MissingFileIsLoggedAndNotCreated) {
  std::string missing = dir + "/missing.db";
  std::u16string wide = Wide(missing);
  // Creating the provider does not open the file, so a missing one is noticed when a data source
  // is made.
  ASSERT_EQ(SqliteProviderCreate(ProcessHeap(), wide.c_str(), &provider), ResultOk);
  testing::internal::CaptureStderr();
  EXPECT_EQ(provider->ops->CreateDataSources(provider, Memory("q:\nSELECT 1"), 1, &source), ErrorFailure);
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("Error calling sqlite3_open_v2. "), std::string::npos) << log;
  // A database that cannot be opened is logged with priority 0, while failing statements elsewhere
  // in these tests have priority 1.
  EXPECT_NE(log.find("Prio(0)"), std::string::npos) << log;
  // SQLite creates missing files when allowed to, and an empty database at a mistyped path would
  // hide the mistake.
  EXPECT_NE(access(missing.c_str(), F_OK), 0);
}

TEST_F(SqliteProviderTest, SmallResultsAreCachedAndCountedOnce) {
  // Random values make a second run of the query visible: equal rows mean that they came from the
  // cache. {n} sets the number of rows.
  const std::string query =
      "WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM c LIMIT {n}) SELECT abs(random()) % 1000000 AS r "
      "FROM c";
  sqlite3* handle = nullptr;
  ASSERT_EQ(sqlite3_open_v2(db.c_str(), &handle, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
  int counts = 0;
  // The handle is the test's own, so it can watch the statements that run on it. The callback
  // counts those containing COUNT(*), which the queries themselves do not.
  sqlite3_trace_v2(
      handle, SQLITE_TRACE_STMT,
      [](unsigned, void* user, void* p, void*) {
        if (strstr(sqlite3_sql(static_cast<sqlite3_stmt*>(p)), "COUNT(*)")) ++*static_cast<int*>(user);
        return 0;
      },
      &counts);
  // The provider borrows the handle and the test closes it at the end.
  ASSERT_EQ(SqliteProviderCreateFromHandle(ProcessHeap(), handle, nullptr, nullptr, &provider), ResultOk);
  std::string hundred = query, more = query;
  hundred.replace(hundred.find("{n}"), 3, "100");
  // 101 is one row over the size that is still cached. The third query keeps its placeholder and
  // gets its size from an enclosing cursor.
  more.replace(more.find("{n}"), 3, "101");
  ASSERT_EQ(provider->ops->CreateDataSources(
                provider, Memory("h:\n" + hundred + "\nm:\n" + more + "\np:\n" + query + "\n"), 1, &source),
            ResultOk);
  for (const char* name : {"h", "m"}) {
    Dataset* d = Resolve(name, "r");
    // Reads to the end, so a result small enough can be kept whole before the second cursor asks
    // for it.
    std::string first = Rows(Cursor(d), {"r"});
    std::string second = Rows(Cursor(d), {"r", "position", "first"});
    std::string values, expected;
    int row = 0;
    // Splits "value,position,first" items, collects the values and rebuilds the text with
    // positions counted from 1. Rows served from the cache must have the same pseudo-fields as
    // rows read from SQLite.
    for (size_t at = 0; at < second.size();) {
      size_t end = second.find(' ', at);
      std::string item = second.substr(at, end == std::string::npos ? std::string::npos : end - at);
      row++;
      values += (values.empty() ? "" : " ") + item.substr(0, item.find(','));
      expected += (expected.empty() ? "" : " ") + item.substr(0, item.find(',')) + "," + std::to_string(row) + "," +
                  (row == 1 ? "true" : "false");
      at = end == std::string::npos ? second.size() : end + 1;
    }
    EXPECT_EQ(second, expected) << name;
    if (std::string(name) == "h") {
      EXPECT_EQ(row, 100);
      EXPECT_EQ(values, first);
    } else {
      EXPECT_EQ(row, 101);
      // 101 random numbers matching by chance can be ruled out in practice, so the query was run
      // again.
      EXPECT_NE(values, first);
    }
  }

  FixedCursor outer;
  outer.ops = &kFixedOps;
  TemplateValue n{};
  n.type = TemplateValueInteger;
  DataCursor* open[] = {&outer};
  outer.fields = {{"n", n}};
  Dataset* p = Resolve("p", "r", open, 1);
  ASSERT_NE(p, nullptr);
  int64_t count = 0;
  // The count depends on the parameter: 3 and 4 are each counted once and the repeats are answered
  // from memory, without mixing the two.
  for (int value : {3, 4, 3, 4, 3}) {
    outer.fields[0].second.integer = value;
    ASSERT_EQ(p->ops->Count(p, nullptr, open, 1, &count), ResultOk);
    EXPECT_EQ(count, value);
  }
  // Two statements for five calls. The reads of h and m above added none, so walking a cursor does
  // not count its rows.
  EXPECT_EQ(counts, 2);
  Dataset* h = Resolve("h", "r");
  ASSERT_EQ(h->ops->Count(h, nullptr, nullptr, 0, &count), ResultOk);
  ASSERT_EQ(h->ops->Count(h, nullptr, nullptr, 0, &count), ResultOk);
  EXPECT_EQ(count, 100);
  // Two calls for h add a single statement.
  EXPECT_EQ(counts, 3);
  EXPECT_EQ(h->ops->HasRows(h), ResultOk);

  // Everything is released before the handle is closed, because sqlite3_close refuses while
  // statements are left. SQLITE_OK shows that the provider ended its statements and did not close
  // the borrowed handle itself.
  for (DataCursor* c : cursors) c->ops->Release(c);
  cursors.clear();
  for (Dataset* d : datasets) d->ops->Release(d);
  datasets.clear();
  source->ops->Release(source);
  source = nullptr;
  provider->ops->Release(provider);
  provider = nullptr;
  EXPECT_EQ(sqlite3_close(handle), SQLITE_OK);
}

TEST_F(SqliteProviderTest, TimeoutStopsAnEndlessQuery) {
  std::u16string none;
  // No path is given: the query makes its own rows and needs no file.
  ASSERT_EQ(SqliteProviderCreate(ProcessHeap(), nullptr, &provider), ResultOk);
  ASSERT_EQ(provider->ops->CreateDataSources(
                provider,
                Memory("q:\nWITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM c) SELECT i FROM c WHERE i < 0"),
                1, &source),
            ResultOk);
  // Resolving a field has to learn the columns without running the query, or it would hang here.
  DataCursor* c = Cursor(Resolve("q", "i"));
  // Raises the flag from another thread while Next is busy. No row satisfies i < 0, so Next would
  // not come back by itself.
  std::thread watchdog([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    TimeoutFlagSet(true);
  });
  auto start = std::chrono::steady_clock::now();
  testing::internal::CaptureStderr();
  // A non-fatal check on purpose in effect: the test always goes on to join the thread, whose
  // destruction while joinable would end the process.
  EXPECT_EQ(c->ops->Next(c), ErrorFailure);
  testing::internal::GetCapturedStderr();
  auto elapsed = std::chrono::steady_clock::now() - start;
  watchdog.join();
  // Measured before the join. The flag comes after 200 ms, which leaves the query one second to
  // notice it.
  EXPECT_LT(elapsed, std::chrono::milliseconds(1200));
}

// A cursor outlives its data source (an include's frame that ended), and a
// lender that closes its handle first ends the cursor's statement.
TEST_F(SqliteProviderTest, ConnectionOutlivesTheDataSourceAndClosesUnderCursors) {
  Open("all:\nSELECT id FROM orders\n");
  DataCursor* c = Cursor(Resolve("all", "id"));
  for (Dataset* d : datasets) d->ops->Release(d);
  datasets.clear();
  source->ops->Release(source);
  source = nullptr;
  // The dataset and the source are gone, yet the cursor can still be bound anew and read, so it
  // keeps the connection and query alive itself.
  ASSERT_EQ(Bind(c, "", "", 0, 1, 3), ResultOk);
  EXPECT_EQ(Rows(c, {"id"}), "1 2 3");
  c->ops->Release(c);
  // Cleared after the release, so TearDown does not release it again.
  cursors.clear();
  provider->ops->Release(provider);
  provider = nullptr;

  sqlite3* handle = nullptr;
  ASSERT_EQ(sqlite3_open_v2(db.c_str(), &handle, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  ASSERT_EQ(SqliteProviderCreateFromHandle(ProcessHeap(), handle, nullptr, nullptr, &provider), ResultOk);
  ASSERT_EQ(provider->ops->CreateDataSources(provider, Memory("all:\nSELECT id FROM orders\n"), 1, &source),
            ResultOk);
  DataCursor* b = Cursor(Resolve("all", "id"));
  // Leaves five rows, of which one is read, so the statement is in the middle of its run when the
  // lender closes.
  ASSERT_EQ(Bind(b, "id > 20", ""), ResultOk);
  ASSERT_EQ(b->ops->Next(b), ResultOk);
  // Must come before sqlite3_close: it ends the statements of the borrowed handle, which would
  // otherwise make the close report a busy handle.
  SqliteProviderHandleClosing(provider);
  EXPECT_EQ(sqlite3_close(handle), SQLITE_OK);
  testing::internal::CaptureStderr();
  // The cursor still exists but has no connection. Reading and binding both have to fail instead
  // of touching the closed handle.
  EXPECT_TRUE(Failed(b->ops->Next(b)));
  EXPECT_TRUE(Failed(Bind(b, "", "")));
  testing::internal::GetCapturedStderr();
}

// A parameter naming a dataset that no open cursor serves: the scoped
// resolve hands that dataset out, and its cursor then serves the binding.
TEST_F(SqliteProviderTest, ParametersFromExtraDatasets) {
  Open("pick:\nSELECT 3 AS id\ndetail:\nSELECT name FROM orders WHERE id = {pick.id}\nall:\nSELECT * FROM orders\n");
  // The plain resolve has no way to hand out further datasets, so a parameter that no open cursor
  // serves makes it fail.
  EXPECT_EQ(Resolve("detail", "name"), nullptr);
  Dataset* detail = nullptr;
  Dataset** extras = nullptr;
  uint32_t extraCount = 0;
  // Returns the dataset together with those its parameters need. The caller opens cursors over
  // them and passes these to the bind.
  ASSERT_EQ(DataSourceCallResolveScoped(source, nullptr, source, nullptr, 0, "detail", 6, "name", 4, &detail, &extras,
                                        &extraCount),
            ResultOk);
  datasets.push_back(detail);
  ASSERT_EQ(extraCount, 1u);
  datasets.push_back(extras[0]);
  DataCursor* pick = Cursor(extras[0]);
  // Frees the array alone. The dataset in it was recorded for release and already has a cursor.
  MemoryFree(ProcessHeap(), 0, extras);
  // The extra cursor must stand on a row before the bind below, which reads pick.id from it. The
  // row gives 3, and order 3 is named n3.
  ASSERT_EQ(pick->ops->Next(pick), ResultOk);
  DataCursor* c = Cursor(detail);
  DataCursor* open[] = {pick};
  ASSERT_EQ(Bind(c, "", "", 0, 1, -1, open, 1), ResultOk);
  EXPECT_EQ(Rows(c, {"name"}), "n3");
  const char* name = nullptr;
  uint32_t length = 0;
  ASSERT_EQ(c->ops->GetName(c, &name, &length), ResultOk);
  EXPECT_EQ(std::string(name, length), "detail");

  // Columns are learned where first needed, not only by a resolve with a field.
  DataCursor* all = Cursor(Resolve("all"));
  TemplateFieldName* fields = nullptr;
  uint32_t count = 0;
  // Asked before any row is read and after a resolve without a field, so the columns have to be
  // worked out here.
  ASSERT_EQ(all->ops->GetFields(all, ProcessHeap(), &fields, &count), ResultOk);
  ASSERT_EQ(count, 8u);
  EXPECT_EQ(std::string(fields[7].name, fields[7].length), "ok");
  MemoryFree(ProcessHeap(), 0, fields);
  Stream* stream = nullptr;
  ASSERT_EQ(all->ops->Next(all), ResultOk);
  ASSERT_EQ(DataCursorOpenValueStream(all, ProcessHeap(), "name", 4, &stream), ResultOk);
  char bytes[8] = {};
  uint32_t read = 0;
  // Asks for 8 bytes where 2 exist. A short read may have a result other than ResultOk, so the
  // check is for not failing, and the byte count gives the length.
  EXPECT_FALSE(Failed(StreamRead(stream, bytes, sizeof bytes, &read)));
  EXPECT_EQ(std::string(bytes, read), "n1");
  StreamClose(stream, 0);
  // An integer has no bytes to stream: the open succeeds and gives an empty stream. The size
  // starts at 1, so the 0 below must have been written.
  ASSERT_EQ(DataCursorOpenValueStream(all, ProcessHeap(), "id", 2, &stream), ResultOk);
  uint64_t size = 1;
  EXPECT_EQ(StreamGetSize(stream, &size), ResultOk);
  EXPECT_EQ(size, 0u);
  StreamClose(stream, 0);
}

// A data source over a file whose last connection has just ended is served
// by that connection again only while it reads what a new one would: the
// schema another connection changed since, and the file now at the path.
TEST_F(SqliteProviderTest, KeptConnectionsSeeSchemaChangesAndReplacedFiles) {
  // One data source over path from start to end: the field's rows, or "none".
  auto read = [&](const std::string& path, const std::string& field) {
    // Takes a new provider for each call, so anything remembered between two calls is kept outside
    // the provider. The provider is released early and the source works on without it.
    TemplateDataProvider* p = nullptr;
    std::u16string wide = Wide(path);
    EXPECT_EQ(SqliteProviderCreate(ProcessHeap(), wide.c_str(), &p), ResultOk);
    TemplateDataSource* s = nullptr;
    EXPECT_EQ(p->ops->CreateDataSources(p, Memory("q:\nSELECT * FROM t ORDER BY a\n"), 1, &s), ResultOk);
    p->ops->Release(p);
    if (!s) return std::string("no source");
    Dataset* d = nullptr;
    // Stays "none" if no dataset has the field, which is how a stale schema would show for a newly
    // added column.
    std::string out = "none";
    if (DataSourceCallResolve(s, nullptr, nullptr, 0, "q", 1, field.data(), static_cast<uint32_t>(field.size()),
                              &d) == ResultOk) {
      DataCursor* c = nullptr;
      EXPECT_EQ(d->ops->OpenCursor(d, &c), ResultOk);
      EXPECT_EQ(Bind(c, "", ""), ResultOk);
      out = Rows(c, {field});
      c->ops->Release(c);
      d->ops->Release(d);
    }
    s->ops->Release(s);
    return out;
  };
  auto make = [&](const std::string& path, const std::string& sql) {
    return std::system(("sqlite3 '" + path + "' \"" + sql + "\" >/dev/null").c_str());
  };

  std::string logged = dir + "/logged.db";
  ASSERT_EQ(make(logged, "PRAGMA journal_mode=WAL; CREATE TABLE t(a INT); INSERT INTO t VALUES (1);"), 0);
  // Leaves an ended connection behind that has read the schema with the single column a. The reads
  // that follow may be given it again.
  EXPECT_EQ(read(logged, "a"), "1");
  EXPECT_EQ(read(logged, "b"), "none");
  // A writer that stays open and never checkpoints changes the schema in
  // the log only: the database file itself stays as it was.
  sqlite3* writer = nullptr;
  // Kept open until after the read, because closing the last connection would move the log into
  // the database file.
  ASSERT_EQ(sqlite3_open(logged.c_str(), &writer), SQLITE_OK);
  struct stat before {}, after {};
  ASSERT_EQ(stat(logged.c_str(), &before), 0);
  // With automatic checkpoints off, the new column and its value stay in the log.
  ASSERT_EQ(sqlite3_exec(writer,
                         "PRAGMA wal_autocheckpoint=0; ALTER TABLE t ADD COLUMN b TEXT; UPDATE t SET b = 'x';",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  ASSERT_EQ(stat(logged.c_str(), &after), 0);
  // Size and time are unchanged, so a check of the database file alone would not notice the new
  // column.
  ASSERT_EQ(before.st_size, after.st_size);
  ASSERT_EQ(before.st_mtim.tv_nsec, after.st_mtim.tv_nsec);
  EXPECT_EQ(read(logged, "b"), "x");
  sqlite3_close(writer);

  // The same when a statement of the connection's first data source meets
  // the change: the connection reads the new schema then, while the
  // statement that learned its columns before is kept with the old ones.
  std::string first = dir + "/first.db";
  ASSERT_EQ(make(first, "PRAGMA journal_mode=WAL; CREATE TABLE t(a INT); INSERT INTO t VALUES (2);"), 0);
  ASSERT_EQ(sqlite3_open(first.c_str(), &writer), SQLITE_OK);
  {
    TemplateDataProvider* p = nullptr;
    std::u16string wide = Wide(first);
    ASSERT_EQ(SqliteProviderCreate(ProcessHeap(), wide.c_str(), &p), ResultOk);
    TemplateDataSource* s = nullptr;
    ASSERT_EQ(p->ops->CreateDataSources(p, Memory("q:\nSELECT * FROM t ORDER BY a\nr:\nSELECT a FROM t\n"), 1, &s),
              ResultOk);
    p->ops->Release(p);
    Dataset* q = nullptr;
    Dataset* r = nullptr;
    // Makes the first statement learn its columns while the table still has only a.
    EXPECT_EQ(DataSourceCallResolve(s, nullptr, nullptr, 0, "q", 1, "a", 1, &q), ResultOk);
    ASSERT_EQ(sqlite3_exec(writer, "PRAGMA wal_autocheckpoint=0; ALTER TABLE t ADD COLUMN c TEXT; UPDATE t SET c = 'z';",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    // Prepared after the change, so the connection loads the new schema here. From then on the
    // connection looks up to date while what it remembers for q does not.
    EXPECT_EQ(DataSourceCallResolve(s, nullptr, nullptr, 0, "r", 1, "a", 1, &r), ResultOk);
    DataCursor* c = nullptr;
    if (r) EXPECT_EQ(r->ops->OpenCursor(r, &c), ResultOk);
    if (c) {
      EXPECT_EQ(Bind(c, "", ""), ResultOk);
      // The second query still gives its row across the change.
      EXPECT_EQ(Rows(c, {"a"}), "2");
      c->ops->Release(c);
    }
    if (q) q->ops->Release(q);
    if (r) r->ops->Release(r);
    s->ops->Release(s);
  }
  // Uses the same text as the first query above. It must see column c and not the columns learned
  // before the change.
  EXPECT_EQ(read(first, "c"), "z");
  sqlite3_close(writer);

  // Another file renamed into the path.
  std::string plain = dir + "/plain.db", other = dir + "/other.db";
  ASSERT_EQ(make(plain, "CREATE TABLE t(a INT); INSERT INTO t VALUES (1);"), 0);
  ASSERT_EQ(make(other, "CREATE TABLE t(a INT, b TEXT); INSERT INTO t VALUES (7, 'y');"), 0);
  EXPECT_EQ(read(plain, "a"), "1");
  // The rename puts a different file at the same path. A connection opened earlier would go on
  // reading the old file, which has lost its name.
  ASSERT_EQ(std::rename(other.c_str(), plain.c_str()), 0);
  EXPECT_EQ(read(plain, "a"), "7");
  // The old file has no column b, so this also shows that the columns are learned from the new
  // one.
  EXPECT_EQ(read(plain, "b"), "y");
}

// Data files are parsed by their bytes: the same bytes again give the same
// queries, other bytes (another encoding of them too) their own, and a file
// too large to be read whole first is decoded as it streams.
TEST_F(SqliteProviderTest, DataFilesSmallAndLarge) {
  std::u16string wide = Wide(db);
  ASSERT_EQ(SqliteProviderCreate(ProcessHeap(), wide.c_str(), &provider), ResultOk);
  // Makes a source from the bytes, reads the single value v and releases everything again, so each
  // call goes through the handling of the data file anew.
  auto value = [&](const std::string& bytes) {
    TemplateDataSource* s = nullptr;
    EXPECT_EQ(provider->ops->CreateDataSources(provider, Memory(bytes), 1, &s), ResultOk);
    if (!s) return std::string("no source");
    Dataset* d = nullptr;
    std::string out = "none";
    if (DataSourceCallResolve(s, nullptr, nullptr, 0, "q", 1, "v", 1, &d) == ResultOk) {
      DataCursor* c = nullptr;
      EXPECT_EQ(d->ops->OpenCursor(d, &c), ResultOk);
      EXPECT_EQ(Bind(c, "", ""), ResultOk);
      out = Rows(c, {"v"});
      c->ops->Release(c);
      d->ops->Release(d);
    }
    s->ops->Release(s);
    return out;
  };
  EXPECT_EQ(value("q:\nSELECT 'a\xc3\xa9' AS v\n"), "a\xc3\xa9");
  // The same bytes a second time must give the same result, whether they are parsed again or
  // recognised.
  EXPECT_EQ(value("q:\nSELECT 'a\xc3\xa9' AS v\n"), "a\xc3\xa9");
  EXPECT_EQ(value("q:\nSELECT 'b' AS v\n"), "b");
  // The same text in UTF-16 with its byte-order mark.
  std::string utf16 = "\xff\xfe";
  // Each ASCII character becomes its byte followed by a zero, which is UTF-16 in the byte order
  // announced by the mark above.
  for (char ch : std::string("q:\nSELECT 'c' AS v\n")) utf16 += std::string(1, ch) + '\0';
  EXPECT_EQ(value(utf16), "c");
  EXPECT_EQ(value(utf16), "c");
  // 100000 letters put the file over the size that is read whole first, and the value has to come
  // back complete both times.
  std::string big(100000, 'x');
  EXPECT_EQ(value("q:\nSELECT '" + big + "' AS v\n"), big);
  EXPECT_EQ(value("q:\nSELECT '" + big + "' AS v\n"), big);
}

TEST_F(SqliteProviderTest, DataSourceWithoutDataFileAnswersNothing) {
  std::u16string wide = Wide(db);
  ASSERT_EQ(SqliteProviderCreate(ProcessHeap(), wide.c_str(), &provider), ResultOk);
  // Without a data file the source is still created. It has no queries, so neither a named dataset
  // nor a bare field finds anything, and that is not an error.
  ASSERT_EQ(provider->ops->CreateDataSources(provider, nullptr, 0, &source), ResultOk);
  EXPECT_EQ(Resolve("all", "id"), nullptr);
  EXPECT_EQ(Resolve("", "id"), nullptr);
}

}  // namespace
