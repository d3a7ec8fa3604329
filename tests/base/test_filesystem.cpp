/*
 * Tests the file operations on a real directory tree: deleting, copying, renaming, creating,
 * comparing and listing, with symbolic links, patterns and refusals as the main concern. Fixture
 * helpers build a small tree, one library call acts on it, and plain system calls check what is
 * left. Results of 0 and 1 are answers, such as yes and no or done and nothing matched, while
 * errors have their own codes. Many cases check that a refused operation has changed nothing. The
 * permission tests at the end work as a pair, the first running the second in a child process.
 */
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/filesystem.h"
#include "base/result.h"
#include "fstestutil.h"

using fstest::Exists;
using fstest::ReadFile;
using fstest::W;
using fstest::WriteFile;

namespace {

class Fs : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(d_.path().empty()); }
  std::u16string P(const std::string& rel) const { return W(d_ / rel); }
  // The assertion leaves only this helper, so after a failed mkdir the test body goes on.
  void Dir(const std::string& rel) { ASSERT_EQ(mkdir((d_ / rel).c_str(), 0755), 0) << rel; }
  void File(const std::string& rel, const std::string& data) { WriteFile(d_ / rel, data); }
  std::string Read(const std::string& rel) const { return ReadFile(d_ / rel); }
  bool Has(const std::string& rel) const { return Exists(d_ / rel); }
  // Returns paths relative to the test directory, so expected lists can be written as short
  // literals. The result is optional for callers that care only about the names.
  std::vector<std::string> List(const std::string& pattern, uint32_t flags, ResultCode* result = nullptr) {
    char16_t** block = nullptr;
    ResultCode r = FileListingW(ProcessHeap(), P(pattern).c_str(), flags, &block);
    if (result) *result = r;
    std::vector<std::string> out;
    // The block is an array of strings ended by a null pointer, and is itself null when the
    // listing fails. The substr drops the directory's path and the slash after it.
    for (char16_t** p = block; p && *p; ++p) out.push_back(fstest::N(*p).substr(d_.path().size() + 1));
    // A single free releases the array together with its strings.
    MemoryFree(ProcessHeap(), 0, block);
    return out;
  }
  fstest::TempDir d_;
};

// tree/a.txt, tree/sub/b.txt, tree/sub/out -> outside, tree/outdir -> outside,
// tree/outfile -> outside/keep.txt; outside/keep.txt, outside/inner/keep2.txt
TEST_F(Fs, RecursiveDeleteRemovesLinksNotWhatTheyPointTo) {
  // The empty pattern deletes the tree itself, "*" only its contents. Each pass has to clear
  // everything away, because Dir fails when the directory is already there.
  for (const char* pattern : {"", "*"}) {
    SCOPED_TRACE(pattern);
    Dir("tree");
    Dir("tree/sub");
    Dir("outside");
    Dir("outside/inner");
    File("tree/a.txt", "a");
    File("tree/sub/b.txt", "b");
    File("outside/keep.txt", "keep");
    File("outside/inner/keep2.txt", "keep2");
    ASSERT_EQ(symlink((d_ / "outside").c_str(), (d_ / "tree/sub/out").c_str()), 0);
    ASSERT_EQ(symlink((d_ / "outside").c_str(), (d_ / "tree/outdir").c_str()), 0);
    ASSERT_EQ(symlink("../outside/keep.txt", (d_ / "tree/outfile").c_str()), 0);
    std::string target = *pattern ? "tree/" + std::string(pattern) : "tree";
    EXPECT_EQ(FileDeleteW(P(target).c_str(), -1, FileDeleteRecursive), 0);
    EXPECT_EQ(Has("tree"), *pattern != 0);  // the pattern empties the directory, keeps it
    EXPECT_FALSE(Has("tree/sub"));
    EXPECT_FALSE(Has("tree/outdir"));
    EXPECT_EQ(Read("outside/keep.txt"), "keep");
    EXPECT_EQ(Read("outside/inner/keep2.txt"), "keep2");
    // Needed after the "*" pass, which leaves an empty tree. After the first pass there is nothing
    // to remove and the failure is ignored.
    rmdir((d_ / "tree").c_str());
    ASSERT_EQ(FileDeleteW(P("outside").c_str(), -1, FileDeleteRecursive), 0);
  }
}

