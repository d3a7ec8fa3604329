/*
 * Evaluates a statement's postfix expression and turns the outcome into a value, a flag or written
 * text. Values enter as operands, in which numbers and currency are 64-bit counts of
 * ten-thousandths; the operators and functions work on operands, and the last one left is
 * converted back to a value. Texts made on the way hang on one chain that is freed when the
 * evaluation ends, so a result text is copied out first. A statement that is a lone name skips all
 * this and uses the row's value directly. Result 1 means there is no value and is kept apart from
 * failures.
 */
#include "template/templatevalue.h"

#include <cstring>

#include "base/random.h"
#include "base/streams/stream.h"
#include "base/strings.h"
#include "template/templateinternal.h"
#include "template/templateparse.h"
#include "template/textbuilder.h"
#include "template/valueformat.h"

namespace {

using Id = TemplateTokenId;
using Kind = TemplateOperandKind;

// Shared by every evaluation in the process and read without a lock. Null selects RandomGenerate.
TemplateRandomSource g_randomSource = nullptr;

// One whole unit in ten-thousandths: 2.5 is held as 25000.
constexpr int64_t kUnit = 10000;

// The reason travels in number, and it matters later: Truth treats a null without a value
// differently from one caused by a range or a division.
TemplateOperand MakeNull(int64_t reason) {
  TemplateOperand o{};
  o.kind = Kind::Null;
  o.number = reason;
  return o;
}

TemplateOperand MakeNumber(Kind kind, int64_t value) {
  TemplateOperand o{};
  o.kind = kind;
  o.number = value;
  return o;
}

// True is stored as -1, but NumberOf and ComparableNumber read any non-zero flag as one unit, so
// true counts as 1 in sums and comparisons.
TemplateOperand MakeBoolean(bool value) { return MakeNumber(Kind::Boolean, value ? -1 : 0); }

// Only borrows the text. It must outlive the operand, which is why made texts go on the chain.
TemplateOperand MakeString(const char* text, uint32_t length) {
  TemplateOperand o{};
  o.kind = Kind::String;
  o.text = text;
  o.length = length;
  return o;
}

// A 128-bit result as a number of the given kind, or null when outside 64
// bits (or outside limit, when one is given).
TemplateOperand Checked(Kind kind, __int128 value, int64_t limit) {
  // A limit of 0 means the plain 64-bit range. The test is done in 128 bits, before the narrowing
  // cast could cut anything off.
  if (limit > 0 ? (value > limit || value < -limit) : (value > INT64_MAX || value < INT64_MIN)) {
    return MakeNull(TemplateNullOutOfRange);
  }
  return MakeNumber(kind, static_cast<int64_t>(value));
}

// Holds for negative numbers too, as the remainder of a multiple is 0 on both sides of zero.
bool IsWhole(int64_t tenThousandths) { return tenThousandths % kUnit == 0; }

// Numbers read from an operand: 0 read, 1 null (reason in *null), 2 text that
// is not a number.
int NumberOf(const TemplateOperand& o, int64_t* value, bool* currency, TemplateOperand* null) {
  // currency is only ever set, not cleared. Arithmetic passes the same flag for both operands, so
  // one currency operand is enough to make the result currency.
  switch (o.kind) {
    case Kind::Number:
      *value = o.number;
      return 0;
    case Kind::Currency:
      *value = o.number;
      *currency = true;
      return 0;
    case Kind::Boolean:
      *value = o.number ? kUnit : 0;
      return 0;
    case Kind::String: {
      ResultCode rc = TemplateParseDecimal(o.text, o.length, value);
      if (rc == 0) return 0;
      // A well-formed number that is too large becomes a null with its reason; only text that is
      // no number at all gives 2, which ends the evaluation.
      if (rc == ErrorIndexOutOfRange) {
        *null = MakeNull(TemplateNullOutOfRange);
        return 1;
      }
      return 2;
    }
    default:
      *null = MakeNull(TemplateNullNoValue);
      return 1;
  }
}

// Comparisons read text as number text without ending the evaluation.
bool ComparableNumber(const TemplateOperand& o, int64_t* value) {
  switch (o.kind) {
    case Kind::Number:
    case Kind::Currency:
      *value = o.number;
      return true;
    case Kind::Boolean:
      *value = o.number ? kUnit : 0;
      return true;
    case Kind::String:
      // Both malformed and out-of-range text simply do not compare, where NumberOf would stop the
      // evaluation or give a null.
      return TemplateParseDecimal(o.text, o.length, value) == 0;
    default:
      return false;
  }
}

// Decides conditions, and, or and not. Text is false when empty, "0" or "false".
bool Truth(const TemplateOperand& o) {
  switch (o.kind) {
    case Kind::String:
      // TemplateTextIsFalse returns 0 for a false text, so a result other than 0 means true here.
      return TemplateTextIsFalse(o.text, o.length) != 0;
    case Kind::Number:
    case Kind::Currency:
    case Kind::Boolean:
      return o.number != 0;
    case Kind::Date:
      return true;
    case Kind::Null:
      // Only the null without a value is false. An out-of-range result or a division by zero
      // counts as true as long as its reason is still there; TemplateOperandThroughValue drops it.
      return o.number != TemplateNullNoValue;
    default:
      return false;
  }
}

// The text of a number: its digits when whole, else the number formatting.
ResultCode NumberText(Heap* heap, int64_t value, char** text, size_t* length) {
  // 30000 is written as the integer 3, while 25000 goes through the number formatter without a
  // pattern.
  if (IsWhole(value)) return FormatInteger64(heap, value / kUnit, text, length);
  return TemplateFormatNumber(heap, value, nullptr, -1, text, length);
}

// Copies a heap-made text into the chain, so it lives as long as the chain.
ResultCode Keep(Heap* heap, TemplateTextBlock** texts, char* made, size_t length, TemplateOperand* out) {
  // Takes ownership of made: it is freed on success and on failure, so the caller must not touch
  // it afterwards.
  char* kept = static_cast<char*>(TemplateTextAlloc(heap, texts, length ? length : 1));
  if (!kept) {
    MemoryFree(heap, 0, made);
    return ErrorOutOfMemory;
  }
  memcpy(kept, made, length);
  MemoryFree(heap, 0, made);
  *out = MakeString(kept, static_cast<uint32_t>(length));
  return 0;
}

// The text an operand joins a string with.
ResultCode OperandText(const TemplateOperand& o, const TemplateContext* context, Heap* heap, char** made,
                       const char** text, size_t* length) {
  *made = nullptr;
  // text is what to read, made what to free. For strings and booleans text points to the operand's
  // own bytes or a literal and made stays null, so only formatted numbers leave a block behind.
  switch (o.kind) {
    case Kind::String:
      *text = o.text;
      *length = o.length;
      return 0;
    case Kind::Number: {
      ResultCode rc = NumberText(heap, o.number, made, length);
      *text = *made;
      return rc;
    }
    case Kind::Currency: {
      ResultCode rc = TemplateFormatCurrency(heap, o.number, context, made, length);
      *text = *made;
      return rc;
    }
    case Kind::Boolean:
      *text = o.number ? "True" : "False";
      *length = o.number ? 4 : 5;
      return 0;
    default:
      *text = "";
      *length = 0;
      return 0;
  }
}

ResultCode Join(const TemplateOperand& left, const TemplateOperand& right, const TemplateContext* context,
                Heap* heap, TemplateTextBlock** texts, TemplateOperand* result) {
  char* madeLeft;
  char* madeRight;
  const char* a;
  const char* b;
  size_t na, nb;
  // Formatted pieces are temporary: they are copied into one chain block and freed before
  // returning, on the early exit as well as at the end.
  ResultCode rc = OperandText(left, context, heap, &madeLeft, &a, &na);
  if (Failed(rc)) return rc;
  rc = OperandText(right, context, heap, &madeRight, &b, &nb);
  if (Failed(rc)) {
    MemoryFree(heap, 0, madeLeft);
    return rc;
  }
  size_t total = na + nb;
  // Operand lengths are 32 bits wide, so a longer sum is reported as out of memory. At least one
  // byte is requested, so a null pointer stands for failure alone.
  char* joined = total > 0xffffffffu ? nullptr : static_cast<char*>(TemplateTextAlloc(heap, texts, total ? total : 1));
  if (joined) {
    if (na) memcpy(joined, a, na);
    if (nb) memcpy(joined + na, b, nb);
    *result = MakeString(joined, static_cast<uint32_t>(total));
  }
  MemoryFree(heap, 0, madeLeft);
  MemoryFree(heap, 0, madeRight);
  return joined ? 0 : ErrorOutOfMemory;
}

ResultCode Arithmetic(Id op, const TemplateOperand& left, const TemplateOperand& right,
                      const TemplateContext* context, Heap* heap, TemplateTextBlock** texts, TemplateOperand* result) {
  bool dateOrNull = left.kind == Kind::Date || left.kind == Kind::Null || right.kind == Kind::Date ||
                    right.kind == Kind::Null;
  // Comes before the joining of strings, so "a" plus a null is null, not "a". The new null has no
  // value as its reason, whatever the operand's reason was.
  if (dateOrNull) {
    *result = MakeNull(TemplateNullNoValue);
    return 0;
  }
  // One string is enough to make plus a join: "1" + 2 is "12". The other operators read text as a
  // number, so "3" - 1 is 2.
  if (op == Id::Plus && (left.kind == Kind::String || right.kind == Kind::String)) {
    return Join(left, right, context, heap, texts, result);
  }
  int64_t a = 0, b = 0;
  bool currency = false;
  TemplateOperand null{};
  int ra = NumberOf(left, &a, &currency, &null);
  if (ra == 2) return 1;
  // Both sides are read before the nulls are looked at, so a right side that is no number ends the
  // evaluation with 1 even when the left is out of range.
  int rb = NumberOf(right, &b, &currency, &null);
  if (rb == 2) return 1;
  if (ra == 1 || rb == 1) {
    *result = null;
    return 0;
  }
  Kind kind = currency ? Kind::Currency : Kind::Number;
  // Widened first, so that no product or scaled dividend of two 64-bit numbers can overflow before
  // Checked tests the result.
  __int128 wa = a, wb = b;
  switch (op) {
    case Id::Plus:
      *result = Checked(kind, wa + wb, TemplateNumberLimit);
      break;
    case Id::Minus:
      *result = Checked(kind, wa - wb, TemplateNumberLimit);
      break;
    // Both factors carry the scale, so one is divided out: 1.5 * 2 is 15000 * 20000 / 10000 =
    // 30000, which is 3. Further digits are cut, not rounded.
    case Id::Multiply:
      *result = Checked(kind, wa * wb / kUnit, TemplateNumberLimit);
      break;
    // The dividend is scaled up first to keep four places: 1 / 3 is 10000 * 10000 / 30000 = 3333,
    // or 0.3333. The range is the full 64 bits here, not TemplateNumberLimit.
    case Id::Divide:
      *result = b == 0 ? MakeNull(TemplateNullDivisionByZero) : Checked(kind, wa * kUnit / wb, 0);
      break;
    // Both sides have the same scale, so the remainder needs no correction: 7.5 and 2 give 75000 %
    // 20000 = 15000, which is 1.5.
    default:  // Modulo: the sign of the left, as truncating division leaves it
      *result = b == 0 ? MakeNull(TemplateNullDivisionByZero) : Checked(kind, wa % wb, 0);
      break;
  }
  return 0;
}

bool Equal(const TemplateOperand& left, const TemplateOperand& right) {
  // A null equals nothing, not even another null, and since NotEqual is the plain negation, it
  // differs from everything.
  if (left.kind == Kind::Null || right.kind == Kind::Null) return false;
  if (left.kind == Kind::Date || right.kind == Kind::Date) {
    return left.kind == right.kind && left.number == right.number;
  }
  // Two strings compare byte by byte, so "1" and "1.0" differ. Against a number the text is
  // parsed, so "1.0" equals 1.
  if (left.kind == Kind::String && right.kind == Kind::String) {
    return left.length == right.length && (left.length == 0 || memcmp(left.text, right.text, left.length) == 0);
  }
  int64_t a, b;
  return ComparableNumber(left, &a) && ComparableNumber(right, &b) && a == b;
}

// <, <=, >, >=: -1, 0 or 1 in *order; false when the pair does not compare.
bool Order(const TemplateOperand& left, const TemplateOperand& right, int* order) {
  // Dates have no order here, not even between two dates, although Equal does compare them.
  if (left.kind == Kind::Null || right.kind == Kind::Null || left.kind == Kind::Date ||
      right.kind == Kind::Date) {
    return false;
  }
  if (left.kind == Kind::String && right.kind == Kind::String) {
    // TemplateBytesCompare gives 1 for less and 2 for greater. "a" against "b" gives 1 and becomes
    // -1.
    int32_t c = TemplateBytesCompare(left.text, left.length, right.text, right.length);
    *order = c == 0 ? 0 : c == 1 ? -1 : 1;
    return true;
  }
  int64_t a, b;
  if (!ComparableNumber(left, &a) || !ComparableNumber(right, &b)) return false;
  *order = a < b ? -1 : a > b ? 1 : 0;
  return true;
}

}  // namespace

