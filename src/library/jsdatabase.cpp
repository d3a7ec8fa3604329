// The driver-independent half of the database layer: the DbConnection,
// DbCommand, DbRecordset, DbStream and DbParameters classes, the result
// shape every driver builds, the dispatch of connection strings, and the
// dependents that tie commands to their connection.
#include "library/jsdatabase.h"

#include <jsfriendapi.h>
#include <js/Array.h>
#include <js/Conversions.h>
#include <js/Date.h>
#include <js/Object.h>
#include <js/PropertySpec.h>
#include <js/String.h>
#include <js/Wrapper.h>

#include <cstring>
#include <string>

#include "base/dates.h"
#include "base/log.h"
#include "base/streams/stream.h"
#include "base/strings.h"
#include "host/jsjsonfast.h"
#include "library/jsdbrows.h"
#include "library/jsodbc.h"
#include "library/jsoledb.h"
#include "library/jssqlite.h"

// ---- dependents -----------------------------------------------------------

void DbDependentLink(DbContext* owner, DbDependent* dependent) {
  // The new dependent becomes the head of the owner's doubly linked list, so linking takes
  // constant time. No existing link is looked for: a dependent that still sits in a list has to go
  // through DbDependentUnlink first, or its old neighbours keep pointing at it.
  dependent->owner = owner;
  dependent->prev = nullptr;
  dependent->next = owner->dependents;
  // The old head gets its back pointer before owner->dependents is overwritten; afterwards the old
  // head could only be reached through dependent->next.
  if (owner->dependents) owner->dependents->prev = dependent;
  owner->dependents = dependent;
}

// The owner pointer doubles as the "is linked" mark. It is cleared at the end, so a second unlink,
// or one for a dependent that was never linked, returns at once.
void DbDependentUnlink(DbDependent* dependent) {
  DbContext* owner = dependent->owner;
  if (!owner) return;
  // A dependent without a predecessor is the head of the list, so the owner's list pointer has to
  // move on in place of a neighbour's next.
  if (dependent->prev) dependent->prev->next = dependent->next;
  else owner->dependents = dependent->next;
  if (dependent->next) dependent->next->prev = dependent->prev;
  dependent->prev = dependent->next = nullptr;
  dependent->owner = nullptr;
}

// Gives the raw handle without looking at the driver kind or at whether the connection is open. A
// null context gives null.
void* DbContextGetHandle(DbContext* context) { return context ? context->handle : nullptr; }

// Null for a null context, another driver's connection or a closed one. The handle is an untyped
// pointer, so the kind test is what makes the cast valid and has to come before it.
sqlite3* DbContextSqliteHandle(DbContext* context) {
  if (!context || context->kind != DbDriverSqlite || !DbContextIsOpen(context)) return nullptr;
  return static_cast<sqlite3*>(context->handle);
}

// ---- call scopes ----------------------------------------------------------

DbCallScope::DbCallScope(DbContext* connection, DbCommandContext* command)
    : connection_(connection), command_(command) {
  // The counters nest. If a row callback runs a second statement on the same connection, running
  // goes from 1 to 2, and the inner scope brings it back to 1 without acting. Work that was put
  // off waits for the outermost scope to reach 0. Either pointer may be null.
  if (connection_) connection_->running++;
  if (command_) command_->running++;
}

// Carries out what script calls had to postpone while the operation ran: a destroy from
// CommandContextDrop, a reset from a new CommandText, and a close from DbConnection_Close.
DbCallScope::~DbCallScope() {
  // The command first: its statements belong to the connection's handle.
  if (command_ && --command_->running == 0) {
    // A pending destroy wins over a pending reset, since the context is gone after destroy and
    // there are no statements left to reset.
    if (command_->destroyPending) {
      command_->destroy(command_);
    } else if (command_->resetPending) {
      command_->resetPending = false;
      command_->reset(command_);
    }
  }
  // The connection has its own count, because several commands or direct calls can run on it at
  // once. The close waits until the last of them has returned, even if the command that asked for
  // it ended earlier.
  if (connection_ && --connection_->running == 0 && connection_->closePending) {
    connection_->closePending = false;
    connection_->close(connection_);
  }
}

namespace {

// ---- classes --------------------------------------------------------------

// The shared placeholder of every command without a connection.
DbCommandContext placeholder;

void ConnectionFinalize(JS::GCContext*, JSObject* obj);
void ConnectionTrace(JSTracer* trc, JSObject* obj);
void CommandFinalize(JS::GCContext*, JSObject* obj);
void StreamFinalize(JS::GCContext*, JSObject* obj);

bool ConnectionResolve(JSContext* cx, JS::HandleObject obj, JS::HandleId id, bool* resolved);
bool ConnectionEnumerate(JSContext* cx, JS::HandleObject obj, JS::MutableHandleIdVector ids, bool enumerableOnly);

// The entries follow the order of JSClassOps: addProperty, delProperty, enumerate, newEnumerate,
// resolve, mayResolve, finalize, call, construct, trace. The listing hook stands in newEnumerate,
// the form that fills an id vector and is told whether just the enumerable names are wanted.
const JSClassOps kConnectionOps = {nullptr, nullptr, nullptr, ConnectionEnumerate, ConnectionResolve,
                                   nullptr, ConnectionFinalize, nullptr, nullptr, ConnectionTrace};
const JSClassOps kCommandOps = {nullptr, nullptr, nullptr, nullptr, nullptr,
                                nullptr, CommandFinalize, nullptr, nullptr, nullptr};
const JSClassOps kStreamOps = {nullptr, nullptr, nullptr, nullptr, nullptr,
                               nullptr, StreamFinalize, nullptr, nullptr, nullptr};

bool RecordsetResolve(JSContext* cx, JS::HandleObject obj, JS::HandleId id, bool* resolved);
bool RecordsetEnumerate(JSContext* cx, JS::HandleObject obj, JS::MutableHandleIdVector ids, bool enumerableOnly);
// There is no finalizer and no trace hook here: a record set keeps its state in reserved slots,
// which the collector traces by itself.
const JSClassOps kRecordsetOps = {nullptr, nullptr, nullptr, RecordsetEnumerate, RecordsetResolve,
                                  nullptr, nullptr,  nullptr, nullptr,            nullptr};

// Command slots: 0 block, 1 CommandText, 2 Connection, 3 CommandTimeout.
constexpr uint32_t kCommandTextSlot = 1;
constexpr uint32_t kCommandConnectionSlot = 2;
constexpr uint32_t kCommandTimeoutSlot = 3;

const JSClass kParametersClass = {"DbParameters", 0, nullptr};

}  // namespace

// Foreground finalization keeps ConnectionFinalize on the thread that runs the scripts. It closes
// driver handles and works on counters and lists that have no lock, so a background sweep could
// race with running code. The command and stream classes carry the flag for the same reason.
const JSClass DbConnectionClass = {"DbConnection",
                                   JSCLASS_HAS_RESERVED_SLOTS(DbConnectionSlotCount) | JSCLASS_FOREGROUND_FINALIZE,
                                   &kConnectionOps};
const JSClass DbCommandClass = {"DbCommand", JSCLASS_HAS_RESERVED_SLOTS(4) | JSCLASS_FOREGROUND_FINALIZE,
                                &kCommandOps};
const JSClass DbRecordsetClass = {"DbRecordset", JSCLASS_HAS_RESERVED_SLOTS(DbRecordsetSlotCount), &kRecordsetOps};
const JSClass DbStreamClass = {"DbStream", JSCLASS_HAS_RESERVED_SLOTS(2) | JSCLASS_FOREGROUND_FINALIZE,
                               &kStreamOps};