TEST_F(Fs, DeleteOfALinkRemovesTheLinkOnly) {
  Dir("outside");
  File("outside/keep.txt", "keep");
  ASSERT_EQ(symlink((d_ / "outside").c_str(), (d_ / "link").c_str()), 0);
  // A trailing slash makes the system resolve the link to the directory behind it. Going on from
  // there would delete the contents of outside, so the call has to refuse.
  EXPECT_EQ(FileDeleteW(P("link/").c_str(), -1, FileDeleteRecursive), ErrorPathNotFound);  // not a directory
  EXPECT_EQ(Read("outside/keep.txt"), "keep");
  EXPECT_EQ(FileDeleteW(P("link").c_str(), -1, FileDeleteRecursive), 0);
  EXPECT_FALSE(Has("link"));
  EXPECT_EQ(Read("outside/keep.txt"), "keep");
}

TEST_F(Fs, DeleteRefusesBeforeDeletingAnything) {
  Dir("d");
  Dir("d/full");
  File("d/full/x", "x");
  File("d/a.txt", "a");
  Dir("d/empty");
  // Without the recursive flag, a pattern that meets a non-empty directory
  // deletes nothing at all.
  EXPECT_EQ(FileDeleteW(P("d/*").c_str(), -1, 0), ErrorDirectoryNotEmpty);
  // The file matches the pattern too and could have gone before the full directory was met; that
  // it is still there shows the checks come first.
  EXPECT_TRUE(Has("d/a.txt"));
  EXPECT_TRUE(Has("d/empty"));
  EXPECT_EQ(FileDeleteW(P("d").c_str(), -1, 0), ErrorDirectoryNotEmpty);
  EXPECT_EQ(FileDeleteW(P("d/full/").c_str(), -1, 0), ErrorDirectoryNotEmpty);
  // A read-only file in the tree stops the recursive delete while planning.
  File("d/full/ro", "r");
  // Linux lets a file be unlinked whatever its own mode, since only the directory's permissions
  // count. The refusals below therefore come from the library looking at the write bits.
  ASSERT_EQ(chmod((d_ / "d/full/ro").c_str(), 0444), 0);
  EXPECT_EQ(FileDeleteW(P("d").c_str(), -1, FileDeleteRecursive), ErrorAccessDenied);
  EXPECT_TRUE(Has("d/a.txt"));
  EXPECT_EQ(FileDeleteW(P("d/full/ro").c_str(), -1, 0), ErrorAccessDenied);
  EXPECT_EQ(FileDeleteW(P("d/full/ro").c_str(), -1, FileDeleteForceReadOnly), 0);
  EXPECT_EQ(FileDeleteW(P("d/*.txt").c_str(), -1, 0), 0);
  EXPECT_FALSE(Has("d/a.txt"));
  EXPECT_TRUE(Has("d/empty"));
  // The recursive delete now succeeds because the read-only file is gone.
  EXPECT_EQ(FileDeleteW(P("d").c_str(), -1, FileDeleteRecursive), 0);
  EXPECT_FALSE(Has("d"));
}

TEST_F(Fs, DeleteAnswers) {
  File("a*b", "literal");
  File("axb", "other");
  // Having nothing to delete is answered with 1, not an error, even when the parent directory is
  // missing.
  struct Case {
    const char* path;
    ResultCode expected;
  } cases[] = {
      {"missing", 1}, {"missing-dir/x", 1}, {"nomatch*", 1}, {"a*b", 0},  // a literal name wins over the pattern
  };
  for (const Case& c : cases) EXPECT_EQ(FileDeleteW(P(c.path).c_str(), -1, 0), c.expected) << c.path;
  // As a pattern, a*b would also have matched this file.
  EXPECT_EQ(Read("axb"), "other");
  EXPECT_EQ(FileDeleteW(u"", -1, 0), ErrorInvalidArgument);
}

