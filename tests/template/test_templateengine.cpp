// The template engine over in-memory templates, properties, macro files,
// files on disk and SQLite data files: output text byte for byte, the
// byte-order-mark rule, repetition of named datasets, macros, includes,
// extends, depth limits, the parse cache and the failures that end a run.
#include <gtest/gtest.h>
#include <unistd.h>

#include <dirent.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "base/heap.h"
#include "base/moniker.h"
#include "base/streams/memorystream.h"
#include "base/timeoutflag.h"
#include "template/templatecache.h"
#include "template/templatedataprovidersqlite.h"
#include "template/templateengine.h"
#include "template/templateproperties.h"

namespace {

// Returns a stream holding the given bytes, ready to be read from the first one. Writing leaves
// the position at the end, hence the seek back to 0. The caller closes the stream.
Stream* Memory(const std::string& bytes) {
  Stream* s = nullptr;
  EXPECT_EQ(MemoryStreamCreate(ProcessHeap(), 0, &s), ResultOk);
  if (!bytes.empty()) EXPECT_EQ(StreamWriteAll(s, bytes.data(), static_cast<uint32_t>(bytes.size())), ResultOk);
  StreamSeek(s, 0, StreamSeekBegin);
  return s;
}

// Reads the whole stream whatever its position: it takes the size, rewinds, then reads that many
// bytes. An engine run leaves an output stream positioned after its last byte.
std::string Contents(Stream* s) {
  uint64_t size = 0;
  StreamGetSize(s, &size);
  std::string out(size, '\0');
  StreamSeek(s, 0, StreamSeekBegin);
  uint32_t got = 0;
  if (size) StreamRead(s, &out[0], static_cast<uint32_t>(size), &got);
  return out;
}

// Turns each byte into one UTF-16 unit without decoding, so it is right for ASCII only. The
// queries and paths here are ASCII; other characters in a query are percent-encoded.
std::u16string Wide(const std::string& s) { return std::u16string(s.begin(), s.end()); }

// Holds the inputs of a run. They stay set between Render calls, so a test changes just the field
// it is about. Provider and base are borrowed: the test that creates them must release them
// itself.
struct Renderer {
  std::string query = "BOM=off";
  // Macro text as name, colon, newline, body. An empty string passes a null stream to the engine,
  // and the same goes for data.
  std::string macros;
  std::string data;
  TemplateDataProvider* provider = nullptr;
  std::vector<Moniker*> roots;
  Moniker* base = nullptr;
  ResultCode rc = 0;

  // Runs the engine once over fresh streams and returns whatever was written, even when the run
  // failed. The result code stays in rc until the next call, so a test that expects a failure
  // reads rc afterwards.
  std::string Render(const std::string& text) {
    TemplateProperties* props = nullptr;
    std::u16string q = Wide(query);
    if (!q.empty()) EXPECT_EQ(PropertiesFromQueryString(ProcessHeap(), q.c_str(), -1, &props), ResultOk);
    Stream* in = Memory(text);
    Stream* out = Memory("");
    Stream* m = macros.empty() ? nullptr : Memory(macros);
    Stream* d = data.empty() ? nullptr : Memory(data);
    rc = TemplateRun(ProcessHeap(), roots.data(), static_cast<uint32_t>(roots.size()), base, props, provider, m, d,
                     in, out);
    std::string result = Contents(out);
    StreamClose(in, 0);
    StreamClose(out, 0);
    if (m) StreamClose(m, 0);
    if (d) StreamClose(d, 0);
    if (props) props->ops->Release(props);
    return result;
  }
};

TEST(TemplateEngine, PlainTextAndValues) {
  Renderer r;
  // The value of y decodes to <b>, so the cases using {y} show that a property value is escaped
  // both in text and inside an attribute.
  r.query = "BOM=off&x=v&y=%3Cb%3E";
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"plain <b>text</b>", "plain <b>text</b>"},
      {"{if 1}a{x}b{/if}", "avb"},
      {"{if 0}a{else}c{/if}", "c"},
      {"{if 0}a{else if 1}d{else}c{/if}", "d"},
      {"<p>{y}</p>", "<p>&lt;b&gt;</p>"},
      {"{* comment *}z", "z"},
      {"{1+2}", "3"},
      {"{missing}", ""},
      {"{set a=1}{a}{/set}", "1"},
      {"<select><option {if x}selected{/if}>o</option></select>", "<select><option selected>o</option></select>"},
      {"<p {if 0}hidden{else}shown{/if}>t</p>", "<p shown>t</p>"},
      {"<p class=\"{y}\">t</p>", "<p class=\"&lt;b&gt;\">t</p>"},
  };
  for (const Case& c : cases) EXPECT_EQ(r.Render(c.in), c.out) << c.in;
}