// ---------------------------------------------------------------- text blocks

void* TemplateTextAlloc(Heap* heap, TemplateTextBlock** list, size_t size) {
  // The list link sits just before the returned memory. The returned pointer is therefore not the
  // start of the block and must not be passed to MemoryFree; it is released through
  // TemplateTextFreeAll.
  size_t total;
  if (!SizeAdd(size, sizeof(TemplateTextBlock), &total)) return nullptr;
  auto* block = static_cast<TemplateTextBlock*>(MemoryAlloc(heap, 0, total));
  if (!block) return nullptr;
  // New blocks go to the front of the list, and only after the allocation succeeded, so a failure
  // leaves the list as it was.
  block->next = *list;
  *list = block;
  return block + 1;
}

void TemplateTextFreeAll(Heap* heap, TemplateTextBlock** list) {
  TemplateTextBlock* block = *list;
  while (block) {
    // The link must be read before the block that holds it is freed. The list ends as null, so a
    // second call does nothing.
    TemplateTextBlock* next = block->next;
    MemoryFree(heap, 0, block);
    block = next;
  }
  *list = nullptr;
}

void TemplateTextSplice(TemplateTextBlock** to, TemplateTextBlock** from) {
  if (!*from) return;
  // Finds the tail of the moved list, whose link then leads to the old target list. The source
  // ends empty, so each block has one list that frees it.
  TemplateTextBlock* last = *from;
  while (last->next) last = last->next;
  last->next = *to;
  *to = *from;
  *from = nullptr;
}

