// The process-wide side of the SQLite driver: the pool that keeps one
// keeper connection per database open across requests, the jail file
// system through which every database name is confined to the application
// root, the per-request release, the expiry of idle entries, the
// authorizer of read-only connections and the "regexp" and "eval" SQL
// functions.
#include <jsfriendapi.h>
#include <js/Array.h>
#include <js/CompilationAndEvaluation.h>
#include <js/Conversions.h>
#include <js/Interrupt.h>
#include <js/RegExp.h>
#include <js/RegExpFlags.h>
#include <js/SourceText.h>
#include <js/String.h>
#include <js/Wrapper.h>
#include <mozilla/FloatingPoint.h>

#include <strings.h>
#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "base/heap.h"
#include "base/log.h"
#include "base/moniker.h"
#include "base/strings.h"
#include "base/timeoutflag.h"
#include "host/processrequest.h"
#include "library/jssqlite.h"
#include "template/templatedataprovidersqlite.h"

struct SqliteJailVfs {
  sqlite3_vfs vfs;
  sqlite3_vfs* base;
  char name[32];
};

struct SqlitePoolEntry {
  sqlite3* keeper = nullptr;
  std::u16string text;   // the whole connection text; empty for the default database
  bool anonymous = false;
  std::string path;      // the jailed native path; empty for memory databases
  MonikerFileId identity{};
  bool hasIdentity = false;
  SqliteJailVfs* vfs = nullptr;
  // A script connection's handle that only read, kept for the next open:
  // opening one costs more than the query of a typical page.
  sqlite3* spare = nullptr;
  SqliteHandleLink* spareLink = nullptr;
  int32_t inUse = 0;
  int64_t lastUse = 0;
  bool inPool = true;
};

