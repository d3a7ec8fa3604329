#include "library/jswhois.h"

#include <js/CompilationAndEvaluation.h>
#include <js/CompileOptions.h>
#include <js/Conversions.h>
#include <js/ErrorReport.h>
#include <js/Exception.h>
#include <js/GlobalObject.h>
#include <js/SourceText.h>
#include <js/experimental/JSStencil.h>

#include <cstring>
#include <string>
#include <vector>

#include "base/format.h"
#include "base/log.h"
#include "base/streams/memorystream.h"
#include "base/streams/tcpstream.h"
#include "base/strings.h"
#include "base/timeoutflag.h"
#include "buildconfig.h"
#include "host/engine.h"
#include "host/jserror.h"
#include "host/jsutil.h"
#include "library/whoisscripts.h"

namespace {

// ---- settings -------------------------------------------------------------

struct QueryFormat {
  const char* host;
  const char* format;
};
const QueryFormat kQueryTable[] = {ZORVO_WHOIS_QUERY_TABLE{nullptr, nullptr}};

const char* const kSecondLevelSuffixes[] = {ZORVO_WHOIS_SECOND_LEVEL_SUFFIXES};
constexpr size_t kSecondLevelSuffixCount = sizeof kSecondLevelSuffixes / sizeof kSecondLevelSuffixes[0];

constexpr uint16_t kWhoisPort = 43;
constexpr uint32_t kTimeoutMs = 1000;
// Exchanges after the registry's answer: referrals and exact-match queries.
constexpr int kFurtherExchanges = 8;
// The buffer a server name taken from an answer must fit, with its NUL.
constexpr size_t kServerNameBuffer = 256;

char AsciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool EqualsNoCase(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++) {
    if (AsciiLower(a[i]) != AsciiLower(b[i])) return false;
  }
  return true;
}

std::string Lower(std::string s) {
  for (char& c : s) c = AsciiLower(c);
  return s;
}

bool IsSecondLevelSuffix(const std::string& candidate) {
  std::string key = Lower(candidate);
  size_t lo = 0, hi = kSecondLevelSuffixCount;
  while (lo < hi) {
    size_t mid = lo + (hi - lo) / 2;
    int c = std::strcmp(kSecondLevelSuffixes[mid], key.c_str());
    if (c == 0) return true;
    if (c < 0) lo = mid + 1;
    else hi = mid;
  }
  return false;
}

// ---- answers --------------------------------------------------------------

bool IsUtf8(const std::string& bytes) {
  size_t i = 0;
  while (i < bytes.size()) {
    uint32_t c;
    size_t used = Utf8DecodeOne(bytes.data() + i, bytes.size() - i, &c);
    if (used == 0) return false;
    i += used;
  }
  return true;
}

// The answer's text: UTF-8 when it is valid UTF-8, else ISO-8859-1 (what
// most registries that do not send UTF-8 send), so no byte is lost.
std::u16string DecodeAnswer(const std::string& bytes) {
  if (IsUtf8(bytes)) return JsUtf8ToUtf16(bytes.data(), bytes.size());
  std::u16string text;
  text.reserve(bytes.size());
  for (unsigned char c : bytes) text.push_back(c);
  return text;
}

struct OwnedStream {
  Stream* s = nullptr;
  ~OwnedStream() {
    if (s) StreamClose(s, 0);
  }
  Stream* release() {
    Stream* r = s;
    s = nullptr;
    return r;
  }
};

}  // namespace

// ---- one exchange ---------------------------------------------------------

ResultCode WhoisQueryLine(Heap* heap, const char* host, const char* query, char** line) {
  const char* format = "{0}\r\n";
  for (const QueryFormat* f = kQueryTable; f->host; f++) {
    if (EqualsNoCase(f->host, host)) {
      format = f->format;
      break;
    }
  }
  return StringFormatAlloc(heap, line, format, "s", query);
}

