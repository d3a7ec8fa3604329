// The OLE DB driver of the database layer: "oledb:" connection strings open
// a data source through the provider layer (library/oledb.h), keep one
// session per connection, and offer Execute, ExecuteScalar, RowsAffected and
// Tables; the other connection members stop the script. Data sources stay
// on a process-wide list from connect to close, reset after every request.
#pragma once
#include <jsapi.h>

#include <cstdint>

#include "library/jsdatabase.h"
#include "library/oledb.h"

bool OleDbConnect(JSContext* cx, bool withArgument, const char16_t* text, size_t length,
                  JS::MutableHandleObject connection);
// After every request: each listed data source is reset; one that fails
// is released and its connection closed.
ResultCode OleDbResetDataSources();
// Worker shutdown: every listed data source and session is released, and
// the connections that held them are marked closed, so a finalizer that
// runs later has nothing to release.
ResultCode OleDbShutdown();

// The column Type of a DBTYPE and its column flags (null: no Type).
const char* OleDbColumnType(uint16_t type, uint32_t flags);
// The script value of a variant; the variant is cleared.
bool OleDbVariantToValue(JSContext* cx, oledb::Variant* variant, JS::MutableHandleValue value);

// The ODBC bridge (oledbmsdasql.cpp): "MSDASQL" and "MSDASQL.1".
extern const oledb::Provider OleDbMsdasqlProvider;
extern const oledb::Provider OleDbMsdasqlProvider1;
