// The engine's self-hosted code comes from the cache embedded by the build;
// a cache the engine refuses (made for another build of the engine library,
// or cut short) makes it parse the code, and scripts run the same.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <jsapi.h>
#include <js/CompilationAndEvaluation.h>
#include <js/SourceText.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "host/engine.h"
#include "host/selfhosted.h"

namespace {

const JSClass kGlobalClass = {"global", JSCLASS_GLOBAL_FLAGS, &JS::DefaultGlobalClassOps};

// Sorting and padding are written in the engine's self-hosted JavaScript.
std::string RunSelfHostedScript() {
  JSContext* cx = JavascriptEngineContext();
  JS::RootedObject global(cx, JavascriptEngineNewGlobal(cx, &kGlobalClass));
  if (!global) return "no global";
  JSAutoRealm realm(cx, global);
  if (!JS::InitRealmStandardClasses(cx)) return "no standard classes";
  const char code[] = "[3, 1, 2].sort((a, b) => a - b).join(',') + 'x'.padStart(3, '-')";
  JS::SourceText<mozilla::Utf8Unit> source;
  if (!source.init(cx, code, strlen(code), JS::SourceOwnership::Borrowed)) return "no source";
  JS::CompileOptions options(cx);
  JS::RootedValue value(cx);
  if (!JS::Evaluate(cx, options, source, &value) || !value.isString()) {
    JS_ClearPendingException(cx);
    return "script failed";
  }
  JS::UniqueChars text = JS_EncodeStringToUTF8(cx, JS::RootedString(cx, value.toString()));
  return text ? text.get() : "no text";
}

// Starts the engine with the cache given (null: the embedded one) and runs a
// script; parsed: whether the engine refused the cache and parsed.
void StartAndRun(const std::vector<unsigned char>* cache, bool* parsed, std::string* result) {
  JavascriptEngineSetSelfHostedCache(cache ? cache->data() : nullptr, cache ? cache->size() : 0);
  ASSERT_EQ(JavascriptEngineCreate(16, nullptr), ResultOk);
  *parsed = JavascriptEngineParsedSelfHosted();
  *result = RunSelfHostedScript();
  // The engine stays initialised for the next start in this process.
  JavascriptEngineDestroy(false);
  JavascriptEngineSetSelfHostedCache(nullptr, 0);
}

// The engine reads a cache in place until it shuts down: test caches stay
// alive for the whole process.
std::vector<unsigned char>* EmbeddedCopy() {
  return new std::vector<unsigned char>(zorvoSelfHostedCache, zorvoSelfHostedCache + zorvoSelfHostedCacheSize);
}

TEST(SelfHostedCache, TheEmbeddedCacheIsDecodedWithoutParsing) {
  ASSERT_FALSE(SelfHostedBuildId().empty());
  ASSERT_GT(zorvoSelfHostedCacheSize, 0u);
  bool parsed = true;
  std::string result;
  StartAndRun(nullptr, &parsed, &result);
  EXPECT_FALSE(parsed);
  EXPECT_EQ(result, "1,2,3--x");
  // The engine start sets a variable of its own for JS_Init only.
  EXPECT_EQ(getenv("MOZ_APP_RESTART"), nullptr);
}

TEST(SelfHostedCache, ARefusedCacheIsParsedAndTheEngineStarts) {
  const std::string& id = SelfHostedBuildId();
  ASSERT_FALSE(id.empty());
  // The same cache as made by another build of the engine library: only
  // the id it carries differs.
  std::vector<unsigned char>* otherBuild = EmbeddedCopy();
  auto at = std::search(otherBuild->begin(), otherBuild->end(), id.begin(), id.end());
  ASSERT_NE(at, otherBuild->end());
  at[id.size() - 1] = at[id.size() - 1] == '0' ? '1' : '0';
  std::vector<unsigned char>* cutShort = EmbeddedCopy();
  cutShort->resize(cutShort->size() / 2);
  std::vector<unsigned char>* headerOnly = EmbeddedCopy();
  headerOnly->resize(id.size() + 8);
  struct {
    const char* name;
    std::vector<unsigned char>* cache;
  } cases[] = {{"other build", otherBuild}, {"cut short", cutShort}, {"header only", headerOnly}};
  for (auto& c : cases) {
    bool parsed = false;
    std::string result;
    StartAndRun(c.cache, &parsed, &result);
    EXPECT_TRUE(parsed) << c.name;
    EXPECT_EQ(result, "1,2,3--x") << c.name;
  }
  // And the embedded one is still good after them.
  bool parsed = true;
  std::string result;
  StartAndRun(nullptr, &parsed, &result);
  EXPECT_FALSE(parsed);
  EXPECT_EQ(result, "1,2,3--x");
}

// The id is the GNU build-id of the engine library file that is loaded.
TEST(SelfHostedCache, TheIdIsTheLoadedLibrarysBuildId) {
  Dl_info info;
  ASSERT_NE(dladdr(reinterpret_cast<void*>(&JS_NewContext), &info), 0);
  std::string command = std::string("readelf -n '") + info.dli_fname + "' 2>/dev/null";
  FILE* p = popen(command.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string notes;
  char buffer[4096];
  for (size_t n; (n = fread(buffer, 1, sizeof buffer, p)) > 0;) notes.append(buffer, n);
  pclose(p);
  size_t at = notes.find("Build ID: ");
  ASSERT_NE(at, std::string::npos) << notes;
  std::string hex = notes.substr(at + 10, notes.find('\n', at) - at - 10);
  EXPECT_EQ(SelfHostedBuildId(), "zorvo-mozjs-" + hex);
}

}  // namespace
