// A script that allocates past the engine's heap limit: the request ends
// with an error answer and the same process serves the next request.
#include "enginefixture.h"
#include "host/memorylimit.h"

using namespace enginetest;

namespace {

// Small, so the limit is reached quickly; twice the growth past which a
// worker gives memory back, so that a request that churns garbage up to the
// limit has surely grown that much, however late the checks ran.
::testing::Environment* const engineEnvironment = ::testing::AddGlobalTestEnvironment(new EngineEnvironment(32));

}  // namespace

TEST(MemoryLimit, ScriptPastTheLimitAnswersAnErrorAndTheNextRequestIsServed) {
  ScratchDir dir;
  std::string hog = dir.Write("hog.js", R"(
    Response.Write('before');
    var keep = [];
    for (;;) keep.push({ a: keep.length, b: 'x' + keep.length, c: [1, 2, 3] });)");
  std::string next = dir.Write("next.js", "Response.Write('next');");
  for (int round = 0; round < 2; round++) {
    Answer a = Request(hog);
    EXPECT_NE(a.head().find("500"), std::string::npos) << a.out.substr(0, 200);
    EXPECT_EQ(a.body().find("before"), std::string::npos);
    EXPECT_NE(a.body().find("out of memory"), std::string::npos);
    EXPECT_EQ(Request(next).body(), "next");
  }
}

// Memory outside the engine heap counts too: number arrays and buffers past
// the limit get the out-of-memory answer, garbage that is never held at once
// does not, and whatever a large request held is given back after it.
TEST(MemoryLimit, ArraysAndBuffersCountAndAreGivenBack) {
  ScratchDir dir;
  struct Case {
    const char* name;
    const char* text;
    bool outOfMemory;
  } cases[] = {
      {"numbers", "var a = []; for (;;) a.push(new Array(100000).fill(1.5));", true},
      {"buffers", "var a = []; for (;;) a.push(new Float64Array(1 << 20));", true},
      {"one large buffer", "var b = new Uint8Array(64 << 20); b.fill(1); Response.Write('filled');", true},
      {"under the limit", "var b = new Float64Array(1 << 20); b.fill(2); Response.Write('held ' + b[5]);", false},
      {"garbage", "for (var i = 0; i < 300; i++) { var x = new Array(100000).fill(1.5); } Response.Write('ok');",
       false},
  };
  std::string next = dir.Write("next.js", "Response.Write('next');");
  Request(next);
  JavascriptEngineWaitForBackgroundWork(5000);
  uint64_t usual = JavascriptMemoryScriptBytes();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Answer a = Request(dir.Write("case.js", c.text));
    if (c.outOfMemory) {
      EXPECT_NE(a.head().find("500"), std::string::npos) << a.out.substr(0, 200);
      EXPECT_NE(a.body().find("out of memory"), std::string::npos);
    } else {
      EXPECT_EQ(a.head().find("500"), std::string::npos) << a.out.substr(0, 200);
    }
    EXPECT_EQ(Request(next).body(), "next");
    // What the engine has let go may still be on its helper thread's way
    // back to the allocator: count what is held, not what is in flight.
    JavascriptEngineWaitForBackgroundWork(5000);
    EXPECT_LT(JavascriptMemoryScriptBytes(), usual + (8u << 20));
  }
}
