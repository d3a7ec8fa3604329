// The template engine: frames, blocks, compilation and the run (see
// templateengine.h for the shape of a run).
#include "template/templateengine.h"

#include <time.h>

#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "base/log.h"
#include "base/strings.h"
#include "base/streams/bomstream.h"
#include "base/streams/bufferedstream.h"
#include "base/streams/filestream.h"
#include "base/streams/htmlescapestream.h"
#include "base/streams/memorystream.h"
#include "base/streams/sequencestream.h"
#include "base/streams/stream.h"
#include "base/streams/textconvertstream.h"
#include "base/codepage.h"
#include "base/timeoutflag.h"
#include "template/htmlelements.h"
#include "template/htmllexer.h"
#include "template/htmlparser.h"
#include "template/templatecache.h"
#include "template/templateparse.h"
#include "template/valueformat.h"

namespace {

// ---------------------------------------------------------------- blocks

enum BlockKind : int32_t {
  // For, Set and If blocks keep their opening statement as items[0]. The source tree is built from
  // For, Set, If, Container, ElementContent and ElementBound blocks. Compilation turns those into
  // Items, Cursor and Condition blocks, and the execution loop walks the result.
  BlockFor = 0,
  BlockElementContent = 1,
  BlockContainer = 3,
  BlockElementBound = 5,
  BlockSelector = 6,
  BlockSet = 7,
  BlockMarker = 8,
  BlockIf = 9,
  BlockItems = 11,
  BlockCursor = 12,
  BlockCondition = 13,
};

// The kind tells which one of an Item's three pointers is set; the other two are null.
enum ItemKind : int32_t { ItemToken = 0, ItemStatement = 1, ItemChild = 2 };

struct Block;

// An item owns what it points to: one reference to a token or statement, or the child block
// itself. It is a plain struct, so copying one takes no new reference. Code that copies items into
// another list therefore hands the ownership over and must not release the old list.
struct Item {
  int32_t kind;
  HtmlToken* token;
  TemplateStatement* statement;
  Block* child;
};

// Source trees and compiled trees use the same type. The two share tokens and statements through
// their reference counts, while blocks belong to one tree each, so freeing a compiled tree leaves
// a cached source tree whole. The parent pointer is followed while the source tree is being built,
// to find the block that a tag or end directive closes.
struct Block {
  int32_t kind;
  Block* parent;
  std::vector<Item> items;
  int32_t element = 0;  // the element of a container, element-content or element-bound block
  // Element-content blocks use this field as well: 1 marks an element with data in its tag that
  // lies inside an open bound element. No container follows it, and TemplateOnCloseElement ends
  // the block at the element's own end tag.
  int32_t state = 0;    // element-bound: 2 open, 1 waiting for a sibling; if: 1 after else-if, 2 after else
  int32_t nested = 0;            // element-bound: non-repeatable elements open inside it
  DataCursor* cursor = nullptr;  // cursor blocks own theirs
  int32_t referenceCount = 1;    // source trees are shared through the cache
};

size_t CountOf(const Vector* v) {
  size_t n = 0;
  if (v) VectorCount(v, &n);
  return n;
}

// A count that is zero or below is left as it is; only a positive count goes up.
void StatementAddRef(TemplateStatement* s) {
  if (s->referenceCount > 0) s->referenceCount++;
}

// Frees a tree without recursing: children are queued.
void TemplateNodeFree(Block* root) {
  // Null is accepted, so error paths can pass a tree that was never made. The explicit work list
  // keeps deeply nested markup off the C++ stack.
  if (!root) return;
  std::vector<Block*> work{root};
  while (!work.empty()) {
    Block* b = work.back();
    work.pop_back();
    for (Item& item : b->items) {
      if (item.kind == ItemToken) HtmlTokenRelease(item.token);
      else if (item.kind == ItemStatement) TemplateStatementRelease(item.statement);
      else work.push_back(item.child);
    }
    if (b->cursor) b->cursor->ops->Release(b->cursor);
    delete b;
  }
}

// Wraps the loose items in a throwaway block so that TemplateNodeFree deals with tokens,
// statements and child blocks alike. The clear after the move leaves the caller's vector in a
// known empty state.
void ReleaseItems(std::vector<Item>* items) {
  Block* b = new Block{BlockItems, nullptr, std::move(*items)};
  items->clear();
  TemplateNodeFree(b);
}

// Takes a reference of its own, so the caller keeps the one it has. AddStatement below works the
// other way round.
void AddToken(Block* b, HtmlToken* t) {
  HtmlTokenAddRef(t);
  b->items.push_back(Item{ItemToken, t, nullptr, nullptr});
}
// Takes over the caller's reference. Code that puts a statement of the source tree into a compiled
// tree must call StatementAddRef first, or the two trees would release the same reference twice.
void AddStatement(Block* b, TemplateStatement* s) {
  b->items.push_back(Item{ItemStatement, nullptr, s, nullptr});
}
// Appends a new block to the innermost one and makes it the innermost. The parent's item owns the
// new block, so the returned pointer is only borrowed. With a null innermost the block has no
// parent and belongs to the caller.
Block* PushBlock(Block** innermost, int32_t kind, int32_t element) {
  Block* b = new Block{kind, *innermost, {}};
  b->element = element;
  if (*innermost) (*innermost)->items.push_back(Item{ItemChild, nullptr, nullptr, b});
  *innermost = b;
  return b;
}

// Elements that repeat as a whole when data is named inside them. Their start tag opens an
// element-bound block, so a table row that names a dataset column is written once per row of the
// dataset.
bool IsRepeatable(int32_t e) {
  switch (e) {
    case HtmlElParam: case HtmlElDt: case HtmlElDd: case HtmlElDir: case HtmlElLi: case HtmlElColgroup:
    case HtmlElTr: case HtmlElArea: case HtmlElOptgroup: case HtmlElOption: case HtmlElFrame:
      return true;
    default:
      return false;
  }
}
// The range check comes before the table lookup because the element number is used as an index. An
// element on the repeatable list does not count as inline even when its class says so.
bool IsInline(int32_t e) {
  return e > 0 && e < HtmlElementCount + 2 && (HtmlElements[e].classes & HtmlClassInline) != 0 && !IsRepeatable(e);
}
bool IsDirective(const Block* b) { return b->kind == BlockFor || b->kind == BlockIf || b->kind == BlockSet; }

// ---------------------------------------------------------------- run and frames

struct Frame;
struct MacroSet;

// The state of one run, shared by its frames. It extends TemplateContext, so the same object can
// be handed to the evaluator and to data sources. Writes go to the staging buffer, and FlushOutput
// moves them on to the target.
struct EngineContext : TemplateContext {
  Heap* runHeap;
  Moniker* const* roots;
  uint32_t rootCount;
  const Moniker* baseDirectory;
  TemplateProperties* properties;
  TemplateDataProvider* provider;
  Stream* output;   // the staging buffer the run writes into
  MemoryStream* stage;  // the same, for the writes that copy into it directly
  Stream* target;   // the caller's stream, which the buffer is flushed into
  // Made by Escaped on first use and writing into output. RunCommon closes it before the last
  // flush and before the staging stream goes away.
  Stream* escaped;
  // Counts open frames plus the extends they have followed. TemplateFrameOpen and TemplateExtend
  // check it against TemplateDepthLimit, which ends templates or macros that include themselves.
  uint32_t depth;
  Frame* outermost;
};

// One link in the chain that name lookup follows. A frame's scope has the frame's parameters, its
// data source and, as parent, the scope of the frame that opened it. Each non-null link holds a
// reference, so the chain stays valid while any scope on it lives.
struct TemplateScope : TemplateDataSource {
  EngineContext* context;
  TemplateProperties* properties;
  TemplateDataSource* source;
  TemplateDataSource* parent;
};

// Macros are read on the first lookup, so a macro file that no template asks for is never parsed.
// Before that the set holds the stream, afterwards the parsed list.
struct MacroSet {
  Heap* heap;
  Stream* stream;  // owned until parsed
  Vector* macros;  // after the first find
  bool parsed;
};

// What a frame's text turned into: the source tree. Shared with the cache.
struct ParsedText {
  // The first reference belongs to the frame in whose parsed field the tree is placed. ParseFrame
  // adds a second one for its caller, and the cache holds its own.
  int32_t referenceCount = 1;
  Block* root = nullptr;
  // Extends met while reading: the parent's file can change on its own, so
  // such a tree is not kept.
  uint32_t extends = 0;
  // A placeholder names now or random: the parser folds them, so the tree
  // holds this run's values and is never kept.
  bool runDependent = false;
};

// One template text from opening to end: the outermost file, an include or a macro body.
// TemplateFrameOpen makes the scope, ParseFrame fills the source tree through the parser's
// handlers, and the compiled tree then runs with this frame for name and macro lookup.
// TemplateFrameDestroy undoes all of it, at whatever stage the frame is.
struct Frame {
  EngineContext* context;
  Frame* parent;  // the frame that opened it (alive while this one runs)
  TemplateScope* scope = nullptr;
  TemplateProperties* properties = nullptr;
  MacroSet* macroSet = nullptr;
  std::vector<MacroSet*> macroList;  // searched from the back
  // Starts at 1 and grows by one for each extend, so TemplateFrameDestroy can give back exactly
  // what the frame took from the context's depth.
  uint32_t levels = 0;               // depth levels this frame holds
  // Parsing.
  Stream* input = nullptr;
  HtmlLexer* lexer = nullptr;
  HtmlParser* parser = nullptr;
  Block* innermost = nullptr;
  Block* root = nullptr;
  uint32_t flags = 0;  // 1 style, 2 script, 4 ended
  ResultCode failure = 0;
  // Set by OnStatement during a parser push and taken by TemplateExtend once that push has
  // returned.
  TemplateStatement* extendPending = nullptr;
  ParsedText* parsed = nullptr;
  // Fragment selection.
  std::string selectId, selectTag;
  int32_t selectState = 0;  // 0 none or finished marker below, -1 searching, >0 nesting
  bool selecting = false;
  bool selectDone = false;
};

// ---------------------------------------------------------------- text helpers

bool NameIs(const char16_t* name, uint32_t length, const char* wanted) {
  // Compares without regard to ASCII case. Only the name is folded, so the wanted text must be
  // written in lower case: "FileName" matches "filename", but nothing can match a wanted text with
  // a capital in it.
  size_t n = strlen(wanted);
  if (!name || length != n) return false;
  for (size_t i = 0; i < n; i++) {
    char16_t c = name[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char16_t>(c + 32);
    if (c != static_cast<unsigned char>(wanted[i])) return false;
  }
  return true;
}

ResultCode WriteBytes(Stream* s, const void* p, size_t n) {
  if (!n) return 0;
  return StreamWriteAll(s, p, static_cast<uint32_t>(n));
}

// A page is hundreds of small writes (a token, a value); each goes straight
// into the staging buffer while the buffer has room for it, and through the
// stream, which grows the buffer, when it has not.
inline uint8_t* StageRoom(EngineContext* c, size_t n, size_t growth) {
  // Returns where the next bytes go, or null when they must take the slower way through the
  // stream. The write position must be at the end of the data. growth is the highest number of
  // bytes one input byte may turn into: with 600 bytes free and a growth of 6, up to 99 input
  // bytes are accepted. Dividing the free room avoids an overflow that multiplying n could cause.
  MemoryStream* m = c->stage;
  if (!m || !m->buffer || m->position != m->size || m->size >= m->capacity) return nullptr;
  return n < (m->capacity - m->size) / growth ? m->buffer + m->size : nullptr;
}
// Position and size move together because StageRoom refuses a buffer whose position is not at its
// end.
inline void StageCommit(EngineContext* c, size_t n) {
  c->stage->size += n;
  c->stage->position = c->stage->size;
}

inline ResultCode Stage(EngineContext* c, const void* p, size_t n) {
  if (uint8_t* at = StageRoom(c, n, 1)) {
    memcpy(at, p, n);
    StageCommit(c, n);
    return 0;
  }
  return WriteBytes(c->output, p, n);
}
// A token's text may be spread over a chain of chunks whose first one lies in the token itself.
// They are written in order, and the first failure stops the chain.
ResultCode StageToken(EngineContext* c, const HtmlToken* token) {
  ResultCode rc = Stage(c, token->first.bytes, token->first.used);
  for (const HtmlTokenChunk* chunk = token->first.next; chunk && Succeeded(rc); chunk = chunk->next)
    rc = Stage(c, chunk->bytes, chunk->used);
  return Failed(rc) ? rc : 0;
}
ResultCode WriteRaw(EngineContext* c, const char* text) { return Stage(c, text, strlen(text)); }
ResultCode WriteRaw(EngineContext* c, const std::string& text) { return Stage(c, text.data(), text.size()); }

// Makes the escaping stream once per run. It writes into the same output as the raw writes, so
// escaped and raw text stay in the order they were written.
ResultCode Escaped(EngineContext* c, Stream** s) {
  if (!c->escaped) {
    ResultCode rc = HtmlEscapeStreamCreate(c->runHeap, c->output, 0, &c->escaped);
    if (Failed(rc)) return rc;
  }
  *s = c->escaped;
  return 0;
}
// Short text is escaped straight into the staging buffer, and the commit counts the length the
// escaper really produced. Room is asked for at the worst growth because the final length is not
// known beforehand.
ResultCode WriteEscaped(EngineContext* c, const char* text, size_t n) {
  if (!n) return 0;
  if (uint8_t* at = StageRoom(c, n, HtmlEscapeMaxGrowth)) {
    StageCommit(c, HtmlEscapeBytes(text, n, reinterpret_cast<char*>(at)));
    return 0;
  }
  Stream* s;
  ResultCode rc = Escaped(c, &s);
  if (Failed(rc)) return rc;
  return WriteBytes(s, text, n);
}

// An integer value in decimal, as the formatter writes it; the length.
size_t IntegerText(int32_t value, char* out) {
  char reversed[12];
  size_t n = 0;
  // Subtracting in unsigned arithmetic also works for the smallest integer, whose positive
  // counterpart does not fit int32_t: -2147483648 gives the magnitude 2147483648. The digits come
  // out lowest first and are turned round below. The caller's buffer needs 11 bytes at most, and
  // no terminator is written.
  uint32_t magnitude = value < 0 ? 0u - static_cast<uint32_t>(value) : static_cast<uint32_t>(value);
  do {
    reversed[n++] = static_cast<char>('0' + magnitude % 10);
    magnitude /= 10;
  } while (magnitude);
  size_t length = 0;
  if (value < 0) out[length++] = '-';
  while (n) out[length++] = reversed[--n];
  return length;
}

// A value as text (no escaping): 1 for an empty value.
ResultCode ValueText(EngineContext* c, const TemplateValue& v, bool decimalAsPairs, std::string* out) {
  char* text = nullptr;
  size_t length = 0;
  ResultCode rc = 0;
  switch (v.type) {
    case TemplateValueString:
      out->assign(v.string.text ? v.string.text : "", v.string.length);
      return 0;
    case TemplateValueInteger:
      rc = FormatInteger64(c->heap, v.integer, &text, &length);
      break;
    case TemplateValueDecimal: {
      uint32_t scale = v.decimal.scale;
      uint64_t magnitude = v.decimal.magnitude;
      // Brings the number to four decimal places. A magnitude of 1234567 with scale 6 becomes
      // 12345 with scale 4, so further digits are cut and not rounded. A magnitude of 12 with
      // scale 0 becomes 120000; its fraction is 0, so it is written as the integer 12. The scaling
      // up stops before the magnitude could overflow.
      if (decimalAsPairs) {
        // Rescaled to four places; whole numbers in decimal.
        while (scale > 4) magnitude /= 10, scale--;
        while (scale < 4 && magnitude < UINT64_MAX / 10) magnitude *= 10, scale++;
      }
      uint64_t divisor = 1;
      // Ten to the power of 19 is the largest power of ten that fits uint64_t, so the loop stops
      // there whatever the scale says.
      for (uint32_t i = 0; i < scale && i < 19; i++) divisor *= 10;
      uint64_t whole = magnitude / divisor, fraction = magnitude % divisor;
      bool negative = (v.decimal.sign & TemplateDecimalNegative) != 0;
      if (decimalAsPairs && fraction == 0) {
        rc = FormatInteger64(c->heap, negative ? -static_cast<int64_t>(whole) : static_cast<int64_t>(whole), &text,
                             &length);
        break;
      }
      // One zero per decimal place: scale 2 gives the pattern "0.00", and scale 0 gives "0"
      // without a point.
      std::string pattern = "0";
      if (scale) pattern += "." + std::string(scale, '0');
      rc = FormatNumber(c->heap, negative, whole, fraction, scale, pattern.data(),
                        static_cast<ptrdiff_t>(pattern.size()), &text, &length);
      break;
    }
    case TemplateValueCurrency:
      rc = TemplateFormatCurrency(c->heap, v.currency, c, &text, &length);
      break;
    case TemplateValueDate:
      rc = FormatDate(c->heap, v.date, nullptr, 0, &text, &length);
      break;
    case TemplateValueBoolean:
      out->assign(v.boolean ? "True" : "False");
      return 0;
    default:
      return 1;
  }
  if (Failed(rc)) return rc;
  // The formatters hand back text allocated from the context's heap. It is copied into the string
  // and freed here, so the caller has nothing to release.
  out->assign(text, length);
  MemoryFree(c->heap, 0, text);
  return 0;
}

// Output is staged in memory and handed on in blocks: a row of a table is a
// dozen small writes, each of which would otherwise pass through every
// layer of the response stream.
constexpr uint64_t kFlushBytes = 8192;

// Without always, output waits until the buffer holds at least 8192 bytes. The execution loop
// calls this before each item, and RunCommon calls it once more with always set for what is left.
ResultCode FlushOutput(EngineContext* c, bool always) {
  MemoryStream* m = c->stage;
  if (!m || !m->size || (!always && m->size < kFlushBytes)) return 0;
  ResultCode rc = StreamWriteAll(c->target, m->buffer, static_cast<uint32_t>(m->size));
  // The buffer is reset even when the write failed, so the last flush does not send the same bytes
  // a second time.
  MemoryStreamReset(c->output);
  return rc;
}

// ---------------------------------------------------------------- scopes

int32_t ScopeAddRef(TemplateDataSource* s) { return ++s->referenceCount; }
// Returns the number of references left. The last release also gives up the properties, the data
// source and the parent scope, which may end a whole chain of scopes.
int32_t ScopeRelease(TemplateDataSource* source) {
  auto* s = static_cast<TemplateScope*>(source);
  int32_t left = --s->referenceCount;
  if (left) return left;
  if (s->properties) s->properties->ops->Release(s->properties);
  if (s->source) s->source->ops->Release(s->source);
  if (s->parent) s->parent->ops->Release(s->parent);
  delete s;
  return 0;
}
// Looks in the scope's own properties, then its data source, then its parent. The answer 1 means
// "not known here" and is the only one that passes the question on; a hit and a failure both end
// the search. The scope argument travels up unchanged, so an outer data source still sees the
// scope the lookup started from.
ResultCode ScopeResolve(TemplateDataSource* source, const TemplateContext* context, TemplateDataSource* scope,
                        DataCursor* const* cursors, uint32_t cursorCount, const char* dataset,
                        uint32_t datasetLength, const char* field, uint32_t fieldLength, Dataset** result,
                        Dataset*** extras, uint32_t* extraCount) {
  auto* s = static_cast<TemplateScope*>(source);
  if (extras) *extras = nullptr;
  if (extraCount) *extraCount = 0;
  // Parameters have no dataset name, so a name such as "people.id" goes straight to the data
  // source, while a bare "id" is looked for among the parameters first.
  if (s->properties && !datasetLength && fieldLength) {
    ResultCode rc = PropertiesFind(s->properties, field, fieldLength, result);
    if (rc != 1) return rc;
  }
  if (s->source) {
    ResultCode rc = s->source->ops->Resolve(s->source, context, scope, cursors, cursorCount, dataset, datasetLength,
                                            field, fieldLength, result, extras, extraCount);
    if (rc != 1) return rc;
  }
  if (s->parent)
    return s->parent->ops->Resolve(s->parent, context, scope, cursors, cursorCount, dataset, datasetLength, field,
                                   fieldLength, result, extras, extraCount);
  return 1;
}
const TemplateDataSourceOps kScopeOps = {ScopeAddRef, ScopeRelease, ScopeResolve};

// Takes references of its own to all three parts; the caller keeps its references and still has to
// release them.
ResultCode TemplateScopeCreate(EngineContext* context, TemplateProperties* properties, TemplateDataSource* source,
                               TemplateDataSource* parent, TemplateScope** out) {
  auto* s = new TemplateScope;
  s->ops = &kScopeOps;
  s->referenceCount = 1;
  s->context = context;
  s->properties = properties;
  s->source = source;
  s->parent = parent;
  if (properties) properties->ops->AddRef(properties);
  if (source) source->ops->AddRef(source);
  if (parent) parent->ops->AddRef(parent);
  *out = s;
  return 0;
}

// Asks twice: first for a dataset that needs nothing else, and if that answers 1, again with the
// frame's scope and room for extras. Extras are further datasets that must be opened before the
// result. The caller releases the result and passes the extras to ReleaseExtras. A frame without a
// scope knows no names.
ResultCode TemplateResolveName(Frame* f, DataCursor* const* cursors, uint32_t cursorCount, const char* dataset,
                               uint32_t datasetLength, const char* field, uint32_t fieldLength, Dataset** result,
                               Dataset*** extras, uint32_t* extraCount) {
  *extras = nullptr;
  *extraCount = 0;
  if (!f->scope) return 1;
  ResultCode rc = DataSourceCallResolve(f->scope, f->context, cursors, cursorCount, dataset, datasetLength, field,
                                        fieldLength, result);
  if (rc != 1) return rc;
  return DataSourceCallResolveScoped(f->scope, f->context, f->scope, cursors, cursorCount, dataset, datasetLength,
                                     field, fieldLength, result, extras, extraCount);
}

// The array comes from the process heap and not from the run's heap, so it has to be freed there.
// A null array with a count of 0 is accepted.
void ReleaseExtras(Dataset** extras, uint32_t count) {
  for (uint32_t i = 0; i < count; i++) extras[i]->ops->Release(extras[i]);
  if (extras) MemoryFree(ProcessHeap(), 0, extras);
}

// ---------------------------------------------------------------- macro sets

ResultCode MacroSetCreate(Heap* heap, Stream* stream, int32_t owns, MacroSet** out) {
  (void)owns;  // every stream handed here is owned
  *out = new MacroSet{heap, stream, nullptr, false};
  return 0;
}
void MacroSetDestroy(MacroSet* m) {
  if (!m) return;
  if (m->stream) StreamClose(m->stream, 0);
  if (m->macros) MacroFileFree(m->macros);
  delete m;
}
// Returns 0 with the entry, 1 when the set has no such macro, or the failure of the first read.
// The entry points into the set and lives as long as it does.
ResultCode MacroSetFind(MacroSet* m, const char* name, size_t length, const MacroEntry** entry) {
  if (!m->parsed) {
    // Set before the attempt. A file that cannot be decoded or parsed reports its failure once;
    // its stream is closed either way, and later lookups do not try to read it again.
    m->parsed = true;
    if (m->stream) {
      Stream* decoded = nullptr;
      ResultCode rc = MacroFileDecode(m->heap, m->stream, &decoded);
      if (Succeeded(rc)) {
        rc = MacroFileParse(m->heap, decoded, &m->macros);
        StreamClose(decoded, 0);
      }
      StreamClose(m->stream, 0);
      m->stream = nullptr;
      if (Failed(rc)) return rc;
    }
  }
  *entry = m->macros ? MacroFileFind(m->macros, name, length) : nullptr;
  return *entry ? 0 : 1;
}

// ---------------------------------------------------------------- decoding

constexpr uint32_t kScanBytes = 8192;

}  // namespace

// Turns template bytes into a UTF-32LE stream. The first 8192 bytes are read into memory and
// searched for the encoding, then put back in front of the rest. With owns set the source is
// closed on every failure here, and otherwise handed to the result or closed once all of it has
// been read.
ResultCode TemplateSourceDecode(Heap* heap, Stream* source, int32_t owns, Stream** decoded) {
  *decoded = nullptr;
  StreamHolder owned(owns ? source : nullptr);
  StreamHolder head;
  ResultCode rc = MemoryStreamCreate(heap, kScanBytes, head.out());
  if (Failed(rc)) return rc;
  std::vector<uint8_t> buffer(kScanBytes);
  uint32_t copied = 0;
  bool ended = false;
  // A stream may return fewer bytes than asked for, so reading goes on until the head is full or
  // the source ends. Stopping at the first short read could miss an encoding declaration that
  // comes a little later.
  while (copied < kScanBytes) {
    uint32_t got = 0;
    rc = StreamRead(source, buffer.data(), kScanBytes - copied, &got);
    if (Failed(rc)) return rc;
    // The bytes are stored before the end is tested, because the read that reports the end may
    // still bring data.
    if (got) {
      rc = StreamWriteAll(head.get(), buffer.data(), got);
      if (Failed(rc)) return rc;
      copied += got;
    }
    if (rc == ResultFalse || got == 0) {
      ended = true;
      break;
    }
  }
  rc = StreamSeek(head.get(), 0, StreamSeekBegin);
  if (Failed(rc)) return rc;
  char* encoding = nullptr;
  rc = CodePageScanHtml(heap, head.get(), &encoding);
  if (Failed(rc)) return rc;
  rc = StreamSeek(head.get(), 0, StreamSeekBegin);
  StreamHolder bytes;
  // A source that ended within the head needs no chain: a 300-byte file is served wholly from
  // memory. Otherwise the head and the untouched remainder are joined and buffered.
  if (Succeeded(rc) && !ended) {
    rc = ConcatStreamCreate(heap, bytes.out());
    if (Succeeded(rc)) rc = ConcatStreamAppend(bytes.get(), head.get(), 1);
    if (Succeeded(rc)) {
      // Each holder lets go only after the append has succeeded. Released earlier, a stream would
      // leak when the append fails; released later, it would be closed twice.
      head.release();
      rc = ConcatStreamAppend(bytes.get(), source, owns ? 1 : 0);
      if (Succeeded(rc)) owned.release();
    }
    Stream* buffered = nullptr;
    // The wrapper owns the stream inside it. The holder therefore releases the inner stream first
    // and then takes the wrapper, as a plain reset would close the stream the wrapper reads from.
    // The conversion below follows the same pattern.
    if (Succeeded(rc)) rc = BufferedStreamCreate(kScanBytes, heap, bytes.get(), StreamOwnsInner, &buffered);
    if (Succeeded(rc)) {
      bytes.release();
      bytes.reset(buffered);
    }
  } else if (Succeeded(rc)) {
    bytes.reset(head.release());
  }
  if (Succeeded(rc) && strcasecmp(encoding, "UTF-32LE") != 0) {
    Stream* converted = nullptr;
    rc = TextConvertStreamCreate(heap, encoding, "UTF-32LE", bytes.get(), StreamOwnsInner, &converted);
    if (Succeeded(rc)) {
      bytes.release();
      bytes.reset(converted);
    }
  }
  MemoryFree(heap, 0, encoding);
  if (Failed(rc)) return rc;
  *decoded = bytes.release();
  return 0;
}

// A directory is refused with ErrorAccessDenied before any open is tried. FindFile treats that
// code like a name that leads nowhere, so an include of a directory gives an empty text.
ResultCode TemplateOpenFile(const Moniker* file, Stream** stream) {
  *stream = nullptr;
  ResultCode rc = MonikerIsContainer(file);
  if (rc == 0) return ErrorAccessDenied;
  if (Failed(rc)) return rc;
  return FileStreamCreate(file, stream);
}

namespace {

void ParsedAddRef(void* p) { static_cast<ParsedText*>(p)->referenceCount++; }
void ParsedRelease(void* p) {
  auto* parsed = static_cast<ParsedText*>(p);
  if (--parsed->referenceCount) return;
  TemplateNodeFree(parsed->root);
  delete parsed;
}
// Lets the cache hold references to a ParsedText without knowing the type. A tree dropped from the
// cache stays alive while a frame is still using it.
const TemplateCacheValueOps kParsedOps = {ParsedAddRef, ParsedRelease};

// An estimate of the memory a tree holds, given to the cache with the tree. A token counts its
// text length, and a statement counts a flat 256 whatever its real size.
size_t ParsedCost(const ParsedText* parsed) {
  size_t cost = sizeof(ParsedText);
  std::vector<const Block*> work{parsed->root};
  while (!work.empty()) {
    const Block* b = work.back();
    work.pop_back();
    cost += sizeof(Block) + b->items.size() * sizeof(Item);
    for (const Item& item : b->items) {
      if (item.kind == ItemToken) cost += sizeof(HtmlToken) + item.token->length;
      else if (item.kind == ItemStatement) cost += 256;
      else work.push_back(item.child);
    }
  }
  return cost;
}

// ---------------------------------------------------------------- files

bool Missing(ResultCode rc) { return rc == ErrorFileNotFound || rc == ErrorPathNotFound; }

// Finds a file named by a template. 0 with a stream, 1 when there is none
// (missing, or refused: an empty text). With roots, strict: any failure but
// missing ends the search with none.
// A file found through the parse cache, or the name of one opened (so that
// its parse can be stored).
struct FileHit {
  ParsedText* parsed = nullptr;
  // Owned by this struct. It is set only when the file was really opened, and serves as the key
  // under which PushFrame stores the finished parse.
  Moniker* file = nullptr;
  ~FileHit() {
    if (file) MonikerDestroy(file);
  }
};

// Opens a candidate, or finds its stored parse.
ResultCode OpenCandidate(Moniker* candidate, Stream** stream, FileHit* hit) {
  // Takes over the candidate in every case: it is destroyed here or moves into hit->file. On a
  // cache hit the function returns 0 while the stream stays null, so the caller has to look at
  // hit->parsed too. A null hit skips the cache altogether.
  if (hit) {
    void* stored = nullptr;
    if (TemplateCacheLookup(candidate, &stored) == 0) {
      hit->parsed = static_cast<ParsedText*>(stored);
      MonikerDestroy(candidate);
      return 0;
    }
  }
  ResultCode rc = TemplateOpenFile(candidate, stream);
  if (Succeeded(rc) && hit) hit->file = candidate;
  else MonikerDestroy(candidate);
  return rc;
}

// Callers get 1 for a missing file and also for a refused one, and carry on with an empty text.
// With strict, used for macro and data files, a file that exists but cannot be opened counts as
// absent as well.
ResultCode FindFile(EngineContext* c, const std::u16string& name, bool strict, Stream** stream,
                    FileHit* hit = nullptr) {
  *stream = nullptr;
  if (name.empty()) return 1;
  Heap* heap = c->runHeap;
  if (c->rootCount) {
    // The name relative to the root that holds the template's directory.
    std::u16string relative;
    for (uint32_t i = 0; i < c->rootCount; i++) {
      // Only a root that contains the base directory can give the name a meaning, and the first
      // such root decides. With root /site, base /site/pages and the name a.html, the full path is
      // /site/pages/a.html, and cutting off the root leaves /pages/a.html. That remainder is then
      // tried under each root in turn.
      if (!c->baseDirectory || MonikerContains(c->roots[i], c->baseDirectory) != 0) continue;
      Moniker* jailed = nullptr;
      ResultCode rc = MonikerJailString(name.data(), static_cast<int32_t>(name.size()), heap, c->roots[i],
                                        c->baseDirectory, &jailed);
      // A name that leads out of the root ends the search as "no such file" and does not stop the
      // whole run.
      if (rc == ErrorAccessDenied || rc == ErrorInvalidArgument) return 1;
      if (Failed(rc)) return rc;
      std::u16string full(jailed->text), root(c->roots[i]->text);
      MonikerDestroy(jailed);
      if (full.compare(0, root.size(), root) == 0) relative = full.substr(root.size());
      break;
    }
    if (!c->baseDirectory) relative = name;
    for (uint32_t i = 0; i < c->rootCount; i++) {
      Moniker* jailed = nullptr;
      ResultCode rc = MonikerJailString(relative.data(), static_cast<int32_t>(relative.size()), heap, c->roots[i],
                                        nullptr, &jailed);
      if (Succeeded(rc)) rc = OpenCandidate(jailed, stream, hit);
      if (Succeeded(rc)) return 0;
      // Only a missing file moves the search on to the next root. A refusal ends it, so a file
      // that is blocked in one root is not replaced by one of the same name further down the list.
      if (Missing(rc)) continue;
      if (rc == ErrorAccessDenied || rc == ErrorInvalidArgument || strict) return 1;
      return rc;
    }
    return 1;
  }
  // Without roots the name is taken relative to the template's directory, or as a plain file path
  // when there is no such directory.
  Moniker* composed = nullptr;
  ResultCode rc;
  if (c->baseDirectory) {
    rc = MonikerComposeStringW(c->baseDirectory, name.data(), static_cast<int32_t>(name.size()), &composed);
  } else {
    rc = MonikerFileCreateW(heap, name.data(), static_cast<int32_t>(name.size()), &composed);
  }
  if (Succeeded(rc)) rc = OpenCandidate(composed, stream, hit);
  if (Succeeded(rc)) return 0;
  if (Missing(rc) || rc == ErrorAccessDenied || rc == ErrorInvalidArgument || strict) return 1;
  return rc;
}

ResultCode EmptyStream(Heap* heap, Stream** s) { return MemoryStreamCreate(heap, 16, s); }

// ---------------------------------------------------------------- parsing handlers

ResultCode ParseStatement(Frame* f, HtmlToken* token, TemplateStatement** statement) {
  char* text = nullptr;
  ResultCode rc = HtmlTokenToString(f->context->heap, token, &text);
  if (Failed(rc)) return rc;
  size_t length = token->length;
  // Leaves out the first and the last character, the braces: "{title}" has 7 characters, so 5 are
  // taken from position 1 and give "title". "{}" gives an empty text.
  size_t from = 1, cut = length >= 2 ? length - 2 : 0;
  if (length < 2) from = 0;
  if (f->parsed && !f->parsed->runDependent) {
    // A plain search of the text, so it errs on the careful side: "{known}" contains "now" and
    // also marks the tree as bound to this run. The price is only that such a file is parsed again
    // next time, while a missed now() would keep an old time in the cache.
    std::string lower(text, length);
    for (char& ch : lower) ch = static_cast<char>(tolower(static_cast<unsigned char>(ch)));
    if (lower.find("now") != std::string::npos || lower.find("random") != std::string::npos)
      f->parsed->runDependent = true;
  }
  rc = TemplateParse(f->context, text + from, cut, statement);
  MemoryFree(f->context->heap, 0, text);
  return rc;
}

// True for a whole file, and for a fragment while the parser is inside the selected element.
bool Selected(Frame* f) { return !f->selecting || f->selectState > 0; }

bool IsWhitespaceToken(HtmlToken* t) { return HtmlTokenType(t) == HtmlTokenWhitespace; }

// After its end tag a bound element waits for a sibling of the same kind. Any content other than
// whitespace ends the wait, and what follows goes to the parent block and is not repeated with the
// row.
void EndWaiting(Frame* f) {
  if (f->innermost && f->innermost->kind == BlockElementBound && f->innermost->state == 1)
    f->innermost = f->innermost->parent;
}

// Closes blocks down to target; target stays innermost.
void PopTo(Frame* f, Block* target) { f->innermost = target; }

// Climbs from the innermost block. An element below 0 matches any element. The match is tested
// before the stops, so a directive can be found even when directives end the search. The stops
// keep a tag from closing a loop it lies in, and an end directive from closing an element around
// it.
Block* FindUp(Frame* f, int32_t kind, int32_t element, bool stopAtDirective, bool stopAtElement) {
  for (Block* b = f->innermost; b; b = b->parent) {
    if (b->kind == kind && (element < 0 || b->element == element)) return b;
    if (stopAtDirective && IsDirective(b)) return nullptr;
    if (stopAtElement && b->kind == BlockElementContent) return nullptr;
  }
  return nullptr;
}

// Takes over the statement: it is put into a block, kept as the pending extend, or released. The
// parsed argument is the result of ParseStatement, where 1 stands for a text that is no statement.
ResultCode OnStatement(Frame* f, HtmlToken* token, TemplateStatement* s, ResultCode parsed) {
  using K = TemplateStatementKind;
  if (parsed == 1 || s->kind == K::Text) {
    // Braces are ordinary text in style sheets and scripts, so there the token is written as it
    // stands. Elsewhere a placeholder that is no statement leaves nothing in the output.
    if (f->flags & 3) AddToken(f->innermost, token);
    TemplateStatementRelease(s);
    return 0;
  }
  switch (s->kind) {
    case K::Name: case K::NameWithParameters: case K::Expression: case K::Break: case K::Include:
      AddStatement(f->innermost, s);
      return 0;
    // The branches of a condition lie side by side in one block: the if statement, its content, an
    // else-if, its content, and so on. CompileBegin and the execution loop both depend on this
    // flat order to find where a branch ends.
    case K::If: {
      Block* b = PushBlock(&f->innermost, BlockIf, -1);
      AddStatement(b, s);
      return 0;
    }
    case K::ElseIf: case K::Else: {
      Block* b = nullptr;
      // Finds the nearest open condition that has had no else yet. Setting it as innermost closes
      // whatever the branch before left open. A state of 2 makes later else and else-if statements
      // pass this block over, and one that finds no block is dropped.
      for (Block* p = f->innermost; p; p = p->parent) {
        if (p->kind == BlockIf && p->state < 2) { b = p; break; }
        if (p->kind == BlockElementContent) break;
      }
      if (!b) { TemplateStatementRelease(s); return 0; }
      PopTo(f, b);
      AddStatement(b, s);
      b->state = s->kind == K::Else ? 2 : 1;
      return 0;
    }
    // The statement becomes items[0] and the body goes into a container of its own. CompileBegin
    // relies on that order: it reads the statement from items[0] and compiles from items[1] on.
    case K::For: case K::Set: {
      Block* b = PushBlock(&f->innermost, s->kind == K::For ? BlockFor : BlockSet, -1);
      AddStatement(b, s);
      PushBlock(&f->innermost, BlockContainer, -1);
      return 0;
    }
    case K::EndIf: case K::EndFor: case K::EndSet: {
      int32_t kind = s->kind == K::EndIf ? BlockIf : s->kind == K::EndFor ? BlockFor : BlockSet;
      TemplateStatementRelease(s);
      // An end directive may close blocks left open inside its own, but does not reach past an
      // element-content block. Without a partner it is ignored.
      Block* b = FindUp(f, kind, -1, false, true);
      if (b) f->innermost = b->parent;
      return 0;
    }
    case K::Extend: {
      // An extend counts only when nothing but whitespace came before it in the frame's outermost
      // block, and only once. Anywhere else it is dropped, and the text goes on as an ordinary
      // template.
      bool onlySpace = f->innermost == f->root && f->root->kind == BlockContainer && !f->extendPending;
      for (const Item& item : f->root->items)
        if (item.kind != ItemToken || !IsWhitespaceToken(item.token)) onlySpace = false;
      if (!onlySpace) { TemplateStatementRelease(s); return 0; }
      f->extendPending = s;
      return 0;
    }
    default:
      TemplateStatementRelease(s);
      return 0;
  }
}

ResultCode OnTokenEntry(Frame* f, HtmlToken* token) {
  if (!Selected(f)) return 0;
  if (TimeoutFlagIsSet()) return ErrorTimeout;
  int32_t type = HtmlTokenType(token);
  // Whitespace does not end the wait for a sibling row, so the line break and indent between two
  // rows stay in the bound block and are repeated with them.
  if (type != HtmlTokenWhitespace) EndWaiting(f);
  if (type != HtmlTokenPlaceholder) {
    AddToken(f->innermost, token);
    return 0;
  }
  TemplateStatement* s = nullptr;
  ResultCode rc = ParseStatement(f, token, &s);
  if (Failed(rc)) return rc;
  return OnStatement(f, token, s, rc);
}

ResultCode TemplateOnStartDocument(void* user, uint32_t) {
  auto* f = static_cast<Frame*>(user);
  EngineContext* c = f->context;
  // Only the outermost frame starts the output, so an included file does not put a byte-order mark
  // in the middle of the page. The mark is left out when the property says 0, off or false.
  if (f == c->outermost) {
    char* bom = nullptr;
    bool write = true;
    if (c->properties && PropertiesGetBom(c->heap, c->properties, &bom) == 0) {
      if (bom && (strcmp(bom, "0") == 0 || strcasecmp(bom, "off") == 0 || strcasecmp(bom, "false") == 0))
        write = false;
      MemoryFree(c->heap, 0, bom);
    }
    if (write) return WriteBytes(c->output, "\xEF\xBB\xBF", 3);
  }
  return 0;
}
ResultCode TemplateOnMarkupToken(void* user, HtmlToken* token) {
  auto* f = static_cast<Frame*>(user);
  if (!Selected(f)) return 0;
  EndWaiting(f);
  AddToken(f->innermost, token);
  return 0;
}
ResultCode TemplateOnDoctype(void* user, HtmlToken* token) { return TemplateOnMarkupToken(user, token); }
ResultCode TemplateOnEndDocument(void* user) {
  auto* f = static_cast<Frame*>(user);
  f->flags |= 4;
  // The end of the text closes every block that is still open.
  f->innermost = f->root;
  return 0;
}
ResultCode TemplateOnToken(void* user, const HtmlEntry* record) {
  // Tags the parser supplied itself are not in the template's text and are therefore not written.
  if (record->origin == HtmlOriginBuilder) return 0;
  return OnTokenEntry(static_cast<Frame*>(user), record->token);
}
ResultCode TemplateOnTokenList(void* user, HtmlToken* const* tokens, uint32_t count) {
  for (uint32_t i = 0; i < count; i++) {
    ResultCode rc = OnTokenEntry(static_cast<Frame*>(user), tokens[i]);
    if (Failed(rc)) return rc;
  }
  return 0;
}

// A tag's entries as items: placeholders in it that reference data become
// statements, constant ones stay statements evaluated when written (so a
// cached tree folds now() per run); directives inside tags are dropped.
ResultCode TemplateSplitTag(Frame* f, const HtmlEntry* entries, uint32_t count, std::vector<Item>* items,
                            bool* referencesData) {
  *referencesData = false;
  // Conditions and loops among a tag's attributes open blocks of the tag's
  // own; they close at their end directive or with the tag.
  std::vector<Block*> open;
  // Items go to the innermost condition or loop open within the tag, or to the tag's own list when
  // none is open.
  auto target = [&]() -> std::vector<Item>& { return open.empty() ? *items : open.back()->items; };
  for (uint32_t i = 0; i < count; i++) {
    if (entries[i].origin == HtmlOriginBuilder) continue;
    HtmlToken* t = entries[i].token;
    if (HtmlTokenType(t) != HtmlTokenPlaceholder) {
      HtmlTokenAddRef(t);
      target().push_back(Item{ItemToken, t, nullptr, nullptr});
      continue;
    }
    TemplateStatement* s = nullptr;
    ResultCode rc = ParseStatement(f, t, &s);
    if (Failed(rc)) return rc;
    using K = TemplateStatementKind;
    if (rc != 0) {
      TemplateStatementRelease(s);
      continue;
    }
    // Tells the caller that the tag names data. TemplateOnOpenElement then puts the tag and the
    // element's content into a block of their own, so the element is repeated together with the
    // attribute that names the data.
    if (TemplateStatementHasNames(s)) *referencesData = true;
    switch (s->kind) {
      case K::Name: case K::NameWithParameters: case K::Expression: case K::Break:
        target().push_back(Item{ItemStatement, nullptr, s, nullptr});
        break;
      case K::If: case K::For: {
        // The item pushed below owns the block, and the open list only borrows it. When a later
        // placeholder fails, the caller's ReleaseItems therefore frees the half-built blocks too.
        Block* b = new Block{s->kind == K::If ? BlockIf : BlockFor, nullptr, {}};
        b->element = -1;
        target().push_back(Item{ItemChild, nullptr, nullptr, b});
        AddStatement(b, s);
        open.push_back(b);
        break;
      }
      case K::ElseIf: case K::Else: case K::EndIf: case K::EndFor: {
        int32_t kind = s->kind == K::EndFor ? BlockFor : BlockIf;
        size_t at = open.size();
        // Searches outwards for the block this directive belongs to. An else or else-if skips
        // conditions that already had their else, while an end directive takes the nearest block
        // of its kind. When the search reaches 0 there is no partner, and the directive is
        // dropped.
        while (at > 0 && !(open[at - 1]->kind == kind && (kind != BlockIf || s->kind == K::EndIf ||
                                                          open[at - 1]->state < 2)))
          at--;
        if (!at) {
          TemplateStatementRelease(s);
          break;
        }
        // Blocks opened after the one found were never closed and end here.
        open.resize(at);
        if (s->kind == K::EndIf || s->kind == K::EndFor) {
          open.pop_back();
          TemplateStatementRelease(s);
        } else {
          AddStatement(open.back(), s);
          open.back()->state = s->kind == K::Else ? 2 : 1;
        }
        break;
      }
      default:
        TemplateStatementRelease(s);
        break;
    }
  }
  return 0;
}

// The element-bound block that elements opened here belong to: reached
// through directives and element-content blocks only. Inside it elements
// get no container of their own, so a row element repeats whole.
Block* BoundFor(Frame* f) {
  for (Block* b = f->innermost; b; b = b->parent) {
    // A bound element that is only waiting for a sibling has had its end tag, so what opens now
    // does not belong to it.
    if (b->kind == BlockElementBound) return b->state == 2 ? b : nullptr;
    if (!IsDirective(b) && b->kind != BlockElementContent) return nullptr;
  }
  return nullptr;
}

// True when the element does not come from the template's text. Such an element cannot be the
// start of a selected fragment.
bool Supplied(const HtmlEntry* entries, uint32_t count) {
  return !entries || !count || entries[0].origin == HtmlOriginBuilder;
}

// The first attribute with the name decides. An attribute written without a value never matches.
bool AttributeEquals(const HtmlAttributePair* pairs, uint32_t count, const char* name, const std::string& value) {
  for (uint32_t i = 0; i < count; i++) {
    if (HtmlTokenTextEquals(pairs[i].name, name, strlen(name)) != 0) continue;
    return pairs[i].value && HtmlTokenValueEquals(pairs[i].value, value.data(), value.size()) == 0;
  }
  return false;
}

// Splits the tag into items and chooses the block they belong to. Inline tags join the current
// block, repeatable elements open or rejoin a bound block, and other elements get a container for
// their content. When the tag names data, an element-content block goes around both.
// TemplateOnCloseElement must make the same choices in reverse, so a change here needs its
// counterpart there.
ResultCode TemplateOnOpenElement(void* user, int32_t element, const HtmlEntry* entries, uint32_t count,
                                 const HtmlAttributePair* pairs, uint32_t pairCount) {
  auto* f = static_cast<Frame*>(user);
  if (f->selecting) {
    if (f->selectDone) return 0;
    // Still searching: nothing is kept until a tag matches both the tag name and the id, as far as
    // they were given. The tag name is compared with the first token of the tag, which is why
    // PushFrame puts "<" in front of it.
    if (f->selectState < 0) {
      bool match = !Supplied(entries, count);
      if (match && !f->selectTag.empty())
        match = HtmlTokenTextEquals(entries[0].token, f->selectTag.data(), f->selectTag.size()) == 0;
      if (match && !f->selectId.empty()) match = AttributeEquals(pairs, pairCount, "id", f->selectId);
      if (!match) return 0;
      f->selectState = 0;
    }
    // Counts the open elements from the selected one inwards. Its own start tag gives 1, a child
    // gives 2, and the end tag that brings the count back to 0 finishes the selection.
    f->selectState++;
  }
  std::vector<Item> items;
  bool data = false;
  ResultCode rc = TemplateSplitTag(f, entries, count, &items, &data);
  if (Failed(rc)) {
    ReleaseItems(&items);
    return rc;
  }
  // Copies the items without new references, so the block owns them from here on and the local
  // list must not be released.
  auto append = [&](Block* b) { b->items.insert(b->items.end(), items.begin(), items.end()); };
  if (element == HtmlElScript) f->flags |= 2;
  if (element == HtmlElStyle) f->flags |= 1;
  if (IsInline(element)) {
    EndWaiting(f);
    append(f->innermost);
    return 0;
  }
  Block* in = f->innermost;
  // A second row directly after the first joins the same bound block. Two adjacent table rows that
  // name columns of one dataset are thus repeated as a pair, and not as two separate lists.
  if (in->kind == BlockElementBound && in->state == 1) {
    if (in->element == element) {
      in->state = 2;
      append(in);
      return 0;
    }
    f->innermost = in->parent;
  }
  // These three get no container. Their tags go into the current block, and the close handler
  // looks for no container for them either.
  if (element == HtmlElHtml || element == HtmlElHead || element == HtmlElBody) {
    append(f->innermost);
    return 0;
  }
  if (IsRepeatable(element)) {
    Block* b = PushBlock(&f->innermost, BlockElementBound, element);
    b->state = 2;
    append(b);
    return 0;
  }
  Block* bound = BoundFor(f);
  // The tag and everything up to the end tag go into one block. A data name in an attribute then
  // repeats the whole element, and not just its start tag.
  if (data) {
    Block* b = PushBlock(&f->innermost, BlockElementContent, element);
    b->state = bound ? 1 : 0;  // 1: no container follows, the end tag ends it
    append(b);
  } else {
    append(f->innermost);
  }
  // Inside a row an element gets no container, so only the count records that it is open. The
  // close handler uses it to tell such an element from one that was opened outside the row.
  if (bound) {
    bound->nested++;
    return 0;
  }
  PushBlock(&f->innermost, BlockContainer, element);
  return 0;
}

// Finds the block that the end tag closes and puts the tag where it repeats with its start tag. An
// end tag without a matching block is added to the current one, so the markup is still written.
ResultCode TemplateOnCloseElement(void* user, int32_t element, const HtmlEntry* entries, uint32_t count) {
  auto* f = static_cast<Frame*>(user);
  if (!Selected(f)) return 0;
  std::vector<Item> items;
  bool data = false;
  ResultCode rc = TemplateSplitTag(f, entries, entries ? count : 0, &items, &data);
  if (Failed(rc)) {
    ReleaseItems(&items);
    return rc;
  }
  auto append = [&](Block* b) { b->items.insert(b->items.end(), items.begin(), items.end()); };
  if (element == HtmlElScript || element == HtmlElStyle) f->flags &= ~3u;
  if (IsInline(element)) {
    append(f->innermost);
  } else {
    if (IsRepeatable(element)) {
      Block* in = f->innermost;
      if (in->kind == BlockElementBound && in->state == 1 && in->element != element) f->innermost = in->parent;
      // The search stops at a directive, so a row opened outside a loop is not closed by an end
      // tag inside it.
      Block* b = FindUp(f, BlockElementBound, element, true, false);
      if (b && b->state == 2) {
        PopTo(f, b);
        append(b);
        // The block stays innermost after its end tag and waits for a sibling. EndWaiting or the
        // next open tag leaves it when something else follows.
        b->state = 1;
        b->nested = 0;
      } else {
        append(f->innermost);
      }
    } else if (f->innermost->kind == BlockElementContent && f->innermost->element == element &&
               f->innermost->state == 1) {
      // An element with data in its tag inside a row: its end tag goes into its own block, so both
      // tags repeat together, and then the block is left.
      append(f->innermost);
      f->innermost = f->innermost->parent;
      if (Block* bound = BoundFor(f)) bound->nested--;
    } else if (Block* bound = BoundFor(f); bound && bound->nested > 0) {
      // A plain element inside a row has no block to close; its end tag is added to the row and
      // the count goes down.
      bound->nested--;
      append(f->innermost);
    } else {
      EndWaiting(f);
      Block* b = (element == HtmlElHtml || element == HtmlElHead || element == HtmlElBody)
                     ? nullptr
                     : FindUp(f, BlockContainer, element, true, false);
      if (b) {
        // The container holds the content alone, so the end tag goes into its parent, next to the
        // start tag.
        f->innermost = b->parent;
        append(f->innermost);
        // When the element has a content block around its container, that block now holds the
        // start tag, the content and the end tag, and is left as well.
        if (f->innermost->kind == BlockElementContent && f->innermost->element == element)
          f->innermost = f->innermost->parent;
      } else {
        append(f->innermost);
      }
    }
  }
  // The end tag was added before the count reaches 0, so it still belongs to the fragment. Once
  // selectDone is set, later elements that would match are ignored.
  if (f->selecting && f->selectState > 0 && --f->selectState == 0) f->selectDone = true;
  return 0;
}

ResultCode TemplateOnPlaceholder(void*, int32_t, const char*, uint32_t, HtmlToken*) { return 0; }
ResultCode TemplateOnWarning(void*, int32_t, const char*, uint32_t, uint64_t, uint64_t, uint64_t) { return 0; }

// The entries are matched by position with the members of HtmlParserHandlers, so their order must
// not change. Six kinds of markup share one handler that just adds the token to the current block.
const HtmlParserHandlers kHandlers = {
    TemplateOnStartDocument, TemplateOnDoctype,     TemplateOnEndDocument,  TemplateOnMarkupToken,
    TemplateOnMarkupToken,   TemplateOnMarkupToken, TemplateOnMarkupToken,  TemplateOnMarkupToken,
    TemplateOnMarkupToken,   TemplateOnOpenElement, TemplateOnTokenList,    nullptr,
    TemplateOnToken,         TemplateOnCloseElement, nullptr,               nullptr,
    nullptr,                 TemplateOnPlaceholder, TemplateOnWarning,
};

ResultCode NoCharCallback(void*, int32_t, uint32_t, uint64_t, uint64_t, uint64_t) { return 0; }

// ---------------------------------------------------------------- parameters

struct Pair {
  std::u16string name;
  std::u16string value;
  // Marks a parameter that is present but has no value. PairsToProperties passes it on as a null
  // value and not as an empty text.
  bool null = false;
};

struct ExecState;
// The values of a statement's names: most statements name a few, which
// then need no allocation per row.
class ValueList {
 public:
  // Up to 8 values live inside the object, more go to the vector, and data_ points to the one in
  // use. As data_ may point into the object itself, a list is passed by pointer and not copied.
  void assign(size_t n, const TemplateValue& v) {
    if (n > kInline) {
      more_.assign(n, v);
      data_ = more_.data();
    } else {
      for (size_t i = 0; i < n; i++) inline_[i] = v;
      data_ = inline_;
    }
  }
  TemplateValue* data() { return data_; }
  TemplateValue& operator[](size_t i) { return data_[i]; }

