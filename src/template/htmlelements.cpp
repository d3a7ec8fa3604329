/*
 * Describes the HTML elements and derives a parser's rule tables from that description at compile
 * time. kElements gives each id its names, classes, content model and text permission, and kSets
 * lists the elements each model admits. ModelOf and AcceptsText connect a parser state to these
 * two, and the Make functions walk states and ids to fill the arrays that HtmlParserRuleTables
 * hands out. Static assertions pin the counts, so an edit that changes them stops the build. A
 * hash index over the same names serves HtmlElementLookup.
 */
#include "template/htmlelements.h"

#include <array>
#include <cstring>
#include <initializer_list>

namespace {

// An id selects word id >> 6 and bit id & 63: noembed, id 103, is bit 39 of the second word. Two
// words hold ids 0 to 127, and an id outside that range is a compile error in a constant set.
constexpr HtmlElementSet Set(std::initializer_list<int32_t> ids) {
  HtmlElementSet s{{0, 0}};
  for (int32_t id : ids) s.bits[id >> 6] |= uint64_t{1} << (id & 63);
  return s;
}
constexpr HtmlElementSet Plus(HtmlElementSet a, HtmlElementSet b) { return {{a.bits[0] | b.bits[0], a.bits[1] | b.bits[1]}}; }
// Elements of b that a lacks are ignored, so a removal list that no longer fits its base set gives
// no error here; only the asserted rule count can show it.
constexpr HtmlElementSet Minus(HtmlElementSet a, HtmlElementSet b) {
  return {{a.bits[0] & ~b.bits[0], a.bits[1] & ~b.bits[1]}};
}
// Tests all 128 bits and not just the ids in use, so a stray bit would show up in the asserted
// counts.
constexpr int Count(HtmlElementSet s) {
  int n = 0;
  for (int i = 0; i < 128; i++) n += s.Has(i) ? 1 : 0;
  return n;
}

// This is the union of kInlineContent and kBlockquote: 40 and 27 elements, less the 3 in both
// (del, ins and script), make 64. It is written out separately, so an element added to either of
// those lists must be added here too if flow content should admit it.
constexpr HtmlElementSet kFlow = Set({
    HtmlElA, HtmlElAbbr, HtmlElAcronym, HtmlElAddress, HtmlElApplet, HtmlElB, HtmlElBasefont, HtmlElBdo, HtmlElBig,
    HtmlElBlockquote, HtmlElBr, HtmlElButton, HtmlElCenter, HtmlElCite, HtmlElCode, HtmlElDel, HtmlElDfn,
    HtmlElDir, HtmlElDiv, HtmlElDl, HtmlElEm, HtmlElFieldset, HtmlElFont, HtmlElForm, HtmlElH1, HtmlElH2,
    HtmlElH3, HtmlElH4, HtmlElH5, HtmlElH6, HtmlElHr, HtmlElI, HtmlElIframe, HtmlElImg, HtmlElInput, HtmlElIns,
    HtmlElIsindex, HtmlElKbd, HtmlElLabel, HtmlElMap, HtmlElMenu, HtmlElNoframes, HtmlElNoscript, HtmlElObject,
    HtmlElOl, HtmlElP, HtmlElPre, HtmlElQ, HtmlElS, HtmlElSamp, HtmlElScript, HtmlElSelect, HtmlElSmall,
    HtmlElSpan, HtmlElStrike, HtmlElStrong, HtmlElSub, HtmlElSup, HtmlElTable, HtmlElTextarea, HtmlElTt, HtmlElU,
    HtmlElUl, HtmlElVar,
});
// Serves directly as the model of most inline elements and of p and the headings. The model of the
// a element is this list without a.
constexpr HtmlElementSet kInlineContent = Set({
    HtmlElA, HtmlElAbbr, HtmlElAcronym, HtmlElApplet, HtmlElB, HtmlElBasefont, HtmlElBdo, HtmlElBig, HtmlElBr,
    HtmlElButton, HtmlElCite, HtmlElCode, HtmlElDel, HtmlElDfn, HtmlElEm, HtmlElFont, HtmlElI, HtmlElIframe,
    HtmlElImg, HtmlElInput, HtmlElIns, HtmlElKbd, HtmlElLabel, HtmlElMap, HtmlElObject, HtmlElQ, HtmlElS,
    HtmlElSamp, HtmlElScript, HtmlElSelect, HtmlElSmall, HtmlElSpan, HtmlElStrike, HtmlElStrong, HtmlElSub,
    HtmlElSup, HtmlElTextarea, HtmlElTt, HtmlElU, HtmlElVar,
});
// The block-level part of kFlow, with del, ins and script as the only members shared with
// kInlineContent. The form model is this list without form, which leaves 26.
constexpr HtmlElementSet kBlockquote = Set({
    HtmlElAddress, HtmlElBlockquote, HtmlElCenter, HtmlElDel, HtmlElDir, HtmlElDiv, HtmlElDl, HtmlElFieldset,
    HtmlElForm, HtmlElH1, HtmlElH2, HtmlElH3, HtmlElH4, HtmlElH5, HtmlElH6, HtmlElHr, HtmlElIns, HtmlElIsindex,
    HtmlElMenu, HtmlElNoframes, HtmlElNoscript, HtmlElOl, HtmlElP, HtmlElPre, HtmlElScript, HtmlElTable, HtmlElUl,
});

// Indexed by the result of ModelOf, so the rows must follow the order of HtmlContentModel. A set
// covers direct children only: a may not contain a, but a span inside it may, because span has the
// full inline model. An element that is in none of the sets, such as the proprietary ones, gets no
// start-tag rule at all.
constexpr HtmlElementSet kSets[HtmlContentModelCount] = {
    Set({}),                                   // nothing
    Set({HtmlElHtml}),                         // document
    Set({HtmlElHead}),                         // html, first phase
    Set({HtmlElBody, HtmlElFrameset}),         // html, second phase
    Set({HtmlElTitle, HtmlElBase, HtmlElScript, HtmlElStyle, HtmlElMeta, HtmlElLink, HtmlElObject, HtmlElIsindex}),
    kFlow,
    Plus(kFlow, Set({HtmlElLegend})),
    Minus(kFlow, Set({HtmlElA, HtmlElButton, HtmlElFieldset, HtmlElForm, HtmlElIframe, HtmlElInput, HtmlElIsindex,
                      HtmlElLabel, HtmlElSelect, HtmlElTextarea})),
    kInlineContent,
    Minus(kInlineContent, Set({HtmlElA})),
    Set({HtmlElA, HtmlElAddress, HtmlElApplet, HtmlElBdo, HtmlElBlockquote, HtmlElBr, HtmlElDel, HtmlElDiv,
         HtmlElDl, HtmlElFieldset, HtmlElForm, HtmlElH1, HtmlElH2, HtmlElH3, HtmlElH4, HtmlElH5, HtmlElH6, HtmlElHr,
         HtmlElIframe, HtmlElImg, HtmlElIns, HtmlElMap, HtmlElNoscript, HtmlElObject, HtmlElOl, HtmlElP,
         HtmlElParam, HtmlElPre, HtmlElScript, HtmlElSpan, HtmlElTable, HtmlElUl}),
    Set({HtmlElA, HtmlElAbbr, HtmlElAcronym, HtmlElB, HtmlElBdo, HtmlElBr, HtmlElButton, HtmlElCite, HtmlElCode,
         HtmlElDel, HtmlElDfn, HtmlElEm, HtmlElI, HtmlElInput, HtmlElIns, HtmlElKbd, HtmlElLabel, HtmlElQ, HtmlElS,
         HtmlElSamp, HtmlElScript, HtmlElSelect, HtmlElSpan, HtmlElStrike, HtmlElStrong, HtmlElTextarea, HtmlElTt,
         HtmlElU, HtmlElVar}),
    kBlockquote,
    Minus(kBlockquote, Set({HtmlElForm})),
    Set({HtmlElAddress, HtmlElArea, HtmlElBlockquote, HtmlElDel, HtmlElDiv, HtmlElDl, HtmlElFieldset, HtmlElForm,
         HtmlElH1, HtmlElH2, HtmlElH3, HtmlElH4, HtmlElH5, HtmlElH6, HtmlElHr, HtmlElIns, HtmlElNoscript, HtmlElOl,
         HtmlElP, HtmlElPre, HtmlElScript, HtmlElTable, HtmlElUl}),
    Set({HtmlElCaption, HtmlElCol, HtmlElColgroup, HtmlElTbody, HtmlElTfoot, HtmlElThead, HtmlElTr}),
    Set({HtmlElLi}),
    Set({HtmlElDt, HtmlElDd}),
    Set({HtmlElTd, HtmlElTh}),
    Set({HtmlElTr}),
    Set({HtmlElCol}),
    Set({HtmlElOptgroup, HtmlElOption}),
    Set({HtmlElOption}),
};

// These are bits, so a row can combine them: br is I | E, inline and empty. Elements such as li,
// td and ins have 0 and count in no class.
constexpr uint32_t I = HtmlClassInline, B = HtmlClassBlock, E = HtmlClassEmpty, P = HtmlClassProprietary;
using C = HtmlContentModel;

// The row number is the element id, so a new row in the middle shifts every later id and must
// match the id list. Row 0 is blank, which lets 0 mean "no element" in the name index, and the
// last row describes unknown elements. Content model and text permission are independent: title
// and textarea admit no child elements but do take text, while ul admits li but no text. The final
// column is a message, set only for the proprietary elements.
constexpr HtmlElementInfo kElements[HtmlElementCount + 2] = {
    {"", "", 0, C::HtmlContentNothing, false, nullptr},
    {"html", "HTML", 0, C::HtmlContentHtmlFirst, false, nullptr},
    {"head", "HEAD", 0, C::HtmlContentHead, false, nullptr},
    {"title", "TITLE", 0, C::HtmlContentNothing, true, nullptr},
    {"base", "BASE", E, C::HtmlContentNothing, false, nullptr},
    {"meta", "META", E, C::HtmlContentNothing, false, nullptr},
    {"link", "LINK", E, C::HtmlContentNothing, false, nullptr},
    {"script", "SCRIPT", 0, C::HtmlContentNothing, true, nullptr},
    {"style", "STYLE", 0, C::HtmlContentNothing, true, nullptr},
    {"isindex", "ISINDEX", B | E, C::HtmlContentNothing, false, nullptr},
    {"object", "OBJECT", I, C::HtmlContentObject, true, nullptr},
    {"param", "PARAM", E, C::HtmlContentNothing, false, nullptr},
    {"body", "BODY", 0, C::HtmlContentFlow, true, nullptr},
    {"p", "P", B, C::HtmlContentInline, true, nullptr},
    {"h1", "H1", B, C::HtmlContentInline, true, nullptr},
    {"h2", "H2", B, C::HtmlContentInline, true, nullptr},
    {"h3", "H3", B, C::HtmlContentInline, true, nullptr},
    {"h4", "H4", B, C::HtmlContentInline, true, nullptr},
    {"h5", "H5", B, C::HtmlContentInline, true, nullptr},
    {"h6", "H6", B, C::HtmlContentInline, true, nullptr},
    {"div", "DIV", B, C::HtmlContentFlow, true, nullptr},
    {"ul", "UL", B, C::HtmlContentList, false, nullptr},
    {"ol", "OL", B, C::HtmlContentList, false, nullptr},
    {"dl", "DL", B, C::HtmlContentDefinitions, false, nullptr},
    {"dt", "DT", 0, C::HtmlContentInline, true, nullptr},
    {"dd", "DD", 0, C::HtmlContentFlow, true, nullptr},
    {"menu", "MENU", B, C::HtmlContentList, false, nullptr},
    {"dir", "DIR", B, C::HtmlContentList, false, nullptr},
    {"li", "LI", 0, C::HtmlContentFlow, true, nullptr},
    {"pre", "PRE", B, C::HtmlContentPre, true, nullptr},
    {"hr", "HR", B | E, C::HtmlContentNothing, false, nullptr},
    {"blockquote", "BLOCKQUOTE", B, C::HtmlContentBlockquote, true, nullptr},
    {"address", "ADDRESS", B, C::HtmlContentInline, true, nullptr},
    {"center", "CENTER", B, C::HtmlContentFlow, true, nullptr},
    {"noframes", "NOFRAMES", B, C::HtmlContentFlow, true, nullptr},
    {"fieldset", "FIELDSET", B, C::HtmlContentFlowLegend, true, nullptr},
    {"legend", "LEGEND", 0, C::HtmlContentInline, true, nullptr},
    {"table", "TABLE", B, C::HtmlContentTable, false, nullptr},
    {"caption", "CAPTION", 0, C::HtmlContentInline, true, nullptr},
    {"thead", "THEAD", 0, C::HtmlContentRowGroup, false, nullptr},
    {"tfoot", "TFOOT", 0, C::HtmlContentRowGroup, false, nullptr},
    {"tbody", "TBODY", 0, C::HtmlContentRowGroup, false, nullptr},
    {"colgroup", "COLGROUP", 0, C::HtmlContentColGroup, false, nullptr},
    {"col", "COL", E, C::HtmlContentNothing, false, nullptr},
    {"tr", "TR", 0, C::HtmlContentRow, false, nullptr},
    {"th", "TH", 0, C::HtmlContentFlow, true, nullptr},
    {"td", "TD", 0, C::HtmlContentFlow, true, nullptr},
    {"form", "FORM", 0, C::HtmlContentForm, true, nullptr},
    {"a", "A", I, C::HtmlContentAnchor, true, nullptr},
    {"br", "BR", I | E, C::HtmlContentNothing, false, nullptr},
    {"span", "SPAN", I, C::HtmlContentInline, true, nullptr},
    {"bdo", "BDO", I, C::HtmlContentInline, false, nullptr},
    {"applet", "APPLET", I, C::HtmlContentObject, true, nullptr},
    {"img", "IMG", I | E, C::HtmlContentNothing, false, nullptr},
    {"map", "MAP", I, C::HtmlContentMap, false, nullptr},
    {"area", "AREA", E, C::HtmlContentNothing, false, nullptr},
    {"iframe", "IFRAME", I, C::HtmlContentFlow, true, nullptr},
    {"tt", "TT", I, C::HtmlContentInline, true, nullptr},
    {"i", "I", I, C::HtmlContentInline, true, nullptr},
    {"b", "B", I, C::HtmlContentInline, true, nullptr},
    {"u", "U", I, C::HtmlContentInline, true, nullptr},
    {"s", "S", I, C::HtmlContentInline, true, nullptr},
    {"strike", "STRIKE", I, C::HtmlContentInline, true, nullptr},
    {"big", "BIG", I, C::HtmlContentInline, true, nullptr},
    {"small", "SMALL", I, C::HtmlContentInline, true, nullptr},
    {"font", "FONT", I, C::HtmlContentInline, true, nullptr},
    {"basefont", "BASEFONT", I | E, C::HtmlContentNothing, false, nullptr},
    {"em", "EM", I, C::HtmlContentInline, true, nullptr},
    {"strong", "STRONG", I, C::HtmlContentInline, true, nullptr},
    {"dfn", "DFN", I, C::HtmlContentInline, true, nullptr},
    {"code", "CODE", I, C::HtmlContentInline, true, nullptr},
    {"q", "Q", I, C::HtmlContentInline, true, nullptr},
    {"samp", "SAMP", I, C::HtmlContentInline, true, nullptr},
    {"kbd", "KBD", I, C::HtmlContentInline, true, nullptr},
    {"var", "VAR", I, C::HtmlContentInline, true, nullptr},
    {"cite", "CITE", I, C::HtmlContentInline, true, nullptr},
    {"abbr", "ABBR", I, C::HtmlContentInline, true, nullptr},
    {"acronym", "ACRONYM", I, C::HtmlContentInline, true, nullptr},
    {"sub", "SUB", I, C::HtmlContentInline, true, nullptr},
    {"sup", "SUP", I, C::HtmlContentInline, true, nullptr},
    {"input", "INPUT", I | E, C::HtmlContentNothing, false, nullptr},
    {"select", "SELECT", I, C::HtmlContentSelect, false, nullptr},
    {"optgroup", "OPTGROUP", 0, C::HtmlContentOptgroup, false, nullptr},
    {"option", "OPTION", 0, C::HtmlContentNothing, true, nullptr},
    {"textarea", "TEXTAREA", I, C::HtmlContentNothing, true, nullptr},
    {"label", "LABEL", I, C::HtmlContentInline, true, nullptr},
    {"button", "BUTTON", I, C::HtmlContentButton, true, nullptr},
    {"ins", "INS", 0, C::HtmlContentFlow, true, nullptr},
    {"del", "DEL", 0, C::HtmlContentFlow, true, nullptr},
    {"noscript", "NOSCRIPT", 0, C::HtmlContentFlow, true, nullptr},
    {"frameset", "FRAMESET", 0, C::HtmlContentNothing, false, nullptr},
    {"frame", "FRAME", E, C::HtmlContentNothing, true, nullptr},
    {"xml", "XML", P, C::HtmlContentNothing, true, "XML is a non-standard Microsoft extension to HTML"},
    {"nobr", "NOBR", P, C::HtmlContentNothing, true, "NOBR is a non-standard proprietary extension to HTML"},
    {"wbr", "WBR", P, C::HtmlContentNothing, false, "WBR is a non-standard proprietary extension to HTML"},
    {"xmp", "XMP", P, C::HtmlContentInline, true, "XMP is an obsolete html element"},
    {"listing", "LISTING", P, C::HtmlContentNothing, true, "LISTING is an obsolete html element"},
    {"bgsound", "BGSOUND", P, C::HtmlContentNothing, false, "BGSOUND is a non-standard Microsoft extension to HTML"},
    {"marquee", "MARQUEE", P, C::HtmlContentNothing, true, "MARQUEE is a non-standard Microsoft extension to HTML"},
    {"layer", "LAYER", P, C::HtmlContentNothing, true, "LAYER is a non-standard Netscape extension to HTML"},
    {"ilayer", "ILAYER", P, C::HtmlContentNothing, true, "ILAYER is a non-standard Netscape extension to HTML"},
    {"nolayer", "NOLAYER", P, C::HtmlContentNothing, true, "NOLAYER is a non-standard Netscape extension to HTML"},
    {"embed", "EMBED", P, C::HtmlContentNothing, false, "EMBED is a non-standard Netscape extension to HTML"},
    {"noembed", "NOEMBED", P, C::HtmlContentNothing, true, "NOEMBED is a non-standard Netscape extension to HTML"},
    {"", "", 0, C::HtmlContentNothing, true, nullptr},
};

// Covers the real elements only, leaving out the blank first row and the unknown last one. A mask
// with several bits counts an element once if it has any of them.
constexpr int CountClass(uint32_t cls) {
  int n = 0;
  for (int i = 1; i <= HtmlElementCount; i++) n += (kElements[i].classes & cls) ? 1 : 0;
  return n;
}
constexpr int CountTextRefused() {
  int n = 0;
  for (int i = 1; i <= HtmlElementCount; i++) n += kElements[i].acceptsText ? 0 : 1;
  return n;
}
// Evaluated at compile time to catch a table that has slipped against the ids.
constexpr bool NamesInOrder() {
  // Every id has a name, and ids follow the element list.
  for (int i = 1; i <= HtmlElementCount; i++) {
    if (kElements[i].name[0] == 0) return false;
  }
  // Two samples, near the middle and at the end. A row missing or added before them moves a
  // neighbour into place, and the neighbours differ in the tested letter: th has 'h' where td has
  // 'd', and embed has 'b' where noembed has 'e'. Two rows swapped elsewhere pass, so their order
  // needs care when editing.
  return kElements[HtmlElNoembed].name[2] == 'e' && kElements[HtmlElTd].name[1] == 'd';
}

// These assertions tie the table's size, ids and class totals together. When an element is added
// or its class changes, the matching numbers must change with it, along with the rule counts
// further down.
static_assert(sizeof(kElements) / sizeof(kElements[0]) == 105, "103 elements, a blank and the unknown element");
static_assert(HtmlElNoembed == 103, "element ids run to 103");
static_assert(NamesInOrder(), "the table follows the element ids");
static_assert(CountClass(HtmlClassInline) == 37, "37 inline elements");
static_assert(CountClass(HtmlClassBlock) == 22, "22 block elements");
static_assert(CountClass(HtmlClassEmpty) == 13, "13 empty elements");
static_assert(CountClass(HtmlClassProprietary) == 12, "12 proprietary elements");
// The 32 listed elements refuse text in their content (html counts too).
static_assert(CountTextRefused() == 33, "text is refused by 32 listed elements and html");
// kStartRuleCount depends on these two sizes more than on any others, as flow content serves 12
// elements and inline content 37.
static_assert(Count(kFlow) == 64, "the flow content");
static_assert(Count(kInlineContent) == 40, "the inline content");

// ---- generated rule tables ---------------------------------------------------

constexpr HtmlContentModel ModelOf(int32_t state) {
  // The document and html states are answered first because html has no single model: what it
  // admits depends on how far its content has come. Once the body is done, or the document has
  // ended, nothing more may open.
  if (state == HtmlStateDocumentBefore) return HtmlContentDocument;
  if (state == HtmlStateHtmlHead) return HtmlContentHtmlFirst;
  if (state == HtmlStateHtmlBody) return HtmlContentHtmlSecond;
  if (state == HtmlStateDocumentAfter || state == HtmlStateHtmlAfterBody) return HtmlContentNothing;
  int32_t e = HtmlStateElement(state);
  // Only phase 1 of an element is its content, so its other phases admit nothing. The range check
  // also keeps ids outside the table from indexing it; html is left out, having been handled
  // above.
  if (e >= 2 && e <= HtmlElementCount && HtmlStatePhase(state) == 1) return kElements[e].content;
  return HtmlContentNothing;
}

// Document and html states give false because their element is below 2, whatever the table says of
// html. For the rest, text is possible only in phase 1.
constexpr bool AcceptsText(int32_t state) {
  int32_t e = HtmlStateElement(state);
  if (e < 2 || HtmlStatePhase(state) != 1) return false;
  return kElements[e].acceptsText;
}

// Tag texts "<p" and "</p" of every element.
struct TagTexts {
  // The sizes fit the longest name, blockquote, with 10 letters: "<" plus 10 plus the terminating
  // zero is 12, and "</" needs one more. A longer name would fail to compile in MakeTagTexts.
  char start[HtmlElementCount + 1][12];
  char end[HtmlElementCount + 1][13];
};
constexpr TagTexts MakeTagTexts() {
  // Zero-initialised, so every text ends in a zero without one being written, and row 0 stays an
  // empty string.
  TagTexts t{};
  for (int e = 1; e <= HtmlElementCount; e++) {
    t.start[e][0] = '<';
    t.end[e][0] = '<';
    t.end[e][1] = '/';
    int i = 0;
    for (; kElements[e].name[i]; i++) {
      t.start[e][i + 1] = kElements[e].name[i];
      t.end[e][i + 2] = kElements[e].name[i];
    }
  }
  return t;
}
// The start-tag and end-tag rules store pointers into this object, so it must have static storage;
// a local copy would leave them dangling.
constexpr TagTexts kTagTexts = MakeTagTexts();
// The length without the terminating zero. The rule builders add 1 for "<" or 2 for "</" to get
// the length of the tag text.
constexpr uint32_t NameLength(int e) {
  uint32_t n = 0;
  while (kElements[e].name[n]) n++;
  return n;
}

// Every content state in table order: the document, html's phases, then
// each element's content.
constexpr int32_t kContentStateCount = 3 + (HtmlElementCount - 1) + 1;
// Index 0 is the document and 1 to 3 are the phases of html. From 4 on, the index less 2 is the
// element id, so 4 is head and 105, the last of 106 states, is noembed. The counting and building
// functions share this order, which is why their totals agree.
constexpr int32_t ContentStateAt(int i) {
  return i == 0 ? HtmlStateDocumentBefore : i == 1 ? HtmlStateHtmlHead : i == 2 ? HtmlStateHtmlBody
         : i == 3 ? HtmlStateHtmlAfterBody : HtmlContentState(i - 2);
}

// Counts first because the length of a std::array must be known before MakeStartRules can fill it.
// Both walk the same states and sets, so the builder fills exactly this many rows.
constexpr size_t CountStartRules() {
  size_t n = 0;
  for (int i = 0; i < kContentStateCount; i++) n += Count(kSets[ModelOf(ContentStateAt(i))]);
  return n;
}
constexpr size_t kStartRuleCount = CountStartRules();

// Opening head moves html on to its body phase, and opening body moves it on to the phase after
// the body, so neither can be opened a second time in the same html. Any other child gives
// HtmlStateNone, including a frameset.
constexpr int32_t ParentChange(int32_t parentState, int32_t element) {
  if (parentState == HtmlStateHtmlHead && element == HtmlElHead) return HtmlStateHtmlBody;
  if (parentState == HtmlStateHtmlBody && element == HtmlElBody) return HtmlStateHtmlAfterBody;
  return HtmlStateNone;
}

// One rule for each pair of a content state and an element allowed in it, grouped by state and
// ordered by id within a group. The assertions below break the total down by state; it comes to
// 2609.
constexpr std::array<HtmlStartTagRule, kStartRuleCount + 1> MakeStartRules() {
  std::array<HtmlStartTagRule, kStartRuleCount + 1> r{};
  size_t k = 0;
  for (int i = 0; i < kContentStateCount; i++) {
    int32_t s = ContentStateAt(i);
    HtmlElementSet set = kSets[ModelOf(s)];
    for (int e = 1; e <= HtmlElementCount; e++) {
      if (!set.Has(e)) continue;
      // For p inside div, the row holds the content state of div, the text "<p" with length 2, the
      // id of p and its start state. The last value is HtmlStateNone, because div has no phases to
      // advance.
      r[k++] = {s, kTagTexts.start[e], NameLength(e) + 1, e, HtmlStartState(e), ParentChange(s, e)};
    }
  }
  // The extra row closes the table with HtmlStateNone and is not part of the count that
  // HtmlParserRuleTables passes on.
  r[k] = {HtmlStateNone, nullptr, 0, 0, HtmlStateNone, HtmlStateNone};
  return r;
}
constexpr auto kStartRules = MakeStartRules();

// One row for each element: where parsing goes when its start tag is complete. That is the
// element's content state, except for html, whose content is split into phases. Empty elements
// such as br are treated like the rest here.
constexpr std::array<HtmlStartTagEndRule, HtmlElementCount + 1> MakeStartTagEnds() {
  std::array<HtmlStartTagEndRule, HtmlElementCount + 1> r{};
  for (int e = 1; e <= HtmlElementCount; e++) r[e - 1] = {HtmlStartState(e), e == HtmlElHtml ? 9 : HtmlContentState(e)};
  r[HtmlElementCount] = {HtmlStateNone, HtmlStateNone};
  return r;
}
constexpr auto kStartTagEnds = MakeStartTagEnds();

// An end tag is tied to the element's own content state, so "</p" has a rule only inside p. html
// can close only in its phase after the body. The row of element e is at e - 1, and the length
// counts the two characters before the name.
constexpr std::array<HtmlEndTagRule, HtmlElementCount + 1> MakeEndTags() {
  std::array<HtmlEndTagRule, HtmlElementCount + 1> r{};
  for (int e = 1; e <= HtmlElementCount; e++) {
    r[e - 1] = {e == HtmlElHtml ? HtmlStateHtmlAfterBody : HtmlContentState(e), kTagTexts.end[e], NameLength(e) + 2,
                HtmlEndState(e)};
  }
  r[HtmlElementCount] = {HtmlStateNone, nullptr, 0, HtmlStateNone};
  return r;
}
constexpr auto kEndTags = MakeEndTags();

// A plain list of the start states in id order. HtmlParserRuleTables uses it in two places, so a
// change here affects both.
constexpr std::array<int32_t, HtmlElementCount + 1> MakeStartStates() {
  std::array<int32_t, HtmlElementCount + 1> r{};
  for (int e = 1; e <= HtmlElementCount; e++) r[e - 1] = HtmlStartState(e);
  r[HtmlElementCount] = HtmlStateNone;
  return r;
}
constexpr auto kStartStates = MakeStartStates();

// Start and end states alternate: element e takes places 2(e - 1) and 2(e - 1) + 1, so head, id 2,
// has 2 and 3. With the closing entry, that makes 207 values.
constexpr std::array<int32_t, 2 * HtmlElementCount + 1> MakeTagStates() {
  std::array<int32_t, 2 * HtmlElementCount + 1> r{};
  for (int e = 1; e <= HtmlElementCount; e++) {
    r[2 * (e - 1)] = HtmlStartState(e);
    r[2 * (e - 1) + 1] = HtmlEndState(e);
  }
  r[2 * HtmlElementCount] = HtmlStateNone;
  return r;
}
constexpr auto kTagStates = MakeTagStates();

// Only the end of html leads to a fixed state. The other rows give HtmlStateNone, as the same
// element may close inside many different parents.
constexpr std::array<HtmlEndTagEndRule, HtmlElementCount + 1> MakeEndTagEnds() {
  std::array<HtmlEndTagEndRule, HtmlElementCount + 1> r{};
  for (int e = 1; e <= HtmlElementCount; e++) {
    r[e - 1] = {HtmlEndState(e), e == HtmlElHtml ? HtmlStateDocumentAfter : HtmlStateNone};
  }
  r[HtmlElementCount] = {HtmlStateNone, HtmlStateNone};
  return r;
}
constexpr auto kEndTagEnds = MakeEndTagEnds();

// A state that takes text needs two rules and any other state needs one, so 106 states and 70
// text-taking elements give 176.
constexpr size_t CountTextRules() {
  size_t n = 0;
  for (int i = 0; i < kContentStateCount; i++) n += AcceptsText(ContentStateAt(i)) ? 2 : 1;
  return n;
}
constexpr size_t kTextRuleCount = CountTextRules();
constexpr std::array<HtmlTextRule, kTextRuleCount + 1> MakeTextRules() {
  std::array<HtmlTextRule, kTextRuleCount + 1> r{};
  size_t k = 0;
  for (int i = 0; i < kContentStateCount; i++) {
    int32_t s = ContentStateAt(i);
    // This condition must stay the same as the one in CountTextRules, or the rows would no longer
    // fit the array. In a state that takes text, the row with 2 comes before the row with 4.
    if (AcceptsText(s)) r[k++] = {s, 2};
    r[k++] = {s, 4};
  }
  r[k] = {HtmlStateNone, 0};
  return r;
}
constexpr auto kTextRules = MakeTextRules();

// An empty table that still has its closing entry; it is handed out with a count of 0.
constexpr int32_t kNoShifts[1] = {HtmlStateNone};

// The counts follow from the element table; a change to it that breaks
// them is a change of the rules.
// Content state by content state: the document, html's two phases, head,
// 12 flow elements, fieldset, button, 37 inline-content elements, a, object
// and applet, pre, blockquote, form, map, table, four lists, dl, tr, three
// row groups, colgroup, select, optgroup.
static_assert(kStartRuleCount == 1 + 1 + 2 + 8 + 12 * 64 + 65 + 54 + 37 * 40 + 39 + 2 * 32 + 29 + 27 + 26 + 23 + 7 +
                                     4 * 1 + 2 + 2 + 3 * 1 + 1 + 2 + 1,
              "start-tag rules per content state");
// Whitespace in every content state, text in the 70 elements that take it.
static_assert(kTextRuleCount == kContentStateCount + 70, "text and whitespace rules");

}  // namespace

