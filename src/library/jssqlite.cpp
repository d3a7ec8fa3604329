// The SQLite DbConnection object and its commands: the per-object members
// (statement methods, transactions, counts, read-only mode, busy time-out,
// the table catalogue) and the DbCommand operations over statements that are
// compiled once and run again with each call's Parameters.
#include "library/jssqlite.h"

#include <jsfriendapi.h>
#include <js/Array.h>
#include <js/Conversions.h>
#include <js/Object.h>
#include <js/PropertySpec.h>
#include <js/String.h>

#include <string>

#include "base/log.h"
#include "host/processrequest.h"

namespace {

// ---- connection methods ---------------------------------------------------

SqliteContext* ThisConnection(JSContext* cx, const JS::CallArgs& args) {
  auto* context = JsThisPrivateAs<DbContext>(cx, args, &DbConnectionClass);
  // Connections of all drivers share DbConnectionClass, so the class check alone does not prove
  // that the cast below is valid.
  if (context && context->kind != DbDriverSqlite) {
    JsFail(cx, ErrorInvalidArgument, u"Error method called on an object that is not a {0}", "s", "DbConnection");
    return nullptr;
  }
  return static_cast<SqliteContext*>(context);
}

// The checks every statement method makes, in the order scripts see them.
SqliteContext* StatementArguments(JSContext* cx, const JS::CallArgs& args, bool callback, std::u16string* sql) {
  auto* context = ThisConnection(cx, args);
  // The object is checked before the arguments, and sql is filled only by the second check. Null
  // tells the caller to return false.
  if (!context || !DbStatementArguments(cx, args, context, callback, ErrorUnexpected, sql)) return nullptr;
  return context;
}

// The statements of a connection method: compiled one after another from
// the text, each taking its values from the front of the rest.
class TextSource : public SqliteStatementSource {
 public:
  // Values run from argument 1 up to, but not including, valuesEnd. The arguments are held by
  // reference, so the source must not outlive the native call.
  TextSource(SqliteContext* context, std::u16string sql, const JS::CallArgs& args, unsigned valuesEnd,
             ResultCode finalizeCode)
      : context_(context), sql_(std::move(sql)), args_(args), end_(valuesEnd), finalizeCode_(finalizeCode) {}

  // Hands out the next statement with its values bound. True with a null statement means that the
  // text is used up; false means failure, with nothing left for the caller to release.
  bool Next(JSContext* cx, sqlite3_stmt** statement) override {
    const char16_t* start = sql_.data() + position_;
    size_t units = sql_.size() - position_;
    kept_ = false;
    keep_ = false;
    // The same text compiled by an earlier call on this handle.
    if (SqliteKeptStatement* k = SqliteKeptFind(context_->link, start, units)) {
      *statement = k->statement;
      // The key is all the text still to come, and used is the part this statement took. For
      // "SELECT 1; SELECT 2" the first key has 18 units and used is 9, so the next search starts
      // at " SELECT 2".
      position_ += k->used;
      kept_ = true;
    } else {
      const char16_t* tail = nullptr;
      // Set afresh before each compile, because the test for keeping below must see what this
      // compile left in it and not an earlier one.
      context_->readsOnly = true;
      if (!SqlitePrepare(cx, context_, start, units, false, statement, &tail)) return false;
      position_ = static_cast<size_t>(tail - sql_.data());
      // Only white space or comments were left, which SQLite compiles to no statement.
      if (!*statement) return true;
      // Statements that only read are kept; what they read may change,
      // never what they do.
      keep_ = context_->link && context_->readsOnly && units <= kKeptTextLimit && sqlite3_stmt_readonly(*statement) &&
              sqlite3_column_count(*statement) > 0;
      // Remembers where this statement's text began, since position_ has already moved to its end.
      // Done takes the difference as the number of units used.
      keepText_ = start - sql_.data();
      keepUnits_ = units;
    }
    int count = sqlite3_bind_parameter_count(*statement);
    // next_ carries on from statement to statement. With an INSERT of two parameters followed by a
    // SELECT of one, values 1 and 2 go to the INSERT and value 3 to the SELECT. Parameters beyond
    // the last value are not bound here; in a newly compiled statement they are NULL.
    for (int k = 0; k < count && next_ < end_; k++, next_++) {
      if (!SqliteBindParameter(cx, *statement, k + 1, nullptr, args_[next_])) {
        // The statement is disposed of here and the pointer cleared, so that the caller cannot
        // release it a second time.
        Abandon(*statement);
        *statement = nullptr;
        return false;
      }
    }
    return true;
  }

