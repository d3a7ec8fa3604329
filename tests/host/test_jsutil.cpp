// The engine helpers: checked private access, stream providers, text
// conversions, the value questions of jsapiext and the string-buffer stream.
#include <js/CompilationAndEvaluation.h>
#include <js/SourceText.h>

#include <cstring>

#include "enginefixture.h"
#include "host/jsapiext.h"
#include "host/jsresponse.h"
#include "host/stringbufferstream.h"

using namespace enginetest;

namespace {

::testing::Environment* const engineEnvironment = ::testing::AddGlobalTestEnvironment(new EngineEnvironment(64));

// Both classes have the same shape, one reserved slot, so nothing but the class pointer tells
// their objects apart. The access check has to rely on that pointer.
const JSClass kAlphaClass = {"Alpha", JSCLASS_HAS_RESERVED_SLOTS(1)};
const JSClass kBetaClass = {"Beta", JSCLASS_HAS_RESERVED_SLOTS(1)};

// The stream pointer is borrowed: the block never closes it, and the test that made the stream
// does.
struct AlphaPrivate : JsPrivateBlock {
  Stream* stream;
};

ResultCode AlphaGetStream(JSContext*, void* block, Stream** stream) {
  *stream = static_cast<AlphaPrivate*>(block)->stream;
  // The cast above is unchecked, so this callback may only be set in blocks that really are an
  // AlphaPrivate.
  return ResultOk;
}

// A realm to evaluate in.
class EngineTest : public ScriptGlobalTest {
 protected:
  // A throwing script is a non-fatal failure and the test goes on with undefined. The result is
  // returned unrooted, so callers put it in a Rooted at once.
  JS::Value Eval(const char* source) {
    JS::RootedValue v(cx);
    EXPECT_TRUE(Run(source, &v)) << source;
    return v;
  }
  // Null stands for any value that is not an object, so a caller that needs one has to check
  // before using it.
  JSObject* EvalObject(const char* source) {
    JS::Value v = Eval(source);
    return v.isObject() ? &v.toObject() : nullptr;
  }
};

}  // namespace

TEST_F(EngineTest, PrivateAccessChecksTheClass) {
  ASSERT_TRUE(JsHostClassRegister(&kAlphaClass));
  ASSERT_TRUE(JsHostClassRegister(&kBetaClass));
  EXPECT_TRUE(JsHostClassRegister(&kAlphaClass));  // idempotent
  Stream* memory = nullptr;
  ASSERT_EQ(MemoryStreamCreate(ProcessHeap(), 0, &memory), ResultOk);
  AlphaPrivate alpha{};
  // The callback in the block is how JsStreamFromValue gets from an object to its stream without
  // knowing AlphaPrivate.
  alpha.getStream = AlphaGetStream;
  alpha.stream = memory;
  JS::RootedObject a(cx, JS_NewObject(cx, &kAlphaClass));
  JS::RootedObject b(cx, JS_NewObject(cx, &kBetaClass));
  JsSetPrivate(a, &alpha);
  // The same block goes into the object of the other class on purpose, so that a null answer for b
  // can only come from the class check.
  JsSetPrivate(b, &alpha);
  EXPECT_EQ(JsGetPrivate(a, &kAlphaClass), &alpha);
  EXPECT_EQ(JsGetPrivate(b, &kAlphaClass), nullptr);  // right block, wrong class
  EXPECT_EQ(JsGetPrivate(JS_NewPlainObject(cx), &kAlphaClass), nullptr);

  JS::RootedValue v(cx, JS::ObjectValue(*a));
  Stream* got = nullptr;
  EXPECT_EQ(JsStreamFromValue(cx, v, &got), ResultOk);
  // The provider hands out the very stream stored in the block, not a copy.
  EXPECT_EQ(got, memory);
  EXPECT_TRUE(JsIsStreamProvider(v));
  // Three kinds of object and two values that are not objects at all. Not being a provider is an
  // ordinary answer, ResultFalse, and not an error.
  struct NotProvider {
    const char* source;
  } others[] = {{"({})"}, {"[1]"}, {"'text'"}, {"null"}, {"(function(){})"}};
  for (const auto& o : others) {
    JS::RootedValue other(cx, Eval(o.source));
    EXPECT_EQ(JsStreamFromValue(cx, other, &got), ResultFalse) << o.source;
    // On the first row got still holds the stream from the successful call above, so this shows
    // that the output is reset when there is nothing to return.
    EXPECT_EQ(got, nullptr);
  }
  // alpha is a local variable, while a and b may be finalized after this function has returned.
  // Their slots are cleared so that they do not point into a dead stack frame.
  JsSetPrivate(a, nullptr);
  JsSetPrivate(b, nullptr);
  StreamClose(memory, 0);
}

