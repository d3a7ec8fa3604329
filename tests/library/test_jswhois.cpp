// The whois helpers that need no server: registrable names under the
// second-level suffixes, the names a server may have, the query lines, and
// the report of a failed parser run.
#include <gtest/gtest.h>

#include <js/CompilationAndEvaluation.h>
#include <js/SourceText.h>

#include <cstring>
#include <string>

#include "base/heap.h"
#include "host/enginefixture.h"
#include "library/jswhois.h"

namespace {

::testing::Environment* const engineEnvironment =
    ::testing::AddGlobalTestEnvironment(new enginetest::EngineEnvironment(64));

std::string Registrable(const std::string& name) {
  size_t start = 0;
  ResultCode rc = WhoisRegistrableName(name.data(), name.size(), &start);
  if (rc != ResultOk) return "(none: " + std::to_string(rc) + ")";
  return name.substr(start);
}

TEST(WhoisNames, RegistrableNameStepsOverSecondLevelSuffixes) {
  const struct {
    const char* name;
    const char* registrable;
  } cases[] = {
      {"example.com", "example.com"},
      {"www.example.com", "example.com"},
      {"a.b.example.com", "example.com"},
      {"example.co.uk", "example.co.uk"},
      {"www.example.CO.UK", "example.CO.UK"},  // the list compares ignoring case
      {"shop.example.com.au", "example.com.au"},
      {"example.uk", "example.uk"},
      {"co.com", "co.com"},  // not a suffix under .com
  };
  for (const auto& c : cases) EXPECT_EQ(Registrable(c.name), c.registrable) << c.name;
  // A bare suffix has no label in front of it that could be registered, so the expected answer is
  // result code 1 and no name, in upper case too.
  for (const char* bare : {"co.uk", "com.au", "CO.UK"}) EXPECT_EQ(Registrable(bare), "(none: 1)") << bare;
}

TEST(WhoisNames, ServerNamesMustBePlainHostNamesThatFitTheBuffer) {
  for (const char* good : {"whois.verisign-grs.com", "WHOIS.NIC.UK", "127.0.0.3", "a"})
    EXPECT_TRUE(WhoisServerNameValid(good, std::strlen(good))) << good;
  // Apart from the empty name, each text holds something other than letters, digits, dots and
  // hyphens: an underscore, a blank, a line break, the colon of a port, or the two UTF-8 bytes of
  // an accented letter.
  for (const char* bad : {"", "bad_host", "a b", "host\r\nx", "whois.example:43", "h\xc3\xa9.test"})
    EXPECT_FALSE(WhoisServerNameValid(bad, std::strlen(bad))) << bad;
  // Both names use only a legal letter, so length alone decides: 255 characters pass and 256 are
  // refused.
  std::string longest(255, 'a'), tooLong(256, 'a');
  EXPECT_TRUE(WhoisServerNameValid(longest.data(), longest.size()));
  EXPECT_FALSE(WhoisServerNameValid(tooLong.data(), tooLong.size()));
}

TEST(WhoisNames, QueryLinesFollowTheServerTable) {
  const struct {
    const char* host;
    const char* line;
  } cases[] = {
      {"whois.verisign-grs.com", "example.com\r\n"},
      {"whois.denic.de", "-T dn,ace -C US-ASCII example.com\r\n"},
      {"WHOIS.DENIC.DE", "-T dn,ace -C US-ASCII example.com\r\n"},
      {"whois.dk-hostmaster.dk", "-C US-ASCII ace example.com\r\n"},
      {"whois.jprs.jp", "example.com/e\r\n"},
  };
  for (const auto& c : cases) {
    char* line = nullptr;
    ASSERT_EQ(WhoisQueryLine(ProcessHeap(), c.host, "example.com", &line), ResultOk);
    EXPECT_STREQ(line, c.line) << c.host;
    // The query line is allocated from the heap given to WhoisQueryLine and belongs to the caller,
    // who must free it to the same heap.
    MemoryFree(ProcessHeap(), 0, line);
  }
}

const JSClass kTestGlobal = {"WhoisTest", JSCLASS_GLOBAL_FLAGS, &JS::DefaultGlobalClassOps};

TEST(WhoisParserRuns, AFailedRunIsLoggedAndClearedAStopPassesOn) {
  JSContext* cx = JavascriptEngineContext();
  JS::RootedObject global(cx, JavascriptEngineNewGlobal(cx, &kTestGlobal));
  ASSERT_TRUE(global);
  // Evaluate needs a current realm; this guard keeps the new global's realm entered until the test
  // ends.
  JSAutoRealm realm(cx, global);
  const struct {
    const char* source;
    const char* logged;
  } cases[] = {
      {"var x = ;", "Whois Compilation Error SyntaxError: expected expression, got ';', line: var x = ;, file: "
                    "whois-test.js, lineno.: 1"},
      {"\nthrow new Error('boom');", "Whois Compilation Error Error: boom, line: , file: whois-test.js, lineno.: 2"},
  };
  for (const auto& c : cases) {
    JS::CompileOptions options(cx);
    options.setFileAndLine("whois-test.js", 1);
    JS::SourceText<mozilla::Utf8Unit> text;
    // Borrowed means the source text neither copies nor frees the characters, so they must outlive
    // the evaluation; string literals do.
    ASSERT_TRUE(text.init(cx, c.source, std::strlen(c.source), JS::SourceOwnership::Borrowed));
    JS::RootedValue result(cx);
    ASSERT_FALSE(JS::Evaluate(cx, options, text, &result));
    ASSERT_TRUE(JS_IsExceptionPending(cx));
    testing::internal::CaptureStderr();
    // True means an exception was pending and has been logged. The call must also clear it, or the
    // next case would start with a stale exception.
    EXPECT_TRUE(WhoIsError(cx));
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find(c.logged), std::string::npos) << log;
    EXPECT_NE(log.find("Prio(0)"), std::string::npos) << log;
    EXPECT_FALSE(JS_IsExceptionPending(cx));
  }
  // Nothing pending: the run was stopped, and nothing is logged.
  testing::internal::CaptureStderr();
  EXPECT_FALSE(WhoIsError(cx));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

}  // namespace
