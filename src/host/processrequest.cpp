/*
 * Serves one request: finds and compiles its script, builds a global with Request and Response,
 * runs the script and completes or replaces the answer. ProcessRequest releases what the record
 * owns and RunRequest does the work. A Private block, a local of the running function, ties the
 * global to the request's streams, directories and library table; through it the global's resolve
 * hook registers a library when a script first reads one of its names. The block must be on the
 * global before such a name is read, and off it before the function returns.
 */
#include "host/processrequest.h"

#include <jsfriendapi.h>
#include <js/Class.h>
#include <js/GCAPI.h>
#include <js/GlobalObject.h>
#include <js/Object.h>
#include <js/Realm.h>
#include <js/String.h>
#include <js/TracingAPI.h>

#include <new>
#include <string>

#include "base/heap.h"
#include "base/log.h"
#include "base/moniker.h"
#include "base/streams/duplexstream.h"
#include "base/streams/htmlescapestream.h"
#include "base/streams/streamformat.h"
#include "base/strings.h"
#include "base/timeoutflag.h"
#include "host/cgi/cgi.h"
#include "host/engine.h"
#include "host/hostsettings.h"
#include "host/jsapplication.h"
#include "host/jscache.h"
#include "host/jsdebug.h"
#include "host/jsjsonfast.h"
#include "host/memorylimit.h"
#include "host/jserror.h"
#include "host/jsrequest.h"
#include "host/jsresponse.h"
#include "host/jsserialize.h"
#include "host/jsserver.h"
#include "host/jsstream.h"
#include "host/jsxml.h"
#include "library/jscrypto.h"
#include "library/jsdns.h"
#include "library/jsgeoip.h"
#include "library/jsuuid.h"
#include "library/jswhois.h"
#include "library/jsdatabase.h"
#include "template/jshtmldocument.h"
#include "library/jsmail.h"
#include "library/jsfastcgiclient.h"
#include "library/jshttpclient.h"
#include "library/jsfile.h"
#include "library/jsimage.h"
#include "library/jsftpclient.h"
#include "library/jspop3client.h"
#include "template/jstemplateengine.h"

// ---- the libraries a global defines on first use --------------------------

namespace {

// The library tables hold functions of this one shape, so each library's own registration call is
// wrapped to fit. A code that is not a failure is turned into ResultOk here.
ResultCode RegisterDebug(JSContext* cx, JS::HandleObject global, Private*) {
  ResultCode rc = JavascriptDebugRegister(cx, global);
  return Failed(rc) ? rc : ResultOk;
}

ResultCode RegisterApplication(JSContext* cx, JS::HandleObject global, Private*) {
  JavascriptApplication* application = JavascriptApplicationGetProcess();
  // A process without Application (a bare test harness) simply has none.
  if (!application) return ResultOk;
  return JavascriptApplicationRegister(cx, global, application);
}

ResultCode RegisterDns(JSContext* cx, JS::HandleObject global, Private*) { return JavascriptDnsRegister(cx, global); }
ResultCode RegisterWhois(JSContext* cx, JS::HandleObject global, Private*) { return JavascriptWhoisDefine(cx, global); }
ResultCode RegisterUuid(JSContext* cx, JS::HandleObject global, Private*) { return JavascriptUUIDRegister(cx, global); }
ResultCode RegisterGeoIP(JSContext* cx, JS::HandleObject global, Private*) { return JavascriptGeoIPRegister(cx, global); }
ResultCode RegisterCrypto(JSContext* cx, JS::HandleObject global, Private*) { return JavascriptCryptoRegister(cx, global); }
ResultCode RegisterStream(JSContext* cx, JS::HandleObject global, Private*) { return JavascriptStreamRegister(cx, global); }
ResultCode RegisterXml(JSContext* cx, JS::HandleObject global, Private*) { return JavascriptXmlRegister(cx, global); }
ResultCode RegisterDbConnection(JSContext* cx, JS::HandleObject global, Private*) { return JavascriptDbConnectionRegister(cx, global); }
ResultCode RegisterDbCommand(JSContext* cx, JS::HandleObject global, Private*) { return JavascriptDbCommandRegister(cx, global); }
ResultCode RegisterDbParameters(JSContext* cx, JS::HandleObject global, Private*) { return JavascriptDbParametersRegister(cx, global); }
ResultCode RegisterHtmlDocument(JSContext* cx, JS::HandleObject global, Private*) { return JavascriptHTMLDocumentRegister(cx, global); }
ResultCode RegisterMail(JSContext* cx, JS::HandleObject global, Private*) { return JavascriptMailRegister(cx, global); }
ResultCode RegisterHttpClient(JSContext* cx, JS::HandleObject global, Private*) { return JavascriptHttpClientRegister(cx, global); }
ResultCode RegisterFastCGIClient(JSContext* cx, JS::HandleObject global, Private*) { return JavascriptFastCGIClientRegister(cx, global); }
ResultCode RegisterFile(JSContext* cx, JS::HandleObject global, Private*) { return JavascriptFileRegister(cx, global); }
ResultCode RegisterImage(JSContext* cx, JS::HandleObject global, Private*) { return JavascriptImageRegister(cx, global); }
ResultCode RegisterFtpClient(JSContext* cx, JS::HandleObject global, Private*) { return JavascriptFtpClientRegister(cx, global); }
ResultCode RegisterSFtpClient(JSContext* cx, JS::HandleObject global, Private*) { return JavascriptSFtpClientRegister(cx, global); }
ResultCode RegisterPop3Client(JSContext* cx, JS::HandleObject global, Private*) { return JavascriptPop3ClientRegister(cx, global); }
ResultCode RegisterTemplateEngine(JSContext* cx, JS::HandleObject global, Private*) { return JavascriptTemplateEngineRegister(cx, global); }
// Server is registered with the record itself, so block->record must be set before a script can
// read the name. The runners call JavascriptServerRequestEnd or JavascriptServerRecordEnd before
// the record goes.
ResultCode RegisterServer(JSContext* cx, JS::HandleObject global, Private* block) {
  return JavascriptServerRegister(cx, global, block->record);
}

// Each database name is a library of its own: a page that opens a
// connection pays for no command or parameter names.
const char* const kDebugNames[] = {"Debug", nullptr};
// A null ends each list. Reading one name runs the registration shared by the whole list: a script
// that uses only Base64 also brings in the library of Crypto and X509.
const char* const kCryptoNames[] = {"Base64", "Crypto", "X509", nullptr};
const char* const kStreamNames[] = {"MemoryStream", "GzipStream",   "DeflateStream",    "Bzip2Stream",
                                    "TextStream",   "StringStream", "WideStringStream", nullptr};
const char* const kXmlNames[] = {"XML", nullptr};
const char* const kDbConnectionNames[] = {"DbConnection", nullptr};
const char* const kDbCommandNames[] = {"DbCommand", nullptr};
const char* const kDbParametersNames[] = {"DbParameters", nullptr};
const char* const kApplicationNames[] = {"Application", nullptr};
const char* const kDnsNames[] = {"DNS", nullptr};
const char* const kWhoisNames[] = {"Whois", nullptr};
const char* const kUuidNames[] = {"UUID", nullptr};
const char* const kGeoIPNames[] = {"Geography", nullptr};
const char* const kHtmlDocumentNames[] = {"HTMLDocument", nullptr};
const char* const kMailNames[] = {"MailMessage", nullptr};
const char* const kHttpClientNames[] = {"HttpClient", nullptr};
const char* const kFastCGIClientNames[] = {"FastCGIClient", nullptr};
const char* const kFileNames[] = {"File", "Dir", nullptr};
const char* const kImageNames[] = {"Image", nullptr};
const char* const kServerNames[] = {"Server", nullptr};
const char* const kFtpClientNames[] = {"FtpClient", nullptr};
const char* const kSFtpClientNames[] = {"SFtpClient", nullptr};
const char* const kPop3ClientNames[] = {"Pop3Client", "ImapClient", nullptr};
const char* const kTemplateEngineNames[] = {"TemplateEngine", nullptr};

}  // namespace