TEST_F(EngineTest, MethodWithForeignThisRaisesAScriptError) {
  Stream* out = nullptr;
  ASSERT_EQ(MemoryStreamCreate(ProcessHeap(), 0, &out), ResultOk);
  // Puts a Response on the global that writes to the memory stream, so that the script below can
  // borrow its Write method.
  ASSERT_EQ(JavascriptResponseCreate(false, ProcessHeap(), nullptr, nullptr, false, 0, out, cx, *global), ResultOk);
  // A plain object, another host object and a primitive each serve as `this`. Every turn pushes
  // one entry, and 'wrote' would appear in place of a message if a call got through.
  JS::RootedValue v(cx,
                    Eval("var r = []; for (var t of [{}, Debug, 5]) {"
                         "  try { Response.Write.call(t, 'x'); r.push('wrote'); } catch (e) { r.push(e.message); } }"
                         "r.join('|')"));
  std::u16string text;
  ASSERT_TRUE(JsValueToU16(cx, v, &text));
  std::u16string one = u"Error Response.Write method called without Response object available";
  EXPECT_EQ(text, one + u"|" + one + u"|" + one);
  // The response is built over the stream, so it goes first and the stream is closed after it.
  JavascriptResponseDestroy(cx, *global);
  StreamClose(out, 0);
}

TEST_F(EngineTest, TextConversions) {
  // The rows cover the UTF-8 lengths: one byte for ASCII, two for U+00E9, three for U+20AC and
  // four for U+1F600, which is a surrogate pair of two units in the wide text.
  struct Case {
    std::u16string wide;
    std::string utf8;
  } cases[] = {
      {u"plain", "plain"},
      {u"caf\u00e9 \u20ac", "caf\xc3\xa9 \xe2\x82\xac"},
      {u"\U0001F600", "\xf0\x9f\x98\x80"},
      {std::u16string(1, char16_t(0xd800)) + u"x", "\xef\xbf\xbdx"},  // lone surrogate
  };
  for (const Case& c : cases) {
    EXPECT_EQ(JsUtf16ToUtf8(c.wide.data(), c.wide.size()), c.utf8);
    // The text is passed without a length, so it ends at the first zero byte. None of the rows
    // contains one.
    JS::RootedString str(cx, JsNewStringUtf8(cx, c.utf8.c_str()));
    std::u16string back;
    ASSERT_TRUE(JsStringToU16(cx, str, &back));
    // The lone surrogate was replaced by U+FFFD on the way out, so the round trip cannot bring it
    // back.
    if (c.wide[0] != 0xd800) EXPECT_EQ(back, c.wide);
  }
  // Byte strings: one byte per character, the low 8 bits going in.
  JS::RootedValue v(cx, Eval("'\\u0141\\u00ff\\u0000A'"));
  std::string bytes;
  ASSERT_TRUE(JsValueToBytes(cx, v, &bytes));
  // 0x141 loses its high bits and becomes 0x41, the same byte as 'A'. The length is given because
  // the zero in the middle would otherwise end the expected string after two bytes.
  EXPECT_EQ(bytes, std::string("\x41\xff\x00\x41", 4));
  JS::RootedString raw(cx, JsNewByteString(cx, "\x00\x80\xff", 3));
  std::u16string chars;
  ASSERT_TRUE(JsStringToU16(cx, raw, &chars));
  // Bytes from 0x80 up become the character of the same number. They are not decoded as UTF-8, in
  // which 80 FF would be malformed.
  EXPECT_EQ(chars, std::u16string(u"\u0000\u0080\u00ff", 3));
}

