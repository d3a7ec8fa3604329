// The call helpers of the data interfaces, and the readers of data and
// macro files: decoding to code points, the three lexers, and the parsers.
#include "template/templatedata.h"

#include <locale.h>
#include <wctype.h>

#include <cstring>
#include <new>

#include "base/codepage.h"
#include "base/strings.h"
#include "base/streams/bufferedstream.h"
#include "base/streams/memorystream.h"
#include "base/streams/sequencestream.h"
#include "base/streams/textconvertstream.h"

// ---------------------------------------------------------------- call helpers

ResultCode DataSourceCallResolve(TemplateDataSource* source, const TemplateContext* context,
                                 DataCursor* const* cursors, uint32_t cursorCount, const char* dataset,
                                 uint32_t datasetLength, const char* field, uint32_t fieldLength, Dataset** result) {
  // Scope, extras and extraCount go in as null here, so an implementation of Resolve must accept
  // null for all three.
  return source->ops->Resolve(source, context, nullptr, cursors, cursorCount, dataset, datasetLength, field,
                              fieldLength, result, nullptr, nullptr);
}

ResultCode DataSourceCallResolveScoped(TemplateDataSource* source, const TemplateContext* context,
                                       TemplateDataSource* scope, DataCursor* const* cursors, uint32_t cursorCount,
                                       const char* dataset, uint32_t datasetLength, const char* field,
                                       uint32_t fieldLength, Dataset** result, Dataset*** extras,
                                       uint32_t* extraCount) {
  return source->ops->Resolve(source, context, scope, cursors, cursorCount, dataset, datasetLength, field,
                              fieldLength, result, extras, extraCount);
}

ResultCode DataCursorCallBind(DataCursor* cursor, const TemplateContext* context, DataCursor* const* cursors,
                              uint32_t cursorCount, const char* filter, uint32_t filterLength, const char* order,
                              uint32_t orderLength, int32_t offset, int32_t step, int32_t limit) {
  return cursor->ops->Bind(cursor, context, cursors, cursorCount, filter, filterLength, order, orderLength, offset,
                           step, limit);
}

ResultCode DataCursorCallGetValue(DataCursor* cursor, const char* field, uint32_t fieldLength,
                                  TemplateValue* value) {
  return cursor->ops->GetValue(cursor, field, fieldLength, value);
}

// Prefers the cursor's own OpenValueStream, which is optional, and otherwise builds a stream from
// GetValue. An empty string gives ResultFalse with a null stream, so callers must check for more
// than failure before they use the stream.
ResultCode DataCursorOpenValueStream(DataCursor* cursor, Heap* heap, const char* field, uint32_t fieldLength,
                                     Stream** stream) {
  *stream = nullptr;
  if (cursor->ops->OpenValueStream) return cursor->ops->OpenValueStream(cursor, field, fieldLength, stream);
  TemplateValue value{};
  ResultCode rc = cursor->ops->GetValue(cursor, field, fieldLength, &value);
  if (Failed(rc)) return rc;
  if (value.type == TemplateValueString) {
    if (value.string.length == 0) return ResultFalse;
    return MemoryStreamCreateFixed(heap, value.string.text, value.string.length, stream);
  }
  return MemoryStreamCreate(heap, 100, stream);
}

// ---------------------------------------------------------------- decoding