namespace {

// The prototype has no block and is skipped. For the rest the private slot is emptied first, so
// the object no longer leads to a dying context. A pending close is dropped because the close
// happens right here, and destroy comes last because it ends the block that close still works on.
void ConnectionFinalize(JS::GCContext*, JSObject* obj) {
  auto* context = static_cast<DbContext*>(JsGetPrivate(obj, &DbConnectionClass));
  if (!context) return;
  JsSetPrivate(obj, nullptr);
  context->closePending = false;
  context->close(context);
  context->destroy(context);
}

// The prototype of a global's DbConnection class carries this mark: its
// members are defined when a script first names one, so a page that opens
// a connection does not make all the defaults.
bool IsConnectionPrototype(JSObject* obj) {
  return JS::GetClass(obj) == &DbConnectionClass && JS::GetReservedSlot(obj, DbConnectionPrototypeSlot).isTrue();
}

bool PrototypeResolve(JSContext* cx, JS::HandleObject obj, JS::HandleId id, bool* resolved);
bool PrototypeEnumerate(JSContext* cx, JS::HandleObject obj, JS::MutableHandleIdVector ids);

// Three cases: an object with a block asks its driver's resolveMember hook, if it has one; the
// marked prototype defines one of the shared defaults; another object without a block resolves
// nothing. Returning true with *resolved false means "not here", and the engine goes on to the
// prototype chain.
bool ConnectionResolve(JSContext* cx, JS::HandleObject obj, JS::HandleId id, bool* resolved) {
  *resolved = false;
  auto* context = static_cast<DbContext*>(JsGetPrivate(obj, &DbConnectionClass));
  if (!context) return IsConnectionPrototype(obj) ? PrototypeResolve(cx, obj, id, resolved) : true;
  if (!context->resolveMember) return true;
  return context->resolveMember(cx, obj, id, resolved);
}

bool ConnectionEnumerate(JSContext* cx, JS::HandleObject obj, JS::MutableHandleIdVector ids, bool enumerableOnly) {
  // The driver's members are not enumerable: only full listings show them.
  if (enumerableOnly) return true;
  // The same three cases as in ConnectionResolve, so that a full listing and a lookup by name
  // agree on which members exist.
  auto* context = static_cast<DbContext*>(JsGetPrivate(obj, &DbConnectionClass));
  if (!context) return IsConnectionPrototype(obj) ? PrototypeEnumerate(cx, obj, ids) : true;
  if (!context->listMembers) return true;
  return context->listMembers(cx, obj, ids);
}

// evalContext is a pointer in C++ memory that the collector cannot find by itself. Tracing it
// keeps the object alive and lets the collector update the pointer when it moves the object.
void ConnectionTrace(JSTracer* trc, JSObject* obj) {
  auto* context = static_cast<DbContext*>(JsGetPrivate(obj, &DbConnectionClass));
  if (context) JS::TraceEdge(trc, &context->evalContext, "DbContext.evalContext");
}

// Ends a command's own context now, or once its running call returns.
void CommandContextDrop(DbCommandContext* context) {
  // The placeholder is a static object shared by the commands without a connection, so it must
  // never reach destroy. Null comes from objects that were given no block, such as the class
  // prototype.
  if (!context || context == &placeholder) return;
  if (context->running > 0) {
    // A callback of this command is still on the stack and its statements are in use. The flag
    // hands the destroy over to the DbCallScope of that call, which carries it out when running
    // falls to 0.
    context->destroyPending = true;
    return;
  }
  context->destroy(context);
}

// The context may still be in a running call when the object dies, so it is dropped through
// CommandContextDrop and not destroyed directly.
void CommandFinalize(JS::GCContext*, JSObject* obj) {
  auto* context = static_cast<DbCommandContext*>(JsGetPrivate(obj, &DbCommandClass));
  JsSetPrivate(obj, nullptr);
  CommandContextDrop(context);
}

// Ends the stream and frees the command for its next statement. The two halves are tested and
// cleared separately, so a Close from a script followed by the finalizer does the work once. The
// block itself stays allocated; deleting it is up to the caller.
void DbStreamCloseBlock(DbStreamPrivate* block) {
  if (block->stream) {
    ::StreamClose(block->stream, 0);
    block->stream = nullptr;
  }
  if (block->command) {
    // RunCommand refuses a command while openStream is set, so this is what makes the command
    // usable again.
    block->command->openStream = 0;
    block->command->stream = nullptr;
    block->command = nullptr;
  }
}

// Covers streams a script never closed: collection closes the stream and releases the command
// before the block is deleted.
void StreamFinalize(JS::GCContext*, JSObject* obj) {
  auto* block = static_cast<DbStreamPrivate*>(JsGetPrivate(obj, &DbStreamClass));
  if (!block) return;
  JsSetPrivate(obj, nullptr);
  DbStreamCloseBlock(block);
  delete block;
}

// After Close the block has no stream, and the answer is ResultFalse with *stream null. Otherwise
// the pointer is lent: the block keeps it and still closes it in DbStreamCloseBlock.
ResultCode StreamGetStream(JSContext*, void* opaque, Stream** stream) {
  auto* block = static_cast<DbStreamPrivate*>(opaque);
  *stream = block->stream;
  return block->stream ? ResultOk : ResultFalse;
}

bool DbRowset_ToJSON(JSContext* cx, unsigned argc, JS::Value* vp);

// The JSON writer's view of a set whose rows are still pending.
bool RecordsetJsonTable(JSObject* set, JsonFastTable* table) {
  const JS::Value& pending = JS::GetReservedSlot(set, DbRecordsetRowsSlot);
  // False means there is no row holder to describe, as in a set whose rows were defined directly
  // as elements.
  if (!pending.isObject()) return false;
  DbRowsTable(&pending.toObject(), table);
  return true;
}

// The function-local static makes the registration run once, on the first call from whichever
// entry point comes first. A failure is remembered too, and later calls return it without trying
// again. The comma expression turns the table registration into a true operand of the chain.
bool RegisterClasses() {
  static const bool done = JsHostClassRegister(&DbConnectionClass) && JsHostClassRegister(&DbCommandClass) &&
                           JsHostClassRegister(&DbRecordsetClass) && JsHostClassRegister(&DbStreamClass) &&
                           (JsonFastRegisterTable(&DbRecordsetClass, DbRowset_ToJSON, RecordsetJsonTable), true);
  return done;
}

// ---- DbStream members -----------------------------------------------------

bool DbStream_Close(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  auto* block = JsThisPrivateAs<DbStreamPrivate>(cx, args, &DbStreamClass);
  if (!block) return false;
  DbStreamCloseBlock(block);
  args.rval().setUndefined();
  return true;
}

// Shared body of the Position and Size getters; size picks which of the two is asked for. A stream
// that was closed answers -1 and raises no error, so a script can read the property at any time.
bool StreamNumber(JSContext* cx, unsigned argc, JS::Value* vp, bool size) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  auto* block = JsThisPrivateAs<DbStreamPrivate>(cx, args, &DbStreamClass);
  if (!block) return false;
  if (!block->stream) {
    args.rval().setInt32(-1);
    return true;
  }
  uint64_t value = 0;
  ResultCode rc = size ? StreamGetSize(block->stream, &value) : StreamGetPosition(block->stream, &value);
  if (Failed(rc)) return JsFail(cx, rc, u"Error retrieving position from sqlite stream");
  args.rval().setInt32(static_cast<int32_t>(value));
  return true;
}

bool DbStream_GetPosition(JSContext* cx, unsigned argc, JS::Value* vp) { return StreamNumber(cx, argc, vp, false); }
bool DbStream_GetSize(JSContext* cx, unsigned argc, JS::Value* vp) { return StreamNumber(cx, argc, vp, true); }

