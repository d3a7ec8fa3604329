// FtpClient and SFtpClient: scripts download, upload, list, rename and
// delete files and change their permissions over FTP or SFTP, with one
// connection and log-in per object, kept until Host, Username or Password
// changes or Close is called.
#pragma once
#include <string>

#include <jsapi.h>

#include "base/result.h"

ResultCode JavascriptFtpClientRegister(JSContext* cx, JS::HandleObject global);
ResultCode JavascriptSFtpClientRegister(JSContext* cx, JS::HandleObject global);

// A directory listing (lines of "ls -l" form) as an array of entry objects:
// Directory, Link, File, HardLinks, User, Group, Size, Name, RawListing.
bool FtpListingToArray(JSContext* cx, const std::u16string& text, JS::MutableHandleValue result);
