// A document past the engine's heap limit ends in one clean script error,
// and the process serves the next request.
#include "host/enginefixture.h"

using namespace enginetest;

namespace {

::testing::Environment* const engineEnvironment = ::testing::AddGlobalTestEnvironment(new EngineEnvironment(16));

}  // namespace

TEST(HTMLDocumentMemory, HugeDocumentFailsCleanly) {
  ScratchDir dir;
  std::string hog = dir.Write("hog.js", R"(
    var text = "<p a=1 b=2>x".repeat(400000);
    Response.Write("before ");
    var d = new HTMLDocument(text);
    Response.Write("after");)");
  std::string next = dir.Write("next.js", "Response.Write(new HTMLDocument('<p>next').body.firstChild.firstChild.data);");
  Answer a = Request(hog);
  EXPECT_NE(a.out.find("500"), std::string::npos) << a.out.substr(0, 300);
  EXPECT_EQ(a.body().find("after"), std::string::npos);
  EXPECT_NE(a.body().find("Error parsing html content"), std::string::npos) << a.body();
  EXPECT_EQ(Request(next).body(), "next");
}