  // A statement ends in one of three ways: it goes back to the handle's kept ones, joins them for
  // the first time, or is finalized. The last argument matters only to commands, which own their
  // statements.
  bool Done(JSContext* cx, sqlite3_stmt* statement, bool) override {
    bool ok;
    if (kept_) {
      ok = SqliteKeptReturn(context_->link, statement);
    } else if (keep_ && context_->link) {
      // The link is tested again because CloseHandle sets it to null, and a statement can only be
      // kept by a live handle.
      ok = SqliteKeptAdd(context_->link, sql_.data() + keepText_, keepUnits_,
                         position_ - keepText_, statement);
    } else {
      // sqlite3_finalize also returns the error of the statement's last run, so a failed step can
      // surface here.
      ok = sqlite3_finalize(statement) == SQLITE_OK;
    }
    kept_ = keep_ = false;
    if (!ok) return JsFail(cx, finalizeCode_, u"Error finalizing statement");
    return true;
  }

  void Abandon(sqlite3_stmt* statement) override {
    // A kept statement has to leave the handle's collection too, or a later call with the same
    // text would be given a statement that was abandoned midway.
    if (kept_ && context_->link) SqliteKeptDrop(context_->link, statement);
    else sqlite3_finalize(statement);
    kept_ = keep_ = false;
  }

 private:
  SqliteContext* context_;
  std::u16string sql_;
  size_t position_ = 0;
  const JS::CallArgs& args_;
  // Argument 0 is the SQL text itself.
  unsigned next_ = 1;
  unsigned end_;
  ResultCode finalizeCode_;
  // Counted in UTF-16 units over all the remaining text, not just the one statement; longer texts
  // are compiled on each call.
  static constexpr size_t kKeptTextLimit = 4096;
  bool kept_ = false;  // the statement is one the handle keeps
  bool keep_ = false;  // the statement joins the kept ones once done
  size_t keepText_ = 0;
  size_t keepUnits_ = 0;
};

enum class Method { Execute, Scalar, Stream, Callback };

// The common body of the four statement methods: check the arguments, wrap the text in a
// TextSource, and let the matching runner pull statements from it.
bool RunConnectionMethod(JSContext* cx, unsigned argc, JS::Value* vp, Method method) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  std::u16string sql;
  SqliteContext* context = StatementArguments(cx, args, method == Method::Callback, &sql);
  if (!context) return false;
  JS::RootedObject self(cx, &args.thisv().toObject());
  // The callback function is the last argument and must not be bound as a value:
  // ExecuteCallback(sql, 7, fn) has three arguments, so end is 2 and only the 7 is bound.
  unsigned end = method == Method::Callback ? args.length() - 1 : args.length();
  ResultCode finalizeCode = (method == Method::Scalar || method == Method::Stream) ? ErrorFailure : ErrorUnexpected;
  DbCallScope scope(context, nullptr);
  TextSource source(context, std::move(sql), args, end, finalizeCode);
  switch (method) {
    case Method::Execute:
      return SqliteRunExecute(cx, context, &source, self, self, args.rval());
    case Method::Scalar:
      return SqliteRunScalar(cx, context, &source, args.rval());
    case Method::Stream:
      return SqliteRunStream(cx, context, &source, self, nullptr, args.rval());
    case Method::Callback: {
      JS::RootedValue function(cx, args[args.length() - 1]);
      if (!SqliteRunCallback(cx, context, &source, self, self, function, true)) return false;
      args.rval().setUndefined();
      return true;
    }
  }
  return false;
}

// A native function has a fixed signature with no room for a method kind, so each script method
// needs its own thin entry point.
bool SqliteExecute(JSContext* cx, unsigned argc, JS::Value* vp) {
  return RunConnectionMethod(cx, argc, vp, Method::Execute);
}
bool SqliteExecuteScalar(JSContext* cx, unsigned argc, JS::Value* vp) {
  return RunConnectionMethod(cx, argc, vp, Method::Scalar);
}
bool SqliteExecuteStream(JSContext* cx, unsigned argc, JS::Value* vp) {
  return RunConnectionMethod(cx, argc, vp, Method::Stream);
}
bool SqliteExecuteCallback(JSContext* cx, unsigned argc, JS::Value* vp) {
  return RunConnectionMethod(cx, argc, vp, Method::Callback);
}