TEST_F(EngineTest, ValueQuestions) {
  // Registering again does no harm, so this test works alone as well as after others that
  // registered the class.
  JsHostClassRegister(&kAlphaClass);
  // The flags are the expected answers in the order of the checks below. Wrapper objects count as
  // their primitive kind, and everything the engine itself provides, a proxy included, counts as
  // native.
  struct Case {
    const char* source;
    int isString, isNumber, isBoolean, isNative;
  } cases[] = {
      {"new String('a')", 1, 0, 0, 1},
      {"new Number(1)", 0, 1, 0, 1},
      {"new Boolean(false)", 0, 0, 1, 1},
      {"({})", 0, 0, 0, 1},
      {"[1, 2]", 0, 0, 0, 1},
      {"new Date()", 0, 0, 0, 1},
      {"/x/", 0, 0, 0, 1},
      {"(function () {})", 0, 0, 0, 1},
      {"new Proxy({}, {})", 0, 0, 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source);
    JS::RootedObject obj(cx, EvalObject(c.source));
    // Fatal, since the questions below take an object and must not be asked about null.
    ASSERT_TRUE(obj);
    EXPECT_EQ(JS_ObjectIsString(cx, obj), c.isString);
    EXPECT_EQ(JS_ObjectIsNumber(cx, obj), c.isNumber);
    EXPECT_EQ(JS_ObjectIsBoolean(cx, obj), c.isBoolean);
    EXPECT_EQ(JS_ObjectIsNative(cx, obj), c.isNative);
    EXPECT_EQ(JS_ObjectIsXML(cx, obj), 0);
  }
  JS::RootedObject host(cx, JS_NewObject(cx, &kAlphaClass));
  // Objects of host classes are not native. The same answer is expected below for Debug,
  // Application and the global itself.
  EXPECT_EQ(JS_ObjectIsNative(cx, host), 0);
  JS::RootedObject debug(cx, EvalObject("Debug"));
  EXPECT_EQ(JS_ObjectIsNative(cx, debug), 0);
  JS::RootedObject application(cx, EvalObject("Application"));
  EXPECT_EQ(JS_ObjectIsNative(cx, application), 0);
  EXPECT_EQ(JS_ObjectIsNative(cx, global.ref()), 0);
}

TEST_F(EngineTest, DateFields) {
  // The fields are given in local time and read back in local time, so the result does not depend
  // on the time zone. Months count from 0, so January is 0.
  JS::RootedObject date(cx, EvalObject("new Date(2024, 0, 1, 13, 14, 15)"));
  EXPECT_EQ(JS_DateIsValid(cx, date), 1);
  EXPECT_EQ(JS_DateGetYear(cx, date), 2024);
  EXPECT_EQ(JS_DateGetMonth(cx, date), 0);
  EXPECT_EQ(JS_DateGetDate(cx, date), 1);
  EXPECT_EQ(JS_DateGetHours(cx, date), 13);
  EXPECT_EQ(JS_DateGetMinutes(cx, date), 14);
  EXPECT_EQ(JS_DateGetSeconds(cx, date), 15);
  // This constructor takes milliseconds in UTC: 24 * 60 * 60 * 1000 = 86400000, one day after the
  // epoch in any time zone.
  JS::RootedObject epoch(cx, EvalObject("new Date(86400000)"));
  EXPECT_EQ(JS_DateGetMsecSinceEpoch(cx, epoch), 86400000.0);
  JS::RootedObject invalid(cx, EvalObject("new Date(NaN)"));
  EXPECT_EQ(JS_DateIsValid(cx, invalid), 0);
  // An invalid date has no fields, and the getter answers 0. Year 0 therefore says nothing about
  // validity, and callers need JS_DateIsValid for that.
  EXPECT_EQ(JS_DateGetYear(cx, invalid), 0);
  // An object that merely looks like a date is not asked: the answer is 0 and not the 1999 its own
  // method would return.
  JS::RootedObject notDate(cx, EvalObject("({ getFullYear: function () { return 1999; } })"));
  EXPECT_EQ(JS_DateGetYear(cx, notDate), 0);
}

