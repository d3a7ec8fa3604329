// The fuzz entry point over the HTML lexer and tree builder: any bytes must
// pass the document checks (htmlcheck.h) without a crash or a sanitizer
// report. Built into a libFuzzer binary by tests/template/fuzz_html.cpp
// (see README) and replayed over the seeds and saved crashers by
// test_htmlfuzzreplay.cpp in every build.
#pragma once
#include <cstdio>
#include <cstdlib>
#include <string>

#include "template/htmlcheck.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string why;
  if (!htmlcheck::CheckDocument(std::string(reinterpret_cast<const char*>(data), size), &why)) {
    fprintf(stderr, "html fuzz check failed: %s\n", why.c_str());
    abort();
  }
  HtmlTokenTrimCache();
  return 0;
}
