// The XML class: parsing rules, the pretty form, navigation, the host
// readers (tag 5, XML("...") and documents from streams) and refusals of
// entities and DTDs.
#include <js/CompilationAndEvaluation.h>
#include <js/GCAPI.h>
#include <js/SourceText.h>

#include <cstring>
#include <string>

#include "enginefixture.h"
#include "host/jsapiext.h"
#include "host/jsserialize.h"
#include "host/jsxml.h"

using namespace enginetest;

namespace {

::testing::Environment* const engineEnvironment = ::testing::AddGlobalTestEnvironment(new EngineEnvironment(64));

// Fixture for the XML tests. Scripts do most of the checking and return text, while Uneval gives
// native code a way to compare whole values.
class XmlTest : public ScriptGlobalTest {
 protected:
  void SetUp() override {
    ScriptGlobalTest::SetUp();
    if (HasFatalFailure()) return;
    Eval("function attempt(f) { try { return String(f()); } catch (e) { return e.name + ': ' + e.message; } }");
  }
  // A test that stops at a fatal assertion can leave an exception pending, so it is cleared before
  // the base class takes the realm down.
  void TearDown() override {
    JS_ClearPendingException(cx);
    ScriptGlobalTest::TearDown();
  }
  JS::Value Eval(const std::string& source) {
    JS::RootedValue v(cx);
    bool ok = Run(source, &v);
    EXPECT_TRUE(ok) << source;
    if (!ok) JS_ClearPendingException(cx);
    return v;
  }
  std::string EvalString(const std::string& source) {
    JS::RootedValue v(cx, Eval(source));
    return Text(v);
  }
  // Returns the source form of a value. XML objects are separate after a round trip, so tests
  // compare them by this text and not by identity. A failed conversion gives a marker that matches
  // no real source.
  std::string Uneval(JS::HandleValue v) {
    JS::RootedString s(cx, JS_ValueToSource(cx, v));
    std::u16string text;
    if (!s || !JsStringToU16(cx, s, &text)) return "<failed>";
    return JsUtf16ToUtf8(text.data(), text.size());
  }
};

}  // namespace

TEST_F(XmlTest, TextParsesAsTheContentOfADummyParent) {
  // toXMLString indents by two spaces, trims text and drops comments, processing instructions and
  // the XML declaration. toString on an element with only text returns the text untouched, so " x
  // " keeps its spaces. In the "text10" row, the empty text is a text node of length 1, and
  // XML(null) has 0 characters. XML(x) returns the same object, new XML(x) a copy.
  const std::pair<const char*, const char*> cases[] = {
      {"new XML('<a><b>1</b></a>').toXMLString()", "<a>\n  <b>1</b>\n</a>"},
      {"XML('<a><b/><c x=\"1\" y=\"&amp;&quot;\"> t </c></a>').toXMLString()",
       "<a>\n  <b/>\n  <c x=\"1\" y=\"&amp;&quot;\">t</c>\n</a>"},
      {"XML(' <?xml version=\"1.0\"?>\\n <!-- c --> <a/> <?pi?> ').toXMLString()", "<a/>"},
      {"XML('<a>x<b/>y</a>').toXMLString()", "<a>\n  x\n  <b/>\n  y\n</a>"},
      {"XML('<a><![CDATA[<b>]]></a>').toXMLString()", "<a>&lt;b&gt;</a>"},
      {"XML('plain text').nodeKind()", "text"},
      {"XML('').nodeKind() + XML().length() + XML(null).toString().length", "text10"},
      {"XML('<a> x </a>').toString()", " x "},
      {"XML('<a><b>1</b></a>').toString()", "<a>\n  <b>1</b>\n</a>"},
      {"uneval(new XML('<a x=\"1\"/>'))", "XML(\"<a x=\\\"1\\\"/>\")"},
      {"uneval({v: XML('<a>\\n<b/></a>')})", "({v:XML(\"<a>\\n  <b/>\\n</a>\")})"},
      {"var x = XML('<a/>'); XML(x) === x", "true"},
      {"var x = XML('<a/>'); new XML(x) !== x && new XML(x).toXMLString() === '<a/>'", "true"},
      {"XML('<p:a xmlns:p=\"urn:x\"><p:b/></p:a>').toXMLString()", "<p:a xmlns:p=\"urn:x\">\n  <p:b/>\n</p:a>"},
  };
  for (const auto& c : cases) EXPECT_EQ(EvalString(c.first), c.second) << c.first;
}

