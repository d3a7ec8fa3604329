// The FTP, SFTP, POP3 and IMAP client streams without a peer: kinds,
// schemes, command paths, error texts, and the debug log's redaction.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "base/curlhandle.h"
#include "base/streams/filetransferstream.h"
#include "base/streams/httpclientstream.h"
#include "base/streams/mailclientstream.h"

namespace {

// Each row gives a URL and an optional entry directory, the path that FTP or SFTP commands should
// name, and the result code. A relative FTP path is joined to the entry directory, so "a.txt" with
// "/home/u" gives "/home/u/a.txt", while a double slash in the URL makes the path absolute and
// drops the entry. Percent escapes are decoded before the check, so an encoded line break or NUL
// is refused just as a plain one would be.
TEST(FileTransferStream, CommandPaths) {
  struct Case {
    bool sftp;
    const char* url;
    const char* entry;
    ResultCode rc;
    const char* path;
  } cases[] = {
      {false, "ftp://h/a.txt", nullptr, ResultOk, "a.txt"},
      {false, "ftp://h/a.txt", "/home/u", ResultOk, "/home/u/a.txt"},
      {false, "ftp://h/d/a%20b.txt", "/", ResultOk, "/d/a b.txt"},
      {false, "ftp://h//abs/x", "/home/u", ResultOk, "/abs/x"},
      {false, "ftp://h/b.txt%0D%0ADELE%20x", nullptr, ErrorInvalidArgument, ""},
      {false, "ftp://h/a%00", nullptr, ErrorInvalidArgument, ""},
      {false, "ftp://h/", nullptr, ErrorUnexpected, ""},
      {false, "ftp://h", nullptr, ErrorUnexpected, ""},
      {true, "sftp://h/~/x", nullptr, ResultOk, "x"},
      {true, "sftp://h/~/", nullptr, ErrorUnexpected, ""},
      {true, "sftp://h/abs/x", nullptr, ResultOk, "/abs/x"},
      {true, "sftp://h/./x", nullptr, ResultOk, "./x"},
      {true, "sftp://h/q%22x", nullptr, ResultOk, "/q\"x"},
      {true, "sftp://h/d/", nullptr, ResultOk, "/d/"},
  };
  for (const Case& c : cases) {
    // A fresh string for each row, so the empty path expected in the failing rows shows that a
    // refused URL leaves nothing behind.
    std::string path;
    EXPECT_EQ(FileTransferCommandPath(c.sftp, c.url, c.entry, &path), c.rc) << c.url;
    EXPECT_EQ(path, c.path) << c.url;
  }
}

// Checks that the functions of one kind refuse streams and URLs of the other, and that nothing
// here needs a server.
TEST(FileTransferStream, KindsAndSchemes) {
  Stream* s = nullptr;
  EXPECT_EQ(FtpClientStreamCreate("sftp://h/", ProcessHeap(), nullptr, nullptr, &s), ErrorInvalidArgument);
  EXPECT_EQ(SFtpClientStreamCreate("ftp://h/", ProcessHeap(), nullptr, nullptr, &s), ErrorInvalidArgument);
  ASSERT_EQ(FtpClientStreamCreate("FTPS://h/", ProcessHeap(), "u", "p", &s), ResultOk);
  StreamClose(s, 0);
  // A line break in the user name would end the login command early and let the rest of the name
  // go out as a command of its own.
  EXPECT_EQ(FtpClientStreamCreate("ftp://h/", ProcessHeap(), "u\r\nDELE x", "p", &s),
            ErrorInvalidArgument);
  ASSERT_EQ(FtpClientStreamCreate("ftp://h", ProcessHeap(), "u", "p", &s), ResultOk);
  EXPECT_TRUE(FtpClientStreamIs(s));
  EXPECT_FALSE(SFtpClientStreamIs(s));
  EXPECT_EQ(FtpClientStreamDelete(s), ErrorUnexpected);
  EXPECT_EQ(SFtpClientStreamSetUrlW(s, u"sftp://h/x"), ErrorInvalidArgument);
  EXPECT_EQ(FtpClientStreamSetUrlW(s, u"file:///etc/passwd"), ErrorInvalidArgument);
  // Starts non-null, so the null check after the failing call proves that the call cleared it.
  const char16_t* text = u"x";
  EXPECT_EQ(FtpClientStreamGetErrorTextW(ErrorFailure, s, &text), ErrorInvalidArgument);
  EXPECT_EQ(text, nullptr);
  EXPECT_EQ(FtpClientStreamGetErrorTextW(ErrorCurl(67), s, nullptr), ErrorInvalidArgument);
  ASSERT_EQ(FtpClientStreamGetErrorTextW(ErrorCurl(67), s, &text), ResultOk);
  EXPECT_EQ(std::u16string(text), u"Login denied");
  // The stream's kind is checked as well as the code: the FTP function has just translated this
  // same error for this stream.
  EXPECT_EQ(SFtpClientStreamGetErrorTextW(ErrorCurl(67), s, &text), ErrorInvalidArgument);
  EXPECT_EQ(FtpClientStreamSetTimeouts(1, s, 2, 3), ResultOk);
  EXPECT_EQ(SFtpClientStreamSetTimeouts(1, s, 2, 3), ErrorInvalidArgument);
  // Data written and then dropped by a new URL is never sent.
  uint32_t written = 0;
  // The bytes are accepted with no connection open, so the write succeeds although no server
  // exists.
  EXPECT_EQ(StreamWrite(s, "abc", 3, &written), ResultOk);
  EXPECT_EQ(FtpClientStreamSetUrlW(s, u"ftp://127.0.0.1:1/x"), ResultOk);
  EXPECT_EQ(StreamClose(s, 0), ResultOk);
}

TEST(MailClientStream, KindsAndSchemes) {
  Stream* s = nullptr;
  EXPECT_EQ(Pop3ClientStreamCreate("imap://h/", ProcessHeap(), nullptr, nullptr, &s), ErrorInvalidArgument);
  EXPECT_EQ(ImapClientStreamCreate("pop3://h/", ProcessHeap(), nullptr, nullptr, &s), ErrorInvalidArgument);
  EXPECT_EQ(Pop3ClientStreamCreate("pop3://h/", ProcessHeap(), "u", "p\nx", &s), ErrorInvalidArgument);
  // Colons in the user name must be accepted, although a colon commonly separates name from
  // password.
  ASSERT_EQ(ImapClientStreamCreate("IMAPS://h/", ProcessHeap(), "u:with:colons", "p", &s), ResultOk);
  // The POP3 timeout setter also takes an IMAP stream, whereas the debug setter below insists on
  // its own kind.
  EXPECT_EQ(Pop3ClientStreamSetTimeouts(1, s, 2, 3), ResultOk);
  EXPECT_EQ(Pop3ClientStreamSetDebug(true, s), ErrorInvalidArgument);
  EXPECT_EQ(ImapClientStreamSetDebug(true, s), ResultOk);
  uint32_t written = 0;
  // Mail streams have no writing direction, and the write call and the capability query must agree
  // on that.
  EXPECT_EQ(StreamWrite(s, "x", 1, &written), ErrorNotImplemented);
  EXPECT_EQ(StreamCanWrite(s), ResultFalse);
  EXPECT_EQ(StreamClose(s, 0), ResultOk);
  ASSERT_EQ(HttpClientStreamCreate("http://h/", ProcessHeap(), nullptr, &s), ResultOk);
  // The tolerance between the two mail kinds ends there: an HTTP stream is still refused.
  EXPECT_EQ(Pop3ClientStreamSetTimeouts(1, s, 2, 3), ErrorInvalidArgument);
  StreamClose(s, 0);
}

TEST(CurlDebug, LogInCommandsAreHidden) {
  struct Case {
    const char* line;
    const char* shown;
    // True sends the row through the stricter redaction for outgoing mail lines. There a line that
    // is not a known harmless command is hidden whole, since an answer to a login challenge
    // carries no command word to recognize it by.
    bool mailOut;
  } cases[] = {
      {"PASS s3cret", "PASS ***", false},
      {"A002 LOGIN u s3cret", "A002 LOGIN ***", false},
      {"A001 AUTHENTICATE PLAIN AHUAczNjcmV0", "A001 AUTHENTICATE ***", false},
      {"AUTH PLAIN AHUAczNjcmV0", "AUTH ***", false},
      {"USER u", "USER u", false},
      {"RETR 1", "RETR 1", true},
      {"CAPA", "CAPA", true},
      {"AHUAczNjcmV0", "***", true},
      {"* OK [CAPABILITY IMAP4rev1 AUTH=PLAIN] ready", "* OK [CAPABILITY IMAP4rev1 AUTH=PLAIN] ready", false},
  };
  // The command word and any tag stay readable and the text after them becomes "***". The server
  // greeting must pass unchanged, because its AUTH stands inside a capability list and does not
  // begin a command.
  for (const Case& c : cases) {
    std::string shown = c.mailOut ? CurlDebugRedactMailOut(c.line, strlen(c.line)) : CurlDebugRedact(c.line, strlen(c.line));
    EXPECT_EQ(shown, c.shown) << c.line;
  }
}

}  // namespace