// ---------------------------------------------------------------- operators

ResultCode TemplateApplyOperator(TemplateTokenId op, const TemplateOperand* left, const TemplateOperand* right,
                                 const TemplateContext* context, Heap* heap, TemplateTextBlock** texts,
                                 TemplateOperand* result) {
  // right is not looked at for Not, so it may be null there. For Not the result may also be the
  // left operand itself, as the new value is complete before it is stored; EvalNode uses this.
  const TemplateOperand& a = *left;
  switch (op) {
    case Id::Not:
      // A date of 0 seconds is the one date that not takes for false.
      *result = MakeBoolean(a.kind == Kind::Date ? a.number == 0 : !Truth(a));
      return 0;
    case Id::Plus:
    case Id::Minus:
    case Id::Multiply:
    case Id::Divide:
    case Id::Modulo:
      return Arithmetic(op, a, *right, context, heap, texts, result);
    // Both operands are already computed, so the short circuit saves only the truth test. A null
    // operand works like any other here, by the rules of Truth, and the result is a boolean.
    case Id::And:
      *result = MakeBoolean(Truth(a) && Truth(*right));
      return 0;
    case Id::Or:
      *result = MakeBoolean(Truth(a) || Truth(*right));
      return 0;
    case Id::Equal:
      *result = MakeBoolean(Equal(a, *right));
      return 0;
    case Id::NotEqual:
      *result = MakeBoolean(!Equal(a, *right));
      return 0;
    case Id::Less:
    case Id::LessEqual:
    case Id::Greater:
    case Id::GreaterEqual: {
      int order = 0;
      // A pair that does not compare gives false for all four operators, so "a < b" and "a >= b"
      // can both be false.
      bool ok = Order(a, *right, &order);
      bool value = false;
      if (ok) {
        value = op == Id::Less           ? order < 0
                : op == Id::LessEqual    ? order <= 0
                : op == Id::Greater      ? order > 0
                                         : order >= 0;
      }
      *result = MakeBoolean(value);
      return 0;
    }
    default:
      *result = MakeNull(TemplateNullNoValue);
      return 0;
  }
}

// Gives a sub-expression the effect of being stored as a value and read back, without building the
// value. It is applied to nested nodes and function arguments, but not between operators of the
// same node.
TemplateOperand TemplateOperandThroughValue(const TemplateOperand& operand) {
  switch (operand.kind) {
    case Kind::Number: {
      // A whole number in 32 bits comes back as an integer, which enters an
      // expression only within its limit.
      int64_t whole = operand.number / kUnit;
      // Only whole numbers that fit 32 bits but exceed TemplateIntegerLimit are lost. Larger ones
      // and fractions would be stored as decimals, which have no such limit, and pass unchanged.
      if (IsWhole(operand.number) && whole >= INT32_MIN && whole <= INT32_MAX &&
          (whole > TemplateIntegerLimit || whole < -TemplateIntegerLimit)) {
        return MakeNull(TemplateNullOutOfRange);
      }
      return operand;
    }
    // The reason of a null does not survive. A division by zero counts as true within its own
    // expression, but as false once it comes out of a nested one.
    case Kind::Null:
    case Kind::Name:
      return MakeNull(TemplateNullNoValue);
    default:
      return operand;
  }
}

// ---------------------------------------------------------------- values

void TemplateValueFree(Heap* heap, TemplateValue* value) {
  // Strings own their block on heap, which must be the heap they were made on. Resetting the
  // record drops the pointer, so the block is not freed a second time.
  if (value->type == TemplateValueString) MemoryFree(heap, 0, value->string.text);
  *value = TemplateValue{};
}

void TemplateContextInit(TemplateContext* context, Heap* heap, int64_t now) {
  context->heap = heap;
  context->now = now;
  // Symbol and locale are stored as pointers to literals. Replacements must live as long as the
  // context is used.
  context->currencySymbol = u"$";
  context->locale = "en-au";
}