namespace {

constexpr uint32_t kHeadBytes = 1024;
constexpr uint32_t kReadBuffer = 8192;

// Reads up to 1024 bytes to find the encoding, then puts those bytes back in front of the rest, so
// input never has to seek. The result delivers UTF-32LE, which the lexers read four bytes at a
// time. Each holder gives up its stream only after the next layer has been created, so an early
// return frees what was built so far.
ResultCode DecodeFile(Heap* heap, Stream* input, Stream** decoded) {
  *decoded = nullptr;
  StreamHolder head;
  ResultCode rc = MemoryStreamCreate(heap, 0, head.out());
  if (Failed(rc)) return rc;
  uint8_t bytes[kHeadBytes];
  uint32_t got = 0;
  // A read may deliver fewer bytes than asked for, so the loop goes on until the head is full or a
  // read gives nothing. A count below 1024 therefore proves that the input has ended.
  while (got < kHeadBytes) {
    uint32_t n = 0;
    rc = StreamRead(input, bytes + got, kHeadBytes - got, &n);
    if (Failed(rc)) return rc;
    if (n == 0) break;
    got += n;
  }
  if (got) {
    rc = StreamWriteAll(head.get(), bytes, got);
    if (Failed(rc)) return rc;
  }
  rc = StreamSeek(head.get(), 0, StreamSeekBegin);
  if (Failed(rc)) return rc;
  char* name = nullptr;
  rc = CodePageScanPlainText(heap, head.get(), &name);
  if (Failed(rc)) return rc;
  std::string encoding(name ? name : "");
  MemoryFree(heap, 0, name);

  // The head alone when it is the whole file; else the head followed by the
  // rest of the input, read in large pieces.
  StreamHolder source;
  if (got == kHeadBytes) {
    StreamHolder sequence;
    rc = ConcatStreamCreate(heap, sequence.out());
    if (Failed(rc)) return rc;
    // The 1 passes ownership of the head to the sequence, hence the release just below. The input
    // is appended with 0 and stays the caller's, so it must stay open for as long as the decoded
    // stream is read.
    rc = ConcatStreamAppend(sequence.get(), head.get(), 1);
    if (Failed(rc)) return rc;
    head.release();
    rc = ConcatStreamAppend(sequence.get(), input, 0);
    if (Failed(rc)) return rc;
    rc = BufferedStreamCreate(kReadBuffer, heap, sequence.get(), StreamOwnsInner, source.out());
    if (Failed(rc)) return rc;
    sequence.release();
  } else {
    source.reset(head.release());
  }
  // Text already in the target encoding skips the converter, and with it the dropping of a leading
  // byte order mark.
  if (encoding == "UTF-32LE") {
    *decoded = source.release();
    return ResultOk;
  }
  rc = TextConvertStreamCreate(heap, encoding.c_str(), "UTF-32LE", source.get(),
                               StreamOwnsInner | TextConvertDropLeadingBom, decoded);
  if (Failed(rc)) return rc;
  source.release();
  return ResultOk;
}

}  // namespace

ResultCode DataFileDecode(Heap* heap, Stream* input, Stream** decoded) { return DecodeFile(heap, input, decoded); }
ResultCode MacroFileDecode(Heap* heap, Stream* input, Stream** decoded) { return DecodeFile(heap, input, decoded); }

// ---------------------------------------------------------------- token buffers

void TokenBufferInit(TokenBuffer* buffer, Heap* heap) {
  buffer->heap = heap;
  buffer->text = nullptr;
  buffer->length = 0;
  buffer->capacity = 0;
}

// Leaves the buffer empty but usable: heap is kept, and the next append allocates again.
void TokenBufferFree(TokenBuffer* buffer) {
  MemoryFree(buffer->heap, 0, buffer->text);
  buffer->text = nullptr;
  buffer->length = 0;
  buffer->capacity = 0;
}

// Appends one code point as one to four bytes of UTF-8. The text gets no terminating zero and is
// null until the first append, so readers must go by length.
ResultCode TokenBufferAppend(TokenBuffer* buffer, char32_t codePoint) {
  char encoded[4];
  // Surrogates and values above 0x10FFFF have no valid UTF-8 form; each becomes U+FFFD, so bad
  // input still yields well-formed text.
  if (codePoint >= 0xD800 && codePoint <= 0xDFFF) codePoint = 0xFFFD;
  if (codePoint > 0x10FFFF) codePoint = 0xFFFD;
  size_t n = Utf8EncodeOne(codePoint, encoded);
  if (buffer->length + n > buffer->capacity) {
    // Capacity starts at 256, doubles up to 4096 and then grows by 4096: 256, 512, 1024, 2048,
    // 4096, 8192, 12288. The check before each step keeps it below 2^31, so the 32-bit sum cannot
    // wrap.
    uint32_t capacity = buffer->capacity ? buffer->capacity : 256;
    while (buffer->length + n > capacity) {
      if (capacity > 0x7fffffffu - 4096) return ErrorOutOfMemory;
      capacity += capacity < 4096 ? capacity : 4096;
    }
    // The block goes to a local first, so that a failed allocation does not overwrite text with
    // null.
    void* block = buffer->text ? MemoryReAlloc(buffer->heap, buffer->text, capacity)
                               : MemoryAlloc(buffer->heap, 0, capacity);
    if (!block) return ErrorOutOfMemory;
    buffer->text = static_cast<char*>(block);
    buffer->capacity = capacity;
  }
  std::memcpy(buffer->text + buffer->length, encoded, n);
  buffer->length += static_cast<uint32_t>(n);
  return ResultOk;
}

