/*
 * Stores the text of HTML tokens as a chain of byte chunks and manages the life of those blocks by
 * a plain reference count. A token and its first chunk share one allocation; appending fills the
 * last chunk and links new ones after it, so code that reads the text walks the chain or uses the
 * last and previous pointers for the tail. When the last reference goes, the extra chunks are
 * freed and a standard block may go to a per-thread cache, from which creation takes it back. The
 * stream adapters at the end hold a reference until closed.
 */
#include "template/htmltoken.h"

#include <cstring>

namespace {

// Bit 0 of HtmlToken::flags: the block has the lexer's standard size and may
// be recycled.
constexpr uint32_t kStandardBlock = 1;
// The distance from the start of a token to its first text byte. It is built from offsets because
// the size of the struct would also count the one-byte array and padding.
constexpr size_t kHeader = offsetof(HtmlToken, first) + offsetof(HtmlTokenChunk, bytes);
constexpr size_t kChunkHeader = offsetof(HtmlTokenChunk, bytes);

// Released standard blocks wait here for the next token: most tokens are
// short-lived, so the lexer and the builder mostly reuse a few hot blocks.
// The sanitizer build frees every block at once so that a use after release
// is caught.
#if defined(__SANITIZE_ADDRESS__)
constexpr int kCacheMax = 0;
#else
constexpr int kCacheMax = 64;
#endif
// Blocks in here all come from one heap, since a single heap pointer serves to free them. The
// destructor runs at thread exit, so that heap must still exist then unless the cache was emptied
// before.
struct BlockCache {
  // An array of size zero is not valid C++, so one unused slot remains when caching is off.
  void* blocks[kCacheMax > 0 ? kCacheMax : 1];
  int count = 0;
  Heap* heap = nullptr;
  ~BlockCache() {
    for (int i = 0; i < count; i++) MemoryFree(heap, 0, blocks[i]);
  }
};
thread_local BlockCache gCache;

// Gives a token with one reference and no text. With standard set, capacity must be
// HtmlTokenInlineCapacity, because a recycled block is used without checking its size. Each field
// is set again, as a recycled block still holds the values of its former token; old text bytes
// stay but lie beyond used.
HtmlToken* NewBlock(Heap* heap, uint32_t capacity, bool standard) {
  void* block = nullptr;
  if (standard && gCache.count > 0 && gCache.heap == heap) {
    block = gCache.blocks[--gCache.count];
  } else {
    block = MemoryAlloc(heap, 0, kHeader + (capacity ? capacity : 1));
    if (!block) return nullptr;
  }
  HtmlToken* t = static_cast<HtmlToken*>(block);
  t->heap = heap;
  t->refCount = 1;
  t->type = -1;
  t->length = 0;
  t->line = t->column = t->offset = 0;
  // This points into the block itself, so a token must not be moved or copied byte by byte.
  t->last = &t->first;
  t->previous = nullptr;
  t->flags = standard ? kStandardBlock : 0;
  t->first.capacity = capacity;
  t->first.used = 0;
  t->first.next = nullptr;
  return t;
}

void FreeChunks(HtmlToken* t, HtmlTokenChunk* from) {
  while (from) {
    // The link is read before the free, since the chunk holding it is gone afterwards.
    HtmlTokenChunk* next = from->next;
    MemoryFree(t->heap, 0, from);
    from = next;
  }
}

inline uint8_t Lower(uint8_t c) { return (c >= 'A' && c <= 'Z') ? static_cast<uint8_t>(c + 32) : c; }

// Compares token bytes [from, from+length) with text, ASCII case folded.
bool RangeEqualsFolded(const HtmlToken* t, size_t from, const char* text, size_t length) {
  const HtmlTokenChunk* c = &t->first;
  size_t skip = from;
  // Skips the chunks that lie wholly before the start. With from 205 and 200 bytes in the first
  // chunk, the comparison begins at byte 5 of the second.
  while (c && skip >= c->used) {
    skip -= c->used;
    c = c->next;
  }
  size_t i = 0;
  while (c && i < length) {
    for (size_t k = skip; k < c->used && i < length; k++, i++) {
      if (Lower(c->bytes[k]) != Lower(static_cast<uint8_t>(text[i]))) return false;
    }
    skip = 0;
    c = c->next;
  }
  // Text that ends early leaves i short and counts as unequal; a length of 0 is equal even at the
  // very end of the token.
  return i == length;
}

// The index must be less than the token's length, because the walk has no check for the end of the
// chain.
uint8_t ByteAt(const HtmlToken* t, size_t index) {
  const HtmlTokenChunk* c = &t->first;
  while (index >= c->used) {
    index -= c->used;
    c = c->next;
  }
  return c->bytes[index];
}

}  // namespace

