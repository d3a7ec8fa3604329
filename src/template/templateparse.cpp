/*
 * Turns one placeholder text into a TemplateStatement: a kind, a postfix expression, its
 * parameters and the table of names it uses. Tokens go one at a time from the tokenizer to
 * TakeToken, which works as an operator-precedence parser over an explicit stack of frames, one
 * per open parenthesis or function call. A closed frame becomes one item in the frame below it,
 * and FinishParse settles the kind at the end. A braced parameter value is parsed by an inner
 * Parser with its own frames, but names and copied texts go to the outermost statement. The result
 * 1 means that the text is no statement, which callers treat as plain text and not as a failure.
 */
#include "template/templateparse.h"

#include <cstring>

#include "base/streams/stream.h"
#include "template/templateinternal.h"
#include "template/textbuilder.h"

namespace {

using Id = TemplateTokenId;
using Kind = TemplateStatementKind;
using OperandKind = TemplateOperandKind;

// Helpers answer 0 (taken), negative (failure) or this: the text is not a
// statement.
constexpr ResultCode kNotStatement = 1;

// Root is the bottom frame over the statement itself, Paren a plain "(", Argument a function call
// whose current argument is being read.
enum class FrameType : int32_t { Root, Paren, Argument };

// One open level: the node whose expression receives the items, and the
// operators still waiting for their right operand.
struct Frame {
  // Owned by the frame except in the Root frame, where it is the caller's statement. It is null
  // for a moment in an Argument frame, after the finished argument has moved into args.
  TemplateStatement* node;
  Vector* ops;  // TemplateTokenId
  // Decides what may close the frame: ")" closes Paren, ")" or the end of the text closes a call,
  // and nothing but the end of the parse removes Root.
  FrameType type;
  bool operand;        // the last thing taken was an operand
  Id function;         // Argument frames: the function called
  Vector* args;        // TemplateStatement*: the finished arguments
  bool parenthesized;  // "(" enclosed the arguments
  bool awaitOpen;      // right after the function token
};

// State of one parse. The flags below carry what the next token must be, so that a token handler
// never has to look ahead.
struct Parser {
  const TemplateContext* context;
  Heap* heap;
  TemplateStatement* top;   // the outermost statement: names and texts
  TemplateStatement* stmt;  // what this parse fills (top, or a braced value)
  bool braced;
  int32_t outerDepth;       // levels open around this parse
  TemplateTokenizer tokenizer;
  Vector* frames;           // Frame; [0] is the root over stmt
  // Set by any token, whitespace included, while taken is set only by tokens that count as
  // content. A keyword is refused once taken is set.
  bool sawToken = false;
  bool taken = false;
  bool hasParameters = false;  // a name after an operand started parameters
  // Set after a parameter name that follows an operand: only whitespace may come before the "=".
  bool expectEquals = false;
  // After break only whitespace is accepted.
  bool breakSeen = false;
  // Points at the tokenizer's text between a dataset token and its field token; AddName copies it
  // when the field arrives.
  const char* dataset = nullptr;
  uint32_t datasetLength = 0;
  bool expectField = false;
};

// Binding strength, where a lower number binds tighter. Not at 1 binds before any binary operator,
// so "not a = b" reads as (not a) = b.
int Level(Id op) {
  switch (op) {
    case Id::Not: return 1;
    case Id::Multiply: case Id::Divide: case Id::Modulo: return 2;
    case Id::Plus: case Id::Minus: return 3;
    case Id::Less: case Id::LessEqual: case Id::Greater: case Id::GreaterEqual: return 4;
    case Id::Equal: case Id::NotEqual: return 5;
    case Id::And: return 6;
    default: return 7;  // Or
  }
}

// Not is absent because it is a prefix operator that TakeToken handles by itself.
bool IsBinary(Id id) {
  switch (id) {
    case Id::Multiply: case Id::Divide: case Id::Modulo: case Id::Plus: case Id::Minus: case Id::And: case Id::Or:
    case Id::Less: case Id::LessEqual: case Id::Greater: case Id::GreaterEqual: case Id::Equal: case Id::NotEqual:
      return true;
    default:
      return false;
  }
}

// If is listed here and not among the keywords of TakeKeyword: it is parsed as a call first, and
// FinishParse turns the one-argument form into a statement.
bool IsFunction(Id id) {
  switch (id) {
    case Id::If: case Id::Format: case Id::Count: case Id::Sum: case Id::NotBlank: case Id::Round:
    case Id::RoundDown: case Id::RoundUp: case Id::Random:
      return true;
    default:
      return false;
  }
}

// Folds ASCII letters only, whatever the locale; bytes of multi-byte characters stay as they are.
char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

// ------------------------------------------------------------ nodes

void ReleaseNode(Heap* heap, TemplateStatement* node);

// Frees an argument list with the nodes in it. Together with ReleaseNode and ClearNode this
// recurses through the nesting, which PushFrame and TakeParameterBraced keep within
// TemplateMaxDepth.
void ReleaseArguments(Heap* heap, Vector* args) {
  if (!args) return;
  auto** nodes = static_cast<TemplateStatement**>(VectorData(args));
  for (size_t i = 0; i < args->count; i++) ReleaseNode(heap, nodes[i]);
  VectorDestroy(args);
}

// Frees what a node holds (its nested nodes too), not the node itself.
void ClearNode(Heap* heap, TemplateStatement* node) {
  // Each pointer is reset once its memory is freed, so the node can be used again as an empty one;
  // TemplateParse relies on this when the text is no statement.
  if (node->expression) {
    auto* items = static_cast<TemplateExpressionItem*>(VectorData(node->expression));
    for (size_t i = 0; i < node->expression->count; i++) {
      if (items[i].type == TemplateItemType::Node) ReleaseNode(heap, items[i].node);
      if (items[i].type == TemplateItemType::Call) ReleaseArguments(heap, items[i].arguments);
    }
    VectorDestroy(node->expression);
    node->expression = nullptr;
  }
  if (node->parameters) {
    auto* params = static_cast<TemplateParameter*>(VectorData(node->parameters));
    for (size_t i = 0; i < node->parameters->count; i++) {
      if (params[i].valueStatement) ReleaseNode(heap, params[i].valueStatement);
      // Of the parameter's texts just this one is a separate heap block. The name, value and
      // braced texts set by this parser lie in the outermost statement's text chain.
      MemoryFree(heap, 0, params[i].text);
    }
    VectorDestroy(node->parameters);
    node->parameters = nullptr;
  }
  // Only the vector is freed here: the strings of the names belong to the text chain released at
  // the end.
  if (node->names) {
    VectorDestroy(node->names);
    node->names = nullptr;
  }
  MemoryFree(heap, 0, node->nameSlots);
  node->nameSlots = nullptr;
  node->nameSlotCount = 0;
  TemplateTextFreeAll(heap, &node->texts);
}

void ReleaseNode(Heap* heap, TemplateStatement* node) {
  if (!node) return;
  ClearNode(heap, node);
  MemoryFree(heap, 0, node);
}

// references is 1 for a statement handed to a caller and -1 for a nested node, which its parent
// owns and TemplateStatementRelease ignores. The zeroed memory lets ClearNode run on a node that
// is only half filled.
ResultCode NewNode(Heap* heap, Kind kind, int32_t references, TemplateStatement** node) {
  auto* s = static_cast<TemplateStatement*>(MemoryAlloc(heap, HeapZeroMemory, sizeof(TemplateStatement)));
  if (!s) return ErrorOutOfMemory;
  s->kind = kind;
  s->referenceCount = references;
  s->heap = heap;
  *node = s;
  return 0;
}

// The expression vector is created with the first item, so a null expression means an empty one;
// ItemCount hides the difference.
ResultCode AppendItem(Heap* heap, TemplateStatement* node, const TemplateExpressionItem& item) {
  if (!node->expression) {
    ResultCode rc = VectorCreate(heap, sizeof(TemplateExpressionItem), &node->expression);
    if (Failed(rc)) return rc;
  }
  return VectorAppend(&node->expression, &item);
}

size_t ItemCount(const TemplateStatement* node) { return node->expression ? node->expression->count : 0; }

// Needs an item at i: with no expression there is no vector to index.
TemplateExpressionItem* ItemAt(TemplateStatement* node, size_t i) {
  return static_cast<TemplateExpressionItem*>(VectorData(node->expression)) + i;
}

// Everything but a name is known while parsing, null operands included. Calls and nested nodes are
// not constants.
bool IsConstant(const TemplateExpressionItem& item) {
  return item.type == TemplateItemType::Operand && item.operand.kind != OperandKind::Name;
}

// ------------------------------------------------------------ names

uint32_t NameHash(const char* dataset, size_t datasetLength, const char* field, size_t fieldLength) {
  // FNV-1a over both parts, folded by the same Lower that SameText uses; names that compare equal
  // must hash equal or lookups would miss them. The 0xff step between the parts keeps "ab" + "c"
  // apart from "a" + "bc", and that byte does not occur in valid UTF-8.
  uint32_t h = 2166136261u;
  for (size_t i = 0; i < datasetLength; i++) h = (h ^ static_cast<uint8_t>(Lower(dataset[i]))) * 16777619u;
  h = (h ^ 0xffu) * 16777619u;
  for (size_t i = 0; i < fieldLength; i++) h = (h ^ static_cast<uint8_t>(Lower(field[i]))) * 16777619u;
  return h;
}

bool SameText(const char* a, size_t na, const char* b, size_t nb) {
  if (na != nb) return false;
  for (size_t i = 0; i < na; i++) {
    if (Lower(a[i]) != Lower(b[i])) return false;
  }
  return true;
}

const TemplateName* NameAt(const TemplateStatement* s, uint32_t index) {
  return static_cast<const TemplateName*>(VectorData(s->names)) + index;
}

// The slot of a name, or of the empty slot where it would go.
uint32_t FindSlot(const TemplateStatement* s, const char* dataset, size_t datasetLength, const char* field,
                  size_t fieldLength, uint32_t hash) {
  // The mask works because the slot count is a power of two. Linear probing ends because AddName
  // keeps at least half of the slots empty. A slot holds the name's index plus 1, so 0 can mean
  // empty.
  uint32_t mask = s->nameSlotCount - 1;
  for (uint32_t slot = hash & mask;; slot = (slot + 1) & mask) {
    uint32_t entry = s->nameSlots[slot];
    if (entry == 0) return slot;
    const TemplateName* n = NameAt(s, entry - 1);
    if (SameText(n->dataset, n->datasetLength, dataset, datasetLength) &&
        SameText(n->field, n->fieldLength, field, fieldLength)) {
      return slot;
    }
  }
}

// Doubles the table, starting at 16 slots, and enters all names again, since their slots depend on
// the mask. The old table is freed only after the new one exists, so a failed allocation leaves
// the statement intact.
ResultCode GrowSlots(Heap* heap, TemplateStatement* s) {
  uint32_t count = s->nameSlotCount ? s->nameSlotCount * 2 : 16;
  if (count == 0 || count > (1u << 30)) return ErrorOutOfMemory;
  auto* slots = static_cast<uint32_t*>(MemoryAlloc(heap, HeapZeroMemory, count * sizeof(uint32_t)));
  if (!slots) return ErrorOutOfMemory;
  MemoryFree(heap, 0, s->nameSlots);
  s->nameSlots = slots;
  s->nameSlotCount = count;
  size_t n = s->names ? s->names->count : 0;
  for (size_t i = 0; i < n; i++) {
    const TemplateName* name = NameAt(s, static_cast<uint32_t>(i));
    uint32_t hash = NameHash(name->dataset, name->datasetLength, name->field, name->fieldLength);
    uint32_t slot = FindSlot(s, name->dataset, name->datasetLength, name->field, name->fieldLength, hash);
    s->nameSlots[slot] = static_cast<uint32_t>(i + 1);
  }
  return 0;
}

// Copies into the outermost statement's text chain, without a terminating zero. At least one byte
// is requested, so null always means lack of memory and never an empty text.
char* CopyText(Heap* heap, TemplateStatement* top, const char* text, size_t length) {
  auto* copy = static_cast<char*>(TemplateTextAlloc(heap, &top->texts, length ? length : 1));
  if (copy && length) memcpy(copy, text, length);
  return copy;
}

// Looks the name up in the outermost statement, appending it when new.
ResultCode AddName(Parser* p, const char* dataset, size_t datasetLength, const char* field, size_t fieldLength,
                   bool aggregate, uint32_t* index) {
  TemplateStatement* s = p->top;
  if (datasetLength > 0xffffffffu || fieldLength > 0xffffffffu) return ErrorOutOfMemory;
  size_t count = s->names ? s->names->count : 0;
  // Grows before the table would pass half full: 16 slots take 8 names, and the ninth needs 18 and
  // doubles the table to 32. This must come before FindSlot, which needs a table and whose result
  // would not survive the growth.
  if ((count + 1) * 2 > s->nameSlotCount) {
    ResultCode rc = GrowSlots(p->heap, s);
    if (Failed(rc)) return rc;
  }
  uint32_t hash = NameHash(dataset, datasetLength, field, fieldLength);
  uint32_t slot = FindSlot(s, dataset, datasetLength, field, fieldLength, hash);
  if (s->nameSlots[slot] != 0) {
    *index = s->nameSlots[slot] - 1;
    // The mark is only ever added. A name used both inside and outside an aggregate shares one
    // entry and stays marked.
    if (aggregate) static_cast<TemplateName*>(VectorData(s->names))[*index].aggregate = -1;
    return 0;
  }
  if (!s->names) {
    ResultCode rc = VectorCreate(p->heap, sizeof(TemplateName), &s->names);
    if (Failed(rc)) return rc;
  }
  TemplateName name{};
  name.dataset = CopyText(p->heap, s, dataset, datasetLength);
  name.field = CopyText(p->heap, s, field, fieldLength);
  if (!name.dataset || !name.field) return ErrorOutOfMemory;
  name.datasetLength = static_cast<uint32_t>(datasetLength);
  name.fieldLength = static_cast<uint32_t>(fieldLength);
  name.aggregate = aggregate ? -1 : 0;
  ResultCode rc = VectorAppend(&s->names, &name);
  if (Failed(rc)) return rc;
  *index = static_cast<uint32_t>(count);
  // The slot is filled last, after the append has succeeded, so a slot never refers to a name that
  // is not in the vector.
  s->nameSlots[slot] = static_cast<uint32_t>(count + 1);
  return 0;
}

// ------------------------------------------------------------ frames

Frame* Top(Parser* p) { return static_cast<Frame*>(VectorLast(p->frames)); }

// The root frame does not count as a level.
size_t OpenLevels(const Parser* p) { return p->frames->count - 1; }

// Opens a level with an empty node of its own. Too deep a nesting makes the text no statement
// rather than a failure; the levels around a braced value are counted in. The stack gets a copy of
// the frame, so fetch Top again after a push or pop instead of keeping an older pointer.
ResultCode PushFrame(Parser* p, FrameType type, Id function) {
  if (p->outerDepth + static_cast<int64_t>(OpenLevels(p)) + 1 > TemplateMaxDepth) return kNotStatement;
  Frame f{};
  f.type = type;
  f.function = function;
  ResultCode rc = NewNode(p->heap, Kind::Expression, -1, &f.node);
  if (Failed(rc)) return rc;
  rc = VectorCreate(p->heap, sizeof(Id), &f.ops);
  if (Succeeded(rc) && type == FrameType::Argument) {
    rc = VectorCreate(p->heap, sizeof(TemplateStatement*), &f.args);
    f.awaitOpen = true;
  }
  if (Succeeded(rc)) rc = VectorAppend(&p->frames, &f);
  if (Failed(rc)) {
    VectorDestroy(f.ops);
    VectorDestroy(f.args);
    ReleaseNode(p->heap, f.node);
  }
  return rc;
}

// Drops the top frame, freeing what it still owns (not its node when kept).
void PopFrame(Parser* p, bool keepNode) {
  Frame* f = Top(p);
  // With keepNode the caller must already have taken both the node and the arguments, as neither
  // is freed here. The root's node is the statement being filled and is left alone in both cases.
  VectorDestroy(f->ops);
  if (!keepNode) {
    ReleaseArguments(p->heap, f->args);
    if (f->type != FrameType::Root) ReleaseNode(p->heap, f->node);
  }
  VectorPop(&p->frames);
}

// Appends an operator to the node's postfix expression, folding it at once
// when its operands are constants.
ResultCode Emit(Parser* p, TemplateStatement* node, Id op) {
  // In postfix order a constant as the last item is the whole right operand, so the item before it
  // ends the left one. If that is a constant too, both operands are complete and can be folded. In
  // "a + 1 + 2" the item before 2 is the first plus, so nothing is folded. For Not, left and right
  // are the same item.
  size_t n = ItemCount(node);
  size_t arity = op == Id::Not ? 1 : 2;
  if (n >= arity) {
    TemplateExpressionItem* left = ItemAt(node, n - arity);
    TemplateExpressionItem* right = ItemAt(node, n - 1);
    if (IsConstant(*left) && IsConstant(*right)) {
      TemplateOperand folded;
      ResultCode rc = TemplateApplyOperator(op, &left->operand, &right->operand, p->context, p->heap,
                                            &p->top->texts, &folded);
      if (Failed(rc)) return rc;
      if (rc == 0) {
        // The result replaces the left operand and the right one is dropped, so "2 * 3" leaves the
        // single item 6. It is built in a local first because the operator still reads from left.
        left->operand = folded;
        if (arity == 2) VectorPop(&node->expression);
        return 0;
      }
      // Text that is not a number: left for the evaluation, which then has no value.
    }
  }
  TemplateExpressionItem item{};
  item.type = op == Id::Not ? TemplateItemType::Not : TemplateItemType::Binary;
  item.op = op;
  return AppendItem(p->heap, node, item);
}

// Completes the pending operators of level up to level.
ResultCode Complete(Parser* p, Frame* f, int level) {
  // For "1 + 2 * 3" the "*" (level 2) leaves the waiting "+" (level 3) alone; at the end "*" is
  // emitted first and gives 6, then "+" gives 7.
  while (f->ops->count > 0) {
    Id top = *static_cast<Id*>(VectorLast(f->ops));
    if (Level(top) > level) break;
    VectorPop(&f->ops);
    ResultCode rc = Emit(p, f->node, top);
    if (Failed(rc)) return rc;
  }
  return 0;
}

// Completes a frame's expression: 0 (with *empty when nothing was taken), or
// kNotStatement when it ends with an operator.
ResultCode Finish(Parser* p, Frame* f, bool* empty) {
  *empty = ItemCount(f->node) == 0 && f->ops->count == 0;
  if (*empty) return 0;
  // Pending operators without a last operand, as in "a +" or a lone "not", end up here.
  if (!f->operand) return kNotStatement;
  // 99 is above every level, so all waiting operators are emitted.
  return Complete(p, f, 99);
}

// The common entry for operands, nested nodes and calls. Two in a row without an operator are
// refused. On any result but 0 the item was not taken and the caller still owns the node or
// arguments in it.
ResultCode TakeItem(Parser* p, const TemplateExpressionItem& item) {
  Frame* f = Top(p);
  f->awaitOpen = false;
  if (f->operand) return kNotStatement;
  ResultCode rc = AppendItem(p->heap, f->node, item);
  if (Failed(rc)) return rc;
  Top(p)->operand = true;
  return 0;
}

ResultCode TakeOperand(Parser* p, const TemplateOperand& operand) {
  TemplateExpressionItem item{};
  item.type = TemplateItemType::Operand;
  item.operand = operand;
  return TakeItem(p, item);
}

ResultCode TakeBinary(Parser* p, Id op) {
  Frame* f = Top(p);
  f->awaitOpen = false;
  if (!f->operand) return kNotStatement;
  // Operators of the same level are completed too, which groups to the left: in "a - b - c" the
  // second minus first emits a - b.
  ResultCode rc = Complete(p, f, Level(op));
  if (Failed(rc)) return rc;
  rc = VectorAppend(&f->ops, &op);
  if (Failed(rc)) return rc;
  f->operand = false;
  return 0;
}

// Closes a parenthesised part: a constant comes to the parent as the value
// it holds, anything else as a nested node.
ResultCode CloseParen(Parser* p) {
  Frame* f = Top(p);
  bool empty;
  ResultCode rc = Finish(p, f, &empty);
  if (rc != 0) return rc;
  if (empty) return kNotStatement;
  // The node is taken out before the frame is popped, because f is not valid afterwards.
  TemplateStatement* node = f->node;
  PopFrame(p, true);
  if (ItemCount(node) == 1 && IsConstant(*ItemAt(node, 0))) {
    // The round through TemplateValue gives the folded constant the form it would have had as an
    // evaluated sub-expression. A text in it survives the release of the node, since texts hang on
    // the outermost statement.
    TemplateOperand value = TemplateOperandThroughValue(ItemAt(node, 0)->operand);
    ReleaseNode(p->heap, node);
    return TakeOperand(p, value);
  }
  TemplateExpressionItem item{};
  item.type = TemplateItemType::Node;
  item.node = node;
  rc = TakeItem(p, item);
  if (rc != 0) ReleaseNode(p->heap, node);
  return rc;
}

// Ends the current argument. An empty one is allowed only as the whole of
// "()", or of a call without parentheses that nothing follows ('random'),
// except for if, which needs its condition.
ResultCode EndArgument(Parser* p, bool closing) {
  Frame* f = Top(p);
  bool empty;
  ResultCode rc = Finish(p, f, &empty);
  if (rc != 0) return rc;
  if (empty) {
    // So "random" and "random()" are calls without arguments, while "f(a,)" and "f(,a)" are no
    // statements: the first has an argument already, the second is not closing.
    bool none = closing && f->args->count == 0 && (f->parenthesized || f->function != Id::If);
    return none ? 0 : kNotStatement;
  }
  rc = VectorAppend(&f->args, &f->node);
  if (Failed(rc)) return rc;
  // The argument list owns the node now; left in the frame, it would be freed twice when the frame
  // is dropped.
  f->node = nullptr;
  return 0;
}

ResultCode NextArgument(Parser* p) {
  Frame* f = Top(p);
  // Starts the argument after a comma. The operators need no reset, as EndArgument has completed
  // them all.
  ResultCode rc = NewNode(p->heap, Kind::Expression, -1, &f->node);
  if (Failed(rc)) return rc;
  f->operand = false;
  return 0;
}

// Turns the top call frame into a Call item of the frame below. The arguments are detached from
// the frame before the pop, so from there on only the item refers to them, and they are released
// here if the parent does not take it.
ResultCode CloseCall(Parser* p) {
  Frame* f = Top(p);
  ResultCode rc = EndArgument(p, true);
  if (rc != 0) return rc;
  TemplateExpressionItem item{};
  item.type = TemplateItemType::Call;
  item.op = f->function;
  item.arguments = f->args;
  ReleaseNode(p->heap, f->node);  // the empty node of "()"
  f->node = nullptr;
  f->args = nullptr;
  PopFrame(p, true);
  rc = TakeItem(p, item);
  if (rc != 0) ReleaseArguments(p->heap, item.arguments);
  return rc;
}

bool InsideAggregate(Parser* p) {
  // Looks through all open frames and not just the top one, so a name deeper inside, as in
  // sum(round(d.x)), counts as aggregated too.
  auto* frames = static_cast<Frame*>(VectorData(p->frames));
  for (size_t i = p->frames->count; i > 0; i--) {
    const Frame& f = frames[i - 1];
    if (f.type == FrameType::Argument && (f.function == Id::Count || f.function == Id::Sum)) return true;
  }
  return false;
}

// ------------------------------------------------------------ parameters

// UTF-8 to UTF-16 by our own steps: the tokenizer checked only the byte
// structure, so encoded surrogates pass as they are; values past U+10FFFF
// have no UTF-16 form.
ResultCode ToUtf16(Parser* p, const char* text, size_t length, const char16_t** out, uint32_t* outLength) {
  size_t bytes;
  // One unit per byte plus the terminator is always enough: sequences of one to three bytes give
  // one unit, four bytes give two.
  if (!SizeMul(length + 1, sizeof(char16_t), &bytes) || length > 0x7fffffffu) return ErrorOutOfMemory;
  auto* wide = static_cast<char16_t*>(TemplateTextAlloc(p->heap, &p->top->texts, bytes));
  if (!wide) return ErrorOutOfMemory;
  size_t n = 0;
  for (size_t i = 0; i < length;) {
    auto lead = static_cast<uint8_t>(text[i]);
    uint32_t cp;
    size_t extra;
    if (lead < 0x80) {
      cp = lead;
      extra = 0;
    } else if ((lead & 0xe0) == 0xc0) {
      cp = lead & 0x1f;
      extra = 1;
    } else if ((lead & 0xf0) == 0xe0) {
      cp = lead & 0x0f;
      extra = 2;
    } else if ((lead & 0xf8) == 0xf0) {
      cp = lead & 0x07;
      extra = 3;
    } else {
      return ErrorFailure;
    }
    // Checked before the continuation bytes are read, so a sequence cut off at the end of the text
    // is a failure and not a read past it.
    if (length - i < extra + 1) return ErrorFailure;
    for (size_t k = 1; k <= extra; k++) {
      auto b = static_cast<uint8_t>(text[i + k]);
      if ((b & 0xc0) != 0x80) return ErrorFailure;
      cp = (cp << 6) | (b & 0x3f);
    }
    i += extra + 1;
    if (cp > 0x10ffff) return ErrorFailure;
    if (cp >= 0x10000) {
      // The bytes F0 9F 98 80 give U+1F600; less 0x10000 that is 0xF600, whose upper ten bits give
      // D83D and lower ten bits DE00.
      cp -= 0x10000;
      wide[n++] = static_cast<char16_t>(0xd800 + (cp >> 10));
      wide[n++] = static_cast<char16_t>(0xdc00 + (cp & 0x3ff));
    } else {
      wide[n++] = static_cast<char16_t>(cp);
    }
  }
  wide[n] = 0;
  *out = wide;
  *outLength = static_cast<uint32_t>(n);
  return 0;
}

// The pointer holds only until the next parameter is appended.
TemplateParameter* LastParameter(Parser* p) {
  return p->stmt->parameters ? static_cast<TemplateParameter*>(VectorLast(p->stmt->parameters)) : nullptr;
}

ResultCode NewParameter(Parser* p, TemplateParameter** param) {
  if (!p->stmt->parameters) {
    ResultCode rc = VectorCreate(p->heap, sizeof(TemplateParameter), &p->stmt->parameters);
    if (Failed(rc)) return rc;
  }
  TemplateParameter empty{};
  ResultCode rc = VectorAppend(&p->stmt->parameters, &empty);
  if (Failed(rc)) return rc;
  *param = LastParameter(p);
  return 0;
}

// True for a parameter that has at most a name so far; the next value then belongs to it. False
// for null, which lets callers pass LastParameter unchecked.
bool WantsValue(const TemplateParameter* param) {
  return param && !param->value && !param->valueStatement;
}

ResultCode TakeParameterWord(Parser* p, const char* text, uint32_t length) {
  TemplateParameter* last = LastParameter(p);
  // A word followed by another word is an unnamed value.
  if (last && last->name && WantsValue(last)) {
    last->value = last->name;
    last->valueLength = last->nameLength;
    last->name = nullptr;
    last->nameLength = 0;
  }
  TemplateParameter* param;
  ResultCode rc = NewParameter(p, &param);
  if (Failed(rc)) return rc;
  return ToUtf16(p, text, length, &param->name, &param->nameLength);
}

ResultCode TakeParameterValue(Parser* p, const char* text, uint32_t length) {
  TemplateParameter* param = LastParameter(p);
  // A value that no parameter waits for becomes an unnamed parameter of its own.
  if (!WantsValue(param)) {
    ResultCode rc = NewParameter(p, &param);
    if (Failed(rc)) return rc;
  }
  ResultCode rc = ToUtf16(p, text, length, &param->value, &param->valueLength);
  if (Failed(rc)) return rc;
  // include field=data.body names what it includes.
  static const char16_t kField[] = u"field";
  // The comparison ignores ASCII case. Entering the field among the statement's names makes it
  // visible to TemplateStatementHasNames and TemplateStatementFindName like a name in an
  // expression.
  bool field = p->stmt->kind == Kind::Include && !p->braced && param->name && param->nameLength == 5;
  for (uint32_t i = 0; field && i < 5; i++) {
    char16_t c = param->name[i];
    if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c + 32);
    field = c == kField[i];
  }
  if (!field) return 0;
  const char* dot = static_cast<const char*>(memchr(text, '.', length));
  uint32_t index;
  if (!dot) return AddName(p, "", 0, text, length, false, &index);
  // "data.body" has its dot at 4: the dataset is "data" and the field has 9 - 4 - 1 = 4 bytes,
  // "body". Only the first dot splits; without one the dataset is empty.
  size_t datasetLength = static_cast<size_t>(dot - text);
  return AddName(p, text, datasetLength, dot + 1, length - datasetLength - 1, false, &index);
}

