// Outgoing mail: the worker's mail queue with its delivery targets (SMTP
// relays that keep their connection, delivery programs, queue directories of
// ".eml" files) and the outgoing message with its MIME writer.
//
// The queue is built once per worker from ZORVO_MAIL. A message is offered to
// the targets in their configured order and the first that takes it ends the
// send; every target reads the whole message from its first byte. Nothing
// here touches the script engine.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

#include "base/heap.h"
#include "base/result.h"
#include "base/streams/stream.h"
#include "base/vector.h"

struct Moniker;

// ---- the queue ------------------------------------------------------------

constexpr uint32_t MailTargetRelay = 0;
constexpr uint32_t MailTargetProgram = 1;
constexpr uint32_t MailTargetDirectory = 2;

struct MailTarget {
  uint32_t kind;
  char* host;          // relay: host name, UTF-8
  char16_t* program;   // program: the command-line template
  Moniker* directory;  // directory: its path object (not jailed)
  uint16_t port;       // relay
  Stream* connection;  // relay: the connection kept between messages, or null
  int64_t lastFailure; // relay: seconds since 1970 of the last failed attempt; 0 never
};

struct MailQueue {
  Heap* heap;
  Vector* targets;  // of MailTarget, in configuration order
};

// The worker's queue: null until JavascriptMailCreate succeeds.
MailQueue* MailQueueGetProcess();

// Builds the worker's queue from ZORVO_MAIL (unset: the relay localhost:25).
// On failure there is no queue and the failure is returned.
ResultCode JavascriptMailCreate();
// Frees the worker's queue (null is accepted). Kept relay connections are
// closed without a QUIT.
void MailQueueDestroy(MailQueue* queue);

// An empty queue on heap.
ResultCode MailQueueCreate(Heap* heap, MailQueue** queue);
// Appends the targets that a ZORVO_MAIL text names (items separated by ';'
// or ','): a path item that names an existing directory is a queue
// directory, any other path item a program; an item without blanks, controls
// or '/' that holds two dots is a relay "host[:port]".
ResultCode MailQueueConfigure(MailQueue* queue, const char16_t* text);

ResultCode MailQueueAddHost(MailQueue* queue, const char* host, uint16_t port);
ResultCode MailQueueAddProgram(MailQueue* queue, const char16_t* commandTemplate);
// ErrorInvalidArgument when the path names a file; other failures of the
// path object as they come.
ResultCode MailQueueAddDirectory(MailQueue* queue, const char16_t* nativePath);

// Offers message (a readable stream at the start of the message text) to the
// targets in order. 0 when one took it, else the last target's failure;
// ErrorUnexpected for a queue without targets; ErrorInvalidArgument when an
// address holds a CR or LF (nothing is tried). recipients: count wide texts.
ResultCode MailQueueSend(MailQueue* queue, const char16_t* sender, const char16_t* returnAddress,
                         const char16_t* const* recipients, uint32_t count, Stream* message);

// The three deliveries; each 0 on success.
ResultCode MailSendHost(Stream** connection, int64_t* lastFailure, const char* host, uint16_t port,
                        const char16_t* sender, const char16_t* const* recipients, uint32_t count, Stream* message);
ResultCode MailSendProgram(const char16_t* sender, const char16_t* commandTemplate, const char16_t* returnAddress,
                           Stream* message);
ResultCode MailSendDirectory(const Moniker* directory, Stream* message);

// Reads one SMTP reply, every line of a multi-line one: 0 with the code, 1 at
// end of data (code 0), ErrorSmtpReplyTooLong for a line longer than 1024
// bytes, ErrorInvalidArgument when the code is not a number, or the stream's
// failure.
ResultCode MailReadSmtpReply(Stream* stream, int32_t* code);

// The bare address of an address text: blanks skipped, then the text between
// the first '<' and the next '>' (no '>': ErrorInvalidArgument), or the whole
// text when there is no '<'.
ResultCode MailExtractAddress(const char16_t* text, std::u16string* address);

// The words of a command-line template: blanks separate them, double quotes
// group blanks into a word and "" inside quotes is one quote.
ResultCode MailSplitWords(const char16_t* text, Vector** words);

// ---- the outgoing message -------------------------------------------------

struct MailAttachment {
  char* name;          // ASCII
  char* contentType;   // ASCII
  Moniker* path;       // file attachment (a copy), or null
  Stream* stream;      // stream attachment (borrowed, never closed here), or null
};

