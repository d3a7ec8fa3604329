// ProcessRequest end to end, in process: script cache, encodings, errors,
// handlers, time-outs, memory and descriptor use over many requests.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <chrono>
#include <cstdio>
#include <fstream>

#include "base/timeoutflag.h"
#include "enginefixture.h"
#include "host/jserror.h"
#include "host/workerloop.h"

using namespace enginetest;

namespace {

// One engine environment is registered for the whole test program, so this limit holds for all
// tests here and not for one of them.
constexpr uint32_t kTestLimitMiB = 64;
::testing::Environment* const engineEnvironment =
    ::testing::AddGlobalTestEnvironment(new EngineEnvironment(kTestLimitMiB));

// GoogleTest builds a new fixture for each test, so the scratch directory is fresh each time. The
// engine, the script cache and the Application object belong to the process and carry over, which
// is why tests compare counters before and after and remove the handlers they install.
class ProcessRequestTest : public ::testing::Test {
 protected:
  void SetUp() override { HostSettingsSetDefaults(&gHostSettings); }
  // Runs even when a fatal assertion leaves a test early, so a one-second time-out or a script
  // path set there does not reach the next test.
  void TearDown() override { HostSettingsSetDefaults(&gHostSettings); }
  ScratchDir dir;
};

// The count includes the "." and ".." entries and the descriptor opendir itself holds. That
// surplus is the same on each call, so only the difference between two calls means anything.
int OpenDescriptors() {
  int n = 0;
  DIR* d = opendir("/proc/self/fd");
  while (readdir(d)) n++;
  closedir(d);
  return n;
}

// The second field of statm is the resident size in pages. With 4096-byte pages the factor is 4,
// so 2500 pages give 10000 KiB.
long ResidentKiB() {
  std::ifstream statm("/proc/self/statm");
  long size = 0, resident = 0;
  statm >> size >> resident;
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

// The worker loop's flush rule, for tests that run many requests.

}  // namespace

TEST_F(ProcessRequestTest, ScriptAnswersAndCompiledScriptIsReused) {
  std::string script = dir.Write("hello.js", "Response.Write('hello ', 6 * 7);");
  JavascriptCacheStats before = Stats();
  for (int i = 0; i < 5; i++) EXPECT_EQ(Request(script).body(), "hello 42");
  JavascriptCacheStats after = Stats();
  // Of five requests the first compiles and the other four hit. The counters are cumulative, hence
  // the differences.
  EXPECT_EQ(after.compiles - before.compiles, 1u);
  EXPECT_EQ(after.hits - before.hits, 4u);
}

TEST_F(ProcessRequestTest, EditedOrReplacedScriptIsCompiledAgain) {
  std::string script = dir.Write("edit.js", "Response.Write('one');");
  EXPECT_EQ(Request(script).body(), "one");
  // Same size, rewritten at once: only the nanoseconds of the time differ.
  dir.Write("edit.js", "Response.Write('two');");
  EXPECT_EQ(Request(script).body(), "two");

  // Replaced by another file with the old times and size: a new inode.
  struct stat old;
  // Taken after the second write, so these are the times of the file the cache has just compiled.
  ASSERT_EQ(stat(script.c_str(), &old), 0);
  std::string other = dir.Write("other.js", "Response.Write('six');");
  timespec times[2] = {old.st_atim, old.st_mtim};
  // Access time comes first and modification time second, both with their nanoseconds. Both must
  // be copied before the rename, so that the new file never appears under the script's name with a
  // time that gives it away.
  ASSERT_EQ(utimensat(AT_FDCWD, other.c_str(), times, 0), 0);
  ASSERT_EQ(rename(other.c_str(), script.c_str()), 0);
  EXPECT_EQ(Request(script).body(), "six");

  // Read once the replacement has been compiled: the next request must leave it unchanged, which
  // shows that the new entry is reused and the script is not simply compiled each time.
  uint64_t compiles = Stats().compiles;
  EXPECT_EQ(Request(script).body(), "six");
  EXPECT_EQ(Stats().compiles, compiles);
}

TEST_F(ProcessRequestTest, CacheOffCompilesEveryRequestAndKeepsNothing) {
  // The variable has to be set when the cache is created, so the process cache is torn down and
  // made again. It is unset straight after, so that the cache created at the end of the test is an
  // ordinary one for later tests.
  JavascriptCacheDestroy(JavascriptCacheGetProcess());
  setenv("ZORVO_SCRIPTCACHE", "OFF", 1);
  ASSERT_EQ(JavascriptCacheCreate(), ResultOk);
  unsetenv("ZORVO_SCRIPTCACHE");
  std::string script = dir.Write("off.js", "Response.Write('x');");
  for (int i = 0; i < 3; i++) {
    EXPECT_EQ(Request(script).body(), "x");
    EXPECT_EQ(Stats().entries, 0u);
  }
  // Absolute numbers work here because the cache was created in this test and its counters began
  // at zero.
  EXPECT_EQ(Stats().compiles, 3u);
  EXPECT_EQ(Stats().hits, 0u);
  JavascriptCacheDestroy(JavascriptCacheGetProcess());
  ASSERT_EQ(JavascriptCacheCreate(), ResultOk);
}

TEST_F(ProcessRequestTest, FlushDropsCompiledScripts) {
  std::string script = dir.Write("flush.js", "Response.Write('f');");
  EXPECT_EQ(Request(script).body(), "f");
  JavascriptCacheFlush(JavascriptCacheGetProcess());
  EXPECT_EQ(Stats().entries, 0u);
  // Read after the flush and not before it, so the test holds whatever a flush does to the
  // counter.
  uint64_t compiles = Stats().compiles;
  EXPECT_EQ(Request(script).body(), "f");
  EXPECT_EQ(Stats().compiles, compiles + 1);
}

TEST_F(ProcessRequestTest, EveryEncodingOfOneScriptGivesTheSameOutput) {
  // "é" and "€" in a string literal; Latin-1 can only carry the first.
  const std::u16string text = u"Response.Write('caf\u00e9 ' + 'caf\u00e9'.length);";
  // For U+00E9 the loop below yields 00 E9 in big-endian order, E9 00 in little-endian order and
  // the single byte E9 in Latin-1, while UTF-8 has C3 A9.
  std::string utf8 = JsUtf16ToUtf8(text.data(), text.size());
  std::string utf16be = "\xfe\xff", utf16le = "\xff\xfe", latin1;
  for (char16_t c : text) {
    utf16be += static_cast<char>(c >> 8);
    utf16be += static_cast<char>(c & 0xff);
    utf16le += static_cast<char>(c & 0xff);
    utf16le += static_cast<char>(c >> 8);
    // Keeps the low byte only, which loses nothing as long as each character of the text is below
    // U+0100.
    latin1 += static_cast<char>(c);
  }
  // Drops the two bytes of the byte order mark. The file then starts with 00 52, the "R" of
  // Response, and the encoding has to be found from the content.
  std::string bomless16be = utf16be.substr(2);
  struct Case {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"utf8.js", utf8},  {"bom8.js", "\xef\xbb\xbf" + utf8}, {"be.js", utf16be},
      {"le.js", utf16le}, {"be-nobom.js", bomless16be},       {"latin1.js", latin1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The answer is UTF-8 whatever the script's encoding. The length 4 shows that the accented
    // letter became one character; UTF-8 bytes read as Latin-1 would give 5.
    EXPECT_EQ(Request(dir.Write(c.name, c.bytes)).body(), "caf\xc3\xa9 4");
  }
}

TEST_F(ProcessRequestTest, HashBangLineKeepsLineNumbers) {
  for (const char* eol : {"\n", "\r\n"}) {
    SCOPED_TRACE(testing::PrintToString(std::string(eol)));
    std::string script = dir.Write(
        "bang.js", std::string("#!/usr/bin/zorvo -x") + eol + eol + "Response.Write(Debug.BackTrace()[0].LineNumber);");
    EXPECT_EQ(Request(script).body(), "3");
  }
}

// These cases compare the raw output, headers included, so a changed header or line end fails them
// as well as a changed status.
TEST_F(ProcessRequestTest, FixedDocumentsBeforeTheScriptRuns) {
  const std::string notFound =
      "Status: 404 Page Not Found\r\nContent-Type: text/html\r\nConnection: close\r\n\r\nPage Not Found";
  const std::string denied =
      "Status: 401 Access Denied\r\nContent-Type: text/html\r\nConnection: close\r\n\r\nAccess Denied";
  const std::string serverError =
      "Status: 500 Server Error\r\nContent-Type: text/html\r\nConnection: close\r\n\r\nException Occurred";
  // A FIFO is refused where a file is expected, for root as for anyone.
  std::string fifo = dir.path() + "/fifo.js";
  // A blocking open of a FIFO for reading waits for a writer, and there is none here, so the
  // refusal has to come without such a wait.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  std::string syntax = dir.Write("syntax.js", "Response.Write(;");
  EXPECT_EQ(Request(dir.path() + "/missing.js").out, notFound);
  EXPECT_EQ(Request(fifo).out, denied);
  // A missing directory on the way is not treated like a missing file: it gives the 500 document
  // and not the 404.
  EXPECT_EQ(Request(dir.path() + "/no/such/dir/x.js").out, serverError);
  EXPECT_EQ(Request(syntax).out, serverError);

  // Outside the application root: the 500 document, not 401.
  ScratchDir other;
  // The file exists and is a valid script, so only the application root can be the reason for the
  // refusal. The script inside the root is the counter-check that the same root lets requests
  // through.
  std::string outside = other.Write("x.js", "Response.Write('ran');");
  Moniker* root = nullptr;
  std::u16string rootText = Wide(dir.path());
  ASSERT_EQ(MonikerCanonicalCreateW(ProcessHeap(), rootText.c_str(), -1, &root), ResultOk);
  EXPECT_EQ(Request(outside, {}, root).out, serverError);
  std::string inside = dir.Write("in.js", "Response.Write('ran');");
  EXPECT_EQ(Request(inside, {}, root).body(), "ran");
  MonikerDestroy(root);

  // No script path at all.
  RequestRecord record{};
  Stream* captured = nullptr;
  ASSERT_EQ(MemoryStreamCreate(ProcessHeap(), 0, &captured), ResultOk);
  // ProcessRequest closes the record's output. Giving it a reference to the memory stream keeps
  // the buffer alive, so that it can be read afterwards; the test then closes its own hold on it.
  ASSERT_EQ(ReferenceStreamCreate(ProcessHeap(), captured, &record.output), ResultOk);
  ProcessRequest(&record);
  MemoryStream* m = MemoryStreamFrom(captured);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(m->buffer), m->size), serverError);
  StreamClose(captured, 0);
}

