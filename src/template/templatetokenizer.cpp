/*
 * Cuts one text into tokens with a small state machine: each call to TemplateNextToken hands a
 * Scan at the current position to the scanner for the current state and commits the new position
 * only when that succeeds. The scanners also choose the state for the next call, so the reading of
 * a word depends on the token before it: "count" is a function at the start but a name after "a.".
 * Token texts are ranges of the input, not copies. The stream form loads the stream into a buffer,
 * runs the same code on it and copies each text for the caller.
 */
#include "template/templatetokenizer.h"

#include <cstring>

#include "base/streams/stream.h"

namespace {

using Id = TemplateTokenId;
using State = TemplateTokenizerState;

// The range '\t' to '\r' covers tab, line feed, vertical tab, form feed and carriage return. Only
// ASCII whitespace separates tokens; a no-break space is part of a name.
bool IsSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

// The characters that end a name (besides whitespace and ".").
bool EndsName(char c) { return c != '\0' && strchr("!%&()*+,-/<=>|", c) != nullptr; }

// The length of the code point at pos, or 0 when its bytes are malformed:
// a bad lead byte, a continuation byte that is not 10xxxxxx, or a sequence
// that the end of the text cuts off. Values are not checked further.
size_t CodePointLength(const TemplateTokenizer* t, size_t pos) {
  // The cast matters where char is signed: a lead byte such as 0xC3 would be negative there and
  // pass the test below 0x80 as a one-byte character.
  auto lead = static_cast<unsigned char>(t->text[pos]);
  size_t n;
  if (lead < 0x80) return 1;
  if ((lead & 0xe0) == 0xc0) {
    n = 2;
  } else if ((lead & 0xf0) == 0xe0) {
    n = 3;
  } else if ((lead & 0xf8) == 0xf0) {
    n = 4;
  } else {
    return 0;
  }
  // Callers step only while pos is before the end, so the subtraction cannot wrap. With lead byte
  // 0xE2 and two bytes left, n is 3 and the sequence counts as malformed.
  if (t->length - pos < n) return 0;
  for (size_t i = 1; i < n; i++) {
    if ((static_cast<unsigned char>(t->text[pos + i]) & 0xc0) != 0x80) return 0;
  }
  return n;
}

// A scan that moves by whole code points and remembers a malformed one.
struct Scan {
  const TemplateTokenizer* t;
  size_t pos;
  bool bad = false;

