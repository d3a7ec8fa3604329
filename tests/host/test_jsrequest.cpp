// The Request object in process: pair parsing and charsets, cookies, server
// variables, the form readers, body caps, the kept body of a pipe, and a
// Request used after its request ended.
#include <js/CompilationAndEvaluation.h>
#include <js/SourceText.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "base/streams/handlestream.h"
#include "enginefixture.h"
#include "host/cgi/cgiinternal.h"
#include "host/jsrequest.h"

using namespace enginetest;

namespace {

::testing::Environment* const engineEnvironment = ::testing::AddGlobalTestEnvironment(new EngineEnvironment(64));

// Make starts a request, Run evaluates scripts in it, EndRequest ends the request but leaves the
// global, and End closes the global as well. A test may run several requests in turn, but needs
// End between them: Make overwrites environment and input without releasing them, and assigning to
// a thread that is still joinable terminates the process.
class RequestTest : public ScriptGlobalTest {
 protected:
  // No global is opened here; Make does that, so scripts can run only after the first Make.
  void SetUp() override { cx = JavascriptEngineContext(); }
  void TearDown() override {
    // Runs even after a test has ended its own requests, so End has to cope with nothing being
    // left. The cap is put back because BodiesStopAtTheCap lowers it and later tests would
    // otherwise inherit the small value.
    End();
    CgiSetMaxRequestBody(CgiDefaultMaxRequestBody);
  }
  // A request with the variables and a body: a seekable memory stream, or
  // a pipe fed by a thread (the CGI case).
  void Make(const std::vector<std::pair<std::string, std::string>>& vars, const std::string& body = "",
            bool pipe = false) {
    // Each request has a global of its own, as ProcessRequest gives it.
    OpenScriptGlobal();
    // A fatal assertion inside OpenScriptGlobal returns from that function alone, so the failure
    // has to be looked up here before the global is used.
    if (HasFatalFailure()) return;
    std::string text;
    // One NAME=value line per variable: {"QUERY_STRING", "a=1"} becomes "QUERY_STRING=a=1\n". The
    // value may hold further equals signs, as query strings do.
    for (const auto& v : vars) text += v.first + "=" + v.second + "\n";
    std::u16string wide = Wide(text);
    ASSERT_EQ(CgiEnvironmentClone(nullptr, wide.c_str(), &environment), ResultOk);
    if (pipe) {  // NOLINT
      int fds[2];
      ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
      ASSERT_EQ(HandleStreamCreate(&input, ProcessHeap(), fds[0]), ResultOk);
      // A pipe holds a limited amount, so writing a body of megabytes from this thread would block
      // before any script could read it. The lambda takes its own copy of body because Make
      // returns while the thread is still writing.
      writer = std::thread([fds, body] {
        size_t done = 0;
        // write may accept part of what it is offered, so the loop carries on from done until the
        // body is out or a write fails.
        while (done < body.size()) {
          ssize_t n = write(fds[1], body.data() + done, body.size() - done);
          if (n <= 0) break;
          done += static_cast<size_t>(n);
        }
        // Closing the write end is what gives the reader an end of input; a read to the end would
        // otherwise wait forever.
        close(fds[1]);
      });
    } else {
      ASSERT_EQ(MemoryStreamCreate(ProcessHeap(), 0, &input), ResultOk);
      if (!body.empty()) {
        ASSERT_EQ(StreamWriteAll(input, body.data(), static_cast<uint32_t>(body.size())), ResultOk);
      }
      // Writing leaves the position at the end of the stream, and a read from there would find an
      // empty body.
      StreamSeek(input, 0, StreamSeekBegin);
    }
    ASSERT_EQ(JavascriptRequestCreate(ProcessHeap(), true, environment, input, cx, *global), ResultOk);
  }
  // The request's end; the global stays for scripts that look back.
  void EndRequest() {
    // The Request object was created over the environment and the stream, so it is ended before
    // either is released. The writer is joined before the read end closes; a test with a pipe
    // therefore has to read the whole body first, or the thread may stay blocked in write and the
    // join with it.
    if (environment) JavascriptRequestEnd(cx, *global);
    if (writer.joinable()) writer.join();
    if (input) StreamClose(input, 0);
    if (environment) CgiEnvironmentFree(environment);
    // Null pointers make a second call skip the releases, which matters when a test calls
    // EndRequest itself and TearDown calls it again through End.
    input = nullptr;
    environment = nullptr;
  }
  void End() {
    EndRequest();
    // A test that failed before its global opened, or has already closed it, leaves nothing more
    // to do.
    if (!global) return;
    JS_ClearPendingException(cx);
    CloseScriptGlobal();
  }
  // The script's value as text; "!" and the message when it throws.
  std::string Run(const std::string& source) {
    // Values are held in rooted variables because evaluating a script can run the garbage
    // collector, which may move or free what a plain pointer refers to.
    JS::RootedValue v(cx);
    JS::SourceText<mozilla::Utf8Unit> text;
    JS::CompileOptions options(cx);
    // Borrowed means the engine does not take over the buffer; source has to outlive the
    // evaluation, which it does as the caller's string.
    EXPECT_TRUE(text.init(cx, source.data(), source.size(), JS::SourceOwnership::Borrowed));
    // Cleared first, so that a code a test reads after Run was set by this script and not by an
    // earlier one.
    block.lastErrorCode = ResultOk;
    if (!JS::Evaluate(cx, options, text, &v)) {
      JS::RootedValue e(cx);
      JS_GetPendingException(cx, &e);
      JS_ClearPendingException(cx);
      // Only a thrown object has its message read. A thrown primitive, as from "throw 1", gives
      // just "!".
      JS::RootedObject eo(cx, e.isObject() ? &e.toObject() : nullptr);
      JS::RootedValue m(cx);
      std::u16string message;
      if (eo && JS_GetProperty(cx, eo, "message", &m)) JsValueToU16(cx, m, &message);
      return "!" + JsUtf16ToUtf8(message.data(), message.size());
    }
    std::string out;
    JsValueToUtf8(cx, v, &out);
    return out;
  }