// ---------------------------------------------------------------- lexers

namespace {

// Where the lexer stands between characters. The value is kept in the lexer and survives from one
// token to the next, since what may follow depends on how the last token ended.
enum LexState : int32_t {
  StateLineStart = 0,
  StateLabel = 1,
  StateAfterColon = 2,
  StateText = 3,
  StatePlaceholder = 4,
  StateWhitespace = 5,
};

// The three dialects of one lexer. Data and Odbc classify by ASCII; only Data treats {...} as a
// placeholder, while Odbc leaves braces in the text. Macro classifies by locale, allows blanks
// after a label's colon and gives U+FEFF a meaning of its own.
enum class Variant { Data, Odbc, Macro };

// One C.UTF-8 locale for the whole process, so that which characters count
// as letters never follows LANG.
locale_t MacroLocale() {
  // Created once, on first use, and kept for the life of the process. A null result is kept too;
  // the classifiers below then fall back to ASCII.
  static locale_t locale = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  return locale;
}

bool AsciiLetter(char32_t c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool AsciiDigit(char32_t c) { return c >= '0' && c <= '9'; }
bool AsciiSpace(char32_t c) { return (c >= 0x09 && c <= 0x0D) || c == 0x20; }
bool LineBreak(char32_t c) { return c == '\r' || c == '\n'; }

bool IsSpace(Variant v, char32_t c) {
  if (v != Variant::Macro) return AsciiSpace(c);
  locale_t l = MacroLocale();
  return l ? iswspace_l(static_cast<wint_t>(c), l) != 0 : AsciiSpace(c);
}
bool IsLetter(Variant v, char32_t c) {
  if (v != Variant::Macro) return AsciiLetter(c);
  locale_t l = MacroLocale();
  return l ? iswalpha_l(static_cast<wint_t>(c), l) != 0 : AsciiLetter(c);
}
bool IsAlnum(Variant v, char32_t c) {
  if (v != Variant::Macro) return AsciiLetter(c) || AsciiDigit(c);
  locale_t l = MacroLocale();
  return l ? iswalnum_l(static_cast<wint_t>(c), l) != 0 : AsciiLetter(c) || AsciiDigit(c);
}

// 0 with a code point, 1 at the end of the input (a cut unit is dropped).
ResultCode ReadCodePoint(DataFileLexer* lexer, char32_t* c) {
  // A pushed-back character was read before anything still in the buffer, so it has to come out
  // first.
  if (lexer->hasPending) {
    lexer->hasPending = 0;
    *c = lexer->pending;
    return ResultOk;
  }
  if (lexer->atEnd) return ResultFalse;
  // Fewer than four bytes are left, so a unit may be split between two reads. The remainder moves
  // to the front and reading goes on until the unit is whole: with 3 bytes left, a read of 5 makes
  // 8, enough for two units.
  if (lexer->filled - lexer->used < 4) {
    uint32_t left = lexer->filled - lexer->used;
    std::memmove(lexer->buffer, lexer->buffer + lexer->used, left);
    lexer->used = 0;
    lexer->filled = left;
    while (lexer->filled < 4) {
      uint32_t n = 0;
      ResultCode rc = StreamRead(lexer->stream, lexer->buffer + lexer->filled,
                                 static_cast<uint32_t>(sizeof lexer->buffer) - lexer->filled, &n);
      if (Failed(rc)) return rc;
      if (n == 0) {
        // Remembered, so that later calls report the end without reading the stream again.
        lexer->atEnd = 1;
        return ResultFalse;
      }
      lexer->filled += n;
    }
  }
  const uint8_t* p = lexer->buffer + lexer->used;
  *c = static_cast<char32_t>(p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24));
  lexer->used += 4;
  return ResultOk;
}

// There is one slot only. NextToken pushes back just the character it has read last, so the slot
// is free at that moment.
void PushBack(DataFileLexer* lexer, char32_t c) {
  lexer->hasPending = 1;
  lexer->pending = c;
}

// The label name ends before its colon (and, in macro files, the blanks
// after it).
void CutLabel(DataFileLexer* lexer, TokenBuffer* token) { token->length = lexer->colonAt; }

// Returns one token per call, or ResultFalse at the end. A character that ends a token is pushed
// back after or before the state changes, and the new state then handles it as its first. Text
// tokens can be empty, for example between the placeholders in "{a}{b}", so parsers must cope with
// a length of 0.
ResultCode NextToken(Variant v, DataFileLexer* lexer, int32_t* type, TokenBuffer* token) {
  token->length = 0;
  for (;;) {
    char32_t c = 0;
    ResultCode rc = ReadCodePoint(lexer, &c);
    if (Failed(rc)) return rc;
    if (rc == ResultFalse) {
      // The end of the input ends the token in progress.
      switch (lexer->state) {
        case StateLineStart:
          return ResultFalse;
        // A colon as the last character still makes a label, just as if a line break followed.
        case StateAfterColon:
          CutLabel(lexer, token);
          *type = DataFileTokenLabel;
          break;
        case StateWhitespace:
          *type = DataFileTokenWhitespace;
          break;
        case StateText:
          // Nothing was collected, as when the input ends right after a placeholder, so the end is
          // reported at once instead of an empty token.
          if (token->length == 0) {
            lexer->state = StateLineStart;
            return ResultFalse;
          }
          *type = DataFileTokenText;
          break;
        // Covers a word that never met a colon and a placeholder that was never closed: "{id" at
        // the end comes out as plain text, brace included.
        default:
          *type = DataFileTokenText;
          break;
      }
      lexer->state = StateLineStart;
      return ResultOk;
    }
    switch (lexer->state) {
      case StateLineStart:
        // The mark is swallowed, and the next character is taken as part of a possible label, so a
        // mark before the first name does not spoil it.
        if (v == Variant::Macro && c == 0xFEFF) {
          lexer->state = StateLabel;
          continue;
        }
        if (IsSpace(v, c)) lexer->state = StateWhitespace;
        else if (IsLetter(v, c)) lexer->state = StateLabel;
        else if (c == '{' && v == Variant::Data) lexer->state = StatePlaceholder;
        else lexer->state = StateText;
        // The character only chose the state; it is read again there and appended by that state's
        // own rules.
        PushBack(lexer, c);
        continue;
      case StateLabel:
        if (c == ':') {
          lexer->colonAt = token->length;
          rc = TokenBufferAppend(token, c);
          if (Failed(rc)) return rc;
          lexer->state = StateAfterColon;
          continue;
        }
        if (IsAlnum(v, c)) {
          rc = TokenBufferAppend(token, c);
          if (Failed(rc)) return rc;
          continue;
        }
        // A brace directly after a word ends the word as text, so "id{x}" gives "id" and then the
        // placeholder "{x}".
        if (c == '{' && v == Variant::Data) {
          PushBack(lexer, c);
          lexer->state = StatePlaceholder;
          *type = DataFileTokenText;
          return ResultOk;
        }
        if (IsSpace(v, c)) {
          PushBack(lexer, c);
          lexer->state = StateWhitespace;
          *type = DataFileTokenText;
          return ResultOk;
        }
        // Any other character, such as an underscore, rules out a label. What has been collected
        // stays in the token and continues as text.
        lexer->state = StateText;
        PushBack(lexer, c);
        continue;
      case StateAfterColon:
        // Only a line break or the end of the input confirms a label. The break is left for the
        // whitespace token, whose last character decides whether a new line starts.
        if (LineBreak(c)) {
          PushBack(lexer, c);
          CutLabel(lexer, token);
          lexer->state = StateWhitespace;
          *type = DataFileTokenLabel;
          return ResultOk;
        }
        // Macro files may have blanks between colon and line break: "greet:  " before a break
        // gives the label "greet". In the other two dialects the same line gives the text
        // "greet:". The blanks are appended because the token may still turn out to be text.
        if (v == Variant::Macro && IsSpace(v, c)) {
          rc = TokenBufferAppend(token, c);
          if (Failed(rc)) return rc;
          continue;
        }
        lexer->state = StateText;
        PushBack(lexer, c);
        continue;
      case StateText:
        // A mark inside text ends the token and is itself dropped; what follows is treated as the
        // start of a line and may be a label.
        if (v == Variant::Macro && c == 0xFEFF) {
          lexer->state = StateLineStart;
          *type = DataFileTokenText;
          return ResultOk;
        }
        if (c == '{' && v == Variant::Data) {
          PushBack(lexer, c);
          lexer->state = StatePlaceholder;
          *type = DataFileTokenText;
          return ResultOk;
        }
        if (IsSpace(v, c)) {
          PushBack(lexer, c);
          lexer->state = StateWhitespace;
          *type = DataFileTokenText;
          return ResultOk;
        }
        rc = TokenBufferAppend(token, c);
        if (Failed(rc)) return rc;
        continue;
      case StatePlaceholder:
        // Everything up to the closing brace belongs to the placeholder, line breaks and further
        // opening braces included.
        rc = TokenBufferAppend(token, c);
        if (Failed(rc)) return rc;
        if (c == '}') {
          lexer->state = StateText;
          *type = DataFileTokenPlaceholder;
          return ResultOk;
        }
        continue;
      case StateWhitespace:
        if (IsSpace(v, c)) {
          rc = TokenBufferAppend(token, c);
          if (Failed(rc)) return rc;
          continue;
        }
        PushBack(lexer, c);
        {
          // A label is possible only if the whitespace ended in a line break. After a break and
          // two spaces the last character is a space, so an indented "name:" is text. Looking at
          // one byte is enough, since no byte of a longer UTF-8 sequence equals CR or LF.
          char last = token->length ? token->text[token->length - 1] : 0;
          lexer->state = (last == '\r' || last == '\n') ? StateLineStart : StateText;
        }
        *type = DataFileTokenWhitespace;
        return ResultOk;
      default:
        return ErrorUnexpected;
    }
  }
}

}  // namespace