ResultCode HtmlTokenCreate(Heap* heap, int32_t type, HtmlToken** token) {
  HtmlToken* t = NewBlock(heap, HtmlTokenInlineCapacity, true);
  if (!t) return ErrorOutOfMemory;
  t->type = type;
  *token = t;
  return ResultOk;
}

ResultCode HtmlTokenFromString(Heap* heap, int32_t type, const char* text, ptrdiff_t length, HtmlToken** token) {
  size_t n = length < 0 ? strlen(text) : static_cast<size_t>(length);
  // Header and text together must fit in 32 bits, which also keeps the casts to the 32-bit length
  // and capacity fields exact.
  if (n > 0xffffffffu - kHeader) return ErrorOutOfMemory;
  HtmlToken* t = NewBlock(heap, static_cast<uint32_t>(n), false);
  if (!t) return ErrorOutOfMemory;
  t->type = type;
  if (n) memcpy(t->first.bytes, text, n);
  t->first.used = static_cast<uint32_t>(n);
  t->length = static_cast<uint32_t>(n);
  *token = t;
  return ResultOk;
}

ResultCode HtmlTokenConcat(Heap* heap, HtmlToken* const* tokens, size_t count, int32_t type, HtmlToken** token) {
  size_t total = 0;
  for (size_t i = 0; i < count; i++) {
    // The limit is tested after each addition, so the sum is known to fit before the block is
    // allocated and filled.
    if (!SizeAdd(total, tokens[i]->length, &total) || total > 0xffffffffu - kHeader) return ErrorOutOfMemory;
  }
  HtmlToken* t = NewBlock(heap, static_cast<uint32_t>(total), false);
  if (!t) return ErrorOutOfMemory;
  t->type = type;
  size_t at = 0;
  for (size_t i = 0; i < count; i++) {
    HtmlTokenCopyAll(tokens[i], reinterpret_cast<char*>(t->first.bytes) + at);
    at += tokens[i]->length;
  }
  t->first.used = static_cast<uint32_t>(total);
  t->length = static_cast<uint32_t>(total);
  if (count > 0) {
    t->line = tokens[0]->line;
    t->column = tokens[0]->column;
    t->offset = tokens[0]->offset;
  }
  *token = t;
  return ResultOk;
}

// The copy lives on the source's heap and joins all chunks into one, so its text is flat even
// where the source's was not.
ResultCode HtmlTokenClone(HtmlToken* source, int32_t type, HtmlToken** token) {
  HtmlToken* t = NewBlock(source->heap, source->length, false);
  if (!t) return ErrorOutOfMemory;
  t->type = type;
  HtmlTokenCopyAll(source, reinterpret_cast<char*>(t->first.bytes));
  t->first.used = source->length;
  t->length = source->length;
  t->line = source->line;
  t->column = source->column;
  t->offset = source->offset;
  *token = t;
  return ResultOk;
}

void HtmlTokenAddRef(HtmlToken* token) { token->refCount++; }

