// The database layer: DbConnection, DbCommand, DbParameters, result sets
// and DbStream, the dispatch of a connection string to its driver, and the
// process-wide start, per-request release and shutdown the host calls.
//
// A connection's native state is a DbContext (the private block of the
// DbConnection object); a command's is a DbCommandContext made by the
// connection's driver. Everything that holds statements of a connection's
// handle (commands, and later readers such as the template provider) is a
// DbDependent linked on the connection: closing the connection first ends
// what its dependents hold, and freeing it clears their links, so objects
// may be finalised in any order.
#pragma once
#include <cstdint>
#include <string>

#include <jsapi.h>

#include "base/result.h"
#include "host/jsutil.h"

struct sqlite3;
struct DbContext;
struct DbCommandContext;

enum DbDriverKind : int32_t { DbDriverSqlite = 1, DbDriverOdbc = 2, DbDriverOleDb = 3 };

// ---- host functions -------------------------------------------------------

// Worker start-up: the pool rules (0 or negative switch a rule off).
ResultCode JavascriptDatabaseCreate(int32_t poolMaxCount, int32_t poolTimeoutSeconds);
// Defines DbConnection, DbCommand and DbParameters on a request global.
ResultCode JavascriptDatabaseRegister(JSContext* cx, JS::HandleObject global);
// The same one name at a time, for globals that define each name when a
// script first uses it.
ResultCode JavascriptDbConnectionRegister(JSContext* cx, JS::HandleObject global);
ResultCode JavascriptDbCommandRegister(JSContext* cx, JS::HandleObject global);
ResultCode JavascriptDbParametersRegister(JSContext* cx, JS::HandleObject global);
// End of every request: closes every connection the request opened.
ResultCode JavascriptDatabaseRelease();
// Worker shutdown: closes the pool.
ResultCode JavascriptDatabaseDestroy();

// ---- dependents -----------------------------------------------------------

struct DbDependent {
  DbDependent* prev;
  DbDependent* next;
  DbContext* owner;  // null once the owner is gone
  void* data;        // the dependent's own block
  // Ends what the dependent holds of the owner's handle (finalizes its
  // statements). ownerGone: the owner's block is being freed; the link is
  // cleared right after the call.
  void (*release)(DbDependent* self, bool ownerGone);
};

void DbDependentLink(DbContext* owner, DbDependent* dependent);
// Safe on a dependent that is not linked.
void DbDependentUnlink(DbDependent* dependent);

// ---- connection and command blocks ----------------------------------------

typedef void* (*DbGetHandleOp)(DbContext* context);
typedef ResultCode (*DbCreateCommandOp)(JSContext* cx, DbContext* context, DbCommandContext** command);
typedef void (*DbContextOp)(DbContext* context);

struct DbContext : JsPrivateBlock {
  void* reserved[2];
  int32_t kind;                     // DbDriverKind
  JS::Heap<JSObject*> evalContext;  // traced by the connection object
  DbGetHandleOp getHandle;
  DbCreateCommandOp createCommand;  // null: the driver has no commands
  DbContextOp close;                // releases the native connection; the block stays
  DbContextOp destroy;              // close where needed, then frees the block
  void* handle;                     // null once closed
  uint32_t rowsAffected;            // drivers that count rows themselves
  DbDependent* dependents;
  // A driver may define its members on the object when a script first
  // names them (null: the connect function defined them all).
  bool (*resolveMember)(JSContext* cx, JS::HandleObject obj, JS::HandleId id, bool* resolved);
  // Appends the names of the members not defined yet.
  bool (*listMembers)(JSContext* cx, JS::HandleObject obj, JS::MutableHandleIdVector ids);
  // Calls in progress on this connection: a Close that arrives meanwhile
  // (from a row callback or an SQL function) waits until the outermost
  // call returns.
  int32_t running;
  bool closePending;
};

// True while the connection can take work.
inline bool DbContextIsOpen(const DbContext* context) { return context->handle && !context->closePending; }

// The argument checks every statement method of a connection makes, in the
// order scripts see them: the SQL text (at least one argument, two with a
// callback, which must be the last and an object), then an open connection
// (closedCode for a closed one). False with the script error raised.
bool DbStatementArguments(JSContext* cx, const JS::CallArgs& args, const DbContext* context, bool callback,
                          ResultCode closedCode, std::u16string* sql);
void* DbContextGetHandle(DbContext* context);

// Operations of a command: (context, the DbCommand object, its block, the
// native's arguments); the result goes to args.rval().
typedef bool (*DbCommandOp)(JSContext* cx, JS::HandleObject command, DbCommandContext* context,
                            const JS::CallArgs& args);
struct DbStreamPrivate;

struct DbCommandContext : JsPrivateBlock {
  void* reserved[2];
  DbContext* owner;  // null only in the placeholder (or once the owner is gone)
  int32_t openStream;
  int32_t commandTimeout;
  DbCommandOp execute;
  DbCommandOp executeScalar;
  DbCommandOp executeStream;
  DbCommandOp executeCallback;
  void (*reset)(DbCommandContext* context);
  void (*destroy)(DbCommandContext* context);
  DbDependent link;          // on the owner's list
  DbStreamPrivate* stream;   // the open DbStream this command handed out
  int32_t running;           // calls in progress on this command
  bool resetPending;
  bool destroyPending;
};

