/*
 * Finds out which encoding a text uses and converts between encodings with iconv. The scanners
 * rewind a stream, weigh a byte-order mark above other evidence, return a name allocated from the
 * heap and rewind again for the reader that follows. Conversions share RunConversion, run once to
 * measure and once to fill a buffer, so the input must stay unchanged between the passes. Each
 * pass resets the descriptor, which therefore must not serve two conversions at once. The
 * converting functions report failure as -1 with errno set, and several steps exist just to keep
 * that errno intact.
 */
#include "base/codepage.h"

#include <cerrno>
#include <cstring>
#include <langinfo.h>
#include <string>

namespace {

const size_t kScanChunk = 4096;

// The name iconv should see for one of ours: empty (or only a "//..."
// suffix) is the locale code page.
std::string ResolveName(const char* name) {
  if (!name || !*name) return CodePageLocaleName();
  // A bare suffix is joined to the locale's name: "//IGNORE" becomes "UTF-8//IGNORE" in a UTF-8
  // locale.
  if (name[0] == '/' && name[1] == '/') return std::string(CodePageLocaleName()) + name;
  return name;
}

ResultCode NewName(Heap* heap, const std::string& text, char** name) {
  // The extra byte takes the terminator, which c_str() supplies to the copy.
  auto* copy = static_cast<char*>(MemoryAlloc(heap, 0, text.size() + 1));
  if (!copy) return ErrorOutOfMemory;
  memcpy(copy, text.c_str(), text.size() + 1);
  *name = copy;
  return 0;
}

// The encoding named by a byte-order mark at the start, or null.
const char* BomName(const uint8_t* b, size_t n) {
  // The four-byte marks must be tested first, since FF FE 00 00 also begins with the UTF-16LE mark
  // FF FE.
  if (n >= 4 && b[0] == 0xff && b[1] == 0xfe && b[2] == 0 && b[3] == 0) return "UTF-32LE";
  if (n >= 4 && b[0] == 0 && b[1] == 0 && b[2] == 0xfe && b[3] == 0xff) return "UTF-32BE";
  if (n >= 3 && b[0] == 0xef && b[1] == 0xbb && b[2] == 0xbf) return "UTF-8";
  if (n >= 2 && b[0] == 0xff && b[1] == 0xfe) return "UTF-16LE";
  if (n >= 2 && b[0] == 0xfe && b[1] == 0xff) return "UTF-16BE";
  return nullptr;
}

// Byte-order mark and zero-byte statistics over the bytes of a stream.
struct TextStats {
  uint8_t head[4] = {0, 0, 0, 0};
  uint8_t last[4] = {0, 0, 0, 0};  // the last four bytes, newest at [3]
  uint64_t count = 0;
  uint64_t littleHits = 0;
  uint64_t bigHits = 0;
  bool skipUtf32Big = false;  // the plain-text detector leaves out 00 00 00 x at positions 4k

  // Works on pairs of bytes at even offsets. The bytes 41 00 count as a little-endian hit, 00 41
  // as a big-endian one.
  void Add(uint8_t b) {
    if (count < 4) head[count] = b;
    memmove(last, last + 1, 3);
    last[3] = b;
    count++;
    // At an odd count the pair is still incomplete.
    if (count % 2 != 0) return;
    uint8_t prev = last[2];
    if (b == 0 && prev <= 0x7f) littleHits++;
    if (b >= 0x01 && b <= 0x7f && prev == 0) {
      // When count is a multiple of four, last holds one whole aligned group. 00 00 00 41 is a
      // UTF-32BE letter, so its second half is no evidence for UTF-16BE.
      bool utf32 = skipUtf32Big && count % 4 == 0 && count > 3 && last[0] == 0 && last[1] == 0;
      if (!utf32) bigHits++;
    }
  }
  // The true count is passed because head is padded with zeros: a stream of just FF FE would
  // otherwise look like the UTF-32LE mark.
  const char* Bom() const { return BomName(head, count < 4 ? static_cast<size_t>(count) : 4); }
  const char* Statistics() const {
    // Hits are counted per pair but compared with bytes, so pure ASCII text in UTF-16 comes close
    // to 50 percent. Ten letters give 10 * 100 / 21 = 47, above the limit of 30. The + 1 avoids a
    // division by zero for an empty stream.
    if (littleHits * 100 / (count + 1) > 30) return "UTF-16LE";
    if (bigHits * 100 / (count + 1) > 30) return "UTF-16BE";
    return nullptr;
  }
};

// Reads the stream in chunks, calling feed for each byte until it asks to
// stop. Returns a read failure, else 0.
template <typename Feed>
ResultCode ScanBytes(Stream* stream, Feed feed) {
  uint8_t buffer[kScanChunk];
  for (;;) {
    uint32_t got = 0;
    ResultCode r = StreamRead(stream, buffer, sizeof buffer, &got);
    if (r < 0) return r;
    for (uint32_t i = 0; i < got; i++)
      if (!feed(buffer[i])) return 0;
    // Tested after the feeding loop, so bytes delivered together with the end-of-stream result
    // still count.
    if (r == 1 || got == 0) return 0;
  }
}

// The charset declaration of a meta tag, searched byte by byte.
class MetaCharsetScanner {
 public:
  // False once the declaration's value is complete.
  bool Feed(uint8_t raw) {
    bool ignore = raw == 0 && previous_ != 0;  // UTF-16 text: look only at the low bytes
    // Remembered for ignored bytes too, so only the first zero after a nonzero byte is skipped.
    // That suits both byte orders: a leading zero of big-endian text reaches Step in Outside,
    // where it does nothing.
    previous_ = raw;
    if (ignore) return true;
    Step(raw);
    return state_ != Done;
  }
  bool Found() const { return state_ == Done; }
  const std::string& Value() const { return value_; }

