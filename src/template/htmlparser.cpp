/*
 * Turns HtmlTokens, pushed one at a time, into open, close, text, placeholder and markup events
 * while keeping a stack of open elements, half-read tags and attributes. HtmlParserPush stores the
 * token in p->token and HpHandleLoop offers it to Dispatch, then to HpRepair when no rule applies,
 * until something has taken or dropped it. Tag tokens gather as entries on the top stack item, and
 * the ">" that ends the tag raises the event with them. Open inline elements also have a record in
 * p->inlines, which outlives their stack item so that Reopen can open them again after an
 * enclosing element closes. HtmlParserFinish ends the document, after which a further push fails.
 */
#include "template/htmlparser.h"

#include <cstring>

#include "base/log.h"
#include "template/htmlparserrepair.h"

// ---- stack ------------------------------------------------------------------

ResultCode HpNewEntries(HtmlParser* p, Vector** entries) {
  // Spare vectors were cleared by ReleaseEntries before being stored, so a reused one starts empty
  // just like a new one.
  if (p->spareCount > 0) {
    *entries = p->spare[--p->spareCount];
    return ResultOk;
  }
  return VectorCreate(p->heap, sizeof(HtmlEntry), entries);
}

// Takes over the caller's reference to the token whatever the outcome: on success the list holds
// it, on failure it is released here. A caller must therefore not release the token after an
// error. The list is created on first use, so an item without tokens keeps a null entries pointer.
ResultCode HpAppendEntry(HtmlParser* p, Vector** entries, int32_t origin, HtmlToken* token) {
  if (!*entries) {
    ResultCode rc = HpNewEntries(p, entries);
    if (Failed(rc)) {
      HtmlTokenRelease(token);
      return rc;
    }
  }
  HtmlEntry e{origin, token};
  ResultCode rc = VectorAppend(entries, &e);
  if (Failed(rc)) HtmlTokenRelease(token);
  return rc;
}

namespace {

// Drops the token references and then keeps the emptied vector for HpNewEntries while p->spare has
// room. The caller must clear its own pointer afterwards if it lives on, since the vector may soon
// belong to another item.
void ReleaseEntries(HtmlParser* p, Vector* entries) {
  if (!entries) return;
  HtmlEntry* e = static_cast<HtmlEntry*>(VectorData(entries));
  for (size_t i = 0; i < entries->count; i++) HtmlTokenRelease(e[i].token);
  VectorClear(entries);
  if (p->spareCount < sizeof(p->spare) / sizeof(p->spare[0])) {
    p->spare[p->spareCount++] = entries;
  } else {
    VectorDestroy(entries);
  }
}

HtmlInlineRecord* Records(HtmlParser* p) { return static_cast<HtmlInlineRecord*>(VectorData(p->inlines)); }

// Records are found by serial and not by index, because HpCloseByEndTag removes records from the
// middle of the list and shifts those behind them. Returns -1 when the record is gone.
int FindRecord(HtmlParser* p, uint32_t serial) {
  HtmlInlineRecord* r = Records(p);
  for (size_t i = 0; i < p->inlines->count; i++) {
    if (r[i].serial == serial) return static_cast<int>(i);
  }
  return -1;
}

}  // namespace

ResultCode HpPushItem(HtmlParser* p, const HtmlParserItem& item) {
  HtmlParserItem copy = item;
  // An unknown element remembers the index of the nearest item below that is not itself an unknown
  // element. With body at index 2, an unknown element pushed at 3 gets effective 2, and another
  // pushed at 4 copies that 2 from its neighbour instead of pointing at 3.
  if (copy.element == HtmlElUnknown && HpIsElement(&copy)) {
    size_t below = HpCount(p) - 1;
    HtmlParserItem* b = HpItem(p, below);
    copy.effective = (b->element == HtmlElUnknown && HpIsElement(b)) ? b->effective : static_cast<int32_t>(below);
  }
  ResultCode rc = VectorAppend(&p->stack, &copy);
  if (Failed(rc)) return rc;
  // These counters are raised only after the append succeeded and are lowered again in HpPopItem,
  // so they match what is on the stack. HpPopItem must be the way out for elements.
  if (HpIsElement(&copy)) {
    p->openElements++;
    p->openById[copy.element]++;
  }
  return ResultOk;
}

// Frees what the item owns, its entries and its name, and raises no event; callers report the
// close themselves. The stack must not be empty.
void HpPopItem(HtmlParser* p) {
  HtmlParserItem* it = HpCur(p);
  ReleaseEntries(p, it->entries);
  if (it->name) MemoryFree(p->heap, 0, it->name);
  if (HpIsElement(it)) {
    p->openElements--;
    p->openById[it->element]--;
    // The record is marked closed but stays in p->inlines, which is what lets Reopen bring the
    // element back later. Only HpCloseByEndTag takes a record out of the list.
    if (it->record) {
      int r = FindRecord(p, it->record);
      if (r >= 0) Records(p)[r].open = 0;
    }
  }
  VectorPop(&p->stack);
}

ResultCode HpTakeToken(HtmlParser* p, int32_t origin) {
  // p->token is cleared before the append because HpAppendEntry releases the token on failure; a
  // pointer left behind would be released a second time. The null also ends the loop in
  // HpHandleLoop.
  HtmlToken* t = p->token;
  p->token = nullptr;
  return HpAppendEntry(p, &HpCur(p)->entries, origin, t);
}

void HpDropToken(HtmlParser* p) {
  HtmlTokenRelease(p->token);
  p->token = nullptr;
}

// ---- events -----------------------------------------------------------------

ResultCode HpWarnAt(HtmlParser* p, int32_t code, const char* message, bool noPosition) {
  // Without a handler a warning is silently passed over. The position is that of the last pushed
  // token, so warnings raised while HpTagToText handles its joined text still point at the token
  // that caused it.
  if (!p->handlers.warning) return ResultOk;
  if (noPosition) return p->handlers.warning(p->user, code, message, 0, 0, 0, 0);
  return p->handlers.warning(p->user, code, message, 0, p->line, p->column, p->offset);
}