// A string operand borrows the value's text, so the value must stay alive and unchanged while the
// operand is in use.
void TemplateValueToOperand(const TemplateValue* value, TemplateOperand* operand) {
  switch (value->type) {
    case TemplateValueString:
      *operand = MakeString(value->string.text, value->string.length);
      return;
    case TemplateValueInteger:
      if (value->integer > TemplateIntegerLimit || value->integer < -TemplateIntegerLimit) {
        *operand = MakeNull(TemplateNullOutOfRange);
      } else {
        *operand = MakeNumber(Kind::Number, static_cast<int64_t>(value->integer) * kUnit);
      }
      return;
    case TemplateValueDecimal: {
      const TemplateDecimal& d = value->decimal;
      if (d.scale == 0) {
        *operand = MakeNull(TemplateNullNoValue);
        return;
      }
      // Rescaled to ten-thousandths, truncated, in 128 bits.
      unsigned __int128 m = d.magnitude;
      // Up to four places are scaled up: magnitude 1234 with scale 2 (12.34) becomes 123400.
      if (d.scale <= 4) {
        for (int i = d.scale; i < 4; i++) m *= 10;
      } else if (d.scale - 4 > 19) {
        // With more than 19 places to drop, the number is taken as zero without a division.
        m = 0;
      } else {
        // Extra places are cut: magnitude 1234567 with scale 6 (1.234567) is divided by 100 and
        // gives 12345, or 1.2345.
        unsigned __int128 divisor = 1;
        for (int i = 4; i < d.scale; i++) divisor *= 10;
        m /= divisor;
      }
      __int128 signedValue = static_cast<__int128>(m);
      // The sign is applied after the cut, so negative numbers are truncated toward zero as well.
      if (d.sign & TemplateDecimalNegative) signedValue = -signedValue;
      *operand = Checked(Kind::Number, signedValue, 0);
      return;
    }
    case TemplateValueCurrency:
      *operand = MakeNumber(Kind::Currency, value->currency);
      return;
    case TemplateValueDate:
      *operand = MakeNumber(Kind::Date, value->date);
      return;
    case TemplateValueBoolean:
      *operand = MakeBoolean(value->boolean != 0);
      return;
    default:
      *operand = MakeNull(TemplateNullNoValue);
      return;
  }
}

// Accepts an optional "-", digits and an optional point with digits, nothing else: no blanks, plus
// sign or exponent. "12.34567" gives 123456. ErrorInvalidArgument means no number,
// ErrorIndexOutOfRange a number too large; value is 0 in both cases.
ResultCode TemplateParseDecimal(const char* text, size_t length, int64_t* value) {
  *value = 0;
  if (!text || length == 0) return ErrorInvalidArgument;
  size_t i = 0;
  bool negative = text[0] == '-';
  if (negative) i++;
  // Long text must carry its point before the last character; its digits
  // are all read, so a value too large is out of range rather than cut.
  if (length > 14) {
    const void* dot = memchr(text, '.', length - 1);
    if (!dot) return ErrorInvalidArgument;
  }
  unsigned __int128 whole = 0;
  bool overflow = false;
  for (; i < length && text[i] >= '0' && text[i] <= '9'; i++) {
    // After an overflow the digits are still consumed but no longer added. The tail is thus still
    // checked, and a long text with a stray letter is reported as malformed rather than out of
    // range.
    if (!overflow) {
      whole = whole * 10 + static_cast<unsigned>(text[i] - '0');
      if (whole > static_cast<unsigned __int128>(INT64_MAX)) overflow = true;
    }
  }
  int64_t fraction = 0;
  if (i < length && text[i] == '.') {
    int kept = 0;
    for (i++; i < length && text[i] >= '0' && text[i] <= '9'; i++) {
      // Digits after the fourth are read and dropped without rounding.
      if (kept < 4) {
        fraction = fraction * 10 + (text[i] - '0');
        kept++;
      }
    }
    // Missing places are filled with zeros: for "1.5" the fraction 5 becomes 5000 and the total
    // 15000.
    for (; kept < 4; kept++) fraction *= 10;
  }
  // Checked before the overflow, so malformed text takes precedence over a number that is too
  // large.
  if (i != length) return ErrorInvalidArgument;
  if (overflow) return ErrorIndexOutOfRange;
  __int128 total = static_cast<__int128>(whole) * kUnit + fraction;
  if (negative) total = -total;
  if (total > INT64_MAX || total < INT64_MIN) return ErrorIndexOutOfRange;
  *value = static_cast<int64_t>(total);
  return 0;
}

// Returns 0 when the text is false and -1 when it is not. False are the empty text, "0" and
// "false" in any ASCII case; "0.0" and " 0" are therefore true.
int32_t TemplateTextIsFalse(const char* text, size_t length) {
  if (length == 0) return 0;
  if (length == 1 && text[0] == '0') return 0;
  if (length == 5) {
    static const char kFalse[] = "false";
    bool same = true;
    for (size_t i = 0; same && i < 5; i++) {
      char c = text[i];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
      same = c == kFalse[i];
    }
    if (same) return 0;
  }
  return -1;
}

int32_t TemplateBytesCompare(const char* left, size_t leftLength, const char* right, size_t rightLength) {
  size_t n = leftLength < rightLength ? leftLength : rightLength;
  for (size_t i = 0; i < n; i++) {
    // Bytes compare as signed numbers, so bytes from 0x80 up sort before ASCII: 0xC3 is -61 and
    // comes before "a", which is 97.
    auto a = static_cast<int8_t>(left[i]);
    auto b = static_cast<int8_t>(right[i]);
    if (a != b) return a < b ? 1 : 2;
  }
  // When one text is the start of the other, the shorter one is the lesser.
  if (leftLength == rightLength) return 0;
  return leftLength < rightLength ? 1 : 2;
}

ResultCode TemplateConcat(Heap* heap, const char* first, size_t firstLength, const char* second,
                          size_t secondLength, char** text, uint32_t* length) {
  *text = nullptr;
  *length = 0;
  size_t total;
  // The bound keeps the length plus the terminator within 32 bits. length does not count the
  // terminator, and the caller frees the text on heap.
  if (!SizeAdd(firstLength, secondLength, &total) || total > 0xfffffffeu) return ErrorOutOfMemory;
  auto* joined = static_cast<char*>(MemoryAlloc(heap, 0, total + 1));
  if (!joined) return ErrorOutOfMemory;
  if (firstLength) memcpy(joined, first, firstLength);
  if (secondLength) memcpy(joined + firstLength, second, secondLength);
  joined[total] = '\0';
  *text = joined;
  *length = static_cast<uint32_t>(total);
  return 0;
}

ResultCode TemplateFormatNumber(Heap* heap, int64_t tenThousandths, const char* pattern, ptrdiff_t patternLength,
                                char** text, size_t* length) {
  bool negative = tenThousandths < 0;
  // Negating in unsigned arithmetic also works for the smallest 64-bit number, whose positive
  // counterpart does not fit int64_t. -125000 is passed on as negative with 12 and 5000.
  uint64_t magnitude = negative ? 0 - static_cast<uint64_t>(tenThousandths) : static_cast<uint64_t>(tenThousandths);
  return FormatNumber(heap, negative, magnitude / kUnit, magnitude % kUnit, 4, pattern, patternLength, text, length);
}

ResultCode TemplateFormatDate(Heap* heap, int64_t seconds, const char* pattern, size_t patternLength, char** text,
                              size_t* length) {
  return FormatDate(heap, seconds, pattern, patternLength, text, length);
}