  // Owned by the fixture, as is input: Make fills both and EndRequest releases them.
  CgiEnvironment* environment = nullptr;
  Stream* input = nullptr;
  // Started for pipe bodies only. EndRequest joins it, since destroying a joinable std::thread
  // terminates the process.
  std::thread writer;
};

// Repeated names gather into an array in order, a name without an equals sign gives null, and an
// empty value gives "". A pair splits at its first equals sign, so "a=b=c" is a with "b=c". In
// "%41+%4" the first escape becomes A and the plus a space, while the unfinished escape loses its
// percent sign and leaves 4. A leading ampersand yields an empty name, a trailing one yields
// nothing.
TEST_F(RequestTest, QueryPairsDecodeAndGroup) {
  struct Case {
    const char* query;
    const char* json;
  } cases[] = {
      {"a=1&a=2&b&c=", R"({"a":["1","2"],"b":null,"c":""})"},
      {"%41+%4", R"({"A 4":null})"},
      {"&x=1&", R"({"":null,"x":"1"})"},
      {"a=b=c&a=d&a=e", R"({"a":["b=c","d","e"]})"},
      {"n=%C3%A9%e2%82%ac", R"({"n":"é€"})"},
      {"", "{}"},
      {"toString=1", "{}"},  // the method stays the object's own
  };
  for (const Case& c : cases) {
    Make({{"QUERY_STRING", c.query}});
    EXPECT_EQ(Run("JSON.stringify(Request.QueryString)"), c.json) << c.query;
    // Converting the object to a string gives back the raw query, undecoded. This also holds for
    // "toString=1", because that pair does not replace the method the conversion calls.
    EXPECT_EQ(Run("String(Request.QueryString)"), c.query);
    End();
  }
}

// The charset in force when the query is first read decides the decoding. The lone byte E9 is
// malformed in UTF-8 and fails, while in iso-8859-1 it is character 233.
TEST_F(RequestTest, CharsetDecidesHowBytesRead) {
  Make({{"QUERY_STRING", "v=%E9"}});
  EXPECT_EQ(Run("Request.Charset"), "utf-8");
  EXPECT_EQ(Run("Request.QueryString.v"), "!Error could not parse querystring");
  // A failed parse is reported once: the first access throws and the next one gives null.
  EXPECT_EQ(Run("Request.QueryString"), "null");
  End();
  Make({{"QUERY_STRING", "v=%E9"}});
  EXPECT_EQ(Run("Request.Charset='iso-8859-1'; Request.QueryString.v.charCodeAt(0) + Request.Charset"),
            "233iso-8859-1");
  End();
  Make({{"QUERY_STRING", "v=%E9"}});
  // Assigning an unknown charset name does not throw by itself; the error appears when the query
  // has to be decoded.
  EXPECT_EQ(Run("Request.Charset='no-such-charset'; Request.QueryString"), "!Error could not parse querystring");
}

// A decoded value that starts with "js:" is read as a literal, so js%3A(%7Bx%3A1%7D) becomes
// js:({x:1}) and c.a.x is 1. Where the rest is no literal, as in js:Request or js:(, the text
// stays as it is, and so does the malformed escape %zz.
TEST_F(RequestTest, CookiesAreTypedDecodedAndFirstWins) {
  Make({{"HTTP_COOKIE", "a=js%3A(%7Bx%3A1%7D); b=%zz; c=js%3ARequest; d=js%3A(; a%20b=2; a=js%3A5; ; =x; Decrypt=1"}});
  EXPECT_EQ(Run("var c=Request.Cookies; [c.a.x, c.b, c.c, c.d, c['a b']].join('|')"), "1|%zz|js:Request|js:(|2");
  // The second a is ignored, and neither the empty segment nor the pair without a name makes an
  // entry. Decrypt=1 is left out too, which keeps the method callable in the next checks.
  EXPECT_EQ(Run("Object.keys(Request.Cookies).join(',')"), "a,b,c,d,a b");
  EXPECT_EQ(Run("Request.Cookies.Decrypt('nothing', {Key:'k', Hash:'SHA1', Algorithm:'AES'})"), "undefined");
  // Cookie b exists but was not enciphered; that gives undefined, just like a missing name, and no
  // exception.
  EXPECT_EQ(Run("Request.Cookies.Decrypt('b', {Key:'k', Hash:'SHA1', Algorithm:'AES'})"), "undefined");
}

// URL is derived. REQUEST_URI is used first, and QUERY_STRING is appended only if the URI has no
// question mark: "/p" with "q=1" gives "/p?q=1", but "/p?x" stays. PATH_INFO is the fallback, and
// with none of them URL is empty.
TEST_F(RequestTest, ServerVariables) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> vars;
    const char* url;
  } cases[] = {
      {{{"REQUEST_URI", "/p"}, {"QUERY_STRING", "q=1"}}, "/p?q=1"},
      {{{"REQUEST_URI", "/p?x"}, {"QUERY_STRING", "q=1"}}, "/p?x"},
      {{{"PATH_INFO", "/i"}}, "/i"},
      {{}, ""},
  };
  for (const Case& c : cases) {
    Make(c.vars);
    EXPECT_EQ(Run("Request.ServerVariables.URL"), c.url);
    EXPECT_EQ(Run("Request.ServerVariables.url"), c.url);
    End();
  }
  Make({{"HTTP_X_THING", "t"}});
  // URL is listed although no such variable was passed. REQUEST_METHOD in the next check is the
  // opposite: it reads as GET without having been passed, yet is not listed.
  EXPECT_EQ(Run("Object.keys(Request.ServerVariables).join(',')"), "HTTP_X_THING,URL");
  // join writes undefined and null as empty text, so the last field shows merely that NOPE has no
  // value.
  EXPECT_EQ(Run("var s=Request.ServerVariables; [s.http_x_thing, s.REQUEST_METHOD, s.NOPE].join('|')"), "t|GET|");
}