// ---- string-buffer stream -------------------------------------------------

namespace {
// Gives the tests a view of capacity, size and buffer. The cast checks nothing, so it may only be
// used on streams from StringBufferStreamCreate.
StringBufferStream* Sb(Stream* s) { return static_cast<StringBufferStream*>(s); }
}  // namespace

TEST_F(EngineTest, StringBufferGrowthAndTerminator) {
  Stream* s = nullptr;
  ASSERT_EQ(StringBufferStreamCreate(ProcessHeap(), cx, 1024, &s), ResultOk);
  uint32_t n = 0;
  ASSERT_EQ(StreamWrite(s, "abc", 3, &n), ResultOk);
  EXPECT_EQ(n, 3u);
  // The buffer grows in whole steps of the size given at creation, so three bytes already take
  // 1024.
  EXPECT_EQ(Sb(s)->capacity, 1024u);
  EXPECT_EQ(Sb(s)->size, 3u);
  // Two zero bytes follow the data, enough to end it both as bytes and as 16-bit characters. They
  // are not counted in size.
  EXPECT_EQ(Sb(s)->buffer[3], 0);
  EXPECT_EQ(Sb(s)->buffer[4], 0);
  // 1023 bytes at position 1 reach the capacity: one more step.
  ASSERT_EQ(StreamSeek(s, 1, StreamSeekBegin), ResultOk);
  std::string block(1023, 'z');
  ASSERT_EQ(StreamWrite(s, block.data(), 1023, &n), ResultOk);
  // 1 + 1023 = 1024 bytes would just fit, but the two zero bytes after them would not, hence the
  // second step.
  EXPECT_EQ(Sb(s)->capacity, 2048u);
  // The write overlaps the old bytes 1 and 2, so the size is where the write ended, not the sum of
  // both writes.
  EXPECT_EQ(Sb(s)->size, 1024u);
  // Seek to the end, then read: end of data with nothing read.
  char buffer[8];
  ASSERT_EQ(StreamSeek(s, 0, StreamSeekEnd), ResultOk);
  EXPECT_EQ(StreamRead(s, buffer, sizeof buffer, &n), ResultFalse);
  EXPECT_EQ(n, 0u);
  ASSERT_EQ(StreamSeek(s, 0, StreamSeekBegin), ResultOk);
  EXPECT_EQ(StreamRead(s, buffer, 2, &n), ResultOk);
  // The 'a' at position 0 is from the first write; from position 1 on the second one replaced the
  // data.
  EXPECT_EQ(std::string(buffer, 2), "az");
  EXPECT_EQ(StreamSeek(s, -1, StreamSeekBegin), ErrorInvalidArgument);
  // 0x80000000 is 2^31, one more than a signed 32-bit position can hold.
  EXPECT_EQ(StreamSeek(s, 0x80000000ll, StreamSeekBegin), ErrorInvalidArgument);
  StreamClose(s, 0);
}

