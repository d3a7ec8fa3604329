/*
 * Evaluates short template expressions, with operands bound as ready-made values, and compares the
 * written result, where "none" stands for a result without a value. Where type, scale, truth or
 * ownership would not show in text, the parser, evaluator and conversion functions are called
 * directly. Numbers inside expressions are counts of ten-thousandths, so 2.5 is 25000, and true is
 * -1. The random test replaces a shared random source and puts the default back at its end.
 */
#include "template/templatevalue.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "template/templateparse.h"
#include "template/templatetestutil.h"

namespace {

using namespace templatetest;

// Operands by name: "a OP b" with a and b given as values.
struct Pair {
  const char* text;
  TemplateValue a;
  TemplateValue b;
  const char* written;
};

void RunPairs(const Pair* cases, size_t n) {
  for (size_t i = 0; i < n; i++) {
    EXPECT_EQ(cases[i].written, Eval(cases[i].text, {cases[i].a, cases[i].b})) << "case " << i << ": "
                                                                               << cases[i].text;
  }
}

// The greatest integer value that enters an expression, 10000000000000 as ten-thousandths. One
// more, kBigger, turns into an out-of-range null.
const TemplateValue kBig = Int(1000000000);
const TemplateValue kBigger = Int(1000000001);
const TemplateValue kSmall = Int(-1000000000);
const TemplateValue kSmaller = Int(-1000000001);
// Dec takes sign, scale and magnitude. A decimal of scale 0 converts to null, so this does not act
// as the number 5.
const TemplateValue kScale0 = Dec(0, 0, 5);
const TemplateValue kMinus15 = Dec(TemplateDecimalNegative, 2, 150);  // -1.5
const TemplateValue kScale4 = Dec(0, 4, 12345);                      // 1.2345
// The magnitude is above INT64_MAX, so it has to stay unsigned until it is cut to four places,
// which leaves 1234 ten-thousandths.
const TemplateValue kScale20 = Dec(0, 20, 12345678901234567890ull);  // 0.12345678901234567890

// Some rows use format with "0.0000" to show the four places kept. Products are cut, not rounded:
// 12345 * 12345 = 152399025, and divided by 10000 that is 15239, written 1.5239. The sign of "%"
// follows the left operand, so -7 % 3 is -1 and 7 % -3 is 1.
TEST(TemplateValue, ArithmeticAcrossOperandTypes) {
  // The kinds of both operands choose the operation. Text on either side makes "+" join, but "-"
  // and "*" read text as a number, so "2.5" * 2 is 5 and "abc" - 2 is null. A date or an empty
  // value gives null even beside text. Currency stays currency: 15000 plus 1 is 25000, written
  // $2.50.
  const Pair cases[] = {
      // Integers at the edge of what enters an expression.
      {"format(a + b, \"0.0000\")", kBig, Int(0), "1000000000.0000"},
      {"a + b", kBigger, Int(0), "none"},
      {"a + b", kSmall, Int(0), "-1000000000"},
      {"a + b", kSmaller, Int(0), "none"},
      {"a - b", kSmall, Int(1), "none"},        // past the limit of results
      {"a + b", kBig, kBig, "none"},
      {"a * b", kBig, Int(10000), "none"},
      {"a * b", kBig, Int(1), "1000000000"},
      {"a / b", kBig, Int(1), "1000000000"},
      {"a / b", kBig, Dec(0, 4, 1), "10000000000000"},  // "/" has no result limit
      {"a / b", kBig, Dec(0, 4, 0), "none"},
      // Decimals of each scale.
      {"a + b", kScale0, Int(1), "none"},
      {"format(a * b, \"0.0000\")", kMinus15, Int(3), "-4.5000"},
      {"format(a + b, \"0.0000\")", kScale4, Int(0), "1.2345"},
      {"format(a + b, \"0.0000\")", kScale20, Int(0), "0.1234"},
      {"format(a * b, \"0.0000\")", kScale4, kScale4, "1.5239"},  // truncated
      {"format(a / b, \"0.0000\")", Int(1), Int(3), "0.3333"},
      {"format(a / b, \"0.0000\")", Int(-1), Int(3), "-0.3333"},
      {"a % b", Int(7), Int(3), "1"},
      {"a % b", Int(-7), Int(3), "-1"},
      {"a % b", Int(7), Int(-3), "1"},
      {"format(a % b, \"0.0000\")", Dec(0, 1, 75), Int(2), "1.5000"},
      {"a % b", Int(7), Int(0), "none"},
      {"a / b", Int(7), Bool(false), "none"},
      // Text reads as number text, booleans as 1 and 0.
      {"a * b", Str("2.5"), Int(2), "5"},
      {"a - b", Str("abc"), Int(2), "none"},
      {"a - b", Bool(true), Bool(false), "1"},
      {"a * b", Str("-"), Int(2), "0"},
      // Text joins on "+".
      {"a + b", Str("x"), Bool(true), "xTrue"},
      {"a + b", Str("a"), Int(1), "a1"},
      {"a + b", Int(1), Str("a"), "1a"},
      {"a + b", Str(""), Str("b"), "b"},
      {"a + b", Str("v"), kMinus15, "v-1.5"},
      {"a + b", Str("v"), Cur(-123450), "v($12.35)"},
      {"a + b", Str("v"), Date(0), "none"},
      {"a + b", Str("v"), Empty(), "none"},
      // Currency wins the result kind.
      {"a + b", Cur(15000), Int(1), "$2.50"},
      {"a * b", Int(2), Cur(15000), "$3.00"},
      // Dates and nulls make null.
      {"a - b", Date(100), Date(50), "none"},
      {"a + b", Date(100), Int(1), "none"},
      {"a + b", Empty(), Int(1), "none"},
  };
  RunPairs(cases, sizeof cases / sizeof cases[0]);
}

// Two texts compare byte by byte, so "b" < "aa" is False. Text beside a number is read as a
// number, so "2" <= 10 is True although the bytes would order them the other way. Dates can be
// equal to each other, but ordering them gives False.
TEST(TemplateValue, ComparisonsAndLogic) {
  // A null makes "=" False even against another null. Its truth depends on its reason: an empty
  // value counts as false, an integer past the limit or a division by zero as true. Text is false
  // when it is empty, "0" or "false" in either case of letters, so "no" is true.
  const Pair cases[] = {
      {"a = b", Str("abc"), Str("abc"), "True"},
      {"a = b", Str("abc"), Str("ABC"), "False"},
      {"a = b", Str("2.50"), Dec(0, 1, 25), "True"},
      {"a = b", Str("x"), Int(0), "False"},
      {"a != b", Str("x"), Int(0), "True"},
      {"a = b", Bool(true), Int(1), "True"},
      {"a = b", Cur(10000), Int(1), "True"},
      {"a = b", Date(5), Date(5), "True"},
      {"a != b", Date(5), Date(5), "False"},
      {"a = b", Date(5), Int(5), "False"},
      {"a = b", Empty(), Empty(), "False"},
      {"a != b", Empty(), Int(1), "True"},
      {"a < b", Str("b"), Str("aa"), "False"},
      {"a < b", Str("ab"), Str("abc"), "True"},
      {"a < b", Str("\xc3\xa9"), Str("a"), "True"},  // bytes compare as signed
      {"a <= b", Str("2"), Int(10), "True"},         // number text against a number
      {"a > b", Str("x"), Int(10), "False"},
      {"a >= b", Date(9), Date(1), "False"},
      {"a < b", Empty(), Int(1), "False"},
      {"a > b", kMinus15, Int(-2), "True"},
      {"a and b", Str("false"), Int(1), "False"},
      {"a or b", Str("FALSE"), Str("0"), "False"},
      {"a or b", Str(""), Str("no"), "True"},
      {"a and b", Date(0), Cur(1), "True"},
      // Null: no value is false, out of range and division by zero are true.
      {"a or b", Empty(), Bool(false), "False"},
      {"a or b", kBigger, Bool(false), "True"},
      {"a / b or 0", Int(1), Int(0), "True"},
      {"not a", kBigger, Empty(), "False"},
      {"not a", Empty(), Empty(), "True"},
      {"not a", Date(0), Empty(), "True"},
      {"not a", Date(1), Empty(), "False"},
      {"!a = b", Bool(false), Bool(true), "True"},  // not binds tightest
  };
  RunPairs(cases, sizeof cases / sizeof cases[0]);
}

// round takes halves away from zero, rounddown goes toward zero and roundup away from it, so
// rounddown(-1.5) is -1 and roundup(-1.5) is -2.
TEST(TemplateValue, Functions) {
  // A wrong number or kind of arguments gives null, as in round(1, 2) and round(true). The branch
  // that "if" does not take cannot spoil the result: if(1, 2, 1 / 0) + 1 is 3.
  struct {
    const char* text;
    // The euro text is split after \xac because a C++ hex escape takes every hex digit that
    // follows, so the amount's digits would join it.
    const char* written;
  } cases[] = {
      {"if(0, \"a\", \"b\")", "b"},
      {"if(\"false\", 1, 2)", "2"},
      {"if(\"no\", 1, 2)", "1"},
      {"if(1, 2)", "2"},
      {"if(0, 2)", "none"},
      {"if(1, 2, 1 / 0) + 1", "3"},
      {"round(2.5)", "3"},
      {"round(-2.5)", "-3"},
      {"round(-1.4)", "-1"},
      {"round(1.4999)", "1"},
      {"rounddown(2.5)", "2"},
      {"rounddown(-1.5)", "-1"},
      {"roundup(2.1)", "3"},
      {"roundup(-1.5)", "-2"},
      {"roundup(2)", "2"},
      {"round(\"2.5\")", "3"},
      {"round(\"x\")", "none"},
      {"round(true)", "none"},
      {"round(1, 2)", "none"},
      {"format(1234.5, \"USD\")", "$1234.50"},
      {"format(\"1234.5\", \"EUR\")", "\xe2\x82\xac" "1234.50"},
      {"format(1234.5, \"XYZ\")", "XYZ1234.50"},
      {"format(1.25, \"0.0\")", "1.3"},
      {"format(now, \"yyyy\")", "2013"},
      {"format(\"abc\", \"0.00\")", "abc"},
      {"format(true, \"0.00\")", "none"},
      {"format(1, 2)", "none"},
      {"format(1)", "none"},
      {"notblank(\"\", \"\", \"z\")", "z"},
      {"notblank(\"\", 1 / 0)", "none"},
      {"notblank()", "none"},
      {"count(x)", "none"},
      {"now", "1st Feb, 2013 2:05:09 PM"},
      {"now + 1", "none"},
      {"1.2 + 0", "1.2"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.written, Eval(c.text)) << c.text;
  // notblank passes over both a null and an empty text and gives the first argument with content.
  EXPECT_EQ("7", Eval("notblank(\"\", x, \"z\")", {Int(7)}));
  EXPECT_EQ("z", Eval("notblank(\"\", x, \"z\")", {Empty()}));
  EXPECT_EQ("z", Eval("notblank(\"\", x, \"z\")", {Str("")}));
}

TEST(TemplateValue, StatementResults) {
  TemplateContext context = Context();
  struct {
    const char* text;
    int32_t type;
    int64_t data;  // integer, or decimal magnitude, or boolean
  } cases[] = {
      {"2 + 3", TemplateValueInteger, 5},
      {"2.5 + 0", TemplateValueDecimal, 25000},
      {"-2.5 + 0", TemplateValueDecimal, 25000},
      {"3000000000 / 1", TemplateValueDecimal, 30000000000000},  // a whole number past 32 bits
      {"1 = 1", TemplateValueBoolean, -1},
      {"1 / 0", TemplateValueEmpty, 0},
  };
  for (const auto& c : cases) {
    TemplateStatement* s;
    ASSERT_EQ(0, TemplateParse(&context, c.text, strlen(c.text), &s)) << c.text;
    TemplateValue v;
    ResultCode rc = TemplateEvaluate(ProcessHeap(), s, &context, nullptr, nullptr, &v);
    // Code 1 means that there is no value, and the type is then Empty.
    EXPECT_EQ(c.type == TemplateValueEmpty ? 1 : 0, rc) << c.text;
    EXPECT_EQ(c.type, v.type) << c.text;
    if (v.type == TemplateValueInteger) {
      EXPECT_EQ(c.data, v.integer);
    }
    if (v.type == TemplateValueDecimal) {
      // Computed decimals come out at scale 4 whatever the text had, so 2.5 + 0 has magnitude
      // 25000. The sign is stored apart, so -2.5 has the same magnitude.
      EXPECT_EQ(4, v.decimal.scale);
      EXPECT_EQ(static_cast<uint64_t>(c.data), v.decimal.magnitude);
      EXPECT_EQ(c.text[0] == '-' ? TemplateDecimalNegative : 0, v.decimal.sign);
    }
    if (v.type == TemplateValueBoolean) {
      EXPECT_EQ(c.data, v.boolean);
    }
    TemplateValueFree(ProcessHeap(), &v);
    TemplateStatementRelease(s);
  }
  // A whole number past 32 bits writes as its digits.
  EXPECT_EQ("3000000000", Eval("3000000000 / 1"));
  // The product 3000000000 is past the limit of 1000000000, while the same number passes as a
  // quotient.
  EXPECT_EQ("none", Eval("300000 * 10000"));
  EXPECT_EQ("none", Eval("99999999999999 * 99999999999999"));
  // The literal itself is too large: 12345678901234565000 ten-thousandths exceed INT64_MAX.
  EXPECT_EQ("none", Eval("1234567890123456.5 + 0"));
}

// A name alone is written and tested without arithmetic, so the integer limit does not apply. One
// parsed statement serves every evaluation here through s and is released at the end.
TEST(TemplateValue, LoneNamesAndTruth) {
  TemplateContext context = Context();
  TemplateStatement* s;
  ASSERT_EQ(0, TemplateParse(&context, "x", 1, &s));
  struct {
    TemplateValue value;
    int32_t truth;
    const char* written;
  } cases[] = {
      {Empty(), 0, "none"},
      {Str(""), 0, ""},
      {Str("False"), 0, "False"},
      {Str("no"), -1, "no"},
      {Int(0), 0, "0"},
      {Int(2000000000), -1, "2000000000"},  // written as given, even past the expression limit
      {Dec(0, 2, 0), 0, "0"},
      {Dec(TemplateDecimalNegative, 2, 150), -1, "-1.5"},
      {Dec(0, 0, 7), -1, "none"},
      {Cur(0), 0, "$0.00"},
      {Date(0), -1, "1st Jan, 1970 12:00:00 AM"},
      {Bool(true), -1, "True"},
  };
  for (size_t i = 0; i < sizeof cases / sizeof cases[0]; i++) {
    // Starts at neither 0 nor -1, so a call that leaves flag unset fails the check.
    int32_t flag = 7;
    EXPECT_EQ(0, TemplateTestValue(&cases[i].value, s, &context, nullptr, &flag));
    EXPECT_EQ(cases[i].truth, flag) << "case " << i;
    EXPECT_EQ(cases[i].written, Eval("x", {cases[i].value})) << "case " << i;
  }
  // A lone name copies its value as it is.
  TemplateValue in = Dec(0, 3, 1234);
  TemplateValue out;
  EXPECT_EQ(0, TemplateEvaluate(ProcessHeap(), s, &context, &in, nullptr, &out));
  EXPECT_EQ(TemplateValueDecimal, out.type);
  // Arithmetic would have brought the scale to 4.
  EXPECT_EQ(3, out.decimal.scale);
  TemplateValue text = Str("abc");
  EXPECT_EQ(0, TemplateEvaluate(ProcessHeap(), s, &context, &text, nullptr, &out));
  ASSERT_EQ(TemplateValueString, out.type);
  // The text is copied into a block of its own, which is why out has to be freed.
  EXPECT_NE(text.string.text, out.string.text);
  EXPECT_EQ("abc", std::string(out.string.text, out.string.length));
  TemplateValueFree(ProcessHeap(), &out);
  TemplateStatementRelease(s);
}

// Conversion gives ten-thousandths or a null with its reason. A scale below 4 multiplies, so 150
// at scale 2 becomes 15000; a scale above 4 drops digits, down to 0 at scale 255.
TEST(TemplateValue, ValueToOperand) {
  struct {
    TemplateValue value;
    TemplateOperandKind kind;
    // For a null this is the reason code, which shares the field with numbers. The magnitude 1 <<
    // 63 fits only with a minus sign, as INT64_MIN.
    int64_t data;
  } cases[] = {
      {Empty(), TemplateOperandKind::Null, TemplateNullNoValue},
      {Int(1000000000), TemplateOperandKind::Number, 10000000000000},
      {Int(-1000000001), TemplateOperandKind::Null, TemplateNullOutOfRange},
      {Dec(0, 0, 5), TemplateOperandKind::Null, TemplateNullNoValue},
      {Dec(TemplateDecimalNegative, 2, 150), TemplateOperandKind::Number, -15000},
      {Dec(0, 4, 12345), TemplateOperandKind::Number, 12345},
      {Dec(0, 20, 12345678901234567890ull), TemplateOperandKind::Number, 1234},
      {Dec(0, 255, ~0ull), TemplateOperandKind::Number, 0},
      {Dec(0, 1, ~0ull), TemplateOperandKind::Null, TemplateNullOutOfRange},
      {Dec(TemplateDecimalNegative, 4, 1ull << 63), TemplateOperandKind::Number, INT64_MIN},
      {Cur(5), TemplateOperandKind::Currency, 5},
      {Date(-5), TemplateOperandKind::Date, -5},
      {Bool(true), TemplateOperandKind::Boolean, -1},
  };
  for (size_t i = 0; i < sizeof cases / sizeof cases[0]; i++) {
    TemplateOperand o;
    TemplateValueToOperand(&cases[i].value, &o);
    EXPECT_EQ(cases[i].kind, o.kind) << "case " << i;
    EXPECT_EQ(cases[i].data, o.number) << "case " << i;
  }
}

TEST(TemplateValue, ParseDecimalAndTextTruth) {
  // Without a point 14 digits pass and 15 fail. Digits past the fourth decimal are dropped, so
  // 1.23456 gives 12345. A lone "-" is zero, while empty text, a plus sign, a trailing blank and
  // an exponent are invalid.
  struct {
    const char* text;
    ResultCode rc;
    int64_t value;
  } cases[] = {
      {"2.5", 0, 25000},
      {"-2.5", 0, -25000},
      {"-", 0, 0},
      {"1.23456", 0, 12345},
      {"12345678901234", 0, 123456789012340000},
      {"123456789012345", ErrorInvalidArgument, 0},   // long text needs a point
      {"12345678901234.", ErrorInvalidArgument, 0},   // ... before its last character
      {"12345678901234.5678", 0, 123456789012345678},  // all the digits are read
      {"1234567890123456.5", ErrorIndexOutOfRange, 0},
      {"99999999999999999999999999.5", ErrorIndexOutOfRange, 0},
      {"", ErrorInvalidArgument, 0},
      {"+1", ErrorInvalidArgument, 0},
      {"1 ", ErrorInvalidArgument, 0},
      {"1e3", ErrorInvalidArgument, 0},
      {"1.2.3", ErrorInvalidArgument, 0},
  };
  for (const auto& c : cases) {
    int64_t v = -7;
    EXPECT_EQ(c.rc, TemplateParseDecimal(c.text, strlen(c.text), &v)) << c.text;
    if (c.rc == 0) {
      EXPECT_EQ(c.value, v) << c.text;
    }
  }
  // The result is a truth value, not an answer to the name: 0 for text that counts as false, -1
  // for other text. Blanks are not skipped.
  for (const char* f : {"", "0", "false", "FaLsE"}) EXPECT_EQ(0, TemplateTextIsFalse(f, strlen(f))) << f;
  for (const char* t : {"00", "no", "falsey", " 0"}) EXPECT_EQ(-1, TemplateTextIsFalse(t, strlen(t))) << t;
  // 0 is equal, 1 is less and 2 is greater; a text that begins a longer one is less.
  EXPECT_EQ(0, TemplateBytesCompare("ab", 2, "ab", 2));
  EXPECT_EQ(1, TemplateBytesCompare("ab", 2, "abc", 3));
  EXPECT_EQ(2, TemplateBytesCompare("b", 1, "aa", 2));
  EXPECT_EQ(1, TemplateBytesCompare("\x80", 1, "a", 1));
  char* joined;
  uint32_t length;
  ASSERT_EQ(0, TemplateConcat(ProcessHeap(), "ab", 2, "", 0, &joined, &length));
  EXPECT_EQ(std::string("ab"), std::string(joined, length));
  MemoryFree(ProcessHeap(), 0, joined);
}

// Hooks that record what they were given.
struct HookLog {
  // Shared by both hooks and not reset, so expected counts add up across the test.
  int calls = 0;
  size_t argumentItems = 0;
};

ResultCode CountHook(void* user, Heap* heap, const TemplateStatement* argument, const TemplateContext*,
                     const TemplateValue* values, const TemplateAggregateHooks*, TemplateValue* value) {
  auto* log = static_cast<HookLog*>(user);
  log->calls++;
  log->argumentItems = argument->expression->count;
  *value = Int(42);
  return 0;
}

ResultCode SumHook(void* user, Heap* heap, const TemplateStatement* argument, const TemplateContext* context,
                   const TemplateValue* values, const TemplateAggregateHooks* hooks, TemplateValue* value) {
  static_cast<HookLog*>(user)->calls++;
  // The argument evaluates against the outer statement's values.
  TemplateValue one;
  ResultCode rc = TemplateEvaluate(heap, argument, context, values, hooks, &one);
  if (rc != 0) return rc;
  TemplateOperand o;
  TemplateValueToOperand(&one, &o);
  // The block comes from the heap passed in and leaves with value. No terminator is written, so
  // length marks the end of the text.
  char* text = static_cast<char*>(MemoryAlloc(heap, 0, 8));
  memcpy(text, "sum", 3);
  value->type = TemplateValueString;
  value->string.text = text;
  value->string.length = 3;
  // Price 2 gives 2 * 2 = 4, held as 40000, and succeeds. Price 3 gives 60000, so the hook returns
  // 1 for no value.
  return o.number == 40000 ? 0 : 1;
}

TEST(TemplateValue, AggregateHooks) {
  HookLog log;
  TemplateAggregateHooks hooks{&log, CountHook, SumHook};
  EXPECT_EQ("43", Eval("count(rows) + 1", {Empty()}, &hooks));
  EXPECT_EQ(1u, log.argumentItems);
  // count takes a single bare name. These two forms give null without reaching the hook, which the
  // call count below proves.
  EXPECT_EQ("none", Eval("count(rows + 1)", {Empty()}, &hooks));
  EXPECT_EQ("none", Eval("count(rows, rows)", {Empty()}, &hooks));
  EXPECT_EQ(1, log.calls);
  EXPECT_EQ("sum!", Eval("sum(price * 2) + \"!\"", {Int(2)}, &hooks));
  EXPECT_EQ("none", Eval("sum(price * 2)", {Int(3)}, &hooks));
  TemplateAggregateHooks none{nullptr, nullptr, nullptr};
  EXPECT_EQ("none", Eval("count(rows)", {Empty()}, &none));
}

uint64_t g_random;
ResultCode FixedRandom(void* buffer, size_t length) {
  memcpy(buffer, &g_random, length < sizeof g_random ? length : sizeof g_random);
  return 0;
}

// Without arguments the draw modulo 10000 is the fraction, so 123456789 gives 0.6789. With two
// bounds the lower one is added: 123456789 % 50000 = 6789, less its fraction is 0, plus 5 is 5.
// Text is read as a number: for "4", 123456789 % 40000 = 16789, which gives 1.
TEST(TemplateValue, RandomIsComputedIn64Bits) {
  TemplateSetRandomSource(FixedRandom);
  struct {
    uint64_t r;
    const char* text;
    const char* written;
  } cases[] = {
      {123456789, "format(random(), \"0.0000\")", "0.6789"},
      {123456789, "random(10)", "5"},                      // 123456789 % 100000 = 56789, less 6789
      {9999999999999, "random(1000000)", "999999"},        // the whole range is reached
      {123456789, "random(5, 10)", "5"},
      {123456789, "random(5, 5)", "0"},                    // equal bounds
      {123456789, "random(10, 5)", "0"},                   // reversed
      {123456789, "random(-5, 5)", "0"},
      {5, "format(random(1.5), \"0.0000\")", "0.0005"},    // not whole: as without arguments
      {123456789, "random(\"4\")", "1"},
      {~0ull, "random(1, 2, 3)", "none"},
  };
  for (const auto& c : cases) {
    g_random = c.r;
    EXPECT_EQ(c.written, Eval(c.text)) << c.text;
  }
  // Puts the default source back for the draws below and for later tests. Those draws vary, so the
  // loop checks just the range, which excludes 3.
  TemplateSetRandomSource(nullptr);
  for (int i = 0; i < 50; i++) {
    std::string v = Eval("random(3)");
    EXPECT_TRUE(v == "0" || v == "1" || v == "2") << v;
  }
}

}  // namespace
