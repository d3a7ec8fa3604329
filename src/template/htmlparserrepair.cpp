// The repair step (a token no rule takes) and the end of input.
#include <cstring>

#include "template/htmlparserrepair.h"

namespace {

// Warning messages, passed as they stand ("%s" is never filled in).
const char kWsInAttribute[] = "Whitespace not allowed between attribute";
const char kNoWsBetween[] = "No whitespace between attributes";
const char kNoValue[] = "Attribute with no value";
const char kTextInElement[] = "Text content within a %s element is not valid";
const char kTextInHtml[] = "Text content within an HTML element is not valid";
const char kElementWithin[] = "%s element within a %s element is not valid";
const char kElementNotValidWithin[] = "%s element not valid within a %s element";
const char kInsideBodyNotAfterBody[] = "%s element should be inside BODY not after BODY";
const char kNoClosingTag[] = "Element has no closing tag";
const char kElementNotClosed[] = "%s element not closed";
const char kHeadNotClosed[] = "HEAD element not closed";
const char kBodyTag[] = "BODY tag ";
const char kTagNotClosed[] = "%s tag not closed";
const char kNotStarted[] = "%s element not started";
const char kFoundOutsideHead[] = "%s element found outside HEAD";
const char kShouldBeInHead[] = "%s element should be inside HEAD";
const char kTextAfterHtml[] = "Text content after the HTML element is not valid";
const char kInsideBodyNotAfterHtml[] = "%s element should be inside BODY not after HTML";
const char kByInBodyNotAfterHtml[] = "%s element should by in BODY not after HTML";
const char kLiByInBodyNotAfterHtml[] = "LI element should by in BODY not after HTML";
const char kByInBodyNotAfterBody[] = "%s element should by in BODY not after BODY";
const char kLiByInBodyNotAfterBody[] = "LI element should by in BODY not after BODY";
const char kNoHtml[] = "HTML element not found";
const char kNoHead[] = "HEAD element not found";
const char kNoBody[] = "BODY element not found";
const char kNoUl[] = "UL element not found";
const char kNoDl[] = "DL element not found";
const char kIgnoredInvalidWithin[] = "%s open tag has been ignored it is invalid within a %s element";
const char kIgnored[] = "%s open tag has been ignored";
const char kCloseIgnored[] = "%s close tag has been ignored";
const char kUnknownTag[] = "%s open tag is an unknown tag";
const char kValueDetached[] = "Attribute value has erroneously been detached from its name";

// An attribute is an item of its own above its tag until HpFoldAttribute merges it into that tag,
// so while one of these three states is current, the item below it is the tag being written.
bool IsAttr(int32_t s) { return s == HtmlKindAttrName || s == HtmlKindAttrEquals || s == HtmlKindAttrValue; }

// Tags that are never placed out of their own context.
bool NeverPlaced(int32_t id) {
  switch (id) {
    case HtmlElHtml: case HtmlElHead: case HtmlElParam: case HtmlElBody: case HtmlElLegend: case HtmlElCaption:
    case HtmlElThead: case HtmlElTfoot: case HtmlElTbody: case HtmlElColgroup: case HtmlElCol: case HtmlElTr:
    case HtmlElTh: case HtmlElTd: case HtmlElArea: case HtmlElFrame: case HtmlElWbr:
      return true;
    default:
      return false;
  }
}

// Script is left out on purpose of this test: General must not treat it as misplaced, and
// StartTagNotAccepted adds it by hand for the one state, between head and body, where it gets the
// same handling.
bool HeadOnly(int32_t id) {
  return id == HtmlElTitle || id == HtmlElBase || id == HtmlElMeta || id == HtmlElLink || id == HtmlElStyle;
}

// Warns, then hands the whole tag to HpIgnoreTag. A null message skips the warning; a handler that
// fails on the warning stops the push before the tag is touched.
ResultCode Ignore(HtmlParser* p, int32_t code, const char* message) {
  if (message) {
    ResultCode rc = HpWarn(p, code, message);
    if (Failed(rc)) return rc;
  }
  return HpIgnoreTag(p);
}

// The current item is a tag still being written, an attribute or an ignored
// tag: the token joins it as text kept inside the tag.
bool InsideTag(const HtmlParserItem* cur) {
  // Phase 1 is an element's content; any other phase means its start or end tag is still being
  // written. HtmlKindMarkup is not covered here, so callers that care about an open comment or
  // processing instruction test for it themselves.
  int32_t phase = HtmlStatePhase(cur->state);
  return IsAttr(cur->state) || cur->state == HtmlStatePassThrough || (HpIsElement(cur) && phase != 1);
}

ResultCode JoinTag(HtmlParser* p) { return HpTakeToken(p, HtmlOriginIgnored); }

// A start or end tag met a tag that never ended: finish that one first.
ResultCode ResolveOpenTag(HtmlParser* p) {
  // Undoes one layer per call and leaves the token in p->token to be handled again. With an a
  // start tag and the name href written when a b start tag arrives, the first pass folds href into
  // a, the second turns a into text, and only then does b meet the content around it.
  HtmlParserItem* cur = HpCur(p);
  if (IsAttr(cur->state)) return HpFoldAttribute(p);
  if (cur->state == HtmlStatePassThrough) {
    // The entries belong to the item, so they are reported before it is popped. On failure the
    // item stays on the stack.
    ResultCode rc = HpPassThrough(p, cur->entries);
    if (Failed(rc)) return rc;
    HpPopItem(p);
    return ResultOk;
  }
  if (cur->state == HtmlKindMarkup) return HpCloseCurrent(p, false);
  return HpTagToText(p);
}

// True for an element such as br whose start tag is complete but which may hold nothing. Unknown
// elements are ruled out before the class lookup.
bool EmptyOpen(const HtmlParserItem* cur) {
  return HpIsElement(cur) && HtmlStatePhase(cur->state) == 1 && cur->element != HtmlElUnknown &&
         (HpClasses(cur->element) & HtmlClassEmpty);
}

// Does not take the token: once the empty element is closed, the same token is tried again against
// its parent.
ResultCode CloseEmpty(HtmlParser* p) {
  ResultCode rc = HpWarn(p, 7, kNoClosingTag);
  if (Failed(rc)) return rc;
  return HpCloseCurrent(p, true);
}

// Ends the unknown elements on top of the stack down to (not including) the
// item at index keep.
ResultCode EndUnknownsTo(HtmlParser* p, size_t keep) {
  // HpCount - 1 is the index of the current item and is read afresh after each close. With keep 3
  // and six items, items 5 and 4 are closed if both are unknown and the loop stops at 3. A known
  // element on the way stops it earlier.
  while (HpCount(p) - 1 > keep && HpCur(p)->element == HtmlElUnknown && HpIsElement(HpCur(p))) {
    ResultCode rc = HpCloseCurrent(p, false);
    if (Failed(rc)) return rc;
  }
  return ResultOk;
}

// Handles text or whitespace that the current content model refuses. A missing html, head or body
// is opened one per call while the token stays pending, so the same text comes back until some
// element takes it or one of the branches below reports it where it stands.
ResultCode TextNotAccepted(HtmlParser* p) {
  HtmlParserItem* cur = HpCur(p);
  int32_t s = cur->state;
  ResultCode rc;
  switch (s) {
    case HtmlStateDocumentBefore:
      rc = HpWarn(p, 11, kNoHtml);
      return Failed(rc) ? rc : HpOpenImplied(p, HtmlElHtml, false, HtmlFlagBuilder, false);
    case HtmlStateHtmlHead:
      rc = HpWarn(p, 12, kNoHead);
      return Failed(rc) ? rc : HpOpenImplied(p, HtmlElHead, true, HtmlFlagBuilder, false);
    case HtmlStateHtmlBody:
      rc = HpWarn(p, 13, kNoBody);
      return Failed(rc) ? rc : HpOpenImplied(p, HtmlElBody, true, HtmlFlagBuilder, false);
    case HtmlStateHtmlAfterBody:
    case HtmlStateDocumentAfter:
      rc = s == HtmlStateHtmlAfterBody ? HpWarn(p, 4, kTextInHtml) : HpWarn(p, 10, kTextAfterHtml);
      if (Failed(rc)) return rc;
      // The notice must come before the text it announces. No body is reopened: the text is
      // reported with the relocated origin, and the token is dropped even if the handler fails,
      // with rc keeping that result.
      rc = HpSlot(p, p->handlers.contentAfterBody);
      if (Failed(rc)) return rc;
      rc = HpText(p, HtmlOriginRelocated, p->token);
      HpDropToken(p);
      return rc;
    default:
      break;
  }
  int32_t element = cur->element;
  rc = HpWarn(p, 4, kTextInElement);
  if (Failed(rc)) return rc;
  if (element == HtmlElThead || element == HtmlElTbody || element == HtmlElTr) {
    // Counts down from the current item to the nearest table. With document, html, body, table,
    // tbody and tr open, i starts at 5 with distance 0, passes tbody at 1 and stops at the table
    // with 2. Index 0, the document item, is never examined.
    uint32_t distance = 0;
    for (size_t i = HpCount(p) - 1; i > 0 && distance < HtmlMaxOpenElements; i--, distance++) {
      if (HpItem(p, i)->element == HtmlElTable && HpIsElement(HpItem(p, i))) break;
    }
    if (p->handlers.tableText) {
      rc = p->handlers.tableText(p->user, distance);
      if (Failed(rc)) return rc;
    }
    rc = HpText(p, HtmlOriginRelocated, p->token);
    HpDropToken(p);
    return rc;
  }
  // Any other element is closed and the text is tried again in its parent.
  return HpCloseCurrent(p, true);
}

ResultCode AfterBody(HtmlParser* p, int32_t id) {
  // Serves two states: after body but still inside html, and after html. They differ only in the
  // warnings chosen. The body's content model is asked before the head's, so an element that both
  // accept is treated as body content.
  bool afterHtml = HpCur(p)->state == HtmlStateDocumentAfter;
  ResultCode rc;
  if (id == HtmlElUnknown) {
    rc = HpSlot(p, p->handlers.contentAfterBody);
    if (Failed(rc)) return rc;
    rc = HpWarn(p, 18, kUnknownTag);
    if (Failed(rc)) return rc;
    return HpStartElement(p, HtmlElUnknown, HtmlFlagIgnored | HtmlFlagAfterBody, HtmlOriginIgnored);
  }
  if (HpAccepts(HtmlContentState(HtmlElBody), id)) {
    rc = afterHtml ? HpWarn(p, 10, kInsideBodyNotAfterHtml) : HpWarn(p, 6, kInsideBodyNotAfterBody);
    if (Failed(rc)) return rc;
    rc = HpSlot(p, p->handlers.contentAfterBody);
    if (Failed(rc)) return rc;
    return HpStartElement(p, id, HtmlFlagAfterBody, HtmlOriginRelocated);
  }
  if (HpAccepts(HtmlContentState(HtmlElHead), id)) {
    rc = HpWarn(p, 9, kShouldBeInHead);
    if (Failed(rc)) return rc;
    rc = HpSlot(p, p->handlers.headElementOutsideHead);
    if (Failed(rc)) return rc;
    return HpStartElement(p, id, HtmlFlagHeadOutside, HtmlOriginRelocated);
  }
  // A list item cannot stand alone here, so a ul or dl is opened first. The item itself is not
  // started in this call: its token stays pending and meets the new list's content on the next
  // pass.
  if (id == HtmlElDt || id == HtmlElDd || id == HtmlElLi) {
    bool li = id == HtmlElLi;
    rc = HpWarn(p, 10, li ? (afterHtml ? kLiByInBodyNotAfterHtml : kLiByInBodyNotAfterBody)
                          : (afterHtml ? kByInBodyNotAfterHtml : kByInBodyNotAfterBody));
    if (Failed(rc)) return rc;
    rc = HpWarnAt(p, 14, li ? kNoUl : kNoDl, true);
    if (Failed(rc)) return rc;
    rc = HpSlot(p, p->handlers.contentAfterBody);
    if (Failed(rc)) return rc;
    return HpOpenImplied(p, li ? HtmlElUl : HtmlElDl, false, HtmlFlagBuilder | HtmlFlagAfterBody, false);
  }
  if (NeverPlaced(id)) return Ignore(p, 16, kIgnoredInvalidWithin);
  return ErrorUnexpected;
}

ResultCode General(HtmlParser* p, int32_t id) {
  // The order of the tests matters: each one assumes that the cases above it are gone. Branches
  // that close the current element or open an implied one leave the tag pending, so it is judged
  // again in the new context; the others start the element or ignore the tag.
  HtmlParserItem* cur = HpCur(p);
  int32_t s = cur->state;
  int32_t ce = cur->element;
  // Set when the input did not write the current element at this spot. Closing such an element
  // gets no "element within" warning, since the author of the page never opened it there.
  bool byBuilder = (cur->flags & (HtmlFlagBuilder | HtmlFlagReopened)) != 0;
  ResultCode rc;
  if (id == HtmlElUnknown) {
    rc = HpWarn(p, 18, kUnknownTag);
    if (Failed(rc)) return rc;
    return HpStartElement(p, HtmlElUnknown, HtmlFlagIgnored, HtmlOriginIgnored);
  }
  if (HeadOnly(id)) {
    rc = HpWarn(p, 9, kFoundOutsideHead);
    if (Failed(rc)) return rc;
    rc = HpSlot(p, p->handlers.headElementOutsideHead);
    if (Failed(rc)) return rc;
    return HpStartElement(p, id, HtmlFlagHeadOutside, HtmlOriginRelocated);
  }
  if (NeverPlaced(id)) return Ignore(p, 16, kIgnoredInvalidWithin);
  if (id == HtmlElOptgroup || id == HtmlElOption) {
    // Option and optgroup cannot be placed by opening a parent for them. In head they end the
    // head, which lets the body be supplied on a later pass; elsewhere the tag is ignored.
    if (ce == HtmlElHead) {
      if (!(cur->flags & HtmlFlagBuilder)) {
        rc = HpWarn(p, 6, kElementWithin);
        if (Failed(rc)) return rc;
      }
      return HpCloseCurrent(p, false);
    }
    return Ignore(p, 6, kElementNotValidWithin);
  }
  // Closes whatever is current, not necessarily the li. With a b open inside an li, a new li first
  // closes b, then comes back and closes the old li, and then meets the list that held it.
  if (id == HtmlElLi && p->openById[HtmlElLi] > 0) {
    rc = HpWarn(p, 7, kElementNotClosed);
    return Failed(rc) ? rc : HpCloseCurrent(p, true);
  }
  if (id == HtmlElDt || id == HtmlElDd || id == HtmlElLi) {
    int32_t list = id == HtmlElLi ? HtmlElUl : HtmlElDl;
    // The missing list is opened only where the current element would accept it. Otherwise the
    // current element is closed and the test is repeated in its parent, so the list lands at the
    // nearest level that can hold it.
    if (HpAccepts(s, list)) {
      rc = id == HtmlElLi ? HpWarnAt(p, 14, kNoUl, true) : HpWarnAt(p, 15, kNoDl, true);
      return Failed(rc) ? rc : HpOpenImplied(p, list, false, HtmlFlagBuilder, false);
    }
    if (!(cur->flags & HtmlFlagBuilder)) {
      rc = HpWarn(p, 6, kElementWithin);
      if (Failed(rc)) return rc;
    }
    return HpCloseCurrent(p, false);
  }
  // Inline content directly in a form gets a div around it. The div carries HtmlFlagReopened,
  // which keeps later closes of it free of the "not closed" and "element within" warnings.
  if ((HpClasses(id) & HtmlClassInline) && ce == HtmlElForm && s == HtmlContentState(HtmlElForm)) {
    rc = HpWarn(p, 6, kElementNotValidWithin);
    return Failed(rc) ? rc : HpOpenImplied(p, HtmlElDiv, false, HtmlFlagReopened, false);
  }
  if (!byBuilder) {
    rc = HpWarn(p, 6, kElementWithin);
    if (Failed(rc)) return rc;
  }
  // Body is the last resort: closing it for a tag that does not fit would turn all the input that
  // follows into content after body. The tag is given up instead, after warning 6 as well if the
  // input wrote the body itself.
  if (ce == HtmlElBody && s == HtmlContentState(HtmlElBody)) return Ignore(p, 16, kIgnored);
  return HpCloseCurrent(p, true);
}

ResultCode StartTagNotAccepted(HtmlParser* p, int32_t id) {
  HtmlParserItem* cur = HpCur(p);
  ResultCode rc;
  switch (cur->state) {
    case HtmlStateDocumentBefore:
      rc = HpWarn(p, 11, kNoHtml);
      return Failed(rc) ? rc : HpOpenImplied(p, HtmlElHtml, false, HtmlFlagBuilder, false);
    case HtmlStateHtmlHead:
      rc = HpWarn(p, 12, kNoHead);
      return Failed(rc) ? rc : HpOpenImplied(p, HtmlElHead, true, HtmlFlagBuilder, false);
    case HtmlStateHtmlBody:
      // Between head and body these elements are started right here, without opening a body, so
      // that a real body tag can still follow. The origin stays HtmlOriginInput because the tag
      // keeps its place in the input.
      if (HeadOnly(id) || id == HtmlElScript) {
        rc = HpWarn(p, 9, kShouldBeInHead);
        if (Failed(rc)) return rc;
        rc = HpSlot(p, p->handlers.headElementOutsideHead);
        return Failed(rc) ? rc : HpStartElement(p, id, HtmlFlagHeadOutside, HtmlOriginInput);
      }
      rc = HpWarn(p, 13, kNoBody);
      return Failed(rc) ? rc : HpOpenImplied(p, HtmlElBody, true, HtmlFlagBuilder, false);
    case HtmlStateHtmlAfterBody:
    case HtmlStateDocumentAfter:
      return AfterBody(p, id);
    default:
      break;
  }
  if (cur->element == HtmlElHead && HpIsElement(cur)) {
    if (id == HtmlElBody) {
      // A head the builder supplied ends without a word: the body's own
      // tag, attributes and all, is what the input says.
      if (!(cur->flags & HtmlFlagBuilder)) {
        rc = HpWarn(p, 7, kHeadNotClosed);
        if (Failed(rc)) return rc;
      }
      return HpCloseCurrent(p, true);
    }
    // Noscript is dropped rather than passed to General, which would close the head because of it.
    if (id == HtmlElNoscript) return Ignore(p, 16, kIgnoredInvalidWithin);
  }
  return General(p, id);
}

ResultCode EndTagNotTaken(HtmlParser* p, int32_t id) {
  HtmlParserItem* cur = HpCur(p);
  int32_t s = cur->state;
  int32_t ce = HpIsElement(cur) ? cur->element : 0;
  ResultCode rc;
  // An unknown element is matched by text, since all of them share one element id. With x open and
  // y inside it, an end tag for x does not match y, so y is closed; on the next pass the text
  // equals "</" plus x's name and the tag is taken. Other end tags close the unknown elements the
  // same way, one per pass.
  if (s == HtmlStateUnknownContent) {
    HtmlToken* t = p->token;
    if (id == HtmlElUnknown && cur->name) {
      size_t n = strlen(cur->name);
      if (HtmlTokenTextEqualsPair(t, "</", 2, cur->name, n) == ResultOk) {
        cur->state = HtmlStateUnknownEnd;
        return HpTakeToken(p, HtmlOriginIgnored);
      }
    }
    // An unknown element ends where something else closes.
    return HpCloseCurrent(p, false);
  }
  // Even an end tag needs its surroundings, so a missing html, head or body is supplied before the
  // tag is judged.
  if (s == HtmlStateDocumentBefore) {
    rc = HpWarn(p, 11, kNoHtml);
    return Failed(rc) ? rc : HpOpenImplied(p, HtmlElHtml, false, HtmlFlagBuilder, false);
  }
  if (s == HtmlStateHtmlHead) {
    rc = HpWarn(p, 12, kNoHead);
    return Failed(rc) ? rc : HpOpenImplied(p, HtmlElHead, false, HtmlFlagBuilder, false);
  }
  if (s == HtmlStateHtmlBody) {
    rc = HpWarn(p, 13, kNoBody);
    return Failed(rc) ? rc : HpOpenImplied(p, HtmlElBody, false, HtmlFlagBuilder, false);
  }
  // An html end tag while body is current closes the body first and stays pending for the html
  // element below.
  if (id == HtmlElHtml && ce == HtmlElBody && HtmlStatePhase(s) == 1) {
    rc = HpWarn(p, 7, kBodyTag);
    return Failed(rc) ? rc : HpCloseCurrent(p, false);
  }
  if (id == HtmlElBody || id == HtmlElHtml) {
    // These two end tags pass only through elements the builder supplied, closing one per pass. On
    // an element the input wrote they are ignored, and whatever is still open is then closed
    // later, at the latest by HpFinish.
    if (!HpIsElement(cur) || !(cur->flags & HtmlFlagBuilder)) return Ignore(p, 17, kCloseIgnored);
    return HpCloseCurrent(p, false);
  }
  // The element to end is open further down. With i open inside b, a b end tag closes i here and
  // then, on the next pass, reaches b itself. The unknown id is tested first, before it could be
  // used as an index into openById.
  if (id != HtmlElUnknown && p->openById[id] > 0 && HpIsElement(cur)) {
    if (!(cur->flags & (HtmlFlagBuilder | HtmlFlagReopened))) {
      rc = HpWarn(p, 7, kElementNotClosed);
      if (Failed(rc)) return rc;
    }
    return HpCloseCurrent(p, false);
  }
  // An end tag for a block that was never started yields an empty element: a lone p end tag opens
  // an implied p and is then taken as its written end tag. The hr element is kept out because it
  // has no end tag.
  if (id != HtmlElUnknown && id != HtmlElHr && (HpClasses(id) & HtmlClassBlock) && HpAccepts(s, id)) {
    rc = HpWarn(p, 8, kNotStarted);
    if (Failed(rc)) return rc;
    rc = HpOpenImplied(p, id, false, HtmlFlagBuilder, true);
    if (Failed(rc)) return rc;
    return HpTakeToken(p, HtmlOriginInput);
  }
  return Ignore(p, 17, kCloseIgnored);
}

// A token that has no place where it stands: inside a tag it is kept as
// text of the tag, in content it passes through unchanged.
ResultCode Stray(HtmlParser* p) {
  if (InsideTag(HpCur(p))) return JoinTag(p);
  ResultCode rc = ResultOk;
  if (p->handlers.passThrough) {
    HtmlToken* one[1] = {p->token};
    rc = p->handlers.passThrough(p->user, one, 1);
  }
  HpDropToken(p);
  return rc;
}

// ">" or "/>" after an attribute without a value.
ResultCode CompleteValue(HtmlParser* p) {
  // Gives the attribute a value so that handlers see a full pair: checked alone becomes
  // checked=checked, href followed only by "=" gets an empty quoted string, and href={x} gets a
  // copy of the placeholder. The additions carry the builder origin, so a copier still reproduces
  // the input. The closing token itself stays pending.
  HtmlParserItem* attr = HpCur(p);
  bool equals = attr->state == HtmlKindAttrEquals;
  HtmlToken* lastOfAttr = nullptr;
  if (attr->entries) {
    const HtmlEntry* e = static_cast<const HtmlEntry*>(VectorData(attr->entries));
    // Searches backwards past whitespace for the last token of the attribute. It may be the "="
    // itself, in which case no value was written.
    for (size_t i = attr->entries->count; i > 0 && !lastOfAttr; i--) {
      if (e[i - 1].token->type != HtmlTokenWhitespace) lastOfAttr = e[i - 1].token;
    }
  }
  ResultCode rc = HpWarn(p, 3, kNoValue);
  if (Failed(rc)) return rc;
  HtmlToken* value = nullptr;
  if (equals && lastOfAttr && lastOfAttr->type == HtmlTokenPlaceholder) {
    // The copy is made before the fold, while the attribute item that lastOfAttr was read from is
    // still there. If the fold fails, the copy has no other owner and must be released here.
    rc = HtmlTokenClone(lastOfAttr, HtmlTokenAttrValue, &value);
    if (Failed(rc)) return rc;
  }
  rc = HpFoldAttribute(p);
  if (Failed(rc)) {
    HtmlTokenRelease(value);
    return rc;
  }
  HtmlParserItem* element = HpCur(p);
  if (!equals) {
    HtmlToken* eq = nullptr;
    rc = HtmlTokenFromString(p->heap, HtmlTokenEquals, "=", 1, &eq);
    if (Failed(rc)) return rc;
    rc = HpAppendEntry(p, &element->entries, HtmlOriginBuilder, eq);
    if (Failed(rc)) return rc;
    element = HpCur(p);
    if (element->lastAttrName) {
      // No copy can be lost by this assignment: the placeholder clone above is made only when
      // there was an "=", and this branch runs only when there was none.
      rc = HtmlTokenClone(element->lastAttrName, HtmlTokenAttrValue, &value);
      if (Failed(rc)) return rc;
    }
  }
  if (!value) {
    rc = HtmlTokenFromString(p->heap, HtmlTokenAttrValue, "\"\"", 2, &value);
    if (Failed(rc)) return rc;
  }
  return HpAppendEntry(p, &HpCur(p)->entries, HtmlOriginBuilder, value);
}

}  // namespace

