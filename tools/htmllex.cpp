// htmllex: lexes UTF-8 from standard input and prints one line per token,
// TYPE "TEXT" (C escapes; \xHH outside 0x20-0x7E). Invalid UTF-8 bytes become
// U+FFFD and encoded surrogates pass, so the lexer's own rules judge them.
//   -m MODE   invalid-character mode 0, 1 (default) or 2
//   -f FLAG   callback flag (0 default); the callback accepts everything
//   -p        print each token's line:column:offset after its type
//   -stats    a last line "read N": code points the lexer read
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <iterator>
#include <string>

#include "template/htmleventrecorder.h"

namespace {

ResultCode AcceptAll(void*, int32_t, uint32_t, uint64_t, uint64_t, uint64_t) { return ResultOk; }

}  // namespace

int main(int argc, char** argv) {
  int mode = 1, flag = 0;
  bool positions = false, stats = false;
  for (int i = 1; i < argc; i++) {
    if (!strcmp(argv[i], "-m") && i + 1 < argc) mode = atoi(argv[++i]);
    else if (!strcmp(argv[i], "-f") && i + 1 < argc) flag = atoi(argv[++i]);
    else if (!strcmp(argv[i], "-p")) positions = true;
    else if (!strcmp(argv[i], "-stats")) stats = true;
    else {
      fprintf(stderr, "usage: htmllex [-m mode] [-f flag] [-p] [-stats] < input\n");
      return 2;
    }
  }
  std::string input((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
  Stream* in = nullptr;
  HtmlLexer* lexer = nullptr;
  ResultCode rc = HtmlRecordStreamFromUtf8(input, &in);
  if (Succeeded(rc)) rc = HtmlLexerCreate(ProcessHeap(), mode, 0xfffd, flag, nullptr, AcceptAll, in, &lexer);
  std::string out;
  while (Succeeded(rc)) {
    HtmlToken* t = nullptr;
    rc = HtmlLexerNextToken(lexer, &t);
    if (rc != ResultOk) break;
    out += std::to_string(t->type);
    if (positions) {
      out += " " + std::to_string(t->line) + ":" + std::to_string(t->column) + ":" + std::to_string(t->offset);
    }
    out += " " + HtmlEventRecorder::Quote(t) + "\n";
    HtmlTokenRelease(t);
    if (out.size() > (1 << 16)) {
      fwrite(out.data(), 1, out.size(), stdout);
      out.clear();
    }
  }
  fwrite(out.data(), 1, out.size(), stdout);
  int status = 0;
  if (Failed(rc)) {
    printf("error 0x%08x\n", static_cast<unsigned>(rc));
    status = 1;
  }
  if (stats && lexer) printf("read %llu\n", static_cast<unsigned long long>(HtmlLexerReadCount(lexer)));
  HtmlLexerDestroy(lexer);
  if (in) StreamClose(in, 0);
  HtmlTokenTrimCache();
  return status;
}
