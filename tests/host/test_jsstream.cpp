// Script stream classes: byte and text members, closed streams, foreign
// `this`, compression filters over script streams, text detection and the
// native string streams.
#include <js/CompilationAndEvaluation.h>
#include <js/GCAPI.h>
#include <js/SourceText.h>

#include <cstring>
#include <string>

#include "enginefixture.h"
#include "host/jsstream.h"

using namespace enginetest;

namespace {

::testing::Environment* const engineEnvironment = ::testing::AddGlobalTestEnvironment(new EngineEnvironment(64));

// Fixture for the script stream tests. Each test runs short scripts against its global and
// compares the text that comes back, so a test's expectations are written as one joined string.
class StreamTest : public ScriptGlobalTest {
 protected:
  void SetUp() override {
    ScriptGlobalTest::SetUp();
    // A fatal failure in the base SetUp only returns from that function, so it has to be checked
    // here before a script is run on a context that may not be set up.
    if (HasFatalFailure()) return;
    // Each script's errors come back as their message.
    Eval("function attempt(f) { try { f(); return 'no error'; } catch (e) { return String(e.message); } }");
  }
  // Runs a script and returns its value. A script that throws is recorded as a non-fatal failure
  // with its source, and the exception is cleared so that the next script does not start with one
  // pending. The returned value is no longer rooted, so callers root it before anything that can
  // collect.
  JS::Value Eval(const std::string& source) {
    JS::RootedValue v(cx);
    bool ok = Run(source, &v);
    EXPECT_TRUE(ok) << source;
    if (!ok) JS_ClearPendingException(cx);
    return v;
  }
  std::string EvalString(const std::string& source) {
    // Rooted first, because turning the value into text can allocate and so collect.
    JS::RootedValue v(cx, Eval(source));
    return Text(v);
  }
};

}  // namespace

TEST_F(StreamTest, StringStreamsReadTheBytesOfTheirText) {
  // One wide character is two bytes, so Length is 2. U+0101 has the same byte in both halves,
  // which makes the expected text independent of byte order.
  EXPECT_EQ(EvalString("var w = new WideStringStream('\\u0101'); [w.Length, escape(w.Read())].join()"), "2,%01%01");
  // The narrow stream keeps one byte per character, the low 8 bits: U+0101 becomes 01 and 'b'
  // stays as it is, again two bytes but for two characters.
  EXPECT_EQ(EvalString("var s = new StringStream('\\u0101b'); [s.Length, escape(s.Read())].join()"), "2,%01b");
  // Asking for 3 bytes of 2 gives a short read. At the end the answer is an empty string, and the
  // position stays at 2 instead of moving by the requested count.
  EXPECT_EQ(EvalString("var s = new StringStream('ab'); [s.Read(3), '[' + s.Read(3) + ']', s.Position].join()"),
            "ab,[],2");
  // Whence 2 counts from the end: 3 - 1 = 2, which leaves only the last byte to read.
  EXPECT_EQ(EvalString("var s = new StringStream('abc'); s.Seek(-1, 2); s.Read()"), "c");
  EXPECT_EQ(EvalString("var s = new StringStream('x'); [s.CanRead, s.CanWrite, s.CanSeek].join()"), "true,false,true");
  // Positions up to 2^53 are taken as they are; anything else is refused.
  EXPECT_EQ(EvalString("var s = new StringStream('x'); s.Seek(Math.pow(2, 53)); s.Position"), "9007199254740992");
  // 2^54 is still a whole number in a double, so this row tests the range limit, while the 1.5
  // below tests the fraction.
  EXPECT_EQ(EvalString("attempt(function() { new StringStream('x').Seek(Math.pow(2, 53) * 2); })"),
            "Error converting position argument to integer");
  EXPECT_EQ(EvalString("attempt(function() { new StringStream('x').Seek(1.5); })"),
            "Error converting position argument to integer");
  EXPECT_EQ(EvalString("attempt(function() { new StringStream('x').Write('y'); })"), "Error writing to stream");
  EXPECT_EQ(EvalString("attempt(function() { new StringStream(); })"),
            "Error insufficient arguments to StringStream constructor");
}

