// The ODBC template data provider over a SQLite file made with the sqlite3
// command-line tool, through Debian's SQLite ODBC driver: every row whatever
// the loop binds, no counts, long text, left-out columns, decimals of scale
// 0, BIGINT beyond 32 bits, dates as UTC under a non-UTC zone, fetch
// errors, and datasets that outlive their data source.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

#include "base/heap.h"
#include "base/streams/memorystream.h"
#include "template/templatedata.h"
#include "template/templatedataproviderodbc.h"

namespace {

// Returns the command's standard output without trailing line ends. A command that cannot be
// started gives an empty string, which SetUp treats as "driver not installed".
std::string Shell(const std::string& command) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (!p) return out;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, p)) > 0) out.append(buffer, n);
  pclose(p);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

Stream* Memory(const std::string& bytes) {
  Stream* s = nullptr;
  EXPECT_EQ(MemoryStreamCreate(ProcessHeap(), 0, &s), ResultOk);
  EXPECT_EQ(StreamWriteAll(s, bytes.data(), static_cast<uint32_t>(bytes.size())), ResultOk);
  StreamSeek(s, 0, StreamSeekBegin);
  return s;
}

// Unlike a bare value, "s:1.25" and a decimal of the same size differ here, so a test sees which
// type the driver's column description led to. A null text pointer is read as an empty string.
std::string Text(const TemplateValue& v) {
  char buffer[80];
  switch (v.type) {
    case TemplateValueEmpty: return "<empty>";
    case TemplateValueString: return "s:" + std::string(v.string.text ? v.string.text : "", v.string.length);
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

// Builds a private driver configuration and database for each test, then one provider over them.
// Tests release what they take from the provider; the fixture releases the provider itself unless
// a test has set it to null.
class OdbcProviderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string driver = Shell("dpkg -L libsqliteodbc | grep '/libsqlite3odbc.so$' | head -1");
    // A skip in SetUp still runs TearDown, which is why that checks both the provider and the
    // directory before using them.
    if (driver.empty()) GTEST_SKIP() << "the SQLite ODBC driver is not installed";
    // mkdtemp writes the final name into this buffer, so it must be a writable array and not a
    // pointer to a literal.
    char pattern[] = "/tmp/zorvo-tplodbc-XXXXXX";
    dir = mkdtemp(pattern);
    std::ofstream(dir + "/odbcinst.ini") << "[SQLite3]\nDriver=" << driver << "\n";
    std::ofstream(dir + "/odbc.ini") << "";
    // Points the driver manager at the directory with the odbcinst.ini written above, so the test
    // does not depend on drivers registered on the machine.
    setenv("ODBCSYSINI", dir.c_str(), 1);
    // Dates must not move with the zone the server runs in.
    setenv("TZ", "Australia/Sydney", 1);
    tzset();
    // Twenty rows, with values derived from i. Row 1 has big = 4999999999 + 1 = 5000000000, just
    // outside 32 bits, and price 1.25. The long text is 10000 letters plus a two-byte character.
    std::string script =
        "CREATE TABLE items(id INTEGER, name TEXT, big BIGINT, n NUMERIC(10,0), price DECIMAL(10,2), made DATETIME,"
        " b BLOB, f REAL);\n"
        "WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM c LIMIT 20)\n"
        "INSERT INTO items SELECT i, 'n' || i, 4999999999 + i, 5, i + 0.25, '2024-01-05 03:04:05', x'00ff', -1.5"
        " FROM c;\n"
        "CREATE TABLE long(t TEXT);\nINSERT INTO long VALUES(printf('%.*c', 10000, 'x') || 'é');\n";
    std::ofstream(dir + "/make.sql") << script;
    ASSERT_EQ(std::system(("sqlite3 '" + dir + "/t.db' < '" + dir + "/make.sql'").c_str()), 0);
    std::u16string cs = u"Driver={SQLite3};Database=";
    // Widens byte by byte, which is right because the temporary path is plain ASCII.
    for (char c : dir + "/t.db") cs += static_cast<char16_t>(c);
    ASSERT_EQ(OdbcProviderCreate(ProcessHeap(), cs.data(), cs.size(), &provider), ResultOk);
  }
  void TearDown() override {
    if (provider) provider->ops->Release(provider);
    // The zone is process-wide, so it is removed again, and tzset makes the C library notice.
    unsetenv("TZ");
    tzset();
    if (!dir.empty()) std::system(("rm -rf '" + dir + "'").c_str());
  }

  TemplateDataSource* Source(const std::string& file) {
    TemplateDataSource* source = nullptr;
    EXPECT_EQ(provider->ops->CreateDataSources(provider, Memory(file), 1, &source), ResultOk);
    return source;
  }

  static Dataset* Resolve(TemplateDataSource* source, const char* name, const char* field, ResultCode* rc = nullptr) {
    Dataset* d = nullptr;
    ResultCode r = DataSourceCallResolve(source, nullptr, nullptr, 0, name, static_cast<uint32_t>(strlen(name)), field,
                                         static_cast<uint32_t>(strlen(field)), &d);
    if (rc) *rc = r;
    return d;
  }

  // A result other than ResultOk is shown as its number, so a column that cannot be read ("rc:1")
  // does not look like an empty value.
  static std::string Value(DataCursor* c, const char* field) {
    TemplateValue v{};
    ResultCode rc = c->ops->GetValue(c, field, static_cast<uint32_t>(strlen(field)), &v);
    return rc == ResultOk ? Text(v) : "rc:" + std::to_string(rc);
  }

  std::string dir;
  TemplateDataProvider* provider = nullptr;
};