// Registration order of a request global. Classes of later libraries join
// this table at their place in the order (Stream, DNS, Database, File,
// Crypto, Mail, Whois, HttpClient, FastCGIClient, FtpClient, SFtpClient,
// Pop3Client, Server, TemplateEngine, UUID, Geography, Image, HTMLDocument
// between Debug and Application).
const JavascriptLibrary JavascriptRequestLibraries[] = {
    {kDebugNames, RegisterDebug, u"Error registering Debug Library in Javascript environment"},
    {kStreamNames, RegisterStream, u"Error registering Stream Library in Javascript environment"},
    {kXmlNames, RegisterXml, u"Error registering XML Library in Javascript environment"},
    {kDnsNames, RegisterDns, u"Error registering DNS Library in Javascript environment"},
    {kDbConnectionNames, RegisterDbConnection, u"Error registering Database Library in Javascript environment"},
    {kDbCommandNames, RegisterDbCommand, u"Error registering Database Library in Javascript environment"},
    {kDbParametersNames, RegisterDbParameters, u"Error registering Database Library in Javascript environment"},
    {kFileNames, RegisterFile, u"Error registering File Library in Javascript environment"},
    {kCryptoNames, RegisterCrypto, u"Error registering Crypto Library in Javascript environment"},
    {kMailNames, RegisterMail, u"Error registering Mail Library in Javascript environment"},
    {kWhoisNames, RegisterWhois, u"Error registering WhoIs Library in Javascript environment"},
    {kHttpClientNames, RegisterHttpClient, u"Error registering Web Client Library in Javascript environment"},
    {kFastCGIClientNames, RegisterFastCGIClient, u"Error registering FastCGI Client Library in Javascript environment"},
    {kFtpClientNames, RegisterFtpClient, u"Error registering Ftp Client Library in Javascript environment"},
    {kSFtpClientNames, RegisterSFtpClient, u"Error registering SFtp Client Library in Javascript environment"},
    {kPop3ClientNames, RegisterPop3Client, u"Error registering POP3 Client Library in Javascript environment"},
    {kServerNames, RegisterServer, u"Error creating Javascript environment (Server)"},
    {kTemplateEngineNames, RegisterTemplateEngine, u"Error creating Javascript environment (TemplateEngine)"},
    {kUuidNames, RegisterUuid, u"Error creating Javascript environment (UUID)"},
    {kGeoIPNames, RegisterGeoIP, u"Error creating Javascript environment (GeoIP)"},
    {kImageNames, RegisterImage, u"Error creating Javascript environment (Image)"},
    {kHtmlDocumentNames, RegisterHtmlDocument, u"Error creating Javascript environment (HTML DOM)"},
    {kApplicationNames, RegisterApplication, u"Error creating Javascript environment (Application)"},
    {nullptr, nullptr, nullptr},
};

// The start script's own order (Debug, Stream, DNS, Database, Whois,
// HttpClient, FastCGIClient, FtpClient, SFtpClient, Mail, Crypto, Server,
// Application).
const JavascriptLibrary JavascriptStartScriptLibraries[] = {
    {kDebugNames, RegisterDebug, u"Error registering Debug Library in Javascript environment"},
    {kStreamNames, RegisterStream, u"Error registering Stream Library in Javascript environment"},
    {kXmlNames, RegisterXml, u"Error registering XML Library in Javascript environment"},
    {kDnsNames, RegisterDns, u"Error registering DNS Library in Javascript environment"},
    {kDbConnectionNames, RegisterDbConnection, u"Error registering Database Library in Javascript environment"},
    {kDbCommandNames, RegisterDbCommand, u"Error registering Database Library in Javascript environment"},
    {kDbParametersNames, RegisterDbParameters, u"Error registering Database Library in Javascript environment"},
    {kWhoisNames, RegisterWhois, u"Error registering WhoIs Library in Javascript environment"},
    {kHttpClientNames, RegisterHttpClient, u"Error calling JavascriptHttpClientRegister"},
    {kFastCGIClientNames, RegisterFastCGIClient, u"Error calling JavascriptFastCGIClientRegister"},
    {kFtpClientNames, RegisterFtpClient, u"Error calling JavascriptFtpClientRegister"},
    {kSFtpClientNames, RegisterSFtpClient, u"Error calling JavascriptSFtpClientRegister"},
    {kMailNames, RegisterMail, u"Error registering Mail Library in Javascript environment"},
    {kCryptoNames, RegisterCrypto, u"Error registering Crypto Library in Javascript environment"},
    {kServerNames, RegisterServer, u"Error creating Javascript environment (Server)"},
    {kApplicationNames, RegisterApplication, u"Error calling JavascriptApplicationRegister"},
    {nullptr, nullptr, nullptr},
};

