// TemplateProperties as a one-row nameless Dataset, and query strings read
// into it.
#include "template/templateproperties.h"

#include <cstring>
#include <new>
#include <string>

#include "base/codecs.h"
#include "base/strings.h"

namespace {

// Keeps a list of name and value texts and presents it to the template engine as a dataset with
// one row, in which the properties are the fields. Texts come in as UTF-16, from a list of pairs
// or a query string, and AddUtf8 stores them as UTF-8 copies on the properties' own heap. The
// engine side goes through two function tables, one for the dataset and one for its cursors. A
// cursor holds a reference on the properties, so it must be released for them to be freed. Name
// searches end in PropertiesLookup, whichever side asks.
struct PropertiesCursor : DataCursor {
  TemplateProperties* properties;
  // -1 before the row, 0 on it, 1 past it.
  int32_t index;
  int32_t offset;
  int32_t step;
  int32_t limit;
};

// UTF-16 to UTF-8; a lone surrogate becomes U+FFFD.
bool AppendUtf8(const char16_t* text, size_t length, std::string* out) {
  try {
    for (size_t i = 0; i < length; i++) {
      uint32_t c = text[i];
      // A high surrogate counts as a pair only with a low one right behind it; the bound on i + 1
      // keeps a high surrogate at the very end from reading past the text.
      if (c >= 0xD800 && c <= 0xDBFF && i + 1 < length && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
        // D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. The extra i++ skips the low
        // half, which would otherwise be seen again as a lone surrogate.
        c = 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00u);
        i++;
      } else if (c >= 0xD800 && c <= 0xDFFF) {
        c = 0xFFFD;
      }
      char encoded[4];
      out->append(encoded, Utf8EncodeOne(c, encoded));
    }
  } catch (const std::bad_alloc&) {
    return false;
  }
  return true;
}

// Invalid sequences become U+FFFD, one for each byte that starts none.
bool SanitizeUtf8(const char* bytes, size_t length, std::string* out) {
  try {
    for (size_t i = 0; i < length;) {
      uint32_t c = 0;
      size_t used = Utf8DecodeOne(bytes + i, length - i, &c);
      if (used == 0) {
        out->append("\xEF\xBF\xBD");
        // Stepping one byte keeps the loop moving when nothing could be decoded, and lets a valid
        // sequence right after the bad byte survive.
        i++;
      } else {
        out->append(bytes + i, used);
        i += used;
      }
    }
  } catch (const std::bad_alloc&) {
    return false;
  }
  return true;
}

// The copy is one byte longer than the text for the terminator, so an empty text still gets a
// block and stays distinct from a null value.
char* CopyText(Heap* heap, const std::string& text) {
  char* copy = static_cast<char*>(MemoryAlloc(heap, 0, text.size() + 1));
  if (!copy) return nullptr;
  std::memcpy(copy, text.data(), text.size());
  copy[text.size()] = 0;
  return copy;
}

// Takes the UTF-8 texts as they are (value null: a null value).
ResultCode AddUtf8(TemplateProperties* p, const std::string& name, const std::string* value) {
  // Zeroed first, so a null value leaves value null and valueLength 0.
  TemplateProperty property{};
  property.name = CopyText(p->heap, name);
  property.nameLength = static_cast<uint32_t>(name.size());
  if (value) {
    property.value = CopyText(p->heap, *value);
    property.valueLength = static_cast<uint32_t>(value->size());
  }
  if (!property.name || (value && !property.value)) {
    MemoryFree(p->heap, 0, property.name);
    MemoryFree(p->heap, 0, property.value);
    return ErrorOutOfMemory;
  }
  // On success the list owns both copies and PropertiesRelease frees them; on failure they still
  // belong here. Names are not checked for duplicates: a second entry is appended behind the
  // first, and PropertiesLookup keeps finding the first.
  ResultCode rc = VectorAppend(&p->properties, &property);
  if (Failed(rc)) {
    MemoryFree(p->heap, 0, property.name);
    MemoryFree(p->heap, 0, property.value);
  }
  return rc;
}