namespace {

std::vector<SqlitePoolEntry*> pool;
std::vector<SqliteContext*> requestList;
int32_t poolTimeoutSeconds = 0;
int32_t poolMaxCount = 0;
uint64_t vfsCounter = 0;
bool releasing = false;
// SQLite was started before us (its URI setting is not ours): ATTACH must
// not be handed a URI, which could name its own file system.
bool uriMayBeOn = false;
// While a connection opens on a path that the jail has just given, that
// path needs no second walk.
const char* jailedName = nullptr;

// A worker touches its connections from its script thread only, so a
// connection needs no lock of its own (taken on every call into it); the
// shared cache keeps its own.
constexpr int kOpenFlags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_SHAREDCACHE |
                           SQLITE_OPEN_NOFOLLOW | SQLITE_OPEN_NOMUTEX;

int64_t TickMs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// URIs would let a name pick its own file system and options; they are
// off before SQLite starts. Nothing here reads SQLite's memory figures, so
// its allocations skip keeping them (a lock and two counters each).
void GlobalInit() {
  static bool done = false;
  if (done) return;
  done = true;
  uriMayBeOn = sqlite3_config(SQLITE_CONFIG_URI, 0) != SQLITE_OK;
  if (!uriMayBeOn) sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
  sqlite3_initialize();
}

// ---- the jail VFS ---------------------------------------------------------

sqlite3_vfs* BaseOf(sqlite3_vfs* vfs) { return reinterpret_cast<SqliteJailVfs*>(vfs)->base; }

int JailOpen(sqlite3_vfs* v, const char* name, sqlite3_file* file, int flags, int* outFlags) {
  return BaseOf(v)->xOpen(BaseOf(v), name, file, flags, outFlags);
}
int JailDelete(sqlite3_vfs* v, const char* name, int sync) { return BaseOf(v)->xDelete(BaseOf(v), name, sync); }
int JailAccess(sqlite3_vfs* v, const char* name, int flags, int* out) {
  return BaseOf(v)->xAccess(BaseOf(v), name, flags, out);
}
void* JailDlOpen(sqlite3_vfs* v, const char* name) { return BaseOf(v)->xDlOpen(BaseOf(v), name); }
void JailDlError(sqlite3_vfs* v, int n, char* out) { BaseOf(v)->xDlError(BaseOf(v), n, out); }
void (*JailDlSym(sqlite3_vfs* v, void* h, const char* name))(void) { return BaseOf(v)->xDlSym(BaseOf(v), h, name); }
void JailDlClose(sqlite3_vfs* v, void* h) { BaseOf(v)->xDlClose(BaseOf(v), h); }
int JailRandomness(sqlite3_vfs* v, int n, char* out) { return BaseOf(v)->xRandomness(BaseOf(v), n, out); }
int JailSleep(sqlite3_vfs* v, int us) { return BaseOf(v)->xSleep(BaseOf(v), us); }
int JailCurrentTime(sqlite3_vfs* v, double* t) { return BaseOf(v)->xCurrentTime(BaseOf(v), t); }
int JailGetLastError(sqlite3_vfs* v, int n, char* out) { return BaseOf(v)->xGetLastError(BaseOf(v), n, out); }
int JailCurrentTimeInt64(sqlite3_vfs* v, sqlite3_int64* t) { return BaseOf(v)->xCurrentTimeInt64(BaseOf(v), t); }
int JailSetSystemCall(sqlite3_vfs* v, const char* name, sqlite3_syscall_ptr p) {
  return BaseOf(v)->xSetSystemCall(BaseOf(v), name, p);
}
sqlite3_syscall_ptr JailGetSystemCall(sqlite3_vfs* v, const char* name) {
  return BaseOf(v)->xGetSystemCall(BaseOf(v), name);
}
const char* JailNextSystemCall(sqlite3_vfs* v, const char* name) {
  return BaseOf(v)->xNextSystemCall(BaseOf(v), name);
}

bool Utf8ToUtf16Strict(const char* text, std::u16string* out) {
  size_t length = std::strlen(text);
  for (size_t i = 0; i < length;) {
    uint32_t c = 0;
    size_t used = Utf8DecodeOne(text + i, length - i, &c);
    if (used == 0) return false;
    i += used;
  }
  *out = JsUtf8ToUtf16(text, length);
  return true;
}

// The name confined to the application root of the running script, relative
// names taken on the script's directory. Outside a request, or for a name
// that leads out, no file is opened.
int JailFullPathname(sqlite3_vfs*, const char* name, int size, char* out) {
  // The name this open was given is the jail's own answer of a moment ago.
  if (jailedName && name && std::strcmp(name, jailedName) == 0) {
    size_t length = std::strlen(name);
    if (length >= static_cast<size_t>(size)) return SQLITE_ERROR;
    std::memcpy(out, name, length + 1);
    return SQLITE_OK;
  }
  JSContext* cx = nullptr;
  Private* block = JavascriptCurrentPrivate(cx);
  if (!block || !name) return SQLITE_ERROR;
  Moniker* root = nullptr;
  Moniker* directory = nullptr;
  if (Failed(block->getApplicationRoot(cx, block, &root)) || Failed(block->getScriptDirectory(cx, block, &directory)))
    return SQLITE_ERROR;
  std::u16string wide;
  if (!Utf8ToUtf16Strict(name, &wide)) return SQLITE_ERROR;
  Moniker* jailed = nullptr;
  if (Failed(MonikerJailString(wide.data(), static_cast<int32_t>(wide.size()), ProcessHeap(), root, directory,
                               &jailed)))
    return SQLITE_ERROR;
  std::string path;
  ResultCode rc = MonikerNativePathUtf8(&path, jailed);
  MonikerDestroy(jailed);
  if (Failed(rc) || path.size() >= static_cast<size_t>(size)) return SQLITE_ERROR;
  std::memcpy(out, path.data(), path.size());
  out[path.size()] = 0;
  return SQLITE_OK;
}

SqliteJailVfs* VfsCreate() {
  sqlite3_vfs* base = sqlite3_vfs_find(nullptr);
  if (!base) return nullptr;
  auto* jail = new (std::nothrow) SqliteJailVfs();
  if (!jail) return nullptr;
  jail->base = base;
  // A counter, not the block's address: every name is distinct and short.
  snprintf(jail->name, sizeof jail->name, "Zorvo%llu", static_cast<unsigned long long>(++vfsCounter));
  sqlite3_vfs& v = jail->vfs;
  v.iVersion = std::min(base->iVersion, 3);
  v.szOsFile = base->szOsFile;
  v.mxPathname = base->mxPathname;
  v.zName = jail->name;
  v.xOpen = JailOpen;
  v.xDelete = JailDelete;
  v.xAccess = JailAccess;
  v.xFullPathname = JailFullPathname;
  v.xDlOpen = JailDlOpen;
  v.xDlError = JailDlError;
  v.xDlSym = JailDlSym;
  v.xDlClose = JailDlClose;
  v.xRandomness = JailRandomness;
  v.xSleep = JailSleep;
  v.xCurrentTime = JailCurrentTime;
  v.xGetLastError = JailGetLastError;
  v.xCurrentTimeInt64 = JailCurrentTimeInt64;
  v.xSetSystemCall = JailSetSystemCall;
  v.xGetSystemCall = JailGetSystemCall;
  v.xNextSystemCall = JailNextSystemCall;
  if (sqlite3_vfs_register(&v, 0) != SQLITE_OK) {
    delete jail;
    return nullptr;
  }
  return jail;
}

void VfsDestroy(SqliteJailVfs* jail) {
  if (!jail) return;
  sqlite3_vfs_unregister(&jail->vfs);
  delete jail;
}

// The template provider's own connections share one jail of their own for
// the whole process (a provider's connection may outlive any pool entry).
// Without it a name no VFS has makes their opens fail, never unjailed.
SqliteJailVfs* templateVfs = nullptr;
const char* TemplateVfsName() {
  GlobalInit();
  if (!templateVfs) templateVfs = VfsCreate();
  return templateVfs ? templateVfs->name : "ZorvoNoJail";
}

// ---- pool entries ---------------------------------------------------------

void CloseQuietly(sqlite3* db) {
  if (db && sqlite3_close(db) != SQLITE_OK) sqlite3_close_v2(db);
}

// An entry outside the pool goes once no connection uses its VFS.
void EntryFreeIfUnused(SqlitePoolEntry* entry) {
  if (entry->inPool || entry->inUse > 0) return;
  VfsDestroy(entry->vfs);
  delete entry;
}

// Takes the entry out of the pool; its keeper closes now, its VFS when its
// last connection closes.
void EntryRemove(size_t index) {
  SqlitePoolEntry* entry = pool[index];
  pool.erase(pool.begin() + static_cast<std::ptrdiff_t>(index));
  entry->inPool = false;
  if (entry->spare && SqliteHandleClose(entry->spare, entry->spareLink) != SQLITE_OK) sqlite3_close_v2(entry->spare);
  entry->spare = nullptr;
  entry->spareLink = nullptr;
  CloseQuietly(entry->keeper);
  entry->keeper = nullptr;
  EntryFreeIfUnused(entry);
}

// A new pool entry with its VFS and keeper (keeperName null: none).
SqlitePoolEntry* EntryCreate(const char16_t* text, size_t length, bool anonymous, const std::string& path,
                             const char* keeperName, ResultCode* failure, bool* keeperFailed) {
  const bool jailed = !path.empty();
  *keeperFailed = false;
  auto* entry = new (std::nothrow) SqlitePoolEntry();
  if (!entry) {
    *failure = ErrorOutOfMemory;
    return nullptr;
  }
  entry->anonymous = anonymous;
  if (text) entry->text.assign(text, length);
  entry->path = path;
  entry->vfs = VfsCreate();
  if (!entry->vfs) {
    delete entry;
    *failure = ErrorFailure;
    return nullptr;
  }
  if (keeperName) {
    sqlite3* keeper = nullptr;
    jailedName = jailed ? keeperName : nullptr;
    int rc = sqlite3_open_v2(keeperName, &keeper, kOpenFlags, entry->vfs->name);
    jailedName = nullptr;
    if (rc != SQLITE_OK) {
      CloseQuietly(keeper);
      VfsDestroy(entry->vfs);
      delete entry;
      *keeperFailed = true;
      *failure = ErrorUnexpected;
      return nullptr;
    }
    entry->keeper = keeper;
  }
  pool.push_back(entry);
  return entry;
}

int ConfigureHandle(SqliteHandleLink* link, sqlite3* db);

bool OpenThrough(SqlitePoolEntry* entry, const char* name, sqlite3** db, SqliteHandleLink** link,
                 bool jailed = false) {
  *db = nullptr;
  *link = nullptr;
  if (entry->spare) {
    *db = entry->spare;
    *link = entry->spareLink;
    entry->spare = nullptr;
    entry->spareLink = nullptr;
    entry->inUse++;
    entry->lastUse = TickMs();
    return true;
  }
  auto* made = new (std::nothrow) SqliteHandleLink();
  if (!made) return false;
  jailedName = jailed ? name : nullptr;
  int rc = sqlite3_open_v2(name, db, kOpenFlags, entry->vfs->name);
  jailedName = nullptr;
  if (rc != SQLITE_OK) {
    CloseQuietly(*db);
    *db = nullptr;
    delete made;
    return false;
  }
  ConfigureHandle(made, *db);
  *link = made;
  entry->inUse++;
  entry->lastUse = TickMs();
  return true;
}

bool IsMemoryName(const char16_t* name, size_t length) {
  return StringCompareW(name, static_cast<ptrdiff_t>(length), u":memory:", -1, StringCompareNoCase) == 0;
}

// The file's identity (device and inode), read on the path the jail gave.
bool IdentityOf(const std::string& path, MonikerFileId* id) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  id->device = static_cast<uint64_t>(st.st_dev);
  id->inode = static_cast<uint64_t>(st.st_ino);
  return true;
}