ResultCode ParseInto(Parser* p);

// Parses the value as a statement of its own. If it is not one, the whole outer statement is not
// one either.
ResultCode TakeParameterBraced(Parser* p, const char* text, uint32_t length) {
  TemplateStatement* node;
  ResultCode rc = NewNode(p->heap, Kind::Text, -1, &node);
  if (Failed(rc)) return rc;
  Parser inner{};
  inner.context = p->context;
  inner.heap = p->heap;
  // Sharing the outermost statement gives names in nested values the same numbering as all others
  // and lets their texts live as long.
  inner.top = p->top;
  inner.stmt = node;
  inner.braced = true;
  // The brace counts as a level, so braces inside braces are bounded by the same limit as
  // parentheses; this also bounds the recursion through ParseInto.
  inner.outerDepth = p->outerDepth + static_cast<int32_t>(OpenLevels(p)) + 1;
  TemplateTokenizerInit(&inner.tokenizer, p->heap, text, length);
  if (inner.outerDepth > TemplateMaxDepth) {
    rc = kNotStatement;
  } else {
    rc = ParseInto(&inner);
  }
  if (rc != 0) {
    ReleaseNode(p->heap, node);
    return rc;
  }
  TemplateParameter* param = LastParameter(p);
  if (!WantsValue(param)) {
    rc = NewParameter(p, &param);
    if (Failed(rc)) {
      ReleaseNode(p->heap, node);
      return rc;
    }
  }
  // From here the parameter owns the node, so a failure in the next step needs no release:
  // clearing the statement frees it.
  param->valueStatement = node;
  return ToUtf16(p, text, length, &param->braced, &param->bracedLength);
}

