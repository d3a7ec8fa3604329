// ODBC column stream: reads column 1 of the statement's current row piece by
// piece. The stream takes over the statement and frees it on Close, or, in
// its shared form, leaves the statement to its owner (who must keep it until
// the stream is closed).
#pragma once
#include <cstdint>

#include <sql.h>

#include "base/heap.h"
#include "base/result.h"
#include "base/streams/stream.h"

// ErrorNullData when the column is NULL (the statement then stays the
// caller's). GetSize fails with ErrorNotImplemented when the driver does not
// tell the length.
ResultCode OdbcColumnStreamCreate(Heap* heap, SQLHSTMT statement, Stream** stream);
// The same; ownsStatement false leaves the statement to the caller.
ResultCode OdbcColumnStreamOpen(Heap* heap, SQLHSTMT statement, bool ownsStatement, Stream** stream);
