// The provider layer on its own: the init-string grammar, the choice of
// provider, the last error description, and the date and decimal forms.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "library/oledb.h"

using namespace oledb;

namespace {

// Converts unit by unit without decoding, as Wide does the other way, so both are right for ASCII
// text only.
std::string Narrow(const std::u16string& s) { return std::string(s.begin(), s.end()); }

std::u16string Wide(const std::string& s) { return std::u16string(s.begin(), s.end()); }

// Flattens the parsed pairs in their order into one string, so that a table row can check keys,
// values and order in a single comparison. Any result but S_OK reads as "invalid".
std::string Parsed(const std::string& text) {
  std::u16string wide = Wide(text);
  InitProperties properties;
  if (ParseInitString(wide.data(), wide.size(), &properties) != S_OK) return "invalid";
  std::string out;
  for (const auto& p : properties) out += "[" + Narrow(p.first) + "=" + Narrow(p.second) + "]";
  return out;
}

}  // namespace

TEST(OleDbInitString, PairsQuotesAndBlanks) {
  // Blanks around keys and values are dropped, and so are empty pairs. Inside quotes ";" and "="
  // are plain, and a doubled quote stands for one. "==" in a key is a literal "=", so
  // "Key==Name=v" has the key "Key=Name". An empty value is allowed, but an empty key, a missing
  // "=" or text after a closing quote is not.
  struct Case {
    const char* text;
    const char* expected;
  } cases[] = {
      {"Provider=MSDASQL;Data Source=x", "[Provider=MSDASQL][Data Source=x]"},
      {"  provider = MSDASQL ; ;", "[provider=MSDASQL]"},
      {"Extended Properties=\"Driver={PostgreSQL Unicode};Server=h\"",
       "[Extended Properties=Driver={PostgreSQL Unicode};Server=h]"},
      {"A='it''s';B=\"say \"\"hi\"\"\"", "[A=it's][B=say \"hi\"]"},
      {"A=\"x;y\" ;B=2", "[A=x;y][B=2]"},
      {"Key==Name=v", "[Key=Name=v]"},
      {"A=", "[A=]"},
      {"", ""},
      {"A=\"open", "invalid"},
      {"A=\"x\"y", "invalid"},
      {"NoEquals", "invalid"},
      {"=value", "invalid"},
  };
  for (const Case& c : cases) EXPECT_EQ(Parsed(c.text), c.expected) << c.text;
}

TEST(OleDbInitString, KeysMatchInAnyCaseAndTheLastWins) {
  std::u16string text = u"PASSWORD=a;User ID=u;password=b";
  InitProperties properties;
  ASSERT_EQ(ParseInitString(text.data(), text.size(), &properties), S_OK);
  ASSERT_NE(InitStringFind(properties, u"Password"), nullptr);
  EXPECT_EQ(*InitStringFind(properties, u"Password"), u"b");
  EXPECT_EQ(*InitStringFind(properties, u"user id"), u"u");
  // A key matches as a whole: "User" does not find "User ID".
  EXPECT_EQ(InitStringFind(properties, u"User"), nullptr);
}

namespace {

class NamedSource : public DataSource {
 public:
  explicit NamedSource(std::u16string seen) : seen(std::move(seen)) {}
  HRESULT Initialize() override { return S_OK; }
  HRESULT CreateSession(Session**) override { return E_FAIL; }
  HRESULT Reset() override { return S_OK; }
  std::u16string seen;
};

// The caller owns the new source and gives it back with Release. Without a Data Source key, seen
// is empty.
HRESULT CreateNamed(const InitProperties& properties, DataSource** source) {
  const std::u16string* v = InitStringFind(properties, u"Data Source");
  *source = new NamedSource(v ? *v : u"");
  return S_OK;
}

const Provider kLayerTest = {u"LayerTest", CreateNamed};
const Provider kDefault = {u"MSDASQL", CreateNamed};

}  // namespace