// A nested execution's global: DNS before the stream classes, and no
// Request or Response rows (its clones are made before the script runs).
const JavascriptLibrary JavascriptNestedLibraries[] = {
    {kDebugNames, RegisterDebug, u"Error registering Debug Library in Javascript environment"},
    {kDnsNames, RegisterDns, u"Error registering DNS Library in Javascript environment"},
    {kStreamNames, RegisterStream, u"Error registering Stream Library in Javascript environment"},
    {kXmlNames, RegisterXml, u"Error registering XML Library in Javascript environment"},
    {kDbConnectionNames, RegisterDbConnection, u"Error registering Database Library in Javascript environment"},
    {kDbCommandNames, RegisterDbCommand, u"Error registering Database Library in Javascript environment"},
    {kDbParametersNames, RegisterDbParameters, u"Error registering Database Library in Javascript environment"},
    {kFileNames, RegisterFile, u"Error registering File Library in Javascript environment"},
    {kCryptoNames, RegisterCrypto, u"Error registering Crypto Library in Javascript environment"},
    {kMailNames, RegisterMail, u"Error registering Mail Library in Javascript environment"},
    {kWhoisNames, RegisterWhois, u"Error registering WhoIs Library in Javascript environment"},
    {kHttpClientNames, RegisterHttpClient, u"Error registering Web Client Library in Javascript environment"},
    {kFastCGIClientNames, RegisterFastCGIClient, u"Error registering FastCGI Client Library in Javascript environment"},
    {kFtpClientNames, RegisterFtpClient, u"Error registering Ftp Client Library in Javascript environment"},
    {kSFtpClientNames, RegisterSFtpClient, u"Error registering SFtp Client Library in Javascript environment"},
    {kPop3ClientNames, RegisterPop3Client, u"Error registering POP3 Client Library in Javascript environment"},
    {kServerNames, RegisterServer, u"Error creating Javascript environment (Server)"},
    {kTemplateEngineNames, RegisterTemplateEngine, u"Error creating Javascript environment (TemplateEngine)"},
    {kUuidNames, RegisterUuid, u"Error creating Javascript environment (UUID)"},
    {kGeoIPNames, RegisterGeoIP, u"Error creating Javascript environment (GeoIP)"},
    {kImageNames, RegisterImage, u"Error creating Javascript environment (Image)"},
    {kHtmlDocumentNames, RegisterHtmlDocument, u"Error creating Javascript environment (HTML DOM)"},
    {kApplicationNames, RegisterApplication, u"Error creating Javascript environment (Application)"},
    {nullptr, nullptr, nullptr},
};

// ---- the script global class ----------------------------------------------

