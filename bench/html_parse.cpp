// bench_html_parse [file]: parse speed of the HTML lexer and tree builder
// against libxml2's HTML parser, over the same bytes: the given file, else
// every HTML page under /usr/share/doc (gzipped ones unpacked) joined, else
// generated pages; at least 8 MB either way (repeated to reach it).
// Prints MB/s, best of 5, for: the lexer alone, the lexer and the builder
// with counting handlers (both from UTF-8, converted to code points on the
// way), and libxml2's htmlReadMemory (NOERROR|NOWARNING|NONET).
#include <libxml/HTMLparser.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/streams/memorystream.h"
#include "base/streams/textconvertstream.h"
#include "template/htmllexer.h"
#include "template/htmlparser.h"

namespace {

// Makes one byte string in memory and runs three parsers over it, so that their speeds can be
// compared directly. Input picks and pads the bytes once; main then hands the same string to Ours
// twice, without and with the tree builder, and to Libxml2. BestMBps does the timing and passes
// back a count from the run. Every run creates and destroys its own parser objects, so set-up and
// tear-down are part of each figure.
constexpr size_t kMinimum = 8u << 20;

bool EndsWith(const std::string& s, const std::string& tail) {
  // The size test must come first: for a shorter s the subtraction would wrap around and compare
  // would throw.
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

std::string ReadAll(const std::string& path) {
  std::string bytes;
  if (EndsWith(path, ".gz")) {
    gzFile f = gzopen(path.c_str(), "rb");
    if (!f) return bytes;
    char buffer[65536];
    // gzread gives 0 at the end and -1 on an error; both stop the loop, and what was unpacked so
    // far is kept.
    int n;
    while ((n = gzread(f, buffer, sizeof buffer)) > 0) bytes.append(buffer, static_cast<size_t>(n));
    gzclose(f);
    return bytes;
  }
  // A file that cannot be opened yields an empty string, which sends Input to the generated pages.
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string Input(int argc, char** argv, std::string* what) {
  std::string bytes;
  if (argc > 1) {
    bytes = ReadAll(argv[1]);
    *what = argv[1];
  } else {
    std::vector<std::string> files;
    std::error_code ec;
    // With the error_code overloads a missing directory gives no files instead of an exception,
    // and a failing increment ends the walk with the files found so far.
    for (auto it = std::filesystem::recursive_directory_iterator("/usr/share/doc", ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
      std::string p = it->path().string();
      if (it->is_regular_file(ec) && (EndsWith(p, ".html") || EndsWith(p, ".html.gz"))) files.push_back(p);
    }
    // Directory order is unspecified; sorting keeps the joined input the same from run to run.
    std::sort(files.begin(), files.end());
    for (const std::string& f : files) bytes += ReadAll(f);
    *what = std::to_string(files.size()) + " pages under /usr/share/doc";
  }
  // Also reached when the named file is empty or unreadable; the description is then replaced, so
  // the printed line names what was really parsed.
  if (bytes.empty()) {
    *what = "generated pages";
    // The markup leaves p, li, tr and td unclosed, which gives the builder implied end tags to
    // work out.
    for (int i = 0; bytes.size() < kMinimum; i++) {
      bytes += "<html><head><title>Page " + std::to_string(i) + "</title></head><body><div class=main>"
               "<h1>Heading</h1><p>Some <b>bold</b> and <i>italic</i> text with a <a href=\"/x?y=1\">link</a>."
               "<ul><li>one<li>two</ul><table><tr><td>a<td>b</table></div></body></html>\n";
    }
  }
  // Appends whole copies of the original rather than doubling: 3 MB grows to 6 and then 9 MB.
  std::string once = bytes;
  while (bytes.size() < kMinimum) bytes += once;
  return bytes;
}

struct Counts {
  uint64_t events = 0;
};

// The handlers below all forward here; u is the Counts that Ours gives to HtmlParserCreate.
ResultCode Count0(void* u) { static_cast<Counts*>(u)->events++; return 0; }
ResultCode CountStart(void* u, uint32_t) { return Count0(u); }
ResultCode CountToken(void* u, HtmlToken*) { return Count0(u); }
ResultCode CountOpen(void* u, int32_t, const HtmlEntry*, uint32_t, const HtmlAttributePair*, uint32_t) {
  return Count0(u);
}
ResultCode CountTokens(void* u, HtmlToken* const*, uint32_t) { return Count0(u); }
ResultCode CountEntries(void* u, const HtmlEntry*, uint32_t) { return Count0(u); }
ResultCode CountText(void* u, const HtmlEntry*) { return Count0(u); }
ResultCode CountClose(void* u, int32_t, const HtmlEntry*, uint32_t) { return Count0(u); }
ResultCode CountDistance(void* u, uint32_t) { return Count0(u); }
ResultCode CountPlaceholder(void* u, int32_t, const char*, uint32_t, HtmlToken*) { return Count0(u); }
ResultCode CountWarning(void* u, int32_t, const char*, uint32_t, uint64_t, uint64_t, uint64_t) { return Count0(u); }

// The entries are matched to the fields by position, and neighbours with the same signature could
// be swapped without a compile error.
const HtmlParserHandlers kCounting = {
    CountStart, CountToken, Count0, CountToken, CountToken, CountToken, CountToken, CountToken, CountToken,
    CountOpen, CountTokens, CountEntries, CountText, CountClose, Count0, Count0, CountDistance, CountPlaceholder,
    CountWarning,
};

// Lexes (and builds, with a parser) the UTF-8 bytes; the count of tokens or events.
uint64_t Ours(const std::string& bytes, bool build) {
  Heap* heap = ProcessHeap();
  Stream* raw = nullptr;
  Stream* in = nullptr;
  MemoryStreamCreateFixed(heap, const_cast<char*>(bytes.data()), static_cast<uint32_t>(bytes.size()), &raw);
  // The converter takes over raw, so only the outer stream is closed at the end.
  TextConvertStreamCreate(heap, "UTF-8", "UTF-32LE", raw, StreamOwnsInner, &in);
  HtmlLexer* lexer = nullptr;
  HtmlLexerCreate(heap, 1, 0xfffd, 0, nullptr, nullptr, in, &lexer);
  Counts counts;
  HtmlParser* parser = nullptr;
  if (build) HtmlParserCreate(heap, &kCounting, &counts, &parser);
  uint64_t tokens = 0;
  ResultCode rc = 0;
  for (;;) {
    HtmlToken* t = nullptr;
    rc = HtmlLexerNextToken(lexer, &t);
    // Either the end of the input (1) or a failure (negative).
    if (rc != 0) break;
    tokens++;
    if (parser) {
      // The token is left to the parser here; only the lexer-only pass releases it itself.
      rc = HtmlParserPush(parser, t);
      if (rc < 0) break;
    } else {
      HtmlTokenRelease(t);
    }
  }
  // A 1 here can only come from the lexer, since a push leaves the loop only with a negative code.
  // After a failure the tree is not finished.
  if (parser && rc == 1) rc = HtmlParserFinish(parser);
  if (rc < 0) fprintf(stderr, "parse failed 0x%08x\n", static_cast<unsigned>(rc));
  HtmlParserDestroy(parser);
  HtmlLexerDestroy(lexer);
  StreamClose(in, 0);
  return build ? counts.events : tokens;
}

uint64_t Libxml2(const std::string& bytes) {
  htmlDocPtr doc = htmlReadMemory(bytes.data(), static_cast<int>(bytes.size()), "bench.html", "UTF-8",
                                  HTML_PARSE_NOERROR | HTML_PARSE_NOWARNING | HTML_PARSE_NONET);
  // Freeing the tree falls inside the timed run, as the destroy calls in Ours do.
  if (doc) xmlFreeDoc(doc);
  return doc ? 1 : 0;
}

// Keeps the fastest run, as other load only slows a run down. 8,400,000 bytes in 0.05 s count as
// 168 MB/s. The result is that of the last run.
template <typename F>
double BestMBps(size_t size, F run, uint64_t* result) {
  double best = 0;
  for (int i = 0; i < 5; i++) {
    auto start = std::chrono::steady_clock::now();
    *result = run();
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    best = std::max(best, size / 1e6 / seconds);
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  std::string what;
  std::string bytes = Input(argc, argv, &what);
  printf("input: %s, %.1f MB\n", what.c_str(), bytes.size() / 1e6);
  uint64_t n = 0;
  double lex = BestMBps(bytes.size(), [&] { return Ours(bytes, false); }, &n);
  printf("lexer:                 %7.1f MB/s  (%llu tokens)\n", lex, static_cast<unsigned long long>(n));
  double build = BestMBps(bytes.size(), [&] { return Ours(bytes, true); }, &n);
  printf("lexer and builder:     %7.1f MB/s  (%llu events)\n", build, static_cast<unsigned long long>(n));
  // Done before the timing starts, so that the one-time set-up does not burden the first run.
  xmlInitParser();
  double xml = BestMBps(bytes.size(), [&] { return Libxml2(bytes); }, &n);
  printf("libxml2 htmlReadMemory: %6.1f MB/s\n", xml);
  // Above 1 the builder is the faster one: 60 against 40 MB/s prints 1.50.
  printf("builder / libxml2:     %7.2f\n", build / xml);
  xmlCleanupParser();
  HtmlTokenTrimCache();
  return 0;
}
