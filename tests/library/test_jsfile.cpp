// File and Dir over a scratch application root, the script running in its
// "sub" directory: open modes, the jail of every path member, links that
// lead out, delete flags, copy patterns, rename, listing and Stat.
#include <js/CompilationAndEvaluation.h>
#include <js/SourceText.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>

#include "host/enginefixture.h"
#include "library/jsfile.h"

using namespace enginetest;

namespace {

::testing::Environment* const engineEnvironment = ::testing::AddGlobalTestEnvironment(new EngineEnvironment(64));

// The script's catch swallows the exception, so the message comes back as the script's value,
// while the code is read separately from the host's block after the run.
struct Outcome {
  std::string text;  // the value as text, or "!" and the error's message
  ResultCode code;   // the last error's result code (0 when none was raised)
};

// Each test gets its own scratch tree, with "outside" as a sibling of the root, so that ".." paths
// and links have a real place to escape to.
class FileTest : public ScriptGlobalTest {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the X's in place, so this has to be a writable array and not a pointer to
    // a literal.
    char pattern[] = "/tmp/zorvo-file-XXXXXX";
    ASSERT_TRUE(mkdtemp(pattern));
    // Resolves links in the temporary path itself, since the tests compare whole paths in error
    // messages as text. With a null buffer realpath allocates the result, which is freed once top
    // holds a copy.
    char* real = realpath(pattern, nullptr);
    top = real;
    free(real);
    rootPath = top + "/root/";
    Shell("mkdir -p '" + rootPath + "sub' '" + top + "/outside' && echo secret > '" + top + "/outside/s.txt'");
    std::u16string rootText = Wide(rootPath), subText = Wide(rootPath + "sub/");
    ASSERT_EQ(MonikerCanonicalCreateW(ProcessHeap(), rootText.c_str(), -1, &root), ResultOk);
    ASSERT_EQ(MonikerCanonicalCreateW(ProcessHeap(), subText.c_str(), -1, &sub), ResultOk);

