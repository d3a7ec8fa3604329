/*
 * Builds and queries monikers, heap-allocated path or URL texts with flags. Native text passes
 * through Normalize, which checks characters and turns backslashes into slashes, then Resolve,
 * which removes "." and ".." purely as text, then MarkDirectory, which asks the file system
 * whether to add a final '/'. Jail adds confinement to a root: a lexical limit inside Resolve
 * first, then CheckLinks, which follows symbolic links for both root and path. Yes/no queries
 * return 0 for yes and 1 for no, with negative codes for errors, so callers must not treat the
 * result as a boolean.
 */
#include "base/moniker.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "base/filesystem.h"
#include "base/oserror.h"

namespace {

using U16 = std::u16string;

// A negative length means the text ends at its NUL, otherwise exactly that many characters are
// taken, embedded NULs included. Null text counts as empty unless a positive length claims there
// is something to read.
ResultCode TextOf(const char16_t* text, int32_t length, U16* out) {
  if (!text) {
    if (length > 0) return ErrorInvalidArgument;
    out->clear();
    return 0;
  }
  if (length < 0) {
    out->assign(text);
  } else {
    out->assign(text, static_cast<size_t>(length));
  }
  return 0;
}

// The copy belongs to the caller, who frees it from the same heap. *result is written only on
// success.
ResultCode CopyText(Heap* heap, const U16& text, char16_t** result) {
  size_t bytes;
  // The extra character is the terminator, written by hand below because the memcpy covers the
  // characters alone.
  if (!SizeMul(text.size() + 1, sizeof(char16_t), &bytes)) return ErrorOutOfMemory;
  char16_t* p = static_cast<char16_t*>(MemoryAlloc(heap, 0, bytes));
  if (!p) return ErrorOutOfMemory;
  std::memcpy(p, text.data(), text.size() * sizeof(char16_t));
  p[text.size()] = 0;
  *result = p;
  return 0;
}

// The moniker owns a private copy of the text and remembers its heap, which MonikerDestroy uses to
// free both blocks. If the text cannot be copied, the half-built moniker is freed here, so the
// caller has nothing to clean up.
ResultCode NewMoniker(Heap* heap, const U16& text, uint32_t flags, Moniker** result) {
  Moniker* m = static_cast<Moniker*>(MemoryAlloc(heap, HeapZeroMemory, sizeof(Moniker)));
  if (!m) return ErrorOutOfMemory;
  ResultCode r = CopyText(heap, text, &m->text);
  if (r < 0) {
    MemoryFree(heap, 0, m);
    return r;
  }
  m->heap = heap;
  m->flags = flags;
  *result = m;
  return 0;
}

bool IsFileMoniker(const Moniker* m) { return m && m->text && !(m->flags & MonikerFlagUrl); }

bool IsAsciiLetter(char16_t c) { return (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z'); }

char16_t AsciiLower(char16_t c) { return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c + 32) : c; }

// Only the text is lowered, so the prefix must be given in lower case.
bool StartsWithNoCase(const U16& text, size_t at, const char16_t* prefix) {
  for (size_t i = 0; prefix[i]; ++i) {
    if (at + i >= text.size() || AsciiLower(text[at + i]) != prefix[i]) return false;
  }
  return true;
}

// A scheme is 1 to 9 characters of A-Z, a-z, 0-9, '+', '-', '.' directly
// followed by "://". Returns its length, or 0 when the text has none.
size_t SchemeLength(const U16& text) {
  size_t n = 0;
  while (n < text.size() && n <= 9) {
    char16_t c = text[n];
    if (!(IsAsciiLetter(c) || (c >= u'0' && c <= u'9') || c == u'+' || c == u'-' || c == u'.')) break;
    ++n;
  }
  if (n == 0 || n > 9) return 0;
  return text.compare(n, 3, u"://") == 0 ? n : 0;
}

// The path of a "file://" URL: only local absolute paths ("file:///x",
// "file://localhost/x"); another host cannot be reached through a file name.
bool FileUrlPath(const U16& text, U16* path) {
  U16 rest = text.substr(7);
  if (!rest.empty() && rest[0] == u'/') {
    *path = rest;
    return true;
  }
  if (StartsWithNoCase(rest, 0, u"localhost/")) {
    *path = rest.substr(9);
    return true;
  }
  return false;
}

// Checks and rewrites characters only: "." and ".." segments and repeated slashes inside the text
// stay for Resolve. Relative text stays relative, and *out is written only when the whole text
// passes.
ResultCode Normalize(const U16& in, U16* out) {
  // Drive letters, UNC shares and device paths name nothing on Linux; taking
  // them as ordinary names would only hide a mistake in the caller.
  if (in.size() >= 2 && IsAsciiLetter(in[0]) && in[1] == u':') return ErrorInvalidArgument;
  auto sep = [](char16_t c) { return c == u'/' || c == u'\\'; };
  if (in.size() >= 2 && sep(in[0]) && sep(in[1])) return ErrorInvalidArgument;
  U16 s;
  s.reserve(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    char16_t c = in[i];
    // This also refuses an embedded NUL, which would cut the path short once it is handed on as a
    // C string.
    if (c < 32) return ErrorInvalidArgument;
    // Wildcards stay out of names so that no name can turn into a pattern
    // for the file operations that take one.
    switch (c) {
      case u'"':
      case u'*':
      case u'<':
      case u'>':
      case u'?':
      case u'|':
        return ErrorInvalidArgument;
      default:
        break;
    }
    if (c >= 0xD800 && c <= 0xDBFF) {
      // UTF-16 surrogates must come in pairs, high then low. A lone one has no valid UTF-8 form,
      // and these paths are later converted to UTF-8 for system calls.
      if (i + 1 >= in.size() || in[i + 1] < 0xDC00 || in[i + 1] > 0xDFFF) return ErrorInvalidArgument;
      s.push_back(c);
      s.push_back(in[++i]);
      continue;
    }
    if (c >= 0xDC00 && c <= 0xDFFF) return ErrorInvalidArgument;
    s.push_back(c == u'\\' ? u'/' : c);
  }
  *out = std::move(s);
  return 0;
}

// The segment walk. base is absolute; the first `limit` characters of it may
// never be removed by "..".
ResultCode Resolve(size_t limit, const U16& base, const U16& relative, U16* out) {
  // r ends with '/' throughout the walk, so a name can be appended directly and ".." can cut back
  // to the previous slash.
  U16 r = base.empty() ? U16(u"/") : base;
  if (r.back() != u'/') r.push_back(u'/');
  // Tells whether the last segment was a name. Only then is the final slash dropped, so "a/",
  // "a/." and "a/b/.." keep theirs and still read as directories.
  bool endsWithName = false;
  size_t i = 0;
  // The <= gives the empty segment after a final slash its own turn, which clears endsWithName. An
  // empty relative text also takes one turn and yields the base with its slash.
  while (i <= relative.size()) {
    size_t j = relative.find(u'/', i);
    if (j == U16::npos) j = relative.size();
    U16 seg = relative.substr(i, j - i);
    if (seg.empty() || seg == u".") {
      endsWithName = false;
    } else if (seg == u"..") {
      // Climbing above "/" is an error here, where the kernel would stay at "/". The test also
      // keeps r.size() - 2 below from wrapping around.
      if (r.size() <= 1) return ErrorAccessDenied;
      size_t prev = r.rfind(u'/', r.size() - 2);
      // prev + 1 is the length left after the cut. With base "/srv/app/" and limit 9, "x/../y"
      // cuts back to length 9 and gives "/srv/app/y", while a leading ".." would leave 5 and is
      // refused.
      if (prev + 1 < limit) return ErrorAccessDenied;
      r.resize(prev + 1);
      endsWithName = false;
    } else {
      r += seg;
      r.push_back(u'/');
      endsWithName = true;
    }
    i = j + 1;
  }
  if (endsWithName && r.size() > 1) r.pop_back();
  *out = std::move(r);
  return 0;
}

ResultCode CurrentDirectory(U16* out) {
  // With a null buffer and size 0, glibc allocates a buffer of the needed size, which must be
  // released with free.
  char* cwd = getcwd(nullptr, 0);
  if (!cwd) return ErrorFailure;
  ResultCode r = FilePathFromUtf8(cwd, std::strlen(cwd), out);
  std::free(cwd);
  if (r < 0) return ErrorFailure;
  // The final slash lets Jail put relative text straight after the directory.
  if (out->empty() || out->back() != u'/') out->push_back(u'/');
  return 0;
}

// A full path from normalised text: rooted text on "/", any other on the
// current directory.
ResultCode FullPath(const U16& normalized, U16* out) {
  if (!normalized.empty() && normalized[0] == u'/') return Resolve(1, u"/", normalized, out);
  U16 cwd;
  ResultCode r = CurrentDirectory(&cwd);
  if (r < 0) return r;
  return Resolve(1, cwd, normalized, out);
}

// Monikers of existing directories end with '/', so that a later compose or
// containment test sees a directory.
void MarkDirectory(U16* path) {
  if (path->empty() || path->back() == u'/') return;
  std::string native;
  if (FilePathToUtf8(path->c_str(), -1, &native) < 0) return;
  struct stat st;
  // stat follows links, so a link to a directory gets the slash too. Any failure leaves the path
  // as it was, since a path that does not exist yet is a normal case.
  if (stat(native.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) path->push_back(u'/');
}

std::vector<std::string> SplitPath(const std::string& path) {
  std::vector<std::string> parts;
  size_t i = 0;
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string::npos) j = path.size();
    // Empty parts from repeated, leading or final slashes are dropped; "." and ".." are kept for
    // the walk to interpret.
    if (j > i) parts.push_back(path.substr(i, j - i));
    i = j + 1;
  }
  return parts;
}

void DropLastComponent(std::string* resolved) {
  size_t slash = resolved->rfind('/');
  // "/srv" becomes "", the form used for "/", and "" stays "", so ".." at the top has no effect,
  // as in the kernel.
  resolved->resize(slash == std::string::npos ? 0 : slash);
}

// Where the path really leads: its symbolic links resolved as far as the
// path exists. Unlike realpath(3) a missing tail is kept (so a dangling link
// is followed to the name that opening with O_CREAT would create). A loop, or
// more links than the kernel follows, gives ErrorAccessDenied: what cannot
// be resolved cannot be shown to lie inside the root.
//
// The walk takes one component at a time, so walking a path in two pieces,
// the state carried from the first to the second, gives what walking it
// whole gives: a path under the root continues from the root's walk rather
// than looking up every directory of the root again.
struct RealPathWalk {
  std::string resolved;  // "" stands for "/"
  // Once set it stays set, and later components are joined without being looked up.
  bool missing = false;
  // Counted over both pieces of a split walk, so the limit on links applies to the path as a
  // whole.
  int links = 0;
};

ResultCode RealPathContinue(RealPathWalk* walk, const std::string& path) {
  std::vector<std::string> todo = SplitPath(path);
  // The list is used as a stack with the next component at the back, so that the parts of a link
  // target can be put in front of what remains.
  std::reverse(todo.begin(), todo.end());
  std::string& resolved = walk->resolved;
  while (!todo.empty()) {
    std::string comp = std::move(todo.back());
    todo.pop_back();
    if (comp == ".") continue;
    if (comp == "..") {
      // Cutting the text is enough while the path exists: resolved holds no links there, so its
      // textual parent is its real one.
      DropLastComponent(&resolved);
      continue;
    }
    std::string candidate = resolved + "/" + comp;
    if (walk->missing) {
      resolved = std::move(candidate);
      continue;
    }
    struct stat st;
    if (lstat(candidate.c_str(), &st) != 0) {
      // Beyond this point the kernel cannot go either (missing, not a
      // directory, or not searchable by us), so the rest stays as written.
      if (errno == ENOENT || errno == ENOTDIR || errno == EACCES) {
        walk->missing = true;
        resolved = std::move(candidate);
        continue;
      }
      return errno == ENAMETOOLONG ? ErrorInvalidArgument : ErrorAccessDenied;
    }
    if (!S_ISLNK(st.st_mode)) {
      resolved = std::move(candidate);
      continue;
    }
    if (++walk->links > 40) return ErrorAccessDenied;
    // One byte more than the reported size, so that a result filling the buffer shows possible
    // truncation. Some file systems, such as proc, report size 0 for links, hence the starting
    // guess of 64.
    std::string target(static_cast<size_t>(st.st_size > 0 ? st.st_size : 64) + 1, '\0');
    for (;;) {
      ssize_t n = readlink(candidate.c_str(), &target[0], target.size());
      if (n < 0) return ErrorAccessDenied;
      if (static_cast<size_t>(n) < target.size()) {
        target.resize(static_cast<size_t>(n));
        break;
      }
      target.resize(target.size() * 2);  // the link changed under us; read it again
    }
    if (target.empty()) return ErrorAccessDenied;
    // An absolute target starts again from "/"; a relative one continues from the directory
    // holding the link, which is what resolved still names because candidate was never moved into
    // it.
    if (target[0] == '/') resolved.clear();
    std::vector<std::string> parts = SplitPath(target);
    // Pushed in reverse so that the first part comes off first. If "cur" in "cur/x" points to
    // "rel/2", the walk continues with "rel", "2", "x".
    for (auto it = parts.rbegin(); it != parts.rend(); ++it) todo.push_back(*it);
  }
  return 0;
}

std::string RealPathResult(const RealPathWalk& walk) { return walk.resolved.empty() ? std::string("/") : walk.resolved; }

// Containment at a separator boundary: "/srv/app" holds "/srv/app/x" but
// not "/srv/app2/x".
bool PathUnder(const std::string& path, const std::string& dir) {
  std::string d = dir;
  while (d.size() > 1 && d.back() == '/') d.pop_back();
  if (d == "/") return true;
  // A match of the leading characters is not enough by itself; the next line also wants the path
  // to end there or go on with a slash.
  if (path.compare(0, d.size(), d) != 0) return false;
  return path.size() == d.size() || path[d.size()] == '/';
}

// When the text's leading segments (ignoring empty and "." ones) are the
// root's segments, hands out the rest of the text after them.
bool AfterRootSegments(const U16& text, const U16& root, U16* rest) {
  size_t t = 0, r = 0;
  for (;;) {
    while (r < root.size() && root[r] == u'/') ++r;
    // All root segments matched. A root of "/" has none, so any text passes and is handed out
    // whole.
    if (r >= root.size()) break;
    size_t rEnd = root.find(u'/', r);
    if (rEnd == U16::npos) rEnd = root.size();
    // Next significant segment of the text.
    for (;;) {
      while (t < text.size() && text[t] == u'/') ++t;
      // Only a segment that is exactly "." is skipped, so names such as ".config" are compared.
      // ".." is compared like a name, so "/srv/x/../app" does not count as starting with
      // "/srv/app".
      if (text.compare(t, 1, u".") == 0 && (t + 1 == text.size() || text[t + 1] == u'/')) {
        ++t;
        continue;
      }
      break;
    }
    size_t tEnd = text.find(u'/', t);
    if (tEnd == U16::npos) tEnd = text.size();
    // tEnd == t means the text ended before the root did. For root "/srv/app/", the text
    // "/srv/./app/x" leaves "/x" as the rest.
    if (tEnd == t || text.compare(t, tEnd - t, root, r, rEnd - r) != 0) return false;
    t = tEnd;
    r = rEnd;
  }
  *rest = text.substr(t);
  return true;
}

// Compares where both paths really lead, so a root that is itself reached through a link still
// contains its own files, while a link inside it that points elsewhere is refused.
ResultCode CheckLinks(const U16& lexical, const U16& rootText) {
  std::string path, root, realPath, realRoot;
  if (FilePathToUtf8(lexical.c_str(), -1, &path) < 0) return ErrorInvalidArgument;
  if (FilePathToUtf8(rootText.c_str(), -1, &root) < 0) return ErrorInvalidArgument;
  RealPathWalk walk;
  if (RealPathContinue(&walk, root) < 0) return ErrorAccessDenied;
  realRoot = RealPathResult(walk);
  // The root text ends with '/', so a path that begins with it splits at a
  // separator into the root's components and the rest.
  ResultCode r;
  if (path.compare(0, root.size(), root) == 0) {
    r = RealPathContinue(&walk, path.substr(root.size()));
  } else {
    // The walked state belongs to the root, so a path that does not begin with it needs a fresh
    // walk.
    walk = RealPathWalk();
    r = RealPathContinue(&walk, path);
  }
  if (r < 0) return r;
  realPath = RealPathResult(walk);
  return PathUnder(realPath, realRoot) ? 0 : ErrorAccessDenied;
}

// Turns the text into a full path inside the root. Rooted text that does not name the root is
// normally taken as relative to it: with root "/srv/app/", "/x" becomes "/srv/app/x". With
// MonikerJailScriptPath or a file URL the text is a real absolute path instead, so the same "/x"
// is refused. *out is written only after the checks pass.
ResultCode Jail(const U16& text, const Moniker* root, const Moniker* base, uint32_t flags, U16* out) {
  U16 rootText = root->text;
  if (rootText.empty() || rootText[0] != u'/') return ErrorInvalidArgument;
  // The slash matters twice: the length of rootText is the limit given to Resolve, and CheckLinks
  // splits the path at that length.
  if (rootText.back() != u'/') rootText.push_back(u'/');
  U16 path = text;
  bool absolute = (flags & MonikerJailScriptPath) != 0;
  if (size_t n = SchemeLength(text)) {
    if (n != 4 || !StartsWithNoCase(text, 0, u"file")) return ErrorAccessDenied;
    if (!FileUrlPath(text, &path)) return ErrorAccessDenied;
    absolute = true;
  }
  U16 normalized;
  ResultCode r = Normalize(path, &normalized);
  if (r < 0) return r;
  U16 resolved;
  bool rooted = !normalized.empty() && normalized[0] == u'/';
  // Script paths that are relative start at the current directory, not at base or root, and must
  // then pass the same root test as absolute ones.
  if (absolute && !rooted) {
    U16 cwd;
    if ((r = CurrentDirectory(&cwd)) < 0) return r;
    normalized = cwd + normalized;
    rooted = true;
  }
  if (rooted) {
    U16 rest;
    // Tested before ".." is resolved, so the text must spell out the root's own segments. Resolve
    // then starts from the root and cannot climb out of it.
    if (AfterRootSegments(normalized, rootText, &rest)) {
      r = Resolve(rootText.size(), rootText, rest, &resolved);
    } else if (absolute) {
      return ErrorAccessDenied;
    } else {
      r = Resolve(rootText.size(), rootText, normalized, &resolved);
    }
  } else if (base) {
    // A base is used only for relative text, and must itself lie in the root. MonikerContains
    // gives 0 for yes, so both "no" and an error lead to refusal.
    if (!IsFileMoniker(base) || MonikerContains(root, base) != 0) return ErrorAccessDenied;
    r = Resolve(rootText.size(), base->text, normalized, &resolved);
  } else {
    r = Resolve(rootText.size(), rootText, normalized, &resolved);
  }
  if (r < 0) return r;
  // Resolve has only looked at the text, so links are checked here. MarkDirectory follows links
  // with stat and therefore runs afterwards, never on a refused path.
  if ((r = CheckLinks(resolved, rootText)) < 0) return r;
  MarkDirectory(&resolved);
  *out = std::move(resolved);
  return 0;
}

}  // namespace