TEST_F(EngineTest, StringBufferFixedAndSetSize) {
  Stream* s = nullptr;
  // A step of 0 is refused at creation, since adding it could never make room.
  EXPECT_EQ(StringBufferStreamCreate(ProcessHeap(), cx, 0, &s), ErrorInvalidArgument);
  ASSERT_EQ(StringBufferStreamCreate(ProcessHeap(), cx, StringBufferFixedStep, &s), ResultOk);
  uint32_t n = 0;
  // A fixed stream does not grow, and this one starts without room, so even a single byte is
  // refused.
  EXPECT_EQ(StreamWrite(s, "a", 1, &n), ErrorUnexpected);
  EXPECT_EQ(StreamSetSize(s, 10), ErrorUnexpected);
  StreamClose(s, 0);

  ASSERT_EQ(StringBufferStreamCreate(ProcessHeap(), cx, 16, &s), ResultOk);
  ASSERT_EQ(StreamWrite(s, "abcdef", 6, &n), ResultOk);
  // The position was 6 after the write. Cutting the data to 2 bytes also pulls it back to 2, so
  // that it does not point past the end.
  ASSERT_EQ(StreamSetSize(s, 2), ResultOk);
  uint64_t size = 0, position = 0;
  StreamGetSize(s, &size);
  StreamGetPosition(s, &position);
  EXPECT_EQ(size, 2u);
  EXPECT_EQ(position, 2u);
  // Growing again shows zeros, not the old bytes.
  ASSERT_EQ(StreamSetSize(s, 5), ResultOk);
  // The length is given on both sides, because comparing up to the first zero would not see the
  // three bytes being tested.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(Sb(s)->buffer), 5), std::string("ab\0\0\0", 5));
  EXPECT_EQ(StreamSetSize(s, 0x80000000ull), ErrorInvalidArgument);
  StreamClose(s, 0);
}

TEST_F(EngineTest, StringBufferBecomesAScriptString) {
  Stream* s = nullptr;
  ASSERT_EQ(StringBufferStreamCreate(ProcessHeap(), cx, 64, &s), ResultOk);
  const char16_t two[] = u"\u00e9\u20ac";
  uint32_t n = 0;
  // The stream counts bytes: two 16-bit characters are 4.
  ASSERT_EQ(StreamWrite(s, two, 4, &n), ResultOk);
  JS::RootedString str(cx);
  JSString* raw = nullptr;
  ASSERT_EQ(StringBufferStreamToStringW(s, &raw), ResultOk);
  // The converter returns a bare pointer, which is rooted before the next engine call that could
  // collect.
  str = raw;
  std::u16string text;
  ASSERT_TRUE(JsStringToU16(cx, str, &text));
  EXPECT_EQ(text, std::u16string(two, 2));
  // Conversion empties the stream: the buffer is gone and the size is 0, yet the stream can still
  // be used.
  EXPECT_EQ(Sb(s)->buffer, nullptr);
  EXPECT_EQ(Sb(s)->size, 0u);
  // Empty stream: the empty string; bytes: one character each.
  ASSERT_EQ(StringBufferStreamToStringW(s, &raw), ResultOk);
  EXPECT_EQ(JS_GetStringLength(raw), 0u);
  // Writing after a conversion starts at the front again. Otherwise the string below would have
  // more than these two characters.
  ASSERT_EQ(StreamWrite(s, "\xff\x01", 2, &n), ResultOk);
  ASSERT_EQ(StringBufferStreamToString(s, &raw), ResultOk);
  str = raw;
  ASSERT_TRUE(JsStringToU16(cx, str, &text));
  // As bytes, FF 01 are two characters. The wide conversion would have taken them as one.
  EXPECT_EQ(text, std::u16string(u"\u00ff\u0001"));
  StreamClose(s, 0);

  Stream* other = nullptr;
  // Unlike Sb, the converters look at the kind of stream and refuse one of another kind.
  ASSERT_EQ(MemoryStreamCreate(ProcessHeap(), 0, &other), ResultOk);
  EXPECT_EQ(StringBufferStreamToStringW(other, &raw), ErrorInvalidArgument);
  EXPECT_EQ(StringBufferStreamToString(other, &raw), ErrorInvalidArgument);
  StreamClose(other, 0);

  char* copy = nullptr;
  // Takes the first 3 of 6 characters and adds the terminator. The copy belongs to the caller, who
  // frees it on the process heap.
  ASSERT_EQ(StringCopyToHeap("abcdef", 3, &copy), ResultOk);
  EXPECT_STREQ(copy, "abc");
  MemoryFree(ProcessHeap(), 0, copy);
}

