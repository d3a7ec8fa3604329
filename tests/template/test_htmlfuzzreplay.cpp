// Replays the fuzz entry point over the seeds and the saved crashers, so
// every build (the sanitizer build too) runs what the fuzzer found.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "template/htmlfuzzentry.h"

TEST(HtmlFuzzReplay, SeedsAndCrashers) {
  size_t n = 0;
  for (const char* dir : {ZORVO_SOURCE_DIR "/tests/template/corpus", ZORVO_SOURCE_DIR "/tests/template/crashers"}) {
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
      if (!entry.is_regular_file()) continue;
      std::ifstream in(entry.path(), std::ios::binary);
      std::ostringstream s;
      s << in.rdbuf();
      std::string bytes = s.str();
      SCOPED_TRACE(entry.path().string());
      EXPECT_EQ(LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()), 0);
      n++;
    }
  }
  EXPECT_GE(n, 8u);
}