TEST_F(ProcessRequestTest, ScriptPathSettingWinsOverTheEnvironment) {
  std::string fixed = dir.Write("fixed.js", "Response.Write('fixed');");
  std::u16string wide = Wide(fixed);
  // The setting takes a writable, zero-terminated string. The range copy leaves out the
  // terminator, so it is added by hand, and the vector must live as long as the setting points
  // into it.
  std::vector<char16_t> copy(wide.begin(), wide.end());
  copy.push_back(0);
  gHostSettings.ScriptPath = copy.data();
  // Both paths from the environment name missing files, so "fixed" can only come from the setting.
  EXPECT_EQ(Request(dir.path() + "/missing.js", {{"PATH_TRANSLATED", dir.path() + "/missing2.js"}}).body(), "fixed");
  // Cleared so that the next request is decided by the environment alone.
  gHostSettings.ScriptPath = nullptr;
  // PATH_TRANSLATED before SCRIPT_FILENAME.
  EXPECT_EQ(Request(dir.path() + "/missing.js", {{"PATH_TRANSLATED", fixed}}).body(), "fixed");
}

TEST_F(ProcessRequestTest, UncaughtErrorsWithoutHandlerAnswer500WithEscapedMessage) {
  struct Case {
    const char* script;
    const char* bodyHas;
  } cases[] = {
      {"throw new Error('a<b>&c');", "a&lt;b&gt;&amp;c"},
      {"throw 'plain';", "plain"},
      {"undefinedFunction();", "undefinedFunction"},
      {"Response.Write('lost'); null.x;", "null"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    Answer a = Request(dir.Write("err.js", c.script));
    EXPECT_NE(a.head().find("500 Server Error"), std::string::npos) << a.out;
    EXPECT_NE(a.body().find(c.bodyHas), std::string::npos) << a.out;
    // The last case writes before it fails. That output must be dropped, since the error answer
    // needs a head of its own with status 500.
    EXPECT_EQ(a.body().find("lost"), std::string::npos) << a.out;
    EXPECT_EQ(a.body().find("<b>"), std::string::npos) << a.out;
  }
}

TEST_F(ProcessRequestTest, ExceptionHandlerIsCalledOncePerRequest) {
  // The handler reports what it got, then fails itself: that second error
  // must be answered with the 500, not by calling the handler again.
  std::string script = dir.Write("handled.js", R"(
    Application.calls = 0;
    Application.ExceptionHandler = function (info) {
      Application.calls++;
      Response.Write([info.Message, info.ErrorNumber, info.LineNumber, info.StackTrace.length,
                      typeof info.ScriptFileName, info.Function].join('|'));
      throw new Error('handler failed');
    };
    function inner() { throw new Error('abc'); }
    inner();)");
  Answer a = Request(script);
  EXPECT_NE(a.body().find("handler failed"), std::string::npos) << a.out;
  EXPECT_NE(a.head().find("500"), std::string::npos) << a.out;
  // Application outlives a request, so a second script can read the count the first one left. It
  // also deletes the handler, which would otherwise take the errors of later requests.
  std::string check = dir.Write("check.js", "Response.Write(Application.calls); delete Application.ExceptionHandler;");
  EXPECT_EQ(Request(check).body(), "1");

  // The handler's view of the error, for a thrown Error and a thrown string.
  std::string quiet = dir.Write("quiet.js", R"(
    Application.ExceptionHandler = function (info) {
      Response.Write([info.Message, info.ErrorNumber, info.LineNumber, info.StackTrace.length,
                      info.Function].join('|'));
    };
    function inner() { throw new Error('abc'); }
    inner();)");
  EXPECT_EQ(Request(quiet).body(), "abc|-2147418111|6|2|inner");
  std::string str = dir.Write("str.js", R"(
    Application.ExceptionHandler = function (info) { Response.Write(info.Message); };
    throw 'abc';)");
  EXPECT_NE(Request(str).body().find("abc"), std::string::npos);
  Request(dir.Write("clear.js", "delete Application.ExceptionHandler;"));
}

TEST_F(ProcessRequestTest, TimeOutStopsTheScriptAndCannotBeCaught) {
  gHostSettings.ScriptTimeoutSeconds = 1;
  struct Case {
    const char* name;
    const char* script;
  } cases[] = {
      {"loop", "while (true) {}"},
      {"catch", "for (;;) { try { while (true) {} } catch (e) { Response.Write('caught'); } }"},
      {"finally", "try { while (true) {} } finally { Response.Write('finally'); for (;;) {} }"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto start = std::chrono::steady_clock::now();
    Answer a = Request(dir.Write(std::string(c.name) + ".js", c.script));
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // Well above the one-second limit to allow for a slow machine, yet low enough to fail if the
    // catch loop or the endless finally block could hold off the stop for long.
    EXPECT_LT(seconds, 5.0);
    EXPECT_NE(a.body().find("Error script timeout"), std::string::npos) << a.out;
    EXPECT_EQ(a.body().find("caught"), std::string::npos) << a.out;
    // The flag has to be down once the answer is out, because the next request runs in the same
    // process.
    EXPECT_FALSE(TimeoutFlagIsSet());
  }
  // The time-out reaches a handler too, once, with its own code.
  std::string handled = dir.Write("handled.js", R"(
    Application.ExceptionHandler = function (info) { Response.Write(info.Message + '|' + info.ErrorNumber); };
    while (true) {})");
  // The cast turns the code into the negative number a script sees, -2147418098.
  EXPECT_EQ(Request(handled).body(), "Error script timeout|" + std::to_string(static_cast<int32_t>(0x8001000e)));
  // A handler that runs on past its grace is stopped; what it wrote stays.
  std::string endless = dir.Write("endless.js", R"(
    Application.ExceptionHandler = function () { Response.Write('h'); for (;;) {} };
    while (true) {})");
  auto began = std::chrono::steady_clock::now();
  // An exact match: the handler's output is the whole body, with no time-out message added when
  // the handler itself is stopped.
  EXPECT_EQ(Request(endless).body(), "h");
  EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count(), 5.0);
  Request(dir.Write("clear.js", "delete Application.ExceptionHandler;"));

  // Without a time-out the next request runs to its end.
  gHostSettings.ScriptTimeoutSeconds = 0;
  // Runs for 1.5 seconds, longer than the limit used above, so a timer left over from an earlier
  // request would cut it off.
  std::string slow =
      dir.Write("slow.js", "var t = Date.now(); while (Date.now() - t < 1500) {} Response.Write('done');");
  EXPECT_EQ(Request(slow).body(), "done");
}

TEST_F(ProcessRequestTest, DescriptorsAndMemoryStayFlatOverManyRequests) {
  std::string script = dir.Write("many.js", R"(
    var o = { list: [] };
    for (var i = 0; i < 50; i++) o.list.push('item ' + i);
    Debug.BackTrace();
    Response.Write(o.list.length);)");
  WorkerLoopUpkeep rule;  // the worker loop's own flushes and collections
  // First-use allocations happen in these requests. The baselines are taken after them, so that
  // one-time costs do not count as growth.
  for (int i = 0; i < 200; i++) {  // warm up: caches, arenas, the watchdog
    ASSERT_EQ(Request(script).body(), "50");
    rule.AfterRequest();
  }
  int fds = OpenDescriptors();
  long rss = ResidentKiB();
  for (int i = 0; i < 1000; i++) {
    ASSERT_EQ(Request(script).body(), "50");
    rule.AfterRequest();
  }
  // Descriptors must match exactly, while memory gets 8 MiB of slack. Over 1000 requests that
  // still catches a steady leak of a little more than 8 KiB per request.
  EXPECT_EQ(OpenDescriptors(), fds);
  EXPECT_LT(ResidentKiB() - rss, 8 * 1024) << "resident memory grew by KiB";
}

TEST_F(ProcessRequestTest, LibrariesAppearOnFirstUseWithTheirAttributes) {
  std::string script = dir.Write("lazy.js", R"(
    var names = Object.getOwnPropertyNames(this);
    var listed = names.indexOf('Debug') >= 0 && names.indexOf('Application') >= 0;
    Debug = 5;
    var d = Object.getOwnPropertyDescriptor(this, 'Debug');
    Response.Write([listed, typeof Debug, d.writable, d.configurable, d.enumerable,
                    typeof Application.ZorvoVersion, 'Debug' in this].join(','));)");
  // In order: both names are listed before either is used; the assignment of 5 is ignored without
  // an error, as the property is read-only and the script is not strict, so Debug stays an object;
  // then come the three attributes, the version's type and the "in" check.
  EXPECT_EQ(Request(script).body(), "true,object,false,false,false,string,true");
}

// The request global skips asking the engine about names that are not
// standard; every name a plain engine global knows must still resolve.
TEST_F(ProcessRequestTest, EveryStandardNameOfAPlainGlobalResolvesInARequest) {
  std::string names = PlainGlobalString("Object.getOwnPropertyNames(globalThis).join(',')");
  // Guards against an empty or partial list, with which the script below would find nothing
  // missing and pass without testing anything.
  ASSERT_NE(names.find("parseInt"), std::string::npos);
  ASSERT_NE(names.find("Intl"), std::string::npos);
  std::string script = dir.Write("names.js", "var missing = '" + names +
                                                 "'.split(',').filter(function (n) { return !(n in globalThis); });\n"
                                                 "Response.Write(missing.length, ':', missing.join(','), ':', "
                                                 "typeof escape, typeof Intl, typeof uneval, typeof noSuchName);");
  // No missing names, so the count is 0 and the list between the colons is empty. The four typeof
  // results follow without separators; the last shows that an unknown name stays undefined.
  EXPECT_EQ(Request(script).body(), "0::functionobjectfunctionundefined");
}

TEST_F(ProcessRequestTest, BackTraceListsFramesOutermostFirst) {
  std::string script = dir.Write("trace.js", R"(function f() {
  return Debug.BackTrace();
}
var t = f();
Response.Write(t.length, '|', t[0].LineNumber, '|', t[1].FunctionName, t[1].LineNumber, '|',
               'FunctionName' in t[0], '|', /trace\.js$/.test(t[0].ScriptFileName));)");
  EXPECT_EQ(Request(script).body(), "2|4|f2|false|true");
}

