// Template values and the evaluator of the template expression language.
//
// TemplateValue is the one typed value of the template engine: what a data
// provider hands out for a field, what an expression yields and what is
// written into the output. The evaluator works on its own operands: numbers
// and currency are fixed-point, 64-bit counts of ten-thousandths (1.5 is
// 15000); dates are 64-bit seconds since 1970-01-01, formatted as UTC.
//
// Arithmetic never wraps: every intermediate is computed in 128 bits, and a
// result outside the language's limits (or outside 64 bits) is a null
// operand with reason "out of range", never a cut number.
#pragma once
#include <cstddef>
#include <cstdint>

#include "base/heap.h"
#include "base/result.h"

struct Stream;
struct TemplateStatement;

// ---------------------------------------------------------------- values

enum TemplateValueType : int32_t {
  TemplateValueEmpty = 0,
  TemplateValueString = 1,   // UTF-8 text block (not NUL-terminated) and length
  TemplateValueInteger = 2,  // 32-bit signed
  TemplateValueDecimal = 3,  // sign byte, scale byte, 64-bit magnitude
  TemplateValueCurrency = 4, // 64-bit ten-thousandths
  TemplateValueDate = 5,     // 64-bit seconds
  // 6 is never produced.
  TemplateValueBoolean = 7,  // all bits set for true, 0 for false
};

constexpr uint8_t TemplateDecimalNegative = 0x80;

struct TemplateDecimal {
  uint8_t sign;        // TemplateDecimalNegative when negative, else 0
  uint8_t scale;       // decimal places; 0 means the decimal holds no value
  uint64_t magnitude;  // in units of ten to the minus scale
};

// Handed out by value. Whoever makes a string value owns its text block (on
// the heap it was made on); TemplateValueFree releases it. Any type other
// than the ones above writes nothing and counts as false.
struct TemplateValue {
  int32_t type;
  union {
    struct {
      char* text;
      uint32_t length;
    } string;
    int32_t integer;
    TemplateDecimal decimal;
    int64_t currency;
    int64_t date;
    int32_t boolean;
  };
};

// Frees a string's text and leaves the value empty.
void TemplateValueFree(Heap* heap, TemplateValue* value);

// ---------------------------------------------------------------- operands

enum class TemplateOperandKind : int32_t {
  String = 0,   // text pointer and length (the text is not owned)
  Number = 1,   // ten-thousandths
  Date = 2,     // seconds
  Boolean = 3,  // all bits set or 0
  Name = 4,     // index into the statement's referenced names
  Null = 5,     // a reason below
  Currency = 6, // ten-thousandths
};

enum TemplateNullReason : int64_t {
  TemplateNullOutOfRange = 0,
  TemplateNullDivisionByZero = 1,
  TemplateNullNoValue = 2,  // no value, or operands of the wrong kind
};

struct TemplateOperand {
  TemplateOperandKind kind;
  uint32_t length;  // of a string
  union {
    const char* text;
    int64_t number;  // Number, Currency, Date, Boolean, and the reason of Null
    uint32_t index;
  };
};

// Limits: results of "+", "-" and "*" stay within 10^13 ten-thousandths
// (1,000,000,000.0000); an integer value enters an expression only within
// plus or minus 1,000,000,000.
constexpr int64_t TemplateNumberLimit = 10000000000000LL;
constexpr int64_t TemplateIntegerLimit = 1000000000LL;

// ---------------------------------------------------------------- context

// What an evaluation (and constant folding while parsing) needs from outside:
// the heap, the present time that now gives, and the currency symbol (wide
// text) and locale that currency values are written with. The template
// engine extends its own copy with the fields of a run.
struct TemplateContext {
  Heap* heap;
  int64_t now;                    // seconds since 1970
  const char16_t* currencySymbol; // NUL-terminated; "$" by default
  const char* locale;             // "en-au" by default
};

// Heap, now, "$" and "en-au".
void TemplateContextInit(TemplateContext* context, Heap* heap, int64_t now);

// ---------------------------------------------------------------- hooks

struct TemplateAggregateHooks;