const JSFunctionSpec kStreamMethods[] = {JS_FN("Close", DbStream_Close, 0, JsPropReadOnlyPermanent), JS_FS_END};
const JSPropertySpec kStreamProperties[] = {
    JS_PSG("Position", DbStream_GetPosition, JSPROP_PERMANENT),
    JS_PSG("Size", DbStream_GetSize, JSPROP_PERMANENT),
    JS_PS_END,
};

// ---- result sets ----------------------------------------------------------

bool DbColumnToString(JSContext* cx, unsigned argc, JS::Value* vp) {
  // Serves as both toString and valueOf of a column object, so a column behaves like its name in
  // expressions: for a column named id, both column + "" and column == "id" use the string "id".
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  JS::RootedObject self(cx, JS::ToObject(cx, args.thisv()));
  if (!self) return false;
  return JS_GetProperty(cx, self, "Name", args.rval());
}

// The result set a result-set function was called on; its length is its
// own row count, never a length a foreign object claims.
JSObject* ThisRecordset(JSContext* cx, const JS::CallArgs& args) {
  // The static unwrap lets a set from another compartment through if the caller may access it, and
  // gives null otherwise. The class test then holds for the real object and not for its wrapper.
  JSObject* obj = args.thisv().isObject() ? js::CheckedUnwrapStatic(&args.thisv().toObject()) : nullptr;
  if (!obj || JS::GetClass(obj) != &DbRecordsetClass) {
    JsFail(cx, ErrorInvalidArgument, u"Error method called on an object that is not a {0}", "s", "DbRecordset");
    return nullptr;
  }
  return obj;
}

bool DbRowset_ToJSON(JSContext* cx, unsigned argc, JS::Value* vp) {
  // The rows as a true array, so JSON writes an array.
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  JS::RootedObject self(cx, ThisRecordset(cx, args));
  if (!self) return false;
  uint32_t length = 0;
  JS::RootedValue v(cx);
  // A length that is not a positive int32 counts as zero rows, and the result is then an empty
  // array.
  if (!JS_GetProperty(cx, self, "length", &v)) return false;
  if (v.isInt32() && v.toInt32() > 0) length = static_cast<uint32_t>(v.toInt32());
  // Rows still pending are the same values the elements would hold (they
  // are read-only and permanent), read without defining the elements.
  JS::RootedValue pending(cx, JS::GetReservedSlot(self, DbRecordsetRowsSlot));
  JS::RootedObject holder(cx, pending.isObject() ? &pending.toObject() : nullptr);
  // The rows are gathered first, so the array is made whole in one step.
  JS::RootedValueVector rows(cx);
  // Reserving the full length up front is what permits infallibleAppend in the loop, which must
  // not be called beyond the reserved space.
  if (!rows.reserve(length)) {
    JS_ReportOutOfMemory(cx);
    return false;
  }
  for (uint32_t i = 0; i < length; i++) {
    // With a holder the row comes straight from the pending data, which leaves the set without new
    // elements; without one the elements already defined on the set are read.
    if (holder ? !DbRowsGet(cx, holder, i, &v) : !JS_GetElement(cx, self, i, &v)) return false;
    rows.infallibleAppend(v);
  }
  JSObject* array = JS::NewArrayObject(cx, rows);
  if (!array) return false;
  args.rval().setObject(*array);
  return true;
}

// ---- result sets filled on first use ---------------------------------------

// The Columns array of a set from its pending names and types.
bool MakeColumns(JSContext* cx, JS::HandleObject holder, JS::MutableHandleObject columns) {
  // Builds one column object for each pending column, with index i of the array matching column i
  // of the holder. Engine exceptions are cleared before JsFail, so that the script sees the
  // message of this layer and not the engine's.
  uint32_t count = DbRowsColumnCount(holder);
  columns.set(JS::NewArrayObject(cx, 0));
  if (!columns) {
    JS_ClearPendingException(cx);
    return JsFail(cx, ErrorOutOfMemory, u"Error out of memory constructing columns object");
  }
  DbColumnKeys keys(cx);
  // The property keys and the shared toString function are made once for the whole array and
  // reused for each column. A set without columns skips them and gets an empty array.
  if (count > 0 && !DbColumnKeysInit(cx, &keys)) {
    JS_ClearPendingException(cx);
    return JsFail(cx, ErrorOutOfMemory, u"Error out of memory constructing columns object");
  }
  JS::RootedString name(cx), type(cx);
  JS::RootedObject column(cx);
  for (uint32_t i = 0; i < count; i++) {
    name = DbRowsColumnName(holder, i);
    type = DbRowsColumnType(holder, i);
    column = DbColumnNewKeyed(cx, keys, name, type);
    if (!column) {
      JS_ClearPendingException(cx);
      return JsFail(cx, ErrorUnexpected, u"Error constructing columns object");
    }
    if (!JS_DefineElement(cx, columns, i, column, JsPropEnumReadOnlyPermanent)) {
      JS_ClearPendingException(cx);
      return JsFail(cx, ErrorUnexpected, u"Error adding column object to collection");
    }
  }
  if (!JS::SetArrayLength(cx, columns, count)) {
    JS_ClearPendingException(cx);
    return JsFail(cx, ErrorUnexpected, u"Error adding length property to Columns");
  }
  return true;
}

// Defines a row or the Columns array at the moment a script first asks for it. Once defined, the
// property is found as an ordinary own property and the hook is no longer asked for that name.
bool RecordsetResolve(JSContext* cx, JS::HandleObject obj, JS::HandleId id, bool* resolved) {
  *resolved = false;
  if (id.isInt()) {
    JS::RootedValue pending(cx, JS::GetReservedSlot(obj, DbRecordsetRowsSlot));
    if (!pending.isObject()) return true;
    JS::RootedObject holder(cx, &pending.toObject());
    int32_t index = id.toInt();
    // With 3 pending rows, set[2] is defined here while set[3] stays unresolved and reads as
    // undefined, unless the prototype chain has such an element.
    if (index < 0 || static_cast<uint32_t>(index) >= DbRowsLength(holder)) return true;
    JS::RootedValue row(cx);
    if (!DbRowsGet(cx, holder, static_cast<uint32_t>(index), &row) ||
        !JS_DefinePropertyById(cx, obj, id, row, JsPropEnumReadOnlyPermanent))
      return false;
    *resolved = true;
    return true;
  }
  // Columns is the one name that is made lazily; other strings and symbols are left to the normal
  // lookup.
  if (!id.isString() || !JS_LinearStringEqualsAscii(id.toLinearString(), "Columns")) return true;
  JS::RootedValue pending(cx, JS::GetReservedSlot(obj, DbRecordsetColumnsSlot));
  if (!pending.isObject()) return true;
  JS::RootedObject holder(cx, &pending.toObject());
  JS::RootedObject columns(cx);
  if (!MakeColumns(cx, holder, &columns)) return false;
  JS::RootedValue v(cx, JS::ObjectValue(*columns));
  if (!JS_DefinePropertyById(cx, obj, id, v, JsPropReadOnlyPermanent)) {
    JS_ClearPendingException(cx);
    return JsFail(cx, ErrorUnexpected, u"Error constructing columns object");
  }
  // Emptying this slot marks Columns as done, and RecordsetEnumerate reads the mark. The rows slot
  // is separate and keeps the holder, because rows may still be waiting after Columns was built.
  JS::SetReservedSlot(obj, DbRecordsetColumnsSlot, JS::UndefinedValue());
  *resolved = true;
  return true;
}