namespace {

// The library that defines id, or -1.
// The first letters of a table's names, as a bit set over ASCII. The
// tables are fixed, so the few there are keep their sets for good.
const uint64_t* FirstLetters(const JavascriptLibrary* libraries) {
  // Static storage starts zeroed, so a null table marks a free slot and its bits start empty. The
  // three tables above fit in the four slots. Nothing here takes a lock, so the calls have to come
  // from one thread.
  static struct {
    const JavascriptLibrary* table;
    uint64_t bits[2];
  } known[4];
  for (auto& k : known) {
    if (k.table == libraries) return k.bits;
    if (k.table) continue;
    for (int i = 0; libraries[i].names; i++) {
      for (const char* const* n = libraries[i].names; *n; n++) {
        unsigned char c = static_cast<unsigned char>(**n) & 0x7F;
        // Two 64-bit words cover the 128 ASCII codes. 'D' is 68, so 68 >> 6 picks word 1 and 68 &
        // 63 sets bit 4 in it.
        k.bits[c >> 6] |= 1ull << (c & 63);
      }
    }
    k.table = libraries;
    return k.bits;
  }
  // With the slots all taken by other tables there is no set; FindLibrary then goes straight to
  // the full comparison.
  return nullptr;
}

// Returns the row of libraries whose list has the name, or -1 for a key that is not a string, an
// empty string, no table or no match. The row number is also the library's bit in
// librariesDefined.
int FindLibrary(const JavascriptLibrary* libraries, jsid id) {
  if (!libraries || !id.isString()) return -1;
  JSLinearString* name = id.toLinearString();
  // Every global name a script declares or misses comes here: the first
  // letter turns nearly all of them away before a whole comparison.
  if (JS::GetLinearStringLength(name) == 0) return -1;
  char16_t first = JS::GetLinearStringCharAt(name, 0);
  const uint64_t* letters = FirstLetters(libraries);
  // In a request global "foo" is turned away here, as no library name starts with "f". "Total"
  // passes, because TextStream and TemplateEngine share its first letter, and fails in the loop
  // below. A character beyond ASCII cannot start a library name and would index past the two
  // words.
  if (letters && (first >= 0x80 || !(letters[first >> 6] & (1ull << (first & 63))))) return -1;
  for (int i = 0; libraries[i].names; i++) {
    for (const char* const* n = libraries[i].names; *n; n++) {
      if (static_cast<unsigned char>(**n) == first && JS_LinearStringEqualsAscii(name, *n)) return i;
    }
  }
  return -1;
}

// Registers the library in row index unless that was done or tried before. On failure the bit
// stays set, so a later reading of the name does not run the registration again.
bool DefineLibrary(JSContext* cx, JS::HandleObject global, Private* block, int index) {
  // One bit for each row of a 32-bit mask, so a table may have at most 32 rows. The request table
  // has 23, and Application in its last row, index 22, takes bit 22.
  uint32_t bit = 1u << index;
  if (block->librariesDefined & bit) return true;
  // Marked first: a library that names itself while registering must not
  // register twice.
  block->librariesDefined |= bit;
  const JavascriptLibrary& library = block->libraries[index];
  ResultCode rc = library.registerLibrary(cx, global, block);
  if (Failed(rc)) {
    // An exception the library threw itself says more than the table's message and is kept; only
    // without one is the table's message reported to the script. The log gets the table's message
    // in both cases.
    if (!JS_IsExceptionPending(cx)) JavascriptReportError(cx, rc, library.failureMessage, "");
    LOG(LogError, rc, u"{0}", "S", library.failureMessage);
    return false;
  }
  return true;
}

// The engine calls this when a name is not yet an own property of the global. Standard names are
// tried first, then the libraries of the global's Private block. Returning true with resolved
// still false tells the engine to go on as if the property were absent; returning false means the
// look-up failed.
bool GlobalResolve(JSContext* cx, JS::HandleObject obj, JS::HandleId id, bool* resolved) {
  // Every name a script declares or misses comes here; asking the engine
  // about one that is not standard costs more than the rest of the hook.
  *resolved = false;
  if (JavascriptEngineMayBeStandardName(id) && !JS_ResolveStandardClass(cx, obj, id, resolved)) return false;
  // A standard name ends the search, so it wins over a library of the same name. When it is the
  // JSON name, JsonFastInstall has to succeed as well.
  if (*resolved) return !JsonFastIsJsonName(id) || JsonFastInstall(cx, obj);
  // A global without a block, before a request has taken it or after that request ended, knows
  // only the standard names.
  Private* block = PrivateFromGlobal(obj);
  if (!block) return true;
  int index = FindLibrary(block->libraries, id);
  // A library already marked gets no second try: it may be defining this very name at the moment,
  // or the property was deleted or not made.
  if (index < 0 || (block->librariesDefined & (1u << index))) return true;
  if (!DefineLibrary(cx, obj, block, index)) return false;
  // Registering can succeed without making the property, as RegisterApplication does in a process
  // with no application. The global is therefore asked what it has, with a call that does not run
  // this hook again.
  bool has = false;
  if (!JS_AlreadyHasOwnPropertyById(cx, obj, id, &has)) return false;
  *resolved = has;
  return true;
}

// Answering true for a name that turns out not to resolve costs only a call of the hook; answering
// false for one that does would let the engine skip it.
bool GlobalMayResolve(const JSAtomState& names, jsid id, JSObject* maybeObj) {
  // Any name may be one of a library's; the resolve hook decides.
  return JS_MayResolveStandardClass(names, id, maybeObj) || id.isString();
}

bool GlobalEnumerate(JSContext* cx, JS::HandleObject obj, JS::MutableHandleIdVector properties,
                     bool enumerableOnly) {
  if (!JS_NewEnumerateStandardClasses(cx, obj, properties, enumerableOnly)) return false;
  // Library names are not enumerable; a full listing shows the ones not
  // defined yet, and the resolve hook defines them when they are read.
  if (enumerableOnly) return true;
  Private* block = PrivateFromGlobal(obj);
  if (!block || !block->libraries) return true;
  for (int i = 0; block->libraries[i].names; i++) {
    if (block->librariesDefined & (1u << i)) continue;
    for (const char* const* n = block->libraries[i].names; *n; n++) {
      // Pinned atoms are not collected, so the ids stay good; the names are a fixed set, so the
      // atoms kept this way do not pile up.
      JSString* atom = JS_AtomizeAndPinString(cx, *n);
      if (!atom) return false;
      if (!properties.append(JS::PropertyKey::NonIntAtom(atom))) return false;
    }
  }
  return true;
}

// The block is a C++ local of the function running the script, so the collector finds the two
// values in it only through the global. That is why the slot has to be cleared before the block
// goes out of scope: a later collection would otherwise trace dead stack memory.
void GlobalTrace(JSTracer* trc, JSObject* obj) {
  JS_GlobalObjectTraceHook(trc, obj);
  Private* block = PrivateFromGlobal(obj);
  if (block) {
    JS::TraceEdge(trc, &block->lastException, "Private.lastException");
    JS::TraceEdge(trc, &block->stackTrace, "Private.stackTrace");
  }
}

const JSClassOps kScriptGlobalOps = {
    nullptr,           // addProperty
    nullptr,           // delProperty
    nullptr,           // enumerate
    GlobalEnumerate,   // newEnumerate
    GlobalResolve,     // resolve
    GlobalMayResolve,  // mayResolve
    nullptr,           // finalize
    nullptr,           // call
    nullptr,           // construct
    GlobalTrace,       // trace
};

}  // namespace

// The address of this class marks a script global: PrivateFromGlobal compares against it, so a
// global of another class, even one with the same name, has no block.
const JSClass ScriptGlobalClass = {"Zorvo", JSCLASS_GLOBAL_FLAGS, &kScriptGlobalOps};

// Gives null for a null object, a global of another class, and a script global whose slot is
// undefined; callers have to expect it. The pointer is borrowed from the function that runs the
// script.
Private* PrivateFromGlobal(JSObject* global) {
  if (!global || JS::GetClass(global) != &ScriptGlobalClass) return nullptr;
  const JS::Value& v = JS::GetReservedSlot(global, ScriptGlobalPrivateSlot);
  return v.isUndefined() ? nullptr : static_cast<Private*>(v.toPrivate());
}

// A null block detaches the global from its request. The static makes the host-class registration
// happen once, at the first call.
void PrivateSetOnGlobal(JSObject* global, Private* block) {
  // The global is a stream provider like any host object.
  static const bool registered = JsHostClassRegister(&ScriptGlobalClass);
  (void)registered;
  JS::SetReservedSlot(global, ScriptGlobalPrivateSlot, block ? JS::PrivateValue(block) : JS::UndefinedValue());
}

JSObject* JavascriptCurrentGlobal() { return JavascriptEngineCurrentGlobal(); }

Private* JavascriptCurrentPrivate(JSContext*) { return PrivateFromGlobal(JavascriptEngineCurrentGlobal()); }

JSObject* JavascriptSetCurrentGlobal(JSContext*, JSObject* global) {
  JSObject* previous = JavascriptEngineCurrentGlobal();
  JavascriptEngineSetCurrentGlobal(global);
  return previous;
}

// Registers the whole table at once, in its order, instead of on first use. Rows already defined
// are passed over, and the first failure stops the walk with the earlier libraries left in place.
ResultCode JavascriptRegisterAll(JSContext* cx, JS::HandleObject global, Private* block) {
  if (!block->libraries) return ResultOk;
  for (int i = 0; block->libraries[i].names; i++) {
    if (!DefineLibrary(cx, global, block, i)) return ErrorUnexpected;
  }
  return ResultOk;
}

// ---- the Private block ----------------------------------------------------