ResultCode HpWarn(HtmlParser* p, int32_t code, const char* message) { return HpWarnAt(p, code, message, false); }

ResultCode HpText(HtmlParser* p, int32_t origin, HtmlToken* token) {
  if (!p->handlers.text) return ResultOk;
  // The entry lives on the stack for the length of the call and the token is only lent to the
  // handler; the caller still has to drop it.
  HtmlEntry record{origin, token};
  return p->handlers.text(p->user, &record);
}

ResultCode HpSlot(HtmlParser* p, ResultCode (*handler)(void*)) { return handler ? handler(p->user) : ResultOk; }

// Lends the tokens to the handler as a plain array, without their origins. Up to 16 fit in the
// local array, 17 or more need a heap block, which is freed before returning even when the handler
// fails. The entries stay with the caller.
ResultCode HpPassThrough(HtmlParser* p, Vector* entries) {
  if (!p->handlers.passThrough || !entries || entries->count == 0) return ResultOk;
  HtmlToken* local[16];
  HtmlToken** tokens = local;
  if (entries->count > 16) {
    tokens = static_cast<HtmlToken**>(MemoryAlloc(p->heap, 0, entries->count * sizeof(HtmlToken*)));
    if (!tokens) return ErrorOutOfMemory;
  }
  const HtmlEntry* e = static_cast<const HtmlEntry*>(VectorData(entries));
  for (size_t i = 0; i < entries->count; i++) tokens[i] = e[i].token;
  ResultCode rc = p->handlers.passThrough(p->user, tokens, static_cast<uint32_t>(entries->count));
  if (tokens != local) MemoryFree(p->heap, 0, tokens);
  return rc;
}

namespace {

// Raises the open event with the full entry list and, if asked, a view of it as name and value
// pairs. Entries, tokens and pairs are lent for the call; the pairs array is gone when it returns.
ResultCode RaiseOpen(HtmlParser* p, int32_t element, Vector* entries, bool withPairs) {
  if (!p->handlers.openElement) return ResultOk;
  const HtmlEntry* e = entries ? static_cast<const HtmlEntry*>(VectorData(entries)) : nullptr;
  uint32_t n = entries ? static_cast<uint32_t>(entries->count) : 0;
  HtmlAttributePair local[32];
  HtmlAttributePair* pairs = local;
  uint32_t pairCount = 0;
  if (withPairs) {
    // Counting the names first gives the exact upper bound for pairCount, as a pair is started
    // only by a name token.
    uint32_t names = 0;
    for (uint32_t i = 0; i < n; i++) names += e[i].token->type == HtmlTokenAttrName ? 1 : 0;
    if (names > 32) {
      pairs = static_cast<HtmlAttributePair*>(MemoryAlloc(p->heap, 0, names * sizeof(HtmlAttributePair)));
      if (!pairs) return ErrorOutOfMemory;
    }
    for (uint32_t i = 0; i < n; i++) {
      int32_t type = e[i].token->type;
      if (type == HtmlTokenAttrName) {
        // A name starts a pair with a null value, and the next value token fills it. The tokens x,
        // =, 1, y give {x, 1} and {y, null}. If a value comes in several tokens, the pair holds
        // the first and the others are found in the entry list alone.
        pairs[pairCount++] = {e[i].token, nullptr};
      } else if (type == HtmlTokenAttrValue && pairCount > 0 && !pairs[pairCount - 1].value) {
        pairs[pairCount - 1].value = e[i].token;
      }
    }
  }
  ResultCode rc = p->handlers.openElement(p->user, element, n ? e : nullptr, n, pairCount ? pairs : nullptr, pairCount);
  if (pairs != local) MemoryFree(p->heap, 0, pairs);
  return rc;
}

// Reopens the records of the open-inline list from index from on whose
// element is not open now, each inside the one before.
ResultCode Reopen(HtmlParser* p, size_t from) {
  for (size_t i = from; i < p->inlines->count; i++) {
    // The record keeps its entries; the new stack item gets just the serial and a null entries
    // pointer. Popping the item thus cannot free the tokens, and the same record can be opened
    // again many times.
    HtmlInlineRecord r = Records(p)[i];
    if (r.open) continue;
    // At the nesting limit the remaining records stay in the list as closed, so a later call can
    // still open them when there is room.
    if (p->openElements >= HtmlMaxOpenElements) break;
    HtmlParserItem item{};
    item.state = r.contentState;
    item.element = r.element;
    item.flags = HtmlFlagReopened;
    item.record = r.serial;
    ResultCode rc = HpPushItem(p, item);
    if (Failed(rc)) return rc;
    // Marked before the event is raised, so that the record agrees with the stack even if the
    // handler fails.
    Records(p)[i].open = 1;
    rc = RaiseOpen(p, r.element, r.entries, false);
    if (Failed(rc)) return rc;
  }
  return ResultOk;
}

// Elements for which this is true get a record on opening and lose it at their end tag. Both
// HpOpenByStartTag and HpCloseByEndTag ask here, so they stay in step.
bool TakesInlineRecord(int32_t element) {
  uint32_t c = HpClasses(element);
  return (c & HtmlClassInline) && !(c & HtmlClassEmpty) && element != HtmlElObject && element != HtmlElApplet;
}

// The parent takes the state the closed element's end tag gives it.
void AfterClose(HtmlParser* p, int32_t element) {
  if (element == HtmlElHtml) {
    // The item was popped before this call, so the current item is the parent. Closing html moves
    // the document item from its before state to its after state; other elements change nothing.
    HtmlParserItem* parent = HpCur(p);
    if (parent->state == HtmlStateDocumentBefore) parent->state = HtmlStateDocumentAfter;
  }
}

}  // namespace

// ---- elements ---------------------------------------------------------------