// Makes one repair step for a token no rule takes. A branch either uses the token up or changes
// the stack and returns with the token still pending, to be handled again. Each branch of the
// second kind must therefore bring the token closer to a place, or it would run into the limit on
// repeats.
ResultCode HpRepair(HtmlParser* p) {
  HtmlToken* t = p->token;
  HtmlParserItem* cur = HpCur(p);
  int32_t s = cur->state;
  ResultCode rc;
  switch (t->type) {
    case HtmlTokenText:
    case HtmlTokenWhitespace:
      if (s == HtmlKindAttrName || s == HtmlKindAttrEquals) {
        // Text ends the attribute; on the next pass it is kept inside the tag. Whitespace leaves
        // the attribute open instead, so an "=" or value after the space still belongs to it.
        if (t->type == HtmlTokenText) return HpFoldAttribute(p);
        rc = HpWarn(p, 1, kWsInAttribute);
        return Failed(rc) ? rc : HpTakeToken(p, HtmlOriginIgnored);
      }
      if (s == HtmlKindMarkup) {
        rc = HpText(p, HtmlOriginInput, t);
        HpDropToken(p);
        return rc;
      }
      if (InsideTag(cur)) return JoinTag(p);
      if (EmptyOpen(cur)) return CloseEmpty(p);
      if (s == HtmlStateUnknownContent) {
        // The item at index effective, below the unknown elements, decides whether text is
        // allowed. For text in an unknown element inside tr, the unknown element is ended and the
        // text comes back to tr, where TextNotAccepted reports it as table text. Whitespace is
        // passed on without this check.
        if (t->type == HtmlTokenText &&
            !HtmlStateAcceptsText(HpItem(p, static_cast<size_t>(cur->effective))->state)) {
          return EndUnknownsTo(p, static_cast<size_t>(cur->effective));
        }
        rc = HpText(p, HtmlOriginInput, t);
        HpDropToken(p);
        return rc;
      }
      return TextNotAccepted(p);
    case HtmlTokenTagOpen:
    case HtmlTokenEndTagOpen:
      if (InsideTag(cur) || s == HtmlKindMarkup) return ResolveOpenTag(p);
      if (EmptyOpen(cur)) return CloseEmpty(p);
      if (t->type == HtmlTokenEndTagOpen) return EndTagNotTaken(p, p->tokenElement);
      // Proprietary elements are started wherever they stand, with their own message from the
      // element table and no check against the content model.
      if (p->tokenElement != HtmlElUnknown && (HpClasses(p->tokenElement) & HtmlClassProprietary)) {
        rc = HpWarn(p, 5, HtmlElements[p->tokenElement].message);
        return Failed(rc) ? rc : HpStartElement(p, p->tokenElement, 0, HtmlOriginInput);
      }
      return StartTagNotAccepted(p, p->tokenElement);
    case HtmlTokenAttrName:
      if (s == HtmlKindAttrValue) {
        // For a="1"b="2" the first attribute is folded and a made-up space is added to the tag
        // behind it. The name b is not taken yet: it returns with the tag as current item and
        // starts its attribute normally.
        rc = HpFoldAttribute(p);
        if (Failed(rc)) return rc;
        rc = HpWarn(p, 2, kNoWsBetween);
        if (Failed(rc)) return rc;
        HtmlToken* space = nullptr;
        rc = HtmlTokenFromString(p->heap, HtmlTokenWhitespace, " ", 1, &space);
        return Failed(rc) ? rc : HpAppendEntry(p, &HpCur(p)->entries, HtmlOriginBuilder, space);
      }
      // After "=" and a placeholder written as the value, the next name
      // begins the next attribute.
      if (s == HtmlKindAttrEquals) return CompleteValue(p);
      return Stray(p);
    case HtmlTokenAttrValue:
      // A value with no name before it stays in the start tag as an entry with the relocated
      // origin, and is not made into an attribute.
      if (HpIsElement(cur) && HtmlStatePhase(s) == 0 && cur->element != HtmlElUnknown) {
        rc = HpWarn(p, 20, kValueDetached);
        return Failed(rc) ? rc : HpTakeToken(p, HtmlOriginRelocated);
      }
      return Stray(p);
    case HtmlTokenTagEnd:
    case HtmlTokenEmptyTagEnd:
      if (s == HtmlKindAttrName || s == HtmlKindAttrEquals) return CompleteValue(p);
      return Stray(p);
    case HtmlTokenDeclaration:
    case HtmlTokenPiOpen:
    case HtmlTokenCommentOpen:
      if (InsideTag(cur)) return ResolveOpenTag(p);
      return Stray(p);
    default:
      return Stray(p);
  }
}