namespace {

ResultCode GetMoniker(JSContext*, Private* block, Moniker** moniker) {
  *moniker = block->scriptDirectory;
  return ResultOk;
}

ResultCode GetAppMoniker(JSContext*, Private* block, Moniker** moniker) {
  *moniker = block->applicationRoot;
  return ResultOk;
}

// The stream of a global's Request or Response property.
ResultCode PropertyStream(JSContext* cx, JS::HandleObject global, const char* name, Stream** stream) {
  JS::RootedValue value(cx);
  if (!JS_GetProperty(cx, global, name, &value)) {
    JS_ClearPendingException(cx);
    return ErrorUnexpected;
  }
  return JsStreamFromValue(cx, value, stream);
}

}  // namespace

// Gives the block a known start, as its users declare it as a plain local. Streams, directories,
// record and library table are filled in by the caller afterwards; until libraries is set,
// FindLibrary finds nothing.
void PrivateInit(Private* block) {
  block->getStream = PrivateGetStream;
  block->getScriptDirectory = GetMoniker;
  block->getApplicationRoot = GetAppMoniker;
  block->input = nullptr;
  block->output = nullptr;
  block->duplex = nullptr;
  block->scriptDirectory = nullptr;
  block->applicationRoot = nullptr;
  block->inHandler = 0;
  block->lastException = JS::UndefinedValue();
  block->stackTrace = JS::UndefinedValue();
  block->lastErrorCode = ResultOk;
  block->startupErrorDocument = nullptr;
  block->record = nullptr;
  block->libraries = nullptr;
  block->librariesDefined = 0;
}

// The duplex is made at the first successful call and kept in the block, so later calls get the
// same stream until the block's runner closes it. It joins the stream of the current global's
// Request with that of its Response.
ResultCode PrivateGetStream(JSContext* cx, void* opaque, Stream** stream) {
  Private* block = static_cast<Private*>(opaque);
  *stream = nullptr;
  if (!block->duplex) {
    JS::RootedObject global(cx, JavascriptCurrentGlobal());
    if (!global) return ErrorUnexpected;
    Stream* in = nullptr;
    Stream* out = nullptr;
    ResultCode rc = PropertyStream(cx, global, "Request", &in);
    if (Failed(rc)) return rc;
    rc = PropertyStream(cx, global, "Response", &out);
    // When Response gives no stream, the block's own output takes its place. Request has no such
    // substitute: without its stream the answer is ResultFalse and no duplex is made.
    if (rc == ResultFalse || !out) out = block->output;
    else if (Failed(rc)) return rc;
    if (!in || !out) return ResultFalse;
    rc = DuplexStreamCreate(ProcessHeap(), in, 0, out, 0, &block->duplex);
    if (Failed(rc)) return rc;
  }
  *stream = block->duplex;
  return ResultOk;
}

// ---- documents ------------------------------------------------------------

namespace {

enum class Document { NotFound, AccessDenied, ServerError };

// Writes a complete CGI answer, with a Status header, the blank line and a short body, straight to
// the stream and flushes it, so it suits only an output nothing has been written to yet.
ResultCode SendDocument(Stream* stream, Document kind) {
  const char* format;
  const char16_t* text;
  switch (kind) {
    case Document::NotFound:
      format = "Status: 404 Page Not Found\r\nContent-Type: text/html\r\nConnection: close\r\n\r\n{0}";
      text = u"Page Not Found";
      break;
    case Document::AccessDenied:
      format = "Status: 401 Access Denied\r\nContent-Type: text/html\r\nConnection: close\r\n\r\n{0}";
      text = u"Access Denied";
      break;
    default:
      format = "Status: 500 Server Error\r\nContent-Type: text/html\r\nConnection: close\r\n\r\n{0}";
      text = u"Exception Occurred";
      break;
  }
  if (!stream) return ErrorInvalidArgument;
  // Whatever a document echoes goes through the HTML escape.
  std::u16string escaped;
  ResultCode rc = HtmlEscapeAppendW(&escaped, text, -1);
  if (Failed(rc)) return rc;
  std::string body = JsUtf16ToUtf8(escaped.data(), escaped.size());
  rc = StreamFormat(stream, format, "s", body.c_str());
  if (Succeeded(rc)) StreamFlush(stream, 0);
  return rc;
}

}  // namespace

// The message and code go to the log only; the client gets the fixed "Exception Occurred" text.
ResultCode SendDocumentException(Stream* stream, const char16_t* message, ResultCode code) {
  LOG(LogError, code, u"SendDocumentException: {0}", "S", message ? message : u"");
  return SendDocument(stream, Document::ServerError);
}

// ---- ProcessRequest -------------------------------------------------------

namespace {

bool IsBlank(char16_t c) {
  return c == u' ' || c == u'\t' || c == u'\r' || c == u'\n' || c == u'\f' || c == u'\v';
}

// True when a q parameter value is zero ("0", "0.", "0.000").
bool QualityIsZero(const std::u16string& value) {
  // "0.05" fails at its last digit and is not zero; an empty value, from a q without "=", is not
  // zero either.
  if (value.empty() || value[0] != u'0') return false;
  for (size_t i = 1; i < value.size(); i++) {
    if (value[i] != u'.' && value[i] != u'0') return false;
  }
  return true;
}

}  // namespace

// Returns 2 for gzip, 1 for deflate, 3 for bzip2 and 0 for no compression. The first coding in the
// header's order that is known and not refused wins; quality values are checked for zero but not
// ranked. "gzip;q=0, br, deflate;q=0.5" refuses gzip, does not know br and gives 1.
int32_t JavascriptNegotiateCompression(const char16_t* accept) {
  if (!accept) return 0;
  const char16_t* p = accept;
  while (*p) {
    // One list element: a coding, then ";name=value" parameters.
    std::u16string coding;
    while (*p && IsBlank(*p)) p++;
    while (*p && *p != u',' && *p != u';' && !IsBlank(*p)) coding.push_back(*p++);
    bool refused = false;
    // Runs to the next comma, through any number of parameters. Each turn moves p by at least one
    // character, so malformed text such as "gzip;;=x" cannot hold the loop.
    while (*p && *p != u',') {
      if (*p == u';') {
        p++;
        while (*p && IsBlank(*p)) p++;
        std::u16string name, value;
        while (*p && *p != u'=' && *p != u';' && *p != u',' && !IsBlank(*p)) name.push_back(*p++);
        while (*p && IsBlank(*p)) p++;
        if (*p == u'=') {
          p++;
          while (*p && IsBlank(*p)) p++;
          while (*p && *p != u';' && *p != u',' && !IsBlank(*p)) value.push_back(*p++);
        }
        // "q=0" means the client refuses that coding.
        if ((name == u"q" || name == u"Q") && QualityIsZero(value)) refused = true;
      } else {
        p++;
      }
    }
    if (*p == u',') p++;
    if (refused || coding.empty()) continue;
    if (StringCompareW(coding.c_str(), -1, u"gzip", -1, StringCompareNoCase) == 0) return 2;
    if (StringCompareW(coding.c_str(), -1, u"deflate", -1, StringCompareNoCase) == 0) return 1;
    if (StringCompareW(coding.c_str(), -1, u"bzip2", -1, StringCompareNoCase) == 0) return 3;
  }
  return 0;
}