    // A fatal assertion returns just from the function it is in, so a failed base set-up comes
    // back here normally and has to be asked about before block is used.
    ScriptGlobalTest::SetUp();
    if (HasFatalFailure()) return;
    // block gets plain pointers; the fixture still owns both monikers and destroys them in
    // TearDown.
    block.applicationRoot = root;
    block.scriptDirectory = sub;
  }
  void TearDown() override {
    // Run catches what a script throws, but an evaluation that itself fails can leave an exception
    // pending on the context.
    JS_ClearPendingException(cx);
    // The base goes first because block still points at the monikers destroyed below.
    ScriptGlobalTest::TearDown();
    MonikerDestroy(root);
    MonikerDestroy(sub);
    // Removing an entry needs write permission on its directory, so that is restored over the
    // whole tree first. The semicolon lets rm run even if chmod fails, and the status checked is
    // rm's.
    Shell("chmod -R u+w '" + top + "'; rm -rf '" + top + "'");
  }
  // A failed command ends this helper and marks the test as failed, but the calling test goes on.
  static void Shell(const std::string& command) { ASSERT_EQ(std::system(command.c_str()), 0) << command; }
  // Runs the body of a function; its value as text, or "!" + the message.
  Outcome Run(const std::string& body) {
    // The code would otherwise survive from an earlier Run in the same test, and a success would
    // seem to have failed.
    block.lastErrorCode = 0;
    // The inner function lets a body use return; the outer one makes the value text and catches
    // errors. "return [true, false];" gives "true,false", and a body without a return gives
    // "undefined".
    std::string source = "(function () { try { return String((function () { " + body +
                         " })()); } catch (e) { return '!' + e.message; } })()";
    // The source is borrowed, not copied, so the string must stay alive and unchanged until
    // evaluation is over.
    JS::SourceText<mozilla::Utf8Unit> text;
    JS::CompileOptions options(cx);
    JS::RootedValue v(cx);
    EXPECT_TRUE(text.init(cx, source.c_str(), source.size(), JS::SourceOwnership::Borrowed) &&
                JS::Evaluate(cx, options, text, &v))
        << body;
    std::u16string result;
    EXPECT_TRUE(JsValueToU16(cx, v, &result));
    return {JsUtf16ToUtf8(result.data(), result.size()), block.lastErrorCode};
  }
  // Takes a name relative to the root. A file that can't be opened gives "<missing>", which keeps
  // it apart from an empty file, whose result is "".
  std::string Read(const std::string& name) {
    std::ifstream in(rootPath + name, std::ios::binary);
    if (!in) return "<missing>";
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // Takes a full path, unlike Read. lstat looks at the entry itself, so a link counts as existing
  // whatever it points to, even nothing.
  bool Exists(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
  }

  // top has no trailing slash and holds everything the fixture creates; rootPath ends in one, so
  // names are appended directly.
  std::string top, rootPath;
  Moniker* root = nullptr;
  Moniker* sub = nullptr;
};

// Each mode on an existing file holding "abc" and on a missing one: what a
// read at the start gives, whether a write works, what the file holds after.
TEST_F(FileTest, OpenModes) {
  // The script reads before it writes. With "r+" the read takes "abc" and leaves the position at
  // the end, so the write gives "abcXY"; "w+" has emptied the file and "a+" starts at its end, so
  // both read "".
  struct Case {
    const char* mode;
    bool text;
    const char* readExisting;   // null: a read does not give the content
    const char* afterExisting;  // file after writing "XY"
    const char* afterMissing;   // null: opening a missing file fails
  } cases[] = {
      {"r", true, "abc", "abc", nullptr},          {"rt", true, "abc", "abc", nullptr},
      {"rb", false, "abc", "abc", nullptr},        {"r+", true, "abc", "abcXY", nullptr},
      {"rt+", true, "abc", "abcXY", nullptr},      {"r+t", true, "abc", "abcXY", nullptr},
      {"r+b", false, "abc", "abcXY", nullptr},     {"rb+", false, "abc", "abcXY", nullptr},
      {"w", true, nullptr, "XY", "XY"},            {"wt", true, nullptr, "XY", "XY"},
      {"wb", false, nullptr, "XY", "XY"},          {"WB", false, nullptr, "XY", "XY"},
      {"w+", true, "", "XY", "XY"},                {"wt+", true, "", "XY", "XY"},
      {"w+t", true, "", "XY", "XY"},               {"w+b", false, "", "XY", "XY"},
      {"wb+", false, "", "XY", "XY"},              {"a", true, nullptr, "abcXY", "XY"},
      {"at", true, nullptr, "abcXY", "XY"},        {"ab", false, nullptr, "abcXY", "XY"},
      {"a+", true, "", "abcXY", "XY"},             {"a+t", true, "", "abcXY", "XY"},
      {"at+", true, "", "abcXY", "XY"},            {"a+b", false, "", "abcXY", "XY"},
      {"ab+", false, "", "abcXY", "XY"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    // Read and Write have separate try blocks, so a refused read doesn't hide what the write does.
    // Close comes before the return so that the data is in the file when the test reads it. A
    // typical result is "text|abc|wrote".
    std::string body = std::string("var s = File.Open('f.txt', '") + c.mode +
                       "'); var kind = typeof s.ReadLine == 'function' ? 'text' : 'bytes';"
                       " var r; try { r = s.Read(10); } catch (e) { r = '<refused>'; }"
                       " var w = 'wrote'; try { s.Write('XY'); } catch (e) { w = 'refused'; }"
                       " s.Close(); return kind + '|' + r + '|' + w;";
    // Written anew for each mode, because the round before ends with the file removed or holding
    // just "XY".
    Shell("printf abc > '" + rootPath + "sub/f.txt'");
    Outcome o = Run(body);
    std::string kind = c.text ? "text|" : "bytes|";
    // Fatal, because the substr below relies on this prefix being there.
    ASSERT_EQ(o.text.compare(0, kind.size(), kind), 0) << o.text;
    // Cuts out the middle field: in "text|abc|wrote" the prefix is 5 long and the last bar is at
    // 8, which leaves 3 characters, "abc". For write-only modes it is enough that the content does
    // not appear, whether the read was refused or came back empty.
    if (c.readExisting) EXPECT_EQ(o.text.substr(kind.size(), o.text.rfind('|') - kind.size()), c.readExisting);
    else EXPECT_EQ(o.text.find("|abc|"), std::string::npos) << o.text;
    // The script's own "wrote" or "refused" is not compared; the content on disk decides whether
    // the write took effect.
    EXPECT_EQ(Read("sub/f.txt"), c.afterExisting);

    Shell("rm -f '" + rootPath + "sub/f.txt'");
    o = Run(body);
    if (c.afterMissing) {
      EXPECT_EQ(Read("sub/f.txt"), c.afterMissing) << o.text;
    } else {
      // Open stands outside the script's inner try blocks, so its error reaches the catch in Run.
      // The message carries the full path on disk, and the failed open must not leave a new file
      // behind.
      EXPECT_EQ(o.text, "!Error opening file " + rootPath + "sub/f.txt");
      EXPECT_EQ(o.code, ErrorFileNotFound);
      EXPECT_EQ(Read("sub/f.txt"), "<missing>");
    }
  }
  // An append that reads and writes starts at the end, also in a text mode
  // (whose encoding is looked for from the start).
  for (const char* mode : {"a+", "a+b"}) {
    SCOPED_TRACE(mode);
    Shell("printf abc > '" + rootPath + "sub/f.txt'");
    // No read comes first here, so the position is the one Open left. Starting at 0 would turn
    // "abc" into "XYc".
    Run(std::string("var s = File.Open('f.txt', '") + mode + "'); s.Write('XY'); s.Close();");
    EXPECT_EQ(Read("sub/f.txt"), "abcXY");
  }
  // f.txt still exists from the loop above, so the error can't be due to a missing file.
  Outcome o = Run("File.Open('f.txt', 'rw');");
  EXPECT_EQ(o.text, "!Error invalid mode argument");
  EXPECT_EQ(o.code, ErrorInvalidArgument);
  // A text mode reads in the encoding it is given.
  Shell("printf '\\351t\\351' > '" + rootPath + "sub/l.txt'");
  // Octal 351 is the byte E9, which ISO-8859-1 maps to U+00E9. Followed by "t" it would not be
  // valid UTF-8, so the result shows that the third argument was used.
  EXPECT_EQ(Run("return escape(File.Open('l.txt', 'r', 'ISO-8859-1').Read(10));").text, "%E9t%E9");
}

TEST_F(FileTest, EveryPathMemberKeepsToTheRoot) {
  // From "sub", P climbs to the directory just above the root, where no "etc" exists, so a refusal
  // can't come from the permissions of a real file. The 'x' arguments don't exist either, so the
  // jail error has to win over a not-found error.
  struct Case {
    const char* call;
    const char* message;
  } cases[] = {
      {"File.Open(P)", "Error accessing file outside application root"},
      {"File.OpenTemporaryFile(P)", "Error accessing file outside application root"},
      {"File.MakeDirectory(P)", "Error creating jail moniker from given file name and app root"},
      {"File.Copy(P, 'x')", "Error creating jail src moniker from given file name and app root"},
      {"File.Copy('x', P)", "Error creating jail dest moniker from given file name and app root"},
      {"File.Copy('../../etc/*', 'x')", "Error creating jail src moniker from given file name and app root"},
      {"File.Compare(P, 'x')", "Error creating jail src moniker from given file name and app root"},
      {"File.Compare('x', P)", "Error creating jail dest moniker from given file name and app root"},
      {"File.Rename(P, 'x')", "Error creating jail src moniker from given file name and app root"},
      {"File.Rename('x', P)", "Error creating jail dest moniker from given file name and app root"},
      {"File.Delete(P)", "Error calculating file to delete"},
      {"File.Delete('../../etc/pass*')", "Error calculating file to delete"},
      {"File.Exists(P)", "Error creating jail moniker from given file name and app root"},
      {"File.IsFile(P)", "Error creating jail moniker from given file name and app root"},
      {"File.IsDirectory(P)", "Error creating jail moniker from given file name and app root"},
      {"File.Stat(P)", "Error creating jail moniker from given file name and app root"},
      {"Dir.Listing('../../etc')", "Error Dir.Listing Glob Failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.call);
    Outcome o = Run(std::string("var P = '../../etc/passwd'; return ") + c.call + ";");
    EXPECT_EQ(o.text, std::string("!") + c.message);
    // Dir.Listing gives the same message for a directory that doesn't exist, so there the code is
    // what shows a refusal by the jail.
    EXPECT_EQ(o.code, ErrorAccessDenied);
  }
}

// Links that lead out of the root: trees are deleted and listed without
// following them, and a link named like a pattern is jailed as the entry
// it is.
TEST_F(FileTest, LinksLeadingOut) {
  Shell("mkdir -p '" + rootPath + "d/in' '" + rootPath + "e' && touch '" + rootPath + "d/in/a.txt' && ln -s '" + top +
        "/outside' '" + rootPath + "d/link'");
  // The 1 makes the listing descend: a.txt is found inside "in", while the link appears as a plain
  // entry and s.txt behind it does not.
  Outcome o = Run("return JSON.stringify(Dir.Listing('/d', 1).map(function (e) { return e.Path; }));");
  EXPECT_EQ(o.text, "[\"/d/in/a.txt\",\"/d/link\"]");
  o = Run("return File.Delete('/d');");
  EXPECT_EQ(o.text, "true");
  EXPECT_FALSE(Exists(rootPath + "d"));
  // The link went with the tree, but the directory it pointed to kept its content.
  EXPECT_TRUE(Exists(top + "/outside/s.txt"));

  // The link's name is literally "*.txt"; the quotes keep the shell from expanding it. "same" has
  // the content of the link's target, so a Compare that followed the link would find equal files
  // instead of raising an error.
  Shell("ln -s '" + top + "/outside/s.txt' '" + rootPath + "e/*.txt' && echo secret > '" + rootPath + "e/same'");
  for (const char* call : {"File.Copy('/e/*.txt', '/copy.txt')", "File.Compare('/e/*.txt', '/e/same')"}) {
    SCOPED_TRACE(call);
    o = Run(std::string("return ") + call + ";");
    EXPECT_EQ(o.code, ErrorAccessDenied) << o.text;
  }
  EXPECT_FALSE(Exists(rootPath + "copy.txt"));
  // A pattern that names nothing still matches as a pattern.
  Shell("rm '" + rootPath + "e/*.txt' && echo one > '" + rootPath + "e/1.txt' && echo two > '" + rootPath +
        "e/2.dat'");
  // With the odd link gone, the same argument is expanded as a pattern: it takes 1.txt and leaves
  // 2.dat.
  EXPECT_EQ(Run("return File.Delete('/e/*.txt');").text, "true");
  EXPECT_FALSE(Exists(rootPath + "e/1.txt"));
  EXPECT_TRUE(Exists(rootPath + "e/2.dat"));
}

TEST_F(FileTest, DeleteFlags) {
  Shell("mkdir -p '" + rootPath + "sub/full/deeper' && touch '" + rootPath + "sub/full/deeper/x' '" + rootPath +
        "sub/ro' && chmod 0444 '" + rootPath + "sub/ro'");
  // Without the recursive bit a directory that has entries is refused and its tree stays whole.
  // The message shows the directory's path with a closing slash.
  Outcome o = Run("return File.Delete('full', 0);");
  EXPECT_EQ(o.text, "!Directory not empty deleting file \"" + rootPath + "sub/full/\"");
  EXPECT_EQ(o.code, ErrorDirectoryNotEmpty);
  EXPECT_TRUE(Exists(rootPath + "sub/full/deeper/x"));
  // With the flags left out a full tree is deleted, so the default includes recursive. Deleting it
  // again returns false rather than throwing.
  EXPECT_EQ(Run("return File.Delete('full');").text, "true");
  EXPECT_FALSE(Exists(rootPath + "sub/full"));
  EXPECT_EQ(Run("return File.Delete('full');").text, "false");

  // On a POSIX system the directory's permissions decide whether a file can be unlinked, not the
  // file's own mode, so this refusal is a rule of File.Delete itself. The empty case shows that
  // the default lacks the overwrite bit.
  for (const char* flags : {"", ", 1", ", 0"}) {
    SCOPED_TRACE(flags);
    o = Run(std::string("return File.Delete('ro'") + flags + ");");
    EXPECT_EQ(o.code, ErrorAccessDenied) << o.text;
    EXPECT_TRUE(Exists(rootPath + "sub/ro"));
  }
  // 3 is recursive and overwrite together (1 | 2); the overwrite bit is what lets a read-only file
  // go.
  EXPECT_EQ(Run("return File.Delete('ro', 3);").text, "true");
  EXPECT_FALSE(Exists(rootPath + "sub/ro"));
  // Just outside the accepted values: a bit beyond the two flags, a negative, a fraction, and a
  // numeric string, which is not converted.
  for (const char* flags : {"4", "-1", "1.5", "'1'"}) {
    SCOPED_TRACE(flags);
    o = Run(std::string("return File.Delete('x', ") + flags + ");");
    EXPECT_EQ(o.text, "!Error argument 3 must be an integer (recursive = 1 | overwrite = 2)");
    EXPECT_EQ(o.code, ErrorInvalidArgument);
  }
}

TEST_F(FileTest, CopyCompareRename) {
  Shell("mkdir -p '" + rootPath + "d' && echo 1 > '" + rootPath + "d/a.txt' && echo 2 > '" + rootPath +
        "d/b.txt' && echo 3 > '" + rootPath + "d/c.dat'");
  // Neither /e nor /e/f exists yet, so MakeDirectory has to create the parent as well.
  EXPECT_EQ(Run("File.MakeDirectory('/e/f'); return File.Copy('/d/*.txt', '/e/');").text, "true");
  // A destination that ends in a separator receives the pattern's directory.
  EXPECT_EQ(Read("e/d/a.txt"), "1\n");
  EXPECT_EQ(Read("e/d/b.txt"), "2\n");
  EXPECT_EQ(Read("e/d/c.dat"), "<missing>");
  EXPECT_EQ(Read("e/c.dat"), "<missing>");
  EXPECT_EQ(Run("return File.Copy('/d/*.txt', '/e');").text, "true");
  EXPECT_EQ(Read("e/a.txt"), "1\n");
  EXPECT_EQ(Read("e/c.dat"), "<missing>");
  Outcome o = Run("return File.Copy('/d/*.txt', '/e/', 4);");
  EXPECT_EQ(o.text, "!Error argument 3 must be an integer (recursive = 1 | overwrite = 2)");
  // /e/b.txt holds "2" from the copy above, and the default flags don't allow replacing it.
  o = Run("return File.Copy('/d/a.txt', '/e/b.txt');");
  EXPECT_EQ(o.code, ErrorFileExists) << o.text;
  EXPECT_EQ(o.text, "!Destination file(s) exist copying \"" + rootPath + "d/a.txt\" to \"" + rootPath + "e/b.txt\"");
  EXPECT_EQ(Run("return File.Copy('/d/a.txt', '/e/b.txt', File.Overwrite);").text, "true");
  EXPECT_EQ(Read("e/b.txt"), "1\n");
  o = Run("return File.Copy('/d/none', '/e/x');");
  EXPECT_EQ(o.code, ErrorFileNotFound) << o.text;
  // A directory copied to a name without a separator becomes that name.
  EXPECT_EQ(Run("return File.Copy('/d', '/g');").text, "true");
  EXPECT_EQ(Read("g/c.dat"), "3\n");

  EXPECT_EQ(Run("return [File.Compare('/d/a.txt', '/e/a.txt'), File.Compare('/d/a.txt', '/d/b.txt')];").text,
            "true,false");
  o = Run("return File.Compare('/d/none', '/d/a.txt');");
  EXPECT_EQ(o.code, ErrorFileNotFound) << o.text;
  // Compares just the first 21 characters, the length of the literal; the rest of the message is
  // left open.
  EXPECT_EQ(o.text.compare(0, 21, "!File not found compa"), 0) << o.text;

  o = Run("return File.Rename('/d/a.txt', '/d/b.txt');");
  // Any negative code will do here; what matters is that a refused rename leaves both files as
  // they were.
  EXPECT_LT(o.code, 0) << o.text;
  EXPECT_EQ(Read("d/a.txt"), "1\n");
  EXPECT_EQ(Read("d/b.txt"), "2\n");
  // 2 is the overwrite bit: b.txt takes the content of a.txt, and the old name disappears.
  EXPECT_EQ(Run("return File.Rename('/d/a.txt', '/d/b.txt', 2);").text, "true");
  EXPECT_EQ(Read("d/a.txt"), "<missing>");
  EXPECT_EQ(Read("d/b.txt"), "1\n");
  o = Run("return File.Rename('/d/none', '/d/x');");
  EXPECT_EQ(o.code, ErrorFileNotFound) << o.text;
}

TEST_F(FileTest, ListingExistsAndStat) {
  // "hard" and "dir/file" are two names for one inode, and "big" is a sparse file whose size needs
  // more than 32 bits.
  Shell("mkdir -p '" + rootPath + "sub/dir/inner' && echo x > '" + rootPath + "sub/dir/file' && ln '" + rootPath +
        "sub/dir/file' '" + rootPath + "sub/hard' && truncate -s 5G '" + rootPath + "sub/big'");
  // Path starts at the application root, not at the script's directory or the disk's root, and
  // ends in a slash for a directory; Name has no slash.
  EXPECT_EQ(Run("return JSON.stringify(Dir.Listing('dir'));").text,
            "[{\"Path\":\"/sub/dir/file\",\"Name\":\"file\",\"Directory\":false},"
            "{\"Path\":\"/sub/dir/inner/\",\"Name\":\"inner\",\"Directory\":true}]");
  // An empty directory gives an empty array, while one that doesn't exist is an error. With no
  // argument the script's own directory is listed.
  EXPECT_EQ(Run("return Dir.Listing('dir/inner').length;").text, "0");
  EXPECT_EQ(Run("return Dir.Listing('none');").text, "!Error Dir.Listing Glob Failed");
  EXPECT_EQ(Run("return Dir.Listing().map(function (e) { return e.Name; }).join();").text, "big,dir,hard");
  // A missing name makes these members return false; File.Stat, tested at the end, throws for it.
  EXPECT_EQ(Run("return [File.Exists('dir'), File.IsFile('dir'), File.IsDirectory('dir'), File.IsFile('hard'),"
                " File.Exists('nothing'), File.IsDirectory('nothing')];")
                .text,
            "true,false,true,true,false,false");

  // 5 * 1024^3 bytes. Keeping just the low 32 bits would give 1073741824.
  EXPECT_EQ(Run("return File.Stat('big').Size;").text, "5368709120");
  // Id identifies the file and not its name, so both hard links share it. Size 2 is the "x" and
  // the newline from echo.
  EXPECT_EQ(Run("var a = File.Stat('hard'), b = File.Stat('dir/file'), c = File.Stat('big');"
                " return [a.Id.length, a.Id == b.Id, a.Id == c.Id, a.Size, a.ModifiedTime instanceof Date];")
                .text,
            "12,true,false,2,true");
  struct stat st;
  ASSERT_EQ(stat((rootPath + "sub/hard").c_str(), &st), 0);
  // Low word of the device, then the inode's high and low words, each
  // little-endian.
  std::string expected;
  // Writes the lowest byte first, in decimal with a comma after each, as the script below prints
  // them: 0x0102 becomes "2,1,0,0,". Three calls give the 12 characters of an Id.
  auto put = [&expected](uint32_t v) {
    for (int i = 0; i < 4; i++) expected += std::to_string((v >> (8 * i)) & 0xff) + ",";
  };
  put(static_cast<uint32_t>(st.st_dev));
  put(static_cast<uint32_t>(static_cast<uint64_t>(st.st_ino) >> 32));
  put(static_cast<uint32_t>(st.st_ino));
  EXPECT_EQ(Run("var id = File.Stat('hard').Id, out = '';"
                " for (var i = 0; i < id.length; i++) out += id.charCodeAt(i) + ','; return out;")
                .text,
            expected);
  // getTime is in milliseconds. The match with st_mtime holds because ModifiedTime carries whole
  // seconds; a fraction would show in the quotient.
  EXPECT_EQ(Run("return File.Stat('hard').ModifiedTime.getTime() / 1000;").text, std::to_string(st.st_mtime));
  Outcome o = Run("return File.Stat('nothing');");
  EXPECT_EQ(o.text, "!Error retrieving file unique identifier");
}

TEST_F(FileTest, TemporaryFilesAndUnbuiltMembers) {
  Outcome o = Run("var s = File.OpenTemporaryFile('tmpx'); s.Write('abc'); s.Close(); return s.FileName;");
  // The argument is the start of the file's name, in the script's directory; "sub/tmpx" is the 8
  // characters added to the root's length. What follows it is not fixed.
  ASSERT_EQ(o.text.compare(0, rootPath.size() + 8, rootPath + "sub/tmpx"), 0) << o.text;
  // Read puts the root in front again, so it is cut off here. The file is still there after Close.
  EXPECT_EQ(Read(o.text.substr(rootPath.size())), "abc");
  const char* tmp = getenv("TMPDIR");
  // Expects TMPDIR to be used when it is an absolute path, and /tmp otherwise. Without an argument
  // the file is therefore not tied to the application root.
  std::string dir = tmp && tmp[0] == '/' ? tmp : "/tmp";
  if (dir.back() != '/') dir += '/';
  o = Run("var s = File.OpenTemporaryFile(); s.Close(); return s.FileName;");
  ASSERT_EQ(o.text.compare(0, dir.size(), dir), 0) << o.text;
  EXPECT_EQ(o.text.find('/', dir.size()), std::string::npos);
  // This file lies outside the scratch tree, so TearDown would not remove it.
  unlink(o.text.c_str());
  // One number checks both constants: Recursive 1 plus Overwrite 2 times 10 is 21.
  EXPECT_EQ(Run("return File.Recursive + File.Overwrite * 10;").text, "21");

  for (const char* name : {"IsReadable", "IsWritable", "IsExecutable", "FileType", "MimeType"}) {
    o = Run(std::string("return File.") + name + "('x');");
    EXPECT_EQ(o.text, std::string("!Error File.") + name + " has not been implemented");
    EXPECT_EQ(o.code, ErrorNotImplemented);
  }
}

}  // namespace