  bool AtEnd() const { return pos >= t->length; }
  // The NUL returned at the end is no whitespace, letter or digit, so simple loops stop there by
  // themselves. A NUL byte in the text looks the same, so loops that accept arbitrary characters
  // test AtEnd as well.
  char Peek() const { return AtEnd() ? '\0' : t->text[pos]; }
  char PeekAt(size_t ahead) const { return pos + ahead < t->length ? t->text[pos + ahead] : '\0'; }
  // Moves past one code point; false (and bad) when it is malformed.
  bool Step() {
    // On a malformed code point pos stays where it is, so a loop that ignored the result would not
    // end; the scanners return ErrorFailure at once.
    size_t n = CodePointLength(t, pos);
    if (n == 0) {
      bad = true;
      return false;
    }
    pos += n;
    return true;
  }
};

// What a scanner found, as byte offsets into the tokenizer's text, with end exclusive. hasText
// tells an empty text from none: the string "" has start equal to end but still yields a non-null
// pointer.
struct Token {
  Id id;
  size_t start;  // of the token's text
  size_t end;
  bool hasText;
};

// One reserved word and the condition under which it counts as one. When the condition does not
// hold, the same letters are read as an ordinary name.
struct Keyword {
  const char* word;
  Id id;
  int follow;  // 0 whitespace, 1 whitespace or "(", 2 the set after now
  bool atEnd;  // also recognised at the end of the text
  bool parameters;
};

// The words must be lower case and consist of letters only, because ScanExpression collects a run
// of letters and lowers just the input side. Whole lengths are compared, so the order of entries
// does not matter: "round" cannot hide "rounddown".
const Keyword kKeywords[] = {
    {"not", Id::Not, 0, true, false},         {"and", Id::And, 0, true, false},
    {"or", Id::Or, 0, true, false},           {"true", Id::True, 0, true, false},
    {"false", Id::False, 0, true, false},     {"if", Id::If, 1, true, false},
    {"else", Id::Else, 0, true, false},       {"for", Id::For, 0, true, false},
    {"break", Id::Break, 0, true, false},     {"continue", Id::Continue, 0, true, false},
    {"include", Id::Include, 0, true, true},  {"extrude", Id::Extrude, 0, true, true},
    {"extend", Id::Extend, 0, true, true},    {"set", Id::Set, 0, true, true},
    {"format", Id::Format, 1, false, false},  {"count", Id::Count, 1, true, false},
    {"sum", Id::Sum, 1, true, false},         {"notblank", Id::NotBlank, 1, true, false},
    {"round", Id::Round, 1, true, false},     {"rounddown", Id::RoundDown, 1, true, false},
    {"roundup", Id::RoundUp, 1, true, false}, {"now", Id::Now, 2, true, false},
    {"random", Id::Random, 1, true, false},
};

// Decides by the character after the word. "round(" is a function, "now-" is now, but "not("
// leaves "not" a name, as follow 0 takes whitespace only. The NUL test is needed because strchr
// also finds the terminator of its set.
bool Follows(const Keyword& k, char c) {
  if (IsSpace(c)) return true;
  if (k.follow == 1) return c == '(';
  if (k.follow == 2) return c != '\0' && strchr("!\"%&'()*+,-./<=>|", c) != nullptr;
  return false;
}

// Expression mode: a name, or text when a quote stands in it.
ResultCode ScanName(TemplateTokenizer* t, Scan& s, size_t start, Token* tok) {
  // Once a quote has been seen, a "." no longer splits the word: a"b.c is one Text token, while
  // ab.c gives Dataset "ab" and then Name "c".
  bool quoted = false;
  while (!s.AtEnd()) {
    char c = s.Peek();
    // The ending character is left in place and becomes the start of the next token.
    if (IsSpace(c) || EndsName(c)) break;
    if (c == '.' && !quoted) {
      *tok = {Id::Dataset, start, s.pos, true};
      // The dot is consumed here but is not part of the token's text, and the Field state makes
      // the next call read what follows as a field name.
      s.pos++;
      t->state = State::Field;
      return 0;
    }
    if (c == '"' || c == '\'') quoted = true;
    if (!s.Step()) return ErrorFailure;
  }
  *tok = {quoted ? Id::Text : Id::Name, start, s.pos, true};
  return 0;
}

// "[name]": a name or, followed by ".", a dataset; "[]" and an unterminated
// bracket are text.
ResultCode ScanBracket(TemplateTokenizer* t, Scan& s, Token* tok) {
  // Stands on the "[". Up to the first "]" everything belongs to the name, including blanks, dots
  // and operators; there is no escape for "]". For "[my col].x" close is 7, the text is bytes 1 to
  // 7 and the scan ends at 9, on the "x".
  size_t start = s.pos;
  s.pos++;
  while (!s.AtEnd() && s.Peek() != ']') {
    if (!s.Step()) return ErrorFailure;
  }
  if (s.AtEnd()) {
    *tok = {Id::Text, start, s.pos, true};
    return 0;
  }
  size_t close = s.pos;
  s.pos++;
  // The Text tokens for "[]" and for an unterminated bracket keep their brackets, unlike the names
  // below, whose range starts after the "[".
  if (close == start + 1) {
    *tok = {Id::Text, start, s.pos, true};
    return 0;
  }
  if (s.Peek() == '.') {
    s.pos++;
    *tok = {Id::Dataset, start + 1, close, true};
    t->state = State::Field;
    return 0;
  }
  *tok = {Id::Name, start + 1, close, true};
  return 0;
}

// Tries the readings in a fixed order: whitespace, operators and quoted strings, numbers, a lone
// minus, keywords, and last a name. A name is the fallback, so each earlier case must reject what
// it does not own without moving the scan.
ResultCode ScanExpression(TemplateTokenizer* t, Scan& s, Token* tok) {
  size_t start = s.pos;
  char c = s.Peek();
  // Makes a token of n bytes without text. It returns 0 so that the cases can pass its result
  // straight on.
  auto single = [&](Id id, size_t n) {
    s.pos += n;
    *tok = {id, start, s.pos, false};
    return 0;
  };
  if (IsSpace(c)) {
    while (IsSpace(s.Peek())) s.pos++;
    *tok = {Id::Whitespace, start, s.pos, true};
    return 0;
  }
  switch (c) {
    case '%': return single(Id::Modulo, 1);
    case '&': return single(Id::And, 1);
    case '(': return single(Id::Open, 1);
    case ')': return single(Id::Close, 1);
    case '*': return single(Id::Multiply, 1);
    case '+': return single(Id::Plus, 1);
    case ',': return single(Id::Comma, 1);
    case '|': return single(Id::Or, 1);
    // The two-character operators are tested before their one-character prefixes; otherwise "!="
    // would be cut into Not and Equal.
    case '!': return s.PeekAt(1) == '=' ? single(Id::NotEqual, 2) : single(Id::Not, 1);
    case '=':
      if (s.PeekAt(1) == '<') return single(Id::LessEqual, 2);
      if (s.PeekAt(1) == '>') return single(Id::GreaterEqual, 2);
      return single(Id::Equal, 1);
    case '<':
      if (s.PeekAt(1) == '=') return single(Id::LessEqual, 2);
      if (s.PeekAt(1) == '>') return single(Id::NotEqual, 2);
      return single(Id::Less, 1);
    case '>': return s.PeekAt(1) == '=' ? single(Id::GreaterEqual, 2) : single(Id::Greater, 1);
    case '"':
    case '\'': {
      // The string ends at the next quote of the same kind, so the other kind may stand inside;
      // there is no escape. Without a closing quote the rest becomes Text, with the opening quote
      // included.
      s.pos++;
      while (!s.AtEnd() && s.Peek() != c) {
        if (!s.Step()) return ErrorFailure;
      }
      if (s.AtEnd()) {
        *tok = {Id::Text, start, s.pos, true};
        return 0;
      }
      s.pos++;
      *tok = {Id::String, start + 1, s.pos - 1, true};
      return 0;
    }
    case '[':
      return ScanBracket(t, s, tok);
    case '/': {
      static const struct {
        const char* word;
        Id id;
      } kEnds[] = {{"if", Id::EndIf}, {"for", Id::EndFor}, {"set", Id::EndSet}};
      for (const auto& e : kEnds) {
        size_t n = strlen(e.word);
        // The remaining length is checked first, so the comparison cannot read past the text. For
        // "/if" at offset 0 of 3 bytes, 2 bytes remain and "if" needs 2.
        bool same = t->length - start - 1 >= n;
        for (size_t i = 0; same && i < n; i++) same = Lower(t->text[start + 1 + i]) == e.word[i];
        if (same) {
          size_t after = start + 1 + n;
          // The closing word must be complete: "/iffy" is Divide followed by the name "iffy", and
          // so is "/if" before a bracket. If no word fits, the scan has not moved and the slash is
          // a division.
          if (after == t->length || IsSpace(t->text[after])) return single(e.id, 1 + n);
        }
      }
      return single(Id::Divide, 1);
    }
    default:
      break;
  }
  // A minus directly before a digit belongs to the number, even after an operand: "a-5" gives Name
  // "a" and Number "-5" with no Minus. In "-.5" the minus stands before a dot and is a token of
  // its own.
  if (IsDigit(c) || c == '.' || (c == '-' && IsDigit(s.PeekAt(1)))) {
    if (c == '-') s.pos++;
    bool dot = false;
    while (!s.AtEnd()) {
      char d = s.Peek();
      // Only the first dot is part of the number, so "1.2.3" is cut into "1.2" and ".3".
      if (d == '.' && !dot) {
        dot = true;
      } else if (!IsDigit(d)) {
        break;
      }
      s.pos++;
    }
    *tok = {Id::Number, start, s.pos, true};
    return 0;
  }
  if (c == '-') return single(Id::Minus, 1);
  if (IsLetter(c)) {
    // The run of letters is measured on a separate index, so the scan still stands at the start
    // when no keyword fits and ScanName takes over.
    size_t end = start;
    while (end < t->length && IsLetter(t->text[end])) end++;
    size_t n = end - start;
    char next = end < t->length ? t->text[end] : '\0';
    for (const Keyword& k : kKeywords) {
      if (strlen(k.word) != n) continue;
      bool same = true;
      for (size_t i = 0; same && i < n; i++) same = Lower(t->text[start + i]) == k.word[i];
      if (!same) continue;
      // The words in the table are distinct, so a match with the wrong following character ends
      // the search. "or_x" matches "or", but "_" does not qualify and the whole becomes a name.
      if (end == t->length ? !k.atEnd : !Follows(k, next)) break;
      s.pos = end;
      *tok = {k.id, start, end, false};
      // Takes effect from the next token on; the text after the keyword is then cut as parameters
      // until the end.
      if (k.parameters) t->state = State::Parameter;
      return 0;
    }
  }
  // The first character is here neither whitespace nor a delimiter nor a dot, so ScanName takes at
  // least one code point and the tokenizer moves on.
  return ScanName(t, s, start, tok);
}

// Parameter mode between parameters: words (ended by whitespace, "=" or the
// end), quoted values, "," and whitespace.
ResultCode ScanParameter(TemplateTokenizer* t, Scan& s, Token* tok) {
  size_t start = s.pos;
  char c = s.Peek();
  if (IsSpace(c)) {
    while (IsSpace(s.Peek())) s.pos++;
    *tok = {Id::Whitespace, start, s.pos, true};
    return 0;
  }
  if (c == ',') {
    s.pos++;
    *tok = {Id::Comma, start, s.pos, false};
    return 0;
  }
  if (c == '"') {
    s.pos++;
    while (!s.AtEnd() && s.Peek() != '"') {
      if (!s.Step()) return ErrorFailure;
    }
    // A missing closing quote is no error: the value then runs to the end of the text. end is
    // taken before the quote is skipped, which keeps the quote out of the value.
    size_t end = s.pos;
    if (!s.AtEnd()) s.pos++;
    *tok = {Id::ParamValue, start + 1, end, true};
    return 0;
  }
  while (IsLetter(s.Peek()) || IsDigit(s.Peek())) s.pos++;
  if (s.pos > start) {
    if (s.AtEnd() || IsSpace(s.Peek())) {
      *tok = {Id::ParamWord, start, s.pos, true};
      return 0;
    }
    if (s.Peek() == '=') {
      *tok = {Id::ParamWord, start, s.pos, true};
      // "name=x" yields ParamWord "name"; the "=" is skipped without a token of its own, and the
      // changed state tells the next call that a value follows.
      s.pos++;
      t->state = State::ParameterValue;
      return 0;
    }
  }
  // Anything else makes the word text, up to the next whitespace.
  while (!s.AtEnd() && !IsSpace(s.Peek())) {
    // Continues from where the word stopped, but the token starts at the word's first byte: "a-b
    // c" gives Text "a-b".
    if (!s.Step()) return ErrorFailure;
  }
  *tok = {Id::Text, start, s.pos, true};
  return 0;
}

// After "=": whitespace, then a quoted, braced or bare value.
ResultCode ScanValue(TemplateTokenizer* t, Scan& s, Token* tok) {
  // Whitespace returns without a change of state, so a value is still expected after it.
  size_t start = s.pos;
  char c = s.Peek();
  if (IsSpace(c)) {
    while (IsSpace(s.Peek())) s.pos++;
    *tok = {Id::Whitespace, start, s.pos, true};
    return 0;
  }
  // One value is read per "=", so the state goes back before the value is cut. If the cut fails,
  // TemplateNextToken replaces the state with End.
  t->state = State::Parameter;
  if (c == '"' || c == '\'' || c == '{') {
    // The first closing character ends the value; braces do not nest. Unlike a quoted value
    // between parameters, single quotes work here too.
    char close = c == '{' ? '}' : c;
    s.pos++;
    while (!s.AtEnd() && s.Peek() != close) {
      if (!s.Step()) return ErrorFailure;
    }
    size_t end = s.pos;
    if (!s.AtEnd()) s.pos++;
    *tok = {c == '{' ? Id::ParamBraced : Id::ParamValue, start + 1, end, true};
    return 0;
  }
  // A bare value runs to whitespace and may hold commas: "x=1,2 y" gives the value "1,2".
  while (!s.AtEnd() && !IsSpace(s.Peek())) {
    if (!s.Step()) return ErrorFailure;
  }
  *tok = {Id::ParamValue, start, s.pos, true};
  return 0;
}

// The whole text as one token (comment or literal), checked as UTF-8.
ResultCode ScanWhole(TemplateTokenizer* t, Scan& s, Id id, Token* tok) {
  // The loop only validates; it leaves the scan at the end of the text, which becomes the
  // committed position.
  while (!s.AtEnd()) {
    if (!s.Step()) return ErrorFailure;
  }
  *tok = {id, 0, t->length, true};
  t->state = State::End;
  return 0;
}

}  // namespace

