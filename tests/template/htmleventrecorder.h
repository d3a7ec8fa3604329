// Test support shared by the HTML tree builder's tests, the htmlevents tool
// and the template engine's tests: an HtmlParserHandlers table that records
// every event, holding a reference to each token it is handed (as a cache of
// parsed templates keeps them), and helpers that lex and parse a text.
//
//   HtmlEventRecorder rec;
//   ASSERT_EQ(HtmlRecordText("<p class=x>", &rec), 0);
//   rec.Lines();       // one line per event, as htmlevents prints them
//   rec.Joined();      // the input again (tokens of origin other than 1)
//
// Line forms: "start-document 0", "declaration \"..\"", "end-document",
// "pi-begin|pi-text|pi-end|comment-begin|comment-text|comment-end \"..\"",
// "open p [0\"<p\" 0\">\"] (class,x)", "pass \"<foo\" \">\"", "ended",
// "text 0 \"x\"", "close p [1\"</br\" 1\">\"]", "head-outside", "after-body",
// "table-text 2", "placeholder 0 \"\" \"{x}\"" (a null name prints -),
// "warning 7 \"Element has no closing tag\" 1:3:3".
#pragma once
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "base/heap.h"
#include "base/streams/memorystream.h"
#include "template/htmllexer.h"
#include "template/htmlparser.h"

// One event of any slot. The slot decides which of the fields mean something, and it is also the
// index into perSlot and into the names that Line prints. Each token held here counts one
// reference, which HtmlEventRecorder::Clear gives back. Copying the struct adds no reference, so a
// copy must not be released as well.
struct HtmlRecordedEvent {
  int slot = 0;
  int32_t value = 0;                    // element id, warning code, bom flag, context, distance
  std::vector<HtmlEntry> entries;       // slots 9, 11, 12 (one), 13; slot 10 with origin 2
  std::vector<std::pair<HtmlToken*, HtmlToken*>> pairs;
  HtmlToken* token = nullptr;           // slots 1, 3-8, 17
  std::string text;                     // warning message, placeholder name ("-" for none)
  uint64_t line = 0, column = 0, offset = 0;
  // Tells an empty entry array from a null one: Line prints the brackets for an open or close only
  // when the parser passed an array.
  bool hasEntries = false;
};

class HtmlEventRecorder {
 public:
  // keep false: count events only (for very long inputs); join true: build
  // Joined() as the events come, without keeping them.
  explicit HtmlEventRecorder(bool keep = true, bool join = false) : keep_(keep), join_(join) {}
  ~HtmlEventRecorder() { Clear(); }
  // A copy would hold the same token pointers without references of its own, and both destructors
  // would release them.
  HtmlEventRecorder(const HtmlEventRecorder&) = delete;
  HtmlEventRecorder& operator=(const HtmlEventRecorder&) = delete;

  // Gives back each reference the handlers took. Events without a token and attributes without a
  // value pass null to HtmlTokenRelease, so it has to accept null. The counters and the text
  // collected for join stay as they are.
  void Clear() {
    for (auto& e : events) {
      for (auto& x : e.entries) HtmlTokenRelease(x.token);
      for (auto& pr : e.pairs) {
        HtmlTokenRelease(pr.first);
        HtmlTokenRelease(pr.second);
      }
      HtmlTokenRelease(e.token);
    }
    events.clear();
  }

