/*
 * Feeds HTML text to the parser with an HtmlEventRecorder as its handler, then compares the
 * recorded events, warnings and counters with expected ones. Most tests call HtmlRecordText, whose
 * result code tells whether the parse succeeded, and read the recorder afterwards: Lines for the
 * whole trace, Joined for the input rebuilt from its tokens, perSlot and total for counts. Golden
 * traces first pass through Core, which drops the supplied document frame. DetachedValue instead
 * pushes tokens by hand, in the order create, push, finish, destroy, and the element test checks
 * the content model and rule tables without parsing.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <utility>
#include <vector>

#include "template/htmleventrecorder.h"
#include "template/htmlelements.h"
#include "template/htmlparser.h"

namespace {

// The trace without the html, head and body the builder supplies around
// every fragment (and their three warnings), which would repeat in each case.
std::vector<std::string> Core(const HtmlEventRecorder& rec) {
  std::vector<std::string> out;
  for (const std::string& l : rec.Lines()) {
    // Searching backwards from position 0 can match only at the start, so each rfind is a prefix
    // test. The digit after the bracket is the origin of the tag's first token, and 1 means the
    // builder supplied it: a head written in the input prints as open head [0 and stays in the
    // trace, a supplied one with [1 goes. Bare open head and open body lines also stay, and some
    // cases expect them. The space after a warning number stops it from matching a longer one.
    if (l.rfind("start-document", 0) == 0 || l == "end-document" || l.rfind("warning 11 ", 0) == 0 ||
        l.rfind("warning 12 ", 0) == 0 || l.rfind("warning 13 ", 0) == 0 || l.rfind("open html [1", 0) == 0 ||
        l.rfind("open head [1", 0) == 0 || l.rfind("open body [1", 0) == 0 || l == "open html" ||
        l == "close html" || l == "close head" || l == "close body" || l.rfind("close head [1", 0) == 0)
      continue;
    out.push_back(l);
  }
  return out;
}

// In a trace line the brackets hold the tokens of a tag, each behind its origin digit. In the
// cases below, 0 marks input in its normal place, 1 what the builder supplied, 2 input the tag
// keeps without using it, such as surplus whitespace, and 3 input relocated to another place in
// the tree. The parentheses that follow hold the attributes as name and value, with a dash where
// there is no value.
struct Case {
  // Warning positions count from 1 within this text: where one p element follows another, the
  // second tag starts at character 5 and its warning reads 1:5:5. An element still open at the end
  // is reported at the last token, and 0:0:0 stands where the warning carries no position.
  const char* input;
  std::vector<std::string> trace;
};

}  // namespace

// Golden traces of the builder's rules and repairs. Each also gives its input
// back through the tokens of origin other than 1.
TEST(HtmlParser, GoldenTraces) {
  // The case with a p inside a b shows how misnesting is repaired. A p may not sit in a b, so b is
  // closed with supplied tokens, p opens in its place, and b is opened again inside p around the
  // y. When p ends, b is closed and opened once more for the z, and the end tag from the input
  // closes that last copy. The supplied tokens all have origin 1, so leaving them out gives the
  // input back.
  const Case cases[] = {
      {"<p class=x>",
       {
         "open p [0\"<p\" 0\" \" 0\"class\" 0\"=\" 0\"x\" 0\">\"] (class,x)",
         "warning 7 \"%s tag not closed\" 1:11:11",
         "close p"
       }},
      {"<img src=\"a\"/>",
       {
         "open img [0\"<img\" 0\" \" 0\"src\" 0\"=\" 0\"\\\"a\\\"\" 0\"/>\"] (src,\"a\")",
         "close img"
       }},
      {"<b>x</b>",
       {
         "open b [0\"<b\" 0\">\"]",
         "text 0 \"x\"",
         "close b [0\"</b\" 0\">\"]"
       }},
      {"<p>a<p>b",
       {
         "open p [0\"<p\" 0\">\"]",
         "text 0 \"a\"",
         "warning 6 \"%s element within a %s element is not valid\" 1:5:5",
         "close p [1\"</p\" 1\">\"]",
         "open p [0\"<p\" 0\">\"]",
         "text 0 \"b\"",
         "warning 7 \"%s tag not closed\" 1:8:8",
         "close p"
       }},
      {"<b>x<p>y</p>z</b>",
       {
         "open b [0\"<b\" 0\">\"]",
         "text 0 \"x\"",
         "warning 6 \"%s element within a %s element is not valid\" 1:5:5",
         "close b [1\"</b\" 1\">\"]",
         "open p [0\"<p\" 0\">\"]",
         "open b [1\"<b\" 1\">\"]",
         "text 0 \"y\"",
         "close b",
         "close p [0\"</p\" 0\">\"]",
         "open b [1\"<b\" 1\">\"]",
         "text 0 \"z\"",
         "close b [0\"</b\" 0\">\"]"
       }},
      {"<ul>text</ul>",
       {
         "open ul [0\"<ul\" 0\">\"]",
         "warning 4 \"Text content within a %s element is not valid\" 1:5:5",
         "close ul [1\"</ul\" 1\">\"]",
         "text 0 \"text\"",
         "warning 8 \"%s element not started\" 1:9:9",
         "open ul",
         "close ul [0\"</ul\" 0\">\"]"
       }},
      {"<br>x",
       {
         "open br [0\"<br\" 0\">\"]",
         "warning 7 \"Element has no closing tag\" 1:5:5",
         "close br [1\"</br\" 1\">\"]",
         "text 0 \"x\""
       }},
      {"<input checked>",
       {
         "warning 3 \"Attribute with no value\" 1:15:15",
         "open input [0\"<input\" 0\" \" 0\"checked\" 1\"=\" 1\"checked\" 0\">\"] (checked,checked)",
         "warning 7 \"%s tag not closed\" 1:15:15",
         "close input"
       }},
      {"<foo>x</foo>",
       {
         "warning 18 \"%s open tag is an unknown tag\" 1:1:1",
         "pass \"<foo\" \">\"",
         "text 0 \"x\"",
         "pass \"</foo\" \">\""
       }},
      {"<body></p>",
       {
         "open body [0\"<body\" 0\">\"]",
         "warning 8 \"%s element not started\" 1:7:7",
         "open p",
         "close p [0\"</p\" 0\">\"]",
         "warning 7 \"%s tag not closed\" 1:10:10"
       }},
      {"<table><tr>t</tr></table>",
       {
         "open table [0\"<table\" 0\">\"]",
         "open tr [0\"<tr\" 0\">\"]",
         "warning 4 \"Text content within a %s element is not valid\" 1:12:12",
         "table-text 1",
         "text 3 \"t\"",
         "close tr [0\"</tr\" 0\">\"]",
         "close table [0\"</table\" 0\">\"]"
       }},
      {"<!DOCTYPE html><!--c--><?pi x?>",
       {
         "declaration \"<!DOCTYPE html>\"",
         "comment-begin \"<!--\"",
         "comment-text \"c\"",
         "comment-end \"-->\"",
         "pi-begin \"<?\"",
         "pi-text \"pi x?\"",
         "pi-end \">\""
       }},
      {"<p>{x}<style>{y}</style>",
       {
         "open p [0\"<p\" 0\">\"]",
         "text 0 \"{x}\"",
         "placeholder 0 \"\" \"{x}\"",
         "warning 9 \"%s element found outside HEAD\" 1:7:7",
         "head-outside",
         "open style [3\"<style\" 0\">\"]",
         "text 0 \"{y}\"",
         "placeholder 0 \"style\" \"{y}\"",
         "close style [0\"</style\" 0\">\"]",
         "warning 7 \"%s tag not closed\" 1:24:24",
         "close p"
       }},
      {"<p {a} b={c} d=\"{e}\">",
       {
         "placeholder 3 - \"{a}\"",
         "warning 1 \"Whitespace not allowed between attribute\" 1:7:7",
         "placeholder 4 \"href\" \"{c}\"",
         "warning 1 \"Whitespace not allowed between attribute\" 1:13:13",
         "warning 3 \"Attribute with no value\" 1:14:14",
         "placeholder 4 - \"{e}\"",
         "open p [0\"<p\" 0\" \" 0\"{a}\" 2\" \" 0\"b\" 0\"=\" 0\"{c}\" 2\" \" 1\"{c}\" 0\"d\" 0\"=\" 0\"\\\"\" 0\"{e}\" 0\"\\\"\" 0\">\"] (b,{c}) (d,\")",
         "warning 7 \"%s tag not closed\" 1:21:21",
         "close p"
       }},
      {"<!-- {x} --></p {y}>",
       {
         "comment-begin \"<!--\"",
         "comment-text \" \"",
         "placeholder 1 - \"{x}\"",
         "comment-text \" \"",
         "comment-end \"-->\"",
         "open head",
         "warning 17 \"%s close tag has been ignored\" 1:13:13",
         "placeholder 4 - \"{y}\"",
         "pass \"</p\" \" \" \"{y}\" \">\""
       }},
      {"<p data1=x>t</p >u",
       {
         "open p [0\"<p\" 0\" \" 2\"data1=x\" 0\">\"]",
         "text 0 \"t\"",
         "close p [0\"</p\" 2\" \" 0\">\"]",
         "text 0 \"u\""
       }},
      {"<title>x</title><body class=a>",
       {
         "open title [0\"<title\" 0\">\"]",
         "text 0 \"x\"",
         "close title [0\"</title\" 0\">\"]",
         "open body [0\"<body\" 0\" \" 0\"class\" 0\"=\" 0\"a\" 0\">\"] (class,a)",
         "warning 7 \"%s tag not closed\" 1:30:30"
       }},
      {"<div><foo>x</div>y",
       {
         "open div [0\"<div\" 0\">\"]",
         "warning 18 \"%s open tag is an unknown tag\" 1:6:6",
         "pass \"<foo\" \">\"",
         "text 0 \"x\"",
         "ended",
         "close div [0\"</div\" 0\">\"]",
         "text 0 \"y\""
       }},
      {"<foo/>x<tr/>",
       {
         "warning 18 \"%s open tag is an unknown tag\" 1:1:1",
         "pass \"<foo\" \"/>\"",
         "warning 4 \"Text content within a %s element is not valid\" 1:7:7",
         "text 0 \"x\"",
         "warning 16 \"%s open tag has been ignored it is invalid within a %s element\" 1:8:8",
         "pass \"<tr\" \"/>\""
       }},
      {"<{tag}>x</{tag}>",
       {
         "warning 18 \"%s open tag is an unknown tag\" 1:1:1",
         "placeholder 5 - \"{tag}\"",
         "pass \"<\" \"{tag}\" \">\"",
         "text 0 \"x\"",
         "placeholder 6 - \"{tag}\"",
         "pass \"</\" \"{tag}\" \">\""
       }},
      {"<body></body><foo>x",
       {
         "open body [0\"<body\" 0\">\"]",
         "close body [0\"</body\" 0\">\"]",
         "after-body",
         "warning 18 \"%s open tag is an unknown tag\" 1:14:14",
         "pass \"<foo\" \">\"",
         "text 0 \"x\"",
         "ended"
       }},
      {"<body></body>t<p>q",
       {
         "open body [0\"<body\" 0\">\"]",
         "close body [0\"</body\" 0\">\"]",
         "warning 4 \"Text content within an HTML element is not valid\" 1:14:14",
         "after-body",
         "text 3 \"t\"",
         "warning 6 \"%s element should be inside BODY not after BODY\" 1:15:15",
         "after-body",
         "open p [3\"<p\" 0\">\"]",
         "text 0 \"q\"",
         "warning 7 \"%s tag not closed\" 1:18:18",
         "close p"
       }},
      {"<input checked disabled>",
       {
         "warning 1 \"Whitespace not allowed between attribute\" 1:15:15",
         "warning 3 \"Attribute with no value\" 1:24:24",
         "open input [0\"<input\" 0\" \" 0\"checked\" 2\" \" 0\"disabled\" 1\"=\" 1\"disabled\" 0\">\"] (checked,-) (disabled,disabled)",
         "warning 7 \"%s tag not closed\" 1:24:24",
         "close input"
       }},
      {"<p a=\"x\"b=y>",
       {
         "warning 2 \"No whitespace between attributes\" 1:9:9",
         "open p [0\"<p\" 0\" \" 0\"a\" 0\"=\" 0\"\\\"x\\\"\" 1\" \" 0\"b\" 0\"=\" 0\"y\" 0\">\"] (a,\"x\") (b,y)",
         "warning 7 \"%s tag not closed\" 1:12:12",
         "close p"
       }},
      {"<p a= \"x\">",
       {
         "warning 1 \"Whitespace not allowed between attribute\" 1:6:6",
         "open p [0\"<p\" 0\" \" 0\"a\" 0\"=\" 2\" \" 0\"\\\"x\\\"\" 0\">\"] (a,\"x\")",
         "warning 7 \"%s tag not closed\" 1:10:10",
         "close p"
       }},
      {"<li>a<li>b",
       {
         "warning 14 \"UL element not found\" 0:0:0",
         "open ul",
         "open li [0\"<li\" 0\">\"]",
         "text 0 \"a\"",
         "warning 7 \"%s element not closed\" 1:6:6",
         "close li [1\"</li\" 1\">\"]",
         "open li [0\"<li\" 0\">\"]",
         "text 0 \"b\"",
         "warning 7 \"%s tag not closed\" 1:10:10",
         "close li",
         "close ul"
       }},
      {"<form><b>x</b></form>",
       {
         "open form [0\"<form\" 0\">\"]",
         "warning 6 \"%s element not valid within a %s element\" 1:7:7",
         "open div",
         "open b [0\"<b\" 0\">\"]",
         "text 0 \"x\"",
         "close b [0\"</b\" 0\">\"]",
         "close div",
         "close form [0\"</form\" 0\">\"]"
       }},
      {"<xmp>x</xmp>",
       {
         "warning 5 \"XMP is an obsolete html element\" 1:1:1",
         "open xmp [0\"<xmp\" 0\">\"]",
         "text 0 \"x\"",
         "close xmp [0\"</xmp\" 0\">\"]"
       }},
      {"<b><span>x</span><script></script>y</b>",
       {
         "open b [0\"<b\" 0\">\"]",
         "open span [0\"<span\" 0\">\"]",
         "text 0 \"x\"",
         "close span [0\"</span\" 0\">\"]",
         "open script [0\"<script\" 0\">\"]",
         "close script [0\"</script\" 0\">\"]",
         "text 0 \"y\"",
         "close b [0\"</b\" 0\">\"]"
       }},
      {"<dl><dt>a<dd>b</dl>",
       {
         "open dl [0\"<dl\" 0\">\"]",
         "open dt [0\"<dt\" 0\">\"]",
         "text 0 \"a\"",
         "warning 6 \"%s element within a %s element is not valid\" 1:10:10",
         "close dt",
         "open dd [0\"<dd\" 0\">\"]",
         "text 0 \"b\"",
         "warning 7 \"%s element not closed\" 1:15:15",
         "close dd",
         "close dl [0\"</dl\" 0\">\"]"
       }},
      {"<head><option>",
       {
         "open head [0\"<head\" 0\">\"]",
         "warning 6 \"%s element within a %s element is not valid\" 1:7:7",
         "warning 6 \"%s element not valid within a %s element\" 1:7:7",
         "pass \"<option\" \">\""
       }},
      {"<html></html>x<meta>",
       {
         "open html [0\"<html\" 0\">\"]",
         "open head",
         "open body",
         "warning 7 \"BODY tag \" 1:7:7",
         "close html [0\"</html\" 0\">\"]",
         "warning 10 \"Text content after the HTML element is not valid\" 1:14:14",
         "after-body",
         "text 3 \"x\"",
         "warning 9 \"%s element should be inside HEAD\" 1:15:15",
         "head-outside",
         "open meta [3\"<meta\" 0\">\"]",
         "warning 7 \"%s tag not closed\" 1:20:20",
         "close meta"
       }},

  };
  for (const Case& c : cases) {
    // A recorder accumulates events and counts, so each case needs its own.
    HtmlEventRecorder rec;
    // A failed parse leaves a partial trace, so the assertion ends the test here, while the
    // expectations below let the remaining cases run.
    ASSERT_EQ(HtmlRecordText(c.input, &rec), 0) << c.input;
    // The failure message prints the unfiltered trace, since the cause of a mismatch may lie in
    // the lines Core removes.
    EXPECT_EQ(Core(rec), c.trace) << c.input << "\n" << rec.Text();
    // This holds for the repaired cases too: no input text may be lost, doubled or moved out of
    // order, even where its element was closed early or relocated.
    EXPECT_EQ(rec.Joined(), c.input);
    // Slots 0 and 2 must fire exactly once in a parse, however much repair the input needs.
    EXPECT_EQ(rec.perSlot[0], 1u);
    EXPECT_EQ(rec.perSlot[2], 1u);
    // Slot 9 counts opened elements and slot 13 closed ones. They must balance even when the input
    // leaves elements open, because a handler that keeps a stack would otherwise end with entries
    // left on it.
    EXPECT_EQ(rec.perSlot[9], rec.perSlot[13]) << c.input;
  }
}

// With no token to react to, the whole frame comes from finishing the parse. Head is closed before
// body opens, and the three warnings have position 0:0:0 because there is no input to point at.
TEST(HtmlParser, EmptyInputSuppliesTheDocument) {
  HtmlEventRecorder rec;
  ASSERT_EQ(HtmlRecordText("", &rec), 0);
  // Compares Lines directly, as Core would remove every line of this trace.
  EXPECT_EQ(rec.Lines(), (std::vector<std::string>{
                             "start-document 0",
                             "warning 11 \"HTML element not found\" 0:0:0",
                             "open html",
                             "warning 12 \"HEAD element not found\" 0:0:0",
                             "open head [1\"<head\" 1\">\"]",
                             "close head",
                             "warning 13 \"BODY element not found\" 0:0:0",
                             "open body [1\"<body\" 1\">\"]",
                             "close body",
                             "close html",
                             "end-document",
                         }));
}

TEST(HtmlParser, ByteOrderMarks) {
  HtmlEventRecorder rec;
  // The three bytes are the UTF-8 form of U+FEFF. The last hex escape ends at the angle bracket; a
  // following letter from a to f or a digit would be read as part of it.
  ASSERT_EQ(HtmlRecordText("\xef\xbb\xbf<p>a", &rec), 0);
  // A leading mark turns the start value from 0, as in the empty document, into -1. The mark
  // itself reaches no tag or text, so Joined starts with the p tag.
  EXPECT_EQ(rec.Lines()[0], "start-document -1");
  EXPECT_EQ(rec.Joined(), "<p>a");
  // A later BOM token (after leading text) is dropped without an event.
  HtmlEventRecorder later;
  ASSERT_EQ(HtmlRecordText("\xef\xbb\xbf\xef\xbb\xbf<p>a", &later), 0);
  EXPECT_EQ(later.Lines()[0], "start-document -1");
  EXPECT_EQ(later.Joined(), "<p>a");
}

TEST(HtmlParser, FailuresKeptAsSpecified) {
  struct F {
    const char* input;
    ResultCode rc;
  };
  // The first input puts an option after the end of html, where no repair applies. The others end
  // inside a comment or a processing instruction, with or without content before it.
  for (const F& f : {F{"</html><option>", ErrorUnexpected}, F{"<!--", ErrorUnexpected}, F{"<?", ErrorUnexpected},
                     F{"<p><!-- x", ErrorUnexpected}}) {
    HtmlEventRecorder rec;
    // An expectation rather than an assertion, so one wrong code does not hide the results of the
    // other inputs.
    EXPECT_EQ(HtmlRecordText(f.input, &rec), f.rc) << f.input;
  }
  // A handler's failure stops the push and is returned as it is.
  HtmlEventRecorder rec;
  // Slot 9 is the open event, which any parse reaching an element must raise, so the failure is
  // certain to occur. The code differs from ErrorUnexpected on purpose: a parser that replaced the
  // handler's code with its own would be noticed.
  rec.failSlot = 9;
  rec.failWith = ErrorAccessDenied;
  EXPECT_EQ(HtmlRecordText("<p>x", &rec), ErrorAccessDenied);
}

// Outside input cannot make the builder quadratic or deep.
TEST(HtmlParser, BoundsOnOutsideInput) {
  // Each p is invalid inside the open b elements, so the repair seen in the golden traces closes
  // them and opens them again inside the p. Done in full for 5000 of each, that would be 25
  // million reopened elements.
  std::string bp;
  for (int i = 0; i < 5000; i++) bp += "<b>";
  for (int i = 0; i < 5000; i++) bp += "<p>";
  // Only the counters of this recorder are read, not its events.
  HtmlEventRecorder counted(false);
  ASSERT_EQ(HtmlRecordText(bp, &counted), 0);
  // The input has 10000 tags, so this allows fewer than 100 events a tag on average, far below
  // what full reopening would cost.
  EXPECT_LT(counted.total, 1000000u);
  // Cutting the repair short must not leave an element without its close event.
  EXPECT_EQ(counted.perSlot[9], counted.perSlot[13]);

  // Nesting div in div is valid, so no repair closes anything here and only the limit on open
  // elements can stop the growth.
  std::string divs;
  for (int i = 0; i < 200000; i++) divs += "<div>";
  divs += "x";
  HtmlEventRecorder rec;
  ASSERT_EQ(HtmlRecordText(divs, &rec), 0);
  // The text depth starts at -1 so that a missing text event cannot pass for a match with the
  // deepest level.
  int depth = 0, deepest = 0, textDepth = -1;
  for (const HtmlRecordedEvent& e : rec.events) {
    // Replays opens and closes as a running depth. The maximum is taken after the increment, so it
    // includes the element just opened.
    if (e.slot == 9) deepest = std::max(deepest, ++depth);
    if (e.slot == 13) depth--;
    // Slot 12 is the text event. The single x is the only text in the input, and its length of one
    // picks it out.
    if (e.slot == 12 && e.entries[0].token->length == 1) textDepth = depth;
  }
  EXPECT_EQ(static_cast<uint32_t>(deepest), HtmlMaxOpenElements);
  // The x lands in the innermost element that was accepted. Tags past the limit open nothing but
  // do not disturb the elements already open.
  EXPECT_EQ(textDepth, deepest);
  // Tags refused at the limit are still handed on as text of the input, so all 200000 of them come
  // back.
  EXPECT_EQ(rec.Joined(), divs);
}

// The content model, text acceptance and the rule tables generated from the
// element table.
TEST(HtmlElements, ContentModelAndRuleTables) {
  struct Accept {
    int32_t parent;
    int32_t child;
    bool accepted;
  };
  // Many rows come in contrasting pairs: a button takes a div but not a link, and a td needs a tr
  // around it rather than the table itself. That body refuses li is the reason a lone li in the
  // golden traces first gets a supplied ul.
  const Accept cases[] = {
      {HtmlElBody, HtmlElP, true},        {HtmlElBody, HtmlElLi, false},     {HtmlElBody, HtmlElTd, false},
      {HtmlElP, HtmlElP, false},          {HtmlElP, HtmlElB, true},          {HtmlElA, HtmlElA, false},
      {HtmlElA, HtmlElImg, true},         {HtmlElUl, HtmlElLi, true},        {HtmlElUl, HtmlElP, false},
      {HtmlElTable, HtmlElTr, true},      {HtmlElTable, HtmlElTd, false},    {HtmlElTr, HtmlElTd, true},
      {HtmlElFieldset, HtmlElLegend, true}, {HtmlElDiv, HtmlElLegend, false}, {HtmlElButton, HtmlElA, false},
      {HtmlElButton, HtmlElDiv, true},    {HtmlElForm, HtmlElForm, false},   {HtmlElBlockquote, HtmlElForm, true},
      {HtmlElPre, HtmlElImg, false},      {HtmlElObject, HtmlElParam, true}, {HtmlElHead, HtmlElTitle, true},
      {HtmlElHead, HtmlElP, false},       {HtmlElSelect, HtmlElOption, true}, {HtmlElOptgroup, HtmlElOptgroup, false},
      {HtmlElMap, HtmlElArea, true},      {HtmlElTitle, HtmlElB, false},     {HtmlElXmp, HtmlElB, true},
  };
  for (const Accept& c : cases) {
    // The lookup takes the parser's own route, from element to the state inside it, from state to
    // content model, and from model to the set of allowed children. A wrong step anywhere along it
    // shows up here.
    int32_t state = HtmlContentState(c.parent);
    EXPECT_EQ(HtmlContentSets[HtmlStateContentModel(state)].Has(c.child), c.accepted)
        << HtmlElements[c.parent].name << " > " << HtmlElements[c.child].name;
  }
  struct Text {
    int32_t element;
    bool accepted;
  };
  // The refusals explain golden traces: text directly in a ul closes the list first, while text in
  // a tr is kept in the table as relocated text. A td accepts it without a warning.
  for (const Text& t : {Text{HtmlElP, true}, Text{HtmlElTitle, true}, Text{HtmlElUl, false}, Text{HtmlElTr, false},
                        Text{HtmlElBdo, false}, Text{HtmlElHead, false}, Text{HtmlElTd, true}, Text{HtmlElNobr, true},
                        Text{HtmlElSelect, false}}) {
    EXPECT_EQ(HtmlStateAcceptsText(HtmlContentState(t.element)), t.accepted) << HtmlElements[t.element].name;
  }
  // These two states are passed directly instead of being derived from an element, and both must
  // refuse text so that it is not attached outside a body.
  EXPECT_FALSE(HtmlStateAcceptsText(HtmlStateHtmlBody));
  EXPECT_FALSE(HtmlStateAcceptsText(HtmlStateDocumentBefore));

  const HtmlRuleTables& t = HtmlParserRuleTables();
  EXPECT_EQ(t.genericShiftCount, 0u);
  // The entry just past the count is a terminator with state HtmlStateNone, so the array must hold
  // one entry more than startTagCount.
  EXPECT_EQ(t.startTags[t.startTagCount].state, HtmlStateNone);
  size_t body = 0;
  // Holds the pairs of state and element met so far. A repeated pair would mean two rules for the
  // same tag in the same state, leaving the result to their order.
  std::set<std::pair<int32_t, int32_t>> seen;
  for (size_t i = 0; i < t.startTagCount; i++) {
    const HtmlStartTagRule& r = t.startTags[i];
    // The rule keeps the tag with its leading angle bracket, in the form in which a tag-open token
    // arrives. The string is built from pointer and length, so nothing here relies on a
    // terminator.
    EXPECT_EQ(std::string(r.tag, r.length), std::string("<") + HtmlElements[r.element].name);
    EXPECT_EQ(r.newState, HtmlStartState(r.element));
    // The second member of the insert result is false for a duplicate.
    EXPECT_TRUE(seen.insert({r.state, r.element}).second);
    if (r.state == HtmlContentState(HtmlElBody)) body++;
    // After a head has been started, the enclosing html must be in the state that expects a body,
    // or a second head could follow.
    if (r.state == HtmlStateHtmlHead) EXPECT_EQ(r.parentState, HtmlStateHtmlBody);
  }
  // Pins how many start tags are valid directly in body. Changing the content model of body
  // changes this number.
  EXPECT_EQ(body, 64u);
  for (size_t i = 0; i < t.endTagCount; i++) {
    const HtmlEndTagRule& r = t.endTags[i];
    // An end tag rule names no element itself, so the element is recovered from the state the rule
    // ends.
    int32_t e = HtmlStateElement(r.endState);
    EXPECT_EQ(std::string(r.tag, r.length), std::string("</") + HtmlElements[e].name);
  }
  EXPECT_EQ(t.endTagEnds[0].parentState, HtmlStateDocumentAfter);
  // Lookup ignores letter case, so mixed case finds the same element.
  EXPECT_EQ(HtmlElementLookup("BlockQuote", 10), HtmlElBlockquote);
  // A heading level that does not exist must give the unknown id and not fall back to a shorter
  // name.
  EXPECT_EQ(HtmlElementLookup("h7", 2), HtmlElUnknown);
  EXPECT_EQ(HtmlElementLookup("\xc4\xb0", 2), HtmlElUnknown);
}

// Each warning with its message as the builder passes it.
TEST(HtmlParser, WarningMessages) {
  struct W {
    const char* input;
    int32_t code;
    const char* message;
  };
  // One code can cover several messages, as 7 does for a void element, an unclosed one and a
  // missing body end tag, so a row fixes both. The builder passes the format with its %s unfilled,
  // and the texts must match exactly.
  const W cases[] = {
      {"<p a =x>", 1, "Whitespace not allowed between attribute"},
      {"<p a=\"x\"b>", 2, "No whitespace between attributes"},
      {"<p a>", 3, "Attribute with no value"},
      {"<ul>x", 4, "Text content within a %s element is not valid"},
      {"<body></body>x", 4, "Text content within an HTML element is not valid"},
      {"<marquee>", 5, "MARQUEE is a non-standard Microsoft extension to HTML"},
      {"<p><div>", 6, "%s element within a %s element is not valid"},
      {"<p><option>", 6, "%s element not valid within a %s element"},
      {"<form><b>", 6, "%s element not valid within a %s element"},
      {"<body></body><p>", 6, "%s element should be inside BODY not after BODY"},
      {"<br>x", 7, "Element has no closing tag"},
      {"<div><p>x</div>", 7, "%s element not closed"},
      {"<head><body>", 7, "HEAD element not closed"},
      {"<body></html>", 7, "BODY tag "},
      {"<p>x", 7, "%s tag not closed"},
      {"<body></div>", 8, "%s element not started"},
      {"<p><title>", 9, "%s element found outside HEAD"},
      {"<html><head></head><meta>", 9, "%s element should be inside HEAD"},
      {"<html></html>x", 10, "Text content after the HTML element is not valid"},
      {"<html></html><p>", 10, "%s element should be inside BODY not after HTML"},
      {"<html></html><dt>", 10, "%s element should by in BODY not after HTML"},
      {"<html></html><li>", 10, "LI element should by in BODY not after HTML"},
      {"<body></body><dd>", 10, "%s element should by in BODY not after BODY"},
      {"<body></body><li>", 10, "LI element should by in BODY not after BODY"},
      {"", 11, "HTML element not found"},
      {"", 12, "HEAD element not found"},
      {"", 13, "BODY element not found"},
      {"<li>", 14, "UL element not found"},
      {"<body></body><dt>", 14, "DL element not found"},
      {"<dd>", 15, "DL element not found"},
      {"<td>", 16, "%s open tag has been ignored it is invalid within a %s element"},
      {"<body><p>", 16, nullptr},
      {"</b>", 17, "%s close tag has been ignored"},
      {"<zz>", 18, "%s open tag is an unknown tag"},
  };
  for (const W& w : cases) {
    HtmlEventRecorder rec;
    // The result code is left aside, because a row is about the warning alone. Other warnings in
    // the same parse, such as those for a missing html or head, do not matter.
    HtmlRecordText(w.input, &rec);
    bool found = false;
    for (const HtmlRecordedEvent& e : rec.events) {
      // Slot 18 is the warning event, with the code in value and the message in text. Both must
      // match in the same event.
      if (e.slot == 18 && e.value == w.code && (!w.message || e.text == w.message)) found = true;
    }
    if (w.message) EXPECT_TRUE(found) << w.input << " " << w.code << "\n" << rec.Text();
  }
  // The limit on open elements names its own warning.
  std::string deep;
  // This many div tags fill the limit by themselves, before html and body are counted, so the p
  // that follows finds no room.
  for (uint32_t i = 0; i < HtmlMaxOpenElements; i++) deep += "<div>";
  HtmlEventRecorder rec(true);
  ASSERT_EQ(HtmlRecordText(deep + "<p>", &rec), 0);
  bool ignored = false;
  for (const HtmlRecordedEvent& e : rec.events) {
    // The whole text is compared because the ordinary message for code 16 begins with the same
    // words and goes on to say the tag is invalid in its parent.
    if (e.slot == 18 && e.value == 16 && e.text == "%s open tag has been ignored") ignored = true;
  }
  EXPECT_TRUE(ignored);
}

// A value no attribute holds (the lexer never cuts one; a token source
// could) joins its element as relocated text of the tag.
TEST(HtmlParser, DetachedValue) {
  HtmlEventRecorder rec;
  // The recorder goes in as the context beside its handler table, so the parser's events arrive in
  // rec just as they do through HtmlRecordText.
  HtmlParserHandlers h = HtmlEventRecorder::Handlers();
  HtmlParser* parser = nullptr;
  ASSERT_EQ(HtmlParserCreate(ProcessHeap(), &h, &rec, &parser), 0);
  const std::pair<int32_t, const char*> tokens[] = {
      {HtmlTokenTagOpen, "<p"}, {HtmlTokenWhitespace, " "}, {HtmlTokenAttrValue, "x"}, {HtmlTokenTagEnd, ">"}};
  for (const auto& t : tokens) {
    HtmlToken* token = nullptr;
    ASSERT_EQ(HtmlTokenFromString(ProcessHeap(), t.first, t.second, -1, &token), 0);
    ASSERT_EQ(HtmlParserPush(parser, token), 0);
  }
  // Finishing closes the p and supplies the end of the document.
  ASSERT_EQ(HtmlParserFinish(parser), 0);
  HtmlParserDestroy(parser);
  // The recorder is read after the parser is destroyed, so what it recorded must not depend on the
  // parser.
  std::vector<std::string> core = Core(rec);
  // Guards the two indexed reads below; the rest of the trace is only the ordinary ending.
  ASSERT_GE(core.size(), 2u);
  // The warning comes before the open line because an element is reported only once its tag end
  // arrives. Tokens made by hand have no source position, hence 0:0:0.
  EXPECT_EQ(core[0], "warning 20 \"Attribute value has erroneously been detached from its name\" 0:0:0");
  // The stray value has origin 3 and no parentheses follow, so it stays in the tag without
  // becoming an attribute.
  EXPECT_EQ(core[1], "open p [0\"<p\" 0\" \" 3\"x\" 0\">\"]");
}
