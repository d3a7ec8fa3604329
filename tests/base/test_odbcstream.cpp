/*
 * Tries a stream over one ODBC column against a real SQLite database. SetUp loads the driver
 * manager's function table, puts GetData in place of its SQLGetData, and fills table t so that the
 * id of each row with a blob is the blob's length. A test takes a fetched statement from Row,
 * hands it to OdbcColumnStreamCreate, and compares what ReadAll collects with Blob of the same
 * length. GetData passes calls on to the driver until a test turns g_fake on, and TearDown resets
 * g_fake so that its settings don't reach the next test.
 */
#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "base/odbcapi.h"
#include "base/streams/odbcstream.h"

namespace {

// When set, SQLGetData is answered by the test instead of the driver, so
// that answers the SQLite driver never gives (length unknown, a failing
// piece) can be tried on a real statement.
struct FakeGetData {
  // While this is false the other fields are ignored and the driver answers.
  bool active = false;
  std::string data;
  // Counts the bytes already handed out. GetData only moves it forward, so a test that sets new
  // data for a second round must put it back to 0.
  size_t position = 0;
  // GetData doesn't clear this, so it fails all later calls, not just one, until it is set back.
  bool failNext = false;
} g_fake;

decltype(gOdbc.SQLGetData) g_realGetData = nullptr;

// With 257 bytes and a length of 256, the first call copies 256 and reports SQL_NO_TOTAL, the
// second copies 1 and reports a length of 1, and the third returns SQL_NO_DATA.
SQLRETURN SQL_API GetData(SQLHSTMT statement, SQLUSMALLINT column, SQLSMALLINT type, SQLPOINTER target,
                          SQLLEN length, SQLLEN* indicator) {
  if (!g_fake.active) return g_realGetData(statement, column, type, target, length, indicator);
  if (g_fake.failNext) return SQL_ERROR;
  if (g_fake.position >= g_fake.data.size()) return SQL_NO_DATA;
  size_t left = g_fake.data.size() - g_fake.position;
  size_t n = std::min<size_t>(left, static_cast<size_t>(length));
  memcpy(target, g_fake.data.data() + g_fake.position, n);
  g_fake.position += n;
  // A rest that fits exactly, such as 256 bytes into 256, isn't cut short and so comes with its
  // length.
  if (n < left) {
    *indicator = SQL_NO_TOTAL;
    return SQL_SUCCESS_WITH_INFO;
  }
  *indicator = static_cast<SQLLEN>(n);
  return SQL_SUCCESS;
}

}  // namespace

