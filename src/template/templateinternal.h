// Shared by the template parser and evaluator only.
#pragma once
#include <cstddef>

#include "base/heap.h"
#include "base/result.h"
#include "template/templatetokenizer.h"
#include "template/templatevalue.h"

// Texts that live as long as their owner (a statement, or one evaluation):
// a chain of blocks freed together.
struct TemplateTextBlock {
  TemplateTextBlock* next;
};

// size bytes chained into *list, or null for lack of memory.
void* TemplateTextAlloc(Heap* heap, TemplateTextBlock** list, size_t size);
void TemplateTextFreeAll(Heap* heap, TemplateTextBlock** list);
// Moves every block of *from to the front of *to.
void TemplateTextSplice(TemplateTextBlock** to, TemplateTextBlock** from);

// One operator on two operands (right is ignored for Not). Texts the result
// needs are chained into *texts. 0 with the result; 1 when the operation
// leaves the whole evaluation without a value (text that is not a number);
// negative on failure.
ResultCode TemplateApplyOperator(TemplateTokenId op, const TemplateOperand* left, const TemplateOperand* right,
                                 const TemplateContext* context, Heap* heap, TemplateTextBlock** texts,
                                 TemplateOperand* result);

// An operand as it comes back after a round through TemplateValue (what a
// sub-expression gives its parent).
TemplateOperand TemplateOperandThroughValue(const TemplateOperand& operand);