  // The lambdas capture nothing, which is what lets them become plain function pointers. The
  // recorder reaches them as u, so the table works only when the parser is created with a pointer
  // to an HtmlEventRecorder as its user data. A handler joins its tokens, then records the event,
  // then gives the answer for its slot.
  static HtmlParserHandlers Handlers() {
    HtmlParserHandlers h{};
    h.startDocument = [](void* u, uint32_t bom) { return Self(u)->Add(0, static_cast<int32_t>(bom)); };
    h.declaration = [](void* u, HtmlToken* t) { return Self(u)->AddToken(1, t); };
    h.endDocument = [](void* u) { return Self(u)->Add(2, 0); };
    h.piBegin = [](void* u, HtmlToken* t) { return Self(u)->AddToken(3, t); };
    h.piText = [](void* u, HtmlToken* t) { return Self(u)->AddToken(4, t); };
    h.piEnd = [](void* u, HtmlToken* t) { return Self(u)->AddToken(5, t); };
    h.commentBegin = [](void* u, HtmlToken* t) { return Self(u)->AddToken(6, t); };
    h.commentText = [](void* u, HtmlToken* t) { return Self(u)->AddToken(7, t); };
    h.commentEnd = [](void* u, HtmlToken* t) { return Self(u)->AddToken(8, t); };
    h.openElement = [](void* u, int32_t id, const HtmlEntry* e, uint32_t n, const HtmlAttributePair* pairs,
                       uint32_t pn) {
      // Comes before New and outside the test of ev, because the text has to be collected even
      // when no events are kept and New returns null.
      if (Self(u)->join_) Self(u)->JoinEntries(e, n);
      HtmlRecordedEvent* ev = Self(u)->New(9, id);
      if (ev) {
        Self(u)->CopyEntries(ev, e, n);
        for (uint32_t i = 0; i < pn; i++) {
          HtmlTokenAddRef(pairs[i].name);
          // An attribute without a value has a null token here. The null is stored too, and Line
          // prints it as "-".
          if (pairs[i].value) HtmlTokenAddRef(pairs[i].value);
          ev->pairs.push_back({pairs[i].name, pairs[i].value});
        }
      }
      return Self(u)->Answer(9);
    };
    h.passThrough = [](void* u, HtmlToken* const* tokens, uint32_t n) {
      if (Self(u)->join_) {
        for (uint32_t i = 0; i < n; i++) Self(u)->Join(tokens[i]);
      }
      HtmlRecordedEvent* ev = Self(u)->New(10, 0);
      if (ev) {
        ev->hasEntries = true;
        for (uint32_t i = 0; i < n; i++) {
          HtmlTokenAddRef(tokens[i]);
          // The tokens come without an origin. HtmlOriginIgnored is stored for them, so Joined
          // counts them as part of the input.
          ev->entries.push_back({HtmlOriginIgnored, tokens[i]});
        }
      }
      return Self(u)->Answer(10);
    };
    // These entries are recorded but not joined, neither here nor in Joined, so both ways of
    // building the text agree. Line prints the bare name for this event.
    h.endedWithoutTag = [](void* u, const HtmlEntry* e, uint32_t n) {
      HtmlRecordedEvent* ev = Self(u)->New(11, 0);
      if (ev) Self(u)->CopyEntries(ev, e, n);
      return Self(u)->Answer(11);
    };
    h.text = [](void* u, const HtmlEntry* record) {
      if (Self(u)->join_) Self(u)->JoinEntries(record, 1);
      // The origin doubles as the event's value, which is the number Line prints before the text.
      HtmlRecordedEvent* ev = Self(u)->New(12, record->origin);
      if (ev) Self(u)->CopyEntries(ev, record, 1);
      return Self(u)->Answer(12);
    };
    h.closeElement = [](void* u, int32_t id, const HtmlEntry* e, uint32_t n) {
      if (Self(u)->join_) Self(u)->JoinEntries(e, n);
      HtmlRecordedEvent* ev = Self(u)->New(13, id);
      if (ev) Self(u)->CopyEntries(ev, e, n);
      return Self(u)->Answer(13);
    };
    h.headElementOutsideHead = [](void* u) { return Self(u)->Add(14, 0); };
    h.contentAfterBody = [](void* u) { return Self(u)->Add(15, 0); };
    h.tableText = [](void* u, uint32_t d) { return Self(u)->Add(16, static_cast<int32_t>(d)); };
    h.placeholder = [](void* u, int32_t context, const char* name, uint32_t n, HtmlToken* t) {
      // Only the markup context is joined here. In the others the token also arrives with the
      // entries of another event and would count twice.
      if (Self(u)->join_ && context == HtmlPlaceholderMarkup) Self(u)->Join(t);
      HtmlRecordedEvent* ev = Self(u)->New(17, context);
      if (ev) {
        // The name is taken by its length n and needs no terminating zero. A null name is stored
        // as "-".
        ev->text = name ? std::string(name, n) : std::string("-");
        HtmlTokenAddRef(t);
        ev->token = t;
      }
      return Self(u)->Answer(17);
    };
    h.warning = [](void* u, int32_t code, const char* message, uint32_t, uint64_t line, uint64_t column,
                   uint64_t offset) {
      HtmlRecordedEvent* ev = Self(u)->New(18, code);
      if (ev) {
        // The length argument is not used, so the message must end with a zero.
        ev->text = message;
        ev->line = line;
        ev->column = column;
        ev->offset = offset;
      }
      return Self(u)->Answer(18);
    };
    return h;
  }

