/*
 * Checks how process environment variables are read as UTF-16: by name, by index, and through the
 * byte decoder underneath. Tests plant variables with setenv or putenv and read them back through
 * the library, whose strings are owned by the caller and freed in Take. All walks the indexes
 * until the library reports the end, giving the later tests a map to compare with.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <map>
#include <string>

#include "base/environment.h"
#include "base/heap.h"

namespace {

// Copies the text before freeing it, so s must not be used afterwards. A null pointer becomes
// "(none)", which makes a missing string show up as a plain mismatch.
std::u16string Take(char16_t* s) {
  std::u16string out = s ? s : u"(none)";
  MemoryFree(ProcessHeap(), 0, s);
  return out;
}

// Every variable as its own name and value, through the accessor.
std::map<std::u16string, std::u16string> All() {
  std::map<std::u16string, std::u16string> out;
  for (size_t i = 0;; i++) {
    char16_t* name = nullptr;
    char16_t* value = nullptr;
    ResultCode r = EnvironmentGetAt(i, &name, &value);
    if (r == ErrorNoMoreItems) {
      EXPECT_EQ(name, nullptr);
      break;
    }
    EXPECT_EQ(r, 0);
    std::u16string n = Take(name);
    out[n] = Take(value);
  }
  return out;
}

}  // namespace

TEST(Environment, GetVariable) {
  setenv("ZORVO_TEST_SET", "v\xc3\xa9", 1);
  setenv("ZORVO_TEST_EMPTY", "", 1);
  unsetenv("ZORVO_TEST_UNSET");
  char16_t* value = nullptr;
  ASSERT_EQ(EnvironmentGetVariable(u"ZORVO_TEST_SET", &value), 0);
  EXPECT_EQ(Take(value), u"v\u00e9");
  // With a null out parameter the call only tells whether the variable has a value.
  EXPECT_EQ(EnvironmentGetVariable(u"ZORVO_TEST_SET", nullptr), 0);
  // A junk pointer is planted so that the null check below proves the call cleared it.
  value = reinterpret_cast<char16_t*>(1);
  EXPECT_EQ(EnvironmentGetVariable(u"ZORVO_TEST_EMPTY", &value), 1);
  EXPECT_EQ(value, nullptr);
  EXPECT_EQ(EnvironmentGetVariable(u"ZORVO_TEST_EMPTY", nullptr), 1);
  EXPECT_EQ(EnvironmentGetVariable(u"ZORVO_TEST_UNSET", &value), 1);
  // Names are exact: another case is another variable.
  EXPECT_EQ(EnvironmentGetVariable(u"zorvo_test_set", &value), 1);
  // An unpaired surrogate has no UTF-8 form, so no variable can match; the answer is 1, as for an
  // unset name.
  const char16_t lone[] = {u'A', 0xD800, 0};
  EXPECT_EQ(EnvironmentGetVariable(lone, &value), 1);
}

TEST(Environment, LongValueIsWhole) {
  std::string big(100000, 'x');
  setenv("ZORVO_TEST_BIG", big.c_str(), 1);
  char16_t* value = nullptr;
  ASSERT_EQ(EnvironmentGetVariable(u"ZORVO_TEST_BIG", &value), 0);
  EXPECT_EQ(Take(value), std::u16string(100000, u'x'));
  unsetenv("ZORVO_TEST_BIG");
}

// Two variables that differ only in case stay two, each with its own value,
// while the upper-cased listing shows both under one spelling.
TEST(Environment, NamesKeepTheirCase) {
  setenv("Zorvo_Mixed", "lower", 1);
  setenv("ZORVO_MIXED", "upper", 1);
  auto all = All();
  EXPECT_EQ(all[u"Zorvo_Mixed"], u"lower");
  EXPECT_EQ(all[u"ZORVO_MIXED"], u"upper");
  int upperNames = 0;
  for (size_t i = 0;; i++) {
    char16_t* name = nullptr;
    if (EnvironmentGetNameAt(i, &name) < 0) break;
    if (Take(name) == u"ZORVO_MIXED") upperNames++;
  }
  EXPECT_EQ(upperNames, 2);
  unsetenv("Zorvo_Mixed");
  unsetenv("ZORVO_MIXED");
}

TEST(Environment, EntriesBeginningWithEqualsAreNotCounted) {
  // putenv keeps the caller's text, so it must outlive its use.
  static char odd[] = "=C:=C:\\odd";
  ASSERT_EQ(putenv(odd), 0);
  auto all = All();
  for (const auto& kv : all) EXPECT_NE(kv.first.substr(0, 1), u"=");
  size_t count = all.size();
  char16_t* name = reinterpret_cast<char16_t*>(1);
  EXPECT_EQ(EnvironmentGetNameAt(count + 5, &name), ErrorNoMoreItems);
  EXPECT_EQ(name, nullptr);
}

TEST(Environment, EdgeBytesKeepInvalidUtf8AsLatin1) {
  // Valid sequences decode normally, while bytes that form none become the code points of the same
  // value: E2 82 lacks its third byte and gives U+00E2 U+0082. The "\xff" "b" literal is split
  // because b would otherwise be read as another hex digit.
  struct Case {
    const char* bytes;
    std::u16string text;
  } cases[] = {
      {"plain", u"plain"},
      {"\xc3\xa9", u"\u00e9"},
      {"\xf0\x9f\x98\x80", u"\U0001F600"},
      {"a\xff" "b", u"a\u00ffb"},
      {"\xe2\x82", u"\u00e2\u0082"},  // a sequence cut short
      {"\xc0\xaf", u"\u00c0\u00af"},  // overlong
  };
  for (const Case& c : cases) {
    char16_t* text = nullptr;
    ASSERT_EQ(EnvironmentBytesToWide(ProcessHeap(), c.bytes, -1, &text), 0);
    EXPECT_EQ(Take(text), c.text);
  }
  // The getter must follow the same rule: a lone continuation byte 0x80 becomes U+0080.
  setenv("ZORVO_TEST_BYTES", "x\x80y", 1);
  char16_t* value = nullptr;
  ASSERT_EQ(EnvironmentGetVariable(u"ZORVO_TEST_BYTES", &value), 0);
  EXPECT_EQ(Take(value), u"x\u0080y");
}
