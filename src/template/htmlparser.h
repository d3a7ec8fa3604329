// HtmlParser: the validating tree builder. Fed the lexer's tokens one at a
// time, it checks each start tag and each piece of text against the content
// model of the element that is open, repairs what does not fit (missing
// html, head and body, missing end tags, inline elements reopened across
// block boundaries, empty elements, tags that cannot be placed) and reports
// the document through a table of 19 handlers. It builds no tree itself:
// HTMLDocument builds nodes from the events, the template engine copies
// tokens and acts on placeholders.
//
// Every repair is visible through the events: a missing element is opened
// and closed like a written one, and the tokens the builder makes up for it
// carry origin 1 so that a copier can leave them out. Joining, in event
// order, every token handed to the handlers with an origin other than 1
// gives back the input less byte-order marks and characters the lexer
// dropped (a placeholder in a comment or processing instruction is seen by
// slot 17 only, in its place among the comment's events).
//
// What handlers can rely on:
//  - Placeholders reach slot 17 first. In content they also reach slot 12;
//    inside a start tag, an ignored or unknown tag, or an end tag they stay
//    among that tag's entries (slots 9, 10, 13); in a comment or processing
//    instruction only slot 17 sees them. '<{x}>' is an unknown element named
//    by its placeholder, and '</{x}>' closes it: both reach slot 10.
//  - Slot 13 follows every slot 9, the builder's own closes included; an
//    unknown element, opened through slot 10, ends through slot 10 (its end
//    tag) or slot 11 (ended by the builder).
//  - A tag still unfinished when something else begins (another tag,
//    markup, the end of input) becomes text, handled before what follows.
//
// Bounds (outside input): at most HtmlMaxOpenElements elements are open at
// once; the open-inline list holds at most HtmlMaxOpenInline records; one
// token is handled again at most (open elements + 32) times, after which the
// push fails with ErrorUnexpected. Nothing recurses per element.
#pragma once
#include <cstddef>
#include <cstdint>

#include "base/heap.h"
#include "base/result.h"
#include "buildconfig.h"
#include "template/htmlelements.h"
#include "template/htmltoken.h"

constexpr uint32_t HtmlMaxOpenElements = ZORVO_HTML_MAX_OPEN_ELEMENTS;
constexpr uint32_t HtmlMaxOpenInline = ZORVO_HTML_MAX_OPEN_INLINE;

// Origins of token entries and text records.
constexpr int32_t HtmlOriginInput = 0;     // from the input
constexpr int32_t HtmlOriginBuilder = 1;   // made up by the builder; every entry of a reopened element
constexpr int32_t HtmlOriginIgnored = 2;   // a tag ignored or unknown, or text kept inside a tag
constexpr int32_t HtmlOriginRelocated = 3; // a start tag or text the builder placed elsewhere

// Element item flags.
constexpr uint32_t HtmlFlagBuilder = 1;
constexpr uint32_t HtmlFlagReopened = 2;
constexpr uint32_t HtmlFlagIgnored = 4;
constexpr uint32_t HtmlFlagHeadOutside = 8;
constexpr uint32_t HtmlFlagAfterBody = 16;

// Placeholder contexts (slot 17).
constexpr int32_t HtmlPlaceholderContent = 0;
constexpr int32_t HtmlPlaceholderMarkup = 1;      // inside a processing instruction or comment
constexpr int32_t HtmlPlaceholderAttribute = 3;   // in a start tag in the place of an attribute
constexpr int32_t HtmlPlaceholderValue = 4;       // inside a value, or an ignored or unknown tag
constexpr int32_t HtmlPlaceholderTagName = 5;     // the name of a start tag
constexpr int32_t HtmlPlaceholderEndTagName = 6;  // the name of an end tag
constexpr int32_t HtmlPlaceholderEndTag = 7;      // elsewhere inside an end tag

struct HtmlEntry {
  int32_t origin;
  HtmlToken* token;
};

struct HtmlAttributePair {
  HtmlToken* name;
  HtmlToken* value;  // null when the attribute has none
};

// The handler table. A null slot is skipped; a negative result stops the
// current push or finish and is returned. Tokens are borrowed for the call
// (AddRef to keep one).
struct HtmlParserHandlers {
  // 0: before the first token; bom is all bits set when it is a BOM token.
  ResultCode (*startDocument)(void* user, uint32_t bom);
  // 1: a "<!...>" token.
  ResultCode (*declaration)(void* user, HtmlToken* token);
  // 2: at the end of finish.
  ResultCode (*endDocument)(void* user);
  // 3, 4, 5: "<?", its text, its ">".
  ResultCode (*piBegin)(void* user, HtmlToken* token);
  ResultCode (*piText)(void* user, HtmlToken* token);
  ResultCode (*piEnd)(void* user, HtmlToken* token);
  // 6, 7, 8: "<!--", its text, "-->".
  ResultCode (*commentBegin)(void* user, HtmlToken* token);
  ResultCode (*commentText)(void* user, HtmlToken* token);
  ResultCode (*commentEnd)(void* user, HtmlToken* token);
  // 9: an element opened (entries null for one the builder made without).
  ResultCode (*openElement)(void* user, int32_t element, const HtmlEntry* entries, uint32_t entryCount,
                            const HtmlAttributePair* pairs, uint32_t pairCount);
  // 10: tokens passed through unchanged (an ignored tag, an unknown
  // element's tags, a stray "/>").
  ResultCode (*passThrough)(void* user, HtmlToken* const* tokens, uint32_t count);
  // 11: an element ended with no end-tag name (null, 0).
  ResultCode (*endedWithoutTag)(void* user, const HtmlEntry* entries, uint32_t count);
  // 12: text, whitespace or a placeholder in content.
  ResultCode (*text)(void* user, const HtmlEntry* record);
  // 13: an element closed (entries null for a close without them).
  ResultCode (*closeElement)(void* user, int32_t element, const HtmlEntry* entries, uint32_t entryCount);
  // 14: a head element is about to be opened outside head.
  ResultCode (*headElementOutsideHead)(void* user);
  // 15: content after body or html is about to be handled.
  ResultCode (*contentAfterBody)(void* user);
  // 16: text inside a table structure; distance = open elements from the
  // current one down to the table, the table not counted.
  ResultCode (*tableText)(void* user, uint32_t distance);
  // 17: every placeholder token; name is null or an element name.
  ResultCode (*placeholder)(void* user, int32_t context, const char* name, uint32_t nameLength, HtmlToken* token);
  // 18: a repair; message unformatted ("%s" left in).
  ResultCode (*warning)(void* user, int32_t code, const char* message, uint32_t zero, uint64_t line, uint64_t column,
                        uint64_t offset);
};
static_assert(sizeof(HtmlParserHandlers) == 19 * sizeof(void*), "the handler table has 19 slots");

struct HtmlParser;

ResultCode HtmlParserCreate(Heap* heap, const HtmlParserHandlers* handlers, void* user, HtmlParser** parser);
// Takes over the token reference; every event it causes is raised before it
// returns.
ResultCode HtmlParserPush(HtmlParser* parser, HtmlToken* token);
// End of input: closes everything and raises the end of the document.
ResultCode HtmlParserFinish(HtmlParser* parser);
void HtmlParserDestroy(HtmlParser* parser);