 private:
  enum State { Outside, AfterLt, InDeclaration, MatchMeta, InMeta, MatchCharset, AfterCharset, BeforeValue,
               InValue, Done };

  static uint8_t Lower(uint8_t c) { return c >= 'A' && c <= 'Z' ? static_cast<uint8_t>(c + 32) : c; }

  // Matching uses the lower-case byte while the value keeps the raw one. <META
  // charset="Shift_JIS"> runs through AfterLt, MatchMeta, InMeta, MatchCharset, AfterCharset,
  // BeforeValue and InValue to Done, with the value Shift_JIS.
  void Step(uint8_t raw) {
    uint8_t c = Lower(raw);
    switch (state_) {
      case Outside:
        if (c == '<') state_ = AfterLt;
        break;
      case AfterLt:
        if (c == '!') {
          state_ = InDeclaration;
        } else if (c == 'm') {
          state_ = MatchMeta;
          // The 'm' just seen is the first matched letter, so MatchMeta goes on with "meta"[1].
          matched_ = 1;
        } else {
          state_ = Outside;
        }
        break;
      case InDeclaration:
        // The first '>' ends the declaration, also inside a comment; what follows is scanned as
        // ordinary markup.
        if (c == '>') state_ = Outside;
        break;
      case MatchMeta:
        if (c != "meta"[matched_]) {
          state_ = Outside;
        } else if (++matched_ == 4) {
          state_ = InMeta;
        }
        break;
      case InMeta:
        if (c == '>') {
          state_ = Outside;
        } else if (c == 'c') {
          state_ = MatchCharset;
          matched_ = 1;
        }
        break;
      case MatchCharset:
        if (c == "charset"[matched_]) {
          if (++matched_ == 7) state_ = AfterCharset;
        } else {
          // A failed match stays within the tag. In content="text/html; charset=utf-8" the 'c' of
          // content fails at 'o', and the later charset is still found.
          state_ = c == '>' ? Outside : InMeta;
        }
        break;
      case AfterCharset:
        if (c == '=')
          state_ = BeforeValue;
        else if (c != ' ' && !(c >= 9 && c <= 13))
          state_ = Outside;
        break;
      case BeforeValue:
        if (c == ' ' || c == '\t') break;
        if (c == '"' || c == '\'') {
          state_ = InValue;
        } else if (c == '>') {
          // No value was given. Done with an empty value makes CodePageScanHtml use the locale's
          // encoding.
          state_ = Done;
        } else {
          state_ = InValue;
          value_.push_back(static_cast<char>(raw));
        }
        break;
      case InValue:
        // The size test caps the value at 99 characters, so a missing closing quote cannot make it
        // swallow the document.
        if (c == ' ' || c == '"' || c == '\'' || c == '>' || value_.size() == 99)
          state_ = Done;
        else
          value_.push_back(static_cast<char>(raw));
        break;
      case Done:
        break;
    }
  }