  // The event count, the number of events per slot.
  uint64_t total = 0;
  // One counter for each of the slots 0 to 18. They also count when events are not kept, which is
  // what checks on long inputs rely on. A new slot needs a larger array and a further name in
  // Line.
  uint64_t perSlot[19] = {};
  // Fails the handler of a slot with this result (for failure tests).
  int failSlot = -1;
  // The event is counted and recorded before the failure is returned, so the failing event is the
  // last one the recorder has of that slot if the parser stops there.
  ResultCode failWith = ErrorFailure;
  std::vector<HtmlRecordedEvent> events;

  static std::string Quote(const HtmlToken* t) {
    // Sized before the copy, because HtmlTokenCopyAll writes t->length bytes into the buffer it is
    // given.
    std::string raw(t->length, '\0');
    HtmlTokenCopyAll(t, &raw[0]);
    return QuoteBytes(raw);
  }
  static std::string QuoteBytes(const std::string& raw) {
    std::string out = "\"";
    // Unsigned, so that bytes from 0x80 on stay positive: the two bytes of é print as \xc3\xa9. As
    // a signed char they would fail the range test and print as a sign-extended number.
    for (unsigned char c : raw) {
      switch (c) {
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\t': out += "\\t"; break;
        case '\n': out += "\\n"; break;
        case '\v': out += "\\v"; break;
        case '\f': out += "\\f"; break;
        case '\r': out += "\\r"; break;
        case '\\': out += "\\\\"; break;
        case '"': out += "\\\""; break;
        default:
          if (c < 0x20 || c > 0x7e) {
            char b[8];
            snprintf(b, sizeof b, "\\x%02x", c);
            out += b;
          } else {
            out += static_cast<char>(c);
          }
      }
    }
    return out + "\"";
  }
  static const char* Name(int32_t id) {
    // Ids count from 1, so the last valid index is HtmlElementCount itself. Anything outside the
    // range prints "unknown" instead of reading past the table.
    return id >= 1 && id <= HtmlElementCount ? HtmlElements[id].name : "unknown";
  }