ResultCode TemplateFormatCurrency(Heap* heap, int64_t tenThousandths, const TemplateContext* context, char** text,
                                  size_t* length) {
  *text = nullptr;
  // The symbol reaches the formatter as UTF-8.
  char symbol[64];
  // Stays null without a context or a symbol, and the formatter is then called without one.
  const char* given = nullptr;
  if (context && context->currencySymbol) {
    size_t n = 0;
    bool fits = true;
    for (const char16_t* p = context->currencySymbol; *p && fits; p++) {
      uint32_t cp = *p;
      // p[1] can be read because *p is not the terminator. The pair D83D DCB0 gives 0x10000 +
      // 0xF400 + 0xB0 = U+1F4B0, and the extra step skips its second half.
      if (cp >= 0xd800 && cp <= 0xdbff && p[1] >= 0xdc00 && p[1] <= 0xdfff) {
        cp = 0x10000 + ((cp - 0xd800) << 10) + (p[1] - 0xdc00);
        p++;
      } else if (cp >= 0xd800 && cp <= 0xdfff) {
        // A surrogate without its partner has no UTF-8 form and is replaced by U+FFFD.
        cp = 0xfffd;
      }
      // Leaves room for the longest encoding and the terminator. A symbol that does not fit is cut
      // at a whole code point.
      if (n + 4 >= sizeof symbol) {
        fits = false;
        break;
      }
      n += Utf8EncodeOne(cp, symbol + n);
    }
    symbol[n] = '\0';
    given = symbol;
  }
  return FormatCurrency(heap, tenThousandths, given, context ? context->locale : nullptr, text, length);
}

ResultCode TemplateFormatBoolean(Heap* heap, int32_t flag, char** text, size_t* length) {
  return FormatBoolean(heap, flag, text, length);
}

// Null brings back RandomGenerate. The source gets a buffer and its size and must fill it, as
// RandomGenerate does.
void TemplateSetRandomSource(TemplateRandomSource source) { g_randomSource = source; }

// ---------------------------------------------------------------- evaluator