TEST_F(StreamTest, MemoryStreamMembersAndTheirErrors) {
  // Null, undefined and the empty string add no bytes, not even the words "null" or "undefined",
  // so Length stays at 3. The last read shows that the end of the data is an empty string and not
  // undefined.
  EXPECT_EQ(EvalString("var m = new MemoryStream(); m.Write('abc'); m.Write(null); m.Write(undefined); m.Write('');"
                       "m.Seek(0); [m.Length, m.Position, m.Read(2), m.Read(), m.Read(5) === ''].join()"),
            "3,0,ab,c,true");
  // Truncate(2) drops "cdef". The seek back to 0 is needed because Read starts at the current
  // position, not at the start of the data.
  EXPECT_EQ(EvalString("var m = new MemoryStream(16); m.Write('abcdef'); m.Truncate(2); m.Seek(0); m.Read()"), "ab");
  // A huge count reads what is there without reserving the count.
  EXPECT_EQ(EvalString("var m = new MemoryStream(); m.Write('xy'); m.Seek(0); m.Read(0x7fffffff)"), "xy");
  // Writing to a memory stream narrows text as StringStream does: U+0101 goes in as 01 and U+00FF
  // as FF.
  EXPECT_EQ(EvalString("var m = new MemoryStream(); m.Write('\\u0101\\u00ff'); m.Seek(0); escape(m.Read())"),
            "%01%FF");
  // Pairs of script and exact message. The message cannot be derived from the member's name: on a
  // closed stream Seek answers with the flushing text and Position with the closing text, so a
  // change to shared checks shows up here.
  const std::pair<const char*, const char*> errors[] = {
      {"new MemoryStream().Seek(0, 3)", "Error converting whence argument"},
      {"new MemoryStream().Seek()", "Error no position argument specified"},
      {"var m = new MemoryStream(); m.Close(); m.Close()", "Error closing already closed stream"},
      {"var m = new MemoryStream(); m.Close(); m.Read()", "Error reading from closed stream"},
      {"var m = new MemoryStream(); m.Close(); m.Write('a')", "Error writing to closed stream"},
      {"var m = new MemoryStream(); m.Close(); m.Seek(0)", "Error flushing closed stream"},
      {"var m = new MemoryStream(); m.Close(); m.Position", "Error closing already closed stream"},
      {"new MemoryStream().Write()", "Error insufficient arguments to stream write"},
      {"new MemoryStream().Compare(new MemoryStream())", "Stream Compare not implemented"},
      {"new MemoryStream(-5)", "Error creating memory stream"},
      {"new GzipStream(5)", "Error wrapping non stream in gzip stream not implemented"},
      {"new Bzip2Stream({})", "Error wrapping non stream in gzip stream not implemented"},
  };
  // Each row runs inside its own function, so its `var m` is local and no row sees the closed
  // stream of another.
  for (const auto& e : errors)
    EXPECT_EQ(EvalString(std::string("attempt(function() { ") + e.first + "; })"), e.second) << e.first;
  // Unlike Position, these three properties can be read after Close without an error.
  EXPECT_EQ(EvalString("var m = new MemoryStream(); m.Close(); [m.Closed, m.CanRead, m.CanWrite].join()"),
            "true,false,false");
}

TEST_F(StreamTest, MembersRefuseAForeignThis) {
  // The wrong receivers cover different kinds: a plain object, another host object, a built-in
  // Date, a primitive, and the prototype itself, which has the methods but no stream behind it.
  // The Length getter is taken from its descriptor because an accessor can be called on a foreign
  // object too.
  const char* calls[] = {
      "MemoryStream.prototype.Read.call({})",
      "MemoryStream.prototype.Write.call(Debug, 'x')",
      "MemoryStream.prototype.Close.call(new Date())",
      "Object.getOwnPropertyDescriptor(MemoryStream.prototype, 'Length').get.call({})",
      "TextStream.prototype.ReadLine.call(5)",
      "MemoryStream.prototype.Read.call(MemoryStream.prototype)",
  };
  for (const char* call : calls) {
    EXPECT_EQ(EvalString(std::string("attempt(function() { ") + call + "; })"),
              "Error stream method called on an object that is not a stream")
        << call;
  }
}

