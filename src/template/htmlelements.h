// The elements the tree builder knows, their classes and content models, and
// the builder's state numbers. One constexpr table (htmlelements.cpp) holds
// every element; the rule tables are generated from it.
//
// States: the document is 6 (before html) and 7 (after html); html is 8
// (start tag), 9, 10, 11 (expecting head, expecting body or frameset, after
// body) and 12 (end tag); element e from 2 to 103 is 3e+7 (start tag), 3e+8
// (content), 3e+9 (end tag); an unknown element 319, 320, 321; a
// pass-through token list 322; 323 ends every table ("no change").
#pragma once
#include <cstddef>
#include <cstdint>

enum HtmlElementId : int32_t {
  HtmlElHtml = 1, HtmlElHead, HtmlElTitle, HtmlElBase, HtmlElMeta, HtmlElLink, HtmlElScript, HtmlElStyle,
  HtmlElIsindex, HtmlElObject, HtmlElParam, HtmlElBody, HtmlElP, HtmlElH1, HtmlElH2, HtmlElH3, HtmlElH4, HtmlElH5,
  HtmlElH6, HtmlElDiv, HtmlElUl, HtmlElOl, HtmlElDl, HtmlElDt, HtmlElDd, HtmlElMenu, HtmlElDir, HtmlElLi,
  HtmlElPre, HtmlElHr, HtmlElBlockquote, HtmlElAddress, HtmlElCenter, HtmlElNoframes, HtmlElFieldset,
  HtmlElLegend, HtmlElTable, HtmlElCaption, HtmlElThead, HtmlElTfoot, HtmlElTbody, HtmlElColgroup, HtmlElCol,
  HtmlElTr, HtmlElTh, HtmlElTd, HtmlElForm, HtmlElA, HtmlElBr, HtmlElSpan, HtmlElBdo, HtmlElApplet, HtmlElImg,
  HtmlElMap, HtmlElArea, HtmlElIframe, HtmlElTt, HtmlElI, HtmlElB, HtmlElU, HtmlElS, HtmlElStrike, HtmlElBig,
  HtmlElSmall, HtmlElFont, HtmlElBasefont, HtmlElEm, HtmlElStrong, HtmlElDfn, HtmlElCode, HtmlElQ, HtmlElSamp,
  HtmlElKbd, HtmlElVar, HtmlElCite, HtmlElAbbr, HtmlElAcronym, HtmlElSub, HtmlElSup, HtmlElInput, HtmlElSelect,
  HtmlElOptgroup, HtmlElOption, HtmlElTextarea, HtmlElLabel, HtmlElButton, HtmlElIns, HtmlElDel, HtmlElNoscript,
  HtmlElFrameset, HtmlElFrame, HtmlElXml, HtmlElNobr, HtmlElWbr, HtmlElXmp, HtmlElListing, HtmlElBgsound,
  HtmlElMarquee, HtmlElLayer, HtmlElIlayer, HtmlElNolayer, HtmlElEmbed, HtmlElNoembed,
  HtmlElUnknown = 104,
};

constexpr int32_t HtmlElementCount = 103;

// Element classes (bits).
constexpr uint32_t HtmlClassInline = 1;
constexpr uint32_t HtmlClassBlock = 2;
constexpr uint32_t HtmlClassEmpty = 4;
constexpr uint32_t HtmlClassProprietary = 8;

// Content models: the start tags a content state accepts.
enum HtmlContentModel : uint8_t {
  HtmlContentNothing, HtmlContentDocument, HtmlContentHtmlFirst, HtmlContentHtmlSecond, HtmlContentHead,
  HtmlContentFlow, HtmlContentFlowLegend, HtmlContentButton, HtmlContentInline, HtmlContentAnchor,
  HtmlContentObject, HtmlContentPre, HtmlContentBlockquote, HtmlContentForm, HtmlContentMap, HtmlContentTable,
  HtmlContentList, HtmlContentDefinitions, HtmlContentRow, HtmlContentRowGroup, HtmlContentColGroup,
  HtmlContentSelect, HtmlContentOptgroup, HtmlContentModelCount
};

// A set of element ids 0..127.
struct HtmlElementSet {
  uint64_t bits[2];
  constexpr bool Has(int32_t id) const { return id >= 0 && id < 128 && ((bits[id >> 6] >> (id & 63)) & 1); }
};

struct HtmlElementInfo {
  const char* name;       // lower case, as matched
  const char* upperName;  // the DOM's tagName
  uint32_t classes;
  HtmlContentModel content;
  bool acceptsText;
  const char* message;    // the warning of a proprietary element
};