ResultCode WhoisQueryServer(Heap* heap, const char* host, const char* query, Stream** answer) {
  *answer = nullptr;
  OwnedStream tcp;
  ResultCode rc = TcpStreamCreate(heap, host, kWhoisPort, &tcp.s);
  if (Failed(rc)) return rc;
  TcpStreamSetTimeouts(tcp.s, kTimeoutMs, kTimeoutMs, kTimeoutMs);
  // The answer is read to its end, so closing has nothing to wait for.
  TcpStreamSetCloseWait(tcp.s, 0);

  char* line = nullptr;
  rc = WhoisQueryLine(heap, host, query, &line);
  if (Failed(rc)) return rc;
  rc = StreamWriteAll(tcp.s, line, static_cast<uint32_t>(std::strlen(line)));
  MemoryFree(heap, 0, line);
  if (Failed(rc)) return rc;

  // The answer lives outside the engine's heap limit, so it has one of its own.
  std::string bytes;
  char buffer[8192];
  for (;;) {
    uint32_t got = 0;
    rc = StreamRead(tcp.s, buffer, sizeof buffer, &got);
    if (Failed(rc)) return rc;
    if (got == 0) break;
    if (bytes.size() + got > WhoisAnswerLimit) return ErrorOutOfMemory;
    bytes.append(buffer, got);
  }
  StreamClose(tcp.release(), 0);

  std::u16string text = DecodeAnswer(bytes);
  OwnedStream memory;
  rc = MemoryStreamCreate(heap, 1024, &memory.s);
  if (Failed(rc)) return rc;
  if (!text.empty()) {
    rc = StreamWriteAll(memory.s, text.data(), static_cast<uint32_t>(text.size() * sizeof(char16_t)));
    if (Failed(rc)) return rc;
  }
  rc = StreamSeek(memory.s, 0, StreamSeekBegin);
  if (Failed(rc)) return rc;
  *answer = memory.release();
  return ResultOk;
}

// ---- names ----------------------------------------------------------------

ResultCode WhoisRegistrableName(const char* name, size_t length, size_t* start) {
  std::vector<size_t> dots;
  for (size_t i = 0; i < length; i++) {
    if (name[i] == '.') dots.push_back(i);
  }
  // Candidate of k labels: from after the k-th dot from the right.
  size_t k = 2;
  for (;;) {
    if (k > dots.size() + 1) return ResultFalse;
    size_t from = k == dots.size() + 1 ? 0 : dots[dots.size() - k] + 1;
    if (!IsSecondLevelSuffix(std::string(name + from, length - from))) {
      *start = from;
      return ResultOk;
    }
    k++;
  }
}