  State state_ = Outside;
  int matched_ = 0;
  uint8_t previous_ = 0;
  std::string value_;
};

// Reads up to capacity bytes from the start, appending reads.
ResultCode ReadHead(Stream* stream, uint8_t* buffer, uint32_t capacity, uint32_t* got) {
  *got = 0;
  // Repeats because one read may deliver less than was asked for. An early end is not an error;
  // the caller must look at *got.
  while (*got < capacity) {
    uint32_t n = 0;
    ResultCode r = StreamRead(stream, buffer + *got, capacity - *got, &n);
    if (r < 0) return r;
    *got += n;
    if (r == 1 || n == 0) break;
  }
  return 0;
}

// A prefix test, so byte-order endings and suffixes such as "UTF-16LE//IGNORE" match as well. The
// name must already be in upper case.
bool IsUnit(const std::string& upper, const char* prefix) { return upper.compare(0, strlen(prefix), prefix) == 0; }

// One pass of iconv over the input into out (or, with out null, through a
// scratch buffer just to count). Returns the bytes produced or -1 with errno
// set; adds the irreversible conversions to *irreversible.
int64_t RunConversion(iconv_t cd, const void* input, size_t length, uint8_t* out, size_t capacity,
                      uint64_t* irreversible) {
  char scratch[4096];
  char* ip = const_cast<char*>(static_cast<const char*>(input));
  size_t il = length;
  int64_t total = 0;
  // Puts the descriptor into its initial state, so nothing left over from an earlier conversion
  // affects this one.
  iconv(cd, nullptr, nullptr, nullptr, nullptr);
  for (;;) {
    // When measuring, each round reuses the scratch buffer from its start; when filling, output
    // continues at total.
    char* op = out ? reinterpret_cast<char*>(out) + total : scratch;
    size_t room = out ? capacity - static_cast<size_t>(total) : sizeof scratch;
    size_t ol = room;
    size_t before = il;
    // With no input left, the call with a null input writes the sequence that returns a stateful
    // encoding to its initial state. Those bytes belong to the total, also for empty input.
    size_t rc = il ? iconv(cd, &ip, &il, &op, &ol) : iconv(cd, nullptr, nullptr, &op, &ol);
    int err = errno;
    total += static_cast<int64_t>(room - ol);
    bool progress = before != il || room != ol;
    if (rc != static_cast<size_t>(-1)) {
      *irreversible += rc;
      if (before == 0) return total;  // that was the closing reset
      continue;                       // all input in: emit the reset sequence next
    }
    // While measuring, a full scratch buffer just means another round, as iconv has advanced ip
    // and il. With a real output buffer E2BIG ends in the failure return below.
    if (err == E2BIG && !out) continue;
    if (err == EINVAL) {
      il = 0;  // an incomplete character at the end is left out
      continue;
    }
    // With //IGNORE glibc reports EILSEQ after skipping, possibly before the
    // end: calling again goes on. A stop that makes no progress is real.
    if (err == EILSEQ && progress) continue;
    // This reset may change errno, hence the saved copy is put back after it.
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
    errno = err;
    return -1;
  }
}

// Returns the number of irreversible conversions, not the size. On success the caller owns *block;
// *size leaves out the terminator.
int64_t ConvertInto(Heap* heap, iconv_t cd, const void* input, size_t length, void** block, size_t* size,
                    size_t terminator) {
  *block = nullptr;
  if (size) *size = 0;
  int64_t measured = CodePageMeasure(input, cd, length);
  if (measured < 0) return -1;
  size_t bytes;
  // Without a terminator one spare byte is still requested, so an empty result does not ask for
  // zero bytes. "AB" to UTF-16LE with a terminator of 2 needs 4 + 2 = 6 bytes and reports a size
  // of 4.
  if (!SizeAdd(static_cast<size_t>(measured), terminator ? terminator : 1, &bytes)) {
    errno = ENOMEM;
    return -1;
  }
  auto* out = static_cast<uint8_t*>(MemoryAlloc(heap, 0, bytes));
  if (!out) {
    errno = ENOMEM;
    return -1;
  }
  uint64_t irreversible = 0;
  // The capacity passed is the measured size, which keeps the terminator's room out of iconv's
  // reach.
  int64_t produced = RunConversion(cd, input, length, out, static_cast<size_t>(measured), &irreversible);
  if (produced != measured) {
    // A pass that produces a different length than was measured sets no errno of its own, so
    // EILSEQ stands in. The value is saved because freeing the block may change errno.
    int err = produced < 0 ? errno : EILSEQ;
    MemoryFree(heap, 0, out);
    errno = err;
    return -1;
  }
  if (terminator) memset(out + measured, 0, terminator);
  *block = out;
  if (size) *size = static_cast<size_t>(measured);
  return static_cast<int64_t>(irreversible);
}

}  // namespace

