// TemplateProperties: query strings, lookups without case, the one-row
// cursor and its offset and limit, and the "BOM" switch.
#include <gtest/gtest.h>

#include <string>

#include "base/heap.h"
#include "template/templateproperties.h"

namespace {

std::string Value(Dataset* d, const char* name) {
  DataCursor* c = nullptr;
  EXPECT_EQ(d->ops->OpenCursor(d, &c), ResultOk);
  std::string out;
  if (c->ops->Next(c) == ResultOk) {
    TemplateValue v{};
    ResultCode rc = c->ops->GetValue(c, name, static_cast<uint32_t>(strlen(name)), &v);
    if (rc == ResultFalse) out = "<none>";
    else if (v.type == TemplateValueEmpty) out = "<null>";
    else out = std::string(v.string.text, v.string.length);
  }
  c->ops->Release(c);
  return out;
}

// Pairs split at "&" and then at the first "=", so "d=x=y" has the value "x=y". A missing or empty
// value is null, and separators before a name are skipped. Escapes decode as UTF-8: a lone %E9
// becomes U+FFFD, while the invalid %ZZ stays as written. The first of two equal names wins.
TEST(TemplateProperties, QueryStrings) {
  struct Case {
    const char16_t* query;
    const char* name;
    const char* expected;
  } cases[] = {
      {u"a=1&b&c=&d=x=y", "a", "1"},     {u"a=1&b&c=&d=x=y", "b", "<null>"},
      {u"a=1&b&c=&d=x=y", "c", "<null>"}, {u"a=1&b&c=&d=x=y", "D", "x=y"},
      {u"d=x%3Dy+z", "d", "x=y z"},       {u"&&=a=1", "a", "1"},
      {u"a=%E9%ZZ", "a", "\xEF\xBF\xBD%ZZ"}, {u"a=%C3%A9&a=2", "A", "\xC3\xA9"},
      {u"%61b=\u00e9", "ab", "\xC3\xA9"}, {u"a=1", "nosuch", "<none>"},
  };
  for (const Case& c : cases) {
    TemplateProperties* p = nullptr;
    ASSERT_EQ(PropertiesFromQueryString(ProcessHeap(), c.query, -1, &p), ResultOk);
    EXPECT_EQ(Value(p, c.name), c.expected) << c.name;
    p->ops->Release(p);
  }
}

TEST(TemplateProperties, OneNamelessRow) {
  // A length of -1 means the text ends at its zero. "empty" and "none" differ only in the pointer,
  // which separates an empty value from null, and the second "title" must not hide the first.
  TemplatePropertyPair pairs[] = {{u"Title", -1, u"Hello", -1}, {u"empty", -1, u"", 0}, {u"none", -1, nullptr, 0},
                                  {u"title", -1, u"second", -1}, {u"BOM", 3, u"no", 2}};
  TemplateProperties* p = nullptr;
  ASSERT_EQ(PropertiesCreate(&p, ProcessHeap(), pairs, 5), ResultOk);
  EXPECT_EQ(Value(p, "TITLE"), "Hello");
  EXPECT_EQ(Value(p, "empty"), "");
  EXPECT_EQ(Value(p, "none"), "<null>");
  EXPECT_EQ(p->ops->Match(p, "", 0, "title", 5), ResultOk);
  // The row has no dataset name, so a qualified name does not match even though the field exists.
  EXPECT_EQ(p->ops->Match(p, "x", 1, "title", 5), ResultFalse);
  EXPECT_EQ(p->ops->Match(p, "", 0, "position", 8), ResultFalse);
  int64_t count = 0;
  // The five pairs are fields of a single row.
  EXPECT_EQ(p->ops->Count(p, nullptr, nullptr, 0, &count), ResultOk);
  EXPECT_EQ(count, 1);

  DataCursor* c = nullptr;
  ASSERT_EQ(p->ops->OpenCursor(p, &c), ResultOk);
  const char* name = nullptr;
  uint32_t length = 0;
  EXPECT_EQ(c->ops->GetName(c, &name, &length), ResultFalse);
  EXPECT_EQ(c->ops->GetFields, nullptr);
  // Pairs of offset and limit, where -1 means no limit. An offset of 1 already skips the only row.
  // The same cursor is bound four times, so each bind has to start it afresh.
  for (auto bind : {std::pair<int, int>{0, -1}, {1, -1}, {0, 0}, {0, 5}}) {
    ASSERT_EQ(DataCursorCallBind(c, nullptr, nullptr, 0, "", 0, "", 0, bind.first, 1, bind.second), ResultOk);
    int rows = 0;
    while (c->ops->Next(c) == ResultOk) rows++;
    EXPECT_EQ(rows, bind.first == 0 && bind.second != 0 ? 1 : 0) << bind.first << "," << bind.second;
  }
  c->ops->Release(c);

  char* bom = nullptr;
  EXPECT_EQ(PropertiesGetBom(ProcessHeap(), p, &bom), ResultOk);
  EXPECT_STREQ(bom, "no");
  // The caller owns the returned string and frees it on the heap it passed in.
  MemoryFree(ProcessHeap(), 0, bom);
  Dataset* found = nullptr;
  // A property with a null value is still found. The result is the same object with a reference of
  // its own, so releasing it leaves p usable.
  EXPECT_EQ(PropertiesFind(p, "NONE", 4, &found), ResultOk);
  EXPECT_EQ(found, p);
  found->ops->Release(found);
  EXPECT_EQ(PropertiesFind(p, "missing", 7, &found), ResultFalse);
  p->ops->Release(p);

  TemplateProperties* q = nullptr;
  ASSERT_EQ(PropertiesCreate(&q, ProcessHeap(), nullptr, 0), ResultOk);
  EXPECT_EQ(PropertiesGetBom(ProcessHeap(), q, &bom), ResultFalse);
  q->ops->Release(q);
}

}  // namespace