bool OpenDefault(JSContext* cx, sqlite3** db, SqlitePoolEntry** out, SqliteHandleLink** link) {
  SqlitePoolEntry* entry = nullptr;
  for (SqlitePoolEntry* e : pool) {
    if (e->anonymous) {
      entry = e;
      break;
    }
  }
  if (!entry) {
    ResultCode failure = 0;
    bool keeperFailed = false;
    entry = EntryCreate(nullptr, 0, true, std::string(), ":memory:", &failure, &keeperFailed);
    if (!entry) return JsFail(cx, failure, u"Error opening in memory Sqlite Database");
  }
  if (!OpenThrough(entry, ":memory:", db, link))
    return JsFail(cx, ErrorUnexpected, u"Error opening in memory Sqlite Database");
  *out = entry;
  return true;
}

bool OpenMemory(JSContext* cx, const char16_t* text, size_t length, sqlite3** db, SqlitePoolEntry** out,
                SqliteHandleLink** link) {
  SqlitePoolEntry* entry = nullptr;
  for (SqlitePoolEntry* e : pool) {
    if (!e->anonymous && e->path.empty() && e->text.size() == length &&
        std::equal(e->text.begin(), e->text.end(), text)) {
      entry = e;
      break;
    }
  }
  if (!entry) {
    ResultCode failure = 0;
    bool keeperFailed = false;
    entry = EntryCreate(text, length, false, std::string(), ":memory:", &failure, &keeperFailed);
    if (!entry) {
      if (keeperFailed) return JsFail(cx, ErrorUnexpected, u"Error opening Sqlite Database");
      return JsFail(cx, failure, u"Error registering sqlite vfs interface");
    }
  }
  if (!OpenThrough(entry, ":memory:", db, link)) return JsFail(cx, ErrorUnexpected, u"Error opening Sqlite Database");
  *out = entry;
  return true;
}