// ---------------------------------------------------------------------------
// Creation.

// The normalised, absolute form of a native path text.
ResultCode FullPathOf(const char16_t* text, int32_t length, U16* full) {
  U16 t, normalized;
  ResultCode r = TextOf(text, length, &t);
  if (r >= 0) r = Normalize(t, &normalized);
  if (r >= 0) r = FullPath(normalized, full);
  return r;
}

// The file need not exist, and links in the path are kept as written. On failure *result is null.
ResultCode MonikerFileCreateW(Heap* heap, const char16_t* text, int32_t length, Moniker** result) {
  if (!result) return ErrorInvalidArgument;
  *result = nullptr;
  U16 full;
  ResultCode r = FullPathOf(text, length, &full);
  if (r < 0) return r;
  MarkDirectory(&full);
  return NewMoniker(heap, full, MonikerFlagWide, result);
}

ResultCode MonikerCanonicalCreateW(Heap* heap, const char16_t* text, int32_t length, Moniker** result) {
  if (!result) return ErrorInvalidArgument;
  *result = nullptr;
  U16 full;
  ResultCode r = FullPathOf(text, length, &full);
  if (r < 0) return r;
  std::string native;
  if ((r = FilePathToUtf8(full.c_str(), -1, &native)) < 0) return r;
  // realpath needs the whole path to exist. The ".." segments were already removed as text, so
  // "link/../x" means the x beside the link, not one beside its target.
  char* real = realpath(native.c_str(), nullptr);
  if (!real) return OsErrorResult(errno, native.c_str());
  U16 canonical;
  r = FilePathFromUtf8(real, std::strlen(real), &canonical);
  std::free(real);
  if (r < 0) return ErrorFailure;
  MarkDirectory(&canonical);
  return NewMoniker(heap, canonical, MonikerFlagWide, result);
}

