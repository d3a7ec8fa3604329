/*
 * Turns integers, decimals, money amounts, dates and booleans into newly allocated text. Most
 * formatters collect their output in a TextBuilder and end with Take, which is where a failed
 * append surfaces; FormatCurrency instead settles its symbol and digits through the two table
 * lookups and makes the text in one StringFormatAlloc call. Number patterns are split once into
 * prefix, digit counts and suffix, then applied. Date patterns are read token by token:
 * DatePatternNextToken asks MatchDateToken what stands at the reader's position and falls back to
 * a literal, while FormatDate keeps the context that gives some tokens their meaning. The static
 * tables are only read, so calls share no changing state.
 */
#include "template/valueformat.h"

#include <cstring>

#include "base/dates.h"
#include "base/format.h"
#include "template/textbuilder.h"

namespace {

// The row types must stand before the include below, whose tables are built from them. Codes are
// compared with strcmp, so case matters. FormatCurrency handles minorDigits 0 and 3 specially and
// treats every other value as 2.
struct CurrencyRow {
  const char* code;
  const char* symbol;
  int32_t minorDigits;
};

// The country key must be two lower-case letters to be found, because FormatCountryCurrency lowers
// its input before comparing. The code leads on to a CurrencyRow.
struct CountryRow {
  const char* country;
  const char* code;
};

#include "template/currencydata.inc"

// Indexed by Weekday, so Sunday must stay first. The short day and month names are the first three
// bytes of these entries.
const char* const kDayNames[] = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};
const char* const kMonthNames[] = {"January", "February", "March",     "April",   "May",      "June",
                                   "July",    "August",   "September", "October", "November", "December"};
// Indexed by the last decimal digit; 11, 12 and 13 break the pattern and are caught in FormatDate
// before this table is used.
const char* const kOrdinals[] = {"th", "st", "nd", "rd", "th", "th", "th", "th", "th", "th"};

bool IsUpperCode(const char* text) {
  if (!text) return false;
  for (int i = 0; i < 3; i++) {
    // A NUL is outside the range too, so a short text ends the loop here and text[3] is read only
    // after three letters.
    if (text[i] < 'A' || text[i] > 'Z') return false;
  }
  return text[3] == '\0';
}

// The pieces of a number pattern.
struct NumberPattern {
  // Prefix and suffix point into the caller's pattern and are not NUL-terminated, so they are
  // valid only as long as the pattern and must be used with their lengths.
  const char* prefix;
  size_t prefixLength;
  const char* suffix;
  size_t suffixLength;
  uint32_t minInteger;
  uint32_t minFraction;
  uint32_t maxFraction;
};

// false when the pattern holds no number part at all.
bool ReadNumberPattern(const char* p, size_t n, NumberPattern* out) {
  size_t i = 0;
  while (i < n && p[i] != '#' && p[i] != '0' && p[i] != '.') i++;
  if (i == n) return false;
  out->prefix = p;
  out->prefixLength = i;
  out->minInteger = 0;
  bool zeroSeen = false;
  for (; i < n && (p[i] == '#' || p[i] == '0'); i++) {
    if (p[i] == '0') zeroSeen = true;
    // Every place from the first 0 onward counts, a later # included: "##00" asks for at least two
    // integer digits, "##" for none.
    if (zeroSeen) out->minInteger++;
  }
  out->minFraction = out->maxFraction = 0;
  if (i < n && p[i] == '.') {
    for (i++; i < n && (p[i] == '#' || p[i] == '0'); i++) {
      out->maxFraction++;
      // The last 0 sets the minimum, so a # before it is shown as well: "0.#0#" gives a minimum of
      // 2 and a maximum of 3.
      if (p[i] == '0') out->minFraction = out->maxFraction;
    }
  }
  // The number part ends at the first character that does not fit, and all the rest is suffix,
  // even if it holds more # or 0.
  out->suffix = p + i;
  out->suffixLength = n - i;
  return true;
}