// These four kinds accept parameters from the start, any other statement only after a name with
// "=" has followed its expression.
bool TakesParameters(const Parser* p) {
  switch (p->stmt->kind) {
    case Kind::For: case Kind::Include: case Kind::Extend: case Kind::Set:
      return true;
    default:
      return p->hasParameters;
  }
}

// ------------------------------------------------------------ tokens

ResultCode TakeKeyword(Parser* p, Id id) {
  // A keyword must come before any other content, and a braced value holds an expression only.
  if (p->taken || p->braced) return kNotStatement;
  static const struct {
    Id id;
    Kind kind;
  } kStarts[] = {{Id::Else, Kind::Else},       {Id::EndIf, Kind::EndIf},     {Id::For, Kind::For},
                 {Id::Break, Kind::Break},     {Id::EndFor, Kind::EndFor},   {Id::Include, Kind::Include},
                 {Id::Extrude, Kind::Extrude}, {Id::Extend, Kind::Extend},   {Id::Set, Kind::Set},
                 {Id::EndSet, Kind::EndSet}};
  for (const auto& s : kStarts) {
    if (s.id == id) {
      p->stmt->kind = s.kind;
      if (id == Id::Break) p->breakSeen = true;
      return 0;
    }
  }
  return kNotStatement;
}

