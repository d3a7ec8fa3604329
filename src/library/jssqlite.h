// The SQLite driver of the database layer: the connection object and its
// commands (jssqlite.cpp), statements, binding and values
// (jssqlitestatement.cpp), and the process-wide pool with its jailed file
// system, authorizer and SQL functions (jssqlitepool.cpp).
#pragma once
#include <sqlite3.h>

#include <cstdint>
#include <string>
#include <vector>

#include <jsapi.h>

#include "library/jsdatabase.h"

struct SqlitePoolEntry;
struct SqliteContext;

enum SqliteFlags : uint32_t { SqliteReadOnly = 1 };

// A statement a handle keeps compiled between the calls of its connection
// methods: made from text, of which it used the first used units.
struct SqliteKeptStatement {
  std::u16string text;
  size_t used;
  sqlite3_stmt* statement;
  bool inUse;  // a call steps it now
};

// What the callbacks of one handle reach: the connection that has the
// handle now (null while the pool keeps it for the next one) and the
// statements kept on it. Handing the handle on changes no callback, so
// SQLite keeps its compiled statements.
struct SqliteHandleLink {
  SqliteContext* context = nullptr;
  std::vector<SqliteKeptStatement> statements;
};

struct SqliteContext : DbContext {
  uint32_t flags;
  int32_t busyTimeoutMs;
  JSContext* cx;
  SqlitePoolEntry* entry;  // the pool entry the handle was opened through
  bool inRequestList;
  // A stop (time-out, Response.End) met inside an SQL function: the
  // statement fails and the native returns false with nothing pending.
  bool stopped;
  // The Tables getter's own PRAGMA table_info passes the read-only check.
  bool allowTableInfo;
  // Something other than reading ran, or a call failed: the handle may
  // differ from a freshly opened one, so it is closed, never kept.
  bool changed;
  // Cleared when the statement being compiled does more than read.
  bool readsOnly;
  SqliteHandleLink* link;
};

struct SqliteCommandContext : DbCommandContext {
  std::vector<sqlite3_stmt*> statements;
};

// ---- connection (jssqlite.cpp) --------------------------------------------

bool SqliteConnect(JSContext* cx, bool withArgument, const char16_t* text, size_t length,
                   JS::MutableHandleObject connection);

// ---- pool (jssqlitepool.cpp) ----------------------------------------------

ResultCode SqlitePoolCreate(int32_t maxCount, int32_t timeoutSeconds);
ResultCode SqlitePoolDestroy();
ResultCode SqliteReleaseRequest();
void SqlitePoolExpire();
// Opens a script connection: the default in-memory database (text null) or
// the database of a connection text ("sqlite:" and the name). Raises the
// script error and gives false on failure.
// The handle comes configured, with its link (whose context the caller
// sets).
bool SqlitePoolOpen(JSContext* cx, const char16_t* text, size_t length, sqlite3** db, SqlitePoolEntry** entry,
                    SqliteHandleLink** link);
// A connection opened through entry has closed.
void SqlitePoolConnectionClosed(SqlitePoolEntry* entry);
// Offers the handle of a connection that only read and is closing, with no
// transaction and no statement left but the idle kept ones: the entry
// keeps one such handle for its next open. False: the caller closes it.
bool SqlitePoolKeepHandle(SqlitePoolEntry* entry, sqlite3* db, SqliteHandleLink* link);
// Finalizes the kept statements and closes the handle (its link goes with
// it); SQLITE_OK or the failed close's code.
int SqliteHandleClose(sqlite3* db, SqliteHandleLink* link);
// The idle kept statement made from exactly this text, marked in use; null
// when there is none.
SqliteKeptStatement* SqliteKeptFind(SqliteHandleLink* link, const char16_t* text, size_t units);
// After a call: a kept statement goes back (reset, no bindings), or a new
// one joins the kept ones. False: the statement failed to reset; it is
// finalized and no longer kept.
bool SqliteKeptReturn(SqliteHandleLink* link, sqlite3_stmt* statement);
bool SqliteKeptAdd(SqliteHandleLink* link, const char16_t* text, size_t units, size_t used, sqlite3_stmt* statement);
// Finalizes a kept statement that failed (it is kept no longer).
void SqliteKeptDrop(SqliteHandleLink* link, sqlite3_stmt* statement);
// The request list of connections to close at the end of the request.
bool SqliteRequestListAdd(SqliteContext* context);
void SqliteRequestListRemove(SqliteContext* context);

