/*
 * Builds the ordered item list from command-line text or from the process's own arguments, and
 * answers option queries by walking it. Text goes through a character state machine and the
 * process's arguments through a word splitter; both fill a vector of drafts, which Build then
 * copies into one text block and a Vector of items pointing into that block. Strings handed out by
 * the lookups are therefore borrowed and end with CmdLineDestroy. Exceptions thrown while drafts
 * are collected or copied are turned into ErrorOutOfMemory by the two creating functions.
 */
#include "base/cmdline.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "base/environment.h"
#include "base/strings.h"

namespace {

// An item while it is being read.
struct Draft {
  // The flags tell an absent string from an empty one: -x alone gives a null value, while -x ""
  // gives a pointer to an empty string.
  bool hasName = false;
  std::u16string name;
  bool hasValue = false;
  std::u16string value;
};

// Blanks are fixed, not taken from the locale, so a command line splits the
// same way everywhere.
bool IsBlank(char16_t c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// Copies the drafts into one text block and a Vector of items.
ResultCode Build(const std::vector<Draft>& drafts, CmdLine** out) {
  // The size is summed first because the items keep pointers into the block, so it must not grow
  // or move later. "-x ab" needs 2 + 3 = 5 units, terminators included.
  size_t units = 0;
  for (const Draft& d : drafts) {
    if (d.hasName) units += d.name.size() + 1;
    if (d.hasValue) units += d.value.size() + 1;
  }
  Heap* heap = ProcessHeap();
  // Zeroed, so that CmdLineDestroy finds items null if a later step fails.
  CmdLine* cmd = static_cast<CmdLine*>(MemoryAlloc(heap, HeapZeroMemory, sizeof(CmdLine)));
  if (!cmd) return ErrorOutOfMemory;
  // An empty list still asks for one unit, so a null result can be read as out of memory.
  cmd->text = static_cast<char16_t*>(MemoryAlloc(heap, 0, (units ? units : 1) * sizeof(char16_t)));
  ResultCode r = cmd->text ? VectorCreate(heap, sizeof(CmdLineItem), &cmd->items) : ErrorOutOfMemory;
  char16_t* p = cmd->text;
  // r carries a failure of the allocation or of VectorCreate into the loop condition, so p is not
  // used in that case.
  for (size_t i = 0; r >= 0 && i < drafts.size(); i++) {
    const Draft& d = drafts[i];
    CmdLineItem item{nullptr, nullptr};
    if (d.hasName) {
      memcpy(p, d.name.data(), d.name.size() * sizeof(char16_t));
      p[d.name.size()] = 0;
      item.name = p;
      p += d.name.size() + 1;
    }
    if (d.hasValue) {
      memcpy(p, d.value.data(), d.value.size() * sizeof(char16_t));
      p[d.value.size()] = 0;
      item.value = p;
      p += d.value.size() + 1;
    }
    r = VectorAppend(&cmd->items, &item);
  }
  if (r < 0) {
    CmdLineDestroy(cmd);
    return r;
  }
  *out = cmd;
  return 0;
}

// In Between and AfterDash the draft is still empty; in AfterName it has a name and may yet
// receive a value.
enum class State { Between, AfterDash, Name, AfterName, Bare, QuoteStart, InQuotes, AfterQuote };

void Parse(const char16_t* text, std::vector<Draft>* items) {
  State state = State::Between;
  Draft item;
  // Resetting the draft clears its flags, which a move leaves set. The state returns to Between,
  // so a caller that needs another one must set it after push.
  auto push = [&]() {
    items->push_back(std::move(item));
    item = Draft();
    state = State::Between;
  };
  for (const char16_t* p = text; *p; p++) {
    char16_t c = *p;
    bool blank = IsBlank(c);
    switch (state) {
      case State::Between:
        if (blank) break;
        if (c == '"') { item.hasValue = true; state = State::QuoteStart; }
        else if (c == '-') state = State::AfterDash;
        else { item.hasValue = true; item.value = c; state = State::Bare; }
        break;
      case State::AfterDash:
        // A dash followed by a blank is the bare value "-". Anything else starts a name, even a
        // second dash: "--x" has the name "-x".
        if (blank) {
          item.hasValue = true;
          item.value = u"-";
          push();
        } else {
          item.hasName = true;
          item.name = c;
          state = State::Name;
        }
        break;
      case State::Name:
        // Only a blank ends a name, so "-a=b" is an option named "a=b" without a value.
        if (blank) state = State::AfterName;
        else item.name += c;
        break;
      case State::AfterName:
        if (blank) break;
        if (c == '"') { item.hasValue = true; state = State::QuoteStart; }
        else if (c == '-') { push(); state = State::AfterDash; }
        else { item.hasValue = true; item.value = c; state = State::Bare; }
        break;
      case State::Bare:
        if (blank) push();
        else item.value += c;
        break;
      // Kept apart from InQuotes for the sake of the text's end, where a lone quote becomes the
      // value itself.
      case State::QuoteStart:
        if (c == '"') state = State::AfterQuote;
        else { item.value += c; state = State::InQuotes; }
        break;
      case State::InQuotes:
        if (c == '"') state = State::AfterQuote;
        else item.value += c;
        break;
      // A second quote directly after a closing one is a literal quote: "a""b" gives a"b. Any
      // other character except a blank resumes the quoted part, so "a"b c is the one value ab c.
      case State::AfterQuote:
        if (blank) push();
        else if (c == '"') item.value += c;
        else { item.value += c; state = State::InQuotes; }
        break;
    }
  }
  switch (state) {
    case State::Between: break;
    case State::AfterDash: item.hasValue = true; item.value = u"-"; push(); break;
    case State::QuoteStart: item.value = u"\""; push(); break;
    default: push(); break;
  }
}

// argv as the program received it: NUL-separated words.
bool ReadOwnArguments(std::string* bytes) {
  int fd = open("/proc/self/cmdline", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buf[4096];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // Reaching the end without a single byte counts as failure too.
    if (n <= 0) {
      close(fd);
      return n == 0 && !bytes->empty();
    }
    bytes->append(buf, static_cast<size_t>(n));
  }
}

// Each argument is one word: "-name" is an option, the word after it its
// value, "-" alone a bare value. No quoting: the words are already split.
ResultCode WordsToDrafts(const std::string& bytes, std::vector<Draft>* items) {
  // An option is held back until the next word shows whether it is its value. For prog -x 1 -y the
  // drafts are the bare value prog, x with 1, and y without a value.
  bool pending = false;
  Draft option;
  for (size_t start = 0; start < bytes.size();) {
    size_t end = bytes.find('\0', start);
    // The last word may lack its NUL; two NULs in a row give an empty word, which is kept as an
    // empty value.
    if (end == std::string::npos) end = bytes.size();
    char16_t* word = nullptr;
    ResultCode r = EnvironmentBytesToWide(ProcessHeap(), bytes.data() + start,
                                          static_cast<ptrdiff_t>(end - start), &word);
    if (r < 0) return r;
    std::u16string w(word);
    MemoryFree(ProcessHeap(), 0, word);
    start = end + 1;
    if (w.size() > 1 && w[0] == '-') {
      if (pending) items->push_back(std::move(option));
      option = Draft();
      option.hasName = true;
      option.name = w.substr(1);
      pending = true;
    } else if (pending) {
      option.hasValue = true;
      option.value = std::move(w);
      items->push_back(std::move(option));
      pending = false;
    } else {
      Draft bare;
      bare.hasValue = true;
      bare.value = std::move(w);
      items->push_back(std::move(bare));
    }
  }
  if (pending) items->push_back(std::move(option));
  return 0;
}

bool NameIs(const CmdLineItem* item, const char16_t* option) {
  return item->name && StringCompareW(item->name, -1, option, -1, StringCompareNoCase) == 0;
}

// Calls visit(value) for every value that belongs to the option, in order,
// until it returns true.
template <typename Visit>
void ForEachValue(const CmdLine* cmd, const char16_t* option, Visit visit) {
  // True while the latest option seen is the wanted one. A repeated option adds its values again,
  // and one without a value is visited with null: "-x a b -x" visits a, b and null.
  bool owned = false;
  for (void* e = VectorFirst(cmd->items); e; e = VectorNext(cmd->items, e)) {
    const CmdLineItem* item = static_cast<const CmdLineItem*>(e);
    if (item->name) owned = NameIs(item, option);
    if (owned && visit(item->value)) return;
  }
}

}  // namespace

ResultCode CmdLineParse(const char16_t* text, CmdLine** cmdLine) {
  if (!cmdLine) return ErrorInvalidArgument;
  *cmdLine = nullptr;
  try {
    std::vector<Draft> items;
    Parse(text ? text : u"", &items);
    return Build(items, cmdLine);
  } catch (...) {
    return ErrorOutOfMemory;
  }
}

ResultCode CmdLineCreate(CmdLine** cmdLine) {
  if (!cmdLine) return ErrorInvalidArgument;
  *cmdLine = nullptr;
  try {
    std::string bytes;
    if (!ReadOwnArguments(&bytes)) return ErrorUnexpected;
    std::vector<Draft> items;
    ResultCode r = WordsToDrafts(bytes, &items);
    if (r < 0) return r;
    return Build(items, cmdLine);
  } catch (...) {
    return ErrorOutOfMemory;
  }
}

ResultCode CmdLineDestroy(CmdLine* cmdLine) {
  if (!cmdLine) return 0;
  // Null when Build failed before the vector existed.
  if (cmdLine->items) VectorDestroy(cmdLine->items);
  MemoryFree(ProcessHeap(), 0, cmdLine->text);
  MemoryFree(ProcessHeap(), 0, cmdLine);
  return 0;
}

ResultCode CmdLineCountOption(const CmdLine* cmdLine, const char16_t* option, size_t* count) {
  if (count) *count = 0;
  if (!option) return ErrorInvalidArgument;
  if (!cmdLine) return 1;
  size_t n = 0;
  ForEachValue(cmdLine, option, [&](const char16_t*) {
    n++;
    // Returning false keeps the walk going to the end of the list.
    return false;
  });
  if (count) *count = n;
  return n ? 0 : 1;
}

ResultCode CmdLineGetOption(const CmdLine* cmdLine, const char16_t* option, size_t index, const char16_t** value) {
  if (value) *value = nullptr;
  if (!option) return ErrorInvalidArgument;
  if (!cmdLine) return 1;
  size_t k = 0;
  // Needed because a null value can be a hit: "-x" has a value at index 0, and it is null.
  bool found = false;
  ForEachValue(cmdLine, option, [&](const char16_t* v) {
    if (k++ != index) return false;
    found = true;
    if (value) *value = v;
    return true;
  });
  return found ? 0 : 1;
}

ResultCode CmdLineGetAt(const char16_t** value, const CmdLine* cmdLine, size_t index, const char16_t** name) {
  if (value) *value = nullptr;
  if (name) *name = nullptr;
  if (!cmdLine) return ErrorInvalidArgument;
  void* e = nullptr;
  if (VectorGetAt(cmdLine->items, index, &e) < 0) return ErrorIndexOutOfRange;
  const CmdLineItem* item = static_cast<const CmdLineItem*>(e);
  const char16_t* owner = item->name;
  // The test comes before the decrement, so the unsigned index does not wrap and index 0 ends the
  // search at once.
  for (size_t i = index; !owner && i-- > 0;) {
    void* before = nullptr;
    VectorGetAt(cmdLine->items, i, &before);
    owner = static_cast<const CmdLineItem*>(before)->name;
  }
  if (value) *value = item->value;
  if (name) *name = owner;
  // An item without a value has a name of its own, so 1 is returned just when the caller passed no
  // name pointer for it.
  return !item->value && (!name || !owner) ? 1 : 0;
}
