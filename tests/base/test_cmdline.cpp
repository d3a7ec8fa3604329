/*
 * Tests the command line parser, which turns one text into a list of items, each with an optional
 * name and an optional value. An option takes the text right after it as its value, and further
 * bare values become items without a name that still count towards the nearest option before them.
 * One group of checks reads the raw item list, the others go through the lookups by option name or
 * by item index. Lookups return 0 when something is found, 1 when there is nothing to report, and
 * an error code for an index past the end.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/cmdline.h"

namespace {

// An item as text: "name=value", "name" for an option without a value,
// "=value" for a bare value.
std::vector<std::u16string> Items(const char16_t* text) {
  // Everything is copied into strings of its own before the command line is destroyed, so the
  // result holds no pointers into it.
  CmdLine* cmd = nullptr;
  EXPECT_EQ(CmdLineParse(text, &cmd), 0);
  std::vector<std::u16string> out;
  // A failed parse is already recorded above; going on would read through a null pointer.
  if (!cmd) return out;
  for (void* e = VectorFirst(cmd->items); e; e = VectorNext(cmd->items, e)) {
    const CmdLineItem* item = static_cast<const CmdLineItem*>(e);
    std::u16string s = item->name ? item->name : u"";
    // Null and empty values stay apart: an option without a value gives "name", one followed by ""
    // gives "name=".
    if (item->value) s += u"=" + std::u16string(item->value);
    out.push_back(s);
  }
  CmdLineDestroy(cmd);
  return out;
}

// Keeps the command line alive while a test uses the value pointers it got from it, and destroys
// it even when an assertion leaves the test early.
struct CmdLineHolder {
  CmdLine* cmd = nullptr;
  explicit CmdLineHolder(const char16_t* text) { EXPECT_EQ(CmdLineParse(text, &cmd), 0); }
  ~CmdLineHolder() { CmdLineDestroy(cmd); }
};

}  // namespace

TEST(CmdLine, ParseItems) {
  using V = std::vector<std::u16string>;
  // A dash alone is a bare value, not an option. Quotes group only when they open an item: a"b
  // keeps its quote, while inside a quoted item a doubled quote stands for one. An unclosed quote
  // runs to the end of the text, but a single quote at the very end is taken as itself.
  struct Case {
    const char16_t* text;
    V items;
  } cases[] = {
      {u"prog -script x.js -approot \"C:\\my app\" extra",
       V{u"=prog", u"script=x.js", u"approot=C:\\my app", u"=extra"}},
      {u"-a -b", V{u"a", u"b"}},
      {u"- x", V{u"=-", u"=x"}},
      {u"x -", V{u"=x", u"=-"}},
      {u"\"abc", V{u"=abc"}},
      {u"\"a b\"", V{u"=a b"}},
      {u"\"a\"\"b\"", V{u"=a\"b"}},
      {u"\"a\"b c", V{u"=ab c"}},
      {u"\"\"", V{u"="}},
      {u"-x \"", V{u"x=\""}},
      {u"a\"b", V{u"=a\"b"}},
      {u"  \t ", V{}},
      {u"", V{}},
      {u"-name \"\" next", V{u"name=", u"=next"}},
      {u"-x a b -y c", V{u"x=a", u"=b", u"y=c"}},
      {u"-x-y", V{u"x-y"}},
  };
  for (const Case& c : cases) {
    std::u16string t(c.text);
    EXPECT_EQ(Items(c.text), c.items) << std::string(t.begin(), t.end());
  }
}

TEST(CmdLine, OptionValues) {
  CmdLineHolder h(u"prog -script x.js -approot \"C:\\my app\" extra -a -B -a again");
  size_t count = 99;
  const char16_t* value = nullptr;
  EXPECT_EQ(CmdLineGetOption(h.cmd, u"approot", 0, &value), 0);
  EXPECT_EQ(std::u16string(value), u"C:\\my app");
  // Counts "C:\my app" and the bare "extra" after it, so the valid value indexes are 0 and 1.
  // Index 2 gives 1 and a null value.
  EXPECT_EQ(CmdLineCountOption(h.cmd, u"approot", &count), 0);
  EXPECT_EQ(count, 2u);
  // Option names are matched without regard to case.
  EXPECT_EQ(CmdLineGetOption(h.cmd, u"APPROOT", 1, &value), 0);
  EXPECT_EQ(std::u16string(value), u"extra");
  EXPECT_EQ(CmdLineGetOption(h.cmd, u"approot", 2, &value), 1);
  EXPECT_EQ(value, nullptr);
  // An option without a value still counts, with a null value; a repeated
  // option adds its values.
  EXPECT_EQ(CmdLineCountOption(h.cmd, u"a", &count), 0);
  EXPECT_EQ(count, 2u);
  // Set to non-null first, so the null seen below must have been written by the call.
  value = u"x";
  EXPECT_EQ(CmdLineGetOption(h.cmd, u"a", 0, &value), 0);
  EXPECT_EQ(value, nullptr);
  EXPECT_EQ(CmdLineGetOption(h.cmd, u"A", 1, &value), 0);
  EXPECT_EQ(std::u16string(value), u"again");
  // The count pointer may be null when only the presence of the option matters.
  EXPECT_EQ(CmdLineCountOption(h.cmd, u"b", nullptr), 0);
  EXPECT_EQ(CmdLineCountOption(h.cmd, u"missing", &count), 1);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(CmdLineGetOption(h.cmd, u"missing", 0, nullptr), 1);
  // A bare value before the first option belongs to none.
  EXPECT_EQ(CmdLineCountOption(h.cmd, u"", &count), 1);

  CmdLineHolder empty(u"");
  EXPECT_EQ(CmdLineCountOption(empty.cmd, u"x", &count), 1);
}

TEST(CmdLine, GetAt) {
  CmdLineHolder h(u"prog -SCRIPT x.js extra -flag");
  // The index counts items, not words: "-SCRIPT x.js" is item 1 as a whole, so "extra" is 2 and
  // "-flag" is 3. Names come back in the case they were typed in.
  struct Case {
    size_t index;
    bool askName;
    ResultCode result;
    const char16_t* value;
    const char16_t* name;
  } cases[] = {
      {0, true, 0, u"prog", nullptr},
      {1, true, 0, u"x.js", u"SCRIPT"},
      {2, true, 0, u"extra", u"SCRIPT"},  // the nearest option before it
      {3, true, 0, nullptr, u"flag"},
      {3, false, 1, nullptr, nullptr},    // no value, and no name asked for
      {4, true, ErrorIndexOutOfRange, nullptr, nullptr},
  };
  for (const Case& c : cases) {
    // Both outputs start as junk to prove that they are cleared, also when the index is out of
    // range.
    const char16_t* value = u"junk";
    const char16_t* name = u"junk";
    ResultCode r = CmdLineGetAt(&value, h.cmd, c.index, c.askName ? &name : nullptr);
    EXPECT_EQ(r, c.result) << c.index;
    if (c.value) EXPECT_EQ(std::u16string(value), c.value) << c.index;
    else EXPECT_EQ(value, nullptr) << c.index;
    if (c.askName) {
      if (c.name) EXPECT_EQ(std::u16string(name), c.name) << c.index;
      else EXPECT_EQ(name, nullptr) << c.index;
    }
  }
  EXPECT_EQ(CmdLineCountOption(h.cmd, u"script", nullptr), 0);
}

// The process's own arguments: the test binary's name first, as a bare value.
TEST(CmdLine, CreateFromOwnArguments) {
  CmdLine* cmd = nullptr;
  ASSERT_EQ(CmdLineCreate(&cmd), 0);
  const char16_t* value = nullptr;
  const char16_t* name = u"junk";
  ASSERT_EQ(CmdLineGetAt(&value, cmd, 0, &name), 0);
  EXPECT_EQ(name, nullptr);
  std::u16string program(value);
  // Searched for rather than compared, because the program may have been started through a path.
  EXPECT_NE(program.find(u"base_test_cmdline"), std::u16string::npos);
  EXPECT_EQ(CmdLineDestroy(cmd), 0);
  EXPECT_EQ(CmdLineDestroy(nullptr), 0);
}