// True when the running script has been stopped (time-out or a stop inside
// an SQL function); the stop is then reported as the host reports it.
bool SqliteStopRequested(JSContext* cx, SqliteContext* context);

// ---- statements (jssqlitestatement.cpp) -----------------------------------

// "Error executing sql: {0}" with SQLite's message, or the stop.
bool SqliteReportError(JSContext* cx, SqliteContext* context);
// Compiles the first statement of text (UTF-16, units) into *statement
// (null when the text holds no more SQL) and gives the rest in *tail.
bool SqlitePrepare(JSContext* cx, SqliteContext* context, const char16_t* text, size_t units, bool persistent,
                   sqlite3_stmt** statement, const char16_t** tail);
bool SqliteBindParameter(JSContext* cx, sqlite3_stmt* statement, int index, const std::u16string* typeName,
                         JS::HandleValue value);
// The result set of one statement with columns (chained to *previous);
// the statement is stepped to its end.
bool SqliteBuildRowsets(JSContext* cx, SqliteContext* context, sqlite3_stmt* statement, JS::HandleObject rowsetProto,
                        JS::HandleObject rowProto, JS::HandleObject parent, JS::MutableHandleObject previous,
                        JS::MutableHandleObject result);
bool SqliteBuildRow(JSContext* cx, sqlite3_stmt* statement, int column, JS::MutableHandleValue value);
// Steps a statement without columns once; it must be done.
bool SqliteStepDone(JSContext* cx, SqliteContext* context, sqlite3_stmt* statement);
// A DbStream over column 0 of the current row (null for NULL).
bool SqliteStreamCreate(JSContext* cx, sqlite3_stmt* statement, JS::HandleObject parent, DbCommandContext* command,
                        JS::MutableHandleValue value);

// How a statement list runs: the connection methods prepare each statement
// as they go; a command's statements are prepared once. Each source gives
// the next statement bound and ready, or null at the end.
class SqliteStatementSource {
 public:
  virtual ~SqliteStatementSource() = default;
  // False with an error raised; *statement null at the end.
  virtual bool Next(JSContext* cx, sqlite3_stmt** statement) = 0;
  // After a statement has run (reset or finalize it); keep: leave it as
  // it stands (a command's statement under an open stream).
  virtual bool Done(JSContext* cx, sqlite3_stmt* statement, bool keep) = 0;
  // On the way out of a failure: the same, reporting nothing.
  virtual void Abandon(sqlite3_stmt* statement) = 0;
};

bool SqliteRunExecute(JSContext* cx, SqliteContext* context, SqliteStatementSource* source, JS::HandleObject prototypes,
                      JS::HandleObject parent, JS::MutableHandleValue result);
bool SqliteRunScalar(JSContext* cx, SqliteContext* context, SqliteStatementSource* source, JS::MutableHandleValue result);
bool SqliteRunStream(JSContext* cx, SqliteContext* context, SqliteStatementSource* source, JS::HandleObject parent,
                     DbCommandContext* command, JS::MutableHandleValue result);
// examine: a false return value skips the rest of a statement's rows.
bool SqliteRunCallback(JSContext* cx, SqliteContext* context, SqliteStatementSource* source, JS::HandleObject prototypes,
                       JS::HandleObject parent, JS::HandleValue function, bool examine);