bool OpenFile(JSContext* cx, const char16_t* text, size_t length, const char16_t* name, size_t nameLength,
              sqlite3** db, SqlitePoolEntry** out, SqliteHandleLink** link) {
  std::string utf8Name = JsUtf16ToUtf8(name, nameLength);
  Private* block = JavascriptCurrentPrivate(cx);
  Moniker* root = nullptr;
  Moniker* directory = nullptr;
  if (!block || Failed(block->getApplicationRoot(cx, block, &root)) ||
      Failed(block->getScriptDirectory(cx, block, &directory)))
    return JsFail(cx, ErrorUnexpected, u"Error retrieving approot");
  // The key is the text and the file it names from this script: one text
  // used from two directories is two databases.
  Moniker* jailed = nullptr;
  std::string path;
  if (Failed(MonikerJailString(name, static_cast<int32_t>(nameLength), ProcessHeap(), root, directory, &jailed)) ||
      Failed(MonikerNativePathUtf8(&path, jailed))) {
    if (jailed) MonikerDestroy(jailed);
    return JsFail(cx, ErrorUnexpected, u"Error opening Sqlite Database \"{0}\"", "s", utf8Name.c_str());
  }
  MonikerDestroy(jailed);
  MonikerFileId now{};
  bool exists = IdentityOf(path, &now);
  SqlitePoolEntry* entry = nullptr;
  for (size_t i = 0; i < pool.size(); i++) {
    SqlitePoolEntry* e = pool[i];
    if (e->anonymous || e->path != path || e->text.size() != length || !std::equal(e->text.begin(), e->text.end(), text))
      continue;
    // A file replaced or removed since the entry was made: the entry is
    // dropped and the file opened afresh.
    if (e->hasIdentity && (!exists || now.device != e->identity.device || now.inode != e->identity.inode)) {
      EntryRemove(i);
      break;
    }
    entry = e;
    break;
  }
  if (!entry) {
    ResultCode failure = 0;
    bool keeperFailed = false;
    entry = EntryCreate(text, length, false, path, path.c_str(), &failure, &keeperFailed);
    if (!entry) {
      if (keeperFailed)
        return JsFail(cx, ErrorUnexpected, u"Error opening Sqlite Database \"{0}\"", "s", utf8Name.c_str());
      return JsFail(cx, ErrorFailure, u"Error registering sqlite vfs interface");
    }
    entry->hasIdentity = IdentityOf(path, &entry->identity);
  }
  if (!OpenThrough(entry, path.c_str(), db, link, true))
    return JsFail(cx, ErrorUnexpected, u"Error opening Sqlite Database {0}", "s", utf8Name.c_str());
  *out = entry;
  return true;
}

// ---- handlers -------------------------------------------------------------

int ProgressHandler(void*) { return TimeoutFlagIsSet() ? 1 : 0; }

// SQLite's own back-off, cut short by the script's time-out.
int BusyHandler(void* opaque, int count) {
  static const int kDelays[] = {1, 2, 5, 10, 15, 20, 25, 25, 25, 50, 50, 100};
  constexpr int kSteps = sizeof kDelays / sizeof kDelays[0];
  SqliteContext* context = static_cast<SqliteHandleLink*>(opaque)->context;
  if (!context || TimeoutFlagIsSet()) return 0;
  int64_t waited = 0;
  for (int i = 0; i < count && i < kSteps; i++) waited += kDelays[i];
  if (count > kSteps) waited += static_cast<int64_t>(count - kSteps) * kDelays[kSteps - 1];
  int delay = kDelays[count < kSteps ? count : kSteps - 1];
  int64_t remaining = static_cast<int64_t>(context->busyTimeoutMs) - waited;
  if (remaining <= 0) return 0;
  if (delay > remaining) delay = static_cast<int>(remaining);
  sqlite3_sleep(delay);
  return TimeoutFlagIsSet() ? 0 : 1;
}

