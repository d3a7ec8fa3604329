// Program entry: options and environment into HostSettings, the supervisor's
// decision, the worker's process-wide services in their fixed order, the
// worker loop, and the teardown in its fixed order.
#include "host/zorvo.h"

#include <unistd.h>

#include <clocale>
#include <csignal>
#include <cstdlib>

#include "base/cmdline.h"
#include "base/curlapi.h"
#include "base/environment.h"
#include "base/heap.h"
#include "base/log.h"
#include "base/magickapi.h"
#include "base/moniker.h"
#include "base/odbcapi.h"
#include "base/strings.h"
#include "base/streams/filestream.h"
#include "host/cgi/cgi.h"
#include "host/daemon/daemon.h"
#include "host/engine.h"
#include "host/hostsettings.h"
#include "host/jsapplication.h"
#include "host/jscache.h"
#include "host/processrequest.h"
#include "host/workerloop.h"
#include "library/jsgeoip.h"
#include "library/jsdatabase.h"
#include "library/mail.h"
#include "template/templatecache.h"

namespace {

const char UsageText[] =
    "Usage: zorvo [options]\r\n"
    "\tOptions available:\r\n"
    "\t\t-script <file>\r\n"
    "\t\t-approot <application root directory>\r\n"
    "\t\t-memlimit <memory limit per process>\r\n"
    "\t\t-listen <addr:port>\r\n"
    "\t\t-children <number of child processes to spawn>\r\n"
    "\t\t-proto (tcp - default|udp|zmq)\r\n"
    "\t\t-stdin <file to treat as standard input\r\n"
    "\t\t-install <service name> <user> <password>\r\n"
    "\t\t-version\r\n"
    "\t\t-help\r\n";

const char VersionText[] = "Zorvo Version 2.6.0 (()) FF18.0.2\r\n";

void WriteAll(int fd, const char* text, size_t length) {
  while (length > 0) {
    ssize_t n = write(fd, text, length);
    if (n < 0) return;
    text += n;
    length -= static_cast<size_t>(n);
  }
}

// 0 when the option is on the command line (with or without a value);
// value (may be null) receives its first value.
bool OptionPresent(CmdLine* cmdLine, const char16_t* option, const char16_t** value = nullptr) {
  const char16_t* v = nullptr;
  bool present = CmdLineGetOption(cmdLine, option, 0, &v) == ResultOk;
  if (value) *value = present ? v : nullptr;
  return present;
}

bool EqualsNoCase(const char16_t* text, const char16_t* wanted) {
  return text && StringCompareW(text, -1, wanted, -1, StringCompareNoCase) == 0;
}

bool IsOffValue(const char16_t* text) { return EqualsNoCase(text, u"off") || EqualsNoCase(text, u"0"); }

bool ParseInt32(const char16_t* text, int32_t* value) {
  int64_t v;
  if (!HostParseInt64(text, &v) || v < INT32_MIN || v > INT32_MAX) return false;
  *value = static_cast<int32_t>(v);
  return true;
}

// A copy of the environment variable on the process heap; 1 (null) when unset
// or empty.
ResultCode Variable(const char16_t* name, char16_t** value) {
  *value = nullptr;
  return EnvironmentGetVariable(name, value);
}

bool VariableSet(const char* name) { return getenv(name) != nullptr; }

// Holds a variable's text for the span of one setting.
struct VariableText {
  char16_t* text = nullptr;
  ~VariableText() { MemoryFree(ProcessHeap(), 0, text); }
};

// Everything main owns, released on every road out.
struct MainState {
  CmdLine* cmdLine = nullptr;
  Stream* forcedInput = nullptr;
  bool engineMade = false;
  bool cgiMade = false;
  ~MainState() {
    if (cgiMade) CgiClose();
    if (forcedInput) StreamClose(forcedInput, 0);
    HostSettingsFree(&gHostSettings);
    CmdLineDestroy(cmdLine);
    if (engineMade) JavascriptEngineDestroy(true);
    // Last, as at start it would have come first; only when a fetch
    // started it.
    DynLibraryStop(&gCurlLibrary);
  }
};

int ExitCode(ResultCode r) { return static_cast<int>(r); }

ResultCode ReadScript(MainState& m) {
  HostSettings& s = gHostSettings;
  const char16_t* script = nullptr;
  if (OptionPresent(m.cmdLine, u"script", &script) && script) {
    if (StringDuplicateProcessHeapW(-1, script, &s.ScriptPath) < 0) {
      LOG(LogError, ErrorOutOfMemory, u"Could not allocate memory for script argument from command line");
      return ErrorOutOfMemory;
    }
    s.ConsoleMode = true;
    return ResultOk;
  }
  ResultCode r = Variable(u"ZORVO_SCRIPT", &s.ScriptPath);
  if (r < 0) {
    LOG(LogError, r, u"Could not retrieve ZORVO_SCRIPT argument from environment");
    return r;
  }
  if (s.ScriptPath) return ResultOk;
  // The word right after the program name, when it is a bare word that
  // belongs to no option.
  const char16_t* value = nullptr;
  const char16_t* name = nullptr;
  r = CmdLineGetAt(&value, m.cmdLine, 1, &name);
  if (r == ResultOk && value && !name) {
    if (StringDuplicateProcessHeapW(-1, value, &s.FirstArgumentScriptPath) < 0) {
      LOG(LogError, ErrorOutOfMemory, u"Could not allocate memory for script argument from command line");
      return ErrorOutOfMemory;
    }
    s.ConsoleMode = !VariableSet("GATEWAY_INTERFACE");
  }
  return ResultOk;
}

ResultCode ReadForcedInput(MainState& m) {
  const char16_t* path = nullptr;
  VariableText variable;
  if (!OptionPresent(m.cmdLine, u"stdin", &path) || !path) {
    ResultCode r = Variable(u"ZORVO_STDIN", &variable.text);
    if (r < 0) {
      LOG(LogError, r, u"Could not retrieve ZORVO_STDIN argument from environment");
      return r;
    }
    path = variable.text;
  }
  if (!path) return ResultOk;
  ResultCode r = FileStreamCreateFromPathW(ProcessHeap(), path, FileAccessRead, FileOpenExisting, &m.forcedInput);
  if (r < 0) {
    LOG(LogError, r, u"Could not force input stream to ZORVO_STDIN ({0}) argument from environment", "S", path);
    return r;
  }
  return ResultOk;
}

void ReadRequestLimit(MainState& m) {
  HostSettings& s = gHostSettings;
  const char16_t* text = nullptr;
  if (OptionPresent(m.cmdLine, u"maxrequests", &text)) {
    // Present without a value: no limit, and FCGI_MAX_REQUESTS is not read.
    if (text && !ParseInt32(text, &s.MaxRequests)) {
      LOG(LogWarning, ErrorInvalidArgument, u"Could not convert maxrequests to integer - {0}", "S", text);
      s.MaxRequests = 0;
    }
    return;
  }
  VariableText variable;
  if (Variable(u"FCGI_MAX_REQUESTS", &variable.text) == ResultOk && !ParseInt32(variable.text, &s.MaxRequests)) {
    LOG(LogWarning, ErrorInvalidArgument, u"Could not convert FCGI_MAX_REQUESTS to integer - {0}", "S",
        variable.text);
    s.MaxRequests = 0;
  }
}

void ReadMemoryLimit(MainState& m) {
  HostSettings& s = gHostSettings;
  const char16_t* text = nullptr;
  VariableText variable;
  if (!OptionPresent(m.cmdLine, u"memlimit", &text) || !text) {
    Variable(u"ZORVO_MEMLIMIT", &variable.text);
    text = variable.text;
  }
  s.MemoryLimitMiB = EngineMemoryLimitDefaultMiB;
  if (!text) return;
  int64_t requested = 0;
  // A negative limit is refused like text that is no number: the default
  // is used, never a wrapped-around value.
  if (!HostParseInt64(text, &requested) || requested < 0) {
    LOG(LogError, ErrorInvalidArgument, u"Could not retrieve memlimit from command line");
    return;
  }
  if (requested > EngineMemoryLimitMaxMiB)
    LOG(LogWarning, ErrorInvalidArgument, u"memlimit {0} MiB is above the largest engine heap; using {1} MiB",
        "S;d", text, static_cast<int>(EngineMemoryLimitMaxMiB));
  s.MemoryLimitMiB = JavascriptEngineClampMemoryLimit(requested);
}

ResultCode ReadAppRoot(MainState& m) {
  const char16_t* text = nullptr;
  VariableText variable;
  if (!OptionPresent(m.cmdLine, u"approot", &text) || !text) {
    ResultCode r = Variable(u"ZORVO_APPROOT", &variable.text);
    if (r < 0) {
      LOG(LogError, r, u"Could not retrieve ZORVO_APPROOT argument from environment");
      return r;
    }
    text = variable.text;
  }
  if (!text) return ResultOk;
  // Kept canonical, so that the jail sees through symbolic links in the
  // root's own name.
  Moniker* root = nullptr;
  ResultCode r = MonikerCanonicalCreateW(ProcessHeap(), text, -1, &root);
  if (r < 0) {
    LOG(LogError, r, u"Could not create global app root moniker from approot argument");
    return r;
  }
  gHostSettings.AppRoot = root;
  r = MonikerIsContainer(root);
  if (r < 0) {
    LOG(LogError, r, u"Could not determine if app root moniker is container");
    return r;
  }
  if (r != ResultOk) {
    LOG(LogError, ResultFalse, u"The app root argument is not a valid container");
    return ResultFalse;
  }
  return ResultOk;
}

bool FlagVariable(const char16_t* name) {
  VariableText variable;
  if (Variable(name, &variable.text) != ResultOk) return false;
  return !IsOffValue(variable.text);
}

void IntVariable(const char16_t* name, int32_t fallback, const char16_t* failure, int32_t* out) {
  VariableText variable;
  *out = fallback;
  if (Variable(name, &variable.text) != ResultOk) return;
  if (!ParseInt32(variable.text, out)) {
    *out = fallback;
    if (failure) LOG(LogWarning, ErrorInvalidArgument, failure, "S", variable.text);
  }
}

// Steps 2 to 7 of start-up. 0: go on; 2: -help or -version done; negative
// or 1: end with that status.
ResultCode ReadSettings(MainState& m) {
  HostSettings& s = gHostSettings;
  ResultCode r = CmdLineCreate(&m.cmdLine);
  if (r < 0) {
    LOG(LogError, r, u"Could not parse command line");
    return r;
  }
  if (OptionPresent(m.cmdLine, u"help")) {
    WriteAll(2, UsageText, sizeof UsageText - 1);
    return 2;
  }
  if (OptionPresent(m.cmdLine, u"version")) {
    WriteAll(1, VersionText, sizeof VersionText - 1);
    return 2;
  }
  if ((r = ReadScript(m)) < 0) return r;
  {
    VariableText mode;
    Variable(u"ZORVO_SERIALIZEMODE", &mode.text);
    s.SerializeMode = EqualsNoCase(mode.text, u"application/json")           ? SerializeModeJson
                      : EqualsNoCase(mode.text, u"application/x-zorvo-data") ? SerializeModeSource
                                                                              : SerializeModeMsgPack;
  }
  const char16_t* strict = nullptr;
  if (OptionPresent(m.cmdLine, u"strict", &strict) && strict) {
    s.StrictMode = !IsOffValue(strict);
  } else {
    VariableText variable;
    Variable(u"ZORVO_STRICT", &variable.text);
    s.StrictMode = !IsOffValue(variable.text);
  }
  s.SendStatusLine = VariableSet("ZORVO_SENDSTATUS");
  if ((r = ReadForcedInput(m)) < 0) return r;
  s.EvalMode = OptionPresent(m.cmdLine, u"eval");
  ReadRequestLimit(m);
  ReadMemoryLimit(m);
  if ((r = ReadAppRoot(m)) != ResultOk) return r;
  s.XSendFileEnabled = FlagVariable(u"ZORVO_XSENDFILE");
  s.XRewriteEnabled = FlagVariable(u"ZORVO_XREWRITE");
  IntVariable(u"ZORVO_TIMEOUT", 0, nullptr, &s.ScriptTimeoutSeconds);
  IntVariable(u"ZORVO_DBPOOLTIMEOUT", -1, u"Could not convert ZORVO_DBPOOLTIMEOUT to integer - {0}",
              &s.DbPoolTimeout);
  IntVariable(u"ZORVO_DBPOOLMAXCOUNT", -1, u"Could not convert ZORVO_DBPOOLMAXCOUNT to integer - {0}",
              &s.DbPoolMaxCount);
  return ResultOk;
}

// The process-wide services of a worker, torn down in reverse on the way out.
// Later services (database layer, GeoIP, mail queue, image library) take
// their places in both lists at the points marked.
struct Services {
  bool cache = false;
  bool application = false;
  bool geoip = false;
  bool database = false;
  bool mail = false;

