#include "base/streams/odbcstream.h"

#include <algorithm>
#include <cstring>

#include "base/odbcapi.h"

namespace {

constexpr uint32_t kFirstPiece = 256;

struct OdbcColumnStream : Stream {
  SQLHSTMT statement;
  SQLUSMALLINT column;
  uint64_t position;
  SQLLEN total;         // SQL_NO_TOTAL when the driver does not say
  uint32_t firstLength; // bytes held in first
  bool complete;        // the driver has handed out the last piece
  uint32_t owns;
  uint8_t first[kFirstPiece];
};

bool Ok(SQLRETURN r) { return r == SQL_SUCCESS || r == SQL_SUCCESS_WITH_INFO; }

ResultCode OdbcRead(Stream* s, void* buffer, uint32_t length, uint32_t* read) {
  auto* o = static_cast<OdbcColumnStream*>(s);
  auto* dest = static_cast<uint8_t*>(buffer);
  *read = 0;
  uint32_t done = 0;
  if (o->position < o->firstLength) {
    done = std::min(length, o->firstLength - static_cast<uint32_t>(o->position));
    if (done) memcpy(dest, o->first + o->position, done);
  }
  bool atEnd = false;
  if (done < length) {
    if (o->complete) {
      atEnd = true;
    } else {
      SQLLEN indicator = 0;
      SQLLEN rest = length - done;
      SQLRETURN r = gOdbc.SQLGetData(o->statement, o->column, SQL_C_BINARY, dest + done, rest, &indicator);
      if (r == SQL_SUCCESS_WITH_INFO) {
        // More follows: the driver filled the whole rest of the request.
        done = length;
      } else if (r == SQL_SUCCESS) {
        // The last piece: the indicator gives its length.
        if (indicator > 0) done += static_cast<uint32_t>(std::min(indicator, rest));
        o->complete = true;
      } else if (r == SQL_NO_DATA) {
        o->complete = true;
        atEnd = true;
      } else {
        return ErrorFailure;
      }
    }
  } else if (length == 0) {
    atEnd = o->total != SQL_NO_TOTAL ? o->position >= static_cast<uint64_t>(o->total)
                                     : o->complete && o->position >= o->firstLength;
  }
  o->position += done;
  *read = done;
  return atEnd ? 1 : 0;
}

ResultCode OdbcGetSize(Stream* s, uint64_t* size) {
  auto* o = static_cast<OdbcColumnStream*>(s);
  if (o->total == SQL_NO_TOTAL) return ErrorNotImplemented;
  *size = static_cast<uint64_t>(o->total);
  return 0;
}

ResultCode OdbcGetPosition(Stream* s, uint64_t* position) {
  *position = static_cast<OdbcColumnStream*>(s)->position;
  return 0;
}

ResultCode OdbcClose(Stream* s, uint32_t) {
  auto* o = static_cast<OdbcColumnStream*>(s);
  if (o->owns) gOdbc.SQLFreeHandle(SQL_HANDLE_STMT, o->statement);
  MemoryFree(o->heap, 0, o);
  return 0;
}

const StreamOps kOdbcColumnOps = {
    OdbcRead, nullptr, nullptr, OdbcGetSize, OdbcGetPosition, nullptr, StreamSlotFlushZero,
    StreamSlotZero, StreamSlotOne, StreamSlotOne, OdbcClose,
};

}  // namespace

ResultCode OdbcColumnStreamCreate(Heap* heap, SQLHSTMT statement, Stream** stream) {
  return OdbcColumnStreamOpen(heap, statement, true, stream);
}

ResultCode OdbcColumnStreamOpen(Heap* heap, SQLHSTMT statement, bool ownsStatement, Stream** stream) {
  // A statement comes from the loaded driver manager.
  if (!statement || !DynLibraryStarted(&gOdbcLibrary)) return ErrorInvalidArgument;
  auto* o = static_cast<OdbcColumnStream*>(MemoryAlloc(heap, HeapZeroMemory, sizeof(OdbcColumnStream)));
  if (!o) return ErrorOutOfMemory;
  o->ops = &kOdbcColumnOps;
  o->heap = heap;
  o->statement = statement;
  o->column = 1;
  o->owns = ownsStatement ? 1 : 0;
  SQLLEN indicator = 0;
  SQLRETURN r = gOdbc.SQLGetData(statement, o->column, SQL_C_BINARY, o->first, kFirstPiece, &indicator);
  ResultCode result = 0;
  if (!Ok(r)) {
    result = ErrorFailure;
  } else if (indicator == SQL_NULL_DATA) {
    result = ErrorNullData;
  } else if (indicator == SQL_NO_TOTAL) {
    // Length unknown: the piece is full and reading goes on until the driver has no more.
    o->total = SQL_NO_TOTAL;
    o->firstLength = kFirstPiece;
  } else if (indicator < 0) {
    result = ErrorFailure;
  } else {
    o->total = indicator;
    o->firstLength = static_cast<uint32_t>(std::min<SQLLEN>(indicator, kFirstPiece));
  }
  if (result < 0) {
    MemoryFree(heap, 0, o);
    return result;
  }
  // A whole value in the first call leaves nothing for further calls.
  o->complete = r == SQL_SUCCESS;
  *stream = o;
  return 0;
}
