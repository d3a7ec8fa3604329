// HtmlLexer: cuts a stream of code points (UTF-32LE, four bytes each) into
// HtmlTokens in one pass, with template placeholders "{...}" recognised and
// the raw-text content of title, option, style, script, textarea and xml
// taken as text.
//
// The lexer decides on one code point at a time and pushes at most one back.
// It reads its stream in blocks; HtmlLexerTakeUnread gives back what it has
// read and not used (the template engine's extend passes the rest of a file
// on). Input that ends inside an unterminated "{*" or "<!--" is lexed again
// from the point where the construct would have ended, without lexing the
// rest once more for every such construct nested in it: each code point of
// the input is read a small fixed number of times.
#pragma once
#include <cstddef>
#include <cstdint>

#include "base/heap.h"
#include "base/result.h"
#include "base/streams/stream.h"
#include "template/htmltoken.h"

// Reasons given to the invalid-character callback.
constexpr int32_t HtmlInvalidAboveMax = 0;      // above U+10FFFF
constexpr int32_t HtmlInvalidControl = 1;       // U+0000-U+0008, U+000E-U+001F
constexpr int32_t HtmlInvalidHighSurrogate = 2;
constexpr int32_t HtmlInvalidLowSurrogate = 3;
constexpr int32_t HtmlInvalidPlane3To13 = 4;    // U+30000-U+DFFFF

// (user data, reason, code point, line, column, offset) -> ResultCode; a
// negative result fails the token with it.
typedef ResultCode (*HtmlLexerInvalidCharCallback)(void* user, int32_t reason, uint32_t codePoint, uint64_t line,
                                                   uint64_t column, uint64_t offset);

struct HtmlLexer;

// mode 0: every invalid code point fails (ErrorInvalidCharacter); mode 1:
// replacement used as given; mode 2: invalid code points are kept where they
// can be. callbackFlag 0: no callback; 1: reasons 0, 1 and 4; 2: all five.
// The lexer does not own input.
ResultCode HtmlLexerCreate(Heap* heap, int32_t mode, int32_t replacement, int32_t callbackFlag, void* user,
                           HtmlLexerInvalidCharCallback callback, Stream* input, HtmlLexer** lexer);
// 0 with a token (the caller owns the reference), 1 at the end of input,
// negative on failure (the lexer is then not used again).
ResultCode HtmlLexerNextToken(HtmlLexer* lexer, HtmlToken** token);
void HtmlLexerDestroy(HtmlLexer* lexer);

// The code point pushed back to be read again by the next call: 0 with it,
// 1 when there is none (U+0000 is a code point like any other).
ResultCode HtmlLexerPushedBack(const HtmlLexer* lexer, uint32_t* codePoint);
// Hands out, as a new block on heap, every code point the lexer holds and has
// not lexed yet: the pushed-back one, then the rest of a re-fed text, then
// what it read ahead from its stream. The stream's own remainder stays in the
// stream. 1 with a null block when there is nothing. The lexer is left at
// the end of what it held.
ResultCode HtmlLexerTakeUnread(HtmlLexer* lexer, Heap* heap, uint32_t** codePoints, size_t* count);
// Code points read so far, re-fed ones included (read twice counts twice).
uint64_t HtmlLexerReadCount(const HtmlLexer* lexer);

// A lenient UTF-8 decoder: encoded surrogates pass as code points, invalid or
// cut sequences give U+FFFD for one byte. Decodes one code point from at most
// n bytes (n >= 1) and returns the bytes used.
size_t HtmlUtf8DecodeLenient(const uint8_t* bytes, size_t n, uint32_t* codePoint);
// Encodes any code point below 0x110000, surrogates included, into out (4
// bytes of room); returns the length.
size_t HtmlUtf8EncodeLenient(uint32_t codePoint, uint8_t* out);