// The names of a set that waits for its rows or Columns, in the order
// defining them up front gives: a listing is the same whether or not a
// script looked at them. The engine drops the names it then finds among
// the own properties. The rows are defined first: some listings (values,
// entries) read the enumerable properties without asking the resolve hook.
bool RecordsetEnumerate(JSContext* cx, JS::HandleObject obj, JS::MutableHandleIdVector ids, bool enumerableOnly) {
  JS::RootedValue pending(cx, JS::GetReservedSlot(obj, DbRecordsetRowsSlot));
  // A set without pending rows already has its properties as ordinary ones, and the engine lists
  // those itself.
  if (!pending.isObject()) return true;
  uint32_t length = DbRowsLength(&pending.toObject());
  JS::RootedId index(cx);
  for (uint32_t i = 0; i < length; i++) {
    index = JS::PropertyKey::Int(static_cast<int32_t>(i));
    bool has = false;
    // The own-property test is made for its side effect: it runs RecordsetResolve, which defines
    // row i. The value of has is not needed, since each index below the length is listed.
    if (!JS_HasOwnPropertyById(cx, obj, index, &has) || !ids.append(index)) return false;
  }
  // The rest are not enumerable.
  if (enumerableOnly) return true;
  JS::RootedId id(cx);
  bool columnsPending = JS::GetReservedSlot(obj, DbRecordsetColumnsSlot).isObject();
  for (const char* name : {"toSource", "toJSON", "Columns", "RecordCount", "length", "NextRecordset"}) {
    // The atom is pinned, so the id made from it stays valid without further rooting.
    JSString* atom = JS_AtomizeAndPinString(cx, name);
    if (!atom) return false;
    id = JS::PropertyKey::NonIntAtom(atom);
    // A pending Columns is listed without building it. The other names are tested with
    // JS_AlreadyHasOwnPropertyById, which does not run the resolve hook. The test is needed
    // because not each set has all of them: toSource, for example, is an own property of sets made
    // without a rowset prototype.
    bool has = columnsPending && std::strcmp(name, "Columns") == 0;
    if (!has && !JS_AlreadyHasOwnPropertyById(cx, obj, id, &has)) return false;
    if (has && !ids.append(id)) return false;
  }
  return true;
}

// Builds the source text of the whole set as an array literal. Two rows whose sources are ({a:1})
// and ({a:2}) lose their outer parentheses and become [{a:1},{a:2}]; an empty set gives [].
bool DbRowset_ToSource(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  JS::RootedObject self(cx, ThisRecordset(cx, args));
  if (!self) return false;
  uint32_t length = 0;
  JS::RootedValue v(cx);
  if (!JS_GetProperty(cx, self, "length", &v)) return false;
  if (v.isInt32() && v.toInt32() > 0) length = static_cast<uint32_t>(v.toInt32());
  std::u16string out = u"[";
  std::u16string row;
  for (uint32_t i = 0; i < length; i++) {
    if (!JS_GetElement(cx, self, i, &v)) return false;
    JS::RootedString source(cx, JS_ValueToSource(cx, v));
    if (!source || !JsStringToU16(cx, source, &row)) return false;
    // Each row's own "(" and ")" go; the list brackets stand for them.
    if (!row.empty() && row.front() == u'(') row.erase(0, 1);
    if (!row.empty() && row.back() == u')') row.pop_back();
    if (i > 0) out += u',';
    out += row;
  }
  out += u']';
  JSString* str = JsNewString(cx, out);
  if (!str) return false;
  args.rval().setString(str);
  return true;
}

// ---- DbConnection prototype defaults --------------------------------------

bool NotImplemented(JSContext* cx, const char16_t* message) { return JsFail(cx, ErrorUnexpected, message); }

// Reached through the prototype when the connection has no Execute of its own. Members the driver
// resolves on the connection object are found first, so this message appears for drivers that do
// not offer the operation. The other defaults that raise an error work the same way.
bool Default_Execute(JSContext* cx, unsigned, JS::Value*) {
  return NotImplemented(cx, u"Error Execute is not implemented for this object");
}
bool Default_ExecuteScalar(JSContext* cx, unsigned, JS::Value*) {
  return NotImplemented(cx, u"Error ExecuteScalar is not implemented for this object");
}
bool Default_ExecuteStream(JSContext* cx, unsigned, JS::Value*) {
  return NotImplemented(cx, u"Error ExecuteStream is not implemented for this object");
}
bool Default_BeginTrans(JSContext* cx, unsigned, JS::Value*) {
  return NotImplemented(cx, u"Error BeginTrans is not implemented for this object");
}
bool Default_CommitTrans(JSContext* cx, unsigned, JS::Value*) {
  return NotImplemented(cx, u"Error CommitTrans is not implemented for this object");
}
bool Default_RollbackTrans(JSContext* cx, unsigned, JS::Value*) {
  return NotImplemented(cx, u"Error RollbackTrans is not implemented for this object");
}

// Closing is lenient: a this value that is not an object, a connection without a block and one
// that is already closed all return undefined without an error, so a script may call Close twice.
bool DbConnection_Close(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  args.rval().setUndefined();
  if (!args.thisv().isObject()) return true;
  auto* context = static_cast<DbContext*>(JsGetPrivate(&args.thisv().toObject(), &DbConnectionClass));
  if (!context || !context->handle) return true;
  // Statements of a running call (a row callback, an SQL function) must
  // survive until that call returns.
  if (context->running > 0) {
    // Until the outermost DbCallScope ends, the handle stays open and the running statement can
    // finish. That scope then calls close.
    context->closePending = true;
    return true;
  }
  context->close(context);
  return true;
}

// This default and the property defaults below give a neutral answer and raise no error, so a
// script can read them on a connection whose driver does not supply them.
bool Default_GetRowsAffected(JSContext*, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  args.rval().setInt32(0);
  return true;
}
bool Default_GetIdentity(JSContext*, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  args.rval().setUndefined();
  return true;
}
bool Default_GetReadOnly(JSContext*, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  args.rval().setBoolean(true);
  return true;
}
// Accepts the assignment and drops the value; the default getter goes on answering true.
bool Default_SetReadOnly(JSContext*, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  args.rval().setUndefined();
  return true;
}
bool Default_GetTables(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  // Each read makes a new empty array, so what a script adds to one result does not show up in the
  // next.
  JSObject* array = JS::NewArrayObject(cx, 0);
  if (!array) return false;
  args.rval().setObject(*array);
  return true;
}

bool DbConnection_GetEvalContext(JSContext*, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  args.rval().setUndefined();
  // The class is checked before the slot is read, because the slot index has a meaning only on
  // DbConnection objects. Other this values give undefined.
  if (args.thisv().isObject() && JS::GetClass(&args.thisv().toObject()) == &DbConnectionClass)
    args.rval().set(JS::GetReservedSlot(&args.thisv().toObject(), DbConnectionEvalSlot));
  return true;
}

// Takes an object or null. A call without a value sees undefined, which is refused like numbers
// and strings, and nothing is changed in that case.
bool DbConnection_SetEvalContext(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  JS::HandleValue value = args.get(0);
  if (!value.isObject() && !value.isNull())
    return JsFail(cx, ErrorInvalidArgument, u"Error converting EvalContext to Object");
  auto* context = JsThisPrivateAs<DbContext>(cx, args, &DbConnectionClass);
  if (!context) return false;
  // The value is kept twice: the context holds the pointer for native code, traced by
  // ConnectionTrace, and the reserved slot holds the value that the getter returns. Both have to
  // change together.
  context->evalContext = value.isObject() ? &value.toObject() : nullptr;
  JS::SetReservedSlot(&args.thisv().toObject(), DbConnectionEvalSlot, value);
  args.rval().setUndefined();
  return true;
}

const JsLazyMethod kConnectionMethods[] = {
    {"Execute", Default_Execute, 1},
    {"ExecuteScalar", Default_ExecuteScalar, 1},
    {"ExecuteStream", Default_ExecuteStream, 1},
    {"ExecuteCallback", Default_ExecuteStream, 1},
    {"BeginTrans", Default_BeginTrans, 0},
    {"CommitTrans", Default_CommitTrans, 0},
    {"RollbackTrans", Default_RollbackTrans, 0},
    {"Close", DbConnection_Close, 0},
};

