// A root named through symbolic links: the jail compares where paths really
// lead with where the root really is, so links in the root's own text (an
// ancestor, or the root itself) must neither let a path out nor shut a path
// inside out.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "base/moniker.h"
#include "base/result.h"
#include "fstestutil.h"

using fstest::N;
using fstest::W;

namespace {

// T/real/app/lib/y.js, T/real/other/z.js
// T/via -> real            (an ancestor of the root is a link)
// T/approot -> via/app     (the root itself is a link, through another)
// T/real/app/up   -> ../other          (relative, leads out)
// T/real/app/side -> T/via/app/lib     (absolute through the link, inside)
// T/real/app/back -> ../app/lib        (out and back in)
// T/real/app/miss -> ../other/new.js   (dangling, outside)
TEST(MonikerRootLinks, RootNamedThroughLinks) {
  fstest::TempDir dir;
  std::string t = dir.path();
  for (const char* d : {"/real", "/real/app", "/real/app/lib", "/real/other"})
    ASSERT_EQ(mkdir((t + d).c_str(), 0755), 0);
  fstest::WriteFile(t + "/real/app/lib/y.js", "y");
  fstest::WriteFile(t + "/real/other/z.js", "z");
  ASSERT_EQ(symlink("real", (t + "/via").c_str()), 0);
  ASSERT_EQ(symlink("via/app", (t + "/approot").c_str()), 0);
  ASSERT_EQ(symlink("../other", (t + "/real/app/up").c_str()), 0);
  ASSERT_EQ(symlink((t + "/via/app/lib").c_str(), (t + "/real/app/side").c_str()), 0);
  ASSERT_EQ(symlink("../app/lib", (t + "/real/app/back").c_str()), 0);
  ASSERT_EQ(symlink("../other/new.js", (t + "/real/app/miss").c_str()), 0);

  struct Case {
    const char* path;  // under the root
    ResultCode expected;
  };
  const Case kCases[] = {
      {"/lib/y.js", 0},           {"/lib/new.js", 0},         {"/side/y.js", 0},
      {"/back/y.js", 0},          {"/up/z.js", ErrorAccessDenied}, {"/up", ErrorAccessDenied},
      {"/miss", ErrorAccessDenied}, {"/lib/../up/z.js", ErrorAccessDenied},
  };
  for (const char* rootName : {"/via/app", "/approot", "/real/app"}) {
    Moniker* root = nullptr;
    std::u16string rootText = W(t + rootName);
    ASSERT_EQ(MonikerFileCreateW(ProcessHeap(), rootText.c_str(), -1, &root), 0) << rootName;
    for (const Case& c : kCases) {
      std::u16string text = W(N(root->text) + (c.path + 1));
      Moniker* out = nullptr;
      ResultCode r = MonikerJailString(text.c_str(), -1, ProcessHeap(), root, nullptr, &out, MonikerJailScriptPath);
      EXPECT_EQ(r, c.expected) << "root " << rootName << " path " << c.path;
      if (out) MonikerDestroy(out);
    }
    MonikerDestroy(root);
  }
}

}  // namespace