TEST_F(ProcessRequestTest, DebugLogLinesNameTheCallingFrame) {
  std::string script = dir.Write("log.js", R"(function named() {
  Debug.LogWarn();
  Debug.LogCrit('two\nlines');
}
named();
Debug.LogInfo(42);)");
  // The log goes to standard error: catch it in a file for the request.
  std::string logFile = dir.path() + "/stderr.txt";
  // Keeps a second descriptor for the real standard error, so that it can be put back after the
  // request.
  int saved = dup(2);
  int fd = open(logFile.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  dup2(fd, 2);
  // Descriptor 2 now refers to the file, so this one is no longer needed.
  close(fd);
  Request(script);
  // Restored before any check runs, so that test failures are printed to the real standard error
  // and not into the scratch file.
  dup2(saved, 2);
  close(saved);
  std::ifstream in(logFile);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  // Three calls give three lines only if the line break inside the second message is written as a
  // backslash and an "n"; written as it is, it would make a fourth line.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "(null) Prio(1) Result(0x00000000) File(" + script + ") Line(2) Function(named)");
  EXPECT_EQ(lines[1].substr(0, lines[1].find(" Prio")), "two\\nlines");
  EXPECT_NE(lines[1].find("Prio(0)"), std::string::npos);
  EXPECT_EQ(lines[2], "42 Prio(2) Result(0x00000000) File(" + script + ") Line(6) Function((null))");
}

