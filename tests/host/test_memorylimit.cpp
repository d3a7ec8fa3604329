// A script that allocates past the engine's heap limit: the request ends
// with an error answer and the same process serves the next request.
#include "enginefixture.h"

using namespace enginetest;

namespace {

// Small, so the limit is reached quickly.
::testing::Environment* const engineEnvironment = ::testing::AddGlobalTestEnvironment(new EngineEnvironment(16));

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
