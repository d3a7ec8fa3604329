// The ODBC connection object: the process environment and the list of open
// connections, the per-object members (statement methods, transactions,
// identity, access mode, time-out, the table catalogue), preparing and
// executing statements with their positional parameters, and the DbCommand
// operations over a statement prepared once.
#include "library/jsodbc.h"

#include <jsfriendapi.h>
#include <js/Array.h>
#include <js/Conversions.h>
#include <js/Interrupt.h>
#include <js/Object.h>
#include <js/PropertySpec.h>
#include <js/String.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/log.h"
#include "base/timeoutflag.h"
#include "host/jserror.h"
#include "host/processrequest.h"

namespace {

// ---- process-wide state ---------------------------------------------------

SQLHENV environment = SQL_NULL_HENV;
// Read once, when OdbcEnvironment makes the environment; setting it later changes nothing until
// OdbcShutdown has dropped that environment. Only zero or non-zero of the configured count
// matters: 0 turns pooling off, 5 and 50 both turn it on.
bool pooling = false;
// Made by the first successful OdbcConnect. It does not own the contexts, which belong to their
// script objects; it exists so that OdbcReleaseRequest can close what scripts left open.
std::vector<OdbcContext*>* openConnections = nullptr;

// The statement a request waits on. The watchdog cancels it under the lock;
// the request thread unpublishes it under the lock before freeing it.
std::mutex runningLock;
// Null when no statement is published. OdbcRunningStatement is the one writer.
SQLHSTMT running = SQL_NULL_HSTMT;

// Installed as the time-out hook by OdbcEnvironment. The lock is held across SQLCancel, so the
// request thread cannot unpublish and free the handle in the middle of the call.
void CancelRunning() {
  std::lock_guard<std::mutex> lock(runningLock);
  if (running) gOdbc.SQLCancel(running);
}

void ListRemove(OdbcContext* context) {
  // inList makes removal safe to repeat: OdbcClose may run by script, at the end of the request
  // and again from OdbcDestroy.
  if (!context->inList || !openConnections) return;
  auto& list = *openConnections;
  list.erase(std::remove(list.begin(), list.end(), context), list.end());
  context->inList = false;
}

// Ends what the dependents hold, then the connection: an open transaction
// is rolled back first, since a disconnect inside one fails and would leave
// the transaction and its locks with the worker.
void Disconnect(OdbcContext* context) {
  // A null connection means already disconnected, or never connected, so closing twice does
  // nothing.
  if (!context->connection) return;
  for (DbDependent* d = context->dependents; d;) {
    // Read before the call, since a release may unlink or free its own link. False tells the
    // dependent that the context itself lives on, so a command keeps its owner pointer.
    DbDependent* next = d->next;
    d->release(d, false);
    d = next;
  }
  if (context->transaction) {
    gOdbc.SQLEndTran(SQL_HANDLE_DBC, context->connection, SQL_ROLLBACK);
    // Auto-commit goes back on after the rollback, so the connection is not handed back in
    // manual-commit mode.
    gOdbc.SQLSetConnectAttrW(context->connection, SQL_ATTR_AUTOCOMMIT,
                             reinterpret_cast<SQLPOINTER>(static_cast<SQLULEN>(SQL_AUTOCOMMIT_ON)), 0);
    context->transaction = false;
  }
  SQLRETURN r = gOdbc.SQLDisconnect(context->connection);
  // A failure is logged and not raised: this also runs from the object's destruction and at the
  // end of a request, where no script call waits for an error.
  if (!OdbcOk(r)) {
    std::u16string state;
    std::u16string message = OdbcFirstDiagnostic(SQL_HANDLE_DBC, context->connection, &state);
    LOG(LogWarning, ErrorFailure, u"ODBC disconnect failed ({0}): {1}", "S;S", state.c_str(), message.c_str());
  }
  gOdbc.SQLFreeHandle(SQL_HANDLE_DBC, context->connection);
  context->connection = SQL_NULL_HDBC;
  context->handle = nullptr;
}

// Leaves the context itself in place, as the script object still points to it. Members called
// later find it closed and raise an error, or answer from what is kept.
void OdbcClose(DbContext* block) {
  auto* context = static_cast<OdbcContext*>(block);
  ListRemove(context);
  Disconnect(context);
}

// Closing comes first and releases the dependents' statements while the connection exists. The
// loop then tells those still linked that their owner is gone, so that a command outliving its
// connection does not keep a dangling pointer.
void OdbcDestroy(DbContext* block) {
  auto* context = static_cast<OdbcContext*>(block);
  OdbcClose(context);
  // Unlinked before the call: a stream's release frees its own link.
  while (DbDependent* d = context->dependents) {
    // Unlinking is also what ends the loop, since each pass takes the head of the list.
    DbDependentUnlink(d);
    d->release(d, true);
  }
  delete context;
}

// ---- members --------------------------------------------------------------

OdbcContext* ThisConnection(JSContext* cx, const JS::CallArgs& args) {
  auto* context = JsThisPrivateAs<DbContext>(cx, args, &DbConnectionClass);
  // DbConnectionClass is shared with other drivers, so the class alone does not prove an
  // OdbcContext; kind must be tested before the cast. A null context passes through, its error
  // already raised.
  if (context && context->kind != DbDriverOdbc) {
    JsFail(cx, ErrorInvalidArgument, u"Error method called on an object that is not a {0}", "s", "DbConnection");
    return nullptr;
  }
  return static_cast<OdbcContext*>(context);
}

// For members that need a live connection. closedCode is the result code raised when it is closed;
// a wrong `this` is reported by ThisConnection.
OdbcContext* OpenConnection(JSContext* cx, const JS::CallArgs& args, ResultCode closedCode = ErrorFailure) {
  OdbcContext* context = ThisConnection(cx, args);
  if (context && !DbContextIsOpen(context)) {
    JsFail(cx, closedCode, u"Error database connection is closed");
    return nullptr;
  }
  return context;
}

// The connection's Timeout property when it is a 32-bit integer of at least
// 0, else 0.
SQLULEN QueryTimeout(JSObject* connection) {
  // ODBC takes 0 as no limit, so a missing, non-integer or negative Timeout lets the statement run
  // without one. The value is in seconds.
  JS::Value v = JS::GetReservedSlot(connection, DbConnectionTimeoutSlot);
  return v.isInt32() && v.toInt32() >= 0 ? static_cast<SQLULEN>(v.toInt32()) : 0;
}

// A statement handle freed on every road out unless released.
class Statement {
 public:
  Statement() = default;
  ~Statement() { reset(); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  SQLHSTMT get() const { return s_; }
  // Overwrites the handle without freeing it, so it may be passed to SQLAllocHandle only while
  // this object is empty.
  SQLHSTMT* out() { return &s_; }
  // Gives the handle to a new owner, such as a result stream or a command, and leaves nothing for
  // the destructor to free.
  SQLHSTMT release() {
    SQLHSTMT s = s_;
    s_ = SQL_NULL_HSTMT;
    return s;
  }
  void reset() {
    if (s_) gOdbc.SQLFreeHandle(SQL_HANDLE_STMT, s_);
    s_ = SQL_NULL_HSTMT;
  }

 private:
  SQLHSTMT s_ = SQL_NULL_HSTMT;
};

// ODBC keeps pointers to bound parameter buffers and reads them at execution, so the scratch space
// has to live until the statement has run.
struct ScratchHolder {
  OdbcScratch* scratch = nullptr;
  ~ScratchHolder() { OdbcScratchFree(scratch); }
};

// Executes a bound statement. *noData: SQL_NO_DATA (nothing changed).
bool ExecuteBound(JSContext* cx, SQLHSTMT statement, bool* noData) {
  *noData = false;
  // A time-out that fired before the statement was published had nothing to cancel. Without this
  // test the statement would start after the limit had passed.
  if (TimeoutFlagIsSet()) return OdbcStopRequested(cx), false;
  SQLRETURN r = gOdbc.SQLExecute(statement);
  // ODBC 3 answers an update or delete that matched no row this way. It is no error, so it is
  // reported apart and RunResults deals with it.
  if (r == SQL_NO_DATA) {
    *noData = true;
    return true;
  }
  if (!OdbcOk(r)) return OdbcReportDiagnostics(cx, statement);
  return true;
}

// Allocates, prepares and binds the statement of a connection method: the
// whole text is one statement whose parameters take the arguments from
// args[first] up to args[end].
bool PrepareStatement(JSContext* cx, OdbcContext* context, JS::HandleObject self, const std::u16string& sql,
                      const JS::CallArgs& args, unsigned first, unsigned end, Statement* statement,
                      ScratchHolder* scratch) {
  if (!OdbcOk(gOdbc.SQLAllocHandle(SQL_HANDLE_STMT, context->connection, statement->out())))
    return JsFail(cx, ErrorFailure, u"Error could not allocate statement handle");
  SQLULEN timeout = QueryTimeout(self);
  SQLRETURN r =
      gOdbc.SQLSetStmtAttrW(statement->get(), SQL_ATTR_QUERY_TIMEOUT, reinterpret_cast<SQLPOINTER>(timeout), 0);
  if (!OdbcOk(r)) {
    std::u16string state;
    OdbcFirstDiagnostic(SQL_HANDLE_STMT, statement->get(), &state);
    // HYC00 is the state for an optional feature the driver lacks. Such a driver runs the
    // statement without a time-out; other failures stop here.
    if (state != u"HYC00") return JsFail(cx, ErrorFailure, u"Error could not set sql timeout");
  }
  if (!OdbcOk(gOdbc.SQLPrepareW(statement->get(), OdbcText(sql.data()), static_cast<SQLINTEGER>(sql.size()))))
    return JsFail(cx, ErrorFailure, u"Error could not prepare sql statement");
  SQLSMALLINT count = 0;
  if (!OdbcOk(gOdbc.SQLNumParams(statement->get(), &count)))
    return JsFail(cx, ErrorFailure, u"Error could not retrieve parameter count");
  // Without parameter markers no scratch space is needed, and extra script arguments are ignored.
  if (count <= 0) return true;
  scratch->scratch = OdbcScratchNew(count);
  if (!scratch->scratch)
    return JsFail(cx, ErrorOutOfMemory, u"Error could not allocate parameter scratch space of {0} bytes", "d",
                  static_cast<int>(count * sizeof(SQLLEN)));
  JS::RootedValue value(cx);
  for (SQLSMALLINT k = 1; k <= count; k++) {
    // Marker numbers start at 1. With first 1, marker 1 takes args[1], right after the SQL text.
    // For Execute(sql, a, b) end is 3, so a third marker gets index 3, which is past the end, and
    // is bound as undefined.
    unsigned index = first + static_cast<unsigned>(k) - 1;
    value = index < end ? args[index] : JS::UndefinedValue();
    if (!OdbcBindValue(cx, statement->get(), scratch->scratch, static_cast<SQLUSMALLINT>(k), k, value, nullptr))
      return false;
  }
  return true;
}

// The checks every statement method makes, in the order scripts see them.
OdbcContext* StatementArguments(JSContext* cx, const JS::CallArgs& args, bool callback, ResultCode closedCode,
                                std::u16string* sql) {
  // ThisConnection goes first because the argument checks need the context. Null means that a
  // script error has been raised.
  auto* context = ThisConnection(cx, args);
  if (!context || !DbStatementArguments(cx, args, context, callback, closedCode, sql)) return nullptr;
  return context;
}

// The four ways to consume a result. They share preparing, binding and executing, for connections
// as well as commands, and part in RunResults.
enum class Method { Execute, Scalar, Stream, Callback };

// What Execute does after the statement ran: a no-data answer counts rows
// and goes on to the next result, if any.
bool RunResults(JSContext* cx, const OdbcTarget& target, SQLHSTMT statement, bool noData, Method method,
                JS::HandleValue function, JS::MutableHandleValue result, bool* kept) {
  *kept = false;
  // The answer for a statement that produced no further result; Callback turns it into undefined.
  result.setNull();
  if (noData) {
    target.context->rowsAffected = 0;
    if (method != Method::Callback) {
      SQLLEN rows = 0;
      // Drivers give -1 when the count is not known, which becomes 0 here. If the call fails, the
      // 0 set above stays.
      if (OdbcOk(gOdbc.SQLRowCount(statement, &rows)))
        target.context->rowsAffected = static_cast<uint32_t>(rows > 0 ? rows : 0);
    }
    // A batch may begin with a statement that changed nothing and still return rows later. "UPDATE
    // ...; SELECT ..." with no row updated arrives here with noData, moves on to the SELECT and is
    // then read like an ordinary result.
    SQLRETURN r = gOdbc.SQLMoreResults(statement);
    if (r == SQL_NO_DATA) {
      if (method == Method::Callback) result.setUndefined();
      return true;
    }
    if (!OdbcOk(r)) return OdbcReportDiagnostics(cx, statement);
  }
  switch (method) {
    case Method::Execute:
      return OdbcBuildRowsets(cx, target, statement, result);
    case Method::Scalar:
      return OdbcFetchScalar(cx, target, statement, result);
    case Method::Stream:
      // kept becomes true when the new stream took over the statement; the caller must then
      // neither free nor reset it.
      return OdbcStreamCreate(cx, target, statement, result, kept);
    case Method::Callback:
      result.setUndefined();
      return OdbcCallbackRows(cx, target, statement, function);
  }
  return false;
}

bool RunConnectionMethod(JSContext* cx, unsigned argc, JS::Value* vp, Method method) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  // Fixed per method because the code raised on a closed connection differs: ErrorFailure for
  // Scalar and Stream, ErrorUnexpected for Execute and Callback.
  ResultCode closedCode = (method == Method::Scalar || method == Method::Stream) ? ErrorFailure : ErrorUnexpected;
  std::u16string sql;
  OdbcContext* context = StatementArguments(cx, args, method == Method::Callback, closedCode, &sql);
  if (!context) return false;
  JS::RootedObject self(cx, &args.thisv().toObject());
  JS::RootedObject rowsetProto(cx), rowProto(cx);
  // Read before a statement exists, so an exception from a property getter leaves no handle to
  // release.
  if (!DbGetPrototypeProperty(cx, self, "RowsetPrototype", &rowsetProto) ||
      !DbGetPrototypeProperty(cx, self, "RowPrototype", &rowProto))
    return false;
  // The last argument of a callback call is the function, not a parameter. ExecuteCallback(sql, 5,
  // f) has length 3, so end is 2, marker 1 takes args[1] = 5 and function is args[2].
  unsigned end = method == Method::Callback ? args.length() - 1 : args.length();
  JS::RootedValue function(cx, method == Method::Callback ? args[args.length() - 1] : JS::UndefinedValue());
  DbCallScope scope(context, nullptr);
  Statement statement;
  ScratchHolder scratch;
  if (!PrepareStatement(cx, context, self, sql, args, 1, end, &statement, &scratch)) return false;
  // Has to be declared after statement: destructors run in reverse order, so the handle is
  // unpublished before it is freed, and the watchdog can never cancel a freed one.
  OdbcRunningStatement published(statement.get());
  bool noData = false;
  if (!ExecuteBound(cx, statement.get(), &noData)) return false;
  OdbcTarget target{context, nullptr, rowsetProto, rowProto, self};
  bool kept = false;
  JS::RootedValue result(cx);
  bool ok = RunResults(cx, target, statement.get(), noData, method, function, &result, &kept);
  // Comes before the test of ok, since ownership has moved whatever the outcome; freeing the
  // handle here as well would free it twice.
  if (kept) statement.release();
  if (!ok) return false;
  args.rval().set(result);
  return true;
}

bool OdbcExecute(JSContext* cx, unsigned argc, JS::Value* vp) {
  return RunConnectionMethod(cx, argc, vp, Method::Execute);
}
bool OdbcExecuteScalar(JSContext* cx, unsigned argc, JS::Value* vp) {
  return RunConnectionMethod(cx, argc, vp, Method::Scalar);
}
bool OdbcExecuteStream(JSContext* cx, unsigned argc, JS::Value* vp) {
  return RunConnectionMethod(cx, argc, vp, Method::Stream);
}
bool OdbcExecuteCallback(JSContext* cx, unsigned argc, JS::Value* vp) {
  return RunConnectionMethod(cx, argc, vp, Method::Callback);
}

bool SetAutoCommit(OdbcContext* context, bool on) {
  // ODBC passes integer attributes in the pointer argument itself, so the value is widened to
  // pointer size before the cast.
  SQLULEN value = on ? SQL_AUTOCOMMIT_ON : SQL_AUTOCOMMIT_OFF;
  return OdbcOk(
      gOdbc.SQLSetConnectAttrW(context->connection, SQL_ATTR_AUTOCOMMIT, reinterpret_cast<SQLPOINTER>(value), 0));
}

bool OdbcBeginTrans(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  OdbcContext* context = OpenConnection(cx, args);
  if (!context) return false;
  if (!SetAutoCommit(context, false)) return JsFail(cx, ErrorFailure, u"Error starting ODBC transaction");
  // ODBC has no call to begin a transaction: with auto-commit off, the next statement opens one.
  // The flag is what makes Disconnect roll back if neither CommitTrans nor RollbackTrans follows.
  context->transaction = true;
  args.rval().setUndefined();
  return true;
}

// Ends the transaction; auto-commit comes back on whatever the end gave,
// and a commit that failed is an error (its changes are gone).
bool EndTransaction(JSContext* cx, unsigned argc, JS::Value* vp, bool commit) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  OdbcContext* context = OpenConnection(cx, args);
  if (!context) return false;
  SQLRETURN r = gOdbc.SQLEndTran(SQL_HANDLE_DBC, context->connection, commit ? SQL_COMMIT : SQL_ROLLBACK);
  std::u16string message;
  // Fetched before SetAutoCommit, because the next call on the same handle discards its diagnostic
  // records.
  if (!OdbcOk(r)) message = OdbcFirstDiagnostic(SQL_HANDLE_DBC, context->connection);
  bool restored = SetAutoCommit(context, true);
  // If auto-commit could not be restored, the flag stays set, so Disconnect still rolls back and
  // tries the switch again.
  if (restored) context->transaction = false;
  const char16_t* failure = commit ? u"Error committing ODBC transaction" : u"Error rolling back ODBC transaction";
  if (!OdbcOk(r)) {
    if (message.empty()) return JsFail(cx, ErrorFailure, failure);
    return JsFail(cx, ErrorFailure,
                  commit ? u"Error committing ODBC transaction: {0}" : u"Error rolling back ODBC transaction: {0}", "S",
                  message.c_str());
  }
  // The commit or rollback itself went through in this case; the error reports that the connection
  // is still in manual-commit mode.
  if (!restored) return JsFail(cx, ErrorFailure, failure);
  args.rval().setUndefined();
  return true;
}

