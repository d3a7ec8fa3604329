// File-system operations behind the script File and Dir objects and the mail
// queue. All take native wide paths (as MonikerNativePathW gives them) and
// apply no jail: callers pass names through MonikerJailString first.
//
// Operations on several items plan every step first and only then act, so a
// refusal found while planning (a non-empty directory, an existing target)
// changes nothing on disk. Recursive copy, delete and listing never follow
// symbolic links below the named path: they act on the link itself. The
// directories they walk are read completely and closed before descending.
// In patterns '*' matches any run of characters and '?' one character, in the
// last segment only; "." and ".." never match.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

#include "base/heap.h"
#include "base/oserror.h"
#include "base/result.h"

// Element of a plan. Kinds: copy source to destination, delete the file (or
// link) at destination, create the directory destination, remove the
// (empty) directory destination.
enum FilePlanKind : uint32_t { FilePlanCopy = 0, FilePlanDelete = 1, FilePlanCreateDirectory = 3,
                               FilePlanRemoveDirectory = 4 };

// FileCopyW flags.
constexpr uint32_t FileCopyRecursive = 1;  // descend into subdirectories
constexpr uint32_t FileCopyOverwrite = 2;  // replace existing files
// FileDeleteW flags.
constexpr uint32_t FileDeleteRecursive = 1;      // a non-empty directory with its contents
constexpr uint32_t FileDeleteForceReadOnly = 2;  // also files without any write permission
// FileRenameW flags.
constexpr uint32_t FileRenameReplace = 2;  // replace an existing target
// FileListingW flags.
constexpr uint32_t FileListingRecursive = 1;

// 0 exists (a dangling link counts); 1 not found, path not found or access
// denied; ErrorInvalidArgument for null or empty; ErrorFailure otherwise.
ResultCode FileExistsW(const char16_t* path);
// 0 an existing non-directory; 1 a directory or nothing there (also access
// denied); ErrorInvalidArgument for null; ErrorFailure.
ResultCode FileIsFileW(const char16_t* path);
// 0 an existing directory; 1 a file or nothing there (also access denied);
// ErrorInvalidArgument for null or an invalid name; ErrorFailure.
ResultCode FileIsDirectoryW(const char16_t* path);
// 0 for '/', 1 otherwise ('\' is an ordinary character in a Linux name).
ResultCode FileIsSeparatorW(char16_t c);
// The position just after the path's root: 1 after a leading '/', else 0.
ResultCode FileSkipRootW(int32_t length, const char16_t* path, size_t* position);

// 0 when the directory exists afterwards (created with its missing parents);
// ErrorFileExists when the path or a parent is a file; ErrorAccessDenied;
// ErrorInvalidArgument for null or a bare root; ErrorFailure.
ResultCode FileMakeDirectoryW(const char16_t* path);

// Copies a file, a directory's content, or the matches of a pattern.
// sourceLength is ignored: the source is NUL-terminated. A destination
// ending in '/' receives a directory source as a subdirectory of the
// source's name. Copying a file onto itself (the same file under any name)
// gives ErrorInvalidArgument before anything is opened for writing. An
// existing target file without FileCopyOverwrite gives ErrorFileExists while
// planning. Steps whose source has vanished since planning are skipped.
ResultCode FileCopyW(const char16_t* source, int32_t sourceLength, const char16_t* destination,
                     int32_t destinationLength, uint32_t flags);

// 0 same content, 1 different; ErrorFailure when either cannot be opened or read.
ResultCode FileCompareW(const char16_t* first, const char16_t* second);

// Moves a file or directory, creating the new path's directory when missing.
// Without FileRenameReplace an existing target gives ErrorFileExists (checked
// atomically); a target directory that holds entries gives
// ErrorDirectoryNotEmpty either way. A move to another file system gives
// ErrorNotSameDevice. ErrorInvalidArgument for an empty new path.
ResultCode FileRenameW(const char16_t* existing, const char16_t* newPath, uint32_t flags);

// 0 empty, 1 holds an entry; ErrorInvalidArgument for an empty path;
// ErrorFileNotFound, ErrorPathNotFound, ErrorAccessDenied, ErrorFailure.
ResultCode FileIsDirectoryEmptyW(const char16_t* path);

// Deletes a file, a symbolic link (never its target), a directory (with
// FileDeleteRecursive also a non-empty one) or the matches of a pattern.
// A name is taken literally when it exists (Linux names may hold '*' and
// '?'); otherwise a last segment with '*' or '?' is a pattern. A file that no
// one may write to counts as read-only: it is deleted only with
// FileDeleteForceReadOnly. Deleting by pattern or recursively plans first:
// a non-empty directory (without FileDeleteRecursive) or a read-only file
// found while planning stops the operation before anything is deleted.
// 0 deleted; 1 nothing was there; ErrorDirectoryNotEmpty; ErrorAccessDenied;
// ErrorInvalidArgument for an empty path; ErrorFailure.
ResultCode FileDeleteW(const char16_t* path, int32_t length, uint32_t flags);

// The matches of a pattern as one block on the heap: a null-terminated array
// of pointers to the entries, followed by the entries' texts. A file is
// listed as the pattern's directory plus its name; a directory with a
// trailing '/', or with FileListingRecursive its content instead (matched
// against the same last segment). Entries are sorted by name within each
// directory. 0 with the block; 1 with a null block when nothing matches;
// ErrorInvalidArgument when the last segment holds no '*' or '?'.
ResultCode FileListingW(Heap* heap, const char16_t* pattern, uint32_t flags, char16_t*** block);

// Native path text (file names are UTF-8 on Linux; conversions are strict).
// ErrorInvalidArgument for text that does not convert (a lone surrogate, an
// invalid byte sequence) or that holds a NUL. length -1: NUL-terminated.
ResultCode FilePathToUtf8(const char16_t* path, int32_t length, std::string* out);
ResultCode FilePathFromUtf8(const char* path, size_t length, std::u16string* out);