// For members that use the SQLite handle. ReadOnly and Timeout go through ThisConnection instead
// and so still answer after a close.
SqliteContext* OpenConnection(JSContext* cx, const JS::CallArgs& args) {
  SqliteContext* context = ThisConnection(cx, args);
  if (context && !DbContextIsOpen(context)) {
    JsFail(cx, ErrorUnexpected, u"Error database connection is closed");
    return nullptr;
  }
  return context;
}

bool RunTransactionStatement(JSContext* cx, unsigned argc, JS::Value* vp, const char* sql) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  SqliteContext* context = OpenConnection(cx, args);
  if (!context) return false;
  char* message = nullptr;
  int rc = sqlite3_exec(static_cast<sqlite3*>(context->handle), sql, nullptr, nullptr, &message);
  // The message is freed on success as well, where it is null and the call does nothing.
  // SqliteReportError is given only the context, so this copy is not needed.
  sqlite3_free(message);
  if (rc != SQLITE_OK) return SqliteReportError(cx, context);
  args.rval().setUndefined();
  return true;
}

bool SqliteBeginTrans(JSContext* cx, unsigned argc, JS::Value* vp) {
  // IMMEDIATE takes the write lock at once, so a conflict with another writer shows up here and
  // not at the first write in the middle of the transaction. SQLite does not nest transactions, so
  // a second BeginTrans fails.
  return RunTransactionStatement(cx, argc, vp, "BEGIN IMMEDIATE TRANSACTION");
}
bool SqliteCommitTrans(JSContext* cx, unsigned argc, JS::Value* vp) {
  // Without an open transaction SQLite refuses this, and the script gets the error.
  return RunTransactionStatement(cx, argc, vp, "COMMIT TRANSACTION");
}
bool SqliteRollbackTrans(JSContext* cx, unsigned argc, JS::Value* vp) {
  return RunTransactionStatement(cx, argc, vp, "ROLLBACK TRANSACTION");
}

bool SqliteGetRowsAffected(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  SqliteContext* context = OpenConnection(cx, args);
  if (!context) return false;
  // SQLite counts the rows of the latest INSERT, UPDATE or DELETE; a SELECT in between does not
  // change the number.
  args.rval().setInt32(sqlite3_changes(static_cast<sqlite3*>(context->handle)));
  return true;
}

bool SqliteGetIdentity(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  SqliteContext* context = OpenConnection(cx, args);
  if (!context) return false;
  sqlite3_int64 id = sqlite3_last_insert_rowid(static_cast<sqlite3*>(context->handle));
  // Row ids have 64 bits. One such as 3000000000 is above the int32 limit of 2147483647 and
  // becomes a double, which is exact up to 2^53.
  if (id >= INT32_MIN && id <= INT32_MAX) args.rval().setInt32(static_cast<int32_t>(id));
  else args.rval().setDouble(static_cast<double>(id));
  return true;
}

bool SqliteGetReadOnly(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  SqliteContext* context = ThisConnection(cx, args);
  if (!context) return false;
  args.rval().setBoolean(context->flags & SqliteReadOnly);
  return true;
}

bool SqliteSetReadOnly(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  SqliteContext* context = ThisConnection(cx, args);
  if (!context) return false;
  // Ordinary script truthiness applies, so the string "false" turns read-only mode on.
  if (JS::ToBoolean(args.get(0))) context->flags |= SqliteReadOnly;
  else context->flags &= ~SqliteReadOnly;
  args.rval().setUndefined();
  return true;
}

bool SqliteGetTimeout(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  if (!ThisConnection(cx, args)) return false;
  args.rval().set(JS::GetReservedSlot(&args.thisv().toObject(), DbConnectionTimeoutSlot));
  return true;
}

bool SqliteSetTimeout(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  SqliteContext* context = ThisConnection(cx, args);
  if (!context) return false;
  int32_t value = 0;
  if (!JS::ToInt32(cx, args.get(0), &value)) {
    // A failure without a pending exception means that the script is being terminated. It is
    // passed on as it is, because raising a catchable error would let the script carry on.
    if (!JS_IsExceptionPending(cx)) return false;
    JS_ClearPendingException(cx);
    return JsFail(cx, ErrorInvalidArgument, u"Error converting timeout to integer");
  }
  // On a closed connection only the property value changes.
  if (context->handle) context->busyTimeoutMs = value;
  // The script's own value is stored, not the converted one: after Timeout = "500" the property
  // reads "500" while the connection waits 500.
  JS::SetReservedSlot(&args.thisv().toObject(), DbConnectionTimeoutSlot, args.get(0));
  args.rval().setUndefined();
  return true;
}

// ---- the table catalogue --------------------------------------------------

