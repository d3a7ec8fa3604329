// HTMLDocument in request scripts: the node tree, its members, attributes,
// the repairs seen through it, the errors and the bounds.
#include "host/enginefixture.h"
#include "template/jshtmldocument.h"

using namespace enginetest;

namespace {

::testing::Environment* const engineEnvironment = ::testing::AddGlobalTestEnvironment(new EngineEnvironment(64));

// Writes the script to a scratch directory, runs it as a request and returns what it wrote. An
// uncaught script error also puts its message in the body, so a failing script shows up in the
// comparison.
std::string RunScript(const std::string& script) {
  ScratchDir dir;
  return Request(dir.Write("t.js", script)).body();
}

}  // namespace

TEST(HTMLDocument, TreeOfASmallPage) {
  // The second p closes the first, which makes them siblings, and the title lands in a head the
  // input never wrote. Joining turns the values into text, booleans included.
  EXPECT_EQ(RunScript(R"(
    var d = new HTMLDocument("<!DOCTYPE html><title>A</title><p class='x'>one<p>two"), b = d.body;
    var p1 = b.childNodes[0], p2 = b.childNodes[1];
    Response.Write([d.nodeType, d.doctype, d.title, b.childNodes.length, p1["@class"], p1.nextSibling === p2,
                    p1.firstChild.data, b[0] === p1].join("|"));)"),
            "9|<!DOCTYPE html>|A|2|x|true|one|true");
  // JSON keeps numbers, booleans and strings apart, though null and undefined both print as null
  // in an array. The identity checks require a node reached by index, by sibling or through its
  // parent to be the same object. Text in braces stays ordinary data.
  EXPECT_EQ(RunScript(R"(
    var d = new HTMLDocument("<title>A</title><p class='x'>one<p>{two}"), h = d.documentElement, b = d.body;
    var head = h.childNodes[0], t = head.firstChild, p1 = b[0], p2 = b[1], a = p1.attributes[0];
    Response.Write(JSON.stringify([h.tagName, h.nodeName, d.childNodes.length, d[0] === h, h.parentNode === d,
      head.tagName, t.text, t.nodeType, t.nodeValue, b.parentNode === h, h.lastChild === b, b.firstChild === p1,
      b.lastChild === p2, p2.previousSibling === p1, p1.previousSibling, p2.nextSibling, p1.ownerDocument === d,
      a.name, a.value, a.specified, p1.attributes.length, p2.firstChild.data, p2.firstChild.nodeName,
      p2.firstChild.nodeType, p2.firstChild.parentNode === p2, d.nodeName, d.parentNode, d.firstChild,
      b.childNodes.filter(function (n) { return n === p1; }).length]));)"),
            R"(["HTML","HTML",1,true,true,"HEAD","A",1,null,true,true,true,true,true,null,null,true,"class","x",true,1,"{two}","#text",3,true,"#document",null,null,1])");
}

TEST(HTMLDocument, EmptyAndNonStringSources) {
  // Without an argument nothing is parsed, so not even the supplied html and body exist. An empty
  // source differs: the stream read from its end below still has a body.
  EXPECT_EQ(RunScript(R"(var d = new HTMLDocument(); Response.Write(d.nodeType + " " + d.childNodes.length + " " + d.body);)"),
            "9 0 undefined");
  // Works without new as well. The number is converted to text and put straight into the supplied
  // body.
  EXPECT_EQ(RunScript(R"(var d = HTMLDocument(42); Response.Write(d.body.firstChild.data);)"), "42");
  // Lone surrogates reach the lexer: a high one is dropped, a low one replaced.
  EXPECT_EQ(RunScript(R"(var d = new HTMLDocument("a\uD800b\uDC00c\uD83D\uDE00");
                  Response.Write(escape(d.body.firstChild.data));)"),
            "ab%uFFFDc%uD83D%uDE00");
}

TEST(HTMLDocument, AttributesAndRepairs) {
  // A valueless attribute followed by another reads as empty, while one at the end of the tag gets
  // its own name as value. Of two attributes with the same name the later wins as a property, yet
  // the list keeps both, hence 3 entries with b. The braces in b are a placeholder, which leaves
  // only quotes as its value.
  EXPECT_EQ(RunScript(R"(
    var e = new HTMLDocument('<input checked disabled><p a=1 a=2 b="{y}">');
    var inp = e.body.firstChild, p = e.body.childNodes[1];
    Response.Write(JSON.stringify([inp["@checked"], inp["@disabled"], p["@a"], p.attributes.length, p["@b"],
                                   p.attributes[0].value, p.attributes[1].value]));)"),
            R"(["","disabled","2",3,"","1","2"])");
  // The unusable data1=x and the space inside the end tag do no harm: p still closes, and u
  // becomes the second child of body.
  EXPECT_EQ(RunScript(R"(
    var f = new HTMLDocument('<p data1=x>t</p >u'), b = f.body;
    Response.Write([b.childNodes.length, b[0].tagName, b[0].firstChild.data, b[1].data].join(" "));)"),
            "2 P t u");
  // The title has already brought in a head, but the body tag from the input still supplies the
  // attributes.
  EXPECT_EQ(RunScript(R"(Response.Write(new HTMLDocument('<title>x</title><body class=a>').body["@class"]);)"), "a");
  // Values lose one leading and one trailing quote; names from the input are
  // only ever defined, so "@__proto__" is a plain property.
  EXPECT_EQ(RunScript(R"(
    var p = new HTMLDocument("<p a='' b=\"x\" c=y' __proto__=1>").body.firstChild;
    Response.Write(JSON.stringify([p["@a"], p["@b"], p["@c"], p["@__proto__"], Object.getPrototypeOf(p) === Object.prototype]));)"),
            R"(["","x","y","1",true])");
  // Unknown tags leave their text in the enclosing element.
  EXPECT_EQ(RunScript(R"(var b = new HTMLDocument('<div><foo>x</foo>y</div>').body;
                  Response.Write(b.firstChild.childNodes.length + b.firstChild[0].data + b.firstChild[1].data);)"),
            "2xy");
}

TEST(HTMLDocument, ErrorsAndBounds) {
  // If the constructor did not throw, nothing would be written and the comparison would fail.
  EXPECT_EQ(RunScript(R"(try { new HTMLDocument("<!--"); } catch (e) { Response.Write(e.message); })"),
            "Error parsing html content");
  EXPECT_EQ(RunScript(R"(try { new HTMLDocument("</html><option>"); } catch (e) { Response.Write(e.message); })"),
            "Error parsing html content");
  // The script adds 2 for html and body before joining the text, so 1022 nested div elements give
  // 1024. The x is found in the innermost one.
  EXPECT_EQ(RunScript(R"(
    var h = new HTMLDocument("<div>".repeat(200000) + "x"), n = h.body, depth = 0;
    while (n.firstChild && n.firstChild.nodeType == 1) { n = n.firstChild; depth++; }
    Response.Write(depth + 2 + " " + n.firstChild.data);)"),
            "1024 x");
}

// A script's MemoryStream is read from its position, through the same
// encoding detection as any stream; a closed one is refused, not read as the
// text of the object.
TEST(HTMLDocument, MemoryStreamSources) {
  // Each character written becomes one byte, so the accented letter is a single Latin-1 byte. In
  // the long case 32 bytes of page, 9000 spaces and 7 bytes more make 9039, showing that the
  // stream was read to its end. A UTF-8 mark makes two bytes one letter, and seeking to 7 skips
  // the first paragraph. Without a rewind there is nothing left to read, and body is empty.
  EXPECT_EQ(RunScript(R"(
    function t(f) { try { return String(f()); } catch (e) { return e.message; } }
    var latin = "<meta charset=iso-8859-1><p>caf\u00e9";
    function holding(page) { var m = new MemoryStream(); m.Write(page); m.Seek(0); return m; }
    Response.Write([
      t(function () { return new HTMLDocument(holding(latin)).body.firstChild.firstChild.data; }),
      t(function () { var m = holding(latin + " ".repeat(9000) + "<p>end\u00e9"), d = new HTMLDocument(m);
                      return d.body.childNodes[1].firstChild.data + " " + m.Position; }),
      t(function () { var d = new HTMLDocument(holding("\u00ef\u00bb\u00bf<p>\u00c3\u00a9"));
                      return d.body.firstChild.firstChild.data; }),
      t(function () { var m = holding("<p>skip<p>kept"); m.Seek(7);
                      return new HTMLDocument(m).body.firstChild.firstChild.data; }),
      t(function () { var m = new MemoryStream(); m.Write(latin); return new HTMLDocument(m).body.childNodes.length; }),
      t(function () { return new HTMLDocument(holding("<meta charset=x-unknown-zz><p>x")); }),
      t(function () { var m = holding(latin); m.Close(); return new HTMLDocument(m); }),
    ].join("|"));)"),
            "café|endé 9039|é|kept|0|Error creating html input stream|Error creating html input stream");
}

// The byte stream reader: the encoding from a BOM or a meta charset in the
// first 8192 bytes, the rest read on after them.
TEST(HTMLDocument, ReadInputDetectsTheEncoding) {
  struct Case {
    std::string bytes;
    std::u32string text;  // what the reader gives, or empty for a refusal
  };
  std::string latin = "<meta charset=iso-8859-1><p>caf\xe9";
  // Longer than the 8192 bytes examined, so the letter after it is decoded by the part that reads
  // on and must use the encoding already chosen.
  std::string pad(9000, ' ');
  // The UTF-16 row gives its length of 10 because the bytes contain zeros that would otherwise end
  // the string. Its mark stays in the output as U+FEFF. The row with neither mark nor charset is
  // read as UTF-8.
  const Case cases[] = {
      {latin, U"<meta charset=iso-8859-1><p>caf\u00e9"},
      {latin + pad + "\xe9", U"<meta charset=iso-8859-1><p>caf\u00e9" + std::u32string(9000, U' ') + U"\u00e9"},
      {std::string("\xff\xfe<\0p\0>\0\xe9\0", 10), U"\ufeff<p>\u00e9"},
      {"<p>caf\xc3\xa9", U"<p>caf\u00e9"},
      {"<meta charset=x-unknown-zz><p>x", U""},
  };
  for (const Case& c : cases) {
    Stream* source = nullptr;
    ASSERT_EQ(MemoryStreamCreate(ProcessHeap(), 0, &source), 0);
    ASSERT_EQ(StreamWriteAll(source, c.bytes.data(), static_cast<uint32_t>(c.bytes.size())), 0);
    // Reading starts at the current position, which is the end after writing.
    ASSERT_EQ(StreamSeek(source, 0, StreamSeekBegin), 0);
    Stream* input = nullptr;
    ResultCode rc = HtmlDocumentReadInput(ProcessHeap(), source, &input);
    if (c.text.empty()) {
      EXPECT_LT(rc, 0);
    } else {
      ASSERT_EQ(rc, 0);
      std::u32string got;
      char32_t buffer[256];
      uint32_t n = 0;
      while (true) {
        ResultCode r = StreamRead(input, buffer, sizeof buffer, &n);
        // The reader delivers 4-byte characters but counts bytes. Appending before the result is
        // tested keeps characters that arrive together with an end or error code.
        got.append(buffer, n / 4);
        if (r != 0 || n == 0) break;
      }
      EXPECT_EQ(got, c.text);
      StreamClose(input, 0);
    }
    // Closed after the input, which reads on from it.
    StreamClose(source, 0);
  }
}