TEST_F(StreamTest, CompressionFiltersOverScriptStreams) {
  for (const char* kind : {"GzipStream", "DeflateStream", "Bzip2Stream"}) {
    std::string k = kind;
    // The data is 18890 characters of repetitive text, so the packed form must be smaller. Closing
    // z has to come before m.Length is read, since a compressor holds output back until it is
    // finished. That m can still be rewound afterwards shows that closing the filter leaves its
    // target open.
    std::string script =
        "var data = ''; for (var i = 0; i < 2000; i++) data += 'line ' + i + '\\n';"
        "var m = new MemoryStream(); var z = new " + k + "(m); z.Write(data); z.Close();"
        "var packed = m.Length; m.Seek(0);"
        "var back = new " + k + "(m).Read();"
        "[back === data, packed > 0 && packed < data.length].join()";
    EXPECT_EQ(EvalString(script), "true,true") << kind;
  }
  // A filter without a target accepts writes and closes without an error; its output goes nowhere.
  EXPECT_EQ(EvalString("var g = new GzipStream(); g.Write('lost'); g.Close(); 'ok'"), "ok");
  // The filter reads a closed owner's stream as a failure, not as memory
  // that is gone.
  EXPECT_EQ(EvalString("var m = new MemoryStream(); var g = new GzipStream(m); m.Close();"
                       "attempt(function() { g.Write('x'); g.Close(); })"),
            "Error closing stream");
  // Owners and filters die together in any order.
  Eval("for (var i = 0; i < 200; i++) { var m = new MemoryStream(); var g = new GzipStream(m); g.Write('abc'); }");
  // The loop's variables are globals, so the last pair is still reachable until they are cleared.
  // None of the pairs was closed by the script, which leaves the cleanup to the collector.
  Eval("m = g = null;");
  // There is no expectation here: the check is that finalizing the pairs does not crash.
  JS_GC(cx);
}

// A text stream built from a string takes each character as one byte. In the first case EF BB BF
// is the mark and C3 A9 the two bytes of U+00E9, which escape shows as %E9.
TEST_F(StreamTest, TextStreamsDetectTheirEncoding) {
  // A UTF-8 mark is skipped; the bytes decode as UTF-8.
  EXPECT_EQ(EvalString("escape(new TextStream('\\u00ef\\u00bb\\u00bfh\\u00c3\\u00a9').Read())"), "h%E9");
  // A UTF-16LE mark without a charset argument.
  EXPECT_EQ(EvalString("var m = new MemoryStream(); m.Write('\\u00ff\\u00feh\\u0000i\\u0000'); m.Seek(0);"
                       "new TextStream(m).Read()"),
            "hi");
  // With the charset named, the byte E9 is a complete character, and Read(3) stops before it.
  EXPECT_EQ(EvalString("new TextStream('caf\\u00e9', 'ISO-8859-1').Read(3)"), "caf");
  // A source that cannot seek, longer than what detection reads ahead.
  EXPECT_EQ(EvalString("var data = ''; for (var i = 0; i < 3000; i++) data += String.fromCharCode(97 + i % 26);"
                       "var m = new MemoryStream(); var g = new GzipStream(m); g.Write(data); g.Close(); m.Seek(0);"
                       "new TextStream(new GzipStream(m), 'utf-8').Read() === data"),
            "true");
  // The line members return undefined, which join writes as nothing, leaving two commas for three
  // values. The typeof tells undefined from an empty string, which join would show the same way.
  EXPECT_EQ(EvalString("var t = new TextStream('x'); [t.ReadLine(), t.ReadLines(), t.WriteLine('y')].join() + "
                       "typeof t.ReadLine()"),
            ",,undefined");
  EXPECT_EQ(EvalString("attempt(function() { new TextStream(); })"),
            "Error insufficient arguments to TextInputStream constructor");
  // Text written to a text stream is converted to its charset.
  EXPECT_EQ(EvalString("var m = new MemoryStream(); var t = new TextStream(m, 'UTF-8'); t.Write('\\u00e9'); t.Close();"
                       "m.Seek(0); escape(m.Read())"),
            "%C3%A9");
}