TEST_F(Fs, CopyOntoItselfKeepsTheData) {
  Dir("d");
  File("d/f.txt", "precious");
  ASSERT_EQ(link((d_ / "d/f.txt").c_str(), (d_ / "d/hard.txt").c_str()), 0);
  ASSERT_EQ(symlink("f.txt", (d_ / "d/soft.txt").c_str()), 0);
  // All six lead to the same file: by name, by hard link, by symbolic link, by a directory that
  // would receive f.txt, and by a roundabout path. Comparing path strings would miss most of them,
  // and opening the target for overwriting would empty the source.
  const char* destinations[] = {"d/f.txt", "d/hard.txt", "d/soft.txt", "d/", "d", "d/../d/f.txt"};
  for (const char* dst : destinations) {
    EXPECT_EQ(FileCopyW(P("d/f.txt").c_str(), -1, P(dst).c_str(), -1, FileCopyOverwrite), ErrorInvalidArgument)
        << dst;
    EXPECT_EQ(Read("d/f.txt"), "precious") << dst;
  }
  // A directory copied onto itself, file by file.
  EXPECT_EQ(FileCopyW(P("d").c_str(), -1, P("d").c_str(), -1, FileCopyOverwrite | FileCopyRecursive),
            ErrorInvalidArgument);
  EXPECT_EQ(Read("d/f.txt"), "precious");
}

TEST_F(Fs, CopyFileTargets) {
  File("src.txt", "new");
  File("old.txt", "old");
  Dir("into");
  EXPECT_EQ(FileCopyW(P("src.txt").c_str(), -1, P("old.txt").c_str(), -1, 0), ErrorFileExists);
  EXPECT_EQ(Read("old.txt"), "old");
  EXPECT_EQ(FileCopyW(P("src.txt").c_str(), -1, P("old.txt").c_str(), -1, FileCopyOverwrite), 0);
  EXPECT_EQ(Read("old.txt"), "new");
  // Missing parent directories of the target are created on the way.
  EXPECT_EQ(FileCopyW(P("src.txt").c_str(), -1, P("made/deeper/c.txt").c_str(), -1, 0), 0);
  EXPECT_EQ(Read("made/deeper/c.txt"), "new");
  // An existing directory receives the file under its source name.
  EXPECT_EQ(FileCopyW(P("src.txt").c_str(), -1, P("into").c_str(), -1, 0), 0);
  EXPECT_EQ(Read("into/src.txt"), "new");
  // The trailing slash alone marks the target as a directory, so newdir is created and the file
  // put inside it.
  EXPECT_EQ(FileCopyW(P("src.txt").c_str(), -1, P("newdir/").c_str(), -1, 0), 0);
  EXPECT_EQ(Read("newdir/src.txt"), "new");
  EXPECT_EQ(FileCopyW(P("src.txt").c_str(), -1, P("src.txt/x").c_str(), -1, 0), ErrorFileExists);  // a parent is a file
  // Unlike delete, copy treats a missing source as an error, and tells a missing file from a
  // missing parent.
  EXPECT_EQ(FileCopyW(P("nothing").c_str(), -1, P("x").c_str(), -1, 0), ErrorFileNotFound);
  EXPECT_EQ(FileCopyW(P("nodir/nothing").c_str(), -1, P("x").c_str(), -1, 0), ErrorPathNotFound);
  EXPECT_FALSE(Has("x"));
}

TEST_F(Fs, CopyDirectoriesAndPatterns) {
  Dir("src");
  Dir("src/sub");
  File("src/a.txt", "a");
  File("src/b.log", "b");
  File("src/sub/c.txt", "c");
  // With a trailing slash the source goes inside the target, giving out1/src/a.txt. Without one,
  // as in the next copy, the target takes the source's place, giving out2/a.txt.
  EXPECT_EQ(FileCopyW(P("src").c_str(), -1, P("out1/").c_str(), -1, FileCopyRecursive), 0);
  EXPECT_EQ(Read("out1/src/a.txt"), "a");
  EXPECT_EQ(Read("out1/src/sub/c.txt"), "c");
  EXPECT_EQ(FileCopyW(P("src").c_str(), -1, P("out2").c_str(), -1, FileCopyRecursive), 0);
  EXPECT_EQ(Read("out2/a.txt"), "a");
  EXPECT_EQ(Read("out2/sub/c.txt"), "c");
  // A pattern makes the target a directory even without a slash, and b.log and sub stay behind
  // because they do not match.
  EXPECT_EQ(FileCopyW(P("src/*.txt").c_str(), -1, P("out3").c_str(), -1, 0), 0);
  EXPECT_EQ(Read("out3/a.txt"), "a");
  EXPECT_FALSE(Has("out3/b.log"));
  EXPECT_FALSE(Has("out3/sub"));
  // An existing target found while planning stops the copy before any file is written.
  Dir("out4");
  File("out4/b.log", "keep");
  EXPECT_EQ(FileCopyW(P("src").c_str(), -1, P("out4").c_str(), -1, FileCopyRecursive), ErrorFileExists);
  // Nothing stood in the way of a.txt itself, so its absence shows that the clash over b.log was
  // found before writing began.
  EXPECT_FALSE(Has("out4/a.txt"));
  EXPECT_EQ(Read("out4/b.log"), "keep");
}