extern const DatasetOps kPropertiesOps;
// Declared ahead because PropertiesOpenCursor stores the table's address, while the table itself
// needs the cursor functions defined further down.
extern const DataCursorOps kCursorOps;

int32_t PropertiesAddRef(Dataset* dataset) { return ++static_cast<TemplateProperties*>(dataset)->referenceCount; }

int32_t PropertiesRelease(Dataset* dataset) {
  auto* p = static_cast<TemplateProperties*>(dataset);
  int32_t left = --p->referenceCount;
  if (left > 0) return left;
  if (p->properties) {
    // The texts go before the list that points to them, and the object last, since its heap is
    // needed for each of these frees.
    for (auto* e = static_cast<TemplateProperty*>(VectorFirst(p->properties)); e;
         e = static_cast<TemplateProperty*>(VectorNext(p->properties, e))) {
      MemoryFree(p->heap, 0, e->name);
      MemoryFree(p->heap, 0, e->value);
    }
    VectorDestroy(p->properties);
  }
  MemoryFree(p->heap, 0, p);
  return 0;
}

ResultCode PropertiesMatch(Dataset* dataset, const char* name, uint32_t nameLength, const char* field,
                           uint32_t fieldLength) {
  // The dataset has no name, so a reference written with a dataset part cannot match, nor can an
  // empty field.
  if (nameLength || !fieldLength) return ResultFalse;
  return PropertiesLookup(static_cast<TemplateProperties*>(dataset), field, fieldLength) ? ResultOk : ResultFalse;
}

ResultCode PropertiesOpenCursor(Dataset* dataset, DataCursor** out) {
  // Cursors live on the process heap, not on the properties' heap; CursorRelease frees from the
  // same one. Zeroed memory gives offset 0, so with the limit of -1 an unbound cursor delivers the
  // row.
  auto* c = static_cast<PropertiesCursor*>(MemoryAlloc(ProcessHeap(), HeapZeroMemory, sizeof(PropertiesCursor)));
  if (!c) return ErrorOutOfMemory;
  c->ops = &kCursorOps;
  c->properties = static_cast<TemplateProperties*>(dataset);
  c->index = -1;
  c->step = 1;
  c->limit = -1;
  PropertiesAddRef(dataset);
  *out = c;
  return ResultOk;
}

// One row however many properties there are, even for an empty list.
ResultCode PropertiesCount(Dataset*, const TemplateContext*, DataCursor* const*, uint32_t, int64_t* count) {
  *count = 1;
  return ResultOk;
}

ResultCode PropertiesHasRows(Dataset*) { return ResultOk; }

const DatasetOps kPropertiesOps = {PropertiesAddRef,     PropertiesRelease, PropertiesMatch,
                                   PropertiesOpenCursor, PropertiesCount,   PropertiesHasRows};

PropertiesCursor* AsCursor(DataCursor* c) { return static_cast<PropertiesCursor*>(c); }

ResultCode CursorGetName(DataCursor*, const char** name, uint32_t* length) {
  *name = nullptr;
  *length = 0;
  return ResultFalse;
}

ResultCode CursorMatch(DataCursor* cursor, const char* name, uint32_t nameLength, const char* field,
                       uint32_t fieldLength) {
  return PropertiesMatch(AsCursor(cursor)->properties, name, nameLength, field, fieldLength);
}

ResultCode CursorBind(DataCursor* cursor, const TemplateContext*, DataCursor* const*, uint32_t, const char*, uint32_t,
                      const char*, uint32_t, int32_t offset, int32_t step, int32_t limit) {
  PropertiesCursor* c = AsCursor(cursor);
  c->offset = offset;
  c->step = step;
  c->limit = limit;
  // Binding also rewinds, so the next CursorNext starts from before the row.
  c->index = -1;
  return ResultOk;
}