void HtmlTokenRelease(HtmlToken* token) {
  if (!token || --token->refCount > 0) return;
  // The inline chunk is part of the token's block and is not freed here. Dropping the others
  // brings a standard block back to its original size, ready for reuse.
  FreeChunks(token, token->first.next);
  if ((token->flags & kStandardBlock) && gCache.count < kCacheMax &&
      (gCache.heap == nullptr || gCache.heap == token->heap)) {
    // The first block kept ties this thread's cache to its heap; standard blocks of other heaps
    // are freed directly from then on.
    gCache.heap = token->heap;
    gCache.blocks[gCache.count++] = token;
    return;
  }
  MemoryFree(token->heap, 0, token);
}

void HtmlTokenTrimCache() {
  for (int i = 0; i < gCache.count; i++) MemoryFree(gCache.heap, 0, gCache.blocks[i]);
  gCache.count = 0;
}

int32_t HtmlTokenType(const HtmlToken* token) { return token->type; }

ResultCode HtmlTokenTypeDiffers(const HtmlToken* token, int32_t type) {
  return token->type == type ? ResultOk : ResultFalse;
}

void HtmlTokenPosition(const HtmlToken* token, uint64_t* line, uint64_t* column, uint64_t* offset) {
  if (line) *line = token->line;
  if (column) *column = token->column;
  if (offset) *offset = token->offset;
}

ResultCode HtmlTokenTextEquals(const HtmlToken* token, const char* text, size_t length) {
  if (token->length != length) return ResultFalse;
  return RangeEqualsFolded(token, 0, text, length) ? ResultOk : ResultFalse;
}

ResultCode HtmlTokenTextEqualsPair(const HtmlToken* token, const char* text1, size_t length1, const char* text2,
                                   size_t length2) {
  // Once the total matches, the second text is compared from byte length1, where the first one
  // ends.
  if (token->length != length1 + length2) return ResultFalse;
  return RangeEqualsFolded(token, 0, text1, length1) && RangeEqualsFolded(token, length1, text2, length2)
             ? ResultOk
             : ResultFalse;
}

ResultCode HtmlTokenValueEquals(const HtmlToken* token, const char* text, size_t length) {
  if (token->length == 0) return length == 0 ? ResultOk : ResultFalse;
  uint8_t q = ByteAt(token, 0);
  if (q == '"' || q == '\'') {
    // The value "abc" with its quotes has length 5, so it can match only a text of length 3,
    // compared from byte 1.
    if (token->length != length + 2) return ResultFalse;
    return RangeEqualsFolded(token, 1, text, length) ? ResultOk : ResultFalse;
  }
  return HtmlTokenTextEquals(token, text, length);
}

ResultCode HtmlTokenToString(Heap* heap, const HtmlToken* token, char** text) {
  // Widening before adding 1 keeps the size from wrapping at the largest 32-bit length.
  char* s = static_cast<char*>(MemoryAlloc(heap, 0, static_cast<size_t>(token->length) + 1));
  if (!s) return ErrorOutOfMemory;
  HtmlTokenCopyAll(token, s);
  s[token->length] = 0;
  *text = s;
  return ResultOk;
}

ResultCode HtmlTokenWrite(const HtmlToken* token, Stream* stream) {
  for (const HtmlTokenChunk* c = &token->first; c; c = c->next) {
    if (c->used == 0) continue;
    ResultCode rc = StreamWriteAll(stream, c->bytes, c->used);
    if (Failed(rc)) return rc;
  }
  return ResultOk;
}