TEST_F(StreamTest, NativeCallersWrapTheirOwnStreams) {
  Stream* memory = nullptr;
  ASSERT_EQ(MemoryStreamCreate(ProcessHeap(), 0, &memory), ResultOk);
  ASSERT_EQ(StreamWriteAll(memory, "wrapped", 7), ResultOk);
  // Writing left the position at 7, so without this the script's first Read would find nothing.
  StreamSeek(memory, 0, StreamSeekBegin);
  JS::RootedObject obj(cx);
  // The stream is passed by address because a successful wrap takes it over and clears the
  // caller's pointer. This is why the test never closes it.
  ASSERT_EQ(JavascriptStreamWrap(false, nullptr, cx, &memory, true, nullptr, &obj), ResultOk);
  EXPECT_EQ(memory, nullptr);
  JS::RootedValue v(cx, JS::ObjectValue(*obj));
  // Storing the object on the global lets the script reach it by name and also keeps it alive.
  ASSERT_TRUE(JS_SetProperty(cx, *global, "wrapped", v));
  // A key count is never negative, so the last part only proves that enumerating the wrapper's
  // properties does not throw.
  EXPECT_EQ(EvalString("[wrapped.Read(), wrapped.Length, Object.keys(wrapped).length >= 0].join()"), "wrapped,7,true");
  // The wrapped object is a stream provider (StreamHolderGetStream).
  Stream* provided = nullptr;
  EXPECT_EQ(JsStreamFromValue(cx, v, &provided), ResultOk);
  EXPECT_NE(provided, nullptr);

  Stream* text = nullptr;
  ASSERT_EQ(MemoryStreamCreate(ProcessHeap(), 0, &text), ResultOk);
  // Eight bytes: three for the mark, then two, one and two for the three characters.
  ASSERT_EQ(StreamWriteAll(text, "\xef\xbb\xbf\xc3\xa9t\xc3\xa9", 8), ResultOk);
  StreamSeek(text, 0, StreamSeekBegin);
  JS::RootedObject textObject(cx);
  ASSERT_EQ(JavascriptTextStreamWrap(cx, &text, nullptr, nullptr, &textObject), ResultOk);
  v.setObject(*textObject);
  ASSERT_TRUE(JS_SetProperty(cx, *global, "text", v));
  EXPECT_EQ(EvalString("escape(text.Read())"), "%E9t%E9");
}

// A filter over the response that the script leaves open, kept past its
// request, neither reaches the finished response nor crashes a later
// request or collection.
TEST(StreamRequests, FiltersOverTheResponseEndWithTheirRequest) {
  ScratchDir dir;
  // The first filter is closed and so completes its output in the response. The second is left
  // open and stored in Application, which the second script reads in a later request.
  std::string first = dir.Write("first.js",
                                "var g = new GzipStream(Response); g.Write('hello'); g.Close();"
                                "var open = new GzipStream(Response); open.Write('left open');"
                                "Application.kept = open;");
  // Write may only buffer, so the failure is allowed to come from either call. "no error" in the
  // body would mean that the late data was accepted.
  std::string second = dir.Write("second.js",
                                 "try { Application.kept.Write('late'); Application.kept.Close(); Response.Write('no error'); }"
                                 "catch (e) { Response.Write(e.message); }");
  Answer a = Request(first);
  // Fatal, because the next two lines index into the body. 1f 8b are the two bytes a gzip stream
  // starts with, so the body begins with the first filter's output.
  ASSERT_GE(a.body().size(), 2u);
  EXPECT_EQ(static_cast<unsigned char>(a.body()[0]), 0x1f);
  EXPECT_EQ(static_cast<unsigned char>(a.body()[1]), 0x8b);
  // Collects what the first request left behind while Application still refers to the open filter,
  // so the filter has to survive this and still fail in an orderly way in the next request.
  JS_GC(JavascriptEngineContext());
  EXPECT_EQ(Request(second).body(), "Error closing stream");
  JS_GC(JavascriptEngineContext());
}
