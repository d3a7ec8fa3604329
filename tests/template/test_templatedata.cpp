// Data and macro files: decoding, the lexers' labels, placeholders and
// byte-order marks, and the parsed lists, over memory streams.
#include <gtest/gtest.h>

#include <clocale>
#include <string>
#include <vector>

#include "base/heap.h"
#include "base/streams/memorystream.h"
#include "template/templatedata.h"

namespace {

// Rewinds after writing, because a reader starts at the stream's current position. An empty string
// gives a valid empty stream without a write.
Stream* Memory(const std::string& bytes) {
  Stream* s = nullptr;
  EXPECT_EQ(MemoryStreamCreate(ProcessHeap(), 0, &s), ResultOk);
  if (!bytes.empty()) {
    EXPECT_EQ(StreamWriteAll(s, bytes.data(), static_cast<uint32_t>(bytes.size())), ResultOk);
  }
  StreamSeek(s, 0, StreamSeekBegin);
  return s;
}

// Runs both stages, decoding to a second stream and parsing that. The queries hold their own
// strings and stay valid after the streams are closed. With placeholders off, braces are plain
// text.
std::vector<DataFileQuery> ParseData(const std::string& bytes, bool placeholders = true) {
  Stream* input = Memory(bytes);
  Stream* decoded = nullptr;
  std::vector<DataFileQuery> queries;
  EXPECT_EQ(DataFileDecode(ProcessHeap(), input, &decoded), ResultOk);
  EXPECT_EQ(DataFileParse(decoded, placeholders, &queries), ResultOk);
  StreamClose(decoded, 0);
  StreamClose(input, 0);
  return queries;
}

// Names and bodies are copied out before MacroFileFree, since the entries end with the list.
std::vector<std::pair<std::string, std::string>> ParseMacros(const std::string& bytes) {
  Stream* input = Memory(bytes);
  Stream* decoded = nullptr;
  Vector* macros = nullptr;
  EXPECT_EQ(MacroFileDecode(ProcessHeap(), input, &decoded), ResultOk);
  EXPECT_EQ(MacroFileParse(ProcessHeap(), decoded, &macros), ResultOk);
  std::vector<std::pair<std::string, std::string>> out;
  for (auto* e = static_cast<MacroEntry*>(VectorFirst(macros)); e; e = static_cast<MacroEntry*>(VectorNext(macros, e)))
    out.emplace_back(std::string(e->name, e->nameLength), std::string(e->body, e->bodyLength));
  MacroFileFree(macros);
  StreamClose(decoded, 0);
  StreamClose(input, 0);
  return out;
}

// label:sql|label:sql, a nameless query written as ":sql".
std::string Describe(const std::vector<DataFileQuery>& queries) {
  std::string out;
  for (const auto& q : queries) {
    if (!out.empty()) out += "|";
    out += (q.hasLabel ? q.label : std::string()) + ":" + q.sql;
    for (const auto& p : q.parameters) out += "[" + p + "]";
  }
  return out;
}

TEST(DataFile, LabelsTextAndPlaceholders) {
  // A label stands alone at the very start of a line: "  orders:", "a: b" and "my_q:" stay part of
  // the SQL. Text before a first label is dropped, and a file without any label is one nameless
  // query. Trailing semicolons and white space are cut. "{p}" becomes "?" and is listed with its
  // braces, even across a line break, while an unclosed brace stays as text.
  struct Case {
    const char* input;
    const char* expected;
  } cases[] = {
      {"orders:\nSELECT * FROM t", "orders:SELECT * FROM t"},
      {"orders:\nSELECT 1\n  orders:\nSELECT 2", "orders:SELECT 1\n  orders:\nSELECT 2"},
      {"q:\na: b\nmy_q:\n", "q:a: b\nmy_q:"},
      {"q1:\nSELECT 1\r\nq2:\r\nSELECT 2;\n;\n", "q1:SELECT 1|q2:SELECT 2"},
      {"x:\nSELECT 1\ny:", "x:SELECT 1|y:"},
      {"SELECT a{p}b;", ":SELECT a?b[{p}]"},
      {"{lost} q:\n  SELECT {a} , {b.c}\n", ":q:\n  SELECT ? , ?[{a}][{b.c}]"},
      {"{dropped}\nq:\nSELECT {x\ny} FROM t {open", "q:SELECT ? FROM t {open[{x\ny}]"},
      {"\xEF\xBB\xBFq:\nSELECT 'é'", "q:SELECT 'é'"},
  };
  for (const Case& c : cases) EXPECT_EQ(Describe(ParseData(c.input)), c.expected) << c.input;
}

TEST(DataFile, OdbcLexerHasNoPlaceholders) {
  // "{fn NOW()}" is ODBC's own escape syntax and must reach the driver unchanged, so braces cannot
  // mark parameters here.
  EXPECT_EQ(Describe(ParseData("q:\nSELECT {fn NOW()} FROM t", false)), "q:SELECT {fn NOW()} FROM t");
}

TEST(DataFile, LongFileDecodesPastTheHeadUnderTheCLocale) {
  // Under the C locale, the C library's conversions do not handle "é", so the decoder must not
  // depend on them. The 1500 letters push that character beyond the beginning of the file.
  std::setlocale(LC_CTYPE, "C");
  std::string text = "q:\nSELECT '" + std::string(1500, 'a') + "é'";
  auto queries = ParseData(text);
  ASSERT_EQ(queries.size(), 1u);
  EXPECT_EQ(queries[0].sql, "SELECT '" + std::string(1500, 'a') + "é'");
  std::setlocale(LC_CTYPE, "");
}

TEST(DataFile, TokenBufferGrowsPastManySteps) {
  TokenBuffer b;
  TokenBufferInit(&b, ProcessHeap());
  // Alternates a one-byte and a four-byte character, so growth is met at varying offsets. 10000
  // pairs of 5 bytes make the 50000 checked below.
  for (int i = 0; i < 20000; i++) ASSERT_EQ(TokenBufferAppend(&b, i % 2 ? U'\U0001F600' : U'x'), ResultOk);
  EXPECT_EQ(b.length, 10000u * 5);
  EXPECT_EQ(std::string(b.text, 5), "x\xF0\x9F\x98\x80");
  TokenBufferFree(&b);
}

TEST(MacroFile, LabelsBodiesAndByteOrderMarks) {
  const std::string bom = "\xEF\xBB\xBF";
  // A body starts with a byte-order mark even when it is empty, and its outer white space is
  // trimmed while inner indentation stays. A mark in the input also begins a new line for the
  // lexer, so "b:" right after one is a label. "m: text" is not a label, and its line is dropped.
  struct Case {
    std::string input;
    std::vector<std::pair<std::string, std::string>> expected;
  } cases[] = {
      {"dropped text\nm:   \n  <b>x</b>\n  <i>y</i>\n\nn:\nz", {{"m", bom + "<b>x</b>\n  <i>y</i>"}, {"n", bom + "z"}}},
      {"é:\nbody", {{"é", bom + "body"}}},
      {"m: text\nn:", {{"n", bom}}},
      // Two macro files joined: the second starts with its byte-order mark.
      {bom + "a:\none\n" + bom + "b:\ntwo", {{"a", bom + "one"}, {"b", bom + "two"}}},
      {"a:\none" + bom + "b:\ntwo", {{"a", bom + "one"}, {"b", bom + "two"}}},
  };
  for (const Case& c : cases) EXPECT_EQ(ParseMacros(c.input), c.expected) << c.input;
  const char* found = "m";
  Stream* input = Memory("x:\n1\nM:\n2\nm:\n3");
  Stream* decoded = nullptr;
  Vector* macros = nullptr;
  ASSERT_EQ(MacroFileDecode(ProcessHeap(), input, &decoded), ResultOk);
  ASSERT_EQ(MacroFileParse(ProcessHeap(), decoded, &macros), ResultOk);
  // The lookup ignores case and takes the first match in file order: "m" finds "M" with body 2,
  // not the later "m" with body 3.
  const MacroEntry* m = MacroFileFind(macros, found, 1);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(std::string(m->body, m->bodyLength), bom + "2");
  EXPECT_EQ(MacroFileFind(macros, "q", 1), nullptr);
  MacroFileFree(macros);
  StreamClose(decoded, 0);
  StreamClose(input, 0);
}

TEST(MacroFile, LabelsDoNotFollowTheProcessLocale) {
  std::setlocale(LC_CTYPE, "C");
  // Whether "ü" may be part of a label must not depend on the C library's idea of a letter, which
  // under this locale would say no.
  EXPECT_EQ(ParseMacros("ü1:\nx").size(), 1u);
  std::setlocale(LC_CTYPE, "");
}

}  // namespace
