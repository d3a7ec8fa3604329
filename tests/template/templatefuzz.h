// The parse-then-evaluate fuzz entry point of the template language: one
// input is a placeholder text, parsed, evaluated, tested, written and
// released, and tokenized again through the stream form. The replay test
// runs it over a corpus in both builds; fuzz_template.cpp wraps it for
// libFuzzer (clang++ -fsanitize=fuzzer,address).
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "base/heap.h"
#include "base/streams/memorystream.h"
#include "template/templateparse.h"
#include "template/templatetokenizer.h"
#include "template/templatevalue.h"

namespace templatefuzz {

inline ResultCode FuzzCount(void*, Heap*, const TemplateStatement*, const TemplateContext*, const TemplateValue*,
                            const TemplateAggregateHooks*, TemplateValue* value) {
  value->type = TemplateValueInteger;
  value->integer = 3;
  return 0;
}

inline ResultCode FuzzSum(void*, Heap* heap, const TemplateStatement* argument, const TemplateContext* context,
                          const TemplateValue* values, const TemplateAggregateHooks* hooks, TemplateValue* value) {
  return TemplateEvaluate(heap, argument, context, values, hooks, value);
}

// Values of every type for the names, chosen by the name's position.
inline TemplateValue FuzzValue(size_t i) {
  TemplateValue v{};
  switch (i % 8) {
    case 0: v.type = TemplateValueString; v.string.text = const_cast<char*>("2.5"); v.string.length = 3; break;
    case 1: v.type = TemplateValueInteger; v.integer = i % 16 == 1 ? 2147483647 : -1000000000; break;
    case 2: v.type = TemplateValueDecimal; v.decimal = {TemplateDecimalNegative, static_cast<uint8_t>(i * 37), ~0ull}; break;
    case 3: v.type = TemplateValueCurrency; v.currency = INT64_MIN; break;
    case 4: v.type = TemplateValueDate; v.date = INT64_MAX; break;
    case 5: v.type = TemplateValueBoolean; v.boolean = -1; break;
    case 6: v.type = TemplateValueString; v.string.text = const_cast<char*>("abc"); v.string.length = 3; break;
    default: break;
  }
  return v;
}

inline int FuzzOne(const uint8_t* data, size_t size) {
  Heap* heap = ProcessHeap();
  TemplateContext context;
  TemplateContextInit(&context, heap, size % 2 ? 1359727509 : -62135596800);
  const char* text = reinterpret_cast<const char*>(data);
  TemplateStatement* s = nullptr;
  ResultCode rc = TemplateParse(&context, text, size, &s);
  if (rc >= 0) {
    size_t count;
    const TemplateName* names;
    TemplateStatementNames(s, &count, &names);
    TemplateValue values[64];
    for (size_t i = 0; i < 64; i++) values[i] = FuzzValue(i);
    TemplateAggregateHooks hooks{nullptr, FuzzCount, FuzzSum};
    if (count <= 64) {
      TemplateValue v;
      if (TemplateEvaluate(heap, s, &context, values, &hooks, &v) >= 0) TemplateValueFree(heap, &v);
      int32_t flag;
      TemplateTestValue(values, s, &context, &hooks, &flag);
      Stream* out = nullptr;
      if (MemoryStreamCreate(heap, 0, &out) == 0) {
        TemplateWriteValue(values, s, &context, &hooks, out);
        StreamClose(out, 0);
      }
      // Braced parameter values evaluate on their own too.
      if (s->parameters) {
        auto* p = static_cast<const TemplateParameter*>(VectorData(s->parameters));
        for (size_t i = 0; i < s->parameters->count; i++) {
          if (!p[i].valueStatement) continue;
          if (TemplateEvaluate(heap, p[i].valueStatement, &context, values, &hooks, &v) >= 0) {
            TemplateValueFree(heap, &v);
          }
        }
      }
    }
    TemplateStatementRelease(s);
  }
  // The stream form of the tokenizer over the same bytes.
  Stream* in = nullptr;
  if (MemoryStreamCreateFixed(heap, const_cast<uint8_t*>(data), static_cast<uint32_t>(size), &in) == 0) {
    TemplateTokenizer t;
    TemplateTokenizerInit(&t, heap, nullptr, 0);
    for (int n = 0; n < 100000; n++) {
      TemplateTokenId id;
      uint32_t length;
      char* token;
      if (TemplateNextTokenStream(&t, in, &id, &length, &token) != 0) break;
      MemoryFree(heap, 0, token);
    }
    TemplateTokenizerFree(&t);
    StreamClose(in, 0);
  }
  return 0;
}

}  // namespace templatefuzz