int Authorizer(void* opaque, int action, const char* first, const char* second, const char*, const char*) {
  SqliteContext* context = static_cast<SqliteHandleLink*>(opaque)->context;
  if (!context) return SQLITE_DENY;
  // Only reading leaves the handle as it was opened.
  if (action != SQLITE_READ && action != SQLITE_SELECT && action != SQLITE_FUNCTION && action != SQLITE_RECURSIVE) {
    context->changed = true;
    context->readsOnly = false;
  }
  // Its one-argument form hands out a native pointer.
  if (action == SQLITE_FUNCTION && second && strcasecmp(second, "fts3_tokenizer") == 0) return SQLITE_DENY;
  if (action == SQLITE_ATTACH && uriMayBeOn && first && strncasecmp(first, "file:", 5) == 0) return SQLITE_DENY;
  if (!(context->flags & SqliteReadOnly)) return SQLITE_OK;
  switch (action) {
    case SQLITE_READ:
    case SQLITE_SELECT:
    case SQLITE_FUNCTION:
    case SQLITE_RECURSIVE:
      return SQLITE_OK;
    case SQLITE_PRAGMA:
      if (context->allowTableInfo && first && strcasecmp(first, "table_info") == 0) return SQLITE_OK;
      return SQLITE_DENY;
    default:
      return SQLITE_DENY;
  }
}

// ---- SQL functions --------------------------------------------------------

const char16_t* ValueText(sqlite3_value* value, size_t* units) {
  const void* text = sqlite3_value_text16(value);
  *units = text ? static_cast<size_t>(sqlite3_value_bytes16(value)) / 2 : 0;
  return text ? static_cast<const char16_t*>(text) : u"";
}

// A failure of script code run from SQL: an exception becomes the SQL
// error; a stop (no exception) abandons the statement and stops the script.
void ScriptFailed(sqlite3_context* sql, SqliteContext* context, const char* message) {
  JSContext* cx = context->cx;
  if (JS_IsExceptionPending(cx)) {
    JS_ClearPendingException(cx);
  } else {
    context->stopped = true;
  }
  sqlite3_result_error(sql, message, -1);
}

bool ParseFlags(const char16_t* text, size_t units, JS::RegExpFlags* flags) {
  uint8_t bits = 0;
  for (size_t i = 0; i < units; i++) {
    uint8_t bit;
    switch (text[i]) {
      case u'd': bit = JS::RegExpFlag::HasIndices; break;
      case u'g': bit = JS::RegExpFlag::Global; break;
      case u'i': bit = JS::RegExpFlag::IgnoreCase; break;
      case u'm': bit = JS::RegExpFlag::Multiline; break;
      case u's': bit = JS::RegExpFlag::DotAll; break;
      case u'u': bit = JS::RegExpFlag::Unicode; break;
      case u'y': bit = JS::RegExpFlag::Sticky; break;
      default: return false;
    }
    if (bits & bit) return false;
    bits |= bit;
  }
  *flags = JS::RegExpFlags(bits);
  return true;
}

void RegexpFunction(sqlite3_context* sql, int argc, sqlite3_value** argv) {
  SqliteContext* context = static_cast<SqliteHandleLink*>(sqlite3_user_data(sql))->context;
  // Counts outside 2 and 3 answer as SQLite answers a function registered
  // for those counts only.
  if (argc < 2 || argc > 3) {
    sqlite3_result_error(sql, "wrong number of arguments to function regexp()", -1);
    return;
  }
  JSContext* cx = context ? context->cx : nullptr;
  if (!cx || context->stopped || !JS::CurrentGlobalOrNull(cx)) {
    sqlite3_result_error(sql, "Error executing regular expression", -1);
    return;
  }
  size_t flagUnits = 0;
  JS::RegExpFlags flags;
  const char16_t* flagText = argc > 2 ? ValueText(argv[2], &flagUnits) : u"";
  if (!ParseFlags(flagText, flagUnits, &flags)) {
    sqlite3_result_error(sql, "Error executing regular expression", -1);
    return;
  }
  size_t patternUnits = 0;
  std::u16string pattern(ValueText(argv[0], &patternUnits));
  pattern.resize(patternUnits);
  JS::RootedObject re(cx, JS::NewUCRegExpObject(cx, pattern.data(), pattern.size(), flags));
  if (!re) {
    ScriptFailed(sql, context, "Error executing regular expression");
    return;
  }
  size_t textUnits = 0;
  const char16_t* text = ValueText(argv[1], &textUnits);
  size_t index = 0;
  JS::RootedValue matched(cx);
  if (!JS::ExecuteRegExpNoStatics(cx, re, text, textUnits, &index, true, &matched)) {
    ScriptFailed(sql, context, "Error executing regular expression");
    return;
  }
  sqlite3_result_int(sql, matched.isTrue() ? -1 : 0);
}