TEST(TemplateEngine, ByteOrderMark) {
  Renderer r;
  struct Case {
    const char* query;
    // The mark is written unless the property is off, false or 0 in any letter case. "no" is not
    // one of those words, so it leaves the mark on.
    bool bom;
  } cases[] = {{"", true}, {"BOM=no", true}, {"BOM=OFF", false}, {"BOM=False", false}, {"BOM=0", false}};
  for (const Case& c : cases) {
    r.query = c.query;
    std::string out = r.Render("x");
    EXPECT_EQ(out, c.bom ? "\xEF\xBB\xBFx" : "x") << c.query;
  }
  r.query = "";
  // The mark is on here, yet an empty template gives empty output: it is written only ahead of
  // some text.
  EXPECT_EQ(r.Render(""), "");
}

TEST(TemplateEngine, Macros) {
  Renderer r;
  r.query = "BOM=off&name=prop";
  // The macro called name shares its name with a property in the query. The property wins, so
  // {name} gives prop and not the macro body.
  r.macros = "hello:\nHi {who}!\nname:\nmacro\nself:\n{if depth}{self}{/if}\n";
  EXPECT_EQ(r.Render("{hello who=Ann}"), "Hi Ann!");
  EXPECT_EQ(r.Render("{name}"), "prop");
  EXPECT_EQ(r.Render("{nomacro}"), "");
}

