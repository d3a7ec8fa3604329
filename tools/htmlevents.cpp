// htmlevents: lexes (mode 1, U+FFFD) and tree-builds UTF-8 from standard
// input and prints one line per builder event (the recorder's line forms).
//   -count   print only the number of events
#include <cstdio>
#include <cstring>
#include <iostream>
#include <iterator>
#include <string>

#include "template/htmleventrecorder.h"

int main(int argc, char** argv) {
  bool countOnly = argc > 1 && !strcmp(argv[1], "-count");
  std::string input((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
  int status = 0;
  {
    HtmlEventRecorder rec(!countOnly);
    ResultCode rc = HtmlRecordText(input, &rec);
    if (countOnly) {
      printf("%llu\n", static_cast<unsigned long long>(rec.total));
    } else {
      std::string text = rec.Text();
      fwrite(text.data(), 1, text.size(), stdout);
    }
    if (Failed(rc)) {
      printf("error 0x%08x\n", static_cast<unsigned>(rc));
      status = 1;
    }
  }
  HtmlTokenTrimCache();
  return status;
}
