// A result's values are kept in one block, traced by the holder object, in
// the order a driver read them; a row object is made only when a script
// reads that row, and is then kept so that it stays the same object.
#include "library/jsdbrows.h"

#include <new>
#include <vector>

#include "host/jsjsonfast.h"
#include "host/jsutil.h"

namespace {

struct RowsBlock {
  uint32_t rows = 0;
  uint32_t keys = 0;                          // the defined columns
  std::vector<JS::Heap<JS::Value>> columns;   // name and type (or null) of every column
  std::vector<JS::Heap<jsid>> ids;            // the key of each defined column
  std::vector<JS::Heap<JS::Value>> values;    // rows * keys
  std::vector<JS::Heap<JSObject*>> made;      // per row: its object once made
  JS::Heap<JSObject*> rowProto;
};

void RowsTrace(JSTracer* trc, JSObject* obj);
void RowsFinalize(JS::GCContext*, JSObject* obj);

const JSClassOps kRowsOps = {nullptr, nullptr, nullptr, nullptr, nullptr,
                             nullptr, RowsFinalize, nullptr, nullptr, RowsTrace};
const JSClass kRowsClass = {"DbRows", JSCLASS_HAS_RESERVED_SLOTS(1) | JSCLASS_FOREGROUND_FINALIZE, &kRowsOps};

RowsBlock* BlockOf(JSObject* holder) { return JsGetPrivateAs<RowsBlock>(holder, &kRowsClass); }

void RowsTrace(JSTracer* trc, JSObject* obj) {
  RowsBlock* block = BlockOf(obj);
  if (!block) return;
  for (auto& v : block->columns) JS::TraceEdge(trc, &v, "DbRows.columns");
  for (auto& id : block->ids) JS::TraceEdge(trc, &id, "DbRows.ids");
  for (auto& v : block->values) JS::TraceEdge(trc, &v, "DbRows.values");
  for (auto& row : block->made) JS::TraceEdge(trc, &row, "DbRows.made");
  JS::TraceEdge(trc, &block->rowProto, "DbRows.rowProto");
}

void RowsFinalize(JS::GCContext*, JSObject* obj) {
  RowsBlock* block = BlockOf(obj);
  JsSetPrivate(obj, nullptr);
  delete block;
}

}  // namespace

bool DbRowsBuilder::AddColumn(JS::HandleString name, JS::HandleString type, bool defined, JS::HandleId id) {
  if (!columns_.append(JS::StringValue(name)) || !columns_.append(type ? JS::StringValue(type) : JS::NullValue()))
    return false;
  return !defined || ids_.append(id);
}

JSObject* DbRowsBuilder::Finish(JS::HandleObject rowProto) {
  static const bool registered = JsHostClassRegister(&kRowsClass);
  if (!registered) return nullptr;
  JS::RootedObject holder(cx_, JS_NewObject(cx_, &kRowsClass));
  if (!holder) return nullptr;
  auto* block = new (std::nothrow) RowsBlock();
  if (!block) return nullptr;
  // The vectors are sized once here and never grow: the engine's barriers
  // then never see a value move.
  try {
    block->rows = rows_;
    block->keys = static_cast<uint32_t>(ids_.length());
    block->columns.resize(columns_.length());
    block->ids.resize(ids_.length());
    block->values.resize(values_.length());
    block->made.resize(rows_);
  } catch (const std::bad_alloc&) {
    delete block;
    return nullptr;
  }
  for (size_t i = 0; i < columns_.length(); i++) block->columns[i] = columns_[i];
  for (size_t i = 0; i < ids_.length(); i++) block->ids[i] = ids_[i];
  for (size_t i = 0; i < values_.length(); i++) block->values[i] = values_[i];
  block->rowProto = rowProto;
  JsSetPrivate(holder, block);
  return holder;
}

bool DbRowsIsHolder(JSObject* obj) { return obj && BlockOf(obj) != nullptr; }

uint32_t DbRowsLength(JSObject* holder) { return BlockOf(holder)->rows; }

bool DbRowsGet(JSContext* cx, JS::HandleObject holder, uint32_t index, JS::MutableHandleValue row) {
  RowsBlock* block = BlockOf(holder);
  if (JSObject* made = block->made[index]) {
    row.setObject(*made);
    return true;
  }
  // Made where the result was read, as a row made while stepping was.
  JSAutoRealm inResult(cx, holder);
  JS::RootedObject obj(cx, JS_NewPlainObject(cx));
  if (!obj) return false;
  JS::RootedObject proto(cx, block->rowProto);
  if (proto && !JS_SetPrototype(cx, obj, proto)) return false;
  JS::RootedId id(cx);
  JS::RootedValue value(cx);
  size_t first = size_t(index) * block->keys;
  for (uint32_t k = 0; k < block->keys; k++) {
    id = block->ids[k];
    value = block->values[first + k];
    if (!JS_DefinePropertyById(cx, obj, id, value, JsPropEnumReadOnlyPermanent)) return false;
  }
  block->made[index] = obj;
  row.setObject(*obj);
  return true;
}

uint32_t DbRowsColumnCount(JSObject* holder) { return static_cast<uint32_t>(BlockOf(holder)->columns.size() / 2); }

JSString* DbRowsColumnName(JSObject* holder, uint32_t column) {
  return BlockOf(holder)->columns[2 * column].get().toString();
}

JSString* DbRowsColumnType(JSObject* holder, uint32_t column) {
  const JS::Value& type = BlockOf(holder)->columns[2 * column + 1].get();
  return type.isString() ? type.toString() : nullptr;
}

void DbRowsTable(JSObject* holder, JsonFastTable* table) {
  RowsBlock* block = BlockOf(holder);
  table->rows = block->rows;
  table->keys = block->keys;
  table->ids = block->ids.data();
  table->values = block->values.data();
  table->made = block->made.data();
  table->rowProto = block->rowProto;
}
