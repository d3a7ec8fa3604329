// FileTransferStream: FTP(S) and SFTP over libcurl's easy interface, as a
// Stream pointed at one URL at a time. Reading downloads the file (or, for a
// URL ending in "/", the directory listing; FTP asks for hidden entries
// too); what is written is uploaded to the URL when the stream is flushed,
// taken or closed. Besides transfers the stream runs single commands on the
// path of its URL and finds the login directory. The client classes keep one
// stream per object and point it at a new URL for every operation, so the
// connection and log-in are reused.
//
// Command paths. FTP: the URL's path, percent-decoded, relative to the login
// directory (the "/" after the host is no part of it), as libcurl resolves
// transfers; a path beginning "//" is absolute. SFTP: the URL's path,
// percent-decoded, absolute, except "~/x" (relative to the home directory)
// and "./x"; quoted arguments have '"' and '\' escaped. Commands run with
// the handle on the directory of the path, so libcurl does not check the
// file after a command that removed or renamed it. CR, LF or NUL in a path,
// a new name or a user name is refused (ErrorInvalidArgument).
//
// SFTP checks the server's host key against a known-hosts file, always: the
// file named by ZORVO_SSH_KNOWNHOSTS, else $HOME/.ssh/known_hosts; a missing
// file refuses every host. With a password the login is by password (or
// keyboard-interactive) only; without one, by the account's key files.
//
// Every operation but the makers answers ErrorInvalidArgument for a stream
// of another kind. Transfer and command failures are ErrorCurl(code); a
// URL without a path gives ErrorUnexpected.
#pragma once
#include <cstdint>
#include <string>

#include "base/heap.h"
#include "base/result.h"
#include "base/streams/stream.h"

// Flush flag: upload even when nothing was written (an empty file).
constexpr uint32_t FileTransferFlushUpload = 0x100;

// url (UTF-8, may be null): "ftp://" or "ftps://" (SFTP: "sftp://"), any
// case, else ErrorInvalidArgument. user null: none (FTP: anonymous).
ResultCode FtpClientStreamCreate(const char* url, Heap* heap, const char* user, const char* password,
                                 Stream** stream);
ResultCode SFtpClientStreamCreate(const char* url, Heap* heap, const char* user, const char* password,
                                  Stream** stream);
// The same with UTF-16 texts (each may be null).
ResultCode FtpClientStreamCreateW(Heap* heap, const char16_t* url, const char16_t* user, const char16_t* password,
                                  Stream** stream);
ResultCode SFtpClientStreamCreateW(Heap* heap, const char16_t* url, const char16_t* user,
                                   const char16_t* password, Stream** stream);
bool FtpClientStreamIs(Stream* stream);
bool SFtpClientStreamIs(Stream* stream);

// Points the stream at url: the download and unsent upload data are dropped.
ResultCode FtpClientStreamSetUrlW(Stream* stream, const char16_t* url);
ResultCode SFtpClientStreamSetUrlW(Stream* stream, const char16_t* url);

// With upload data pending: uploads it and gives a new null stream.
// Otherwise the download (performed first when there is none). The stream
// given out is the caller's.
ResultCode FtpClientStreamTakeResponse(Stream* stream, Stream** response);
ResultCode SFtpClientStreamTakeResponse(Stream* stream, Stream** response);

// Connect and receive (low-speed abort) time-outs in ms, 0 none; the send
// time-out is kept only.
ResultCode FtpClientStreamSetTimeouts(int32_t connectMs, Stream* stream, int32_t receiveMs, int32_t sendMs);
ResultCode SFtpClientStreamSetTimeouts(int32_t connectMs, Stream* stream, int32_t receiveMs, int32_t sendMs);

// Permissions of the next upload (-1: none; SFTP then uses 0644).
ResultCode FileTransferStreamSetUploadPermissions(Stream* stream, int32_t mode);

// Logs in without a transfer and gives the login directory ("/" when the
// server names none), kept by the stream until the next call.
ResultCode FtpClientStreamGetHomeDirectoryW(Stream* stream, const char16_t** directory);
ResultCode SFtpClientStreamGetHomeDirectoryW(Stream* stream, const char16_t** directory);

// Commands on the path of the stream's URL.
ResultCode FtpClientStreamSetPermissions(Stream* stream, int32_t mode);
ResultCode FtpClientStreamMoveW(Stream* stream, const char16_t* newName);
ResultCode FtpClientStreamDelete(Stream* stream);
ResultCode SFtpClientStreamSetPermissions(Stream* stream, int32_t mode);
ResultCode SFtpClientStreamMoveW(Stream* stream, const char16_t* newName);
// "rmdir" for a path ending in "/", else "rm".
ResultCode SFtpClientStreamDelete(Stream* stream);

// libcurl's text for an ErrorCurl code, kept by the stream. *text null and
// ErrorInvalidArgument for another code family or kind.
ResultCode FtpClientStreamGetErrorTextW(ResultCode result, Stream* stream, const char16_t** text);
ResultCode SFtpClientStreamGetErrorTextW(ResultCode result, Stream* stream, const char16_t** text);

// For tests: the command path of url for the kind (sftp: the SFTP rules),
// entry: the login directory known, or null. ErrorUnexpected without a path,
// ErrorInvalidArgument for CR, LF or NUL.
ResultCode FileTransferCommandPath(bool sftp, const char* url, const char* entry, std::string* path);