// A null in the last place stands for a property without a setter. This table and the method table
// feed both PrototypeResolve and PrototypeEnumerate, so an entry added here can be looked up and
// also shows in full listings.
const JsLazyAccessor kConnectionProperties[] = {
    {"RowsAffected", Default_GetRowsAffected, nullptr},
    {"Identity", Default_GetIdentity, nullptr},
    {"ReadOnly", Default_GetReadOnly, Default_SetReadOnly},
    {"EvalContext", DbConnection_GetEvalContext, DbConnection_SetEvalContext},
    {"Tables", Default_GetTables, nullptr},
};

const JsLazyMembers kPrototypeMembers = {kConnectionMethods, sizeof kConnectionMethods / sizeof kConnectionMethods[0],
                                         kConnectionProperties,
                                         sizeof kConnectionProperties / sizeof kConnectionProperties[0]};

bool PrototypeResolve(JSContext* cx, JS::HandleObject obj, JS::HandleId id, bool* resolved) {
  return JsResolveLazyMember(cx, obj, id, kPrototypeMembers, resolved);
}

// Every member in the order defining them up front gives (the constructor,
// the accessors, then the methods), defined or not: they are permanent, so
// none can be missing. The engine drops the names it then finds among the
// own properties.
bool PrototypeEnumerate(JSContext* cx, JS::HandleObject, JS::MutableHandleIdVector ids) {
  JS::RootedId id(cx);
  auto add = [&](const char* name) {
    JSString* atom = JS_AtomizeAndPinString(cx, name);
    if (!atom) return false;
    id = JS::PropertyKey::NonIntAtom(atom);
    return ids.append(id);
  };
  // The constructor property is not in the tables, because JS_InitClass defines it when the class
  // is set up; it is named here to keep it first in the listing.
  if (!add("constructor")) return false;
  for (const JsLazyAccessor& a : kConnectionProperties) {
    if (!add(a.name)) return false;
  }
  for (const JsLazyMethod& m : kConnectionMethods) {
    if (!add(m.name)) return false;
  }
  return true;
}

// ---- the connection string dispatch ---------------------------------------

bool HasPrefixNoCase(const std::u16string& text, const char16_t* prefix) {
  // Only the text is folded to lower case, and only A to Z, so the prefix itself has to be written
  // in lower case to match.
  size_t n = StringLengthW(prefix);
  // The text must be longer than the prefix. With the 4-character prefix "abc:", the text "ABC:"
  // fails here and "ABC:x" matches: a prefix with nothing behind it does not choose a driver.
  if (text.size() <= n) return false;
  for (size_t i = 0; i < n; i++) {
    char16_t c = text[i];
    if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c + 32);
    if (c != prefix[i]) return false;
  }
  return true;
}

bool DbConnection_Construct(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  JS::RootedObject connection(cx);
  if (args.length() == 0) {
    // Without arguments the connection is a SQLite one with no connection string. An argument that
    // is passed explicitly, even undefined, is converted to a string and has to match a driver
    // prefix.
    if (!SqliteConnect(cx, false, nullptr, 0, &connection)) return false;
    args.rval().setObject(*connection);
    return true;
  }
  std::u16string text;
  JS::RootedString str(cx, JS::ToString(cx, args[0]));
  if (!str) JS_ClearPendingException(cx);
  if (!str || !JsStringToU16(cx, str, &text))
    return JsFail(cx, ErrorInvalidArgument, u"Error connection string argument not valid");
  // The first driver in table order whose prefix matches takes the string. If its connect fails,
  // the construction fails with it and no later driver is tried, so a prefix that begins with
  // another one has to stand earlier in DbDrivers.
  for (size_t i = 0; i < DbDriverCount; i++) {
    const DbDriver& driver = DbDrivers[i];
    if (!HasPrefixNoCase(text, driver.prefix)) continue;
    if (!driver.connect(cx, true, text.data(), text.size(), &connection)) return false;
    args.rval().setObject(*connection);
    return true;
  }
  return JsFail(cx, ErrorInvalidArgument, u"Error connection string argument not valid");
}

// ---- DbCommand ------------------------------------------------------------

DbCommandContext* CommandBlock(JSContext* cx, const JS::CallArgs& args) {
  // For a command without a connection this is the address of the placeholder and not null.
  // Callers therefore test context->owner, or compare with &placeholder, before they use or change
  // the block.
  return JsThisPrivateAs<DbCommandContext>(cx, args, &DbCommandClass);
}

bool DbCommand_Construct(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  JS::RootedObject obj(cx);
  obj = JsNewClassObject(cx, args, &DbCommandClass);
  if (!obj) {
    JS_ClearPendingException(cx);
    return JsFail(cx, ErrorOutOfMemory, u"Error out of memory constructing DbCommand");
  }
  // Each slot gets a value here because later code reads them unchecked: DbCommand_SetConnection,
  // for one, calls toInt32() on the time-out slot.
  JsSetPrivate(obj, &placeholder);
  JS::SetReservedSlot(obj, kCommandTextSlot, JS_GetEmptyStringValue(cx));
  JS::SetReservedSlot(obj, kCommandConnectionSlot, JS::NullValue());
  JS::SetReservedSlot(obj, kCommandTimeoutSlot, JS::Int32Value(0));
  args.rval().setObject(*obj);
  return true;
}

// The checks every command operation makes, then the operation.
bool RunCommand(JSContext* cx, unsigned argc, JS::Value* vp, int which) {
  // The value of which selects the operation: 0 Execute, 1 ExecuteScalar, 2 ExecuteStream, 3
  // ExecuteCallback. The checks run before the scope is opened, so a refused call changes no
  // counter.
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  DbCommandContext* context = CommandBlock(cx, args);
  if (!context) return false;
  // Only the callback form needs a trailing argument. It is tested for being an object here;
  // whether it can be called is not decided at this point.
  if (which == 3 && (args.length() == 0 || !args[args.length() - 1].isObject()))
    return JsFail(cx, ErrorInvalidArgument, u"Error last argument is not a function");
  // A command still on the placeholder stops here, so the operation pointers below are read from a
  // context that a driver made.
  if (!context->owner) return JsFail(cx, ErrorInvalidArgument, u"Error DbCommand has no DbConnection");
  if (context->openStream)
    return JsFail(cx, ErrorFailure,
                  u"Error DbCommand has an open DbStream - close the stream before using the command again");
  if (!DbContextIsOpen(context->owner)) return JsFail(cx, ErrorUnexpected, u"Error database connection is closed");
  // A callback that runs its own command again would disturb the statements its caller is still
  // stepping through. Another command on the same connection is not refused by this test.
  if (context->running > 0)
    return JsFail(cx, ErrorUnexpected, u"Error DbCommand is already running - it cannot be used from its own callback");
  JS::RootedObject self(cx, &args.thisv().toObject());
  // The connection object stays alive for the whole call, even when a
  // callback drops the command's link to it.
  JS::RootedValue connection(cx, JS::GetReservedSlot(self, kCommandConnectionSlot));
  DbCommandOp op = which == 0   ? context->execute
                   : which == 1 ? context->executeScalar
                   : which == 2 ? context->executeStream
                                : context->executeCallback;
  // From here until return, Close, a new Connection and a new CommandText are postponed and not
  // carried out at once. The scope is declared after the connection root and so is destroyed
  // before it: the postponed work runs while the connection object is still rooted.
  DbCallScope scope(context->owner, context);
  return op(cx, self, context, args);
}