bool OdbcCommitTrans(JSContext* cx, unsigned argc, JS::Value* vp) { return EndTransaction(cx, argc, vp, true); }
bool OdbcRollbackTrans(JSContext* cx, unsigned argc, JS::Value* vp) { return EndTransaction(cx, argc, vp, false); }

bool DbContextGetRowsAffected(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  // Asks for the connection object but not for an open connection: the count is kept in the
  // context and can be read after a close.
  OdbcContext* context = ThisConnection(cx, args);
  if (!context) return false;
  args.rval().setInt32(static_cast<int32_t>(context->rowsAffected));
  return true;
}

bool IdentityFailed(JSContext* cx, SQLHSTMT statement) {
  // A cancelled statement also arrives here as a failure. Returning false without an exception
  // lets the stop end the script, instead of raising an SQL error it could catch.
  if (OdbcStopRequested(cx)) return false;
  std::u16string message = statement ? OdbcFirstDiagnostic(SQL_HANDLE_STMT, statement) : std::u16string();
  if (message.empty()) return JsFail(cx, ErrorFailure, u"Error executing sql statement");
  return JsFail(cx, ErrorFailure, u"Error executing sql {0}", "S", message.c_str());
}

bool OdbcGetIdentity(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  OdbcContext* context = OpenConnection(cx, args);
  if (!context) return false;
  DbCallScope scope(context, nullptr);
  Statement statement;
  if (!OdbcOk(gOdbc.SQLAllocHandle(SQL_HANDLE_STMT, context->connection, statement.out())))
    return IdentityFailed(cx, SQL_NULL_HSTMT);
  // The identity query may wait on the server like any other, so it is published for the watchdog
  // too; declared after statement, it is withdrawn first.
  OdbcRunningStatement published(statement.get());
  static const char16_t kSql[] = u"SELECT SCOPE_IDENTITY()";
  if (!OdbcOk(gOdbc.SQLPrepareW(statement.get(), OdbcText(kSql), SQL_NTS)) ||
      !OdbcOk(gOdbc.SQLExecute(statement.get())) || !OdbcOk(gOdbc.SQLFetch(statement.get())))
    return IdentityFailed(cx, statement.get());
  SQLINTEGER value = 0;
  SQLLEN indicator = 0;
  if (!OdbcOk(gOdbc.SQLGetData(statement.get(), 1, SQL_C_SLONG, &value, sizeof value, &indicator)))
    return IdentityFailed(cx, statement.get());
  // SCOPE_IDENTITY() is NULL when no identity value was produced in the scope. The driver then
  // leaves value unset and reports this through the indicator alone.
  if (indicator == SQL_NULL_DATA)
    args.rval().setNull();
  else
    args.rval().setInt32(value);
  return true;
}