// Runs one catalogue statement into a result set of the connection.
bool CatalogueResult(JSContext* cx, SqliteContext* context, JS::HandleObject connection, const std::u16string& sql,
                     JS::MutableHandleObject result) {
  JS::RootedObject rowsetProto(cx), rowProto(cx), previous(cx);
  // The prototypes are fetched before the compile, so a failure here has no statement to clean up.
  if (!DbGetPrototypeProperty(cx, connection, "RowsetPrototype", &rowsetProto) ||
      !DbGetPrototypeProperty(cx, connection, "RowPrototype", &rowProto))
    return false;
  sqlite3_stmt* statement = nullptr;
  const char16_t* tail = nullptr;
  // Raised for this one compile and lowered straight after, so the permission does not carry over
  // to SQL that comes from a script.
  context->allowTableInfo = true;
  bool ok = SqlitePrepare(cx, context, sql.data(), sql.size(), false, &statement, &tail);
  context->allowTableInfo = false;
  if (!ok || !statement) {
    if (!ok && !JS_IsExceptionPending(cx)) return false;
    JS_ClearPendingException(cx);
    if (statement) sqlite3_finalize(statement);
    return JsFail(cx, ErrorFailure, u"Error executing table information sql");
  }
  DbCallScope scope(context, nullptr);
  ok = SqliteBuildRowsets(cx, context, statement, rowsetProto, rowProto, connection, &previous, result);
  // Finalized whether or not the rows could be built; the result set does not need the statement
  // afterwards.
  sqlite3_finalize(statement);
  return ok;
}

// The getter behind a table's columns. Its function object carries the state: reserved slot 0
// holds the table name and slot 1 the result once it has been fetched.
bool SqliteGetTableColumns(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  JS::RootedObject callee(cx, &args.callee());
  const JS::Value& kept = js::GetFunctionNativeReserved(callee, 1);
  // A kept result is returned before the object or the connection is looked at, so it stays
  // readable after the connection closes.
  if (!kept.isUndefined()) {
    args.rval().set(kept);
    return true;
  }
  // this: the tables result set, whose parent is the connection.
  JSObject* set = args.thisv().isObject() ? &args.thisv().toObject() : nullptr;
  if (!set || JS::GetClass(set) != &DbRecordsetClass) return JsFail(cx, ErrorInvalidArgument, u"Error executing table information sql");
  JS::RootedValue parent(cx, JS::GetReservedSlot(set, DbParentSlot));
  JSObject* connectionObj = parent.isObject() ? &parent.toObject() : nullptr;
  auto* context = static_cast<SqliteContext*>(JsGetPrivate(connectionObj, &DbConnectionClass));
  if (!context || !DbContextIsOpen(context)) return JsFail(cx, ErrorUnexpected, u"Error database connection is closed");
  // Rooted before the calls below, which may run the collector and move the object.
  JS::RootedObject connection(cx, connectionObj);
  std::u16string name;
  JS::RootedValue nameValue(cx, js::GetFunctionNativeReserved(callee, 0));
  if (!nameValue.isString() || !JsStringToU16(cx, nameValue.toString(), &name))
    return JsFail(cx, ErrorFailure, u"Error creating table information sql");
  // The name is quoted as an identifier, so no name can end the argument.
  std::u16string sql = u"PRAGMA table_info(\"";
  for (char16_t c : name) {
    if (c == u'"') sql += u'"';
    sql += c;
  }
  sql += u"\")";
  JS::RootedObject result(cx);
  if (!CatalogueResult(cx, context, connection, sql, &result)) return false;
  JS::RootedValue value(cx, result ? JS::ObjectValue(*result) : JS::NullValue());
  // A missing result is kept as null, which differs from undefined, so the statement is not run
  // again for it either.
  js::SetFunctionNativeReserved(callee, 1, value);
  args.rval().set(value);
  return true;
}

// The list is read once per connection object and then kept, so tables created afterwards do not
// appear in it. A kept list is also returned after a close.
bool SqliteGetTables(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  SqliteContext* context = ThisConnection(cx, args);
  if (!context) return false;
  JS::RootedObject connection(cx, &args.thisv().toObject());
  JS::RootedValue kept(cx, JS::GetReservedSlot(connection, DbConnectionTablesSlot));
  if (kept.isObject()) {
    args.rval().set(kept);
    return true;
  }
  if (!DbContextIsOpen(context)) return JsFail(cx, ErrorUnexpected, u"Error database connection is closed");
  static const std::u16string sql =
      u"SELECT 'master' AS TABLE_CAT, NULL AS TABLE_SCHEM, Name AS TABLE_NAME, UPPER(Type) AS TABLE_TYPE FROM "
      u"SQLITE_MASTER WHERE Type IN ('table', 'view')";
  JS::RootedObject tables(cx);
  if (!CatalogueResult(cx, context, connection, sql, &tables)) return false;
  if (!DbDefineTableGetters(cx, tables, SqliteGetTableColumns)) return false;
  // Stored only once the column getters are in place, so a failure part of the way is not
  // remembered and the next access starts over.
  JS::SetReservedSlot(connection, DbConnectionTablesSlot, JS::ObjectValue(*tables));
  args.rval().setObject(*tables);
  return true;
}

