/*
 * Checks how template text is cut into tokens, both from memory and from a stream. The memory
 * tests run through Tokens, which pulls tokens until the end or a failure and joins their numbers
 * and texts into one line for comparison with a table. The stream test makes the calls itself,
 * because there the position after each token and the ownership of the token text matter as well.
 * One tokenizer is kept for a whole text, since what a token means can depend on those before it.
 */
#include "template/templatetokenizer.h"

#include <gtest/gtest.h>

#include <string>

#include "base/heap.h"
#include "base/streams/memorystream.h"
#include "base/streams/stream.h"

namespace {

// The tokens of a text as "ID" or "ID:TEXT", separated by blanks; a failure
// ends the list with "error".
std::string Tokens(const std::string& text) {
  TemplateTokenizer t;
  TemplateTokenizerInit(&t, ProcessHeap(), text.data(), text.size());
  std::string out;
  for (;;) {
    TemplateTokenId id;
    const char* token;
    uint32_t length;
    ResultCode rc = TemplateNextToken(&t, &id, &token, &length);
    // 1 marks the end and is not a failure, so it is tested first and adds nothing to the list.
    if (rc == 1) break;
    if (!out.empty()) out += ' ';
    if (Failed(rc)) {
      out += "error";
      break;
    }
    out += std::to_string(static_cast<int>(id));
    if (TemplateTokenHasText(id)) out += ":" + std::string(token, length);
  }
  // The end stays the end.
  TemplateTokenId id;
  const char* token;
  uint32_t length;
  // The list may also have ended in a failure, and then too no further token may follow.
  EXPECT_NE(0, TemplateNextToken(&t, &id, &token, &length));
  return out;
}

// A word before a dot is 37 and a final name 38, even when it is a digit, as in "x.5". A sign
// directly before a digit belongs to the number: "x-1" has the number -1, but "x - 1" has a minus
// and then 1. A number takes one dot, so "1.2.3" splits into 1.2 and .3.
TEST(TemplateTokenizer, Table) {
  // Keywords ignore case and must be whole words, so "iffy" is a name. Function words such as
  // count need a following parenthesis, blanks allowed between, and are names otherwise; "now"
  // needs none. "not" is the reverse, an operator before a blank or the end but a name in
  // "not(x)".
  struct {
    const char* text;
    const char* tokens;
  } cases[] = {
      {"a.b", "37:a 38:b"},
      {"[my table].[my field]", "37:my table 38:my field"},
      {"[x]", "38:x"},
      {"[]", "0:[]"},
      {"[open", "0:[open"},
      {"x-1", "38:x 22:-1"},
      {"x - 1", "38:x 1:  8 1:  22:1"},
      {"-x", "8 38:x"},
      {"=< <= <> != >= => < > = !", "15 1:  15 1:  19 1:  19 1:  17 1:  17 1:  14 1:  16 1:  18 1:  11"},
      {"%&()*+,|", "6 12 9 10 4 7 20 13"},
      {"IF(", "25 9"},
      {"if x", "25 1:  38:x"},
      {"iffy", "38:iffy"},
      {"/index", "5 38:index"},
      {"/if", "27"},
      {"/IF x", "27 1:  38:x"},
      {"/for", "31"},
      {"/set", "36"},
      {"/iffy", "5 38:iffy"},
      {"*abc*", "2:*abc*"},
      {"{abc", "3:{abc"},
      {"1.2.3", "22:1.2 22:.3"},
      {".5", "22:.5"},
      {"\"a b\" 'c\"d'", "21:a b 1:  21:c\"d"},
      {"\"open", "0:\"open"},
      {"ab\"c", "0:ab\"c"},
      {"not x", "11 1:  38:x"},
      {"not(x)", "38:not 9 38:x 10"},
      {"NOT", "11"},
      {"a and b or c", "38:a 1:  12 1:  38:b 1:  13 1:  38:c"},
      {"true false", "23 1:  24"},
      {"else for break continue /for", "26 1:  28 1:  29 1:  30 1:  31"},
      {"count(x)", "43 9 38:x 10"},
      {"count (x)", "43 1:  9 38:x 10"},
      {"count=5", "38:count 18 22:5"},
      {"sum(x) notblank(x) round(x) rounddown(x) roundup(x) random()",
       "44 9 38:x 10 1:  45 9 38:x 10 1:  46 9 38:x 10 1:  47 9 38:x 10 1:  48 9 38:x 10 1:  50 9 10"},
      {"format(x)", "42 9 38:x 10"},
      {"format", "38:format"},
      {"now", "49"},
      {"now+1", "49 7 22:1"},
      {"nowx", "38:nowx"},
      {"a_b:c\xc3\xa9", "38:a_b:c\xc3\xa9"},
      {"x.5", "37:x 38:5"},
      // Parameter mode.
      {"include file=\"a b.html\"", "32 1:  39:file 40:a b.html"},
      {"set value={x + 1}", "35 1:  39:value 41:x + 1"},
      {"include \"header.html\"", "32 1:  40:header.html"},
      {"include header.html", "32 1:  0:header.html"},
      {"include 'a.html'", "32 1:  0:'a.html'"},
      {"include header footer=1", "32 1:  39:header 1:  39:footer 40:1"},
      {"include a= 'x y'", "32 1:  39:a 1:  40:x y"},
      {"include a=\"open", "32 1:  39:a 40:open"},
      {"include a={open", "32 1:  39:a 41:open"},
      {"include a=", "32 1:  39:a"},
      {"include a , b", "32 1:  39:a 1:  20 1:  39:b"},
      {"extrude x", "33 1:  39:x"},
      {"extend x", "34 1:  39:x"},
  };
  // After include, set, extrude or extend the words become parameter names (39) and values (40, or
  // 41 in braces). An unclosed value there runs to the end of the text, whereas an unclosed quote
  // elsewhere gives the unknown token 0.
  for (const auto& c : cases) EXPECT_EQ(c.tokens, Tokens(c.text)) << c.text;
}

// Broken encoding is a failure, unlike an unknown token, which is returned with its text. The
// whole token is lost, so "a\xe2\x82" does not yield the "a", but tokens completed before it are
// still delivered.
TEST(TemplateTokenizer, MalformedUtf8) {
  struct {
    const char* text;
    const char* tokens;
  } cases[] = {
      {"a\xe2\x82", "error"},           // a lead byte cut off by the end
      {"\xe2", "error"},
      {"x \xff", "38:x 1:  error"},     // no lead byte at all
      {"a\x80", "error"},               // a continuation byte alone
      {"a\xc3(", "error"},              // a lead byte without its continuation
      {"*abc\xe2\x82", "error"},        // a comment is checked too
      {"\"\xf0\x9f\x98\"", "error"},
      {"'\xed\xa0\x80'", "21:\xed\xa0\x80"},  // an encoded surrogate has the right byte structure
      {"\xf0\x9f\x98\x80", "38:\xf0\x9f\x98\x80"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.tokens, Tokens(c.text)) << c.text;
}

TEST(TemplateTokenizer, StreamFormSeeksPastEachToken) {
  const std::string text = "price * [my qty]";
  Stream* s = nullptr;
  ASSERT_EQ(0, MemoryStreamCreate(ProcessHeap(), 0, &s));
  uint32_t written;
  // Two bytes ahead of the text make stream positions differ from text offsets, so a seek that
  // counted from the start of the stream would show.
  ASSERT_EQ(0, StreamWrite(s, "xx", 2, &written));
  ASSERT_EQ(0, StreamWrite(s, text.data(), static_cast<uint32_t>(text.size()), &written));
  ASSERT_EQ(0, StreamSeek(s, 2, StreamSeekBegin));
  TemplateTokenizer t;
  // No text is given here, since each call reads from the stream.
  TemplateTokenizerInit(&t, ProcessHeap(), nullptr, 0);
  struct {
    TemplateTokenId id;
    const char* text;
    // Position after the token, counted in source bytes: "price" ends at 2 + 5 = 7. "[my qty]"
    // runs from 10 to 18 because its brackets count, although the returned text has only six
    // characters.
    uint64_t after;
  } expected[] = {{TemplateTokenId::Name, "price", 7},
                  {TemplateTokenId::Whitespace, " ", 8},
                  {TemplateTokenId::Multiply, nullptr, 9},
                  {TemplateTokenId::Whitespace, " ", 10},
                  {TemplateTokenId::Name, "my qty", 18}};
  for (const auto& e : expected) {
    TemplateTokenId id;
    uint32_t length;
    char* token;
    ASSERT_EQ(0, TemplateNextTokenStream(&t, s, &id, &length, &token));
    EXPECT_EQ(e.id, id);
    if (e.text) {
      ASSERT_NE(nullptr, token);
      EXPECT_EQ(e.text, std::string(token, length));
    } else {
      EXPECT_EQ(nullptr, token);
    }
    // Each call allocates the text for the caller, who frees it; a token without text gives null.
    MemoryFree(ProcessHeap(), 0, token);
    uint64_t position;
    ASSERT_EQ(0, StreamGetPosition(s, &position));
    EXPECT_EQ(e.after, position);
  }
  TemplateTokenId id;
  uint32_t length;
  char* token;
  EXPECT_EQ(1, TemplateNextTokenStream(&t, s, &id, &length, &token));
  TemplateTokenizerFree(&t);
  StreamClose(s, 0);
}

}  // namespace
