// Small helpers for the file tests: a fresh temporary directory removed with
// everything in it (links removed, never followed), and file set-up.
#pragma once
#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "base/filesystem.h"

namespace fstest {

inline int RemoveEntry(const char* path, const struct stat*, int, struct FTW*) {
  // A test may leave directories without write or search permission.
  struct stat st;
  if (lstat(path, &st) == 0 && S_ISDIR(st.st_mode)) chmod(path, 0700);
  remove(path);
  return 0;
}

class TempDir {
 public:
  TempDir() {
    const char* t = getenv("TMPDIR");
    std::string tmpl = std::string(t && t[0] == '/' ? t : "/tmp") + "/zorvo-fs-XXXXXX";
    char* made = mkdtemp(&tmpl[0]);
    if (made) {
      char* real = realpath(made, nullptr);
      path_ = real ? real : made;
      free(real);
    }
  }
  ~TempDir() {
    if (path_.empty()) return;
    // Unreadable directories are opened up before the walk descends.
    nftw(path_.c_str(), [](const char* p, const struct stat* s, int f, struct FTW*) {
      if (f == FTW_D || f == FTW_DNR) chmod(p, 0700);
      return 0;
    }, 16, FTW_PHYS);
    nftw(path_.c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS);
  }
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& rel) const { return path_ + "/" + rel; }

 private:
  std::string path_;
};

inline void WriteFile(const std::string& path, const std::string& data) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << data;
}

inline std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

inline bool Exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

inline std::u16string W(const std::string& utf8) {
  std::u16string out;
  FilePathFromUtf8(utf8.data(), utf8.size(), &out);
  return out;
}

inline std::string N(const std::u16string& wide) {
  std::string out;
  FilePathToUtf8(wide.c_str(), static_cast<int32_t>(wide.size()), &out);
  return out;
}

}  // namespace fstest
