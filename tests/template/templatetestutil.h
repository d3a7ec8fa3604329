// Helpers of the template language tests: parse a placeholder, evaluate it
// against given values, and read back what it writes.
#pragma once
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "base/heap.h"
#include "base/streams/memorystream.h"
#include "base/streams/stream.h"
#include "template/templateparse.h"
#include "template/templatevalue.h"

namespace templatetest {

constexpr int64_t kNow = 1359727509;  // 2013-02-01 14:05:09 UTC

inline TemplateContext Context() {
  TemplateContext c;
  TemplateContextInit(&c, ProcessHeap(), kNow);
  return c;
}

inline TemplateValue Str(const char* text) {
  TemplateValue v{};
  v.type = TemplateValueString;
  v.string.text = const_cast<char*>(text);
  v.string.length = static_cast<uint32_t>(strlen(text));
  return v;
}
inline TemplateValue Int(int32_t i) {
  TemplateValue v{};
  v.type = TemplateValueInteger;
  v.integer = i;
  return v;
}
inline TemplateValue Dec(uint8_t sign, uint8_t scale, uint64_t magnitude) {
  TemplateValue v{};
  v.type = TemplateValueDecimal;
  v.decimal.sign = sign;
  v.decimal.scale = scale;
  v.decimal.magnitude = magnitude;
  return v;
}
inline TemplateValue Cur(int64_t tenThousandths) {
  TemplateValue v{};
  v.type = TemplateValueCurrency;
  v.currency = tenThousandths;
  return v;
}
inline TemplateValue Date(int64_t seconds) {
  TemplateValue v{};
  v.type = TemplateValueDate;
  v.date = seconds;
  return v;
}
inline TemplateValue Bool(bool b) {
  TemplateValue v{};
  v.type = TemplateValueBoolean;
  v.boolean = b ? -1 : 0;
  return v;
}
inline TemplateValue Empty() { return TemplateValue{}; }

// Values go to the statement's names by position (the first name the text
// mentions gets values[0]). What the placeholder writes: its text, "none" without a value, "text" when
// it is not a statement, "error 0x..." on failure.
inline std::string Eval(const std::string& text, std::vector<TemplateValue> values = {},
                       const TemplateAggregateHooks* hooks = nullptr, const TemplateContext* given = nullptr) {
  TemplateContext context = given ? *given : Context();
  TemplateStatement* s = nullptr;
  ResultCode rc = TemplateParse(&context, text.data(), text.size(), &s);
  char hex[32];
  if (Failed(rc)) {
    snprintf(hex, sizeof hex, "error 0x%08x", static_cast<unsigned>(rc));
    return hex;
  }
  if (rc == 1) {
    TemplateStatementRelease(s);
    return "text";
  }
  size_t count;
  const TemplateName* names;
  TemplateStatementNames(s, &count, &names);
  values.resize(count);
  Stream* out = nullptr;
  MemoryStreamCreate(ProcessHeap(), 0, &out);
  rc = TemplateWriteValue(values.data(), s, &context, hooks, out);
  std::string result;
  if (Failed(rc)) {
    snprintf(hex, sizeof hex, "error 0x%08x", static_cast<unsigned>(rc));
    result = hex;
  } else if (rc == 1) {
    result = "none";
  } else {
    MemoryStream* m = MemoryStreamFrom(out);
    if (m->size) result.assign(reinterpret_cast<const char*>(m->buffer), m->size);
  }
  StreamClose(out, 0);
  TemplateStatementRelease(s);
  return result;
}

}  // namespace templatetest
