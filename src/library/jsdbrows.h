// The rows of a result set held as their values until a script looks at
// one. A page that only writes the set as JSON never has its row objects
// made, nor an array: the JSON writer reads the values where they are.
#pragma once
#include <jsapi.h>

#include <cstdint>

// Collects a result's columns and values while a driver steps.
class DbRowsBuilder {
 public:
  explicit DbRowsBuilder(JSContext* cx) : cx_(cx), columns_(cx), ids_(cx), values_(cx) {}

  // Every column in order: its name and type name (null: none). defined
  // tells whether rows have it (a nameless column does not; of two with
  // one name, only the last); id is then the key.
  bool AddColumn(JS::HandleString name, JS::HandleString type, bool defined, JS::HandleId id);
  // The value of the next defined column of the row being read.
  bool AddValue(JS::HandleValue value) { return values_.append(value); }
  void EndRow() { rows_++; }
  uint32_t rows() const { return rows_; }

  // The holder of what was collected (see below); rows made from it get
  // rowProto (null: the realm's Object.prototype). Null: out of memory,
  // nothing pending.
  JSObject* Finish(JS::HandleObject rowProto);

 private:
  JSContext* cx_;
  JS::RootedValueVector columns_;  // name and type (or null) of each column
  JS::RootedIdVector ids_;
  JS::RootedValueVector values_;
  uint32_t rows_ = 0;
};

// True for a holder made by DbRowsBuilder::Finish.
bool DbRowsIsHolder(JSObject* obj);
uint32_t DbRowsLength(JSObject* holder);
// Row index as an object: made on the first call, the same object after.
bool DbRowsGet(JSContext* cx, JS::HandleObject holder, uint32_t index, JS::MutableHandleValue row);
// The columns: count, and each one's name and type name (null for none).
uint32_t DbRowsColumnCount(JSObject* holder);
JSString* DbRowsColumnName(JSObject* holder, uint32_t column);
JSString* DbRowsColumnType(JSObject* holder, uint32_t column);

struct JsonFastTable;
// What the JSON writer needs of a holder to write its rows.
void DbRowsTable(JSObject* holder, JsonFastTable* table);