namespace {

// A stream that counts how often it is closed (and never frees itself).
struct CountingStream : Stream {
  int closes = 0;
};
// Reports all bytes as written, so no request fails for want of output.
ResultCode CountingWrite(Stream*, const void*, uint32_t length, uint32_t* written) {
  if (written) *written = length;
  return ResultOk;
}
ResultCode CountingRead(Stream*, void*, uint32_t, uint32_t* read) {
  if (read) *read = 0;
  return ResultFalse;
}
// Only counts. The streams are elements of a local array, so freeing one here would be an error,
// and a second close stays harmless and visible.
ResultCode CountingClose(Stream* s, uint32_t) {
  static_cast<CountingStream*>(s)->closes++;
  return ResultOk;
}
// Filled by position: read, write, eight empty entries, then close.
const StreamOps kCountingOps = {CountingRead, CountingWrite, nullptr, nullptr, nullptr,      nullptr,
                                nullptr,      nullptr,       nullptr, nullptr, CountingClose};

}  // namespace

TEST_F(ProcessRequestTest, EveryStreamOfTheRecordIsClosedExactlyOnce) {
  std::string ran = dir.Write("ran.js", "Response.Write('x');");
  std::string threw = dir.Write("threw.js", "throw new Error('x');");
  ScratchDir other;
  std::string outside = other.Write("out.js", "Response.Write('x');");
  Moniker* root = nullptr;
  std::u16string rootText = Wide(dir.path());
  ASSERT_EQ(MonikerCanonicalCreateW(ProcessHeap(), rootText.c_str(), -1, &root), ResultOk);
  // Four ways through a request: a script that runs, one that throws, a missing file and a file
  // outside the root. Each gets new streams, so the counts start at zero.
  for (const std::string& script : {ran, threw, dir.path() + "/missing.js", outside}) {
    SCOPED_TRACE(script);
    CountingStream streams[4];
    for (CountingStream& s : streams) {
      s.ops = &kCountingOps;
      s.heap = ProcessHeap();
    }
    std::u16string text = Wide("SCRIPT_FILENAME=" + script + "\n");
    RequestRecord record{};
    ASSERT_EQ(CgiEnvironmentClone(nullptr, text.c_str(), &record.environment), ResultOk);
    record.input = &streams[0];
    record.output = &streams[1];
    record.error = &streams[2];
    record.extra = &streams[3];
    // The same root serves all four requests and is destroyed after the loop, so the record only
    // borrows it, unlike its streams and environment.
    record.applicationRoot = root;
    ProcessRequest(&record);
    // Zero would be a leaked stream; two would be a use after free with a stream that frees itself
    // on close.
    for (const CountingStream& s : streams) EXPECT_EQ(s.closes, 1);
    EXPECT_EQ(record.environment, nullptr);
    EXPECT_EQ(record.scriptDirectory, nullptr);
  }
  MonikerDestroy(root);
}