bool ArgumentValue(JSContext* cx, sqlite3_value* value, JS::MutableHandleValue out) {
  switch (sqlite3_value_type(value)) {
    case SQLITE_INTEGER: {
      sqlite3_int64 n = sqlite3_value_int64(value);
      if (n >= INT32_MIN && n <= INT32_MAX) out.setInt32(static_cast<int32_t>(n));
      else out.setDouble(static_cast<double>(n));
      return true;
    }
    case SQLITE_FLOAT:
      out.setDouble(JS::CanonicalizeNaN(sqlite3_value_double(value)));
      return true;
    case SQLITE_TEXT: {
      size_t units = 0;
      const char16_t* text = ValueText(value, &units);
      JSString* str = JS_NewUCStringCopyN(cx, text, units);
      if (!str) return false;
      out.setString(str);
      return true;
    }
    case SQLITE_BLOB: {
      const void* bytes = sqlite3_value_blob(value);
      int length = sqlite3_value_bytes(value);
      JSString* str = length > 0 ? JsNewByteString(cx, bytes, static_cast<size_t>(length)) : JS_GetEmptyString(cx);
      if (!str) return false;
      out.setString(str);
      return true;
    }
    default:
      out.setNull();
      return true;
  }
}

void ResultText(sqlite3_context* sql, JSContext* cx, JSString* str) {
  std::u16string text;
  if (!JsStringToU16(cx, str, &text)) {
    JS_ClearPendingException(cx);
    sqlite3_result_error_nomem(sql);
    return;
  }
  sqlite3_result_text16(sql, text.data(), static_cast<int>(text.size() * 2), SQLITE_TRANSIENT);
}

void EvalFunction(sqlite3_context* sql, int argc, sqlite3_value** argv) {
  SqliteContext* context = static_cast<SqliteHandleLink*>(sqlite3_user_data(sql))->context;
  if (argc < 1 || argc > 10) {
    sqlite3_result_error(sql, "wrong number of arguments to function eval()", -1);
    return;
  }
  if (!context) {
    sqlite3_result_error(sql, "Exception occurred evaluating javascript expression", -1);
    return;
  }
  JSContext* cx = context->cx;
  JS::RootedObject global(cx, JS::CurrentGlobalOrNull(cx));
  if (context->stopped || !global) {
    sqlite3_result_error(sql, "Exception occurred evaluating javascript expression", -1);
    return;
  }
  size_t units = 0;
  std::u16string expression(ValueText(argv[0], &units));
  expression.resize(units);
  JS::RootedObject list(cx, JS::NewArrayObject(cx, 0));
  JS::RootedValue v(cx);
  for (int i = 1; list && i < argc; i++) {
    if (!ArgumentValue(cx, argv[i], &v) || !JS_SetElement(cx, list, static_cast<uint32_t>(i - 1), v)) {
      JS_ClearPendingException(cx);
      sqlite3_result_error(sql, "Out of memory allocating javascript arguments array for eval", -1);
      return;
    }
  }
  if (!list) JS_ClearPendingException(cx);
  // Arguments sits on an object of its own, innermost in the scope chain,
  // so every call can define it afresh.
  JS::RootedObject arguments(cx, JS_NewPlainObject(cx));
  JS::RootedValue listValue(cx, list ? JS::ObjectValue(*list) : JS::NullValue());
  JS::RootedObjectVector chain(cx);
  if (!arguments || !JS_DefineProperty(cx, arguments, "Arguments", listValue, JsPropReadOnlyPermanent) ||
      !chain.append(arguments) || (context->evalContext && !chain.append(context->evalContext.get()))) {
    JS_ClearPendingException(cx);
    sqlite3_result_error(sql, "Out of memory allocating javascript arguments array for eval", -1);
    return;
  }
  JS::CompileOptions options(cx);
  options.setFileAndLine("eval", 1);
  JS::SourceText<char16_t> source;
  JS::RootedValue result(cx);
  if (!source.init(cx, expression.data(), expression.size(), JS::SourceOwnership::Borrowed) ||
      !JS::Evaluate(cx, chain, options, source, &result)) {
    ScriptFailed(sql, context, "Exception occurred evaluating javascript expression");
    return;
  }
  if (result.isUndefined() || result.isNull()) {
    sqlite3_result_null(sql);
  } else if (result.isString()) {
    ResultText(sql, cx, result.toString());
  } else if (result.isNumber()) {
    int32_t i = 0;
    if (result.isInt32()) sqlite3_result_int(sql, result.toInt32());
    else if (mozilla::NumberIsInt32(result.toNumber(), &i)) sqlite3_result_int(sql, i);
    else sqlite3_result_double(sql, result.toNumber());
  } else if (result.isBoolean()) {
    sqlite3_result_int(sql, result.toBoolean() ? -1 : 0);
  } else {
    JS::RootedString str(cx);
    JSObject* target = result.isObject() ? js::CheckedUnwrapStatic(&result.toObject()) : nullptr;
    if (target && std::strcmp(JS::GetClass(target)->name, "XML") == 0) {
      // Hook for the XML class: its XML text.
      JS::RootedObject xml(cx, &result.toObject());
      JS::RootedValue text(cx);
      if (JS_CallFunctionName(cx, xml, "toXMLString", JS::HandleValueArray::empty(), &text))
        str = JS::ToString(cx, text);
    } else {
      str = JS::ToString(cx, result);
    }
    if (!str) {
      ScriptFailed(sql, context, "Exception occurred evaluating javascript expression");
      return;
    }
    ResultText(sql, cx, str);
  }
}

}  // namespace