bool IsDateSeparator(char c) {
  switch (c) {
    case ' ': case '\t': case '\n': case '\v': case '\f': case '\r':
    case '"': case '\'': case ',': case '-': case '.': case '/': case ':': case ';':
      return true;
    default:
      return false;
  }
}

// Letters that may begin a token. This only tells a literal run where to stop; MatchDateToken then
// decides, so plain text can come back as several literals in a row.
bool IsDateTokenLetter(char c) {
  switch (c) {
    case 'd': case 'D': case 'm': case 'M': case 'y': case 'Y': case 'h': case 'H':
    case 's': case 'S': case 't': case 'T': case 'a': case 'A': case 'z':
      return true;
    default:
      return false;
  }
}

char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

// The length of the run of letter (either case when caseless) at position.
size_t RunLength(const DatePatternReader* r, size_t at, char letter, bool caseless) {
  size_t n = 0;
  while (at + n < r->length) {
    char c = r->text[at + n];
    if (caseless ? Lower(c) != letter : c != letter) break;
    n++;
  }
  return n;
}

// The end of the pattern counts as a boundary, and the length test comes first so that the text is
// not read past its end.
bool AtBoundary(const DatePatternReader* r, size_t at) { return at >= r->length || IsDateSeparator(r->text[at]); }

// A token at the reader's position, or false when what stands there is literal.
bool MatchDateToken(const DatePatternReader* r, DatePatternToken* token, size_t* used) {
  size_t at = r->position;
  char c = r->text[at];
  // Forms that are a run of one letter: the shorter ones end at anything,
  // the longest must be followed by a separator.
  struct RunForms {
    char letter;
    bool caseless;
    DatePatternToken forms[4];
    size_t longest;
  };
  static const RunForms kRuns[] = {
      {'d', true, {DatePatternToken::Day, DatePatternToken::Day2, DatePatternToken::DayName,
                   DatePatternToken::DayNameFull}, 4},
      {'m', true, {DatePatternToken::Month, DatePatternToken::Month2, DatePatternToken::MonthName,
                   DatePatternToken::MonthNameFull}, 4},
      {'y', true, {DatePatternToken::Year, DatePatternToken::Year2, DatePatternToken::YearFull,
                   DatePatternToken::YearFull}, 4},
      {'h', false, {DatePatternToken::Hour12, DatePatternToken::Hour12Two}, 2},
      {'H', false, {DatePatternToken::Hour24, DatePatternToken::Hour24Two}, 2},
      {'s', true, {DatePatternToken::Second, DatePatternToken::Second2}, 2},
  };
  for (const RunForms& run : kRuns) {
    if (run.caseless ? Lower(c) != run.letter : c != run.letter) continue;
    size_t n = RunLength(r, at, run.letter, run.caseless);
    // Rejecting overlong runs also keeps n - 1 inside the forms that are filled in, since the
    // two-form rows leave the rest of the array zeroed.
    if (n > run.longest) return false;
    // "hmm" reads as hour then minutes, because a single h may be followed by anything. In "hhmm"
    // the longest form hh meets an m, so the match fails and the whole text becomes a literal.
    if (n == run.longest && !AtBoundary(r, at + n)) return false;
    *token = run.forms[n - 1];
    *used = n;
    return true;
  }
  size_t left = r->length - at;
  if (Lower(c) == 't') {
    // The suffix needs no separator before it, which lets "dth" read as day then ordinal, but it
    // needs one after it, so "then" is not taken for a token.
    if (left >= 2 && Lower(r->text[at + 1]) == 'h' && AtBoundary(r, at + 2)) {
      *token = DatePatternToken::Ordinal;
      *used = 2;
      return true;
    }
    return false;
  }
  if (c == 'z') {
    if (!AtBoundary(r, at + 1)) return false;
    *token = DatePatternToken::Zone;
    *used = 1;
    return true;
  }
  static const struct {
    const char* text;
    DatePatternToken token;
  } kMarkers[] = {{"AM/PM", DatePatternToken::AmPm},
                  {"am/pm", DatePatternToken::AmPmLower},
                  {"A/P", DatePatternToken::AP},
                  {"a/p", DatePatternToken::APLower}};
  // Compared with exact case, because the case chosen in the pattern is the case written; "Am/Pm"
  // matches none of these.
  for (const auto& m : kMarkers) {
    size_t n = strlen(m.text);
    if (left >= n && memcmp(r->text + at, m.text, n) == 0 && AtBoundary(r, at + n)) {
      *token = m.token;
      *used = n;
      return true;
    }
  }
  return false;
}