namespace {

const char kDriver[] = "/usr/lib/x86_64-linux-gnu/odbc/libsqlite3odbc.so";

// The bytes run 3, 10, 17 and so on. As 7 is odd, the pattern repeats only after 256 bytes, so
// most misplaced pieces show up as different bytes.
std::string Blob(size_t n) {
  std::string s;
  for (size_t i = 0; i < n; i++) s += static_cast<char>((i * 7 + 3) & 0xff);
  return s;
}

std::string Hex(const std::string& s) {
  static const char digits[] = "0123456789ABCDEF";
  std::string out;
  // The unsigned type matters: 0xAB held in a signed char would be negative and index before the
  // digits.
  for (unsigned char c : s) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// A SQLite database in a fresh temp directory, reached through the driver
// by path (no registration needed), with rows of blobs of known sizes.
class OdbcColumnStreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/zorvo-odbc-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    // The stream calls the driver manager through the loaded table, so the
    // fake takes the table's place.
    ASSERT_EQ(DynLibraryLoad(&gOdbcLibrary), ResultOk);
    // Saved once only: by the next test the table may already hold GetData, and saving that would
    // make GetData call itself without end.
    if (!g_realGetData) g_realGetData = gOdbc.SQLGetData;
    gOdbc.SQLGetData = GetData;
    ASSERT_TRUE(SQL_SUCCEEDED(gOdbc.SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &env_)));
    // ODBC wants the version set before a connection handle is allocated from the environment.
    gOdbc.SQLSetEnvAttr(env_, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0);
    ASSERT_TRUE(SQL_SUCCEEDED(gOdbc.SQLAllocHandle(SQL_HANDLE_DBC, env_, &dbc_)));
    std::string connect = std::string("Driver=") + kDriver + ";Database=" + dir_ + "/test.db";
    ASSERT_TRUE(SQL_SUCCEEDED(gOdbc.SQLDriverConnect(dbc_, nullptr, (SQLCHAR*)connect.c_str(), SQL_NTS, nullptr, 0,
                                               nullptr, SQL_DRIVER_NOPROMPT)));
    connected_ = true;
    Execute("CREATE TABLE t (id INTEGER PRIMARY KEY, b BLOB)");
    // Length 0 is stored as an empty blob, which the stream must tell apart from the NULL in row
    // -1.
    for (size_t n : {300, 10, 256, 257, 0, 100000})
      Execute("INSERT INTO t VALUES (" + std::to_string(n) + ", X'" + Hex(Blob(n)) + "')");
    Execute("INSERT INTO t VALUES (-1, NULL)");
  }

  // SetUp can stop early at a failed ASSERT, so the handles are checked first. ODBC needs this
  // order: disconnect, free the connection, then free the environment.
  void TearDown() override {
    g_fake = FakeGetData();
    if (connected_) gOdbc.SQLDisconnect(dbc_);
    if (dbc_) gOdbc.SQLFreeHandle(SQL_HANDLE_DBC, dbc_);
    if (env_) gOdbc.SQLFreeHandle(SQL_HANDLE_ENV, env_);
    std::string cmd = "rm -rf '" + dir_ + "'";
    (void)!system(cmd.c_str());
  }

  void Execute(const std::string& sql) {
    SQLHSTMT st = nullptr;
    ASSERT_TRUE(SQL_SUCCEEDED(gOdbc.SQLAllocHandle(SQL_HANDLE_STMT, dbc_, &st)));
    // EXPECT rather than ASSERT, so that the statement is freed even when the SQL fails.
    EXPECT_TRUE(SQL_SUCCEEDED(gOdbc.SQLExecDirect(st, (SQLCHAR*)sql.c_str(), SQL_NTS))) << sql;
    gOdbc.SQLFreeHandle(SQL_HANDLE_STMT, st);
  }

  // A statement positioned on the row of the blob with that id.
  SQLHSTMT Row(int id) {
    SQLHSTMT st = nullptr;
    EXPECT_TRUE(SQL_SUCCEEDED(gOdbc.SQLAllocHandle(SQL_HANDLE_STMT, dbc_, &st)));
    std::string sql = "SELECT b FROM t WHERE id = " + std::to_string(id);
    EXPECT_TRUE(SQL_SUCCEEDED(gOdbc.SQLExecDirect(st, (SQLCHAR*)sql.c_str(), SQL_NTS)));
    EXPECT_TRUE(SQL_SUCCEEDED(gOdbc.SQLFetch(st)));
    // The caller owns the statement and must free it or give it to a stream.
    return st;
  }

  // Reads the stream to its end in requests of `want` bytes; pieces: the count of each Read.
  static std::string ReadAll(Stream* s, uint32_t want, std::vector<uint32_t>* pieces = nullptr) {
    std::string out;
    std::vector<char> b(want);
    // Bounds the loop in case a stream never reports its end by returning 1.
    for (int guard = 0; guard < 1000000; guard++) {
      uint32_t got = 0;
      ResultCode r = StreamRead(s, b.data(), want, &got);
      EXPECT_GE(r, 0);
      if (r < 0) break;
      out.append(b.data(), got);
      if (pieces) pieces->push_back(got);
      if (r == 1) break;
    }
    return out;
  }

  std::string dir_;
  SQLHENV env_ = nullptr;
  SQLHDBC dbc_ = nullptr;
  bool connected_ = false;
};

TEST_F(OdbcColumnStreamTest, ThreeHundredBytesInHundredByteReads) {
  Stream* s = nullptr;
  ASSERT_EQ(OdbcColumnStreamCreate(ProcessHeap(), Row(300), &s), 0);
  uint64_t size = 0;
  ASSERT_EQ(StreamGetSize(s, &size), 0);
  EXPECT_EQ(size, 300u);
  std::vector<uint32_t> pieces;
  EXPECT_TRUE(ReadAll(s, 100, &pieces) == Blob(300));
  // The third Read delivers the last bytes and still returns 0; the end is told only by a fourth
  // that brings nothing.
  EXPECT_EQ(pieces, (std::vector<uint32_t>{100, 100, 100, 0}));
  uint64_t position = 0;
  ASSERT_EQ(StreamGetPosition(s, &position), 0);
  EXPECT_EQ(position, 300u);
  EXPECT_EQ(StreamClose(s, 0), 0);  // frees the statement
}