 private:
  static constexpr size_t kInline = 8;
  TemplateValue inline_[kInline];
  std::vector<TemplateValue> more_;
  TemplateValue* data_ = inline_;
};

ResultCode CollectValues(ExecState* x, const TemplateStatement* s, ValueList* values);
// Declared here because Hooks needs them, while the functions behind them work on the execution
// state and are defined further down.
extern const TemplateAggregateFunction kCountFunction;
extern const TemplateAggregateFunction kSumFunction;

// A parameter's value as text: 1 when it has none (a null value).
ResultCode ParameterText(EngineContext* c, const TemplateParameter& p, const TemplateValue* values,
                         const TemplateAggregateHooks* hooks, std::u16string* out, bool* isString) {
  // A literal parameter is copied, and an expression is evaluated first. isString is set for a
  // literal and for an expression whose result is a string. TemplateLoopParams uses it to ignore a
  // filter or order that turned out to be a number or a date.
  if (isString) *isString = false;
  if (!p.valueStatement) {
    if (!p.value) return 1;
    out->assign(p.value, p.valueLength);
    if (isString) *isString = true;
    return 0;
  }
  TemplateValue v{};
  ResultCode rc = TemplateEvaluate(c->heap, p.valueStatement, c, values, hooks, &v);
  if (rc != 0) return rc;
  std::string text;
  if (isString) *isString = v.type == TemplateValueString;
  rc = ValueText(c, v, true, &text);
  // The value may own memory from the heap, and its text has been copied by now.
  TemplateValueFree(c->heap, &v);
  if (rc != 0) return rc;
  *out = Utf8ToUtf16(text.data(), text.size());
  return 0;
}

ResultCode TemplateParamsToValues(const TemplateStatement* s, EngineContext* c, const TemplateValue* values,
                                  const TemplateAggregateHooks* hooks, bool include, std::vector<Pair>* pairs) {
  // Returns 1 without a parameter list. Callers test only for failure, or treat 1 as "nothing to
  // pass". Parameters without a name are left out, as no property could be looked up for them.
  if (!s->parameters) return 1;
  size_t n = CountOf(s->parameters);
  for (size_t i = 0; i < n; i++) {
    TemplateParameter* p = nullptr;
    VectorGetAt(s->parameters, i, reinterpret_cast<void**>(&p));
    if (!p->name) continue;
    if (include) {
      // Names that tell an include what to read are not handed on to the included template as
      // parameters of its own.
      static const char* kSkip[] = {"file", "filename", "macro", "macros", "macrofile", "data", "datafile", "id", "tag"};
      bool skip = false;
      for (const char* k : kSkip) skip = skip || NameIs(p->name, p->nameLength, k);
      if (skip) continue;
    }
    Pair pair;
    pair.name.assign(p->name, p->nameLength);
    ResultCode rc = ParameterText(c, *p, values, hooks, &pair.value, nullptr);
    if (Failed(rc)) return rc;
    pair.null = rc == 1;
    pairs->push_back(std::move(pair));
  }
  return 0;
}

// The property list is built from pointers into the pairs, so these must stay unchanged until
// PropertiesCreate has returned. The result carries one reference, which the caller releases.
ResultCode PairsToProperties(Heap* heap, const std::vector<Pair>& pairs, TemplateProperties** out) {
  std::vector<TemplatePropertyPair> list;
  for (const Pair& p : pairs)
    list.push_back(TemplatePropertyPair{p.name.c_str(), static_cast<ptrdiff_t>(p.name.size()),
                                        p.null ? nullptr : p.value.c_str(), static_cast<ptrdiff_t>(p.value.size())});
  return PropertiesCreate(out, heap, list.data(), list.size());
}

bool ParsePlainInt(const std::u16string& text, int64_t* out) {
  size_t i = 0, n = text.size();
  while (i < n && (text[i] == ' ' || text[i] == '\t')) i++;
  bool negative = false;
  if (i < n && text[i] == '-') negative = true, i++;
  size_t digits = 0;
  int64_t v = 0;
  while (i < n && text[i] >= '0' && text[i] <= '9') {
    // Further digits are read but no longer counted in once the number reaches 100000000000. That
    // is far above INT32_MAX, to which the callers cut it, and far below the limit of int64_t, so
    // a very long row of digits cannot overflow.
    if (v < 100000000000LL) v = v * 10 + (text[i] - '0');
    i++, digits++;
  }
  while (i < n && (text[i] == ' ' || text[i] == '\t')) i++;
  // At least one digit is needed and nothing else may follow: " -12 " gives -12, while "12a", "+5"
  // and "-" are refused.
  if (!digits || i != n) return false;
  *out = negative ? -v : v;
  return true;
}

// A limit, step or offset from an evaluated value; kind 0 limit, 1 offset, 2 step.
int64_t NumberFromValue(const TemplateValue& v, int kind, bool* ok) {
  *ok = true;
  switch (v.type) {
    case TemplateValueInteger: return v.integer;
    case TemplateValueDecimal: {
      if (v.decimal.scale == 0 && v.decimal.magnitude == 0) return 0;
      uint64_t m = v.decimal.magnitude;
      // Cuts the decimal places off: 2.9 is stored as 29 with scale 1 and gives 2. The result is
      // held at INT32_MAX before the sign is applied.
      for (uint32_t i = 0; i < v.decimal.scale; i++) m /= 10;
      int64_t r = static_cast<int64_t>(m > INT32_MAX ? INT32_MAX : m);
      // A negative amount is no count of rows.
      return (v.decimal.sign & TemplateDecimalNegative) ? -r : r;
    }
    // A currency amount is counted in ten-thousandths, so 25000 gives 2.
    case TemplateValueCurrency: return v.currency / 10000;
    // As a limit, true means one row and false none. As an offset or a step a truth value changes
    // nothing: the answers 0 and 1 both turn into the defaults.
    case TemplateValueBoolean: return kind == 0 ? (v.boolean ? 1 : 0) : (kind == 1 ? 0 : 1);
    default: *ok = false; return 0;
  }
}

// Fills in a loop's offset, step, limit, filter and order from its parameters, starting from
// "every row". A name given twice counts with its last value. EnterBlock calls this each time the
// loop is entered, so the values may depend on the rows of enclosing loops.
ResultCode TemplateLoopParams(const TemplateStatement* s, EngineContext* c, const TemplateValue* values,
                              const TemplateAggregateHooks* hooks, int32_t* offset, int32_t* step, int32_t* limit,
                              std::string* filter, std::string* sort, bool* refused) {
  if (s->kind != TemplateStatementKind::For) return ErrorUnexpected;
  *offset = 0, *step = 1, *limit = -1;
  *refused = false;
  if (!s->parameters) return 0;
  size_t n = CountOf(s->parameters);
  for (size_t i = 0; i < n; i++) {
    TemplateParameter* p = nullptr;
    VectorGetAt(s->parameters, i, reinterpret_cast<void**>(&p));
    if (!p->name) continue;
    // Each setting has two names. 0 to 2 are numbers and 3 and 4 are texts, which the code below
    // tells apart by which >= 3. Other names are skipped.
    int which = NameIs(p->name, p->nameLength, "count") || NameIs(p->name, p->nameLength, "limit")   ? 0
                : NameIs(p->name, p->nameLength, "offset") || NameIs(p->name, p->nameLength, "start") ? 1
                : NameIs(p->name, p->nameLength, "step") || NameIs(p->name, p->nameLength, "skip")    ? 2
                : NameIs(p->name, p->nameLength, "filter") || NameIs(p->name, p->nameLength, "where") ? 3
                : NameIs(p->name, p->nameLength, "sort") || NameIs(p->name, p->nameLength, "order")   ? 4
                                                                                                       : -1;
    if (which < 0) continue;
    if (which >= 3) {
      std::u16string text;
      bool isString = false;
      ResultCode rc = ParameterText(c, *p, values, hooks, &text, &isString);
      if (Failed(rc)) return rc;
      std::string* target = which == 3 ? filter : sort;
      // A null value, or one that is not a text, removes the filter or order and does not fail the
      // loop.
      if (rc != 0 || !isString) {
        target->clear();
        continue;
      }
      // An evaluated filter would let data choose the SQL: refused.
      if (which == 3 && p->valueStatement) {
        *refused = true;
        continue;
      }
      *target = Utf16ToUtf8(text.data(), text.size());
      continue;
    }
    int64_t v = 0;
    bool ok = false;
    if (!p->valueStatement) {
      ok = p->value && ParsePlainInt(std::u16string(p->value, p->valueLength), &v);
    } else {
      TemplateValue value{};
      ResultCode rc = TemplateEvaluate(c->heap, p->valueStatement, c, values, hooks, &value);
      if (Failed(rc)) return rc;
      if (value.type == TemplateValueString) {
        ok = ParsePlainInt(Utf8ToUtf16(value.string.text, value.string.length), &v);
      } else if (value.type == TemplateValueEmpty) {
        // An empty value gives the default of each setting: no limit, no offset and a step of 1.
        ok = false;
        if (which == 0) { *limit = -1; continue; }
      } else {
        v = NumberFromValue(value, which, &ok);
        // A value of a type that has no number reading, such as a date, gives a step of 1 but a
        // limit of 0, so the loop shows no rows. A text that is no number behaves differently: it
        // leaves the limit off.
        if (!ok) v = which == 2 ? 1 : 0, ok = true;
      }
      TemplateValueFree(c->heap, &value);
    }
    // -1 stands for no limit. A negative amount becomes 0 and gives no rows, and larger values are
    // held at INT32_MAX.
    if (which == 0) *limit = !ok ? -1 : v < 0 ? 0 : static_cast<int32_t>(v > INT32_MAX ? INT32_MAX : v);
    // Templates count rows from 1 and the data source from 0: offset=1 starts at the first row and
    // is passed on as 0, and offset=3 is passed on as 2. Values below 1 start at the first row.
    if (which == 1) *offset = !ok || v < 1 ? 0 : static_cast<int32_t>((v > INT32_MAX ? INT32_MAX : v) - 1);
    if (which == 2) *step = !ok || v < 1 ? 1 : static_cast<int32_t>(v > INT32_MAX ? INT32_MAX : v);
  }
  return 0;
}

// hasFile is kept apart from the name because a file parameter may be given and still have no
// value. The include then runs with an empty text, whereas without any file or field parameter it
// does nothing.
struct IncludeParams {
  std::u16string file, field, macro, data, id, tag;
  bool hasFile = false, hasField = false;
};

ResultCode TemplateIncludeParams(const TemplateStatement* s, EngineContext* c, const TemplateValue* values,
                                 const TemplateAggregateHooks* hooks, IncludeParams* out) {
  if (s->kind != TemplateStatementKind::Include && s->kind != TemplateStatementKind::Extend) return ErrorUnexpected;
  if (!s->parameters) return 1;
  size_t n = CountOf(s->parameters);
  for (size_t i = 0; i < n; i++) {
    TemplateParameter* p = nullptr;
    VectorGetAt(s->parameters, i, reinterpret_cast<void**>(&p));
    // The field, macro file, data file, id and tag are taken as written in the template. Only the
    // file name may be the result of an expression.
    std::u16string asWritten = p->value ? std::u16string(p->value, p->valueLength) : std::u16string();
    if (!p->name) {
      // The first unnamed parameter with a value serves as the file name, unless a file was given
      // before it. A named file parameter replaces it.
      if (!out->hasFile) {
        std::u16string text;
        ResultCode rc = ParameterText(c, *p, values, hooks, &text, nullptr);
        if (Failed(rc)) return rc;
        if (rc == 0) out->file = text, out->hasFile = true;
      }
      continue;
    }
    if (NameIs(p->name, p->nameLength, "file") || NameIs(p->name, p->nameLength, "filename")) {
      std::u16string text;
      ResultCode rc = ParameterText(c, *p, values, hooks, &text, nullptr);
      if (Failed(rc)) return rc;
      out->file = rc == 0 ? text : std::u16string();
      out->hasFile = true;
    } else if (NameIs(p->name, p->nameLength, "field")) {
      out->field = asWritten, out->hasField = true;
    } else if (NameIs(p->name, p->nameLength, "macro") || NameIs(p->name, p->nameLength, "macros") ||
               NameIs(p->name, p->nameLength, "macrofile")) {
      out->macro = asWritten;
    } else if (NameIs(p->name, p->nameLength, "data") || NameIs(p->name, p->nameLength, "datafile")) {
      out->data = asWritten;
    } else if (NameIs(p->name, p->nameLength, "id")) {
      out->id = asWritten;
    } else if (NameIs(p->name, p->nameLength, "tag")) {
      out->tag = asWritten;
    }
  }
  return out->hasFile || out->hasField ? 0 : 1;
}

// ---------------------------------------------------------------- frames

void TemplateFrameDestroy(Frame* f) {
  if (!f) return;
  if (f->parser) HtmlParserDestroy(f->parser);
  if (f->lexer) HtmlLexerDestroy(f->lexer);
  if (f->input) StreamClose(f->input, 0);
  if (f->scope) f->scope->ops->Release(f->scope);
  if (f->properties) f->properties->ops->Release(f->properties);
  MacroSetDestroy(f->macroSet);
  for (MacroSet* m : f->macroList) MacroSetDestroy(m);
  if (f->extendPending) TemplateStatementRelease(f->extendPending);
  // Drops the frame's own reference. A tree the cache also holds lives on for the next run.
  if (f->parsed && --f->parsed->referenceCount == 0) {
    TemplateNodeFree(f->parsed->root);
    delete f->parsed;
  }
  f->context->depth -= f->levels;
  delete f;
}

// Takes the depth level, the scope and the macro set of a new frame. The
// streams are taken over.
ResultCode TemplateFrameOpen(EngineContext* c, Frame* parent, TemplateProperties* properties, Stream* macroStream,
                             Stream* dataStream, Frame** out) {
  // The holders close both streams on an early return, so the caller must not touch them after
  // this call, whatever it returns.
  StreamHolder macroHolder(macroStream), dataHolder(dataStream);
  if (c->depth + 1 > TemplateDepthLimit) return ErrorTemplateDepth;
  auto* f = new Frame;
  f->context = c;
  f->parent = parent;
  f->levels = 1;
  c->depth++;
  ResultCode rc = 0;
  if (macroStream) MacroSetCreate(c->runHeap, macroHolder.release(), 1, &f->macroSet);
  TemplateDataSource* source = nullptr;
  if (c->provider) {
    rc = c->provider->ops->CreateDataSources(c->provider, dataStream, dataStream ? 1 : 0, &source);
    // The data stream now belongs to the provider, also when it reports a failure, so the holder
    // lets go before the result is looked at.
    dataHolder.release();
    if (Failed(rc)) {
      TemplateFrameDestroy(f);
      return rc;
    }
  }
  TemplateDataSource* parentScope = parent ? parent->scope : nullptr;
  // A frame with neither parameters, data source nor an outer scope gets none, and
  // TemplateResolveName then answers 1 for every name.
  if (parentScope || properties || source) TemplateScopeCreate(c, properties, source, parentScope, &f->scope);
  // The scope has taken its own reference, so the one from CreateDataSources is given back. The
  // caller's reference to the properties, by contrast, stays with the caller.
  if (source) source->ops->Release(source);
  if (properties) {
    properties->ops->AddRef(properties);
    f->properties = properties;
  }
  *out = f;
  return 0;
}

// Reads everything the lexer has not lexed plus the rest of its stream as
// a UTF-32LE macro source with a byte-order mark.
ResultCode TakeRest(Frame* f, std::vector<uint8_t>* out) {
  // These four bytes are the UTF-32LE byte-order mark. TemplateSourceDecode finds it when the rest
  // is read as a macro file and needs no guess at the encoding.
  out->assign({0xff, 0xfe, 0, 0});
  uint32_t* points = nullptr;
  size_t count = 0;
  // The lexer reads ahead, so part of the text has already left the stream. Those characters come
  // first, then what the stream still holds; in the other order the text would be scrambled.
  ResultCode rc = HtmlLexerTakeUnread(f->lexer, f->context->heap, &points, &count);
  if (Failed(rc)) return rc;
  if (points) {
    const uint8_t* p = reinterpret_cast<const uint8_t*>(points);
    out->insert(out->end(), p, p + count * 4);
    MemoryFree(f->context->heap, 0, points);
  }
  uint8_t buffer[8192];
  for (;;) {
    uint32_t got = 0;
    rc = StreamRead(f->input, buffer, sizeof buffer, &got);
    if (Failed(rc)) return rc;
    out->insert(out->end(), buffer, buffer + got);
    if (rc == ResultFalse || !got) break;
  }
  return 0;
}

ResultCode ApplyExtendScope(Frame* f, const std::vector<Pair>& pairs) {
  if (pairs.empty()) return 0;
  TemplateProperties* props = nullptr;
  ResultCode rc = PairsToProperties(f->context->runHeap, pairs, &props);
  if (Failed(rc)) return rc;
  TemplateScope* scope = nullptr;
  // The old scope becomes the source of the new one. The parameters of the extend statement are
  // therefore looked up first, and all that the child could see remains visible behind them. The
  // new scope holds its own reference to the old one, so the frame can drop its own afterwards.
  TemplateScopeCreate(f->context, props, f->scope, nullptr, &scope);
  if (f->scope) f->scope->ops->Release(f->scope);
  f->scope = scope;
  if (f->properties) f->properties->ops->Release(f->properties);
  f->properties = props;
  return 0;
}

ResultCode AddExtendMacros(Frame* f, const std::vector<uint8_t>& source) {
  Stream* s = nullptr;
  ResultCode rc = MemoryStreamCreate(f->context->runHeap, static_cast<int32_t>(source.size() + 16), &s);
  if (Failed(rc)) return rc;
  rc = WriteBytes(s, source.data(), source.size());
  if (Succeeded(rc)) rc = StreamSeek(s, 0, StreamSeekBegin);
  if (Failed(rc)) {
    StreamClose(s, 0);
    return rc;
  }
  MacroSet* m = nullptr;
  MacroSetCreate(f->context->runHeap, s, 1, &m);
  // Each further parent's text goes to the front, and FindMacro searches from the back. When a
  // page extends a layout that extends a base, the list is layout, page, so the page's macros win
  // over those of the layout.
  f->macroList.insert(f->macroList.begin(), m);
  return 0;
}

// Makes the frame read the parent template in place of the child. What is left of the child's text
// becomes a set of macros, the statement's parameters become a new scope, and the same parser goes
// on with the parent's characters. A parent may extend again, which repeats this step.
ResultCode TemplateExtend(Frame* f, ParsedText* parsed) {
  TemplateStatement* s = f->extendPending;
  f->extendPending = nullptr;
  EngineContext* c = f->context;
  IncludeParams params;
  // No rows are open while a text is being parsed, so the parameters are evaluated without values
  // for data names.
  ResultCode rc = TemplateIncludeParams(s, c, nullptr, nullptr, &params);
  std::vector<Pair> pairs;
  if (rc == 0) rc = TemplateParamsToValues(s, c, nullptr, nullptr, false, &pairs);
  TemplateStatementRelease(s);
  if (Failed(rc)) return rc;
  // Without a file the statement has no effect and the text goes on as it is.
  if (!params.hasFile) return 0;
  if (c->depth + 1 > TemplateDepthLimit) return ErrorTemplateDepth;
  c->depth++;
  f->levels++;
  // The parent template, or an empty text.
  Stream* file = nullptr;
  rc = FindFile(c, params.file, false, &file);
  if (Failed(rc)) return rc;
  if (!file) {
    rc = EmptyStream(c->runHeap, &file);
    if (Failed(rc)) return rc;
  }
  Stream* decoded = nullptr;
  rc = TemplateSourceDecode(c->runHeap, file, 1, &decoded);
  if (Failed(rc)) return rc;
  std::vector<uint8_t> rest;
  // Has to happen before the old lexer is destroyed, as it still holds the characters it has read
  // ahead.
  rc = TakeRest(f, &rest);
  if (Failed(rc)) {
    StreamClose(decoded, 0);
    return rc;
  }
  HtmlLexer* lexer = nullptr;
  rc = HtmlLexerCreate(c->runHeap, 1, 0xfffd, 2, f, NoCharCallback, decoded, &lexer);
  if (Failed(rc)) {
    StreamClose(decoded, 0);
    return rc;
  }
  // The new lexer exists by now. Had its creation failed, the frame would still have its old lexer
  // and input for TemplateFrameDestroy to free.
  HtmlLexerDestroy(f->lexer);
  StreamClose(f->input, 0);
  f->lexer = lexer;
  f->input = decoded;
  // The leading whitespace of the child is not part of the parent's text.
  for (Item& item : f->root->items) HtmlTokenRelease(item.token);
  f->root->items.clear();
  rc = AddExtendMacros(f, rest);
  if (Succeeded(rc)) rc = ApplyExtendScope(f, pairs);
  if (Failed(rc)) return rc;
  parsed->extends++;
  return 0;
}

// Lexes and builds a frame's whole text into its source tree. With
// writeBom the outermost frame's byte-order-mark rule applies.
ResultCode ParseFrame(Frame* f, Stream* source, int32_t ownsSource, ParsedText** out, bool* empty) {
  // Runs lexer and parser over the text; the handlers build the tree in f->root as a side effect.
  // On failure the half-built parts stay in the frame, and TemplateFrameDestroy frees them.
  EngineContext* c = f->context;
  *empty = false;
  ResultCode rc = TemplateSourceDecode(c->runHeap, source, ownsSource, &f->input);
  if (Failed(rc)) return rc;
  rc = HtmlLexerCreate(c->runHeap, 1, 0xfffd, 2, f, NoCharCallback, f->input, &f->lexer);
  if (Succeeded(rc)) rc = HtmlParserCreate(c->runHeap, &kHandlers, f, &f->parser);
  if (Failed(rc)) return rc;
  auto* parsed = new ParsedText;
  f->parsed = parsed;
  parsed->root = new Block{BlockContainer, nullptr, {}};
  parsed->root->element = -1;
  f->root = f->innermost = parsed->root;
  bool first = true;
  for (;;) {
    if (TimeoutFlagIsSet()) return ErrorTimeout;
    HtmlToken* token = nullptr;
    rc = HtmlLexerNextToken(f->lexer, &token);
    if (Failed(rc)) return rc;
    if (rc == 1) {
      // A text without a single token is reported as empty and the parser is not finished. For the
      // outermost frame RunGuarded then runs nothing.
      if (first) {
        *empty = true;
        break;
      }
      rc = HtmlParserFinish(f->parser);
      if (Failed(rc)) return rc;
      break;
    }
    first = false;
    rc = HtmlParserPush(f->parser, token);
    if (Failed(rc)) return rc;
    // The extend is acted on between two tokens, after the push that found it has returned. From
    // then on the loop draws its tokens from the parent's lexer.
    if (f->extendPending) {
      rc = TemplateExtend(f, parsed);
      if (Failed(rc)) return rc;
    }
  }
  HtmlParserDestroy(f->parser);
  f->parser = nullptr;
  HtmlLexerDestroy(f->lexer);
  f->lexer = nullptr;
  StreamClose(f->input, 0);
  f->input = nullptr;
  // One reference is the frame's and this one is the caller's; both have to be given up before the
  // tree is freed.
  parsed->referenceCount++;
  *out = parsed;
  return 0;
}

// ---------------------------------------------------------------- compilation

bool Served(const std::vector<DataCursor*>& cursors, const TemplateName& n, bool loopParameter) {
  // Tells whether a cursor that is already open answers the name. If so, no further cursor is
  // needed and the name follows the rows of that loop.
  for (DataCursor* cursor : cursors) {
    if (cursor->ops->Match(cursor, n.dataset, n.datasetLength, n.field, n.fieldLength) == 0) return true;
    if (loopParameter && !n.datasetLength) {
      const char* label = nullptr;
      uint32_t length = 0;
      if (cursor->ops->GetName(cursor, &label, &length) == 0 &&
          TemplateNameEquals(label, length, n.field, n.fieldLength))
        return true;
    }
  }
  return false;
}

// The part of a source block still to be compiled, from next up to but not including end, and the
// compiled block that receives it. cursorsAdded tells how many cursors end with it.
struct CompileEntry {
  const Block* source;
  size_t next, end;
  Block* target;
  size_t cursorsAdded;
};

// The cursor list mirrors what will be open at the same place when the template runs. It only
// borrows the cursors; the cursor blocks own them.
struct Compiler {
  Frame* frame;
  std::vector<DataCursor*> cursors;  // open while compiling
  std::vector<CompileEntry> work;
};

// Wraps target in a cursor block over dataset; the cursor joins the list.
ResultCode WrapCursor(Compiler* k, Dataset* dataset, Block** target, size_t* added) {
  DataCursor* cursor = nullptr;
  ResultCode rc = dataset->ops->OpenCursor(dataset, &cursor);
  if (Failed(rc)) return rc;
  // The new block becomes the target, so the next cursor or content lands inside it. Wrapping two
  // datasets gives two nested loops.
  Block* b = PushBlock(target, BlockCursor, -1);
  b->cursor = cursor;
  k->cursors.push_back(cursor);
  (*added)++;
  return 0;
}

// Opens cursor blocks for the datasets a name needs (extras, then itself
// unless aggregate). 1 when the name resolves to nothing.
ResultCode WrapName(Compiler* k, const TemplateName& n, bool asDatasetToo, Block** target, size_t* added,
                    Dataset** keep) {
  Dataset* dataset = nullptr;
  Dataset** extras = nullptr;
  uint32_t extraCount = 0;
  ResultCode rc = TemplateResolveName(k->frame, k->cursors.data(), static_cast<uint32_t>(k->cursors.size()),
                                      n.dataset, n.datasetLength, n.field, n.fieldLength, &dataset, &extras,
                                      &extraCount);
  // A name without a dot is read as a field first. When no field is found, the same text is tried
  // as the name of a dataset, which is what a loop over a dataset needs.
  if (rc == 1 && asDatasetToo && !n.datasetLength)
    rc = TemplateResolveName(k->frame, k->cursors.data(), static_cast<uint32_t>(k->cursors.size()), n.field,
                             n.fieldLength, nullptr, 0, &dataset, &extras, &extraCount);
  if (rc != 0) return rc;
  // Extras go outside the dataset itself, so their rows are already open when its query takes
  // parameters from them.
  for (uint32_t i = 0; i < extraCount && Succeeded(rc); i++) rc = WrapCursor(k, extras[i], target, added);
  ReleaseExtras(extras, extraCount);
  if (Succeeded(rc) && !keep && !n.aggregate) rc = WrapCursor(k, dataset, target, added);
  // With keep the caller gets the reference and opens the cursor itself, as a loop has to add its
  // statement to that cursor's block.
  if (keep && Succeeded(rc)) {
    *keep = dataset;
    return 0;
  }
  dataset->ops->Release(dataset);
  return rc;
}

void CollectStatements(const Block* b, std::vector<const TemplateStatement*>* out) {
  std::vector<const Block*> work{b};
  while (!work.empty()) {
    const Block* x = work.back();
    work.pop_back();
    // Looks into conditions but not into other child blocks. A condition does not repeat, so its
    // names belong to the block around it, while containers, rows and loops find their own cursors
    // when their turn comes.
    for (const Item& item : x->items) {
      if (item.kind == ItemStatement) out->push_back(item.statement);
      if (item.kind == ItemChild && (item.child->kind == BlockIf || item.child->kind == BlockMarker))
        work.push_back(item.child);
    }
  }
}

ResultCode WrapUnserved(Compiler* k, const TemplateStatement* s, size_t firstName, Block** target, size_t* added) {
  size_t count = 0;
  const TemplateName* names = nullptr;
  TemplateStatementNames(s, &count, &names);
  for (size_t i = firstName; i < count; i++) {
    if (Served(k->cursors, names[i], false)) continue;
    ResultCode rc = WrapName(k, names[i], false, target, added, nullptr);
    // A name that resolves to nothing is no failure here. At run time it may still turn out to be
    // a dataset or a macro.
    if (Failed(rc)) return rc;
  }
  return 0;
}

bool ConditionIsConstant(const TemplateStatement* s) { return !TemplateStatementHasNames(s); }

// Starts compiling a source block into target's items.
ResultCode CompileBegin(Compiler* k, const Block* source, Block* target) {
  EngineContext* c = k->frame->context;
  size_t added = 0;
  Block* inner = target;
  size_t start = 0, end = source->items.size();
  switch (source->kind) {
    case BlockFor: {
      const TemplateStatement* s = source->items[0].statement;
      // The names in the loop's parameters come after the first name, which is the dataset. Their
      // cursors go outside the loop, because limit, offset and order must be known before the loop
      // is bound.
      ResultCode rc = WrapUnserved(k, s, 1, &inner, &added);
      size_t count = 0;
      const TemplateName* names = nullptr;
      TemplateStatementNames(s, &count, &names);
      if (Succeeded(rc) && count) {
        Dataset* dataset = nullptr;
        rc = WrapName(k, names[0], true, &inner, &added, &dataset);
        if (rc == 0) {
          if (names[0].aggregate) {
            dataset->ops->Release(dataset);
          } else {
            rc = WrapCursor(k, dataset, &inner, &added);
            dataset->ops->Release(dataset);
            if (Succeeded(rc)) {
              // The statement becomes the first item of the cursor block. EnterBlock finds it
              // there and reads the loop's parameters from it; RunStatement writes nothing for it.
              StatementAddRef(source->items[0].statement);
              AddStatement(inner, source->items[0].statement);
            }
          }
          start = 1;
        } else if (rc == 1) {
          start = end;  // nothing to loop over: no output
          rc = 0;
        }
      } else if (Succeeded(rc)) {
        start = end;
      }
      if (Failed(rc)) return rc;
      if (start == end) {
        // The loop's content is left out, so cursors opened for its parameters must not count as
        // open for what follows. Otherwise later names would be taken as served by a loop they do
        // not lie in.
        for (size_t i = 0; i < added; i++) k->cursors.pop_back();
        added = 0;
        // The cursor blocks made stay empty.
      }
      break;
    }
    case BlockSet: {
      const TemplateStatement* s = source->items[0].statement;
      ValueList values;
      std::vector<Pair> pairs;
      // The values are worked out now, when the block is compiled, and without any data rows. The
      // body then reads them from a cursor over the resulting properties.
      ResultCode rc = TemplateParamsToValues(s, c, nullptr, nullptr, false, &pairs);
      if (Failed(rc)) return rc;
      if (!pairs.empty()) {
        TemplateProperties* props = nullptr;
        rc = PairsToProperties(c->runHeap, pairs, &props);
        if (Failed(rc)) return rc;
        rc = WrapCursor(k, props, &inner, &added);
        props->ops->Release(props);
        if (Failed(rc)) return rc;
      } else {
        PushBlock(&inner, BlockItems, -1);
      }
      start = 1;
      break;
    }
    case BlockIf: {
      // Decide constant conditions now.
      size_t i = 0;
      bool decided = false;
      // Goes through the branches in order as long as their conditions name no data. A false one
      // is passed over; the first true one, or the else, is the only branch compiled.
      while (i < end) {
        const TemplateStatement* s = source->items[i].statement;
        if (s->kind == TemplateStatementKind::Else) {
          start = i + 1;
          decided = true;
          break;
        }
        // From the first condition that depends on data, the choice has to wait for the run. The
        // false branches before it are already left out, and the rest is compiled into a condition
        // block with its statements in place.
        if (!ConditionIsConstant(s)) {
          Block* b = PushBlock(&inner, BlockCondition, -1);
          (void)b;
          start = i;
          decided = false;
          goto runtime;
        }
        int32_t flag = 0;
        ResultCode rc = TemplateTestValue(nullptr, s, c, nullptr, &flag);
        if (Failed(rc)) return rc;
        size_t j = i + 1;
        // Only the block's own items are looked at. A nested condition is a child block, so its
        // else is not taken for the end of this branch.
        while (j < end && !(source->items[j].kind == ItemStatement &&
                            (source->items[j].statement->kind == TemplateStatementKind::ElseIf ||
                             source->items[j].statement->kind == TemplateStatementKind::Else)))
          j++;
        if (flag) {
          start = i + 1;
          end = j;
          decided = true;
          break;
        }
        i = j;
      }
      // All conditions were constant and false and there was no else, so nothing is compiled.
      if (!decided) {
        start = end;
        break;
      }
      {
        size_t j = start;
        while (j < end && !(source->items[j].kind == ItemStatement &&
                            (source->items[j].statement->kind == TemplateStatementKind::ElseIf ||
                             source->items[j].statement->kind == TemplateStatementKind::Else)))
          j++;
        end = j;
      }
      PushBlock(&inner, BlockItems, -1);
      break;
    runtime:
      break;
    }
    case BlockSelector: case BlockMarker:
      PushBlock(&inner, BlockItems, -1);
      break;
    default: {  // repeated content
      // A container, row or element that names data nobody serves yet gets a cursor of its own,
      // which makes it repeat without a loop statement. A table row with {people.name} in a cell
      // becomes a cursor over people around the row, and is written once per person.
      std::vector<const TemplateStatement*> statements;
      CollectStatements(source, &statements);
      for (const TemplateStatement* s : statements) {
        ResultCode rc = WrapUnserved(k, s, 0, &inner, &added);
        if (Failed(rc)) return rc;
      }
      // Without a new cursor the content still gets a block of its own, so it always lies inside a
      // child of the target.
      if (inner == target) PushBlock(&inner, BlockItems, -1);
      break;
    }
  }
  k->work.push_back(CompileEntry{source, start, end, inner, added});
  return 0;
}

// Compiles a source tree; the work list keeps nesting off the C++ stack.
ResultCode TemplateCompileBlock(Frame* f, const Block* source, const std::vector<DataCursor*>& open, Block** out) {
  // The compiler starts from a copy of the open cursors, so names inside an include can be served
  // by the loops around the include statement.
  Compiler k{f, open, {}};
  Block* root = new Block{BlockItems, nullptr, {}};
  ResultCode rc = CompileBegin(&k, source, root);
  while (Succeeded(rc) && !k.work.empty()) {
    CompileEntry& e = k.work.back();
    if (e.next >= e.end) {
      for (size_t i = 0; i < e.cursorsAdded; i++) k.cursors.pop_back();
      k.work.pop_back();
      continue;
    }
    // next moves on and the target is copied before CompileBegin runs. It adds to the work list,
    // which may move the entries in memory and leave e pointing at nothing.
    const Item& item = e.source->items[e.next++];
    Block* target = e.target;
    if (item.kind == ItemChild) {
      rc = CompileBegin(&k, item.child, target);
    } else if (item.kind == ItemToken) {
      AddToken(target, item.token);
    } else {
      StatementAddRef(item.statement);
      AddStatement(target, item.statement);
    }
  }
  if (Failed(rc)) {
    TemplateNodeFree(root);
    return rc;
  }
  *out = root;
  return 0;
}

// ---------------------------------------------------------------- execution

struct ExecEntry {
  // A block in the middle of being run. When ownsFrame is set it is the root of a compiled tree,
  // and PopEntry frees that tree and the frame with it.
  Block* block;
  size_t next;
  Frame* frame;
  bool ownsFrame;   // the frame and the compiled tree end with this entry
  bool cursorOpen;  // the block's cursor is on the open list
  bool branch;      // condition block: a branch is taken
};

struct ExecState {
  EngineContext* context;
  std::vector<ExecEntry> stack;
  // The last cursor is the innermost, and lookups go from the back, so an inner loop hides fields
  // of the same name further out.
  std::vector<DataCursor*> cursors;  // open, outermost first
  Frame* frame;                      // of the statement being run
  // TemplateCountRows and TemplateSumField look up their names in this statement, so it has to be
  // set before anything that may call them is evaluated.
  const TemplateStatement* statement;
};

ResultCode CursorValue(DataCursor* const* cursors, size_t count, const TemplateName& n, TemplateValue* v) {
  *v = TemplateValue{};
  // A name used by count or sum stands for a whole dataset and not for the current row, so it has
  // no value here.
  if (n.aggregate) return 1;
  for (size_t i = count; i-- > 0;) {
    DataCursor* cursor = cursors[i];
    // With a dataset name only cursors carrying that label are asked. Without one, each open
    // cursor is asked until one knows the field.
    if (n.datasetLength) {
      const char* label = nullptr;
      uint32_t length = 0;
      if (cursor->ops->GetName(cursor, &label, &length) != 0 ||
          !TemplateNameEquals(label, length, n.dataset, n.datasetLength))
        continue;
    }
    ResultCode rc = cursor->ops->GetValue(cursor, n.field, n.fieldLength, v);
    if (Failed(rc)) return rc;
    if (rc == 0) return 0;
  }
  return 1;
}

ResultCode CollectValues(ExecState* x, const TemplateStatement* s, ValueList* values) {
  size_t count = 0;
  const TemplateName* names = nullptr;
  TemplateStatementNames(s, &count, &names);
  // Every name starts with an empty value, and one that no cursor knows keeps it. The positions
  // match those of the statement's name list, which is how the evaluator finds them.
  values->assign(count, TemplateValue{});
  for (size_t i = 0; i < count; i++) {
    ResultCode rc = CursorValue(x->cursors.data(), x->cursors.size(), names[i], &(*values)[i]);
    if (Failed(rc)) return rc;
  }
  return 0;
}

TemplateAggregateHooks Hooks(ExecState* x) {
  return TemplateAggregateHooks{x, kCountFunction, kSumFunction};
}

// A valid attribute name: [A-Za-z][A-Za-z0-9_:.-]*.
bool AttributeNameValid(const std::u16string& n) {
  if (n.empty() || !((n[0] >= 'A' && n[0] <= 'Z') || (n[0] >= 'a' && n[0] <= 'z'))) return false;
  for (char16_t ch : n)
    if (!((ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '_' ||
          ch == ':' || ch == '.' || ch == '-'))
      return false;
  return true;
}

ResultCode TemplateWriteCell(ExecState* x, DataCursor* cursor, const char* field, uint32_t length) {
  TemplateValue v{};
  ResultCode rc = cursor->ops->GetValue(cursor, field, length, &v);
  // A missing or empty value leaves the cell empty and does not stop the table.
  if (rc != 0) return Failed(rc) ? rc : 0;
  std::string text;
  rc = ValueText(x->context, v, false, &text);
  if (rc != 0) return Failed(rc) ? rc : 0;
  return WriteEscaped(x->context, text.data(), text.size());
}

// Writes the start tag of a list or table. The id comes from an id parameter or else from the
// dataset's label; the other parameters become attributes. For a dataset people and class="wide",
// the tag is <table id="people" class="wide">. Values are escaped, and a parameter whose name
// would not be a valid attribute name is left out.
ResultCode WriteOpening(ExecState* x, const char* tag, const char* label, uint32_t labelLength,
                        const std::vector<Pair>* pairs) {
  EngineContext* c = x->context;
  ResultCode rc = WriteRaw(c, std::string("<") + tag);
  if (Failed(rc)) return rc;
  const Pair* id = nullptr;
  if (pairs)
    for (const Pair& p : *pairs)
      if (!id && NameIs(p.name.data(), static_cast<uint32_t>(p.name.size()), "id")) id = &p;
  if (id) {
    rc = WriteRaw(c, " id=\"");
    std::string v = Utf16ToUtf8(id->value.data(), id->value.size());
    if (Succeeded(rc)) rc = WriteEscaped(c, v.data(), v.size());
    if (Succeeded(rc)) rc = WriteRaw(c, "\"");
  } else if (label) {
    rc = WriteRaw(c, " id=\"");
    if (Succeeded(rc)) rc = WriteEscaped(c, label, labelLength);
    if (Succeeded(rc)) rc = WriteRaw(c, "\"");
  }
  if (pairs)
    for (const Pair& p : *pairs) {
      if (Failed(rc)) break;
      if (&p == id || !AttributeNameValid(p.name)) continue;
      rc = WriteRaw(c, " " + Utf16ToUtf8(p.name.data(), p.name.size()) + "=\"");
      std::string v = Utf16ToUtf8(p.value.data(), p.value.size());
      if (Succeeded(rc)) rc = WriteEscaped(c, v.data(), v.size());
      if (Succeeded(rc)) rc = WriteRaw(c, "\"");
    }
  if (Succeeded(rc)) rc = WriteRaw(c, ">\n");
  return rc;
}

// Writes all rows of a bound cursor: one field gives a bulleted list, several give a table with
// the field names as its head. A cursor without fields gives 1, and the caller may then try a
// macro of that name.
ResultCode TemplateRenderDataset(ExecState* x, DataCursor* cursor, const std::vector<Pair>* pairs) {
  EngineContext* c = x->context;
  TemplateFieldName* fields = nullptr;
  uint32_t count = 0;
  ResultCode rc = cursor->ops->GetFields ? cursor->ops->GetFields(cursor, c->heap, &fields, &count) : 1;
  if (Failed(rc)) return rc;
  if (!count) {
    if (fields) MemoryFree(c->heap, 0, fields);
    return 1;
  }
  const char* label = nullptr;
  uint32_t labelLength = 0;
  if (cursor->ops->GetName(cursor, &label, &labelLength) != 0) label = nullptr;
  bool list = count == 1;
  rc = WriteOpening(x, list ? "ul" : "table", label, labelLength, pairs);
  if (Succeeded(rc) && !list) {
    rc = WriteRaw(c, "\t<thead>\n\t\t<tr>\n\t\t\t");
    for (uint32_t i = 0; i < count && Succeeded(rc); i++) {
      rc = WriteRaw(c, "<th>");
      if (Succeeded(rc)) rc = WriteEscaped(c, fields[i].name, fields[i].length);
      if (Succeeded(rc)) rc = WriteRaw(c, "</th>");
    }
    if (Succeeded(rc)) rc = WriteRaw(c, "\n\t\t</tr>\n\t</thead>\n\t<tbody>\n");
  }
  while (Succeeded(rc)) {
    if (TimeoutFlagIsSet()) {
      rc = ErrorTimeout;
      break;
    }
    rc = cursor->ops->Next(cursor);
    // 1 is the normal end of the rows; failures leave the loop by the same way and are told apart
    // below.
    if (rc != 0) break;
    if (list) {
      rc = WriteRaw(c, "\t<li>");
      if (Succeeded(rc)) rc = TemplateWriteCell(x, cursor, fields[0].name, fields[0].length);
      if (Succeeded(rc)) rc = WriteRaw(c, "</li>\n");
    } else {
      rc = WriteRaw(c, "\t\t<tr>\n\t\t\t");
      for (uint32_t i = 0; i < count && Succeeded(rc); i++) {
        rc = WriteRaw(c, "<td>");
        if (Succeeded(rc)) rc = TemplateWriteCell(x, cursor, fields[i].name, fields[i].length);
        if (Succeeded(rc)) rc = WriteRaw(c, "</td>");
      }
      if (Succeeded(rc)) rc = WriteRaw(c, "\n\t\t</tr>\n");
    }
  }
  MemoryFree(c->heap, 0, fields);
  if (Failed(rc)) return rc;
  cursor->ops->Reset(cursor);
  return WriteRaw(c, list ? "</ul>\n" : "\t</tbody>\n</table>\n");
}

// Cursors over a resolved dataset and its extras, bound after the open
// ones; the extras are advanced once so that parameters see their first row.
struct BoundDataset {
  std::vector<DataCursor*> cursors;  // extras then the dataset's own (last)
  ~BoundDataset() {
    for (DataCursor* cursor : cursors) cursor->ops->Release(cursor);
  }
};

ResultCode BindDataset(ExecState* x, Dataset* dataset, Dataset** extras, uint32_t extraCount, int32_t limit,
                       BoundDataset* out) {
  // Works on a copy of the open cursors and adds each extra once it is bound. The next extra and
  // the dataset itself can then take parameters from it, while the execution state stays
  // untouched.
  std::vector<DataCursor*> all = x->cursors;
  ResultCode rc = 0;
  for (uint32_t i = 0; i <= extraCount && Succeeded(rc); i++) {
    Dataset* d = i < extraCount ? extras[i] : dataset;
    DataCursor* cursor = nullptr;
    rc = d->ops->OpenCursor(d, &cursor);
    if (Failed(rc)) break;
    out->cursors.push_back(cursor);
    rc = DataCursorCallBind(cursor, x->context, all.data(), static_cast<uint32_t>(all.size()), nullptr, 0, nullptr,
                            0, 0, 1, i < extraCount ? 1 : limit);
    // A dataset that cannot be bound without an outright failure gives 1. The cursors opened so
    // far are released by the BoundDataset.
    if (rc != 0) return Failed(rc) ? rc : 1;
    if (i < extraCount) {
      rc = cursor->ops->Next(cursor);
      if (Failed(rc)) return rc;
      // An extra without rows is no error; the dataset is bound all the same.
      rc = 0;
    }
    all.push_back(cursor);
  }
  return rc;
}

// 0 rendered, 1 not a dataset (or its Bind failed).
ResultCode RenderNamed(ExecState* x, const TemplateName& n, const std::vector<Pair>* pairs) {
  Dataset* dataset = nullptr;
  Dataset** extras = nullptr;
  uint32_t extraCount = 0;
  // The field part of the name is used as the dataset name here, since a bare name in a template
  // is parsed as a field.
  ResultCode rc = TemplateResolveName(x->frame, x->cursors.data(), static_cast<uint32_t>(x->cursors.size()),
                                      n.field, n.fieldLength, nullptr, 0, &dataset, &extras, &extraCount);
  if (rc != 0) return rc;
  BoundDataset bound;
  rc = BindDataset(x, dataset, extras, extraCount, -1, &bound);
  ReleaseExtras(extras, extraCount);
  dataset->ops->Release(dataset);
  if (rc != 0) return Failed(rc) ? rc : 1;
  return TemplateRenderDataset(x, bound.cursors.back(), pairs);
}

ResultCode TemplateExecValue(ExecState* x, const TemplateStatement* s) {
  ValueList values;
  ResultCode rc = CollectValues(x, s, &values);
  if (Failed(rc)) return rc;
  size_t count = 0;
  const TemplateName* names = nullptr;
  TemplateStatementNames(s, &count, &names);
  // A bare name without a value may be the name of a dataset, which is then written as a list or
  // table. When it is none either, the 1 goes back to RunStatement, which tries a macro next.
  if (s->kind == TemplateStatementKind::Name && count && values[0].type == TemplateValueEmpty &&
      !names[0].datasetLength)
    return RenderNamed(x, names[0], nullptr);
  // A lone name's text or number is escaped straight into the output; other
  // values are formatted by the evaluator.
  uint32_t index = 0;
  if (s->kind != TemplateStatementKind::Text && TemplateStatementIsLoneName(s, &index) && index < count) {
    const TemplateValue& v = values[index];
    if (v.type == TemplateValueString) return WriteEscaped(x->context, v.string.text, v.string.length);
    if (v.type == TemplateValueInteger) {
      char digits[16];
      // Digits and a minus sign have no special meaning in HTML, so no escaping is needed.
      return Stage(x->context, digits, IntegerText(v.integer, digits));
    }
  }
  TemplateAggregateHooks hooks = Hooks(x);
  Stream* escaped = nullptr;
  rc = Escaped(x->context, &escaped);
  if (Failed(rc)) return rc;
  x->statement = s;
  rc = TemplateWriteValue(values.data(), s, x->context, &hooks, escaped);
  return Failed(rc) ? rc : 0;
}

// Searches from the running frame outwards through the frames that opened it. Within a frame,
// macros from extending templates come before the frame's macro file. A macro defined for a page
// therefore replaces one of the same name that came with an extended layout.
const MacroEntry* FindMacro(Frame* f, const char* name, size_t length, ResultCode* rc) {
  *rc = 0;
  for (Frame* g = f; g; g = g->parent) {
    for (size_t i = g->macroList.size(); i-- > 0;) {
      const MacroEntry* e = nullptr;
      *rc = MacroSetFind(g->macroList[i], name, length, &e);
      if (Failed(*rc)) return nullptr;
      if (e) return e;
    }
    if (g->macroSet) {
      const MacroEntry* e = nullptr;
      *rc = MacroSetFind(g->macroSet, name, length, &e);
      if (Failed(*rc)) return nullptr;
      if (e) return e;
    }
  }
  *rc = 0;
  return nullptr;
}

ResultCode PushFrame(ExecState* x, Frame* f, Stream* text, const std::u16string& id, const std::u16string& tag,
                     FileHit* hit = nullptr);

// Returns 1 when the name is neither a dataset nor a macro, and RunStatement then writes nothing.
// A macro's body runs as a frame of its own, with the parameters as its properties.
ResultCode TemplateExecMacro(ExecState* x, const TemplateStatement* s) {
  size_t count = 0;
  const TemplateName* names = nullptr;
  TemplateStatementNames(s, &count, &names);
  if (!count || names[0].datasetLength) return 1;
  ValueList values;
  ResultCode rc = CollectValues(x, s, &values);
  if (Failed(rc)) return rc;
  TemplateAggregateHooks hooks = Hooks(x);
  x->statement = s;
  std::vector<Pair> pairs;
  rc = TemplateParamsToValues(s, x->context, values.data(), &hooks, false, &pairs);
  if (Failed(rc)) return rc;
  // A dataset comes before a macro of the same name, and the parameters then serve as attributes
  // of the list or table.
  rc = RenderNamed(x, names[0], &pairs);
  if (rc != 1) return rc;
  const MacroEntry* macro = FindMacro(x->frame, names[0].field, names[0].fieldLength, &rc);
  if (Failed(rc)) return rc;
  if (!macro) return 1;
  TemplateProperties* props = nullptr;
  if (!pairs.empty()) {
    rc = PairsToProperties(x->context->runHeap, pairs, &props);
    if (Failed(rc)) return rc;
  }
  Stream* body = nullptr;
  rc = MemoryStreamCreateFixed(x->context->runHeap, macro->body, macro->bodyLength, &body);
  Frame* f = nullptr;
  if (Succeeded(rc)) rc = TemplateFrameOpen(x->context, x->frame, props, nullptr, nullptr, &f);
  if (props) props->ops->Release(props);
  if (Failed(rc)) {
    if (body) StreamClose(body, 0);
    return rc;
  }
  // The frame is only put on the stack here. The execution loop runs it before the next item of
  // the current block.
  return PushFrame(x, f, body, std::u16string(), std::u16string());
}

ResultCode TemplateExecCondition(ExecState* x, const TemplateStatement* s, int32_t* holds) {
  ValueList values;
  ResultCode rc = CollectValues(x, s, &values);
  if (Failed(rc)) return rc;
  size_t count = 0;
  const TemplateName* names = nullptr;
  TemplateStatementNames(s, &count, &names);
  std::vector<char> made(count, 0);
  for (size_t i = 0; i < count; i++) {
    // Only a bare name without a value is tried as a dataset. This lets a condition on a dataset's
    // name ask whether it has any rows.
    if (names[i].datasetLength || names[i].aggregate || values[i].type != TemplateValueEmpty) continue;
    bool answered = false;
    for (DataCursor* cursor : x->cursors)
      if (cursor->ops->Match(cursor, nullptr, 0, names[i].field, names[i].fieldLength) == 0) answered = true;
    // An open cursor knows the field, so its value is really empty. It stays empty and is not
    // taken for a dataset of the same name.
    if (answered) continue;
    Dataset* dataset = nullptr;
    Dataset** extras = nullptr;
    uint32_t extraCount = 0;
    rc = TemplateResolveName(x->frame, x->cursors.data(), static_cast<uint32_t>(x->cursors.size()), names[i].field,
                             names[i].fieldLength, nullptr, 0, &dataset, &extras, &extraCount);
    if (Failed(rc)) return rc;
    if (rc == 1) continue;
    BoundDataset bound;
    rc = BindDataset(x, dataset, extras, extraCount, 1, &bound);
    ReleaseExtras(extras, extraCount);
    dataset->ops->Release(dataset);
    if (Failed(rc)) return rc;
    // Binding with a limit of 1 and fetching one row is enough to tell whether there are any; the
    // rest of the query need not run.
    bool row = rc == 0 && bound.cursors.back()->ops->Next(bound.cursors.back()) == 0;
    values[i].type = TemplateValueBoolean;
    values[i].boolean = row ? -1 : 0;
  }
  TemplateAggregateHooks hooks = Hooks(x);
  x->statement = s;
  int32_t flag = 0;
  rc = TemplateTestValue(values.data(), s, x->context, &hooks, &flag);
  if (Failed(rc)) return rc;
  *holds = flag ? 1 : 0;
  return 0;
}

ResultCode FindAuxFile(EngineContext* c, const std::u16string& name, Stream** stream) {
  *stream = nullptr;
  // No name means no file and is a success with a null stream. Because the search is strict, a
  // macro or data file that cannot be opened counts as not given.
  if (name.empty()) return 0;
  ResultCode rc = FindFile(c, name, true, stream);
  return Failed(rc) ? rc : 0;
}

ResultCode TemplateExecInclude(ExecState* x, const TemplateStatement* s) {
  EngineContext* c = x->context;
  ValueList values;
  ResultCode rc = CollectValues(x, s, &values);
  if (Failed(rc)) return rc;
  TemplateAggregateHooks hooks = Hooks(x);
  x->statement = s;
  IncludeParams params;
  rc = TemplateIncludeParams(s, c, values.data(), &hooks, &params);
  if (rc != 0) return rc;
  StreamHolder text;
  FileHit hit;
  // A fragment's tree holds only part of the file. It is therefore neither taken from the cache
  // nor stored under the file's name, where it would stand in for the whole.
  bool selecting = !params.id.empty() || !params.tag.empty();
  if (params.hasFile) {
    rc = FindFile(c, params.file, false, text.out(), selecting ? nullptr : &hit);
    if (Failed(rc)) return rc;
    if (!text.get() && !hit.parsed) {
      rc = EmptyStream(c->runHeap, text.out());
      if (Failed(rc)) return rc;
    }
  } else {
    size_t count = 0;
    const TemplateName* names = nullptr;
    TemplateStatementNames(s, &count, &names);
    Stream* field = nullptr;
    // The field may hold a template text itself. The innermost cursor that knows the name supplies
    // it as a stream.
    for (size_t i = x->cursors.size(); count && i-- > 0 && !field;) {
      DataCursor* cursor = x->cursors[i];
      if (cursor->ops->Match(cursor, names[0].dataset, names[0].datasetLength, names[0].field,
                             names[0].fieldLength) != 0)
        continue;
      rc = DataCursorOpenValueStream(cursor, c->runHeap, names[0].field, names[0].fieldLength, &field);
      if (Failed(rc)) return rc;
    }
    if (!field) return 1;
    Stream* bom = nullptr;
    // 65001 is the code page number of UTF-8. The mark in front of the field's text makes
    // TemplateSourceDecode read it as UTF-8, whatever the text says about its own encoding.
    rc = ByteOrderMarkStreamCreate(c->runHeap, 65001, &bom);
    if (Succeeded(rc)) rc = ConcatStreamCreate(c->runHeap, text.out());
    if (Succeeded(rc)) rc = ConcatStreamAppend(text.get(), bom, 1);
    else if (bom) StreamClose(bom, 0);
    if (Succeeded(rc)) bom = nullptr, rc = ConcatStreamAppend(text.get(), field, 1);
    else StreamClose(field, 0);
    if (Failed(rc)) return rc;
  }
  Stream* macro = nullptr;
  Stream* data = nullptr;
  rc = FindAuxFile(c, params.macro, &macro);
  if (Succeeded(rc)) rc = FindAuxFile(c, params.data, &data);
  std::vector<Pair> pairs;
  if (Succeeded(rc)) rc = TemplateParamsToValues(s, c, values.data(), &hooks, true, &pairs);
  TemplateProperties* props = nullptr;
  if (Succeeded(rc) && !pairs.empty()) rc = PairsToProperties(c->runHeap, pairs, &props);
  if (Failed(rc)) {
    if (macro) StreamClose(macro, 0);
    if (data) StreamClose(data, 0);
    return rc;
  }
  Frame* f = nullptr;
  // Takes over the macro and data streams even when it fails, so they are not closed here
  // afterwards.
  rc = TemplateFrameOpen(c, x->frame, props, macro, data, &f);
  if (props) props->ops->Release(props);
  if (Failed(rc)) return rc;
  return PushFrame(x, f, text.release(), params.id, params.tag, &hit);
}

// Parses and compiles a nested frame's text and runs it next on the stack.
ResultCode PushFrame(ExecState* x, Frame* f, Stream* text, const std::u16string& id, const std::u16string& tag,
                     FileHit* hit) {
  // With an id or a tag the frame starts in the searching state, in which the handlers drop
  // everything up to the first match. The "<" is added because a tag's first token includes it.
  if (!id.empty() || !tag.empty()) {
    f->selecting = true;
    f->selectState = -1;
    f->selectId = Utf16ToUtf8(id.data(), id.size());
    f->selectTag = Utf16ToUtf8(tag.data(), tag.size());
    if (!f->selectTag.empty()) f->selectTag.insert(0, "<");
  }
  ParsedText* parsed = nullptr;
  bool empty = false;
  ResultCode rc = 0;
  if (hit && hit->parsed) {
    // Stored parses never hold an extend.
    parsed = f->parsed = hit->parsed;
    hit->parsed = nullptr;
    f->root = parsed->root;
  } else {
    rc = ParseFrame(f, text, 1, &parsed, &empty);
    if (Succeeded(rc)) {
      // The frame still holds its own reference, so the tree stays alive after this one is given
      // back.
      parsed->referenceCount--;
      if (hit && hit->file && !parsed->extends && !parsed->runDependent)
        TemplateCacheStore(hit->file, parsed, ParsedCost(parsed), &kParsedOps);
    }
  }
  Block* compiled = nullptr;
  // Each use compiles the tree anew, because the cursors it needs depend on the loops open around
  // it and on the frame's scope.
  if (Succeeded(rc)) rc = TemplateCompileBlock(f, parsed->root, x->cursors, &compiled);
  if (Succeeded(rc) && f->properties) {
    // The parameters serve the frame's names before anything outside.
    DataCursor* cursor = nullptr;
    rc = f->properties->ops->OpenCursor(f->properties, &cursor);
    if (Succeeded(rc)) {
      Block* wrap = new Block{BlockCursor, nullptr, {}};
      wrap->cursor = cursor;
      wrap->items.push_back(Item{ItemChild, nullptr, nullptr, compiled});
      // The execution loop binds a cursor block only when it enters it as a child. The extra outer
      // block makes the parameter cursor a child, so it is bound like any other.
      Block* root = new Block{BlockItems, nullptr, {}};
      root->items.push_back(Item{ItemChild, nullptr, nullptr, wrap});
      compiled = root;
    }
  }
  if (Failed(rc)) {
    TemplateNodeFree(compiled);
    TemplateFrameDestroy(f);
    return rc;
  }
  x->stack.push_back(ExecEntry{compiled, 0, f, true, false, false});
  return 0;
}

// Enters a compiled child block: binds a cursor block. false: skip it.
ResultCode EnterBlock(ExecState* x, Block* b, Frame* frame, bool* entered) {
  *entered = false;
  // A plain block is just pushed. A cursor block is bound to the cursors open around it and moved
  // to its first row; with no first row it is skipped, so its markup is not written at all.
  EngineContext* c = x->context;
  if (b->kind != BlockCursor) {
    x->stack.push_back(ExecEntry{b, 0, frame, false, false, false});
    *entered = true;
    return 0;
  }
  int32_t offset = 0, step = 1, limit = -1;
  std::string filter, sort;
  if (!b->items.empty() && b->items[0].kind == ItemStatement &&
      b->items[0].statement->kind == TemplateStatementKind::For) {
    ValueList values;
    ResultCode rc = CollectValues(x, b->items[0].statement, &values);
    if (Failed(rc)) return rc;
    TemplateAggregateHooks hooks = Hooks(x);
    x->statement = b->items[0].statement;
    bool refused = false;
    rc = TemplateLoopParams(b->items[0].statement, c, values.data(), &hooks, &offset, &step, &limit, &filter, &sort,
                            &refused);
    if (Failed(rc)) return rc;
    if (refused) {
      LOG(LogWarning, ErrorAccessDenied, u"Template loop skipped: a filter may not come from data");
      return 0;
    }
  }
  ResultCode rc = DataCursorCallBind(b->cursor, c, x->cursors.data(), static_cast<uint32_t>(x->cursors.size()),
                                     filter.data(), static_cast<uint32_t>(filter.size()), sort.data(),
                                     static_cast<uint32_t>(sort.size()), offset, step, limit);
  // The flag is tested as well as the result, because a query cut short by the time-out may report
  // another code.
  if (rc == ErrorTimeout || TimeoutFlagIsSet()) return ErrorTimeout;
  // A cursor that cannot be bound skips its block, and the page goes on.
  if (rc != 0) return 0;
  rc = b->cursor->ops->Next(b->cursor);
  if (rc == ErrorTimeout) return rc;
  if (rc != 0) {
    b->cursor->ops->Reset(b->cursor);
    return Failed(rc) && rc != ErrorFailure ? rc : 0;
  }
  x->stack.push_back(ExecEntry{b, 0, frame, false, true, false});
  // Joins the open list only once it stands on a row, so the names in the block find a current
  // value. PopEntry takes it off again, as cursorOpen records.
  x->cursors.push_back(b->cursor);
  *entered = true;
  return 0;
}

void PopEntry(ExecState* x) {
  ExecEntry e = x->stack.back();
  x->stack.pop_back();
  if (e.cursorOpen) x->cursors.pop_back();
  // The compiled tree goes first: its cursors belong to datasets that the frame's scope may be
  // holding.
  if (e.ownsFrame) {
    TemplateNodeFree(e.block);
    TemplateFrameDestroy(e.frame);
  }
}

ResultCode RunStatement(ExecState* x, const TemplateStatement* s) {
  using K = TemplateStatementKind;
  ResultCode rc = 0;
  switch (s->kind) {
    case K::Name:
      // A bare name is tried as a value, then as a dataset, and last as a macro. An answer of 1
      // from the final attempt means that nothing has that name, and the statement leaves no
      // output.
      rc = TemplateExecValue(x, s);
      if (rc == 1) rc = TemplateExecMacro(x, s);
      break;
    case K::NameWithParameters:
      rc = TemplateExecMacro(x, s);
      break;
    case K::Expression:
      rc = TemplateExecValue(x, s);
      break;
    case K::Include:
      rc = TemplateExecInclude(x, s);
      break;
    default:
      break;
  }
  return Failed(rc) ? rc : 0;
}

// Runs the compiled tree with a stack of its own. An entry remembers the next item, so a child
// block or an included frame can be pushed on top and the entry goes on where it stopped.
// References into the stack become invalid whenever something is pushed.
ResultCode TemplateExecuteBlocks(ExecState* x) {
  while (!x->stack.empty()) {
    ExecEntry& e = x->stack.back();
    Block* b = e.block;
    if (e.next >= b->items.size()) {
      if (b->kind == BlockCursor && e.cursorOpen) {
        if (TimeoutFlagIsSet()) return ErrorTimeout;
        ResultCode rc = b->cursor->ops->Next(b->cursor);
        if (rc == 0) {
          // The cursor has moved to another row, so the block starts again from its first item.
          // For a loop that is the for statement, which writes nothing.
          e.next = 0;
          continue;
        }
        if (Failed(rc) && rc != ErrorFailure) return rc;
        b->cursor->ops->Reset(b->cursor);
      }
      PopEntry(x);
      continue;
    }
    if (TimeoutFlagIsSet()) return ErrorTimeout;
    ResultCode flushed = FlushOutput(x->context, false);
    if (Failed(flushed)) return flushed;
    // Moves on before the item is run, because running it may push an entry and leave e invalid.
    const Item& item = b->items[e.next++];
    x->frame = e.frame;
    if (b->kind == BlockCondition && item.kind == ItemStatement) {
      TemplateStatementKind k = item.statement->kind;
      if (k == TemplateStatementKind::If || k == TemplateStatementKind::ElseIf) {
        // The branch taken ends at the next else-if; going to the end skips all remaining
        // branches.
        if (e.branch) {
          e.next = b->items.size();
          continue;
        }
        int32_t holds = 0;
        ResultCode rc = TemplateExecCondition(x, item.statement, &holds);
        if (Failed(rc)) return rc;
        x->stack.back().branch = holds != 0;
        // Items of a branch not taken are passed over below.
        if (!holds) {
          // Stops at the next else-if or else and leaves it as the next item, so the loop tests it
          // in its turn.
          ExecEntry& top = x->stack.back();
          while (top.next < b->items.size()) {
            const Item& i = b->items[top.next];
            if (i.kind == ItemStatement && (i.statement->kind == TemplateStatementKind::ElseIf ||
                                            i.statement->kind == TemplateStatementKind::Else))
              break;
            top.next++;
          }
        }
        continue;
      }
      if (k == TemplateStatementKind::Else) {
        if (e.branch) e.next = b->items.size();
        else e.branch = true;
        continue;
      }
    }
    if (item.kind == ItemToken) {
      ResultCode rc = StageToken(x->context, item.token);
      if (Failed(rc)) return rc;
      // The tokens that follow go out the same way, each after its own poll
      // of the time-out and check of the buffer.
      const size_t end = b->items.size();
      while (e.next < end && b->items[e.next].kind == ItemToken) {
        if (TimeoutFlagIsSet()) return ErrorTimeout;
        rc = FlushOutput(x->context, false);
        if (Succeeded(rc)) rc = StageToken(x->context, b->items[e.next++].token);
        if (Failed(rc)) return rc;
      }
    } else if (item.kind == ItemStatement) {
      ResultCode rc = RunStatement(x, item.statement);
      if (Failed(rc)) return rc;
    } else {
      bool entered;
      // Copied first, as EnterBlock may move the stack entries in memory.
      Frame* frame = e.frame;
      ResultCode rc = EnterBlock(x, item.child, frame, &entered);
      if (Failed(rc)) return rc;
    }
  }
  return 0;
}

// ---------------------------------------------------------------- count and sum

ResultCode FirstNameIndex(const TemplateStatement* node, uint32_t* index, uint32_t* distinct) {
  *distinct = 0;
  // Walks an aggregate's argument with all its nested expressions and call arguments to find a
  // name operand. distinct is 1 exactly when all name operands are the same name; a higher value
  // only says that there are several.
  std::vector<const TemplateStatement*> work{node};
  bool have = false;
  while (!work.empty()) {
    const TemplateStatement* n = work.back();
    work.pop_back();
    if (!n->expression) continue;
    size_t count = CountOf(n->expression);
    for (size_t i = 0; i < count; i++) {
      TemplateExpressionItem* item = nullptr;
      VectorGetAt(n->expression, i, reinterpret_cast<void**>(&item));
      if (item->type == TemplateItemType::Operand && item->operand.kind == TemplateOperandKind::Name) {
        if (!have || item->operand.index != *index) (*distinct)++;
        if (!have) *index = item->operand.index, have = true;
      } else if (item->type == TemplateItemType::Node && item->node) {
        work.push_back(item->node);
      } else if (item->type == TemplateItemType::Call && item->arguments) {
        size_t a = CountOf(item->arguments);
        for (size_t j = 0; j < a; j++) {
          TemplateStatement** arg = nullptr;
          VectorGetAt(item->arguments, j, reinterpret_cast<void**>(&arg));
          work.push_back(*arg);
        }
      }
    }
  }
  return have ? 0 : 1;
}

ResultCode ResolveAggregate(ExecState* x, const TemplateName& n, Dataset** dataset) {
  Dataset** extras = nullptr;
  uint32_t extraCount = 0;
  ResultCode rc = TemplateResolveName(x->frame, x->cursors.data(), static_cast<uint32_t>(x->cursors.size()),
                                      n.dataset, n.datasetLength, n.field, n.fieldLength, dataset, &extras,
                                      &extraCount);
  if (rc == 1 && !n.datasetLength)
    rc = TemplateResolveName(x->frame, x->cursors.data(), static_cast<uint32_t>(x->cursors.size()), n.field,
                             n.fieldLength, nullptr, 0, dataset, &extras, &extraCount);
  // An aggregate uses the dataset alone, so the extras are released unopened.
  ReleaseExtras(extras, extraCount);
  return rc;
}

ResultCode TemplateCountRows(void* user, Heap*, const TemplateStatement* argument, const TemplateContext*,
                             const TemplateValue*, const TemplateAggregateHooks*, TemplateValue* value) {
  auto* x = static_cast<ExecState*>(user);
  *value = TemplateValue{};
  uint32_t index = 0, distinct = 0;
  // An argument that names nothing counts 0 rows.
  if (FirstNameIndex(argument, &index, &distinct) != 0) {
    value->type = TemplateValueInteger;
    value->integer = 0;
    return 0;
  }
  size_t count = 0;
  const TemplateName* names = nullptr;
  TemplateStatementNames(x->statement, &count, &names);
  if (index >= count) return 1;
  Dataset* dataset = nullptr;
  ResultCode rc = ResolveAggregate(x, names[index], &dataset);
  if (rc != 0) return rc;
  int64_t rows = 0;
  rc = dataset->ops->Count(dataset, x->context, x->cursors.data(), static_cast<uint32_t>(x->cursors.size()), &rows);
  dataset->ops->Release(dataset);
  // A dataset that cannot count its rows gives no value, and the run goes on.
  if (rc == ErrorNotImplemented) return 1;
  if (rc != 0) return rc;
  value->type = TemplateValueInteger;
  value->integer = static_cast<int32_t>(static_cast<uint32_t>(rows));
  return 0;
}

ResultCode TemplateSumField(void* user, Heap* heap, const TemplateStatement* argument, const TemplateContext* context,
                            const TemplateValue* values, const TemplateAggregateHooks* hooks, TemplateValue* value) {
  auto* x = static_cast<ExecState*>(user);
  *value = TemplateValue{};
  value->type = TemplateValueInteger;
  value->integer = 0;
  uint32_t index = 0, distinct = 0;
  // The sum runs over the rows of one dataset, so an argument with no name, or with several, gives
  // 0.
  if (FirstNameIndex(argument, &index, &distinct) != 0 || distinct != 1) return 0;
  size_t count = 0;
  const TemplateName* names = nullptr;
  TemplateStatementNames(x->statement, &count, &names);
  if (index >= count) return 0;
  Dataset* dataset = nullptr;
  ResultCode rc = ResolveAggregate(x, names[index], &dataset);
  if (rc != 0) {
    *value = TemplateValue{};
    return rc;
  }
  DataCursor* cursor = nullptr;
  rc = dataset->ops->OpenCursor(dataset, &cursor);
  dataset->ops->Release(dataset);
  if (Failed(rc)) return rc;
  rc = DataCursorCallBind(cursor, context, x->cursors.data(), static_cast<uint32_t>(x->cursors.size()), nullptr, 0,
                          nullptr, 0, 0, 1, -1);
  int64_t sum = 0;
  // The other names keep the values they had outside. Only the summed field is replaced, row by
  // row, and the whole argument is evaluated again: for price*2 and rows with 2 and 3, it adds 4
  // and 6 and gives 10. Results that are not integers are left out.
  std::vector<TemplateValue> row(values, values + count);
  while (rc == 0) {
    if (TimeoutFlagIsSet()) {
      rc = ErrorTimeout;
      break;
    }
    rc = cursor->ops->Next(cursor);
    if (rc != 0) break;
    row[index] = TemplateValue{};
    rc = cursor->ops->GetValue(cursor, names[index].field, names[index].fieldLength, &row[index]);
    if (Failed(rc)) break;
    TemplateValue v{};
    rc = TemplateEvaluate(heap, argument, context, row.data(), hooks, &v);
    if (Failed(rc)) break;
    if (v.type == TemplateValueInteger) sum += v.integer;
    TemplateValueFree(heap, &v);
    rc = 0;
  }
  cursor->ops->Release(cursor);
  if (Failed(rc) && rc != ErrorFailure) return rc;
  value->integer = static_cast<int32_t>(static_cast<uint32_t>(sum));
  return 0;
}

const TemplateAggregateFunction kCountFunction = TemplateCountRows;
const TemplateAggregateFunction kSumFunction = TemplateSumField;

// ---------------------------------------------------------------- the run

ResultCode RunParsed(EngineContext* c, Frame* outer, ParsedText* parsed) {
  ExecState x{c, {}, {}, outer, nullptr};
  Block* compiled = nullptr;
  ResultCode rc = TemplateCompileBlock(outer, parsed->root, x.cursors, &compiled);
  if (Failed(rc)) return rc;
  x.stack.push_back(ExecEntry{compiled, 0, outer, false, false, false});
  rc = TemplateExecuteBlocks(&x);
  while (!x.stack.empty()) PopEntry(&x);
  // The outermost entry does not own its tree, so it is freed here. By then every entry has been
  // popped, also after a failure, which frees the trees and frames of includes that were still
  // running.
  TemplateNodeFree(compiled);
  return rc;
}

void ContextInit(EngineContext* c, Heap* heap, Moniker* const* roots, uint32_t rootCount, const Moniker* base,
                 TemplateProperties* properties, TemplateDataProvider* provider, Stream* output) {
  // The clock is read once per run, so every use of the context's time in a page agrees.
  struct timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  TemplateContextInit(c, heap, now.tv_sec);
  c->runHeap = heap;
  c->roots = roots;
  c->rootCount = rootCount;
  c->baseDirectory = base;
  c->properties = properties;
  c->provider = provider;
  c->output = output;
  c->stage = MemoryStreamFrom(output);
  c->escaped = nullptr;
  c->depth = 0;
  c->outermost = nullptr;
}

ResultCode OpenOutermost(EngineContext* c, Stream* macroStream, Stream* dataStream, Frame** f) {
  // The run's streams stay the caller's: frames get references that do not close them.
  Stream* macro = nullptr;
  Stream* data = nullptr;
  ResultCode rc = 0;
  if (macroStream) rc = ConcatStreamCreate(c->runHeap, &macro), rc = Succeeded(rc) ? ConcatStreamAppend(macro, macroStream, 0) : rc;
  if (Succeeded(rc) && dataStream) {
    rc = ConcatStreamCreate(c->runHeap, &data);
    if (Succeeded(rc)) rc = ConcatStreamAppend(data, dataStream, 0);
  }
  if (Failed(rc)) {
    if (macro) StreamClose(macro, 0);
    if (data) StreamClose(data, 0);
    return rc;
  }
  rc = TemplateFrameOpen(c, nullptr, c->properties, macro, data, f);
  // Set before the text is parsed, because TemplateOnStartDocument uses it to decide whether to
  // write the byte-order mark.
  if (Succeeded(rc)) c->outermost = *f;
  return rc;
}

// Takes the tree from the cache or parses the input, then compiles and runs it. With a file the
// input argument is replaced by the stream opened here, which ParseFrame then owns; without one
// the stream stays the caller's.
ResultCode RunGuarded(EngineContext* c, Stream* macroStream, Stream* dataStream, Stream* input,
                      const Moniker* file) {
  Frame* f = nullptr;
  ResultCode rc = OpenOutermost(c, macroStream, dataStream, &f);
  if (Failed(rc)) return rc;
  ParsedText* parsed = nullptr;
  bool empty = false;
  if (file) {
    void* stored = nullptr;
    rc = TemplateCacheLookup(file, &stored);
    parsed = static_cast<ParsedText*>(stored);
    if (rc == 0) {
      // A stored parse (never one with an extend): the byte-order mark as a fresh read writes it.
      f->parsed = parsed;
      // The lookup's reference is released below and the frame gives up its own when it is
      // destroyed, so two are needed.
      parsed->referenceCount++;
      f->root = parsed->root;
      rc = TemplateOnStartDocument(f, 0);
      if (Succeeded(rc) && !empty) rc = RunParsed(c, f, parsed);
      ParsedRelease(parsed);
      TemplateFrameDestroy(f);
      return rc;
    }
    Stream* opened = nullptr;
    rc = TemplateOpenFile(file, &opened);
    if (Failed(rc)) {
      TemplateFrameDestroy(f);
      return rc;
    }
    input = opened;
  }
  // Placed first so the start of the document sees an empty root.
  f->parsed = nullptr;
  rc = ParseFrame(f, input, file ? 1 : 0, &parsed, &empty);
  // An empty text is neither stored nor run, and its output stays empty, without a byte-order
  // mark.
  if (Succeeded(rc) && !empty) {
    // A parent template can change on its own: only plain files are kept.
    if (file && !parsed->extends && !parsed->runDependent) TemplateCacheStore(file, parsed, ParsedCost(parsed), &kParsedOps);
    rc = RunParsed(c, f, parsed);
  }
  if (parsed && --parsed->referenceCount == 0) {
    TemplateNodeFree(parsed->root);
    delete parsed;
  }
  TemplateFrameDestroy(f);
  return rc;
}

ResultCode RunCommon(Heap* heap, Moniker* const* roots, uint32_t rootCount, const Moniker* base,
                     TemplateProperties* properties, TemplateDataProvider* provider, Stream* macroStream,
                     Stream* dataStream, Stream* input, const Moniker* file, Stream* output) {
  EngineContext c;
  Stream* stage = nullptr;
  // Twice the flush limit: a buffer just below 8192 bytes still has as much room again, so an
  // ordinary write fits without making the buffer grow.
  ResultCode rc = MemoryStreamCreate(heap, static_cast<int32_t>(kFlushBytes * 2), &stage);
  if (Failed(rc)) return rc;
  ContextInit(&c, heap, roots, rootCount, base, properties, provider, stage);
  c.target = output;
  try {
    rc = RunGuarded(&c, macroStream, dataStream, input, file);
  } catch (const std::bad_alloc&) {
    rc = ErrorOutOfMemory;
  }
  // Closed before the last flush, while the staging stream it writes into still exists.
  if (c.escaped) StreamClose(c.escaped, 0);
  // What was written stays written, also when the run failed.
  ResultCode flushed = FlushOutput(&c, true);
  StreamClose(stage, 0);
  // The failure of the run itself is reported first; a failed flush counts only when the run
  // succeeded.
  return Failed(rc) ? rc : Failed(flushed) ? flushed : rc;
}

}  // namespace

ResultCode TemplateRun(Heap* heap, Moniker* const* roots, uint32_t rootCount, const Moniker* baseDirectory,
                       TemplateProperties* properties, TemplateDataProvider* provider, Stream* macroStream,
                       Stream* dataStream, Stream* input, Stream* output) {
  // Without an input there is nothing to run, and 1 is returned without touching the output.
  if (!input) return 1;
  return RunCommon(heap, roots, rootCount, baseDirectory, properties, provider, macroStream, dataStream, input,
                   nullptr, output);
}

ResultCode TemplateRunFile(Heap* heap, Moniker* const* roots, uint32_t rootCount, const Moniker* file,
                           TemplateProperties* properties, TemplateDataProvider* provider, Stream* macroStream,
                           Stream* dataStream, Stream* output) {
  Moniker* base = nullptr;
  // The file's directory becomes the base for the names in its includes and extends. It has to
  // outlive the run and is freed after it.
  ResultCode rc = MonikerParent(file, &base);
  if (Failed(rc)) return rc;
  rc = RunCommon(heap, roots, rootCount, base, properties, provider, macroStream, dataStream, nullptr, file, output);
  MonikerDestroy(base);
  return rc;
}