// The per-object members. They are defined on a connection when a script
// first names one: a page that runs one statement makes one function, not
// twelve.
const JsLazyMethod kMethods[] = {
    {"Execute", SqliteExecute, 1},
    {"ExecuteScalar", SqliteExecuteScalar, 1},
    {"ExecuteStream", SqliteExecuteStream, 1},
    {"ExecuteCallback", SqliteExecuteCallback, 1},
    {"BeginTrans", SqliteBeginTrans, 0},
    {"CommitTrans", SqliteCommitTrans, 0},
    {"RollbackTrans", SqliteRollbackTrans, 0},
};

// A null setter marks a member that scripts can read but not assign.
const JsLazyAccessor kAccessors[] = {
    {"RowsAffected", SqliteGetRowsAffected, nullptr},
    {"Identity", SqliteGetIdentity, nullptr},
    {"ReadOnly", SqliteGetReadOnly, SqliteSetReadOnly},
    {"Tables", SqliteGetTables, nullptr},
    {"Timeout", SqliteGetTimeout, SqliteSetTimeout},
};

// The lengths are computed from the arrays, so a new entry in either table needs no other change
// here.
const JsLazyMembers kMembers = {kMethods, sizeof kMethods / sizeof kMethods[0], kAccessors,
                                 sizeof kAccessors / sizeof kAccessors[0]};

bool SqliteResolveMember(JSContext* cx, JS::HandleObject obj, JS::HandleId id, bool* resolved) {
  return JsResolveLazyMember(cx, obj, id, kMembers, resolved);
}

// Members not yet named by a script do not exist on the object, so enumeration has to be told
// about them. It uses the same table as SqliteResolveMember, which keeps the two in agreement.
bool SqliteListMembers(JSContext* cx, JS::HandleObject obj, JS::MutableHandleIdVector ids) {
  return JsListLazyMembers(cx, obj, ids, kMembers);
}

// ---- commands -------------------------------------------------------------

bool CommandPrepare(JSContext* cx, JS::HandleObject command, SqliteCommandContext* k) {
  auto* context = static_cast<SqliteContext*>(k->owner);
  // A filled list is used again without reading CommandText, so new text takes effect only after a
  // reset has emptied the list.
  if (!k->statements.empty()) {
    // Statements left standing by a closed stream start again.
    for (sqlite3_stmt* s : k->statements) sqlite3_reset(s);
    return true;
  }
  JS::RootedValue text(cx);
  if (!JS_GetProperty(cx, command, "CommandText", &text)) return false;
  if (text.isUndefined() || text.isNull()) return JsFail(cx, ErrorInvalidArgument, u"Error CommandText not set");
  std::u16string sql;
  if (!JsValueToU16(cx, text, &sql)) {
    if (!JS_IsExceptionPending(cx)) return false;
    JS_ClearPendingException(cx);
    return JsFail(cx, ErrorInvalidArgument, u"Error CommandText could not be converted to string");
  }
  if (sql.empty()) return JsFail(cx, ErrorInvalidArgument, u"Error CommandText is an empty string");
  size_t position = 0;
  // All statements are compiled before the first one runs, so a later one cannot refer to a table
  // that an earlier one creates. TextSource differs here: it compiles a statement only when asked
  // for it.
  for (;;) {
    sqlite3_stmt* statement = nullptr;
    const char16_t* tail = nullptr;
    if (!SqlitePrepare(cx, context, sql.data() + position, sql.size() - position, true, &statement, &tail)) {
      // The statements compiled so far are dropped, so the list is either complete or empty. A
      // partial list would pass for a prepared command on the next call.
      k->reset(k);
      return false;
    }
    if (!statement) return true;
    k->statements.push_back(statement);
    position = static_cast<size_t>(tail - sql.data());
  }
}