// The private block of a DbStream: a stream provider over a copy of a value.
struct DbStreamPrivate : JsPrivateBlock {
  void* reserved[2];
  Stream* stream;             // null once closed
  DbCommandContext* command;  // the command whose open-stream mark it holds
};

// Keeps a connection (and a command) marked busy for one call; pending
// Close, Reset and Destroy run when the outermost call leaves.
class DbCallScope {
 public:
  DbCallScope(DbContext* connection, DbCommandContext* command);
  ~DbCallScope();
  DbCallScope(const DbCallScope&) = delete;
  DbCallScope& operator=(const DbCallScope&) = delete;

 private:
  DbContext* connection_;
  DbCommandContext* command_;
};

// ---- what other modules use of a connection -------------------------------

// The DbContext of a DbConnection object (seen through wrappers), or null.
DbContext* DbContextFromObject(JSObject* object);
// The SQLite handle of a SQLite connection; null when closed or not SQLite.
// The caller borrows it: link a DbDependent to be told before it closes.
sqlite3* DbContextSqliteHandle(DbContext* context);

// ---- shared by the drivers ------------------------------------------------

// Classes of the result shape.
extern const JSClass DbConnectionClass;
extern const JSClass DbCommandClass;
extern const JSClass DbRecordsetClass;
extern const JSClass DbStreamClass;

// Reserved slots.
constexpr uint32_t DbConnectionTablesSlot = 1;
constexpr uint32_t DbConnectionEvalSlot = 2;
constexpr uint32_t DbConnectionTimeoutSlot = 3;
constexpr uint32_t DbConnectionPrototypeSlot = 4;  // true on a class prototype
constexpr uint32_t DbConnectionSlotCount = 5;
constexpr uint32_t DbParentSlot = 1;  // DbRecordset and DbStream: the connection or command
constexpr uint32_t DbRecordsetRowsSlot = 2;     // rows not defined yet (see DbRecordsetSetPending)
constexpr uint32_t DbRecordsetColumnsSlot = 3;  // the same, while Columns is not made
constexpr uint32_t DbRecordsetSlotCount = 4;

// A new DbConnection object without a block (drivers fill it).
JSObject* DbConnectionNew(JSContext* cx);
// RowPrototype / RowsetPrototype of obj: an object, or null when unset.
bool DbGetPrototypeProperty(JSContext* cx, JS::HandleObject obj, const char* name, JS::MutableHandleObject proto);
// A new result set (prototype rowsetProto, else Object.prototype) with
// its toSource (when no rowsetProto) and toJSON (unless inherited).
JSObject* DbRecordsetNew(JSContext* cx, JS::HandleObject rowsetProto, JS::HandleObject parent);
// Leaves a new result set's rows and columns (a DbRowsBuilder's holder) to
// be defined when a script first looks at them, as the elements and Columns
// they would have been; toJSON reads the rows without defining them, and
// JSON.stringify writes the rows nobody looked at without making them.
void DbRecordsetSetPending(JS::HandleObject set, JS::HandleObject rows);
// A column object: Name, Type (omitted when null), valueOf and toString.
// The columns of one result set share one toString function (null: a new
// one, from DbColumnToStringFunction).
JSObject* DbColumnToStringFunction(JSContext* cx);
JSObject* DbColumnNew(JSContext* cx, JS::HandleString name, const char* type, JS::HandleObject toString);
// The same for many columns: the member keys and the shared toString are
// made once (DbColumnKeysInit) for all the columns of a result set.
struct DbColumnKeys {
  explicit DbColumnKeys(JSContext* cx) : name(cx), type(cx), valueOf(cx), toString(cx), function(cx) {}
  JS::RootedId name, type, valueOf, toString;
  JS::RootedObject function;
};
bool DbColumnKeysInit(JSContext* cx, DbColumnKeys* keys);
JSObject* DbColumnNewKeyed(JSContext* cx, const DbColumnKeys& keys, JS::HandleString name, JS::HandleString type);
// On a Tables result set: a read-only getter per row's TABLE_NAME, made of
// columns with the table name in its reserved slot 0. A table named like a
// member of the result set ("length", "0"), or listed twice, gets none.
bool DbDefineTableGetters(JSContext* cx, JS::HandleObject tables, JSNative columns);
// A DbStream object owning stream (closed on failure).
JSObject* DbStreamNew(JSContext* cx, Stream* stream, JS::HandleObject parent, DbCommandContext* command);

// Clears the open-stream mark of a command and the stream's link to it.
void DbCommandForgetStream(DbCommandContext* command);

// Date conversions (seconds since 1970-01-01 UTC).
// A Date whose local fields are the UTC fields of seconds.
ResultCode DbTimeToDateObject(JSContext* cx, int64_t seconds, JS::MutableHandleValue value);
// A Date at that UTC instant.
ResultCode DbTimeToUtcDate(JSContext* cx, int64_t seconds, JS::MutableHandleValue value);

// The connection string dispatch: each driver's connect function.
typedef bool (*DbConnectOp)(JSContext* cx, bool withArgument, const char16_t* text, size_t length,
                            JS::MutableHandleObject connection);
struct DbDriver {
  const char16_t* prefix;  // with its colon, lower case
  DbConnectOp connect;     // null: the driver is not built in
};
// The table the DbConnection constructor walks (jsdbdrivers.cpp): the first
// driver whose prefix the text starts with (any case, and longer than the
// prefix) gets the whole text.
extern const DbDriver DbDrivers[];
extern const size_t DbDriverCount;