ResultCode TakeName(Parser* p, const char* dataset, uint32_t datasetLength, const char* field,
                    uint32_t fieldLength) {
  uint32_t index;
  ResultCode rc = AddName(p, dataset, datasetLength, field, fieldLength, InsideAggregate(p), &index);
  if (Failed(rc)) return rc;
  // The operand stores the index into the outermost statement's name table, not the text.
  TemplateOperand o{};
  o.kind = OperandKind::Name;
  o.index = index;
  return TakeOperand(p, o);
}

ResultCode TakeNumber(Parser* p, const char* text, uint32_t length) {
  // "a -1" is a + (-1): the tokenizer gave the minus to the number.
  if (Top(p)->operand && length > 0 && text[0] == '-') {
    // Plus has the level of minus, so grouping stays right: "a -1 * 2" becomes a + (-1 * 2).
    ResultCode rc = TakeBinary(p, Id::Plus);
    if (rc != 0) return rc;
  }
  TemplateOperand o{};
  int64_t value;
  if (TemplateParseDecimal(text, length, &value) == 0) {
    o.kind = OperandKind::Number;
    // A number that cannot be parsed does not fail the statement; it becomes a null operand that
    // carries its reason.
    o.number = value;
  } else {
    o.kind = OperandKind::Null;
    o.number = TemplateNullOutOfRange;
  }
  return TakeOperand(p, o);
}