namespace {

// The state of one TemplateEvaluate call, passed down through the recursion. Apart from texts, the
// pointers are borrowed from the caller.
struct Evaluation {
  Heap* heap;
  const TemplateContext* context;
  const TemplateValue* values;
  const TemplateAggregateHooks* hooks;
  TemplateTextBlock* texts;  // texts made during the evaluation
};

ResultCode EvalNode(Evaluation* e, const TemplateStatement* node, TemplateOperand* result);

// A null node or one without an expression counts as empty, so EvalNode turns it into a null
// instead of failing.
const TemplateExpressionItem* Items(const TemplateStatement* node, size_t* count) {
  *count = node && node->expression ? node->expression->count : 0;
  return *count ? static_cast<const TemplateExpressionItem*>(VectorData(node->expression)) : nullptr;
}

TemplateOperand ResolveName(const Evaluation* e, uint32_t index) {
  // Without a row each name is null. With one, index is used as it stands, so values must have an
  // entry for every index in the statement.
  if (!e->values) return MakeNull(TemplateNullNoValue);
  TemplateOperand o;
  TemplateValueToOperand(&e->values[index], &o);
  return o;
}

// An argument's value, as a sub-expression's comes back to its parent.
ResultCode EvalArgument(Evaluation* e, const Vector* arguments, size_t i, TemplateOperand* result) {
  // A missing argument is null rather than an error, so an if without a third argument gives null
  // when its condition is false.
  if (!arguments || i >= arguments->count) {
    *result = MakeNull(TemplateNullNoValue);
    return 0;
  }
  auto* node = static_cast<TemplateStatement* const*>(VectorData(arguments))[i];
  ResultCode rc = EvalNode(e, node, result);
  // Applied only on result 0, since the operand need not have been set otherwise.
  if (rc == 0) *result = TemplateOperandThroughValue(*result);
  return rc;
}

// A value handed over by a hook: its text joins the evaluation's texts.
ResultCode AdoptHookValue(Evaluation* e, ResultCode rc, TemplateValue* value, TemplateOperand* result) {
  // The hook may have filled the value even when it failed, so the value is freed on this path
  // too.
  if (Failed(rc)) {
    TemplateValueFree(e->heap, value);
    return rc;
  }
  if (rc != 0 || value->type == TemplateValueEmpty) {
    TemplateValueFree(e->heap, value);
    *result = MakeNull(TemplateNullNoValue);
    return 0;
  }
  if (value->type == TemplateValueString) {
    TemplateOperand kept;
    char* text = value->string.text;
    uint32_t length = value->string.length;
    // The text is taken out of the value before Keep gets it, because Keep frees it in any case
    // and the value must not point to it any longer.
    value->string.text = nullptr;
    value->type = TemplateValueEmpty;
    if (!text) {
      *result = MakeString("", 0);
      return 0;
    }
    rc = Keep(e->heap, &e->texts, text, length, &kept);
    if (Failed(rc)) return rc;
    *result = kept;
    return 0;
  }
  TemplateValueToOperand(value, result);
  return 0;
}

ResultCode EvalFormat(Evaluation* e, const Vector* args, TemplateOperand* result) {
  *result = MakeNull(TemplateNullNoValue);
  // The wrong number of arguments gives null, not an error; the other functions here treat it
  // alike.
  if (!args || args->count != 2) return 0;
  TemplateOperand value, pattern;
  ResultCode rc = EvalArgument(e, args, 0, &value);
  if (rc != 0) return rc;
  rc = EvalArgument(e, args, 1, &pattern);
  if (rc != 0) return rc;
  // Both arguments have been evaluated by now, so a failure in either is reported before the
  // pattern's kind is looked at.
  if (pattern.kind != Kind::String) return 0;
  char* made = nullptr;
  size_t length = 0;
  int64_t number = 0;
  bool numeric = value.kind == Kind::Number || value.kind == Kind::Currency;
  if (value.kind == Kind::Number || value.kind == Kind::Currency) number = value.number;
  // Text that reads as a number is formatted as one, so "12.5" and 12.5 give the same output.
  if (value.kind == Kind::String && TemplateParseDecimal(value.text, value.length, &number) == 0) numeric = true;
  if (numeric) {
    const char* p = pattern.text;
    // A pattern of exactly three ASCII capitals is taken as a currency code: "EUR" leads to the
    // currency formatter, "0.0" to the number formatter.
    bool code = pattern.length == 3 && p[0] >= 'A' && p[0] <= 'Z' && p[1] >= 'A' && p[1] <= 'Z' && p[2] >= 'A' &&
                p[2] <= 'Z';
    if (code) {
      // The pattern is a range without a terminator, so the code is copied to get one.
      char iso[4] = {p[0], p[1], p[2], '\0'};
      rc = FormatCurrency(e->heap, number, iso, e->context ? e->context->locale : nullptr, &made, &length);
    } else {
      rc = TemplateFormatNumber(e->heap, number, pattern.text, pattern.length, &made, &length);
    }
  } else if (value.kind == Kind::Date) {
    rc = TemplateFormatDate(e->heap, value.number, pattern.text, pattern.length, &made, &length);
  } else if (value.kind == Kind::String) {
    *result = value;
    return 0;
  } else {
    return 0;
  }
  if (Failed(rc)) return rc;
  return Keep(e->heap, &e->texts, made, length, result);
}

ResultCode EvalRound(Evaluation* e, Id function, const Vector* args, TemplateOperand* result) {
  *result = MakeNull(TemplateNullNoValue);
  if (!args || args->count != 1) return 0;
  TemplateOperand value;
  ResultCode rc = EvalArgument(e, args, 0, &value);
  if (rc != 0) return rc;
  int64_t v;
  // Currency is accepted, but the result is a plain number, so the currency kind is lost by
  // rounding.
  if (value.kind == Kind::Number || value.kind == Kind::Currency) {
    v = value.number;
  } else if (value.kind != Kind::String || TemplateParseDecimal(value.text, value.length, &v) != 0) {
    return 0;
  }
  // Halves and fractions go away from zero; rounddown goes toward it.
  __int128 whole = v / kUnit;
  // The division truncates, and part carries the sign of v. For -2.5, whole is -2 and part -5000.
  int64_t part = v % kUnit;
  int sign = v < 0 ? -1 : 1;
  if (function == Id::Round) {
    // 2.5 has part 5000 and becomes 3, -2.5 becomes -3, and 2.4 with part 4000 stays at 2. For
    // rounddown the truncated whole is already the result.
    if (part >= kUnit / 2 || part <= -kUnit / 2) whole += sign;
  } else if (function == Id::RoundUp) {
    if (part != 0) whole += sign;
  }
  *result = Checked(Kind::Number, whole * kUnit, 0);
  return 0;
}

// Whether an operand is a whole value: a whole number, or text reading as one.
bool WholeValue(const TemplateOperand& o, int64_t* value) {
  // Currency, booleans and fractions are not accepted, and value is written only on success, so
  // EvalRandom can keep its default for a bound that does not qualify.
  int64_t v;
  if (o.kind == Kind::Number) {
    v = o.number;
  } else if (o.kind != Kind::String || TemplateParseDecimal(o.text, o.length, &v) != 0) {
    return false;
  }
  if (!IsWhole(v)) return false;
  *value = v;
  return true;
}

ResultCode EvalRandom(Evaluation* e, const Vector* args, TemplateOperand* result) {
  size_t n = args ? args->count : 0;
  *result = MakeNull(TemplateNullNoValue);
  if (n > 2) return 0;
  TemplateOperand a{}, b{};
  ResultCode rc;
  // A second argument is evaluated only when the first gave a value; any other result is passed on
  // at once.
  if (n >= 1 && (rc = EvalArgument(e, args, 0, &a)) != 0) return rc;
  if (n == 2 && (rc = EvalArgument(e, args, 1, &b)) != 0) return rc;
  // Bounds and step in ten-thousandths, all in 128 bits.
  __int128 low = 0, high = kUnit, step = 1;
  int64_t v;
  // With no usable bound the defaults stand: a range of 10000 and a step of 1 give 0 up to 0.9999.
  if (n == 1 && WholeValue(a, &v)) {
    high = v;
    step = kUnit;
  } else if (n == 2) {
    // Each bound is taken by itself: an unusable lower bound stays 0, while an unusable upper one
    // leaves the limit at 1 and the fine step.
    if (WholeValue(a, &v)) low = v;
    if (WholeValue(b, &v)) {
      high = v;
      step = kUnit;
    }
  }
  // An empty or reversed range gives 0 without drawing a number. It also keeps the remainder below
  // from dividing by zero.
  if (high <= low) {
    *result = MakeNumber(Kind::Number, 0);
    return 0;
  }
  uint64_t r = 0;
  rc = (g_randomSource ? g_randomSource : RandomGenerate)(&r, sizeof r);
  if (Failed(rc)) return rc;
  __int128 range = high - low;
  // Subtracting r modulo the step rounds down to a whole number, as the range is then a multiple
  // of the step. For random(6) with r = 47123: 47123 % 60000 - 47123 % 10000 = 40000, which is 4.
  // The upper bound itself is not reached.
  __int128 value = static_cast<__int128>(r % static_cast<unsigned __int128>(range)) + low -
                   static_cast<__int128>(r % static_cast<unsigned __int128>(step));
  *result = Checked(Kind::Number, value, 0);
  return 0;
}

ResultCode EvalCall(Evaluation* e, const TemplateExpressionItem& item, TemplateOperand* result) {
  const Vector* args = item.arguments;
  size_t n = args ? args->count : 0;
  switch (item.op) {
    case Id::If: {
      TemplateOperand condition;
      ResultCode rc = EvalArgument(e, args, 0, &condition);
      if (rc != 0) return rc;
      if (n == 0) {
        *result = MakeNull(TemplateNullNoValue);
        return 0;
      }
      // Only the chosen branch is evaluated, so text that is no number or a failure in the other
      // branch has no effect.
      return EvalArgument(e, args, Truth(condition) ? 1 : 2, result);
    }
    case Id::Format:
      return EvalFormat(e, args, result);
    case Id::Count:
    case Id::Sum: {
      *result = MakeNull(TemplateNullNoValue);
      const TemplateAggregateHooks* hooks = e->hooks;
      TemplateAggregateFunction hook = !hooks ? nullptr : item.op == Id::Count ? hooks->count : hooks->sum;
      if (!hook || n != 1) return 0;
      // The argument goes to the hook unevaluated, because the hook works out its value itself;
      // values is passed on for that.
      auto* node = static_cast<TemplateStatement* const*>(VectorData(args))[0];
      uint32_t index;
      // count takes a bare name only; any other argument gives null without calling the hook.
      if (item.op == Id::Count && !TemplateStatementIsLoneName(node, &index)) return 0;
      TemplateValue value{};
      ResultCode rc = hook(hooks->user, e->heap, node, e->context, e->values, hooks, &value);
      return AdoptHookValue(e, rc, &value, result);
    }
    case Id::NotBlank:
      for (size_t i = 0; i < n; i++) {
        // Stops at the first argument that is neither null nor empty text and leaves it in result;
        // later ones are not evaluated. Text made up of blanks counts as filled.
        ResultCode rc = EvalArgument(e, args, i, result);
        if (rc != 0) return rc;
        if (result->kind == Kind::Null) continue;
        if (result->kind == Kind::String && result->length == 0) continue;
        return 0;
      }
      *result = MakeNull(TemplateNullNoValue);
      return 0;
    case Id::Round:
    case Id::RoundDown:
    case Id::RoundUp:
      return EvalRound(e, item.op, args, result);
    case Id::Random:
      return EvalRandom(e, args, result);
    default:
      *result = MakeNull(TemplateNullNoValue);
      return 0;
  }
}

// A node's postfix expression on a stack; 1 when it has no value at all.
ResultCode EvalNode(Evaluation* e, const TemplateStatement* node, TemplateOperand* result) {
  size_t count;
  const TemplateExpressionItem* items = Items(node, &count);
  if (count == 0) {
    *result = MakeNull(TemplateNullNoValue);
    return 0;
  }
  // Each item pushes at most one operand, so a stack of count entries is enough. The local array
  // spares an allocation for expressions of up to 16 items.
  TemplateOperand local[16];
  TemplateOperand* stack = local;
  if (count > 16) {
    size_t bytes;
    if (!SizeMul(count, sizeof(TemplateOperand), &bytes)) return ErrorOutOfMemory;
    stack = static_cast<TemplateOperand*>(MemoryAlloc(e->heap, 0, bytes));
    if (!stack) return ErrorOutOfMemory;
  }
  size_t depth = 0;
  ResultCode rc = 0;
  // Operands are pushed and operators replace what they use: "a + b * c" arrives as a b c * +,
  // reaches depth 3 and ends with 1. The loop also stops on result 1, so text that is no number
  // leaves the whole expression without a value.
  for (size_t i = 0; i < count && rc == 0; i++) {
    const TemplateExpressionItem& item = items[i];
    switch (item.type) {
      case TemplateItemType::Operand:
        stack[depth++] = item.operand.kind == Kind::Name ? ResolveName(e, item.operand.index) : item.operand;
        break;
      case TemplateItemType::Not:
        // The depth is tested before each operator, so a malformed item list ends in
        // ErrorUnexpected instead of a read below the stack.
        if (depth < 1) {
          rc = ErrorUnexpected;
          break;
        }
        rc = TemplateApplyOperator(Id::Not, &stack[depth - 1], nullptr, e->context, e->heap, &e->texts,
                                   &stack[depth - 1]);
        break;
      case TemplateItemType::Binary: {
        if (depth < 2) {
          rc = ErrorUnexpected;
          break;
        }
        TemplateOperand out;
        // The result is built beside the stack, since both operands are read while it is made, and
        // then takes the left operand's place.
        rc = TemplateApplyOperator(item.op, &stack[depth - 2], &stack[depth - 1], e->context, e->heap, &e->texts,
                                   &out);
        depth--;
        stack[depth - 1] = out;
        break;
      }
      case TemplateItemType::Node: {
        TemplateOperand out;
        // A nested node gets a stack of its own but shares the evaluation, so its texts stay valid
        // after it returns.
        rc = EvalNode(e, item.node, &out);
        stack[depth++] = TemplateOperandThroughValue(out);
        break;
      }
      case TemplateItemType::Call:
        // Writes straight into the free slot above the top. Arguments are evaluated on their own
        // stacks, so nothing else uses that slot meanwhile.
        rc = EvalCall(e, item, &stack[depth]);
        depth++;
        break;
    }
  }
  // A well-formed expression leaves exactly one operand; any other depth means the items do not
  // fit together.
  if (rc == 0 && depth != 1) rc = ErrorUnexpected;
  if (rc == 0) *result = stack[0];
  // Errors inside the loop set rc instead of returning, so that a stack from the heap is freed on
  // every path.
  if (stack != local) MemoryFree(e->heap, 0, stack);
  return rc;
}

// The value of an operand; strings are copied onto heap.
ResultCode OperandToValue(Heap* heap, const TemplateOperand& o, TemplateValue* value) {
  *value = TemplateValue{};
  switch (o.kind) {
    case Kind::String: {
      // The copy is needed because the operand's text may lie on the chain that TemplateEvaluate
      // frees right afterwards.
      auto* text = static_cast<char*>(MemoryAlloc(heap, 0, o.length ? o.length : 1));
      if (!text) return ErrorOutOfMemory;
      if (o.length) memcpy(text, o.text, o.length);
      value->type = TemplateValueString;
      value->string.text = text;
      value->string.length = o.length;
      return 0;
    }
    case Kind::Number: {
      int64_t whole = o.number / kUnit;
      // A whole number within 32 bits becomes an integer, anything else a decimal with scale 4:
      // 2.5 becomes magnitude 25000.
      if (IsWhole(o.number) && whole >= INT32_MIN && whole <= INT32_MAX) {
        value->type = TemplateValueInteger;
        value->integer = static_cast<int32_t>(whole);
      } else {
        value->type = TemplateValueDecimal;
        value->decimal.sign = o.number < 0 ? TemplateDecimalNegative : 0;
        value->decimal.scale = 4;
        value->decimal.magnitude = o.number < 0 ? 0 - static_cast<uint64_t>(o.number) : static_cast<uint64_t>(o.number);
      }
      return 0;
    }
    case Kind::Currency:
      value->type = TemplateValueCurrency;
      value->currency = o.number;
      return 0;
    case Kind::Date:
      value->type = TemplateValueDate;
      value->date = o.number;
      return 0;
    case Kind::Boolean:
      value->type = TemplateValueBoolean;
      value->boolean = o.number ? -1 : 0;
      return 0;
    // A null has no value form: the value stays empty and the result is 1.
    default:
      return 1;
  }
}

ResultCode CopyValue(Heap* heap, const TemplateValue& from, TemplateValue* to) {
  *to = from;
  // The record was copied with the source's text pointer, which the code below replaces. If that
  // fails, the record is cleared, so the caller cannot free a text that belongs to the source.
  if (from.type != TemplateValueString) return from.type == TemplateValueEmpty ? 1 : 0;
  auto* text = static_cast<char*>(MemoryAlloc(heap, 0, from.string.length ? from.string.length : 1));
  if (!text) {
    *to = TemplateValue{};
    return ErrorOutOfMemory;
  }
  if (from.string.length) memcpy(text, from.string.text, from.string.length);
  to->string.text = text;
  return 0;
}

// Accepts a null statement. Plain text statements are ruled out by their kind, whatever else they
// hold.
bool HasExpression(const TemplateStatement* s) {
  return s && s->kind != TemplateStatementKind::Text && s->expression && s->expression->count > 0;
}

// Truth for values as they are stored. A lone name is tested with it, so an integer beyond
// TemplateIntegerLimit is judged by itself and not turned into a null first.
bool ValueTruth(const TemplateValue& v) {
  switch (v.type) {
    case TemplateValueString:
      return TemplateTextIsFalse(v.string.text, v.string.length) != 0;
    case TemplateValueInteger:
      return v.integer != 0;
    case TemplateValueCurrency:
      return v.currency != 0;
    case TemplateValueDecimal:
      return v.decimal.magnitude != 0;
    case TemplateValueDate:
      return true;
    case TemplateValueBoolean:
      return v.boolean != 0;
    default:
      return false;
  }
}

ResultCode WriteText(Stream* stream, const char* text, size_t length) {
  if (length == 0) return 0;
  // The stream call takes a 32-bit length, and a longer text must not be cut silently.
  if (length > 0xffffffffu) return ErrorInvalidArgument;
  return StreamWriteAll(stream, text, static_cast<uint32_t>(length));
}

// Writes a text a formatter made (made: the formatter's result) and frees it.
ResultCode WriteMade(Stream* stream, Heap* heap, ResultCode made, char** text, const size_t* length) {
  // The text and its length come in as pointers because the formatter call is an argument of the
  // same call: they are read only here, after the formatter has run. When it failed, they are not
  // touched.
  if (Failed(made)) return made;
  ResultCode rc = WriteText(stream, *text, *length);
  MemoryFree(heap, 0, *text);
  *text = nullptr;
  return rc;
}

ResultCode WriteOneValue(const TemplateValue& v, const TemplateContext* context, Heap* heap, Stream* stream) {
  char* text = nullptr;
  size_t length = 0;
  switch (v.type) {
    case TemplateValueString:
      return WriteText(stream, v.string.text, v.string.length);
    case TemplateValueInteger:
      return WriteMade(stream, heap, FormatInteger64(heap, v.integer, &text, &length), &text, &length);
    case TemplateValueDecimal: {
      TemplateOperand o;
      // Decimals are reduced to four places on the way to the operand. One that cannot become a
      // number writes nothing and returns 1.
      TemplateValueToOperand(&v, &o);
      if (o.kind != Kind::Number) return 1;
      return WriteMade(stream, heap, NumberText(heap, o.number, &text, &length), &text, &length);
    }
    case TemplateValueCurrency:
      return WriteMade(stream, heap, TemplateFormatCurrency(heap, v.currency, context, &text, &length), &text, &length);
    case TemplateValueDate:
      // Passes no pattern, which leaves the choice of form to FormatDate.
      return WriteMade(stream, heap, FormatDate(heap, v.date, nullptr, 0, &text, &length), &text, &length);
    case TemplateValueBoolean:
      return WriteText(stream, v.boolean ? "True" : "False", v.boolean ? 4 : 5);
    default:
      return 1;
  }
}

}  // namespace