  ResultCode SetUp() {
    ResultCode r = JavascriptCacheCreate();
    if (r < 0) {
      LOG(LogError, r, u"JavascriptCacheCreate Failed");
      return r;
    }
    cache = true;
    r = JavascriptApplicationCreate();
    if (r < 0) {
      LOG(LogError, r, u"JavascriptApplicationCreate Failed");
      return r;
    }
    application = true;
    r = JavascriptDatabaseCreate(gHostSettings.DbPoolMaxCount, gHostSettings.DbPoolTimeout);
    if (r < 0) {
      LOG(LogError, r, u"JavascriptDatabaseCreate Failed");
      return r;
    }
    database = true;
    // GeoIP only takes the database's name: it opens at first use.
    r = JavascriptGeoIPInit();
    if (r < 0) {
      LOG(LogError, r, u"JavascriptGeoIPInit Failed");
      return r;
    }
    geoip = true;
    r = JavascriptMailCreate();
    if (r < 0) {
      LOG(LogError, r, u"JavascriptMailCreate Failed");
      return r;
    }
    mail = true;
    // The image library starts at its first use, with this limit.
    MagickApiSetMemoryLimitMiB(gHostSettings.MemoryLimitMiB);
    r = ProcessOnStart(JavascriptCacheGetProcess());
    if (r < 0) {
      LOG(LogError, r, u"ProcessOnStart Failed");
      return r;
    }
    return ResultOk;
  }