// Must agree with the hasText flag the scanners set, since callers use it to know which ids come
// with a text.
bool TemplateTokenHasText(TemplateTokenId id) {
  switch (id) {
    case Id::Text: case Id::Whitespace: case Id::Comment: case Id::Literal: case Id::String: case Id::Number:
    case Id::Dataset: case Id::Name: case Id::ParamWord: case Id::ParamValue: case Id::ParamBraced:
      return true;
    default:
      return false;
  }
}

void TemplateTokenizerInit(TemplateTokenizer* tokenizer, Heap* heap, const char* text, size_t length) {
  *tokenizer = TemplateTokenizer{};
  tokenizer->heap = heap;
  tokenizer->state = State::Start;
  tokenizer->text = text;
  // A null text counts as empty whatever length says, so the first call reports the end without
  // reading it.
  tokenizer->length = text ? length : 0;
}

void TemplateTokenizerFree(TemplateTokenizer* tokenizer) {
  MemoryFree(tokenizer->heap, 0, tokenizer->owned);
  // text and length still describe the freed copy, so the tokenizer needs a new
  // TemplateTokenizerInit before it is used again.
  tokenizer->owned = nullptr;
}

ResultCode TemplateNextToken(TemplateTokenizer* tokenizer, TemplateTokenId* id, const char** text,
                             uint32_t* length) {
  TemplateTokenizer* t = tokenizer;
  *text = nullptr;
  *length = 0;
  *id = Id::Text;
  // Past this test at least one byte is left, which the scanners rely on. In the Start state the
  // position is 0, so text[0] can be read.
  if (t->state == State::End || t->position >= t->length) {
    t->state = State::End;
    return 1;
  }
  Scan s{t, t->position};
  Token tok{Id::Text, 0, 0, false};
  ResultCode rc = 0;
  switch (t->state) {
    case State::Start:
      if (t->text[0] == '*') {
        rc = ScanWhole(t, s, Id::Comment, &tok);
        break;
      }
      if (t->text[0] == '{') {
        rc = ScanWhole(t, s, Id::Literal, &tok);
        break;
      }
      // Set before the scan, because ScanExpression may itself move on to Field or Parameter and
      // that choice must stand.
      t->state = State::Expression;
      rc = ScanExpression(t, s, &tok);
      break;
    case State::Field: {
      t->state = State::Expression;
      char c = s.Peek();
      if (c == '[') {
        rc = ScanBracket(t, s, &tok);
      } else if (!IsSpace(c) && !EndsName(c) && c != '.' && c != '"' && c != '\'') {
        // Goes straight to ScanName, past the number and keyword rules: "a.count" gives Name
        // "count" and "a.1" gives Name "1". A further dot sets Field again, so "a.b.c" is two
        // datasets and a name.
        rc = ScanName(t, s, s.pos, &tok);
      } else {
        rc = ScanExpression(t, s, &tok);
      }
      break;
    }
    case State::Expression:
      rc = ScanExpression(t, s, &tok);
      break;
    case State::Parameter:
      rc = ScanParameter(t, s, &tok);
      break;
    case State::ParameterValue:
      rc = ScanValue(t, s, &tok);
      break;
    case State::End:
      return 1;
  }
  // A failure gives up the rest of the text, so later calls report the end instead of failing
  // again on the same byte.
  if (Failed(rc) || s.bad) {
    t->state = State::End;
    t->position = t->length;
    return ErrorFailure;
  }
  t->position = s.pos;
  *id = tok.id;
  if (tok.hasText) {
    *text = t->text + tok.start;
    *length = static_cast<uint32_t>(tok.end - tok.start);
  }
  return 0;
}