// The stream is borrowed: the parsers delete the lexer but leave the stream to their caller.
void DataFileLexerInit(DataFileLexer* lexer, Stream* utf32) {
  std::memset(lexer, 0, sizeof *lexer);
  lexer->stream = utf32;
  lexer->state = StateLineStart;
}

ResultCode DataFileNextToken(DataFileLexer* lexer, int32_t* type, TokenBuffer* token) {
  return NextToken(Variant::Data, lexer, type, token);
}
ResultCode OdbcDataFileNextToken(DataFileLexer* lexer, int32_t* type, TokenBuffer* token) {
  return NextToken(Variant::Odbc, lexer, type, token);
}
ResultCode MacroFileNextToken(DataFileLexer* lexer, int32_t* type, TokenBuffer* token) {
  return NextToken(Variant::Macro, lexer, type, token);
}

// ---------------------------------------------------------------- parsers

namespace {

// Strips blanks and semicolons in any mixture from the end, so "SELECT 1 ; ;" becomes "SELECT 1".
// Semicolons inside the statement stay.
void TrimSql(std::string* sql) {
  size_t n = sql->size();
  while (n) {
    char c = (*sql)[n - 1];
    if (c == ' ' || c == '\t' || c == '\v' || c == '\f' || c == '\r' || c == '\n' || c == ';') n--;
    else break;
  }
  sql->resize(n);
}

}  // namespace

