#include "base/oserror.h"

#include <sys/stat.h>

#include <cerrno>
#include <string>

// ENOENT says only that some component is missing; callers report a missing
// directory differently from a missing file, so look at the parent.
static bool ParentMissing(const char* path) {
  std::string p(path);
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  size_t slash = p.rfind('/');
  if (slash == std::string::npos) return false;  // relative to the current directory
  std::string parent = slash == 0 ? std::string("/") : p.substr(0, slash);
  struct stat st;
  if (stat(parent.c_str(), &st) != 0) return errno == ENOENT || errno == ENOTDIR;
  return !S_ISDIR(st.st_mode);
}

ResultCode OsErrorResult(int error, const char* path) {
  switch (error) {
    case ENOENT:
      return path && *path && ParentMissing(path) ? ErrorPathNotFound : ErrorFileNotFound;
    case ENOTDIR:
      return ErrorPathNotFound;
    case EACCES:
    case EPERM:
    case EROFS:
    case EISDIR:
      return ErrorAccessDenied;
    case EEXIST:
      return ErrorFileExists;
    case EXDEV:
      return ErrorNotSameDevice;
    case ENOTEMPTY:
      return ErrorDirectoryNotEmpty;
    default:
      return ErrorFailure;
  }
}
