/*
 * Checks the formatters that turn integers, numbers, currency amounts and dates into text. Small
 * wrappers make the call and hand its block to Take, which checks code and length, copies the text
 * and frees the block. Tables pin patterns and rounding, and two tests compare many amounts and
 * instants with Python's decimal module and GNU date through Pipe, so both programs must be
 * present. The fixed date test changes TZ for the whole process and leaves it at UTC.
 */
#include "template/valueformat.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <random>
#include <unistd.h>
#include <string>
#include <vector>

#include "base/heap.h"

namespace {

// Takes the block a formatter made (pointers: the call fills them first).
std::string Take(ResultCode rc, char** textOut, const size_t* lengthOut) {
  // C++ does not fix the order in which arguments are evaluated, so a plain char* beside the call
  // could be read before the call has set it.
  char* text = *textOut;
  size_t length = *lengthOut;
  EXPECT_EQ(0, rc);
  if (rc != 0 || !text) return "<failed>";
  EXPECT_EQ(strlen(text), length);
  std::string out(text, length);
  MemoryFree(ProcessHeap(), 0, text);
  return out;
}

std::string Number(double value, const char* pattern) {
  // value as sign, whole part and four fraction digits, as the engine passes it.
  bool negative = value < 0;
  // Adding 0.5 rounds to the nearest unit, since a double such as 1.2451 may lie just below its
  // decimal value and would otherwise lose one. For -0.04 this is 400, with the sign kept apart.
  auto tenThousandths = static_cast<uint64_t>((negative ? -value : value) * 10000 + 0.5);
  char* text;
  size_t length;
  ResultCode rc = FormatNumber(ProcessHeap(), negative, tenThousandths / 10000, tenThousandths % 10000, 4, pattern,
                               -1, &text, &length);
  return Take(rc, &text, &length);
}

// Amounts count ten-thousandths, so 15000 is 1.50. The rows give a symbol, a locale or neither,
// but not both.
std::string Currency(int64_t tenThousandths, const char* symbol, const char* locale = nullptr) {
  char* text;
  size_t length;
  ResultCode rc = FormatCurrency(ProcessHeap(), tenThousandths, symbol, locale, &text, &length);
  return Take(rc, &text, &length);
}

std::string Date(int64_t seconds, const char* pattern) {
  char* text;
  size_t length;
  ResultCode rc = FormatDate(ProcessHeap(), seconds, pattern, pattern ? strlen(pattern) : 0, &text, &length);
  return Take(rc, &text, &length);
}

// Runs a command with input on its stdin and returns what it printed.
std::string Pipe(const std::string& command, const std::string& input) {
  char path[] = "/tmp/zorvo-fmt-XXXXXX";
  int fd = mkstemp(path);
  EXPECT_GE(fd, 0);
  // fdopen takes over fd, and fclose flushes and closes it before the command reads the file.
  FILE* f = fdopen(fd, "w");
  fwrite(input.data(), 1, input.size(), f);
  fclose(f);
  std::string full = command + " < " + path;
  FILE* p = popen(full.c_str(), "r");
  std::string out;
  char buffer[4096];
  size_t n;
  while (p && (n = fread(buffer, 1, sizeof buffer, p)) > 0) out.append(buffer, n);
  if (p) {
    // Reports a missing or failing command directly, not just as a difference in output.
    EXPECT_EQ(0, pclose(p)) << command;
  }
  unlink(path);
  return out;
}

TEST(ValueFormat, Integers) {
  struct {
    int64_t value;
    // INT64_MIN has no positive counterpart in 64 signed bits, so simply negating it would
    // overflow.
    const char* text;
  } cases[] = {{0, "0"}, {-5, "-5"}, {INT64_MAX, "9223372036854775807"}, {INT64_MIN, "-9223372036854775808"}};
  for (const auto& c : cases) {
    char* text;
    size_t length;
    EXPECT_EQ(c.text, Take(FormatInteger64(ProcessHeap(), c.value, &text, &length), &text, &length));
  }
  char* text;
  size_t length;
  EXPECT_EQ("True", Take(FormatBoolean(ProcessHeap(), -1, &text, &length), &text, &length));
  EXPECT_EQ("False", Take(FormatBoolean(ProcessHeap(), 0, &text, &length), &text, &length));
}

// A null pattern writes one decimal place. Rounding looks at the first dropped digit: 1.2451 drops
// 4 under "0.0" and gives 1.2, but drops 5 under "0.00" and gives 1.25. A carry can lengthen the
// number, as when 9.95 becomes 10.0.
TEST(ValueFormat, NumberPatterns) {
  struct {
    double value;
    const char* pattern;
    const char* text;
  } cases[] = {
      {1.25, nullptr, "1.3"},
      {1.2345, nullptr, "1.2"},
      {-0.5, nullptr, "-0.5"},
      {0.96, nullptr, "1.0"},
      {1.2451, "0.0", "1.2"},  // the first dropped digit decides
      {1.2451, "0.00", "1.25"},
      {2.0, "0.00", "2.00"},
      {2.5, "#.##", "2.5"},
      {2.996, "#.##", "3.00"},  // trailing zeros drop before rounding
      {3.456, "$0.00 net", "$3.46 net"},
      {12.5, "%", "12.5%"},
      {0.5, "#.##", ".5"},
      {7, "000", "007"},
      {7, "#0", "7"},
      {1234.5678, "#,##0.00", "1235,##0.00"},  // "," ends the number part
      {9.99, "0", "10"},
      {9.95, "0.0", "10.0"},
      {99.5, "#", "100"},
      {0.0001, "0.####", "0.0001"},
      {-0.04, "0.0", "-0.0"},
      {5, "total", "total"},
      {5, "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.text, Number(c.value, c.pattern)) << c.value << " " << (c.pattern ? c.pattern : "(null)");
  }
  // More fraction digits than the value has, and a whole part near 64 bits.
  char* text;
  size_t length;
  // The value rounds up to 2 to the power of 64, which does not fit 64 bits, so the carry must
  // reach the written digits by another way.
  EXPECT_EQ("18446744073709551616", Take(FormatNumber(ProcessHeap(), false, UINT64_MAX, 9999, 4, "0", -1, &text,
                                                      &length), &text, &length));
  EXPECT_EQ("1.500000", Take(FormatNumber(ProcessHeap(), false, 1, 5, 1, "0.000000", -1, &text, &length), &text,
                             &length));
}

TEST(ValueFormat, CurrencySymbolsAndTables) {
  // Minor digits follow the currency: BHD has three, so 9999 rounds up to BD1.000, and JPY has
  // none, so 1.50 becomes 2. Negative amounts go in brackets without a minus sign. Locales match
  // in lower case, and EN-GB falls back to the dollar sign.
  struct {
    int64_t value;
    const char* symbol;
    const char* locale;
    const char* text;
  } cases[] = {
      {1000, "BHD", nullptr, "BD0.100"},
      {9999, "BHD", nullptr, "BD1.000"},
      {-123450, "$", nullptr, "($12.35)"},
      {12345000, "JPY", nullptr, "\xc2\xa5" "1235"},
      {12345000, "KRW", nullptr, "\xe2\x82\xa9" "1235"},
      {15000, "EUR", nullptr, "\xe2\x82\xac" "1.50"},
      {15000, "GBP", nullptr, "\xc2\xa3" "1.50"},
      {15000, "AED", nullptr, "Dhs.1.50"},
      {15000, "USD", nullptr, "$1.50"},
      {15000, "QQQ", nullptr, "QQQ1.50"},  // an unknown code is its own symbol
      {15000, "usd", nullptr, "$1.50"},    // anything else gives "$"
      {15000, "\xe2\x82\xac", nullptr, "$1.50"},
      {15000, nullptr, "en-gb", "\xc2\xa3" "1.50"},
      {15000, nullptr, "ja-jp", "\xc2\xa5" "2"},
      {15000, nullptr, "en-au", "$1.50"},
      {15000, nullptr, "en-zz", "$1.50"},
      {15000, nullptr, "EN-GB", "$1.50"},
      {15000, nullptr, nullptr, "$1.50"},
      {30000000000000, "USD", nullptr, "$3000000000.00"},
      {INT64_MIN, "USD", nullptr, "($922337203685477.58)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.text, Currency(c.value, c.symbol, c.locale)) << c.value << " " << (c.symbol ? c.symbol : "-");
  }
  // The tables: the codes of the form, searched in order, minor digits by code.
  int zero = 0;
  // Codes expected to have no minor digits; a wrong entry shows as a total below nine.
  const char* codes[] = {"AFN", "CLP", "COP", "CDF", "IDR", "JPY", "KPW", "KRW", "VND"};
  for (const char* code : codes) {
    const char* symbol;
    int32_t digits;
    ASSERT_EQ(0, FormatCurrencyLookup(code, &symbol, &digits)) << code;
    zero += digits == 0;
  }
  EXPECT_EQ(9, zero);
  const char* symbol;
  int32_t digits;
  ASSERT_EQ(0, FormatCurrencyLookup("BHD", &symbol, &digits));
  EXPECT_EQ(3, digits);
  ASSERT_EQ(0, FormatCurrencyLookup("CHF", &symbol, &digits));
  EXPECT_EQ(2, digits);
  ASSERT_EQ(0, FormatCurrencyLookup("XCD", &symbol, &digits));
  EXPECT_EQ(1, FormatCurrencyLookup("ZZZ", &symbol, &digits));
  const char* code;
  struct {
    const char* country;
    const char* code;
  } countries[] = {{"ad", "EUR"}, {"au", "AUD"}, {"gb", "GBP"}, {"jp", "JPY"}, {"us", "USD"}};
  for (const auto& c : countries) {
    ASSERT_EQ(0, FormatCountryCurrency(c.country, &code)) << c.country;
    EXPECT_STREQ(c.code, code);
  }
  EXPECT_EQ(1, FormatCountryCurrency("zz", &code));
}

// Amounts around every rounding border, checked against Python's decimal.
TEST(ValueFormat, CurrencyRoundingMatchesDecimalHalfUp) {
  std::vector<int64_t> amounts;
  // The largest whole times 10000 plus 9999 still fits int64_t, whose limit is about
  // 922337203685477.58 units.
  for (int64_t whole : {0LL, 1LL, 12LL, 999LL, 2147483647LL, 3000000000LL, 922337203685476LL}) {
    // Fractions on both sides of the halves: 50 is half a cent, 5000 half a yen, and 9995 carries
    // through three dinar digits into the whole part.
    for (int64_t part : {0, 1, 49, 50, 51, 99, 4999, 5000, 5001, 9949, 9950, 9994, 9995, 9999}) {
      amounts.push_back(whole * 10000 + part);
      amounts.push_back(-(whole * 10000 + part));
    }
  }
  // A fixed seed gives the same amounts in every run, so a failure can be repeated.
  std::mt19937_64 rng(18);
  for (int i = 0; i < 300; i++) amounts.push_back(static_cast<int64_t>(rng() % 2000000000000000ull) - 1000000000000000);
  std::string input;
  for (int64_t a : amounts) input += std::to_string(a) + "\n";
  // quantize works on the absolute value, so halves move away from zero for negative amounts too.
  // Each output line holds the dollar, dinar and yen forms, joined by a bar as in ours below.
  const char* script =
      "import sys\n"
      "from decimal import Decimal, ROUND_HALF_UP\n"
      "for line in sys.stdin:\n"
      "    v = int(line)\n"
      "    m = abs(Decimal(v)) / 10000\n"
      "    out = []\n"
      "    for sym, d in (('$', 2), ('BD', 3), ('\\u00a5', 0)):\n"
      "        q = m.quantize(Decimal(1).scaleb(-d), rounding=ROUND_HALF_UP)\n"
      "        t = sym + (f'{q:.{d}f}')\n"
      "        out.append('(' + t + ')' if v < 0 else t)\n"
      "    print('|'.join(out))\n";
  char scriptPath[] = "/tmp/zorvo-fmt-py-XXXXXX";
  int fd = mkstemp(scriptPath);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(static_cast<ssize_t>(strlen(script)), write(fd, script, strlen(script)));
  close(fd);
  std::string expected = Pipe(std::string("/usr/bin/python3 ") + scriptPath, input);
  unlink(scriptPath);
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t i = 0; i < expected.size(); i++) {
    if (expected[i] == '\n') {
      lines.push_back(expected.substr(start, i - start));
      start = i + 1;
    }
  }
  // Stops on a mismatch, because the loop below indexes lines by amount.
  ASSERT_EQ(amounts.size(), lines.size());
  for (size_t i = 0; i < amounts.size(); i++) {
    std::string ours = Currency(amounts[i], "USD") + "|" + Currency(amounts[i], "BHD") + "|" +
                       Currency(amounts[i], "JPY");
    EXPECT_EQ(lines[i], ours) << amounts[i];
  }
}

TEST(ValueFormat, DatesAtFixedInstants) {
  setenv("TZ", "UTC", 1);
  tzset();
  // 1359727509 is 14:05:09 UTC on 1 February 2013. A short m or mm means minutes when an hour came
  // before it, otherwise the month. Plain words need quotes: in "Date: d" the D is read as the
  // day, which gives "1ate".
  struct {
    int64_t seconds;
    const char* pattern;
    const char* text;
  } cases[] = {
      {1359727509, nullptr, "1st Feb, 2013 2:05:09 PM"},
      {1359727509, "", "1st Feb, 2013 2:05:09 PM"},
      {1359727509, "dd/mm/yyyy HH:mm", "01/02/2013 14:05"},
      {1359727509, "dddd, mmmm d yyyy", "Friday, February 1 2013"},
      {1359727509, "ddd mmm yy y", "Fri Feb 13 13"},
      {1359727509, "hh:mm:ss am/pm a/p A/P", "02:05:09 pm p P"},
      {1359727509, "H:m:s", "14:5:9"},
      {1359727509, "m/d", "2/1"},           // m after no hour is the month
      {1359727509, "h 'at' m", "2 at 5"},   // a literal between keeps the hour in view
      {1359676800, "h:mm AM/PM", "12:00 AM"},  // midnight is 12 AM
      {1359720000, "h:mm AM/PM", "12:00 PM"},  // noon is 12 PM
      {1359720000, "HH", "12"},
      {1361491200, "dth", "22nd"},
      {1360713600, "dth", "13th"},
      {1359849600, "dth", "3rd"},
      {1362009600, "dth", "28th"},
      {1359727509, "yyyyth", "yyyyth"},     // a longest form needs a separator
      {1359727509, "th d", " 1"},           // th with no number before writes nothing
      {1359727509, "'dd' dd", "dd 01"},
      {1359727509, "Date: d", "1ate: 1"},
      {1359727509, "z", "UTC"},
      {0, nullptr, "1st Jan, 1970 12:00:00 AM"},
      {-1, "yyyy-mm-dd HH:mm:ss", "1969-12-31 23:59:59"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.text, Date(c.seconds, c.pattern)) << c.seconds << " " << (c.pattern ? c.pattern : "(null)");
  }
  // "z" is the zone of the present moment; the date itself stays UTC.
  setenv("TZ", "Asia/Tokyo", 1);
  tzset();
  EXPECT_EQ("2:05 JST", Date(1359727509, "h:mm z"));
  // The environment outlives the test, so UTC is put back for later ones.
  setenv("TZ", "UTC", 1);
  tzset();
}

TEST(ValueFormat, DatePatternTokens) {
  const char* pattern = "dth mmm, yyyy h:mm:ss AM/PM";
  DatePatternReader reader{pattern, strlen(pattern), 0};
  std::string seen;
  for (;;) {
    DatePatternToken token;
    const char* literal;
    size_t length;
    if (DatePatternNextToken(&reader, &token, &literal, &length) != 0) break;
    if (!seen.empty()) seen += ' ';
    // Literals are quoted so that a literal space differs from the space between entries.
    seen += token == DatePatternToken::Literal ? "'" + std::string(literal, length) + "'"
                                               : std::to_string(static_cast<int>(token));
  }
  auto id = [](DatePatternToken t) { return std::to_string(static_cast<int>(t)); };
  // The reader reports the mm after the hour as Month2; telling minutes from months happens later,
  // when the date is written. "dth" comes as two tokens and ", " as one literal.
  EXPECT_EQ(id(DatePatternToken::Day) + " " + id(DatePatternToken::Ordinal) + " ' ' " +
                id(DatePatternToken::MonthName) + " ', ' " + id(DatePatternToken::YearFull) + " ' ' " +
                id(DatePatternToken::Hour12) + " ':' " + id(DatePatternToken::Month2) + " ':' " +
                id(DatePatternToken::Second2) + " ' ' " + id(DatePatternToken::AmPm),
            seen);
}

// The calendar against GNU date over random instants.
TEST(ValueFormat, DatesMatchGnuDate) {
  std::mt19937_64 rng(4107);
  // The epoch, 29 February 2000, 1 March 2100 in a year that is not a leap year, and the last
  // second of 9999.
  std::vector<int64_t> instants = {0, 951782400, 4107542400, 253402300799};
  // The modulus keeps the year within four digits.
  for (int i = 0; i < 400; i++) instants.push_back(static_cast<int64_t>(rng() % 253402300800ull));
  std::string input;
  for (int64_t t : instants) input += "@" + std::to_string(t) + "\n";
  // LC_ALL=C gives English names, and the dash in %-d and %-I drops the padding that the patterns
  // d and h do not write either.
  std::string expected = Pipe("LC_ALL=C date -u -f - '+%Y-%m-%d %H:%M:%S %A %B %a %b %-d %-I %p'", input);
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t i = 0; i < expected.size(); i++) {
    if (expected[i] == '\n') {
      lines.push_back(expected.substr(start, i - start));
      start = i + 1;
    }
  }
  ASSERT_EQ(instants.size(), lines.size());
  for (size_t i = 0; i < instants.size(); i++) {
    EXPECT_EQ(lines[i], Date(instants[i], "yyyy-mm-dd HH:mm:ss dddd mmmm ddd mmm d h AM/PM")) << instants[i];
  }
}

}  // namespace