namespace {

// Everything the request owns, released once whatever road it takes.
struct RequestCleanup {
  RequestRecord* record;
  ~RequestCleanup() {
    if (record->input) StreamClose(record->input, 0);
    if (record->output) StreamClose(record->output, 0);
    if (record->error) StreamClose(record->error, 0);
    if (record->extra) StreamClose(record->extra, 0);
    if (record->environment) CgiEnvironmentFree(record->environment);
    if (record->scriptDirectory) MonikerDestroy(record->scriptDirectory);
    // The record itself outlives the request, so its pointers are cleared after the release.
    // applicationRoot is left alone: the request only borrows it.
    record->input = record->output = record->error = record->extra = nullptr;
    record->environment = nullptr;
    record->scriptDirectory = nullptr;
  }
};

// A null message means nothing has failed, which is how RunRequest tests it. Only the pointer is
// kept, so the text has to outlive the object; the callers pass string literals.
struct Failure {
  const char16_t* message = nullptr;
  ResultCode code = ResultOk;
  void set(const char16_t* m, ResultCode c) {
    message = m;
    code = c;
  }
};

// No environment counts as a variable that is not set, ResultFalse, and not as a failure; callers
// test value for null.
ResultCode LookupVariable(CgiEnvironment* environment, const char16_t* name, const char16_t** value) {
  *value = nullptr;
  if (!environment) return ResultFalse;
  return CgiEnvironmentGet(environment, name, value);
}

// A path is taken whole or refused: one cut at a NUL byte names another file.
ResultCode LookupPath(CgiEnvironment* environment, const char16_t* name, const char16_t** value) {
  *value = nullptr;
  if (!environment) return ResultFalse;
  return CgiEnvironmentGetWhole(environment, name, value);
}

// Steps up to the compiled script; false with failure set, or with a
// document already sent (sent set).
bool ResolveScript(RequestRecord* record, Moniker** script, Failure* failure) {
  // The first source that gives a path wins: the ScriptPath setting, PATH_TRANSLATED,
  // SCRIPT_FILENAME, then FirstArgumentScriptPath. A variable that is not set leaves path null and
  // the next source is tried, while a look-up that fails ends the search.
  const char16_t* path = gHostSettings.ScriptPath;
  if (!path) {
    ResultCode rc = LookupPath(record->environment, u"PATH_TRANSLATED", &path);
    if (Failed(rc)) {
      failure->set(u"Error Retrieving PATH_TRANSLATED Environment Variable", rc);
      return false;
    }
  }
  if (!path) {
    ResultCode rc = LookupPath(record->environment, u"SCRIPT_FILENAME", &path);
    if (Failed(rc)) {
      failure->set(u"Error Retrieving SCRIPT_FILENAME Environment Variable", rc);
      return false;
    }
  }
  if (!path) path = gHostSettings.FirstArgumentScriptPath;
  if (!path) {
    failure->set(u"Error Retrieving script file path - this extension currently requires SCRIPT_FILENAME or "
                 u"PATH_TRANSLATED",
                 ErrorUnexpected);
    return false;
  }
  ResultCode rc =
      MonikerJailString(path, -1, ProcessHeap(), record->applicationRoot, nullptr, script, MonikerJailScriptPath);
  if (Failed(rc)) {
    failure->set(u"Error creating script moniker", rc);
    return false;
  }
  // The directory goes into the record, where RequestCleanup frees it. The script moniker becomes
  // the caller's on success and is destroyed here on failure.
  rc = MonikerParent(*script, &record->scriptDirectory);
  if (Failed(rc)) {
    MonikerDestroy(*script);
    *script = nullptr;
    failure->set(u"Error creating root moniker", rc);
    return false;
  }
  return true;
}

void RunRequest(RequestRecord* record);

// The global ProcessRequestPrepareGlobal made, until a request takes it.
JS::PersistentRootedObject* preparedGlobal = nullptr;

// Registered to run at engine destruction, since a persistent root must not outlive its context.
// The null lets a global be prepared again later, and deleting null is harmless when there is no
// holder.
void DropPreparedGlobal() {
  delete preparedGlobal;
  preparedGlobal = nullptr;
}

// The prepared global when there is one, else a new one.
ResultCode TakeRequestGlobal(JavascriptCache* cache, JSContext** cx, JS::MutableHandleObject global) {
  // A prepared global is given out once: the holder is emptied but kept, for
  // ProcessRequestPrepareGlobal to refill.
  if (preparedGlobal && *preparedGlobal) {
    *cx = JavascriptEngineContext();
    JavascriptSetErrorReporter(ProcessErrorReporter);
    global.set(*preparedGlobal);
    *preparedGlobal = nullptr;
    return ResultOk;
  }
  return JavascriptCreateContext(cache, &ScriptGlobalClass, cx, global);
}

// Eval mode answers with exactly one serialised value, also on failure.
ResultCode WriteEvalValue(JSContext* cx, Stream* output, JS::HandleValue value) {
  ResultCode rc = JavascriptValueSerialize(gHostSettings.SerializeMode, "UTF-8", cx, output, value);
  if (Failed(rc)) {
    // A value that has no serialised form (a cycle, too deep) still
    // answers with one value.
    LOG(LogError, rc, u"Error serialising the script's value");
    JS::RootedValue none(cx, JS::NullValue());
    JavascriptValueSerialize(gHostSettings.SerializeMode, "UTF-8", cx, output, none);
  }
  StreamFlush(output, 0);
  return rc;
}

// A failure before the script ran: logged; in eval mode the pending
// exception, or a new empty object (null without a realm to make it in),
// takes the place of the error document.
void SendFailure(RequestRecord* record, JSContext* cx, JSObject* global, const char16_t* message, ResultCode code) {
  if (!gHostSettings.EvalMode || !cx) {
    SendDocumentException(record->output, message, code);
    return;
  }
  LOG(LogError, code, u"{0}", "S", message ? message : u"");
  JS::RootedValue value(cx, JS::NullValue());
  if (global) {
    JSAutoRealm realm(cx, global);
    if (!JS_GetPendingException(cx, &value)) {
      JSObject* empty = JS_NewPlainObject(cx);
      value = empty ? JS::ObjectValue(*empty) : JS::NullValue();
    }
    JS_ClearPendingException(cx);
    WriteEvalValue(cx, record->output, value);
    return;
  }
  JS_ClearPendingException(cx);
  WriteEvalValue(cx, record->output, value);
}

// Uncaught errors of an eval-mode script are logged; the exception itself
// is the answer, so nothing else may reach the output.
void EvalErrorReporter(JSContext* cx, const JavascriptErrorInfo& info) {
  if (info.warning) {
    JavascriptLogWarning(cx, info);
    return;
  }
  const char* file = info.report && info.report->filename ? info.report->filename : "";
  int line = info.report ? static_cast<int>(info.report->lineno) : 0;
  LogWrite(LogError, ErrorFailure, file, line, "", u"{0}", "s", info.message ? info.message : "");
}

}  // namespace

