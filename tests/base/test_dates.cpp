/*
 * Checks date parsing, the split of seconds since 1970 into calendar fields, and the lookup of the
 * time zone's name. Parsing is held against a table of known values, splitting against gmtime_r,
 * and then the two against each other over about three centuries. The zone test changes the TZ
 * variable of the whole process and puts it back at the end.
 */
#include "base/dates.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

namespace {

TEST(DateTime, ParseTable) {
  // Times are taken as UTC: 14:05:09 adds 14 * 3600 + 5 * 60 + 9 = 50709 to midnight's 1378166400,
  // giving 1378217109. The leap day is accepted in 2000 and 2400 but not in 1900, as the Gregorian
  // rule demands.
  struct {
    std::u16string text;
    ResultCode result;
    int64_t seconds;
  } cases[] = {
      {u"2013-09-03 14:05:09", 0, 1378217109},
      {u"2013/9/3T14:05:09", 0, 1378217109},
      {u"20130903", 0, 1378166400},
      {u"2013-09-03", 0, 1378166400},
      {u" \t2013 09 03  t14 05 09", 0, 1378217109},
      {u"2013-09-03T14:05:09.123Z", 0, 1378217109},  // what follows the seconds is ignored
      {u"2013-09-03 1:2:3", 0, 1378166400 + 3723},
      {u"1970-01-01", 0, 0},
      {u"1969-12-31 23:59:59", 0, -1},
      {u"2000-02-29", 0, 951782400},
      {u"2400-02-29", 0, 13574563200},
      {u"1600-03-01", 0, -11670912000},
      {u"2013-02-30", 1, 0},
      {u"1900-02-29", 1, 0},
      {u"2013-09-03 14:05", 1, 0},   // a time needs all three parts
      {u"2013-13-01", 1, 0},
      {u"2013-00-01", 1, 0},
      {u"2013-09-00", 1, 0},
      {u"2013-09-03 24:00:00", 1, 0},
      {u"2013-09-03 23:60:00", 1, 0},
      {u"2013-09-03 23:00:60", 1, 0},
      {u"2013-09-03x", 1, 0},
      {u"213-09-03", 1, 0},
      {u"", 1, 0},
      {u"abcd", 1, 0},
  };
  for (const auto& c : cases) {
    // Starts at 42 so the refused rows, which expect 0, show that a failed parse overwrites the
    // output.
    int64_t s = 42;
    EXPECT_EQ(c.result, DateTimeParse(c.text.c_str(), &s, -1)) << std::string(c.text.begin(), c.text.end());
    EXPECT_EQ(c.seconds, s) << std::string(c.text.begin(), c.text.end());
  }
  // The length stops the text as a NUL would.
  int64_t s = 0;
  // Ten characters end right after the date, so midnight comes back. Sixteen end after "14:05",
  // which lacks the seconds and is refused.
  EXPECT_EQ(0, DateTimeParse(u"2013-09-03 14:05:09", &s, 10));
  EXPECT_EQ(1378166400, s);
  EXPECT_EQ(1, DateTimeParse(u"2013-09-03 14:05:09", &s, 16));
  EXPECT_EQ(0, DateTimeParse(u"2013-09-03", nullptr, -1));
}

TEST(DateTime, SplitAgreesWithTheCLibrary) {
  // Includes the seconds on both sides of a day border, times before 1970, where division must
  // round down, and the last second of the year 9999.
  const int64_t samples[] = {0, 1, -1, 86399, 86400, 951782400, 1378217109, -11670912000, 13574563200,
                             253402300799};
  for (int64_t t : samples) {
    int32_t y, mo, d, h, mi, s;
    ASSERT_EQ(0, DateTimeSplit(t, &y, &mo, &d, &h, &mi, &s));
    time_t tt = static_cast<time_t>(t);
    struct tm tm;
    ASSERT_NE(nullptr, gmtime_r(&tt, &tm));
    EXPECT_EQ(tm.tm_year + 1900, y) << t;
    EXPECT_EQ(tm.tm_mon + 1, mo) << t;
    EXPECT_EQ(tm.tm_mday, d) << t;
    EXPECT_EQ(tm.tm_hour, h) << t;
    EXPECT_EQ(tm.tm_min, mi) << t;
    EXPECT_EQ(tm.tm_sec, s) << t;
  }
  EXPECT_EQ(0, DateTimeSplit(5, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr));
}

TEST(DateTime, ParseThenSplitRoundTrips) {
  // The step is 90 days and 1777 seconds, so the date and the time of day both shift with every
  // sample. The range runs from 1811 to 2128, which keeps the year at four digits.
  for (int64_t t = -5000000000; t < 5000000000; t += 7777777) {
    int32_t y, mo, d, h, mi, s;
    DateTimeSplit(t, &y, &mo, &d, &h, &mi, &s);
    char text[40];
    snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d", y, mo, d, h, mi, s);
    std::u16string wide(text, text + strlen(text));
    int64_t back = 0;
    ASSERT_EQ(0, DateTimeParse(wide.c_str(), &back, -1)) << text;
    EXPECT_EQ(t, back) << text;
  }
}

TEST(DateTime, ZoneName) {
  struct Case {
    const char* tz;
    const char* expected;  // the winter name, or null to accept either
  } cases[] = {{"UTC0", "UTC"}, {"EST5EDT,M3.2.0,M11.1.0", nullptr}, {"XYZ-3", "XYZ"}};
  const char* saved = getenv("TZ");
  // Copied because setenv may invalidate the pointer that getenv returned.
  std::string keep = saved ? saved : "";
  for (const Case& c : cases) {
    // No tzset follows, so the function under test has to pick up the new value itself.
    setenv("TZ", c.tz, 1);
    char* name = nullptr;
    ASSERT_EQ(0, DateTimeGetZoneName(&name, ProcessHeap()));
    if (c.expected)
      EXPECT_STREQ(c.expected, name);
    else
      EXPECT_TRUE(std::string(name) == "EST" || std::string(name) == "EDT") << name;
    MemoryFree(ProcessHeap(), 0, name);
  }
  if (saved)
    setenv("TZ", keep.c_str(), 1);
  else
    unsetenv("TZ");
  tzset();
}

}  // namespace
