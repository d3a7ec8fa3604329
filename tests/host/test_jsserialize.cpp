// Value serialisation: the MessagePack form byte for byte, round trips in
// the text and MessagePack modes, the literal reader's refusals, and
// hostile MessagePack input.
#include <js/CompilationAndEvaluation.h>
#include <js/SourceText.h>

#include <cstring>
#include <string>
#include <vector>

#include "enginefixture.h"
#include "host/jsserialize.h"

using namespace enginetest;

namespace {

::testing::Environment* const engineEnvironment = ::testing::AddGlobalTestEnvironment(new EngineEnvironment(64));

// The mode argument picks the form: 0 is JSON, 1 is JavaScript source text and 2 is MessagePack.
// Write and Read go through a memory stream, and Literal calls the source reader directly.
class SerializeTest : public ScriptGlobalTest {
 protected:
  void TearDown() override {
    // Failures are to be reported by result code alone. An exception left pending by the
    // serialiser or the reader fails the test here, whichever call caused it.
    EXPECT_FALSE(JS_IsExceptionPending(cx));
    JS_ClearPendingException(cx);
    ScriptGlobalTest::TearDown();
  }
  // The value returned is not rooted, so a caller has to store it in a RootedValue at once, before
  // anything else can run the garbage collector.
  JS::Value Eval(const std::string& source) {
    JS::RootedValue v(cx);
    EXPECT_TRUE(Run(source, &v)) << source;
    return v;
  }
  // Gives a value as source text, so that whole structures, including holes and negative zero, can
  // be compared as one string.
  std::string Uneval(JS::HandleValue v) {
    JS::RootedString s(cx, JS_ValueToSource(cx, v));
    std::u16string text;
    if (!s || !JsStringToU16(cx, s, &text)) return "<failed>";
    return JsUtf16ToUtf8(text.data(), text.size());
  }
  // Serialises value in mode; bytes written, or the failure code in rc.
  std::string Write(int32_t mode, JS::HandleValue value, ResultCode* rc, const char* charset = "UTF-8") {
    Stream* s = nullptr;
    EXPECT_EQ(MemoryStreamCreate(ProcessHeap(), 0, &s), ResultOk);
    *rc = JavascriptValueSerialize(mode, charset, cx, s, value);
    MemoryStream* m = MemoryStreamFrom(s);
    // The bytes are copied out before the close releases the buffer. With size zero the buffer is
    // not touched, as it may not have been allocated.
    std::string bytes(m->size ? reinterpret_cast<const char*>(m->buffer) : "", m->size);
    StreamClose(s, 0);
    return bytes;
  }
  ResultCode Read(int32_t mode, const std::string& bytes, JS::MutableHandleValue out) {
    Stream* s = nullptr;
    EXPECT_EQ(MemoryStreamCreate(ProcessHeap(), 0, &s), ResultOk);
    if (!bytes.empty()) EXPECT_EQ(StreamWriteAll(s, bytes.data(), static_cast<uint32_t>(bytes.size())), ResultOk);
    // Back to the start, since the write above left the position at the end.
    StreamSeek(s, 0, StreamSeekBegin);
    ResultCode rc = JavascriptValueDeserialize(mode, cx, s, out);
    StreamClose(s, 0);
    return rc;
  }
  // Skips the stream and the charset detection, so a refusal seen here comes from the literal
  // reader itself.
  ResultCode Literal(const std::string& text, JS::MutableHandleValue out) {
    std::u16string wide = JsUtf8ToUtf16(text.data(), text.size());
    return JavascriptLiteralRead(cx, wide.data(), wide.size(), out);
  }
  static std::string Hex(const std::string& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    // The bytes are taken as unsigned, because a negative char would shift to a negative index. E9
    // gives digits 14 and 9, written "e9".
    for (unsigned char c : bytes) {
      if (!out.empty()) out += ' ';
      out += digits[c >> 4];
      out += digits[c & 15];
    }
    return out;
  }
  // Takes ints because a value such as 0xa8 in braces does not fit a signed char and would not
  // compile. Zero bytes are kept, where a string literal would end.
  static std::string Bytes(std::initializer_list<int> list) {
    std::string out;
    for (int b : list) out.push_back(static_cast<char>(b));
    return out;
  }
};

}  // namespace