// The base counts as a directory even without a final slash: "/srv/app" with "x" gives
// "/srv/app/x". The result comes from the base's heap. Nothing confines it to the base, since the
// limit of 1 lets ".." climb as far as "/".
ResultCode MonikerComposeStringW(const Moniker* base, const char16_t* text, int32_t length, Moniker** result) {
  if (!result) return ErrorInvalidArgument;
  *result = nullptr;
  if (!IsFileMoniker(base)) return ErrorNotImplemented;
  U16 t;
  ResultCode r = TextOf(text, length, &t);
  if (r < 0) return r;
  if (size_t n = SchemeLength(t)) {
    // Other URLs are stored exactly as given, without normalising, and the base lends only its
    // heap.
    if (n != 4 || !StartsWithNoCase(t, 0, u"file")) return NewMoniker(base->heap, t, MonikerFlagUrl | MonikerFlagWide, result);
    U16 path;
    if (!FileUrlPath(t, &path)) return ErrorInvalidArgument;
    t = path;
  }
  U16 normalized, full;
  if ((r = Normalize(t, &normalized)) < 0) return r;
  if (!normalized.empty() && normalized[0] == u'/') {
    r = Resolve(1, u"/", normalized, &full);
  } else {
    r = Resolve(1, base->text, normalized, &full);
  }
  if (r < 0) return r;
  MarkDirectory(&full);
  return NewMoniker(base->heap, full, MonikerFlagWide, result);
}