TEST_F(OdbcColumnStreamTest, EverySizeInEveryPieceSizeGivesTheSameBytes) {
  for (int id : {300, 10, 256, 257, 0, 100000}) {
    for (uint32_t want : {1u, 7u, 255u, 256u, 257u, 4096u, 200000u}) {
      if (id == 100000 && want < 255) continue;  // long enough already
      Stream* s = nullptr;
      ASSERT_EQ(OdbcColumnStreamCreate(ProcessHeap(), Row(id), &s), 0);
      std::string got = ReadAll(s, want);
      EXPECT_TRUE(got == Blob(static_cast<size_t>(id))) << id << " bytes in reads of " << want << ": " << got.size();
      EXPECT_EQ(StreamClose(s, 0), 0);
    }
  }
}

TEST_F(OdbcColumnStreamTest, ZeroLengthReadTellsTheEnd) {
  Stream* s = nullptr;
  ASSERT_EQ(OdbcColumnStreamCreate(ProcessHeap(), Row(10), &s), 0);
  char b[16];
  uint32_t got = 0;
  EXPECT_EQ(StreamRead(s, b, 0, &got), 0);
  EXPECT_EQ(StreamRead(s, b, 10, &got), 0);
  EXPECT_EQ(got, 10u);
  // An empty request returns 0 while bytes remain and 1 once all ten are taken.
  EXPECT_EQ(StreamRead(s, b, 0, &got), 1);
  // These queries answer 0 for yes and 1 for no.
  EXPECT_EQ(StreamCanRead(s), 0);
  EXPECT_EQ(StreamCanWrite(s), 1);
  EXPECT_EQ(StreamCanSeek(s), 1);
  EXPECT_EQ(StreamClose(s, 0), 0);
}

TEST_F(OdbcColumnStreamTest, NullColumnIsRefusedAndTheStatementStaysTheCallers) {
  SQLHSTMT st = Row(-1);
  Stream* s = nullptr;
  EXPECT_EQ(OdbcColumnStreamCreate(ProcessHeap(), st, &s), ErrorNullData);
  EXPECT_TRUE(SQL_SUCCEEDED(gOdbc.SQLFreeHandle(SQL_HANDLE_STMT, st)));
}

TEST_F(OdbcColumnStreamTest, UnknownTotalLengthReadsUntilNoData) {
  for (size_t n : {256, 257, 1000, 70000}) {
    SQLHSTMT st = Row(10);
    g_fake.active = true;
    g_fake.data = Blob(n);
    // The round before left this at its own length, which would start the new data in the middle.
    g_fake.position = 0;
    Stream* s = nullptr;
    ASSERT_EQ(OdbcColumnStreamCreate(ProcessHeap(), st, &s), 0);
    uint64_t size = 0;
    // A value that fits the first piece comes with its length.
    EXPECT_EQ(StreamGetSize(s, &size), n <= 256 ? 0 : ErrorNotImplemented) << n;
    char b[1];
    uint32_t got = 0;
    EXPECT_EQ(StreamRead(s, b, 0, &got), 0);
    EXPECT_TRUE(ReadAll(s, 100) == Blob(n)) << n;
    uint64_t position = 0;
    ASSERT_EQ(StreamGetPosition(s, &position), 0);
    EXPECT_EQ(position, n);
    g_fake.active = false;
    EXPECT_EQ(StreamClose(s, 0), 0);
  }
}

TEST_F(OdbcColumnStreamTest, DriverFailuresAreReported) {
  SQLHSTMT st = Row(10);
  g_fake.active = true;
  g_fake.data = Blob(1000);
  Stream* s = nullptr;
  ASSERT_EQ(OdbcColumnStreamCreate(ProcessHeap(), st, &s), 0);
  char b[300];
  uint32_t got = 0;
  EXPECT_EQ(StreamRead(s, b, 200, &got), 0);  // from the first piece
  g_fake.failNext = true;
  // 56 of the first 256 bytes are still buffered, but the request needs more from the driver, and
  // its failure wins over a partial read.
  EXPECT_EQ(StreamRead(s, b, 300, &got), ErrorFailure);
  EXPECT_EQ(StreamClose(s, 0), 0);

  st = Row(10);
  // failNext is still set, so the first fetch made during creation fails, and the statement stays
  // with the caller, who frees it below.
  EXPECT_EQ(OdbcColumnStreamCreate(ProcessHeap(), st, &s), ErrorFailure);
  g_fake.active = false;
  EXPECT_TRUE(SQL_SUCCEEDED(gOdbc.SQLFreeHandle(SQL_HANDLE_STMT, st)));
  EXPECT_EQ(OdbcColumnStreamCreate(ProcessHeap(), nullptr, &s), ErrorInvalidArgument);
}

}  // namespace