const char* CodePageLocaleName() {
  const char* codeset = nl_langinfo(CODESET);
  // That name is what glibc reports for plain ASCII in the C locale, which is also in force until
  // a program calls setlocale. UTF-8 is used there, as it contains ASCII.
  if (!codeset || !*codeset || strcmp(codeset, "ANSI_X3.4-1968") == 0) return "UTF-8";
  return codeset;
}

// On success the caller closes the descriptor with iconv_close. After a failure it holds iconv's
// error value and must not be closed.
ResultCode CodePageOpen(const char* to, const char* from, iconv_t* descriptor) {
  std::string t = ResolveName(to), f = ResolveName(from);
  iconv_t cd = iconv_open(t.c_str(), f.c_str());
  if (cd == reinterpret_cast<iconv_t>(-1)) {
    *descriptor = cd;
    return ErrorFailure;
  }
  *descriptor = cd;
  return 0;
}

uint32_t CodePageUnitSize(const char* name) {
  // A null or empty name is judged by the locale's encoding. Names that match neither list below
  // count as one byte per unit, UTF-8 among them.
  std::string upper = ResolveName(name);
  for (char& c : upper)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  for (const char* p : {"UTF-16", "UTF16", "UCS-2", "UCS2", "UNICODE"})
    if (IsUnit(upper, p)) return 2;
  for (const char* p : {"UTF-32", "UTF32", "UCS-4", "UCS4", "WCHAR_T"})
    if (IsUnit(upper, p)) return 4;
  return 1;
}

ResultCode CodePageScanPlainText(Heap* heap, Stream* stream, char** name) {
  *name = nullptr;
  ResultCode r = StreamSeek(stream, 0, StreamSeekBegin);
  if (r < 0) return r;
  TextStats stats;
  stats.skipUtf32Big = true;
  r = ScanBytes(stream, [&](uint8_t b) {
    stats.Add(b);
    // The statistics need the whole stream, so this feed does not stop early.
    return true;
  });
  if (r < 0) {
    StreamSeek(stream, 0, StreamSeekBegin);
    return r;
  }
  // Here a failed rewind is an error, since the caller would go on reading from the wrong place.
  r = StreamSeek(stream, 0, StreamSeekBegin);
  if (r < 0) return r;
  const char* found = stats.Bom();
  if (!found) found = stats.Statistics();
  if (!found) found = CodePageLocaleName();
  return NewName(heap, found, name);
}

ResultCode CodePageScanHtml(Heap* heap, Stream* stream, char** name) {
  *name = nullptr;
  ResultCode r = StreamSeek(stream, 0, StreamSeekBegin);
  if (r < 0) return r;
  TextStats stats;
  MetaCharsetScanner meta;
  r = ScanBytes(stream, [&](uint8_t b) {
    stats.Add(b);
    // The scan stops once the declaration is complete. The statistics then cover just the bytes so
    // far, but they are consulted only when no declaration was found; the mark's four bytes have
    // been seen by then.
    return meta.Feed(b);
  });
  StreamSeek(stream, 0, StreamSeekBegin);
  if (r < 0) return r;
  std::string found;
  if (const char* bom = stats.Bom())
    found = bom;
  else if (meta.Found())
    found = meta.Value().empty() ? CodePageLocaleName() : meta.Value();
  else if (const char* s = stats.Statistics())
    found = s;
  else
    found = CodePageLocaleName();
  return NewName(heap, found, name);
}