// Fills the room left in the last chunk, then adds chunks until all bytes are placed. If an
// allocation fails, bytes already copied stay in the token and are counted in its length.
ResultCode HtmlTokenAppend(HtmlToken* t, const void* bytes, size_t length) {
  const uint8_t* p = static_cast<const uint8_t*>(bytes);
  if (length > 0xffffffffu - t->length) return ErrorOutOfMemory;
  while (length > 0) {
    HtmlTokenChunk* c = t->last;
    uint32_t room = c->capacity - c->used;
    if (room == 0) {
      // The block doubles until the rest fits: 10000 bytes go from 4096 over 8192 to 16384.
      // Doubling stops at 1 MiB, so a larger append takes several rounds and chunks.
      size_t want = HtmlTokenChunkBlock;
      while (want - kChunkHeader < length && want < (1u << 20)) want *= 2;
      HtmlTokenChunk* n = static_cast<HtmlTokenChunk*>(MemoryAlloc(t->heap, 0, want));
      if (!n) return ErrorOutOfMemory;
      n->capacity = static_cast<uint32_t>(want - kChunkHeader);
      n->used = 0;
      n->next = nullptr;
      c->next = n;
      t->previous = c;
      t->last = n;
      continue;
    }
    uint32_t n = length < room ? static_cast<uint32_t>(length) : room;
    memcpy(c->bytes + c->used, p, n);
    c->used += n;
    t->length += n;
    p += n;
    length -= n;
  }
  return ResultOk;
}

void HtmlTokenCopyBytes(const HtmlToken* token, size_t from, size_t length, char* out) {
  const HtmlTokenChunk* c = &token->first;
  while (c && from >= c->used) {
    from -= c->used;
    c = c->next;
  }
  while (c && length > 0) {
    size_t n = c->used - from;
    if (n > length) n = length;
    memcpy(out, c->bytes + from, n);
    out += n;
    length -= n;
    from = 0;
    c = c->next;
  }
}

void HtmlTokenCopyTail(const HtmlToken* t, size_t length, char* out) {
  const HtmlTokenChunk* last = t->last;
  // Without a previous chunk, a text shorter than length is placed at the end of out and the bytes
  // before it are left untouched.
  if (last->used >= length || !t->previous) {
    size_t n = last->used < length ? last->used : length;
    memcpy(out + (length - n), last->bytes + last->used - n, n);
    return;
  }
  size_t fromLast = last->used;
  size_t fromPrevious = length - fromLast;
  const HtmlTokenChunk* p = t->previous;
  // A token made from a string can have a first chunk smaller than the tail wanted, so two chunks
  // may not be enough. Otherwise a tail of 10 with 4 bytes in the last chunk takes 6 from the
  // previous one.
  if (p->used < fromPrevious) {
    HtmlTokenCopyBytes(t, t->length - length, length, out);
    return;
  }
  memcpy(out, p->bytes + p->used - fromPrevious, fromPrevious);
  memcpy(out + fromPrevious, last->bytes, fromLast);
}

void HtmlTokenCopyAll(const HtmlToken* token, char* out) {
  for (const HtmlTokenChunk* c = &token->first; c; c = c->next) {
    if (c->used) memcpy(out, c->bytes, c->used);
    out += c->used;
  }
}

void HtmlTokenTruncate(HtmlToken* t, size_t length) {
  if (length >= t->length) return;
  HtmlTokenChunk* c = &t->first;
  HtmlTokenChunk* before = nullptr;
  size_t left = length;
  // A cut exactly at a chunk's end stays in that chunk: length 200 with a full first chunk of 200
  // keeps only the first, not an empty second.
  while (left > c->used) {
    left -= c->used;
    before = c;
    c = c->next;
  }
  // The old previous chunk may be among those freed below, so the pointer is taken anew from the
  // walk.
  t->previous = before;
  c->used = static_cast<uint32_t>(left);
  FreeChunks(t, c->next);
  c->next = nullptr;
  t->last = c;
  t->length = static_cast<uint32_t>(length);
}

// ---- reader and writer streams ----------------------------------------------

