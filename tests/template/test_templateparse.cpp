/*
 * Checks what the template parser makes of a text: the result code, the statement kind, the names
 * it refers to, its parameters and its folded expression. Most checks go through a text form, in
 * which Describe parses, writes the statement out as one line and releases it, or through Eval,
 * which takes the text itself. Tests that look inside a statement call the parser directly and
 * must release what they get. Three outcomes are kept apart throughout: 0 for a statement, 1 for a
 * text that is not one, and a failure code for input that is refused.
 */
#include "template/templateparse.h"

#include <gtest/gtest.h>

#include <string>

#include "base/streams/memorystream.h"
#include "template/templatetestutil.h"

namespace {

using templatetest::Context;
using templatetest::Eval;

// Keeps ASCII and writes "?" for any other UTF-16 unit, so a character beyond the BMP shows as two
// of them.
std::string Narrow(const char16_t* text, uint32_t length) {
  std::string out;
  for (uint32_t i = 0; i < length; i++) out += text[i] < 0x80 ? static_cast<char>(text[i]) : '?';
  return out;
}

// "result R kind K | names | params" in the form of tmpleval.
std::string Describe(const std::string& text) {
  TemplateContext context = Context();
  TemplateStatement* s = nullptr;
  // Result 1 is not a failure: the parser still hands out a statement, of kind 0, which is
  // described and released like any other. Only a failure code leaves the pointer null, with
  // nothing to release.
  ResultCode rc = TemplateParse(&context, text.data(), text.size(), &s);
  if (Failed(rc)) {
    EXPECT_EQ(nullptr, s);
    char hex[32];
    snprintf(hex, sizeof hex, "error 0x%08x", static_cast<unsigned>(rc));
    return hex;
  }
  std::string out = "result " + std::to_string(rc) + " kind " + std::to_string(static_cast<int>(s->kind));
  size_t count;
  const TemplateName* names;
  TemplateStatementNames(s, &count, &names);
  // The quick query must agree with the list and answer exactly 1 or 0.
  EXPECT_EQ(count > 0 ? 1 : 0, TemplateStatementHasNames(s));
  for (size_t i = 0; i < count; i++) {
    out += " | name ";
    // The dataset is written only when the name has one, so "price" stays bare while "x.y" keeps
    // its prefix. The star below marks a name used inside an aggregate such as count or sum.
    if (names[i].datasetLength) out += std::string(names[i].dataset, names[i].datasetLength) + ".";
    out += std::string(names[i].field, names[i].fieldLength);
    if (names[i].aggregate) out += "*";
  }
  if (s->parameters) {
    auto* p = static_cast<const TemplateParameter*>(VectorData(s->parameters));
    for (size_t i = 0; i < s->parameters->count; i++) {
      out += " | param ";
      out += p[i].name ? Narrow(p[i].name, p[i].nameLength) : "-";
      out += " ";
      // A braced value is shown by its source text, a plain one by its value, and a parameter
      // without either as "-". The missing name of a bare value is also "-", so "include
      // \"header.html\"" gives "param - header.html".
      out += p[i].valueStatement ? "{" + Narrow(p[i].braced, p[i].bracedLength) + "}"
             : p[i].value        ? Narrow(p[i].value, p[i].valueLength)
                                 : "-";
    }
  }
  // The parameters are read out of the statement, so it is released only after the line is
  // complete.
  TemplateStatementRelease(s);
  return out;
}

// The form of a text decides its kind. "price" alone is a name (2), but "price * 2" is an
// expression (4). "if(x)" with one argument equals "if x" (5), while "if(a, 1, 2)" is an
// expression again. A leading blank is a failure and not merely result 1, inside braces as well as
// at the start.
TEST(TemplateParse, Statements) {
  // Names are listed once, in order of first use and in their first spelling: "X + x + [X]" gives
  // only X. The dataset is part of the identity, so "a.x + A.X + x" gives a.x and x. A plain use
  // adds nothing to an aggregate one, as "count(rows) + rows" lists only "rows*".
  struct {
    const char* text;
    // In an include, a bare word depends on what follows it. Alone, "header" is a parameter name
    // without a value; before "footer=1" it becomes a value without a name. The names inside
    // braced values, and the unquoted value of field, are added to the statement's own names.
    const char* described;
  } cases[] = {
      {"price * 2", "result 0 kind 4 | name price"},
      {"price", "result 0 kind 2 | name price"},
      {"x.y", "result 0 kind 2 | name x.y"},
      {"[my table].[my field]", "result 0 kind 2 | name my table.my field"},
      {"1 + 2 * 3", "result 0 kind 4"},
      {"if a = 1", "result 0 kind 5 | name a"},
      {"if(x)", "result 0 kind 5 | name x"},
      {"if (x)", "result 0 kind 5 | name x"},
      {"if(a, 1, 2)", "result 0 kind 4 | name a"},
      {"else if b", "result 0 kind 6 | name b"},
      {"else if (x)", "result 0 kind 6 | name x"},
      {"else", "result 0 kind 7"},
      {"/if", "result 0 kind 8"},
      {"for rows limit=10 start=5", "result 0 kind 9 | name rows | param limit 10 | param start 5"},
      {"for (rows)", "result 0 kind 9 | name rows"},
      {"for", "result 1 kind 0"},
      {"break", "result 0 kind 10"},
      {"break x", "result 1 kind 0"},
      {"/for", "result 0 kind 12"},
      {"include \"header.html\"", "result 0 kind 13 | param - header.html"},
      {"include header.html", "result 1 kind 0"},
      {"include 'header.html'", "result 1 kind 0"},
      {"include header", "result 0 kind 13 | param header -"},
      {"include header footer=1", "result 0 kind 13 | param - header | param footer 1"},
      {"include file='a.html' field=data.body",
       "result 0 kind 13 | name data.body | param file a.html | param field data.body"},
      {"include field=body", "result 0 kind 13 | name body | param field body"},
      {"include", "result 0 kind 13"},
      {"include (x)", "result 1 kind 0"},
      {"mymacro title='Hello'", "result 0 kind 3 | name mymacro | param title Hello"},
      {"mymacro title = \"a b\" n=2", "result 0 kind 3 | name mymacro | param title a b | param n 2"},
      {"mymacro title", "result 1 kind 0"},
      {"extrude x", "result 1 kind 0"},
      {"extrude", "result 1 kind 0"},
      {"extend base=\"page.html\"", "result 0 kind 15 | param base page.html"},
      {"set a={x + 1}", "result 0 kind 16 | name x | param a {x + 1}"},
      {"set a={x} b={y.z}", "result 0 kind 16 | name x | name y.z | param a {x} | param b {y.z}"},
      {"set {x}", "result 1 kind 0"},  // braces hold values only after "="
      {"set a={include b}", "result 1 kind 0"},
      {"set a={x y=1}", "result 1 kind 0"},
      {"/set", "result 0 kind 17"},
      {"*comment*", "result 0 kind 1"},
      {"{literal", "result 0 kind 4"},
      {"a + ", "result 1 kind 0"},
      {"a +", "result 1 kind 0"},
      {"* 2", "result 0 kind 1"},
      {"2 *", "result 1 kind 0"},
      {"-x", "result 1 kind 0"},
      {"-(1)", "result 1 kind 0"},
      {"2 * -x", "result 1 kind 0"},
      {"a -1", "result 0 kind 4 | name a"},
      {"a b", "result 1 kind 0"},
      {"a, b", "result 1 kind 0"},
      {"(a", "result 1 kind 0"},
      {"a)", "result 1 kind 0"},
      {"()", "result 1 kind 0"},
      {"format(x", "result 1 kind 0"},
      {"format(x,)", "result 1 kind 0"},
      {"random()", "result 0 kind 4"},
      {"random", "result 0 kind 4"},
      {"if", "result 1 kind 0"},
      {"else if", "result 1 kind 0"},
      {"if()", "result 0 kind 4"},
      {"count rows", "result 0 kind 4 | name rows*"},
      {"count(rows) + rows", "result 0 kind 4 | name rows*"},
      {"sum(a.price * b) / count(a.price)", "result 0 kind 4 | name a.price* | name b*"},
      {"X + x + [X]", "result 0 kind 4 | name X"},
      {"a.x + A.X + x", "result 0 kind 4 | name a.x | name x"},
      {"a. b", "result 1 kind 0"},
      {"x for", "result 1 kind 0"},
      {"continue x", "result 0 kind 2 | name x"},
      {"not x", "result 0 kind 4 | name x"},
      {"x not", "result 1 kind 0"},
      {"not", "result 1 kind 0"},
      {"1.2.3", "result 1 kind 0"},
      {"ab\"c", "result 1 kind 0"},
      {" x", "error 0x8001ffff"},
      {"set a={ x}", "error 0x8001ffff"},
      {"a\xe2\x82", "error 0x80010001"},
      {"include a=\"\xf7\xbf\xbf\xbf\"", "error 0x80010001"},  // past U+10FFFF: no UTF-16 form
  };
  for (const auto& c : cases) EXPECT_EQ(c.described, Describe(c.text)) << c.text;
}

// An operation on constants is replaced by its result during the parse, with the same precedence
// and order as in evaluation. "1 + 2 * 3" becomes 7, and "\"a\" + 1 + 2" goes from the left
// through "a1" to "a12", not to "a3".
TEST(TemplateParse, ConstantsFoldWhileParsing) {
  TemplateContext context = Context();
  struct {
    const char* text;
    const char* written;
  } cases[] = {{"1 + 2 * 3", "7"}, {"(1 + 2) * 3", "9"}, {"\"a\" + 1 + 2", "a12"}, {"not (1 = 2)", "True"}};
  for (const auto& c : cases) {
    TemplateStatement* s = nullptr;
    ASSERT_EQ(0, TemplateParse(&context, c.text, strlen(c.text), &s)) << c.text;
    // One constant operand is left: the statement needs no evaluation.
    ASSERT_NE(nullptr, s->expression);
    EXPECT_EQ(1u, s->expression->count) << c.text;
    auto* item = static_cast<const TemplateExpressionItem*>(VectorData(s->expression));
    EXPECT_EQ(TemplateItemType::Operand, item->type);
    TemplateStatementRelease(s);
    EXPECT_EQ(c.written, Eval(c.text)) << c.text;
  }
  // Text that is not a number is not folded: the evaluation then has no value.
  EXPECT_EQ("none", Eval("\"abc\" - 1"));
  // The missing value passes through "not" and does not count as false, which would have given
  // True.
  EXPECT_EQ("none", Eval("not (\"abc\" - 1)"));
}

// Up to 256 open levels are accepted and 257 are not. Eval answers "text" when the input is not a
// statement, so the refusal shows as that word and not as an error.
TEST(TemplateParse, NestingIsBounded) {
  // Adds one ")" for each level, so the opening text must leave exactly one parenthesis open, as
  // "(" and "round(" do.
  auto nested = [](int levels, const std::string& open, const std::string& inner) {
    std::string text;
    for (int i = 0; i < levels; i++) text += open;
    text += inner;
    for (int i = 0; i < levels; i++) text += ")";
    return text;
  };
  EXPECT_EQ("1", Eval(nested(200, "(", "1")));
  EXPECT_EQ("1", Eval(nested(256, "(", "1")));
  EXPECT_EQ("text", Eval(nested(257, "(", "1")));
  EXPECT_EQ("text", Eval(nested(100000, "(", "1")));
  // Nodes that do not fold away nest just as deep, and release cleanly.
  EXPECT_EQ("7", Eval(nested(256, "(", "x"), {templatetest::Int(7)}));
  EXPECT_EQ("text", Eval(nested(257, "(", "x"), {templatetest::Int(7)}));
  // Function calls count against the same limit as plain parentheses.
  EXPECT_EQ("2", Eval(nested(256, "round(", "2")));
  EXPECT_EQ("text", Eval(nested(300, "round(", "2")));
  // The levels add up across kinds: 255 parentheses, the call and the parenthesis inside it make
  // 257, one more than is accepted.
  EXPECT_EQ("text", Eval(nested(255, "(", "format(x, (1))")));
  // An unclosed deep text is not a statement either.
  EXPECT_EQ("text", Eval(std::string(100000, '(')));
}

TEST(TemplateParse, ManyNamesAreIndexed) {
  std::string text = "n0";
  for (int i = 1; i < 3000; i++) text += " + n" + std::to_string(i);
  // Both names are already in the list, one in another case, so the count below stays at 3000.
  text += " + N17 + n2999";
  TemplateContext context = Context();
  TemplateStatement* s = nullptr;
  ASSERT_EQ(0, TemplateParse(&context, text.data(), text.size(), &s));
  size_t count;
  const TemplateName* names;
  TemplateStatementNames(s, &count, &names);
  ASSERT_EQ(3000u, count);
  uint32_t index = 0;
  // The index is the place of first use, which equals the number in the name here because the text
  // runs from n0 upwards. The search ignores case.
  EXPECT_EQ(0, TemplateStatementFindName(s, "", 0, "N1234", 5, &index));
  EXPECT_EQ(1234u, index);
  EXPECT_EQ(1, TemplateStatementFindName(s, "", 0, "n3000", 5, &index));
  // The field n1 exists, but only without a dataset, so asking for it under "d" finds nothing.
  EXPECT_EQ(1, TemplateStatementFindName(s, "d", 1, "n1", 2, &index));
  TemplateStatementRelease(s);
}

TEST(TemplateParse, StreamFormAndReferenceCount) {
  Stream* in = nullptr;
  ASSERT_EQ(0, MemoryStreamCreate(ProcessHeap(), 0, &in));
  const char text[] = "for rows limit=10";
  uint32_t written;
  ASSERT_EQ(0, StreamWrite(in, text, sizeof text - 1, &written));
  // Writing left the position at the end, and the parser reads from the current position.
  ASSERT_EQ(0, StreamSeek(in, 0, StreamSeekBegin));
  TemplateContext context = Context();
  TemplateStatement* s = nullptr;
  ASSERT_EQ(0, TemplateParseStream(&context, in, &s));
  EXPECT_EQ(TemplateStatementKind::For, s->kind);
  EXPECT_EQ(1, s->referenceCount);
  // Takes a second reference by hand. The first release then only lowers the count, which is why
  // the statement can still be read on the next line; the second release gives it up.
  s->referenceCount++;
  TemplateStatementRelease(s);
  EXPECT_EQ(1, s->referenceCount);
  TemplateStatementRelease(s);
  StreamClose(in, 0);
}

TEST(TemplateParse, ParametersKeepSurrogates) {
  TemplateContext context = Context();
  // An encoded lone surrogate and a character beyond the BMP.
  const char text[] = "include a=\"\xed\xa0\x80\" b=\"\xf0\x9f\x98\x80\"";
  TemplateStatement* s = nullptr;
  ASSERT_EQ(0, TemplateParse(&context, text, sizeof text - 1, &s));
  auto* p = static_cast<const TemplateParameter*>(VectorData(s->parameters));
  ASSERT_EQ(2u, s->parameters->count);
  // Lengths count UTF-16 units: the lone surrogate stays a single unit and is not replaced, and
  // U+1F600 becomes a pair of two.
  EXPECT_EQ(std::u16string(u"\xd800"), std::u16string(p[0].value, p[0].valueLength));
  EXPECT_EQ(std::u16string(u"\U0001F600"), std::u16string(p[1].value, p[1].valueLength));
  TemplateStatementRelease(s);
}

}  // namespace
