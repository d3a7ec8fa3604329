/*
 * Cuts a stream of 32-bit code points into markup tokens such as text, tag parts, attributes,
 * comments and brace placeholders. HtmlLexerNextToken drives a state machine whose state outlives
 * the call, so one tag is spread over several calls. ReadCp supplies a code point from the
 * pushback slot, the re-fed text or the raw buffer, in that order, and Append filters it and
 * stores it as UTF-8. A cut that has read one code point too far pushes it back; a cut that
 * settles two tokens at once parks the second in pending. A comment found open at the end of input
 * is cut short and its remainder lexed again.
 */
#include "template/htmllexer.h"

#include <cstring>

namespace {

// A multiple of four, so a full buffer holds 4096 whole code points.
constexpr size_t kRawBytes = 16384;

// The counters that must be rewound together when text is lexed again. previous belongs to them
// because the line count depends on the code point before a line break.
struct Position {
  uint64_t line, column, offset;
  uint32_t previous;
};

}  // namespace

// Owns raw, refeed and pending, which HtmlLexerDestroy gives back; the input stream is borrowed
// and not closed here.
struct HtmlLexer {
  Heap* heap;
  Stream* input;
  ResultCode (*read)(Stream* s, void* buffer, uint32_t length, uint32_t* read);
  int32_t state;
  // Where state 13, 14 or 15 goes when the placeholder ends or turns out to be plain text.
  int32_t returnState;
  // The state entered after the '>' of the start tag being read: 1 for ordinary content, 19 or 20
  // for raw text. It goes back to 1 once used.
  int32_t afterTagState;
  uint64_t line, column, offset;
  uint32_t depth;
  // There is a single slot, so a code point must be read again before another can be pushed back.
  bool hasPushback;
  uint32_t pushback;
  uint64_t pushbackLineBefore;
  uint32_t current, previous;
  HtmlToken* pending;
  // Not null-terminated, endLength gives its size. The longest value is "</textarea" with 10
  // bytes.
  char endText[16];
  uint32_t endLength;
  // A replacement of 0 refuses invalid code points and -1 means there is no substitute; other
  // values are the substitute itself.
  int32_t mode, replacement, callbackFlag;
  void* user;
  HtmlLexerInvalidCharCallback callback;
  uint32_t flags;

  // Read-ahead of the stream: raw bytes, four per code point.
  uint8_t* raw;
  size_t rawPos, rawEnd;
  bool inputEnded;
  // Text handed back to the lexer at an unterminated construct (UTF-8).
  uint8_t* refeed;
  size_t refeedLength, refeedPos;
  // Counts fetches, not positions: a pushed-back code point is not counted again, but re-fed text
  // is, because RestorePosition leaves this counter alone.
  uint64_t readCount;
  // Once a "{*" or "<!--" ran unterminated to the end of input, no later one
  // can be terminated either: they are cut at once instead of being read to
  // the end again.
  bool placeholderCommentsOpen;
  bool commentsOpen;
  // In state 4: 0 nothing yet, 4 collecting whitespace, 2 collecting text.
  int32_t tagSubKind;
  Position placeholderCommentStart;   // counters after "{*"
  Position commentFirstGt;            // counters after the first ">" of a comment body
  bool commentGtSeen;
  bool valuePlaceholder;              // a placeholder ended in state 8
  uint64_t lineBefore;                // line counter before the last code point read
};