ResultCode HpMadeEnd(HtmlParser* p, int32_t element, HtmlToken** token) {
  // The token is made once per element and cached. The cache keeps one reference until
  // HtmlParserDestroy and the caller gets a second one, which it must release. The 16-byte buffer
  // leaves room for 14 bytes of name after "</", and element must be a known one, as the name
  // comes from HpName.
  if (!p->madeEnd[element]) {
    char text[16] = "</";
    size_t n = strlen(HpName(element));
    memcpy(text + 2, HpName(element), n);
    ResultCode rc = HtmlTokenFromString(p->heap, HtmlTokenEndTagOpen, text, static_cast<ptrdiff_t>(n + 2),
                                        &p->madeEnd[element]);
    if (Failed(rc)) return rc;
  }
  *token = p->madeEnd[element];
  HtmlTokenAddRef(*token);
  return ResultOk;
}

namespace {

ResultCode MadeStart(HtmlParser* p, int32_t element, HtmlToken** token) {
  // Same caching and ownership as HpMadeEnd, with the text "<" plus the name and no ">"; that is a
  // separate token.
  if (!p->madeStart[element]) {
    char text[16] = "<";
    size_t n = strlen(HpName(element));
    memcpy(text + 1, HpName(element), n);
    ResultCode rc =
        HtmlTokenFromString(p->heap, HtmlTokenTagOpen, text, static_cast<ptrdiff_t>(n + 1), &p->madeStart[element]);
    if (Failed(rc)) return rc;
  }
  *token = p->madeStart[element];
  HtmlTokenAddRef(*token);
  return ResultOk;
}

// Cache for made-up tokens that do not depend on an element. The slot must be a field that
// HtmlParserDestroy releases.
ResultCode Made(HtmlParser* p, HtmlToken** slot, int32_t type, const char* text, HtmlToken** token) {
  if (!*slot) {
    ResultCode rc = HtmlTokenFromString(p->heap, type, text, -1, slot);
    if (Failed(rc)) return rc;
  }
  *token = *slot;
  HtmlTokenAddRef(*token);
  return ResultOk;
}

// Moves html through its phases as the start-tag rules do.
void ParentOnOpen(HtmlParser* p, int32_t element, size_t parentIndex) {
  // The two steps apply in order: head moves html from its head state to its body state, and body
  // moves it from there to after-body. A body opened while html is still in its head state moves
  // nothing. The parent is passed as an index because pushing the child may move the stack's
  // storage.
  HtmlParserItem* parent = HpItem(p, parentIndex);
  if (element == HtmlElHead && parent->state == HtmlStateHtmlHead) parent->state = HtmlStateHtmlBody;
  if (element == HtmlElBody && parent->state == HtmlStateHtmlBody) parent->state = HtmlStateHtmlAfterBody;
}

}  // namespace

ResultCode HpOpenImplied(HtmlParser* p, int32_t element, bool withEntries, uint32_t flags, bool endState) {
  // Made-up elements are few and close to the root; this bound only stops a
  // mistake from growing the stack.
  if (p->openElements >= HtmlMaxOpenElements + 8) return ErrorUnexpected;
  // Opens an element that has no start tag in the input and raises its open event at once. With
  // withEntries the handler sees made-up tokens such as "<p" and ">", marked HtmlOriginBuilder;
  // otherwise it sees none. With endState the element begins in its end-tag state, so the next ">"
  // closes it through HpCloseByEndTag. No inline record is made, hence it is not reopened.
  HtmlParserItem item{};
  item.state = endState ? HtmlEndState(element) : HtmlContentState(element);
  item.element = element;
  item.flags = flags;
  size_t parent = HpCount(p) - 1;
  ResultCode rc = HpPushItem(p, item);
  if (Failed(rc)) return rc;
  ParentOnOpen(p, element, parent);
  Vector* entries = nullptr;
  if (withEntries) {
    HtmlToken* t = nullptr;
    rc = MadeStart(p, element, &t);
    if (Failed(rc)) return rc;
    rc = HpAppendEntry(p, &entries, HtmlOriginBuilder, t);
    if (Failed(rc)) return rc;
    rc = Made(p, &p->madeGt, HtmlTokenTagEnd, ">", &t);
    if (Failed(rc)) return rc;
    rc = HpAppendEntry(p, &entries, HtmlOriginBuilder, t);
    if (Failed(rc)) {
      ReleaseEntries(p, entries);
      return rc;
    }
  }
  rc = RaiseOpen(p, element, entries, false);
  ReleaseEntries(p, entries);
  return rc;
}

// Begins a tag: the element goes on the stack in its start state with the current token as first
// entry. The open event waits for the tag's end, because the attributes are not known yet.
ResultCode HpStartElement(HtmlParser* p, int32_t element, uint32_t flags, int32_t firstOrigin) {
  if (p->openElements >= HtmlMaxOpenElements) {
    // Its tokens pass through and its content goes to the enclosing element.
    ResultCode rc = HpWarn(p, 16, "%s open tag has been ignored");
    return Failed(rc) ? rc : HpIgnoreTag(p);
  }
  HtmlParserItem item{};
  item.state = HtmlStartState(element);
  item.element = element;
  item.flags = flags;
  if (element == HtmlElUnknown) {
    // The name after "<", kept for the end tag.
    HtmlToken* t = p->token;
    // For "<foo" the length is 4, so 3 bytes are copied from offset 1 and a terminating zero is
    // added.
    size_t n = t->length > 0 ? t->length - 1 : 0;
    item.name = static_cast<char*>(MemoryAlloc(p->heap, 0, n + 1));
    if (!item.name) return ErrorOutOfMemory;
    if (n) HtmlTokenCopyBytes(t, 1, n, item.name);
    item.name[n] = 0;
  }
  size_t parent = HpCount(p) - 1;
  ResultCode rc = HpPushItem(p, item);
  if (Failed(rc)) {
    // The item did not reach the stack, so HpPopItem will not free its name and it has to be freed
    // here.
    MemoryFree(p->heap, 0, item.name);
    return rc;
  }
  ParentOnOpen(p, element, parent);
  return HpTakeToken(p, firstOrigin);
}

