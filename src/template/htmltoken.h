// HtmlToken: one reference-counted piece of HTML text cut by the lexer
// (htmllexer.h) and handed through the tree builder (htmlparser.h) to its
// handlers. The text is UTF-8 in a chain of chunks: a token built by the
// lexer starts with an inline chunk of 200 bytes, so short tokens cost one
// allocation, and grows by chunks that are never moved. Tokens made from a
// string, a join or a copy hold their text in one inline chunk of exactly its
// size. The text is not NUL-terminated.
//
// A token is immutable once the lexer has handed it out, except through a
// writer (HtmlTokenOpenWriter), which only the token's owner should open.
#pragma once
#include <cstddef>
#include <cstdint>

#include "base/heap.h"
#include "base/result.h"
#include "base/streams/stream.h"

// The numbers are part of the interface: the builder and the template engine
// test them.
enum class HtmlTokenType : int32_t {
  Building = -1,       // still being built by the lexer
  Bom = 1,             // U+FEFF as the first code point of the input
  Text = 2,            // character data, raw-text content, unclassified text inside a tag
  TagOpen = 3,         // "<" and the element name as written
  Whitespace = 4,      // a run of TAB, LF, VT, FF, CR, space
  AttrName = 5,
  Equals = 6,
  AttrValue = 7,       // with its quotes when quoted
  TagEnd = 8,          // ">" ending a start or end tag
  EndTagOpen = 9,      // "</" and the element name
  EmptyTagEnd = 10,    // "/>"
  Placeholder = 11,    // "{...}" with its braces, or "{*...*}"
  Declaration = 12,    // "<!" up to and including ">"
  PiOpen = 13,         // "<?"
  PiBody = 14,
  PiClose = 15,        // ">" ending a processing instruction
  CommentOpen = 16,    // "<!--"
  CommentBody = 17,
  CommentClose = 18,   // "-->"
};

// The integer forms used in the handler interfaces.
constexpr int32_t HtmlTokenBom = 1;
constexpr int32_t HtmlTokenText = 2;
constexpr int32_t HtmlTokenTagOpen = 3;
constexpr int32_t HtmlTokenWhitespace = 4;
constexpr int32_t HtmlTokenAttrName = 5;
constexpr int32_t HtmlTokenEquals = 6;
constexpr int32_t HtmlTokenAttrValue = 7;
constexpr int32_t HtmlTokenTagEnd = 8;
constexpr int32_t HtmlTokenEndTagOpen = 9;
constexpr int32_t HtmlTokenEmptyTagEnd = 10;
constexpr int32_t HtmlTokenPlaceholder = 11;
constexpr int32_t HtmlTokenDeclaration = 12;
constexpr int32_t HtmlTokenPiOpen = 13;
constexpr int32_t HtmlTokenPiBody = 14;
constexpr int32_t HtmlTokenPiClose = 15;
constexpr int32_t HtmlTokenCommentOpen = 16;
constexpr int32_t HtmlTokenCommentBody = 17;
constexpr int32_t HtmlTokenCommentClose = 18;

struct HtmlTokenChunk {
  uint32_t capacity;      // bytes of text room
  uint32_t used;          // bytes of text held
  HtmlTokenChunk* next;
  uint8_t bytes[1];       // capacity bytes follow
};

struct HtmlToken {
  Heap* heap;
  int32_t refCount;       // 1 at creation; a plain count (one thread)
  int32_t type;           // HtmlTokenType as an integer
  uint32_t length;        // text bytes over all chunks
  uint64_t line;
  uint64_t column;
  uint64_t offset;
  HtmlTokenChunk* last;   // where appends go
  HtmlTokenChunk* previous;  // the chunk before last, or null
  uint32_t flags;         // internal: how the block was made
  HtmlTokenChunk first;   // inline chunk, its bytes follow the token
};

// Sizes of the lexer's chunks.
constexpr uint32_t HtmlTokenInlineCapacity = 200;
constexpr uint32_t HtmlTokenChunkBlock = 4096;

ResultCode HtmlTokenCreate(Heap* heap, int32_t type, HtmlToken** token);
// length -1: NUL-terminated.
ResultCode HtmlTokenFromString(Heap* heap, int32_t type, const char* text, ptrdiff_t length, HtmlToken** token);
// The texts joined in order, at the first token's position; count 0 gives an
// empty token.
ResultCode HtmlTokenConcat(Heap* heap, HtmlToken* const* tokens, size_t count, int32_t type, HtmlToken** token);
ResultCode HtmlTokenClone(HtmlToken* source, int32_t type, HtmlToken** token);
void HtmlTokenAddRef(HtmlToken* token);
void HtmlTokenRelease(HtmlToken* token);
int32_t HtmlTokenType(const HtmlToken* token);
// 0 when the token has that type, else 1.
ResultCode HtmlTokenTypeDiffers(const HtmlToken* token, int32_t type);
void HtmlTokenPosition(const HtmlToken* token, uint64_t* line, uint64_t* column, uint64_t* offset);
// 0 when equal (ASCII letters compared without regard to case), else 1.
ResultCode HtmlTokenTextEquals(const HtmlToken* token, const char* text, size_t length);
ResultCode HtmlTokenTextEqualsPair(const HtmlToken* token, const char* text1, size_t length1, const char* text2,
                                   size_t length2);
// As HtmlTokenTextEquals on an attribute value without its surrounding quotes.
ResultCode HtmlTokenValueEquals(const HtmlToken* token, const char* text, size_t length);
// A new NUL-terminated copy of the text on heap.
ResultCode HtmlTokenToString(Heap* heap, const HtmlToken* token, char** text);
ResultCode HtmlTokenWrite(const HtmlToken* token, Stream* stream);
// Read-only stream over the text: Read, Seek, GetSize, GetPosition, Close.
// It holds a reference to the token, which Close releases.
ResultCode HtmlTokenOpenReader(HtmlToken* token, Stream** stream);
// Write-only stream appending to the text; holds a reference that Close releases.
ResultCode HtmlTokenOpenWriter(HtmlToken* token, Stream** stream);

// ---- for the lexer and the builder ----------------------------------------

// Appends bytes, adding chunks of HtmlTokenChunkBlock bytes as needed.
ResultCode HtmlTokenAppend(HtmlToken* token, const void* bytes, size_t length);
// The text when it lies in one chunk (always so for short tokens), else null.
inline const char* HtmlTokenFlatText(const HtmlToken* token) {
  return token->first.next == nullptr ? reinterpret_cast<const char*>(token->first.bytes) : nullptr;
}
// Copies bytes [from, from+length) of the text into out (across chunks).
void HtmlTokenCopyBytes(const HtmlToken* token, size_t from, size_t length, char* out);
// Copies the last length bytes of the text into out; length must not exceed
// the size of the smallest chunk (200 bytes), so that they lie in the last
// two chunks and are found without a walk.
void HtmlTokenCopyTail(const HtmlToken* token, size_t length, char* out);
// Cuts the text to length bytes, freeing chunks past it.
void HtmlTokenTruncate(HtmlToken* token, size_t length);
// The whole text as a new std-free contiguous copy is HtmlTokenToString; this
// appends it to a caller's buffer of at least token->length bytes.
void HtmlTokenCopyAll(const HtmlToken* token, char* out);

// Tokens the lexer releases are kept for reuse up to a small number; this
// frees the kept blocks (tests and tools call it before leak checks).
void HtmlTokenTrimCache();