TEST_F(XmlTest, BadTextAndEntitiesAreScriptErrors) {
  // The expected texts are beginnings only, since the parser's own details may follow. An entity
  // with internal text is refused just like one that names a file.
  const std::pair<const char*, const char*> cases[] = {
      {"XML('<a/><b/>')", "SyntaxError: Error parsing XML: several top-level nodes"},
      {"XML('<a>')", "SyntaxError: Error parsing XML"},
      {"XML('<a>&foo;</a>')", "SyntaxError: Error parsing XML"},
      {"XML('<!DOCTYPE a [<!ENTITY e \"x\">]><a>&e;</a>')", "SyntaxError: Error parsing XML"},
      {"XML('<!DOCTYPE a [<!ENTITY e SYSTEM \"file:///etc/hostname\">]><a>&e;</a>')", "SyntaxError: Error parsing XML"},
      {"XML.prototype.toXMLString.call({})", "Error: Error XML method called on an object that is not XML"},
  };
  for (const auto& c : cases) {
    std::string got = EvalString(std::string("attempt(function() { return ") + c.first + "; })");
    // Compares only as many characters as the expected text has.
    EXPECT_EQ(got.substr(0, std::strlen(c.second)), c.second) << c.first;
  }
}

TEST_F(XmlTest, Navigation) {
  // Mixed on purpose: two children share a name, one has text beside an element, and the root has
  // an attribute. The descendants number seven, four elements (c, c, d, e) and three texts (t, u,
  // w); attributes are not counted.
  Eval("var r = XML('<r id=\"7\"><c k=\"v\">t</c><c>u<d/></c><e>w</e></r>');");
  // A name selects all children that match, and a number selects by position, so child(2) is <e>.
  // A single value acts as a list of one, which is why r[0] is r itself. A name without a match
  // gives an empty list of length 0 and not undefined, whereas the root's parent is undefined.
  const std::pair<const char*, const char*> cases[] = {
      {"r.child('c').length()", "2"},
      {"r.child('c')[1].toXMLString()", "<c>\n  u\n  <d/>\n</c>"},
      {"r.child(2).toString()", "w"},
      {"r.children().length()", "3"},
      {"r.elements('e').toString()", "w"},
      {"r.elements().length()", "3"},
      {"r.attribute('id').toString() + r.attribute('@id').nodeKind()", "7attribute"},
      {"r.attributes().length()", "1"},
      {"r.child('c')[0].attribute('k').toXMLString()", "v"},
      {"r.descendants().length()", "7"},
      {"r.descendants('d').length()", "1"},
      {"r.child('e').text().toString()", "w"},
      {"[r.name(), r.localName(), r.nodeKind(), r.length()].join()", "r,r,element,1"},
      {"r.child('c')[0].parent().name() + typeof r.parent()", "rundefined"},
      {"[r.hasSimpleContent(), r.hasComplexContent()].join()", "false,true"},
      {"[r.child('e')[0].hasSimpleContent(), r.child('e')[0].hasComplexContent()].join()", "true,false"},
      {"r[0] === r && r[1] === undefined", "true"},
      {"r.child('nothing').length() + r.child('nothing').toString()", "0"},
      {"r.copy().toXMLString() === r.toXMLString()", "true"},
      {"r.child('c').toXMLString()", "<c k=\"v\">t</c>\n<c>\n  u\n  <d/>\n</c>"},
  };
  for (const auto& c : cases) EXPECT_EQ(EvalString(c.first), c.second) << c.first;
  // Values keep their document after the source value is gone.
  Eval("var kept = r.child('e'); r = null;");
  // After r is dropped, only `kept` refers into the tree, so a collection now would free the
  // document if the value did not hold on to it.
  JS_GC(cx);
  EXPECT_EQ(EvalString("kept.toString()"), "w");
}

TEST_F(XmlTest, HostReadersAcceptListsAndRoundTrip) {
  JS::RootedValue v(cx);
  // Two top-level nodes are a syntax error when a script calls XML(), but the literal reader has
  // to accept them, because this is how a list is written out.
  std::u16string text = u"XML(\"<a/><b>2</b>\")";
  ASSERT_EQ(JavascriptLiteralRead(cx, text.data(), text.size(), &v), ResultOk);
  ASSERT_TRUE(v.isObject());
  JS::RootedObject obj(cx, &v.toObject());
  EXPECT_TRUE(JS_ObjectIsXML(cx, obj));
  // The name on the global serves twice: for the check below and as the second source in the
  // round-trip loop.
  ASSERT_TRUE(JS_SetProperty(cx, *global, "list", v));
  EXPECT_EQ(EvalString("list.length() + ':' + list[1].toString()"), "2:2");

  // Tag 5 in both directions, a list too.
  for (const char* source : {"XML('<a x=\"1\"><b/></a>')", "list"}) {
    JS::RootedValue original(cx, Eval(source));
    for (int32_t mode : {1, 2}) {
      Stream* s = nullptr;
      ASSERT_EQ(MemoryStreamCreate(ProcessHeap(), 0, &s), ResultOk);
      ASSERT_EQ(JavascriptValueSerialize(mode, "UTF-8", cx, s, original), ResultOk);
      // The serializer left the position at the end of its output, and reading has to start at the
      // front.
      StreamSeek(s, 0, StreamSeekBegin);
      JS::RootedValue back(cx);
      ASSERT_EQ(JavascriptValueDeserialize(mode, cx, s, &back), ResultOk) << source << " " << mode;
      // Closed before the comparison, so the value read back cannot depend on the stream any more.
      StreamClose(s, 0);
      EXPECT_EQ(Uneval(back), Uneval(original)) << source << " " << mode;
    }
  }
}

