// Libraries that only some features need are opened when a script first
// needs them: a request that does not use them leaves them unopened, and one
// that cannot be opened fails the feature with its own error, nothing more.
#include "base/curlapi.h"
#include "enginefixture.h"

using namespace enginetest;

namespace {

::testing::Environment* const engineEnvironment = ::testing::AddGlobalTestEnvironment(new EngineEnvironment(32));

TEST(FirstUse, AHelloRequestOpensNoLibrary) {
  ScratchDir dir;
  EXPECT_EQ(Request(dir.Write("hello.js", "Response.Write('hello');")).body(), "hello");
  EXPECT_FALSE(DynLibraryStarted(&gCurlLibrary));
}

TEST(FirstUse, ALibraryThatCannotBeOpenedFailsTheFeatureOnly) {
  ScratchDir dir;
  const char* const missing[] = {"libcurl-not-here-zorvo.so.4", nullptr};
  const char* const* real = gCurlLibrary.fileNames;
  gCurlLibrary.fileNames = missing;
  std::string script = dir.Write("fetch.js", R"(
    for (var i = 0; i < 2; i++) {
      try { Response.Rewrite('http://127.0.0.1:9/page'); } catch (e) { Response.Write(e.message + ';'); }
    }
    try { new HttpClient().Open('GET', 'http://127.0.0.1:9/'); } catch (e) { Response.Write(e.message + ';'); })");
  Answer a = Request(script);
  gCurlLibrary.fileNames = real;
  EXPECT_EQ(a.body(), "Error processing URL;Error processing URL;Error creating Http Client Stream;");
  EXPECT_FALSE(DynLibraryStarted(&gCurlLibrary));
  // The process goes on serving requests.
  EXPECT_EQ(Request(dir.Write("next.js", "Response.Write('next');")).body(), "next");
}

}  // namespace