// The text handed out is borrowed from the property, not copied, so it lasts as long as the
// properties do. A property with a null value gives ResultOk and an empty TemplateValue;
// ResultFalse means there is no such name.
ResultCode CursorGetValue(DataCursor* cursor, const char* field, uint32_t fieldLength, TemplateValue* value) {
  *value = TemplateValue{};
  const TemplateProperty* p = PropertiesLookup(AsCursor(cursor)->properties, field, fieldLength);
  if (!p) return ResultFalse;
  if (p->value) {
    value->type = TemplateValueString;
    value->string.text = p->value;
    value->string.length = p->valueLength;
  }
  return ResultOk;
}

ResultCode CursorNext(DataCursor* cursor) {
  PropertiesCursor* c = AsCursor(cursor);
  // The single row sits at offset 0: an offset of 1 skips it, a limit of 0 forbids it, and a
  // negative limit lets it through. Once it was delivered, further calls keep returning
  // ResultFalse until a reset or bind.
  if (c->index >= 0 || c->offset != 0 || c->limit == 0) {
    c->index = 1;
    return ResultFalse;
  }
  c->index = 0;
  return ResultOk;
}

ResultCode CursorReset(DataCursor* cursor) {
  AsCursor(cursor)->index = -1;
  return ResultOk;
}

ResultCode CursorRelease(DataCursor* cursor) {
  PropertiesCursor* c = AsCursor(cursor);
  // Read before the cursor is freed; giving back the reference may then free the properties too.
  TemplateProperties* p = c->properties;
  MemoryFree(ProcessHeap(), 0, c);
  PropertiesRelease(p);
  return ResultOk;
}

// Entries are matched to operations by position; the null ones are operations this cursor does not
// provide.
const DataCursorOps kCursorOps = {CursorGetName, CursorMatch, CursorBind,  nullptr,      CursorGetValue,
                                  nullptr,       CursorNext,  CursorReset, CursorRelease};

}  // namespace

// A linear search in insertion order, so the earliest of several equal names wins. The result
// points into the list and is not to be freed by the caller.
const TemplateProperty* PropertiesLookup(const TemplateProperties* properties, const char* name, size_t length) {
  if (!properties || !properties->properties) return nullptr;
  for (auto* e = static_cast<const TemplateProperty*>(VectorFirst(properties->properties)); e;
       e = static_cast<const TemplateProperty*>(VectorNext(properties->properties, e)))
    if (TemplateNameEquals(e->name, e->nameLength, name, length)) return e;
  return nullptr;
}

ResultCode PropertiesCreate(TemplateProperties** out, Heap* heap, const TemplatePropertyPair* pairs, size_t count) {
  *out = nullptr;
  auto* p = static_cast<TemplateProperties*>(MemoryAlloc(heap, HeapZeroMemory, sizeof(TemplateProperties)));
  if (!p) return ErrorOutOfMemory;
  // Table, heap and count are set before anything else can fail, because the failure path below
  // hands the half-built object to PropertiesRelease.
  p->ops = &kPropertiesOps;
  p->heap = heap;
  p->referenceCount = 1;
  ResultCode rc = VectorCreate(heap, sizeof(TemplateProperty), &p->properties);
  if (Succeeded(rc)) rc = PropertiesAddList(p, pairs, count);
  if (Failed(rc)) {
    PropertiesRelease(p);
    return rc;
  }
  *out = p;
  return ResultOk;
}

// A negative length means the text is null-terminated. Pairs added before a failure stay in the
// list; PropertiesCreate then drops the whole object.
ResultCode PropertiesAddList(TemplateProperties* properties, const TemplatePropertyPair* pairs, size_t count) {
  for (size_t i = 0; i < count; i++) {
    const TemplatePropertyPair& pair = pairs[i];
    std::string name, value;
    size_t nameLength = pair.nameLength < 0 ? StringLengthW(pair.name) : static_cast<size_t>(pair.nameLength);
    if (!AppendUtf8(pair.name, nameLength, &name)) return ErrorOutOfMemory;
    if (pair.value) {
      size_t valueLength = pair.valueLength < 0 ? StringLengthW(pair.value) : static_cast<size_t>(pair.valueLength);
      if (!AppendUtf8(pair.value, valueLength, &value)) return ErrorOutOfMemory;
    }
    // A null pair value stays null, while an empty text is stored as an empty value.
    ResultCode rc = AddUtf8(properties, name, pair.value ? &value : nullptr);
    if (Failed(rc)) return rc;
  }
  return ResultOk;
}