bool IsHour(DatePatternToken t) {
  return t == DatePatternToken::Hour12 || t == DatePatternToken::Hour12Two || t == DatePatternToken::Hour24 ||
         t == DatePatternToken::Hour24Two;
}

int32_t Weekday(int64_t seconds) {
  int64_t days = seconds / 86400;
  // Division truncates toward zero, so times before 1970 need rounding down to their own day: -1
  // gives day 0, corrected to -1, then (-1 + 4) % 7 = 3, Wednesday.
  if (seconds % 86400 < 0) days--;
  // 1970-01-01 was a Thursday.
  int64_t w = (days + 4) % 7;
  // The remainder of a negative sum is negative: day -5 gives -1, which becomes 6, Saturday.
  return static_cast<int32_t>(w < 0 ? w + 7 : w);
}

}  // namespace

ResultCode FormatInteger64(Heap* heap, int64_t value, char** text, size_t* length) {
  TextBuilder out(heap);
  out.AppendSigned(value);
  return out.Take(text, length);
}

ResultCode FormatBoolean(Heap* heap, int32_t flag, char** text, size_t* length) {
  TextBuilder out(heap);
  out.Append(flag ? "True" : "False");
  return out.Take(text, length);
}

ResultCode FormatNumber(Heap* heap, bool negative, uint64_t whole, uint64_t fraction, uint32_t fractionDigits,
                        const char* pattern, ptrdiff_t patternLength, char** text, size_t* length) {
  *text = nullptr;
  if (!pattern) {
    pattern = "0.0";
    patternLength = 3;
  }
  size_t n = patternLength < 0 ? strlen(pattern) : static_cast<size_t>(patternLength);
  // A lone percent sign has no number part, so it is swapped for a pattern that has one. The sign
  // is plain suffix text; the value is not multiplied by 100.
  if (n == 1 && pattern[0] == '%') {
    pattern = "0.##%";
    n = 5;
  }
  TextBuilder out(heap);
  NumberPattern form;
  // Without a number part the pattern itself is the result, and neither the value nor its sign
  // appears.
  if (!ReadNumberPattern(pattern, n, &form)) {
    out.Append(pattern, n);
    return out.Take(text, length);
  }
  // The fraction as its digits, then as many as the pattern shows at least.
  if (fractionDigits > 19) fractionDigits = 19;
  char digits[64];
  size_t count = fractionDigits;
  uint64_t rest = fraction;
  // Filled from the right so that leading zeros survive: fraction 5 with 4 digits becomes "0005".
  for (size_t i = count; i > 0; i--) {
    digits[i - 1] = static_cast<char>('0' + rest % 10);
    rest /= 10;
  }
  // Capped at the buffer size, since the padding below writes this many digits however long the
  // pattern is.
  uint32_t minFraction = form.minFraction < sizeof digits ? form.minFraction : sizeof digits;
  while (count < minFraction) digits[count++] = '0';
  // Trailing zeros go before rounding: "#.##" shows 2.996 as "3.00".
  while (count > minFraction && digits[count - 1] == '0') count--;
  // Wider than the input so that a carry out of the fraction cannot wrap the largest 64-bit whole
  // part to zero.
  unsigned __int128 wide = whole;
  if (count > form.maxFraction) {
    // Half up on the magnitude, decided by the first digit dropped.
    bool carry = digits[form.maxFraction] >= '5';
    count = form.maxFraction;
    // The carry runs left through the nines. For 2.996 with "#.##" the dropped 6 sets it, "99"
    // turns into "00", and the carry still left raises 2 to 3.
    for (size_t i = count; carry && i > 0; i--) {
      if (digits[i - 1] == '9') {
        digits[i - 1] = '0';
      } else {
        digits[i - 1]++;
        carry = false;
      }
    }
    if (carry) wide++;
  }
  // The sign goes after the prefix, next to the digits: -5 through "$0.00" reads "$-5.00".
  out.Append(form.prefix, form.prefixLength);
  if (negative) out.Append('-');
  // A zero whole part is left out when the pattern demands no integer digit, so 0.5 through "#.##"
  // is ".5".
  if (wide != 0 || form.minInteger > 0) out.AppendUnsigned(wide, form.minInteger);
  if (count > 0) {
    out.Append('.');
    out.Append(digits, count);
  }
  out.Append(form.suffix, form.suffixLength);
  return out.Take(text, length);
}