// Strings, dates, expressions and undefined travel as raws: a 4-byte little-endian tag, then the
// payload. 'ab' is 4 tag bytes and 4 bytes of UTF-16, 8 in all, hence a8. Integers take the
// shortest form: 127 fits in one byte, 128 needs two. 70000 is hex 11170, written big-endian.
// 2147483648 is beyond a signed 32-bit integer and becomes a double, as does -0, whose sign an
// integer would lose.
TEST_F(SerializeTest, MessagePackFormIsByteExact) {
  const std::pair<const char*, const char*> cases[] = {
      {"'ab'", "a8 02 00 00 00 61 00 62 00"},
      {"127", "7f"},
      {"128", "cc 80"},
      {"-33", "d0 df"},
      {"1.5", "cb 3f f8 00 00 00 00 00 00"},
      {"-0", "cb 80 00 00 00 00 00 00 00"},
      {"70000", "ce 00 01 11 70"},
      {"2147483648", "cb 41 e0 00 00 00 00 00 00"},
      {"({a:1,b:undefined})", "82 a6 02 00 00 00 61 00 01 a6 02 00 00 00 62 00 a4 01 00 00 00"},
      {"null", "c0"},
      {"[true, false]", "92 c3 c2"},
      {"new Date(0)", "ac 03 00 00 00 00 00 00 00 00 00 00 00"},
      {"/a/gi", "aa 04 00 00 00 03 00 00 00 61 00"},
      {"/a/dsu", "aa 04 00 00 00 70 00 00 00 61 00"},
      {"new String('a')", "a6 02 00 00 00 61 00"},
      // A function inside a container is undefined, so the header's count holds.
      {"[1, function(){}]", "92 01 a4 01 00 00 00"},
      {"({f: function(){}})", "81 a6 02 00 00 00 66 00 a4 01 00 00 00"},
      {"({0: 'x'})", "81 00 a6 02 00 00 00 78 00"},
  };
  for (const auto& c : cases) {
    // The outer parentheses make the engine read each source as an expression.
    JS::RootedValue v(cx, Eval(std::string("(") + c.first + ")"));
    ResultCode rc;
    EXPECT_EQ(Hex(Write(2, v, &rc)), c.second) << c.first;
    EXPECT_EQ(rc, ResultOk) << c.first;
  }
}

// Wrapper objects come back as plain values: new Number(3) returns as 3. An error object survives
// only in source mode, and MessagePack turns it into an empty object. A hole stays a hole in
// source mode but becomes undefined in MessagePack, where each element of the array has to be
// written.
TEST_F(SerializeTest, EveryKindRoundTripsInSourceAndMessagePackModes) {
  // expression, its uneval after a round trip (the same in both modes unless
  // the third column says otherwise for mode 2)
  struct Case {
    const char* expression;
    const char* expected;
    // Null when both modes give the same result.
    const char* expectedMsgPack;
  };
  const Case cases[] = {
      {"undefined", "(void 0)", nullptr},
      {"null", "null", nullptr},
      {"true", "true", nullptr},
      {"-0", "-0", nullptr},
      {"NaN", "NaN", nullptr},
      {"-Infinity", "-Infinity", nullptr},
      {"1.25e-300", "1.25e-300", nullptr},
      {"'\\u00e9\\u0101\\n\"\\''", "\"\\xE9\\u0101\\n\\\"'\"", nullptr},
      {"new Date(5)", "(new Date(5))", nullptr},
      {"new Date(NaN)", "(new Date(NaN))", nullptr},
      {"/a\\/b[/]/gimsuy", "/a\\/b[/]/gimsuy", nullptr},
      {"new Number(3)", "3", nullptr},
      {"new Boolean(false)", "false", nullptr},
      {"[1, , 3]", "[1, (void 0), 3]", "[1, (void 0), 3]"},
      {"({a:{b:[1, 'x']}, 'c d':null, 7:2})", "({7:2, a:{b:[1, \"x\"]}, 'c d':null})", nullptr},
      {"new TypeError('m', 'f', 3)", "(new TypeError(\"m\", \"f\", 3))", "({})"},
  };
  for (const Case& c : cases) {
    for (int32_t mode : {1, 2}) {
      JS::RootedValue v(cx, Eval(std::string("(") + c.expression + ")"));
      ResultCode rc;
      std::string bytes = Write(mode, v, &rc);
      ASSERT_EQ(rc, ResultOk) << c.expression << " mode " << mode;
      JS::RootedValue back(cx);
      // Stops at the first failed read, because back would hold nothing worth comparing.
      ASSERT_EQ(Read(mode, bytes, &back), ResultOk) << c.expression << " mode " << mode << ": " << bytes;
      const char* expected = mode == 2 && c.expectedMsgPack ? c.expectedMsgPack : c.expected;
      // A hole reads back as a hole in source mode.
      if (mode == 1 && std::string(c.expression) == "[1, , 3]") expected = "[1, , 3]";
      EXPECT_EQ(Uneval(back), expected) << c.expression << " mode " << mode;
    }
  }
}