// Index 0 is unused, 104 is the unknown element.
extern const HtmlElementInfo HtmlElements[HtmlElementCount + 2];
extern const HtmlElementSet HtmlContentSets[HtmlContentModelCount];

// The element id of a tag name (ASCII case folded), HtmlElUnknown when it is
// not in the list.
int32_t HtmlElementLookup(const char* name, size_t length);

// ---- states ------------------------------------------------------------------

constexpr int32_t HtmlStateDocumentBefore = 6;
constexpr int32_t HtmlStateDocumentAfter = 7;
constexpr int32_t HtmlStateHtmlStart = 8;
constexpr int32_t HtmlStateHtmlHead = 9;
constexpr int32_t HtmlStateHtmlBody = 10;
constexpr int32_t HtmlStateHtmlAfterBody = 11;
constexpr int32_t HtmlStateHtmlEnd = 12;
constexpr int32_t HtmlStateUnknownStart = 319;
constexpr int32_t HtmlStateUnknownContent = 320;
constexpr int32_t HtmlStateUnknownEnd = 321;
constexpr int32_t HtmlStatePassThrough = 322;
constexpr int32_t HtmlStateNone = 323;

constexpr int32_t HtmlStartState(int32_t id) {
  return id == HtmlElHtml ? HtmlStateHtmlStart : id == HtmlElUnknown ? HtmlStateUnknownStart : 3 * id + 7;
}
constexpr int32_t HtmlContentState(int32_t id) {
  return id == HtmlElHtml ? HtmlStateHtmlHead : id == HtmlElUnknown ? HtmlStateUnknownContent : 3 * id + 8;
}
constexpr int32_t HtmlEndState(int32_t id) {
  return id == HtmlElHtml ? HtmlStateHtmlEnd : id == HtmlElUnknown ? HtmlStateUnknownEnd : 3 * id + 9;
}
// The element of an element state, or 0 for other states.
constexpr int32_t HtmlStateElement(int32_t state) {
  return (state >= 8 && state <= 12) ? HtmlElHtml
         : (state >= 13 && state <= 318) ? (state - 7) / 3
         : (state >= 319 && state <= 321) ? HtmlElUnknown
                                          : 0;
}
// 0 start tag, 1 content, 2 end tag; -1 for other states.
constexpr int32_t HtmlStatePhase(int32_t state) {
  return (state == 8) ? 0
         : (state >= 9 && state <= 11) ? 1
         : state == 12 ? 2
         : (state >= 13 && state <= 321) ? (state - 13) % 3
                                         : -1;
}

// The content model of a content state (document and html phases included).
HtmlContentModel HtmlStateContentModel(int32_t state);
// Whether a content state accepts text (type 2).
bool HtmlStateAcceptsText(int32_t state);

// ---- the rule tables ---------------------------------------------------------

struct HtmlStartTagRule {
  int32_t state;          // content state
  const char* tag;        // "<p"
  uint32_t length;
  int32_t element;
  int32_t newState;       // the element's start-tag state
  int32_t parentState;    // new state of the parent, or HtmlStateNone
};
struct HtmlStartTagEndRule {
  int32_t state;          // start-tag state
  int32_t contentState;
};
struct HtmlEndTagRule {
  int32_t contentState;
  const char* tag;        // "</p"
  uint32_t length;
  int32_t endState;
};
struct HtmlEndTagEndRule {
  int32_t endState;
  int32_t parentState;    // or HtmlStateNone
};
struct HtmlTextRule {
  int32_t state;
  int32_t tokenType;
};

// The nine tables (the generic shifts are empty), each ending with a row of
// state HtmlStateNone. Counts exclude that row.
struct HtmlRuleTables {
  const int32_t* genericShifts; size_t genericShiftCount;
  const HtmlStartTagRule* startTags; size_t startTagCount;
  const HtmlStartTagEndRule* startTagEnds; size_t startTagEndCount;
  const HtmlEndTagRule* endTags; size_t endTagCount;
  const int32_t* emptyTagEndStates; size_t emptyTagEndStateCount;
  const HtmlEndTagEndRule* endTagEnds; size_t endTagEndCount;
  const int32_t* attributeStates; size_t attributeStateCount;
  const int32_t* tagWhitespaceStates; size_t tagWhitespaceStateCount;
  const HtmlTextRule* texts; size_t textCount;
};
const HtmlRuleTables& HtmlParserRuleTables();