bool OdbcGetReadOnly(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  OdbcContext* context = OpenConnection(cx, args);
  if (!context) return false;
  SQLUINTEGER mode = SQL_MODE_READ_WRITE;
  // Asks the driver at each read, so no copy of the mode has to be kept in step with
  // OdbcSetReadOnly.
  if (!OdbcOk(gOdbc.SQLGetConnectAttrW(context->connection, SQL_ATTR_ACCESS_MODE, &mode, sizeof mode, nullptr)))
    return JsFail(cx, ErrorFailure, u"Error could not get ODBC connection access mode status");
  args.rval().setBoolean(mode == SQL_MODE_READ_ONLY);
  return true;
}

bool SetAccessMode(OdbcContext* context, bool readOnly) {
  SQLULEN mode = readOnly ? SQL_MODE_READ_ONLY : SQL_MODE_READ_WRITE;
  return OdbcOk(
      gOdbc.SQLSetConnectAttrW(context->connection, SQL_ATTR_ACCESS_MODE, reinterpret_cast<SQLPOINTER>(mode), 0));
}

bool OdbcSetReadOnly(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  OdbcContext* context = OpenConnection(cx, args);
  if (!context) return false;
  bool readOnly = JS::ToBoolean(args.get(0));
  if (!SetAccessMode(context, readOnly))
    return JsFail(cx, ErrorFailure,
                  readOnly ? u"Error could not set ODBC connection to ReadOnly"
                           : u"Error could not set ODBC connection to ReadWrite");
  args.rval().setUndefined();
  return true;
}