ResultCode TemplateNextTokenStream(TemplateTokenizer* tokenizer, Stream* stream, TemplateTokenId* id,
                                   uint32_t* length, char** text) {
  TemplateTokenizer* t = tokenizer;
  *text = nullptr;
  *length = 0;
  // The stream pointer marks the buffer as loaded. It is stored only after a complete read, so a
  // call after a failed read tries to load again from where the stream then stands.
  if (t->stream != stream) {
    // First call: take the rest of the stream, then cut tokens from the copy.
    MemoryFree(t->heap, 0, t->owned);
    t->owned = nullptr;
    // Positions in the buffer start at 0, so the stream's own start is kept for turning them back
    // into stream positions.
    ResultCode rc = StreamGetPosition(stream, &t->streamStart);
    if (Failed(rc)) return rc;
    size_t size = 0, capacity = 256;
    char* buffer = static_cast<char*>(MemoryAlloc(t->heap, 0, capacity));
    if (!buffer) return ErrorOutOfMemory;
    for (;;) {
      if (size == capacity) {
        // The buffer doubles from 256 bytes up to this bound; a full buffer of that size counts as
        // out of memory. The bound also keeps the read size within 32 bits.
        if (capacity >= 0x40000000u) {
          MemoryFree(t->heap, 0, buffer);
          return ErrorOutOfMemory;
        }
        char* grown = static_cast<char*>(MemoryReAlloc(t->heap, buffer, capacity * 2));
        if (!grown) {
          MemoryFree(t->heap, 0, buffer);
          return ErrorOutOfMemory;
        }
        buffer = grown;
        capacity *= 2;
      }
      uint32_t got = 0;
      rc = StreamRead(stream, buffer + size, static_cast<uint32_t>(capacity - size), &got);
      if (Failed(rc)) {
        MemoryFree(t->heap, 0, buffer);
        return rc;
      }
      // Short reads are fine. Bytes that come together with result 1 are counted before the loop
      // ends.
      size += got;
      if (rc == 1 || got == 0) break;
    }
    t->owned = buffer;
    t->stream = stream;
    t->text = buffer;
    t->length = size;
    t->position = 0;
    // A tokenizer that had used up an earlier text starts afresh. Other states are kept.
    if (t->state == State::End) t->state = State::Start;
  }
  const char* view;
  ResultCode rc = TemplateNextToken(t, id, &view, length);
  if (rc != 0) return rc;
  // Reading took the stream to its end, so it is set back to just after the token: start 100 and
  // position 4 give 104. At the end of the text or on malformed input the stream is not moved.
  ResultCode seek = StreamSeek(stream, static_cast<int64_t>(t->streamStart + t->position), StreamSeekBegin);
  if (Failed(seek)) return seek;
  if (view) {
    // At least one byte is requested, so an empty text still has a block and differs from no text.
    // The copy has no terminator; length is its only bound.
    char* copy = static_cast<char*>(MemoryAlloc(t->heap, 0, *length ? *length : 1));
    if (!copy) return ErrorOutOfMemory;
    memcpy(copy, view, *length);
    *text = copy;
  }
  return 0;
}