// The content type has a leading space and a parameter, and neither may stop the form from being
// recognised. The body is 12 bytes, counting the single byte E9.
TEST_F(RequestTest, UrlEncodedForm) {
  std::string body = "a=1&b=\xe9x&a=2";
  Make({{"CONTENT_TYPE", " application/x-www-form-urlencoded; charset=utf-8"},
        {"CONTENT_LENGTH", std::to_string(body.size())}},
       body);
  // The byte E9 is malformed in UTF-8 and is dropped, leaving "x" for b. This is milder than the
  // query string, where the escape %E9 makes the whole parse fail.
  EXPECT_EQ(Run("JSON.stringify(Request.Form) + '|' + Request.TotalBytes"), R"({"a":["1","2"],"b":"x"}|12)");
  // The string form keeps the raw body, one character per byte, so the dropped byte is still
  // visible here.
  EXPECT_EQ(Run("String(Request.Form) == 'a=1&b=\\xe9x&a=2'"), "true");
  // Reading Form has consumed the input, so nothing is left for BinaryRead.
  EXPECT_EQ(Run("Request.BinaryRead()"), "");
  End();
  // Without a length nothing is read.
  Make({{"CONTENT_TYPE", "application/x-www-form-urlencoded"}}, "a=1");
  // TotalBytes is -1 when no length was given; the raw text between the empty object and that
  // number is empty.
  EXPECT_EQ(Run("JSON.stringify(Request.Form) + String(Request.Form) + Request.TotalBytes"), "{}-1");
  End();
  Make({}, "a=1");
  // Without a content type there is no reader to choose, and Form is undefined instead of an empty
  // object.
  EXPECT_EQ(Run("typeof Request.Form"), "undefined");
  End();
  // A posted mail message reads as the parsed message.
  std::string message = "Subject: s\r\n\r\nb";
  Make({{"CONTENT_TYPE", "message/rfc822"}, {"CONTENT_LENGTH", std::to_string(message.size())}}, message);
  EXPECT_EQ(Run("Request.Form.Subject"), "s");
}