// Each statement is bound from the start of Parameters: two statements with one parameter each
// both receive element 0. This differs from connection methods, where the values are shared out in
// turn.
bool CommandBind(JSContext* cx, JS::HandleObject command, sqlite3_stmt* statement) {
  int count = sqlite3_bind_parameter_count(statement);
  if (count == 0) return true;
  JS::RootedValue parameters(cx);
  if (!JS_GetProperty(cx, command, "Parameters", &parameters)) {
    if (!JS_IsExceptionPending(cx)) return false;
    JS_ClearPendingException(cx);
    return JsFail(cx, ErrorFailure, u"Error retrieving parameters collection");
  }
  uint32_t length = 0;
  if (parameters.isObject()) {
    JS::RootedObject list(cx, &parameters.toObject());
    JS::RootedValue lengthValue(cx);
    if (!JS_GetProperty(cx, list, "length", &lengthValue) || !JS::ToUint32(cx, lengthValue, &length)) {
      if (!JS_IsExceptionPending(cx)) return false;
      JS_ClearPendingException(cx);
      return JsFail(cx, ErrorFailure, u"Error retrieving parameters collection");
    }
    JS::RootedValue element(cx), value(cx), type(cx);
    // Bounded by both counts: surplus elements are ignored, and parameters without an element are
    // not bound.
    for (uint32_t i = 0; i < length && i < static_cast<uint32_t>(count); i++) {
      if (!JS_GetElement(cx, list, i, &element)) {
        if (!JS_IsExceptionPending(cx)) return false;
        JS_ClearPendingException(cx);
        return JsFail(cx, ErrorFailure, u"Error retrieving parameter {0} from collection", "d", static_cast<int>(i));
      }
      // A skipped element still uses up its position, so the ones after it keep their parameter
      // numbers.
      if (!element.isObject()) continue;
      JS::RootedObject item(cx, &element.toObject());
      if (!JS_GetProperty(cx, item, "Value", &value) || !JS_GetProperty(cx, item, "Type", &type)) return false;
      // An object without a Value (a Date, an uploaded file) is the value.
      if (value.isUndefined()) value = element;
      std::u16string typeName;
      // Without a Type a null type name is passed, and the binding has only the value to go by.
      bool typed = !type.isUndefined() && !type.isNull();
      if (typed && !JsValueToU16(cx, type, &typeName)) return false;
      if (!SqliteBindParameter(cx, statement, static_cast<int>(i) + 1, typed ? &typeName : nullptr, value))
        return false;
    }
  }
  // Length 0 also covers a plain value and an object without a length, so Parameters = 5 binds 5
  // to the first parameter. The early return above ensures that there is at least one.
  if (length == 0) return SqliteBindParameter(cx, statement, 1, nullptr, parameters);
  return true;
}

class CommandSource : public SqliteStatementSource {
 public:
  // The source borrows the handle and the context; the statements stay in the context's list and
  // outlive the source.
  CommandSource(JS::HandleObject command, SqliteCommandContext* k) : command_(command), k_(k) {}

  bool Next(JSContext* cx, sqlite3_stmt** statement) override {
    *statement = nullptr;
    // Compiling waits for the first request, so a compile error is reported from inside the run
    // like any other failure.
    if (index_ == 0 && !CommandPrepare(cx, command_, k_)) return false;
    if (index_ >= k_->statements.size()) return true;
    sqlite3_stmt* s = k_->statements[index_++];
    if (!CommandBind(cx, command_, s)) {
      Abandon(s);
      return false;
    }
    *statement = s;
    return true;
  }

  bool Done(JSContext*, sqlite3_stmt* statement, bool keep) override {
    // With keep the statement stays in the middle of its run, as an open stream needs.
    // CommandPrepare resets it when the command is next executed.
    if (!keep) Abandon(statement);
    return true;
  }

  void Abandon(sqlite3_stmt* statement) override {
    // A reset alone leaves the bound values in place, so they are cleared separately. The
    // statement itself is not finalized, as the command will run it again.
    sqlite3_clear_bindings(statement);
    sqlite3_reset(statement);
  }

 private:
  JS::HandleObject command_;
  SqliteCommandContext* k_;
  size_t index_ = 0;
};

// The owner becomes null once the connection is destroyed, so the result is usable only while the
// connection exists.
SqliteContext* CommandOwner(DbCommandContext* k) { return static_cast<SqliteContext*>(k->owner); }

bool SqliteCommandExecute(JSContext* cx, JS::HandleObject command, DbCommandContext* k, const JS::CallArgs& args) {
  CommandSource source(command, static_cast<SqliteCommandContext*>(k));
  return SqliteRunExecute(cx, CommandOwner(k), &source, command, command, args.rval());
}