bool OdbcGetTimeout(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  if (!ThisConnection(cx, args)) return false;
  // Returns the slot as it stands, open or closed, including a value that QueryTimeout would treat
  // as 0.
  args.rval().set(JS::GetReservedSlot(&args.thisv().toObject(), DbConnectionTimeoutSlot));
  return true;
}

bool OdbcSetTimeout(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  OdbcContext* context = ThisConnection(cx, args);
  if (!context) return false;
  int32_t value = 0;
  if (!JS::ToInt32(cx, args.get(0), &value)) {
    // A failed conversion without an exception means the script is being stopped. That is passed
    // on as it is; an ordinary exception is replaced by the message below.
    if (!JS_IsExceptionPending(cx)) return false;
    JS_ClearPendingException(cx);
    return JsFail(cx, ErrorInvalidArgument, u"Error converting timeout to integer");
  }
  // The result is not checked: a driver may not know this attribute, and the value still works
  // through the slot, from which QueryTimeout takes the limit for the connection's later
  // statements. On a closed connection just the slot changes.
  if (context->connection)
    gOdbc.SQLSetConnectAttrW(context->connection, SQL_ATTR_CONNECTION_TIMEOUT,
                             reinterpret_cast<SQLPOINTER>(static_cast<SQLULEN>(static_cast<uint32_t>(value))), 0);
  JS::SetReservedSlot(&args.thisv().toObject(), DbConnectionTimeoutSlot, JS::Int32Value(value));
  args.rval().setUndefined();
  return true;
}

// ---- the table catalogue --------------------------------------------------

// The result of a catalogue call (SQLTablesW, SQLColumnsW) on a new statement.
template <typename Call>
bool CatalogueResult(JSContext* cx, OdbcContext* context, JS::HandleObject connection, Call call,
                     JS::MutableHandleValue result) {
  // Follows the same path as Execute, with call in the place of prepare and execute: the catalogue
  // function leaves its rows on the statement and OdbcBuildRowsets reads them. call gets a fresh
  // handle and must not free it.
  JS::RootedObject rowsetProto(cx), rowProto(cx);
  if (!DbGetPrototypeProperty(cx, connection, "RowsetPrototype", &rowsetProto) ||
      !DbGetPrototypeProperty(cx, connection, "RowPrototype", &rowProto))
    return false;
  DbCallScope scope(context, nullptr);
  Statement statement;
  if (!OdbcOk(gOdbc.SQLAllocHandle(SQL_HANDLE_STMT, context->connection, statement.out())))
    return JsFail(cx, ErrorFailure, u"Error allocating odbc handle");
  OdbcRunningStatement published(statement.get());
  if (!OdbcOk(call(statement.get()))) return OdbcReportDiagnostics(cx, statement.get());
  OdbcTarget target{context, nullptr, rowsetProto, rowProto, connection};
  return OdbcBuildRowsets(cx, target, statement.get(), result);
}