ResultCode HpIgnoreTag(HtmlParser* p) {
  // The pushed item is no element; it just collects the tag's tokens until ">" or "/>", when
  // Dispatch hands them to passThrough together and pops it. What follows the tag then falls to
  // the item below.
  HtmlParserItem item{};
  item.state = HtmlStatePassThrough;
  item.flags = HtmlFlagIgnored;
  ResultCode rc = HpPushItem(p, item);
  if (Failed(rc)) return rc;
  return HpTakeToken(p, HtmlOriginIgnored);
}

// Closes the top item without an end tag from the input. Known elements get a close event, with
// made-up "</name" and ">" tokens if madeUp is set and with no tokens otherwise; unknown elements
// and items that are not elements get endedWithoutTag. An inline record survives this, unlike in
// HpCloseByEndTag, so the element can be reopened.
ResultCode HpCloseCurrent(HtmlParser* p, bool madeUp) {
  HtmlParserItem* it = HpCur(p);
  int32_t element = it->element;
  ResultCode rc = ResultOk;
  if (!HpIsElement(it) || element == HtmlElUnknown) {
    if (p->handlers.endedWithoutTag) rc = p->handlers.endedWithoutTag(p->user, nullptr, 0);
    HpPopItem(p);
    return rc;
  }
  if (madeUp) {
    HtmlEntry entries[2];
    rc = HpMadeEnd(p, element, &entries[0].token);
    if (Failed(rc)) return rc;
    rc = Made(p, &p->madeGt, HtmlTokenTagEnd, ">", &entries[1].token);
    if (Failed(rc)) {
      HtmlTokenRelease(entries[0].token);
      return rc;
    }
    entries[0].origin = entries[1].origin = HtmlOriginBuilder;
    if (p->handlers.closeElement) rc = p->handlers.closeElement(p->user, element, entries, 2);
    // These are the caller references from HpMadeEnd and Made; the cached ones remain. They are
    // released after the handler has returned, whatever it returned.
    HtmlTokenRelease(entries[0].token);
    HtmlTokenRelease(entries[1].token);
  } else if (p->handlers.closeElement) {
    rc = p->handlers.closeElement(p->user, element, nullptr, 0);
  }
  // The item is popped even when the handler failed, and the handler's result is passed on
  // afterwards.
  HpPopItem(p);
  AfterClose(p, element);
  return rc;
}

ResultCode HpCloseByEndTag(HtmlParser* p) {
  HtmlParserItem* it = HpCur(p);
  int32_t element = it->element;
  // Element and serial are read before the pop, which destroys the item. A serial of 0 means the
  // element has no record, for instance because the list was full when it opened; real serials
  // start at 1.
  uint32_t serial = it->record;
  ResultCode rc = ResultOk;
  if (p->handlers.closeElement) {
    const HtmlEntry* e = it->entries ? static_cast<const HtmlEntry*>(VectorData(it->entries)) : nullptr;
    rc = p->handlers.closeElement(p->user, element, e, it->entries ? static_cast<uint32_t>(it->entries->count) : 0);
    if (Failed(rc)) return rc;
  }
  HpPopItem(p);
  AfterClose(p, element);
  if (TakesInlineRecord(element)) {
    int r = serial ? FindRecord(p, serial) : -1;
    if (r < 0) return ResultOk;
    ReleaseEntries(p, Records(p)[r].entries);
    // Removing record r moves the next one into its place, so reopening from r covers those opened
    // after it. For "<b><i>x</b>" the records are b at 0 and i at 1; once i has been closed to
    // reach b and b has closed, i sits at 0 and is opened again for the text that follows.
    VectorRemoveAt(&p->inlines, static_cast<size_t>(r));
    return Reopen(p, static_cast<size_t>(r));
  }
  // After a block closes, inline elements closed along with it continue in the parent if its state
  // accepts the first of them. Records that are still open are skipped by Reopen.
  if (p->inlines->count > 0 && HpAccepts(HpCur(p)->state, Records(p)[0].element)) return Reopen(p, 0);
  return ResultOk;
}

ResultCode HpOpenByStartTag(HtmlParser* p) {
  HtmlParserItem* it = HpCur(p);
  int32_t element = it->element;
  // The state changes before the event, and only after the event are the entries given away, since
  // the handler reads them. From here on the item owns no start-tag tokens: they move to the
  // inline record or are released.
  it->state = HtmlContentState(element);
  ResultCode rc = RaiseOpen(p, element, it->entries, true);
  if (Failed(rc)) return rc;
  it = HpCur(p);
  if (TakesInlineRecord(element)) {
    if (p->inlines->count < HtmlMaxOpenInline) {
      HtmlInlineRecord r{};
      r.contentState = it->state;
      r.element = element;
      r.entries = it->entries;
      r.serial = ++p->nextSerial;
      r.open = 1;
      if (r.entries) {
        HtmlEntry* e = static_cast<HtmlEntry*>(VectorData(r.entries));
        // The input tokens have now been reported once. When Reopen reports them again they are no
        // longer input, so they carry the builder origin from here on.
        for (size_t i = 0; i < r.entries->count; i++) e[i].origin = HtmlOriginBuilder;
      }
      rc = VectorAppend(&p->inlines, &r);
      if (Failed(rc)) return rc;
      // The record owns the entries once the append has succeeded; without clearing this pointer
      // both would release them. If the append fails, the item still owns them and its pop frees
      // them.
      it->entries = nullptr;
      it->record = r.serial;
    } else {
      // Beyond HtmlMaxOpenInline the element opens normally but leaves no record, so it is not
      // brought back after a forced close.
      ReleaseEntries(p, it->entries);
      it->entries = nullptr;
    }
    it->lastAttrName = nullptr;
    return ResultOk;
  }
  ReleaseEntries(p, it->entries);
  it->entries = nullptr;
  // lastAttrName borrows a token from the entries and would dangle once they are released.
  it->lastAttrName = nullptr;
  if (p->inlines->count > 0 && HpAccepts(it->state, Records(p)[0].element)) return Reopen(p, 0);
  return ResultOk;
}