namespace {

inline bool IsWs(uint32_t c) { return c == ' ' || (c >= 9 && c <= 13); }
// Setting bit 32 folds upper case to lower: 'A' (65) becomes 97, while '@' becomes 96 and '['
// becomes 123, both just outside the range.
inline bool IsAlpha(uint32_t c) { return (c | 32) >= 'a' && (c | 32) <= 'z'; }
// Leaves out 9 to 13, which count as whitespace and are valid in text.
inline bool IsControl(uint32_t c) { return c <= 8 || (c >= 14 && c <= 31); }

// A null refeed is what tells FetchRaw to read the stream, so the pointer must be cleared along
// with the memory.
void FreeRefeed(HtmlLexer* lx) {
  if (lx->refeed) MemoryFree(lx->heap, 0, lx->refeed);
  lx->refeed = nullptr;
  lx->refeedLength = lx->refeedPos = 0;
}

// 0 with a code point, 1 at the end, negative on a read failure.
ResultCode FetchRaw(HtmlLexer* lx, uint32_t* cp) {
  if (lx->refeed) {
    if (lx->refeedPos < lx->refeedLength) {
      // The decoder consumes at least one byte even for malformed input, so this position moves on
      // with each call.
      lx->refeedPos +=
          HtmlUtf8DecodeLenient(lx->refeed + lx->refeedPos, lx->refeedLength - lx->refeedPos, cp);
      return ResultOk;
    }
    // Re-fed text is created at the end of input and stands for all that is left, so its end is
    // reported as the end of input.
    FreeRefeed(lx);
    return ResultFalse;
  }
  // A read may deliver fewer than four bytes, hence a loop: one that brings 3 bytes is followed by
  // another to complete the unit.
  while (lx->rawEnd - lx->rawPos < 4) {
    if (lx->inputEnded || !lx->input) return ResultFalse;
    // At most three bytes of a split code point are moved to the front, so that the next read
    // continues them.
    size_t keep = lx->rawEnd - lx->rawPos;
    if (keep) memmove(lx->raw, lx->raw + lx->rawPos, keep);
    lx->rawPos = 0;
    lx->rawEnd = keep;
    uint32_t got = 0;
    ResultCode rc = lx->read(lx->input, lx->raw + keep, static_cast<uint32_t>(kRawBytes - keep), &got);
    if (Failed(rc)) return rc;
    // A read may hand over its last bytes together with the end.
    lx->rawEnd += got;
    if (rc == ResultFalse || got == 0) {
      lx->inputEnded = true;
      if (lx->rawEnd - lx->rawPos < 4) {
        // An incomplete unit at the very end is no code point.
        lx->rawPos = lx->rawEnd = 0;
        return ResultFalse;
      }
    }
  }
  // The units are little-endian: bytes 41 00 00 00 give 0x41. Building them bytewise needs no
  // alignment and does not depend on the host's byte order.
  const uint8_t* p = lx->raw + lx->rawPos;
  *cp = static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
        (static_cast<uint32_t>(p[3]) << 24);
  lx->rawPos += 4;
  return ResultOk;
}

// Line, column and offset move when a code point is first fetched. Taking it from the pushback
// slot must leave them alone, or it would be counted twice.
inline ResultCode ReadCp(HtmlLexer* lx, uint32_t* cp) {
  if (lx->hasPushback) {
    lx->hasPushback = false;
    *cp = lx->pushback;
    lx->lineBefore = lx->pushbackLineBefore;
    return ResultOk;
  }
  ResultCode rc = FetchRaw(lx, cp);
  if (rc != ResultOk) return rc;
  uint32_t c = *cp;
  lx->readCount++;
  // Kept so that a token starting with a line break is reported on the line which that break ends.
  lx->lineBefore = lx->line;
  lx->offset++;
  if (c == '\r' || c == '\n') {
    uint32_t other = c == '\r' ? '\n' : '\r';
    if (lx->previous != other) lx->line++;
    lx->column = 0;
  }
  lx->column++;
  lx->previous = c;
  return ResultOk;
}

// The counters stay past the code point. Its lineBefore is saved because a later token start needs
// the value that belonged to this code point.
inline void PushBack(HtmlLexer* lx, uint32_t cp) {
  lx->hasPushback = true;
  lx->pushback = cp;
  lx->pushbackLineBefore = lx->lineBefore;
}

Position SavePosition(const HtmlLexer* lx) { return {lx->line, lx->column, lx->offset, lx->previous}; }

void RestorePosition(HtmlLexer* lx, const Position& p) {
  lx->line = p.line;
  lx->column = p.column;
  lx->offset = p.offset;
  lx->previous = p.previous;
}

// Takes what the fast path of Append does not: non-ASCII and control code points. An invalid one
// is reported, then refused, replaced, dropped or kept; the rest are encoded directly.
ResultCode AppendSlow(HtmlLexer* lx, HtmlToken* t, uint32_t cp) {
  int32_t reason = -1;
  bool keep = true;
  if (cp > 0x10ffff) {
    reason = HtmlInvalidAboveMax;
  } else if (IsControl(cp)) {
    reason = HtmlInvalidControl;
  } else if (cp >= 0xd800 && cp <= 0xdbff) {
    reason = HtmlInvalidHighSurrogate;
  } else if (cp >= 0xdc00 && cp <= 0xdfff) {
    reason = HtmlInvalidLowSurrogate;
  } else if (cp >= 0x30000 && cp <= 0xdffff) {
    reason = HtmlInvalidPlane3To13;
  }
  if (reason >= 0) {
    // Flag 1 leaves surrogates unreported, flag 2 reports them too. A failing callback ends the
    // token with its own error.
    bool call = lx->callback && (lx->callbackFlag == 2 ||
                                 (lx->callbackFlag == 1 && reason != HtmlInvalidHighSurrogate &&
                                  reason != HtmlInvalidLowSurrogate));
    if (call) {
      ResultCode rc = lx->callback(lx->user, reason, cp, lx->line, lx->column, lx->offset);
      if (Failed(rc)) return rc;
    }
    // Comes after the callback, so the host learns the position even when the code point is
    // refused.
    if (lx->replacement == 0) return ErrorInvalidCharacter;
    switch (reason) {
      case HtmlInvalidAboveMax:
        if (lx->replacement == -1) keep = false;
        else cp = static_cast<uint32_t>(lx->replacement);
        break;
      case HtmlInvalidControl:
      case HtmlInvalidHighSurrogate:
        // Kept in mode 2, otherwise dropped. With a real substitute a surrogate pair therefore
        // yields one replacement: the high half vanishes and the low half is replaced below.
        keep = lx->mode == 2;
        break;
      default:
        // With -1 a low surrogate or a code point of planes 3 to 13 stays as it is.
        if (lx->replacement != -1) cp = static_cast<uint32_t>(lx->replacement);
        break;
    }
    // Success with nothing appended. A token can thus still be empty after several code points,
    // which is why the states test its length before they cut.
    if (!keep) return ResultOk;
  }
  uint8_t bytes[4];
  size_t n = HtmlUtf8EncodeLenient(cp, bytes);
  return HtmlTokenAppend(t, bytes, n);
}

// Printable ASCII and whitespace go straight into the last chunk while it has room. Both the
// chunk's used count and the token's length must grow, since the tail and length tests rely on
// them.
inline ResultCode Append(HtmlLexer* lx, HtmlToken* t, uint32_t cp) {
  if (cp < 0x80 && (cp >= 0x20 || (cp >= 9 && cp <= 13))) {
    HtmlTokenChunk* c = t->last;
    if (c->used < c->capacity) {
      c->bytes[c->used++] = static_cast<uint8_t>(cp);
      t->length++;
      return ResultOk;
    }
    uint8_t b = static_cast<uint8_t>(cp);
    return HtmlTokenAppend(t, &b, 1);
  }
  return AppendSlow(lx, t, cp);
}

// Looks at the first chunk alone, which is enough for the texts of at most three bytes that the
// state machine passes.
inline bool TokenIs(const HtmlToken* t, const char* text, uint32_t n) {
  return t->length == n && memcmp(t->first.bytes, text, n) == 0;
}

inline uint8_t FirstByte(const HtmlToken* t) { return t->first.bytes[0]; }

// Whether the last n bytes of the token equal text exactly (across chunks).
bool TailEquals(const HtmlToken* t, const char* text, uint32_t n) {
  // n may be at most 16, the size of the buffer used when the tail spans chunks. The longest tail
  // asked for is the 9 bytes of "</textare".
  if (t->length < n) return false;
  const HtmlTokenChunk* c = t->last;
  if (c->used >= n) return memcmp(c->bytes + c->used - n, text, n) == 0;
  char buffer[16];
  HtmlTokenCopyTail(t, n, buffer);
  return memcmp(buffer, text, n) == 0;
}

// Sets the after-tag state from the start-tag name just cut (after "<").
void ChooseAfterTag(HtmlLexer* lx, const HtmlToken* t) {
  lx->afterTagState = 1;
  static const char* const kRaw[] = {"title", "option", "style", "script", "textarea", "xml"};
  // The token is "<" plus the name, so "<TITLE" gives n = 5, the folded name "title", the end text
  // "</title" and state 19. A bare "<" gives 0 and keeps state 1.
  uint32_t n = t->length - 1;
  // The listed names have 3 to 8 letters; the bound also keeps the copy inside name.
  if (n < 3 || n > 8) return;
  char name[9];
  HtmlTokenCopyBytes(t, 1, n, name);
  for (uint32_t i = 0; i < n; i++) {
    if (name[i] >= 'A' && name[i] <= 'Z') name[i] = static_cast<char>(name[i] + 32);
  }
  for (const char* r : kRaw) {
    if (strlen(r) == n && memcmp(r, name, n) == 0) {
      lx->endText[0] = '<';
      lx->endText[1] = '/';
      memcpy(lx->endText + 2, r, n);
      lx->endLength = n + 2;
      // An option gets its own state because its content may also end at the next "<option" or at
      // "</select".
      lx->afterTagState = (n == 6 && memcmp(r, "option", 6) == 0) ? 20 : 19;
      return;
    }
  }
}

void SetEndText(HtmlLexer* lx, const char* text) {
  lx->endLength = static_cast<uint32_t>(strlen(text));
  memcpy(lx->endText, text, lx->endLength);
}

// Builds a token from fixed text. back is the number of code points between its first one and the
// last one read: for "-->" with '>' at column 10, back is 2 and the token starts at column 8. The
// text must lie on one line, since the current line is used.
ResultCode NewPending(HtmlLexer* lx, int32_t type, const char* text, uint32_t n, uint64_t back, HtmlToken** out) {
  HtmlToken* p = nullptr;
  ResultCode rc = HtmlTokenFromString(lx->heap, type, text, n, &p);
  if (Failed(rc)) return rc;
  p->line = lx->line;
  // Stops at 0 instead of wrapping around the unsigned counter.
  p->column = lx->column >= back ? lx->column - back : 0;
  p->offset = lx->offset >= back ? lx->offset - back : 0;
  *out = p;
  return ResultOk;
}

// Takes bytes [from, end) of the token as the text to lex again.
ResultCode Refeed(HtmlLexer* lx, HtmlToken* t, size_t from) {
  size_t n = t->length - from;
  // Asks for one byte when nothing remains, so that refeed is a real pointer and the empty text is
  // still seen as re-fed.
  uint8_t* text = static_cast<uint8_t*>(MemoryAlloc(lx->heap, 0, n ? n : 1));
  if (!text) return ErrorOutOfMemory;
  HtmlTokenCopyBytes(t, from, n, reinterpret_cast<char*>(text));
  FreeRefeed(lx);
  lx->refeed = text;
  lx->refeedLength = n;
  lx->refeedPos = 0;
  return ResultOk;
}

// Byte index of the first '>' in the token, or -1.
int64_t FindGt(const HtmlToken* t) {
  size_t base = 0;
  for (const HtmlTokenChunk* c = &t->first; c; c = c->next) {
    // A byte search is enough: in UTF-8 the value of '>' does not occur inside a longer sequence.
    const void* hit = memchr(c->bytes, '>', c->used);
    if (hit) return static_cast<int64_t>(base + (static_cast<const uint8_t*>(hit) - c->bytes));
    base += c->used;
  }
  return -1;
}

}  // namespace