// With a root, the path is confined by Jail and the moniker comes from heap.
ResultCode MonikerJailString(const char16_t* text, int32_t length, Heap* heap, const Moniker* root,
                             const Moniker* base, Moniker** result, uint32_t flags) {
  if (!result) return ErrorInvalidArgument;
  *result = nullptr;
  if (!root) {
    // Without a root there is no confinement. In this branch the moniker is allocated on the
    // base's heap and the heap argument is unused; a script path ignores the base and is taken
    // from the current directory.
    if (base && !(flags & MonikerJailScriptPath)) return MonikerComposeStringW(base, text, length, result);
    return MonikerFileCreateW(heap, text, length, result);
  }
  if (!IsFileMoniker(root)) return ErrorInvalidArgument;
  U16 t, jailed;
  ResultCode r = TextOf(text, length, &t);
  if (r >= 0) r = Jail(t, root, base, flags, &jailed);
  if (r < 0) return r;
  return NewMoniker(heap, jailed, MonikerFlagWide, result);
}

ResultCode MonikerParent(const Moniker* moniker, Moniker** result) {
  if (!result) return ErrorInvalidArgument;
  *result = nullptr;
  if (!moniker || !moniker->text) return ErrorUnexpected;
  if (moniker->flags & MonikerFlagUrl) return ErrorNotImplemented;
  char16_t* parent = nullptr;
  ResultCode r = MonikerParentTextW(moniker->text, &parent, moniker->heap);
  if (r < 0) return r;
  // NewMoniker copies the text, so the temporary parent is freed whether or not it succeeded.
  r = NewMoniker(moniker->heap, parent, moniker->flags, result);
  MemoryFree(moniker->heap, 0, parent);
  return r;
}