// A name as a search pattern that matches only itself: '_' and '%' (and
// the escape) are escaped with the driver's search-pattern escape.
std::u16string PatternOf(OdbcContext* context, const std::u16string& name) {
  char16_t escape[8] = {0};
  SQLSMALLINT length = 0;
  // SQLGetInfoW takes the buffer size in bytes, hence sizeof. When the driver names no escape
  // character, the name is used as it is, and '_' and '%' keep their wildcard meaning.
  if (!OdbcOk(gOdbc.SQLGetInfoW(context->connection, SQL_SEARCH_PATTERN_ESCAPE, escape, sizeof escape, &length)) ||
      !escape[0])
    return name;
  std::u16string out;
  for (char16_t c : name) {
    // With '\' as the escape, order_items becomes order\_items; unescaped, the pattern would match
    // orderXitems as well and mix in its columns.
    if (c == u'_' || c == u'%' || c == escape[0]) out += escape[0];
    out += c;
  }
  return out;
}

bool OdbcGetTableColumns(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  JS::RootedObject callee(cx, &args.callee());
  // The getter function carries its own data: reserved slot 0 has the table's name and slot 1 the
  // columns once read. Kept columns are returned before `this` is looked at, so they remain
  // available after the connection closes.
  const JS::Value& kept = js::GetFunctionNativeReserved(callee, 1);
  if (!kept.isUndefined()) {
    args.rval().set(kept);
    return true;
  }
  JSObject* set = args.thisv().isObject() ? &args.thisv().toObject() : nullptr;
  if (!set || JS::GetClass(set) != &DbRecordsetClass)
    return JsFail(cx, ErrorInvalidArgument, u"Error method called on an object that is not a {0}", "s", "DbRecordset");
  // `this` is the recordset of tables; the connection is reached through its parent slot and
  // tested for driver and open state, as both may differ from when the tables were read.
  JS::RootedValue parent(cx, JS::GetReservedSlot(set, DbParentSlot));
  JSObject* connectionObj = parent.isObject() ? &parent.toObject() : nullptr;
  auto* context = static_cast<OdbcContext*>(JsGetPrivate(connectionObj, &DbConnectionClass));
  if (!context || context->kind != DbDriverOdbc || !DbContextIsOpen(context))
    return JsFail(cx, ErrorFailure, u"Error database connection is closed");
  JS::RootedObject connection(cx, connectionObj);
  std::u16string name;
  JS::RootedValue nameValue(cx, js::GetFunctionNativeReserved(callee, 0));
  if (!nameValue.isString() || !JsStringToU16(cx, nameValue.toString(), &name)) return false;
  std::u16string pattern = PatternOf(context, name);
  JS::RootedValue result(cx);
  auto call = [&](SQLHSTMT s) {
    // Catalogue and schema are null and so do not narrow the search, and the null column name asks
    // for all columns of the matching tables.
    return gOdbc.SQLColumnsW(s, nullptr, 0, nullptr, 0, OdbcText(pattern.data()),
                             static_cast<SQLSMALLINT>(pattern.size()), nullptr, 0);
  };
  if (!CatalogueResult(cx, context, connection, call, &result)) return false;
  // Stored only after success, so a failed read is tried again at the next access.
  js::SetFunctionNativeReserved(callee, 1, result);
  args.rval().set(result);
  return true;
}

bool OdbcGetTables(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  OdbcContext* context = ThisConnection(cx, args);
  if (!context) return false;
  JS::RootedObject connection(cx, &args.thisv().toObject());
  JS::RootedValue kept(cx, JS::GetReservedSlot(connection, DbConnectionTablesSlot));
  // The list is read once per connection object; tables created later do not show up in it. It is
  // returned even when the connection is closed by now.
  if (kept.isObject()) {
    args.rval().set(kept);
    return true;
  }
  if (!DbContextIsOpen(context)) return JsFail(cx, ErrorFailure, u"Error database connection is closed");
  JS::RootedValue tablesValue(cx);
  auto call = [](SQLHSTMT s) { return gOdbc.SQLTablesW(s, nullptr, 0, nullptr, 0, nullptr, 0, nullptr, 0); };
  if (!CatalogueResult(cx, context, connection, call, &tablesValue)) return false;
  if (!tablesValue.isObject()) {
    args.rval().set(tablesValue);
    return true;
  }
  JS::RootedObject tables(cx, &tablesValue.toObject());
  // Each table gets a getter that reads its columns on first use, so listing the tables costs one
  // catalogue call. The list is cached after this step, so a failure here does not leave a list
  // without getters behind.
  if (!DbDefineTableGetters(cx, tables, OdbcGetTableColumns)) return false;
  JS::SetReservedSlot(connection, DbConnectionTablesSlot, tablesValue);
  args.rval().set(tablesValue);
  return true;
}

// The per-object members, defined on a connection when a script first
// names one.
const JsLazyMethod kMethods[] = {
    {"Execute", OdbcExecute, 1},
    {"ExecuteScalar", OdbcExecuteScalar, 1},
    {"ExecuteStream", OdbcExecuteStream, 1},
    {"ExecuteCallback", OdbcExecuteCallback, 1},
    {"BeginTrans", OdbcBeginTrans, 0},
    {"CommitTrans", OdbcCommitTrans, 0},
    {"RollbackTrans", OdbcRollbackTrans, 0},
};

// Name, getter, setter. RowsAffected, Identity and Tables have no setter.
const JsLazyAccessor kAccessors[] = {
    {"RowsAffected", DbContextGetRowsAffected, nullptr}, {"Identity", OdbcGetIdentity, nullptr},
    {"ReadOnly", OdbcGetReadOnly, OdbcSetReadOnly},      {"Tables", OdbcGetTables, nullptr},
    {"Timeout", OdbcGetTimeout, OdbcSetTimeout},
};

// One table for both resolving and listing, so a member added to the arrays above becomes known to
// both hooks at once.
const JsLazyMembers kMembers = {kMethods, sizeof kMethods / sizeof kMethods[0], kAccessors,
                                 sizeof kAccessors / sizeof kAccessors[0]};

bool OdbcResolveMember(JSContext* cx, JS::HandleObject obj, JS::HandleId id, bool* resolved) {
  return JsResolveLazyMember(cx, obj, id, kMembers, resolved);
}

