// MIME reader: a mail message (RFC 822 headers and a MIME body) as a tree of
// plain script objects.
//
// The message object has one property per header field (decoded text, or an
// array of texts for a field that occurs more than once), and either one body
// property (TextBody, HTMLBody or Body) or, for a multipart message,
// BodyParts with TextBody and HTMLBody of the first text and HTML parts and
// the lists Attachments and InlineAttachments. Each part object has Parent,
// its own header fields, and Body (with toString and valueOf giving it) or
// BodyParts of its own.
//
// Input comes from anywhere: nesting is bounded, unknown character sets
// degrade to bytes, and every scan is linear in the input.
#pragma once
#include <cstddef>
#include <cstdint>

#include <jsapi.h>

#include "base/heap.h"
#include "base/result.h"
#include "base/streams/stream.h"

// Multipart levels read as parts; a deeper entity stays one Body.
constexpr int MimeMaxNesting = 64;

// Reads the whole message from stream and gives the message object.
// ErrorInvalidArgument for a header line that begins with a byte outside
// '!'..'~', ErrorOutOfMemory, or the stream's failure.
ResultCode MimeMessageParse(JSContext* cx, Stream* stream, JS::MutableHandleValue value);

// The pieces, over a message held in memory.

// Decodes one header value (encoded words of any charset iconv knows; an
// unknown charset keeps its word as written) into a new UTF-16 text on heap.
ResultCode MimeDecodeEncodedWords(const char* text, size_t length, Heap* heap, char16_t** decoded);

// Reads the header block at the start of bytes, defines its fields on obj
// and gives the offset of the first body byte: 0 with a body, 1 when the
// input ends with the header block.
ResultCode MimeParseHeaders(JSContext* cx, JS::HandleObject obj, const uint8_t* bytes, size_t length,
                            size_t* bodyOffset);

// The object's Content-Type (null when absent) or Content-Transfer-Encoding
// ("undefined" when absent) as a new narrow text on the process heap.
ResultCode MimeGetContentType(JSContext* cx, JS::HandleObject obj, char** text);
ResultCode MimeGetTransferEncoding(JSContext* cx, JS::HandleObject obj, char** text);

// The body decoded from its transfer encoding and charset into a string
// (one character per byte without a charset, or for one iconv does not know).
ResultCode MimeDecodeBody(JSContext* cx, const char* contentType, JS::HandleObject obj, const uint8_t* bytes,
                          size_t length, bool part, JS::MutableHandleValue value);

// One part of a multipart body from *offset: the part's range, and *offset
// moved past its delimiter line. 0 when a delimiter ended the part, 1 at the
// closing delimiter or the end of the input.
ResultCode MimeSplitMultipart(const char* contentType, const uint8_t* bytes, size_t length, size_t* offset,
                              size_t* partStart, size_t* partLength);

// Builds the parts of one multipart entity (preamble already skipped) as
// BodyParts of parent. depth counts the multipart levels above it.
ResultCode MimeBuildPart(JSContext* cx, const char* contentType, JS::HandleObject message, JS::HandleObject parent,
                         const uint8_t* bytes, size_t length, int depth);
