// The ODBC template data provider: datasets are the named queries of a data
// file (taken as written: no placeholders), run once over a read-only ODBC
// connection, all their rows kept in memory. Loops walk them whole: filters,
// orders, offsets, steps and limits are not applied, and count() of a
// dataset is not supported.
//
// The provider connects on the first need and hands that connection to the
// first data source; every other data source opens its own. Datasets hold a
// reference to the connection their statement and rows came from, so a
// frame that ends early leaves nothing dangling.
#pragma once
#include <cstddef>

#include "base/heap.h"
#include "base/result.h"
#include "template/templatedata.h"

// A provider over an ODBC connection string (UTF-16, length units).
// ErrorInvalidArgument without a string.
ResultCode OdbcProviderCreate(Heap* heap, const char16_t* connection, size_t length, TemplateDataProvider** provider);