bool SqliteCommandExecuteScalar(JSContext* cx, JS::HandleObject command, DbCommandContext* k,
                                const JS::CallArgs& args) {
  CommandSource source(command, static_cast<SqliteCommandContext*>(k));
  return SqliteRunScalar(cx, CommandOwner(k), &source, args.rval());
}

bool SqliteCommandExecuteStream(JSContext* cx, JS::HandleObject command, DbCommandContext* k,
                                const JS::CallArgs& args) {
  CommandSource source(command, static_cast<SqliteCommandContext*>(k));
  // The command context goes along, where the connection's own ExecuteStream passes null, so the
  // stream can be tied to this command.
  return SqliteRunStream(cx, CommandOwner(k), &source, command, k, args.rval());
}

bool SqliteCommandExecuteCallback(JSContext* cx, JS::HandleObject command, DbCommandContext* k,
                                  const JS::CallArgs& args) {
  CommandSource source(command, static_cast<SqliteCommandContext*>(k));
  // The function is the only thing taken from the arguments here; the values come from Parameters.
  JS::RootedValue function(cx, args[args.length() - 1]);
  if (!SqliteRunCallback(cx, CommandOwner(k), &source, command, command, function, false)) return false;
  args.rval().setUndefined();
  return true;
}

// Emptying the list is what makes the next CommandPrepare compile again. Calling this twice is
// harmless, since the second call finds nothing.
void SqliteCommandReset(DbCommandContext* context) {
  auto* k = static_cast<SqliteCommandContext*>(context);
  for (sqlite3_stmt* s : k->statements) sqlite3_finalize(s);
  k->statements.clear();
}

void SqliteCommandDestroy(DbCommandContext* context) {
  SqliteCommandReset(context);
  DbCommandForgetStream(context);
  // The link is part of the object deleted next, so it must leave the owner's list first, or the
  // owner would later walk into freed memory.
  DbDependentUnlink(&context->link);
  delete static_cast<SqliteCommandContext*>(context);
}

// The connection closes or goes: the statements go first.
void SqliteCommandRelease(DbDependent* link, bool ownerGone) {
  auto* context = static_cast<DbCommandContext*>(link->data);
  // On a mere close the command keeps its owner pointer and its place in the list; only the
  // statements go, because they belong to the handle being closed.
  SqliteCommandReset(context);
  if (ownerGone) context->owner = nullptr;
}

ResultCode CommandGetStream(JSContext*, void*, Stream** stream) {
  *stream = nullptr;
  // Only this hook is unsupported; ExecuteStream has its own function and does not go through it.
  return ErrorNotImplemented;
}

ResultCode SqliteCreateCommand(JSContext*, DbContext* owner, DbCommandContext** made) {
  // The non-throwing form lets a lack of memory be returned as a result code.
  auto* k = new (std::nothrow) SqliteCommandContext();
  if (!k) return ErrorOutOfMemory;
  k->getStream = CommandGetStream;
  k->execute = SqliteCommandExecute;
  k->executeScalar = SqliteCommandExecuteScalar;
  k->executeStream = SqliteCommandExecuteStream;
  k->executeCallback = SqliteCommandExecuteCallback;
  k->reset = SqliteCommandReset;
  k->destroy = SqliteCommandDestroy;
  k->link.release = SqliteCommandRelease;
  k->link.data = k;
  // From here on the connection can reach the command, and will release its statements when it
  // closes.
  DbDependentLink(owner, &k->link);
  k->owner = owner;
  *made = k;
  return ResultOk;
}

// ---- close and destroy ----------------------------------------------------

