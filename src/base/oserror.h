// The one mapping from errno to ResultCode, so that every module reports the
// same failure for the same system error.
#pragma once
#include "base/result.h"

// ENOENT -> ErrorFileNotFound (ErrorPathNotFound when path is given and its
// parent directory is missing), ENOTDIR -> ErrorPathNotFound,
// EACCES/EPERM/EROFS -> ErrorAccessDenied, EISDIR -> ErrorAccessDenied (a
// directory where a file is expected), EEXIST -> ErrorFileExists,
// EXDEV -> ErrorNotSameDevice, ENOTEMPTY -> ErrorDirectoryNotEmpty,
// anything else -> ErrorFailure. path is the UTF-8 path of the failed call or null.
ResultCode OsErrorResult(int error, const char* path = nullptr);
