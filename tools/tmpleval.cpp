// tmpleval [-now SECONDS] [-tokens] TEXT|- [NAME=VALUE ...]
//
// Parses the text of one template placeholder (from stdin for "-") and
// prints what the parser made of it: the result, the kind, the names and
// parameters and, for names and expressions, the value written. With
// -tokens it prints the tokens instead. Each NAME=VALUE gives that name
// ("field" or "dataset.field") a string value.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "base/heap.h"
#include "base/streams/memorystream.h"
#include "template/templateparse.h"
#include "template/templatetokenizer.h"
#include "template/templatevalue.h"

namespace {

// Turns the command line into one tokenizer or parser run and prints each result to standard
// output. Options come first, then the text, and main either hands it to PrintTokens or parses it
// into a statement. The NAME=VALUE pairs are matched to the statement's names with SameNoCase and
// fill an array in the order of those names, which TemplateWriteValue then reads by way of the
// statement. Failures go through Error and exit with 1, usage mistakes exit with 2.
int Usage() {
  fprintf(stderr, "usage: tmpleval [-now SECONDS] [-tokens] TEXT|- [NAME=VALUE ...]\n");
  return 2;
}

int Error(ResultCode rc) {
  printf("error 0x%08x\n", static_cast<unsigned>(rc));
  return 1;
}

std::string ReadStdin() {
  std::string text;
  char buffer[65536];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, stdin)) > 0) text.append(buffer, n);
  return text;
}

// UTF-16 to UTF-8; a lone surrogate is written as its own three bytes.
std::string Narrow(const char16_t* text, uint32_t length) {
  std::string out;
  for (uint32_t i = 0; i < length; i++) {
    uint32_t c = text[i];
    // Joins a high surrogate with the low one after it: D83D DE00 gives 0x10000 + 0xF400 + 0x200 =
    // 0x1F600. The length test keeps a high surrogate at the end from reading past the text.
    if (c >= 0xd800 && c <= 0xdbff && i + 1 < length && text[i + 1] >= 0xdc00 && text[i + 1] <= 0xdfff) {
      c = 0x10000 + ((c - 0xd800) << 10) + (text[i + 1] - 0xdc00);
      i++;
    }
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xc0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3f));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xe0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
      out += static_cast<char>(0x80 | (c & 0x3f));
    } else {
      out += static_cast<char>(0xf0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3f));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
      out += static_cast<char>(0x80 | (c & 0x3f));
    }
  }
  return out;
}

// Folds only A-Z, so bytes outside ASCII must match exactly, whatever the locale.
bool SameNoCase(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

// Prints tokens as they are read, so those before a failure still appear ahead of the error line.
// A result of 1 ends the input and isn't a failure.
int PrintTokens(const std::string& text) {
  TemplateTokenizer tokenizer;
  TemplateTokenizerInit(&tokenizer, ProcessHeap(), text.data(), text.size());
  for (;;) {
    TemplateTokenId id;
    const char* token;
    uint32_t length;
    ResultCode rc = TemplateNextToken(&tokenizer, &id, &token, &length);
    if (rc == 1) break;
    if (Failed(rc)) return Error(rc);
    if (TemplateTokenHasText(id)) {
      printf("%d \"%.*s\"\n", static_cast<int>(id), static_cast<int>(length), token);
    } else {
      printf("%d\n", static_cast<int>(id));
    }
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  int64_t now = static_cast<int64_t>(time(nullptr));
  bool tokens = false;
  int i = 1;
  // Stops at the first argument that isn't a complete option, which becomes the text; a final
  // "-now" without a number is therefore taken as text.
  for (; i < argc; i++) {
    if (strcmp(argv[i], "-now") == 0 && i + 1 < argc) {
      now = strtoll(argv[++i], nullptr, 10);
    } else if (strcmp(argv[i], "-tokens") == 0) {
      tokens = true;
    } else {
      break;
    }
  }
  if (i >= argc) return Usage();
  std::string text = strcmp(argv[i], "-") == 0 ? ReadStdin() : std::string(argv[i]);
  i++;
  if (tokens) return PrintTokens(text);

  std::vector<std::pair<std::string, std::string>> given;
  for (; i < argc; i++) {
    // Splits at the first '=', so "a=b=c" gives name "a" and value "b=c", and "a=" gives an empty
    // string.
    const char* eq = strchr(argv[i], '=');
    if (!eq) return Usage();
    given.emplace_back(std::string(argv[i], static_cast<size_t>(eq - argv[i])), std::string(eq + 1));
  }

  Heap* heap = ProcessHeap();
  TemplateContext context;
  TemplateContextInit(&context, heap, now);
  TemplateStatement* statement = nullptr;
  ResultCode result = TemplateParse(&context, text.data(), text.size(), &statement);
  if (Failed(result)) return Error(result);
  printf("result %d kind %d\n", static_cast<int>(result), static_cast<int>(statement->kind));

  size_t count;
  const TemplateName* names;
  TemplateStatementNames(statement, &count, &names);
  // Holds one value per statement name at the same index; a name that no pair matches keeps the
  // empty TemplateValue{}.
  std::vector<TemplateValue> values(count);
  for (size_t n = 0; n < count; n++) {
    std::string full(names[n].field, names[n].fieldLength);
    if (names[n].datasetLength) full = std::string(names[n].dataset, names[n].datasetLength) + "." + full;
    printf("name %s%s\n", full.c_str(), names[n].aggregate ? "*" : "");
    values[n] = TemplateValue{};
    // There is no break on a match, so the last of several pairs for the same name wins. The loop
    // must bind by reference: the value keeps a pointer into the string held by "given", which has
    // to stay unchanged until the value is written.
    for (auto& [name, value] : given) {
      if (!SameNoCase(name, full)) continue;
      values[n].type = TemplateValueString;
      values[n].string.text = value.data();
      values[n].string.length = static_cast<uint32_t>(value.size());
    }
  }
  if (statement->parameters) {
    auto* params = static_cast<const TemplateParameter*>(VectorData(statement->parameters));
    for (size_t n = 0; n < statement->parameters->count; n++) {
      const TemplateParameter& p = params[n];
      std::string name = p.name ? Narrow(p.name, p.nameLength) : "-";
      // A value that is itself a statement prints its source in braces, and "-" stands for a
      // missing name or value.
      std::string value = p.valueStatement ? "{" + Narrow(p.braced, p.bracedLength) + "}"
                          : p.value        ? Narrow(p.value, p.valueLength)
                                           : "-";
      printf("param %s %s\n", name.c_str(), value.c_str());
    }
  }
  int status = 0;
  if (statement->kind == TemplateStatementKind::Name || statement->kind == TemplateStatementKind::Expression) {
    Stream* out = nullptr;
    ResultCode rc = MemoryStreamCreate(heap, 0, &out);
    if (Succeeded(rc)) rc = TemplateWriteValue(values.data(), statement, &context, nullptr, out);
    // Sets the status instead of returning, so that the stream and the statement are still
    // released below.
    if (Failed(rc)) {
      status = Error(rc);
    } else if (rc == 1) {
      printf("value none\n");
    } else {
      MemoryStream* m = MemoryStreamFrom(out);
      // The size bounds the output, so the buffer needs no terminator; a null buffer prints as "".
      printf("value \"%.*s\"\n", static_cast<int>(m->size), m->buffer ? reinterpret_cast<char*>(m->buffer) : "");
    }
    if (out) StreamClose(out, 0);
  }
  TemplateStatementRelease(statement);
  return status;
}