// ---- interface ------------------------------------------------------------

ResultCode SqlitePoolCreate(int32_t maxCount, int32_t timeoutSeconds) {
  GlobalInit();
  SqliteProviderSetVfsSource(TemplateVfsName);
  poolMaxCount = maxCount;
  poolTimeoutSeconds = timeoutSeconds;
  return ResultOk;
}

bool SqlitePoolOpen(JSContext* cx, const char16_t* text, size_t length, sqlite3** db, SqlitePoolEntry** entry,
                    SqliteHandleLink** link) {
  GlobalInit();
  *db = nullptr;
  *entry = nullptr;
  *link = nullptr;
  if (!text) return OpenDefault(cx, db, entry, link);
  constexpr size_t kPrefix = 7;  // "sqlite:"
  const char16_t* name = text + kPrefix;
  size_t nameLength = length - kPrefix;
  if (IsMemoryName(name, nameLength)) return OpenMemory(cx, text, length, db, entry, link);
  return OpenFile(cx, text, length, name, nameLength, db, entry, link);
}

bool SqlitePoolKeepHandle(SqlitePoolEntry* entry, sqlite3* db, SqliteHandleLink* link) {
  // Memory databases are the connection's own: a new one starts empty.
  if (!entry || !link || !entry->inPool || entry->path.empty() || entry->spare) return false;
  for (sqlite3_stmt* s = sqlite3_next_stmt(db, nullptr); s; s = sqlite3_next_stmt(db, s)) {
    if (sqlite3_stmt_busy(s)) return false;
    bool kept = false;
    for (const SqliteKeptStatement& k : link->statements) kept = kept || (k.statement == s && !k.inUse);
    if (!kept) return false;
  }
  link->context = nullptr;
  entry->spare = db;
  entry->spareLink = link;
  return true;
}

int SqliteHandleClose(sqlite3* db, SqliteHandleLink* link) {
  if (link) {
    for (SqliteKeptStatement& k : link->statements) sqlite3_finalize(k.statement);
    link->statements.clear();
    // Nothing may reach the connection that had the handle.
    link->context = nullptr;
  }
  int rc = sqlite3_close(db);
  // A handle that does not close keeps its callbacks, and so the link.
  if (rc == SQLITE_OK) delete link;
  return rc;
}

SqliteKeptStatement* SqliteKeptFind(SqliteHandleLink* link, const char16_t* text, size_t units) {
  if (!link) return nullptr;
  for (SqliteKeptStatement& k : link->statements) {
    if (!k.inUse && k.text.size() == units && std::equal(k.text.begin(), k.text.end(), text)) {
      k.inUse = true;
      return &k;
    }
  }
  return nullptr;
}

bool SqliteKeptReturn(SqliteHandleLink* link, sqlite3_stmt* statement) {
  for (SqliteKeptStatement& k : link->statements) {
    if (k.statement != statement) continue;
    int rc = sqlite3_reset(statement);
    sqlite3_clear_bindings(statement);
    k.inUse = false;
    if (rc != SQLITE_OK) {
      SqliteKeptDrop(link, statement);
      return false;
    }
    return true;
  }
  return true;
}