bool WhoisServerNameValid(const char* host, size_t length) {
  if (length == 0 || length >= kServerNameBuffer) return false;
  for (size_t i = 0; i < length; i++) {
    char c = host[i];
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// ---- parser contexts ------------------------------------------------------

namespace {

const JSClass kParserGlobalClass = {"WhoisParser", JSCLASS_GLOBAL_FLAGS, &JS::DefaultGlobalClassOps};

// Compiled once per process (a stencil belongs to no realm) and released
// just before the engine goes, which they must not outlive.
JS::Stencil* stencils[WhoisScriptCount];

void ReleaseStencils() {
  for (JS::Stencil*& stencil : stencils) {
    if (stencil) JS::StencilRelease(stencil);
    stencil = nullptr;
  }
}

bool CompileScript(JSContext* cx, WhoisScript which, JS::Stencil** out) {
  if (!stencils[which]) {
    if (!JavascriptEngineAtDestroy(ReleaseStencils)) {
      JS_ReportOutOfMemory(cx);
      return false;
    }
    const WhoisScriptText& script = WhoisScripts[which];
    JS::CompileOptions options(cx);
    options.setFileAndLine(script.fileName, 1);
    options.setNoScriptRval(false);
    JS::SourceText<mozilla::Utf8Unit> source;
    if (!source.init(cx, script.text, std::strlen(script.text), JS::SourceOwnership::Borrowed)) return false;
    RefPtr<JS::Stencil> stencil = JS::CompileGlobalScriptToStencil(cx, options, source);
    if (!stencil) return false;
    stencils[which] = stencil.forget().take();
  }
  *out = stencils[which];
  return true;
}

// Runs a parser script in the parser's realm. False after a failure: the
// pending exception is still there for WhoIsError.
bool RunInParser(JSContext* cx, JS::HandleObject parser, WhoisScript which, JS::MutableHandleValue result) {
  JSAutoRealm realm(cx, parser);
  JS::Stencil* stencil = nullptr;
  if (!CompileScript(cx, which, &stencil)) return false;
  JS::CompileOptions options(cx);
  options.setFileAndLine(WhoisScripts[which].fileName, 1);
  options.setNoScriptRval(false);
  JS::InstantiateOptions instantiate(options);
  instantiate.hideScriptFromDebugger = true;
  JS::RootedScript script(cx, JS::InstantiateGlobalStencil(cx, instantiate, stencil));
  if (!script) return false;
  return JS_ExecuteScript(cx, script, result);
}

}  // namespace

bool WhoIsError(JSContext* cx) {
  if (!JS_IsExceptionPending(cx)) return false;
  JS::ExceptionStack exnStack(cx);
  if (!JS::StealPendingExceptionStack(cx, &exnStack)) return true;
  JS::ErrorReportBuilder builder(cx);
  if (!builder.init(cx, exnStack, JS::ErrorReportBuilder::NoSideEffects)) {
    JS_ClearPendingException(cx);
    LOG(LogError, ErrorFailure, u"Whois Compilation Error {0}, line: {1}, file: {2}, lineno.: {3}", "s;s;s;d",
        "unknown", "", "", 0);
    return true;
  }
  const JSErrorReport* report = builder.report();
  std::string source;
  if (report->linebuf()) source = JsUtf16ToUtf8(report->linebuf(), report->linebufLength());
  const char* message = builder.toStringResult().c_str();
  const char* file = report->filename ? report->filename : "";
  int line = static_cast<int>(report->lineno);
  if (report->isWarning()) {
    LOG(LogWarning, ResultOk, u"Whois Compilation Warning {0}, line: {1}, file: {2}, lineno.: {3}", "s;s;s;d",
        message ? message : "", source.c_str(), file, line);
  } else {
    LOG(LogError, ErrorFailure, u"Whois Compilation Error {0}, line: {1}, file: {2}, lineno.: {3}", "s;s;s;d",
        message ? message : "", source.c_str(), file, line);
  }
  JS_ClearPendingException(cx);
  return true;
}

namespace {

// Why a parser context could not be made: raised by the caller in its own
// realm, once the parser's realm has been left.
struct ParserFailure {
  const char16_t* message = nullptr;
  ResultCode code = ResultOk;
  bool stopped = false;
};

bool MakeParser(JSContext* cx, Stream* answer, JS::MutableHandleObject parser, JS::HandleValue requestData,
                ParserFailure* failure) {
  uint64_t size = 0;
  ResultCode rc = StreamGetSize(answer, &size);
  if (Failed(rc)) {
    *failure = {u"Error retrieving size of whois results", rc};
    return false;
  }
  std::u16string text(static_cast<size_t>(size / sizeof(char16_t)), u'\0');
  if (!text.empty()) {
    rc = StreamSeek(answer, 0, StreamSeekBegin);
    if (Succeeded(rc)) rc = StreamReadExact(text.data(), answer, static_cast<uint32_t>(text.size() * sizeof(char16_t)));
    if (Failed(rc)) {
      *failure = {u"Error converting whois results to string", ErrorOutOfMemory};
      return false;
    }
  }

  parser.set(JavascriptEngineNewGlobal(cx, &kParserGlobalClass));
  if (!parser) {
    JS_ClearPendingException(cx);
    *failure = {u"Error initializaing global object for whois parser context", ErrorOutOfMemory};
    return false;
  }
  JS::RootedValue ignored(cx);
  if (!RunInParser(cx, parser, WhoisScriptPrelude, &ignored)) {
    bool stopped = !WhoIsError(cx);
    *failure = {u"Error initializaing standard classes for whois parser context", ErrorFailure, stopped};
    return false;
  }
  JSAutoRealm realm(cx, parser);
  JS::RootedString data(cx, JsNewString(cx, text));
  if (!data) {
    JS_ClearPendingException(cx);
    *failure = {u"Error converting whois results to string", ErrorOutOfMemory};
    return false;
  }
  if (!JS_DefineProperty(cx, parser, "RequestData", requestData, JsPropReadOnlyPermanent)) {
    JS_ClearPendingException(cx);
    *failure = {u"Error applying request data to processing script", ErrorFailure};
    return false;
  }
  if (!JS_DefineProperty(cx, parser, "WhoisData", data, JsPropReadOnlyPermanent)) {
    JS_ClearPendingException(cx);
    *failure = {u"Error applying whois data to processing script", ErrorFailure};
    return false;
  }
  return true;
}

}  // namespace

bool WhoisCreateParserContext(JSContext* cx, Stream* answer, JS::MutableHandleObject parser,
                              JS::HandleValue requestData) {
  ParserFailure failure;
  if (MakeParser(cx, answer, parser, requestData, &failure)) return true;
  parser.set(nullptr);
  if (failure.stopped) return false;
  return JsFail(cx, failure.code, failure.message);
}

// ---- the Whois call -------------------------------------------------------

namespace {

bool Whois_Call(JSContext* cx, unsigned argc, JS::Value* vp);

const JSClassOps kWhoisOps = {
    nullptr,     // addProperty
    nullptr,     // delProperty
    nullptr,     // enumerate
    nullptr,     // newEnumerate
    nullptr,     // resolve
    nullptr,     // mayResolve
    nullptr,     // finalize
    Whois_Call,  // call
    nullptr,     // construct
    nullptr,     // trace
};

// One answer and the parser context that reads it.
struct Exchange {
  std::string server;
  JS::RootedObject parser;
  explicit Exchange(JSContext* cx) : parser(cx) {}
};

// Asks server for query and makes the parser context of the answer, about
// name. False with an error raised (or a stop passing on).
bool Ask(JSContext* cx, const std::string& server, const std::string& query, const std::string& name,
         Exchange* exchange, const char16_t* contextFailure) {
  OwnedStream answer;
  ResultCode rc = WhoisQueryServer(ProcessHeap(), server.c_str(), query.c_str(), &answer.s);
  // The script's time-out ended the wait: the script stops here, as the
  // engine would stop it at its next check, and no script can catch it.
  if (Failed(rc) && TimeoutFlagIsSet()) return ScriptTimeoutCallback(cx);
  if (Failed(rc)) return JsFail(cx, rc, u"Error performing whois query on {0}", "s", server.c_str());
  JS::RootedValue about(cx);
  JSString* str = JsNewByteString(cx, name.data(), name.size());
  if (!str) return false;
  about.setString(str);
  ParserFailure failure;
  if (!MakeParser(cx, answer.s, &exchange->parser, about, &failure)) {
    exchange->parser.set(nullptr);
    if (failure.stopped) return false;
    return JsFail(cx, failure.code, contextFailure ? contextFailure : failure.message);
  }
  exchange->server = server;
  return true;
}

// Runs a parser script; on failure logs the report and raises message (a
// stop passes on without one).
bool Parse(JSContext* cx, const Exchange& exchange, WhoisScript which, const char16_t* message,
           JS::MutableHandleValue result) {
  if (RunInParser(cx, exchange.parser, which, result)) return true;
  if (!WhoIsError(cx)) return false;
  return JsFail(cx, ErrorFailure, message);
}

// A server name a script took from an answer: a string that fits the buffer
// and is a plain host name, or the step's error.
bool ServerName(JSContext* cx, JS::HandleValue value, const char16_t* message, std::string* host, bool* found) {
  *found = false;
  if (value.isNullOrUndefined()) return true;
  std::string text;
  if (!value.isString() || !JsValueToBytes(cx, value, &text)) {
    JS_ClearPendingException(cx);
    return JsFail(cx, ErrorFailure, message);
  }
  if (!WhoisServerNameValid(text.data(), text.size())) return JsFail(cx, ErrorFailure, message);
  *host = text;
  *found = true;
  return true;
}

bool Whois_Call(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  if (args.length() < 1) return JsFail(cx, ErrorInvalidArgument, u"Error no argument passed to whois");
  std::string name;
  if (!JsValueToBytes(cx, args[0], &name)) {
    JS_ClearPendingException(cx);
    return JsFail(cx, ErrorInvalidArgument, u"Error converting whois argument to string");
  }
  if (name.empty()) return JsFail(cx, ErrorInvalidArgument, u"Error whois argument is empty string");
  // The name becomes a query line: nothing in it may end the line early or
  // add another.
  for (unsigned char c : name) {
    if (c <= 0x20 || c == 0x7f)
      return JsFail(cx, ErrorInvalidArgument, u"Error converting whois argument to string");
  }

  size_t lastDot = name.rfind('.');
  std::string tld = lastDot == std::string::npos ? name : name.substr(lastDot + 1);

  Exchange root(cx);
  if (!Ask(cx, ZORVO_WHOIS_ROOT_SERVER, tld, tld, &root, nullptr)) return false;

  if (lastDot == std::string::npos || lastDot == 0) {
    return Parse(cx, root, WhoisScriptTopLevel, u"Error parsing whois tld response data", args.rval());
  }

  JS::RootedValue value(cx);
  if (!Parse(cx, root, WhoisScriptServer, u"Error retrieving whois server", &value)) return false;
  std::string registry;
  bool found = false;
  if (!ServerName(cx, value, u"Error retrieving whois server for tld", &registry, &found)) return false;
  if (!found) return JsFail(cx, ErrorFailure, u"Error retrieving whois server for tld");
  root.parser.set(nullptr);

  size_t start = 0;
  if (WhoisRegistrableName(name.data(), name.size(), &start) != ResultOk)
    return JsFail(cx, ErrorFailure, u"Error second level country domain \"{0}\" does not have whois records", "s",
                  name.c_str());
  std::string registrable = name.substr(start);

  Exchange current(cx);
  if (!Ask(cx, registry, registrable, registrable, &current, u"Error creating whois context for secondary request"))
    return false;

  // Referrals and exact-match queries go on while answers ask for them, up
  // to a limit, and never back to a server already asked: a loop of servers
  // that refer to each other ends here rather than keeping the worker busy.
  std::vector<std::string> asked{registry};
  std::vector<std::string> exactAsked;
  auto seen = [](const std::vector<std::string>& list, const std::string& host) {
    for (const std::string& h : list) {
      if (EqualsNoCase(h, host)) return true;
    }
    return false;
  };
  for (int exchanges = 0; exchanges < kFurtherExchanges;) {
    if (!Parse(cx, current, WhoisScriptReferral, u"Error retrieving subordinate whois server", &value)) return false;
    std::string referral;
    if (!ServerName(cx, value, u"Error retrieving subordinate whois server", &referral, &found)) return false;
    if (found) {
      if (seen(asked, referral)) break;
      if (!Ask(cx, referral, registrable, registrable, &current,
               u"Error creating whois context for secondary request"))
        return false;
      asked.push_back(referral);
      exchanges++;
      continue;
    }
    if (!Parse(cx, current, WhoisScriptExactMatch, u"Error retrieving subordinate whois server (multi)", &value))
      return false;
    if (!JS::ToBoolean(value) || seen(exactAsked, current.server)) break;
    exactAsked.push_back(current.server);
    std::string server = current.server;
    if (!Ask(cx, server, "=" + registrable, registrable, &current,
             u"Error creating whois context for secondary request"))
      return false;
    exchanges++;
  }
  return Parse(cx, current, WhoisScriptDomain, u"Error retrieving data from whois response", args.rval());
}

}  // namespace

const JSClass WhoisClass = {"Whois", JSCLASS_HAS_RESERVED_SLOTS(1), &kWhoisOps};

ResultCode JavascriptWhoisDefine(JSContext* cx, JS::HandleObject global) {
  JsHostClassRegister(&WhoisClass);
  if (!JS_DefineObject(cx, global, "Whois", &WhoisClass, JsPropReadOnlyPermanent)) {
    JS_ClearPendingException(cx);
    return JavascriptWhoisRegister();
  }
  return ResultOk;
}

ResultCode JavascriptWhoisRegister() {
  LOG(LogError, ErrorFailure, u"Failure to create WhoIs object");
  return ErrorFailure;
}