  static std::string Line(const HtmlRecordedEvent& e) {
    // Indexed by slot, so the order must match the slot numbers used in Handlers.
    static const char* const kNames[] = {"start-document", "declaration", "end-document", "pi-begin", "pi-text",
                                         "pi-end", "comment-begin", "comment-text", "comment-end", "open", "pass",
                                         "ended", "text", "close", "head-outside", "after-body", "table-text",
                                         "placeholder", "warning"};
    std::string s = kNames[e.slot];
    auto entries = [&]() {
      std::string x = " [";
      for (size_t i = 0; i < e.entries.size(); i++) {
        if (i) x += " ";
        x += std::to_string(e.entries[i].origin) + Quote(e.entries[i].token);
      }
      return x + "]";
    };
    switch (e.slot) {
      case 0: case 16:
        s += " " + std::to_string(e.value);
        break;
      case 1: case 3: case 4: case 5: case 6: case 7: case 8:
        s += " " + Quote(e.token);
        break;
      case 9:
      case 13:
        s += std::string(" ") + Name(e.value);
        if (e.hasEntries) s += entries();
        // Only opens carry pairs, so the loop does nothing for a close. An empty value prints as
        // "(x,)", a missing one as "(x,-)".
        for (auto& pr : e.pairs) {
          std::string n(pr.first->length, '\0'), v;
          HtmlTokenCopyAll(pr.first, &n[0]);
          if (pr.second) {
            v.resize(pr.second->length);
            HtmlTokenCopyAll(pr.second, &v[0]);
          }
          s += " (" + n + "," + (pr.second ? v : std::string("-")) + ")";
        }
        break;
      case 10:
        for (auto& x : e.entries) s += " " + Quote(x.token);
        break;
      case 12:
        s += " " + std::to_string(e.value) + " " + Quote(e.entries[0].token);
        break;
      case 17:
        s += " " + std::to_string(e.value) + " " + (e.text == "-" ? std::string("-") : QuoteBytes(e.text)) + " " +
             Quote(e.token);
        break;
      case 18:
        s += " " + std::to_string(e.value) + " " + QuoteBytes(e.text) + " " + std::to_string(e.line) + ":" +
             std::to_string(e.column) + ":" + std::to_string(e.offset);
        break;
      // Slots 2, 11, 14 and 15 print their name only.
      default:
        break;
    }
    return s;
  }

  std::vector<std::string> Lines() const {
    std::vector<std::string> out;
    for (auto& e : events) out.push_back(Line(e));
    return out;
  }
  std::string Text() const {
    std::string out;
    for (auto& e : events) out += Line(e) + "\n";
    return out;
  }

  // The tokens handed over with an origin other than 1, joined in event
  // order. Placeholders that only slot 17 sees (in comments and processing
  // instructions, context 1) count there.
  std::string Joined() const {
    // With join the text was collected while the events came, and it must be used because the
    // events may not have been kept. Without join it is rebuilt from the events, by the same
    // choice of tokens as in the handlers: a change to one side needs the same change in the
    // other.
    if (join_) return joined_;
    std::string out;
    auto add = [&](const HtmlToken* t) {
      size_t at = out.size();
      out.resize(at + t->length);
      HtmlTokenCopyAll(t, &out[at]);
    };
    for (auto& e : events) {
      switch (e.slot) {
        case 1: case 3: case 4: case 5: case 6: case 7: case 8:
          add(e.token);
          break;
        case 9: case 10: case 12: case 13:
          for (auto& x : e.entries) {
            if (x.origin != HtmlOriginBuilder) add(x.token);
          }
          break;
        case 17:
          if (e.value == HtmlPlaceholderMarkup) add(e.token);
          break;
        default:
          break;
      }
    }
    return out;
  }

 private:
  static HtmlEventRecorder* Self(void* u) { return static_cast<HtmlEventRecorder*>(u); }
  // Appends the token's bytes and takes no reference, so a recorder that only joins keeps no token
  // alive.
  void Join(const HtmlToken* t) {
    size_t at = joined_.size();
    joined_.resize(at + t->length);
    HtmlTokenCopyAll(t, &joined_[at]);
  }
  void JoinEntries(const HtmlEntry* e, uint32_t n) {
    // A null array is read as empty, whatever n says.
    for (uint32_t i = 0; i < n && e; i++) {
      if (e[i].origin != HtmlOriginBuilder) Join(e[i].token);
    }
  }
  // Counts the event in any case and returns null when events are not kept, so callers must test
  // the result before filling it. The pointer holds only until the next call, as the vector may
  // move its elements when it grows.
  HtmlRecordedEvent* New(int slot, int32_t value) {
    total++;
    perSlot[slot]++;
    if (!keep_) return nullptr;
    events.emplace_back();
    events.back().slot = slot;
    events.back().value = value;
    return &events.back();
  }
  // failSlot starts at -1, which matches no slot, so by default all handlers succeed.
  ResultCode Answer(int slot) const { return slot == failSlot ? failWith : ResultOk; }
  ResultCode Add(int slot, int32_t value) {
    New(slot, value);
    return Answer(slot);
  }
  ResultCode AddToken(int slot, HtmlToken* t) {
    if (join_) Join(t);
    HtmlRecordedEvent* ev = New(slot, 0);
    if (ev) {
      // The recorder takes a reference of its own, so the token stays readable after the parser
      // has let go of it.
      HtmlTokenAddRef(t);
      ev->token = t;
    }
    return Answer(slot);
  }
  void CopyEntries(HtmlRecordedEvent* ev, const HtmlEntry* e, uint32_t n) {
    ev->hasEntries = e != nullptr;
    for (uint32_t i = 0; i < n && e; i++) {
      HtmlTokenAddRef(e[i].token);
      ev->entries.push_back(e[i]);
    }
  }
  bool keep_;
  bool join_;
  std::string joined_;
};

