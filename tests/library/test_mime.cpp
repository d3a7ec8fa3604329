// The MIME reader over a table of messages, hostile ones included, and the
// writer's output read back.
#include "host/enginefixture.h"
#include "library/mail.h"
#include "library/mailfixture.h"
#include "library/mime.h"
#include "base/codecs.h"

using namespace mailtest;

namespace {

::testing::Environment* const engineEnvironment = ::testing::AddGlobalTestEnvironment(new EngineEnvironment(128));

// A case parses a message into the global msg and then asks script expressions about it, so the
// checks cover the values as well as the shape of the object that scripts see. cx, global and Run
// come from ScriptRealm.
class MimeTest : public ScriptRealm {
 protected:
  // Parses text into the global msg: the parse's result code.
  ResultCode Parse(const std::string& text) {
    Stream* s = nullptr;
    EXPECT_EQ(MemoryStreamCreate(ProcessHeap(), 0, &s), ResultOk);
    StreamWriteAll(s, text.data(), static_cast<uint32_t>(text.size()));
    // Rewinds after the write, so that the parser starts at the first byte of the text and not
    // behind the last one.
    StreamSeek(s, 0, StreamSeekBegin);
    JS::RootedValue v(cx);
    ResultCode r = MimeMessageParse(cx, s, &v);
    StreamClose(s, 0);
    // Runs after a failed parse too, so a later Run cannot see the message of an earlier case.
    // Attributes of 0 leave the property configurable and writable, which lets the next call
    // define msg again.
    JS_DefineProperty(cx, *global, "msg", v, 0);
    return r;
  }
};

std::string B64(const std::string& bytes) {
  char out[256];
  // Goes in as the room in out and comes back as the number of characters written. The 256
  // characters hold the encoding of at most 192 bytes, so this helper is for short literals.
  size_t capacity = sizeof out;
  Base64Encode(bytes.data(), &capacity, bytes.size(), out);
  return std::string(out, capacity);
}

TEST_F(MimeTest, HeadersAndSinglePartBodies) {
  // An encoded word with an unknown encoding or charset, or without its end, stays as written, and
  // the blank between two encoded words is kept. Known field names get a fixed spelling (bcc
  // becomes BCc), others keep their own, and an empty field makes no property. Repeated fields
  // become an array in message order, and a line without a colon goes under "_". With no charset
  // or an unknown one, each byte becomes one character: the 8 bytes of the résumé case give length
  // 8. "%PDF1" shows that Body is not among the enumerable keys.
  struct Case {
    std::string message;
    const char* expression;
    const char* expected;
  } cases[] = {
      {"Subject: =?utf-8?Q?caf=C3=A9_au_lait?=\r\n\r\nx", "msg.Subject", "café au lait"},
      {"Subject: =?ISO-8859-1?B?" + B64("Gr\xfc\xdf") + "?=\r\n\r\nx", "msg.Subject", "Grüß"},
      {"Subject: =?utf-8?X?abc?=\r\n\r\n", "msg.Subject", "=?utf-8?X?abc?="},
      {"Subject: =?x-no-such-charset?Q?abc?= ok\r\n\r\n", "msg.Subject", "=?x-no-such-charset?Q?abc?= ok"},
      {"Subject: =?utf-8?Q?a?= =?utf-8?Q?b?=\r\n\r\n", "msg.Subject", "a b"},
      {"Subject: =?utf-8?Q?broken\r\n\r\n", "msg.Subject", "=?utf-8?Q?broken"},
      {"Subject: Gr\xc3\xbc\xc3\x9f\x65 \x96 \xff!\r\n\r\n", "msg.Subject", "Grüße - !"},
      {"Received: a\r\nreceived: b\r\nRECEIVED: c\r\n\r\n",
       "Array.isArray(msg.Received) + ' ' + msg.Received.join('|')", "true a|b|c"},
      {"Subject: folded\r\n \t over\r\n  lines\r\n\r\n", "msg.Subject", "folded over lines"},
      {"subject: x\r\nmessage-id: <1@x>\r\nbcc: b@x\r\nX-Own-Name: y\r\nEmpty:\r\n\r\n",
       "Object.keys(msg).join(',')", "Subject,Message-ID,BCc,X-Own-Name"},
      {"no colon here\nSubject: lf only\n\nbody", "msg._ + '|' + msg.Subject + '|' + msg.TextBody",
       "no colon here|lf only|body"},
      {"Subject: only headers\r\n\r\n", "typeof msg.TextBody + typeof msg.Body", "undefinedundefined"},
      {"Subject: no blank line", "msg.Subject + typeof msg.TextBody", "no blank lineundefined"},
      {"Content-Type: text/plain\r\n\r\nr\xc3\xa9sum\xc3\xa9", "msg.TextBody.length", "8"},
      {"Content-Type: text/plain; charset=\"utf-8\"\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\n"
       "caf=C3=A9=\r\n au lait",
       "msg.TextBody", "café au lait"},
      {"Content-Type: text/html; charset=windows-1252\r\nContent-Transfer-Encoding: BASE64\r\n\r\n" + B64("<b>\x80</b>"),
       "msg.HTMLBody + typeof msg.TextBody", "<b>€</b>undefined"},
      {"Content-Type: text/plain; charset=x-no-such-charset\r\n\r\nr\xc3\xa9", "msg.TextBody.length", "3"},
      {"Content-Type: application/pdf\r\n\r\n%PDF", "msg.Body + Object.keys(msg).length", "%PDF1"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Parse(c.message), ResultOk) << c.message;
    EXPECT_EQ(Run(c.expression), c.expected) << c.message;
  }
  // The literal is split because a hex escape takes all the hex digits that follow: unsplit, "ba"
  // and "d" would become part of the escape. The control character makes the field name invalid
  // and fails the whole parse.
  EXPECT_EQ(Parse("Subject: x\r\n\x01" "bad: y\r\n\r\n"), ErrorInvalidArgument);
  // A line that starts with a blank continues the field before it, and here there is none.
  EXPECT_EQ(Parse(" leading blank\r\n\r\n"), ErrorInvalidArgument);
}

// The preamble and the epilogue must turn up in no part. The line break before a delimiter belongs
// to the delimiter, so the first part is "plain text" without a trailing break.
const char kAlternative[] =
    "Content-Type: multipart/alternative; boundary=\"b1\"\r\n\r\n"
    "preamble\r\n--b1\r\nContent-Type: text/plain\r\n\r\nplain text\r\n"
    "--b1\r\nContent-Type: text/html; charset=utf-8\r\n\r\n<p>html</p>\r\n--b1--\r\nepilogue";

TEST_F(MimeTest, MultipartEntities) {
  // Text and HTML bodies are lifted to msg even out of a nested multipart, while a part with no
  // type keeps its content in its own Body only. An attachment needs no Content-Disposition (the
  // ZIP part), and a file name without its closing quote is still read. "--x-y" is no delimiter,
  // so it stays in the text, and a part that is never closed runs to the end of the message.
  struct Case {
    std::string message;
    const char* expression;
    const char* expected;
  } cases[] = {
      {kAlternative,
       "[msg.BodyParts.length, msg.TextBody, msg.HTMLBody, typeof msg.Attachments, msg.BodyParts[0].Parent === msg,"
       " String(msg.BodyParts[1]), msg.BodyParts[0] + '!', msg.BodyParts[0]['Content-Type']].join('|')",
       "2|plain text|<p>html</p>|undefined|true|<p>html</p>|plain text!|text/plain"},
      {"Content-Type: multipart/mixed; boundary=abc; type=text/html\r\n\r\n--abc\r\n\r\nno type\r\n"
       "--abc\r\nContent-Type: image/png\r\nContent-Disposition: attachment; filename=\"pic.png\"\r\n"
       "Content-Transfer-Encoding: base64\r\n\r\nUE5H\r\n--abc--",
       "[msg.BodyParts.length, msg.BodyParts[0].Body, typeof msg.TextBody, msg.Attachments.length,"
       " msg.Attachments[0].FileName, msg.Attachments[0].Body, typeof msg.InlineAttachments].join('|')",
       "2|no type|undefined|1|pic.png|PNG|undefined"},
      {"Content-Type: multipart/mixed; boundary=\"m\"\r\n\r\n--m\r\n"
       "Content-Type: multipart/related; boundary=\"r\"\r\n\r\n--r\r\nContent-Type: text/html\r\n\r\n<img>\r\n"
       "--r\r\nContent-Type: image/png\r\nContent-Disposition: inline; filename=\"in.png\r\n\r\nPNG\r\n--r--\r\n"
       "--m\r\nContent-Type: application/zip\r\n\r\nZIP\r\n--m--\r\n",
       "[msg.HTMLBody, msg.InlineAttachments[0].FileName, msg.InlineAttachments[0].Parent.BodyParts.length,"
       " msg.Attachments[0].Body, typeof msg.Attachments[0].FileName, msg.BodyParts.length].join('|')",
       "<img>|in.png|2|ZIP|undefined|2"},
      {"Content-Type: multipart/mixed; boundary=x\r\n\r\n--x\r\nContent-Type: text/plain\r\n\r\nno end\r\n--x-y",
       "msg.BodyParts.length + '|' + msg.TextBody", "1|no end\r\n--x-y"},
      {"Content-Type: multipart/mixed; boundary=x\n\n--x\nContent-Type: text/plain\n\nfirst\n--x\n\nsecond\n--x--",
       "msg.BodyParts.length + '|' + msg.TextBody + '|' + msg.BodyParts[1].Body", "2|first|second"},
      {"Content-Type: multipart/mixed; boundary=x\r\n\r\nno delimiter at all", "msg.BodyParts.length", "0"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Parse(c.message), ResultOk) << c.message;
    EXPECT_EQ(Run(c.expression), c.expected) << c.message;
  }
}

// Each level's boundary differs, as a hostile sender would make them.
std::string Nested(int levels) {
  std::string head, tail;
  for (int i = 0; i < levels; i++) {
    // The names have to differ for a delimiter to tell which level it ends. From 11 levels on, one
    // name can also begin another, as b1 begins b10.
    std::string b = "b" + std::to_string(i);
    head += "Content-Type: multipart/mixed; boundary=" + b + "\r\n\r\n--" + b + "\r\n";
    // Prepending puts the innermost close first. Nested(2) opens b0 and then b1, and ends with the
    // close of b1 followed by that of b0.
    tail = "\r\n--" + b + "--" + tail;
  }
  return head + "Content-Type: text/plain\r\n\r\ncore" + tail;
}

TEST_F(MimeTest, NestingIsBounded) {
  ASSERT_EQ(Parse(Nested(10)), ResultOk);
  // d counts the steps down through the first parts. Ten multiparts take ten steps to the text
  // part, whose content must also be lifted all the way up to msg.
  EXPECT_EQ(Run("var p = msg, d = 0; while (p.BodyParts) { p = p.BodyParts[0]; d++; } d + '|' + p.Body + '|' + msg.TextBody"),
            "10|core|core");
  // Nesting that is too deep is no error: the parse succeeds and stops descending at the limit.
  ASSERT_EQ(Parse(Nested(10000)), ResultOk);
  // The entity at the limit keeps its content unparsed as a string. The inner delimiters and
  // headers stand before "core" in it, hence an index above 0, and no text body reaches msg.
  EXPECT_EQ(Run("var p = msg, d = 0; while (p.BodyParts) { p = p.BodyParts[0]; d++; }"
                "d + '|' + typeof p.Body + '|' + (p.Body.indexOf('core') > 0) + '|' + typeof msg.TextBody"),
            std::to_string(MimeMaxNesting) + "|string|true|undefined");
}

TEST_F(MimeTest, WriterOutputReadsBack) {
  SystemMailObject* m = nullptr;
  ASSERT_EQ(SystemMailObjectCreate(ProcessHeap(), &m), ResultOk);
  const char16_t* to[] = {u"Zoë <z@x.test>", u"b@x.test"};
  ASSERT_EQ(SystemMailObjectSetFrom(m, u"Shop <shop@x.test>", -1), ResultOk);
  ASSERT_EQ(SystemMailObjectSetTo(m, to, 2), ResultOk);
  // "=", "_" and "?" have a meaning inside encoded words, so the writer has to escape them for the
  // subject to come back unchanged.
  ASSERT_EQ(SystemMailObjectSetSubject(m, u"Grüße, = _ ? café", -1), ResultOk);
  std::u16string longText = u"Line one\r\n.leading dot\r\n";
  // Adds 40 times 7 characters, a single line of 280. That is beyond the 76 characters an encoded
  // line may have, so the writer must break it and the reader must join it again.
  for (int i = 0; i < 40; i++) longText += u"word=é ";
  ASSERT_EQ(SystemMailObjectSetTextBody(m, longText.c_str(), -1), ResultOk);
  ASSERT_EQ(SystemMailObjectSetHtmlBody(m, u"<p>Grüße</p>", -1), ResultOk);
  std::string bytes;
  // 7 is odd, so i * 7 runs through all 256 byte values before it repeats. The 1000 bytes
  // therefore hold every value at least three times, zeros and line breaks included.
  for (int i = 0; i < 1000; i++) bytes.push_back(static_cast<char>(i * 7));
  Stream* content = nullptr;
  ASSERT_EQ(MemoryStreamCreate(ProcessHeap(), 0, &content), ResultOk);
  StreamWriteAll(content, bytes.data(), static_cast<uint32_t>(bytes.size()));
  StreamSeek(content, 0, StreamSeekBegin);
  ASSERT_EQ(SystemMailObjectAddStreamAttachment(m, u"data.bin", -1, u"application/octet-stream", -1, content),
            ResultOk);
  Stream* out = nullptr;
  ASSERT_EQ(SystemMailObjectWrite(m, &out), ResultOk);
  JS::RootedValue v(cx);
  ASSERT_EQ(MimeMessageParse(cx, out, &v), ResultOk);
  // The streams and the mail object go before the checks, so the parsed message has to stand on
  // its own.
  StreamClose(out, 0);
  SystemMailObjectDestroy(m);
  StreamClose(content, 0);
  JS_DefineProperty(cx, *global, "msg", v, 0);
  EXPECT_EQ(Run("msg.Subject + '|' + msg.To + '|' + msg.HTMLBody + '|' + msg.Attachments[0].Body.length"),
            "Grüße, = _ ? café|Zoë <z@x.test>, b@x.test|<p>Grüße</p>|1000");
  // The long text is compared whole as UTF-16: the line breaks, the leading dot and the trailing
  // blank must all have survived.
  std::u16string text;
  JS::RootedValue textBody(cx);
  JS::RootedObject msgObj(cx, &v.toObject());
  ASSERT_TRUE(JS_GetProperty(cx, msgObj, "TextBody", &textBody));
  ASSERT_TRUE(JsValueToU16(cx, textBody, &text));
  EXPECT_EQ(text, longText);
  JS::RootedValue body(cx);
  // Run gives back text only, so the body is put into a global from which the raw bytes can be
  // fetched and compared.
  Run("var att = msg.Attachments[0].Body");
  ASSERT_TRUE(JS_GetProperty(cx, *global, "att", &body));
  std::string got;
  ASSERT_TRUE(JsValueToBytes(cx, body, &got));
  EXPECT_EQ(got, bytes);
}

}  // namespace

namespace {

// Wide messages cost linear time: many fields, many encoded words.
TEST_F(MimeTest, ManyFieldsAndEncodedWords) {
  std::string message;
  for (int i = 0; i < 20000; i++) message += "X-Field-" + std::to_string(i) + ": v\r\n";
  message += "Subject:";
  // The blanks between the words are kept, so the subject has 20000 words of 2 characters and
  // 19999 blanks: 59999 characters.
  for (int i = 0; i < 20000; i++) message += " =?utf-8?Q?w=C3=A9?=";
  message += "\r\n\r\nbody";
  ASSERT_EQ(Parse(message), ResultOk);
  // The 20001 keys are the numbered fields and Subject. TextBody is readable but not enumerable.
  EXPECT_EQ(Run("Object.keys(msg).length + '|' + msg.Subject.length + '|' + msg.TextBody"), "20001|59999|body");
}

}  // namespace
