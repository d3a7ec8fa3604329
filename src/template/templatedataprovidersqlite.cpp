// The SQLite template data provider: data sources over a database
// connection, datasets over the named queries of a data file, and cursors
// that read their rows a hundred at a time.
//
// The connection is counted: the data source, each dataset and each cursor
// that uses it hold a reference, so an include that ends its frame never
// pulls the connection from under a cursor the engine still runs. A
// borrowed handle is never closed here; its lender ends our statements
// before it closes it.
#include "template/templatedataprovidersqlite.h"

#include <langinfo.h>
#include <sqlite3.h>
#include <strings.h>
#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "base/dates.h"
#include "base/log.h"
#include "base/strings.h"
#include "base/streams/memorystream.h"
#include "base/streams/sequencestream.h"
#include "base/streams/stream.h"
#include "base/timeoutflag.h"
#include "template/templatecache.h"
#include "template/templateparse.h"

namespace {

// A result that fits in one buffer is also what a plain loop may leave in its dataset's cache:
// with 100 rows the read ahead meets the end and the rows are kept, with 101 it meets another row
// and they are not.
constexpr uint32_t kBufferRows = 100;
constexpr int kBusyTimeoutMs = 60000;
constexpr uint32_t kOwnsStream = 1;
// Set before the data file is read, so a file that fails to parse is not read a second time.
constexpr uint32_t kParsed = 2;
constexpr uint32_t kOwnsConnection = 4;

// Loaded anew for each connection opened. Without a source the vfs name is null, which SQLite
// takes as its default vfs.
std::atomic<SqliteProviderVfsSource> vfsSource{nullptr};

struct SqliteCursor;

// What stat says of a database file: a connection is taken again only
// while its path still names this very file, unchanged.
struct FileStamp {
  dev_t device;
  ino_t inode;
  off_t size;
  timespec modified;
  // The inode's change time moves even when a program sets the modification time back, so a
  // rewrite that hides behind an old time still shows.
  timespec changed;
};

// A statement done with, reset, kept for its SQL text.
struct KeptStatement {
  std::string sql;
  // Owned by the list while it is in it. ConnectionPrepare takes the entry out when it hands the
  // statement on, so two cursors over the same text never step one statement.
  sqlite3_stmt* statement;
};
// The ninth statement put in pushes out the one at the back, which has waited longest.
constexpr size_t kKeptStatements = 8;

struct Connection {
  // A plain counter without a lock: a connection serves one run at a time. It is 0 while the
  // connection sits in the idle list, and OpenConnection sets it back to 1.
  int32_t references;
  sqlite3* db;  // null once a borrowed handle's lender has closed it
  // False for a lender's handle. Such a connection is neither parked nor closed here, and its
  // statements are finalized at once instead of being kept.
  bool owned;
  // Head of a list threaded through the cursors themselves. It holds no references; it exists so
  // that a closing handle can end the statements still open on it.
  SqliteCursor* cursors;  // cursors that hold a statement on db
  // A connection to a file, opened here, that may serve a later data
  // source: its path and vfs as opened, the file as it was then, the
  // statement that checks its schema when it is taken again (prepared
  // before any other: a schema change it has not seen is one no other
  // statement has seen), and the statements its data sources are done
  // with, latest first.
  bool reusable = false;
  std::string path;
  std::string vfs;
  FileStamp stamp{};
  sqlite3_stmt* probe = nullptr;
  std::vector<KeptStatement> kept;
};

struct Provider : TemplateDataProvider {
  Heap* heap;
  // Each data source holds one of these references, so the provider outlives the sources it made.
  std::atomic<int32_t> count;
  std::string path;  // UTF-8; empty with memory or a borrowed handle
  bool memory;
  // Set only for a provider made from a handle; all its data sources then share this one
  // connection. When it is null, each data source opens a connection or takes an idle one.
  Connection* borrowed;
  // Called once, on the last release, after the statements of a borrowed handle have ended.
  void (*onFree)(void* user);
  void* user;
};

struct Column {
  std::string name;
  // A TemplateValue type drawn from the declared column type. It decides how a stored value is
  // converted, whatever storage class SQLite reports for the row.
  int32_t type;
};

// The texts of a buffer of rows share blocks: a page of rows holds hundreds
// of short strings, each of which would otherwise be an allocation.
struct TextBlock {
  TextBlock* next;
  size_t used;
  // Counts the bytes from the start of the trailing array. The allocation is the array's offset
  // plus this, so the header is not part of it.
  size_t capacity;
  char bytes[1];
};
constexpr size_t kTextBlockBytes = 8192;

// Parameter values of one Count, and the count they gave.
struct CountEntry {
  // The strings in here are copies on the dataset's heap, freed with the dataset.
  std::vector<TemplateValue> values;
  int64_t count;
};

struct SqliteDataset : Dataset {
  // One for the data source that lists the dataset, one for each open cursor and one for each
  // result handed out by a resolve.
  int32_t references;
  Heap* heap;
  bool hasLabel;
  std::string label;
  std::string sql;
  std::vector<std::string> parameters;
  std::vector<TemplateStatement*> statements;  // parsed parameters; empty until first needed
  // Also true after a query that SQLite refused, with an empty column list, so that the refusal is
  // not looked up again for each field.
  bool columnsKnown;
  std::vector<Column> columns;
  std::vector<CountEntry> counts;
  // The count of a query without parameters; -1 until it has been counted.
  int64_t plainCount;
  Connection* connection;
  // The whole result of the query, kept only when it has no parameters. Cursors read it in place,
  // which holds because each of them has a reference to the dataset and the cache is freed only
  // with the dataset.
  TemplateValue* cachedRows;
  uint32_t cachedCount;
  TextBlock* cachedTexts;  // the strings of cachedRows
};

struct SqliteDataSource : TemplateDataSource {
  Heap* heap;
  Provider* provider;
  Connection* connection;
  uint32_t flags;
  Stream* stream;
  std::vector<SqliteDataset*> datasets;
};

struct SqliteCursor : DataCursor {
  Heap* heap;
  SqliteDataset* dataset;
  Connection* connection;
  // Null before the first bind or step, while the cached rows are used, and after the handle was
  // closed. A cursor with a statement is linked into its connection's list.
  sqlite3_stmt* statement;
  int32_t offset;
  int32_t step;
  int32_t limit;
  // One-based and counted over the unsliced result: with offset 10 and step 3 the rows read 11,
  // 14, 17. 0 before the first row.
  int32_t position;
  // 0 while the statement may have more rows, -1 once it has reported its end. Rows may still wait
  // in the buffer then.
  int32_t end;
  TemplateValue* buffer;  // the cursor's own rows, or the dataset's cached rows
  TextBlock* texts;       // the strings of its own rows
  // The current row within the buffer; -1 before the first Next, and equal to rows once the loop
  // has run out.
  int32_t index;
  uint32_t rows;
  uint32_t capacity;
  // Fixed when the cursor opens, from the columns known then. It is the stride of the buffer, so
  // it must not change while a buffer exists.
  uint32_t width;  // values per row
  bool plain;      // bound without filter, order, offset, step or limit
  // The buffer belongs to the dataset while this is set: it must be let go, not cleared or freed.
  bool usingCache;
  SqliteCursor* prevLinked;
  SqliteCursor* nextLinked;
  bool linked;
};

// ---------------------------------------------------------------- helpers

void LogSql(const char* function, int line, const char16_t* message) {
  LogWrite(LogWarning, ErrorFailure, __FILE__, line, function, u"Error executing SQL \"{0}\" in template", "S",
           message ? message : u"");
}

void LogSqlDb(const char* function, int line, sqlite3* db) {
  LogSql(function, line, db ? static_cast<const char16_t*>(sqlite3_errmsg16(db)) : u"database connection is closed");
}

void ConnectionAddRef(Connection* c) { c->references++; }

void ConnectionRelease(Connection* c);

// Puts the cursor at the head of its connection's list. A cursor already linked is left alone,
// since linking it twice would tie the list into a loop.
void LinkCursor(SqliteCursor* cursor) {
  if (cursor->linked) return;
  Connection* c = cursor->connection;
  cursor->prevLinked = nullptr;
  cursor->nextLinked = c->cursors;
  if (c->cursors) c->cursors->prevLinked = cursor;
  c->cursors = cursor;
  cursor->linked = true;
}

// Takes the cursor out from wherever it stands in the list. Calling it for a cursor that is not
// linked does nothing, which lets FinalizeCursorStatement run on any cursor.
void UnlinkCursor(SqliteCursor* cursor) {
  if (!cursor->linked) return;
  Connection* c = cursor->connection;
  if (cursor->prevLinked) cursor->prevLinked->nextLinked = cursor->nextLinked;
  else c->cursors = cursor->nextLinked;
  if (cursor->nextLinked) cursor->nextLinked->prevLinked = cursor->prevLinked;
  cursor->prevLinked = cursor->nextLinked = nullptr;
  cursor->linked = false;
}

// A statement for sql: one the connection keeps for that text, else a new
// one. SQLite's code.
int ConnectionPrepare(Connection* c, const std::string& sql, sqlite3_stmt** out) {
  *out = nullptr;
  sqlite3* db = c ? c->db : nullptr;
  // The handle was closed by its lender, or there is none. Callers treat this code like any other
  // failure to prepare.
  if (!db) return SQLITE_MISUSE;
  if (c->reusable && !c->probe) {
    // The schema check comes first, so that no statement is older. It reads
    // the schema as the statement would; a database too busy for it is too
    // busy for the statement, which is spared a second wait.
    int rc = sqlite3_prepare_v2(db, "SELECT 1 FROM sqlite_master LIMIT 1", -1, &c->probe, nullptr);
    // Without its check the connection still serves this run but is not parked afterwards. Only a
    // busy database ends the call here; for other codes the statement itself is tried and reports
    // its own error.
    if (rc != SQLITE_OK || !c->probe) {
      if (c->probe) sqlite3_finalize(c->probe);
      c->probe = nullptr;
      c->reusable = false;
      if (rc == SQLITE_BUSY) return rc;
    }
  }
  for (size_t i = 0; i < c->kept.size(); i++) {
    if (c->kept[i].sql != sql) continue;
    *out = c->kept[i].statement;
    // The statement now belongs to the caller, who gives it back through ConnectionDone.
    c->kept.erase(c->kept.begin() + static_cast<std::ptrdiff_t>(i));
    return SQLITE_OK;
  }
  return sqlite3_prepare_v2(db, sql.c_str(), static_cast<int>(sql.size()), out, nullptr);
}

void DropKept(Connection* c) {
  for (KeptStatement& k : c->kept) sqlite3_finalize(k.statement);
  c->kept.clear();
}

// A statement done with: a connection that serves later data sources keeps
// it for the same text, any other finalizes it.
void ConnectionDone(Connection* c, sqlite3_stmt* statement) {
  if (!statement) return;
  // Only a connection that may be parked gains from keeping statements. A borrowed handle must
  // have none of ours left when its lender closes it, so there the statement ends at once.
  if (!c || !c->owned || !c->reusable || !c->db || sqlite3_db_handle(statement) != c->db) {
    sqlite3_finalize(statement);
    return;
  }
  // The reset ends the statement's read and with it the lock on the file. Clearing the bindings
  // drops the copied strings and keeps the values of one run out of the next, as a reset alone
  // leaves them bound.
  sqlite3_reset(statement);
  sqlite3_clear_bindings(statement);
  const char* sql = sqlite3_sql(statement);
  try {
    // The key is the text SQLite holds for the statement; a later ConnectionPrepare has to ask for
    // exactly those bytes to get it back.
    c->kept.insert(c->kept.begin(), KeptStatement{sql ? sql : "", statement});
  } catch (const std::bad_alloc&) {
    sqlite3_finalize(statement);
    return;
  }
  if (c->kept.size() > kKeptStatements) {
    sqlite3_finalize(c->kept.back().statement);
    c->kept.pop_back();
  }
}

// Hands the statement back, to be kept or finalized, and leaves the cursor without one and
// unlinked. It may be called again or on a cursor that has no statement. The unlinking needs
// cursor->connection, so it comes before the connection is released.
void FinalizeCursorStatement(SqliteCursor* cursor) {
  ConnectionDone(cursor->connection, cursor->statement);
  cursor->statement = nullptr;
  UnlinkCursor(cursor);
}

// Frees what the values hold, not the array. It is for evaluated and copied values; the rows of a
// buffer have their strings in text blocks and must not come here.
void FreeValues(Heap* heap, TemplateValue* values, size_t count) {
  if (!values) return;
  for (size_t i = 0; i < count; i++) TemplateValueFree(heap, &values[i]);
}

ResultCode CopyValue(Heap* heap, const TemplateValue& from, TemplateValue* to) {
  *to = from;
  if (from.type != TemplateValueString) return ResultOk;
  to->string.text = static_cast<char*>(MemoryAlloc(heap, 0, from.string.length + 1));
  if (!to->string.text) {
    // The plain assignment above left a copy of the source's pointer in place. Marking the copy
    // empty keeps a later FreeValues from freeing a string that belongs to the source.
    to->type = TemplateValueEmpty;
    return ErrorOutOfMemory;
  }
  if (from.string.length) std::memcpy(to->string.text, from.string.text, from.string.length);
  to->string.text[from.string.length] = 0;
  return ResultOk;
}

// Compares by value across scales: 15 at scale 1 and 150 at scale 2 are both 1.5, since 15 is
// raised to 150 before the comparison. The 128-bit products leave room for 64-bit magnitudes. Two
// zeros are equal whatever their signs and scales.
bool SameDecimal(const TemplateDecimal& a, const TemplateDecimal& b) {
  if (a.magnitude == 0 && b.magnitude == 0) return true;
  if (a.sign != b.sign) return false;
  unsigned __int128 x = a.magnitude, y = b.magnitude;
  for (int s = a.scale; s < b.scale; s++) x *= 10;
  for (int s = b.scale; s < a.scale; s++) y *= 10;
  return x == y;
}

bool SameValue(const TemplateValue& a, const TemplateValue& b) {
  // An integer 1 and a decimal 1.0 count as different. For the count cache that merely means one
  // more query, whereas a false match would return a wrong count.
  if (a.type != b.type) return false;
  switch (a.type) {
    case TemplateValueString:
      return a.string.length == b.string.length &&
             (a.string.length == 0 || std::memcmp(a.string.text, b.string.text, a.string.length) == 0);
    case TemplateValueInteger: return a.integer == b.integer;
    case TemplateValueDecimal: return SameDecimal(a.decimal, b.decimal);
    case TemplateValueCurrency: return a.currency == b.currency;
    case TemplateValueDate: return a.date == b.date;
    case TemplateValueBoolean: return (a.boolean != 0) == (b.boolean != 0);
    // Two empty values are equal, so a count asked with an unserved parameter is found again too.
    default: return true;
  }
}

// Declared types, compared without case.
int32_t ValueTypeOf(const char* declared) {
  // SQLite gives no declared type for an expression such as a sum, so its values reach the
  // template as strings.
  if (!declared) return TemplateValueString;
  auto is = [&](const char* name) { return strcasecmp(declared, name) == 0; };
  if (is("int") || is("integer")) return TemplateValueInteger;
  // These two are compared by their first seven letters, which lets "decimal(10,2)" through; the
  // other names must match whole.
  if (strncasecmp(declared, "decimal", 7) == 0 || strncasecmp(declared, "numeric", 7) == 0 || is("float") ||
      is("double") || is("real"))
    return TemplateValueDecimal;
  if (is("money") || is("currency")) return TemplateValueCurrency;
  if (is("date") || is("datetime") || is("time")) return TemplateValueDate;
  if (is("bit") || is("bool") || is("boolean")) return TemplateValueBoolean;
  return TemplateValueString;
}

// x × 10000 rounded half away from zero; false outside 64 bits.
bool TenThousandths(double x, int64_t* out) {
  if (!std::isfinite(x)) return false;
  double scaled = std::fabs(x) * 10000.0 + 0.5;
  // The constant is 2 to the 63rd once it is a double, so the strict comparison keeps the cast
  // below in range. Negating the result cannot overflow either.
  if (!(scaled < 9223372036854775807.0)) return false;
  int64_t magnitude = static_cast<int64_t>(scaled);
  *out = x < 0 ? -magnitude : magnitude;
  return true;
}

void FreeTexts(Heap* heap, TextBlock** store) {
  while (TextBlock* b = *store) {
    *store = b->next;
    MemoryFree(heap, 0, b);
  }
}

// Empties the store; one block of the usual size stays for the next rows.
void ResetTexts(Heap* heap, TextBlock** store) {
  TextBlock* keep = *store;
  if (keep && keep->capacity == kTextBlockBytes) *store = keep->next;
  else keep = nullptr;
  FreeTexts(heap, store);
  if (keep) {
    keep->next = nullptr;
    keep->used = 0;
    *store = keep;
  }
}

// A NUL-terminated copy in the store, or null.
char* StoreText(Heap* heap, TextBlock** store, const void* bytes, size_t length) {
  size_t need = length + 1;
  TextBlock* b = *store;
  if (!b || b->capacity - b->used < need) {
    size_t capacity = std::max(kTextBlockBytes, need);
    auto* n = static_cast<TextBlock*>(MemoryAlloc(heap, 0, offsetof(TextBlock, bytes) + capacity));
    if (!n) return nullptr;
    n->used = 0;
    n->capacity = capacity;
    // A long text gets a block of its own behind the current one, whose
    // room stays for the texts that follow.
    if (b && capacity > kTextBlockBytes) {
      // A text of 10000 bytes needs 10001, more than the usual 8192, and fills its own block
      // exactly.
      n->next = b->next;
      b->next = n;
    } else {
      n->next = b;
      *store = n;
    }
    b = n;
  }
  char* text = b->bytes + b->used;
  if (length) std::memcpy(text, bytes, length);
  text[length] = 0;
  b->used += need;
  return text;
}

ResultCode NewString(Heap* heap, TextBlock** store, const void* bytes, size_t length, TemplateValue* value) {
  // A value keeps its length in 32 bits.
  if (length > 0xffffffffu) return ErrorOutOfMemory;
  char* text = StoreText(heap, store, bytes, length);
  if (!text) return ErrorOutOfMemory;
  value->type = TemplateValueString;
  // The value only points into the store. Whoever copies it must not free the text, and must not
  // use it after the store is reset.
  value->string.text = text;
  value->string.length = static_cast<uint32_t>(length);
  return ResultOk;
}

// One column of the current row by its value type and storage class.
ResultCode ConvertColumn(Heap* heap, TextBlock** store, sqlite3_stmt* statement, int column, int32_t type,
                         TemplateValue* value) {
  *value = TemplateValue{};
  // Asked before any of the conversions below, because SQLite leaves the reported type undefined
  // once a column has been converted.
  int storage = sqlite3_column_type(statement, column);
  if (storage == SQLITE_NULL) return ResultOk;
  switch (type) {
    case TemplateValueString: {
      const void* bytes = storage == SQLITE_BLOB ? sqlite3_column_blob(statement, column)
                                                 : static_cast<const void*>(sqlite3_column_text(statement, column));
      // Asked after the text or blob was fetched: fetching may convert the value, and the length
      // has to be that of the converted bytes.
      int length = sqlite3_column_bytes(statement, column);
      // A zero-length blob also comes as a null pointer, but with length 0; it becomes an empty
      // string, which is not the same as an empty value.
      if (!bytes && length) return ErrorOutOfMemory;
      return NewString(heap, store, bytes, static_cast<size_t>(length), value);
    }
    case TemplateValueInteger:
      if (storage == SQLITE_BLOB) return ResultOk;
      value->type = TemplateValueInteger;
      value->integer = sqlite3_column_int(statement, column);
      return ResultOk;
    case TemplateValueDecimal: {
      if (storage == SQLITE_BLOB) return ResultOk;
      int64_t tenThousandths = 0;
      // Outside 64 bits there is no such decimal: the value stays empty.
      if (!TenThousandths(sqlite3_column_double(statement, column), &tenThousandths)) return ResultOk;
      value->type = TemplateValueDecimal;
      // 1.23456 in the database arrives as magnitude 12346 with scale 4.
      value->decimal.scale = 4;
      value->decimal.sign = tenThousandths < 0 ? TemplateDecimalNegative : 0;
      value->decimal.magnitude =
          tenThousandths < 0 ? static_cast<uint64_t>(-tenThousandths) : static_cast<uint64_t>(tenThousandths);
      return ResultOk;
    }
    case TemplateValueCurrency: {
      if (storage == SQLITE_BLOB) return ResultOk;
      int64_t tenThousandths = 0;
      if (!TenThousandths(sqlite3_column_double(statement, column), &tenThousandths)) return ResultOk;
      value->type = TemplateValueCurrency;
      // The same ten thousandths as for a decimal, but signed and without a separate scale: 1.5
      // becomes 15000.
      value->currency = tenThousandths;
      return ResultOk;
    }
    case TemplateValueDate:
      // Numbers are taken as they stand, in the same second count that DateTimeParse yields for
      // text.
      if (storage == SQLITE_INTEGER || storage == SQLITE_FLOAT) {
        value->type = TemplateValueDate;
        value->date = sqlite3_column_int64(statement, column);
      } else if (storage == SQLITE_TEXT) {
        const char16_t* text = static_cast<const char16_t*>(sqlite3_column_text16(statement, column));
        int bytes = sqlite3_column_bytes16(statement, column);
        int64_t seconds = 0;
        // The length comes in bytes and the parser wants UTF-16 units, hence the half. Text that
        // is no date leaves the value empty rather than failing the row.
        if (text && DateTimeParse(text, &seconds, bytes / 2) == ResultOk) {
          value->type = TemplateValueDate;
          value->date = seconds;
        }
      }
      return ResultOk;
    case TemplateValueBoolean:
      value->type = TemplateValueBoolean;
      // True is -1 in template values, here as in the "first" and "last" fields.
      value->boolean = sqlite3_column_int64(statement, column) != 0 ? -1 : 0;
      return ResultOk;
    default:
      return ResultOk;
  }
}

// ---------------------------------------------------------------- connections

int BusyHandler(void*, int count) {
  // SQLite's own back-off, cut short by the request's time-out.
  static const int kDelays[] = {1, 2, 5, 10, 15, 20, 25, 25, 25, 50, 50, 100};
  constexpr int kSteps = sizeof kDelays / sizeof kDelays[0];
  if (TimeoutFlagIsSet()) return 0;
  int64_t waited = 0;
  for (int i = 0; i < count && i < kSteps; i++) waited += kDelays[i];
  if (count > kSteps) waited += static_cast<int64_t>(count - kSteps) * kDelays[kSteps - 1];
  int delay = kDelays[count < kSteps ? count : kSteps - 1];
  int64_t remaining = kBusyTimeoutMs - waited;
  if (remaining <= 0) return 0;
  if (delay > remaining) delay = static_cast<int>(remaining);
  sqlite3_sleep(delay);
  // Checked again after the sleep, so a time-out that fell during it does not cost another attempt
  // at the lock.
  return TimeoutFlagIsSet() ? 0 : 1;
}

// A nonzero answer interrupts the running statement. Its step then returns neither a row nor the
// end, which the callers take as a failure.
int ProgressHandler(void*) { return TimeoutFlagIsSet() ? 1 : 0; }

// Reading statements only: a data file cannot change the database, attach
// another, or reach the tokenizer function that hands out native pointers.
int Authorizer(void*, int action, const char*, const char* second, const char*, const char*) {
  switch (action) {
    case SQLITE_READ:
    case SQLITE_SELECT:
    case SQLITE_RECURSIVE:
      return SQLITE_OK;
    case SQLITE_FUNCTION:
      // For a function call the name comes in the second text argument.
      if (second && (strcasecmp(second, "fts3_tokenizer") == 0 || strcasecmp(second, "load_extension") == 0))
        return SQLITE_DENY;
      return SQLITE_OK;
    default:
      return SQLITE_DENY;
  }
}

void GlobalInit() {
  static bool done = false;
  if (done) return;
  done = true;
  // Fails harmlessly when SQLite has already started (the database layer
  // then set the same before its first call).
  sqlite3_config(SQLITE_CONFIG_URI, 0);
  sqlite3_initialize();
}

// False for a path that is missing or not a regular file. OpenConnection still tries to open it
// then; the connection is merely not kept for later.
bool StampOf(const std::string& path, FileStamp* stamp) {
  struct stat st {};
  // lstat: a link put in the file's place is not the file that was opened.
  if (lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  stamp->device = st.st_dev;
  stamp->inode = st.st_ino;
  stamp->size = st.st_size;
  stamp->modified = st.st_mtim;
  stamp->changed = st.st_ctim;
  return true;
}

bool SameStamp(const FileStamp& a, const FileStamp& b) {
  return a.device == b.device && a.inode == b.inode && a.size == b.size &&
         a.modified.tv_sec == b.modified.tv_sec && a.modified.tv_nsec == b.modified.tv_nsec &&
         a.changed.tv_sec == b.changed.tv_sec && a.changed.tv_nsec == b.changed.tv_nsec;
}

int64_t NowSeconds() {
  // The monotonic clock is not moved when the system time is set, so idle times cannot jump.
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return now.tv_sec;
}

// Opening a database file and reading its schema costs more than a whole
// page of rows, so a connection to a file outlives its data source for a
// while: an idle one is taken again by the next data source over the same
// path and file system while the file is the one it opened, unchanged.
// Such a connection never holds a statement or a transaction, and nothing
// a template runs can change it (the authorizer lets reading through only).
struct IdleConnection {
  Connection* connection;
  int64_t since;
};
constexpr size_t kIdleMax = 4;
constexpr int64_t kIdleSeconds = 60;

// Statements go before the handle. sqlite3_close_v2 would otherwise keep the database open until
// the last of them is finalized. With a borrowed handle db is null by now, and only the record is
// deleted.
void CloseConnection(Connection* c) {
  DropKept(c);
  if (c->probe) sqlite3_finalize(c->probe);
  if (c->db) sqlite3_close_v2(c->db);
  delete c;
}

// What is still idle when the process ends closes with it.
struct IdleList : std::vector<IdleConnection> {
  ~IdleList() {
    for (IdleConnection& entry : *this) CloseConnection(entry.connection);
  }
};
// Guards the idle list. Closing connections and checking schemas happen outside it, so that slow
// file work in one thread does not hold up another.
std::mutex idleLock;
// Ordered by the time of parking, oldest first: new entries go to the end and a full list gives up
// its front.
IdleList idle;
// A copy of the list's size that can be read without the lock, so an empty list costs a caller no
// locking. It is updated under the lock wherever the list changes.
std::atomic<size_t> idleCount{0};

// Takes out the connections idle too long (all with a negative limit).
void TakeExpired(int64_t now, std::vector<Connection*>* expired) {
  for (size_t i = 0; i < idle.size();) {
    if (now < 0 || now - idle[i].since > kIdleSeconds) {
      expired->push_back(idle[i].connection);
      idle.erase(idle.begin() + static_cast<std::ptrdiff_t>(i));
    } else {
      i++;
    }
  }
  idleCount = idle.size();
}

void CloseAll(const std::vector<Connection*>& connections) {
  for (Connection* c : connections) CloseConnection(c);
}

// The schema read when the connection was opened may be out of date: a
// statement over the schema table compares its cookie, and the connection
// reads the schema again when it has changed. The kept statements then go
// too: what they say of their columns is what the old schema said.
bool SchemaChecked(Connection* c) {
  if (!c->probe) return true;  // nothing prepared yet: no schema read to check
  // This counter rises when SQLite prepares the statement again by itself, which the step below
  // makes it do if the schema cookie has changed. Comparing it before and after tells whether the
  // schema moved.
  int before = sqlite3_stmt_status(c->probe, SQLITE_STMTSTATUS_REPREPARE, 0);
  int rc = sqlite3_step(c->probe);
  // Ends the check's own read, so the connection does not hold on to an old view of the file.
  int reset = sqlite3_reset(c->probe);
  if (sqlite3_stmt_status(c->probe, SQLITE_STMTSTATUS_REPREPARE, 0) != before) DropKept(c);
  return (rc == SQLITE_ROW || rc == SQLITE_DONE) && reset == SQLITE_OK;
}

// An idle connection to this file, or null.
Connection* TakeIdle(const std::string& path, const char* vfs, const FileStamp& stamp) {
  if (idleCount.load() == 0) return nullptr;
  std::vector<Connection*> expired;
  Connection* found = nullptr;
  {
    std::lock_guard<std::mutex> hold(idleLock);
    TakeExpired(NowSeconds(), &expired);
    for (size_t i = 0; i < idle.size(); i++) {
      Connection* c = idle[i].connection;
      // A null vfs name is stored as an empty string, so it is compared as one.
      if (c->path != path || c->vfs != (vfs ? vfs : "")) continue;
      // Out of the list while the lock is held: from here on no other thread can take the same
      // connection.
      idle.erase(idle.begin() + static_cast<std::ptrdiff_t>(i));
      idleCount = idle.size();
      // Another file now under the path: the old connection goes.
      if (SameStamp(c->stamp, stamp)) found = c;
      else expired.push_back(c);
      break;
    }
  }
  CloseAll(expired);
  // Done without the lock, since the check reads the file and may wait on a busy database. A
  // connection that fails it is closed, and the caller opens a new one.
  if (found && !SchemaChecked(found)) {
    CloseConnection(found);
    found = nullptr;
  }
  return found;
}

// Keeps a released connection for the next data source when it is clean.
bool ParkConnection(Connection* c) {
  if (!c->reusable || !c->db || !sqlite3_get_autocommit(c->db)) return false;
  // Walks the statements SQLite knows on this handle. One that is neither the schema check nor a
  // kept one, or one that is still in the middle of a run, would carry over into the next data
  // source, so it rules out parking.
  for (sqlite3_stmt* s = sqlite3_next_stmt(c->db, nullptr); s; s = sqlite3_next_stmt(c->db, s)) {
    bool ours = s == c->probe;
    for (size_t i = 0; !ours && i < c->kept.size(); i++) ours = c->kept[i].statement == s;
    if (!ours || sqlite3_stmt_busy(s)) return false;
  }
  std::vector<Connection*> expired;
  {
    std::lock_guard<std::mutex> hold(idleLock);
    int64_t now = NowSeconds();
    TakeExpired(now, &expired);
    // The list never grows past kIdleMax: the oldest entry makes room and is closed below, after
    // the lock.
    if (idle.size() >= kIdleMax) {
      expired.push_back(idle.front().connection);
      idle.erase(idle.begin());
    }
    try {
      idle.push_back(IdleConnection{c, now});
    } catch (const std::bad_alloc&) {
      expired.push_back(c);
    }
    idleCount = idle.size();
  }
  CloseAll(expired);
  return true;
}

// The connection comes back with one reference, the caller's, whether it was taken from the idle
// list or opened.
ResultCode OpenConnection(Provider* provider, Connection** out) {
  *out = nullptr;
  GlobalInit();
  SqliteProviderVfsSource source = vfsSource.load();
  const char* vfs = source ? source() : nullptr;
  FileStamp stamp{};
  // The stamp is taken before the file is opened. If the file is replaced in between, the stamp is
  // the old file's and will not match later, so the mix-up costs a fresh open and nothing else. A
  // memory database is never reused: each one starts empty and belongs to one data source.
  bool reusable = !provider->memory && StampOf(provider->path, &stamp);
  if (reusable) {
    if (Connection* c = TakeIdle(provider->path, vfs, stamp)) {
      c->references = 1;
      *out = c;
      return ResultOk;
    }
  }
  sqlite3* db = nullptr;
  // A connection serves one run at a time: SQLite's own locking of it
  // would only cost a lock per column read.
  int flags = provider->memory ? SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_MEMORY
                               : SQLITE_OPEN_READONLY | SQLITE_OPEN_NOFOLLOW;
  flags |= SQLITE_OPEN_NOMUTEX;
  int rc = sqlite3_open_v2(provider->memory ? ":memory:" : provider->path.c_str(), &db, flags, vfs);
  // A failed open can still return a handle. It carries the error text and has to be closed all
  // the same.
  if (rc != SQLITE_OK) {
    LogWrite(LogError, ErrorFailure, __FILE__, __LINE__, "ProviderCreateDataSources",
             u"Error calling sqlite3_open_v2. {0}", "S",
             db ? static_cast<const char16_t*>(sqlite3_errmsg16(db)) : u"out of memory");
    if (db) sqlite3_close_v2(db);
    return ErrorFailure;
  }
  // These settings belong to the handle, as do the handlers and the authorizer below. An idle
  // connection that is taken again already has them, which is why that path returns early.
  sqlite3_db_config(db, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
  sqlite3_db_config(db, SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, nullptr);
  sqlite3_db_config(db, SQLITE_DBCONFIG_ENABLE_FTS3_TOKENIZER, 0, nullptr);
  sqlite3_db_config(db, SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, 0, nullptr);
  sqlite3_busy_handler(db, BusyHandler, nullptr);
  // Asks about the time-out roughly every 1000 steps of SQLite's virtual machine, so a long query
  // ends even when it yields no rows.
  sqlite3_progress_handler(db, 1000, ProgressHandler, nullptr);
  sqlite3_set_authorizer(db, Authorizer, nullptr);
  auto* c = new (std::nothrow) Connection{1, db, true, nullptr};
  if (!c) {
    sqlite3_close_v2(db);
    return ErrorOutOfMemory;
  }
  if (reusable) {
    try {
      c->path = provider->path;
      c->vfs = vfs ? vfs : "";
      c->stamp = stamp;
      // Set last, once path, vfs and stamp are in place. If copying them runs out of memory, the
      // connection works as usual and is closed after use.
      c->reusable = true;
    } catch (const std::bad_alloc&) {
      c->reusable = false;
    }
  }
  *out = c;
  return ResultOk;
}

// The last reference parks an owned connection if it can be parked, and closes it otherwise. A
// null argument is allowed.
void ConnectionRelease(Connection* c) {
  if (!c || --c->references > 0) return;
  if (c->owned && ParkConnection(c)) return;
  if (!c->owned) c->db = nullptr;  // the lender's to close
  CloseConnection(c);
}

// ---------------------------------------------------------------- datasets

extern const DatasetOps kDatasetOps;
extern const DataCursorOps kCursorOps;

void DatasetFreeCache(SqliteDataset* d) {
  if (d->cachedRows) MemoryFree(d->heap, 0, d->cachedRows);
  FreeTexts(d->heap, &d->cachedTexts);
  d->cachedRows = nullptr;
  d->cachedCount = 0;
}

int32_t DatasetAddRef(Dataset* dataset) { return ++static_cast<SqliteDataset*>(dataset)->references; }

// On the last reference no cursor is left, so nobody reads the cached rows any more. Parsed
// parameters and remembered counts go as well, then the reference to the connection, which may
// park it.
int32_t DatasetRelease(Dataset* dataset) {
  auto* d = static_cast<SqliteDataset*>(dataset);
  int32_t left = --d->references;
  if (left > 0) return left;
  DatasetFreeCache(d);
  for (TemplateStatement* s : d->statements) TemplateStatementRelease(s);
  for (CountEntry& e : d->counts) FreeValues(d->heap, e.values.data(), e.values.size());
  ConnectionRelease(d->connection);
  delete d;
  return 0;
}

// The columns of the query, learned once. An SQL error leaves the list
// empty (the query answers no field); other failures are ErrorFailure.
ResultCode LearnColumns(SqliteDataset* d) {
  if (d->columnsKnown) return ResultOk;
  sqlite3* db = d->connection ? d->connection->db : nullptr;
  if (!db) return ErrorFailure;
  sqlite3_stmt* statement = nullptr;
  int rc = ConnectionPrepare(d->connection, d->sql, &statement);
  if (rc != SQLITE_OK) {
    if (statement) sqlite3_finalize(statement);
    // These two codes lie with the query itself, so the empty answer is final. Others, such as a
    // busy database, leave columnsKnown unset and the next call tries again.
    if (rc == SQLITE_ERROR || rc == SQLITE_AUTH) {
      d->columns.clear();
      d->columnsKnown = true;
      return ResultOk;
    }
    return ErrorFailure;
  }
  ResultCode result = ResultOk;
  try {
    int n = statement ? sqlite3_column_count(statement) : 0;
    d->columns.clear();
    for (int i = 0; i < n; i++) {
      const char* name = sqlite3_column_name(statement, i);
      // The name belongs to the statement and is copied, because the dataset outlives it.
      d->columns.push_back(Column{name ? name : "", ValueTypeOf(sqlite3_column_decltype(statement, i))});
    }
    d->columnsKnown = true;
  } catch (const std::bad_alloc&) {
    result = ErrorOutOfMemory;
  }
  // Kept: the first cursor that runs the query as it stands takes it again.
  ConnectionDone(d->connection, statement);
  return result;
}

// With two columns of the same name the first one answers; -1 when there is none.
int ColumnIndex(const SqliteDataset* d, const char* name, size_t length) {
  for (size_t i = 0; i < d->columns.size(); i++)
    if (TemplateNameEquals(d->columns[i].name.data(), d->columns[i].name.size(), name, length))
      return static_cast<int>(i);
  return -1;
}

// A request without a dataset name fits any dataset, labelled or not; one with a name needs an
// equal label. An empty field matches nothing.
ResultCode DatasetMatch(Dataset* dataset, const char* name, uint32_t nameLength, const char* field,
                        uint32_t fieldLength) {
  auto* d = static_cast<SqliteDataset*>(dataset);
  if (nameLength && (!d->hasLabel || !TemplateNameEquals(d->label.data(), d->label.size(), name, nameLength)))
    return ResultFalse;
  if (!fieldLength) return ResultFalse;
  // Pseudo fields are answered before the columns are learned, so they need no database and match
  // even where the query is faulty.
  if (TemplateIsPseudoField(field, fieldLength)) return ResultOk;
  ResultCode rc = LearnColumns(d);
  if (Failed(rc)) return rc;
  return ColumnIndex(d, field, fieldLength) >= 0 ? ResultOk : ResultFalse;
}

// Parameter texts parsed as expressions, once.
ResultCode ParseParameters(SqliteDataset* d, const TemplateContext* context) {
  // Equal sizes mean that all are parsed, or that there are none. After a failure the parsed ones
  // stay, and the next call goes on with the first one missing.
  if (d->statements.size() == d->parameters.size()) return ResultOk;
  try {
    // Room is made beforehand so that the push_back below cannot fail and lose a statement just
    // parsed.
    d->statements.reserve(d->parameters.size());
    for (size_t i = d->statements.size(); i < d->parameters.size(); i++) {
      const std::string& p = d->parameters[i];
      TemplateStatement* statement = nullptr;
      // The stored text still has its enclosing characters; the first and last byte are cut off
      // here.
      ResultCode rc = TemplateParse(context, p.data() + 1, p.size() >= 2 ? p.size() - 2 : 0, &statement);
      if (Failed(rc)) return rc;
      d->statements.push_back(statement);
    }
  } catch (const std::bad_alloc&) {
    return ErrorOutOfMemory;
  }
  return ResultOk;
}

// A parameter's value with its names taken from the open cursors,
// innermost first; a name no cursor serves is empty. The value (a string
// on the context's heap) is the caller's.
ResultCode EvaluateParameter(const TemplateContext* context, const TemplateStatement* statement,
                             DataCursor* const* cursors, uint32_t cursorCount, TemplateValue* value) {
  *value = TemplateValue{};
  // Not a failure: the value stays empty and is bound as NULL.
  if (!statement) return ResultFalse;
  size_t count = 0;
  const TemplateName* names = nullptr;
  TemplateStatementNames(statement, &count, &names);
  std::vector<TemplateValue> values;
  try {
    values.assign(count, TemplateValue{});
  } catch (const std::bad_alloc&) {
    return ErrorOutOfMemory;
  }
  for (size_t n = 0; n < count; n++) {
    // The innermost cursor is the last in the array, so the walk runs backwards and stops at the
    // first match.
    for (uint32_t i = cursorCount; i-- > 0;) {
      DataCursor* c = cursors[i];
      if (c->ops->Match(c, names[n].dataset, names[n].datasetLength, names[n].field, names[n].fieldLength) != 0)
        continue;
      ResultCode rc = c->ops->GetValue(c, names[n].field, names[n].fieldLength, &values[n]);
      if (Failed(rc)) return rc;
      break;
    }
  }
  ResultCode rc = TemplateEvaluateStatement(context->heap, statement, context, values.data(), nullptr, value);
  // Success codes are folded into ResultOk, so that callers have to tell only failure from
  // success.
  return Failed(rc) ? rc : ResultOk;
}

// Binds one value to "?" number index; false with SQLite's code in *code.
int BindValue(sqlite3_stmt* statement, int index, const TemplateValue& v) {
  switch (v.type) {
    case TemplateValueEmpty:
      return sqlite3_bind_null(statement, index);
    case TemplateValueString:
      // A null pointer would bind NULL. The literal keeps an empty string an empty string.
      // SQLITE_TRANSIENT makes SQLite copy the bytes, which lets the caller free the value right
      // after binding.
      return sqlite3_bind_text(statement, index, v.string.length ? v.string.text : "",
                               static_cast<int>(v.string.length), SQLITE_TRANSIENT);
    case TemplateValueInteger:
      return sqlite3_bind_int(statement, index, v.integer);
    case TemplateValueDecimal: {
      double x = static_cast<double>(v.decimal.magnitude);
      // Magnitude 12346 at scale 4 is divided by ten four times and gives 1.2346.
      for (int s = 0; s < v.decimal.scale; s++) x /= 10.0;
      if (v.decimal.sign & TemplateDecimalNegative) x = -x;
      return sqlite3_bind_double(statement, index, x);
    }
    case TemplateValueCurrency:
      return sqlite3_bind_double(statement, index, static_cast<double>(v.currency) / 10000.0);
    case TemplateValueDate: {
      int32_t year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
      DateTimeSplit(v.date, &year, &month, &day, &hour, &minute, &second);
      char text[64];
      // Fields of fixed width, zero-padded and from year down to second, sort as text in the order
      // of time.
      snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d", year, month, day, hour, minute, second);
      return sqlite3_bind_text(statement, index, text, -1, SQLITE_TRANSIENT);
    }
    case TemplateValueBoolean:
      // A template's true is -1; SQL compares with 1.
      return sqlite3_bind_int(statement, index, v.boolean ? 1 : 0);
    default:
      return SQLITE_OK;
  }
}

// Evaluates and binds statements in order, from "?" number first.
ResultCode BindStatements(const TemplateContext* context, sqlite3_stmt* statement,
                          const std::vector<TemplateStatement*>& statements, int first, DataCursor* const* cursors,
                          uint32_t cursorCount, const char* function) {
  for (size_t i = 0; i < statements.size(); i++) {
    TemplateValue value{};
    ResultCode rc = EvaluateParameter(context, statements[i], cursors, cursorCount, &value);
    if (Failed(rc)) return rc;
    int bound = BindValue(statement, first + static_cast<int>(i), value);
    TemplateValueFree(context->heap, &value);
    if (bound != SQLITE_OK) {
      // A placeholder inside a string literal leaves no "?" to bind: the
      // statement would run with another meaning.
      const char* reason = sqlite3_errstr(bound);
      std::u16string message(reason, reason + std::strlen(reason));
      LogSql(function, __LINE__, message.c_str());
      return ErrorFailure;
    }
  }
  return ResultOk;
}

// Works on a copy, so the caller's context is not changed. Without one, the dataset's or cursor's
// heap and the current time stand in.
TemplateContext DefaultContext(const TemplateContext* context, Heap* heap) {
  if (context) return *context;
  TemplateContext c;
  TemplateContextInit(&c, heap, static_cast<int64_t>(time(nullptr)));
  return c;
}

// Allocates the cursor and its buffer but prepares nothing: the statement comes with the bind, or
// with the first Next if there was none.
ResultCode DatasetOpenCursor(Dataset* dataset, DataCursor** out) {
  *out = nullptr;
  auto* d = static_cast<SqliteDataset*>(dataset);
  ResultCode rc = LearnColumns(d);
  if (Failed(rc)) return rc;
  auto* c = new (std::nothrow) SqliteCursor{};
  if (!c) return ErrorOutOfMemory;
  c->ops = &kCursorOps;
  c->heap = d->heap;
  c->dataset = d;
  c->connection = d->connection;
  c->offset = 0;
  c->step = 1;
  c->limit = -1;
  c->index = -1;
  c->capacity = kBufferRows;
  c->width = static_cast<uint32_t>(d->columns.size());
  c->plain = true;
  size_t bytes = 0;
  // The buffer is zeroed because a zeroed value is an empty one. A query without columns gets no
  // buffer, which the other cursor methods allow for.
  if (c->width && (!SizeMul(sizeof(TemplateValue) * kBufferRows, c->width, &bytes) ||
                   !(c->buffer = static_cast<TemplateValue*>(MemoryAlloc(d->heap, HeapZeroMemory, bytes))))) {
    delete c;
    return ErrorOutOfMemory;
  }
  // References are taken only now that nothing can fail any more, so the failure paths above have
  // none to give back.
  DatasetAddRef(d);
  if (c->connection) ConnectionAddRef(c->connection);
  *out = c;
  return ResultOk;
}

ResultCode DatasetCount(Dataset* dataset, const TemplateContext* given, DataCursor* const* cursors,
                        uint32_t cursorCount, int64_t* count) {
  auto* d = static_cast<SqliteDataset*>(dataset);
  *count = 0;
  // Only a query without parameters has a single count; any other is looked up by its parameter
  // values further down.
  if (d->parameters.empty() && d->plainCount >= 0) {
    *count = d->plainCount;
    return ResultOk;
  }
  TemplateContext context = DefaultContext(given, d->heap);
  ResultCode rc = ParseParameters(d, &context);
  if (Failed(rc)) return rc;
  std::vector<TemplateValue> values;
  // The evaluated values are on the context's heap, not the dataset's, and each way out from here
  // on has to free them.
  auto freeValues = [&] { FreeValues(context.heap, values.data(), values.size()); };
  try {
    for (TemplateStatement* s : d->statements) {
      TemplateValue v{};
      rc = EvaluateParameter(&context, s, cursors, cursorCount, &v);
      if (Failed(rc)) {
        freeValues();
        return rc;
      }
      values.push_back(v);
    }
  } catch (const std::bad_alloc&) {
    freeValues();
    return ErrorOutOfMemory;
  }
  if (!values.empty()) {
    for (const CountEntry& e : d->counts) {
      // A remembered count holds only if the values agree one by one in the same order.
      bool same = e.values.size() == values.size();
      for (size_t i = 0; same && i < values.size(); i++) same = SameValue(e.values[i], values[i]);
      if (same) {
        *count = e.count;
        freeValues();
        return ResultOk;
      }
    }
  }
  sqlite3* db = d->connection ? d->connection->db : nullptr;
  std::string sql;
  try {
    // The line break keeps a query that ends in a "--" comment from swallowing the closing
    // parenthesis. CursorBindImpl breaks its lines for the same reason.
    sql = "SELECT COUNT(*) FROM (" + d->sql + "\n)";
  } catch (const std::bad_alloc&) {
    freeValues();
    return ErrorOutOfMemory;
  }
  sqlite3_stmt* statement = nullptr;
  if (!db || ConnectionPrepare(d->connection, sql, &statement) != SQLITE_OK || !statement) {
    LogSqlDb("DatasetCount", __LINE__, db);
    if (statement) sqlite3_finalize(statement);
    freeValues();
    return ErrorFailure;
  }
  for (size_t i = 0; i < values.size(); i++) {
    if (BindValue(statement, static_cast<int>(i) + 1, values[i]) != SQLITE_OK) {
      LogSqlDb("DatasetCount", __LINE__, db);
      ConnectionDone(d->connection, statement);
      freeValues();
      return ErrorFailure;
    }
  }
  int stepped = sqlite3_step(statement);
  if (stepped != SQLITE_ROW) {
    LogSqlDb("DatasetCount", __LINE__, db);
    ConnectionDone(d->connection, statement);
    freeValues();
    return ErrorFailure;
  }
  *count = static_cast<int64_t>(sqlite3_column_int(statement, 0));
  ConnectionDone(d->connection, statement);
  if (values.empty()) {
    d->plainCount = *count;
    return ResultOk;
  }
  // The entry keeps copies: the evaluated strings live on the context's heap.
  CountEntry entry;
  entry.count = *count;
  try {
    entry.values.assign(values.size(), TemplateValue{});
    for (size_t i = 0; i < values.size(); i++) {
      // Thrown to share the clean-up below. Failing to remember the count is no failure of the
      // call: *count is set already and ResultOk is returned.
      if (Failed(CopyValue(d->heap, values[i], &entry.values[i]))) throw std::bad_alloc();
    }
    // From here the copies belong to the dataset, and DatasetRelease frees them.
    d->counts.push_back(std::move(entry));
  } catch (const std::bad_alloc&) {
    FreeValues(d->heap, entry.values.data(), entry.values.size());
  }
  freeValues();
  return ResultOk;
}

ResultCode DatasetHasRows(Dataset* dataset) {
  auto* d = static_cast<SqliteDataset*>(dataset);
  sqlite3* db = d->connection ? d->connection->db : nullptr;
  sqlite3_stmt* statement = nullptr;
  if (!db || ConnectionPrepare(d->connection, d->sql, &statement) != SQLITE_OK || !statement) {
    LogSqlDb("DatasetHasRows", __LINE__, db);
    if (statement) sqlite3_finalize(statement);
    return ErrorFailure;
  }
  // One step is enough to tell a row from none; giving the statement back resets it, so the rest
  // of the result is not read.
  int rc = sqlite3_step(statement);
  ResultCode result = rc == SQLITE_ROW ? ResultOk : rc == SQLITE_DONE ? ResultFalse : ErrorFailure;
  if (Failed(result)) LogSqlDb("DatasetHasRows", __LINE__, db);
  ConnectionDone(d->connection, statement);
  return result;
}

const DatasetOps kDatasetOps = {DatasetAddRef, DatasetRelease, DatasetMatch, DatasetOpenCursor, DatasetCount,
                                DatasetHasRows};

// ---------------------------------------------------------------- cursors

SqliteCursor* AsCursor(DataCursor* cursor) { return static_cast<SqliteCursor*>(cursor); }

// Empties the cursor's own rows (never the dataset's cache). Values past
// the rows held are empty already.
void ClearOwnRows(SqliteCursor* c) {
  // Zeroing makes the values empty without freeing each one: their strings are in the text blocks,
  // which are reset next.
  std::memset(c->buffer, 0, sizeof(TemplateValue) * c->rows * c->width);
  ResetTexts(c->heap, &c->texts);
  c->rows = 0;
}

// Puts the cursor before its first row. Cached rows are only let go, and EnsureBuffer allocates a
// buffer when one is needed again; the cursor's own buffer stays for reuse.
void ClearRows(SqliteCursor* c) {
  if (c->usingCache) {
    c->usingCache = false;
    c->buffer = nullptr;
  } else if (c->buffer) {
    ClearOwnRows(c);
  }
  c->rows = 0;
  c->index = -1;
}

ResultCode EnsureBuffer(SqliteCursor* c) {
  if (c->buffer || !c->width) return ResultOk;
  size_t bytes = 0;
  if (!SizeMul(sizeof(TemplateValue) * c->capacity, c->width, &bytes)) return ErrorOutOfMemory;
  c->buffer = static_cast<TemplateValue*>(MemoryAlloc(c->heap, HeapZeroMemory, bytes));
  return c->buffer ? ResultOk : ErrorOutOfMemory;
}

ResultCode CursorGetName(DataCursor* cursor, const char** name, uint32_t* length) {
  SqliteDataset* d = AsCursor(cursor)->dataset;
  *name = d->hasLabel ? d->label.data() : nullptr;
  *length = d->hasLabel ? static_cast<uint32_t>(d->label.size()) : 0;
  return d->hasLabel ? ResultOk : ResultFalse;
}

ResultCode CursorMatch(DataCursor* cursor, const char* name, uint32_t nameLength, const char* field,
                       uint32_t fieldLength) {
  return DatasetMatch(AsCursor(cursor)->dataset, name, nameLength, field, fieldLength);
}

bool IsSpaceByte(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string Trim(const std::string& s) {
  size_t b = 0, e = s.size();
  while (b < e && IsSpaceByte(s[b])) b++;
  while (e > b && IsSpaceByte(s[e - 1])) e--;
  return s.substr(b, e - b);
}

// An order is a comma list of the query's columns, each optionally ASC or
// DESC; it is written back with quoted identifiers. False for anything
// else, so no text of an order reaches SQLite as it was written.
bool BuildOrder(const SqliteDataset* d, const char* order, size_t length, std::string* out) {
  out->clear();
  std::string text(order, length);
  size_t start = 0;
  for (;;) {
    size_t comma = text.find(',', start);
    std::string item = Trim(text.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    const char* direction = "";
    // The last word is always read as a direction. A column called "first name" can therefore be
    // ordered only as "first name asc" or "first name desc"; without a direction "name" is
    // refused.
    size_t blank = item.find_last_of(" \t\r\n\v\f");
    if (blank != std::string::npos) {
      std::string word = item.substr(blank + 1);
      if (strcasecmp(word.c_str(), "asc") == 0) direction = " ASC";
      else if (strcasecmp(word.c_str(), "desc") == 0) direction = " DESC";
      else return false;
      item = Trim(item.substr(0, blank));
    }
    int column = item.empty() ? -1 : ColumnIndex(d, item.data(), item.size());
    if (column < 0) return false;
    if (!out->empty()) *out += ", ";
    *out += '"';
    for (char ch : d->columns[static_cast<size_t>(column)].name) {
      // A quote within an identifier is written twice, so the name cannot end early.
      if (ch == '"') *out += '"';
      *out += ch;
    }
    *out += '"';
    *out += direction;
    if (comma == std::string::npos) return true;
    start = comma + 1;
  }
}

// The filter with each "{...}" turned into a "?", its text into params.
ResultCode BuildFilter(const char* filter, size_t length, std::string* out, std::vector<std::string>* params) {
  out->clear();
  size_t i = 0;
  while (i < length) {
    if (filter[i] == '{') {
      const void* close = std::memchr(filter + i, '}', length - i);
      if (close) {
        size_t end = static_cast<size_t>(static_cast<const char*>(close) - filter);
        // The braces stay in the text, so each entry has at least two bytes and the cut before
        // parsing cannot run below zero.
        params->emplace_back(filter + i, end - i + 1);
        *out += '?';
        i = end + 1;
        continue;
      }
      // A brace that is never closed is no placeholder; the rest goes to SQLite unchanged.
      out->append(filter + i, length - i);
      break;
    }
    *out += filter[i++];
  }
  return ResultOk;
}

ResultCode CursorBindImpl(SqliteCursor* c, const TemplateContext* context, DataCursor* const* cursors,
                          uint32_t cursorCount, const char* filter, uint32_t filterLength, const char* order,
                          uint32_t orderLength, int32_t offset, int32_t step, int32_t limit) {
  SqliteDataset* d = c->dataset;
  // A cursor can be bound again for another run of an inner loop. The old statement is handed back
  // first, so that binding the same text takes that very statement from the kept ones.
  FinalizeCursorStatement(c);
  ClearRows(c);
  c->end = 0;
  c->position = 0;
  ResultCode rc = LearnColumns(d);
  if (Failed(rc)) return rc;
  rc = ParseParameters(d, context);
  if (Failed(rc)) return rc;
  if (step < 1) step = 1;

  std::string sql = d->sql;
  std::vector<std::string> filterTexts;
  if (filterLength || orderLength) {
    std::string orderSql;
    if (orderLength && !BuildOrder(d, order, orderLength, &orderSql)) {
      LogSql("DataCursorBind", __LINE__, u"ORDER BY is not a list of the query's columns");
      return ErrorFailure;
    }
    std::string filterSql;
    BuildFilter(filter, filterLength, &filterSql, &filterTexts);
    // The query becomes a subquery, so the filter and the order see its result columns and need
    // not fit into its own clauses.
    sql = "SELECT * FROM (" + sql + "\n) ";
    if (filterLength) sql += "\nWHERE " + filterSql;
    if (orderLength) sql += "\nORDER BY " + orderSql;
  }
  if (offset != 0 || limit != -1) {
    char tail[200];
    // Offset 10 and limit 5 give "LIMIT 10,5": skip ten rows, return five. A limit of -1 beside an
    // offset stays in the text, since SQLite reads a negative limit as none. The step is not in
    // the SQL; Fill skips the rows.
    snprintf(tail, sizeof tail, "\n) LIMIT %d,%d", offset, limit);
    sql = "SELECT * FROM (" + sql + tail;
  }
  c->offset = offset;
  c->step = step;
  c->limit = limit;
  c->plain = !filterLength && !orderLength && offset == 0 && step == 1 && limit == -1;
  // No statement is needed: the first Next finds the same conditions and reads the cached rows.
  if (d->cachedRows && d->parameters.empty() && c->plain) return ResultOk;

  sqlite3* db = c->connection ? c->connection->db : nullptr;
  sqlite3_stmt* statement = nullptr;
  if (!db || ConnectionPrepare(c->connection, sql, &statement) != SQLITE_OK || !statement) {
    LogSqlDb("DataCursorBind", __LINE__, db);
    if (statement) sqlite3_finalize(statement);
    return ErrorFailure;
  }
  // Stored and linked before anything is bound, so each failure below can clean up through
  // FinalizeCursorStatement and a closing handle finds the statement.
  c->statement = statement;
  LinkCursor(c);

  // The filter's placeholders are bound after the dataset's own.
  std::vector<TemplateStatement*> filterStatements;
  auto releaseFilter = [&] {
    for (TemplateStatement* s : filterStatements) TemplateStatementRelease(s);
  };
  for (const std::string& p : filterTexts) {
    TemplateStatement* s = nullptr;
    rc = TemplateParse(context, p.data() + 1, p.size() - 2, &s);
    if (Failed(rc)) {
      releaseFilter();
      FinalizeCursorStatement(c);
      return rc;
    }
    filterStatements.push_back(s);
  }
  // The query sits inside the parentheses before WHERE, so its "?" marks come first in the text
  // and SQLite numbers them first.
  rc = BindStatements(context, statement, d->statements, 1, cursors, cursorCount, "DataCursorBind");
  if (Succeeded(rc))
    rc = BindStatements(context, statement, filterStatements, 1 + static_cast<int>(d->statements.size()), cursors,
                        cursorCount, "DataCursorBind");
  releaseFilter();
  if (Failed(rc)) FinalizeCursorStatement(c);
  return rc;
}

ResultCode CursorBind(DataCursor* cursor, const TemplateContext* given, DataCursor* const* cursors,
                      uint32_t cursorCount, const char* filter, uint32_t filterLength, const char* order,
                      uint32_t orderLength, int32_t offset, int32_t step, int32_t limit) {
  SqliteCursor* c = AsCursor(cursor);
  TemplateContext context = DefaultContext(given, c->heap);
  try {
    return CursorBindImpl(c, &context, cursors, cursorCount, filter, filterLength, order, orderLength, offset, step,
                          limit);
  } catch (const std::bad_alloc&) {
    // Puts the cursor back to having no statement, in case memory ran out between preparing and
    // binding.
    FinalizeCursorStatement(c);
    return ErrorOutOfMemory;
  }
}

ResultCode CursorGetFields(DataCursor* cursor, Heap* heap, TemplateFieldName** fields, uint32_t* count) {
  *fields = nullptr;
  *count = 0;
  SqliteDataset* d = AsCursor(cursor)->dataset;
  ResultCode rc = LearnColumns(d);
  if (Failed(rc)) return rc;
  if (d->columns.empty()) return ResultFalse;
  auto* block = static_cast<TemplateFieldName*>(MemoryAlloc(heap, 0, sizeof(TemplateFieldName) * d->columns.size()));
  if (!block) return ErrorOutOfMemory;
  for (size_t i = 0; i < d->columns.size(); i++) {
    // The block is the caller's, on the heap it passed, but the names point into the dataset's
    // columns and must not be used after the dataset is gone.
    block[i].name = d->columns[i].name.c_str();
    block[i].length = static_cast<uint32_t>(d->columns[i].name.size());
  }
  *fields = block;
  *count = static_cast<uint32_t>(d->columns.size());
  return ResultOk;
}

ResultCode CursorGetValue(DataCursor* cursor, const char* field, uint32_t fieldLength, TemplateValue* value) {
  SqliteCursor* c = AsCursor(cursor);
  *value = TemplateValue{};
  // The three pseudo fields are tried before the columns, so a column of the same name cannot be
  // read. They also answer when there is no current row.
  if (TemplateNameEquals(field, fieldLength, "position", 8)) {
    value->type = TemplateValueInteger;
    value->integer = c->position;
    return ResultOk;
  }
  if (TemplateNameEquals(field, fieldLength, "first", 5)) {
    value->type = TemplateValueBoolean;
    // With offset 10 the first row has position 11.
    value->boolean = c->position == c->offset + 1 ? -1 : 0;
    return ResultOk;
  }
  if (TemplateNameEquals(field, fieldLength, "last", 4)) {
    value->type = TemplateValueBoolean;
    // This works because Fill steps one row ahead: by the time the last row is current, the end
    // has already been seen.
    value->boolean = c->end && c->rows && c->index == static_cast<int32_t>(c->rows) - 1 ? -1 : 0;
    return ResultOk;
  }
  // Before the first row and after the last one there is no value; the field is then not served
  // and *value stays empty.
  if (c->index < 0 || static_cast<uint32_t>(c->index) >= c->rows || !c->buffer) return ResultFalse;
  // The value handed out shares its string with the buffer. It is valid until the cursor refills
  // or resets its rows, and the caller must not free it.
  int column = ColumnIndex(c->dataset, field, fieldLength);
  if (column < 0 || static_cast<uint32_t>(column) >= c->width) return ResultFalse;
  *value = c->buffer[static_cast<size_t>(c->index) * c->width + static_cast<size_t>(column)];
  return ResultOk;
}

// For a cursor that is stepped without a statement from a bind. It runs the dataset's query as it
// stands, with no filter, order or limit.
ResultCode PrepareOwn(SqliteCursor* c) {
  sqlite3* db = c->connection ? c->connection->db : nullptr;
  const std::string& sql = c->dataset->sql;
  sqlite3_stmt* statement = nullptr;
  if (!db || ConnectionPrepare(c->connection, sql, &statement) != SQLITE_OK || !statement) {
    LogSqlDb("DataCursorNext", __LINE__, db);
    if (statement) sqlite3_finalize(statement);
    return ErrorFailure;
  }
  c->statement = statement;
  LinkCursor(c);
  return ResultOk;
}

// Converts up to a buffer of rows from the statement's current row on,
// skipping step - 1 rows after each.
ResultCode Fill(SqliteCursor* c) {
  ResultCode rc = EnsureBuffer(c);
  if (Failed(rc)) return rc;
  SqliteDataset* d = c->dataset;
  sqlite3* db = sqlite3_db_handle(c->statement);
  // The statement may have been prepared after the columns were learned. Taking the smaller number
  // keeps the loop inside both the buffer's row and the column list.
  uint32_t width = std::min<uint32_t>(c->width, static_cast<uint32_t>(sqlite3_column_count(c->statement)));
  c->rows = 0;
  while (c->rows < c->capacity) {
    TemplateValue* row = c->buffer + static_cast<size_t>(c->rows) * c->width;
    // Counted first, so that a failure half-way frees what it converted.
    c->rows++;
    for (uint32_t i = 0; i < width; i++) {
      rc = ConvertColumn(c->heap, &c->texts, c->statement, static_cast<int>(i), d->columns[i].type, &row[i]);
      if (Failed(rc)) return rc;
    }
    // With step 3 two rows are passed over here and the step below lands on the third, so rows 1,
    // 4 and 7 are converted.
    for (int32_t skip = 1; skip < c->step && !c->end; skip++) {
      int s = sqlite3_step(c->statement);
      if (s == SQLITE_DONE) c->end = -1;
      else if (s != SQLITE_ROW) {
        LogSqlDb("DataCursorNext", __LINE__, db);
        return ErrorFailure;
      }
    }
    if (c->end) break;
    // The read ahead: it sets end as soon as the buffer holds the last row, which both the "last"
    // field and the dataset's cache depend on.
    int s = sqlite3_step(c->statement);
    if (s == SQLITE_DONE) {
      c->end = -1;
      break;
    }
    if (s != SQLITE_ROW) {
      LogSqlDb("DataCursorNext", __LINE__, db);
      return ErrorFailure;
    }
  }
  c->index = 0;
  return ResultOk;
}

ResultCode CursorNextImpl(SqliteCursor* c) {
  SqliteDataset* d = c->dataset;
  if (c->index < 0) {
    // The result was found empty before. Without this check another Next would run the query
    // again.
    if (c->end) return ResultFalse;
    if (d->cachedRows && d->parameters.empty() && c->plain && !c->statement) {
      // Empties the cursor's own rows before its buffer is freed and replaced by the dataset's.
      ClearRows(c);
      if (c->buffer) MemoryFree(c->heap, 0, c->buffer);
      c->buffer = d->cachedRows;
      c->usingCache = true;
      c->rows = d->cachedCount;
      c->index = 0;
      // The cache holds the complete result, so there is nothing left to fetch.
      c->end = -1;
      c->position = 1;
      return ResultOk;
    }
    if (!c->statement) {
      ResultCode rc = PrepareOwn(c);
      if (Failed(rc)) return rc;
    }
    int s = sqlite3_step(c->statement);
    if (s == SQLITE_DONE) {
      c->end = -1;
      return ResultFalse;
    }
    if (s != SQLITE_ROW) {
      LogSqlDb("DataCursorNext", __LINE__, sqlite3_db_handle(c->statement));
      return ErrorFailure;
    }
    // The offset was applied in the SQL, so the first row that arrives is number offset + 1.
    c->position = c->offset + 1;
    ResultCode rc = Fill(c);
    if (Failed(rc)) return rc;
    // A whole result read in the first fill of a plain loop is kept for
    // the next plain loops over the dataset.
    if (c->end && c->plain && d->parameters.empty() && !d->cachedRows && c->rows) {
      // Rows and strings pass to the dataset, and the cursor goes on reading them in place.
      // Clearing c->texts keeps it from freeing strings that are no longer its own.
      d->cachedRows = c->buffer;
      d->cachedCount = c->rows;
      d->cachedTexts = c->texts;
      c->texts = nullptr;
      c->usingCache = true;
      // The result is complete, so the statement goes back at once and its read on the file ends
      // before the loop does.
      FinalizeCursorStatement(c);
    }
    return ResultOk;
  }
  if (c->end && static_cast<uint32_t>(c->index) + 1 >= c->rows) {
    // Moves past the last row, so that GetValue finds no row. Further calls come through here
    // again and keep answering ResultFalse.
    c->index = static_cast<int32_t>(c->rows);
    return ResultFalse;
  }
  // Positions count the skipped rows as well: with step 3 they run 1, 4, 7.
  c->position += c->step;
  c->index++;
  if (static_cast<uint32_t>(c->index) < c->rows) return ResultOk;
  if (c->end) return ResultFalse;
  if (!c->statement) return ErrorFailure;  // the connection was closed under the cursor
  // The buffer is used up. Its strings go with it, so values taken from earlier rows end here.
  ClearOwnRows(c);
  return Fill(c);
}

ResultCode CursorNext(DataCursor* cursor) {
  SqliteCursor* c = AsCursor(cursor);
  // A closed handle stops a cursor that still needs the database; one that reads cached rows can
  // finish.
  if (c->connection && !c->connection->db && !c->usingCache) {
    LogSqlDb("DataCursorNext", __LINE__, nullptr);
    return ErrorFailure;
  }
  return CursorNextImpl(c);
}

ResultCode CursorReset(DataCursor* cursor) {
  SqliteCursor* c = AsCursor(cursor);
  ClearRows(c);
  // The statement keeps its bindings, so the loop runs again with the same parameter values. New
  // values need a bind.
  if (c->statement) sqlite3_reset(c->statement);
  c->position = 0;
  c->end = 0;
  return ResultOk;
}

ResultCode CursorRelease(DataCursor* cursor) {
  SqliteCursor* c = AsCursor(cursor);
  FinalizeCursorStatement(c);
  // For cached rows this sets the buffer to null, so the line below frees only a buffer of the
  // cursor's own.
  ClearRows(c);
  if (c->buffer) MemoryFree(c->heap, 0, c->buffer);
  FreeTexts(c->heap, &c->texts);
  // Both pointers are saved because the cursor is deleted before they are released. Its statement
  // has gone back by then, while the connection was still held.
  Connection* connection = c->connection;
  SqliteDataset* d = c->dataset;
  delete c;
  DatasetRelease(d);
  ConnectionRelease(connection);
  return ResultOk;
}

const DataCursorOps kCursorOps = {CursorGetName, CursorMatch,  CursorBind,  CursorGetFields, CursorGetValue,
                                  nullptr,       CursorNext,   CursorReset, CursorRelease};

// ---------------------------------------------------------------- data sources

extern const TemplateDataSourceOps kSourceOps;

int32_t SourceAddRef(TemplateDataSource* source) { return ++source->referenceCount; }

int32_t ProviderRelease(TemplateDataProvider* provider);

int32_t SourceRelease(TemplateDataSource* source) {
  auto* s = static_cast<SqliteDataSource*>(source);
  int32_t left = --s->referenceCount;
  if (left > 0) return left;
  for (SqliteDataset* d : s->datasets) DatasetRelease(d);
  // Still set only if nothing was ever resolved; ParseDataFile otherwise closed it.
  if (s->stream && (s->flags & kOwnsStream)) StreamClose(s->stream, 0);
  ConnectionRelease(s->connection);
  Provider* provider = s->provider;
  delete s;
  // Comes last: with a borrowed handle this may be the release that ends the provider and calls
  // the lender's onFree.
  ProviderRelease(provider);
  return 0;
}

// Data files as parsed, by their bytes and the locale's code set (which
// decoding falls back on): a page names the same data file on every
// request, and decoding and parsing it is a good part of a short run. Off
// with the parse cache of template files.
struct ParsedDataFile {
  std::string bytes;
  std::string codeset;
  std::vector<DataFileQuery> queries;
};
constexpr size_t kParsedFiles = 8;
constexpr uint32_t kParsedFileBytes = 65536;
std::mutex parsedLock;
std::vector<ParsedDataFile> parsedFiles;  // latest first

// Compares the full bytes, so a changed file can never get the old queries. The list is copied
// under the lock, and the caller may move strings out of its copy.
bool FindParsed(const std::string& bytes, const char* codeset, std::vector<DataFileQuery>* queries) {
  std::lock_guard<std::mutex> hold(parsedLock);
  for (const ParsedDataFile& f : parsedFiles) {
    if (f.bytes != bytes || f.codeset != codeset) continue;
    *queries = f.queries;
    return true;
  }
  return false;
}

void StoreParsed(std::string bytes, const char* codeset, const std::vector<DataFileQuery>& queries) {
  std::lock_guard<std::mutex> hold(parsedLock);
  parsedFiles.insert(parsedFiles.begin(), ParsedDataFile{std::move(bytes), codeset, queries});
  // The entry stored longest ago goes. A hit does not move an entry to the front.
  if (parsedFiles.size() > kParsedFiles) parsedFiles.pop_back();
}

ResultCode DecodeAndParse(Heap* heap, Stream* input, std::vector<DataFileQuery>* queries) {
  Stream* decoded = nullptr;
  ResultCode rc = DataFileDecode(heap, input, &decoded);
  if (Succeeded(rc)) {
    rc = DataFileParse(decoded, true, queries);
    StreamClose(decoded, 0);
  }
  return rc;
}

// The queries of a data file: a small one is read whole first and taken
// from the parsed files when its bytes are there; a larger one is decoded
// from what was read followed by the rest of the stream.
ResultCode ReadDataFile(Heap* heap, Stream* stream, std::vector<DataFileQuery>* queries) {
  std::string bytes;
  // Becomes true only when the end of the stream was seen; until then the file counts as larger
  // than what was read.
  bool whole = false;
  char buffer[4096];
  while (bytes.size() <= kParsedFileBytes) {
    uint32_t got = 0;
    ResultCode rc = StreamRead(stream, buffer, sizeof buffer, &got);
    if (Failed(rc)) return rc;
    bytes.append(buffer, got);
    if (rc == ResultFalse || got == 0) {
      whole = true;
      break;
    }
  }
  StreamHolder head;
  ResultCode rc = MemoryStreamCreateFixed(heap, bytes.empty() ? nullptr : &bytes[0],
                                          static_cast<uint32_t>(bytes.size()), head.out());
  if (Failed(rc)) return rc;
  if (!whole) {
    StreamHolder sequence;
    rc = ConcatStreamCreate(heap, sequence.out());
    if (Succeeded(rc)) rc = ConcatStreamAppend(sequence.get(), head.get(), 1);
    if (Failed(rc)) return rc;
    // The sequence was given ownership of the head by the 1 above, so the holder must let go of
    // it. The rest of the stream is appended with 0 and stays with the caller, who closes it.
    head.release();
    rc = ConcatStreamAppend(sequence.get(), stream, 0);
    if (Failed(rc)) return rc;
    return DecodeAndParse(heap, sequence.get(), queries);
  }
  const char* codeset = nl_langinfo(CODESET);
  if (!codeset) codeset = "";
  bool keep = !TemplateCacheIsOff();
  if (keep && FindParsed(bytes, codeset, queries)) return ResultOk;
  rc = DecodeAndParse(heap, head.get(), queries);
  // Drops the stream over the bytes before the string is moved into the list of parsed files.
  head.reset();
  if (keep && Succeeded(rc)) StoreParsed(std::move(bytes), codeset, *queries);
  return rc;
}

// Turns the data file into datasets on the first resolve. A failure is returned once; later
// resolves find the file marked as parsed and an empty list.
ResultCode ParseDataFile(SqliteDataSource* s) {
  if (s->flags & kParsed) return ResultOk;
  s->flags |= kParsed;
  if (!s->stream) return ResultOk;
  std::vector<DataFileQuery> queries;
  ResultCode rc = ReadDataFile(s->heap, s->stream, &queries);
  // The list replaces the stream.
  if (s->flags & kOwnsStream) StreamClose(s->stream, 0);
  s->stream = nullptr;
  if (Failed(rc)) return rc;
  try {
    s->datasets.reserve(queries.size());
    for (DataFileQuery& q : queries) {
      auto* d = new SqliteDataset{};
      d->ops = &kDatasetOps;
      d->references = 1;
      d->heap = s->heap;
      d->hasLabel = q.hasLabel;
      d->label = std::move(q.label);
      d->sql = std::move(q.sql);
      d->parameters = std::move(q.parameters);
      d->plainCount = -1;
      d->connection = s->connection;
      // Each dataset holds the connection itself, so a cursor that outlives the data source still
      // has a database to read from.
      if (d->connection) ConnectionAddRef(d->connection);
      s->datasets.push_back(d);
    }
  } catch (const std::bad_alloc&) {
    return ErrorOutOfMemory;
  }
  return ResultOk;
}

void ReleaseExtras(std::vector<Dataset*>& extras) {
  for (Dataset* e : extras) e->ops->Release(e);
  extras.clear();
}

// Every name of the dataset's parameters must be served: by an open
// cursor, else by an extra dataset (collected here through the scope).
ResultCode ServeParameters(SqliteDataset* d, const TemplateContext* context, TemplateDataSource* scope,
                           DataCursor* const* cursors, uint32_t cursorCount, bool takesExtras,
                           std::vector<Dataset*>* extras) {
  ResultCode rc = ParseParameters(d, context);
  if (Failed(rc)) return rc;
  for (TemplateStatement* statement : d->statements) {
    size_t count = 0;
    const TemplateName* names = nullptr;
    if (!statement) continue;
    TemplateStatementNames(statement, &count, &names);
    for (size_t n = 0; n < count; n++) {
      const TemplateName& name = names[n];
      bool served = false;
      for (uint32_t i = cursorCount; !served && i-- > 0;)
        served = cursors[i]->ops->Match(cursors[i], name.dataset, name.datasetLength, name.field,
                                        name.fieldLength) == 0;
      if (served) continue;
      // The caller gave no place to return extra datasets, so only open cursors may serve the
      // names.
      if (!takesExtras) return ResultFalse;
      // A dataset collected for an earlier name may serve this one as well; it is then not
      // resolved twice.
      for (Dataset* e : *extras)
        if (!served) served = e->ops->Match(e, name.dataset, name.datasetLength, name.field, name.fieldLength) == 0;
      if (served) continue;
      if (!scope) return ResultFalse;
      Dataset* found = nullptr;
      rc = DataSourceCallResolve(scope, context, cursors, cursorCount, name.dataset, name.datasetLength, name.field,
                                 name.fieldLength, &found);
      if (Failed(rc)) return rc;
      if (rc != ResultOk || !found) return ResultFalse;
      // The reference that came with the dataset goes into the list and is given up by
      // ReleaseExtras, or by whoever receives the extras.
      extras->push_back(found);
    }
  }
  return ResultOk;
}

// Takes the first dataset in file order that fits the request and whose parameters can be served,
// and returns it with a reference for the caller.
ResultCode SourceResolveImpl(SqliteDataSource* s, const TemplateContext* context, TemplateDataSource* scope,
                             DataCursor* const* cursors, uint32_t cursorCount, const char* name,
                             uint32_t nameLength, const char* field, uint32_t fieldLength, Dataset** result,
                             Dataset*** extrasOut, uint32_t* extraCount) {
  ResultCode rc = ParseDataFile(s);
  if (Failed(rc)) return rc;
  for (SqliteDataset* d : s->datasets) {
    if (nameLength && (!d->hasLabel || !TemplateNameEquals(d->label.data(), d->label.size(), name, nameLength)))
      continue;
    // A request by name alone is settled by the label. Columns are learned only when a field has
    // to be found, which spares the database a prepare.
    if (fieldLength || !nameLength) {
      rc = LearnColumns(d);
      if (Failed(rc)) return rc;
      if (DatasetMatch(d, name, nameLength, field, fieldLength) != ResultOk) continue;
    }
    std::vector<Dataset*> extras;
    bool takesExtras = extrasOut && extraCount;
    rc = ServeParameters(d, context, scope, cursors, cursorCount, takesExtras, &extras);
    // The first fitting dataset decides: if its parameters are not served, no later one is tried.
    if (rc != ResultOk) {
      ReleaseExtras(extras);
      return rc;
    }
    if (takesExtras) {
      *extrasOut = nullptr;
      *extraCount = 0;
      if (!extras.empty()) {
        // The array is on the process heap, whatever heap the source uses. It passes to the caller
        // together with the references in it.
        auto* array = static_cast<Dataset**>(MemoryAlloc(ProcessHeap(), 0, sizeof(Dataset*) * extras.size()));
        if (!array) {
          ReleaseExtras(extras);
          return ErrorOutOfMemory;
        }
        std::copy(extras.begin(), extras.end(), array);
        *extrasOut = array;
        *extraCount = static_cast<uint32_t>(extras.size());
      }
    }
    DatasetAddRef(d);
    if (d->connection != s->connection) {
      ConnectionRelease(d->connection);
      d->connection = s->connection;
      if (d->connection) ConnectionAddRef(d->connection);
    }
    *result = d;
    return ResultOk;
  }
  return ResultFalse;
}

ResultCode SourceResolve(TemplateDataSource* source, const TemplateContext* given, TemplateDataSource* scope,
                         DataCursor* const* cursors, uint32_t cursorCount, const char* name, uint32_t nameLength,
                         const char* field, uint32_t fieldLength, Dataset** result, Dataset*** extras,
                         uint32_t* extraCount) {
  auto* s = static_cast<SqliteDataSource*>(source);
  *result = nullptr;
  if (extras) *extras = nullptr;
  if (extraCount) *extraCount = 0;
  TemplateContext context = DefaultContext(given, s->heap);
  try {
    return SourceResolveImpl(s, &context, scope, cursors, cursorCount, name, nameLength, field, fieldLength, result,
                             extras, extraCount);
  } catch (const std::bad_alloc&) {
    return ErrorOutOfMemory;
  }
}

const TemplateDataSourceOps kSourceOps = {SourceAddRef, SourceRelease, SourceResolve};

// ---------------------------------------------------------------- providers

extern const TemplateDataProviderOps kProviderOps;

int32_t ProviderAddRef(TemplateDataProvider* provider) {
  return ++static_cast<Provider*>(provider)->count;
}

int32_t ProviderRelease(TemplateDataProvider* provider) {
  auto* p = static_cast<Provider*>(provider);
  int32_t left = --p->count;
  if (left > 0) return left;
  // The data sources are gone by now, but cursors may still be open on the handle, each holding
  // the shared connection.
  if (p->borrowed) {
    // Our statements end now: nothing of ours outlives the provider on a
    // handle we never owned.
    for (SqliteCursor* c = p->borrowed->cursors; c;) {
      // Read first, because unlinking the cursor clears its link.
      SqliteCursor* next = c->nextLinked;
      FinalizeCursorStatement(c);
      c = next;
    }
    // Whoever still holds the connection sees a closed database from now on and gets errors
    // instead of touching the lender's handle.
    p->borrowed->db = nullptr;
    ConnectionRelease(p->borrowed);
  }
  // Runs after the statements have ended, so the lender may close the handle in it.
  if (p->onFree) p->onFree(p->user);
  delete p;
  return 0;
}

// With ownsStream set the stream is taken over in every case: the failure paths close it, and
// otherwise the data source does. The caller does not close it after an error.
ResultCode ProviderCreateDataSources(TemplateDataProvider* provider, Stream* dataFile, int32_t ownsStream,
                                     TemplateDataSource** out) {
  auto* p = static_cast<Provider*>(provider);
  *out = nullptr;
  Connection* connection = nullptr;
  if (p->borrowed) {
    connection = p->borrowed;
    ConnectionAddRef(connection);
  } else {
    ResultCode rc = OpenConnection(p, &connection);
    if (Failed(rc)) {
      if (ownsStream && dataFile) StreamClose(dataFile, 0);
      return rc;
    }
  }
  auto* s = new (std::nothrow) SqliteDataSource{};
  if (!s) {
    ConnectionRelease(connection);
    if (ownsStream && dataFile) StreamClose(dataFile, 0);
    return ErrorOutOfMemory;
  }
  s->ops = &kSourceOps;
  s->referenceCount = 1;
  s->heap = p->heap;
  s->provider = p;
  s->connection = connection;
  s->flags = (ownsStream ? kOwnsStream : 0) | (p->borrowed ? 0 : kOwnsConnection);
  s->stream = dataFile;
  ProviderAddRef(p);
  *out = s;
  return ResultOk;
}

const TemplateDataProviderOps kProviderOps = {ProviderAddRef, ProviderRelease, ProviderCreateDataSources};

}  // namespace

// A null path asks for a database in memory. The file is not touched here, so a wrong path shows
// only when a data source is created.
ResultCode SqliteProviderCreate(Heap* heap, const char16_t* path, TemplateDataProvider** out) {
  *out = nullptr;
  auto* p = new (std::nothrow) Provider{};
  if (!p) return ErrorOutOfMemory;
  p->ops = &kProviderOps;
  p->heap = heap;
  p->count = 1;
  p->memory = path == nullptr;
  if (path) {
    size_t length = StringLengthW(path);
    for (size_t i = 0; i < length; i++) {
      uint32_t c = path[i];
      if (c >= 0xD800 && c <= 0xDBFF && i + 1 < length && path[i + 1] >= 0xDC00 && path[i + 1] <= 0xDFFF) {
        // Joins a surrogate pair: D83D and DE00 give 0x10000 + 0xF400 + 0x200 = 0x1F600, which is
        // then encoded as four bytes. A surrogate without its partner has no UTF-8 form and fails
        // the call.
        c = 0x10000 + ((c - 0xD800) << 10) + (path[i + 1] - 0xDC00);
        i++;
      } else if (c >= 0xD800 && c <= 0xDFFF) {
        delete p;
        return ErrorInvalidArgument;
      }
      char encoded[4];
      size_t n = Utf8EncodeOne(c, encoded);
      p->path.append(encoded, n);
    }
  }
  *out = p;
  return ResultOk;
}

ResultCode SqliteProviderCreateFromHandle(Heap* heap, sqlite3* db, void (*onFree)(void* user), void* user,
                                          TemplateDataProvider** out) {
  *out = nullptr;
  if (!db) return ErrorInvalidArgument;
  auto* p = new (std::nothrow) Provider{};
  auto* c = new (std::nothrow) Connection{1, db, false, nullptr};
  // Either allocation may have failed; deleting a null pointer does nothing. onFree is not called
  // in this case, so the handle stays the lender's business.
  if (!p || !c) {
    delete p;
    delete c;
    return ErrorOutOfMemory;
  }
  p->ops = &kProviderOps;
  p->heap = heap;
  p->count = 1;
  p->borrowed = c;
  p->onFree = onFree;
  p->user = user;
  *out = p;
  return ResultOk;
}

// To be called before the lender closes the handle. It ends the statements of open cursors and
// marks the connection closed, while the provider, its sources and cursors remain to be released
// as usual. A null provider or one with its own connections is left alone.
void SqliteProviderHandleClosing(TemplateDataProvider* provider) {
  auto* p = static_cast<Provider*>(provider);
  if (!p || !p->borrowed) return;
  for (SqliteCursor* c = p->borrowed->cursors; c;) {
    SqliteCursor* next = c->nextLinked;
    FinalizeCursorStatement(c);
    c = next;
  }
  p->borrowed->db = nullptr;
}

void SqliteProviderSetVfsSource(SqliteProviderVfsSource source) { vfsSource.store(source); }

// Closes connections idle for too long, or with all set every idle one. Connections in use are not
// in the list and are not affected.
void SqliteProviderExpireIdle(bool all) {
  if (idleCount.load() == 0) return;
  std::vector<Connection*> expired;
  {
    std::lock_guard<std::mutex> hold(idleLock);
    TakeExpired(all ? -1 : NowSeconds(), &expired);
  }
  CloseAll(expired);
}