bool DbCommand_Execute(JSContext* cx, unsigned argc, JS::Value* vp) { return RunCommand(cx, argc, vp, 0); }
bool DbCommand_ExecuteScalar(JSContext* cx, unsigned argc, JS::Value* vp) { return RunCommand(cx, argc, vp, 1); }
bool DbCommand_ExecuteStream(JSContext* cx, unsigned argc, JS::Value* vp) { return RunCommand(cx, argc, vp, 2); }
bool DbCommand_ExecuteCallback(JSContext* cx, unsigned argc, JS::Value* vp) { return RunCommand(cx, argc, vp, 3); }

bool DbCommand_GetConnection(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  if (!CommandBlock(cx, args)) return false;
  // Returns the very value that was assigned, taken from the slot, or null when the command has no
  // connection.
  args.rval().set(JS::GetReservedSlot(&args.thisv().toObject(), kCommandConnectionSlot));
  return true;
}

// Leaves the command object with the placeholder and no connection.
void DetachCommand(JSObject* obj, DbCommandContext* context) {
  // The object is pointed at the placeholder before the old context is dropped, because the drop
  // may destroy that context at once and the object must not lead to it any more.
  JsSetPrivate(obj, &placeholder);
  JS::SetReservedSlot(obj, kCommandConnectionSlot, JS::NullValue());
  CommandContextDrop(context);
}

// Gives the command a context of its own, made by the driver of the new connection, or takes it
// back to the placeholder when null is assigned.
bool DbCommand_SetConnection(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  DbCommandContext* context = CommandBlock(cx, args);
  if (!context) return false;
  JS::RootedObject self(cx, &args.thisv().toObject());
  args.rval().setUndefined();
  JS::HandleValue value = args.get(0);
  if (value.isNull()) {
    if (context->owner || context != &placeholder) DetachCommand(self, context);
    return true;
  }
  JSObject* target = value.isObject() ? js::CheckedUnwrapStatic(&value.toObject()) : nullptr;
  if (!target || JS::GetClass(target) != &DbConnectionClass)
    return JsFail(cx, ErrorOutOfMemory, u"Error creating DbConnection object");
  // The old context goes before the new connection is examined. If one of the checks below fails,
  // the command is left without a connection; a value that is not a DbConnection has already
  // failed above and leaves the old link in place.
  if (context != &placeholder) DetachCommand(self, context);
  auto* connection = static_cast<DbContext*>(JsGetPrivate(target, &DbConnectionClass));
  // A driver without commands leaves createCommand null. Its connections can still run statements
  // through their own members.
  if (!connection || !connection->createCommand)
    return JsFail(cx, ErrorFailure, u"Error connection object does not support command interfaces");
  if (!DbContextIsOpen(connection)) return JsFail(cx, ErrorUnexpected, u"Error database connection is closed");
  DbCommandContext* made = nullptr;
  ResultCode rc = connection->createCommand(cx, connection, &made);
  if (Failed(rc)) return JsFail(cx, rc, u"Error creating command object");
  // The time-out belongs to the command, whatever connection it has.
  made->commandTimeout = JS::GetReservedSlot(self, kCommandTimeoutSlot).toInt32();
  // The block and the slot are set after the steps that can fail. The slot also keeps the
  // connection object alive for as long as the command refers to it.
  JsSetPrivate(self, made);
  JS::SetReservedSlot(self, kCommandConnectionSlot, value);
  return true;
}

bool DbCommand_GetCommandText(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  if (!CommandBlock(cx, args)) return false;
  args.rval().set(JS::GetReservedSlot(&args.thisv().toObject(), kCommandTextSlot));
  return true;
}

bool DbCommand_SetCommandText(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  DbCommandContext* context = CommandBlock(cx, args);
  if (!context) return false;
  // A command on the placeholder has no statements to reset, so its text is just stored. With a
  // connection, the statements made from the old text have to go before the new text is used.
  if (context->owner) {
    // A callback of this command still steps its statements.
    if (context->running > 0) context->resetPending = true;
    else context->reset(context);
  }
  // The value is stored as it was given, without conversion to a string, and the getter returns
  // that same value.
  JS::SetReservedSlot(&args.thisv().toObject(), kCommandTextSlot, args.get(0));
  args.rval().setUndefined();
  return true;
}

bool DbCommand_GetCommandTimeout(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  if (!CommandBlock(cx, args)) return false;
  args.rval().set(JS::GetReservedSlot(&args.thisv().toObject(), kCommandTimeoutSlot));
  return true;
}

bool DbCommand_SetCommandTimeout(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  DbCommandContext* context = CommandBlock(cx, args);
  if (!context) return false;
  int32_t value = 0;
  if (!JS::ToInt32(cx, args.get(0), &value)) {
    JS_ClearPendingException(cx);
    return JsFail(cx, ErrorInvalidArgument, u"Error converting timeout to integer");
  }
  // The placeholder is shared by the unconnected commands, so a time-out written there would leak
  // into the others. The slot remembers it instead: with CommandTimeout = 30 set before
  // Connection, DbCommand_SetConnection copies the 30 into the new context.
  if (context != &placeholder) context->commandTimeout = value;
  JS::SetReservedSlot(&args.thisv().toObject(), kCommandTimeoutSlot, JS::Int32Value(value));
  args.rval().setUndefined();
  return true;
}

const JSFunctionSpec kCommandMethods[] = {
    JS_FN("Execute", DbCommand_Execute, 0, JsPropReadOnlyPermanent),
    JS_FN("ExecuteScalar", DbCommand_ExecuteScalar, 0, JsPropReadOnlyPermanent),
    JS_FN("ExecuteStream", DbCommand_ExecuteStream, 0, JsPropReadOnlyPermanent),
    JS_FN("ExecuteCallback", DbCommand_ExecuteCallback, 0, JsPropReadOnlyPermanent),
    JS_FS_END,
};

const JSPropertySpec kCommandProperties[] = {
    JS_PSGS("Connection", DbCommand_GetConnection, DbCommand_SetConnection, JSPROP_PERMANENT),
    JS_PSGS("CommandText", DbCommand_GetCommandText, DbCommand_SetCommandText, JSPROP_PERMANENT),
    JS_PSGS("CommandTimeout", DbCommand_GetCommandTimeout, DbCommand_SetCommandTimeout, JSPROP_PERMANENT),
    JS_PS_END,
};

const char* const kParameterNames[] = {"Boolean", "Char",   "VarChar",  "WChar",      "WVarChar",
                                       "LongVarChar", "LongWVarChar", "Currency", "Date", "GUID",
                                       "TinyInt", "SmallInt", "Int", "BigInt", "Binary",
                                       "VarBinary", "LongVarBinary", "Decimal", "Single", "Double"};

}  // namespace

// ---- shared by the drivers ------------------------------------------------

DbContext* DbContextFromObject(JSObject* object) {
  if (!object) return nullptr;
  JSObject* target = js::CheckedUnwrapStatic(object);
  return static_cast<DbContext*>(JsGetPrivate(target, &DbConnectionClass));
}

// Makes the bare script object for a driver. It has no private block yet, so until the driver sets
// one the hooks treat it as a connection without members.
JSObject* DbConnectionNew(JSContext* cx) {
  RegisterClasses();
  // The prototype of this global's DbConnection class, so that the
  // defaults (Close, EvalContext) reach every connection.
  JS::RootedObject global(cx, JS::CurrentGlobalOrNull(cx));
  JS::RootedObject proto(cx);
  JS::RootedValue ctor(cx);
  if (global && JS_GetProperty(cx, global, "DbConnection", &ctor) && ctor.isObject()) {
    JS::RootedObject ctorObj(cx, &ctor.toObject());
    JS::RootedValue protoValue(cx);
    if (JS_GetProperty(cx, ctorObj, "prototype", &protoValue) && protoValue.isObject())
      proto = &protoValue.toObject();
  }
  // A failed lookup is tolerated: its exception is cleared and the object is made with a null
  // prototype, which means without the shared defaults.
  JS_ClearPendingException(cx);
  JSObject* obj = JS_NewObjectWithGivenProto(cx, &DbConnectionClass, proto);
  if (!obj) return nullptr;
  JS::SetReservedSlot(obj, DbConnectionTimeoutSlot, JS::UndefinedValue());
  return obj;
}