TEST_F(Fs, RecursiveCopyNeverFollowsLinks) {
  Dir("src");
  Dir("src/sub");
  File("src/sub/f.txt", "f");
  Dir("outside");
  File("outside/keep.txt", "keep");
  ASSERT_EQ(symlink((d_ / "outside").c_str(), (d_ / "src/out").c_str()), 0);
  // Links in the source are copied as links...
  EXPECT_EQ(FileCopyW(P("src").c_str(), -1, P("dst").c_str(), -1, FileCopyRecursive), 0);
  struct stat st;
  // lstat looks at the link itself; stat would follow it and report the directory outside.
  ASSERT_EQ(lstat((d_ / "dst/out").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  // ...and a link in the target is replaced, never written through.
  Dir("dst2");
  ASSERT_EQ(symlink((d_ / "outside").c_str(), (d_ / "dst2/sub").c_str()), 0);
  // The slash puts the copy at dst2/sub, which is the link. Without the overwrite flag the link
  // counts as an existing target.
  EXPECT_EQ(FileCopyW(P("src/sub").c_str(), -1, P("dst2/").c_str(), -1, FileCopyRecursive), ErrorFileExists);
  EXPECT_EQ(FileCopyW(P("src/sub").c_str(), -1, P("dst2/").c_str(), -1, FileCopyRecursive | FileCopyOverwrite),
            0);
  ASSERT_EQ(lstat((d_ / "dst2/sub").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(Read("dst2/sub/f.txt"), "f");
  // Writing through the link would have put f.txt here.
  EXPECT_FALSE(Has("outside/f.txt"));
}

TEST_F(Fs, RenameCases) {
  File("a", "a");
  File("b", "b");
  Dir("full");
  File("full/x", "x");
  Dir("empty");
  EXPECT_EQ(FileRenameW(P("a").c_str(), P("b").c_str(), 0), ErrorFileExists);
  EXPECT_EQ(Read("b"), "b");
  EXPECT_EQ(FileRenameW(P("a").c_str(), P("b").c_str(), FileRenameReplace), 0);
  EXPECT_EQ(Read("b"), "a");
  EXPECT_FALSE(Has("a"));
  // The replace flag does not extend to a directory with contents, and the error stays the same
  // without the flag. An empty target directory gives ErrorFileExists instead when the flag is
  // missing.
  EXPECT_EQ(FileRenameW(P("empty").c_str(), P("full").c_str(), FileRenameReplace), ErrorDirectoryNotEmpty);
  EXPECT_EQ(FileRenameW(P("empty").c_str(), P("full").c_str(), 0), ErrorDirectoryNotEmpty);
  Dir("empty2");
  EXPECT_EQ(FileRenameW(P("empty").c_str(), P("empty2").c_str(), 0), ErrorFileExists);
  File("f2", "f2");
  EXPECT_EQ(FileRenameW(P("f2").c_str(), P("empty2").c_str(), FileRenameReplace), ErrorAccessDenied);
  EXPECT_EQ(Read("f2"), "f2");
  // Like copy, rename creates the target's missing parents.
  EXPECT_EQ(FileRenameW(P("b").c_str(), P("new/deeper/b").c_str(), 0), 0);
  EXPECT_EQ(Read("new/deeper/b"), "a");
  EXPECT_EQ(FileRenameW(P("missing").c_str(), P("c").c_str(), 0), ErrorFileNotFound);
  EXPECT_EQ(FileRenameW(P("gone/missing").c_str(), P("c").c_str(), 0), ErrorPathNotFound);
  EXPECT_EQ(FileRenameW(P("full/x").c_str(), u"", 0), ErrorInvalidArgument);
}

TEST_F(Fs, MoveAcrossDevices) {
  // The case needs two file systems, which is what differing st_dev values show; otherwise it is
  // skipped.
  struct stat here, shm;
  if (stat(d_.path().c_str(), &here) != 0 || stat("/dev/shm", &shm) != 0 || here.st_dev == shm.st_dev) {
    GTEST_SKIP() << "/dev/shm is not a separate file system here";
  }
  std::string tmpl = "/dev/shm/zorvo-fs-XXXXXX";
  // mkdtemp writes the final name over the X characters, so it needs the string's own writable
  // buffer.
  ASSERT_NE(mkdtemp(&tmpl[0]), nullptr);
  File("f", "data");
  std::u16string target = W(tmpl + "/f");
  // A rename cannot cross file systems. The call reports that and does not fall back to copying,
  // with or without the replace flag.
  EXPECT_EQ(FileRenameW(P("f").c_str(), target.c_str(), 0), ErrorNotSameDevice);
  EXPECT_EQ(FileRenameW(P("f").c_str(), target.c_str(), FileRenameReplace), ErrorNotSameDevice);
  EXPECT_EQ(Read("f"), "data");
  rmdir(tmpl.c_str());
}

TEST_F(Fs, MakeDirectoryAndQueries) {
  File("file", "x");
  // Doubled and trailing slashes count as one separator, and making a directory that already
  // exists is a success.
  EXPECT_EQ(FileMakeDirectoryW(P("a/b//c/").c_str()), 0);
  EXPECT_EQ(FileIsDirectoryW(P("a/b/c").c_str()), 0);
  EXPECT_EQ(FileMakeDirectoryW(P("a/b/c").c_str()), 0);
  EXPECT_EQ(FileMakeDirectoryW(P("file/sub").c_str()), ErrorFileExists);
  EXPECT_EQ(FileMakeDirectoryW(P("file").c_str()), ErrorFileExists);
  EXPECT_EQ(FileMakeDirectoryW(u"/"), ErrorInvalidArgument);
  EXPECT_EQ(FileMakeDirectoryW(nullptr), ErrorInvalidArgument);
  ASSERT_EQ(symlink("nowhere", (d_ / "dangling").c_str()), 0);
  // 0 means yes and 1 means no. The dangling link exists as a name, but is neither file nor
  // directory because those two questions look at what it points to.
  struct Case {
    const char* path;
    ResultCode exists, isFile, isDir;
  } cases[] = {
      {"file", 0, 0, 1}, {"a/b", 0, 1, 0}, {"missing", 1, 1, 1}, {"file/under", 1, 1, 1}, {"dangling", 0, 1, 1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FileExistsW(P(c.path).c_str()), c.exists) << c.path;
    EXPECT_EQ(FileIsFileW(P(c.path).c_str()), c.isFile) << c.path;
    EXPECT_EQ(FileIsDirectoryW(P(c.path).c_str()), c.isDir) << c.path;
  }
  EXPECT_EQ(FileExistsW(u""), ErrorInvalidArgument);
  EXPECT_EQ(FileIsDirectoryEmptyW(P("a/b/c").c_str()), 0);
  EXPECT_EQ(FileIsDirectoryEmptyW(P("a").c_str()), 1);
  EXPECT_EQ(FileIsDirectoryEmptyW(P("missing").c_str()), ErrorFileNotFound);
  // Starts at 9 so that a call which left it alone would be noticed. The root of "/x" is one
  // character long, and "x" has none.
  size_t pos = 9;
  EXPECT_EQ(FileSkipRootW(-1, u"/x", &pos), 0);
  EXPECT_EQ(pos, 1u);
  EXPECT_EQ(FileSkipRootW(-1, u"x", &pos), 0);
  EXPECT_EQ(pos, 0u);
}

TEST_F(Fs, Compare) {
  std::string big(20000, 'x');
  File("a", big);
  File("same", big);
  // Same size as "a" and different only in its last byte, so the comparison has to read to the
  // very end to notice.
  File("last", big.substr(0, big.size() - 1) + "y");
  File("short", big.substr(1));
  EXPECT_EQ(FileCompareW(P("a").c_str(), P("same").c_str()), 0);
  EXPECT_EQ(FileCompareW(P("a").c_str(), P("last").c_str()), 1);
  EXPECT_EQ(FileCompareW(P("a").c_str(), P("short").c_str()), 1);
  // A file that cannot be compared is an error, not a difference.
  EXPECT_EQ(FileCompareW(P("a").c_str(), P("missing").c_str()), ErrorFailure);
}

TEST_F(Fs, Listing) {
  Dir("d");
  Dir("d/sub");
  Dir("d/sub/deeper");
  File("d/.hidden", "");
  File("d/b.txt", "");
  File("d/a.txt", "");
  File("d/sub/c.txt", "");
  File("d/sub/deeper/e.txt", "");
  File("d/sub/skip.log", "");
  ASSERT_EQ(symlink((d_ / "d/sub").c_str(), (d_ / "d/linkdir").c_str()), 0);
  // Names come sorted, hidden ones included. A directory is marked by a trailing slash, but a link
  // to a directory is not.
  EXPECT_EQ(List("d/*", 0), (std::vector<std::string>{"d/.hidden", "d/a.txt", "d/b.txt", "d/linkdir", "d/sub/"}));
  EXPECT_EQ(List("d/.*", 0), (std::vector<std::string>{"d/.hidden"}));  // never "." or ".."
  EXPECT_EQ(List("d/?.txt", 0), (std::vector<std::string>{"d/a.txt", "d/b.txt"}));
  // A recursive listing gives the files below each directory in place of the directory itself. The
  // link is listed and not entered, or the files in sub would appear twice.
  EXPECT_EQ(List("d/*", FileListingRecursive),
            (std::vector<std::string>{"d/.hidden", "d/a.txt", "d/b.txt", "d/linkdir", "d/sub/c.txt",
                                      "d/sub/deeper/e.txt", "d/sub/skip.log"}));
  ResultCode r;
  EXPECT_TRUE(List("d/*.none", 0, &r).empty());
  EXPECT_EQ(r, 1);
  // A path without a wildcard is refused, even though the file exists.
  List("d/a.txt", 0, &r);
  EXPECT_EQ(r, ErrorInvalidArgument);
  List("missing/*", 0, &r);
  EXPECT_EQ(r, ErrorFileNotFound);
  // A name that is not UTF-8 cannot be handed to a script: it is left out,
  // and the rest of the listing is still given.
  File("d/sub/bad\xff.txt", "");
  EXPECT_EQ(List("d/sub/*.txt", 0, &r), (std::vector<std::string>{"d/sub/c.txt"}));
  EXPECT_EQ(r, 0);
}

// Deep trees are walked with a handful of descriptors: each directory is read
// and closed before the walk goes down into it.
TEST_F(Fs, DeepTreesNeedNoDescriptorPerLevel) {
  std::string path = "deep";
  // Creates 60 nested directories. The path ends one "/d" beyond the deepest of them, which is why
  // later lines cut two characters off.
  for (int i = 0; i < 60; ++i) {
    Dir(path);
    path += "/d";
  }
  File(path.substr(0, path.size() - 2) + "/leaf.txt", "leaf");
  // Runs in the child process that EXPECT_EXIT starts, so neither the lowered limit nor the _exit
  // touches the test program. Changes to the files do last and are checked afterwards.
  auto walkWithFewDescriptors = [this] {
    // With 24 descriptors, a walk that held one open for each of the 60 levels would fail.
    struct rlimit lim = {24, 24};
    setrlimit(RLIMIT_NOFILE, &lim);
    char16_t** block = nullptr;
    // Exactly one entry is expected, the leaf, since directories are not listed here.
    bool ok = FileListingW(ProcessHeap(), P("deep/*").c_str(), FileListingRecursive, &block) == 0 && block[0] &&
              !block[1];
    ok = ok && FileCopyW(P("deep").c_str(), -1, P("copy").c_str(), -1, FileCopyRecursive) == 0;
    ok = ok && FileDeleteW(P("deep").c_str(), -1, FileDeleteRecursive) == 0;
    _exit(ok ? 0 : 1);
  };
  EXPECT_EXIT(walkWithFewDescriptors(), ::testing::ExitedWithCode(0), "");
  EXPECT_FALSE(Has("deep"));
  // The path has 124 characters: "deep" and 60 times "/d". Starting at 4 and taking 118 leaves the
  // 59 levels below the top directory.
  EXPECT_EQ(Read("copy" + path.substr(4, path.size() - 6) + "/leaf.txt"), "leaf");
}

// ---------------------------------------------------------------------------
// Permission cases. Run as root (as in CI), the test re-executes itself as
// "nobody" through setpriv on a tree owned by root; run as an ordinary user
// the same checks run in place on a tree of the user's own.

void BuildPermissionTree(const std::string& d) {
  mkdir((d + "/ro").c_str(), 0755);
  WriteFile(d + "/ro/f", "f");
  // Modes are tightened only after the files are written, because an ordinary user could not
  // create a file in a directory that is already read-only.
  chmod((d + "/ro").c_str(), 0555);
  WriteFile(d + "/secret", "s");
  chmod((d + "/secret").c_str(), 0000);
  mkdir((d + "/closed").c_str(), 0755);
  WriteFile(d + "/closed/f", "f");
  chmod((d + "/closed").c_str(), 0000);
  // Another user must be able to enter the top directory to reach the entries under test.
  chmod(d.c_str(), 0755);
}

TEST(FsPermissions, AsAnUnprivilegedUser) {
  fstest::TempDir d;
  ASSERT_FALSE(d.path().empty());
  BuildPermissionTree(d.path());
  // Permission bits do not hold root back, so the refusals could not be seen from a root process.
  bool root = geteuid() == 0;
  if (root && access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "setpriv is missing";
  char self[4096];
  // readlink adds no terminating null, so one byte is kept free for it.
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  ASSERT_GT(n, 0);
  self[n] = 0;
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Set in the child only. It carries the tree's path across the exec and also tells the other
    // test that it should run.
    setenv("ZORVO_FS_PERMISSION_DIR", d.path().c_str(), 1);
    const char* filter = "--gtest_filter=FsPermissionsUnprivileged.*";
    if (root) {
      execl("/usr/bin/setpriv", "setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", self, filter,
            static_cast<char*>(nullptr));
    } else {
      execl(self, self, filter, static_cast<char*>(nullptr));
    }
    // Reached only if exec failed. _exit leaves without running the exit handlers and flushing the
    // buffers inherited from the parent.
    _exit(127);
  }
  int status = 0;
  // A signal can interrupt the wait before the child has ended, so it is repeated.
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A child killed by a signal has no exit status to read.
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the unprivileged checks failed (see their output above)";
}

TEST(FsPermissionsUnprivileged, Checks) {
  // In an ordinary run of the whole program the variable is not set and the checks are skipped.
  const char* dir = getenv("ZORVO_FS_PERMISSION_DIR");
  if (!dir) GTEST_SKIP() << "run by FsPermissions.AsAnUnprivilegedUser";
  std::string d = dir;
  auto P = [&](const std::string& rel) { return W(d + "/" + rel); };
  EXPECT_EQ(FileMakeDirectoryW(P("ro/new").c_str()), ErrorAccessDenied);
  EXPECT_EQ(FileMakeDirectoryW(P("newtop").c_str()), ErrorAccessDenied);
  // Removing or renaming an entry needs write permission on the directory holding it, here ro; the
  // mode of f does not matter.
  EXPECT_EQ(FileDeleteW(P("ro/f").c_str(), -1, 0), ErrorAccessDenied);
  EXPECT_EQ(FileRenameW(P("ro/f").c_str(), P("ro/g").c_str(), 0), ErrorAccessDenied);
  EXPECT_EQ(FileCopyW(P("ro/f").c_str(), -1, P("ro/g").c_str(), -1, 0), ErrorAccessDenied);
  EXPECT_EQ(FileCopyW(P("secret").c_str(), -1, P("ro/g").c_str(), -1, 0), ErrorAccessDenied);
  EXPECT_EQ(FileCompareW(P("secret").c_str(), P("ro/f").c_str()), ErrorFailure);
  // The directory cannot be searched, so the file in it cannot be seen and the answer is a plain
  // no. Opening the directory itself, as the next calls do, reports the denial.
  EXPECT_EQ(FileExistsW(P("closed/f").c_str()), 1);
  EXPECT_EQ(FileIsDirectoryEmptyW(P("closed").c_str()), ErrorAccessDenied);
  char16_t** block = nullptr;
  EXPECT_EQ(FileListingW(ProcessHeap(), P("closed/*").c_str(), 0, &block), ErrorAccessDenied);
  EXPECT_EQ(block, nullptr);
  // The refused delete and rename must have left the file in place.
  EXPECT_EQ(Exists(d + "/ro/f"), true);
}

}  // namespace