bool OdbcListMembers(JSContext* cx, JS::HandleObject obj, JS::MutableHandleIdVector ids) {
  return JsListLazyMembers(cx, obj, ids, kMembers);
}

// ---- commands -------------------------------------------------------------

void CommandFreeStatement(OdbcCommandContext* k) {
  // A stream of this command reads the statement: it ends first.
  if (k->stream && k->stream->stream) {
    // The pointer is cleared after closing, so the stream's holder neither reads from the ended
    // stream nor closes it again.
    StreamClose(k->stream->stream, 0);
    k->stream->stream = nullptr;
  }
  DbCommandForgetStream(k);
  if (k->statement) gOdbc.SQLFreeHandle(SQL_HANDLE_STMT, k->statement);
  k->statement = SQL_NULL_HSTMT;
}

// After a reset the next execution prepares CommandText anew.
void OdbcCommandReset(DbCommandContext* context) { CommandFreeStatement(static_cast<OdbcCommandContext*>(context)); }

void OdbcCommandDestroy(DbCommandContext* context) {
  OdbcCommandReset(context);
  // Taken out of the owner's list before the memory goes, or Disconnect would later follow a link
  // into a freed command.
  DbDependentUnlink(&context->link);
  delete static_cast<OdbcCommandContext*>(context);
}

// Called by the connection. On a close the statement is freed while the connection handle still
// exists, and the owner is kept; when the connection object is destroyed, owner becomes null too.
void OdbcCommandRelease(DbDependent* link, bool ownerGone) {
  auto* k = static_cast<OdbcCommandContext*>(link->data);
  CommandFreeStatement(k);
  if (ownerGone) k->owner = nullptr;
}

void CommandResetStatement(SQLHSTMT statement) {
  // Drops the bindings, which point into scratch space freed when RunCommand returns; SQL_CLOSE
  // then discards the cursor and its unread rows. The prepared text survives both, so the next run
  // goes straight to binding.
  gOdbc.SQLFreeStmt(statement, SQL_RESET_PARAMS);
  gOdbc.SQLFreeStmt(statement, SQL_CLOSE);
}

bool OdbcCommandPrepare(JSContext* cx, JS::HandleObject command, OdbcCommandContext* k) {
  // The text is prepared once: a CommandText changed afterwards has no effect until the command's
  // statement is freed by a reset or a close.
  if (k->statement) return true;
  auto* context = static_cast<OdbcContext*>(k->owner);
  JS::RootedValue text(cx);
  if (!JS_GetProperty(cx, command, "CommandText", &text)) return false;
  std::u16string sql;
  if (text.isUndefined() || !JsValueToU16(cx, text, &sql) || sql.empty()) {
    if (JS_IsExceptionPending(cx)) JS_ClearPendingException(cx);
    return JsFail(cx, ErrorInvalidArgument, u"Error no command text specified");
  }
  Statement statement;
  if (!OdbcOk(gOdbc.SQLAllocHandle(SQL_HANDLE_STMT, context->connection, statement.out())))
    return JsFail(cx, ErrorFailure, u"Error allocating odbc handle");
  if (!OdbcOk(gOdbc.SQLPrepareW(statement.get(), OdbcText(sql.data()), static_cast<SQLINTEGER>(sql.size()))))
    return OdbcReportDiagnostics(cx, statement.get());
  // Given to the command only when prepared, so a non-null statement always means a prepared one.
  // On the failing paths above the local object frees it.
  k->statement = statement.release();
  return true;
}

bool OdbcCommandBindAndExecute(JSContext* cx, JS::HandleObject command, OdbcCommandContext* k, ScratchHolder* scratch,
                               bool* noData) {
  SQLSMALLINT count = 0;
  if (!OdbcOk(gOdbc.SQLNumParams(k->statement, &count)))
    return JsFail(cx, ErrorFailure, u"Error could not retrieve parameter count");
  if (count > 0) {
    JS::RootedValue parameters(cx);
    if (!JS_GetProperty(cx, command, "Parameters", &parameters)) {
      // No pending exception means that the script is being stopped, which must not be turned into
      // an error it can catch.
      if (!JS_IsExceptionPending(cx)) return false;
      JS_ClearPendingException(cx);
      return JsFail(cx, ErrorFailure, u"Error retrieving parameters");
    }
    bool isArray = false;
    if (parameters.isObject() && !JS::IsArrayObject(cx, parameters, &isArray)) return false;
    uint32_t length = 0;
    JS::RootedObject list(cx);
    if (isArray) {
      list = &parameters.toObject();
      // The length is taken once, before elements are read; reading them can run script, and an
      // index past this length is bound as undefined.
      if (!JS::GetArrayLength(cx, list, &length)) return false;
    }
    scratch->scratch = OdbcScratchNew(count);
    if (!scratch->scratch)
      return JsFail(cx, ErrorOutOfMemory, u"Error could not allocate parameter scratch space of {0} bytes", "d",
                    static_cast<int>(count * sizeof(SQLLEN)));
    JS::RootedValue element(cx), value(cx), type(cx);
    for (SQLSMALLINT i = 0; i < count; i++) {
      element.setUndefined();
      if (isArray) {
        if (static_cast<uint32_t>(i) < length && !JS_GetElement(cx, list, static_cast<uint32_t>(i), &element))
          return false;
      } else if (i == 0) {
        element = parameters;
      }
      value = element;
      type.setUndefined();
      std::u16string typeName;
      bool typed = false;
      if (element.isObject()) {
        JS::RootedObject item(cx, &element.toObject());
        bool hasValue = false;
        if (!JS_HasProperty(cx, item, "Value", &hasValue)) return false;
        // An element is either a plain value or an object with Value and, if wanted, Type. For [5,
        // {Value: "7", Type: "int"}] marker 1 gets 5 without a type name and marker 2 gets "7"
        // with "int". An object without a Value property is passed on itself.
        if (hasValue) {
          if (!JS_GetProperty(cx, item, "Value", &value) || !JS_GetProperty(cx, item, "Type", &type)) return false;
          typed = !type.isUndefined() && !type.isNull();
          if (typed && !JsValueToU16(cx, type, &typeName)) return false;
        }
      }
      if (!OdbcBindValue(cx, k->statement, scratch->scratch, static_cast<SQLUSMALLINT>(i + 1), i, value,
                         typed ? &typeName : nullptr))
        return false;
    }
  }
  if (!ExecuteBound(cx, k->statement, noData)) {
    // The command keeps its statement after a failure, so the bindings into the caller's scratch
    // space are dropped here; RunCommand returns without doing so.
    CommandResetStatement(k->statement);
    return false;
  }
  return true;
}