// False means the lookup itself failed. A property that is missing or not an object is not an
// error: the result is true with proto null.
bool DbGetPrototypeProperty(JSContext* cx, JS::HandleObject obj, const char* name, JS::MutableHandleObject proto) {
  JS::RootedValue v(cx);
  if (!JS_GetProperty(cx, obj, name, &v)) return false;
  proto.set(v.isObject() ? &v.toObject() : nullptr);
  return true;
}

// Adds one accessor to the tables object for each row that has a TABLE_NAME. A row naming the
// table users makes tables.users, which calls the columns native when it is read. Rows that are
// not objects, or whose name is not a string, are passed over.
bool DbDefineTableGetters(JSContext* cx, JS::HandleObject tables, JSNative columns) {
  uint32_t count = 0;
  JS::RootedValue v(cx);
  if (!JS_GetProperty(cx, tables, "length", &v)) return false;
  if (v.isInt32()) count = static_cast<uint32_t>(v.toInt32());
  JS::RootedObject row(cx);
  JS::RootedValue name(cx);
  JS::RootedId id(cx);
  for (uint32_t i = 0; i < count; i++) {
    if (!JS_GetElement(cx, tables, i, &v) || !v.isObject()) continue;
    row = &v.toObject();
    if (!JS_GetProperty(cx, row, "TABLE_NAME", &name) || !name.isString()) continue;
    JS::RootedString str(cx, name.toString());
    if (!JS_StringToId(cx, str, &id)) return false;
    bool has = false;
    if (!JS_HasOwnPropertyById(cx, tables, id, &has)) return false;
    // Own properties that exist already win. A second table of the same name keeps the first
    // getter, and a table whose name is an existing index does not replace that row.
    if (has) continue;
    // The getters share one native function and differ in their reserved slot 0, from which the
    // native can tell which table is meant. An ordinary function object has no such slot.
    JSFunction* fun = js::NewFunctionWithReserved(cx, columns, 0, 0, nullptr);
    if (!fun) return false;
    JS::RootedObject getter(cx, JS_GetFunctionObject(fun));
    js::SetFunctionNativeReserved(getter, 0, name);
    if (!JS_DefinePropertyById(cx, tables, id, getter, nullptr, JsPropReadOnlyPermanent)) return false;
  }
  return true;
}

// Makes an empty set in one of two shapes. Without a rowset prototype it inherits from
// Object.prototype and gets its own toSource and toJSON; with one, toJSON is added only if the
// prototype chain does not already offer it.
JSObject* DbRecordsetNew(JSContext* cx, JS::HandleObject rowsetProto, JS::HandleObject parent) {
  RegisterClasses();
  JS::RootedObject proto(cx, rowsetProto);
  if (!proto) proto = JS::GetRealmObjectPrototype(cx);
  JS::RootedObject set(cx, JS_NewObjectWithGivenProto(cx, &DbRecordsetClass, proto));
  if (!set) return nullptr;
  // The slot holds a strong reference, so the parent cannot be collected while the set is alive.
  JS::SetReservedSlot(set, DbParentSlot, parent ? JS::ObjectValue(*parent) : JS::NullValue());
  if (!rowsetProto && !JS_DefineFunction(cx, set, "toSource", DbRowset_ToSource, 0, 0)) return nullptr;
  bool has = false;
  if (rowsetProto && !JS_HasProperty(cx, set, "toJSON", &has)) return nullptr;
  if (!has && !JS_DefineFunction(cx, set, "toJSON", DbRowset_ToJSON, 0, 0)) return nullptr;
  return set;
}

// Both slots start with the same holder but are tracked apart, as Columns can be finished while
// rows are still pending. The length property is not set here, and DbRowset_ToJSON depends on it.
void DbRecordsetSetPending(JS::HandleObject set, JS::HandleObject rows) {
  JS::SetReservedSlot(set, DbRecordsetRowsSlot, JS::ObjectValue(*rows));
  JS::SetReservedSlot(set, DbRecordsetColumnsSlot, JS::ObjectValue(*rows));
}

JSObject* DbColumnToStringFunction(JSContext* cx) {
  JSFunction* fun = JS_NewFunction(cx, DbColumnToString, 0, 0, "toString");
  return fun ? JS_GetFunctionObject(fun) : nullptr;
}

// A null type leaves out the Type property. A null toString makes a new function for this column,
// so a caller that builds many columns saves work by passing one made by DbColumnToStringFunction.
JSObject* DbColumnNew(JSContext* cx, JS::HandleString name, const char* type, JS::HandleObject toString) {
  JS::RootedObject column(cx, JS_NewPlainObject(cx));
  if (!column) return nullptr;
  if (!JS_DefineProperty(cx, column, "Name", name, JsPropEnumReadOnlyPermanent)) return nullptr;
  if (type) {
    JS::RootedString typeName(cx, JS_AtomizeString(cx, type));
    if (!typeName || !JS_DefineProperty(cx, column, "Type", typeName, JsPropEnumReadOnlyPermanent)) return nullptr;
  }
  JS::RootedObject fun(cx, toString ? toString.get() : DbColumnToStringFunction(cx));
  if (!fun || !JS_DefineProperty(cx, column, "valueOf", fun, 0) || !JS_DefineProperty(cx, column, "toString", fun, 0))
    return nullptr;
  return column;
}

bool DbColumnKeysInit(JSContext* cx, DbColumnKeys* keys) {
  auto key = [&](const char* text, JS::MutableHandleId id) {
    JSString* atom = JS_AtomizeString(cx, text);
    if (!atom) return false;
    JS::RootedString str(cx, atom);
    return JS_StringToId(cx, str, id);
  };
  if (!key("Name", &keys->name) || !key("Type", &keys->type) || !key("valueOf", &keys->valueOf) ||
      !key("toString", &keys->toString))
    return false;
  keys->function = DbColumnToStringFunction(cx);
  return keys->function != nullptr;
}

// Gives the same result as DbColumnNew with ids prepared by DbColumnKeysInit. Properties are
// defined in the same order in both, so a script sees no difference between the columns they make.
JSObject* DbColumnNewKeyed(JSContext* cx, const DbColumnKeys& keys, JS::HandleString name, JS::HandleString type) {
  JS::RootedObject column(cx, JS_NewPlainObject(cx));
  if (!column) return nullptr;
  JS::RootedValue v(cx, JS::StringValue(name));
  if (!JS_DefinePropertyById(cx, column, keys.name, v, JsPropEnumReadOnlyPermanent)) return nullptr;
  if (type) {
    v.setString(type);
    if (!JS_DefinePropertyById(cx, column, keys.type, v, JsPropEnumReadOnlyPermanent)) return nullptr;
  }
  v.setObject(*keys.function);
  if (!JS_DefinePropertyById(cx, column, keys.valueOf, v, 0) || !JS_DefinePropertyById(cx, column, keys.toString, v, 0))
    return nullptr;
  return column;
}