// Hands out the whole set as a dataset when it contains the name, not the single property. The
// caller gets a reference of its own to release.
ResultCode PropertiesFind(TemplateProperties* properties, const char* name, size_t length, Dataset** dataset) {
  *dataset = nullptr;
  if (!PropertiesLookup(properties, name, length)) return ResultFalse;
  PropertiesAddRef(properties);
  *dataset = properties;
  return ResultOk;
}

ResultCode PropertiesGetBom(Heap* heap, TemplateProperties* properties, char** value) {
  *value = nullptr;
  const TemplateProperty* p = PropertiesLookup(properties, "BOM", 3);
  if (!p) return ResultFalse;
  // ResultOk with a null *value tells a property without a value from a missing one, which gives
  // ResultFalse.
  if (!p->value) return ResultOk;
  return StringDuplicate(heap, p->value, p->valueLength, value);
}

namespace {

// A name or value: UTF-8, then percent-decoded, then made valid UTF-8.
bool DecodePart(const char16_t* text, size_t length, std::string* out) {
  std::string utf8;
  if (!AppendUtf8(text, length, &utf8)) return false;
  char* decoded = nullptr;
  if (Failed(UrlDecode(static_cast<ptrdiff_t>(utf8.size()), ProcessHeap(), utf8.c_str(), &decoded))) return false;
  // Decoding can produce any bytes, so validity is restored afterwards: "%C3%A9" becomes one valid
  // two-byte character, a lone "%FF" becomes U+FFFD.
  bool ok = SanitizeUtf8(decoded, StringLength(decoded), out);
  MemoryFree(ProcessHeap(), 0, decoded);
  return ok;
}

}  // namespace

ResultCode PropertiesFromQueryString(Heap* heap, const char16_t* text, ptrdiff_t length,
                                     TemplateProperties** out) {
  *out = nullptr;
  TemplateProperties* p = nullptr;
  ResultCode rc = PropertiesCreate(&p, heap, nullptr, 0);
  if (Failed(rc)) return rc;
  size_t n = length < 0 ? StringLengthW(text) : static_cast<size_t>(length);
  size_t i = 0;
  while (i < n) {
    while (i < n && (text[i] == '&' || text[i] == '=')) i++;
    // Runs of separators are skipped as a whole, so "a=1&&" ends here without adding a property
    // with an empty name.
    if (i >= n) break;
    size_t nameStart = i;
    while (i < n && text[i] != '=' && text[i] != '&') i++;
    size_t nameEnd = i;
    bool hasValue = false;
    size_t valueStart = i, valueEnd = i;
    if (i < n && text[i] == '=') {
      // The value runs to the next "&", so further "=" signs belong to it: "a=x=y" gives a the
      // value "x=y".
      valueStart = ++i;
      while (i < n && text[i] != '&') i++;
      valueEnd = i;
      // "a=" and "a" both end up with a null value.
      hasValue = valueEnd > valueStart;
    }
    std::string name, value;
    // Decoding comes after splitting, so an encoded "%26" stays part of its name or value instead
    // of separating two.
    if (!DecodePart(text + nameStart, nameEnd - nameStart, &name) ||
        (hasValue && !DecodePart(text + valueStart, valueEnd - valueStart, &value))) {
      PropertiesRelease(p);
      return ErrorOutOfMemory;
    }
    rc = AddUtf8(p, name, hasValue ? &value : nullptr);
    if (Failed(rc)) {
      PropertiesRelease(p);
      return rc;
    }
  }
  *out = p;
  return ResultOk;
}
