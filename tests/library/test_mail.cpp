// The mail queue's configuration, the SMTP reply reader, delivery to
// programs and queue directories, and the MIME writer's output.
#include <gtest/gtest.h>

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "base/moniker.h"
#include "base/streams/memorystream.h"
#include "base/streamtestutil.h"
#include "buildconfig.h"
#include "library/mail.h"

namespace {

// Each instance owns one fresh directory and deletes it with all its contents when it goes out of
// scope. A copy would delete the same directory a second time, so pass it by reference.
struct Scratch {
  std::string path;
  Scratch() {
    // mkdtemp writes the unique suffix over the X characters, so the template has to be a writable
    // array and not a pointer to a literal.
    char tmpl[] = "/tmp/zorvo-mail-XXXXXX";
    path = mkdtemp(tmpl);
  }
  ~Scratch() { std::system(("rm -rf '" + path + "'").c_str()); }
  std::string Write(const std::string& name, const std::string& text, bool executable = false) const {
    std::string file = path + "/" + name;
    // The temporary stream is flushed and closed at the end of this statement, so the file is
    // complete before its mode changes or anyone runs it.
    std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
    if (executable) chmod(file.c_str(), 0755);
    return file;
  }
  // The names come in readdir order, which is unspecified; callers must not expect them in order
  // of creation.
  std::vector<std::string> Names() const {
    std::vector<std::string> names;
    DIR* d = opendir(path.c_str());
    while (dirent* e = readdir(d))
      if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") names.push_back(e->d_name);
    closedir(d);
    return names;
  }
};

// Turns each byte into one UTF-16 unit, which is right for ASCII only; texts with other characters
// are written as u"" literals in these tests.
std::u16string U(const std::string& s) { return std::u16string(s.begin(), s.end()); }

// A file that cannot be opened reads as an empty string. The stalled program tests rely on this to
// notice that a /proc entry has gone.
std::string Read(const std::string& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Reads from the current position until a read gives a result other than 0 or no bytes. Bytes that
// come with the last result are still kept, and the stream stays open for the caller to close.
std::string Drain(Stream* s) {
  std::string out;
  char buf[4096];
  for (;;) {
    uint32_t n = 0;
    ResultCode r = StreamRead(s, buf, sizeof buf, &n);
    EXPECT_GE(r, 0);
    out.append(buf, n);
    if (r != 0 || n == 0) return out;
  }
}

Stream* MemoryOf(const std::string& text) {
  Stream* s = nullptr;
  EXPECT_EQ(MemoryStreamCreate(ProcessHeap(), 0, &s), ResultOk);
  EXPECT_EQ(StreamWriteAll(s, text.data(), static_cast<uint32_t>(text.size())), ResultOk);
  // Writing leaves the position at the end; without this rewind the first read would find nothing.
  // The caller closes the returned stream.
  EXPECT_EQ(StreamSeek(s, 0, StreamSeekBegin), ResultOk);
  return s;
}

// ---- ZORVO_MAIL -------------------------------------------------------------

TEST(MailQueueConfigure, ItemsBecomeRelaysDirectoriesAndPrograms) {
  Scratch dir;
  // The shape of an item picks its kind. A dotted host is a relay, with port 25 when none is
  // given, 0 when nothing follows the colon, and 25 for the word smtp. An existing directory
  // becomes a directory target. What remains is a program template, and that includes
  // localhost:25, which has no dot. Semicolons and commas both separate items, and empty items are
  // skipped.
  struct Case {
    std::string text;
    std::vector<std::string> expected;  // "relay host port", "dir", "program template"
  } cases[] = {
      {"mail.example.test", {"relay mail.example.test 25"}},
      {"mail.example.test:2525", {"relay mail.example.test 2525"}},
      {"mail.example.test:", {"relay mail.example.test 0"}},
      {"mail.example.test:smtp", {"relay mail.example.test 25"}},
      {"127.0.0.1:2525", {"relay 127.0.0.1 2525"}},
      {"localhost:25", {"program localhost:25"}},
      {dir.path, {"dir"}},
      {"/usr/sbin/sendmail -f {0} -t", {"program /usr/sbin/sendmail -f {0} -t"}},
      {";;a.b.c;" + dir.path + ",x.y.z:26", {"relay a.b.c 25", "dir", "relay x.y.z 26"}},
      {";;,", {}},
  };
  for (const Case& c : cases) {
    MailQueue* q = nullptr;
    ASSERT_EQ(MailQueueCreate(ProcessHeap(), &q), ResultOk);
    ASSERT_EQ(MailQueueConfigure(q, U(c.text).c_str()), ResultOk) << c.text;
    std::vector<std::string> got;
    // The vector stores MailTarget values side by side, so its data can be indexed directly. The
    // kind tells which fields to read: host and port for a relay, program for a program.
    auto* t = static_cast<MailTarget*>(VectorData(q->targets));
    for (size_t i = 0; i < q->targets->count; i++) {
      if (t[i].kind == MailTargetRelay) got.push_back("relay " + std::string(t[i].host) + " " + std::to_string(t[i].port));
      if (t[i].kind == MailTargetDirectory) got.push_back("dir");
      if (t[i].kind == MailTargetProgram) {
        std::string p;
        for (const char16_t* c16 = t[i].program; *c16; c16++) p.push_back(static_cast<char>(*c16));
        got.push_back("program " + p);
      }
    }
    EXPECT_EQ(got, c.expected) << c.text;
    MailQueueDestroy(q);
  }
}

TEST(MailQueueConfigure, UnsetVariableGivesLocalRelayAndAFileIsNoDirectory) {
  // Unset first, so that a value in the environment of the test run cannot replace the default
  // relay, localhost on port 25, that is checked below.
  unsetenv("ZORVO_MAIL");
  ASSERT_EQ(JavascriptMailCreate(), ResultOk);
  MailQueue* q = MailQueueGetProcess();
  ASSERT_NE(q, nullptr);
  ASSERT_EQ(q->targets->count, 1u);
  auto* t = static_cast<MailTarget*>(VectorData(q->targets));
  EXPECT_STREQ(t[0].host, "localhost");
  EXPECT_EQ(t[0].port, 25);
  // Destroying the process queue also withdraws it from MailQueueGetProcess, which gives null
  // afterwards.
  MailQueueDestroy(q);
  EXPECT_EQ(MailQueueGetProcess(), nullptr);

  Scratch dir;
  std::string file = dir.Write("f", "x");
  ASSERT_EQ(MailQueueCreate(ProcessHeap(), &q), ResultOk);
  // The path exists but is a regular file, so no target is added, and sending through this queue
  // then fails as well.
  EXPECT_EQ(MailQueueAddDirectory(q, U(file).c_str()), ErrorInvalidArgument);
  EXPECT_EQ(MailQueueSend(q, u"a@x.test", u"a@x.test", nullptr, 0, nullptr), ErrorUnexpected);
  MailQueueDestroy(q);
}

// ---- SMTP replies -------------------------------------------------------------

TEST(MailReadSmtpReply, ReadsWholeRepliesWhateverTheReadsCut) {
  // The two long cases show that the length limit holds for a line and not for the whole reply:
  // one line of 1100 filler characters is too long, while two continuation lines of 900 each pass.
  // A stream that ends before the line does gives ResultFalse, and a line without a three-digit
  // code is an invalid argument.
  struct Case {
    std::string wire;
    // The most bytes one read may return; SIZE_MAX leaves the reads uncut, and 1 delivers the
    // reply byte by byte.
    size_t piece;
    ResultCode result;
    int32_t code;
    std::string rest;  // what the next reply read gives as code, "" for none
  } cases[] = {
      {"250 ok\r\n", SIZE_MAX, ResultOk, 250, ""},
      {"250 ok\r\n", 1, ResultOk, 250, ""},
      {"220-first\r\n220-second\r\n220 last\r\n", 5, ResultOk, 220, ""},
      {"220-first\r\n220 last\r\n250 next\r\n", 4, ResultOk, 220, "250"},
      {"250 ok\n", SIZE_MAX, ResultOk, 250, ""},
      {"", SIZE_MAX, ResultFalse, 0, ""},
      {"250 cut", SIZE_MAX, ResultFalse, 0, ""},
      {"abc nope\r\n", SIZE_MAX, ErrorInvalidArgument, 0, ""},
      {"2\r\n", SIZE_MAX, ErrorInvalidArgument, 0, ""},
      {"250 " + std::string(1100, 'x') + "\r\n", 100, ErrorSmtpReplyTooLong, 0, ""},
      {"250-" + std::string(900, 'x') + "\r\n250-" + std::string(900, 'y') + "\r\n250 z\r\n", 64, ResultOk, 250, ""},
  };
  for (const Case& c : cases) {
    // Replies come one per command: each is a read of its own on the wire.
    size_t firstEnd = c.rest.empty() ? c.wire.size() : c.wire.find("250 next");
    // For the case with a second reply the cut falls at byte 21, after the 11 bytes of "220-first"
    // and the 10 of "220 last" with their line ends, so the first stream ends with its own reply.
    FakeStream f(c.wire.substr(0, firstEnd));
    f.maxRead = c.piece;
    // Starting from -1 shows that the reader sets the code on every path: the failing cases expect
    // 0, not the old value.
    int32_t code = -1;
    EXPECT_EQ(MailReadSmtpReply(&f, &code), c.result) << c.wire.substr(0, 40);
    EXPECT_EQ(code, c.code) << c.wire.substr(0, 40);
    if (!c.rest.empty()) {
      FakeStream next(c.wire.substr(firstEnd));
      EXPECT_EQ(MailReadSmtpReply(&next, &code), ResultOk);
      EXPECT_EQ(std::to_string(code), c.rest);
    }
  }
}

TEST(MailAddresses, BareAddressesAndTemplateWords) {
  // With angle brackets, only what stands between them counts, and text before or after is
  // ignored. Without them, the leading blanks are dropped. An opening bracket that is never closed
  // is refused.
  struct Case {
    std::u16string text;
    ResultCode result;
    std::u16string address;
  } cases[] = {
      {u"  a@x.test", ResultOk, u"a@x.test"},
      {u"Shop <shop@x.test>", ResultOk, u"shop@x.test"},
      {u"\t<b@x.test> trailing", ResultOk, u"b@x.test"},
      {u"Broken <c@x.test", ErrorInvalidArgument, u""},
  };
  for (const Case& c : cases) {
    std::u16string a;
    EXPECT_EQ(MailExtractAddress(c.text.c_str(), &a), c.result);
    if (c.result == ResultOk) {
      EXPECT_EQ(a, c.address);
    }
  }
  Vector* words = nullptr;
  // Quotes group blanks only when they open a word, and a doubled quote inside such a word stands
  // for one quote. In the middle of a plain word they are ordinary characters, so a""b keeps both.
  ASSERT_EQ(MailSplitWords(u"  /bin/prog -f {0} \"two words\" a\"\"b \"q\"\"x\" -", &words), ResultOk);
  std::vector<std::u16string> got;
  for (size_t i = 0; i < words->count; i++) got.push_back(static_cast<char16_t**>(VectorData(words))[i]);
  std::vector<std::u16string> want = {u"/bin/prog", u"-f", u"{0}", u"two words", u"a\"\"b", u"q\"x", u"-"};
  EXPECT_EQ(got, want);
  // Each word is an allocation of its own and the vector holds just the pointers, so the words
  // must be freed before the vector that leads to them.
  for (size_t i = 0; i < words->count; i++) MemoryFree(ProcessHeap(), 0, static_cast<char16_t**>(VectorData(words))[i]);
  VectorDestroy(words);
}

// ---- program targets -------------------------------------------------------------

class ProgramTarget : public ::testing::Test {
 protected:
  // Writing to a program that has already exited raises SIGPIPE, which by default would end the
  // whole test process. Ignored, it turns into a write error that the sender can handle. The
  // setting is process-wide and is not restored.
  void SetUp() override { signal(SIGPIPE, SIG_IGN); }
  Scratch dir;
  // Wraps the message in a memory stream and closes it after the call, whatever the result. The
  // return address fills {1} and may be left out.
  ResultCode Send(const std::string& templ, const std::u16string& sender, const std::string& message,
                  const char16_t* returnAddress = nullptr) {
    Stream* m = MemoryOf(message);
    ResultCode r = MailSendProgram(sender.c_str(), U(templ).c_str(), returnAddress, m);
    StreamClose(m, 0);
    return r;
  }
  // The nanosecond part may be negative and still adds up: from 1.9 s to 3.1 s it is 2 - 0.8 =
  // 1.2.
  double Seconds(timespec a, timespec b) { return (b.tv_sec - a.tv_sec) + (b.tv_nsec - a.tv_nsec) / 1e9; }
};

TEST_F(ProgramTarget, ProgramGetsItsWordsAndTheMessage) {
  std::string out = dir.path + "/args";
  // The script prints each argument in brackets on its own line, so the limits between words are
  // visible, and copies its input to a file for comparison.
  std::string prog = dir.Write("record.sh",
                               "#!/bin/sh\nfor a in \"$@\"; do printf '[%s]\\n' \"$a\"; done > " + out +
                                   "\ncat > " + dir.path + "/stdin\n", true);
  EXPECT_EQ(Send(prog + " -f {0} \"-r {1}\" x{0}y", u"Name <a;id@x.test>", "Subject: hi\r\n\r\nbody\r\n",
                 u"bounce@x.test"),
            ResultOk);
  EXPECT_EQ(Read(out), "[-f]\n[a;id@x.test]\n[-r bounce@x.test]\n[xa;id@x.testy]\n");
  EXPECT_EQ(Read(dir.path + "/stdin"), "Subject: hi\r\n\r\nbody\r\n");
}

TEST_F(ProgramTarget, RefusedSendersStartNothing) {
  // The script leaves this file behind if it ever runs, so its absence at the end proves that the
  // refusals came before any start.
  std::string marker = dir.path + "/started";
  std::string prog = dir.Write("touch.sh", "#!/bin/sh\ntouch " + marker + "\n", true);
  // An address that begins with a dash could be taken for an option by the program. The bracketed
  // case shows that the check applies to the extracted address, not to the raw text. Blanks, tabs
  // and quotes are refused as well.
  for (const char16_t* sender : {u"-oQ/tmp/x@x.test", u"a b@x.test", u"a\"b@x.test", u"<-x@x.test>", u"a\tb"}) {
    EXPECT_EQ(Send(prog + " {0}", sender, "x"), ErrorInvalidArgument);
  }
  EXPECT_EQ(Send(prog + " {1}", u"a@x.test", "x", u"-bad@x.test"), ErrorInvalidArgument);
  EXPECT_NE(access(marker.c_str(), F_OK), 0);
  // A missing program has its own error, distinct from a program that ran and failed.
  EXPECT_EQ(Send(dir.path + "/missing {0}", u"a@x.test", "x"), ErrorFileNotFound);
}

TEST_F(ProgramTarget, ExitCodeDecides) {
  // The script reads all of its input before it exits with 1, so only the exit code can cause this
  // failure.
  EXPECT_EQ(Send("/bin/sh -c \"cat >/dev/null; exit 1\"", u"a@x.test", "x"), ErrorFailure);
  // /bin/true exits with 0 without reading. The message is 1 MiB, more than a Linux pipe holds by
  // default, so input left unread must not turn a zero exit code into a failure.
  EXPECT_EQ(Send("/bin/true {0}", u"a@x.test", std::string(1 << 20, 'x')), ResultOk);
}

// A program that runs on, or stops reading, fails within the one budget and
// is reaped once it ends.
class StalledProgram : public ProgramTarget {
 protected:
  void Check(const std::string& script, size_t size) {
    std::string pidFile = dir.path + "/pid";
    // The shell writes down its own process id first. The scripts then use exec, which keeps that
    // id, so the number names the sleeping program itself.
    std::string prog = dir.Write("stall.sh", "#!/bin/sh\necho $$ > " + pidFile + "\n" + script + "\n", true);
    timespec a, b;
    clock_gettime(CLOCK_MONOTONIC, &a);
    EXPECT_EQ(Send(prog, u"a@x.test", std::string(size, 'm')), ErrorTimeout);
    clock_gettime(CLOCK_MONOTONIC, &b);
    // The two bounds place the budget near ten seconds. The upper one would break if writing the
    // message and waiting for the exit each had a full budget; the lower one shows that the call
    // did not give up early.
    EXPECT_LT(Seconds(a, b), 11.5);
    EXPECT_GT(Seconds(a, b), 9.0);
    int pid = std::atoi(Read(pidFile).c_str());
    // Must hold before the kill: with process id 0, kill would signal the whole process group of
    // the test.
    ASSERT_GT(pid, 0);
    kill(pid, SIGKILL);
    bool gone = false;
    for (int i = 0; i < 100 && !gone; i++) {
      // A killed process that nobody has waited for keeps its /proc entry as a zombie, so an empty
      // read means it was reaped and not merely ended. The loop allows 100 rounds of 20 ms, about
      // two seconds.
      gone = Read("/proc/" + std::to_string(pid) + "/stat").empty();
      if (!gone) {
        struct timespec t{0, 20000000};
        nanosleep(&t, nullptr);
      }
    }
    EXPECT_TRUE(gone) << Read("/proc/" + std::to_string(pid) + "/stat");
  }
};

// Ten bytes fit into the pipe at once, so here it is the wait for the exit that runs out of time.
TEST_F(StalledProgram, SleeperFailsWithinTheBudget) { Check("exec sleep 30", 10); }
// With 1 MiB and no reader the pipe fills up, so the time runs out while the message is still
// being written.
TEST_F(StalledProgram, ProgramThatNeverReadsFailsWithinTheBudget) { Check("exec sleep 30", 1 << 20); }

// ---- queue directories -----------------------------------------------------------

TEST(MailDirectory, MessagesGetFreshNamesAndNothingHalfWritten) {
  Scratch dir;
  Moniker* m = nullptr;
  ASSERT_EQ(MonikerFileCreateW(ProcessHeap(), U(dir.path + "/").c_str(), -1, &m), ResultOk);
  for (const char* text : {"first\r\n", "second\r\n"}) {
    Stream* s = MemoryOf(text);
    EXPECT_EQ(MailSendDirectory(m, s), ResultOk);
    StreamClose(s, 0);
  }
  std::vector<std::string> names = dir.Names();
  // Exactly two entries also means that no temporary file stays behind after a delivery.
  ASSERT_EQ(names.size(), 2u);
  std::string both;
  for (const std::string& n : names) {
    EXPECT_TRUE(std::regex_match(n, std::regex("^[0-9A-Z]{8}\\.eml$"))) << n;
    both += Read(dir.path + "/" + n);
  }
  EXPECT_TRUE(both == "first\r\nsecond\r\n" || both == "second\r\nfirst\r\n") << both;

  // A message whose reading fails leaves no file at all.
  FakeStream failing("never read");
  struct FailingOps {
    static ResultCode Read(Stream*, void*, uint32_t, uint32_t* n) {
      *n = 0;
      return ErrorConnectionReset;
    }
  };
  // The operations table is copied and only Read is replaced, so other FakeStreams keep their
  // behaviour. The copy lives in this scope and must outlive the use of the stream.
  StreamOps ops = *failing.ops;
  ops.Read = FailingOps::Read;
  failing.ops = &ops;
  EXPECT_EQ(MailSendDirectory(m, &failing), ErrorConnectionReset);
  // Still the two earlier messages: the failed one left neither a finished nor a partial file.
  EXPECT_EQ(dir.Names().size(), 2u);
  MonikerDestroy(m);
}

// ---- the writer ------------------------------------------------------------------

struct Composed {
  SystemMailObject* m = nullptr;
  // ASSERT macros return from the enclosing function and cannot be used in a constructor, hence
  // EXPECT.
  Composed() { EXPECT_EQ(SystemMailObjectCreate(ProcessHeap(), &m), ResultOk); }
  ~Composed() { SystemMailObjectDestroy(m); }
  // The pointers refer to the strings in list, which is this function's own copy and stays
  // unchanged until the call returns.
  void To(std::vector<std::u16string> list) {
    std::vector<const char16_t*> p;
    for (auto& a : list) p.push_back(a.c_str());
    ASSERT_EQ(SystemMailObjectSetTo(m, p.data(), static_cast<uint32_t>(p.size())), ResultOk);
  }
  // Each call composes the message anew into a fresh stream, so a test can write, change a field
  // and write again. A failed write gives an empty text.
  std::string Write() {
    Stream* s = nullptr;
    EXPECT_EQ(SystemMailObjectWrite(m, &s), ResultOk);
    if (!s) return "";
    std::string text = Drain(s);
    StreamClose(s, 0);
    return text;
  }
};

TEST(MailWriter, HeadersAreWrittenPlainOrAsOneEncodedWord) {
  Composed c;
  ASSERT_EQ(SystemMailObjectSetFrom(c.m, u"  Shop <shop@x.test>\r\n", -1), ResultOk);
  c.To({u"a@x.test", u" b@x.test ", u"Zoë <z@x.test>", u"evil\r\nBcc: x@y"});
  ASSERT_EQ(SystemMailObjectSetSubject(c.m, u"café au lait", -1), ResultOk);
  ASSERT_EQ(SystemMailObjectSetMessageId(c.m, u"<id@x>\r\nX: y", -1), ResultOk);
  ASSERT_EQ(SystemMailObjectSetTextBody(c.m, u"line one\nx=y", -1), ResultOk);
  std::string text = c.Write();
  // For Zoë only the display name is encoded and the address stays readable. The recipient with a
  // line break becomes one encoded word in which the break is =0D=0A, so it cannot begin a header
  // of its own. The message id simply loses its break. In the body the bare newline turns into =0A
  // and the equals sign into =3D.
  EXPECT_EQ(text,
            "From: Shop <shop@x.test>\r\n"
            "Reply-To: Shop <shop@x.test>\r\n"
            "To: a@x.test, b@x.test, =?utf-8?Q?Zo=C3=AB?= <z@x.test>, =?utf-8?Q?evil=0D=0ABcc:=20x@y?=\r\n"
            "Message-Id: <id@x>X: y\r\n"
            "Subject: =?utf-8?Q?caf=C3=A9=20au=20lait?=\r\n"
            "MIME-Version: 1.0\r\n"
            "Content-Type: text/plain; charset=\"utf-8\"\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\n"
            "line one=0Ax=3Dy");
  // From with a line break in it is one encoded word too.
  ASSERT_EQ(SystemMailObjectSetFrom(c.m, u"a@x.test\nBcc: v@x.test", -1), ResultOk);
  EXPECT_NE(c.Write().find("From: =?utf-8?Q?a@x.test=0ABcc:=20v@x.test?=\r\n"), std::string::npos);
}

TEST(MailWriter, MissingFromOrToAndBadAttachmentNames) {
  Composed c;
  Stream* s = nullptr;
  // The first write lacks both addresses and the second, after From is set, lacks only the
  // recipients; both are refused.
  EXPECT_EQ(SystemMailObjectWrite(c.m, &s), ErrorUnexpected);
  ASSERT_EQ(SystemMailObjectSetFrom(c.m, u"a@x.test", -1), ResultOk);
  EXPECT_EQ(SystemMailObjectWrite(c.m, &s), ErrorUnexpected);
  FakeStream content("x");
  // The name is written between quotes in the part's header, where a quote would end it early. A
  // line break in the type would likewise begin a new header line.
  EXPECT_EQ(SystemMailObjectAddStreamAttachment(c.m, u"a\"b.txt", -1, u"text/plain", -1, &content),
            ErrorInvalidArgument);
  EXPECT_EQ(SystemMailObjectAddStreamAttachment(c.m, u"a.txt", -1, u"text/plain\r\nX: y", -1, &content),
            ErrorInvalidArgument);
  EXPECT_EQ(SystemMailObjectAddStreamAttachment(c.m, u"café.txt", -1, u"text/plain", -1, &content), ErrorFailure);
  // Half of a surrogate pair has no UTF-8 form, so the setter refuses the subject instead of
  // leaving the failure to the write.
  EXPECT_EQ(SystemMailObjectSetSubject(c.m, u"lone \xd800 surrogate", -1), ErrorFailure);
}

TEST(MailWriter, LayoutsAndBoundaries) {
  // A boundary is an underscore and 24 characters of base64, of which the last two are padding.
  // That is the length of 16 encoded bytes, and 25 characters in all.
  std::regex boundary("boundary=\"(_[A-Za-z0-9+/]{22}==)\"");
  std::string first, second;
  {
    Composed c;
    ASSERT_EQ(SystemMailObjectSetFrom(c.m, u"a@x.test", -1), ResultOk);
    c.To({u"b@x.test"});
    ASSERT_EQ(SystemMailObjectSetTextBody(c.m, u"plain", -1), ResultOk);
    ASSERT_EQ(SystemMailObjectSetHtmlBody(c.m, u"<p>html</p>", -1), ResultOk);
    first = c.Write();
    second = c.Write();
  }
  std::smatch a, b;
  ASSERT_TRUE(std::regex_search(first, a, boundary)) << first;
  ASSERT_TRUE(std::regex_search(second, b, boundary));
  EXPECT_EQ(a[1].str().size(), 25u);
  // The same message written twice gets different boundaries, so they are made for each write and
  // not kept with the object.
  EXPECT_NE(a[1].str(), b[1].str());
  std::string bd = a[1];
  // The plain text comes before the HTML because multipart/alternative lists its versions from
  // plainest to richest, and mail readers show the last one they can handle.
  EXPECT_NE(first.find("MIME-Version: 1.0\r\nContent-Type: multipart/alternative; boundary=\"" + bd +
                       "\"\r\n\r\nThis is a multi-part message in MIME format.\r\n\r\n--" + bd +
                       "\r\nContent-Type: text/plain; charset=\"utf-8\"\r\nContent-Transfer-Encoding: "
                       "quoted-printable\r\n\r\nplain\r\n--" + bd +
                       "\r\nContent-Type: text/html; charset=\"utf-8\"\r\nContent-Transfer-Encoding: "
                       "quoted-printable\r\n\r\n<p>html</p>\r\n--" + bd + "--"),
            std::string::npos)
      << first;
}

TEST(MailWriter, AttachmentsFollowAsBase64Parts) {
  Scratch dir;
  // The length is given because the data begins with a zero byte, which would otherwise end the
  // string at once: 3 bytes and the 7 of " binary" make 10.
  std::string file = dir.Write("data.bin", std::string("\x00\x01\xff binary", 10));
  std::string gone = dir.Write("gone.txt", "soon gone");
  Composed c;
  ASSERT_EQ(SystemMailObjectSetFrom(c.m, u"a@x.test", -1), ResultOk);
  c.To({u"b@x.test"});
  ASSERT_EQ(SystemMailObjectSetTextBody(c.m, u"t", -1), ResultOk);
  ASSERT_EQ(SystemMailObjectSetHtmlBody(c.m, u"h", -1), ResultOk);
  Moniker* m1 = nullptr;
  Moniker* m2 = nullptr;
  ASSERT_EQ(MonikerFileCreateW(ProcessHeap(), U(file).c_str(), -1, &m1), ResultOk);
  ASSERT_EQ(MonikerFileCreateW(ProcessHeap(), U(gone).c_str(), -1, &m2), ResultOk);
  ASSERT_EQ(SystemMailObjectAddFileAttachment(c.m, u"data.bin", -1, u"application/octet-stream", -1, m1), ResultOk);
  ASSERT_EQ(SystemMailObjectAddFileAttachment(c.m, u"gone.txt", -1, u"text/plain", -1, m2), ResultOk);
  FakeStream script("streamed content");
  script.position = 3;  // read from where the script left it
  ASSERT_EQ(SystemMailObjectAddStreamAttachment(c.m, u"s.txt", -1, u"text/plain", -1, &script), ResultOk);
  // Both monikers are destroyed before the message is written, so the attachments must not depend
  // on the caller keeping them.
  MonikerDestroy(m1);
  MonikerDestroy(m2);
  // Removed after it was attached and before the write: the write must still succeed, and the part
  // then has its headers and an empty body.
  unlink(gone.c_str());
  std::string text = c.Write();
  std::smatch mixed;
  ASSERT_TRUE(std::regex_search(text, mixed, std::regex("multipart/mixed; boundary=\"(_[^\"]{24})\"")));
  std::string bd = mixed[1];
  // With attachments the two bodies are nested: the first part of the mixed message is itself a
  // multipart/alternative with its own boundary.
  EXPECT_NE(text.find("--" + bd + "\r\nContent-Type: multipart/alternative; boundary=\"_"), std::string::npos);
  EXPECT_NE(text.find("\r\n--" + bd + "\r\nContent-Type: application/octet-stream; name=\"data.bin\"\r\n"
                      "Content-Transfer-Encoding: base64\r\n\r\nAAH/IGJpbmFyeQ=="),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("name=\"gone.txt\"\r\nContent-Transfer-Encoding: base64\r\n\r\n\r\n--" + bd), std::string::npos);
  // The base64 text decodes to "eamed content": the three bytes before the stream's position are
  // not sent.
  EXPECT_NE(text.find("name=\"s.txt\"\r\nContent-Transfer-Encoding: base64\r\n\r\nZWFtZWQgY29udGVudA=="),
            std::string::npos);
  // The text ends right after the closing delimiter, which is the boundary with two dashes on
  // either side, hence its length plus 4.
  EXPECT_EQ(text.substr(text.size() - bd.size() - 4), "--" + bd + "--");
  EXPECT_EQ(script.closes, 0);
}

TEST(MailWriter, UrlEntities) {
  Stream* out = nullptr;
  ASSERT_EQ(MemoryStreamCreate(ProcessHeap(), 0, &out), ResultOk);
  FakeStream page("<p>--1234</p>");
  FakeStream image("PNG");
  // Passing an image makes a multipart/related entity of page and image; with null, as in the
  // second call below, the page is written as a single part.
  ASSERT_EQ(MailWriteUrlEntity(out, "text/html; charset=utf-8", &page, &image), ResultOk);
  StreamSeek(out, 0, StreamSeekBegin);
  std::string text = Drain(out);
  std::smatch m;
  ASSERT_TRUE(std::regex_search(text, m, std::regex("^Content-Type: multipart/related; boundary=\"(_[^\"]{24})\"; "
                                                    "type=text/html\r\n\r\n")))
      << text;
  std::string bd = m[1];
  EXPECT_EQ(text.substr(m[0].length()),
            "--" + bd + "\r\nContent-Type: text/html; charset=utf-8\r\nContent-Transfer-Encoding: quoted-printable"
            "\r\n\r\n<p>--1234</p>\r\n--" + bd + "\r\nContent-Type: image/png\r\nContent-ID: " +
                ZORVO_MAIL_INLINE_IMAGE_CONTENT_ID + "\r\nContent-Transfer-Encoding: base64\r\n\r\nUE5H\r\n--" + bd + "--\r\n");
  ASSERT_EQ(MemoryStreamReset(out), ResultOk);
  FakeStream plain("a=b");
  ASSERT_EQ(MailWriteUrlEntity(out, "text/plain\r\nX-Evil: 1", &plain, nullptr), ResultOk);
  StreamSeek(out, 0, StreamSeekBegin);
  // Each character of the line break in the type becomes a blank, so what follows it stays inside
  // the same header line.
  EXPECT_EQ(Drain(out), "Content-Type: text/plain  X-Evil: 1\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\na=3Db");
  StreamClose(out, 0);
}

// Pages by URL for the URL body, as the host's fetch would give them.
struct FakePage {
  // The entries only borrow their strings, so whatever they point to must live as long as the
  // entry stays in gPages.
  const char16_t* url;
  const char* contentType;
  const char* body;
};
// Kept global, like the counter below, because the fetch function is installed as a plain function
// pointer and has no parameter for test data.
std::vector<FakePage> gPages;
int gFetches = 0;

// On a match the caller receives a new stream rewound to its start. A URL that is not listed gives
// ErrorConnectionRefused and leaves the outputs untouched.
ResultCode FakeFetch(Heap* heap, const char16_t* url, Stream** body, std::string* contentType) {
  gFetches++;
  for (const FakePage& p : gPages) {
    if (std::u16string(p.url) != url) continue;
    ResultCode r = MemoryStreamCreate(heap, 0, body);
    if (r < 0) return r;
    StreamWriteAll(*body, p.body, static_cast<uint32_t>(strlen(p.body)));
    StreamSeek(*body, 0, StreamSeekBegin);
    *contentType = p.contentType;
    return ResultOk;
  }
  return ErrorConnectionRefused;
}

TEST(MailWriter, UrlBodyTakesTheFetchedPageInPlaceOfTheBodies) {
  // The hook is process-wide, so the test takes it out again at the end; setting a URL body
  // without one gives ErrorNotImplemented.
  MailSetUrlFetch(FakeFetch);
  gPages = {{u"fastcgi://127.0.0.1:1/page", "text/html; charset=utf-8", "<p>--1234</p>"},
            {u"fastcgi://127.0.0.1:1/plain", "", "caf\xc3\xa9"}};
  // Holds the characters that the gPages entry points to, so it must outlive that entry, which is
  // popped further down.
  std::u16string image = U(ZORVO_MAIL_INLINE_IMAGE_URL);
  gPages.push_back({image.c_str(), "image/png", "PNG"});
  std::regex related("\r\nMIME-Version: 1.0\r\nContent-Type: multipart/related; boundary=\"(_[^\"]{24})\"; "
                     "type=text/html\r\n\r\n");
  {
    Composed c;
    ASSERT_EQ(SystemMailObjectSetFrom(c.m, u"a@x.test", -1), ResultOk);
    c.To({u"b@x.test"});
    ASSERT_EQ(SystemMailObjectSetTextBody(c.m, u"dropped text", -1), ResultOk);
    gFetches = 0;
    ASSERT_EQ(SystemMailObjectSetUrlBody(c.m, u"fastcgi://127.0.0.1:1/page"), ResultOk);
    // The count is checked before any write, so the fetching happens when the URL is set.
    EXPECT_EQ(gFetches, 2);  // the page and its inline image
    std::string text = c.Write();
    std::smatch m;
    ASSERT_TRUE(std::regex_search(text, m, related)) << text;
    std::string bd = m[1];
    EXPECT_EQ(text.substr(m.position(0) + m.length(0)),
              "--" + bd + "\r\nContent-Type: text/html; charset=utf-8\r\nContent-Transfer-Encoding: quoted-printable"
              "\r\n\r\n<p>--1234</p>\r\n--" + bd + "\r\nContent-Type: image/png\r\nContent-ID: " +
                  ZORVO_MAIL_INLINE_IMAGE_CONTENT_ID + "\r\nContent-Transfer-Encoding: base64\r\n\r\nUE5H\r\n--" + bd +
                  "--\r\n");
    EXPECT_EQ(text.find("dropped text"), std::string::npos);
    // Written twice, the entity is whole both times.
    EXPECT_NE(c.Write().find("UE5H\r\n--"), std::string::npos);

    // A failed fetch keeps what the message had.
    EXPECT_EQ(SystemMailObjectSetUrlBody(c.m, u"fastcgi://127.0.0.1:1/gone"), ErrorConnectionRefused);
    EXPECT_NE(c.Write().find("UE5H"), std::string::npos);
    // A text body set later replaces the URL body.
    ASSERT_EQ(SystemMailObjectSetTextBody(c.m, u"later text", -1), ResultOk);
    text = c.Write();
    EXPECT_EQ(text.find("multipart/related"), std::string::npos);
    EXPECT_NE(text.find("\r\n\r\nlater text"), std::string::npos);
  }
  {
    // An answer without a type is UTF-8 text; a page whose image cannot be
    // fetched goes with an empty image part.
    Composed c;
    ASSERT_EQ(SystemMailObjectSetFrom(c.m, u"a@x.test", -1), ResultOk);
    c.To({u"b@x.test"});
    ASSERT_EQ(SystemMailObjectSetUrlBody(c.m, u"fastcgi://127.0.0.1:1/plain"), ResultOk);
    EXPECT_NE(c.Write().find("MIME-Version: 1.0\r\nContent-Type: text/plain; charset=\"utf-8\"\r\n"
                             "Content-Transfer-Encoding: quoted-printable\r\n\r\ncaf=C3=A9"),
              std::string::npos);
    // Drops the image entry, which was added last, so the page can still be fetched while its
    // image is refused.
    gPages.pop_back();
    ASSERT_EQ(SystemMailObjectSetUrlBody(c.m, u"fastcgi://127.0.0.1:1/page"), ResultOk);
    std::string text = c.Write();
    EXPECT_NE(text.find("Content-Transfer-Encoding: base64\r\n\r\n\r\n--"), std::string::npos) << text;
  }
  MailSetUrlFetch(nullptr);
  Composed c;
  EXPECT_EQ(SystemMailObjectSetUrlBody(c.m, u"fastcgi://127.0.0.1:1/page"), ErrorNotImplemented);
}

}  // namespace
