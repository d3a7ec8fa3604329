// MailMessage as scripts use it, delivering into a queue directory (or to a
// recording program for the envelope).
#include <sys/stat.h>

#include <regex>

#include "host/enginefixture.h"
#include "library/jsmail.h"
#include "library/mail.h"
#include "library/mailfixture.h"

using namespace mailtest;

namespace {

::testing::Environment* const engineEnvironment = ::testing::AddGlobalTestEnvironment(new EngineEnvironment(64));

// Fixture that gives a test its own queue directory below the scratch directory and points the
// mail module at it. A test sends from script with Run, then checks the message text that Taken
// reads back, or the thrown text and block.lastErrorCode.
class MailMessageTest : public ScriptRealm {
 protected:
  void SetUp() override {
    ScriptRealm::SetUp();
    queue = dir.path() + "/queue";
    mkdir(queue.c_str(), 0755);
    UseQueue(queue);
  }
  void TearDown() override {
    // The queue goes before the realm, the reverse of SetUp. ErrorsOfSend has already destroyed it
    // by this point, so this pair of calls must also work when no queue is left.
    MailQueueDestroy(MailQueueGetProcess());
    ScriptRealm::TearDown();
  }
  // Replaces the process-wide queue. The old one is destroyed first, and the variable is set
  // before the module is created again. The text is either a directory or a command line with {0}
  // and {1}.
  void UseQueue(const std::string& text) {
    MailQueueDestroy(MailQueueGetProcess());
    setenv("ZORVO_MAIL", text.c_str(), 1);
    // A failed ASSERT leaves only this function; the calling test records the failure but runs on.
    ASSERT_EQ(JavascriptMailCreate(), ResultOk);
  }
  // The messages in the queue, oldest name order; the queue is emptied.
  std::vector<std::string> Taken() {
    std::vector<std::string> texts;
    for (const std::string& f : Files(queue)) {
      texts.push_back(ReadFile(f));
      // Removing each file means that the next call returns only what was sent since this one.
      unlink(f.c_str());
    }
    return texts;
  }
  std::string queue;
};

// Each case checks both the thrown text and the error code, because the text alone is not enough:
// the attachment names a"b and café give the same message but ErrorInvalidArgument and
// ErrorFailure.
TEST_F(MailMessageTest, ErrorsOfSend) {
  // The two cases with a bad attachment name point at this existing file, so that the name is what
  // fails and not the path.
  dir.Write("present.txt", "here");
  struct Case {
    const char* script;
    const char* result;
    ResultCode code;
  } cases[] = {
      {"new MailMessage().Send()", "throw: Error from address not specified sending email", ErrorInvalidArgument},
      {"var m = new MailMessage(); m.From = ''; m.To = 'a@x.test'; m.Send()",
       "throw: Error converting from address to string", ErrorInvalidArgument},
      {"MailMessage.Send('a@x.test', 'b@x.test', 'subject')",
       "throw: Error not enough arguments to MailMessage.Send", ErrorInvalidArgument},
      {"var m = new MailMessage(); m.From = 'a@x.test'; m.CC = 'c@x.test'; m.Send()", "throw: Error sending email",
       ErrorUnexpected},
      {"var m = new MailMessage(); m.From = 'a@x.test'; m.To = ''; m.Send()", "throw: Error sending email",
       ErrorUnexpected},
      {"var m = new MailMessage(); m.From = 'a@x.test'; m.To = ';;'; m.Send()", "throw: Error sending email",
       ErrorUnexpected},
      {"var m = new MailMessage(); m.From = 'a@x.test'; m.To = {toString: function () { throw 1; }}; m.Send()",
       "throw: Error sending email", ErrorUnexpected},
      {"var m = new MailMessage(); m.From = 'a@x.test'; m.To = [{toString: function () { throw 1; }}]; m.Send()",
       "throw: Error sending email", ErrorUnexpected},
      {"var m = new MailMessage(); m.From = 'a@x.test'; m.To = 'b@x.test'; m.Sender = ''; m.Send()",
       "throw: Error converting sender address to string", ErrorInvalidArgument},
      {"var m = new MailMessage(); m.Attachments.Add('x', 'text/plain', '../../etc/passwd');"
       "m.Send('a@x.test', 'b@x.test', 's', 'b')",
       "throw: Error jailing attachment file path", ErrorAccessDenied},
      {"var m = new MailMessage(); m.Attachments.Add('a\"b', 'text/plain', 'present.txt');"
       "m.Send('a@x.test', 'b@x.test', 's', 'b')",
       "throw: Error attaching file present.txt to message", ErrorInvalidArgument},
      {"var m = new MailMessage(); m.Attachments.Add('café', 'text/plain', 'present.txt');"
       "m.Send('a@x.test', 'b@x.test', 's', 'b')",
       "throw: Error attaching file present.txt to message", ErrorFailure},
      {"var m = new MailMessage(); m.Attachments[0] = 5; m.Send('a@x.test', 'b@x.test', 's', 'b')",
       "throw: Error unexpected attachment value in attachments array", ErrorUnexpected},
      {"var m = new MailMessage('fastcgi://127.0.0.1:1/page'); m.Send('a@x.test', 'b@x.test', 's')",
       "throw: Error creating message body from URL fastcgi://127.0.0.1:1/page", ErrorConnectionRefused},
      {"new MailMessage().Send.call({}, 'a@x.test')",
       "throw: Error Send called on an object that is not a MailMessage", ErrorInvalidArgument},
  };
  for (const Case& c : cases) {
    // Neighbouring cases often expect the same code, so a value left by the one before would hide
    // a call that sets none.
    block.lastErrorCode = 0;
    EXPECT_EQ(Run(c.script), c.result) << c.script;
    EXPECT_EQ(block.lastErrorCode, c.code) << c.script;
  }
  // No failed send may leave a file in the queue, even where the addresses were good and only an
  // attachment failed.
  EXPECT_TRUE(Taken().empty());

  // Without a queue the static and the instance Send must both report that, although their
  // addresses are valid.
  MailQueueDestroy(MailQueueGetProcess());
  EXPECT_EQ(Run("MailMessage.Send('a@x.test', 'b@x.test', 's', 'b')"), "throw: Error mail queue not initialised");
  EXPECT_EQ(Run("var m = new MailMessage(); m.Send('a@x.test', 'b@x.test')"),
            "throw: Error mail queue not initialised");
}

// An array, a semicolon list and a list with blank entries must all end in the same To header.
TEST_F(MailMessageTest, RecipientsBodiesAndAttachmentNames) {
  EXPECT_EQ(Run("var m = new MailMessage(); m.From = 'Shop <shop@x.test>'; m.To = ['a@x.test', 'b@x.test'];"
                "m.Subject = 's'; m.TextBody = 'text'; m.Send(); 'ok'"),
            "ok");
  EXPECT_EQ(Run("MailMessage.Send('a@x.test', 'a@x.test;b@x.test', 's', 'b'); 'ok'"), "ok");
  EXPECT_EQ(Run("new MailMessage().Send('a@x.test', 'a@x.test; ;b@x.test;', 's', 'body'); 'ok'"), "ok");
  std::vector<std::string> texts = Taken();
  ASSERT_EQ(texts.size(), 3u);
  // The line break in front ties the match to the start of a header line, so a header such as
  // Reply-To cannot satisfy it.
  for (const std::string& t : texts) EXPECT_NE(t.find("\r\nTo: a@x.test, b@x.test\r\n"), std::string::npos) << t;
  // Four arguments: the body is both the text and the HTML part.
  int alternatives = 0;
  for (const std::string& t : texts)
    if (t.find("multipart/alternative") != std::string::npos) {
      alternatives++;
      EXPECT_NE(t.find("text/plain; charset=\"utf-8\"\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\nbody"),
                std::string::npos);
      EXPECT_NE(t.find("text/html; charset=\"utf-8\"\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\nbody"),
                std::string::npos);
    }
  // Only the instance Send with the text 'body' makes a two-part message. The first message sets
  // TextBody alone, and the static Send, though it also has four arguments, must not add a second
  // one.
  EXPECT_EQ(alternatives, 1);

  // Add reads its arguments by their number: one is the file, two are name and file, three are
  // name, type and file. A missing name becomes attachmentN.dat and a missing type
  // application/octet-stream. Attachments must return the same array on each read, or items added
  // through it would be lost.
  EXPECT_EQ(Run("var m = new MailMessage(); m.Attachments.Add('x'); m.Attachments.Add('y');"
                "m.Attachments.Add('n.txt', 'z'); m.Attachments.Add('n.csv', 'text/csv', 'z');"
                "m.Attachments.map(function (a) { return [a.Name, a.ContentType, a.File].join(' '); }).join('|')"
                " + '|' + (m.Attachments === m.Attachments) + '|' + Object.keys(m).join(',')"),
            "attachment1.dat application/octet-stream x|attachment2.dat application/octet-stream y|"
            "n.txt application/octet-stream z|n.csv text/csv z|true|Attachments");
}

TEST_F(MailMessageTest, AttachmentsFromFilesAndStreams) {
  dir.Write("report.csv", "a,b\n1,2\n");
  // Makes the script global source, whose content is these bytes; the script passes it to Add in
  // place of a path.
  DefineProvider("source", "streamed bytes");
  EXPECT_EQ(Run("var m = new MailMessage(); m.From = 'a@x.test'; m.To = 'b@x.test'; m.TextBody = 't';"
                "m.Attachments.Add('report.csv', 'text/csv', 'report.csv');"
                "m.Attachments.Add('gone.bin', 'application/octet-stream', 'gone.bin');"
                "m.Attachments.Add(source); m.Send(); 'ok'"),
            "ok");
  std::vector<std::string> texts = Taken();
  ASSERT_EQ(texts.size(), 1u);
  const std::string& t = texts[0];
  // The base64 text is the whole file: the eight bytes of "a,b\n1,2\n" encode to YSxiCjEsMgo=.
  EXPECT_NE(t.find("Content-Type: text/csv; name=\"report.csv\"\r\nContent-Transfer-Encoding: base64\r\n\r\n"
                   "YSxiCjEsMgo="),
            std::string::npos)
      << t;
  // A file that does not exist does not fail the send; its part stays, with an empty body followed
  // at once by the next boundary.
  EXPECT_NE(t.find("name=\"gone.bin\"\r\nContent-Transfer-Encoding: base64\r\n\r\n\r\n--_"), std::string::npos);
  // The stream was added without a name as the third item, so the number in attachment3.dat is its
  // place in the array, not a count of unnamed items.
  EXPECT_NE(t.find("Content-Type: application/octet-stream; name=\"attachment3.dat\"\r\n"
                   "Content-Transfer-Encoding: base64\r\n\r\nc3RyZWFtZWQgYnl0ZXM="),
            std::string::npos);
}

// The envelope a delivery program sees: sender {0}, return address {1}.
TEST_F(MailMessageTest, EnvelopeSenderAndReturnAddress) {
  std::string out = dir.path() + "/envelope";
  // The script appends its two arguments as one line, then reads the message to its end so that
  // the sender does not write into a closed pipe.
  std::string prog = dir.Write("record.sh", "#!/bin/sh\necho \"$1 $2\" >> " + out + "\ncat >/dev/null\n");
  chmod(prog.c_str(), 0755);
  UseQueue(prog + " {0} {1}");
  struct Case {
    const char* setup;
    const char* envelope;
  } cases[] = {
      {"", "from@x.test from@x.test"},
      {"m.Sender = 'Desk <sender@x.test>';", "sender@x.test sender@x.test"},
      {"m.ReturnPath = 'rp@x.test';", "rp@x.test rp@x.test"},
      {"m.Sender = 'sender@x.test'; m.ReturnPath = ' rp@x.test ';", "sender@x.test rp@x.test"},
  };
  for (const Case& c : cases) {
    // The program appends, so the file is removed for each case; a message delivered twice would
    // then show as two lines.
    unlink(out.c_str());
    EXPECT_EQ(Run(std::string("var m = new MailMessage(); m.From = 'From <from@x.test>'; m.To = 'b@x.test';") +
                  c.setup + "m.Send(); 'ok'"),
              "ok");
    EXPECT_EQ(ReadFile(out), std::string(c.envelope) + "\n") << c.setup;
  }
  // A sender that would be an option of the program starts nothing.
  unlink(out.c_str());
  // Put in place of {0}, this address would be an argument that begins with a dash.
  EXPECT_EQ(Run("MailMessage.Send('-oQ/tmp@x.test', 'b@x.test', 's', 'b')"), "throw: Error sending email");
  EXPECT_EQ(block.lastErrorCode, ErrorInvalidArgument);
  // The file was removed above, so empty text here means that the program did not run.
  EXPECT_EQ(ReadFile(out), "");
}

}  // namespace