ResultCode FormatCurrencyLookup(const char* code, const char** symbol, int32_t* minorDigits) {
  // On a miss both outputs keep their old values, so callers set their own fallback.
  for (const CurrencyRow& row : kCurrencyRows) {
    if (strcmp(row.code, code) == 0) {
      *symbol = row.symbol;
      *minorDigits = row.minorDigits;
      return 0;
    }
  }
  return 1;
}

ResultCode FormatCountryCurrency(const char* country, const char** code) {
  // Just the first two characters are used, in either case. The caller must pass a non-null text;
  // *code is not written on a miss.
  char key[3] = {Lower(country[0]), Lower(country[1]), '\0'};
  for (const CountryRow& row : kCountryRows) {
    if (strcmp(row.country, key) == 0) {
      *code = row.code;
      return 0;
    }
  }
  return 1;
}

ResultCode FormatCurrency(Heap* heap, int64_t tenThousandths, const char* symbol, const char* locale, char** text,
                          size_t* length) {
  *text = nullptr;
  // These defaults stay when symbol is given but is not three capitals, and when locale is null or
  // not exactly of the lower-case form "en-au"; "en-AU" therefore gives "$".
  const char* shown = "$";
  int32_t digits = 2;
  if (symbol) {
    if (IsUpperCode(symbol) && FormatCurrencyLookup(symbol, &shown, &digits) != 0) {
      // An unknown code is shown itself in place of a symbol, with two digits.
      shown = symbol;
      digits = 2;
    }
  } else if (locale && strlen(locale) == 5 && locale[2] == '-' && locale[3] >= 'a' && locale[3] <= 'z' &&
             locale[4] >= 'a' && locale[4] <= 'z' && locale[0] >= 'a' && locale[0] <= 'z' && locale[1] >= 'a' &&
             locale[1] <= 'z') {
    const char* code;
    // Both steps must succeed: the country has to name a code, and that code has to have a
    // currency row.
    if (FormatCountryCurrency(locale + 3, &code) != 0 || FormatCurrencyLookup(code, &shown, &digits) != 0) {
      shown = "$";
      digits = 2;
    }
  }
  // The magnitude in 64 bits: a whole part past 32 bits is written in full.
  bool negative = tenThousandths < 0;
  // Negating after the conversion to unsigned is defined even for the smallest int64_t, whose
  // magnitude does not fit the signed type.
  uint64_t magnitude = negative ? 0 - static_cast<uint64_t>(tenThousandths) : static_cast<uint64_t>(tenThousandths);
  uint64_t whole = magnitude / 10000;
  uint64_t part = magnitude % 10000;
  uint64_t fraction = 0;
  if (digits == 0) {
    if (part >= 5000) whole++;
  } else {
    uint64_t unit = digits == 3 ? 10 : 100;
    uint64_t full = digits == 3 ? 1000 : 100;
    // Adding half a unit rounds half up: 123450 leaves part 3450, and (3450 + 50) / 100 = 35,
    // giving 12.35.
    fraction = (part + unit / 2) / unit;
    // Rounding can fill the fraction: 19999 has part 9999, which becomes 100 hundredths, so the
    // result is 2.00 instead of 1.100.
    if (fraction == full) {
      whole++;
      fraction = 0;
    }
  }
  const char* format;
  const char* types;
  if (digits == 0) {
    format = negative ? "({0}{1})" : "{0}{1}";
    types = "s;lld";
  } else {
    format = negative ? "({0}{1}.{2})" : "{0}{1}.{2}";
    types = digits == 3 ? "s;lld;03lld" : "s;lld;02lld";
  }
  char* made = nullptr;
  // Both numbers are passed every time; the formats for currencies without minor digits simply do
  // not refer to the last one. The casts match the lld in the type list.
  ResultCode rc = StringFormatAlloc(heap, &made, format, types, shown, static_cast<long long>(whole),
                                    static_cast<long long>(fraction));
  if (Failed(rc)) return rc;
  *text = made;
  if (length) *length = strlen(made);
  return 0;
}

