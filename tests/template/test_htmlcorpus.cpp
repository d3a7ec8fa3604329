// Every seed of tests/template/corpus and every HTML page under
// /usr/share/doc (gzipped ones unpacked) passes the document checks of
// htmlcheck.h. The pages are split into shards that run in parallel.
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "template/htmlcheck.h"

namespace {

constexpr int kShards = 8;

bool EndsWith(const std::string& s, const std::string& tail) {
  // The length test comes first because `s.size() - tail.size()` is unsigned and would wrap for a
  // path shorter than the tail.
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// Each shard builds this list for itself. A root that can't be opened sets `ec` and is skipped
// without an exception.
std::vector<std::string> Files() {
  std::vector<std::string> files;
  std::error_code ec;
  for (const char* root : {ZORVO_SOURCE_DIR "/tests/template/corpus", "/usr/share/doc"}) {
    for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
      if (!it->is_regular_file(ec)) continue;
      std::string path = it->path().string();
      // Seeds count whatever their extension; below the other root a file must end in .html or
      // .html.gz.
      if (std::string(root).find("corpus") != std::string::npos || EndsWith(path, ".html") ||
          EndsWith(path, ".html.gz"))
        files.push_back(path);
    }
  }
  // Directory order is unspecified, so sorting gives an index the same file in each shard.
  std::sort(files.begin(), files.end());
  return files;
}

bool ReadFile(const std::string& path, std::string* bytes) {
  if (EndsWith(path, ".gz")) {
    gzFile f = gzopen(path.c_str(), "rb");
    if (!f) return false;
    char buffer[65536];
    int n;
    while ((n = gzread(f, buffer, sizeof buffer)) > 0) bytes->append(buffer, static_cast<size_t>(n));
    gzclose(f);
    // gzread returns 0 at the end and a negative number on failure, so a damaged archive is
    // reported instead of passing as a shorter page.
    return n == 0;
  }
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  *bytes = s.str();
  return static_cast<bool>(in) || in.eof();
}

class HtmlCorpus : public ::testing::TestWithParam<int> {};

}  // namespace

TEST_P(HtmlCorpus, EveryDocumentPassesTheChecks) {
  std::vector<std::string> files = Files();
  ASSERT_GE(files.size(), 7u);
  size_t checked = 0;
  // Striding by the shard count splits the list without overlap: shard 3 takes files 3, 11, 19 and
  // so on.
  for (size_t i = static_cast<size_t>(GetParam()); i < files.size(); i += kShards) {
    std::string bytes;
    ASSERT_TRUE(ReadFile(files[i], &bytes)) << files[i];
    std::string why;
    EXPECT_TRUE(htmlcheck::CheckDocument(bytes, &why)) << files[i] << ": " << why;
    checked++;
  }
  EXPECT_GT(checked, 0u);
  HtmlTokenTrimCache();
}

INSTANTIATE_TEST_SUITE_P(Shards, HtmlCorpus, ::testing::Range(0, kShards));