  void TearDown() {
    if (application && JavascriptApplicationDestroy(JavascriptApplicationGetProcess()) < 0)
      LOG(LogError, ErrorFailure, u"JavascriptApplicationDestroy Failed");
    application = false;
    if (cache && JavascriptCacheDestroy(JavascriptCacheGetProcess()) < 0)
      LOG(LogError, ErrorFailure, u"JavascriptCacheDestroy Failed");
    cache = false;
    TemplateCacheClear();
    // Libraries opened on first use are stopped only when they were started.
    DynLibraryStop(&gMagickLibrary);
    if (mail) MailQueueDestroy(MailQueueGetProcess());
    mail = false;
    if (geoip) JavascriptGeoIPDestroy();
    geoip = false;
    if (database && JavascriptDatabaseDestroy() < 0) LOG(LogError, ErrorFailure, u"JavascriptDatabaseDestroy Failed");
    database = false;
    DynLibraryStop(&gOdbcLibrary);
  }
};

void WorkerLoop(MainState& m) {
  HostSettings& s = gHostSettings;
  int32_t remaining = s.MaxRequests;
  WorkerLoopUpkeep upkeep;
  // A FastCGI worker waits for its requests: the next one's global is made
  // before the wait. A CGI process has its one request at hand.
  bool prepare = CgiGetMode() == CgiModeFastCgi;
  for (;;) {
    Stream* extra = nullptr;
    Stream* input = nullptr;
    Stream* output = nullptr;
    Stream* error = nullptr;
    CgiEnvironment* environment = nullptr;
    if (prepare) ProcessRequestPrepareGlobal();
    if (CgiAccept(&extra, &input, &output, &error, &environment) != ResultOk) break;
    Stream* forced = m.forcedInput;
    RequestRecord record{};
    record.input = forced ? forced : input;
    record.output = output;
    record.error = error;
    record.extra = extra;
    record.environment = environment;
    record.scriptDirectory = nullptr;
    record.applicationRoot = s.AppRoot;
    ProcessRequest(&record);
    if (forced) {
      // The forced file served the first request only; the accepted input
      // was not in the record.
      if (input) StreamClose(input, 0);
      m.forcedInput = nullptr;
    }
    if (remaining > 0 && --remaining == 0) break;
    upkeep.AfterRequest();
  }
}

}  // namespace

