/*
 * Checks the exact bytes LogWrite sends to stderr. Most tests point fd 2 at a temporary file, make
 * one call and compare the whole line: message, priority, result, file, line and function. When
 * the message or the line is too long, the expected output is "Log Failed" and the unformatted
 * message. One test uses a socket instead, to count the writes.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "base/log.h"

namespace {

// Sends fd 2 to a temporary file for the lifetime of the object.
class CaptureStderr {
 public:
  CaptureStderr() {
    char path[] = "/tmp/zorvo-log-XXXXXX";
    fd_ = mkstemp(path);
    // The file loses its name at once but lives on until fd_ is closed, so nothing is left in
    // /tmp.
    unlink(path);
    saved_ = dup(2);
    dup2(fd_, 2);
  }
  ~CaptureStderr() { Restore(); close(fd_); }
  std::string Text() {
    // Put the real stderr back first, so that later test output does not land in the capture.
    Restore();
    std::string out;
    char buf[4096];
    ssize_t n;
    off_t off = 0;
    // pread takes its own offset, because the writes have already moved the file's shared one to
    // the end.
    while ((n = pread(fd_, buf, sizeof buf, off)) > 0) {
      out.append(buf, static_cast<size_t>(n));
      off += n;
    }
    return out;
  }

 private:
  void Restore() {
    if (saved_ >= 0) {
      dup2(saved_, 2);
      close(saved_);
      // The -1 makes a second Restore do nothing; both Text and the destructor call it.
      saved_ = -1;
    }
  }
  int fd_ = -1;
  int saved_ = -1;
};

}  // namespace

TEST(LogWrite, LineFormat) {
  struct Case {
    int priority;
    ResultCode result;
    const char* file;
    int line;
    const char* function;
    std::string expected;
  } cases[] = {
      {0, ErrorFileNotFound, "f.c", 310, "fn", "m Prio(0) Result(0x80010008) File(f.c) Line(310) Function(fn)\n"},
      {2, 0, "a.cpp", 1, "g", "m Prio(2) Result(0x00000000) File(a.cpp) Line(1) Function(g)\n"},
      {1, ErrorUnexpected, nullptr, -4, nullptr, "m Prio(1) Result(0x8001ffff) File((null)) Line(-4) Function((null))\n"},
  };
  for (const Case& c : cases) {
    CaptureStderr cap;
    LogWrite(c.priority, c.result, c.file, c.line, c.function, u"m", nullptr);
    EXPECT_EQ(cap.Text(), c.expected);
  }
}

TEST(LogWrite, MessageIsFormattedWithItsArguments) {
  CaptureStderr cap;
  LogWrite(0, 0, "f.c", 1, "fn", u"open {0} failed ({1})", "s;d", "x.js", 13);
  EXPECT_EQ(cap.Text(), "open x.js failed (13) Prio(0) Result(0x00000000) File(f.c) Line(1) Function(fn)\n");
}

TEST(LogWrite, MessageLimitIs1023Characters) {
  std::u16string fits(1023, u'a');
  {
    CaptureStderr cap;
    LogWrite(0, 0, "f.c", 1, "fn", fits.c_str(), nullptr);
    EXPECT_EQ(cap.Text(), std::string(1023, 'a') + " Prio(0) Result(0x00000000) File(f.c) Line(1) Function(fn)\n");
  }
  // Formatted, this is 1020 + 5 + 1 = 1026 characters, over the limit, so the placeholder is
  // printed unfilled.
  std::u16string tooLong = std::u16string(1020, u'b') + u"{0}x";
  CaptureStderr cap;
  LogWrite(0, 0, "f.c", 1, "fn", tooLong.c_str(), "d", 12345);
  EXPECT_EQ(cap.Text(), "Log Failed" + std::string(1020, 'b') + "{0}x\n");
}

TEST(LogWrite, LineLimitGivesLogFailed) {
  // Here the message is short, but the file name makes the finished line too long.
  std::string longName(2040, 'n');
  CaptureStderr cap;
  LogWrite(0, 0, longName.c_str(), 1, "fn", u"raw {0}", "d", 1);
  EXPECT_EQ(cap.Text(), "Log Failed" "raw {0}\n");
  // cap.Text() has already restored fd 2, so this second capture saves the real stderr.
  CaptureStderr none;
  LogWrite(0, 0, "f.c", 1, "fn", nullptr, nullptr);
  EXPECT_EQ(none.Text(), "Log Failed\n");
}

// One call is one line: controls inside the text cannot start another.
TEST(LogWrite, ControlsAreEscapedAndTextIsUtf8) {
  CaptureStderr cap;
  // The carriage return comes from the argument and is escaped like those in the message; the
  // emoji, a surrogate pair, becomes four UTF-8 bytes.
  LogWrite(0, 0, "f.c", 1, "fn", u"a\nb\tc\x1b\u00e9{0}", "S", u"\r\U0001F600");
  std::string text = cap.Text();
  EXPECT_EQ(text, "a\\nb\\tc\\x1b\xc3\xa9\\r\xf0\x9f\x98\x80 Prio(0) Result(0x00000000) File(f.c) Line(1) Function(fn)\n");
}

// A sequenced-packet socket keeps each write(2) as one record, so the
// number of records read back is the number of writes made.
TEST(LogWrite, OneWritePerCall) {
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET, 0, fds), 0);
  int saved = dup(2);
  dup2(fds[1], 2);
  LogWrite(0, 0, "f.c", 1, "fn", u"first\nstill first", nullptr);
  std::u16string raw(1500, u'r');
  LogWrite(0, 0, "f.c", 2, "fn", raw.c_str(), nullptr);  // the failure path too
  // Both descriptors for the writing end must be closed, or the recv loop below would wait forever
  // instead of getting 0.
  dup2(saved, 2);
  close(saved);
  close(fds[1]);
  std::vector<std::string> records;
  char buf[8192];
  ssize_t n;
  while ((n = recv(fds[0], buf, sizeof buf, 0)) > 0) records.emplace_back(buf, static_cast<size_t>(n));
  close(fds[0]);
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0], "first\\nstill first Prio(0) Result(0x00000000) File(f.c) Line(1) Function(fn)\n");
  EXPECT_EQ(records[1], "Log Failed" + std::string(1500, 'r') + "\n");
}

TEST(LogWrite, MacroFillsTheCallSite) {
  CaptureStderr cap;
  LOG(LogWarning, ErrorFailure, u"via {0}", "s", "macro");
  std::string text = cap.Text();
  // A search limited to position 0 is a starts-with test. The directory before the file name
  // depends on the build, so it is not compared.
  EXPECT_EQ(text.rfind("via macro Prio(1) Result(0x80010001) File(", 0), 0u) << text;
  EXPECT_NE(text.find("test_log.cpp) Line("), std::string::npos) << text;
  EXPECT_NE(text.find(" Function(TestBody)\n"), std::string::npos) << text;
}