// Ends an attribute: its tokens move to the element below it and the attribute item is removed.
// The current token is left in place, so HpHandleLoop handles it again, now in the element's own
// state. The stack must hold the attribute directly above its element.
ResultCode HpFoldAttribute(HtmlParser* p) {
  HtmlParserItem* attr = HpCur(p);
  HtmlParserItem* element = HpItem(p, HpCount(p) - 2);
  Vector* moved = attr->entries;
  attr->entries = nullptr;
  if (moved) {
    HtmlEntry* e = static_cast<HtmlEntry*>(VectorData(moved));
    size_t n = moved->count;
    for (size_t i = 0; i < n; i++) {
      if (e[i].token->type == HtmlTokenAttrName) element->lastAttrName = e[i].token;
      ResultCode rc = HpAppendEntry(p, &element->entries, e[i].origin, e[i].token);
      if (Failed(rc)) {
        // HpAppendEntry has already released token i, and those before it belong to the element,
        // so just the ones after i are released. The list is then cleared so that ReleaseEntries
        // recycles the vector without touching a token twice.
        for (size_t k = i + 1; k < n; k++) HtmlTokenRelease(e[k].token);
        VectorClear(moved);
        ReleaseEntries(p, moved);
        return rc;
      }
    }
    VectorClear(moved);
    ReleaseEntries(p, moved);
  }
  // A plain pop is enough here, because the entries have been moved out and an attribute item has
  // neither name nor counters to settle.
  VectorPop(&p->stack);
  return ResultOk;
}

// Turns an unfinished tag back into text: the input tokens of the top item are joined, so "<b" and
// " " become the text "<b ", and that text runs through the normal rules. Made-up tokens are left
// out because they were not in the input. The joining comes before the pop, which releases the
// tokens.
ResultCode HpTagToText(HtmlParser* p) {
  HtmlParserItem* it = HpCur(p);
  HtmlToken* local[32];
  HtmlToken** parts = local;
  size_t n = 0;
  size_t count = it->entries ? it->entries->count : 0;
  if (count > 32) {
    parts = static_cast<HtmlToken**>(MemoryAlloc(p->heap, 0, count * sizeof(HtmlToken*)));
    if (!parts) return ErrorOutOfMemory;
  }
  if (count) {
    const HtmlEntry* e = static_cast<const HtmlEntry*>(VectorData(it->entries));
    for (size_t i = 0; i < count; i++) {
      if (e[i].origin != HtmlOriginBuilder) parts[n++] = e[i].token;
    }
  }
  HtmlToken* text = nullptr;
  ResultCode rc = n ? HtmlTokenConcat(p->heap, parts, n, HtmlTokenText, &text) : ResultOk;
  if (parts != local) MemoryFree(p->heap, 0, parts);
  if (Failed(rc)) return rc;
  if (HtmlStatePhase(it->state) == 2) {
    // An end tag that never ended: the element stays open, its tag is text.
    it->state = HtmlContentState(it->element);
    ReleaseEntries(p, it->entries);
    it->entries = nullptr;
  } else {
    HpPopItem(p);
  }
  if (!text) return ResultOk;
  // The text is handled before the token that found the tag unfinished.
  HtmlToken* saved = p->token;
  int32_t savedElement = p->tokenElement;
  // The text gets its own handling count and limit in a nested HpHandleLoop. The outer token's
  // state is put back afterwards, on failure too, so the interrupted handling goes on with the
  // count it had.
  uint32_t savedHandled = p->handled, savedLimit = p->handledLimit;
  p->token = text;
  p->tokenElement = -1;
  p->handled = 0;
  p->handledLimit = p->openElements + 32;
  rc = HpHandleLoop(p);
  // A token is left here only if the nested loop failed; it must go before the saved one is put
  // back.
  if (p->token) HtmlTokenRelease(p->token);
  p->token = saved;
  p->tokenElement = savedElement;
  p->handled = savedHandled;
  p->handledLimit = savedLimit;
  return rc;
}

// ---- the rules ----------------------------------------------------------------