ResultCode TakeString(Parser* p, const char* text, uint32_t length) {
  TemplateOperand o{};
  o.kind = OperandKind::String;
  o.text = CopyText(p->heap, p->top, text, length);
  o.length = length;
  if (!o.text) return ErrorOutOfMemory;
  return TakeOperand(p, o);
}

ResultCode TakeOpen(Parser* p) {
  Frame* f = Top(p);
  // The first "(" after a function name encloses its arguments; once anything else has been taken,
  // "(" opens an ordinary part.
  if (f->awaitOpen) {
    f->awaitOpen = false;
    f->parenthesized = true;
    return 0;
  }
  if (f->operand) return kNotStatement;
  // After these keywords the text may not go straight on with "(". The "(" of "else if (" does not
  // come here, since it meets the call's frame.
  if (f->type == FrameType::Root && ItemCount(f->node) == 0) {
    switch (p->stmt->kind) {
      case Kind::Else: case Kind::EndIf: case Kind::EndFor: case Kind::Include: case Kind::Extend:
        return kNotStatement;
      default:
        break;
    }
  }
  return PushFrame(p, FrameType::Paren, Id::Open);
}

ResultCode TakeClose(Parser* p) {
  // In "(random)" the ")" first ends the call, which has no parentheses of its own, and then
  // closes the part around it. Each round pops a frame, so the loop ends at the root at the
  // latest.
  for (;;) {
    Frame* f = Top(p);
    f->awaitOpen = false;
    if (f->type == FrameType::Root) return kNotStatement;
    if (f->type == FrameType::Paren) return CloseParen(p);
    bool parenthesized = f->parenthesized;
    ResultCode rc = CloseCall(p);
    if (rc != 0 || parenthesized) return rc;
    // A call without parentheses ends here; the ")" belongs further out.
  }
}

