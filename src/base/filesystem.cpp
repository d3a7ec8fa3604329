/*
 * Carries out file operations on UTF-16 paths by converting them to UTF-8 and calling POSIX.
 * Copies and deletes of several entries run in two phases: planning functions examine the tree and
 * append Steps to a shared Plan, then RunPlan carries them out in order. Planning changes nothing
 * on disk, so a conflict found there leaves everything as it was. The order of the steps matters:
 * a directory is created before its content and removed after it. Results below zero are failures,
 * while 1 means "no", "different" or "nothing there", depending on the operation.
 */
#include "base/filesystem.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "base/log.h"

// ---------------------------------------------------------------------------
// Path text. File names are bytes on Linux; we treat them as UTF-8 and
// convert strictly both ways, so a name never silently changes on the way.

ResultCode FilePathToUtf8(const char16_t* path, int32_t length, std::string* out) {
  // A negative length means NUL-terminated. The text is built in a local string and moved to *out
  // at the end, so a failed conversion leaves *out untouched.
  if (!path || !out) return ErrorInvalidArgument;
  size_t n = length < 0 ? std::char_traits<char16_t>::length(path) : static_cast<size_t>(length);
  std::string s;
  s.reserve(n + n / 2);
  for (size_t i = 0; i < n; ++i) {
    uint32_t c = path[i];
    // A NUL inside a counted path is refused, because the system calls stop at the first NUL and
    // would act on a shorter name than the one given.
    if (c == 0) return ErrorInvalidArgument;
    if (c >= 0xD800 && c <= 0xDBFF) {
      if (i + 1 >= n || path[i + 1] < 0xDC00 || path[i + 1] > 0xDFFF) return ErrorInvalidArgument;
      // D83D DE00: 0x3D << 10 is 0xF400, plus 0x200 is 0xF600, plus 0x10000 is U+1F600. The extra
      // ++i skips the low half, which has been used up here.
      c = 0x10000 + ((c - 0xD800) << 10) + (path[i + 1] - 0xDC00);
      ++i;
    } else if (c >= 0xDC00 && c <= 0xDFFF) {
      return ErrorInvalidArgument;
    }
    if (c < 0x80) {
      s.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
      // U+00E9: the top bits give 0xC0 | 3 = C3 and the low six give 0x80 | 0x29 = A9. The longer
      // forms below split the value in the same way, six bits per trailing byte.
      s.push_back(static_cast<char>(0xC0 | (c >> 6)));
      s.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
      s.push_back(static_cast<char>(0xE0 | (c >> 12)));
      s.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      s.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
      s.push_back(static_cast<char>(0xF0 | (c >> 18)));
      s.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
      s.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      s.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  *out = std::move(s);
  return 0;
}

ResultCode FilePathFromUtf8(const char* path, size_t length, std::u16string* out) {
  if (!path || !out) return ErrorInvalidArgument;
  const unsigned char* p = reinterpret_cast<const unsigned char*>(path);
  std::u16string s;
  s.reserve(length);
  size_t i = 0;
  while (i < length) {
    uint32_t c = p[i];
    size_t extra;
    // The smallest code point that needs a sequence of this length. C0 AF would decode to 0x2F, a
    // '/', but falls below 0x80 and is refused, so one name cannot be spelled in two ways.
    uint32_t min;
    if (c == 0) return ErrorInvalidArgument;
    if (c < 0x80) {
      s.push_back(static_cast<char16_t>(c));
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      extra = 1, min = 0x80, c &= 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      extra = 2, min = 0x800, c &= 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      extra = 3, min = 0x10000, c &= 0x07;
    } else {
      return ErrorInvalidArgument;
    }
    // The lead byte and its extra bytes must all lie inside the text. With E2 82 at the end, two
    // bytes are left and extra is 2, so the sequence is cut off and refused before p[i + 2] is
    // read.
    if (length - i <= extra) return ErrorInvalidArgument;
    for (size_t k = 1; k <= extra; ++k) {
      if ((p[i + k] & 0xC0) != 0x80) return ErrorInvalidArgument;
      c = (c << 6) | (p[i + k] & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
    if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return ErrorInvalidArgument;
    if (c >= 0x10000) {
      // What remains fits in 20 bits, ten for each half: U+1F600 leaves 0xF600, which gives D800 +
      // 3D = D83D and DC00 + 200 = DE00.
      c -= 0x10000;
      s.push_back(static_cast<char16_t>(0xD800 + (c >> 10)));
      s.push_back(static_cast<char16_t>(0xDC00 + (c & 0x3FF)));
    } else {
      s.push_back(static_cast<char16_t>(c));
    }
    i += extra + 1;
  }
  *out = std::move(s);
  return 0;
}

// ---------------------------------------------------------------------------
// Helpers shared by the operations. Inside, paths are UTF-8 std::strings.

namespace {

using std::string;

// Refuses an empty path as well as a null one, so the operations behind it can rely on at least
// one character. A negative length means NUL-terminated here too.
ResultCode ToNative(const char16_t* path, int32_t length, string* out) {
  if (!path) return ErrorInvalidArgument;
  ResultCode r = FilePathToUtf8(path, length, out);
  if (r < 0) return r;
  return out->empty() ? ErrorInvalidArgument : 0;
}

bool EndsWithSlash(const string& s) { return !s.empty() && s.back() == '/'; }

// "a//" becomes "a", but the last remaining character is kept, so "/" and "///" both stay the root
// instead of turning into an empty path.
string StripSlashes(string s) {
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

// The directory part (up to and including the last '/') and the last segment.
void SplitLast(const string& path, string* dir, string* name) {
  // "a/b/c.txt" gives "a/b/" and "c.txt"; a bare "c.txt" gives an empty directory, which ReadNames
  // takes as the current one. Because the slash stays with the directory, dir + name is the
  // original path again.
  size_t slash = path.rfind('/');
  if (slash == string::npos) {
    dir->clear();
    *name = path;
  } else {
    *dir = path.substr(0, slash + 1);
    *name = path.substr(slash + 1);
  }
}

// The slashes go first, since "photos/" would otherwise split into "photos/" and an empty name.
// The root has no last segment and gives an empty string.
string BaseName(const string& path) {
  string d, n;
  SplitLast(StripSlashes(path), &d, &n);
  return n;
}

bool HasWildcard(const string& segment) { return segment.find_first_of("*?") != string::npos; }

// Decodes so that '?' stands for one character and not one byte: a two-byte letter becomes a
// single element. It does not validate, and relies on the pattern having come through
// FilePathToUtf8 and the names through ValidUtf8. The bound on k keeps the reads inside the
// string.
std::u32string CodePoints(const string& s) {
  std::u32string out;
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    size_t n = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : 4;
    uint32_t v = n == 1 ? c : n == 2 ? (c & 0x1F) : n == 3 ? (c & 0x0F) : (c & 0x07);
    for (size_t k = 1; k < n && i + k < s.size(); ++k) v = (v << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    out.push_back(v);
    i += n;
  }
  return out;
}

// '*' any run of characters, '?' exactly one; everything else exactly (case
// matters, as it does for the names themselves). Greedy with one backtrack
// point, so the cost stays linear in practice.
bool Match(const std::u32string& p, const std::u32string& n) {
  // star is the pattern index of the latest '*', and mark is the place in the name where matching
  // after that '*' was last begun.
  size_t pi = 0, ni = 0, star = std::u32string::npos, mark = 0;
  while (ni < n.size()) {
    if (pi < p.size() && (p[pi] == U'?' || p[pi] == n[ni])) {
      ++pi, ++ni;
    } else if (pi < p.size() && p[pi] == U'*') {
      star = pi++;
      mark = ni;
    } else if (star != std::u32string::npos) {
      // The latest '*' takes in one more character and matching restarts just behind it. For "a*c"
      // and "abbc", mark moves from 1 to 2 to 3, where 'c' fits. Earlier stars need no second try,
      // because what they took already let the pattern reach this one.
      pi = star + 1;
      ni = ++mark;
    } else {
      return false;
    }
  }
  while (pi < p.size() && p[pi] == U'*') ++pi;
  return pi == p.size();
}

// Uses the strict decoder as the test, so a name that passes can also be converted back to UTF-16
// for a listing.
bool ValidUtf8(const string& name) {
  std::u16string ignored;
  return FilePathFromUtf8(name.data(), name.size(), &ignored) >= 0;
}

// Reads a directory's names completely and closes it, so that a deep walk
// holds no descriptor per level. Below the named path the directory is
// opened with O_NOFOLLOW: a symbolic link swapped in for it is not followed.
ResultCode ReadNames(const string& dir, bool noFollow, std::vector<string>* names) {
  names->clear();
  // A pattern without a directory, such as "*.txt", arrives here with an empty dir, and opening an
  // empty path would fail.
  string path = dir.empty() ? string(".") : dir;
  int fd;
  do {
    fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | (noFollow ? O_NOFOLLOW : 0));
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return OsErrorResult(errno == ELOOP ? ENOTDIR : errno, path.c_str());
  DIR* d = fdopendir(fd);
  if (!d) {
    // fdopendir takes over the descriptor when it succeeds, and closedir then closes it. After a
    // failure it still belongs to this function.
    close(fd);
    return ErrorFailure;
  }
  for (;;) {
    // readdir returns null both at the end and on an error, and errno alone tells them apart. It
    // is cleared on each turn because the work done for the previous name may have set it.
    errno = 0;
    struct dirent* e = readdir(d);
    if (!e) break;
    string name = e->d_name;
    if (name == "." || name == "..") continue;
    if (!ValidUtf8(name)) {
      LOG(LogWarning, 0, u"Skipped a file name that is not UTF-8 in {0}", "s", path.c_str());
      continue;
    }
    names->push_back(std::move(name));
  }
  // Saved before closedir, which may change errno.
  int error = errno;
  closedir(d);
  if (error != 0) return OsErrorResult(error, path.c_str());
  // Directory order depends on the file system. Sorting by bytes gives plans and listings a
  // repeatable order.
  std::sort(names->begin(), names->end());
  return 0;
}

std::vector<string> Matches(const std::vector<string>& names, const string& pattern) {
  std::vector<string> out;
  std::u32string p = CodePoints(pattern);
  for (const string& n : names) {
    if (Match(p, CodePoints(n))) out.push_back(n);
  }
  return out;
}

// Inode numbers repeat between file systems, so the device has to agree as well.
bool SameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// A file no one may write to: the closest thing to a read-only attribute.
bool ReadOnlyFile(const struct stat& st) { return S_ISREG(st.st_mode) && (st.st_mode & 0222) == 0; }

// One planned action. A copy uses both paths, while the other kinds leave source empty and act on
// destination. The push_back calls fill the fields by position, so reordering the three flags
// would swap their meaning without a compile error.
struct Step {
  FilePlanKind kind;
  string source;
  string destination;
  bool overwrite;  // copy: replace an existing destination
  bool walked;     // found by a walk below the named paths: never follow links
  bool followDst;  // the destination is the caller's own (already checked) name
};

typedef std::vector<Step> Plan;

// ---------------------------------------------------------------------------
// Copy.

// Creation steps for the missing levels of dir. The named destination may
// pass through symbolic links (the caller's jail has resolved them).
ResultCode PlanDirectories(const string& dir, Plan* plan) {
  string d = StripSlashes(dir);
  // An empty dir comes from a destination without a directory part. It and the root need no
  // creation.
  if (d.empty() || d == "/") return 0;
  std::vector<string> levels;
  // Collects each prefix that ends at a separator or at the end of the path, skipping doubled
  // slashes: "/a//b" gives "/a" and "/a//b". Parents therefore come before children in the plan.
  for (size_t i = 1; i <= d.size(); ++i) {
    if (i == d.size() || d[i] == '/') {
      if (d[i - 1] != '/') levels.push_back(d.substr(0, i));
    }
  }
  bool missing = false;
  for (const string& level : levels) {
    // Levels are examined until the first missing one. From there on each level is planned without
    // another stat.
    if (!missing) {
      struct stat st;
      if (stat(level.c_str(), &st) == 0) {
        if (!S_ISDIR(st.st_mode)) return ErrorFileExists;
        continue;
      }
      if (errno == ENOTDIR) return ErrorFileExists;
      if (errno != ENOENT) return OsErrorResult(errno, level.c_str());
      missing = true;
    }
    plan->push_back({FilePlanCreateDirectory, string(), level, false, false, false});
  }
  return 0;
}

// One file (or link) from src to dst. Only the caller's own destination
// name may be followed through a link (the caller's jail has resolved it);
// a name we derived (a walk, the source's name appended) is taken as it is.
ResultCode PlanFileStep(const string& src, const struct stat& srcSt, const string& dst, bool walked, bool followDst,
                        uint32_t flags, Plan* plan) {
  struct stat dst_st;
  int got = followDst ? stat(dst.c_str(), &dst_st) : lstat(dst.c_str(), &dst_st);
  if (got != 0) {
    // ENOENT means the name is free. The step is planned with overwrite false, which makes RunCopy
    // open it with O_EXCL: a file that turns up there before the plan runs fails the copy instead
    // of being replaced.
    if (errno != ENOENT) return OsErrorResult(errno, dst.c_str());
    plan->push_back({FilePlanCopy, src, dst, false, walked, followDst});
    return 0;
  }
  // The same file under another name (a hard link, a link, the path itself):
  // opening it for writing would empty the source.
  if (SameFile(srcSt, dst_st)) return ErrorInvalidArgument;
  // A directory in the way is refused even with FileCopyOverwrite, so a file does not replace a
  // whole tree.
  if (S_ISDIR(dst_st.st_mode) || !(flags & FileCopyOverwrite)) return ErrorFileExists;
  if (S_ISLNK(dst_st.st_mode) || S_ISLNK(srcSt.st_mode)) {
    // A link is replaced, never written through.
    plan->push_back({FilePlanDelete, string(), dst, false, walked, false});
    // overwrite is false because the delete step just before has freed the name.
    plan->push_back({FilePlanCopy, src, dst, false, walked, false});
  } else {
    // RunCopy empties and refills this file in place, so the destination keeps its inode and its
    // permission bits.
    plan->push_back({FilePlanCopy, src, dst, true, walked, followDst});
  }
  return 0;
}

ResultCode PlanWalk(const string& srcDir, const string& dstDir, const string& pattern, bool top, uint32_t flags,
                    Plan* plan) {
  // Names are appended directly, so dstDir must end in '/' and srcDir must end in '/' or be empty.
  // The pattern selects entries of the first level; the recursion passes "*" for the levels below.
  std::vector<string> names;
  ResultCode r = ReadNames(srcDir, !top, &names);
  if (r < 0) return r;
  for (const string& name : Matches(names, pattern)) {
    string src = srcDir + name, dst = dstDir + name;
    struct stat st;
    // lstat shows a link as a link, so a link to a directory is copied as a link and not walked
    // into.
    if (lstat(src.c_str(), &st) != 0) {
      if (errno == ENOENT) continue;  // vanished since it was listed
      return OsErrorResult(errno, src.c_str());
    }
    if (S_ISDIR(st.st_mode)) {
      // Without FileCopyRecursive, subdirectories are passed over silently and the copy still
      // succeeds.
      if (!(flags & FileCopyRecursive)) continue;
      struct stat dst_st;
      if (lstat(dst.c_str(), &dst_st) != 0) {
        // ENOENT also covers a parent that is itself still just a planned step. That step stands
        // earlier in the plan, so this mkdir will find its parent.
        if (errno != ENOENT) return OsErrorResult(errno, dst.c_str());
        plan->push_back({FilePlanCreateDirectory, string(), dst, false, true, false});
      } else if (!S_ISDIR(dst_st.st_mode)) {
        if (!(flags & FileCopyOverwrite)) return ErrorFileExists;
        plan->push_back({FilePlanDelete, string(), dst, false, true, false});
        plan->push_back({FilePlanCreateDirectory, string(), dst, false, true, false});
      } else if (SameFile(st, dst_st)) {
        return ErrorInvalidArgument;
      }
      // Nothing is created while planning, so the walk sees the source as it was. A destination
      // that lies inside the source therefore cannot make the walk run on into its own output.
      if ((r = PlanWalk(src + "/", dst + "/", "*", false, flags, plan)) < 0) return r;
    } else if (S_ISREG(st.st_mode) || S_ISLNK(st.st_mode)) {
      if ((r = PlanFileStep(src, st, dst, true, false, flags, plan)) < 0) return r;
    } else {
      return ErrorAccessDenied;  // FIFOs, sockets and devices are not copied as files
    }
  }
  return 0;
}

// The level that the copy adds below the caller's destination: never
// followed through a link.
ResultCode PlanDerivedDirectory(const string& dir, uint32_t flags, Plan* plan) {
  struct stat st;
  if (lstat(dir.c_str(), &st) != 0) {
    if (errno != ENOENT) return OsErrorResult(errno, dir.c_str());
    plan->push_back({FilePlanCreateDirectory, string(), dir, false, true, false});
    return 0;
  }
  // lstat does not report a link to a directory as a directory, so a link at this name is not
  // accepted as the existing level.
  if (S_ISDIR(st.st_mode)) return 0;
  if (!(flags & FileCopyOverwrite)) return ErrorFileExists;
  plan->push_back({FilePlanDelete, string(), dir, false, true, false});
  plan->push_back({FilePlanCreateDirectory, string(), dir, false, true, false});
  return 0;
}

ResultCode PlanPattern(const string& srcDir, const string& pattern, const string& destination, uint32_t flags,
                       Plan* plan) {
  ResultCode r = PlanDirectories(destination, plan);
  if (r < 0) return r;
  string target = destination + "/";
  // The trailing slash decides the shape. Copying "/data/photos" to "/backup/" puts the content in
  // "/backup/photos/"; copying it to "/backup" puts it straight into "/backup/".
  if (EndsWithSlash(destination)) {
    target = destination + BaseName(srcDir);
    // Planned creations come first; the derived level is looked at only
    // when its parent exists already.
    bool parentPlanned = !plan->empty();
    // plan must arrive empty, as it does from FileCopyW: a step found here then means that
    // PlanDirectories had to plan a missing level.
    if (parentPlanned) {
      plan->push_back({FilePlanCreateDirectory, string(), target, false, true, false});
    } else if ((r = PlanDerivedDirectory(target, flags, plan)) < 0) {
      return r;
    }
    target += "/";
  }
  return PlanWalk(srcDir, target, pattern, true, flags, plan);
}

ResultCode PlanCopy(const string& source, const string& destination, uint32_t flags, Plan* plan) {
  string dir, name;
  SplitLast(source, &dir, &name);
  struct stat st;
  // stat follows links, so a link named by the caller stands for its target and that target's
  // content is copied.
  if (stat(source.c_str(), &st) != 0) {
    int error = errno;
    struct stat lst;
    // A literal name wins over a pattern: Linux names may hold '*' and '?'.
    if (error == ENOENT && HasWildcard(name) && lstat(source.c_str(), &lst) != 0) {
      return PlanPattern(dir, name, destination, flags, plan);
    }
    return OsErrorResult(error, source.c_str());
  }
  if (S_ISDIR(st.st_mode)) {
    // A directory is handled as the pattern "*" inside it, which lets both kinds of source share
    // PlanPattern.
    string srcDir = EndsWithSlash(source) ? source : source + "/";
    return PlanPattern(srcDir, "*", destination, flags, plan);
  }
  if (!S_ISREG(st.st_mode)) return ErrorAccessDenied;
  string target = destination;
  bool followDst = true;
  struct stat dst_st;
  if (EndsWithSlash(destination)) {
    ResultCode r = PlanDirectories(destination, plan);
    if (r < 0) return r;
    target = destination + BaseName(source);
    followDst = false;
  } else if (stat(destination.c_str(), &dst_st) == 0) {
    // An existing directory receives the file under its source name even without a trailing slash.
    // Any other existing destination keeps its name, and PlanFileStep decides whether it may be
    // overwritten.
    if (S_ISDIR(dst_st.st_mode)) {
      target = destination + "/" + BaseName(source);
      followDst = false;
    }
  } else if (errno == ENOENT || errno == ENOTDIR) {
    string ddir, dname;
    SplitLast(destination, &ddir, &dname);
    // A new name: copying to "out/new/g.txt" plans "out" and "out/new" as needed before the file.
    // After ENOTDIR some level is a file, and PlanDirectories turns that into ErrorFileExists.
    ResultCode r = PlanDirectories(ddir, plan);
    if (r < 0) return r;
  } else {
    return OsErrorResult(errno, destination.c_str());
  }
  return PlanFileStep(source, st, target, false, followDst, flags, plan);
}

ResultCode CopyData(int in, int out) {
  std::vector<char> buffer(65536);
  for (;;) {
    ssize_t n = read(in, buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return OsErrorResult(errno);
    }
    if (n == 0) return 0;
    // write may accept fewer bytes than asked, so the rest is sent before the buffer is filled
    // again.
    for (ssize_t done = 0; done < n;) {
      ssize_t w = write(out, buffer.data() + done, static_cast<size_t>(n - done));
      if (w < 0) {
        if (errno == EINTR) continue;
        return OsErrorResult(errno);
      }
      done += w;
    }
  }
}

// 1 when the source has vanished since planning (the step is skipped).
ResultCode RunCopy(const Step& step) {
  struct stat st;
  if (lstat(step.source.c_str(), &st) != 0) {
    if (errno == ENOENT) return 1;
    return OsErrorResult(errno, step.source.c_str());
  }
  if (S_ISLNK(st.st_mode) && step.walked) {
    // readlink writes no terminator. It is offered one byte less than the buffer holds, which
    // leaves a place for the '\0' set below.
    std::vector<char> target(static_cast<size_t>(st.st_size) + 2);
    ssize_t n = readlink(step.source.c_str(), target.data(), target.size() - 1);
    if (n < 0) return errno == ENOENT ? 1 : OsErrorResult(errno, step.source.c_str());
    target[static_cast<size_t>(n)] = '\0';
    if (symlink(target.data(), step.destination.c_str()) != 0) return OsErrorResult(errno, step.destination.c_str());
    return 0;
  }
  // O_NONBLOCK keeps the open from waiting for a writer if the name has become a FIFO, which the
  // fstat below then refuses. It makes no difference to reading a regular file.
  int in = open(step.source.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | (step.walked ? O_NOFOLLOW : 0));
  if (in < 0) return errno == ENOENT ? 1 : OsErrorResult(errno, step.source.c_str());
  struct stat in_st;
  // Checks the file that was really opened, because the name may have been given to something else
  // since the lstat.
  if (fstat(in, &in_st) != 0 || !S_ISREG(in_st.st_mode)) {
    close(in);
    return ErrorAccessDenied;
  }
  // Never O_TRUNC: the destination is emptied only after it has been shown
  // not to be the source itself.
  int out = open(step.destination.c_str(),
                 O_WRONLY | O_CREAT | O_CLOEXEC | O_NOCTTY | (step.followDst ? 0 : O_NOFOLLOW) |
                     (step.overwrite ? 0 : O_EXCL),
                 in_st.st_mode & 0777);
  if (out < 0) {
    // errno is turned into a result before close can change it.
    ResultCode r = OsErrorResult(errno, step.destination.c_str());
    close(in);
    return r;
  }
  struct stat out_st;
  ResultCode r = 0;
  if (fstat(out, &out_st) != 0 || !S_ISREG(out_st.st_mode)) {
    r = ErrorAccessDenied;
  } else if (SameFile(in_st, out_st)) {
    r = ErrorInvalidArgument;
  } else if (ftruncate(out, 0) != 0) {
    r = OsErrorResult(errno);
  } else {
    r = CopyData(in, out);
  }
  if (r >= 0) {
    // The copy takes over the source's access and modification times. This has to follow the
    // writing, which would update them again. The result is ignored, so a copy whose times cannot
    // be set still succeeds.
    struct timespec times[2] = {in_st.st_atim, in_st.st_mtim};
    futimens(out, times);
  }
  close(in);
  // Some file systems report a failed write at close, so a good result can still turn into a
  // failure here; an earlier error is kept. EINTR is ignored because Linux has released the
  // descriptor by then.
  if (close(out) != 0 && r >= 0 && errno != EINTR) r = ErrorFailure;
  return r;
}

ResultCode RunStep(const Step& step) {
  switch (step.kind) {
    case FilePlanCopy:
      return RunCopy(step);
    case FilePlanDelete:
      // A name that is already gone counts as done, since the aim of the step is met. The
      // directory removal below follows the same rule.
      if (unlink(step.destination.c_str()) == 0 || errno == ENOENT) return 0;
      return OsErrorResult(errno, step.destination.c_str());
    case FilePlanCreateDirectory: {
      if (mkdir(step.destination.c_str(), 0777) == 0) return 0;
      int error = errno;
      struct stat st;
      // A directory made since planning is accepted. lstat keeps a link at that name from passing
      // as one.
      if (error == EEXIST && lstat(step.destination.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return 0;
      return OsErrorResult(error, step.destination.c_str());
    }
    case FilePlanRemoveDirectory:
      if (rmdir(step.destination.c_str()) == 0 || errno == ENOENT) return 0;
      return OsErrorResult(errno, step.destination.c_str());
  }
  return ErrorUnexpected;
}

// Steps already carried out stay done when a later one fails.
ResultCode RunPlan(const Plan& plan) {
  for (const Step& step : plan) {
    ResultCode r = RunStep(step);
    // The 1 from RunCopy for a vanished source is not a failure: the plan goes on and the final
    // result is 0.
    if (r < 0) return r;
  }
  return 0;
}

// ---------------------------------------------------------------------------
// Delete.

// A real directory's content, then the directory itself; links are removed
// as links, never followed.
ResultCode PlanTree(const string& dir, uint32_t flags, Plan* plan) {
  std::vector<string> names;
  ResultCode r = ReadNames(dir + "/", true, &names);
  if (r < 0) return r;
  for (const string& name : names) {
    string path = dir + "/" + name;
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) {
      if (errno == ENOENT) continue;
      return OsErrorResult(errno, path.c_str());
    }
    if (S_ISDIR(st.st_mode)) {
      if ((r = PlanTree(path, flags, plan)) < 0) return r;
    } else {
      // Tested while planning, so a single read-only file stops the call before any step of the
      // plan has removed something.
      if (ReadOnlyFile(st) && !(flags & FileDeleteForceReadOnly)) return ErrorAccessDenied;
      plan->push_back({FilePlanDelete, string(), path, false, true, false});
    }
  }
  // Comes after the content, because rmdir needs an empty directory. A tree d with d/a and d/s/b
  // yields: delete d/a, delete d/s/b, remove d/s, remove d.
  plan->push_back({FilePlanRemoveDirectory, string(), dir, false, true, false});
  return 0;
}

ResultCode DeleteMatches(const string& dir, const string& pattern, bool top, uint32_t flags) {
  if (!HasWildcard(pattern)) return ErrorInvalidArgument;
  std::vector<string> names;
  ResultCode r = ReadNames(dir, !top, &names);
  // A missing directory holds nothing to delete and gives 1, the same answer as a pattern that
  // matches nothing.
  if (r == ErrorFileNotFound || r == ErrorPathNotFound) return 1;
  if (r < 0) return r;
  Plan plan;
  for (const string& name : Matches(names, pattern)) {
    string path = dir + name;
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) {
      if (errno == ENOENT) continue;
      return OsErrorResult(errno, path.c_str());
    }
    if (S_ISDIR(st.st_mode)) {
      if (flags & FileDeleteRecursive) {
        if ((r = PlanTree(path, flags, &plan)) < 0) return r;
      } else {
        std::vector<string> inner;
        // Without FileDeleteRecursive a matching directory must be empty. One with content fails
        // the call here, before the other matches have been touched.
        if ((r = ReadNames(path + "/", true, &inner)) < 0) return r;
        if (!inner.empty()) return ErrorDirectoryNotEmpty;
        plan.push_back({FilePlanRemoveDirectory, string(), path, false, true, false});
      }
    } else {
      if (ReadOnlyFile(st) && !(flags & FileDeleteForceReadOnly)) return ErrorAccessDenied;
      plan.push_back({FilePlanDelete, string(), path, false, true, false});
    }
  }
  if (plan.empty()) return 1;
  return RunPlan(plan);
}

ResultCode DeleteDirectory(const string& dir, uint32_t flags) {
  // Trying rmdir first settles an empty directory in one call, and its error sorts out the other
  // cases.
  if (rmdir(dir.c_str()) == 0) return 0;
  int error = errno;
  if (error == ENOENT) return 1;
  // POSIX allows either code for a directory that still has entries.
  if (error != ENOTEMPTY && error != EEXIST) return OsErrorResult(error, dir.c_str());
  if (!(flags & FileDeleteRecursive)) return ErrorDirectoryNotEmpty;
  // rmdir never follows a link, so dir is a real directory here.
  ResultCode r = DeleteMatches(dir + "/", "*", false, flags);
  // A 1 is let through: no entries were found to delete, and the rmdir below has the last word.
  if (r < 0) return r;
  if (rmdir(dir.c_str()) == 0 || errno == ENOENT) return 0;
  return OsErrorResult(errno, dir.c_str());
}

// ---------------------------------------------------------------------------
// Listing.

ResultCode ListInto(const string& dir, const string& pattern, bool top, uint32_t flags, std::vector<string>* out) {
  std::vector<string> names;
  ResultCode r = ReadNames(dir, !top, &names);
  // Below the top, a directory that is gone was removed after its parent was read and adds
  // nothing. At the top it is the caller's own path, so the error is returned.
  if (r < 0) return (!top && (r == ErrorFileNotFound || r == ErrorPathNotFound)) ? 0 : r;
  for (const string& name : Matches(names, pattern)) {
    string path = dir + name;
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) {
      if (errno == ENOENT) continue;
      return OsErrorResult(errno, path.c_str());
    }
    if (!S_ISDIR(st.st_mode)) {
      out->push_back(path);
    } else if (flags & FileListingRecursive) {
      // The content takes the place of the directory, which gets no entry of its own. The same
      // pattern applies below, and to subdirectory names as well.
      if ((r = ListInto(path + "/", pattern, false, flags, out)) < 0) return r;
    } else {
      // The trailing slash is what tells a directory from a file in the result. A link to a
      // directory counts as a file here because of lstat.
      out->push_back(path + "/");
    }
  }
  return 0;
}

// Looks through links, so a link to a directory counts as a directory. A path that is missing or
// may not be examined returns 0 with *found false, and *st must not be read in that case.
ResultCode Kind(const char16_t* path, struct stat* st, bool* found) {
  string native;
  ResultCode r = ToNative(path, -1, &native);
  if (r < 0) return r;
  *found = false;
  if (stat(native.c_str(), st) == 0) {
    *found = true;
    return 0;
  }
  if (errno == ENOENT || errno == ENOTDIR || errno == EACCES || errno == EPERM) return 0;
  return errno == ENAMETOOLONG ? ErrorInvalidArgument : ErrorFailure;
}

}  // namespace

// ---------------------------------------------------------------------------
// Operations.

ResultCode FileExistsW(const char16_t* path) {
  string native;
  ResultCode r = ToNative(path, -1, &native);
  if (r < 0) return r;
  struct stat st;
  // lstat makes a dangling link exist here, although FileIsFileW and FileIsDirectoryW both answer
  // 1 for it.
  if (lstat(native.c_str(), &st) == 0) return 0;
  if (errno == ENOENT || errno == ENOTDIR || errno == EACCES || errno == EPERM) return 1;
  return ErrorFailure;
}

ResultCode FileIsFileW(const char16_t* path) {
  struct stat st;
  bool found;
  ResultCode r = Kind(path, &st, &found);
  if (r < 0) return r;
  // Anything that is not a directory counts as a file, including devices and FIFOs.
  return found && !S_ISDIR(st.st_mode) ? 0 : 1;
}

ResultCode FileIsDirectoryW(const char16_t* path) {
  struct stat st;
  bool found;
  ResultCode r = Kind(path, &st, &found);
  if (r < 0) return r;
  return found && S_ISDIR(st.st_mode) ? 0 : 1;
}

ResultCode FileIsSeparatorW(char16_t c) { return c == u'/' ? 0 : 1; }

ResultCode FileSkipRootW(int32_t length, const char16_t* path, size_t* position) {
  // "/a" gives position 1 and "a" gives 0. A length of 0 is tested before path[0] is read; a
  // negative length lets the NUL of an empty text answer.
  if (!path || !position) return ErrorInvalidArgument;
  *position = (length != 0 && path[0] == u'/') ? 1 : 0;
  return 0;
}

ResultCode FileMakeDirectoryW(const char16_t* path) {
  string native;
  ResultCode r = ToNative(path, -1, &native);
  if (r < 0) return r;
  string d = StripSlashes(native);
  if (d == "/") return ErrorInvalidArgument;
  struct stat st;
  // One call settles the case where the directory exists already; the loop below examines every
  // level.
  if (stat(d.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return 0;
  // Builds the path level by level, "/a" and then "/a/b". Levels made before a failure are left in
  // place.
  for (size_t i = 1; i <= d.size(); ++i) {
    if (i != d.size() && d[i] != '/') continue;
    if (d[i - 1] == '/') continue;  // a doubled separator
    string level = d.substr(0, i);
    if (stat(level.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) return ErrorFileExists;
      continue;
    }
    if (errno == ENOTDIR) return ErrorFileExists;
    if (errno != ENOENT) return OsErrorResult(errno, level.c_str());
    if (mkdir(level.c_str(), 0777) != 0) {
      int error = errno;
      if (error == EEXIST && stat(level.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;  // made meanwhile
      if (error == EEXIST || error == ENOTDIR) return ErrorFileExists;
      return error == EACCES || error == EPERM || error == EROFS ? ErrorAccessDenied : ErrorFailure;
    }
  }
  return 0;
}

ResultCode FileCopyW(const char16_t* source, int32_t sourceLength, const char16_t* destination,
                     int32_t destinationLength, uint32_t flags) {
  string src, dst;
  ResultCode r = ToNative(source, -1, &src);
  if (r >= 0) r = ToNative(destination, destinationLength, &dst);
  if (r < 0) return r;
  Plan plan;
  if ((r = PlanCopy(src, dst, flags, &plan)) < 0) return r;
  return RunPlan(plan);
}

ResultCode FileCompareW(const char16_t* first, const char16_t* second) {
  string a, b;
  if (ToNative(first, -1, &a) < 0 || ToNative(second, -1, &b) < 0) return ErrorFailure;
  int fa = open(a.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fa < 0) return ErrorFailure;
  int fb = open(b.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fb < 0) {
    close(fa);
    return ErrorFailure;
  }
  struct stat sa, sb;
  ResultCode r = 0;
  if (fstat(fa, &sa) != 0 || fstat(fb, &sb) != 0 || !S_ISREG(sa.st_mode) || !S_ISREG(sb.st_mode)) {
    r = ErrorFailure;
  } else if (sa.st_size != sb.st_size) {
    r = 1;
  } else {
    posix_fadvise(fa, 0, 0, POSIX_FADV_SEQUENTIAL);
    posix_fadvise(fb, 0, 0, POSIX_FADV_SEQUENTIAL);
    std::vector<char> ba(8192), bb(8192);
    for (;;) {
      ssize_t na = read(fa, ba.data(), ba.size());
      if (na < 0 && errno == EINTR) continue;
      if (na < 0) {
        r = ErrorFailure;
        break;
      }
      // The first file has ended without a difference, so r stays 0, meaning equal.
      if (na == 0) break;
      ssize_t got = 0;
      // read may return less than asked, so the second buffer is filled until it covers the same
      // na bytes. If 4096 of 8192 arrive, the next read continues at offset 4096. Comparing
      // earlier would set the data against stale bytes.
      while (got < na) {
        ssize_t nb = read(fb, bb.data() + got, static_cast<size_t>(na - got));
        if (nb < 0 && errno == EINTR) continue;
        if (nb < 0) r = ErrorFailure;
        if (nb <= 0) break;
        got += nb;
      }
      // The breaks above leave just the inner loop, so a read error has to be tested again before
      // the comparison could turn it into "different".
      if (r < 0) break;
      if (got < na || std::memcmp(ba.data(), bb.data(), static_cast<size_t>(na)) != 0) {
        r = 1;
        break;
      }
    }
  }
  close(fa);
  close(fb);
  return r;
}

ResultCode FileRenameW(const char16_t* existing, const char16_t* newPath, uint32_t flags) {
  if (!newPath || !newPath[0]) return ErrorInvalidArgument;
  string from, to;
  ResultCode r = ToNative(existing, -1, &from);
  if (r >= 0) r = ToNative(newPath, -1, &to);
  if (r < 0) return r;
  string dir, name;
  SplitLast(StripSlashes(to), &dir, &name);
  struct stat st;
  // A missing parent is created first. The path goes back to UTF-16 because FileMakeDirectoryW
  // takes wide text.
  if (!dir.empty() && stat(dir.c_str(), &st) != 0) {
    std::u16string wide;
    if ((r = FilePathFromUtf8(dir.data(), dir.size(), &wide)) < 0) return r;
    if ((r = FileMakeDirectoryW(wide.c_str())) < 0) return r;
  }
  bool replace = (flags & FileRenameReplace) != 0;
  int ok;
  if (replace) {
    ok = rename(from.c_str(), to.c_str());
  } else {
    // The kernel checks for an existing target and renames in one operation, so another process
    // cannot create the target in between.
    ok = renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE);
    if (ok != 0 && errno == EINVAL) {
      // A file system without RENAME_NOREPLACE: the best we can do is look first.
      if (lstat(to.c_str(), &st) == 0) return ErrorFileExists;
      ok = rename(from.c_str(), to.c_str());
    }
  }
  if (ok == 0) return 0;
  int error = errno;
  struct stat a, b;
  bool fromExists = lstat(from.c_str(), &a) == 0;
  bool toExists = lstat(to.c_str(), &b) == 0;
  bool bothExist = fromExists && toExists;
  // A failed lstat leaves b unset; a zero mode makes the S_ISDIR test below false.
  if (!toExists) b.st_mode = 0;
  // With replacement allowed, EEXIST is the other code for a directory that still has entries.
  // Without it, EEXIST says that the target name is taken.
  if (error == ENOTEMPTY || (error == EEXIST && replace)) return ErrorDirectoryNotEmpty;
  if (error == EEXIST && S_ISDIR(b.st_mode)) {
    // Even a replacing rename could not put anything onto a directory that
    // holds entries: say so rather than only "exists".
    std::vector<string> names;
    if (ReadNames(to, true, &names) >= 0 && !names.empty()) return ErrorDirectoryNotEmpty;
  }
  // A directory onto a file or a file onto a directory.
  if ((error == ENOTDIR || error == EISDIR) && bothExist) return ErrorAccessDenied;
  // ENOENT while at least one name is missing is reported against the source, and other errors
  // against the target.
  return OsErrorResult(error, bothExist || error != ENOENT ? to.c_str() : from.c_str());
}

ResultCode FileIsDirectoryEmptyW(const char16_t* path) {
  string native;
  ResultCode r = ToNative(path, -1, &native);
  if (r < 0) return r;
  std::vector<string> names;
  if ((r = ReadNames(native, false, &names)) < 0) return r;
  return names.empty() ? 0 : 1;
}

ResultCode FileDeleteW(const char16_t* path, int32_t length, uint32_t flags) {
  string native;
  ResultCode r = ToNative(path, length, &native);
  if (r < 0) return r;
  // A trailing slash says that a directory is meant: a file or link of that name makes rmdir fail
  // and is not removed. The root is refused outright.
  if (EndsWithSlash(native)) {
    string d = StripSlashes(native);
    if (d == "/") return ErrorAccessDenied;
    return DeleteDirectory(d, flags);
  }
  struct stat st;
  if (lstat(native.c_str(), &st) != 0) {
    int error = errno;
    string dir, name;
    SplitLast(native, &dir, &name);
    // Reached when no entry has this literal name, so a file really called "a*" is deleted alone
    // and not taken as a pattern.
    if ((error == ENOENT) && HasWildcard(name)) return DeleteMatches(dir, name, true, flags);
    if (error == ENOENT || error == ENOTDIR) return 1;
    return OsErrorResult(error, native.c_str());
  }
  if (S_ISDIR(st.st_mode)) return DeleteDirectory(native, flags);
  // Tested here because unlink asks for write permission on the directory and would remove a
  // read-only file without complaint.
  if (ReadOnlyFile(st) && !(flags & FileDeleteForceReadOnly)) return ErrorAccessDenied;
  if (unlink(native.c_str()) == 0) return 0;
  if (errno == ENOENT) return 1;
  // The name has become a directory since the lstat.
  if (errno == EISDIR) return DeleteDirectory(native, flags);
  return OsErrorResult(errno, native.c_str());
}

ResultCode FileListingW(Heap* heap, const char16_t* pattern, uint32_t flags, char16_t*** block) {
  if (!block) return ErrorInvalidArgument;
  *block = nullptr;
  string native;
  ResultCode r = ToNative(pattern, -1, &native);
  if (r < 0) return r;
  string dir, name;
  SplitLast(native, &dir, &name);
  if (!HasWildcard(name)) return ErrorInvalidArgument;
  std::vector<string> entries;
  if ((r = ListInto(dir, name, true, flags, &entries)) < 0) return r;
  // No match gives 1 with *block still null, so there is nothing to free.
  if (entries.empty()) return 1;
  std::vector<std::u16string> wide(entries.size());
  size_t chars = 0;
  for (size_t i = 0; i < entries.size(); ++i) {
    if ((r = FilePathFromUtf8(entries[i].data(), entries[i].size(), &wide[i])) < 0) return r;
    chars += wide[i].size() + 1;
  }
  // One allocation holds the pointer array and then the texts, so a single MemoryFree releases it
  // all. Entries "a" and "bc" with 8-byte pointers take 3 * 8 = 24 bytes of head and (2 + 3) * 2 =
  // 10 of text. The pointers come first because they need the stricter alignment.
  size_t head = (entries.size() + 1) * sizeof(char16_t*);
  size_t bytes;
  if (!SizeMul(chars, sizeof(char16_t), &bytes) || !SizeAdd(bytes, head, &bytes)) return ErrorOutOfMemory;
  char16_t** array = static_cast<char16_t**>(MemoryAlloc(heap, 0, bytes));
  if (!array) return ErrorOutOfMemory;
  char16_t* text = reinterpret_cast<char16_t*>(reinterpret_cast<char*>(array) + head);
  for (size_t i = 0; i < wide.size(); ++i) {
    array[i] = text;
    std::memcpy(text, wide[i].c_str(), (wide[i].size() + 1) * sizeof(char16_t));
    text += wide[i].size() + 1;
  }
  // The extra slot counted in head: callers get no count and stop at this null.
  array[wide.size()] = nullptr;
  *block = array;
  return 0;
}