TEST_F(RequestTest, MultipartParts) {
  // The boundary is "-xyz", so the delimiter is "---xyz" with its two extra dashes. The preamble
  // holds the near miss "---xy", and the first part holds a "--xy" line that has to stay in its
  // value.
  std::string body =
      "preamble ---xy\r\n---xyz\r\n"
      "Content-Disposition: form-data; name=\"t\"\r\n\r\none\r\n--xy\r\n---xyz\r\n"
      "content-disposition: form-data; name=\"t\"\r\n\r\n\r\n---xyz\r\n"
      "Content-Disposition: form-data; name=\"f\"; filename=\"a b.txt\"\r\n\r\n\x01\xff\r\n---xyz\r\n"
      "Content-Disposition: form-data; filename=x\r\nContent-Type: image/png\r\n\r\nP\r\n---xyz--\r\nepilogue";
  Make({{"CONTENT_TYPE", "multipart/form-data; boundary=\"-xyz\"; charset=utf-8"},
        {"CONTENT_LENGTH", std::to_string(body.size())}},
       body);
  EXPECT_EQ(Run("JSON.stringify(Request.Form.t)"), R"(["one\r\n--xy",""])");
  // A part with a file name becomes an object. Without a Content-Type header its ContentType is
  // undefined, and its string form keeps one character per byte, so the bytes 01 and FF escape to
  // %01%FF.
  EXPECT_EQ(Run("var f=Request.Form.f; [f.FileName, typeof f.ContentType, f.ContentLength, escape(String(f))].join('|')"),
            "a b.txt|undefined|2|%01%FF");
  // A part without a name is filed under the empty name; its file name is accepted without quotes.
  EXPECT_EQ(Run("var f=Request.Form['']; [f.FileName, f.ContentType, f.valueOf()].join('|')"), "x|image/png|P");
  End();
  // With no boundary the body cannot be split, and the result is an empty form, not an error.
  Make({{"CONTENT_TYPE", "multipart/form-data"}, {"CONTENT_LENGTH", "3"}}, "abc");
  EXPECT_EQ(Run("JSON.stringify(Request.Form)"), "{}");
  End();
  // The part is never closed by a delimiter. That fails the whole form, and the second access
  // gives null, as with a failed query string.
  std::string cut = "--b\r\nContent-Disposition: form-data; name=\"t\"\r\n\r\nnever closed";
  Make({{"CONTENT_TYPE", "multipart/form-data; boundary=b"}, {"CONTENT_LENGTH", std::to_string(cut.size())}}, cut);
  EXPECT_EQ(Run("Request.Form"), "!Error could not process form data");
  EXPECT_EQ(block.lastErrorCode, ErrorUnexpected);
  EXPECT_EQ(Run("Request.Form"), "null");
}

