// Moniker: the path object. Every file name that comes from a script, a
// template or the command line becomes a Moniker before a file is touched,
// and MonikerJailString is the gate that confines such names to the
// application root.
//
// A file moniker holds a full, absolute, normalised Linux path in UTF-16
// ('/' separators, no "." or ".." segments, no doubled separators); it ends
// with '/' when it named an existing directory when it was made. A URL
// moniker holds the URL unchanged. Path text compares exactly: file names
// on Linux are case-sensitive, and folding case would let "/SRV/APP/x" pass
// for the root "/srv/app/".
#pragma once
#include <cstdint>
#include <string>

#include "base/heap.h"
#include "base/result.h"

// Flag bit 0: a URL of a scheme other than file (the text is the URL as given).
constexpr uint32_t MonikerFlagUrl = 1;
// Flag bit 1: the text is wide (UTF-16). Every moniker made here is wide.
constexpr uint32_t MonikerFlagWide = 2;

// One heap block; the text is a second block on the same heap.
struct Moniker {
  Heap* heap;
  char16_t* text;  // NUL-terminated
  uint32_t flags;
};

// File identity: the same file under different names (hard links, symbolic
// links, "a/../b") has the same identity.
struct MonikerFileId {
  uint64_t device;  // st_dev
  uint64_t inode;   // st_ino
};

// ---------------------------------------------------------------------------
// Creation. Each hands out a new moniker that the caller frees with
// MonikerDestroy; on failure nothing is handed out (*result is null).

// The full path of a native path text; a relative text is taken relative to
// the current directory. ".." steps stop at "/" (refused: ErrorAccessDenied).
ResultCode MonikerFileCreateW(Heap* heap, const char16_t* text, int32_t length, Moniker** result);

// The canonical path (realpath) of an existing file or directory, ending in
// '/' for a directory: the form in which the application root is kept, so
// that the jail's containment test sees through symbolic links in the root's
// own name. ErrorFileNotFound / ErrorPathNotFound when it does not exist.
ResultCode MonikerCanonicalCreateW(Heap* heap, const char16_t* text, int32_t length, Moniker** result);

// The text taken relative to a base file moniker. A URL of a scheme other
// than "file://" becomes a URL moniker holding the whole text; "file://" must
// be followed by "/" or "localhost/". ErrorNotImplemented when the base is
// not a file moniker.
ResultCode MonikerComposeStringW(const Moniker* base, const char16_t* text, int32_t length, Moniker** result);

// MonikerJailString flag: the text is the request's script path as given by
// the web server or the command line. It is a native path, never
// root-relative: '/x' is the absolute path "/x" (outside the root it is
// refused) and a relative text is taken on the current directory.
constexpr uint32_t MonikerJailScriptPath = 1;

// The text confined to the application root. Root null: no jail (the text
// is composed on the base, or on the current directory without one).
// With a root:
//  - a scheme other than "file://" gives ErrorAccessDenied; "file://" must be
//    followed by "/" or "localhost/" and names an absolute path;
//  - '\' counts as '/'; drive letters ("C:..."), UNC and device forms
//    (a leading "\\" or "//", "\\?\", "\\.\"), control characters and
//    '"', '*', '<', '>', '?', '|' give ErrorInvalidArgument, as does text that
//    is not valid UTF-16;
//  - a text beginning with '/' that lies under the root (at a separator
//    boundary) is that absolute path; any other text beginning with '/' is
//    root-relative ("/x" is root + "x");
//  - a relative text resolves on the base (which must lie in the root, else
//    ErrorAccessDenied), or on the root without a base;
//  - a ".." that would climb above the root gives ErrorAccessDenied;
//  - the result is then resolved through its symbolic links as far as it
//    exists (also a link whose target does not exist yet); if that leads out
//    of the root, or a link loops, the answer is ErrorAccessDenied.
// ErrorAccessDenied is the one answer for every way out of the jail.
ResultCode MonikerJailString(const char16_t* text, int32_t length, Heap* heap, const Moniker* root,
                             const Moniker* base, Moniker** result, uint32_t flags = 0);

// The parent directory (ending in '/'); the parent of "/" is "/".
// ErrorNotImplemented for a URL moniker.
ResultCode MonikerParent(const Moniker* moniker, Moniker** result);