ResultCode MonikerClone(const Moniker* moniker, Moniker** result) {
  if (!result) return ErrorInvalidArgument;
  *result = nullptr;
  if (!moniker || !moniker->text) return ErrorUnexpected;
  // The clone shares the heap but not the text, so either moniker can be destroyed first.
  return NewMoniker(moniker->heap, moniker->text, moniker->flags, result);
}

// ---------------------------------------------------------------------------
// Queries.

ResultCode MonikerDestroy(Moniker* moniker) {
  if (!moniker) return ErrorUnexpected;
  // The text goes first, because both its pointer and the heap are read from the moniker.
  MemoryFree(moniker->heap, 0, moniker->text);
  MemoryFree(moniker->heap, 0, moniker);
  return 0;
}

// Hands out the moniker's own text, not a copy: it must not be freed and is valid only while the
// moniker lives. URL monikers are accepted too.
ResultCode MonikerNativePathW(const char16_t** text, const Moniker* moniker) {
  if (!text || !moniker) return ErrorInvalidArgument;
  if (!(moniker->flags & MonikerFlagWide)) return ErrorNotImplemented;
  *text = moniker->text;
  return 0;
}

// Unlike MonikerNativePathW this gives a copy that the caller frees from heap, and it refuses URL
// monikers.
ResultCode MonikerSlashPathW(char16_t** text, Heap* heap, const Moniker* moniker) {
  if (!text || !moniker || !moniker->text) return ErrorInvalidArgument;
  *text = nullptr;
  if (!IsFileMoniker(moniker) || !(moniker->flags & MonikerFlagWide)) return ErrorNotImplemented;
  return CopyText(heap, moniker->text, text);
}

