// The image library is opened when a script first makes an Image: other
// requests never load it, and when it cannot be opened the Image class
// fails with its own error while the process goes on serving.
#include "base/magickapi.h"
#include "host/enginefixture.h"

using namespace enginetest;

namespace {

::testing::Environment* const engineEnvironment = ::testing::AddGlobalTestEnvironment(new EngineEnvironment(32));

TEST(ImageFirstUse, OnlyAnImageOpensTheLibrary) {
  ScratchDir dir;
  std::string script = dir.Write("names.js", "Response.Write(typeof Image + ' ' + Image.PaletteType + ' ' + "
                                             "Image.Gravity.Center + ' ' + typeof File.Open);");
  EXPECT_EQ(Request(script).body(), "function 4 5 function");
  EXPECT_FALSE(DynLibraryStarted(&gMagickLibrary));
}

// Runs last in this file: a failed load is remembered for the process.
TEST(ImageFirstUse, ALibraryThatCannotBeOpenedFailsTheImageOnly) {
  ScratchDir dir;
  const char* const missing[] = {"libMagickWand-not-here-zorvo.so.6", nullptr};
  const char* const* real = gMagickLibrary.fileNames;
  gMagickLibrary.fileNames = missing;
  std::string script = dir.Write("image.js", R"(
    for (var i = 0; i < 2; i++) {
      try { new Image(); } catch (e) { Response.Write(e.message + ';'); }
    })");
  Answer a = Request(script);
  gMagickLibrary.fileNames = real;
  EXPECT_EQ(a.body(), "Error allocating internal img api object;Error allocating internal img api object;");
  EXPECT_FALSE(DynLibraryStarted(&gMagickLibrary));
  EXPECT_EQ(Request(dir.Write("next.js", "Response.Write('next');")).body(), "next");
}

}  // namespace