// Both cycles close below the top level, so comparing a child with the root or with its direct
// parent would not be enough.
TEST_F(SerializeTest, CyclesFailInEveryModeAndSharedValuesDoNot) {
  JS::RootedValue cyclic(cx, Eval("var o = {x: 1, self: {}}; o.self.back = o; o"));
  JS::RootedValue cyclicArray(cx, Eval("var a = [1]; a.push([a]); a"));
  for (int32_t mode : {0, 1, 2}) {
    ResultCode rc;
    Write(mode, cyclic, &rc);
    EXPECT_EQ(rc, ErrorFailure) << mode;
    Write(mode, cyclicArray, &rc);
    EXPECT_EQ(rc, ErrorFailure) << mode;
  }
  // The object s is reached three times but does not contain itself. The cycle check must
  // therefore look at the values on the current path, not at everything already visited.
  JS::RootedValue shared(cx, Eval("var s = {k: 1}; ({a: s, b: [s, s]})"));
  for (int32_t mode : {0, 1, 2}) {
    ResultCode rc;
    Write(mode, shared, &rc);
    EXPECT_EQ(rc, ResultOk) << mode;
  }
}

// Both text modes write undefined as a bare word, but JSON has no such value, so only source mode
// reads it back.
TEST_F(SerializeTest, TextModesWriteUndefinedAndConvertTheCharset) {
  JS::RootedValue undef(cx);
  ResultCode rc;
  EXPECT_EQ(Write(0, undef, &rc), "undefined");
  EXPECT_EQ(Write(1, undef, &rc), "undefined");
  JS::RootedValue back(cx);
  EXPECT_EQ(Read(0, "undefined", &back), ErrorFailure);
  EXPECT_EQ(Read(1, "undefined", &back), ResultOk);
  EXPECT_TRUE(back.isUndefined());

  JS::RootedValue text(cx, Eval("({a:[1,'\\u00e9'],b:null})"));
  EXPECT_EQ(Write(0, text, &rc), "{\"a\":[1,\"\xc3\xa9\"],\"b\":null}");
  // Each of the 22 characters takes two bytes, 44 in all, which leaves no room for a byte-order
  // mark. The plain e stands in for the accented letter, as both are one UTF-16 unit.
  EXPECT_EQ(Write(0, text, &rc, "UTF-16LE").size(), 2 * std::string("{\"a\":[1,\"e\"],\"b\":null}").size());
  EXPECT_EQ(Write(0, text, &rc, "ISO-8859-1"), "{\"a\":[1,\"\xe9\"],\"b\":null}");

  // Unicode forms are recognised without a byte-order mark (UTF-16) and
  // with one (UTF-8).
  std::string utf16;
  // A zero after each ASCII character gives UTF-16 in little-endian order.
  for (char c : std::string("{\"k\":[2]}")) {
    utf16.push_back(c);
    utf16.push_back('\0');
  }
  ASSERT_EQ(Read(0, utf16, &back), ResultOk);
  EXPECT_EQ(Uneval(back), "({k:[2]})");
  ASSERT_EQ(Read(0, "\xef\xbb\xbf{\"k\":3}", &back), ResultOk);
  EXPECT_EQ(Uneval(back), "({k:3})");
  ASSERT_EQ(Read(1, "\xef\xbb\xbf({k:4})", &back), ResultOk);
  EXPECT_EQ(Uneval(back), "({k:4})");
}