// A copy of kElements for use outside this namespace, written row by row. If HtmlElementCount
// grows, new ROW entries are needed at the end, because rows left out are zero-filled without an
// error and their names would be null pointers.
const HtmlElementInfo HtmlElements[HtmlElementCount + 2] = {
#define ROW(i) kElements[i]
    ROW(0),  ROW(1),  ROW(2),  ROW(3),  ROW(4),  ROW(5),  ROW(6),  ROW(7),  ROW(8),  ROW(9),  ROW(10), ROW(11),
    ROW(12), ROW(13), ROW(14), ROW(15), ROW(16), ROW(17), ROW(18), ROW(19), ROW(20), ROW(21), ROW(22), ROW(23),
    ROW(24), ROW(25), ROW(26), ROW(27), ROW(28), ROW(29), ROW(30), ROW(31), ROW(32), ROW(33), ROW(34), ROW(35),
    ROW(36), ROW(37), ROW(38), ROW(39), ROW(40), ROW(41), ROW(42), ROW(43), ROW(44), ROW(45), ROW(46), ROW(47),
    ROW(48), ROW(49), ROW(50), ROW(51), ROW(52), ROW(53), ROW(54), ROW(55), ROW(56), ROW(57), ROW(58), ROW(59),
    ROW(60), ROW(61), ROW(62), ROW(63), ROW(64), ROW(65), ROW(66), ROW(67), ROW(68), ROW(69), ROW(70), ROW(71),
    ROW(72), ROW(73), ROW(74), ROW(75), ROW(76), ROW(77), ROW(78), ROW(79), ROW(80), ROW(81), ROW(82), ROW(83),
    ROW(84), ROW(85), ROW(86), ROW(87), ROW(88), ROW(89), ROW(90), ROW(91), ROW(92), ROW(93), ROW(94), ROW(95),
    ROW(96), ROW(97), ROW(98), ROW(99), ROW(100), ROW(101), ROW(102), ROW(103), ROW(104),
#undef ROW
};