// Builds one query per label, and one without a label for text that comes before the first. With
// placeholders set, each {...} becomes a question mark and its text, braces included, joins
// parameters in the same order. For example, a line "q:" followed by "SELECT a FROM t WHERE
// id={id};" gives the label "q", the SQL "SELECT a FROM t WHERE id=?" and the parameter "{id}".
// Repeated labels stay separate entries, and a label with nothing after it keeps empty SQL. On
// failure the list is left empty.
ResultCode DataFileParse(Stream* utf32, bool placeholders, std::vector<DataFileQuery>* queries) {
  queries->clear();
  DataFileLexer* lexer = new (std::nothrow) DataFileLexer;
  if (!lexer) return ErrorOutOfMemory;
  DataFileLexerInit(lexer, utf32);
  TokenBuffer token;
  TokenBufferInit(&token, ProcessHeap());
  ResultCode rc = ResultOk;
  try {
    std::string held;  // whitespace since the last text
    DataFileQuery* current = nullptr;
    for (;;) {
      int32_t type = 0;
      rc = placeholders ? DataFileNextToken(lexer, &type, &token) : OdbcDataFileNextToken(lexer, &type, &token);
      if (Failed(rc)) break;
      // The end of the input is a normal finish, so ResultFalse must not reach the caller.
      if (rc == ResultFalse) {
        rc = ResultOk;
        break;
      }
      // The token's text stays null until something has been appended, and the string calls below
      // need a real pointer.
      const char* text = token.text ? token.text : "";
      switch (type) {
        case DataFileTokenLabel:
          // The previous query is trimmed before emplace_back, which may move the elements and
          // leave current dangling; current is then taken anew.
          if (current) TrimSql(&current->sql);
          queries->emplace_back();
          current = &queries->back();
          current->hasLabel = true;
          current->label.assign(text, token.length);
          held.clear();
          break;
        case DataFileTokenWhitespace:
          held.append(text, token.length);
          break;
        case DataFileTokenText:
          if (!current) {
            if (token.length == 0) break;
            queries->emplace_back();
            current = &queries->back();
          }
          // Held whitespace goes in only between two pieces of SQL, so a query never begins with
          // blanks, while line breaks inside it are preserved.
          if (!current->sql.empty()) current->sql += held;
          held.clear();
          current->sql.append(text, token.length);
          break;
        case DataFileTokenPlaceholder:
          if (!current) break;
          if (!current->sql.empty()) current->sql += held;
          held.clear();
          current->sql += '?';
          current->parameters.emplace_back(text, token.length);
          break;
      }
    }
    // The last query has no following label to trigger its trimming.
    if (current) TrimSql(&current->sql);
  } catch (const std::bad_alloc&) {
    rc = ErrorOutOfMemory;
  }
  TokenBufferFree(&token);
  delete lexer;
  if (Failed(rc)) queries->clear();
  return rc;
}