// Makes the next request's global ahead of time, so that TakeRequestGlobal can hand it over
// ready-made. Does nothing without an engine context or while a prepared global is still waiting.
void ProcessRequestPrepareGlobal() {
  JSContext* cx = JavascriptEngineContext();
  if (!cx || (preparedGlobal && *preparedGlobal)) return;
  if (!preparedGlobal) {
    // The drop is registered before the root is allocated: if the engine refuses it, there is no
    // root that would outlive the context.
    if (!JavascriptEngineAtDestroy(DropPreparedGlobal)) return;
    preparedGlobal = new (std::nothrow) JS::PersistentRootedObject(cx);
    if (!preparedGlobal) return;
  }
  JS::RootedObject global(cx, JavascriptEngineNewGlobal(cx, &ScriptGlobalClass));
  bool ready = global != nullptr;
  if (ready) {
    JSAutoRealm realm(cx, global);
    // Asking for the two prototypes makes the engine build them now; otherwise the request that
    // takes the global would pay for it.
    ready = JS::GetRealmObjectPrototype(cx) && JS::GetRealmFunctionPrototype(cx);
  }
  // Without one the request makes its own global, as it always could.
  if (!ready) {
    JS_ClearPendingException(cx);
    return;
  }
  *preparedGlobal = global;
}

void ProcessRequest(RequestRecord* record) {
  {
    // Destroyed at the end of the inner block, so streams, environment and script directory are
    // gone before the memory step below measures what is held. On return these fields of the
    // record are null.
    RequestCleanup cleanup{record};
    RunRequest(record);
  }
  // Once the answer is complete: the next request must not start on what
  // this one left behind.
  JavascriptMemoryAfterRequest();
}