TEST(OleDbProviders, ByNameInAnyCaseElseClassNotRegistered) {
  RegisterProvider(&kLayerTest);
  // Registering the same provider again must leave the lookup working.
  RegisterProvider(&kLayerTest);
  DataSource* source = nullptr;
  std::u16string text = u"provider=layertest;Data Source=db1";
  ASSERT_EQ(GetDataSource(text.data(), text.size(), &source), S_OK);
  EXPECT_EQ(static_cast<NamedSource*>(source)->seen, u"db1");
  source->Release();

  text = u"Provider=SQLOLEDB;Data Source=x";
  EXPECT_EQ(GetDataSource(text.data(), text.size(), &source), REGDB_E_CLASSNOTREG);
  // source still held the pointer released above, so this shows that a failed lookup sets it to
  // null.
  EXPECT_EQ(source, nullptr);
  // HRESULT is signed and failures are negative, hence the cast before comparing with the unsigned
  // code.
  EXPECT_EQ(static_cast<uint32_t>(REGDB_E_CLASSNOTREG), 0x80040154u);

  // Without a Provider key the ODBC bridge is meant.
  text = u"Data Source=dsn";
  // The order matters: the same string fails as long as no MSDASQL provider is registered and
  // succeeds once kDefault is.
  EXPECT_EQ(GetDataSource(text.data(), text.size(), &source), REGDB_E_CLASSNOTREG);
  RegisterProvider(&kDefault);
  ASSERT_EQ(GetDataSource(text.data(), text.size(), &source), S_OK);
  source->Release();

  text = u"Provider=\"unclosed";
  EXPECT_EQ(GetDataSource(text.data(), text.size(), &source), E_INVALIDARG);
  std::u16string description;
  EXPECT_EQ(GetErrorInfo(&description), S_OK);
  EXPECT_FALSE(description.empty());
}

TEST(OleDbErrors, TheDescriptionIsTakenOnce) {
  // The description outlives the call that set it, so the test first clears what earlier code may
  // have left.
  ClearErrorInfo();
  std::u16string description = u"untouched";
  EXPECT_EQ(GetErrorInfo(&description), S_FALSE);
  EXPECT_EQ(description, u"untouched");
  SetErrorInfo(u"relation \"no{such}t\" does not exist");
  EXPECT_EQ(GetErrorInfo(&description), S_OK);
  EXPECT_EQ(description, u"relation \"no{such}t\" does not exist");
  EXPECT_EQ(GetErrorInfo(&description), S_FALSE);
}

TEST(OleDbValues, DatesRoundTripThroughTheDayCount) {
  // Day 0 is 1899-12-30. Before it the whole part counts backwards, but the fraction still counts
  // forward from midnight: 06:00 on the 29th is day -1 and a quarter, written -1.25 and not -0.75.
  struct Case {
    DateFields fields;
    double date;
  } cases[] = {
      {{1899, 12, 30, 0, 0, 0, 0}, 0.0},
      {{1899, 12, 29, 6, 0, 0, 0}, -1.25},
      {{1900, 1, 1, 12, 0, 0, 0}, 2.5},
      {{2020, 6, 7, 8, 9, 10, 0}, 43989.0 + (8 * 3600 + 9 * 60 + 10) / 86400.0},
      {{2000, 2, 29, 23, 59, 59, 0}, 36585.0 + 86399 / 86400.0},
  };
  for (const Case& c : cases) {
    double date = 0;
    ASSERT_TRUE(DateFromFields(c.fields, &date));
    // The tolerance of 1e-9 days is about 86 microseconds, far below the second that the fields
    // resolve.
    EXPECT_NEAR(date, c.date, 1e-9) << c.fields.year << "-" << c.fields.month << "-" << c.fields.day;
    DateFields back{};
    // Converts the computed value back, not the table's. A fraction such as 86399/86400 has no
    // exact binary form, so the way back must round to the second: cutting off could turn 59 into
    // 58.
    ASSERT_TRUE(DateToFields(date, &back));
    EXPECT_EQ(back.year, c.fields.year);
    EXPECT_EQ(back.month, c.fields.month);
    EXPECT_EQ(back.day, c.fields.day);
    EXPECT_EQ(back.hour, c.fields.hour);
    EXPECT_EQ(back.minute, c.fields.minute);
    EXPECT_EQ(back.second, c.fields.second);
  }
  double date = 0;
  DateFields fields{2020, 13, 1, 0, 0, 0, 0};
  EXPECT_FALSE(DateFromFields(fields, &date));
  EXPECT_FALSE(DateToFields(1e300, &fields));
  EXPECT_FALSE(DateToFields(std::nan(""), &fields));
}

TEST(OleDbValues, DecimalsFromText) {
  // The largest magnitude is 2^96 - 1, which is the third row, and one more is refused. Exponents
  // are not accepted, nor is a text without digits.
  struct Case {
    const char16_t* text;
    bool ok;
    double value;
  } cases[] = {
      {u"12.3400", true, 12.34},
      {u"-0.5", true, -0.5},
      {u"79228162514264337593543950335", true, 79228162514264337593543950335.0},
      {u"79228162514264337593543950336", false, 0},
      {u"1e5", false, 0},
      {u"", false, 0},
      {u"-", false, 0},
  };
  for (const Case& c : cases) {
    Decimal d{};
    EXPECT_EQ(DecimalFromText(c.text, &d), c.ok) << Narrow(c.text);
    // The value is compared only after a successful conversion, since the rows that fail have none
    // to expect.
    if (c.ok) {
      EXPECT_DOUBLE_EQ(DecimalToDouble(d), c.value) << Narrow(c.text);
    }
  }
}