ResultCode CodePageScanXml(char** name, Heap* heap, Stream* stream) {
  *name = nullptr;
  uint8_t head[1024];
  uint32_t got = 0;
  ResultCode r = StreamSeek(stream, 0, StreamSeekBegin);
  if (r < 0) return r;
  r = ReadHead(stream, head, 4, &got);
  StreamSeek(stream, 0, StreamSeekBegin);
  if (r < 0) return r;
  // Too short for the tests on four bytes below, so UTF-8 is reported without looking at the
  // content.
  if (got < 4) return NewName(heap, "UTF-8", name);
  const uint8_t* b = head;
  const char* found = BomName(b, 4);
  if (!found) {
    // An XML document starts with '<', and the zeros around it show unit size and byte order. The
    // four-byte patterns come first because 3C 00 00 00 also begins with the UTF-16LE pattern 3C
    // 00.
    if (b[0] == 0 && b[1] == 0 && b[2] == 0 && b[3] == '<') found = "UTF-32BE";
    else if (b[0] == '<' && b[1] == 0 && b[2] == 0 && b[3] == 0) found = "UTF-32LE";
    else if (b[0] == 0 && b[1] == '<') found = "UTF-16BE";
    else if (b[0] == '<' && b[1] == 0) found = "UTF-16LE";
  }
  if (found) return NewName(heap, found, name);
  if (b[0] == '<') {
    // The stream was rewound above, so this reads from the beginning again and replaces the four
    // bytes in head.
    r = ReadHead(stream, head, sizeof head, &got);
    StreamSeek(stream, 0, StreamSeekBegin);
    if (r < 0) return r;
    std::string text(reinterpret_cast<const char*>(head), got);
    size_t at = text.find("encoding=\"");
    if (at != std::string::npos) {
      // 10 is the length of encoding=" with its quote. An empty or unterminated value falls
      // through to UTF-8.
      size_t start = at + 10;
      size_t end = text.find('"', start);
      if (end != std::string::npos && end > start) return NewName(heap, text.substr(start, end - start), name);
    }
  }
  return NewName(heap, "UTF-8", name);
}

int64_t CodePageMeasure(const void* input, iconv_t descriptor, size_t length) {
  uint64_t irreversible = 0;
  int64_t n = RunConversion(descriptor, input, length, nullptr, 0, &irreversible);
  // Leaves the descriptor in its initial state for the filling pass.
  iconv(descriptor, nullptr, nullptr, nullptr, nullptr);
  return n;
}

int64_t CodePageConvertBuffer(iconv_t descriptor, const void* input, size_t length, void* output, size_t capacity,
                              size_t* needed) {
  int64_t measured = CodePageMeasure(input, descriptor, length);
  if (measured < 0) return -1;
  // Set before the capacity test, so that a caller who gets E2BIG knows what size to come back
  // with. Nothing has been written to output at that point.
  if (needed) *needed = static_cast<size_t>(measured);
  if (capacity < static_cast<uint64_t>(measured)) {
    errno = E2BIG;
    return -1;
  }
  uint64_t irreversible = 0;
  int64_t produced =
      RunConversion(descriptor, input, length, static_cast<uint8_t*>(output), capacity, &irreversible);
  if (produced < 0) return -1;
  return static_cast<int64_t>(irreversible);
}

int64_t CodePageConvertAlloc(Heap* heap, iconv_t descriptor, const void* input, size_t length, void** block,
                             size_t* size) {
  return ConvertInto(heap, descriptor, input, length, block, size, 0);
}

int64_t CodePageConvertString(Heap* heap, iconv_t descriptor, const void* input, size_t length, void** block,
                              size_t* size) {
  // Two zero bytes end a string of 8-bit units as well as one of 16-bit units.
  return ConvertInto(heap, descriptor, input, length, block, size, 2);
}

int64_t CodePageConvertStringClose(Heap* heap, iconv_t descriptor, const void* input, size_t length, void** block,
                                   size_t* size) {
  int64_t r = CodePageConvertString(heap, descriptor, input, length, block, size);
  // The descriptor is closed whether or not the conversion worked, and iconv_close may change
  // errno, which CodePageDecodeText reads to tell ENOMEM from other failures.
  int err = errno;
  iconv_close(descriptor);
  errno = err;
  return r;
}

ResultCode CodePageDecodeText(Heap* heap, const char* from, const void* input, size_t length, char16_t** text,
                              size_t* count) {
  *text = nullptr;
  if (count) *count = 0;
  iconv_t cd;
  // //IGNORE lets the conversion go on past characters it cannot convert, leaving them out.
  if (CodePageOpen("UTF-16LE//IGNORE", from, &cd) < 0) return ErrorFailure;
  void* block = nullptr;
  size_t size = 0;
  int64_t r = CodePageConvertStringClose(heap, cd, input, length, &block, &size);
  if (r < 0) return errno == ENOMEM ? ErrorOutOfMemory : ErrorFailure;
  auto* wide = static_cast<char16_t*>(block);
  size_t units = size / 2;
  if (units > 0 && wide[0] == 0xfeff) {
    // Moving units elements takes the text after the mark plus the terminator. FEFF 'A' 0 has
    // units 2: two elements move, and the count becomes 1.
    memmove(wide, wide + 1, units * sizeof(char16_t));  // the terminator moves too
    units--;
  }
  *text = wide;
  if (count) *count = units;
  return 0;
}
