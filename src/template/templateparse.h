// The template statement parser: turns the text of one placeholder into a
// TemplateStatement (what kind of statement it is, the expression it
// evaluates, the data names it refers to, its parameters). Operations whose
// operands are all constants are evaluated while parsing, so a statement
// without names needs evaluating only once.
//
// Expressions nest at most TemplateMaxDepth levels (parentheses, function
// arguments and braced parameter values together); deeper text is not a
// statement, so parsing, evaluating and releasing never recurse deeper.
#pragma once
#include <cstddef>
#include <cstdint>

#include "base/heap.h"
#include "base/result.h"
#include "base/vector.h"
#include "template/templatetokenizer.h"
#include "template/templatevalue.h"

struct Stream;

constexpr int32_t TemplateMaxDepth = 256;

enum class TemplateStatementKind : int32_t {
  Text = 0,               // not a statement: the placeholder stays text
  Comment = 1,            // {* ... *}
  Name = 2,               // a single name or dataset.field
  NameWithParameters = 3, // a name followed by parameters (a macro call)
  Expression = 4,         // any other expression; also a literal that begins with "{"
  If = 5,
  ElseIf = 6,
  Else = 7,
  EndIf = 8,
  For = 9,                // for expression [parameters]
  Break = 10,
  EndFor = 12,
  Include = 13,
  Extrude = 14,           // reserved: never complete
  Extend = 15,
  Set = 16,
  EndSet = 17,
};

// A referenced name. Texts are UTF-8, owned by the statement; the dataset is
// empty (length 0) when none was written.
struct TemplateName {
  const char* dataset;
  uint32_t datasetLength;
  const char* field;
  uint32_t fieldLength;
  int32_t aggregate;  // all bits set when the name stands inside count() or sum()
};

// A parameter. Texts are UTF-16, owned by the statement.
struct TemplateParameter {
  const char16_t* name;  // null for an unnamed value
  uint32_t nameLength;
  const char16_t* value; // null when written in braces or when no value was given
  uint32_t valueLength;
  TemplateStatement* valueStatement;  // the nested statement of a braced value, or null
  const char16_t* braced;             // a braced value's text as written (without braces), or null
  uint32_t bracedLength;
  // Room for the value turned into text by the directive handling; a block
  // on the statement's heap (freed with the statement) or null.
  char16_t* text;
  uint32_t textLength;
};

// One expression item. A node's expression is kept in postfix order: the
// evaluator runs it on a stack, and constant folding looks only at its end.
enum class TemplateItemType : int32_t {
  Operand = 0,  // a constant, or a reference to a name by index
  Not = 1,      // not / "!" on the operand before it
  Binary = 2,   // op on the two operands before it
  Node = 3,     // a parenthesised part: a nested node of kind Expression
  Call = 4,     // a function with a Vector of argument nodes
};

struct TemplateExpressionItem {
  TemplateItemType type;
  TemplateTokenId op;          // Not and Binary: the operator; Call: the function
  TemplateOperand operand;     // Operand
  TemplateStatement* node;     // Node
  Vector* arguments;           // Call: TemplateStatement* per argument
};

struct TemplateTextBlock;

// Fields in the order the rest of the engine knows them. Nested nodes (for
// parentheses, function arguments and braced values) carry a reference
// count of -1 and belong to the statement that holds them; only the
// outermost statement holds names, texts and the name index.
struct TemplateStatement {
  TemplateStatementKind kind;
  int32_t referenceCount;
  Heap* heap;
  Vector* names;       // TemplateName, or null
  Vector* expression;  // TemplateExpressionItem, or null
  Vector* parameters;  // TemplateParameter, or null
  // Private to the parser.
  TemplateTextBlock* texts;  // every text of the statement and its nodes
  uint32_t* nameSlots;       // open-addressing index over names (index + 1; 0 empty)
  uint32_t nameSlotCount;
};

// Parses length bytes of placeholder text. 0 with a statement; 1 when the
// text is not a statement (a statement of kind Text is still handed out and
// must be released); negative on failure with *statement null:
// ErrorOutOfMemory, ErrorFailure for malformed UTF-8 or a parameter that does
// not convert to UTF-16, ErrorUnexpected for whitespace before the first
// token.
ResultCode TemplateParse(const TemplateContext* context, const char* text, size_t length,
                         TemplateStatement** statement);
// The same over the rest of a stream.
ResultCode TemplateParseStream(const TemplateContext* context, Stream* stream, TemplateStatement** statement);

// Reference count - 1; at 0 the statement and everything it holds is freed.
// Null is accepted.
void TemplateStatementRelease(TemplateStatement* statement);

// The referenced names (count 0 and null when there are none). Inline, as
// the lone-name test below: the run asks both for every value it writes.
inline ResultCode TemplateStatementNames(const TemplateStatement* statement, size_t* count,
                                         const TemplateName** first) {
  *count = 0;
  *first = nullptr;
  if (!statement || !statement->names || statement->names->count == 0) return 0;
  *count = statement->names->count;
  *first = static_cast<const TemplateName*>(VectorData(statement->names));
  return 0;
}
// 1 when the statement references at least one name, else 0.
int32_t TemplateStatementHasNames(const TemplateStatement* statement);

// The index of a name (ASCII case ignored in both parts), found through the
// statement's index: 0 with *index, 1 when the statement does not refer to it.
ResultCode TemplateStatementFindName(const TemplateStatement* statement, const char* dataset,
                                     size_t datasetLength, const char* field, size_t fieldLength, uint32_t* index);

// The expression is a lone name reference (its index in *index).
inline bool TemplateStatementIsLoneName(const TemplateStatement* statement, uint32_t* index) {
  if (!statement || !statement->expression || statement->expression->count != 1) return false;
  auto* item = static_cast<const TemplateExpressionItem*>(VectorData(statement->expression));
  if (item->type != TemplateItemType::Operand || item->operand.kind != TemplateOperandKind::Name) return false;
  *index = item->operand.index;
  return true;
}