namespace {

// Collects the macro being read and turns it into an entry once it is complete. It works on the
// address of the caller's list pointer, so whatever VectorAppend leaves there is what
// MacroFileParse returns or frees.
struct MacroBuilder {
  Heap* heap;
  Vector** macros;
  std::string name;
  std::string body;
  bool open = false;

  // Does nothing if no macro is open, so it can be called at every label and at the end. On
  // success the entry's strings belong to the list and are freed by MacroFileFree; until then they
  // are freed here.
  ResultCode Close() {
    if (!open) return ResultOk;
    open = false;
    MacroEntry entry{};
    entry.name = static_cast<char*>(MemoryAlloc(heap, 0, name.size() + 1));
    // The four extra bytes are the three of the UTF-8 byte order mark and the final zero. For the
    // body "abc" that makes 7 bytes allocated and a bodyLength of 6, which counts the mark but not
    // the zero.
    entry.body = static_cast<char*>(MemoryAlloc(heap, 0, body.size() + 4));
    if (!entry.name || !entry.body) {
      MemoryFree(heap, 0, entry.name);
      MemoryFree(heap, 0, entry.body);
      return ErrorOutOfMemory;
    }
    std::memcpy(entry.name, name.data(), name.size());
    entry.name[name.size()] = 0;
    entry.nameLength = static_cast<uint32_t>(name.size());
    std::memcpy(entry.body, "\xEF\xBB\xBF", 3);
    std::memcpy(entry.body + 3, body.data(), body.size());
    entry.body[body.size() + 3] = 0;
    entry.bodyLength = static_cast<uint32_t>(body.size() + 3);
    ResultCode rc = VectorAppend(macros, &entry);
    if (Failed(rc)) {
      MemoryFree(heap, 0, entry.name);
      MemoryFree(heap, 0, entry.body);
    }
    return rc;
  }
};

}  // namespace

