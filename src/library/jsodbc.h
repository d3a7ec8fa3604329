// The ODBC driver of the database layer: "odbc:" connection strings reach
// any data source the unixODBC driver manager has a driver for.
//
// jsodbc.cpp: the process environment, the list of open connections (closed
// at the end of every request), the connection object and its members, the
// preparation and binding of statements, and commands. jsodbcresults.cpp:
// reading results (result sets, scalars, DbStreams, row callbacks).
//
// Other modules that speak ODBC (the template provider, the OLE DB bridge)
// share the environment, the statement published for time-outs and the
// masking of connection strings (library/odbcconnstr.h).
#pragma once
#include <cstdint>
#include <string>

#include <jsapi.h>

#include "base/odbcapi.h"
#include "library/jsdatabase.h"
#include "library/odbcconnstr.h"

// Text crosses the driver manager as UTF-16 (the W entry points).
static_assert(sizeof(SQLWCHAR) == sizeof(char16_t), "SQLWCHAR must be 2 bytes");
inline SQLWCHAR* OdbcText(char16_t* text) { return reinterpret_cast<SQLWCHAR*>(text); }
inline SQLWCHAR* OdbcText(const char16_t* text) { return reinterpret_cast<SQLWCHAR*>(const_cast<char16_t*>(text)); }

inline bool OdbcOk(SQLRETURN r) { return r == SQL_SUCCESS || r == SQL_SUCCESS_WITH_INFO; }

// ---- process-wide state ---------------------------------------------------

// Worker start-up: a pool maximum other than 0 asks the driver manager for
// connection pooling (effective where odbcinst.ini says Pooling = Yes).
void OdbcConfigure(int32_t poolMaxCount);
// The process environment (ODBC 3), made on first use; loads unixODBC.
// ErrorFailure when the library or the environment is missing.
ResultCode OdbcEnvironment(SQLHENV* environment);
// End of a request: every open connection is rolled back where a
// transaction is open, and closed (its dependents first).
ResultCode OdbcReleaseRequest();
// Worker shutdown: closes what is left and frees the environment.
void OdbcShutdown();

// ---- time-outs ------------------------------------------------------------

// The statement the request is waiting on, for the watchdog's SQLCancel.
// Scopes nest (a row callback runs statements of its own); the statement
// must stay allocated until its scope ends.
class OdbcRunningStatement {
 public:
  explicit OdbcRunningStatement(SQLHSTMT statement);
  ~OdbcRunningStatement();
  OdbcRunningStatement(const OdbcRunningStatement&) = delete;
  OdbcRunningStatement& operator=(const OdbcRunningStatement&) = delete;

 private:
  SQLHSTMT previous_;
};
// True when the script has been stopped by its time-out: the time-out is
// reported as the host reports it and nothing is left pending; the caller
// returns false.
bool OdbcStopRequested(JSContext* cx);

// ---- diagnostics ----------------------------------------------------------

// The first diagnostic record of a handle: its message (empty when there is
// none) and, when wanted, its five-character state.
std::u16string OdbcFirstDiagnostic(SQLSMALLINT type, SQLHANDLE handle, std::u16string* state = nullptr);
// Raises every diagnostic record of a statement as "Error executing SQL:
// {0}", or "Error executing sql statement" when there is none; a stop is
// passed through instead. Always false.
bool OdbcReportDiagnostics(JSContext* cx, SQLHSTMT statement);

// ---- the driver -----------------------------------------------------------

struct OdbcContext : DbContext {
  SQLHDBC connection;  // allocated from OdbcConnect until closed
  bool inList;         // on the list of open connections
  bool transaction;    // auto-commit turned off by BeginTrans
};

struct OdbcCommandContext : DbCommandContext {
  SQLHSTMT statement;  // prepared once, executed on every call until Reset
};

bool OdbcConnect(JSContext* cx, bool withArgument, const char16_t* text, size_t length,
                 JS::MutableHandleObject connection);

// ---- the result side (jsodbcresults.cpp) ----------------------------------

// Where results go: the prototypes of rows and result sets, the parent of
// result sets and streams, the connection counting rows, and the command
// (null for connection methods) that owns the statement.
struct OdbcTarget {
  OdbcContext* context;
  DbCommandContext* command;
  JS::HandleObject rowsetProto;
  JS::HandleObject rowProto;
  JS::HandleObject parent;
};

// Every result of an executed statement from its current one: the first
// result set, or null when no result had columns.
bool OdbcBuildRowsets(JSContext* cx, const OdbcTarget& target, SQLHSTMT statement, JS::MutableHandleValue result);
// The first value of the first result with columns (null when none);
// the rest of the results are passed over.
bool OdbcFetchScalar(JSContext* cx, const OdbcTarget& target, SQLHSTMT statement, JS::MutableHandleValue result);
// A DbStream over column 1 of the first row of the first result with
// columns, or null. *kept: the stream holds the statement (the caller
// neither frees nor resets it; the stream does when closed).
bool OdbcStreamCreate(JSContext* cx, const OdbcTarget& target, SQLHSTMT statement, JS::MutableHandleValue result,
                      bool* kept);
// Calls function for every row of every result.
bool OdbcCallbackRows(JSContext* cx, const OdbcTarget& target, SQLHSTMT statement, JS::HandleValue function);
// Passes over the remaining results (row counts to the connection).
bool OdbcSkipResults(JSContext* cx, OdbcContext* context, SQLHSTMT statement, bool report);

// Binding script values to the parameters of a prepared statement. The
// scratch keeps the bound values (copied: engine characters may be Latin-1
// and may move) until the execution is over.
struct OdbcScratch;
OdbcScratch* OdbcScratchNew(SQLSMALLINT count);
void OdbcScratchFree(OdbcScratch* scratch);
// Binds parameter number (from 1) of statement. typeName: the command
// parameter's type, or null. label: the number the messages show.
bool OdbcBindValue(JSContext* cx, SQLHSTMT statement, OdbcScratch* scratch, SQLUSMALLINT number, int label,
                   JS::HandleValue value, const std::u16string* typeName);