// The content type picks the reader. The x-zorvo-data form takes literals that JSON lacks, such as
// a Date and an array hole that still counts towards the length of 3, but refuses a function call.
// The MessagePack body contains zero bytes, so its length of 9 is passed explicitly; a plain C
// string would end at the first zero.
TEST_F(RequestTest, SerialisedAndXmlBodies) {
  struct Case {
    const char* type;
    std::string body;
    const char* script;
    const char* expected;
  } cases[] = {
      {"application/json", R"({"x":[1,2]})", "Request.Form.x[1]===2", "true"},
      {"application/x-zorvo-data", "({x:new Date(5), y:[1,,3]})", "Request.Form.x.getTime()+'|'+Request.Form.y.length",
       "5|3"},
      {"application/x-zorvo-data", "(function(){return 1})()", "Request.Form", "!Error could not process form data"},
      {"application/x-msgpack", std::string("\x81\xa6\x02\0\0\0k\0\x05", 9), "JSON.stringify(Request.Form)", R"({"k":5})"},
      {"text/xml", "<a><b>x</b></a>", "Request.Form.toXMLString().replace(/\\s/g,'')", "<a><b>x</b></a>"},
  };
  for (const Case& c : cases) {
    Make({{"CONTENT_TYPE", c.type}, {"CONTENT_LENGTH", std::to_string(c.body.size())}}, c.body);
    std::string got = Run(c.script);
    EXPECT_EQ(got, c.expected) << c.type;
    End();
  }
}

TEST_F(RequestTest, BinaryReadCounts) {
  Make({{"CONTENT_LENGTH", "10"}}, "0123456789");
  // -1 asks for all that remains, whereas 0 and other negative counts read nothing and do not move
  // the position.
  EXPECT_EQ(Run("[Request.BinaryRead(3), Request.BinaryRead(0), Request.BinaryRead(-5), Request.BinaryRead(-1)].join('|')"),
            "012|||3456789");
  EXPECT_EQ(Run("Request.BinaryRead(4) + Request.BinaryRead()"), "");
  // An exception thrown while the argument is converted is replaced by the method's own error.
  EXPECT_EQ(Run("Request.BinaryRead({valueOf(){throw 1}})"),
            "!Error cannot convert number of bytes to read argument to a number");
  End();
  // A length past the body reads what is there; none given reads to the end.
  Make({}, "abc");
  // With no length the body is read to its end, and TotalBytes still reports -1 afterwards.
  EXPECT_EQ(Run("Request.BinaryRead() + Request.TotalBytes"), "abc-1");
}

// The cap is inclusive: 100 bytes pass and the 101st fails. Going over it is an error, and the
// body is not cut short silently.
TEST_F(RequestTest, BodiesStopAtTheCap) {
  CgiSetMaxRequestBody(100);
  std::string body(200, 'a');
  Make({{"CONTENT_LENGTH", "200"}}, body);
  EXPECT_EQ(Run("Request.BinaryRead()"), "!Error copying stdin to buffering stream");
  EXPECT_EQ(block.lastErrorCode, ErrorOutOfMemory);
  End();
  Make({}, body);
  // With no declared length the excess shows up only while reading, so the first 100 bytes are
  // delivered and the next single byte fails.
  EXPECT_EQ(Run("Request.BinaryRead(100).length"), "100");
  EXPECT_EQ(Run("Request.BinaryRead(1)"), "!Error reading 1 byte(s) of data from client");
  End();
  Make({}, std::string(100, 'a'));
  EXPECT_EQ(Run("Request.BinaryRead().length"), "100");
  End();
  // Each of these form types has to apply the cap and report the same error code.
  for (const char* type : {"application/x-www-form-urlencoded", "application/json", "multipart/form-data; boundary=a"}) {
    Make({{"CONTENT_TYPE", type}, {"CONTENT_LENGTH", "200"}}, body);
    EXPECT_EQ(Run("Request.Form"), "!Error could not process form data") << type;
    EXPECT_EQ(block.lastErrorCode, ErrorOutOfMemory) << type;
    End();
  }
}