bool RunCommand(JSContext* cx, JS::HandleObject command, DbCommandContext* base, const JS::CallArgs& args,
                Method method) {
  auto* k = static_cast<OdbcCommandContext*>(base);
  auto* context = static_cast<OdbcContext*>(k->owner);
  JS::RootedObject rowsetProto(cx), rowProto(cx);
  if (!DbGetPrototypeProperty(cx, command, "RowsetPrototype", &rowsetProto) ||
      !DbGetPrototypeProperty(cx, command, "RowPrototype", &rowProto))
    return false;
  JS::RootedValue function(cx, method == Method::Callback ? args[args.length() - 1] : JS::UndefinedValue());
  if (!OdbcCommandPrepare(cx, command, k)) return false;
  // Remembered by value, because a callback can reset the command or close the connection and so
  // change k->statement during RunResults.
  SQLHSTMT statement = k->statement;
  // Withdrawn when this call returns. The command, not this function, owns the handle, so nothing
  // is freed along with it.
  OdbcRunningStatement published(statement);
  // Outlives execution and the reset after RunResults, which drops the bindings before this memory
  // is freed.
  ScratchHolder scratch;
  bool noData = false;
  if (!OdbcCommandBindAndExecute(cx, command, k, &scratch, &noData)) return false;
  OdbcTarget target{context, k, rowsetProto, rowProto, command};
  bool kept = false;
  JS::RootedValue result(cx);
  bool ok = RunResults(cx, target, statement, noData, method, function, &result, &kept);
  // The statement may be gone: a callback that reset its command or closed
  // its connection.
  if (!kept && k->statement == statement) CommandResetStatement(statement);
  if (!ok) return false;
  args.rval().set(result);
  return true;
}

bool OdbcCommandExecute(JSContext* cx, JS::HandleObject command, DbCommandContext* k, const JS::CallArgs& args) {
  return RunCommand(cx, command, k, args, Method::Execute);
}
bool OdbcCommandExecuteScalar(JSContext* cx, JS::HandleObject command, DbCommandContext* k, const JS::CallArgs& args) {
  return RunCommand(cx, command, k, args, Method::Scalar);
}
bool OdbcCommandExecuteStream(JSContext* cx, JS::HandleObject command, DbCommandContext* k, const JS::CallArgs& args) {
  return RunCommand(cx, command, k, args, Method::Stream);
}
bool OdbcCommandExecuteCallback(JSContext* cx, JS::HandleObject command, DbCommandContext* k,
                                const JS::CallArgs& args) {
  return RunCommand(cx, command, k, args, Method::Callback);
}

ResultCode CommandGetStream(JSContext*, void*, Stream** stream) {
  *stream = nullptr;
  // A command gives rows through its execute operations and is no stream itself, so using it as a
  // stream source fails with this code.
  return ErrorNotImplemented;
}

ResultCode OdbcCreateCommand(JSContext*, DbContext* owner, DbCommandContext** made) {
  auto* k = new (std::nothrow) OdbcCommandContext();
  if (!k) return ErrorOutOfMemory;
  k->getStream = CommandGetStream;
  k->execute = OdbcCommandExecute;
  k->executeScalar = OdbcCommandExecuteScalar;
  k->executeStream = OdbcCommandExecuteStream;
  k->executeCallback = OdbcCommandExecuteCallback;
  k->reset = OdbcCommandReset;
  k->destroy = OdbcCommandDestroy;
  // The link carries the command in data, so that the release callback can find it. Once linked to
  // the owner, the command takes part in Disconnect and OdbcDestroy.
  k->link.release = OdbcCommandRelease;
  k->link.data = k;
  DbDependentLink(owner, &k->link);
  k->owner = owner;
  *made = k;
  return ResultOk;
}

bool HandleFailed(JSContext* cx) { return JsFail(cx, ErrorFailure, u"Error allocating odbc handle"); }

}  // namespace

// ---- process-wide ---------------------------------------------------------

void OdbcConfigure(int32_t poolMaxCount) { pooling = poolMaxCount != 0; }

ResultCode OdbcEnvironment(SQLHENV* out) {
  // Made at first use and shared by all connections, so a worker whose scripts use no ODBC never
  // loads the library.
  if (!environment) {
    if (Failed(DynLibraryLoad(&gOdbcLibrary))) return ErrorFailure;
    // Pooling is a process-level attribute: it is set on the null handle and has to be in place
    // before the environment is allocated. The result is not checked, and connecting works without
    // a pool.
    gOdbc.SQLSetEnvAttr(SQL_NULL_HENV, SQL_ATTR_CONNECTION_POOLING,
                        reinterpret_cast<SQLPOINTER>(static_cast<SQLULEN>(pooling ? SQL_CP_ONE_PER_HENV : SQL_CP_OFF)),
                        SQL_IS_UINTEGER);
    SQLHENV made = SQL_NULL_HENV;
    if (!OdbcOk(gOdbc.SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &made))) return ErrorFailure;
    // ODBC demands the version before a connection handle can be allocated. An environment that
    // refuses it is freed and not stored, so the next call starts over.
    if (!OdbcOk(gOdbc.SQLSetEnvAttr(made, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0))) {
      gOdbc.SQLFreeHandle(SQL_HANDLE_ENV, made);
      return ErrorFailure;
    }
    environment = made;
    TimeoutFlagSetHook(CancelRunning);
  }
  *out = environment;
  return ResultOk;
}

ResultCode OdbcReleaseRequest() {
  if (!openConnections) return ResultOk;
  while (!openConnections->empty()) {
    OdbcContext* context = openConnections->back();
    // Closes without destroying, because the script objects still own their contexts. The loop
    // ends because OdbcClose takes the context off the list, which needs inList to be true for
    // every entry.
    OdbcClose(context);
  }
  return ResultOk;
}

void OdbcShutdown() {
  // Connections go first, as ODBC does not free an environment that still has some; the hook is
  // withdrawn before the environment is freed.
  OdbcReleaseRequest();
  delete openConnections;
  openConnections = nullptr;
  if (environment) {
    TimeoutFlagSetHook(nullptr);
    gOdbc.SQLFreeHandle(SQL_HANDLE_ENV, environment);
    environment = SQL_NULL_HENV;
  }
}

OdbcRunningStatement::OdbcRunningStatement(SQLHSTMT statement) {
  std::lock_guard<std::mutex> lock(runningLock);
  // Statements nest: a row callback may run another one. With A waiting and B started in its
  // callback, running goes from A to B and back to A when B ends, so a cancel hits the innermost.
  previous_ = running;
  running = statement;
}

