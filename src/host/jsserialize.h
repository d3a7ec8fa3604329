// Script values as bytes and back, in one of three encodings
// (HostSettings SerializeMode):
//   0 JSON ("application/json"): the engine's compact JSON;
//   1 source text ("application/x-zorvo-data"): JS_ValueToSource, read back
//     by the literal reader below, which builds values and never evaluates;
//   2 MessagePack with tagged raws ("application/x-msgpack").
// These carry eval-mode results between processes, request bodies, cookie
// values and network-client bodies, all of which may come from outside.
//
// MessagePack form (lengths and numbers big-endian; the tag and the numbers
// inside a raw little-endian). A raw is fixraw 0xa0..0xbf, raw16 0xda or
// raw32 0xdb whose payload begins with a 32-bit tag:
//   undefined, a function, a symbol  raw tag 1 (4 bytes)
//   null / true / false              0xc0 / 0xc3 / 0xc2
//   integral number in int32 (not -0) the shortest integer form
//   other number                     float 64 (0xcb)
//   string                           raw tag 2 + UTF-16LE units
//   Date                             raw tag 3 + milliseconds (LE double)
//   regular expression               raw tag 4 + engine flag bits (LE uint32) + source UTF-16LE
//   XML value                        raw tag 5 + its XML text UTF-16LE
//   String/Number/Boolean object     the primitive
//   array                            array header, each element (holes undefined)
//   other object                     map of own enumerable properties (name: tag-2 raw, index: integer)
// The reader also takes str and bin as raw, cuts integers to their low 32
// bits (signed), and reads maps into plain objects.
//
// Every mode refuses a cyclic value, and values nest at most
// JavascriptSerializeMaxDepth levels, on writing and on reading alike
// (ErrorFailure).
#pragma once
#include <cstddef>
#include <cstdint>

#include <jsapi.h>

#include "base/result.h"
#include "base/streams/stream.h"

constexpr uint32_t JavascriptSerializeMaxDepth = 1000;

// Writes value to stream. Mode 2 ignores charset. Modes 0 and 1 write text:
// UTF-16LE when charset is "UTF-16LE" (any case), else converted to charset
// (null: "UTF-8"). Any mode other than 0 and 2 is 1. Undefined is written as
// "undefined" in the text modes. ErrorFailure when the value cannot be
// written (cycle, too deep, an engine failure; no exception is left
// pending), ErrorOutOfMemory, else the stream's failure.
ResultCode JavascriptValueSerialize(int32_t mode, const char* charset, JSContext* cx, Stream* stream,
                                    JS::HandleValue value);

// Reads the whole stream (its size must be known) and sets value in the
// realm cx is in (undefined until set). Modes 0 and 1 detect UTF-8,
// UTF-16LE/BE and UTF-32LE/BE from the first bytes. Mode 2: an empty stream
// gives undefined and 0; truncated or malformed data, or 4 GiB and more,
// ErrorFailure. Any other mode leaves undefined and gives 0. Failures leave
// no exception pending.
ResultCode JavascriptValueDeserialize(int32_t mode, JSContext* cx, Stream* stream, JS::MutableHandleValue value);

// The literal reader (mode 1): reads the data forms JS_ValueToSource writes
// (undefined, (void 0), null, booleans, numbers with -0/NaN/Infinity,
// strings, arrays with holes, objects with identifier/string/number keys,
// regular expression literals, new Date(n), new Number/String/Boolean(..)
// as primitives, new Error(message, file, line) and the other error kinds,
// XML("...") and new XML("...")), in parentheses or not. Anything else
// (identifiers, calls, functions, getters ...) is ErrorFailure; nothing is
// evaluated. Several XML nodes read as a list.
ResultCode JavascriptLiteralRead(JSContext* cx, const char16_t* text, size_t length, JS::MutableHandleValue value);

// MessagePack alone: MsgPackWriteValue appends value's form to stream;
// MsgPackReadValue reads one value from data[0..length) and gives the
// number of bytes it took in *used (may be null). ResultFalse (value
// undefined) for an empty buffer; ErrorFailure for truncated or malformed
// data.
ResultCode MsgPackWriteValue(JSContext* cx, Stream* stream, JS::HandleValue value);
ResultCode MsgPackReadValue(JSContext* cx, const uint8_t* data, size_t length, JS::MutableHandleValue value,
                            size_t* used);

// Reads stream as an XML document (the bytes as they are, so the document's
// own encoding declaration or byte-order mark applies) and gives the XML
// value of its root element. ErrorFailure with a script error pending when
// the document is malformed or has a DTD; the failure of loading the XML
// library.
ResultCode JavascriptXmlFromStream(JSContext* cx, Stream* stream, JS::MutableHandleValue value);