// Called for count(name) and sum(expression): argument is the argument's
// node (its names are those of the outer statement, so values line up with
// them); the result goes to *value (a string on heap, owned by the caller
// afterwards). 0 with a value, 1 for none, negative on failure.
typedef ResultCode (*TemplateAggregateFunction)(void* user, Heap* heap, const TemplateStatement* argument,
                                                const TemplateContext* context, const TemplateValue* values,
                                                const TemplateAggregateHooks* hooks, TemplateValue* value);

// The engine's count and sum. Either may be null: the function then gives null.
struct TemplateAggregateHooks {
  void* user;
  TemplateAggregateFunction count;
  TemplateAggregateFunction sum;
};

// ---------------------------------------------------------------- evaluation

// Evaluates a statement, or a nested node of one, with values holding one
// resolved value per referenced name of the outermost statement, in the
// order of its names (TemplateStatementNames). hooks may be null. 0 with a
// value (a string is a new block on heap), 1 when the result has no value
// (type empty), negative on failure (out of memory). Malformed values never
// fail: they give null operands, and text that is not a number where a
// number is needed leaves the whole evaluation without a value.
ResultCode TemplateEvaluate(Heap* heap, const TemplateStatement* statement, const TemplateContext* context,
                            const TemplateValue* values, const TemplateAggregateHooks* hooks, TemplateValue* value);
// The same for a whole statement: its kind decides (text, comments and the
// directives without an expression have no value).
ResultCode TemplateEvaluateStatement(Heap* heap, const TemplateStatement* statement, const TemplateContext* context,
                                     const TemplateValue* values, const TemplateAggregateHooks* hooks,
                                     TemplateValue* value);

// The statement's truth: *flag all bits set for true, 0 for false.
ResultCode TemplateTestValue(const TemplateValue* values, const TemplateStatement* statement,
                             const TemplateContext* context, const TemplateAggregateHooks* hooks, int32_t* flag);

// Writes the statement's value as text onto stream; 1 (nothing written) when
// it has no value.
ResultCode TemplateWriteValue(const TemplateValue* values, const TemplateStatement* statement,
                              const TemplateContext* context, const TemplateAggregateHooks* hooks, Stream* stream);

// The operand a name's value enters an expression as.
void TemplateValueToOperand(const TemplateValue* value, TemplateOperand* operand);

// Number text: optional "-", digits, at most one ".", digits (no "+", spaces
// or exponent); fraction digits past the fourth are dropped. "-" alone is 0.
// Text longer than 14 characters must hold a "." before its last character.
// 0 with ten-thousandths; ErrorInvalidArgument when the text is not a number,
// ErrorIndexOutOfRange when it is one outside 64 bits of ten-thousandths.
ResultCode TemplateParseDecimal(const char* text, size_t length, int64_t* value);

// 0 when the text counts as false (empty, "0", "false" in any case), all
// bits set otherwise.
int32_t TemplateTextIsFalse(const char* text, size_t length);

// Bytes compared as signed 8-bit values, a prefix first: 0 equal, 1 left
// first, 2 right first.
int32_t TemplateBytesCompare(const char* left, size_t leftLength, const char* right, size_t rightLength);

// The two texts joined in a new NUL-terminated block on heap.
ResultCode TemplateConcat(Heap* heap, const char* first, size_t firstLength, const char* second,
                          size_t secondLength, char** text, uint32_t* length);

// The formatters bound to the engine's conventions: numbers in
// ten-thousandths (4 fraction digits), the context's currency symbol and
// locale. New NUL-terminated blocks on heap.
ResultCode TemplateFormatNumber(Heap* heap, int64_t tenThousandths, const char* pattern, ptrdiff_t patternLength,
                                char** text, size_t* length);
ResultCode TemplateFormatDate(Heap* heap, int64_t seconds, const char* pattern, size_t patternLength, char** text,
                              size_t* length);
ResultCode TemplateFormatCurrency(Heap* heap, int64_t tenThousandths, const TemplateContext* context, char** text,
                                  size_t* length);
ResultCode TemplateFormatBoolean(Heap* heap, int32_t flag, char** text, size_t* length);

// Where random takes its bytes (RandomGenerate unless replaced); null
// restores it. For tests.
typedef ResultCode (*TemplateRandomSource)(void* buffer, size_t length);
void TemplateSetRandomSource(TemplateRandomSource source);