ResultCode MonikerNativePathUtf8(std::string* path, const Moniker* moniker) {
  if (!path || !moniker || !moniker->text) return ErrorInvalidArgument;
  if (!IsFileMoniker(moniker)) return ErrorNotImplemented;
  return FilePathToUtf8(moniker->text, -1, path);
}

// Returns 0 when inner equals outer or lies below it, 1 when not. It compares text only and
// resolves no links; Jail relies on CheckLinks for that.
ResultCode MonikerContains(const Moniker* outer, const Moniker* inner) {
  if (!outer || !inner || !outer->text || !inner->text) return ErrorInvalidArgument;
  bool outerUrl = (outer->flags & MonikerFlagUrl) != 0, innerUrl = (inner->flags & MonikerFlagUrl) != 0;
  if (outerUrl && innerUrl) return ErrorNotImplemented;
  // A URL and a file path never contain one another, which is a plain "no" rather than an error.
  if (outerUrl || innerUrl) return 1;
  U16 o = outer->text;
  const U16 i = inner->text;
  while (o.size() > 1 && o.back() == u'/') o.pop_back();
  if (o == u"/") return i.empty() || i[0] != u'/' ? 1 : 0;
  if (i.compare(0, o.size(), o) != 0) return 1;
  return i.size() == o.size() || i[o.size()] == u'/' ? 0 : 1;
}

