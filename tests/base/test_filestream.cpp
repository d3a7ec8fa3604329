/*
 * Tests file-backed streams on real files in a temporary directory: which opens are allowed, how
 * reading, writing, seeking and resizing move the position, and how temporary files are named and
 * owned. Streams are made from a path, from a moniker or as temporary files, then driven through
 * the general Stream calls. StreamHolder owns each stream, and resetting it closes the file.
 * Yes-or-no queries and reads answer 0 for yes or data and 1 for no or end, while errors have
 * codes of their own.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "base/moniker.h"
#include "base/result.h"
#include "base/streams/filestream.h"
#include "base/streams/stream.h"
#include "fstestutil.h"

using fstest::ReadFile;
using fstest::W;
using fstest::WriteFile;

namespace {

// Each test gets its own fixture object and so its own directory. A fatal failure in SetUp keeps
// the test body from running without one.
class FileStreamTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(d_.path().empty()); }
  ResultCode Open(const std::string& rel, uint32_t access, uint32_t disposition, StreamHolder* s) {
    std::u16string p = W(d_ / rel);
    return FileStreamCreateFromPathW(ProcessHeap(), p.c_str(), access, disposition, s->out());
  }
  fstest::TempDir d_;
};

TEST_F(FileStreamTest, OpenAnswers) {
  WriteFile(d_ / "f", "content");
  ASSERT_EQ(mkdir((d_ / "dir").c_str(), 0755), 0);
  ASSERT_EQ(mkfifo((d_ / "fifo").c_str(), 0644), 0);
  // A missing last name and a missing parent give different errors, and FileOpenAlways creates the
  // file but not its parent. Access 3 and disposition 4 are refused even though "f" exists.
  struct Case {
    const char* path;
    uint32_t access, disposition;
    ResultCode expected;
  } cases[] = {
      {"missing", FileAccessRead, FileOpenExisting, ErrorFileNotFound},
      {"nodir/missing", FileAccessRead, FileOpenExisting, ErrorPathNotFound},
      {"nodir/new", FileAccessWrite, FileOpenAlways, ErrorPathNotFound},
      {"f", 3, FileOpenExisting, ErrorInvalidArgument},
      {"f", FileAccessRead, 4, ErrorInvalidArgument},
      // A create-new open never takes a name that exists.
      {"f", FileAccessWrite, FileCreateNew, ErrorFileExists},
      {"fresh", FileAccessWrite, FileCreateNew, 0},
      // Only regular files: a directory, or a FIFO (which must not block the open).
      {"dir", FileAccessRead, FileOpenExisting, ErrorAccessDenied},
      {"fifo", FileAccessRead, FileOpenExisting, ErrorAccessDenied},
      {"fifo", FileAccessWrite, FileOpenAlways, ErrorAccessDenied},
      {"f", FileAccessRead, FileOpenExisting, 0},
  };
  for (const Case& c : cases) {
    // A new holder for each row, so the check below shows that a stream is handed out exactly when
    // the open succeeds.
    StreamHolder s;
    EXPECT_EQ(Open(c.path, c.access, c.disposition, &s), c.expected) << c.path;
    EXPECT_EQ(bool(s), c.expected == 0) << c.path;
  }
}

TEST_F(FileStreamTest, ReadWriteSeekAndSize) {
  StreamHolder s;
  // Nothing has written "f" yet, so this open also creates it.
  ASSERT_EQ(Open("f", FileAccessReadWrite, FileOpenAlways, &s), 0);
  // Close-on-exec, so no child process inherits a script's file.
  EXPECT_TRUE(fcntl(static_cast<FileStream*>(s.get())->fd, F_GETFD) & FD_CLOEXEC);
  uint32_t n = 0;
  ASSERT_EQ(StreamWrite(s.get(), "hello world", 11, &n), 0);
  EXPECT_EQ(n, 11u);
  uint64_t size = 0, pos = 0;
  EXPECT_EQ(StreamGetSize(s.get(), &size), 0);
  EXPECT_EQ(size, 11u);
  EXPECT_EQ(StreamSeek(s.get(), -1, StreamSeekBegin), ErrorNegativeSeek);
  EXPECT_EQ(StreamSeek(s.get(), 0, 3), ErrorInvalidArgument);
  // Five back from the end of 11 bytes is offset 6, where "world" begins.
  ASSERT_EQ(StreamSeek(s.get(), -5, StreamSeekEnd), 0);
  char buf[16] = {};
  // The buffer holds 16 bytes but only 5 remain: a short read still answers 0, and only the next
  // one, with nothing left, answers 1.
  EXPECT_EQ(StreamRead(s.get(), buf, sizeof buf, &n), 0);
  EXPECT_EQ(std::string(buf, n), "world");
  EXPECT_EQ(StreamRead(s.get(), buf, sizeof buf, &n), 1);  // the end
  EXPECT_EQ(n, 0u);
  // SetSize below the position moves it to the new end; above it, leaves it.
  ASSERT_EQ(StreamSetSize(s.get(), 5), 0);
  // Reading to the end left the position at 11, beyond the new size of 5, so it must have been
  // pulled back.
  EXPECT_EQ(StreamGetPosition(s.get(), &pos), 0);
  EXPECT_EQ(pos, 5u);
  ASSERT_EQ(StreamSeek(s.get(), 2, StreamSeekBegin), 0);
  ASSERT_EQ(StreamSetSize(s.get(), 100), 0);
  EXPECT_EQ(StreamGetPosition(s.get(), &pos), 0);
  EXPECT_EQ(pos, 2u);
  EXPECT_EQ(StreamGetSize(s.get(), &size), 0);
  EXPECT_EQ(size, 100u);
  EXPECT_EQ(StreamFlush(s.get(), 0), 0);
  // Here 0 means yes; testing the result as a boolean would turn the meaning round.
  EXPECT_EQ(StreamCanSeek(s.get()), 0);
  s.reset();
  // The file is now 100 bytes long, so only the part that survived the cut to 5 is compared.
  EXPECT_EQ(ReadFile(d_ / "f").substr(0, 5), "hello");
}

TEST_F(FileStreamTest, AccessModes) {
  WriteFile(d_ / "f", "old content");
  {
    StreamHolder s;
    ASSERT_EQ(Open("f", FileAccessRead, FileOpenExisting, &s), 0);
    EXPECT_EQ(StreamCanRead(s.get()), 0);
    EXPECT_EQ(StreamCanWrite(s.get()), 1);
    uint32_t n = 0;
    EXPECT_EQ(StreamWrite(s.get(), "x", 1, &n), ErrorAccessDenied);
  }
  {
    StreamHolder s;
    ASSERT_EQ(Open("f", FileAccessWrite, FileOpenExisting, &s), 0);
    EXPECT_EQ(StreamCanRead(s.get()), 1);
    EXPECT_EQ(StreamCanWrite(s.get()), 0);
    char c;
    uint32_t n = 0;
    EXPECT_EQ(StreamRead(s.get(), &c, 1, &n), ErrorAccessDenied);
  }
  {
    StreamHolder s;  // create-always empties an existing file
    ASSERT_EQ(Open("f", FileAccessWrite, FileCreateAlways, &s), 0);
  }
  EXPECT_EQ(ReadFile(d_ / "f"), "");
}

TEST_F(FileStreamTest, FromMoniker) {
  WriteFile(d_ / "m.txt", "moniker");
  Moniker* m = nullptr;
  std::u16string p = W(d_ / "m.txt");
  // The length -1 stands for text that ends at its null character.
  ASSERT_EQ(MonikerFileCreateW(ProcessHeap(), p.c_str(), -1, &m), 0);
  StreamHolder s;
  ASSERT_EQ(FileStreamCreate(m, s.out()), 0);
  char buf[16];
  uint32_t n = 0;
  EXPECT_EQ(StreamRead(s.get(), buf, sizeof buf, &n), 0);
  EXPECT_EQ(std::string(buf, n), "moniker");
  // A stream made from a moniker is open for reading only.
  EXPECT_EQ(StreamCanWrite(s.get()), 1);
  MonikerDestroy(m);
  // Built by hand over a string literal, so it must not go to MonikerDestroy like the one above.
  // The cast only fits the field's type; the text must never be written to.
  Moniker url = {ProcessHeap(), const_cast<char16_t*>(u"http://h/x"), MonikerFlagUrl | MonikerFlagWide};
  StreamHolder u, none;
  EXPECT_EQ(FileStreamCreate(&url, u.out()), ErrorNotImplemented);
  EXPECT_EQ(FileStreamCreate(nullptr, none.out()), ErrorUnexpected);
}

TEST_F(FileStreamTest, TemporaryFiles) {
  char16_t* name = nullptr;
  StreamHolder s;
  std::u16string prefix = W(d_ / "up");
  ASSERT_EQ(TempFileStreamCreate(&name, prefix.c_str(), ProcessHeap(), s.out()), 0);
  ASSERT_NE(name, nullptr);
  std::string path = fstest::N(name);
  // Searching backwards from position 0 can match only at the start, which makes this a prefix
  // test.
  EXPECT_EQ(path.rfind(d_ / "up", 0), 0u) << path;
  // A longer path than the prefix shows that something was appended to it.
  EXPECT_GT(path.size(), (d_ / "up").size());
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  // Only the owner may read or write the file, whatever the directory allows.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 0);
  uint32_t n;
  EXPECT_EQ(StreamWrite(s.get(), "tmp", 3, &n), 0);
  EXPECT_EQ(StreamSeek(s.get(), 0, StreamSeekBegin), 0);
  char buf[4];
  EXPECT_EQ(StreamRead(s.get(), buf, sizeof buf, &n), 0);
  EXPECT_EQ(std::string(buf, n), "tmp");
  s.reset();
  EXPECT_EQ(ReadFile(path), "tmp");  // the caller owns the file: closing keeps it
  MemoryFree(ProcessHeap(), 0, name);

  // Two files from one prefix never share a name.
  char16_t *a = nullptr, *b = nullptr;
  StreamHolder sa, sb;
  ASSERT_EQ(TempFileStreamCreate(&a, prefix.c_str(), ProcessHeap(), sa.out()), 0);
  ASSERT_EQ(TempFileStreamCreate(&b, prefix.c_str(), ProcessHeap(), sb.out()), 0);
  EXPECT_NE(std::u16string(a), std::u16string(b));
  MemoryFree(ProcessHeap(), 0, a);
  MemoryFree(ProcessHeap(), 0, b);

  // Without a path the file goes to $TMPDIR.
  const char* old = getenv("TMPDIR");
  // Copied because setenv may invalidate the text that getenv returned; old is used afterwards
  // only to tell set from unset.
  std::string saved = old ? old : "";
  setenv("TMPDIR", d_.path().c_str(), 1);
  StreamHolder t;
  char16_t* tname = nullptr;
  EXPECT_EQ(TempFileStreamCreate(&tname, nullptr, ProcessHeap(), t.out()), 0);
  // Put back before the next assertion, which could leave the test early with TMPDIR still
  // pointing into a directory about to vanish.
  if (old) setenv("TMPDIR", saved.c_str(), 1); else unsetenv("TMPDIR");
  ASSERT_NE(tname, nullptr);
  EXPECT_EQ(fstest::N(tname).rfind(d_.path() + "/", 0), 0u);
  MemoryFree(ProcessHeap(), 0, tname);
  StreamHolder unnamed;
  // The name is optional; the stream must be given without it.
  EXPECT_EQ(TempFileStreamCreate(nullptr, prefix.c_str(), ProcessHeap(), unnamed.out()), 0);
}

// Long names are used whole or refused; never cut to fit a buffer.
TEST_F(FileStreamTest, TemporaryFileNamesAreNeverCut) {
  // Linux file systems commonly limit one name to 255 bytes, so 240 leaves room for a short
  // suffix, while the 300 used below cannot fit.
  std::string longPrefix(240, 'p');
  std::u16string prefix = W(d_ / longPrefix);
  char16_t* name = nullptr;
  StreamHolder s;
  ASSERT_EQ(TempFileStreamCreate(&name, prefix.c_str(), ProcessHeap(), s.out()), 0);
  EXPECT_EQ(fstest::N(name).rfind(d_ / longPrefix, 0), 0u);
  MemoryFree(ProcessHeap(), 0, name);
  std::u16string tooLong = W(d_ / std::string(300, 'q'));
  StreamHolder t;
  name = reinterpret_cast<char16_t*>(1);
  // Any error will do, but it must leave neither a name nor a stream behind.
  EXPECT_LT(TempFileStreamCreate(&name, tooLong.c_str(), ProcessHeap(), t.out()), 0);
  EXPECT_EQ(name, nullptr);
  EXPECT_FALSE(t);
}

}  // namespace
