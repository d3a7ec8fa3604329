// The provider layer's own parts: the init-string grammar, the table of
// providers, the last error description, and the date and decimal forms of
// variants.
#include "library/oledb.h"

#include <cmath>
#include <vector>

namespace oledb {

namespace {

bool IsBlank(char16_t c) { return c == u' ' || c == u'\t' || c == u'\r' || c == u'\n'; }

char16_t Lower(char16_t c) { return (c >= u'A' && c <= u'Z') ? static_cast<char16_t>(c + 32) : c; }

bool EqualsNoCase(const std::u16string& a, const char16_t* b) {
  size_t i = 0;
  for (; i < a.size() && b[i]; i++) {
    if (Lower(a[i]) != Lower(b[i])) return false;
  }
  return i == a.size() && !b[i];
}

void Trim(std::u16string* s) {
  size_t begin = 0, end = s->size();
  while (begin < end && IsBlank((*s)[begin])) begin++;
  while (end > begin && IsBlank((*s)[end - 1])) end--;
  *s = s->substr(begin, end - begin);
}

// The list is built on first use, so a provider can register even from another file's static
// initializer. It holds bare pointers and deletes none of them.
std::vector<const Provider*>& Providers() {
  static std::vector<const Provider*> providers;
  return providers;
}

// The flag keeps a recorded but empty description apart from no record at all. One record serves
// the whole process, and a later failure overwrites an earlier one.
struct ErrorRecord {
  bool set = false;
  std::u16string description;
};
ErrorRecord& LastError() {
  static ErrorRecord record;
  return record;
}

// Days from 1899-12-30 to 1970-01-01.
constexpr double kUnixEpochDays = 25569.0;

// Counts from 1970-01-01 in the Gregorian calendar with years that begin in March, so the leap day
// falls at the end of a year and needs no special case. 1970-01-01 becomes year 1969 with era 4,
// yoe 369, doy 306 and doe 135080; 4 * 146097 + 135080 - 719468 gives 0.
int64_t DaysFromCivil(int64_t y, int64_t m, int64_t d) {
  y -= m <= 2;
  // Division truncates towards zero, so negative years are shifted first to get the floor; yoe
  // then stays within 0 to 399.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

// The inverse of DaysFromCivil, with the same March years and 400-year eras of 146097 days. Day 0
// gives doe 135080, yoe 369, doy 306 and mp 10, hence day 1, month 1 and, with the January carry,
// year 1970.
void CivilFromDays(int64_t z, int32_t* year, int32_t* month, int32_t* day) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  // Takes out the leap days before dividing by 365, so that the last day of a leap year does not
  // count as the next year.
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const int64_t d = doy - (153 * mp + 2) / 5 + 1;
  const int64_t m = mp + (mp < 10 ? 3 : -9);
  *year = static_cast<int32_t>(yoe + era * 400 + (m <= 2));
  *month = static_cast<int32_t>(m);
  *day = static_cast<int32_t>(d);
}

}  // namespace

// ---- init strings ---------------------------------------------------------

HRESULT ParseInitString(const char16_t* text, size_t length, InitProperties* properties) {
  properties->clear();
  size_t i = 0;
  while (i < length) {
    // The key runs to the first single '='; "==" is an '=' of the key.
    std::u16string key;
    bool sawEquals = false;
    while (i < length) {
      char16_t c = text[i];
      if (c == u'=') {
        // The pair is tested before the single '=' can end the key: "a==b=c" has the key "a=b" and
        // the value "c".
        if (i + 1 < length && text[i + 1] == u'=') {
          key += u'=';
          i += 2;
          continue;
        }
        sawEquals = true;
        i++;
        break;
      }
      if (c == u';') break;
      key += c;
      i++;
    }
    Trim(&key);
    if (!sawEquals) {
      // Empty pairs (";;", a trailing ';' or blanks) are allowed.
      if (!key.empty()) return E_INVALIDARG;
      // Steps over the ';'. At the end of the text it moves past length, which just ends the outer
      // loop.
      i++;
      continue;
    }
    while (i < length && IsBlank(text[i])) i++;
    std::u16string value;
    if (i < length && (text[i] == u'"' || text[i] == u'\'')) {
      char16_t quote = text[i++];
      bool closed = false;
      while (i < length) {
        if (text[i] == quote) {
          if (i + 1 < length && text[i + 1] == quote) {
            value += quote;
            i += 2;
            continue;
          }
          closed = true;
          i++;
          break;
        }
        value += text[i++];
      }
      if (!closed) return E_INVALIDARG;
      while (i < length && IsBlank(text[i])) i++;
      // After a closing quote only blanks may precede the ';', so "k='a'b" is refused.
      if (i < length && text[i] != u';') return E_INVALIDARG;
    } else {
      while (i < length && text[i] != u';') value += text[i++];
      Trim(&value);
    }
    i++;  // the ';'
    // Checked after the value has been read, so "=x" fails too. On any failure properties keeps
    // the pairs parsed before the bad one.
    if (key.empty()) return E_INVALIDARG;
    properties->emplace_back(std::move(key), std::move(value));
  }
  return S_OK;
}

// Scans to the end without stopping, which is what makes the last duplicate win. The result points
// into properties and is valid only while that list is unchanged; null means the key is absent.
const std::u16string* InitStringFind(const InitProperties& properties, const char16_t* key) {
  const std::u16string* found = nullptr;
  for (const auto& p : properties) {
    if (EqualsNoCase(p.first, key)) found = &p.second;
  }
  return found;
}

// ---- providers ------------------------------------------------------------

void RegisterProvider(const Provider* provider) {
  // Compares pointers, not names. Two providers of the same name both enter the list, and
  // GetDataSource picks the earlier one because it searches in order.
  for (const Provider* p : Providers()) {
    if (p == provider) return;
  }
  Providers().push_back(provider);
}

HRESULT GetDataSource(const char16_t* text, size_t length, DataSource** source) {
  *source = nullptr;
  InitProperties properties;
  HRESULT hr = ParseInitString(text, length, &properties);
  if (HrFailed(hr)) {
    SetErrorInfo(u"The connection string is not in a valid format");
    return hr;
  }
  const std::u16string* name = InitStringFind(properties, u"Provider");
  // A missing key and an empty value both select the default.
  std::u16string wanted = name && !name->empty() ? *name : u"MSDASQL";
  for (const Provider* p : Providers()) {
    if (EqualsNoCase(wanted, p->name)) return p->create(properties, source);
  }
  return REGDB_E_CLASSNOTREG;
}

// ---- errors ---------------------------------------------------------------

HRESULT GetErrorInfo(std::u16string* description) {
  ErrorRecord& record = LastError();
  if (!record.set) return S_FALSE;
  *description = std::move(record.description);
  // A moved-from string has no promised content, so the whole record is replaced, which also
  // clears the flag: a second call returns S_FALSE.
  record = ErrorRecord();
  return S_OK;
}

void SetErrorInfo(const std::u16string& description) {
  LastError().set = true;
  LastError().description = description;
}

void ClearErrorInfo() { LastError() = ErrorRecord(); }

// ---- dates and decimals ---------------------------------------------------

bool DateFromFields(const DateFields& f, double* date) {
  if (f.month < 1 || f.month > 12 || f.day < 1 || f.day > 31 || f.hour < 0 || f.hour > 23 || f.minute < 0 ||
      f.minute > 59 || f.second < 0 || f.second > 59 || f.year < 100 || f.year > 9999)
    return false;
  // DaysFromCivil counts from 1970 and a date value from 1899-12-30, hence the added offset.
  double days = static_cast<double>(DaysFromCivil(f.year, f.month, f.day)) + kUnixEpochDays;
  double time = (f.hour * 3600.0 + f.minute * 60.0 + f.second + f.millisecond / 1000.0) / 86400.0;
  // Before the base day the time still counts forwards from midnight: the
  // whole part is negative, the fraction is not.
  *date = days >= 0 ? days + time : days - time;
  return true;
}

// Undoes DateFromFields by splitting at the truncated whole day and taking the fraction without
// its sign: -1.25 is day -1 (1899-12-29) at 06:00. The bounds run from the start of year 100 up
// to, but not including, the start of year 10000; NaN and infinities are refused first.
bool DateToFields(double date, DateFields* f) {
  if (!std::isfinite(date) || date < -657434.0 || date >= 2958466.0) return false;
  double whole = std::trunc(date);
  double fraction = std::fabs(date - whole);
  // Rounds to whole milliseconds, because a time such as 0.1 has no exact binary form and
  // truncation could lose a millisecond.
  int64_t ms = static_cast<int64_t>(std::llround(fraction * 86400000.0));
  int64_t days = static_cast<int64_t>(whole);
  if (ms >= 86400000) {
    ms -= 86400000;
    days += date >= 0 ? 1 : -1;
  }
  CivilFromDays(days - static_cast<int64_t>(kUnixEpochDays), &f->year, &f->month, &f->day);
  f->hour = static_cast<int32_t>(ms / 3600000);
  f->minute = static_cast<int32_t>(ms / 60000 % 60);
  f->second = static_cast<int32_t>(ms / 1000 % 60);
  f->millisecond = static_cast<int32_t>(ms % 1000);
  return true;
}

double DecimalToDouble(const Decimal& d) {
  // The factor is 2 to the 64th, the weight of hi. A double holds 53 bits, so long mantissas are
  // rounded.
  double value = static_cast<double>(d.hi) * 18446744073709551616.0 + static_cast<double>(d.lo);
  value /= std::pow(10.0, d.scale);
  return d.sign ? -value : value;
}

// Collects the digits as one integer and counts those after the point: "-12.3400" gives mantissa
// 123400, scale 4 and sign 0x80, trailing zeros kept. "5." and ".5" are accepted, a lone "." is
// not. decimal is written only on success.
bool DecimalFromText(const std::u16string& text, Decimal* decimal) {
  unsigned __int128 mantissa = 0;
  const unsigned __int128 limit = (static_cast<unsigned __int128>(1) << 96);
  size_t i = 0;
  bool negative = false, digits = false, point = false;
  int scale = 0;
  while (i < text.size() && IsBlank(text[i])) i++;
  if (i < text.size() && (text[i] == u'-' || text[i] == u'+')) negative = text[i++] == u'-';
  for (; i < text.size(); i++) {
    char16_t c = text[i];
    if (c == u'.' && !point) {
      point = true;
      continue;
    }
    if (c < u'0' || c > u'9') break;
    digits = true;
    mantissa = mantissa * 10 + static_cast<unsigned>(c - u'0');
    // Testing after every digit keeps the mantissa below 2 to the 96th, so the next multiplication
    // by ten cannot overflow 128 bits.
    if (mantissa >= limit) return false;
    if (point && ++scale > 28) return false;
  }
  while (i < text.size() && IsBlank(text[i])) i++;
  // A second point, an exponent or other stray character stops the digit loop early and is caught
  // here as unread text.
  if (!digits || i != text.size()) return false;
  decimal->scale = static_cast<uint8_t>(scale);
  decimal->sign = negative ? 0x80 : 0;
  decimal->hi = static_cast<uint32_t>(mantissa >> 64);
  decimal->lo = static_cast<uint64_t>(mantissa);
  return true;
}

}  // namespace oledb