ResultCode TemplateEvaluate(Heap* heap, const TemplateStatement* statement, const TemplateContext* context,
                            const TemplateValue* values, const TemplateAggregateHooks* hooks, TemplateValue* value) {
  *value = TemplateValue{};
  if (!HasExpression(statement)) return 1;
  uint32_t index;
  // A lone name is copied without passing through an operand, so it keeps its type, all its
  // decimal places and integers that an expression would reject.
  if (TemplateStatementIsLoneName(statement, &index)) {
    if (!values) return 1;
    return CopyValue(heap, values[index], value);
  }
  Evaluation e{heap, context, values, hooks, nullptr};
  TemplateOperand result;
  ResultCode rc = EvalNode(&e, statement, &result);
  // Must come before the chain is freed. The freeing then runs for each outcome, as failed
  // evaluations may have left texts too.
  if (rc == 0) rc = OperandToValue(heap, result, value);
  TemplateTextFreeAll(heap, &e.texts);
  return rc;
}

ResultCode TemplateEvaluateStatement(Heap* heap, const TemplateStatement* statement, const TemplateContext* context,
                                     const TemplateValue* values, const TemplateAggregateHooks* hooks,
                                     TemplateValue* value) {
  return TemplateEvaluate(heap, statement, context, values, hooks, value);
}