TEST_F(XmlTest, DocumentsFromStreamsUseTheirOwnEncodingAndRefuseDtds) {
  ScratchDir dir;
  // The file really exists, so a parser that followed the reference would have its text to show.
  std::string secret = dir.Write("secret.txt", "TOPSECRET");
  // A null expectation means that the document must be refused. In the first row the single byte
  // E9 becomes C3 A9, because the encoding named in the document is followed. The UTF-16 row gives
  // its length, 2 bytes of mark and 4 characters of 2 bytes each, since its zeros would otherwise
  // cut it short.
  const std::pair<std::string, const char*> cases[] = {
      {"<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\n<r>caf\xe9</r>", "caf\xc3\xa9"},
      {"\xef\xbb\xbf<r a=\"1\"><!-- c --><s/></r>", "<r a=\"1\">\n  <s/>\n</r>"},
      {std::string("\xff\xfe<\0r\0/\0>\0", 10), "<r/>"},
      {"<!DOCTYPE r SYSTEM \"file://" + secret + "\"><r/>", nullptr},
      {"<!DOCTYPE r [<!ENTITY s SYSTEM \"file://" + secret + "\">]><r>&s;</r>", nullptr},
      {"<!DOCTYPE r [<!ENTITY a \"aaaa\"><!ENTITY b \"&a;&a;&a;\">]><r>&b;</r>", nullptr},
      {"<r>", nullptr},
  };
  for (const auto& c : cases) {
    Stream* s = nullptr;
    ASSERT_EQ(MemoryStreamCreate(ProcessHeap(), 0, &s), ResultOk);
    ASSERT_EQ(StreamWriteAll(s, c.first.data(), static_cast<uint32_t>(c.first.size())), ResultOk);
    StreamSeek(s, 0, StreamSeekBegin);
    JS::RootedValue v(cx);
    ResultCode rc = JavascriptXmlFromStream(cx, s, &v);
    // Closed before the result is looked at, which covers both outcomes and shows that the parsed
    // value no longer needs the stream.
    StreamClose(s, 0);
    if (!c.second) {
      // A refusal is reported in two ways, and both are checked: the return code and an exception
      // left pending for the script.
      EXPECT_EQ(rc, ErrorFailure) << c.first;
      JS::RootedValue exception(cx);
      ASSERT_TRUE(JS_GetPendingException(cx, &exception)) << c.first;
      // Uneval calls into the engine, so the exception is taken off the context first. It stays
      // available in the rooted variable.
      JS_ClearPendingException(cx);
      // Even the error text must not contain anything from the file.
      EXPECT_EQ(Uneval(exception).find("TOPSECRET"), std::string::npos);
      continue;
    }
    ASSERT_EQ(rc, ResultOk) << c.first;
    ASSERT_TRUE(JS_SetProperty(cx, *global, "doc", v));
    std::string expected = c.second;
    // The expected text decides which form is compared: if it starts with '<' the markup is,
    // otherwise only the text content.
    EXPECT_EQ(EvalString(expected[0] == '<' ? "doc.toXMLString()" : "doc.toString()"), expected);
  }
}

TEST_F(XmlTest, StreamsWriteXmlAsUtf8AndTextStreamsRefuseIt) {
  // XML is written as UTF-8, so U+00E9 takes the two bytes C3 A9. A plain string written to the
  // same stream would be narrowed to the single byte E9.
  EXPECT_EQ(EvalString("var m = new MemoryStream(); m.Write(XML('<a>\\u00e9</a>')); m.Seek(0); escape(m.Read())"),
            "%3Ca%3E%C3%A9%3C/a%3E");
  // A text stream refuses XML in both directions: as a value to write here, and as a source to
  // read from below.
  EXPECT_EQ(EvalString("attempt(function() { new TextStream(new MemoryStream(), 'UTF-8').Write(XML('<a/>')); })"),
            "Error: Error writing xml to files not yet implemented");
  EXPECT_EQ(EvalString("attempt(function() { new TextStream(XML('<a/>')); })"),
            "Error: Error xml text input not implemented yet");
}