TEST_F(OdbcProviderTest, LoopsWalkEveryRowAndCountsAreNotSupported) {
  TemplateDataSource* source = Source("items:\nSELECT id, name FROM items ORDER BY id\n");
  Dataset* d = Resolve(source, "items", "id");
  ASSERT_NE(d, nullptr);
  DataCursor* c = nullptr;
  ASSERT_EQ(d->ops->OpenCursor(d, &c), ResultOk);
  // A loop's limit and step are not applied.
  EXPECT_EQ(c->ops->Bind(c, nullptr, nullptr, 0, "", 0, "", 0, 0, 1, 5), ResultOk);
  int rows = 0;
  std::string last;
  while (c->ops->Next(c) == ResultOk) {
    rows++;
    // Overwritten for each row, so after the loop it describes the final one. "last" can be true
    // there only if the cursor has already found that no row follows.
    last = Value(c, "position") + " " + Value(c, "last") + " " + Value(c, "name");
  }
  EXPECT_EQ(rows, 20);
  EXPECT_EQ(last, "i:20 true s:n20");
  // Starts at 7 so that the 0 checked below proves the failing call wrote the output.
  int64_t count = 7;
  EXPECT_EQ(d->ops->Count(d, nullptr, nullptr, 0, &count), ErrorNotImplemented);
  EXPECT_EQ(count, 0);
  // Whether there are rows can be answered without a count, so this works although Count does not.
  EXPECT_EQ(d->ops->HasRows(d), ResultOk);
  c->ops->Release(c);
  d->ops->Release(d);
  source->ops->Release(source);
}

TEST_F(OdbcProviderTest, ValuesByColumnType) {
  TemplateDataSource* source = Source("items:\nSELECT * FROM items WHERE id = 1\nlong:\nSELECT t FROM long\n");
  // Row 1 holds the sample values. The doubles show their scale of 8: 5 becomes 500000000 and -1.5
  // becomes 150000000 with a sign. 5000000000 does not fit an integer value and comes as a decimal
  // of scale 4.
  Dataset* d = Resolve(source, "items", "id");
  ASSERT_NE(d, nullptr);
  DataCursor* c = nullptr;
  ASSERT_EQ(d->ops->OpenCursor(d, &c), ResultOk);
  ASSERT_EQ(c->ops->Next(c), ResultOk);
  // 2024-01-05 03:04:05 as UTC, whatever the zone. The SQLite driver
  // describes NUMERIC as a double (precision radix 2: scale 8) and DECIMAL
  // as text.
  EXPECT_EQ(Value(c, "id") + " " + Value(c, "big") + " " + Value(c, "n") + " " + Value(c, "price") + " " +
                Value(c, "made") + " " + Value(c, "f"),
            "i:1 d:50000000000000/4 d:500000000/8 s:1.25 t:1704423845 d:-150000000/8");
  // A blob is not a column a template can name.
  EXPECT_EQ(Value(c, "b"), "rc:1");
  TemplateFieldName* fields = nullptr;
  uint32_t count = 0;
  // The blob column b is left out of the list too, so a template is not offered a name it cannot
  // read.
  ASSERT_EQ(c->ops->GetFields(c, ProcessHeap(), &fields, &count), ResultOk);
  std::string names;
  for (uint32_t i = 0; i < count; i++) names += std::string(fields[i].name, fields[i].length) + ",";
  MemoryFree(ProcessHeap(), 0, fields);
  EXPECT_EQ(names, "id,name,big,n,price,made,f,");
  c->ops->Release(c);
  d->ops->Release(d);
  Dataset* l = Resolve(source, "long", "t");
  ASSERT_NE(l, nullptr);
  // The variable is used again for the second dataset, after the first cursor was released.
  ASSERT_EQ(l->ops->OpenCursor(l, &c), ResultOk);
  ASSERT_EQ(c->ops->Next(c), ResultOk);
  TemplateValue v{};
  ASSERT_EQ(c->ops->GetValue(c, "t", 1, &v), ResultOk);
  ASSERT_EQ(v.type, TemplateValueString);
  // 10000 letters plus two bytes for "é". The whole text must arrive, however many pieces it is
  // fetched in.
  EXPECT_EQ(v.string.length, 10002u);
  // Offset 9998 holds the last two letters and then the two bytes of "é", which shows that the end
  // was neither cut nor garbled.
  EXPECT_EQ(std::string(v.string.text + 9998, 4), "xx\xc3\xa9");
  c->ops->Release(c);
  l->ops->Release(l);
  source->ops->Release(source);
}