bool SqliteKeptAdd(SqliteHandleLink* link, const char16_t* text, size_t units, size_t used, sqlite3_stmt* statement) {
  // Kept for the next call with the same text: a page runs the same few.
  constexpr size_t kMaxKept = 8;
  int rc = sqlite3_reset(statement);
  bool known = false;
  for (const SqliteKeptStatement& k : link->statements)
    known = known || (k.text.size() == units && std::equal(k.text.begin(), k.text.end(), text));
  if (rc != SQLITE_OK || known) {
    sqlite3_finalize(statement);
    return rc == SQLITE_OK;
  }
  sqlite3_clear_bindings(statement);
  if (link->statements.size() >= kMaxKept) {
    // The oldest idle one makes room.
    for (size_t i = 0; i < link->statements.size(); i++) {
      if (link->statements[i].inUse) continue;
      sqlite3_finalize(link->statements[i].statement);
      link->statements.erase(link->statements.begin() + static_cast<std::ptrdiff_t>(i));
      break;
    }
  }
  if (link->statements.size() >= kMaxKept) {
    sqlite3_finalize(statement);
    return true;
  }
  link->statements.push_back(SqliteKeptStatement{std::u16string(text, units), used, statement, false});
  return true;
}

void SqliteKeptDrop(SqliteHandleLink* link, sqlite3_stmt* statement) {
  for (size_t i = 0; i < link->statements.size(); i++) {
    if (link->statements[i].statement != statement) continue;
    link->statements.erase(link->statements.begin() + static_cast<std::ptrdiff_t>(i));
    break;
  }
  sqlite3_finalize(statement);
}

void SqlitePoolConnectionClosed(SqlitePoolEntry* entry) {
  if (!entry) return;
  entry->inUse--;
  EntryFreeIfUnused(entry);
}

bool SqliteRequestListAdd(SqliteContext* context) {
  requestList.push_back(context);
  context->inRequestList = true;
  return true;
}

void SqliteRequestListRemove(SqliteContext* context) {
  if (!context->inRequestList) return;
  auto it = std::find(requestList.begin(), requestList.end(), context);
  if (it != requestList.end()) requestList.erase(it);
  context->inRequestList = false;
}

void SqlitePoolExpire() {
  if (releasing) return;
  if (poolTimeoutSeconds > 0) {
    int64_t now = TickMs();
    int64_t limit = static_cast<int64_t>(poolTimeoutSeconds) * 1000;
    for (size_t i = 0; i < pool.size();) {
      if (pool[i]->inUse == 0 && now - pool[i]->lastUse > limit) EntryRemove(i);
      else i++;
    }
  }
  if (poolMaxCount > 0) {
    for (size_t i = 0; i < pool.size() && pool.size() > static_cast<size_t>(poolMaxCount);) {
      if (pool[i]->inUse == 0) EntryRemove(i);
      else i++;
    }
  }
}

ResultCode SqliteReleaseRequest() {
  SqliteProviderExpireIdle(false);
  if (requestList.empty() && pool.empty()) return ResultOk;
  // Each close takes its context off the list; the pool is trimmed once
  // all of them are closed, so entries of this request count as idle.
  releasing = true;
  while (!requestList.empty()) {
    SqliteContext* context = requestList.front();
    context->closePending = false;
    context->close(context);
    if (!requestList.empty() && requestList.front() == context) requestList.erase(requestList.begin());
  }
  releasing = false;
  SqlitePoolExpire();
  return ResultOk;
}

ResultCode SqlitePoolDestroy() {
  SqliteReleaseRequest();
  SqliteProviderExpireIdle(true);
  while (!pool.empty()) EntryRemove(pool.size() - 1);
  return ResultOk;
}

namespace {

int ConfigureHandle(SqliteHandleLink* link, sqlite3* db) {
  sqlite3_db_config(db, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
  sqlite3_db_config(db, SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, nullptr);
  sqlite3_db_config(db, SQLITE_DBCONFIG_ENABLE_FTS3_TOKENIZER, 0, nullptr);
  sqlite3_db_config(db, SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, 0, nullptr);
  sqlite3_busy_handler(db, BusyHandler, link);
  sqlite3_progress_handler(db, 1000, ProgressHandler, link);
  sqlite3_set_authorizer(db, Authorizer, link);
  // One registration each for every argument count (the functions check
  // their counts): registering costs on every connection opened.
  int rc = sqlite3_create_function_v2(db, "regexp", -1, SQLITE_UTF16 | SQLITE_INNOCUOUS | SQLITE_DETERMINISTIC,
                                      link, RegexpFunction, nullptr, nullptr, nullptr);
  // Evaluating script is direct-only: no view, trigger or schema can call it.
  rc |= sqlite3_create_function_v2(db, "eval", -1, SQLITE_UTF16 | SQLITE_DIRECTONLY, link, EvalFunction, nullptr,
                                   nullptr, nullptr);
  return rc;
}

}  // namespace

bool SqliteStopRequested(JSContext* cx, SqliteContext* context) {
  if (!context->stopped && !TimeoutFlagIsSet()) return false;
  context->stopped = false;
  context->changed = true;
  // A time-out met inside SQLite is reported the way the host reports it.
  if (TimeoutFlagIsSet()) JS_CheckForInterrupt(cx);
  JS_ClearPendingException(cx);
  return true;
}