// Text before the first label is dropped, since no macro is open to take it. Whitespace inside a
// body is kept, but that around it is lost: it is held back and added only when more text follows.
// On failure the macros finished so far are freed and the result stays null.
ResultCode MacroFileParse(Heap* heap, Stream* utf32, Vector** macros) {
  *macros = nullptr;
  Vector* list = nullptr;
  ResultCode rc = VectorCreate(heap, sizeof(MacroEntry), &list);
  if (Failed(rc)) return rc;
  DataFileLexer* lexer = new (std::nothrow) DataFileLexer;
  if (!lexer) {
    VectorDestroy(list);
    return ErrorOutOfMemory;
  }
  DataFileLexerInit(lexer, utf32);
  TokenBuffer token;
  TokenBufferInit(&token, heap);
  try {
    MacroBuilder builder{heap, &list};
    std::string held;
    for (;;) {
      int32_t type = 0;
      rc = MacroFileNextToken(lexer, &type, &token);
      if (Failed(rc)) break;
      if (rc == ResultFalse) {
        // The last macro is completed only here, and its result becomes that of the whole parse.
        rc = builder.Close();
        break;
      }
      const char* text = token.text ? token.text : "";
      if (type == DataFileTokenLabel) {
        // A label ends the macro before it, so that one must be stored before name and body are
        // overwritten.
        rc = builder.Close();
        if (Failed(rc)) break;
        builder.open = true;
        builder.name.assign(text, token.length);
        builder.body.clear();
        held.clear();
      } else if (type == DataFileTokenWhitespace) {
        held.append(text, token.length);
      } else if (builder.open && token.length) {
        if (!builder.body.empty()) builder.body += held;
        held.clear();
        builder.body.append(text, token.length);
      }
    }
  } catch (const std::bad_alloc&) {
    rc = ErrorOutOfMemory;
  }
  TokenBufferFree(&token);
  delete lexer;
  if (Failed(rc)) {
    MacroFileFree(list);
    return rc;
  }
  *macros = list;
  return ResultOk;
}

// Names and bodies are freed on the list's own heap, the same one MacroBuilder allocates them
// from. They must go before VectorDestroy, as the entries holding the pointers are then gone.
void MacroFileFree(Vector* macros) {
  if (!macros) return;
  for (auto* e = static_cast<MacroEntry*>(VectorFirst(macros)); e;
       e = static_cast<MacroEntry*>(VectorNext(macros, e))) {
    MemoryFree(macros->heap, 0, e->name);
    MemoryFree(macros->heap, 0, e->body);
  }
  VectorDestroy(macros);
}

// Searches in list order and returns the first match, so of two macros with equal names the one
// met first wins. The result points into the list and must not be used after MacroFileFree.
const MacroEntry* MacroFileFind(const Vector* macros, const char* name, size_t length) {
  if (!macros) return nullptr;
  for (auto* e = static_cast<const MacroEntry*>(VectorFirst(macros)); e;
       e = static_cast<const MacroEntry*>(VectorNext(macros, e)))
    if (TemplateNameEquals(e->name, e->nameLength, name, length)) return e;
  return nullptr;
}