ResultCode HpFinish(HtmlParser* p) {
  // Each pass settles only the top of the stack, until just the document item is left. Empty input
  // runs through the same steps: html, head and body are supplied with warnings 11, 12 and 13 and
  // closed again, so handlers get a complete document.
  for (;;) {
    HtmlParserItem* cur = HpCur(p);
    int32_t s = cur->state;
    ResultCode rc = ResultOk;
    if (HpCount(p) == 1 && s == HtmlStateDocumentAfter) break;
    if (IsAttr(s)) {
      rc = HpFoldAttribute(p);
    } else if (s == HtmlKindMarkup) {
      return ErrorUnexpected;
    } else if (s == HtmlStatePassThrough) {
      rc = HpPassThrough(p, cur->entries);
      if (Succeeded(rc)) HpPopItem(p);
    } else if (HpIsElement(cur) && HtmlStatePhase(s) != 1) {
      rc = HpTagToText(p);
    } else if (s == HtmlStateDocumentBefore) {
      rc = HpWarn(p, 11, kNoHtml);
      if (Succeeded(rc)) rc = HpOpenImplied(p, HtmlElHtml, false, HtmlFlagBuilder, false);
    } else if (s == HtmlStateHtmlHead) {
      rc = HpWarn(p, 12, kNoHead);
      if (Succeeded(rc)) rc = HpOpenImplied(p, HtmlElHead, true, HtmlFlagBuilder, false);
    } else if (s == HtmlStateHtmlBody) {
      rc = HpWarn(p, 13, kNoBody);
      if (Succeeded(rc)) rc = HpOpenImplied(p, HtmlElBody, true, HtmlFlagBuilder, false);
    } else if (HpIsElement(cur)) {
      // Only elements the input opened and left open are worth a warning; those that are unknown,
      // supplied, reopened or already flagged as ignored end without one.
      if (cur->element != HtmlElUnknown && !(cur->flags & (HtmlFlagBuilder | HtmlFlagReopened | HtmlFlagIgnored))) {
        rc = HpWarn(p, 7, kTagNotClosed);
      }
      if (Succeeded(rc)) rc = HpCloseCurrent(p, false);
    } else {
      return ErrorUnexpected;
    }
    if (Failed(rc)) return rc;
  }
  // The document item is popped before the last event, which is raised only if all the closing
  // steps succeeded.
  HpPopItem(p);
  return HpSlot(p, p->handlers.endDocument);
}
