// The template tokenizer: cuts the text of one placeholder (what stands
// between its braces) into the tokens of the statement parser.
//
// Expression mode cuts names, numbers, strings, operators, keywords and
// function names; after include, extrude, extend and set it switches to a
// parameter mode that cuts words, "=" and values instead. Keywords compare
// with ASCII case folding only. The text is UTF-8 of which only the byte
// structure is checked (lead and continuation bytes), so encoded surrogates
// pass through.
#pragma once
#include <cstddef>
#include <cstdint>

#include "base/heap.h"
#include "base/result.h"

struct Stream;

enum class TemplateTokenId : int32_t {
  Text = 0,          // no valid token (a name that runs into a quote, "[]", a bad parameter word)
  Whitespace = 1,
  Comment = 2,       // the whole text, which begins with "*"
  Literal = 3,       // the whole text, which begins with "{"
  Multiply = 4,
  Divide = 5,
  Modulo = 6,
  Plus = 7,
  Minus = 8,
  Open = 9,
  Close = 10,
  Not = 11,          // "!" or not
  And = 12,          // "&" or and
  Or = 13,           // "|" or or
  Less = 14,
  LessEqual = 15,    // "<=" or "=<"
  Greater = 16,
  GreaterEqual = 17, // ">=" or "=>"
  Equal = 18,
  NotEqual = 19,     // "!=" or "<>"
  Comma = 20,
  String = 21,       // the text between the quotes
  Number = 22,       // the digits as written, with a leading "-"
  True = 23,
  False = 24,
  If = 25,
  Else = 26,
  EndIf = 27,
  For = 28,
  Break = 29,
  Continue = 30,
  EndFor = 31,
  Include = 32,
  Extrude = 33,
  Extend = 34,
  Set = 35,
  EndSet = 36,
  Dataset = 37,      // a name followed by "." (the name alone)
  Name = 38,         // without brackets
  ParamWord = 39,
  ParamValue = 40,   // without its quotes
  ParamBraced = 41,  // the text between the braces
  Format = 42,
  Count = 43,
  Sum = 44,
  NotBlank = 45,
  Round = 46,
  RoundDown = 47,
  RoundUp = 48,
  Now = 49,
  Random = 50,
};

// Whether tokens of this id carry a text.
bool TemplateTokenHasText(TemplateTokenId id);

enum class TemplateTokenizerState : int32_t {
  Start = 0,       // nothing read yet
  Expression,
  Field,           // right after a dataset name: a field name follows
  Parameter,       // between parameters
  ParameterValue,  // after a parameter name and "="
  End,             // the text is used up
};

// The state record. The parser may set state to ParameterValue after it has
// taken a parameter name followed by "=".
struct TemplateTokenizer {
  Heap* heap;
  TemplateTokenizerState state;
  const char* text;
  size_t length;
  size_t position;
  // The stream form keeps its copy of the text here, and the stream it reads.
  char* owned;
  Stream* stream;
  uint64_t streamStart;
};

// A tokenizer over length bytes of text (which stay the caller's).
void TemplateTokenizerInit(TemplateTokenizer* tokenizer, Heap* heap, const char* text, size_t length);
// Frees what the stream form read.
void TemplateTokenizerFree(TemplateTokenizer* tokenizer);

// The next token: 0 with a token, 1 at the end of the text (and for every
// call after it), ErrorFailure for malformed UTF-8 (a bad lead or
// continuation byte, or a sequence cut by the end of the text). The text
// points into the tokenizer's text (null with length 0 for tokens without
// text).
ResultCode TemplateNextToken(TemplateTokenizer* tokenizer, TemplateTokenId* id, const char** text,
                             uint32_t* length);

// The stream form: the text is the rest of the (seekable) stream, read on the
// first call. The token's text is a new block on the tokenizer's heap (null
// for tokens without text) that the caller frees; after each call the stream
// stands just after the token. Stream errors are passed on.
ResultCode TemplateNextTokenStream(TemplateTokenizer* tokenizer, Stream* stream, TemplateTokenId* id,
                                   uint32_t* length, char** text);
