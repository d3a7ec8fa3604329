// Passwords left out of ODBC connection strings by the grammar, not by
// splitting at ';'.
#include <gtest/gtest.h>

#include <string>

#include "library/odbcconnstr.h"

namespace {

std::u16string Mask(const std::u16string& text) { return OdbcMaskConnectionString(text.data(), text.size()); }

TEST(OdbcConnectionString, PasswordsAreLeftOut) {
  // The value goes together with the blanks around it, while the key, its case and its "=" stay.
  // In braces, ";" is plain text and "}}" stands for one brace. An open brace runs to the end, so
  // the UID behind it goes too. A pwd inside another value is no key.
  const struct {
    const char16_t* in;
    const char16_t* out;
  } cases[] = {
      {u"Driver={PostgreSQL Unicode};PWD=s3cr;UID=u", u"Driver={PostgreSQL Unicode};PWD=;UID=u"},
      {u"UID=u; pwd = s3cr", u"UID=u; pwd ="},
      {u"PWD={s3;cr};UID=u", u"PWD=;UID=u"},
      {u"PWD={s3}};cr};UID=u", u"PWD=;UID=u"},
      {u"Password=s3cr;Server=x", u"Password=;Server=x"},
      {u"PASSWORD = {a;b} ;X=1", u"PASSWORD =;X=1"},
      {u"PWD={unterminated;UID=s3", u"PWD="},
      {u"Server={a;pwd=b};PWD=s3", u"Server={a;pwd=b};PWD="},
      {u"DSN=x;;PWDX=keep", u"DSN=x;;PWDX=keep"},
      {u"Driver=SQLite3;Database=/tmp/a.db", u"Driver=SQLite3;Database=/tmp/a.db"},
      {u"", u""},
  };
  int i = 0;
  for (const auto& c : cases) EXPECT_EQ(Mask(c.in), std::u16string(c.out)) << "case " << i++;
}

}  // namespace