void CloseHandle(SqliteContext* context) {
  // Lets SqliteDestroy follow SqliteClose: the second call finds no handle and does nothing.
  if (!context->handle) return;
  // SQLite refuses a plain close while statements exist, so the commands finalize theirs first.
  // The next pointer is read before each release, in case the release changes the link.
  for (DbDependent* d = context->dependents; d;) {
    DbDependent* next = d->next;
    d->release(d, false);
    d = next;
  }
  auto* db = static_cast<sqlite3*>(context->handle);
  // A transaction left open is undone before the handle goes, so no lock
  // outlives the request.
  if (!sqlite3_get_autocommit(db)) sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
  // A handle that only read is as a new one: the next open takes it.
  SqliteHandleLink* link = context->link;
  // Detached before the handle moves on, so this connection cannot add statements to a handle that
  // another one may be using.
  context->link = nullptr;
  // Autocommit is asked for again because the rollback itself may have failed, and a handle still
  // inside a transaction must not be handed to the next open.
  if (!context->changed && sqlite3_get_autocommit(db) && SqlitePoolKeepHandle(context->entry, db, link)) {
    context->handle = nullptr;
    SqlitePoolConnectionClosed(context->entry);
    context->entry = nullptr;
    return;
  }
  int rc = SqliteHandleClose(db, link);
  if (rc != SQLITE_OK) {
    LOG(LogWarning, ErrorUnexpected, u"SQLite connection still in use at close ({0}); it closes with its last statement",
        "d", rc);
    // This form succeeds even with statements outstanding: SQLite frees the handle once the last
    // of them is finalized.
    sqlite3_close_v2(db);
  }
  context->handle = nullptr;
  SqlitePoolConnectionClosed(context->entry);
  context->entry = nullptr;
}

// The context itself survives, because the script still holds the object and may ask for members
// or close it again.
void SqliteClose(DbContext* block) {
  auto* context = static_cast<SqliteContext*>(block);
  CloseHandle(context);
  SqliteRequestListRemove(context);
  SqlitePoolExpire();
}

void SqliteDestroy(DbContext* block) {
  auto* context = static_cast<SqliteContext*>(block);
  CloseHandle(context);
  SqliteRequestListRemove(context);
  // Commands may outlive the connection, so each is told that its owner is gone. Unlinking the
  // head is also what moves the loop on to the next one.
  while (DbDependent* d = context->dependents) {
    d->release(d, true);
    DbDependentUnlink(d);
  }
  delete context;
  SqlitePoolExpire();
}

}  // namespace

bool SqliteConnect(JSContext* cx, bool withArgument, const char16_t* text, size_t length,
                   JS::MutableHandleObject connection) {
  if (!JS::CurrentGlobalOrNull(cx)) return JsFail(cx, ErrorUnexpected, u"Error retrieving global object");
  if (!JavascriptCurrentPrivate(cx)) return JsFail(cx, ErrorUnexpected, u"Error retrieving approot");
  // An empty argument is an error, while no argument at all is allowed and reaches the pool as
  // null with length 0.
  if (withArgument && (!text || length == 0))
    return JsFail(cx, ErrorInvalidArgument, u"Error connection string argument not valid");
  JS::RootedObject obj(cx, DbConnectionNew(cx));
  if (!obj) {
    JS_ClearPendingException(cx);
    return JsFail(cx, ErrorOutOfMemory, u"Error allocating DbConnection");
  }
  sqlite3* db = nullptr;
  SqlitePoolEntry* entry = nullptr;
  SqliteHandleLink* link = nullptr;
  // From here until the context takes them over, the handle, its pool entry and its link belong to
  // this function, and a failure must give them back.
  if (!SqlitePoolOpen(cx, withArgument ? text : nullptr, withArgument ? length : 0, &db, &entry, &link)) return false;
  auto* context = new (std::nothrow) SqliteContext();
  if (!context) {
    // The same two steps as in CloseHandle, written out because there is no context yet to pass to
    // it.
    if (SqliteHandleClose(db, link) != SQLITE_OK) sqlite3_close_v2(db);
    SqlitePoolConnectionClosed(entry);
    return JsFail(cx, ErrorOutOfMemory, u"Error allocating private Db context");
  }
  context->kind = DbDriverSqlite;
  context->getHandle = DbContextGetHandle;
  context->createCommand = SqliteCreateCommand;
  context->close = SqliteClose;
  context->destroy = SqliteDestroy;
  context->handle = db;
  // The starting value, 350 seconds, until a script assigns Timeout.
  context->busyTimeoutMs = 350000;
  context->cx = cx;
  context->entry = entry;
  context->link = link;
  // The link belongs to the handle, so it has to be pointed at the connection that uses the handle
  // now.
  link->context = context;
  if (!SqliteRequestListAdd(context)) {
    // The object does not hold the context yet, so no finalizer would clean up: the handle and the
    // context are both released here.
    CloseHandle(context);
    delete context;
    return JsFail(cx, ErrorOutOfMemory, u"Error allocating private Db context");
  }
  context->resolveMember = SqliteResolveMember;
  context->listMembers = SqliteListMembers;
  // Attached after the last step that can fail, so the object's finalizer cannot meet a context
  // that was already deleted.
  JsSetPrivate(obj, context);
  context->flags &= ~SqliteReadOnly;
  connection.set(obj);
  return true;
}