namespace {

struct TokenReader : Stream {
  HtmlToken* token;
  uint64_t position;
};

ResultCode ReaderRead(Stream* s, void* buffer, uint32_t length, uint32_t* read) {
  TokenReader* r = static_cast<TokenReader*>(s);
  // The length is read from the token at each call, so text appended meanwhile becomes readable,
  // and a position beyond a shortened text reads as the end.
  uint64_t left = r->token->length > r->position ? r->token->length - r->position : 0;
  if (left == 0) {
    if (read) *read = 0;
    return length == 0 ? ResultOk : ResultFalse;
  }
  uint32_t n = length < left ? length : static_cast<uint32_t>(left);
  HtmlTokenCopyBytes(r->token, static_cast<size_t>(r->position), n, static_cast<char*>(buffer));
  r->position += n;
  if (read) *read = n;
  return ResultOk;
}

ResultCode ReaderSeek(Stream* s, int64_t offset, uint32_t origin) {
  TokenReader* r = static_cast<TokenReader*>(s);
  int64_t base = origin == StreamSeekBegin ? 0
                 : origin == StreamSeekCurrent ? static_cast<int64_t>(r->position)
                                               : static_cast<int64_t>(r->token->length);
  // A target before the start fails and leaves the position as it was; one past the end is moved
  // back to the end. Origins other than begin and current count from the end.
  int64_t p = base + offset;
  if (p < 0) return ErrorFailure;
  if (p > static_cast<int64_t>(r->token->length)) p = r->token->length;
  r->position = static_cast<uint64_t>(p);
  return ResultOk;
}

ResultCode ReaderGetSize(Stream* s, uint64_t* size) {
  *size = static_cast<TokenReader*>(s)->token->length;
  return ResultOk;
}

ResultCode ReaderGetPosition(Stream* s, uint64_t* position) {
  *position = static_cast<TokenReader*>(s)->position;
  return ResultOk;
}

ResultCode ReaderClose(Stream* s, uint32_t) {
  TokenReader* r = static_cast<TokenReader*>(s);
  // Closing gives up the token reference and then frees the stream object itself, so the stream
  // pointer is dead afterwards.
  HtmlTokenRelease(r->token);
  MemoryFree(r->heap, 0, r);
  return ResultOk;
}

const StreamOps kReaderOps = {
    ReaderRead, nullptr, ReaderSeek, ReaderGetSize, ReaderGetPosition, nullptr, StreamSlotFlushZero,
    StreamSlotZero, StreamSlotOne, StreamSlotZero, ReaderClose, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
};

struct TokenWriter : Stream {
  HtmlToken* token;
};

ResultCode WriterWrite(Stream* s, const void* buffer, uint32_t length, uint32_t* written) {
  TokenWriter* w = static_cast<TokenWriter*>(s);
  // Writes go to the end of the token's text; this stream keeps no position of its own.
  ResultCode rc = HtmlTokenAppend(w->token, buffer, length);
  if (written) *written = Failed(rc) ? 0 : length;
  return rc;
}

ResultCode WriterClose(Stream* s, uint32_t) {
  TokenWriter* w = static_cast<TokenWriter*>(s);
  HtmlTokenRelease(w->token);
  MemoryFree(w->heap, 0, w);
  return ResultOk;
}

const StreamOps kWriterOps = {
    nullptr, WriterWrite, nullptr, nullptr, nullptr, nullptr, StreamSlotFlushZero,
    StreamSlotOne, StreamSlotZero, StreamSlotOne, WriterClose, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
};

}  // namespace

ResultCode HtmlTokenOpenReader(HtmlToken* token, Stream** stream) {
  TokenReader* r = static_cast<TokenReader*>(MemoryAlloc(token->heap, 0, sizeof(TokenReader)));
  if (!r) return ErrorOutOfMemory;
  r->ops = &kReaderOps;
  r->heap = token->heap;
  r->token = token;
  r->position = 0;
  // The reference is taken only once the allocation has succeeded, so the failure path has nothing
  // to give back.
  HtmlTokenAddRef(token);
  *stream = r;
  return ResultOk;
}

ResultCode HtmlTokenOpenWriter(HtmlToken* token, Stream** stream) {
  TokenWriter* w = static_cast<TokenWriter*>(MemoryAlloc(token->heap, 0, sizeof(TokenWriter)));
  if (!w) return ErrorOutOfMemory;
  w->ops = &kWriterOps;
  w->heap = token->heap;
  w->token = token;
  HtmlTokenAddRef(token);
  *stream = w;
  return ResultOk;
}