// Returns the bytes consumed and needs n to be at least 1. Malformed input gives U+FFFD and
// consumes one byte, so decoding resumes at the very next one. Surrogates pass, which lets those
// the encoder wrote survive being re-fed. Example: E2 82 AC gives 2, then 0x82, then 0x20AC, with
// 3 bytes consumed.
size_t HtmlUtf8DecodeLenient(const uint8_t* b, size_t n, uint32_t* cp) {
  uint8_t c = b[0];
  if (c < 0x80) {
    *cp = c;
    return 1;
  }
  size_t len;
  uint32_t v, min;
  // C0 and C1 could only begin overlong forms, so they fall through to the replacement, as do
  // stray continuation bytes.
  if (c >= 0xc2 && c <= 0xdf) {
    len = 2;
    v = c & 0x1f;
    min = 0x80;
  } else if (c >= 0xe0 && c <= 0xef) {
    len = 3;
    v = c & 0x0f;
    min = 0x800;
  } else if (c >= 0xf0 && c <= 0xf4) {
    len = 4;
    v = c & 0x07;
    min = 0x10000;
  } else {
    *cp = 0xfffd;
    return 1;
  }
  if (n < len) {
    *cp = 0xfffd;
    return 1;
  }
  for (size_t i = 1; i < len; i++) {
    if ((b[i] & 0xc0) != 0x80) {
      *cp = 0xfffd;
      return 1;
    }
    v = (v << 6) | (b[i] & 0x3f);
  }
  // Catches overlong forms and values past the last plane: E0 80 80 gives 0, below 0x800, and F4
  // 90 80 80 gives 0x110000.
  if (v < min || v > 0x10ffff) {
    *cp = 0xfffd;
    return 1;
  }
  *cp = v;
  return len;
}