TEST_F(OdbcProviderTest, AFetchErrorFailsTheDataset) {
  TemplateDataSource* source =
      Source("bad:\nSELECT abs(-9223372036854775807 - 1) AS v FROM items\nnone:\nSELEC nothing\n");
  // The expression is -2^63, whose absolute value has no 64-bit integer. The statement prepares
  // and its column resolves, and the error appears when the first row is fetched.
  Dataset* d = Resolve(source, "bad", "v");
  ASSERT_NE(d, nullptr);
  DataCursor* c = nullptr;
  ASSERT_EQ(d->ops->OpenCursor(d, &c), ResultOk);
  EXPECT_EQ(c->ops->Next(c), ErrorUnexpected);
  // The same error comes back here, since "no rows" would hide a broken query.
  EXPECT_EQ(d->ops->HasRows(d), ErrorUnexpected);
  c->ops->Release(c);
  d->ops->Release(d);
  // A query that does not prepare has no columns: nothing answers.
  EXPECT_EQ(Resolve(source, "none", "x"), nullptr);
  source->ops->Release(source);
}

TEST_F(OdbcProviderTest, DatasetsOutliveTheirDataSourceAndProvider) {
  TemplateDataSource* outer = Source("items:\nSELECT id FROM items ORDER BY id\n");
  // A second source on the same provider, in descending order, so its first row is n20. That
  // cannot be confused with a row of the first source.
  TemplateDataSource* inner = Source("items:\nSELECT name FROM items ORDER BY id DESC\n");
  Dataset* a = Resolve(outer, "items", "id");
  Dataset* b = Resolve(inner, "items", "name");
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  // The inner frame ends before its dataset is read; then the provider goes.
  inner->ops->Release(inner);
  outer->ops->Release(outer);
  provider->ops->Release(provider);
  // Set to null so that TearDown does not release it a second time.
  provider = nullptr;
  DataCursor* c = nullptr;
  // Neither cursor was open when the sources and the provider went. The datasets must therefore
  // keep whatever they need to run their queries.
  ASSERT_EQ(b->ops->OpenCursor(b, &c), ResultOk);
  ASSERT_EQ(c->ops->Next(c), ResultOk);
  EXPECT_EQ(Value(c, "name"), "s:n20");
  c->ops->Release(c);
  ASSERT_EQ(a->ops->OpenCursor(a, &c), ResultOk);
  ASSERT_EQ(c->ops->Next(c), ResultOk);
  EXPECT_EQ(Value(c, "id"), "i:1");
  c->ops->Release(c);
  a->ops->Release(a);
  b->ops->Release(b);
}

TEST(OdbcProviderCreate, NeedsAConnectionString) {
  TemplateDataProvider* p = nullptr;
  // An empty connection string is refused at creation, before any connection is tried, and the
  // output pointer stays null.
  EXPECT_EQ(OdbcProviderCreate(ProcessHeap(), nullptr, 0, &p), ErrorInvalidArgument);
  EXPECT_EQ(p, nullptr);
}

}  // namespace