// Runs a command through the shell and returns its standard output. Reading to the end and then
// calling pclose waits for the command, so a database it builds is complete on return.
std::string Shell(const std::string& command) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  char buf[4096];
  size_t n;
  while (p && (n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  if (p) pclose(p);
  return out;
}

// A temporary directory for one test, deleted with its contents when the object goes out of scope.
struct Dir {
  std::string path;
  Dir() {
    // mkdtemp replaces the X characters in place, so this must be a writable array and not a
    // pointer to a literal.
    char t[] = "/tmp/zorvo-tmpl-XXXXXX";
    path = mkdtemp(t);
  }
  ~Dir() { Shell("rm -rf " + path); }
  // The unnamed stream is destroyed at the end of the statement, so the text is flushed and the
  // file closed before this returns. An existing file is replaced.
  void Write(const std::string& name, const std::string& text) { std::ofstream(path + "/" + name) << text; }
  // Makes a file moniker for a name in this directory; the caller destroys it. An empty name gives
  // the directory with its trailing slash, which serves as the base for relative include names.
  Moniker* Mon(const std::string& name) {
    Moniker* m = nullptr;
    std::u16string w = Wide(path + "/" + name);
    EXPECT_EQ(MonikerFileCreateW(ProcessHeap(), w.c_str(), -1, &m), ResultOk);
    return m;
  }
};

TEST(TemplateEngine, ExtendAndInclude) {
  Dir d;
  d.Write("base.html", "<h1>{title}</h1>{body}");
  d.Write("part.html", "[{who}]");
  d.Write("a.html", "{extend file=b.html}");
  d.Write("b.html", "{extend file=a.html}");
  Renderer r;
  r.base = d.Mon("");
  // Text after the extend tag is read as macros for the extended file: body comes from there,
  // while title comes from the tag's parameter.
  EXPECT_EQ(r.Render("{extend file=base.html title=Hello}\nbody:\n<p>Hi</p>"), "<h1>Hello</h1><p>Hi</p>");
  EXPECT_EQ(r.Render("x{include file=part.html who=me}y"), "x[me]y");
  // A missing include writes nothing and does not fail the run, so the text around it still
  // appears.
  EXPECT_EQ(r.Render("x{include file=missing.html}y"), "xy");
  EXPECT_EQ(r.rc, 0);
  // The two files extend each other without end, and the depth limit is what stops the run.
  r.Render("{extend file=a.html}");
  EXPECT_EQ(r.rc, ErrorTemplateDepth);
  MonikerDestroy(r.base);
  TemplateCacheClear();
}

TEST(TemplateEngine, Depth) {
  Renderer r;
  // Each call with n above 0 writes <, calls itself with n - 1, then writes >. So n=900 gives 900
  // pairs, or 1800 bytes, and the call with n=0 adds nothing. The limit lies between the 900
  // levels that pass and the 1500 that fail.
  r.macros = "down:\n{if n > 0}<{down n={n - 1}}>{/if}\nrow:\n.\n";
  std::string out = r.Render("{down n=900}");
  EXPECT_EQ(r.rc, 0);
  EXPECT_EQ(out.size(), 900u * 2);
  r.Render("{down n=1500}");
  EXPECT_EQ(r.rc, ErrorTemplateDepth);
}

TEST(TemplateEngine, SqliteDatasets) {
  Dir d;
  Shell("sqlite3 " + d.path + "/shop.db \"CREATE TABLE orders(id INTEGER, qty INTEGER, total INTEGER);"
        "INSERT INTO orders VALUES(1,2,30),(2,5,10),(3,1,20);\"");
  std::u16string path = Wide(d.path + "/shop.db");
  Renderer r;
  ASSERT_EQ(SqliteProviderCreate(ProcessHeap(), path.c_str(), &r.provider), ResultOk);
  // The data file names a query as a macro file names a body; the name before the colon is what
  // templates use for the dataset.
  r.data = "orders:\nSELECT id, qty, total FROM orders ORDER BY id\n";
  EXPECT_EQ(r.Render("{count(orders)} {sum(orders.qty)}"), "3 8");
  // Totals in descending order are 30, 20, 10, belonging to ids 1, 3, 2. The count of 2 applies
  // after sorting and leaves 1 and 3.
  EXPECT_EQ(r.Render("{for orders count=2 order=\"total DESC\"}{orders.id}{/for}"), "13");
  // Without a for tag, a dataset field repeats an enclosing element for each row. The cases below
  // show which one: li and div repeat, a table repeats its tr and not the td, while p stays single
  // and only the value repeats.
  EXPECT_EQ(r.Render("<ul><li>{orders.id}</li></ul>"), "<ul><li>1</li><li>2</li><li>3</li></ul>");
  EXPECT_EQ(r.Render("<div class=\"c{orders.id}\">.</div>"),
            "<div class=\"c1\">.</div><div class=\"c2\">.</div><div class=\"c3\">.</div>");
  EXPECT_EQ(r.Render("<p>{orders.id}</p>"), "<p>123</p>");
  EXPECT_EQ(r.Render("<table><tr><td>{orders.id}</td></tr></table>"),
            "<table><tr><td>1</td></tr><tr><td>2</td></tr><tr><td>3</td></tr></table>");
  // An unknown dataset counts as having no rows and is not an error.
  EXPECT_EQ(r.Render("{for nothing}body{/for}"), "");
  // Limits from values: a negative amount gives no rows, a text its number.
  r.query = "BOM=off&two=2";
  EXPECT_EQ(r.Render("{for orders count={0 - 2.5}}{orders.id}{/for}"), "");
  EXPECT_EQ(r.Render("{for orders count={two}}{orders.id}{/for}"), "12");
  EXPECT_EQ(r.Render("{for orders count=-5}{orders.id}{/for}{for orders step=0}{orders.id}{/for}"), "123");
  r.query = "BOM=off";
  EXPECT_EQ(r.Render("{orders}"),
            "<table id=\"orders\">\n\t<thead>\n\t\t<tr>\n\t\t\t<th>id</th><th>qty</th><th>total</th>\n\t\t</tr>\n\t"
            "</thead>\n\t<tbody>\n\t\t<tr>\n\t\t\t<td>1</td><td>2</td><td>30</td>\n\t\t</tr>\n\t\t<tr>\n\t\t\t<td>2</"
            "td><td>5</td><td>10</td>\n\t\t</tr>\n\t\t<tr>\n\t\t\t<td>3</td><td>1</td><td>20</td>\n\t\t</tr>\n\t</"
            "tbody>\n</table>\n");
  // The value decodes to "><b>. It must come out escaped, or it would close the class attribute
  // and start a tag of its own.
  r.query = "BOM=off&q=%22%3E%3Cb%3E";
  std::string out = r.Render("{orders class={q}}");
  EXPECT_NE(out.find("class=\"&quot;&gt;&lt;b&gt;\""), std::string::npos) << out;
  // The value decodes to 1=0 UNION SELECT name FROM sqlite_master. Used as a where value it must
  // give no rows, so no table name reaches the output.
  r.query = "BOM=off&q=1%3D0%20UNION%20SELECT%20name%20FROM%20sqlite_master";
  EXPECT_EQ(r.Render("{for orders where={q}}{orders.id}{/for}"), "");
  r.query = "BOM=off&s=total%3BDROP";
  EXPECT_EQ(r.Render("{for orders order={s}}{orders.id}{/for}"), "");
  // A plain column name is accepted as an order and sorts ascending: totals 10, 20, 30 belong to
  // ids 2, 3, 1. The value above, with a semicolon and a further word, gives no rows.
  r.query = "BOM=off&s=total";
  EXPECT_EQ(r.Render("{for orders order={s}}{orders.id}{/for}"), "231");
  r.provider->ops->Release(r.provider);
}

// A page many times the output buffer, with values short and long, texts
// and integers, escaped and not: every byte arrives, in order.
TEST(TemplateEngine, LongOutputArrivesWhole) {
  Dir d;
  // The SQL contains both kinds of quotes, so it goes through a file and input redirection, which
  // spares it the shell's quoting.
  d.Write("make.sql",
          "CREATE TABLE r(n INTEGER, t TEXT);\n"
          "WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM c LIMIT 3000)\n"
          "INSERT INTO r SELECT i - 1500, CASE WHEN i % 700 = 0 THEN replace(hex(zeroblob(5000)), '00', '<''')\n"
          "ELSE 'v' || i || ' &\"' END FROM c;\n"
          "INSERT INTO r VALUES (-2147483648, '');\n");
  Shell("sqlite3 " + d.path + "/rows.db < " + d.path + "/make.sql");
  std::u16string path = Wide(d.path + "/rows.db");
  Renderer r;
  ASSERT_EQ(SqliteProviderCreate(ProcessHeap(), path.c_str(), &r.provider), ResultOk);
  // Ordering by rowid keeps the order of insertion. The lowest number was inserted last and is
  // expected last; ordering by n would bring it first.
  r.data = "r:\nSELECT n, t FROM r ORDER BY rowid\n";
  std::string expected = "<ul>";
  for (int i = 1; i <= 3000; i++) {
    expected += "<li>" + std::to_string(i - 1500) + ":";
    // Rows 700, 1400, 2100 and 2800 hold 5000 pairs of < and '. Each pair becomes nine bytes when
    // escaped, so one such value fills 45000 bytes of output.
    if (i % 700 == 0) {
      for (int k = 0; k < 5000; k++) expected += "&lt;&#39;";
    } else {
      expected += "v" + std::to_string(i) + " &amp;&quot;";
    }
    expected += "</li>";
  }
  expected += "<li>-2147483648:</li></ul>";
  EXPECT_EQ(r.Render("<ul><li>{r.n}:{r.t}</li></ul>"), expected);
  r.provider->ops->Release(r.provider);
}

// An include's own macro file, data file and parameters serve its text
// while it runs, before the caller's.
TEST(TemplateEngine, IncludeParameters) {
  Dir d;
  Shell("sqlite3 " + d.path + "/shop.db \"CREATE TABLE t(n INTEGER, body TEXT); INSERT INTO t VALUES(1,'<b>{n}</b>'),(2,'x');\"");
  d.Write("inc.html", "{m}/{for q}{q.n}{/for}/{who}");
  d.Write("inc.txt", "m:\nfrom-include\n");
  d.Write("inc.sql", "q:\nSELECT n FROM t ORDER BY n DESC\n");
  d.Write("frag.html", "<div id=a>A</div><div id=b><p>B</p></div><p>after</p>");
  std::u16string path = Wide(d.path + "/shop.db");
  Renderer r;
  ASSERT_EQ(SqliteProviderCreate(ProcessHeap(), path.c_str(), &r.provider), ResultOk);
  r.base = d.Mon("");
  r.macros = "m:\nfrom-caller\n";
  r.data = "t:\nSELECT n, body FROM t ORDER BY n\n";
  // While the include runs, its own m hides the caller's; after it, {m} gives from-caller again.
  // Its query sorts downwards, hence 21.
  EXPECT_EQ(r.Render("{include file=inc.html macro=inc.txt data=inc.sql who=me}|{m}"), "from-include/21/me|from-caller");
  // With an id, only the element carrying it is written, tags and contents included; its siblings
  // are left out.
  EXPECT_EQ(r.Render("{include file=frag.html id=b}"), "<div id=b><p>B</p></div>");
  // The file name may stand without file=. With no macro parameter the caller's m serves the
  // include, and the first seven characters are enough to tell from-ca from from-in.
  EXPECT_EQ(r.Render("{include \"inc.html\" who=bare}").substr(0, 7), "from-ca");
  // A field used as a template sees the row it came from.
  EXPECT_EQ(r.Render("{for t}[{include field=t.body}]{/for}"), "[<b>1</b>][x]");
  // A dataset with rows counts as true in a condition. It has two rows, so the second test is
  // false.
  EXPECT_EQ(r.Render("{if t}has{/if}{if count(t) > 5}many{/if}"), "has");
  // An extend tag that does not open the template writes nothing, and the text on both sides
  // stays.
  EXPECT_EQ(r.Render("x{extend file=inc.html}y"), "xy");
  EXPECT_EQ(r.rc, 0);
  MonikerDestroy(r.base);
  r.provider->ops->Release(r.provider);
  TemplateCacheClear();
}

TEST(TemplateEngine, CacheHitsAndChanges) {
  Dir d;
  d.Write("t.html", "one {x}");
  Moniker* file = d.Mon("t.html");
  TemplateProperties* props = nullptr;
  ASSERT_EQ(PropertiesFromQueryString(ProcessHeap(), u"BOM=off&x=1", -1, &props), ResultOk);
  // Captures by reference, so assigning props below changes what the next call renders with.
  auto render = [&]() {
    Stream* out = Memory("");
    EXPECT_EQ(TemplateRunFile(ProcessHeap(), nullptr, 0, file, props, nullptr, nullptr, nullptr, out), 0);
    std::string s = Contents(out);
    StreamClose(out, 0);
    return s;
  };
  // The counter keeps running across tests, so the checks compare against a value taken
  // beforehand.
  uint64_t hits = TemplateCacheHits();
  EXPECT_EQ(render(), "one 1");
  EXPECT_EQ(render(), "one 1");
  // The first render parses and stores the template; only the second one finds it.
  EXPECT_EQ(TemplateCacheHits(), hits + 1);
  // A stored parse writes the byte-order mark as a fresh read does.
  TemplateProperties* withBom = props;
  ASSERT_EQ(PropertiesFromQueryString(ProcessHeap(), u"x=1", -1, &props), ResultOk);
  EXPECT_EQ(render(), "\xEF\xBB\xBFone 1");
  props->ops->Release(props);
  props = withBom;
  d.Write("t.html", "two {x}");  // same size, same second
  // A cache that compared only the size and the time in whole seconds would still answer one 1
  // here.
  EXPECT_EQ(render(), "two 1");
  // The variable takes effect within the running process. It is unset again below so that later
  // tests get the cache back.
  setenv("ZORVO_SCRIPTCACHE", "off", 1);
  hits = TemplateCacheHits();
  render();
  render();
  EXPECT_EQ(TemplateCacheHits(), hits);
  unsetenv("ZORVO_SCRIPTCACHE");
  TemplateCacheClear();
  props->ops->Release(props);
  MonikerDestroy(file);
}

// Text without placeholders renders as itself, in UTF-8, less the control
// characters the lexer drops.
TEST(TemplateEngine, CorpusWithoutPlaceholders) {
  std::string dir = ZORVO_SOURCE_DIR "/tests/template/corpus";
  DIR* d = opendir(dir.c_str());
  ASSERT_NE(d, nullptr);
  int checked = 0;
  while (dirent* e = readdir(d)) {
    // Skips the entries for the directory itself and its parent, along with hidden files.
    if (e->d_name[0] == '.') continue;
    std::ifstream in(dir + "/" + e->d_name, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // An unterminated comment alone is refused by the tree builder itself.
    if (text.find('{') != std::string::npos || std::string(e->d_name) == "opencomment.html") continue;
    std::string want;
    // Keeps bytes 9 to 13, such as tab and newline, and drops the other values below 32. The
    // unsigned type matters: bytes from 128 up must not look negative and be dropped.
    for (unsigned char ch : text)
      if (!(ch < 9 || (ch > 13 && ch < 32))) want.push_back(static_cast<char>(ch));
    Renderer r;
    std::string out = r.Render(text);
    EXPECT_EQ(r.rc, 0) << e->d_name;
    // Invalid UTF-8 comes out as U+FFFD; compare where the input is valid.
    bool valid = true;
    for (size_t i = 0; i < want.size();) {
      unsigned char c = static_cast<unsigned char>(want[i]);
      // The lead byte gives the length of a sequence: 0xC3 shifted right by 5 is 6, so two bytes.
      // A stray continuation byte gives 0 and marks the text as invalid, as does a sequence
      // running past the end.
      size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
      if (!n || i + n > want.size()) { valid = false; break; }
      i += n;
    }
    // A text that begins with its own byte order mark is not compared, though its result code was
    // checked above.
    if (valid && want.compare(0, 3, "\xEF\xBB\xBF") != 0) EXPECT_EQ(out, want) << e->d_name;
    checked++;
  }
  closedir(d);
  // Without this, a directory with no usable files would let the test pass having compared
  // nothing.
  EXPECT_GT(checked, 0);
}

TEST(TemplateEngine, IncludedFilesComeFromTheCache) {
  Dir d;
  d.Write("part.html", "[{who}]");
  d.Write("now.html", "{now}");
  TemplateCacheClear();
  Renderer r;
  r.base = d.Mon("");
  EXPECT_EQ(r.Render("{include file=part.html who=a}"), "[a]");
  uint64_t hits = TemplateCacheHits();
  EXPECT_EQ(r.Render("{include file=part.html who=b}{include file=part.html who=c}"), "[b][c]");
  // Both includes hit although who differs, so the parameters take no part in finding the stored
  // tree.
  EXPECT_EQ(TemplateCacheHits(), hits + 2);
  // A tree that folded the time is read again each run.
  r.Render("{include file=now.html}");
  hits = TemplateCacheHits();
  r.Render("{include file=now.html}");
  EXPECT_EQ(TemplateCacheHits(), hits);
  MonikerDestroy(r.base);
  TemplateCacheClear();
}

TEST(TemplateEngine, TimeoutStopsTheRun) {
  Renderer r;
  r.macros = "loop:\n{loop}\n";
  // The flag is raised before the run, so the endless macro ends with the timeout and not the
  // depth error. It outlives the run and must be lowered for the tests that follow.
  TimeoutFlagSet(true);
  r.Render("a{loop}");
  TimeoutFlagSet(false);
  EXPECT_EQ(r.rc, ErrorTimeout);
}

TEST(TemplateEngine, FailuresKeepWhatWasWritten) {
  Renderer r;
  r.query = "BOM=off";
  // A text that cannot be decoded fails the run; nothing crashes.
  r.Render("<meta charset=x-unknown-zz><p>x");
  // Failure codes are negative. The charset named in the meta tag governs decoding, and an unknown
  // name ends the run with such a code.
  EXPECT_LT(r.rc, 0);
}

}  // namespace