struct SystemMailObject {
  Heap* heap;
  char* from;
  char* sender;
  char* returnPath;
  char* replyTo;
  char** toList;       // one block: count text pointers, then the texts
  uint32_t toCount;
  char** ccList;
  uint32_t ccCount;
  char** bccList;
  uint32_t bccCount;
  char* subject;
  char* messageId;
  char* textBody;
  char* htmlBody;
  Stream* urlBody;     // one complete MIME entity, or null
  Vector* attachments; // of MailAttachment, or null
};

ResultCode SystemMailObjectCreate(Heap* heap, SystemMailObject** message);
ResultCode SystemMailObjectDestroy(SystemMailObject* message);

// Address texts are trimmed (blanks, tabs, CR, LF at both ends) and stored as
// UTF-8, replacing an earlier value. length -1: NUL-terminated.
ResultCode SystemMailObjectSetFrom(SystemMailObject* message, const char16_t* text, ptrdiff_t length);
ResultCode SystemMailObjectSetSender(SystemMailObject* message, const char16_t* text, ptrdiff_t length);
ResultCode SystemMailObjectSetReturnPath(SystemMailObject* message, const char16_t* text, ptrdiff_t length);
ResultCode SystemMailObjectSetReplyTo(SystemMailObject* message, const char16_t* text, ptrdiff_t length);
ResultCode SystemMailObjectSetTo(SystemMailObject* message, const char16_t* const* addresses, uint32_t count);
ResultCode SystemMailObjectSetCc(SystemMailObject* message, const char16_t* const* addresses, uint32_t count);
ResultCode SystemMailObjectSetBcc(SystemMailObject* message, const char16_t* const* addresses, uint32_t count);
// Untrimmed. Setting a text or HTML body drops a URL body.
ResultCode SystemMailObjectSetSubject(SystemMailObject* message, const char16_t* text, ptrdiff_t length);
ResultCode SystemMailObjectSetMessageId(SystemMailObject* message, const char16_t* text, ptrdiff_t length);
ResultCode SystemMailObjectSetTextBody(SystemMailObject* message, const char16_t* text, ptrdiff_t length);
ResultCode SystemMailObjectSetHtmlBody(SystemMailObject* message, const char16_t* text, ptrdiff_t length);
// Fetches the page at url as the body (dropping the text and HTML bodies).
ResultCode SystemMailObjectSetUrlBody(SystemMailObject* message, const char16_t* url);
// How a URL body's page is fetched: the answer's body as a stream (owned by
// the caller) and its Content-Type header value ("" when the answer has
// none). The FastCGI client lives in the host, which installs its fetch with
// MailSetUrlFetch; until then a URL body fails with ErrorNotImplemented.
using MailUrlFetch = ResultCode (*)(Heap* heap, const char16_t* url, Stream** body, std::string* contentType);
void MailSetUrlFetch(MailUrlFetch fetch);
// Name and content type must be ASCII (ErrorFailure otherwise) without
// control characters, and the name without '"' (ErrorInvalidArgument).
ResultCode SystemMailObjectAddFileAttachment(SystemMailObject* message, const char16_t* name, ptrdiff_t nameLength,
                                             const char16_t* contentType, ptrdiff_t typeLength, const Moniker* path);
ResultCode SystemMailObjectAddStreamAttachment(SystemMailObject* message, const char16_t* name,
                                               ptrdiff_t nameLength, const char16_t* contentType,
                                               ptrdiff_t typeLength, Stream* stream);
// Composes the message; the stream is at its start. ErrorUnexpected without
// From or a To list.
ResultCode SystemMailObjectWrite(SystemMailObject* message, Stream** stream);

// The URL body entity for a fetched page: its Content-Type header value and
// its body, and for an HTML page the inline image (null when it could not be
// fetched). Written onto out.
ResultCode MailWriteUrlEntity(Stream* out, const char* contentType, Stream* page, Stream* image);

// Pieces of the writer that the reader's tests and the headers share.
ResultCode MailWriteEncodedHeader(Stream* out, const char* name, const char* value);
ResultCode MailWriteEncodedAddressHeader(Stream* out, const char* name, char* const* addresses, uint32_t count);
// A fresh boundary: "_" and the base64 text of 16 random bytes (25 characters).
ResultCode MailMakeBoundary(char boundary[26]);
// Wide text to UTF-8; ErrorFailure for a lone surrogate.
ResultCode MailWideToUtf8(const char16_t* text, ptrdiff_t length, std::string* out);