// Against PostgreSQL, when the end-to-end test hands over a cluster's
// connection string (ZORVO_TEST_PGDSN, UTF-8, ODBCSYSINI set): exactly two
// connections are made here, which that test counts in the server's log.
TEST(OdbcProviderPg, ValuesAndConnections) {
  const char* dsn = getenv("ZORVO_TEST_PGDSN");
  if (!dsn) GTEST_SKIP() << "no PostgreSQL cluster given";
  // A zone far from UTC, so that a timestamp passed through local time would be hours off the
  // expected number.
  setenv("TZ", "Australia/Sydney", 1);
  tzset();
  std::u16string cs;
  for (const char* p = dsn; *p; p++) cs += static_cast<char16_t>(*p);
  TemplateDataProvider* provider = nullptr;
  ASSERT_EQ(OdbcProviderCreate(ProcessHeap(), cs.data(), cs.size(), &provider), ResultOk);
  auto source = [&](const std::string& file) {
    TemplateDataSource* s = nullptr;
    EXPECT_EQ(provider->ops->CreateDataSources(provider, Memory(file), 1, &s), ResultOk);
    return s;
  };
  auto resolve = [](TemplateDataSource* s, const char* name, const char* field) {
    Dataset* d = nullptr;
    EXPECT_EQ(DataSourceCallResolve(s, nullptr, nullptr, 0, name, static_cast<uint32_t>(strlen(name)), field,
                                    static_cast<uint32_t>(strlen(field)), &d),
              ResultOk);
    return d;
  };
  // Strings are reduced to their length, which is enough for the text of 10000 letters and keeps a
  // failure message short. Other types go through Text.
  auto value = [](DataCursor* c, const char* field) {
    TemplateValue v{};
    ResultCode rc = c->ops->GetValue(c, field, static_cast<uint32_t>(strlen(field)), &v);
    if (rc == ResultOk && v.type == TemplateValueString) return "len:" + std::to_string(v.string.length);
    return rc == ResultOk ? Text(v) : "rc:" + std::to_string(rc);
  };
  // The columns cover scale 0, a bigint outside and one inside 32 bits, a binary column, long text
  // and a negative amount with a scale of its own.
  TemplateDataSource* first = source(
      "items:\nSELECT 5::numeric(10,0) AS n, 5000000000::bigint AS big, 7::bigint AS small,"
      " timestamp '2024-01-05 03:04:05' AS made, decode('ab','escape') AS b, repeat('x', 10000) AS t,"
      " (-2.50)::numeric(10,2) AS p, true AS ok\n");
  // Made while the first source is still in use, so it takes a second connection.
  TemplateDataSource* second = source("rows:\nSELECT g FROM generate_series(1, 20) AS g\n");
  Dataset* d = resolve(first, "items", "n");
  Dataset* rows = resolve(second, "rows", "g");
  ASSERT_NE(d, nullptr);
  ASSERT_NE(rows, nullptr);
  DataCursor* c = nullptr;
  ASSERT_EQ(d->ops->OpenCursor(d, &c), ResultOk);
  ASSERT_EQ(c->ops->Next(c), ResultOk);
  // Scale 0 is delivered at scale 4 (5 is 50000/4), while a real scale is kept (-2.50 is -250/2).
  // The small bigint is an integer and the large one a decimal. The binary column is not readable.
  EXPECT_EQ(value(c, "n") + " " + value(c, "big") + " " + value(c, "small") + " " + value(c, "made") + " " +
                value(c, "b") + " " + value(c, "t") + " " + value(c, "p"),
            "d:50000/4 d:50000000000000/4 i:7 t:1704423845 rc:1 len:10000 d:-250/2");
  c->ops->Release(c);
  ASSERT_EQ(rows->ops->OpenCursor(rows, &c), ResultOk);
  int n = 0;
  while (c->ops->Next(c) == ResultOk) n++;
  EXPECT_EQ(n, 20);
  c->ops->Release(c);
  d->ops->Release(d);
  rows->ops->Release(rows);
  // The first frame ends: a later one takes the first connection again.
  first->ops->Release(first);
  // The first source's dataset and cursor are already released, so its connection is free. The
  // second source still holds its own, so a fresh connect here would be a third one.
  TemplateDataSource* third = source("one:\nSELECT 1 AS v\n");
  Dataset* one = resolve(third, "one", "v");
  ASSERT_NE(one, nullptr);
  one->ops->Release(one);
  third->ops->Release(third);
  second->ops->Release(second);
  provider->ops->Release(provider);
  unsetenv("TZ");
  tzset();
}