// The codes are 0 for none, 1 for deflate, 2 for gzip and 3 for bzip2. Header order decides and a
// weight does not rank: "GZIP;q=0.5, deflate" gives 2. Only a weight of zero refuses a coding, so
// q=0.000 passes on to bzip2 while q=0.01 still selects gzip. Names match whole and in any case,
// so "x-gzip" gives 0, as does "*".
TEST(Compression, AcceptedEncodingsChooseTheFirstCodingNotRefused) {
  struct Case {
    const char16_t* accept;
    int32_t coding;
  } cases[] = {
      {nullptr, 0},
      {u"", 0},
      {u"gzip", 2},
      {u"deflate, gzip", 1},
      {u"GZIP;q=0.5, deflate", 2},
      {u"x-gzip", 0},
      {u"gzip;q=0, deflate", 1},
      {u"gzip; q=0.000 ,bzip2", 3},
      {u"gzip;q=0.01", 2},
      {u"identity, br, bzip2", 3},
      {u"*", 0},
  };
  for (const Case& c : cases) {
    // The label tests for null first, because the length of a null string cannot be taken.
    EXPECT_EQ(JavascriptNegotiateCompression(c.accept), c.coding)
        << (c.accept ? JsUtf16ToUtf8(c.accept, std::char_traits<char16_t>::length(c.accept)) : "null");
  }
}