ResultCode TakeComma(Parser* p) {
  Frame* f = Top(p);
  // A call without parentheses therefore has at most one argument, and a comma directly inside an
  // inner "( )" is refused.
  if (f->type != FrameType::Argument || !f->parenthesized) return kNotStatement;
  ResultCode rc = EndArgument(p, false);
  if (rc == 0) rc = NextArgument(p);
  return rc;
}

ResultCode TakeFunction(Parser* p, Id id) {
  Frame* f = Top(p);
  f->awaitOpen = false;
  if (f->operand) return kNotStatement;
  // Only an if directly after else changes the kind. The call is still parsed as usual and
  // unwrapped by FinishParse.
  if (id == Id::If && p->stmt->kind == Kind::Else && f->type == FrameType::Root && ItemCount(f->node) == 0 &&
      f->ops->count == 0) {
    p->stmt->kind = Kind::ElseIf;
  }
  return PushFrame(p, FrameType::Argument, id);
}

ResultCode TakeToken(Parser* p, Id id, const char* text, uint32_t length) {
  bool first = !p->sawToken;
  p->sawToken = true;
  // This comes before the whitespace test on purpose: a blank between dataset and field makes the
  // text no statement.
  if (p->expectField) {
    // The field follows its dataset at once.
    if (id != Id::Name) return kNotStatement;
    p->expectField = false;
    return TakeName(p, p->dataset, p->datasetLength, text, length);
  }
  if (id == Id::Whitespace) return first ? ErrorUnexpected : 0;
  if (p->expectEquals) {
    if (id != Id::Equal) return kNotStatement;
    p->expectEquals = false;
    // Switches the tokenizer so that what follows "=" is read as a parameter value and not as an
    // expression.
    p->tokenizer.state = TemplateTokenizerState::ParameterValue;
    return 0;
  }
  if (p->breakSeen || id == Id::Text) return kNotStatement;
  // Kept so that the cases below can undo the mark: Continue does not count as content, and
  // TakeKeyword must see whether anything came before the keyword itself.
  bool wasTaken = p->taken;
  p->taken = true;
  switch (id) {
    case Id::Comment:
      p->stmt->kind = Kind::Comment;
      return 0;
    case Id::Literal: {
      if (!first) return ErrorUnexpected;
      p->stmt->kind = Kind::Expression;
      return TakeString(p, text, length);
    }
    case Id::Continue:
      p->taken = wasTaken;
      return 0;
    case Id::Else: case Id::EndIf: case Id::For: case Id::Break: case Id::EndFor: case Id::Include:
    case Id::Extrude: case Id::Extend: case Id::Set: case Id::EndSet:
    {
      p->taken = wasTaken;
      ResultCode rc = TakeKeyword(p, id);
      if (rc == 0) p->taken = true;
      return rc;
    }
    case Id::Number:
      return TakeNumber(p, text, length);
    case Id::String:
      return TakeString(p, text, length);
    case Id::True:
    case Id::False: {
      TemplateOperand o{};
      o.kind = OperandKind::Boolean;
      o.number = id == Id::True ? -1 : 0;
      return TakeOperand(p, o);
    }
    case Id::Now: {
      TemplateOperand o{};
      o.kind = OperandKind::Date;
      // The time is fixed while parsing and is a constant like any other, so expressions on it can
      // be folded. Without a context it is 0.
      o.number = p->context ? p->context->now : 0;
      return TakeOperand(p, o);
    }
    case Id::Dataset:
      p->dataset = text;
      p->datasetLength = length;
      p->expectField = true;
      return 0;
    case Id::Name: {
      Frame* f = Top(p);
      if (!f->operand) return TakeName(p, "", 0, text, length);
      // A name after an operand starts parameters: name "=" value.
      if (p->braced || f->type != FrameType::Root) return kNotStatement;
      // The expression ends here, so its waiting operators are completed before the parameters
      // begin.
      ResultCode rc = Complete(p, f, 99);
      if (rc != 0) return rc;
      TemplateParameter* param;
      rc = NewParameter(p, &param);
      if (Failed(rc)) return rc;
      rc = ToUtf16(p, text, length, &param->name, &param->nameLength);
      if (Failed(rc)) return rc;
      p->hasParameters = true;
      p->expectEquals = true;
      return 0;
    }
    case Id::Not: {
      Frame* f = Top(p);
      f->awaitOpen = false;
      if (f->operand) return kNotStatement;
      // Pushed without completing anything, as its operand is still to come. With "not not a" both
      // wait and are emitted after a.
      return VectorAppend(&f->ops, &id);
    }
    case Id::Open:
      return TakeOpen(p);
    case Id::Close:
      return TakeClose(p);
    case Id::Comma:
      return TakeComma(p);
    case Id::ParamWord:
    case Id::ParamValue:
    case Id::ParamBraced:
      if (!TakesParameters(p)) return kNotStatement;
      if (id == Id::ParamWord) return TakeParameterWord(p, text, length);
      if (id == Id::ParamValue) return TakeParameterValue(p, text, length);
      return TakeParameterBraced(p, text, length);
    default:
      if (IsBinary(id)) return TakeBinary(p, id);
      if (IsFunction(id)) return TakeFunction(p, id);
      return kNotStatement;
  }
}

