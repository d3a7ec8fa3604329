// Shared harness of the in-process host tests: one engine, script cache and
// Application per test executable, a scratch directory, and a way to run
// one request through ProcessRequest and see everything it wrote.
#pragma once
#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include <unistd.h>

#include "base/heap.h"
#include "base/moniker.h"
#include "base/streams/memorystream.h"
#include "base/streams/referencestream.h"
#include "host/cgi/cgi.h"
#include "host/engine.h"
#include "host/hostsettings.h"
#include "host/jsapplication.h"
#include "host/jscache.h"
#include "host/jsutil.h"
#include "host/processrequest.h"

#include <js/CompilationAndEvaluation.h>
#include <js/GlobalObject.h>
#include <js/SourceText.h>
#include <mozilla/Maybe.h>

namespace enginetest {

class EngineEnvironment : public ::testing::Environment {
 public:
  explicit EngineEnvironment(uint32_t memoryLimitMiB) : limit_(memoryLimitMiB) {}
  void SetUp() override {
    std::setlocale(LC_CTYPE, "");
    HostSettingsSetDefaults(&gHostSettings);
    gHostSettings.MemoryLimitMiB = limit_;
    ASSERT_EQ(JavascriptEngineCreate(limit_, nullptr), ResultOk);
    ASSERT_EQ(JavascriptCacheCreate(), ResultOk);
    ASSERT_EQ(JavascriptApplicationCreate(), ResultOk);
  }
  void TearDown() override {
    JavascriptApplicationDestroy(JavascriptApplicationGetProcess());
    JavascriptCacheDestroy(JavascriptCacheGetProcess());
    JavascriptEngineDestroy();
  }

 private:
  uint32_t limit_;
};

// A fresh directory for one test's files, removed with its content.
class ScratchDir {
 public:
  ScratchDir() {
    char pattern[] = "/tmp/zorvo-host-XXXXXX";
    path_ = mkdtemp(pattern);
  }
  ~ScratchDir() { std::system(("rm -rf '" + path_ + "'").c_str()); }
  const std::string& path() const { return path_; }
  std::string Write(const std::string& name, const std::string& bytes) const {
    std::string file = path_ + "/" + name;
    std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
    return file;
  }

 private:
  std::string path_;
};

struct Answer {
  std::string out;  // every byte written to the output stream
  // Everything after the head (the whole output when there is no head).
  std::string body() const {
    size_t end = out.find("\r\n\r\n");
    return end == std::string::npos ? out : out.substr(end + 4);
  }
  std::string head() const {
    size_t end = out.find("\r\n\r\n");
    return end == std::string::npos ? std::string() : out.substr(0, end);
  }
};

inline std::u16string Wide(const std::string& s) { return JsUtf8ToUtf16(s.data(), s.size()); }

// Runs one request for the script at path (as SCRIPT_FILENAME) with extra
// variables, as the worker loop would.
inline Answer Request(const std::string& path, const std::vector<std::pair<std::string, std::string>>& vars = {},
                  Moniker* root = nullptr) {
  std::string text = "SCRIPT_FILENAME=" + path + "\n";
  for (const auto& v : vars) text += v.first + "=" + v.second + "\n";
  std::u16string wide = Wide(text);
  CgiEnvironment* environment = nullptr;
  EXPECT_EQ(CgiEnvironmentClone(nullptr, wide.c_str(), &environment), ResultOk);
  Stream* captured = nullptr;
  EXPECT_EQ(MemoryStreamCreate(ProcessHeap(), 0, &captured), ResultOk);
  RequestRecord record{};
  EXPECT_EQ(MemoryStreamCreate(ProcessHeap(), 0, &record.input), ResultOk);
  EXPECT_EQ(ReferenceStreamCreate(ProcessHeap(), captured, &record.output), ResultOk);
  EXPECT_EQ(MemoryStreamCreate(ProcessHeap(), 0, &record.error), ResultOk);
  record.environment = environment;
  record.applicationRoot = root;
  ProcessRequest(&record);
  Answer answer;
  MemoryStream* m = MemoryStreamFrom(captured);
  if (m && m->size) answer.out.assign(reinterpret_cast<const char*>(m->buffer), m->size);
  StreamClose(captured, 0);
  return answer;
}

inline JavascriptCacheStats Stats() {
  JavascriptCacheStats stats;
  JavascriptCacheGetStats(JavascriptCacheGetProcess(), &stats);
  return stats;
}

// A script global as a request has one: its Private block with the
// request's libraries, entered and made the current global for each test.
class ScriptGlobalTest : public ::testing::Test {
 protected:
  void SetUp() override { OpenScriptGlobal(); }
  void TearDown() override { CloseScriptGlobal(); }
  // A test that makes several globals in turn calls these itself.
  void OpenScriptGlobal() {
    cx = JavascriptEngineContext();
    global.emplace(cx, JavascriptEngineNewGlobal(cx, &ScriptGlobalClass));
    ASSERT_TRUE(global->get());
    realm.emplace(cx, global->get());
    PrivateInit(&block);
    block.libraries = JavascriptRequestLibraries;
    PrivateSetOnGlobal(*global, &block);
    previous = JavascriptSetCurrentGlobal(cx, *global);
  }
  void CloseScriptGlobal() {
    if (!global || !global->get()) return;
    JavascriptSetCurrentGlobal(cx, previous);
    PrivateSetOnGlobal(*global, nullptr);
    realm.reset();
    global.reset();
  }
  // Evaluates UTF-8 source; false with the exception pending when it throws.
  bool Run(const std::string& source, JS::MutableHandleValue v) {
    JS::SourceText<mozilla::Utf8Unit> text;
    JS::CompileOptions options(cx);
    return text.init(cx, source.data(), source.size(), JS::SourceOwnership::Borrowed) &&
           JS::Evaluate(cx, options, text, v);
  }
  // The value as a string in UTF-8; "<failed>" when it has none.
  std::string Text(JS::HandleValue v) {
    std::u16string text;
    if (!JsValueToU16(cx, v, &text)) return "<failed>";
    return JsUtf16ToUtf8(text.data(), text.size());
  }

  JSContext* cx = nullptr;
  Private block;
  JSObject* previous = nullptr;
  mozilla::Maybe<JS::RootedObject> global;
  mozilla::Maybe<JSAutoRealm> realm;
};

// The string a script gives in a new global with only the engine's own
// global hooks (its builtins as the engine makes them, no host names);
// "(undefined)" or "(not a string)" for other values, "(failed)" on failure.
inline std::string PlainGlobalString(const std::string& code) {
  static const JSClass plainClass = {"PlainGlobal", JSCLASS_GLOBAL_FLAGS, &JS::DefaultGlobalClassOps};
  JSContext* cx = JavascriptEngineContext();
  JS::RootedObject global(cx, JavascriptEngineNewGlobal(cx, &plainClass));
  if (!global) return "(failed)";
  JSAutoRealm realm(cx, global);
  JS::SourceText<mozilla::Utf8Unit> source;
  JS::CompileOptions options(cx);
  JS::RootedValue v(cx);
  if (!source.init(cx, code.data(), code.size(), JS::SourceOwnership::Borrowed) ||
      !JS::Evaluate(cx, options, source, &v)) {
    JS_ClearPendingException(cx);
    return "(failed)";
  }
  if (v.isUndefined()) return "(undefined)";
  if (!v.isString()) return "(not a string)";
  JS::RootedString str(cx, v.toString());
  JS::UniqueChars chars = JS_EncodeStringToUTF8(cx, str);
  return chars ? chars.get() : "(failed)";
}

}  // namespace enginetest