namespace {

// True when the global's Application has a function for name.
bool HasApplicationHandler(JSContext* cx, JS::HandleObject global, const char* name) {
  // Reading Application runs the resolve hook, which registers it; the Private block must
  // therefore already be on the global. A look-up that throws counts as no handler, and its
  // exception is dropped.
  JS::RootedValue application(cx);
  JS::RootedValue handler(cx);
  bool has = JS_GetProperty(cx, global, "Application", &application) && application.isObject();
  if (has) {
    JS::RootedObject app(cx, &application.toObject());
    has = JS_GetProperty(cx, app, name, &handler) && handler.isObject() && JS::IsCallable(&handler.toObject());
  }
  JS_ClearPendingException(cx);
  return has;
}

// Resolves the script, reads the variables, takes a global, gets the compiled script, creates
// Request and Response, runs and tears down. The script moniker belongs to this function until
// destroyed, so an early return after ResolveScript has to free it. Once the Private block is on
// the global there is no early return: failures are noted in notFound, answered before the
// teardown, or in failure, answered after it.
void RunRequest(RequestRecord* record) {
  Failure failure;
  JavascriptCache* cache = JavascriptCacheGetProcess();
  JSContext* cx = JavascriptEngineContext();
  if (!cx || !cache) {
    SendFailure(record, cx, nullptr, u"Error creating Javascript environment", ErrorUnexpected);
    return;
  }

  Moniker* script = nullptr;
  if (!ResolveScript(record, &script, &failure)) {
    SendFailure(record, cx, nullptr, failure.message, failure.code);
    return;
  }

  const char16_t* protocol = nullptr;
  const char16_t* software = nullptr;
  const char16_t* accept = nullptr;
  // Stays 0, no compression, when SERVER_PROTOCOL is not set: only with a protocol is the accept
  // header read.
  int32_t compression = 0;
  if (Failed(LookupVariable(record->environment, u"SERVER_PROTOCOL", &protocol))) {
    failure.set(u"Error retrieving SERVER_PROTOCOL Environment Variable", ErrorUnexpected);
  } else if (Failed(LookupVariable(record->environment, u"SERVER_SOFTWARE", &software))) {
    failure.set(u"Error retrieving SERVER_SOFTWARE Environment Variable", ErrorUnexpected);
  } else if (protocol) {
    if (Failed(LookupVariable(record->environment, u"HTTP_ACCEPT_ENCODING", &accept)))
      failure.set(u"Error retrieving Accept-Encoding Environment Variable", ErrorUnexpected);
    else
      compression = JavascriptNegotiateCompression(accept);
  }
  if (failure.message) {
    MonikerDestroy(script);
    SendFailure(record, cx, nullptr, failure.message, failure.code);
    return;
  }

  JS::RootedObject global(cx);
  ResultCode rc = TakeRequestGlobal(cache, &cx, &global);
  if (Failed(rc)) {
    MonikerDestroy(script);
    LOG(LogError, rc, u"JavascriptCreateContext Failed");
    SendFailure(record, cx, nullptr, u"Error creating Javascript environment", ErrorUnexpected);
    return;
  }

  JS::Stencil* compiled = nullptr;
  rc = JavascriptCacheGet(cache, script, &compiled);
  // A missing script goes to the application's ResourceNotFoundHandler when
  // it has one (decided once the global is set up), else the 404 document.
  std::u16string missingPath;
  // The path is copied now because the moniker it comes from is destroyed before the handler's
  // error message is built.
  if (rc == ErrorFileNotFound) {
    const char16_t* path = nullptr;
    MonikerNativePathW(&path, script);
    missingPath = path ? path : u"";
  }
  // Failures other than a script that was not found end the request here, before the block is
  // attached to the global. The script's path goes only to the log; SendFailure is given the
  // global so that eval mode can answer with a pending exception.
  if (Failed(rc) && rc != ErrorFileNotFound) {
    if (rc == ErrorAccessDenied) {
      SendDocument(record->output, Document::AccessDenied);
    } else {
      const char16_t* path = nullptr;
      MonikerNativePathW(&path, script);
      LOG(LogError, rc, u"JavascriptCacheGet Failed for Script file = \"{0}\"", "S", path ? path : u"");
      SendFailure(record, cx, global, u"Error creating Javascript program", ErrorUnexpected);
    }
    MonikerDestroy(script);
    return;
  }
  MonikerDestroy(script);

  JSAutoRealm realm(cx, global);
  bool missing = rc == ErrorFileNotFound;
  Private block;
  PrivateInit(&block);
  block.input = record->input;
  block.output = record->output;
  block.scriptDirectory = record->scriptDirectory;
  block.applicationRoot = record->applicationRoot;
  block.record = record;
  block.libraries = JavascriptRequestLibraries;
  // From here on scripts and native look-ups find the request through the global, so the block is
  // filled in before it is attached. HasApplicationHandler below already relies on it.
  PrivateSetOnGlobal(global, &block);
  JSObject* previousGlobal = JavascriptSetCurrentGlobal(cx, global);

  bool ran = false;
  bool notFound = false;
  rc = JavascriptRequestCreate(ProcessHeap(), !gHostSettings.ConsoleMode, record->environment, record->input, cx,
                               global);
  if (Failed(rc)) {
    JS_ClearPendingException(cx);
    LOG(LogError, rc, u"JavascriptRequestCreate Failed");
    failure.set(u"Error creating Javascript environment (Request)", rc);
  } else if (missing && !HasApplicationHandler(cx, global, "ResourceNotFoundHandler")) {
    notFound = true;  // the 404 document below
  } else {
    // The response is also created for a script that was not found when the application has a
    // handler, so that the handler can answer through it. If that creation fails, the 404 document
    // is sent instead.
    rc = JavascriptResponseCreate(gHostSettings.ConsoleMode, ProcessHeap(), protocol, software,
                                  gHostSettings.SendStatusLine, compression, record->output, cx, global);
    if (missing && Failed(rc)) {
      notFound = true;
    } else if (Failed(rc)) {
      JS_ClearPendingException(cx);
      LOG(LogError, rc, u"JavascriptResponseCreate Failed");
      failure.set(u"Error creating Javascript environment (Response)", rc);
    }
  }
  if (notFound) {
    SendDocument(record->output, Document::NotFound);
  } else if (!failure.message) {
    bool eval = gHostSettings.EvalMode;
    JavascriptErrorReporter previousReporter =
        JavascriptSetErrorReporter(eval ? EvalErrorReporter : ProcessErrorReporter);
    // Armed after the set-up and disarmed after the promise jobs, so the limit covers what the
    // script does and not the building of its global. A setting of zero or less arms nothing.
    if (gHostSettings.ScriptTimeoutSeconds > 0) ScriptTimeoutSet(gHostSettings.ScriptTimeoutSeconds, cx);
    // A missing script fails as the request's own script, so that the
    // handler sees it as it sees a missing file of any other step.
    if (missing)
      JavascriptReportError(cx, ErrorFileNotFound, u"Error script requested could not be opened {0}", "S",
                            missingPath.c_str());
    JS::RootedValue result(cx);
    if (!JavascriptCacheExecute(cx, compiled, &result)) {
      // A stop the time-out caused is answered as the time-out, also when
      // the native that stopped saw the flag before anyone reported it.
      ScriptTimeoutReportIfSilent(cx);
      // The value of a failed run is its exception (undefined after a stop).
      result.setUndefined();
      // Read before the report on the next line deals with the pending exception, as in eval mode
      // it is the answer.
      if (eval) JS_GetPendingException(cx, &result);
      JavascriptReportPendingException(cx);
    }
    ran = true;
    // Promise jobs the script queued run, under the same time limit, before
    // the answer completes.
    if (!TimeoutFlagIsSet()) js::RunJobs(cx);
    // An exception left by a promise job takes the place of the script's own value in eval mode.
    if (JS_IsExceptionPending(cx)) {
      if (eval) JS_GetPendingException(cx, &result);
      JavascriptReportPendingException(cx);
    }
    ScriptTimeoutDisarm();
    JavascriptStreamRequestEnd();
    if (eval) WriteEvalValue(cx, record->output, result);
    JavascriptResponseComplete(cx, global);
    JavascriptSetErrorReporter(previousReporter);
  }

  // True when set-up failed or the 404 document was sent: the response is then dropped instead of
  // completed.
  if (!ran) JavascriptResponseDestroy(cx, global);
  // The duplex sits on top of the Request and Response streams, so it is closed while the record's
  // streams are still open; RequestCleanup closes those after this function returns.
  if (block.duplex) StreamClose(block.duplex, 0);
  block.duplex = nullptr;
  JavascriptDatabaseRelease();
  JavascriptServerRequestEnd(record);
  // The input and environment go with the record; the Request object may
  // live on until a collection.
  JavascriptRequestEnd(cx, global);
  // The block is about to go out of scope while the global may live on until a collection; with
  // the slot empty, GlobalTrace and the resolve hook find no block.
  PrivateSetOnGlobal(global, nullptr);
  JavascriptSetCurrentGlobal(cx, previousGlobal);
  JavascriptCacheRelease(cache, compiled);
  // Sent last, once the response has been dropped; the record's output is still open, as
  // RequestCleanup runs after this function. The failed steps above cleared their exceptions,
  // which leaves eval mode the empty object as its answer.
  if (failure.message) SendFailure(record, cx, global, failure.message, failure.code);
}

}  // namespace