// Takes over the stream on success and on failure alike: whenever this returns null, the stream
// has been closed here or will be closed by the finalizer, and the caller must not close it again.
JSObject* DbStreamNew(JSContext* cx, Stream* stream, JS::HandleObject parent, DbCommandContext* command) {
  RegisterClasses();
  auto* block = new (std::nothrow) DbStreamPrivate();
  if (!block) {
    ::StreamClose(stream, 0);
    return nullptr;
  }
  block->getStream = StreamGetStream;
  block->stream = stream;
  block->command = nullptr;
  JS::RootedObject obj(cx, JS_NewObject(cx, &DbStreamClass));
  if (!obj) {
    DbStreamCloseBlock(block);
    delete block;
    return nullptr;
  }
  // From here on the object owns the block. The failure return below therefore frees nothing, and
  // StreamFinalize closes the stream when the unused object is collected.
  JsSetPrivate(obj, block);
  JS::SetReservedSlot(obj, DbParentSlot, parent ? JS::ObjectValue(*parent) : JS::NullValue());
  if (!JS_DefineFunctions(cx, obj, kStreamMethods) || !JS_DefineProperties(cx, obj, kStreamProperties))
    return nullptr;
  if (command) {
    // The link between stream and command is made last, so a stream object that could not be
    // completed never leaves the command marked as busy.
    block->command = command;
    command->stream = block;
    command->openStream = 1;
  }
  return obj;
}

// Breaks the link from the command's side, for a command that goes away or moves on before its
// stream object does. The stream stays open, but its block no longer points to the command, so
// closing it later does not write to that context.
void DbCommandForgetStream(DbCommandContext* command) {
  if (command->stream) {
    command->stream->command = nullptr;
    command->stream = nullptr;
  }
  command->openStream = 0;
}

ResultCode DbTimeToDateObject(JSContext* cx, int64_t seconds, JS::MutableHandleValue value) {
  int32_t year, month, day, hour, minute, second;
  if (Failed(DateTimeSplit(seconds, &year, &month, &day, &hour, &minute, &second))) return ErrorFailure;
  // Script months count from 0, so June, month 6, is passed as 5. This overload reads the fields
  // as local time, which makes the Date show the same clock time as the split fields, whatever the
  // time zone.
  JSObject* date = JS::NewDateObject(cx, year, month - 1, day, hour, minute, second);
  if (!date) return ErrorFailure;
  value.setObject(*date);
  return ResultOk;
}

ResultCode DbTimeToUtcDate(JSContext* cx, int64_t seconds, JS::MutableHandleValue value) {
  // The seconds are taken as UTC and turned into milliseconds: 86400 becomes 86400000, which is 2
  // January 1970, 00:00 UTC. TimeClip turns a value outside the range of script dates into an
  // invalid Date.
  JSObject* date = JS::NewDateObject(cx, JS::TimeClip(static_cast<double>(seconds) * 1000.0));
  if (!date) return ErrorFailure;
  value.setObject(*date);
  return ResultOk;
}

// ---- host functions -------------------------------------------------------

ResultCode JavascriptDatabaseCreate(int32_t poolMaxCount, int32_t poolTimeoutSeconds) {
  placeholder = DbCommandContext();
  OdbcConfigure(poolMaxCount);
  return SqlitePoolCreate(poolMaxCount, poolTimeoutSeconds);
}

ResultCode JavascriptDbConnectionRegister(JSContext* cx, JS::HandleObject global) {
  if (!RegisterClasses()) return ErrorFailure;
  // The member tables are null on purpose: the defaults come from the resolve hook when a script
  // first names them.
  JS::RootedObject proto(cx, JS_InitClass(cx, global, nullptr, &DbConnectionClass, DbConnection_Construct, 0,
                                          nullptr, nullptr, nullptr, nullptr));
  if (!proto) return ErrorFailure;
  // This mark is what IsConnectionPrototype looks for. Without it the prototype would be taken for
  // a connection without a block, and Close, EvalContext and the other defaults would never be
  // defined.
  JS::SetReservedSlot(proto, DbConnectionPrototypeSlot, JS::TrueValue());
  return ResultOk;
}

ResultCode JavascriptDbCommandRegister(JSContext* cx, JS::HandleObject global) {
  if (!RegisterClasses()) return ErrorFailure;
  // Unlike the connection class, the members of DbCommand are defined up front on the prototype,
  // because its class has no resolve hook.
  JS::RootedObject proto(cx, JS_InitClass(cx, global, nullptr, &DbCommandClass, DbCommand_Construct, 0,
                                          kCommandProperties, kCommandMethods, nullptr, nullptr));
  return proto ? ResultOk : ErrorFailure;
}

ResultCode JavascriptDbParametersRegister(JSContext* cx, JS::HandleObject global) {
  JS::RootedObject parameters(cx, JS_NewObject(cx, &kParametersClass));
  if (!parameters) return ErrorOutOfMemory;
  // The value of each property is its own name as a string: DbParameters.VarChar is "VarChar". The
  // object is frozen once it is complete, as no property could be added afterwards.
  for (const char* name : kParameterNames) {
    JS::RootedString value(cx, JS_AtomizeString(cx, name));
    if (!value || !JS_DefineProperty(cx, parameters, name, value, JsPropEnumReadOnlyPermanent)) return ErrorOutOfMemory;
  }
  if (!JS_FreezeObject(cx, parameters)) return ErrorOutOfMemory;
  JS::RootedValue v(cx, JS::ObjectValue(*parameters));
  if (!JS_DefineProperty(cx, global, "DbParameters", v, JsPropReadOnlyPermanent)) return ErrorOutOfMemory;
  return ResultOk;
}

// Stops at the first step that fails and returns its code. What earlier steps defined on the
// global stays there.
ResultCode JavascriptDatabaseRegister(JSContext* cx, JS::HandleObject global) {
  ResultCode rc = JavascriptDbConnectionRegister(cx, global);
  if (Succeeded(rc)) rc = JavascriptDbCommandRegister(cx, global);
  if (Succeeded(rc)) rc = JavascriptDbParametersRegister(cx, global);
  return rc;
}

// Passes the end of a request on to each driver layer. The returned code is that of the SQLite
// step, which runs last.
ResultCode JavascriptDatabaseRelease() {
  OdbcReleaseRequest();
  OleDbResetDataSources();
  return SqliteReleaseRequest();
}

ResultCode JavascriptDatabaseDestroy() {
  // The bridge's connections go before the ODBC environment they use.
  OleDbShutdown();
  OdbcShutdown();
  return SqlitePoolDestroy();
}

bool DbStatementArguments(JSContext* cx, const JS::CallArgs& args, const DbContext* context, bool callback,
                          ResultCode closedCode, std::u16string* sql) {
  // The callback form needs two arguments, the statement and the function. With just one, the last
  // argument would be the statement itself, and an object passed there would be mistaken for the
  // callback.
  if (args.length() < (callback ? 2u : 1u))
    return JsFail(cx, ErrorInvalidArgument, u"Error statement argument not supplied");
  JS::RootedString str(cx, JS::ToString(cx, args[0]));
  if (!str || !JsStringToU16(cx, str, sql)) {
    // A failure without a pending exception means the script is being terminated. It is passed on
    // as it is, since reporting an error here would turn the termination into an exception that a
    // script can catch.
    if (!JS_IsExceptionPending(cx)) return false;
    JS_ClearPendingException(cx);
    return JsFail(cx, ErrorInvalidArgument, u"Error statement argument not converted to string");
  }
  if (sql->empty()) return JsFail(cx, ErrorInvalidArgument, u"Error statement argument invalid");
  if (callback && !args[args.length() - 1].isObject())
    return JsFail(cx, ErrorInvalidArgument, u"Error last argument is not a function");
  // This check comes last because converting the statement can run a script's own toString, which
  // may close the connection. The caller supplies the error code for that case; the message is the
  // same for each caller.
  if (!DbContextIsOpen(context)) return JsFail(cx, closedCode, u"Error database connection is closed");
  return true;
}