namespace {

int32_t LookupTag(HtmlToken* t, size_t skip) {
  // skip is 1 for "<" and 2 for "</". Names longer than 10 bytes are not looked up: "</blockquote"
  // has 12 bytes, leaves 10 and still passes. A name that is empty or cannot be flattened also
  // counts as unknown.
  if (t->length <= skip || t->length - skip > 10) return HtmlElUnknown;
  const char* text = HtmlTokenFlatText(t);
  if (!text) return HtmlElUnknown;
  return HtmlElementLookup(text + skip, t->length - skip);
}

ResultCode Placeholder(HtmlParser* p, int32_t context, const char* name, uint32_t length) {
  if (!p->handlers.placeholder) return ResultOk;
  return p->handlers.placeholder(p->user, context, name, length, p->token);
}

// True when the tag so far is nothing but its opener, which means that a placeholder coming now
// stands for the tag name.
bool EntriesAre(const HtmlParserItem* it, const char* text, size_t n) {
  if (!it->entries || it->entries->count != 1) return false;
  const HtmlEntry* e = static_cast<const HtmlEntry*>(VectorData(it->entries));
  return e[0].token->length == n && HtmlTokenTextEquals(e[0].token, text, n) == ResultOk;
}

ResultCode HandlePlaceholder(HtmlParser* p) {
  // The meaning of a placeholder depends on where it stands, so the event's context comes from the
  // top item's state. Inside a tag the token is reported and then kept among the entries, so the
  // tag stays complete; in markup and in content it is dropped after the event.
  HtmlParserItem* cur = HpCur(p);
  int32_t s = cur->state;
  int32_t phase = HtmlStatePhase(s);
  ResultCode rc;
  if (s == HtmlKindMarkup) {
    rc = Placeholder(p, HtmlPlaceholderMarkup, nullptr, 0);
    HpDropToken(p);
    return rc;
  }
  if (s == HtmlKindAttrName || s == HtmlKindAttrEquals || s == HtmlKindAttrValue) {
    rc = s == HtmlKindAttrEquals ? Placeholder(p, HtmlPlaceholderValue, "href", 4)
                                 : Placeholder(p, HtmlPlaceholderValue, nullptr, 0);
    if (Failed(rc)) return rc;
    return HpTakeToken(p, HtmlOriginInput);
  }
  if (s == HtmlStatePassThrough || s == HtmlStateUnknownEnd) {
    rc = Placeholder(p, EntriesAre(cur, "</", 2) ? HtmlPlaceholderEndTagName : HtmlPlaceholderValue, nullptr, 0);
    if (Failed(rc)) return rc;
    return HpTakeToken(p, HtmlOriginIgnored);
  }
  if (s == HtmlStateUnknownStart) {
    if (EntriesAre(cur, "<", 1)) {
      rc = Placeholder(p, HtmlPlaceholderTagName, nullptr, 0);
      if (Failed(rc)) return rc;
      // The placeholder names the element: its end tag is matched by it.
      char* name = nullptr;
      rc = HtmlTokenToString(p->heap, p->token, &name);
      if (Failed(rc)) return rc;
      cur = HpCur(p);
      // The old name is freed only once the new string exists, so a failed conversion leaves the
      // item with a name it still owns.
      MemoryFree(p->heap, 0, cur->name);
      cur->name = name;
    } else {
      rc = Placeholder(p, HtmlPlaceholderValue, nullptr, 0);
      if (Failed(rc)) return rc;
    }
    return HpTakeToken(p, HtmlOriginIgnored);
  }
  if (phase == 0) {
    rc = Placeholder(p, HtmlPlaceholderAttribute, nullptr, 0);
    if (Failed(rc)) return rc;
    // A placeholder between attributes begins an attribute of its own, as a name token would. In
    // "<a {x}=1>" the "=" and the value then follow on the same item.
    HtmlParserItem item{};
    item.state = HtmlKindAttrName;
    rc = HpPushItem(p, item);
    if (Failed(rc)) return rc;
    return HpTakeToken(p, HtmlOriginInput);
  }
  if (phase == 2) {
    // Kept among the end tag's entries, so the tag reaches slot 13 whole.
    rc = Placeholder(p, EntriesAre(cur, "</", 2) ? HtmlPlaceholderEndTagName : HtmlPlaceholderEndTag, nullptr, 0);
    if (Failed(rc)) return rc;
    return HpTakeToken(p, HtmlOriginIgnored);
  }
  // In content.
  rc = HpText(p, HtmlOriginInput, p->token);
  if (Failed(rc)) return rc;
  int32_t element = HtmlStateElement(s);
  if (s == HtmlStateDocumentBefore || s == HtmlStateDocumentAfter) {
    rc = Placeholder(p, HtmlPlaceholderContent, nullptr, 0);
  } else if (element == HtmlElStyle || element == HtmlElScript) {
    rc = Placeholder(p, HtmlPlaceholderContent, HpName(element), static_cast<uint32_t>(strlen(HpName(element))));
  } else {
    rc = Placeholder(p, HtmlPlaceholderContent, "", 0);
  }
  HpDropToken(p);
  return rc;
}

ResultCode SimpleEvent(HtmlParser* p, ResultCode (*handler)(void*, HtmlToken*)) {
  // The token is lent to the handler and dropped even when the handler fails or is not set.
  ResultCode rc = handler ? handler(p->user, p->token) : ResultOk;
  HpDropToken(p);
  return rc;
}

// 0 when a rule took the token (it may still be there to handle again), 1
// when none applies, negative on failure.
ResultCode Dispatch(HtmlParser* p) {
  HtmlToken* t = p->token;
  int32_t type = t->type;
  HtmlParserItem* cur = HpCur(p);
  int32_t s = cur->state;
  int32_t phase = HtmlStatePhase(s);
  // Phase 0 is inside a start tag, 1 in content and 2 inside an end tag. The two document states
  // count as content too, although no element is open there.
  bool content = phase == 1 || s == HtmlStateDocumentBefore || s == HtmlStateDocumentAfter;
  bool knownTag = HpIsElement(cur) && cur->element != HtmlElUnknown;
  ResultCode rc;
  switch (type) {
    case HtmlTokenBom:
      HpDropToken(p);
      return ResultOk;
    case HtmlTokenText:
    case HtmlTokenWhitespace:
      // Folding does not use up the token. In "<a x=1 y>" the space after 1 first folds x=1 into
      // a, and on the second pass it is added to the entries of a by the next rule.
      if (s == HtmlKindAttrValue) return HpFoldAttribute(p);
      if (type == HtmlTokenWhitespace && knownTag && phase != 1) return HpTakeToken(p, HtmlOriginInput);
      if (content && (type == HtmlTokenWhitespace ? s != HtmlStateUnknownContent : HtmlStateAcceptsText(s))) {
        rc = HpText(p, HtmlOriginInput, t);
        HpDropToken(p);
        return rc;
      }
      return ResultFalse;
    case HtmlTokenTagOpen:
      // -1 means not looked up yet. The result is kept while the same token is handled again, so
      // repairs do not repeat the lookup.
      if (p->tokenElement < 0) p->tokenElement = LookupTag(t, 1);
      if (content && HpAccepts(s, p->tokenElement)) return HpStartElement(p, p->tokenElement, 0, HtmlOriginInput);
      return ResultFalse;
    case HtmlTokenAttrName:
      if ((phase == 0 && knownTag) || s == HtmlKindAttrName) {
        // If an attribute item is already on top, its element is one further down. A name token in
        // that state continues the same attribute, for example after a placeholder that began the
        // name.
        size_t elementIndex = HpCount(p) - (s == HtmlKindAttrName ? 2 : 1);
        HpItem(p, elementIndex)->lastAttrName = t;
        if (s == HtmlKindAttrName) return HpTakeToken(p, HtmlOriginInput);
        HtmlParserItem item{};
        item.state = HtmlKindAttrName;
        rc = HpPushItem(p, item);
        if (Failed(rc)) return rc;
        return HpTakeToken(p, HtmlOriginInput);
      }
      return ResultFalse;
    case HtmlTokenEquals:
      if (s != HtmlKindAttrName) return ResultFalse;
      cur->state = HtmlKindAttrEquals;
      return HpTakeToken(p, HtmlOriginInput);
    case HtmlTokenAttrValue:
      // A value may consist of several tokens, as with a placeholder between quoted parts, so the
      // value state accepts further ones until something else folds the attribute.
      if (s != HtmlKindAttrEquals && s != HtmlKindAttrValue) return ResultFalse;
      cur->state = HtmlKindAttrValue;
      return HpTakeToken(p, HtmlOriginInput);
    case HtmlTokenTagEnd:
      if (s == HtmlKindAttrValue) return HpFoldAttribute(p);
      if (knownTag && phase == 0) {
        // The ">" is taken first so that the event's entries contain the whole tag.
        rc = HpTakeToken(p, HtmlOriginInput);
        if (Failed(rc)) return rc;
        return HpOpenByStartTag(p);
      }
      if (knownTag && phase == 2) {
        rc = HpTakeToken(p, HtmlOriginInput);
        if (Failed(rc)) return rc;
        return HpCloseByEndTag(p);
      }
      if (s == HtmlStatePassThrough || s == HtmlStateUnknownStart || s == HtmlStateUnknownEnd) {
        rc = HpTakeToken(p, HtmlOriginIgnored);
        if (Failed(rc)) return rc;
        cur = HpCur(p);
        rc = HpPassThrough(p, cur->entries);
        if (Failed(rc)) return rc;
        // The tokens of an unknown start tag have been passed through, but its item stays to match
        // the end tag and now holds content. Ignored tags and unknown end tags are finished and
        // leave the stack.
        if (s == HtmlStateUnknownStart) {
          cur->state = HtmlStateUnknownContent;
          ReleaseEntries(p, cur->entries);
          cur->entries = nullptr;
          return ResultOk;
        }
        HpPopItem(p);
        return ResultOk;
      }
      return ResultFalse;
    case HtmlTokenEmptyTagEnd:
      if (s == HtmlKindAttrValue) return HpFoldAttribute(p);
      if (s == HtmlKindAttrName || s == HtmlKindAttrEquals) return ResultFalse;
      if (knownTag && phase == 0) {
        rc = HpTakeToken(p, HtmlOriginInput);
        if (Failed(rc)) return rc;
        cur = HpCur(p);
        // "<br/>" raises an open event with its attributes and right after it a close event
        // without tokens. No inline record is made, so an inline element ended this way does not
        // reappear later.
        cur->state = HtmlContentState(cur->element);
        rc = RaiseOpen(p, cur->element, cur->entries, true);
        if (Failed(rc)) return rc;
        cur = HpCur(p);
        ReleaseEntries(p, cur->entries);
        cur->entries = nullptr;
        return HpCloseCurrent(p, false);
      }
      if (s == HtmlStatePassThrough || s == HtmlStateUnknownStart || s == HtmlStateUnknownEnd) {
        rc = HpTakeToken(p, HtmlOriginIgnored);
        if (Failed(rc)) return rc;
        rc = HpPassThrough(p, HpCur(p)->entries);
        if (Failed(rc)) return rc;
        HpPopItem(p);
        return ResultOk;
      }
      // Where no tag can use "/>", the token is passed through by itself and the stack is left
      // alone.
      if (p->handlers.passThrough) {
        HtmlToken* one[1] = {t};
        rc = p->handlers.passThrough(p->user, one, 1);
        if (Failed(rc)) return rc;
      }
      HpDropToken(p);
      return ResultOk;
    case HtmlTokenEndTagOpen:
      if (p->tokenElement < 0) p->tokenElement = LookupTag(t, 2);
      // Just the top element is matched here; an end tag for one further down returns ResultFalse
      // and is left to HpRepair. For html the state must also be after-body. The close event waits
      // for ">".
      if (phase == 1 && cur->element == p->tokenElement && p->tokenElement != HtmlElUnknown &&
          (p->tokenElement != HtmlElHtml || s == HtmlStateHtmlAfterBody)) {
        cur->state = HtmlEndState(cur->element);
        return HpTakeToken(p, HtmlOriginInput);
      }
      // "</" followed by a placeholder closes an element named by one.
      if (s == HtmlStateUnknownContent && t->length == 2 && cur->name && cur->name[0] == '{') {
        cur->state = HtmlStateUnknownEnd;
        return HpTakeToken(p, HtmlOriginIgnored);
      }
      return ResultFalse;
    case HtmlTokenDeclaration:
    case HtmlTokenPiOpen:
    case HtmlTokenCommentOpen:
      // Markup cannot stand inside a tag: a tag still open ends first.
      if (s == HtmlKindAttrName || s == HtmlKindAttrEquals || s == HtmlKindAttrValue ||
          s == HtmlStatePassThrough || (HpIsElement(cur) && phase != 1))
        return ResultFalse;
      if (type == HtmlTokenDeclaration) return SimpleEvent(p, p->handlers.declaration);
      {
        HtmlParserItem item{};
        item.state = HtmlKindMarkup;
        // The begin event comes before the push, so a failing handler leaves no markup item
        // behind. The item makes placeholders inside a comment or processing instruction count as
        // markup.
        rc = SimpleEvent(p, type == HtmlTokenPiOpen ? p->handlers.piBegin : p->handlers.commentBegin);
        if (Failed(rc)) return rc;
        return HpPushItem(p, item);
      }
    case HtmlTokenPiBody:
      return SimpleEvent(p, p->handlers.piText);
    case HtmlTokenCommentBody:
      return SimpleEvent(p, p->handlers.commentText);
    case HtmlTokenPiClose:
    case HtmlTokenCommentClose:
      rc = SimpleEvent(p, type == HtmlTokenPiClose ? p->handlers.piEnd : p->handlers.commentEnd);
      if (Failed(rc)) return rc;
      // The check keeps a close token that has no matching item from popping an element.
      if (HpCur(p)->state == HtmlKindMarkup) HpPopItem(p);
      return ResultOk;
    case HtmlTokenPlaceholder:
      return HandlePlaceholder(p);
    default:
      return ResultFalse;
  }
}

}  // namespace

