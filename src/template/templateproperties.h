// TemplateProperties: a list of named text values that serves templates as
// a nameless dataset of one row (the properties of a template run, the
// parameters of macro calls, includes, extends and set blocks, the "BOM"
// switch). Names are not unique: lookups take the first match, with ASCII
// case folding. It has no pseudo-fields and no field list.
#pragma once
#include <cstddef>
#include <cstdint>

#include "base/heap.h"
#include "base/result.h"
#include "base/vector.h"
#include "template/templatedata.h"

struct TemplateProperty {
  char* name;  // UTF-8, NUL-terminated
  uint32_t nameLength;
  char* value;  // UTF-8, NUL-terminated, or null
  uint32_t valueLength;
};

// The Dataset table first; released with the Dataset's Release.
struct TemplateProperties : Dataset {
  Heap* heap;
  int32_t referenceCount;
  Vector* properties;  // TemplateProperty
};

// A pair to add: UTF-16 name and value, lengths -1 for NUL-terminated. A
// value of length 0 with a pointer is an empty string; a null value stays
// null.
struct TemplatePropertyPair {
  const char16_t* name;
  ptrdiff_t nameLength;
  const char16_t* value;
  ptrdiff_t valueLength;
};

// A new list (count 1) holding the pairs (pairs may be null with count 0).
ResultCode PropertiesCreate(TemplateProperties** properties, Heap* heap, const TemplatePropertyPair* pairs,
                            size_t count);
// Appends the pairs.
ResultCode PropertiesAddList(TemplateProperties* properties, const TemplatePropertyPair* pairs, size_t count);
// 0 with a new reference to the properties when one is named name, else 1.
ResultCode PropertiesFind(TemplateProperties* properties, const char* name, size_t length, Dataset** dataset);
// 0 with a copy (UTF-8 on heap, NUL-terminated; null for a null value) of
// the value of "BOM"; 1 when there is none.
ResultCode PropertiesGetBom(Heap* heap, TemplateProperties* properties, char** value);
// A query string "a=1&b&c=&d=x=y" as properties: percent-decoded, "+" a
// blank; a name without "=" or with an empty value has a null value. Bytes
// that decode to invalid UTF-8 become U+FFFD. length -1: NUL-terminated.
ResultCode PropertiesFromQueryString(Heap* heap, const char16_t* text, ptrdiff_t length,
                                     TemplateProperties** properties);
// The first property of that name, or null.
const TemplateProperty* PropertiesLookup(const TemplateProperties* properties, const char* name, size_t length);