// Reading text must not run any of it. The variable ran is the witness: several entries would
// change it if evaluated, and it has to be 0 at the end. The list also refuses names, calls,
// operators, template strings, a second value after the first, and nesting too deep for the
// reader, where round brackets count like square ones.
TEST_F(SerializeTest, LiteralReaderRunsNothing) {
  Eval("var ran = 0;");
  const std::string refused[] = {
      "({}).constructor.constructor(\"return 1\")()",
      "(function(){})",
      "Request",
      "File",
      "({get x() { ran = 1; return 1; }})",
      "(ran = 1)",
      "[ran++]",
      "({a: ran})",
      "new Date(ran = 5)",
      "new Date()",
      "`x`",
      "Symbol()",
      "5n",
      "1 + 1",
      "({a:1}) ({b:2})",
      "\"\\101\"",
      "'unterminated",
      "[1, 2",
      std::string(10000, '[') + std::string(10000, ']'),
      std::string(1001, '(') + "1" + std::string(1001, ')'),
  };
  for (const std::string& text : refused) {
    JS::RootedValue v(cx);
    // The text is cut to 60 characters for the message, since one entry is 20000 characters long.
    EXPECT_EQ(Literal(text, &v), ErrorFailure) << text.substr(0, 60);
    // After a refusal the output is undefined, so no half-built value gets out.
    EXPECT_TRUE(v.isUndefined());
    EXPECT_FALSE(JS_IsExceptionPending(cx));
  }
  JS::RootedValue ran(cx, Eval("ran"));
  EXPECT_EQ(ran.toInt32(), 0);
}

// Number, String and Boolean wrappers are read as plain values. The code point 1F600 is stored as
// the surrogate pair D83D DE00. In "[1, ,]" the final comma adds no element, so the array has one
// value and one hole. Key 3 moves to the front because integer keys are listed first.
TEST_F(SerializeTest, LiteralReaderReadsTheEngineForms) {
  const std::pair<std::string, const char*> cases[] = {
      {"(new Date(5))", "(new Date(5))"},
      {"(new Number(3))", "3"},
      {"(new String(\"s\"))", "\"s\""},
      {"(new Boolean(true))", "true"},
      {"/a\\/b/gi", "/a\\/b/gi"},
      {"[1, , 3]", "[1, , 3]"},
      {"[1, ,]", "[1, ,]"},
      {"(void 0)", "(void 0)"},
      {"\"\\xE9\\u0101\\u{1F600}\\0\"", "\"\\xE9\\u0101\\uD83D\\uDE00\\x00\""},
      {"'it\\'s'", "\"it's\""},
      {"(new Error(\"m\", \"f\", 3))", "(new Error(\"m\", \"f\", 3))"},
      {"(new RangeError(\"r\", \"g\", 9))", "(new RangeError(\"r\", \"g\", 9))"},
      {"({a:1, 'b c':[-0, 1e21, .5], 3:null, __proto__:7})", "({3:null, a:1, 'b c':[-0, 1e+21, 0.5], __proto__:7})"},
      {" ( ( {} ) ) ", "({})"},
  };
  for (const auto& c : cases) {
    JS::RootedValue v(cx);
    ASSERT_EQ(Literal(c.first, &v), ResultOk) << c.first;
    EXPECT_EQ(Uneval(v), c.second) << c.first;
  }
  // The key __proto__ stays an own property; the prototype is untouched.
  JS::RootedValue v(cx);
  // In ordinary source this key would set the prototype, and the lookup of polluted, which follows
  // the prototype chain, would then find 1.
  ASSERT_EQ(Literal("({__proto__: {polluted: 1}})", &v), ResultOk);
  JS::RootedObject obj(cx, &v.toObject());
  JS::RootedValue polluted(cx);
  ASSERT_TRUE(JS_GetProperty(cx, obj, "polluted", &polluted));
  EXPECT_TRUE(polluted.isUndefined());
}

// A count in the input is only a claim. The array32 entry announces 2^31 elements with 5 bytes
// behind it, so memory must not be reserved from the count alone. Raws are checked as well: one of
// 2 bytes cannot hold the 4-byte tag.
TEST_F(SerializeTest, HostileMessagePackFailsWithoutLargeAllocations) {
  const std::pair<const char*, std::string> refused[] = {
      {"truncated raw", Bytes({0xa8, 0x02, 0x00, 0x00, 0x00, 0x61})},
      {"unknown tag", Bytes({0xa4, 0x09, 0x00, 0x00, 0x00})},
      {"raw shorter than its tag", Bytes({0xa2, 0x02, 0x00})},
      {"date payload too short", Bytes({0xa6, 0x03, 0x00, 0x00, 0x00, 0x00, 0x00})},
      {"array32 of 2^31", Bytes({0xdd, 0x80, 0x00, 0x00, 0x00, 0x01, 0x02, 0x03, 0x04, 0x05})},
      {"map32 of 2^32-1", Bytes({0xdf, 0xff, 0xff, 0xff, 0xff, 0x01, 0x02, 0x03, 0x04, 0x05})},
      {"raw32 past the end", Bytes({0xdb, 0x7f, 0xff, 0xff, 0xff, 0x02, 0x00, 0x00, 0x00})},
      {"extension type", Bytes({0xd4, 0x01, 0x02})},
      {"never used", Bytes({0xc1})},
      {"truncated array", Bytes({0x92, 0x01})},
  };
  for (const auto& c : refused) {
    JS::RootedValue v(cx);
    EXPECT_EQ(Read(2, c.second, &v), ErrorFailure) << c.first;
    EXPECT_TRUE(v.isUndefined()) << c.first;
  }
  JS::RootedValue v(cx);
  // No input at all is a success that gives undefined, unlike input that breaks off in the middle.
  EXPECT_EQ(Read(2, "", &v), ResultOk);
  EXPECT_TRUE(v.isUndefined());
}

