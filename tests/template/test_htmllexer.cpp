/*
 * Runs the HTML lexer over in-memory streams and compares the tokens, flattened to strings, with
 * expected lists. Most tests go through `LexStream`, which creates a lexer, pulls tokens until a
 * nonzero result, and then destroys the lexer before closing the stream. Input comes either from
 * UTF-8 text through `Lex` or from raw code points through `StreamOfCodePoints`, which can carry
 * values UTF-8 text can't. The tests of push-back and of unread input drive the lexer by hand,
 * since they look at it between two tokens. The last tests work on tokens directly: comparing,
 * joining, cloning, reading, writing and reference counts, and the UTF-8 decoder.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "base/streams/memorystream.h"
#include "template/htmleventrecorder.h"
#include "template/htmllexer.h"
#include "template/htmltoken.h"

namespace {

// What one run over an input gave. `rc` is the result that ended the loop: 1 at the end of the
// input, otherwise the failure.
struct LexResult {
  // With positions the numbers after the type are line, column and offset, as in `8 1:3:3 ">"`.
  std::vector<std::string> tokens;  // "TYPE \"TEXT\"" (with positions when asked)
  ResultCode rc = 0;
  uint64_t read = 0;
};

// Passed to the lexer as the callback's user pointer: it collects the reasons reported and holds
// the result the callback gives back.
struct CallbackLog {
  std::vector<int32_t> reasons;
  ResultCode answer = ResultOk;
};

// Dereferences `user` unchecked. `LexStream` installs this callback even when its log is null, so
// a null log must go with flag 0, for which no reports are expected.
ResultCode LogCallback(void* user, int32_t reason, uint32_t, uint64_t, uint64_t, uint64_t) {
  CallbackLog* log = static_cast<CallbackLog*>(user);
  log->reasons.push_back(reason);
  return log->answer;
}

// Builds a stream of four-byte little-endian code points. It can hold lone surrogates and values
// above 0x10ffff, which the invalid-input cases need.
Stream* StreamOfCodePoints(const std::vector<uint32_t>& cps) {
  Stream* s = nullptr;
  EXPECT_EQ(MemoryStreamCreate(ProcessHeap(), 0, &s), 0);
  std::vector<uint8_t> bytes;
  for (uint32_t c : cps) {
    // Lowest byte first: 0x1f600 is stored as 00 f6 01 00.
    for (int k = 0; k < 4; k++) bytes.push_back(static_cast<uint8_t>(c >> (8 * k)));
  }
  if (!bytes.empty()) EXPECT_EQ(StreamWriteAll(s, bytes.data(), static_cast<uint32_t>(bytes.size())), 0);
  // Writing leaves the position at the end, so without this seek the lexer would find nothing to
  // read.
  EXPECT_EQ(StreamSeek(s, 0, StreamSeekBegin), 0);
  return s;
}

// Lexes the whole stream and closes it, so the caller must not use `in` afterwards. The 0xfffd
// argument is the replacement that shows up as `\xef\xbf\xbd` in the mode 1 cases.
LexResult LexStream(Stream* in, int mode, int flag, CallbackLog* log, bool positions) {
  LexResult r;
  HtmlLexer* lx = nullptr;
  r.rc = HtmlLexerCreate(ProcessHeap(), mode, 0xfffd, flag, log, LogCallback, in, &lx);
  while (r.rc == 0) {
    HtmlToken* t = nullptr;
    r.rc = HtmlLexerNextToken(lx, &t);
    // Both the end of the input and a failure leave here, before `t` is used; tokens gathered so
    // far stay in the result.
    if (r.rc != 0) break;
    std::string line = std::to_string(t->type);
    if (positions) line += " " + std::to_string(t->line) + ":" + std::to_string(t->column) + ":" + std::to_string(t->offset);
    r.tokens.push_back(line + " " + HtmlEventRecorder::Quote(t));
    HtmlTokenRelease(t);
  }
  // The count has to be taken while the lexer still exists; `lx` stays null if creation failed.
  r.read = lx ? HtmlLexerReadCount(lx) : 0;
  HtmlLexerDestroy(lx);
  StreamClose(in, 0);
  return r;
}

// Shorthand for UTF-8 input with no callback log, hence flag 0. Mode 1 is the default.
LexResult Lex(const std::string& utf8, int mode = 1, bool positions = false) {
  Stream* in = nullptr;
  EXPECT_EQ(HtmlRecordStreamFromUtf8(utf8, &in), 0);
  return LexStream(in, mode, 0, nullptr, positions);
}

// The braces select the vector's iterator-pair constructor, because pointers to `const char*`
// don't convert to strings; each literal becomes one element.
std::vector<std::string> L(std::initializer_list<const char*> lines) { return {lines.begin(), lines.end()}; }

}  // namespace

// Every state, and every state meeting the end of the input.
TEST(HtmlLexer, StatesAndTheEndOfInputInEach) {
  struct Case {
    const char* input;
    std::vector<std::string> tokens;
  };
  // Key to the type numbers, as the rows use them: 1 byte order mark, 2 text, 3 start of a start
  // tag, 4 whitespace, 5 attribute name, 6 "=", 7 value, 8 ">", 9 start of an end tag, 10 "/>", 11
  // placeholder, 12 declaration, 13 to 15 the parts of a processing instruction, 16 to 18 the
  // parts of a comment.
  const Case cases[] = {
      // 0: start of input; text cut at whitespace only there.
      {"abc def", L({"2 \"abc\"", "2 \" def\""})},
      {"abc", L({"2 \"abc\""})},
      {"\xef\xbb\xbf<html>", L({"1 \"\\xef\\xbb\\xbf\"", "3 \"<html\"", "8 \">\""})},
      {"\xef\xbb\xbf x", L({"1 \"\\xef\\xbb\\xbf\"", "2 \" x\""})},
      {"\xef\xbb\xbf", L({"1 \"\\xef\\xbb\\xbf\""})},
      // 1: text.
      {"<p>abc def", L({"3 \"<p\"", "8 \">\"", "2 \"abc def\""})},
      // 2: whitespace.
      {"<p> \t", L({"3 \"<p\"", "8 \">\"", "4 \" \\t\""})},
      {"<p> <b>", L({"3 \"<p\"", "8 \">\"", "4 \" \"", "3 \"<b\"", "8 \">\""})},
      // 3: after "<".
      {"<p", L({"3 \"<p\""})},
      {"<", L({"3 \"<\""})},
      {"<<p>", L({"2 \"<\"", "3 \"<p\"", "8 \">\""})},
      {"<>x", L({"2 \"<>x\""})},
      {"< p", L({"2 \"< p\""})},
      {"<a<b>", L({"3 \"<a<b\"", "8 \">\""})},
      {"<{tag}>", L({"3 \"<\"", "11 \"{tag}\"", "8 \">\""})},
      // 4: inside a start tag.
      {"<p ", L({"3 \"<p\"", "4 \" \""})},
      {"<p =", L({"3 \"<p\"", "4 \" \"", "2 \"=\""})},
      {"<img src=\"a\"/>", L({"3 \"<img\"", "4 \" \"", "5 \"src\"", "6 \"=\"", "7 \"\\\"a\\\"\"", "10 \"/>\""})},
      {"<p data1=x>", L({"3 \"<p\"", "4 \" \"", "2 \"data1=x\"", "8 \">\""})},
      {"<p @click=a>", L({"3 \"<p\"", "4 \" \"", "2 \"@click=a\"", "8 \">\""})},
      // 5: attribute name.
      {"<p cl", L({"3 \"<p\"", "4 \" \"", "5 \"cl\""})},
      {"<p a>", L({"3 \"<p\"", "4 \" \"", "5 \"a\"", "8 \">\""})},
      // 6: after a name (an open whitespace run ends as text).
      {"<p a ", L({"3 \"<p\"", "4 \" \"", "5 \"a\"", "2 \" \""})},
      {"<p a b>", L({"3 \"<p\"", "4 \" \"", "5 \"a\"", "4 \" \"", "5 \"b\"", "8 \">\""})},
      // 7: whitespace after "=".
      {"<p a= ", L({"3 \"<p\"", "4 \" \"", "5 \"a\"", "6 \"=\"", "2 \" \""})},
      {"<p a= x>", L({"3 \"<p\"", "4 \" \"", "5 \"a\"", "6 \"=\"", "4 \" \"", "7 \"x\"", "8 \">\""})},
      // 8: value; ">" right after "=" leaves the tag without a raw-text state.
      {"<p a=x", L({"3 \"<p\"", "4 \" \"", "5 \"a\"", "6 \"=\"", "7 \"x\""})},
      {"<script a=>x</p>", L({"3 \"<script\"", "4 \" \"", "5 \"a\"", "6 \"=\"", "8 \">\"", "2 \"x\"", "9 \"</p\"", "8 \">\""})},
      // 9, 10: quoted values, placeholders inside.
      {"<p a=\"x", L({"3 \"<p\"", "4 \" \"", "5 \"a\"", "6 \"=\"", "7 \"\\\"x\""})},
      {"<p a='x", L({"3 \"<p\"", "4 \" \"", "5 \"a\"", "6 \"=\"", "7 \"'x\""})},
      {"<p a=\"x{y}z\">", L({"3 \"<p\"", "4 \" \"", "5 \"a\"", "6 \"=\"", "7 \"\\\"x\"", "11 \"{y}\"", "7 \"z\\\"\"", "8 \">\""})},
      // 11, 12: end tags.
      {"</p", L({"9 \"</p\""})},
      {"</p x", L({"9 \"</p\"", "2 \" x\""})},
      {"</p >", L({"9 \"</p\"", "2 \" \"", "8 \">\""})},
      {"</{tag}>", L({"9 \"</\"", "11 \"{tag}\"", "8 \">\""})},
      // 13-15: placeholders.
      {"{ab", L({"2 \"{ab\""})},
      {"<p>{ x}", L({"3 \"<p\"", "8 \">\"", "2 \"{ x}\""})},
      {"<p>{{x}", L({"3 \"<p\"", "8 \">\"", "2 \"{x}\""})},
      {"{a{b}c}", L({"11 \"{a{b}c}\""})},
      {"{*x*}", L({"11 \"{*x*}\""})},
      {"{}", L({"2 \"{}\""})},
      {"{*ab", L({"2 \"{*\"", "2 \"ab\""})},
      {"{*a*", L({"2 \"{*a*\""})},
      {"{**}", L({"2 \"{*\"", "2 \"*}\""})},
      // 16: declarations; 17: processing instructions.
      {"<!DOCTYPE html>", L({"12 \"<!DOCTYPE html>\""})},
      {"<!DOC", L({"2 \"<!DOC\""})},
      {"<?xml version='1.0'?>", L({"13 \"<?\"", "14 \"xml version='1.0'?\"", "15 \">\""})},
      {"<?xm", L({"13 \"<?\"", "2 \"xm\""})},
      // 18: comments, terminated or not.
      {"<!---->", L({"16 \"<!--\"", "17 \"\"", "18 \"-->\""})},
      {"<!--c-->", L({"16 \"<!--\"", "17 \"c\"", "18 \"-->\""})},
      {"<!-- a > b", L({"16 \"<!--\"", "17 \" a \"", "18 \">\"", "2 \" b\""})},
      {"<!-- a", L({"16 \"<!--\"", "2 \" a\""})},
      {"<!-- {x} -->", L({"16 \"<!--\"", "17 \" \"", "11 \"{x}\"", "17 \" \"", "18 \"-->\""})},
      // 19: raw text ends only at the lower-case end tag.
      {"<SCRIPT>a</SCRIPT>", L({"3 \"<SCRIPT\"", "8 \">\"", "2 \"a</SCRIPT>\""})},
      {"<script>a</script>", L({"3 \"<script\"", "8 \">\"", "2 \"a\"", "9 \"</script\"", "8 \">\""})},
      {"<script></script>", L({"3 \"<script\"", "8 \">\"", "9 \"</script\"", "8 \">\""})},
      {"<script>{{</script>", L({"3 \"<script\"", "8 \">\"", "2 \"{{\"", "9 \"</script\"", "8 \">\""})},
      {"<style>a</scr", L({"3 \"<style\"", "8 \">\"", "2 \"a</scr\""})},
      // A shorter end text after a longer one.
      {"<script></script><title>a</b></title>",
       L({"3 \"<script\"", "8 \">\"", "9 \"</script\"", "8 \">\"", "3 \"<title\"", "8 \">\"", "2 \"a</b>\"",
          "9 \"</title\"", "8 \">\""})},
      {"<title/>a</title>", L({"3 \"<title\"", "10 \"/>\"", "2 \"a\"", "9 \"</title\"", "8 \">\""})},
      // 20: option text.
      {"<option>a<option>b</select>",
       L({"3 \"<option\"", "8 \">\"", "2 \"a\"", "3 \"<option\"", "8 \">\"", "2 \"b\"", "9 \"</select\"", "8 \">\""})},
      {"<option>a", L({"3 \"<option\"", "8 \">\"", "2 \"a\""})},
  };
  for (const Case& c : cases) {
    LexResult r = Lex(c.input);
    // Input that breaks off inside a tag, value, placeholder or comment still ends with 1, the
    // plain end of input, and not with an error.
    EXPECT_EQ(r.rc, 1) << c.input;
    EXPECT_EQ(r.tokens, c.tokens) << c.input;
  }
}

// Raw-text and comment ends are found when they straddle a chunk border.
TEST(HtmlLexer, EndTestsSeeAcrossChunkBorders) {
  // Growing the padding by one moves the end text one place at a time: `</script` starts at offset
  // 198 for pad 190 and at 207 for pad 199, and `-->` at 194 to 203.
  for (size_t pad = 190; pad < 200; pad++) {
    std::string a(pad, 'a');
    LexResult r = Lex("<script>" + a + "</script>x");
    // The six tokens are `<script`, `>`, the padding, `</script`, `>` and `x`. A stop here keeps
    // the indexing below in range when the end tag is missed.
    ASSERT_EQ(r.tokens.size(), 6u) << pad;
    EXPECT_EQ(r.tokens[2], "2 \"" + a + "\"");
    EXPECT_EQ(r.tokens[3], "9 \"</script\"");
    r = Lex("<!--" + a + "-->x");
    ASSERT_EQ(r.tokens.size(), 4u) << pad;
    EXPECT_EQ(r.tokens[1], "17 \"" + a + "\"");
    EXPECT_EQ(r.tokens[2], "18 \"-->\"");
  }
}

TEST(HtmlLexer, InvalidCodePointsByModeAndCallbackFlag) {
  struct Case {
    uint32_t cp;
    int mode;
    int flag;
    const char* text;         // the token between 'a' and 'b', or null for a failure
    // Reasons as the rows use them: 0 for a value above 0x10ffff, 1 for a control character, 2 for
    // a lone high surrogate, 3 for a lone low one, 4 for 0x30000.
    std::vector<int32_t> reasons;
  };
  // In these rows mode 0 fails on a bad code point, mode 1 drops or replaces it, and mode 2 keeps
  // it, except 0x110000, which it drops. A lone surrogate is reported with flag 2 but not with
  // flag 1, while flag 0 reports nothing. The row for 0x1f shows that the callback runs even when
  // the token then fails.
  const Case cases[] = {
      {0x110000, 1, 1, "a\\xef\\xbf\\xbdb", {0}},
      {0x110000, 2, 0, "ab", {}},
      {0x110000, 0, 0, nullptr, {}},
      {0x01, 1, 1, "ab", {1}},
      {0x00, 2, 2, "a\\x00b", {1}},
      {0x1f, 0, 1, nullptr, {1}},
      {0xd800, 1, 1, "ab", {}},
      {0xd800, 1, 2, "ab", {2}},
      {0xd800, 2, 0, "a\\xed\\xa0\\x80b", {}},
      {0xd800, 0, 0, nullptr, {}},
      {0xdc00, 1, 2, "a\\xef\\xbf\\xbdb", {3}},
      {0xdc00, 2, 2, "a\\xed\\xb0\\x80b", {3}},
      {0x30000, 1, 1, "a\\xef\\xbf\\xbdb", {4}},
      {0x30000, 2, 0, "a\\xf0\\xb0\\x80\\x80b", {}},
      {0x1f600, 0, 2, "a\\xf0\\x9f\\x98\\x80b", {}},
      {0x7f, 0, 2, "a\\x7fb", {}},
  };
  for (const Case& c : cases) {
    CallbackLog log;
    // The leading `<p>` gives the tokens `<p` and `>`, so the text under test is always the third
    // token.
    LexResult r = LexStream(StreamOfCodePoints({'<', 'p', '>', 'a', c.cp, 'b'}), c.mode, c.flag, &log, false);
    if (c.text) {
      EXPECT_EQ(r.rc, 1) << std::hex << c.cp << " mode " << c.mode;
      ASSERT_EQ(r.tokens.size(), 3u) << std::hex << c.cp;
      EXPECT_EQ(r.tokens[2], std::string("2 \"") + c.text + "\"") << std::hex << c.cp << " mode " << c.mode;
    } else {
      EXPECT_EQ(r.rc, ErrorInvalidCharacter) << std::hex << c.cp;
    }
    EXPECT_EQ(log.reasons, c.reasons) << std::hex << c.cp << " mode " << c.mode << " flag " << c.flag;
  }
  // A failing callback fails the token with its own result.
  CallbackLog refuse;
  // Mode 1 with flag 1 would merely drop code point 1, as a row above shows, so the failure here
  // can come only from the callback's answer.
  refuse.answer = ErrorAccessDenied;
  LexResult r = LexStream(StreamOfCodePoints({'a', 1, 'b'}), 1, 1, &refuse, false);
  EXPECT_EQ(r.rc, ErrorAccessDenied);
}

TEST(HtmlLexer, PositionsCountEachCodePointOnce) {
  struct Case {
    const char* input;
    std::vector<std::string> tokens;
  };
  // Lines and columns start at 1. `\r\n` and `\n\r` each count as one line break, `\r\r` as two,
  // and the last character of a break takes column 1 of the new line: after `\r\nx` the next tag
  // is at column 3. A token that begins with a break still carries the old line. After a byte
  // order mark, column and offset restart at 0.
  const Case cases[] = {
      {"ab\ncd", L({"2 1:1:1 \"ab\"", "2 1:1:3 \"\\ncd\""})},
      {"<p>\r\nx<b>", L({"3 1:1:1 \"<p\"", "8 1:3:3 \">\"", "2 1:1:4 \"\\r\\nx\"", "3 2:3:7 \"<b\"", "8 2:5:9 \">\""})},
      {"a\r\rb<i>", L({"2 1:1:1 \"a\"", "2 1:1:2 \"\\r\\rb\"", "3 3:3:5 \"<i\"", "8 3:5:7 \">\""})},
      {"a\n\rb<i>", L({"2 1:1:1 \"a\"", "2 1:1:2 \"\\n\\rb\"", "3 2:3:5 \"<i\"", "8 2:5:7 \">\""})},
      {"\xef\xbb\xbf<p>", L({"1 1:1:1 \"\\xef\\xbb\\xbf\"", "3 1:0:0 \"<p\"", "8 1:2:2 \">\""})},
      {"<script>ab</script>",
       L({"3 1:1:1 \"<script\"", "8 1:8:8 \">\"", "2 1:9:9 \"ab\"", "9 1:11:11 \"</script\"", "8 1:19:19 \">\""})},
      // Text lexed again after an open comment keeps the positions it has.
      {"<!-- a > b\nc<i>",
       L({"16 1:1:1 \"<!--\"", "17 1:5:5 \" a \"", "18 1:8:8 \">\"", "2 1:9:9 \" b\\nc\"", "3 2:3:13 \"<i\"",
          "8 2:5:15 \">\""})},
      {"{*ab\n<i>", L({"2 1:1:1 \"{*\"", "2 1:3:3 \"ab\\n\"", "3 2:2:6 \"<i\"", "8 2:4:8 \">\""})},
  };
  for (const Case& c : cases) {
    LexResult r = Lex(c.input, 1, true);
    EXPECT_EQ(r.tokens, c.tokens) << c.input;
  }
}

// U+0000 is a code point like any other, also when it is pushed back.
TEST(HtmlLexer, PushedBackNulIsKept) {
  // The code point after the mark is read ahead and pushed back. Here it is 0, so a lexer that
  // used 0 to mean "nothing pushed back" would lose it.
  Stream* in = StreamOfCodePoints({0xfeff, 0, 'a'});
  HtmlLexer* lx = nullptr;
  // Mode 2 keeps control characters, so the NUL can reach the text token. No callback is needed
  // with flag 0.
  ASSERT_EQ(HtmlLexerCreate(ProcessHeap(), 2, 0, 0, nullptr, nullptr, in, &lx), 0);
  HtmlToken* t = nullptr;
  ASSERT_EQ(HtmlLexerNextToken(lx, &t), 0);
  EXPECT_EQ(t->type, HtmlTokenBom);
  HtmlTokenRelease(t);
  // Starts at a value that isn't in the input, so the 0 expected below must have been written by
  // the call.
  uint32_t cp = 99;
  EXPECT_EQ(HtmlLexerPushedBack(lx, &cp), 0);
  EXPECT_EQ(cp, 0u);
  ASSERT_EQ(HtmlLexerNextToken(lx, &t), 0);
  EXPECT_EQ(HtmlEventRecorder::Quote(t), "\"\\x00a\"");
  HtmlTokenRelease(t);
  // The result 1 means that nothing is pushed back any more: the text token has used up the NUL.
  EXPECT_EQ(HtmlLexerPushedBack(lx, &cp), 1);
  HtmlLexerDestroy(lx);
  StreamClose(in, 0);
}

TEST(HtmlLexer, HandsBackWhatItReadAhead) {
  Stream* in = nullptr;
  ASSERT_EQ(HtmlRecordStreamFromUtf8("abc<p>d\xc3\xa9", &in), 0);
  HtmlLexer* lx = nullptr;
  ASSERT_EQ(HtmlLexerCreate(ProcessHeap(), 1, 0xfffd, 0, nullptr, nullptr, in, &lx), 0);
  HtmlToken* t = nullptr;
  // Takes `abc`. The lexer must see the `<` to know that the text ends, so it has already read
  // past the token it returns.
  ASSERT_EQ(HtmlLexerNextToken(lx, &t), 0);
  HtmlTokenRelease(t);
  uint32_t* rest = nullptr;
  size_t n = 0;
  // The unread rest comes as an array of code points allocated from the heap passed in, and the
  // caller frees it. It includes the `<` already seen, and the two bytes of é come back as the
  // single value 0xe9.
  ASSERT_EQ(HtmlLexerTakeUnread(lx, ProcessHeap(), &rest, &n), 0);
  EXPECT_EQ(std::vector<uint32_t>(rest, rest + n), (std::vector<uint32_t>{'<', 'p', '>', 'd', 0xe9}));
  MemoryFree(ProcessHeap(), 0, rest);
  // Once the rest has been handed over the lexer has nothing left and reports the end of the
  // input.
  EXPECT_EQ(HtmlLexerNextToken(lx, &t), 1);
  HtmlLexerDestroy(lx);
  StreamClose(in, 0);
}

// Unterminated "{*" and "<!--" constructs nested without end cost a fixed
// number of reads per code point, not one pass of the rest for each.
TEST(HtmlLexer, UnterminatedConstructsAreReadAFixedNumberOfTimes) {
  auto repeat = [](const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; i++) out += s;
    return out;
  };
  // Neither `*}` nor `-->` occurs in these inputs, so no construct is ever closed, and nested
  // kinds are mixed in both orders.
  const std::string inputs[] = {
      repeat("<!-- > ", 20000) + repeat("{* ", 20000),
      repeat("{* ", 30000),
      repeat("<!-- > ", 30000),
      repeat("{*<!-- > ", 10000),
      repeat("<!-- {* > ", 10000),
  };
  for (const std::string& in : inputs) {
    LexResult r = Lex(in);
    EXPECT_EQ(r.rc, 1);
    // The input is ASCII, so its size is also its number of code points. For 30000 times `{* ` the
    // limit is 360000 reads, while one pass over the rest for each `{*` would take about 1.35
    // billion.
    EXPECT_LE(r.read, 4 * in.size()) << in.substr(0, 20);
    // Nothing is lost on the way: mode 2 gives the input back.
    LexResult exact = Lex(in, 2);
    EXPECT_LE(exact.read, 4 * in.size());
  }
  // A second text lexed again after the first is freed with it (the
  // sanitizer build reports a leak otherwise).
  LexResult twice = Lex("{* <!-- a > b");
  // The open `{*` goes out as text and what follows is lexed again, which finds the comment. That
  // has no `-->` either, so it ends at the first `>` and ` b` is text.
  EXPECT_EQ(twice.tokens, L({"2 \"{*\"", "4 \" \"", "16 \"<!--\"", "17 \" a \"", "18 \">\"", "2 \" b\""}));
}

// ---- tokens ---------------------------------------------------------------------

TEST(HtmlToken, Operations) {
  // The steps share `a` and `b`: `b` is joined while it still holds its four characters, and later
  // steps count on the length the writer gives it.
  Heap* heap = ProcessHeap();
  HtmlToken* a = nullptr;
  HtmlToken* b = nullptr;
  // A length of -1 means that the text is zero-terminated and gets measured; the next call gives
  // its length outright.
  ASSERT_EQ(HtmlTokenFromString(heap, HtmlTokenTagOpen, "<LI", -1, &a), 0);
  ASSERT_EQ(HtmlTokenFromString(heap, HtmlTokenAttrValue, "'Ab'", 4, &b), 0);
  // Set by hand so that the checks on `joined` and `clone` can tell a position taken over from the
  // source token from a default one.
  a->line = 3;
  a->column = 4;
  a->offset = 5;
  EXPECT_EQ(HtmlTokenType(a), HtmlTokenTagOpen);
  // 0 means the same type and 1 a different one. The text comparisons below follow the same
  // pattern, so a match is 0 and must not be read as false.
  EXPECT_EQ(HtmlTokenTypeDiffers(a, HtmlTokenTagOpen), 0);
  EXPECT_EQ(HtmlTokenTypeDiffers(a, HtmlTokenText), 1);
  uint64_t line = 0, column = 0;
  // The offset pointer may be null when the caller doesn't want that number.
  HtmlTokenPosition(a, &line, &column, nullptr);
  EXPECT_EQ(line, 3u);
  EXPECT_EQ(column, 4u);

  struct Eq {
    const HtmlToken* t;
    const char* text;
    ResultCode expected;
  };
  // Letter case is ignored, but the lengths must agree: neither a prefix of the token nor a longer
  // text matches.
  for (const Eq& e : {Eq{a, "<li", 0}, Eq{a, "<lI", 0}, Eq{a, "<l", 1}, Eq{a, "<lia", 1}}) {
    EXPECT_EQ(HtmlTokenTextEquals(e.t, e.text, strlen(e.text)), e.expected) << e.text;
  }
  // The two pieces are compared as if joined, so "<" and "li" together match `<LI`.
  EXPECT_EQ(HtmlTokenTextEqualsPair(a, "<", 1, "li", 2), 0);
  EXPECT_EQ(HtmlTokenTextEqualsPair(a, "<", 1, "l", 1), 1);
  // A value is compared without its surrounding quotes: `'Ab'` matches "ab", whereas the same text
  // with the quotes in it doesn't.
  for (const Eq& e : {Eq{b, "ab", 0}, Eq{b, "'ab'", 1}, Eq{b, "a", 1}}) {
    EXPECT_EQ(HtmlTokenValueEquals(e.t, e.text, strlen(e.text)), e.expected) << e.text;
  }
  // A value token without text has no quotes to strip and equals the empty text.
  HtmlToken* empty = nullptr;
  ASSERT_EQ(HtmlTokenCreate(heap, HtmlTokenAttrValue, &empty), 0);
  EXPECT_EQ(HtmlTokenValueEquals(empty, "", 0), 0);
  EXPECT_EQ(HtmlTokenValueEquals(empty, "x", 1), 1);

  HtmlToken* parts[] = {a, b};
  HtmlToken* joined = nullptr;
  ASSERT_EQ(HtmlTokenConcat(heap, parts, 2, HtmlTokenText, &joined), 0);
  EXPECT_EQ(HtmlEventRecorder::Quote(joined), "\"<LI'Ab'\"");
  EXPECT_EQ(joined->type, HtmlTokenText);
  // The joined token takes its position from the first part, here the offset 5 of `a`.
  EXPECT_EQ(joined->offset, 5u);
  HtmlToken* none = nullptr;
  // Joining no parts succeeds and still gives a token, of length 0, that has to be released like
  // the others.
  ASSERT_EQ(HtmlTokenConcat(heap, parts, 0, HtmlTokenText, &none), 0);
  EXPECT_EQ(none->length, 0u);
  HtmlToken* clone = nullptr;
  // A clone can take another type but keeps the text and position of its source.
  ASSERT_EQ(HtmlTokenClone(a, HtmlTokenEndTagOpen, &clone), 0);
  EXPECT_EQ(clone->type, HtmlTokenEndTagOpen);
  EXPECT_EQ(clone->line, 3u);
  char* text = nullptr;
  ASSERT_EQ(HtmlTokenToString(heap, clone, &text), 0);
  EXPECT_STREQ(text, "<LI");
  MemoryFree(heap, 0, text);

  // Written out chunk by chunk.
  Stream* out = nullptr;
  ASSERT_EQ(MemoryStreamCreate(heap, 0, &out), 0);
  ASSERT_EQ(HtmlTokenWrite(joined, out), 0);
  MemoryStream* m = MemoryStreamFrom(out);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(m->buffer), m->size), "<LI'Ab'");
  StreamClose(out, 0);

  // The writer appends in chunks of at least 4096 bytes, holding a reference.
  Stream* w = nullptr;
  ASSERT_EQ(HtmlTokenOpenWriter(b, &w), 0);
  // One reference is the test's and one the writer's; closing the writer gives its own back.
  EXPECT_EQ(b->refCount, 2);
  std::string big(9000, 'z');
  ASSERT_EQ(StreamWriteAll(w, big.data(), static_cast<uint32_t>(big.size())), 0);
  EXPECT_EQ(StreamClose(w, 0), 0);
  EXPECT_EQ(b->refCount, 1);
  // The four characters of `'Ab'` plus the 9000 written.
  EXPECT_EQ(b->length, 9004u);
  ASSERT_NE(b->first.next, nullptr);
  EXPECT_GE(b->first.next->capacity, 4096u - 16);

  // The reader holds its token: releasing the caller's reference first is safe.
  Stream* r = nullptr;
  // This extra reference plays the caller's part and is given up while the reader is open. The
  // test's first reference to `b` remains for the release at the end.
  HtmlTokenAddRef(b);
  ASSERT_EQ(HtmlTokenOpenReader(b, &r), 0);
  HtmlTokenRelease(b);
  uint64_t size = 0;
  ASSERT_EQ(StreamGetSize(r, &size), 0);
  EXPECT_EQ(size, 9004u);
  char buffer[8] = {};
  uint32_t got = 0;
  ASSERT_EQ(StreamRead(r, buffer, 3, &got), 0);
  EXPECT_EQ(std::string(buffer, got), "'Ab");
  EXPECT_EQ(StreamSeek(r, -2, StreamSeekEnd), 0);
  // Two bytes are left before the end, so asking for eight succeeds with a count of two.
  ASSERT_EQ(StreamRead(r, buffer, 8, &got), 0);
  EXPECT_EQ(std::string(buffer, got), "zz");
  EXPECT_EQ(StreamSeek(r, 100000, StreamSeekBegin), 0);
  uint64_t position = 0;
  ASSERT_EQ(StreamGetPosition(r, &position), 0);
  // A seek past the end stops at the size, 9004, and reading there returns 1 for the end. A seek
  // to before the start fails instead.
  EXPECT_EQ(position, 9004u);
  EXPECT_EQ(StreamRead(r, buffer, 1, &got), 1);
  EXPECT_EQ(StreamSeek(r, -1, StreamSeekBegin), ErrorFailure);
  EXPECT_EQ(StreamClose(r, 0), 0);

  // The joined token and the clone have references of their own, so they are released along with
  // their sources.
  for (HtmlToken* t : {a, b, joined, none, clone, empty}) HtmlTokenRelease(t);
  HtmlTokenTrimCache();
}

TEST(HtmlToken, LenientUtf8) {
  struct Case {
    const char* bytes;
    size_t n;
    uint32_t cp;
    size_t used;
  };
  // Any malformed sequence gives U+FFFD and uses one byte, so decoding resumes at the very next
  // byte: after 0xe9 the `x` is not swallowed. That covers the overlong c0 80, the cut-off e2 82,
  // and f4 90 80 80, which would be 0x110000. Lone surrogates are the lenient part: ed a0 80
  // decodes to 0xd800.
  const Case cases[] = {
      {"a", 1, 'a', 1},           {"\xc3\xa9", 2, 0xe9, 2},        {"\xed\xa0\x80", 3, 0xd800, 3},
      {"\xf0\x9f\x98\x80", 4, 0x1f600, 4}, {"\xc0\x80", 2, 0xfffd, 1}, {"\xe9x", 2, 0xfffd, 1},
      {"\xe2\x82", 2, 0xfffd, 1}, {"\xf4\x90\x80\x80", 4, 0xfffd, 1}, {"\xff", 1, 0xfffd, 1},
  };
  for (const Case& c : cases) {
    uint32_t cp = 0;
    EXPECT_EQ(HtmlUtf8DecodeLenient(reinterpret_cast<const uint8_t*>(c.bytes), c.n, &cp), c.used);
    EXPECT_EQ(cp, c.cp);
  }
}
