/*
 * Tests finding the encoding of a stream and converting text between encodings through iconv.
 * Detection runs over streams placed away from their start and must leave them at position 0, so
 * that a caller can read the whole text afterwards. A byte-order mark decides first, then a
 * declaration in the text, then the pattern of zero bytes, and last a default: the locale's
 * encoding for plain text and HTML, UTF-8 for XML. The conversion tests use one descriptor for
 * several calls, so a call must not leave state behind that disturbs the next. Results allocated
 * on the heap are freed by the test.
 */
#include "base/codepage.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cstring>
#include <string>

#include "base/streams/memorystream.h"

namespace {

// The explicit length keeps zero bytes inside the data, where a plain char pointer would stop at
// the first one.
std::string B(const char* s, size_t n) { return std::string(s, n); }
// Works on string literals only: sizeof counts the embedded zeros, and the 1 taken off is the
// terminator.
#define BYTES(lit) B(lit, sizeof(lit) - 1)

// A seekable stream holding bytes, positioned away from 0 to prove the rewind.
struct Source {
  StreamHolder h;
  // Writing leaves the position behind the last byte, and nothing here seeks back.
  explicit Source(const std::string& bytes) {
    EXPECT_EQ(0, MemoryStreamCreate(ProcessHeap(), 0, h.out()));
    EXPECT_EQ(0, StreamWriteAll(h.get(), bytes.data(), static_cast<uint32_t>(bytes.size())));
  }
};

typedef ResultCode (*Detector)(Heap*, Stream*, char**);
// Swaps the arguments into the order of the other detectors, so that all three fit one table.
ResultCode ScanXml(Heap* heap, Stream* s, char** name) { return CodePageScanXml(name, heap, s); }

std::string Detect(Detector d, const std::string& bytes) {
  Source src(bytes);
  char* name = nullptr;
  EXPECT_EQ(0, d(ProcessHeap(), src.h.get(), &name));
  // Starts at 99, so a position call that writes nothing cannot pass for a rewound stream.
  uint64_t pos = 99;
  StreamGetPosition(src.h.get(), &pos);
  EXPECT_EQ(0u, pos) << "stream not rewound";
  std::string out = name ? name : "(null)";
  MemoryFree(ProcessHeap(), 0, name);
  return out;
}

struct DetectCase {
  const char* what;
  Detector detector;
  std::string bytes;
  std::string expected;  // "" means the locale code page's name
};

TEST(CodePageDetect, Fixtures) {
  // Marks overlap: FF FE 00 00 begins with the two-byte mark FF FE, so testing that one first
  // would report UTF-16LE. Without a mark, zeros at odd offsets mean little-endian and at even
  // offsets big-endian; one zero in 17 bytes is too few to count. In the UTF-16 document the
  // digits are written as \x31 and \x36 because \0 followed by 1 would be read as one octal
  // escape.
  const DetectCase cases[] = {
      // Byte-order marks: the four-byte ones win over the two-byte ones.
      {"utf8 bom", CodePageScanPlainText, BYTES("\xef\xbb\xbfhello"), "UTF-8"},
      {"utf32le bom", CodePageScanPlainText, BYTES("\xff\xfe\x00\x00h\x00\x00\x00"), "UTF-32LE"},
      {"utf32be bom", CodePageScanPlainText, BYTES("\x00\x00\xfe\xff\x00\x00\x00h"), "UTF-32BE"},
      {"utf16le bom", CodePageScanPlainText, BYTES("\xff\xfeh\x00i\x00"), "UTF-16LE"},
      {"utf16be bom", CodePageScanPlainText, BYTES("\xfe\xff\x00h\x00i"), "UTF-16BE"},
      {"bom beats meta", CodePageScanHtml, BYTES("\xef\xbb\xbf<meta charset=latin1>"), "UTF-8"},
      // Zero-byte statistics.
      {"utf16le by zeros", CodePageScanPlainText, BYTES("a\0b\0c\0"), "UTF-16LE"},
      {"utf16be by zeros", CodePageScanPlainText, BYTES("\0a\0b\0c"), "UTF-16BE"},
      {"ascii", CodePageScanPlainText, "plain ascii text", ""},
      {"empty", CodePageScanPlainText, "", ""},
      {"few zeros", CodePageScanPlainText, BYTES("abcdefghij\0klmnop"), ""},
      // META charset declarations.
      {"meta charset quoted", CodePageScanHtml, "<html><head><meta charset=\"utf-8\"></head>", "utf-8"},
      {"meta content", CodePageScanHtml,
       "<meta http-equiv=\"Content-Type\" content=\"text/html; charset=iso-8859-1\">", "iso-8859-1"},
      {"upper case unquoted", CodePageScanHtml, "<HTML><META CHARSET=windows-1252></HTML>", "windows-1252"},
      {"single quotes", CodePageScanHtml, "<meta charset='koi8-r'>", "koi8-r"},
      {"blanks around =", CodePageScanHtml, "<meta charset \t= \"x-1\">", "x-1"},
      {"empty value", CodePageScanHtml, "<meta charset=>", ""},
      {"comment is skipped", CodePageScanHtml, "<!-- x --><meta charset=big5>", "big5"},
      {"charset outside meta", CodePageScanHtml, "<p>charset=big5</p>", ""},
      {"utf16 document", CodePageScanHtml,
       BYTES("<\0m\0e\0t\0a\0 \0c\0h\0a\0r\0s\0e\0t\0=\0\"\0u\0t\0f\0-\0\x31\0\x36\0\"\0>\0"), "utf-16"},
      {"no declaration, zeros", CodePageScanHtml, BYTES("<\0p\0>\0h\0i\0"), "UTF-16LE"},
      {"no declaration", CodePageScanHtml, "<html><p>hello</p></html>", ""},
      {"value capped at 99", CodePageScanHtml, "<meta charset=" + std::string(150, 'x') + ">",
       std::string(99, 'x')},
      // XML declarations and the first bytes.
      {"xml declaration", ScanXml, "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><a/>", "ISO-8859-1"},
      {"xml single quotes", ScanXml, "<?xml version='1.0' encoding='ISO-8859-1'?><a/>", "UTF-8"},
      {"xml no declaration", ScanXml, "<a>text</a>", "UTF-8"},
      {"xml utf16le", ScanXml, BYTES("<\0?\0x\0"), "UTF-16LE"},
      {"xml utf16be", ScanXml, BYTES("\0<\0?\0x"), "UTF-16BE"},
      {"xml utf32le", ScanXml, BYTES("<\0\0\0?\0\0\0"), "UTF-32LE"},
      {"xml utf32be", ScanXml, BYTES("\0\0\0<\0\0\0?"), "UTF-32BE"},
      {"xml bom", ScanXml, BYTES("\xef\xbb\xbf<?xml encoding=\"latin1\"?>"), "UTF-8"},
      {"xml too short", ScanXml, "<a>", "UTF-8"},
      {"xml unterminated value", ScanXml, "<?xml encoding=\"latin1", "UTF-8"},
  };
  for (const DetectCase& c : cases) {
    // The locale's name depends on the machine, so it is looked up at run time instead of being
    // fixed in the table.
    std::string expected = c.expected.empty() ? CodePageLocaleName() : c.expected;
    EXPECT_EQ(expected, Detect(c.detector, c.bytes)) << c.what;
  }
}

// A stream whose reads fail after some bytes: the failure is returned.
struct FailingStream : Stream {
  // Counts calls; the test creates the object with {} so that it starts at 0.
  int reads;
};
ResultCode FailRead(Stream* s, void* b, uint32_t n, uint32_t* r) {
  // The first read delivers a single '<', so the error arrives in the middle of detection, with
  // data already read.
  if (static_cast<FailingStream*>(s)->reads++ == 0 && n > 0) {
    static_cast<char*>(b)[0] = '<';
    *r = 1;
    return 0;
  }
  *r = 0;
  return ErrorAccessDenied;
}
// Seeking succeeds, so the read error is the only failure a detector can meet and return.
ResultCode FailSeek(Stream*, int64_t, uint32_t) { return 0; }

TEST(CodePageDetect, ReadFailureIsReturned) {
  // Positional slots: read, write, seek. The rest are null.
  static const StreamOps ops = {FailRead, nullptr, FailSeek};
  for (Detector d : {CodePageScanPlainText, CodePageScanHtml, ScanXml}) {
    FailingStream s{};
    s.ops = &ops;
    s.heap = ProcessHeap();
    // A non-null start value shows that the name is cleared on failure.
    char* name = reinterpret_cast<char*>(1);
    EXPECT_EQ(ErrorAccessDenied, d(ProcessHeap(), &s, &name));
    EXPECT_EQ(nullptr, name);
  }
}

struct Descriptor {
  // The value iconv_open returns on failure; the destructor does not pass it to iconv_close.
  iconv_t cd = reinterpret_cast<iconv_t>(-1);
  Descriptor(const char* to, const char* from) { EXPECT_EQ(0, CodePageOpen(to, from, &cd)); }
  ~Descriptor() {
    if (cd != reinterpret_cast<iconv_t>(-1)) iconv_close(cd);
  }
};

TEST(CodePageConvert, MeasureAndBuffer) {
  Descriptor d("UTF-16LE", "UTF-8");
  const char text[] = "h\xc3\xa9llo \xe2\x82\xac";  // 7 characters
  // Sizes are in bytes: 7 characters of two bytes each make 14. The target names its byte order,
  // so no mark is added to the sum.
  EXPECT_EQ(14, CodePageMeasure(text, d.cd, strlen(text)));
  // An incomplete character at the end is left out.
  EXPECT_EQ(2, CodePageMeasure("a\xe2\x82", d.cd, 3));

  char out[14];
  // Filled with a marker so that any byte written by the failing call below would show.
  memset(out, 'z', sizeof out);
  size_t needed = 0;
  // One byte short of the 14 needed. The call fails but still reports the full size, so a caller
  // can allocate and try again.
  EXPECT_EQ(-1, CodePageConvertBuffer(d.cd, text, strlen(text), out, 13, &needed));
  EXPECT_EQ(14u, needed);
  EXPECT_EQ(std::string(14, 'z'), std::string(out, 14)) << "nothing is written when it does not fit";
  EXPECT_EQ(0, CodePageConvertBuffer(d.cd, text, strlen(text), out, 14, &needed));
  EXPECT_EQ(0, memcmp(out, u"h\u00e9llo \u20ac", 14));

  // Without //IGNORE an invalid byte fails the whole conversion.
  EXPECT_EQ(-1, CodePageMeasure("ab\xff" "cd", d.cd, 5));
  Descriptor ignore("UTF-16LE//IGNORE", "UTF-8");
  // The bad byte is skipped and the four letters left take 8 bytes.
  EXPECT_EQ(8, CodePageMeasure("ab\xff" "cd", ignore.cd, 5));
}

TEST(CodePageConvert, AllocAndString) {
  Descriptor d("UTF-8", "UTF-16LE");
  const char16_t wide[] = u"\u00e9t\u00e9";
  void* block = nullptr;
  size_t size = 0;
  // 6 is the length in bytes of the three UTF-16 units, without their terminator. They become 2 +
  // 1 + 2 = 5 bytes of UTF-8.
  ASSERT_EQ(0, CodePageConvertAlloc(ProcessHeap(), d.cd, wide, 6, &block, &size));
  EXPECT_EQ("\xc3\xa9t\xc3\xa9", std::string(static_cast<char*>(block), size));
  MemoryFree(ProcessHeap(), 0, block);

  ASSERT_EQ(0, CodePageConvertString(ProcessHeap(), d.cd, wide, 6, &block, &size));
  EXPECT_EQ(5u, size);
  // Two zero bytes follow the text and are not part of size. That is enough to end a UTF-16 string
  // as well as a byte string.
  EXPECT_EQ(0, static_cast<char*>(block)[5]);
  EXPECT_EQ(0, static_cast<char*>(block)[6]);
  MemoryFree(ProcessHeap(), 0, block);

  // An empty input still gives a terminated string.
  ASSERT_EQ(0, CodePageConvertString(ProcessHeap(), d.cd, wide, 0, &block, &size));
  EXPECT_EQ(0u, size);
  EXPECT_EQ(0, static_cast<char*>(block)[0]);
  MemoryFree(ProcessHeap(), 0, block);

  iconv_t cd;
  ASSERT_EQ(0, CodePageOpen("UTF-16LE", "UTF-8", &cd));
  ASSERT_EQ(0, CodePageConvertStringClose(ProcessHeap(), cd, "ok", 2, &block, &size));
  // Compares 6 bytes: two units of text and the two-byte terminator.
  EXPECT_EQ(0, memcmp(block, u"ok", 6));
  MemoryFree(ProcessHeap(), 0, block);

  EXPECT_EQ(ErrorFailure, CodePageOpen("NO-SUCH-CODE", "UTF-8", &cd));
}

TEST(CodePageConvert, DecodeTextDropsLeadingMark) {
  struct Case {
    const char* from;
    std::string bytes;
    std::u16string expected;
  } cases[] = {
      {"UTF-8", BYTES("\xef\xbb\xbfvar x;"), u"var x;"},
      {"UTF-16LE", BYTES("\xff\xfex\0"), u"x"},
      {"UTF-16BE", BYTES("\xfe\xff\0x"), u"x"},
      {"UTF-8", "no mark", u"no mark"},
      // Only a leading mark goes; one inside the text stays.
      {"UTF-8", BYTES("a\xef\xbb\xbf"), u"a\ufeff"},
      {"UTF-8", BYTES("a\xff" "b"), u"ab"},  // invalid input is dropped, not fatal
      {"UTF-8", "", u""},
  };
  for (const Case& c : cases) {
    char16_t* text = nullptr;
    size_t count = 99;
    ASSERT_EQ(0, CodePageDecodeText(ProcessHeap(), c.from, c.bytes.data(), c.bytes.size(), &text, &count));
    // count is in UTF-16 units, not bytes, and leaves out the terminator checked below.
    EXPECT_EQ(c.expected, std::u16string(text, count)) << c.from << " " << c.bytes;
    EXPECT_EQ(0, text[count]);
    MemoryFree(ProcessHeap(), 0, text);
  }
  char16_t* text = nullptr;
  EXPECT_EQ(ErrorFailure, CodePageDecodeText(ProcessHeap(), "NO-SUCH-CODE", "x", 1, &text, nullptr));
}

TEST(CodePageLocale, CLocaleCountsAsUtf8) {
  // Copied into a string, because the text setlocale returns may be overwritten by the next call.
  // The locale belongs to the whole process, so it is put back at the end.
  std::string saved = setlocale(LC_CTYPE, nullptr);
  ASSERT_NE(nullptr, setlocale(LC_CTYPE, "C"));
  EXPECT_STREQ("UTF-8", CodePageLocaleName());
  // The empty name is the locale code page: UTF-8 text survives.
  iconv_t cd;
  ASSERT_EQ(0, CodePageOpen("UTF-16LE", "", &cd));
  void* block = nullptr;
  size_t size = 0;
  // 9 is the length in bytes: three letters, two for U+00E9, a blank and three for U+20AC. The
  // result is 12 bytes, halved below to get 6 units.
  ASSERT_EQ(0, CodePageConvertStringClose(ProcessHeap(), cd, "caf\xc3\xa9 \xe2\x82\xac", 9, &block, &size));
  EXPECT_EQ(u"caf\u00e9 \u20ac", std::u16string(static_cast<char16_t*>(block), size / 2));
  MemoryFree(ProcessHeap(), 0, block);
  Source src("plain");
  char* name = nullptr;
  // "plain" has neither a mark nor zero bytes, so detection falls through to the locale's name.
  ASSERT_EQ(0, CodePageScanPlainText(ProcessHeap(), src.h.get(), &name));
  EXPECT_STREQ("UTF-8", name);
  MemoryFree(ProcessHeap(), 0, name);
  setlocale(LC_CTYPE, saved.c_str());
}

TEST(CodePageLocale, UnitSizes) {
  // The unit is the smallest code unit, not the longest character, so UTF-8 gives 1. Case and a
  // suffix such as //IGNORE make no difference, and the empty name stands for the locale's
  // encoding.
  struct {
    const char* name;
    uint32_t unit;
  } cases[] = {{"UTF-8", 1}, {"ISO-8859-1", 1}, {"UTF-16LE", 2}, {"utf-16be", 2}, {"UCS-2", 2},
               {"UTF-32", 4}, {"UCS-4LE", 4}, {"", 1}, {"UTF-16LE//IGNORE", 2}};
  for (const auto& c : cases) EXPECT_EQ(c.unit, CodePageUnitSize(c.name)) << c.name;
}

}  // namespace
