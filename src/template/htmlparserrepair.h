// The tree builder's inside, shared by its rules (htmlparser.cpp) and its
// repairs and end of input (htmlparserrepair.cpp). Not for other modules.
#pragma once
#include <cstdint>

#include "base/vector.h"
#include "template/htmlparser.h"

// Item kinds besides element states.
constexpr int32_t HtmlKindAttrName = 1;
constexpr int32_t HtmlKindAttrEquals = 2;
constexpr int32_t HtmlKindAttrValue = 3;
constexpr int32_t HtmlKindMarkup = 4;

struct HtmlParserItem {
  int32_t state;          // an item kind or a state
  int32_t element;        // element id of an element item
  Vector* entries;        // HtmlEntry, for element, attribute and pass-through items
  uint32_t flags;
  uint32_t record;        // serial of the element's open-inline record, 0 for none
  int32_t effective;      // unknown items: index of the nearest item below that is no unknown element
  char* name;             // unknown items: the name after "<" (NUL-terminated, heap)
  HtmlToken* lastAttrName;  // start tags: the last attribute name among the entries (borrowed)
};

struct HtmlInlineRecord {
  int32_t contentState;
  int32_t element;
  Vector* entries;        // HtmlEntry of origin 1, references held
  uint32_t serial;
  uint32_t open;          // 1 while an element item made from it is open
};

struct HtmlParser {
  Heap* heap;
  Vector* stack;          // HtmlParserItem
  Vector* inlines;        // HtmlInlineRecord
  const HtmlRuleTables* tables;
  HtmlParserHandlers handlers;
  void* user;
  // The token being handled (the token item on top), its element id when it
  // is a tag (looked up once), and its handling count.
  HtmlToken* token;
  int32_t tokenElement;
  uint32_t handled;
  uint32_t handledLimit;
  uint64_t line, column, offset;  // of the last token pushed (warnings)
  uint32_t openElements;
  uint32_t openById[HtmlElUnknown + 1];
  uint32_t nextSerial;
  bool started;
  Vector* spare[32];      // emptied entry vectors for reuse
  uint32_t spareCount;
  HtmlToken* madeGt;      // shared made-up tokens
  HtmlToken* madeEq;
  HtmlToken* madeSpace;
  HtmlToken* madeQuotes;
  HtmlToken* madeEnd[HtmlElUnknown];
  HtmlToken* madeStart[HtmlElUnknown];
};

// ---- stack ------------------------------------------------------------------

inline size_t HpCount(HtmlParser* p) { return p->stack->count; }
inline HtmlParserItem* HpItem(HtmlParser* p, size_t i) { return static_cast<HtmlParserItem*>(VectorData(p->stack)) + i; }
inline HtmlParserItem* HpCur(HtmlParser* p) { return HpItem(p, HpCount(p) - 1); }
inline bool HpIsElement(const HtmlParserItem* it) { return it->state >= HtmlStateHtmlStart && it->state <= HtmlStateUnknownEnd; }

ResultCode HpPushItem(HtmlParser* p, const HtmlParserItem& item);
// Removes the top item, releasing what it holds, and keeps the counts.
void HpPopItem(HtmlParser* p);
ResultCode HpNewEntries(HtmlParser* p, Vector** entries);
ResultCode HpAppendEntry(HtmlParser* p, Vector** entries, int32_t origin, HtmlToken* token);
// Moves the token being handled into the entries of the current item.
ResultCode HpTakeToken(HtmlParser* p, int32_t origin);
void HpDropToken(HtmlParser* p);

// ---- events -----------------------------------------------------------------

ResultCode HpWarn(HtmlParser* p, int32_t code, const char* message);
ResultCode HpWarnAt(HtmlParser* p, int32_t code, const char* message, bool noPosition);
ResultCode HpText(HtmlParser* p, int32_t origin, HtmlToken* token);
ResultCode HpSlot(HtmlParser* p, ResultCode (*handler)(void*));
ResultCode HpPassThrough(HtmlParser* p, Vector* entries);

// ---- elements ---------------------------------------------------------------

// Opens an element the builder supplies, in its content state (or its
// end-tag state when endState), with made-up "<x" ">" entries or none.
ResultCode HpOpenImplied(HtmlParser* p, int32_t element, bool withEntries, uint32_t flags, bool endState);
// Turns the token being handled into an element item in its start-tag state.
ResultCode HpStartElement(HtmlParser* p, int32_t element, uint32_t flags, int32_t firstOrigin);
// Turns the token being handled into a pass-through item (an ignored tag).
ResultCode HpIgnoreTag(HtmlParser* p);
// Closes the current element as the builder does: with a made-up end tag
// (madeUp) or no entries; unknown elements end through slot 11.
ResultCode HpCloseCurrent(HtmlParser* p, bool madeUp);
// The ">" of an end tag closed the current element (entries are its own).
ResultCode HpCloseByEndTag(HtmlParser* p);
// The ">" of a start tag: slot 9, then the open-inline list.
ResultCode HpOpenByStartTag(HtmlParser* p);
// Folds an attribute item into its element.
ResultCode HpFoldAttribute(HtmlParser* p);
// Turns an unfinished tag (the current item) into one text token to handle
// before the token being handled.
ResultCode HpTagToText(HtmlParser* p);
// Handles the token being handled until it is consumed.
ResultCode HpHandleLoop(HtmlParser* p);
// The made-up end tag "</x" of an element.
ResultCode HpMadeEnd(HtmlParser* p, int32_t element, HtmlToken** token);

// The lower-case name of an element for messages and names ("unknown").
inline const char* HpName(int32_t element) { return HtmlElements[element].name; }
inline bool HpAccepts(int32_t contentState, int32_t element) {
  return HtmlContentSets[HtmlStateContentModel(contentState)].Has(element);
}
inline uint32_t HpClasses(int32_t element) { return HtmlElements[element].classes; }

// ---- the repair step and the end of input -----------------------------------

ResultCode HpRepair(HtmlParser* p);
ResultCode HpFinish(HtmlParser* p);