ResultCode HpHandleLoop(HtmlParser* p) {
  while (p->token) {
    // One token may take several passes, since closing an element or folding an attribute leaves
    // it in place. The limit grows with the depth: 3 open elements allow 35 passes. It turns a
    // rule and a repair that keep handing the token back into an error instead of an endless loop.
    if (++p->handled > p->handledLimit) {
      LOG(LogWarning, ErrorUnexpected, u"An HTML token was handled {0} times without being placed", "d",
          static_cast<int>(p->handled - 1));
      return ErrorUnexpected;
    }
    ResultCode rc = Dispatch(p);
    // ResultFalse is no failure, just the sign that no rule applied. The repair changes the stack
    // or the token, and the loop then tries again.
    if (rc == ResultFalse) rc = HpRepair(p);
    if (Failed(rc)) return rc;
  }
  return ResultOk;
}

// ---- interface ------------------------------------------------------------------

ResultCode HtmlParserCreate(Heap* heap, const HtmlParserHandlers* handlers, void* user, HtmlParser** parser) {
  HtmlParser* p = static_cast<HtmlParser*>(MemoryAlloc(heap, HeapZeroMemory, sizeof(HtmlParser)));
  if (!p) return ErrorOutOfMemory;
  p->heap = heap;
  p->handlers = *handlers;
  p->user = user;
  p->tables = &HtmlParserRuleTables();
  p->tokenElement = -1;
  // The zeroed block makes this cleanup possible: HtmlParserDestroy skips a stack or list that was
  // not created. The caller's pointer is written only on success.
  if (Failed(VectorCreate(heap, sizeof(HtmlParserItem), &p->stack)) ||
      Failed(VectorCreate(heap, sizeof(HtmlInlineRecord), &p->inlines))) {
    HtmlParserDestroy(p);
    return ErrorOutOfMemory;
  }
  *parser = p;
  return ResultOk;
}