// A copy on the same heap; ErrorUnexpected for null.
ResultCode MonikerClone(const Moniker* moniker, Moniker** result);

// ---------------------------------------------------------------------------
// Queries.

// Frees text and object; ErrorUnexpected for null.
ResultCode MonikerDestroy(Moniker* moniker);

// The moniker's own wide text (borrowed, not a copy); ErrorNotImplemented
// unless the text is wide.
ResultCode MonikerNativePathW(const char16_t** text, const Moniker* moniker);

// A new copy of the path text with '/' separators, on the heap (on Linux the
// path already has them). ErrorInvalidArgument for null, ErrorNotImplemented
// for a URL moniker.
ResultCode MonikerSlashPathW(char16_t** text, Heap* heap, const Moniker* moniker);

// The path as the UTF-8 bytes that system calls take. ErrorNotImplemented
// for a URL moniker, ErrorInvalidArgument for null.
ResultCode MonikerNativePathUtf8(std::string* path, const Moniker* moniker);

// 0 when the inner moniker is the outer one or lies below it (the outer text
// is a prefix of the inner text ending at a separator), 1 when not; 1 when
// only the outer is a URL; ErrorNotImplemented when both are URLs.
ResultCode MonikerContains(const Moniker* outer, const Moniker* inner);

// 0 when something of that name exists (a dangling symbolic link counts),
// 1 when the name or its path is not found; ErrorAccessDenied; otherwise
// ErrorFailure; ErrorNotImplemented for a URL.
ResultCode MonikerExists(const Moniker* moniker);

// 0 a directory, 1 a file; ErrorFileNotFound when the name or its path is
// missing, ErrorAccessDenied, otherwise ErrorFailure; ErrorNotImplemented
// for a URL.
ResultCode MonikerIsContainer(const Moniker* moniker);

// A MonikerFileId block on the heap and its size (16). 1 with no block and
// size 0 when the file cannot be opened for reading or queried.
ResultCode MonikerFileIdentity(void** block, const Moniker* moniker, Heap* heap, uint32_t* size);

// Seconds since 1970-01-01 UTC (each output may be null). Creation time is
// the birth time where the file system records one, else the last write.
// 1 with the times cleared when nothing of that name is found.
ResultCode MonikerFileTimes(int64_t* lastAccess, int64_t* creation, int64_t* lastWrite,
                            const Moniker* moniker);

// 0 with the size; 1 with size 0 when the file cannot be opened;
// ErrorFailure when the size cannot be read.
ResultCode MonikerFileSize(uint64_t* size, const Moniker* moniker);

// ---------------------------------------------------------------------------
// Text routines (new texts are allocated on the heap; the caller frees them).

// '\' turned into '/'; refuses (ErrorInvalidArgument) drive, UNC and device
// forms, control characters, '"', '*', '<', '>', '?', '|' and invalid UTF-16.
ResultCode MonikerNormalizeTextW(Heap* heap, const char16_t* text, int32_t length, char16_t** result);

// 0 when the text begins with '/', 1 otherwise.
ResultCode MonikerIsRootedW(const char16_t* text);

// base, a '/' unless the base already ends with one, then the relative text.
ResultCode MonikerJoinW(Heap* heap, const char16_t* base, const char16_t* relative, char16_t** result);

// The text up to and including the last '/' before its last character; "/"
// for "/" and an empty text when there is no '/'.
ResultCode MonikerParentTextW(const char16_t* text, char16_t** result, Heap* heap);

// 0 when the texts are equal (exact comparison), 1 otherwise.
ResultCode MonikerStringCompareW(const char16_t* first, int32_t firstLength, const char16_t* second,
                                 int32_t secondLength);

// The segment walk of every creator: the relative text resolved on the base
// (an absolute path). "." segments and doubled separators are dropped; ".."
// removes the last segment, but a ".." that would remove any of the first
// `limit` characters of the base gives ErrorAccessDenied. A ".." at the very
// end is a parent step like any other. The result carries a trailing '/' only
// when the relative text ended with one (or was empty and the base did).
ResultCode MonikerResolveW(size_t limit, Heap* heap, const char16_t* base, const char16_t* relative,
                           char16_t** result);