TEST_F(RequestTest, CopyBodyGivesWhatWasReadThenTheRest) {
  for (bool pipe : {false, true}) {
    std::string body;
    // Counting numbers fill at least 3145728 bytes, so a lost or misplaced block would change the
    // text, which a body of one repeated letter would not show.
    for (int i = 0; body.size() < (3u << 20); i++) body += std::to_string(i) + ",";
    Make({{"CONTENT_LENGTH", std::to_string(body.size())}}, body, pipe);
    // A counted read is one read of the input: a pipe may give less.
    EXPECT_EQ(Run("var n = Request.BinaryRead(5).length;"
                  "for (var s; n < 2000005 && (s = Request.BinaryRead(2000005 - n)).length;) n += s.length; n"),
              "2000005") << pipe;
    Stream* copy = nullptr;
    ASSERT_EQ(MemoryStreamCreate(ProcessHeap(), 0, &copy), ResultOk);
    EXPECT_EQ(JavascriptRequestCopyBody(cx, *global, copy), ResultOk);
    MemoryStream* m = MemoryStreamFrom(copy);
    EXPECT_EQ(m->size, body.size()) << pipe;
    // Compared as a plain bool, so a mismatch does not print two bodies of 3 MiB.
    EXPECT_TRUE(m->size == body.size() && std::string(reinterpret_cast<char*>(m->buffer), m->size) == body) << pipe;
    StreamClose(copy, 0);
    // The copy consumed the rest.
    EXPECT_EQ(Run("Request.BinaryRead()"), "") << pipe;
    End();
  }
}

TEST_F(RequestTest, NestedRequestSharesFormAndCookiesButNotItsEnvironment) {
  Make({{"QUERY_STRING", "outer=1"}, {"HTTP_COOKIE", "c=1"}, {"CONTENT_TYPE", "application/json"},
        {"CONTENT_LENGTH", "7"}},
       "{\"f\":1}");
  // The outer request reads its form first, consuming the input, so the inner one can get f only
  // from what is shared. The charset is set here to show that it carries over too.
  EXPECT_EQ(Run("Request.Charset = 'iso-8859-1'; Request.Form.f"), "1");
  JS::RootedObject outer(cx, *global);
  JS::RootedObject inner(cx, JavascriptEngineNewGlobal(cx, &ScriptGlobalClass));
  ASSERT_TRUE(inner);
  CgiEnvironment* own = nullptr;
  // Clones the outer environment with QUERY_STRING replaced by "inner=2"; the inner query must
  // show this pair and not outer=1.
  ASSERT_EQ(CgiEnvironmentClone(environment, u"QUERY_STRING=inner=2", &own), ResultOk);
  {
    // The script and the objects it makes have to belong to the inner global, so its realm is
    // entered for this block and left at its end.
    JSAutoRealm in(cx, inner);
    ASSERT_EQ(JavascriptRequestClone(cx, outer, cx, inner, own), ResultOk);
    JS::RootedValue v(cx);
    const char* source =
        "[Request.Form.f, Request.Cookies.c, Request.QueryString.inner, Request.QueryString.outer, Request.Charset]"
        ".join('|')";
    JS::SourceText<mozilla::Utf8Unit> text;
    JS::CompileOptions options(cx);
    ASSERT_TRUE(text.init(cx, source, std::strlen(source), JS::SourceOwnership::Borrowed));
    ASSERT_TRUE(JS::Evaluate(cx, options, text, &v));
    std::string out;
    JsValueToUtf8(cx, v, &out);
    EXPECT_EQ(out, "1|1|2||iso-8859-1");
    // The inner request ends before its environment is freed below. Ending it must leave the
    // shared cookies usable by the outer request, which the last check reads.
    JavascriptRequestEnd(cx, inner);
  }
  CgiEnvironmentFree(own);
  EXPECT_EQ(Run("Request.Cookies.c"), "1");
}

// The variable lives in the global, which EndRequest leaves open, so a script can still reach the
// object. A method call then throws, while a property read quietly gives undefined.
TEST_F(RequestTest, RequestKeptPastItsEndIsRefused) {
  Make({{"QUERY_STRING", "a=1"}, {"CONTENT_LENGTH", "3"}}, "abc");
  Run("var kept = Request");
  EndRequest();
  EXPECT_EQ(Run("kept.BinaryRead()"), "!Error Request object is no longer available");
  EXPECT_EQ(Run("typeof kept.QueryString"), "undefined");
}

}  // namespace