// Integers keep their low 32 bits, read as signed: hex 100000005 becomes 5, and ffffffff becomes
// -1. One value is read and what follows is left alone, so the bytes 01 02 give 1.
TEST_F(SerializeTest, MessagePackReaderTakesOtherFormsAndCutsIntegers) {
  const std::pair<std::string, const char*> cases[] = {
      {Bytes({0xcf, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x05}), "5"},
      {Bytes({0xce, 0xff, 0xff, 0xff, 0xff}), "-1"},
      {Bytes({0xd3, 0xff, 0xff, 0xff, 0xff, 0x7f, 0xff, 0xff, 0xff}), "2147483647"},
      {Bytes({0xca, 0x3f, 0xc0, 0x00, 0x00}), "1.5"},
      // str 8 and bin 8 carry raws too
      {Bytes({0xd9, 0x06, 0x02, 0x00, 0x00, 0x00, 0x41, 0x00}), "\"A\""},
      {Bytes({0xc4, 0x06, 0x02, 0x00, 0x00, 0x00, 0x42, 0x00}), "\"B\""},
      // keys: integers set elements, other keys are read and dropped
      {Bytes({0x83, 0x01, 0x02, 0xc0, 0x03, 0xa6, 0x02, 0x00, 0x00, 0x00, 0x6b, 0x00, 0x04}), "({1:2, k:4})"},
      {Bytes({0x01, 0x02}), "1"},
  };
  for (const auto& c : cases) {
    JS::RootedValue v(cx);
    ASSERT_EQ(Read(2, c.first, &v), ResultOk) << c.second;
    EXPECT_EQ(Uneval(v), c.second);
  }
}

// The limit is 1000 levels for the writer and the reader alike, so whatever MessagePack can write
// can be read back. 1001 is the first depth that fails on either side.
TEST_F(SerializeTest, NestingIsBoundedTheSameOnBothSides) {
  for (int depth : {40, 1000, 1001}) {
    // Wraps the value from the inside out, so a depth of 2 gives [[1]].
    std::string source = "var v = 1; for (var i = 0; i < " + std::to_string(depth) + "; i++) v = [v]; v";
    JS::RootedValue v(cx, Eval(source));
    ResultCode rc;
    std::string bytes = Write(2, v, &rc);
    if (depth <= 1000) {
      ASSERT_EQ(rc, ResultOk) << depth;
      JS::RootedValue back(cx);
      ASSERT_EQ(Read(2, bytes, &back), ResultOk) << depth;
      JS::RootedValue original(cx, v);
      EXPECT_EQ(Uneval(back), Uneval(original));
      // The engine's own source writer gives up well before 1000 levels;
      // the reader takes them all.
      if (depth == 40) {
        std::string text = Write(1, v, &rc);
        EXPECT_EQ(rc, ResultOk);
      }
      // The source text is built by hand, which lets the reader be tried at 1000 levels without
      // the writer.
      std::string text = std::string(depth, '[') + "1" + std::string(depth, ']');
      EXPECT_EQ(Read(1, text, &back), ResultOk) << depth;
      EXPECT_EQ(Uneval(back), Uneval(original));
    } else {
      EXPECT_EQ(rc, ErrorFailure);
      Write(1, v, &rc);
      EXPECT_EQ(rc, ErrorFailure);
      JS::RootedValue back(cx);
      // The byte 91 opens an array of one element, so 1001 of them and a final 1 are well-formed
      // input that only the depth limit refuses.
      EXPECT_EQ(Read(2, std::string(1001, '\x91') + "\x01", &back), ErrorFailure);
      EXPECT_EQ(Read(1, std::string(1001, '[') + "1" + std::string(1001, ']'), &back), ErrorFailure);
    }
  }
}