// ---- errors raised by natives reach the application's handlers ------------

namespace {

// Raises an error with the code given by the script, or ErrorFailure if the argument is missing or
// not an int32. The code goes in twice: as the error's number and as the value formatted into {0}.
bool FailWithCode(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  int32_t code = args.length() > 0 && args[0].isInt32() ? args[0].toInt32() : ErrorFailure;
  return JsFail(cx, code, u"Error native failed with {0}", "#.8x", code);
}

}  // namespace

TEST_F(EngineTest, NativeErrorCodeChoosesTheHandlerAndReachesIt) {
  ASSERT_TRUE(JS_DefineFunction(cx, *global, "failWith", FailWithCode, 1, 0));
  // The handlers add one line for each error: kind, code, message, stack depth and function name.
  // They look up the global `seen` when called, so the test can replace the array between rows.
  Eval(R"(
    var seen = [];
    function record(kind) {
      return function (info) {
        seen.push([kind, info.ErrorNumber, info.Message, info.StackTrace.length, info.Function].join(' '));
      };
    }
    Application.ExceptionHandler = record('exception');
    Application.ResourceNotFoundHandler = record('notfound');
    0)");
  // Codes 80010008 and 80010009 go to the not-found handler, the others to the exception handler.
  // The `| 0` is needed because 0x80010008 is 2147549192, too large for an int32, and becomes
  // -2147418104. An ordinary Error is reported as -2147418111, which is 0x80010001. Calling
  // through a() gives a stack of 2 and a function name; top-level code has 1 and <unknown>.
  struct Case {
    const char* script;
    const char* seen;
  } cases[] = {
      {"function a() { failWith(0x80010008 | 0); } a();",
       "notfound -2147418104 Error native failed with 0x80010008 2 a"},
      {"failWith(0x80010009 | 0);", "notfound -2147418103 Error native failed with 0x80010009 1 <unknown>"},
      {"failWith(0x8001000b | 0);", "exception -2147418101 Error native failed with 0x8001000b 1 <unknown>"},
      // Caught and thrown again: still the native's error and code.
      {"try { failWith(0x80010008 | 0); } catch (e) { throw e; }",
       "notfound -2147418104 Error native failed with 0x80010008 1 <unknown>"},
      // Caught, then a new error: the new one counts.
      {"try { failWith(0x80010008 | 0); } catch (e) {} throw new Error('later');",
       "exception -2147418111 later 1 <unknown>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    // Reset for each row, so that the handler run of one row cannot affect the next.
    block.inHandler = 0;
    Eval("seen = []; 0");
    JS::RootedValue ignored(cx);
    JS::SourceText<mozilla::Utf8Unit> text;
    JS::CompileOptions options(cx);
    // Borrowed means that the engine does not copy or free the text; it is a literal and outlives
    // the evaluation.
    ASSERT_TRUE(text.init(cx, c.script, std::strlen(c.script), JS::SourceOwnership::Borrowed));
    // Evaluated directly and not through Eval, because here the script has to fail and its
    // exception has to stay pending for the next line.
    EXPECT_FALSE(JS::Evaluate(cx, options, text, &ignored));
    // This call chooses and runs the handler. It also uses up the exception, which has to be gone
    // before the next script runs.
    JavascriptReportPendingException(cx);
    EXPECT_FALSE(JS_IsExceptionPending(cx));
    JS::RootedValue seen(cx, Eval("seen.join(';')"));
    std::u16string got;
    ASSERT_TRUE(JsValueToU16(cx, seen, &got));
    EXPECT_EQ(JsUtf16ToUtf8(got.data(), got.size()), c.seen);
  }
  // Removes the recording handlers, so errors raised after this point are not sent to them.
  Eval("delete Application.ExceptionHandler; delete Application.ResourceNotFoundHandler; 0");
}