// What stays open at the end closes: calls without parentheses end with the
// text, anything else left open makes it no statement.
ResultCode FinishParse(Parser* p) {
  if (p->expectEquals || p->expectField) return kNotStatement;
  // "round a" is closed here, while "(a" or "round(a" ends as no statement.
  while (OpenLevels(p) > 0) {
    Frame* f = Top(p);
    if (f->type != FrameType::Argument || f->parenthesized) return kNotStatement;
    ResultCode rc = CloseCall(p);
    if (rc != 0) return rc;
  }
  Frame* root = Top(p);
  bool empty;
  ResultCode rc = Finish(p, root, &empty);
  if (rc != 0) return rc;
  TemplateStatement* s = p->stmt;
  // A whole expression that calls if with one argument is an if statement.
  if (ItemCount(s) == 1 && ItemAt(s, 0)->type == TemplateItemType::Call && ItemAt(s, 0)->op == Id::If &&
      ItemAt(s, 0)->arguments->count == 1 && (s->kind == Kind::Text || s->kind == Kind::ElseIf)) {
    // Moves the condition out of the call, so that the evaluator finds it directly as the
    // statement's expression. The argument's expression is cleared before the release, or the
    // condition would be freed with it. The old vector held just the call item, whose arguments
    // are gone by then, so destroying the vector is enough. An if with more arguments stays a
    // call.
    auto* arg = *static_cast<TemplateStatement**>(VectorData(ItemAt(s, 0)->arguments));
    Vector* call = ItemAt(s, 0)->arguments;
    Vector* expression = s->expression;
    s->expression = arg->expression;
    arg->expression = nullptr;
    ReleaseArguments(p->heap, call);
    VectorDestroy(expression);
    if (s->kind == Kind::Text) s->kind = Kind::If;
  }
  // Text is the kind a parse starts with: still having it here means that no keyword, comment,
  // literal or if statement has set another.
  if (s->kind == Kind::Text && ItemCount(s) > 0) {
    uint32_t index;
    if (p->hasParameters) {
      s->kind = Kind::NameWithParameters;
    } else {
      s->kind = TemplateStatementIsLoneName(s, &index) ? Kind::Name : Kind::Expression;
    }
  }
  // These kinds may stand without an expression. For is not among them, so it needs one.
  if (ItemCount(s) == 0) {
    switch (s->kind) {
      case Kind::Comment: case Kind::Else: case Kind::EndIf: case Kind::Break: case Kind::EndFor:
      case Kind::Include: case Kind::Extend: case Kind::Set: case Kind::EndSet:
        return 0;
      default:
        return kNotStatement;
    }
  }
  // Extrude ends as no statement both with an expression and, through the default above, without
  // one.
  return s->kind == Kind::Extrude ? kNotStatement : 0;
}