ResultCode DatePatternNextToken(DatePatternReader* reader, DatePatternToken* token, const char** literal,
                                size_t* literalLength) {
  *literal = nullptr;
  *literalLength = 0;
  if (reader->position >= reader->length) {
    *token = DatePatternToken::End;
    // The nonzero return marks the end of the pattern, not a failure; FormatDate leaves its loop
    // on it.
    return 1;
  }
  const char* p = reader->text;
  size_t at = reader->position;
  if (p[at] == '\'') {
    size_t end = at + 1;
    while (end < reader->length && p[end] != '\'') end++;
    *token = DatePatternToken::Literal;
    *literal = p + at + 1;
    *literalLength = end - at - 1;
    // A missing closing quote is accepted: the literal then runs to the end of the pattern, and
    // the position must not go past it.
    reader->position = end < reader->length ? end + 1 : end;
    return 0;
  }
  size_t used;
  if (MatchDateToken(reader, token, &used)) {
    reader->position = at + used;
    return 0;
  }
  // A literal run ends at a quote, or where a token letter follows a separator.
  size_t end = at + 1;
  // The scan starts one character on, so each call makes progress even where no token matched. "5
  // d" splits into "5 " and a day, but "5d" stays one literal since no separator precedes the d.
  while (end < reader->length && p[end] != '\'' && !(IsDateTokenLetter(p[end]) && IsDateSeparator(p[end - 1]))) {
    end++;
  }
  *token = DatePatternToken::Literal;
  *literal = p + at;
  *literalLength = end - at;
  reader->position = end;
  return 0;
}