// The exported copy of kSets. As with HtmlElements, a new content model needs its own entry here,
// or its set would silently be empty.
const HtmlElementSet HtmlContentSets[HtmlContentModelCount] = {
    kSets[0],  kSets[1],  kSets[2],  kSets[3],  kSets[4],  kSets[5],  kSets[6],  kSets[7],
    kSets[8],  kSets[9],  kSets[10], kSets[11], kSets[12], kSets[13], kSets[14], kSets[15],
    kSets[16], kSets[17], kSets[18], kSets[19], kSets[20], kSets[21], kSets[22],
};

// Answers come from the same functions that built the rule tables, so the queries and the tables
// cannot disagree.
HtmlContentModel HtmlStateContentModel(int32_t state) { return ModelOf(state); }
bool HtmlStateAcceptsText(int32_t state) { return AcceptsText(state); }

// The values are pairs of pointer and count in the order of the HtmlRuleTables members, so a new
// pair must go in at the matching place. The counts leave out the closing row of each table.
// Everything pointed to is static, so the reference and its pointers stay valid for the whole run.
const HtmlRuleTables& HtmlParserRuleTables() {
  static const HtmlRuleTables tables = {
      kNoShifts,          0,
      kStartRules.data(), kStartRuleCount,
      kStartTagEnds.data(), HtmlElementCount,
      kEndTags.data(),    HtmlElementCount,
      kStartStates.data(), HtmlElementCount,
      kEndTagEnds.data(), HtmlElementCount,
      kStartStates.data(), HtmlElementCount,
      kTagStates.data(),  2 * HtmlElementCount,
      kTextRules.data(),  kTextRuleCount,
  };
  return tables;
}