// Writes up to four bytes, so out must have room for four. Surrogates are encoded as ordinary
// three-byte values.
size_t HtmlUtf8EncodeLenient(uint32_t c, uint8_t* out) {
  if (c < 0x80) {
    out[0] = static_cast<uint8_t>(c);
    return 1;
  }
  if (c < 0x800) {
    out[0] = static_cast<uint8_t>(0xc0 | (c >> 6));
    out[1] = static_cast<uint8_t>(0x80 | (c & 0x3f));
    return 2;
  }
  if (c < 0x10000) {
    out[0] = static_cast<uint8_t>(0xe0 | (c >> 12));
    out[1] = static_cast<uint8_t>(0x80 | ((c >> 6) & 0x3f));
    out[2] = static_cast<uint8_t>(0x80 | (c & 0x3f));
    return 3;
  }
  // The mask keeps three bits, so values from 0x200000 upwards would lose their top.
  out[0] = static_cast<uint8_t>(0xf0 | ((c >> 18) & 0x07));
  out[1] = static_cast<uint8_t>(0x80 | ((c >> 12) & 0x3f));
  out[2] = static_cast<uint8_t>(0x80 | ((c >> 6) & 0x3f));
  out[3] = static_cast<uint8_t>(0x80 | (c & 0x3f));
  return 4;
}

ResultCode HtmlLexerCreate(Heap* heap, int32_t mode, int32_t replacement, int32_t callbackFlag, void* user,
                           HtmlLexerInvalidCharCallback callback, Stream* input, HtmlLexer** lexer) {
  HtmlLexer* lx = static_cast<HtmlLexer*>(MemoryAlloc(heap, HeapZeroMemory, sizeof(HtmlLexer)));
  if (!lx) return ErrorOutOfMemory;
  lx->raw = static_cast<uint8_t*>(MemoryAlloc(heap, 0, kRawBytes));
  if (!lx->raw) {
    MemoryFree(heap, 0, lx);
    return ErrorOutOfMemory;
  }
  lx->heap = heap;
  lx->input = input;
  // Without a stream or its operations the lexer starts at the end of input and does not call
  // read.
  lx->read = input && input->ops ? input->ops->Read : nullptr;
  if (!lx->read) lx->inputEnded = true;
  lx->state = 0;
  lx->afterTagState = 1;
  lx->line = 1;
  lx->mode = mode;
  // Mode 0 refuses invalid code points and mode 2 works without a substitute, whatever the caller
  // passed; the argument counts in the other modes.
  lx->replacement = mode == 0 ? 0 : mode == 2 ? -1 : replacement;
  lx->callbackFlag = callbackFlag;
  lx->user = user;
  lx->callback = callbackFlag ? callback : nullptr;
  *lexer = lx;
  return ResultOk;
}

void HtmlLexerDestroy(HtmlLexer* lx) {
  if (!lx) return;
  HtmlTokenRelease(lx->pending);
  FreeRefeed(lx);
  MemoryFree(lx->heap, 0, lx->raw);
  MemoryFree(lx->heap, 0, lx);
}

// Looks at the slot without emptying it; codePoint is left untouched when there is none.
ResultCode HtmlLexerPushedBack(const HtmlLexer* lx, uint32_t* codePoint) {
  if (!lx->hasPushback) return ResultFalse;
  *codePoint = lx->pushback;
  return ResultOk;
}

uint64_t HtmlLexerReadCount(const HtmlLexer* lx) { return lx->readCount; }

