// A script realm for the mail tests: a global with its Private block (the
// application root and script directory set to a scratch directory) in
// which scripts are evaluated, and a native stream-provider class.
#pragma once
#include <js/CompilationAndEvaluation.h>
#include <js/SourceText.h>

#include <dirent.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/streams/memorystream.h"
#include "host/enginefixture.h"
#include "host/jsapiext.h"

namespace mailtest {

using namespace enginetest;

inline std::string ReadFile(const std::string& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Objects of class Provider give a memory stream of their text.
struct ProviderPrivate : JsPrivateBlock {
  Stream* stream;
};

inline ResultCode ProviderGetStream(JSContext*, void* block, Stream** stream) {
  *stream = static_cast<ProviderPrivate*>(block)->stream;
  return ResultOk;
}

inline const JSClass* ProviderClass() {
  static const JSClass clasp = {"Provider", JSCLASS_HAS_RESERVED_SLOTS(1)};
  return &clasp;
}

class ScriptRealm : public ScriptGlobalTest {
 protected:
  void SetUp() override {
    ScriptGlobalTest::SetUp();
    if (HasFatalFailure()) return;
    std::u16string root = Wide(dir.path() + "/");
    ASSERT_EQ(MonikerCanonicalCreateW(ProcessHeap(), root.c_str(), -1, &rootMoniker), ResultOk);
    block.applicationRoot = rootMoniker;
    block.scriptDirectory = rootMoniker;
    JsHostClassRegister(ProviderClass());
  }
  void TearDown() override {
    ScriptGlobalTest::TearDown();
    for (ProviderPrivate* p : providers) {
      StreamClose(p->stream, 0);
      delete p;
    }
    MonikerDestroy(rootMoniker);
  }
  // Defines a global name whose value provides a stream of text.
  void DefineProvider(const char* name, const std::string& text) {
    auto* p = new ProviderPrivate();
    p->getStream = ProviderGetStream;
    ASSERT_EQ(MemoryStreamCreate(ProcessHeap(), 0, &p->stream), ResultOk);
    StreamWriteAll(p->stream, text.data(), static_cast<uint32_t>(text.size()));
    StreamSeek(p->stream, 0, StreamSeekBegin);
    providers.push_back(p);
    JS::RootedObject obj(cx, JS_NewObject(cx, ProviderClass()));
    ASSERT_TRUE(obj);
    JsSetPrivate(obj, p);
    ASSERT_TRUE(JS_DefineProperty(cx, *global, name, obj, 0));
  }
  // The script's value as text, or "throw: message" when it raised.
  std::string Run(const std::string& source) {
    JS::RootedValue v(cx);
    JS::SourceText<mozilla::Utf8Unit> text;
    JS::CompileOptions options(cx);
    EXPECT_TRUE(text.init(cx, source.data(), source.size(), JS::SourceOwnership::Borrowed));
    if (!JS::Evaluate(cx, options, text, &v)) {
      JS::RootedValue e(cx);
      JS_GetPendingException(cx, &e);
      JS_ClearPendingException(cx);
      std::string m;
      if (e.isObject()) {
        JS::RootedObject eo(cx, &e.toObject());
        JS::RootedValue message(cx);
        JS_GetProperty(cx, eo, "message", &message);
        JsValueToUtf8(cx, message, &m);
      } else {
        JsValueToUtf8(cx, e, &m);
      }
      return "throw: " + m;
    }
    std::string out;
    JsValueToUtf8(cx, v, &out);
    return out;
  }
  std::vector<std::string> Files(const std::string& where) const {
    std::vector<std::string> names;
    DIR* d = opendir(where.c_str());
    if (!d) return names;
    while (dirent* e = readdir(d))
      if (e->d_name[0] != '.') names.push_back(where + "/" + e->d_name);
    closedir(d);
    std::sort(names.begin(), names.end());
    return names;
  }

  ScratchDir dir;
  Moniker* rootMoniker = nullptr;
  std::vector<ProviderPrivate*> providers;
};

}  // namespace mailtest
