// Application and the start script.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include "enginefixture.h"

using namespace enginetest;

namespace {

::testing::Environment* const engineEnvironment = ::testing::AddGlobalTestEnvironment(new EngineEnvironment(64));

// Gives each test its own script directory and default settings. Application and the script cache
// are not reset: they belong to the process, so what one test leaves on Application is there for
// the next.
class ApplicationTest : public ::testing::Test {
 protected:
  void SetUp() override { HostSettingsSetDefaults(&gHostSettings); }
  // gHostSettings is global, so a changed value such as ParentProcessId must not reach later
  // tests.
  void TearDown() override { HostSettingsSetDefaults(&gHostSettings); }
  // The counter gives each script of a test its own file name, s0.js, s1.js and so on, so a test
  // can hold several at once.
  std::string Script(const std::string& text) { return dir.Write("s" + std::to_string(n++) + ".js", text); }
  ScratchDir dir;
  int n = 0;
};

// Reads the stream to its end. The chunk is appended before the result is checked, because the
// read that reports the end may carry the last bytes. An error also ends the loop and returns what
// was read so far.
std::string StreamText(Stream* s) {
  std::string text;
  char chunk[512];
  for (;;) {
    uint32_t got = 0;
    ResultCode rc = StreamRead(s, chunk, sizeof chunk, &got);
    text.append(chunk, got);
    if (rc != ResultOk || got == 0) return text;
  }
}

}  // namespace

TEST_F(ApplicationTest, PropertiesOfTheApplicationObject) {
  // The environment is copied when Application is made, so the test reads
  // a variable every process has.
  const char* path = getenv("PATH");
  // The expected text is built from path, and adding a null pointer to a std::string is undefined.
  ASSERT_NE(path, nullptr);
  // Assigning to ZorvoVersion must have no effect, so the same text is expected twice. Assigning
  // to ProcessName must neither throw nor replace the getter that throws.
  std::string script = Script(R"(
    var out = [];
    out.push(Application.ZorvoVersion);
    Application.ZorvoVersion = 'changed';
    out.push(Application.ZorvoVersion);
    out.push(Application.ProcessId);
    out.push(Application.PATH);
    try { Application.ProcessName; out.push('no throw'); } catch (e) { out.push(e.message); }
    Application.ProcessName = 'x';
    try { Application.ProcessName; } catch (e) { out.push('still throws'); }
    Response.Write(out.join('|'));)");
  EXPECT_EQ(Request(script).body(),
            std::string("Zorvo Version 2.6.0 (()) FF18.0.2|Zorvo Version 2.6.0 (()) FF18.0.2|") +
                std::to_string(getpid()) + "|" + path + "|Error getting process name|still throws");
}

TEST_F(ApplicationTest, StateLivesAcrossRequests) {
  std::string count = Script(
      "Application.n = (Application.n || 0) + 1; Application.last = { n: Application.n };"
      "Response.Write(Application.n);");
  EXPECT_EQ(Request(count).body(), "1");
  EXPECT_EQ(Request(count).body(), "2");
  // An object one request left is a plain object for the next.
  std::string read = Script(
      "Response.Write(Application.last.n, typeof Application.last, "
      "Object.getPrototypeOf(Application.last) === null);");
  // Response.Write joins its arguments without a separator: 2, object and false.
  EXPECT_EQ(Request(read).body(), "2objectfalse");
}

TEST_F(ApplicationTest, ExitEndsTheScriptQuietlyAndSignalsOnlyTheRealParent) {
  // A -ppid that names a process other than our parent must not be
  // signalled: start one and check it survives.
  pid_t other = 0;
  char sleepPath[] = "/bin/sleep";
  char seconds[] = "30";
  char* argv[] = {sleepPath, seconds, nullptr};
  ASSERT_EQ(posix_spawn(&other, sleepPath, nullptr, nullptr, argv, nullptr), 0);
  // The spawned process is our child, so it can't be our parent.
  gHostSettings.ParentProcessId = static_cast<uint32_t>(other);
  std::string script = Script("Response.Write('a'); Application.Exit(); Response.Write('b');");
  Answer a = Request(script);
  // Exit stops the script before the second write but keeps the output already made, and the
  // answer must not turn into a 500.
  EXPECT_EQ(a.body(), "a");
  EXPECT_EQ(a.head().find("500"), std::string::npos);
  int status = 0;
  // With WNOHANG, waitpid returns 0 while the child still runs; a child that had been killed would
  // give its process id.
  EXPECT_EQ(waitpid(other, &status, WNOHANG), 0) << "a process that is not the parent was signalled";
  kill(other, SIGKILL);
  // Collects the killed child so that no zombie stays behind.
  waitpid(other, &status, 0);
}