// Hands over what was fetched but not consumed, in reading order: pushback, re-fed text, raw
// buffer. The caller owns the array, which comes from the given heap. If allocation fails nothing
// has been taken, because the buffers are emptied afterwards.
ResultCode HtmlLexerTakeUnread(HtmlLexer* lx, Heap* heap, uint32_t** codePoints, size_t* count) {
  size_t n = (lx->hasPushback ? 1 : 0) + (lx->rawEnd - lx->rawPos) / 4;
  // A re-fed text decodes to at most one code point per byte.
  if (lx->refeed) n += lx->refeedLength - lx->refeedPos;
  *codePoints = nullptr;
  *count = 0;
  if (n == 0) return ResultFalse;
  uint32_t* out = static_cast<uint32_t*>(MemoryAlloc(heap, 0, n * sizeof(uint32_t)));
  if (!out) return ErrorOutOfMemory;
  size_t k = 0;
  if (lx->hasPushback) out[k++] = lx->pushback;
  lx->hasPushback = false;
  while (lx->refeed && lx->refeedPos < lx->refeedLength) {
    lx->refeedPos += HtmlUtf8DecodeLenient(lx->refeed + lx->refeedPos, lx->refeedLength - lx->refeedPos, &out[k++]);
  }
  FreeRefeed(lx);
  while (lx->rawEnd - lx->rawPos >= 4) {
    const uint8_t* p = lx->raw + lx->rawPos;
    out[k++] = static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
               (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
    lx->rawPos += 4;
  }
  lx->rawPos = lx->rawEnd = 0;
  *codePoints = out;
  *count = k;
  return ResultOk;
}

// The state machine. In each state a code point is appended (and the next
// one read), ends the token (pushed back unless appended first), or changes
// the state and is looked at again. An empty token is never handed out for a
// cut that would push the code point back: the state changes instead.
ResultCode HtmlLexerNextToken(HtmlLexer* lx, HtmlToken** out) {
  // The parked token follows directly on the one returned before it, so it goes out before any
  // further reading.
  if (lx->pending) {
    *out = lx->pending;
    lx->pending = nullptr;
    return ResultOk;
  }
  uint32_t cp = 0;
  ResultCode rc = ReadCp(lx, &cp);
  if (rc != ResultOk) return rc;
  HtmlToken* t = nullptr;
  rc = HtmlTokenCreate(lx->heap, -1, &t);
  if (Failed(rc)) return rc;
  // The first code point has already been read, so column and offset include it, while the line is
  // the one before it was counted.
  t->line = lx->lineBefore;
  t->column = lx->column;
  t->offset = lx->offset;
  lx->tagSubKind = 0;
  lx->commentGtSeen = false;
  int32_t type = -1;

// The token ends with type; cp is looked at again by the next call.
#define END_PUSH(ty)      \
  do {                    \
    type = (ty);          \
    PushBack(lx, cp);     \
    goto done;            \
  } while (0)
// As END_PUSH, but an empty token changes to state st and looks again.
#define END_PUSH_OR(ty, st)    \
  do {                         \
    lx->state = (st);          \
    if (t->length == 0) goto again; \
    END_PUSH(ty);              \
  } while (0)
#define END_APPEND(ty)                          \
  do {                                          \
    rc = Append(lx, t, cp);                     \
    if (Failed(rc)) goto fail;                  \
    type = (ty);                                \
    goto done;                                  \
  } while (0)
#define APPEND() goto append
// A placeholder is a token of its own. Text collected before the '{' is cut first and the brace
// pushed back; the same state then meets it again with an empty token. In "x{y}" with its quotes
// this gives the opening quote and x, then {y}, then the closing quote.
#define OPEN_PLACEHOLDER(ret, ty)   \
  do {                              \
    if (t->length == 0) {           \
      lx->returnState = (ret);      \
      lx->depth = 1;                \
      lx->state = 13;               \
      APPEND();                     \
    }                               \
    END_PUSH(ty);                   \
  } while (0)

  for (;;) {
  // Looks at the same code point under the new state, without reading another.
  again:
    switch (lx->state) {
      case 0:
      case 1: {
        bool start = lx->state == 0;
        // The token is UTF-8, so U+FEFF at the start appears as these three bytes. State 0 ends
        // text at whitespace, which state 1 does not.
        int32_t endType = (start && TokenIs(t, "\xef\xbb\xbf", 3)) ? HtmlTokenBom : HtmlTokenText;
        if (IsWs(cp)) {
          if (t->length == 0) {
            lx->state = 2;
            APPEND();
          }
          if (start) END_PUSH(endType);
          APPEND();
        }
        if (cp == '<') {
          if (t->length == 0) {
            lx->state = 3;
            APPEND();
          }
          END_PUSH(endType);
        }
        if (cp == '{') {
          if (t->length == 0) {
            lx->returnState = 1;
            lx->depth = 1;
            lx->state = 13;
            APPEND();
          }
          END_PUSH(endType);
        }
        if (start && endType == HtmlTokenBom) END_PUSH(HtmlTokenBom);
        APPEND();
      }
      case 2:
        if (IsWs(cp)) APPEND();
        if (cp == '<' || cp == '{') {
          lx->state = 1;
          END_PUSH(HtmlTokenWhitespace);
        }
        // Whitespace before text joins it: " ab" becomes one text token, while " <" gives a
        // whitespace token and then the tag.
        lx->state = 1;
        APPEND();
      case 3: {
        // The token here is a lone "<", empty after a placeholder, or part of a name.
        bool bare = TokenIs(t, "<", 1);
        if (bare) {
          if (cp == '!') {
            lx->state = 16;
            APPEND();
          }
          if (cp == '/') {
            lx->state = 11;
            APPEND();
          }
          // The first '<' becomes text and the second is looked at again as the possible start of
          // a tag.
          if (cp == '<') {
            lx->state = 1;
            END_PUSH(HtmlTokenText);
          }
          if (cp == '>') {
            lx->state = 1;
            APPEND();
          }
          if (cp == '?') {
            lx->state = 17;
            END_APPEND(HtmlTokenPiOpen);
          }
          if (cp == '{') {
            // Resets the after-tag state to 1, since a tag name made by a placeholder cannot
            // select raw text.
            ChooseAfterTag(lx, t);
            END_PUSH(HtmlTokenTagOpen);
          }
          if (IsAlpha(cp)) APPEND();
          // "<" without a letter after it, as in "< b" or "<3", is plain text.
          lx->state = 1;
          APPEND();
        }
        if (t->length == 0) {
          // After a placeholder that followed "<".
          if (cp == '{') OPEN_PLACEHOLDER(3, HtmlTokenTagOpen);
          if (cp == '>') {
            lx->state = 1;
            END_APPEND(HtmlTokenTagEnd);
          }
          if (IsWs(cp) || cp == '/') {
            lx->state = 4;
            goto again;
          }
          APPEND();
        }
        if (IsWs(cp) || cp == '>' || cp == '/' || cp == '{') {
          // The rest of a name after a placeholder does not begin with '<' and must not choose the
          // content state.
          if (FirstByte(t) == '<') ChooseAfterTag(lx, t);
          lx->state = 4;
          END_PUSH(HtmlTokenTagOpen);
        }
        APPEND();
      }
      case 4:
        // The kind is reset with each new token, so whitespace and text inside a tag come out
        // separately.
        if (lx->tagSubKind == 4) {
          if (IsWs(cp)) APPEND();
          END_PUSH(HtmlTokenWhitespace);
        }
        if (lx->tagSubKind == 2) {
          if (t->length == 0 && (IsWs(cp) || cp == '/' || cp == '{' || cp == '>')) {
            // Everything collected so far was dropped: start afresh.
            lx->tagSubKind = 0;
            goto again;
          }
          if (IsWs(cp) || cp == '/' || cp == '{') END_PUSH(HtmlTokenText);
          if (cp == '>') {
            // A '/' directly before '>' closes the tag as empty. The after-tag state still
            // applies, so a raw-text element keeps its raw content.
            if (TokenIs(t, "/", 1)) {
              lx->state = lx->afterTagState;
              lx->afterTagState = 1;
              END_APPEND(HtmlTokenEmptyTagEnd);
            }
            END_PUSH(HtmlTokenText);
          }
          APPEND();
        }
        if (IsWs(cp)) {
          lx->tagSubKind = 4;
          APPEND();
        }
        if (cp == '>') {
          lx->state = lx->afterTagState;
          lx->afterTagState = 1;
          END_APPEND(HtmlTokenTagEnd);
        }
        if (cp == '{') OPEN_PLACEHOLDER(4, HtmlTokenText);
        if (IsAlpha(cp) || cp == '_') {
          lx->state = 5;
          APPEND();
        }
        // Digits, '=' and '/' land here, because an attribute name has to start with a letter or
        // '_'.
        lx->tagSubKind = 2;
        APPEND();
      case 5:
        if (IsWs(cp) || cp == '=') END_PUSH_OR(HtmlTokenAttrName, 6);
        if (cp == '>') END_PUSH_OR(HtmlTokenAttrName, 4);
        if (cp == '{') OPEN_PLACEHOLDER(5, HtmlTokenAttrName);
        if (IsAlpha(cp) || cp == ':' || cp == '-' || cp == '_') APPEND();
        // Another character turns the name into text: "a1=b" goes on as one text token up to
        // whitespace, '/', '{' or '>'.
        lx->state = 4;
        lx->tagSubKind = 2;
        APPEND();
      case 6:
        if (IsWs(cp)) APPEND();
        if (cp == '=') {
          // The whitespace before '=' goes out first; the pushed-back '=' then finds an empty
          // token in this same state.
          if (t->length != 0) END_PUSH(HtmlTokenWhitespace);
          lx->state = 8;
          END_APPEND(HtmlTokenEquals);
        }
        if (cp == '{') OPEN_PLACEHOLDER(6, HtmlTokenWhitespace);
        // Without '=' the attribute has no value, and the next name starts in state 4.
        END_PUSH_OR(HtmlTokenWhitespace, 4);
      case 7:
        if (IsWs(cp)) APPEND();
        END_PUSH_OR(HtmlTokenWhitespace, 8);
      case 8:
        if (cp < 9) APPEND();
        // Tells a={x} b from a= b. Without the flag, the blank after {x} would be taken as leading
        // whitespace and b as the value.
        if (lx->valuePlaceholder && t->length == 0 && (IsWs(cp) || cp == '>')) {
          // A placeholder was the whole value: the value has ended, and the
          // tag goes on (or ends) as after any other value.
          lx->valuePlaceholder = false;
          lx->state = 4;
          goto again;
        }
        lx->valuePlaceholder = false;
        if (IsWs(cp)) {
          if (t->length == 0) {
            lx->state = 7;
            APPEND();
          }
          lx->state = 4;
          END_PUSH(HtmlTokenAttrValue);
        }
        // A quote opens a quoted value only where the token is still empty; later it is part of an
        // unquoted one.
        if ((cp == '"' || cp == '\'') && t->length == 0) {
          lx->state = cp == '"' ? 9 : 10;
          APPEND();
        }
        if (cp == '>') {
          if (t->length == 0) {
            lx->state = 1;
            END_APPEND(HtmlTokenTagEnd);
          }
          lx->state = 4;
          END_PUSH(HtmlTokenAttrValue);
        }
        if (cp == '{') OPEN_PLACEHOLDER(8, HtmlTokenAttrValue);
        APPEND();
      case 9:
      case 10:
        // The closing quote must match the opening one, and whitespace and '>' are ordinary
        // inside. Both quotes stay in the token.
        if (cp == (lx->state == 9 ? static_cast<uint32_t>('"') : static_cast<uint32_t>('\''))) {
          lx->state = 4;
          END_APPEND(HtmlTokenAttrValue);
        }
        if (cp == '{') OPEN_PLACEHOLDER(lx->state, HtmlTokenAttrValue);
        APPEND();
      case 11:
        if (cp < 9) APPEND();
        if (IsWs(cp)) {
          if (t->length == 0) {
            lx->state = 12;
            APPEND();
          }
          lx->state = 12;
          END_PUSH(HtmlTokenEndTagOpen);
        }
        if (cp == '>') {
          if (t->length == 0) {
            lx->state = 1;
            END_APPEND(HtmlTokenTagEnd);
          }
          lx->state = 12;
          END_PUSH(HtmlTokenEndTagOpen);
        }
        if (cp == '{') OPEN_PLACEHOLDER(11, HtmlTokenEndTagOpen);
        APPEND();
      case 12:
        if (cp == '>') {
          if (t->length == 0) {
            lx->state = 1;
            END_APPEND(HtmlTokenTagEnd);
          }
          // The state stays 12, so the '>' is met again with an empty token and ends the tag.
          END_PUSH(HtmlTokenText);
        }
        if (cp == '{') OPEN_PLACEHOLDER(12, HtmlTokenText);
        APPEND();
      case 13:
        if (cp < 9) APPEND();
        if (TokenIs(t, "{", 1)) {
          // A brace followed by whitespace, as in style rules, opens no placeholder. The token
          // keeps its '{' and goes on under the rules of the surrounding state.
          if (IsWs(cp)) {
            lx->state = lx->returnState;
            goto again;
          }
          if (cp == '*') {
            if (lx->placeholderCommentsOpen) {
              lx->state = lx->returnState;
              END_APPEND(HtmlTokenText);
            }
            lx->state = 14;
            rc = Append(lx, t, cp);
            if (Failed(rc)) goto fail;
            lx->placeholderCommentStart = SavePosition(lx);
            goto next;
          }
          // "{{" stands for one literal brace: the second is skipped. In raw text of state 19 both
          // are kept.
          if (cp == '{') {
            lx->depth = 0;
            lx->state = lx->returnState;
            if (lx->state == 19) APPEND();
            goto next;
          }
        }
        if (cp == '{') {
          // Nested braces belong to the placeholder: {a{b}c} takes depth to 2, back to 1 and ends
          // at 0.
          lx->depth++;
          APPEND();
        }
        if (cp == '}') {
          if (--lx->depth == 0) {
            // The token lacks the '}' at this point, so "{}" has length 1 and continues as
            // ordinary text.
            if (t->length >= 2) {
              lx->state = lx->returnState;
              lx->valuePlaceholder = lx->state == 8;
              END_APPEND(HtmlTokenPlaceholder);
            }
            lx->state = lx->returnState;
          }
          APPEND();
        }
        APPEND();
      case 14:
        // On entry the token is "{*", length 2, so a star right after it does not begin the close:
        // "{**}" goes on, "{***}" ends.
        if (cp == '*' && t->length > 2) lx->state = 15;
        APPEND();
      case 15:
        if (cp == '*') APPEND();
        if (cp == '}') {
          lx->state = lx->returnState;
          lx->valuePlaceholder = lx->state == 8;
          END_APPEND(HtmlTokenPlaceholder);
        }
        lx->state = 14;
        APPEND();
      case 16:
        if (cp == '>') {
          lx->state = 1;
          END_APPEND(HtmlTokenDeclaration);
        }
        if (cp == '{') OPEN_PLACEHOLDER(16, HtmlTokenDeclaration);
        // The token holds "<!-" just when the first dash directly follows "<!", so this second
        // dash opens a comment.
        if (cp == '-' && TokenIs(t, "<!-", 3)) {
          lx->state = 18;
          END_APPEND(HtmlTokenCommentOpen);
        }
        APPEND();
      case 17:
        if (cp == '>') {
          if (t->length == 0) {
            lx->state = 1;
            END_APPEND(HtmlTokenPiClose);
          }
          END_PUSH(HtmlTokenPiBody);
        }
        if (cp == '{') OPEN_PLACEHOLDER(17, HtmlTokenPiBody);
        APPEND();
      case 18:
        if (cp == '>') {
          // The dashes are already in the body and the '>' is not. They are cut off and come back
          // in the pending "-->", so "<!---->" gives an empty body and then the close.
          if (TailEquals(t, "--", 2)) {
            rc = NewPending(lx, HtmlTokenCommentClose, "-->", 3, 2, &lx->pending);
            if (Failed(rc)) goto fail;
            HtmlTokenTruncate(t, t->length - 2);
            lx->state = 1;
            type = HtmlTokenCommentBody;
            goto done;
          }
          if (lx->commentsOpen) {
            rc = NewPending(lx, HtmlTokenCommentClose, ">", 1, 0, &lx->pending);
            if (Failed(rc)) goto fail;
            lx->state = 1;
            type = HtmlTokenCommentBody;
            goto done;
          }
          // Remembers where lexing has to resume should the comment stay open to the end of input.
          if (!lx->commentGtSeen) {
            rc = Append(lx, t, cp);
            if (Failed(rc)) goto fail;
            lx->commentGtSeen = true;
            lx->commentFirstGt = SavePosition(lx);
            goto next;
          }
          APPEND();
        }
        if (cp == '{') OPEN_PLACEHOLDER(18, HtmlTokenCommentBody);
        APPEND();
      case 19:
      case 20: {
        if (cp == '{') {
          // State 19 compares against endText, so it must hold "</option" before the content
          // resumes there after the placeholder.
          if (t->length == 0 && lx->state == 20) SetEndText(lx, "</option");
          OPEN_PLACEHOLDER(19, HtmlTokenText);
        }
        const char* cut = nullptr;
        int32_t cutType = HtmlTokenEndTagOpen;
        int32_t nextState = 12;
        if (lx->state == 19) {
          // The last letter is not in the token yet, so the tail is compared without it: on the
          // 'e' of "</title" the token must end in "</titl".
          if (cp == static_cast<uint8_t>(lx->endText[lx->endLength - 1]) &&
              TailEquals(t, lx->endText, lx->endLength - 1))
            cut = lx->endText;
        } else if (cp == 'n') {
          if (TailEquals(t, "</optio", 7)) {
            cut = "</option";
          } else if (TailEquals(t, "<optio", 6)) {
            cut = "<option";
            cutType = HtmlTokenTagOpen;
            nextState = 4;
          }
        } else if (cp == 't' && TailEquals(t, "</selec", 7)) {
          cut = "</select";
        }
        if (!cut) APPEND();
        uint32_t n = cut == lx->endText ? lx->endLength : static_cast<uint32_t>(strlen(cut));
        HtmlToken* p = nullptr;
        rc = NewPending(lx, cutType, cut, n, n - 1, &p);
        if (Failed(rc)) goto fail;
        // n - 1 bytes of the tag are in the token: "abc</titl" has 9, n is 7, and 3 remain as
        // text.
        HtmlTokenTruncate(t, t->length - (n - 1));
        lx->state = nextState;
        // With no text before the tag, the tag token is returned itself instead of being parked
        // behind an empty one.
        if (t->length == 0) {
          HtmlTokenRelease(t);
          *out = p;
          return ResultOk;
        }
        lx->pending = p;
        type = HtmlTokenText;
        goto done;
      }
      default:
        rc = ErrorUnexpected;
        goto fail;
    }
  append:
    rc = Append(lx, t, cp);
    if (Failed(rc)) goto fail;
  next:
    rc = ReadCp(lx, &cp);
    if (Failed(rc)) goto fail;
    if (rc == ResultFalse) goto eof;
  }

eof:
  // The input ended inside a token, so its type follows from the state it had reached.
  switch (lx->state) {
    case 0:
      type = TokenIs(t, "\xef\xbb\xbf", 3) ? HtmlTokenBom : HtmlTokenText;
      break;
    case 2:
      type = HtmlTokenWhitespace;
      break;
    case 3:
      type = HtmlTokenTagOpen;
      break;
    case 4:
      type = lx->tagSubKind == 4 ? HtmlTokenWhitespace : HtmlTokenText;
      break;
    case 5:
      type = HtmlTokenAttrName;
      break;
    case 8:
    case 9:
    case 10:
      type = HtmlTokenAttrValue;
      break;
    case 11:
      type = HtmlTokenEndTagOpen;
      break;
    case 14:
      // Copies everything after "{*" before the token is cut down to these two bytes. They become
      // text, and the rest is lexed again in the surrounding state.
      rc = Refeed(lx, t, 2);
      if (Failed(rc)) goto fail;
      HtmlTokenTruncate(t, 2);
      RestorePosition(lx, lx->placeholderCommentStart);
      lx->placeholderCommentsOpen = true;
      lx->state = lx->returnState;
      type = HtmlTokenText;
      break;
    case 18: {
      int64_t gt = FindGt(t);
      if (gt < 0) {
        type = HtmlTokenText;
        break;
      }
      rc = Refeed(lx, t, static_cast<size_t>(gt) + 1);
      if (Failed(rc)) goto fail;
      // Must precede NewPending, which takes the position of the '>' from the counters. For "<!--
      // a > b" the result is the body " a ", the close ">" and then " b" as text.
      RestorePosition(lx, lx->commentFirstGt);
      rc = NewPending(lx, HtmlTokenCommentClose, ">", 1, 0, &lx->pending);
      if (Failed(rc)) goto fail;
      HtmlTokenTruncate(t, static_cast<size_t>(gt));
      lx->commentsOpen = true;
      lx->state = 1;
      type = HtmlTokenCommentBody;
      break;
    }
    default:
      type = HtmlTokenText;
      break;
  }
  // An empty comment body still goes out, because its close is waiting in pending; other empty
  // tokens mean the end of input.
  if (t->length == 0 && type != HtmlTokenCommentBody) {
    HtmlTokenRelease(t);
    return ResultFalse;
  }

done:
  t->type = type;
  if (type == HtmlTokenBom) {
    lx->column = 0;
    lx->offset = 0;
  }
  *out = t;
  return ResultOk;

fail:
  HtmlTokenRelease(t);
  return rc;

#undef END_PUSH
#undef END_PUSH_OR
#undef END_APPEND
#undef APPEND
#undef OPEN_PLACEHOLDER
}