namespace {

ResultCode NativeOf(const Moniker* moniker, std::string* native) {
  if (!moniker || !moniker->text) return ErrorInvalidArgument;
  if (moniker->flags & MonikerFlagUrl) return ErrorNotImplemented;
  return FilePathToUtf8(moniker->text, -1, native) < 0 ? ErrorInvalidArgument : 0;
}

// Opened for reading only to look at it: never blocks on a FIFO, never
// becomes a controlling terminal.
int OpenToQuery(const std::string& native) {
  // The caller closes the descriptor. A call interrupted by a signal is simply repeated.
  int fd;
  do {
    fd = open(native.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

}  // namespace

ResultCode MonikerExists(const Moniker* moniker) {
  std::string native;
  ResultCode r = NativeOf(moniker, &native);
  if (r < 0) return r;
  struct stat st;
  // lstat looks at a link itself, so a dangling link counts as existing.
  if (lstat(native.c_str(), &st) == 0) return 0;
  if (errno == ENOENT || errno == ENOTDIR) return 1;
  return errno == EACCES ? ErrorAccessDenied : ErrorFailure;
}

ResultCode MonikerIsContainer(const Moniker* moniker) {
  std::string native;
  ResultCode r = NativeOf(moniker, &native);
  if (r < 0) return r;
  struct stat st;
  // stat follows links, so a link to a directory is a container. A missing path is an error here,
  // not the 1 that MonikerExists gives, because 1 already means "exists but is no directory".
  if (stat(native.c_str(), &st) == 0) return S_ISDIR(st.st_mode) ? 0 : 1;
  if (errno == ENOENT || errno == ENOTDIR) return ErrorFileNotFound;
  return errno == EACCES ? ErrorAccessDenied : ErrorFailure;
}

// Device and inode together identify a file, so two names of the same file give equal blocks. The
// file must be readable: if it cannot be opened the answer is 1 and *block stays null. The caller
// frees the block from heap.
ResultCode MonikerFileIdentity(void** block, const Moniker* moniker, Heap* heap, uint32_t* size) {
  if (!block || !size) return ErrorInvalidArgument;
  *block = nullptr;
  *size = 0;
  std::string native;
  ResultCode r = NativeOf(moniker, &native);
  if (r < 0) return r;
  int fd = OpenToQuery(native);
  if (fd < 0) return 1;
  struct stat st;
  int ok = fstat(fd, &st);
  close(fd);
  if (ok != 0) return 1;
  MonikerFileId* id = static_cast<MonikerFileId*>(MemoryAlloc(heap, 0, sizeof(MonikerFileId)));
  if (!id) return ErrorOutOfMemory;
  id->device = static_cast<uint64_t>(st.st_dev);
  id->inode = static_cast<uint64_t>(st.st_ino);
  *block = id;
  *size = sizeof(MonikerFileId);
  return 0;
}

// Times are whole seconds since 1970 and belong to a link's target. Each output may be null; those
// given are zeroed first, so they hold 0 after a failure.
ResultCode MonikerFileTimes(int64_t* lastAccess, int64_t* creation, int64_t* lastWrite, const Moniker* moniker) {
  if (lastAccess) *lastAccess = 0;
  if (creation) *creation = 0;
  if (lastWrite) *lastWrite = 0;
  std::string native;
  ResultCode r = NativeOf(moniker, &native);
  if (r < 0) return r;
  struct statx sx;
  if (statx(AT_FDCWD, native.c_str(), 0, STATX_BASIC_STATS | STATX_BTIME, &sx) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return 1;
    return errno == EACCES ? ErrorAccessDenied : ErrorFailure;
  }
  if (lastAccess) *lastAccess = sx.stx_atime.tv_sec;
  if (lastWrite) *lastWrite = sx.stx_mtime.tv_sec;
  // Not every file system records a creation time. The mask tells whether it was filled in;
  // otherwise the last write time is reported.
  if (creation) *creation = (sx.stx_mask & STATX_BTIME) ? sx.stx_btime.tv_sec : sx.stx_mtime.tv_sec;
  return 0;
}

ResultCode MonikerFileSize(uint64_t* size, const Moniker* moniker) {
  if (!size) return ErrorInvalidArgument;
  *size = 0;
  std::string native;
  ResultCode r = NativeOf(moniker, &native);
  if (r < 0) return r;
  int fd = OpenToQuery(native);
  // A file that cannot be opened gives 1, whatever the cause; only a failing fstat is reported as
  // an error.
  if (fd < 0) return 1;
  struct stat st;
  int ok = fstat(fd, &st);
  close(fd);
  if (ok != 0) return ErrorFailure;
  *size = static_cast<uint64_t>(st.st_size);
  return 0;
}

// ---------------------------------------------------------------------------
// Text routines.

ResultCode MonikerNormalizeTextW(Heap* heap, const char16_t* text, int32_t length, char16_t** result) {
  if (!result) return ErrorInvalidArgument;
  *result = nullptr;
  U16 t, normalized;
  ResultCode r = TextOf(text, length, &t);
  if (r >= 0) r = Normalize(t, &normalized);
  if (r < 0) return r;
  return CopyText(heap, normalized, result);
}

// Only a forward slash counts, so text with backslashes has to be normalised first. Null is not
// rooted.
ResultCode MonikerIsRootedW(const char16_t* text) { return text && text[0] == u'/' ? 0 : 1; }

ResultCode MonikerJoinW(Heap* heap, const char16_t* base, const char16_t* relative, char16_t** result) {
  if (!base || !relative || !result) return ErrorInvalidArgument;
  *result = nullptr;
  U16 joined = base;
  // An empty base also gets a slash, so "" and "x" give "/x". A slash leading the relative part is
  // kept: "/srv" and "/x" give "/srv//x", which Resolve would read as one separator.
  if (joined.empty() || joined.back() != u'/') joined.push_back(u'/');
  joined += relative;
  return CopyText(heap, joined, result);
}

ResultCode MonikerParentTextW(const char16_t* text, char16_t** result, Heap* heap) {
  if (!text || !result) return ErrorInvalidArgument;
  *result = nullptr;
  U16 t = text;
  U16 parent;
  if (t.size() >= 2) {
    // The search starts before the last character, so a final slash is not taken for the parent's:
    // "/srv/app/" and "/srv/app" both give "/srv/". "/" is its own parent, and a bare name gives
    // empty text.
    size_t slash = t.rfind(u'/', t.size() - 2);
    if (slash != U16::npos) parent = t.substr(0, slash + 1);
  } else if (t == u"/") {
    parent = t;
  }
  return CopyText(heap, parent, result);
}

ResultCode MonikerStringCompareW(const char16_t* first, int32_t firstLength, const char16_t* second,
                                 int32_t secondLength) {
  U16 a, b;
  if (TextOf(first, firstLength, &a) < 0 || TextOf(second, secondLength, &b) < 0) return ErrorInvalidArgument;
  // Tells equal from different only, with no ordering; case counts, and nothing is normalised
  // first.
  return a == b ? 0 : 1;
}

ResultCode MonikerResolveW(size_t limit, Heap* heap, const char16_t* base, const char16_t* relative,
                           char16_t** result) {
  if (!base || !relative || !result) return ErrorInvalidArgument;
  *result = nullptr;
  if (base[0] != u'/') return ErrorInvalidArgument;
  U16 resolved;
  // The texts go to the walk without Normalize, so a backslash is an ordinary character here.
  // limit counts the leading characters of base that ".." may not remove; 1 allows climbing up to
  // "/".
  ResultCode r = Resolve(limit, base, relative, &resolved);
  if (r < 0) return r;
  return CopyText(heap, resolved, result);
}
