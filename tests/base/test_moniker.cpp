/*
 * Checks the path objects called monikers, above all MonikerJailString, which turns a script's
 * text into a path under a root directory or refuses it. The Jail fixture builds a real directory
 * tree with links that stay inside, lead out, dangle or loop, and creates the root and base
 * monikers from it. A table fixes the result for chosen texts, then a random test compares
 * accepted paths with where the file system really leads. The later tests cover containment,
 * parents, creation and file data. Errors are negative, while yes/no queries answer 0 for yes and
 * 1 for no.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <random>
#include <vector>

#include "base/moniker.h"
#include "base/result.h"
#include "fstestutil.h"

using fstest::N;
using fstest::W;

namespace {

// Owns one moniker and destroys it at the end of the scope. out() hands over the bare pointer
// without destroying an earlier one, so use each holder for a single creation.
struct MonikerPtr {
  Moniker* m = nullptr;
  ~MonikerPtr() {
    if (m) MonikerDestroy(m);
  }
  Moniker** out() { return &m; }
  // The "<null>" text lets failure messages print a holder whose creation was refused.
  std::string text() const { return m ? N(m->text) : std::string("<null>"); }
};

// Layout under a fresh directory T:
//   T/app/            the application root
//   T/app/www/        the script directory (base)
//   T/app/lib/y.js
//   T/app/www/inlink  -> ../lib           (stays inside)
//   T/app/abslink     -> T/app/lib        (absolute, inside)
//   T/app/out         -> T/outside        (leads out)
//   T/app/dangling_out -> T/outside/new.txt (missing target outside)
//   T/app/dangling_in  -> lib/new.txt       (missing target inside)
//   T/app/loop1 -> loop2, T/app/loop2 -> loop1
//   T/app2/x          a sibling whose name begins with the root's
//   T/outside/secret.txt
class Jail : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty());
    t_ = dir_.path();
    // mkdir makes one level at a time, so "/app" must come before the directories inside it.
    for (const char* d : {"/app", "/app/www", "/app/lib", "/app2", "/outside"}) ASSERT_EQ(mkdir((t_ + d).c_str(), 0755), 0);
    fstest::WriteFile(t_ + "/app/lib/y.js", "y");
    fstest::WriteFile(t_ + "/app2/x", "x");
    fstest::WriteFile(t_ + "/outside/secret.txt", "secret");
    // symlink stores its first argument as written and does not check it, which is what allows the
    // dangling links and the loop. A relative target counts from the directory holding the link,
    // so "../lib" in www means T/app/lib.
    ASSERT_EQ(symlink("../lib", (t_ + "/app/www/inlink").c_str()), 0);
    ASSERT_EQ(symlink((t_ + "/app/lib").c_str(), (t_ + "/app/abslink").c_str()), 0);
    ASSERT_EQ(symlink((t_ + "/outside").c_str(), (t_ + "/app/out").c_str()), 0);
    ASSERT_EQ(symlink((t_ + "/outside/new.txt").c_str(), (t_ + "/app/dangling_out").c_str()), 0);
    ASSERT_EQ(symlink("lib/new.txt", (t_ + "/app/dangling_in").c_str()), 0);
    ASSERT_EQ(symlink("loop2", (t_ + "/app/loop1").c_str()), 0);
    ASSERT_EQ(symlink("loop1", (t_ + "/app/loop2").c_str()), 0);
    std::u16string root = W(t_ + "/app");
    ASSERT_EQ(MonikerCanonicalCreateW(ProcessHeap(), root.c_str(), -1, root_.out()), 0);
    // Both texts must end in '/', since the expected paths in the tests are built on that form.
    ASSERT_EQ(root_.text(), t_ + "/app/");
    std::u16string www = W(t_ + "/app/www");
    ASSERT_EQ(MonikerFileCreateW(ProcessHeap(), www.c_str(), -1, base_.out()), 0);
    ASSERT_EQ(base_.text(), t_ + "/app/www/");
  }

  // '@' at the start of a text stands for the root directory without its
  // trailing '/', '#' for the temporary directory.
  std::string Expand(const std::string& s) const {
    if (!s.empty() && s[0] == '@') return t_ + "/app" + s.substr(1);
    if (!s.empty() && s[0] == '#') return t_ + s.substr(1);
    std::string out = s;
    size_t at = out.find('@');
    if (at != std::string::npos) return out.replace(at, 1, t_ + "/app");
    at = out.find('#');
    if (at != std::string::npos) out.replace(at, 1, t_);
    return out;
  }

  ResultCode JailText(const std::u16string& text, bool withBase, uint32_t flags, MonikerPtr* out) {
    // The length is passed explicitly, so an empty text arrives as length 0 and not as the -1 that
    // stands for a terminated string.
    return MonikerJailString(text.c_str(), static_cast<int32_t>(text.size()), ProcessHeap(), root_.m,
                             withBase ? base_.m : nullptr, out->out(), flags);
  }

  fstest::TempDir dir_;
  std::string t_;
  MonikerPtr root_, base_;
};

// One text and its expected outcome. Both text and path may use the markers of Expand; path is
// null where the text is refused.
struct JailCase {
  const char* text;
  bool withBase;
  uint32_t flags;
  ResultCode expected;
  const char* path;  // expected text when the jail accepts
};

// Texts that try to leave the root give ErrorAccessDenied, while forms that can't be a path here,
// such as drives or wildcards, give ErrorInvalidArgument. For example, "../../z" starts at
// T/app/www, its first step reaches T/app, and the second would climb out, so it is refused.
// "/data/a.db" is taken from the root, but the same path as a file URL is refused, because a URL
// must name a place inside the root in full.
const JailCase kCases[] = {
    // Relative texts resolve on the script directory, or on the root without one.
    {"x.js", true, 0, 0, "@/www/x.js"},
    {"x.js", false, 0, 0, "@/x.js"},
    {"../lib/y.js", true, 0, 0, "@/lib/y.js"},
    {"./a//b", true, 0, 0, "@/www/a/b"},
    {"a/..", true, 0, 0, "@/www/"},  // a trailing ".." is a real parent step
    {"..", true, 0, 0, "@/"},
    {"", true, 0, 0, "@/www/"},
    {"x.js.  ", true, 0, 0, "@/www/x.js.  "},  // Linux names keep trailing dots and blanks
    {"ab:c", true, 0, 0, "@/www/ab:c"},
    {"a\\b\\c.js", true, 0, 0, "@/www/a/b/c.js"},
    // Parent steps never climb above the root: refused, not clamped.
    {"../../z", true, 0, ErrorAccessDenied, nullptr},
    {"a/../../..", true, 0, ErrorAccessDenied, nullptr},
    {"..", false, 0, ErrorAccessDenied, nullptr},
    {"/..", false, 0, ErrorAccessDenied, nullptr},
    {"/../outside/secret.txt", true, 0, ErrorAccessDenied, nullptr},
    // Root-relative and absolute texts.
    {"/data/a.db", true, 0, 0, "@/data/a.db"},
    {"\\data\\a.db", true, 0, 0, "@/data/a.db"},
    {"/", true, 0, 0, "@/"},
    {"@/www/x.js", true, 0, 0, "@/www/x.js"},
    {"@", true, 0, 0, "@/"},
    {"@/./lib//y.js", true, 0, 0, "@/lib/y.js"},
    {"@/../outside/secret.txt", true, 0, ErrorAccessDenied, nullptr},
    {"@/../app/x", true, 0, ErrorAccessDenied, nullptr},
    // Outside the root an absolute-looking text is root-relative; "app2" is
    // no part of "app" even though its name begins with it.
    {"#/app2/x", true, 0, 0, "@#/app2/x"},
    {"#/outside/secret.txt", false, 0, 0, "@#/outside/secret.txt"},
    // The request's script path is always absolute.
    {"@/www/index.js", false, MonikerJailScriptPath, 0, "@/www/index.js"},
    {"#/app2/x", false, MonikerJailScriptPath, ErrorAccessDenied, nullptr},
    {"/index.js", false, MonikerJailScriptPath, ErrorAccessDenied, nullptr},
    {"@/../outside/x", false, MonikerJailScriptPath, ErrorAccessDenied, nullptr},
    // Schemes: only local absolute file URLs.
    {"file://@/lib/y.js", true, 0, 0, "@/lib/y.js"},
    {"FILE://localhost@/lib/y.js", true, 0, 0, "@/lib/y.js"},
    {"file:///data/a.db", true, 0, ErrorAccessDenied, nullptr},
    {"file://#/outside/secret.txt", true, 0, ErrorAccessDenied, nullptr},
    {"file://otherhost/x", true, 0, ErrorAccessDenied, nullptr},
    {"http://h/x", true, 0, ErrorAccessDenied, nullptr},
    {"HTTPS://h/x", true, 0, ErrorAccessDenied, nullptr},
    {"svn+ssh://h/x", true, 0, ErrorAccessDenied, nullptr},
    {"abcdefghij://x", true, 0, 0, "@/www/abcdefghij:/x"},  // ten letters are no scheme
    // Drive, UNC and device forms.
    {"C:\\app\\www\\x.js", true, 0, ErrorInvalidArgument, nullptr},
    {"C:/x", true, 0, ErrorInvalidArgument, nullptr},
    {"c:x", true, 0, ErrorInvalidArgument, nullptr},
    {"\\\\server\\share\\x", true, 0, ErrorInvalidArgument, nullptr},
    {"//server/share/x", true, 0, ErrorInvalidArgument, nullptr},
    {"\\\\?\\C:\\app\\x", true, 0, ErrorInvalidArgument, nullptr},
    {"\\\\.\\pipe\\x", true, 0, ErrorInvalidArgument, nullptr},
    // Invalid characters.
    {"a*b", true, 0, ErrorInvalidArgument, nullptr},
    {"a?b", true, 0, ErrorInvalidArgument, nullptr},
    {"a|b", true, 0, ErrorInvalidArgument, nullptr},
    {"a<b>", true, 0, ErrorInvalidArgument, nullptr},
    {"a\"b", true, 0, ErrorInvalidArgument, nullptr},
    {"a\tb", true, 0, ErrorInvalidArgument, nullptr},
    // Symbolic links: inside passes, out (also dangling or through "..") is refused.
    {"inlink/y.js", true, 0, 0, "@/www/inlink/y.js"},
    {"/abslink/y.js", true, 0, 0, "@/abslink/y.js"},
    {"/dangling_in", true, 0, 0, "@/dangling_in"},
    {"../out/secret.txt", true, 0, ErrorAccessDenied, nullptr},
    {"/out", true, 0, ErrorAccessDenied, nullptr},
    {"/out/new/deeper.txt", true, 0, ErrorAccessDenied, nullptr},
    {"/dangling_out", true, 0, ErrorAccessDenied, nullptr},
    {"/loop1", true, 0, ErrorAccessDenied, nullptr},
    {"/loop2/x", true, 0, ErrorAccessDenied, nullptr},
};

TEST_F(Jail, Table) {
  for (const JailCase& c : kCases) {
    std::string text = Expand(c.text);
    MonikerPtr m;
    ResultCode r = JailText(W(text), c.withBase, c.flags, &m);
    EXPECT_EQ(r, c.expected) << "text '" << text << "' gave " << m.text();
    if (r == 0 && c.path) {
      std::string want = c.path;
      // "@#" marks an absolute text outside the root that was read as root-relative. With T =
      // /tmp/d, "@#/app2/x" means /tmp/d/app/tmp/d/app2/x, so T is put in twice.
      if (want.rfind("@#", 0) == 0) want = t_ + "/app" + t_ + want.substr(2);
      else want = Expand(want);
      EXPECT_EQ(m.text(), want) << "text '" << text << "'";
      ASSERT_NE(m.m, nullptr);
      // An accepted text is always a file path: the URL flag must not be set, even when the text
      // was a file URL.
      EXPECT_EQ(m.m->flags, MonikerFlagWide);
    }
    // A refusal must hand back no moniker, so the caller has nothing to use or destroy.
    if (r < 0) {
      EXPECT_EQ(m.m, nullptr);
    }
  }
}

TEST_F(Jail, TextsThatAreNotPlainText) {
  // A NUL inside a counted text and a lone surrogate cannot name a file.
  const char16_t withNul[] = {u'a', 0, u'b'};
  MonikerPtr m1, m2, m3;
  // The count of 3 matters: with -1 the text would end at the NUL and read as a plain "a".
  EXPECT_EQ(MonikerJailString(withNul, 3, ProcessHeap(), root_.m, base_.m, m1.out()), ErrorInvalidArgument);
  // 0xD800 is the first half of a surrogate pair and no second half follows, so it has no UTF-8
  // form.
  const char16_t lone[] = {u'a', 0xD800, u'b', 0};
  EXPECT_EQ(MonikerJailString(lone, -1, ProcessHeap(), root_.m, base_.m, m2.out()), ErrorInvalidArgument);
  // Exact comparison: the root in other letter case is not the root.
  std::string upper = t_ + "/app/www/x.js";
  // The cast to unsigned char is needed because toupper is undefined for negative values.
  for (char& c : upper) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
  std::u16string wu = W(upper);
  // The script path flag makes the mismatch visible. Without it, an absolute text outside the root
  // would be read as root-relative and accepted.
  EXPECT_EQ(MonikerJailString(wu.c_str(), -1, ProcessHeap(), root_.m, nullptr, m3.out(), MonikerJailScriptPath),
            ErrorAccessDenied);
}

// The text "x" is harmless in itself, so the refusal comes from the base alone. The sibling app2
// also shows that a shared name prefix does not make a directory part of the root.
TEST_F(Jail, BaseOutsideTheRootIsRefused) {
  MonikerPtr outside, m;
  std::u16string o = W(t_ + "/app2");
  ASSERT_EQ(MonikerFileCreateW(ProcessHeap(), o.c_str(), -1, outside.out()), 0);
  EXPECT_EQ(MonikerJailString(u"x", -1, ProcessHeap(), root_.m, outside.m, m.out()), ErrorAccessDenied);
}

// With a null root, parent steps may climb and URLs pass through unchanged. A relative text starts
// at the base, or at the working directory when there is none: "../x.js" on T/app/www/ gives
// T/app/x.js.
TEST_F(Jail, WithoutARootThereIsNoJail) {
  MonikerPtr a, b, url;
  ASSERT_EQ(MonikerJailString(u"x.js", -1, ProcessHeap(), nullptr, nullptr, a.out()), 0);
  // getcwd allocates the buffer when given null, so it is freed below.
  char* cwd = getcwd(nullptr, 0);
  EXPECT_EQ(a.text(), std::string(cwd) + "/x.js");
  free(cwd);
  ASSERT_EQ(MonikerJailString(u"../x.js", -1, ProcessHeap(), nullptr, base_.m, b.out()), 0);
  EXPECT_EQ(b.text(), t_ + "/app/x.js");
  ASSERT_EQ(MonikerJailString(u"http://h/x", -1, ProcessHeap(), nullptr, base_.m, url.out()), 0);
  EXPECT_EQ(url.text(), "http://h/x");
  EXPECT_EQ(url.m->flags, MonikerFlagUrl | MonikerFlagWide);
}

// Where a path really leads, found independently of the code under test:
// realpath(3) of the longest prefix it accepts, then the rest as written.
std::string Reality(const std::string& path) {
  // Trailing slashes go first so that each round below removes a whole name. For a missing
  // T/app/lib/new.txt, realpath fails, "/new.txt" moves to rest, and T/app/lib is resolved and
  // joined with it again.
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  std::string rest;
  for (;;) {
    char* real = realpath(p.c_str(), nullptr);
    if (real) {
      std::string r = real;
      free(real);
      return r + rest;
    }
    size_t slash = p.rfind('/');
    // No parent is left to try, so the path is returned as written.
    if (slash == std::string::npos || slash == 0) return path;
    rest = p.substr(slash) + rest;
    p = p.substr(0, slash);
  }
}

// The '/' added to dir keeps T/app2 from counting as part of T/app.
bool Under(const std::string& path, const std::string& dir) {
  return path == dir || path.compare(0, dir.size() + 1, dir + "/") == 0;
}

TEST_F(Jail, RandomTextsNeverLeaveTheRoot) {
  const std::string root = t_ + "/app";
  const std::vector<std::string> tokens = {
      "a", "b", "..", ".", "/", "\\", "www", "lib", "y.js", "out", "inlink", "abslink", "dangling_out",
      "dangling_in", "loop1", "app", "app2", "outside", "secret.txt", "file://", "file:///", "localhost/",
      "http://", ":", "C:", "~", " ", "//", root, t_, t_ + "/outside", "%2e%2e", "\xc3\xa9"};
  // The fixed seed repeats the same choice of tokens in every run, so a failing text can be found
  // again.
  std::mt19937 rng(12345);
  int accepted = 0;
  for (int i = 0; i < 20000; ++i) {
    std::string text;
    // Each text joins one to eight tokens with nothing between them, so separators, schemes and
    // dots can meet in odd ways.
    int n = 1 + static_cast<int>(rng() % 8);
    for (int k = 0; k < n; ++k) text += tokens[rng() % tokens.size()];
    bool withBase = rng() % 2;
    uint32_t flags = rng() % 4 == 0 ? MonikerJailScriptPath : 0;
    MonikerPtr m;
    ResultCode r = JailText(W(text), withBase, flags, &m);
    if (r < 0) {
      // Only these two codes are proper refusals; another error would mean that the call broke
      // down on the text.
      ASSERT_TRUE(r == ErrorAccessDenied || r == ErrorInvalidArgument) << text << " gave " << r;
      continue;
    }
    ++accepted;
    std::string got = m.text();
    ASSERT_TRUE(Under(got, root) || got == root + "/") << "'" << text << "' gave " << got;
    ASSERT_EQ(got.find("/../"), std::string::npos) << got;
    // The text alone proves little, since a name inside the root may be a link that leads out. The
    // resolved path has to lie under the root as well.
    std::string real = Reality(got);
    ASSERT_TRUE(Under(real, root)) << "'" << text << "' gave " << got << " which leads to " << real;
    // A dangling link at the end would be followed by a create.
    struct stat st;
    std::string g = got;
    while (g.size() > 1 && g.back() == '/') g.pop_back();
    // lstat sees the link itself and stat follows it, so success of the first and failure of the
    // second means a dangling link. Reality can't resolve such a link and keeps its name as plain
    // text, which would hide the target, so the target is checked separately.
    if (lstat(g.c_str(), &st) == 0 && S_ISLNK(st.st_mode) && stat(g.c_str(), &st) != 0) {
      char target[PATH_MAX + 1];
      ssize_t len = readlink(g.c_str(), target, PATH_MAX);
      ASSERT_GT(len, 0);
      // readlink does not end the text with a NUL; the extra byte in the array leaves room for it.
      target[len] = 0;
      // A relative target counts from the link's own directory: T/app/dangling_in with target
      // "lib/new.txt" becomes T/app/lib/new.txt.
      std::string t = target[0] == '/' ? std::string(target) : g.substr(0, g.rfind('/') + 1) + target;
      ASSERT_TRUE(Under(Reality(t), root)) << got << " is a dangling link to " << t;
    }
  }
  EXPECT_GT(accepted, 1000);  // the generator must exercise the accepting paths too
}

TEST(Moniker, ContainsAtASeparatorBoundary) {
  // The outer path may come with or without its final '/', and the answer must be the same. Letter
  // case counts, and a path contains itself.
  struct Case {
    const char16_t* outer;
    const char16_t* inner;
    ResultCode expected;
  } cases[] = {
      {u"/srv/app/", u"/srv/app/x", 0}, {u"/srv/app", u"/srv/app/x", 0}, {u"/srv/app", u"/srv/app", 0},
      {u"/srv/app", u"/srv/app2/x", 1}, {u"/srv/app/", u"/srv/app2/x", 1}, {u"/srv/app/", u"/srv", 1},
      {u"/SRV/APP/", u"/srv/app/x", 1}, {u"/", u"/anything", 0},
  };
  for (const Case& c : cases) {
    MonikerPtr o, i;
    ASSERT_EQ(MonikerFileCreateW(ProcessHeap(), c.outer, -1, o.out()), 0);
    ASSERT_EQ(MonikerFileCreateW(ProcessHeap(), c.inner, -1, i.out()), 0);
    // MonikerFileCreateW appends '/' only for existing directories: keep the
    // texts as written for this table.
    EXPECT_EQ(MonikerContains(o.m, i.m), c.expected) << o.text() << " / " << i.text();
  }
  // These monikers are built in place around string literals, so they are not passed to
  // MonikerDestroy. A URL and a file path never contain each other, which is a plain 1, while
  // comparing two URLs is an error.
  Moniker url = {ProcessHeap(), const_cast<char16_t*>(u"http://h/"), MonikerFlagUrl | MonikerFlagWide};
  Moniker file = {ProcessHeap(), const_cast<char16_t*>(u"/srv/"), MonikerFlagWide};
  EXPECT_EQ(MonikerContains(&url, &file), 1);
  EXPECT_EQ(MonikerContains(&url, &url), ErrorNotImplemented);
}

TEST(Moniker, ParentCloneAndPaths) {
  // The parent keeps its final '/', and a '/' at the end of the input does not count as a level:
  // "/srv/app/www/" gives "/srv/app/". The root is its own parent.
  struct Case {
    const char16_t* text;
    const char* parent;
  } cases[] = {{u"/srv/app/www/", "/srv/app/"}, {u"/srv/app/www/x.js", "/srv/app/www/"}, {u"/srv", "/"}, {u"/", "/"}};
  for (const Case& c : cases) {
    Moniker m = {ProcessHeap(), const_cast<char16_t*>(c.text), MonikerFlagWide};
    MonikerPtr p;
    ASSERT_EQ(MonikerParent(&m, p.out()), 0);
    EXPECT_EQ(p.text(), c.parent);
  }
  Moniker url = {ProcessHeap(), const_cast<char16_t*>(u"http://h/x"), MonikerFlagUrl | MonikerFlagWide};
  MonikerPtr p, c;
  EXPECT_EQ(MonikerParent(&url, p.out()), ErrorNotImplemented);
  EXPECT_EQ(MonikerClone(nullptr, c.out()), ErrorUnexpected);
  EXPECT_EQ(MonikerDestroy(nullptr), ErrorUnexpected);
  std::string native;
  EXPECT_EQ(MonikerNativePathUtf8(&native, &url), ErrorNotImplemented);
  // Cloning works for URLs too, although parent and native path are refused for them.
  ASSERT_EQ(MonikerClone(&url, c.out()), 0);
  EXPECT_EQ(c.text(), "http://h/x");
}

TEST(Moniker, FileCreateResolvesAndMarksDirectories) {
  fstest::TempDir d;
  ASSERT_EQ(mkdir((d / "sub").c_str(), 0755), 0);
  // Parent steps work on names that do not exist: x is missing in "sub/x/..", yet the result is
  // sub, and as that is a real directory it gets its '/'.
  struct Case {
    std::string text;
    std::string expected;
  } cases[] = {
      {d / "sub", d / "sub/"},              // an existing directory gets its '/'
      {d / "sub/../missing", d / "missing"},
      {d / "sub/x/..", d / "sub/"},
      {d / "a\\b", d / "a/b"},
  };
  for (const Case& c : cases) {
    MonikerPtr m;
    std::u16string w = W(c.text);
    ASSERT_EQ(MonikerFileCreateW(ProcessHeap(), w.c_str(), -1, m.out()), 0) << c.text;
    EXPECT_EQ(m.text(), c.expected);
  }
  MonikerPtr bad;
  // Unlike MonikerFileCreateW, which accepted the missing name above, the canonical form needs the
  // path to exist. The temporary string from W lives until the call has returned.
  EXPECT_EQ(MonikerCanonicalCreateW(ProcessHeap(), W(d / "missing").c_str(), -1, bad.out()), ErrorFileNotFound);
}

TEST(Moniker, IdentitySizeAndTimes) {
  fstest::TempDir d;
  fstest::WriteFile(d / "a", "12345");
  fstest::WriteFile(d / "b", "12345");
  ASSERT_EQ(link((d / "a").c_str(), (d / "hard").c_str()), 0);
  ASSERT_EQ(symlink("a", (d / "soft").c_str()), 0);
  // Copies the identity block into a vector before freeing it, so that two files can be compared
  // byte by byte after their monikers are gone.
  auto id = [&](const std::string& name, std::vector<char>* out) {
    MonikerPtr m;
    std::u16string w = W(d / name);
    EXPECT_EQ(MonikerFileCreateW(ProcessHeap(), w.c_str(), -1, m.out()), 0);
    void* block = nullptr;
    uint32_t size = 0;
    ResultCode r = MonikerFileIdentity(&block, m.m, ProcessHeap(), &size);
    if (r == 0) out->assign(static_cast<char*>(block), static_cast<char*>(block) + size);
    MemoryFree(ProcessHeap(), 0, block);
    return r;
  };
  std::vector<char> a, hard, soft, b, missing;
  ASSERT_EQ(id("a", &a), 0);
  ASSERT_EQ(a.size(), sizeof(MonikerFileId));
  ASSERT_EQ(id("hard", &hard), 0);
  ASSERT_EQ(id("soft", &soft), 0);
  ASSERT_EQ(id("b", &b), 0);
  // Identity follows the file, not its name or content: the hard link and the symbolic link match
  // a, while b differs although it holds the same five bytes.
  EXPECT_EQ(a, hard);
  EXPECT_EQ(a, soft);
  EXPECT_NE(a, b);
  EXPECT_EQ(id("missing", &missing), 1);

  MonikerPtr m, gone;
  ASSERT_EQ(MonikerFileCreateW(ProcessHeap(), W(d / "a").c_str(), -1, m.out()), 0);
  uint64_t size = 0;
  EXPECT_EQ(MonikerFileSize(&size, m.m), 0);
  EXPECT_EQ(size, 5u);
  // utimensat takes the access time first and the modification time second. It can't set a
  // creation time, so that one is only checked to be positive.
  struct timespec times[2] = {{1000000000, 0}, {1200000000, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, (d / "a").c_str(), times, 0), 0);
  int64_t access = 0, creation = 0, write = 0;
  EXPECT_EQ(MonikerFileTimes(&access, &creation, &write, m.m), 0);
  EXPECT_EQ(access, 1000000000);
  EXPECT_EQ(write, 1200000000);
  EXPECT_GT(creation, 0);
  EXPECT_EQ(MonikerIsContainer(m.m), 1);
  EXPECT_EQ(MonikerExists(m.m), 0);
  ASSERT_EQ(MonikerFileCreateW(ProcessHeap(), W(d / "nope/x").c_str(), -1, gone.out()), 0);
  // A missing file is a plain "no" for MonikerExists, but an error for MonikerIsContainer, since
  // there is nothing to classify.
  EXPECT_EQ(MonikerExists(gone.m), 1);
  EXPECT_EQ(MonikerIsContainer(gone.m), ErrorFileNotFound);
  // The creation pointer may be null. For a missing file the access time is also set to 0,
  // replacing the value read earlier.
  EXPECT_EQ(MonikerFileTimes(&access, nullptr, &write, gone.m), 1);
  EXPECT_EQ(access, 0);
  EXPECT_EQ(MonikerFileSize(&size, gone.m), 1);
}

}  // namespace