// UTF-8 text (decoded leniently) as a UTF-32LE memory stream.
inline ResultCode HtmlRecordStreamFromUtf8(const std::string& text, Stream** stream) {
  ResultCode rc = MemoryStreamCreate(ProcessHeap(), 0, stream);
  if (Failed(rc)) return rc;
  std::vector<uint8_t> wide;
  // One input byte gives at most one code point of four bytes, so this is the upper bound and the
  // vector does not grow again.
  wide.reserve(text.size() * 4);
  const uint8_t* b = reinterpret_cast<const uint8_t*>(text.data());
  for (size_t i = 0; i < text.size();) {
    uint32_t cp = 0;
    // The loop ends only because the decoder reports at least one byte consumed, for malformed
    // input as well.
    i += HtmlUtf8DecodeLenient(b + i, text.size() - i, &cp);
    // Lowest byte first: U+00E9 becomes e9 00 00 00.
    for (int k = 0; k < 4; k++) wide.push_back(static_cast<uint8_t>(cp >> (8 * k)));
  }
  if (!wide.empty()) rc = StreamWriteAll(*stream, wide.data(), static_cast<uint32_t>(wide.size()));
  if (Succeeded(rc)) rc = StreamSeek(*stream, 0, StreamSeekBegin);
  // After a failure the stream is already closed and the caller must not close it again. After
  // success the caller owns it, positioned at its start.
  if (Failed(rc)) StreamClose(*stream, 0);
  return rc;
}

// Lexes (mode 1, U+FFFD) and parses UTF-8 text into rec; the first failure.
inline ResultCode HtmlRecordText(const std::string& text, HtmlEventRecorder* rec, int32_t mode = 1) {
  // rec is not cleared first, so a second call adds its events and counts to those of the first.
  Stream* in = nullptr;
  ResultCode rc = HtmlRecordStreamFromUtf8(text, &in);
  if (Failed(rc)) return rc;
  HtmlLexer* lexer = nullptr;
  HtmlParser* parser = nullptr;
  HtmlParserHandlers h = HtmlEventRecorder::Handlers();
  rc = HtmlLexerCreate(ProcessHeap(), mode, 0xfffd, 0, nullptr, nullptr, in, &lexer);
  if (Succeeded(rc)) rc = HtmlParserCreate(ProcessHeap(), &h, rec, &parser);
  while (Succeeded(rc)) {
    HtmlToken* t = nullptr;
    rc = HtmlLexerNextToken(lexer, &t);
    // ResultFalse is the lexer's normal end. It is a success code, so the loop condition alone
    // would not stop at it.
    if (rc != ResultOk) break;
    // No release follows, whether the push succeeds or not: the token is handed over to the
    // parser.
    rc = HtmlParserPush(parser, t);
  }
  // Finishing is only for a text that was lexed and pushed to its end. After any failure rc keeps
  // the first error.
  if (rc == ResultFalse) rc = HtmlParserFinish(parser);
  // Either pointer is still null when its creation failed, so both destroy calls must accept null.
  // The events in rec stay usable afterwards through the references it holds.
  HtmlParserDestroy(parser);
  HtmlLexerDestroy(lexer);
  StreamClose(in, 0);
  return rc;
}