// Parses p's text into p->stmt: 0, kNotStatement or a failure.
ResultCode ParseInto(Parser* p) {
  ResultCode rc = VectorCreate(p->heap, sizeof(Frame), &p->frames);
  if (Failed(rc)) return rc;
  Frame root{};
  // The root frame only borrows the statement; whatever the outcome, the caller keeps it and must
  // clear or release it.
  root.node = p->stmt;
  root.type = FrameType::Root;
  rc = VectorCreate(p->heap, sizeof(Id), &root.ops);
  if (Succeeded(rc)) rc = VectorAppend(&p->frames, &root);
  if (Failed(rc)) {
    VectorDestroy(root.ops);
    VectorDestroy(p->frames);
    return rc;
  }
  for (;;) {
    Id id;
    const char* text;
    uint32_t length;
    rc = TemplateNextToken(&p->tokenizer, &id, &text, &length);
    // 1 is the tokenizer's end of text, not an error.
    if (rc == 1) {
      rc = FinishParse(p);
      break;
    }
    if (Failed(rc)) break;
    rc = TakeToken(p, id, text, length);
    if (rc != 0) break;
  }
  while (p->frames->count > 0) PopFrame(p, false);
  // By now the loop above has dropped the frames left open by a parse that stopped early, with
  // their unfinished nodes and arguments. Parts already taken into the statement stay there.
  VectorDestroy(p->frames);
  p->frames = nullptr;
  TemplateTokenizerFree(&p->tokenizer);
  return rc;
}

}  // namespace

// Returns 0 with a parsed statement, 1 with an empty one of kind Text when the text is no
// statement, or a failure with *statement null. In the first two cases the caller holds one
// reference and gives it back with TemplateStatementRelease.
ResultCode TemplateParse(const TemplateContext* context, const char* text, size_t length,
                         TemplateStatement** statement) {
  *statement = nullptr;
  // The statement remembers this heap, so a later release needs no context.
  Heap* heap = context && context->heap ? context->heap : ProcessHeap();
  TemplateStatement* s;
  ResultCode rc = NewNode(heap, Kind::Text, 1, &s);
  if (Failed(rc)) return rc;
  Parser p{};
  p.context = context;
  p.heap = heap;
  p.top = s;
  p.stmt = s;
  TemplateTokenizerInit(&p.tokenizer, heap, text, length);
  rc = ParseInto(&p);
  if (Failed(rc)) {
    ReleaseNode(heap, s);
    return rc;
  }
  if (rc == kNotStatement) {
    // Not a statement: nothing of it is kept.
    ClearNode(heap, s);
    // Clearing does not reset the kind, which a keyword may have changed before the parse gave up.
    s->kind = Kind::Text;
  }
  *statement = s;
  return rc;
}

// Collects the rest of the stream, from where it stands, and parses it as one text; the results
// are those of TemplateParse.
ResultCode TemplateParseStream(const TemplateContext* context, Stream* stream, TemplateStatement** statement) {
  *statement = nullptr;
  Heap* heap = context && context->heap ? context->heap : ProcessHeap();
  TextBuilder text(heap);
  char buffer[4096];
  for (;;) {
    uint32_t got = 0;
    ResultCode rc = StreamRead(stream, buffer, sizeof buffer, &got);
    if (Failed(rc)) return rc;
    // Appended before the end is tested, so bytes that arrive together with the end result are
    // kept. A failed append is noticed once, after the loop.
    text.Append(buffer, got);
    if (rc == 1 || got == 0) break;
  }
  if (text.Failed()) return ErrorOutOfMemory;
  return TemplateParse(context, text.Data() ? text.Data() : "", text.Length(), statement);
}

void TemplateStatementRelease(TemplateStatement* statement) {
  // Nested nodes carry -1 and are freed with their parent, so releasing one directly does nothing.
  if (!statement || statement->referenceCount < 0) return;
  if (--statement->referenceCount > 0) return;
  ReleaseNode(statement->heap, statement);
}

// Covers names in nested parts and braced values too, as they are all kept in the outermost
// statement.
int32_t TemplateStatementHasNames(const TemplateStatement* statement) {
  return statement && statement->names && statement->names->count > 0 ? 1 : 0;
}

ResultCode TemplateStatementFindName(const TemplateStatement* statement, const char* dataset,
                                     size_t datasetLength, const char* field, size_t fieldLength, uint32_t* index) {
  // Without this test a statement that has no names would be probed with a slot count of 0. The
  // result 1 means not found and leaves *index untouched.
  if (!statement || !statement->nameSlots) return 1;
  uint32_t hash = NameHash(dataset, datasetLength, field, fieldLength);
  uint32_t slot = FindSlot(statement, dataset, datasetLength, field, fieldLength, hash);
  if (statement->nameSlots[slot] == 0) return 1;
  *index = statement->nameSlots[slot] - 1;
  return 0;
}