TEST_F(ApplicationTest, StartScriptStateIsSeenByRequests) {
  // The helper is called from a later request and reads fromStart at that time, so 41 + 1 gives
  // object:42.
  std::string start = Script(R"(
    Application.fromStart = 41;
    Application.helper = function () { return typeof Debug + ':' + (Application.fromStart + 1); };)");
  Stream* document = nullptr;
  std::u16string path = Wide(start);
  ASSERT_EQ(ProcessStartScript(JavascriptCacheGetProcess(), path.c_str(), &document), ResultOk);
  // A document is made only to report an error, so success leaves the pointer null.
  EXPECT_EQ(document, nullptr);
  EXPECT_EQ(Request(Script("Response.Write(Application.helper());")).body(), "object:42");
}

// A script that throws while running yields ErrorFailure and an HTML document with the escaped
// message. One that cannot be compiled or found yields its own code and no document.
TEST_F(ApplicationTest, StartScriptFailures) {
  struct Case {
    const char* name;
    const char* text;  // null: no such file
    ResultCode result;
    const char* documentBodyHas;  // null: no document
  } cases[] = {
      {"throws", "var x = 1;\nthrow new Error('bad <start>');", ErrorFailure, "bad &lt;start&gt;"},
      {"native", "Debug.LogInfo('fine'); undefinedName.x;", ErrorFailure, "undefinedName"},
      {"syntax", "var = ;", ErrorUnexpected, nullptr},
      {"missing", nullptr, ErrorFileNotFound, nullptr},
  };
  const std::string head =
      "Status: 500\r\nContent-Type: text/html; charset=utf-8\r\nConnection: close\r\n\r\nJavascript Error On Startup: ";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string file = c.text ? dir.Write(std::string(c.name) + ".js", c.text) : dir.path() + "/none.js";
    std::u16string path = Wide(file);
    Stream* document = nullptr;
    EXPECT_EQ(ProcessStartScript(JavascriptCacheGetProcess(), path.c_str(), &document), c.result);
    if (!c.documentBodyHas) {
      EXPECT_EQ(document, nullptr);
      continue;
    }
    ASSERT_NE(document, nullptr);
    std::string text = StreamText(document);
    // The document belongs to the caller, who closes it after reading.
    StreamClose(document, 0);
    EXPECT_EQ(text.substr(0, head.size()), head);
    // The search starts after the head, so a match can only come from the error text.
    EXPECT_NE(text.find(c.documentBodyHas, head.size()), std::string::npos) << text;
  }
  // A failed start script leaves requests working.
  EXPECT_EQ(Request(Script("Response.Write('ok');")).body(), "ok");
}

// Handlers set by the start script run as functions of the request's own
// global: Response and the request's names are the request's. A handler
// that a request sets itself keeps working, and a native handler is called
// as it is.
TEST_F(ApplicationTest, StartScriptHandlersSeeTheRequestGlobal) {
  // requestValue is declared only by the request script, so typeof gives number only if the
  // handler runs in that request's global.
  std::string start = Script(R"(
    Application.ExceptionHandler = function (e) {
      Response.Write('handled:' + e.Message + ':' + (typeof requestValue) + ':' + (this === globalThis));
    };
    Application.ResourceNotFoundHandler = function (e) { Response.Write('missing:' + e.ErrorNumber); };)");
  Stream* document = nullptr;
  std::u16string path = Wide(start);
  ASSERT_EQ(ProcessStartScript(JavascriptCacheGetProcess(), path.c_str(), &document), ResultOk);
  std::string thrower = Script("var requestValue = 1; throw new Error('abc');");
  // The handler outlives the requests, so it must work again with the new global of each round.
  for (int round = 0; round < 3; round++) {
    Answer a = Request(thrower);
    EXPECT_EQ(a.head().find("500"), std::string::npos) << a.out;
    EXPECT_EQ(a.body(), "handled:abc:number:true");
  }
  Answer missing = Request(Script("Response.SendFile('" + dir.path() + "/none.bin');"));
  EXPECT_EQ(missing.body(), "missing:" + std::to_string(static_cast<int32_t>(ErrorFileNotFound)));
  // A missing script reaches the same handler as a missing file passed to SendFile.
  Answer noScript = Request(dir.path() + "/no-such-script.js");
  EXPECT_EQ(noScript.body(), "missing:" + std::to_string(static_cast<int32_t>(ErrorFileNotFound)));

  // This handler replaces the one from the start script and reads mark, a variable of its own
  // request.
  std::string own = Script(R"(
    var mark = 'own';
    Application.ExceptionHandler = function (e) { Response.Write(mark + ':' + e.Message); };
    throw new Error('late');)");
  EXPECT_EQ(Request(own).body(), "own:late");
  std::string native = Script(R"(
    Application.ExceptionHandler = Debug.LogInfo;
    Response.Write('kept');
    throw new Error('to the log');)");
  // The native handler writes nothing to the response, so only the text from before the throw is
  // left.
  EXPECT_EQ(Request(native).body(), "kept");
  // Application outlives this test, so the handlers are deleted here. The missing script then gets
  // the built-in 404 answer.
  Request(Script("delete Application.ExceptionHandler; delete Application.ResourceNotFoundHandler;"));
  EXPECT_NE(Request(dir.path() + "/no-such-script.js").head().find("404 Page Not Found"), std::string::npos);
}