// ---- name lookup ---------------------------------------------------------------

namespace {

// Must be a power of two, because kBuckets - 1 serves as the mask. It must also exceed the number
// of elements, or a search for an unknown name would find no empty slot to stop at.
constexpr uint32_t kBuckets = 512;

// This is 32-bit FNV-1a. Its multiplication relies on unsigned wrap-around, and the cast to
// uint8_t keeps bytes above 127 from being sign-extended where char is signed.
constexpr uint32_t HashName(const char* s, size_t n) {
  uint32_t h = 2166136261u;
  for (size_t i = 0; i < n; i++) h = (h ^ static_cast<uint8_t>(s[i])) * 16777619u;
  return h;
}

struct NameIndex {
  // Holds element ids, with 0 for an empty slot. That works because id 0 is the blank row, and a
  // byte is enough while ids stay below 256.
  uint8_t slot[kBuckets];
};
constexpr NameIndex MakeIndex() {
  NameIndex x{};
  for (int e = 1; e <= HtmlElementCount; e++) {
    // A name whose bucket is taken moves on to the next free one, wrapping from 511 to 0.
    // HtmlElementLookup has to probe in the same way to find it again.
    uint32_t h = HashName(kElements[e].name, NameLength(e)) & (kBuckets - 1);
    while (x.slot[h]) h = (h + 1) & (kBuckets - 1);
    x.slot[h] = static_cast<uint8_t>(e);
  }
  return x;
}
constexpr NameIndex kIndex = MakeIndex();

}  // namespace

// Finds the id of a tag name in any mix of upper and lower case. The name needs no terminating
// zero, since only length characters are read.
int32_t HtmlElementLookup(const char* name, size_t length) {
  // The limit is the length of the longest name, blockquote, and also the size of folded, so the
  // copy below cannot overrun. A longer table name would need both numbers raised.
  if (length == 0 || length > 10) return HtmlElUnknown;
  char folded[10];
  for (size_t i = 0; i < length; i++) {
    char c = name[i];
    // Only ASCII letters are folded, independent of the locale, because the index was built from
    // lower-case names: "Br" becomes "br" before hashing.
    folded[i] = (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
  }
  uint32_t h = HashName(folded, length) & (kBuckets - 1);
  // The search ends at the first empty slot, which is sound because slots are never cleared once
  // the index is built.
  while (uint8_t e = kIndex.slot[h]) {
    // Names that share a bucket sit in the same run, so a filled slot proves nothing. Comparing
    // the length first keeps "b" from matching "br" or "base".
    if (NameLength(e) == length && memcmp(kElements[e].name, folded, length) == 0) return e;
    h = (h + 1) & (kBuckets - 1);
  }
  return HtmlElUnknown;
}