ResultCode FormatDate(Heap* heap, int64_t seconds, const char* pattern, size_t patternLength, char** text,
                      size_t* length) {
  *text = nullptr;
  if (!pattern || patternLength == 0) {
    pattern = "dth mmm, yyyy h:mm:ss AM/PM";
    patternLength = strlen(pattern);
  }
  int32_t year, month, day, hour, minute, second;
  DateTimeSplit(seconds, &year, &month, &day, &hour, &minute, &second);
  // Taken from the raw seconds, because DateTimeSplit does not deliver a weekday.
  int32_t weekday = Weekday(seconds);
  TextBuilder out(heap);
  DatePatternReader reader{pattern, patternLength, 0};
  DatePatternToken last = DatePatternToken::End;  // the last token that was not a literal
  bool haveNumber = false;                       // the token just before wrote a number
  int64_t number = 0;
  for (;;) {
    DatePatternToken token;
    const char* lit;
    size_t litLength;
    if (DatePatternNextToken(&reader, &token, &lit, &litLength) != 0) break;
    bool wroteNumber = false;
    int64_t value = 0;
    uint32_t width = 1;
    // Read before last is updated. Literals do not disturb it, so in "h:mm" the mm means minutes,
    // while in "mm:ss" with no hour before it, it means the month.
    bool minutes = IsHour(last);
    switch (token) {
      case DatePatternToken::Literal:
        out.Append(lit, litLength);
        break;
      case DatePatternToken::Day2: width = 2; [[fallthrough]];
      case DatePatternToken::Day: value = day; wroteNumber = true; break;
      case DatePatternToken::DayName: out.Append(kDayNames[weekday], 3); break;
      case DatePatternToken::DayNameFull: out.Append(kDayNames[weekday]); break;
      case DatePatternToken::Month2: width = 2; [[fallthrough]];
      case DatePatternToken::Month: value = minutes ? minute : month; wroteNumber = true; break;
      case DatePatternToken::MonthName: out.Append(kMonthNames[month - 1], 3); break;
      case DatePatternToken::MonthNameFull: out.Append(kMonthNames[month - 1]); break;
      case DatePatternToken::Year2: width = 2; [[fallthrough]];
      // The second remainder keeps the result in 0 to 99 for negative years as well: -5 gives 95.
      // The year 2005 is "5" with y and "05" with yy.
      case DatePatternToken::Year: value = ((year % 100) + 100) % 100; wroteNumber = true; break;
      case DatePatternToken::YearFull: value = year; wroteNumber = true; break;
      case DatePatternToken::Hour12Two: width = 2; [[fallthrough]];
      // Hours 0 and 12 both show as 12, and 13 shows as 1.
      case DatePatternToken::Hour12: value = hour % 12 == 0 ? 12 : hour % 12; wroteNumber = true; break;
      case DatePatternToken::Hour24Two: width = 2; [[fallthrough]];
      case DatePatternToken::Hour24: value = hour; wroteNumber = true; break;
      case DatePatternToken::Second2: width = 2; [[fallthrough]];
      case DatePatternToken::Second: value = second; wroteNumber = true; break;
      case DatePatternToken::Ordinal:
        // The number must come directly before: in "d th" the space is a literal that clears
        // haveNumber, so the th is consumed and writes nothing.
        if (haveNumber) {
          int64_t tens = number % 100;
          // The teens are tested on the last two digits: 21 takes "st", but 11 and 111 take "th".
          out.Append(tens >= 11 && tens <= 13 ? "th" : kOrdinals[number % 10]);
        }
        break;
      case DatePatternToken::AmPm: out.Append(hour < 12 ? "AM" : "PM"); break;
      case DatePatternToken::AmPmLower: out.Append(hour < 12 ? "am" : "pm"); break;
      case DatePatternToken::AP: out.Append(hour < 12 ? "A" : "P"); break;
      case DatePatternToken::APLower: out.Append(hour < 12 ? "a" : "p"); break;
      case DatePatternToken::Zone: {
        char* zone = nullptr;
        // If the name cannot be had, the zone is left out and formatting goes on. Append copies
        // the text, so the block can be freed right after.
        if (DateTimeGetZoneName(&zone, heap) == 0) out.Append(zone);
        MemoryFree(heap, 0, zone);
        break;
      }
      case DatePatternToken::End:
        break;
    }
    if (wroteNumber) {
      if (value < 0) {
        out.Append('-');
        out.AppendUnsigned(static_cast<unsigned __int128>(-static_cast<__int128>(value)), width);
      } else {
        out.AppendUnsigned(static_cast<unsigned __int128>(value), width);
      }
      number = value < 0 ? -value : value;
    }
    // Reset on every token, literals included, unlike last, which must survive the separator
    // between hour and minutes.
    haveNumber = wroteNumber;
    if (token != DatePatternToken::Literal) last = token;
  }
  return out.Take(text, length);
}