ResultCode TemplateTestValue(const TemplateValue* values, const TemplateStatement* statement,
                             const TemplateContext* context, const TemplateAggregateHooks* hooks, int32_t* flag) {
  *flag = 0;
  uint32_t index;
  if (HasExpression(statement) && TemplateStatementIsLoneName(statement, &index)) {
    *flag = values && ValueTruth(values[index]) ? -1 : 0;
    return 0;
  }
  Heap* heap = context ? context->heap : ProcessHeap();
  TemplateValue value;
  ResultCode rc = TemplateEvaluate(heap, statement, context, values, hooks, &value);
  // Only failures are passed on. With result 1 the value is empty, so the flag is 0 and the call
  // succeeds.
  if (Failed(rc)) return rc;
  *flag = ValueTruth(value) ? -1 : 0;
  TemplateValueFree(heap, &value);
  return 0;
}

ResultCode TemplateWriteValue(const TemplateValue* values, const TemplateStatement* statement,
                              const TemplateContext* context, const TemplateAggregateHooks* hooks, Stream* stream) {
  // The context's heap is also the one the temporary value is freed on; without a context both use
  // the process heap.
  Heap* heap = context ? context->heap : ProcessHeap();
  uint32_t index;
  if (HasExpression(statement) && TemplateStatementIsLoneName(statement, &index)) {
    // Without a row nothing is written, and 1 tells the caller so.
    if (!values) return 1;
    return WriteOneValue(values[index], context, heap, stream);
  }
  TemplateValue value;
  ResultCode rc = TemplateEvaluate(heap, statement, context, values, hooks, &value);
  // Also returns on 1, so an expression without a value writes nothing. There is no text to free
  // then, as only a successful evaluation hands one over.
  if (rc != 0) return rc;
  rc = WriteOneValue(value, context, heap, stream);
  // Runs whether or not the write succeeded, and the write's result is what the caller gets.
  TemplateValueFree(heap, &value);
  return rc;
}