int ZorvoMain(int argc, char** argv) {
  (void)argc;
  (void)argv;
  // Closed standard descriptors are noted (they decide the mode) and filled
  // before anything opens a file that could take their number.
  CgiPrepareStandardHandles();
  signal(SIGPIPE, SIG_IGN);
  setlocale(LC_CTYPE, "");
  // libcurl's global state is set up at the first fetch (curlapi.h), not
  // here: most processes never fetch a URL.
  HostSettingsSetDefaults(&gHostSettings);
  MainState m;

  ResultCode r = ReadSettings(m);
  if (r == 2) return 0;
  if (r != ResultOk) return ExitCode(r);

  r = DaemonStart(m.cmdLine);
  if (r < 0) {
    LOG(LogError, r, u"Error daemonising");
    return ExitCode(r);
  }
  if (r == 0) return 0;

  r = CgiInit();
  if (r < 0) {
    LOG(LogError, r, u"CgiInit Failed");
    return ExitCode(r);
  }
  m.cgiMade = true;

  JSContext* cx = nullptr;
  r = JavascriptEngineCreate(gHostSettings.MemoryLimitMiB, &cx);
  if (r < 0) {
    LOG(LogError, r, u"JS_NewRuntime Failed");
    return 1;
  }
  m.engineMade = true;

  Services services;
  r = services.SetUp();
  if (r < 0) {
    services.TearDown();
    return 1;
  }
  WorkerLoop(m);
  services.TearDown();
  if (CgiClose() < 0) LOG(LogError, ErrorFailure, u"CgiClose Failed");
  m.cgiMade = false;
  return 0;
}