namespace {

ResultCode Start(HtmlParser* p, uint32_t bom) {
  // Set before the handler runs, so the start event is not raised twice. If the handler fails the
  // stack stays empty, and later calls to push or finish return ErrorUnexpected.
  p->started = true;
  if (p->handlers.startDocument) {
    ResultCode rc = p->handlers.startDocument(p->user, bom);
    if (Failed(rc)) return rc;
  }
  HtmlParserItem doc{};
  doc.state = HtmlStateDocumentBefore;
  return VectorAppend(&p->stack, &doc);
}

}  // namespace

// Takes over the token reference on every path. The first call also starts the document; a byte
// order mark there is reported through startDocument and goes no further, while a later one is
// dropped by Dispatch.
ResultCode HtmlParserPush(HtmlParser* p, HtmlToken* token) {
  if (!p->started) {
    ResultCode rc = Start(p, token->type == HtmlTokenBom ? 0xffffffffu : 0);
    if (Failed(rc) || token->type == HtmlTokenBom) {
      HtmlTokenRelease(token);
      return rc;
    }
  }
  if (HpCount(p) == 0) {
    // The document has ended: nothing more belongs to it.
    HtmlTokenRelease(token);
    return ErrorUnexpected;
  }
  // A token is still here only if an earlier push failed before placing it.
  if (p->token) HtmlTokenRelease(p->token);
  p->token = token;
  p->tokenElement = -1;
  p->line = token->line;
  p->column = token->column;
  p->offset = token->offset;
  p->handled = 0;
  // Room for one pass per open element plus 32 more, taken from the depth before this token is
  // handled.
  p->handledLimit = p->openElements + 32;
  return HpHandleLoop(p);
}

ResultCode HtmlParserFinish(HtmlParser* p) {
  // Without a single token the document is still started, so the handlers see a start before the
  // end.
  if (!p->started) {
    ResultCode rc = Start(p, 0);
    if (Failed(rc)) return rc;
  }
  if (HpCount(p) == 0) return ErrorUnexpected;
  return HpFinish(p);
}

void HtmlParserDestroy(HtmlParser* p) {
  if (!p) return;
  // The order matters: popping items looks up p->inlines, so the stack goes before that list, and
  // both hand vectors to the spare list, which is therefore emptied after them. No events are
  // raised for elements still open.
  if (p->token) HtmlTokenRelease(p->token);
  if (p->stack) {
    while (HpCount(p) > 0) HpPopItem(p);
    VectorDestroy(p->stack);
  }
  if (p->inlines) {
    HtmlInlineRecord* r = Records(p);
    for (size_t i = 0; i < p->inlines->count; i++) ReleaseEntries(p, r[i].entries);
    VectorDestroy(p->inlines);
  }
  for (uint32_t i = 0; i < p->spareCount; i++) VectorDestroy(p->spare[i]);
  // The caches hold the last references the parser owns to its made-up tokens. The per-element
  // arrays are walked up to HtmlElUnknown, as unknown elements get no made-up tags.
  HtmlTokenRelease(p->madeGt);
  HtmlTokenRelease(p->madeEq);
  HtmlTokenRelease(p->madeSpace);
  HtmlTokenRelease(p->madeQuotes);
  for (int i = 0; i < HtmlElUnknown; i++) {
    HtmlTokenRelease(p->madeEnd[i]);
    HtmlTokenRelease(p->madeStart[i]);
  }
  MemoryFree(p->heap, 0, p);
}
