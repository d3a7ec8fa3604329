// MailClientStream: one POP3 or IMAP fetch (a mailbox listing or one
// message) over libcurl's easy interface, as a read-only Stream. The first
// read, seek or size query (or Flush) performs the fetch; the whole answer
// is kept in memory and then read like a file. A second Flush fetches again.
//
// The two kinds are one code with their own tables: the kind decides the
// schemes accepted, the protocols the handle may speak and the log source
// of its debug lines. "pop3://" and "imap://" log in in clear, as their
// scheme says; "pop3s://" and "imaps://" verify the server's chain.
//
// Credentials go to libcurl as user name and password apart, so a user name
// holding ':' stays whole; CR, LF or NUL in either is refused.
//
// Every operation but the makers answers ErrorInvalidArgument for a stream
// of another kind. Transfer failures are ErrorCurl(code).
#pragma once
#include <cstdint>

#include "base/heap.h"
#include "base/result.h"
#include "base/streams/stream.h"

// url (UTF-8, may be null) must begin with "pop3://" or "pop3s://" (IMAP:
// "imap://" or "imaps://"), any case. user null: no credentials.
ResultCode Pop3ClientStreamCreate(const char* url, Heap* heap, const char* user, const char* password,
                                  Stream** stream);
ResultCode ImapClientStreamCreate(const char* url, Heap* heap, const char* user, const char* password,
                                  Stream** stream);
bool Pop3ClientStreamIs(Stream* stream);
bool ImapClientStreamIs(Stream* stream);

ResultCode Pop3ClientStreamSetDebug(bool on, Stream* stream);
ResultCode ImapClientStreamSetDebug(bool on, Stream* stream);
// Connect, receive and send time-outs in ms for either kind; only the
// connect time-out bounds the fetch.
ResultCode Pop3ClientStreamSetTimeouts(int32_t connectMs, Stream* stream, int32_t receiveMs, int32_t sendMs);