OdbcRunningStatement::~OdbcRunningStatement() {
  std::lock_guard<std::mutex> lock(runningLock);
  running = previous_;
}

bool OdbcStopRequested(JSContext* cx) {
  if (!TimeoutFlagIsSet()) return false;
  // Runs the engine's interrupt handling, then clears what it raised. When the caller returns
  // false with no exception pending, the engine takes it as an end that script cannot catch.
  JS_CheckForInterrupt(cx);
  JS_ClearPendingException(cx);
  return true;
}

std::u16string OdbcFirstDiagnostic(SQLSMALLINT type, SQLHANDLE handle, std::u16string* state) {
  char16_t sqlState[6] = {0};
  char16_t message[1024] = {0};
  SQLINTEGER native = 0;
  SQLSMALLINT length = 0;
  // Reads the first record only. The state buffer holds five characters and a zero, and a longer
  // message is cut to 1023 characters. An empty result means there was no record, and state is
  // then left untouched.
  SQLRETURN r = gOdbc.SQLGetDiagRecW(type, handle, 1, OdbcText(sqlState), &native, OdbcText(message), 1024, &length);
  if (!OdbcOk(r)) return std::u16string();
  if (state) state->assign(sqlState);
  return std::u16string(message, std::min<size_t>(std::char_traits<char16_t>::length(message), 1023));
}

bool OdbcReportDiagnostics(JSContext* cx, SQLHSTMT statement) {
  // Tested first, since a statement cancelled by the watchdog also ends with a diagnostic, and the
  // stop must win over a catchable SQL error.
  if (OdbcStopRequested(cx)) return false;
  std::u16string all;
  for (SQLSMALLINT i = 1;; i++) {
    char16_t sqlState[6] = {0};
    char16_t message[1024] = {0};
    SQLINTEGER native = 0;
    SQLSMALLINT length = 0;
    SQLRETURN r = gOdbc.SQLGetDiagRecW(SQL_HANDLE_STMT, statement, i, OdbcText(sqlState), &native, OdbcText(message),
                                       1024, &length);
    // Records are numbered from 1, and the first number without a record ends the loop.
    if (!OdbcOk(r)) break;
    // The records raise one after another; the script sees the last one
    // raised, so they are joined into one text.
    if (!all.empty()) all += u"; ";
    all += message;
  }
  if (all.empty()) return JsFail(cx, ErrorFailure, u"Error executing sql statement");
  return JsFail(cx, ErrorFailure, u"Error executing SQL: {0}", "S", all.c_str());
}

bool OdbcConnect(JSContext* cx, bool withArgument, const char16_t* text, size_t length,
                 JS::MutableHandleObject connection) {
  // The text after "odbc:".
  if (!withArgument || !text || length <= 5)
    return JsFail(cx, ErrorInvalidArgument, u"Error connection string argument not valid");
  // For "odbc:DSN=x" the length is 10, so the 5 characters "DSN=x" are kept. A text of 5
  // characters or fewer has nothing after the prefix and was refused above.
  std::u16string target(text + 5, length - 5);
  JS::RootedObject obj(cx, DbConnectionNew(cx));
  if (!obj) {
    JS_ClearPendingException(cx);
    return JsFail(cx, ErrorOutOfMemory, u"Error allocating DbConnection");
  }
  auto* context = new (std::nothrow) OdbcContext();
  if (!context) return JsFail(cx, ErrorOutOfMemory, u"Error allocating private Db context");
  // Deletes the context on each early return until the script object takes it over. The ODBC
  // handle is not left to it: the failing paths below free the connection themselves.
  std::unique_ptr<OdbcContext> owned(context);
  SQLHENV env = SQL_NULL_HENV;
  if (Failed(OdbcEnvironment(&env))) return HandleFailed(cx);
  if (!OdbcOk(gOdbc.SQLAllocHandle(SQL_HANDLE_DBC, env, &context->connection))) {
    context->connection = SQL_NULL_HDBC;
    return HandleFailed(cx);
  }
  char16_t outText[1024];
  SQLSMALLINT outLength = 0;
  // The length parameter is a 16-bit integer, hence the limit of 32767. SQL_DRIVER_NOPROMPT makes
  // an incomplete string fail instead of opening a dialog that nobody in a worker could answer.
  SQLRETURN r = gOdbc.SQLDriverConnectW(context->connection, nullptr, OdbcText(target.data()),
                                        static_cast<SQLSMALLINT>(std::min<size_t>(target.size(), 32767)),
                                        OdbcText(outText), 1024, &outLength, SQL_DRIVER_NOPROMPT);
  if (!OdbcOk(r)) {
    // Taken before the handle is freed, as the diagnostic records go with it.
    std::u16string message = OdbcFirstDiagnostic(SQL_HANDLE_DBC, context->connection);
    gOdbc.SQLFreeHandle(SQL_HANDLE_DBC, context->connection);
    context->connection = SQL_NULL_HDBC;
    // The connection string can hold a password and this message reaches the script, so the masked
    // form is shown.
    std::u16string shown = OdbcMaskConnectionString(target.data(), target.size());
    return JsFail(cx, ErrorFailure, u"Error connecting to ODBC data source \"{0}\" ({1})", "S;S", shown.c_str(),
                  message.c_str());
  }
  if (!openConnections) openConnections = new (std::nothrow) std::vector<OdbcContext*>();
  if (!openConnections) {
    // The connection is open by now, so it needs a real disconnect and not just a freed handle.
    Disconnect(context);
    return JsFail(cx, ErrorOutOfMemory, u"Error allocating private Db context");
  }
  openConnections->push_back(context);
  // Must be set together with the push: ListRemove ignores a context without it, which would leave
  // a pointer to a deleted context in the list.
  context->inList = true;
  context->kind = DbDriverOdbc;
  context->getHandle = DbContextGetHandle;
  context->createCommand = OdbcCreateCommand;
  context->close = OdbcClose;
  context->destroy = OdbcDestroy;
  context->handle = context->connection;
  context->resolveMember = OdbcResolveMember;
  context->listMembers = OdbcListMembers;
  // From here the script object owns the context, so this comes after the last step that can fail.
  JsSetPrivate(obj, owned.release());
  // New connections start in read-write mode. The result is not checked, so a driver without this
  // attribute can still be used.
  SetAccessMode(context, false);
  connection.set(obj);
  return true;
}
