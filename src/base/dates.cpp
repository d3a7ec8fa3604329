/*
 * Converts between date text, seconds since 1970-01-01 and calendar fields, with no time zone
 * applied. Parsing walks a cursor over the text, checks each field and turns the date into a day
 * count, to which the time of day is added; splitting reverses that through CivilFromDays. Days
 * are 86400 seconds throughout. The zone name is separate: it comes from the C library's local
 * time and is copied to the heap.
 */
#include "base/dates.h"

#include <cstring>
#include <ctime>

namespace {

bool IsLeap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int DaysInMonth(int64_t y, int m) {
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && IsLeap(y) ? 29 : kDays[m - 1];
}

// Days since 1970-01-01 of a proleptic Gregorian date (H. Hinnant's algorithm).
int64_t DaysFromCivil(int64_t y, int m, int d) {
  // Years are counted from March, so the leap day falls at the end and one formula covers the
  // month lengths. For 2000-03-01, era is 5 and yoe, doy and doe are 0, giving 5 * 146097 - 719468
  // = 11017.
  y -= m <= 2;
  int64_t era = (y >= 0 ? y : y - 399) / 400;
  int64_t yoe = y - era * 400;
  int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

void CivilFromDays(int64_t z, int64_t* year, int* month, int* day) {
  z += 719468;
  // Division truncates toward zero, so a negative z is shifted first to round down. Day -719469
  // gives z = -1, era -1 and doe 146096, which keeps doe within one era.
  int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  int64_t doe = z - era * 146097;
  int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  int64_t mp = (5 * doy + 2) / 153;
  *day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  *month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  *year = yoe + era * 400 + (*month <= 2);
}

// A cursor over the text that stops at its length or at a NUL.
struct Cursor {
  const char16_t* p;
  const char16_t* end;
  char16_t Peek() const { return p < end ? *p : 0; }
  bool IsDigit() const { return Peek() >= u'0' && Peek() <= u'9'; }
  // Up to max digits (at least one); false when there is none.
  bool Number(int max, int* value) {
    if (!IsDigit()) return false;
    int v = 0;
    for (int i = 0; i < max && IsDigit(); i++) v = v * 10 + (*p++ - u'0');
    *value = v;
    return true;
  }
  bool Take(char16_t a, char16_t b = 0, char16_t c = 0) {
    char16_t x = Peek();
    // The test for 0 keeps the unused default arguments from matching at the end of the text and
    // moving p past it.
    if (x && (x == a || x == b || x == c)) {
      p++;
      return true;
    }
    return false;
  }
};

bool ParseDateTime(Cursor c, int64_t* seconds) {
  while (c.Take(u' ', u'\t')) {
  }
  int year = 0;
  for (int i = 0; i < 4; i++) {
    if (!c.IsDigit()) return false;
    year = year * 10 + (*c.p++ - u'0');
  }
  int month, day;
  // The separator is optional and the month takes up to two digits, so 2024-3-5 and 20240305 give
  // the same date.
  c.Take(u' ', u'-', u'/');
  if (!c.Number(2, &month) || month < 1 || month > 12) return false;
  c.Take(u' ', u'-', u'/');
  if (!c.Number(2, &day) || day < 1 || day > DaysInMonth(year, month)) return false;
  int64_t days = DaysFromCivil(year, month, day);
  if (c.Peek() == 0) {
    *seconds = days * 86400;
    return true;
  }
  if (!c.Take(u'T')) {
    if (!c.Take(u' ', u'\t')) return false;
    while (c.Take(u' ', u'\t')) {
    }
    c.Take(u'T', u't');
  }
  int hour, minute, second;
  if (!c.Number(2, &hour) || hour > 23) return false;
  c.Take(u':', u' ');
  if (!c.Number(2, &minute) || minute > 59) return false;
  c.Take(u':', u' ');
  if (!c.Number(2, &second) || second > 59) return false;
  *seconds = days * 86400 + hour * 3600 + minute * 60 + second;
  return true;
}

}  // namespace

ResultCode DateTimeParse(const char16_t* text, int64_t* seconds, ptrdiff_t length) {
  if (seconds) *seconds = 0;
  if (!text) return 1;
  size_t n = 0;
  if (length < 0) {
    while (text[n]) n++;
  } else {
    n = static_cast<size_t>(length);
  }
  int64_t value = 0;
  if (!ParseDateTime(Cursor{text, text + n}, &value)) return 1;
  if (seconds) *seconds = value;
  return 0;
}

ResultCode DateTimeSplit(int64_t seconds, int32_t* year, int32_t* month, int32_t* day, int32_t* hour,
                         int32_t* minute, int32_t* second) {
  int64_t days = seconds / 86400;
  int64_t rest = seconds % 86400;
  // A negative count leaves a negative remainder: -1 gives days 0 and rest -1, corrected to day -1
  // and 86399, which is 1969-12-31 23:59:59.
  if (rest < 0) {
    rest += 86400;
    days--;
  }
  int64_t y;
  int m, d;
  CivilFromDays(days, &y, &m, &d);
  if (year) *year = static_cast<int32_t>(y);
  if (month) *month = m;
  if (day) *day = d;
  if (hour) *hour = static_cast<int32_t>(rest / 3600);
  if (minute) *minute = static_cast<int32_t>(rest / 60 % 60);
  if (second) *second = static_cast<int32_t>(rest % 60);
  return 0;
}

ResultCode DateTimeGetZoneName(char** name, Heap* heap) {
  *name = nullptr;
  // localtime_r is not required to read TZ itself, so tzset comes first.
  tzset();
  time_t now = time(nullptr);
  struct tm local;
  if (!localtime_r(&now, &local)) return ErrorFailure;
  // tm_zone is the name in force now: the daylight one during daylight saving time.
  const char* zone = local.tm_zone;
  if (!zone || !*zone) zone = tzname[local.tm_isdst > 0 ? 1 : 0];
  if (!zone || !*zone) return ErrorFailure;
  size_t n = strlen(zone);
  auto* copy = static_cast<char*>(MemoryAlloc(heap, 0, n + 1));
  if (!copy) return ErrorOutOfMemory;
  memcpy(copy, zone, n + 1);
  *name = copy;
  return 0;
}
