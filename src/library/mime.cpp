/*
 * Turns the bytes of a mail message into a script object whose properties are the header fields,
 * the decoded bodies and the tree of parts. The stream is read to its end first, then the work
 * runs on offsets into that one block: the header block is parsed and defined on an object, and
 * only then is the body decoded or split. That order matters because the content type and transfer
 * encoding are read back from the object's properties. Multipart bodies recurse, each part getting
 * its own object, while the first text, the first HTML and the attachments are also gathered on
 * the message.
 */
#include "library/mime.h"

#include <js/Array.h>
#include <js/PropertyAndElement.h>
#include <js/String.h>

#include <cstring>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/codecs.h"
#include "base/strings.h"
#include "base/streams/base64stream.h"
#include "base/streams/memorystream.h"
#include "base/streams/qpstream.h"
#include "base/streams/textconvertstream.h"
#include "host/jsutil.h"
#include "host/stringbufferstream.h"

namespace {

// The spelling under which a known field becomes a property. Script property names are
// case-sensitive and the lookups further down ask for "Content-Type", "Content-Transfer-Encoding"
// and "Content-Disposition" exactly, so a field sent as "content-type" is found only because it is
// renamed here.
const char* const kCanonicalNames[] = {
    "To",          "From",       "Received",         "Content-Type",        "Subject",
    "Date",        "Message-ID", "Cc",               "BCc",                 "Reply-To",
    "Sender",      "Resent-Reply-To", "Resent-From", "Resent-Sender",       "Resent-Date",
    "Resent-Message-ID", "In-Reply-To", "References", "Return-Path",        "Content-ID",
    "Content-Transfer-Encoding", "Content-Disposition",
};

constexpr int32_t kGrowth = 10240;

char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

// The position of needle (lower case) in text, ignoring ASCII case, or npos.
size_t FindNoCase(const std::string& text, const char* needle) {
  // Only text is lowered, so a needle with a capital letter would never match. The bound is
  // written i + n so that a text shorter than the needle ends the loop at once instead of wrapping
  // the unsigned difference.
  size_t n = strlen(needle);
  for (size_t i = 0; i + n <= text.size(); i++) {
    size_t k = 0;
    while (k < n && Lower(text[i + k]) == needle[k]) k++;
    if (k == n) return i;
  }
  return std::string::npos;
}

// A name outside the table keeps the sender's spelling, so "X-Tag" and "x-tag" stay two separate
// properties.
std::string CanonicalName(const std::string& name) {
  for (const char* c : kCanonicalNames)
    if (StringCompare(name.c_str(), static_cast<ptrdiff_t>(name.size()), c, -1,
                      StringCompareNoCase | StringCompareEqualOnly) == 0)
      return c;
  return name;
}

// One UTF-16 unit per byte. The unsigned loop variable keeps a byte such as 0xE9 as U+00E9; a
// signed char would be sign-extended to 0xFFE9.
std::u16string Widen(const std::string& ascii) {
  std::u16string out;
  for (unsigned char c : ascii) out.push_back(c);
  return out;
}

// UTF-8 that this reader made itself (so it is valid) into UTF-16.
ResultCode Utf8ToWide(const std::string& utf8, std::u16string* out) {
  return Utf8ToUtf16Strict(utf8.data(), utf8.size(), out) ? ResultOk : ErrorFailure;
}

// Pushes bytes through a write-only filter made over a memory stream and
// gives what came out.
template <typename MakeFilter>
ResultCode Filter(const std::string& in, std::string* out, MakeFilter make) {
  // make receives the memory stream and returns the filter in front of it. The output is taken
  // only after the filter is closed, since a filter may hold back its last bytes until then.
  out->clear();
  StreamHolder memory;
  ResultCode r = MemoryStreamCreate(ProcessHeap(), 0, memory.out());
  if (r < 0) return r;
  Stream* filter = nullptr;
  if ((r = make(memory.get(), &filter)) < 0) return r;
  r = StreamWriteAll(filter, in.data(), static_cast<uint32_t>(in.size()));
  // Closed even when the write failed, so the filter is released on both paths; the write's
  // failure is the one reported first.
  ResultCode closed = StreamClose(filter, 0);
  if (r < 0) return r;
  if (closed < 0) return closed;
  MemoryStream* m = MemoryStreamFrom(memory.get());
  if (m->size) out->assign(reinterpret_cast<const char*>(m->buffer), m->size);
  return ResultOk;
}

// One encoded word "=?charset?X?text?=" at text[i]: true with the decoded
// UTF-8 (or the word as written, for a charset iconv does not know) and the
// offset past it.
bool DecodeWord(const char* text, size_t length, size_t i, std::string* out, size_t* end) {
  // The caller has already seen '=' at text[i]. For "=?utf-8?Q?a_b?=" at 0 the charset is bytes 2
  // to 6, the letter is at 8, the text is bytes 10 to 12 and *end becomes 15. A false result
  // leaves out unchanged, and the caller then copies the '=' as an ordinary character.
  if (i + 1 >= length || text[i + 1] != '?') return false;
  size_t p = i + 2;
  size_t charsetStart = p;
  while (p < length && text[p] != '?') p++;
  if (p >= length) return false;
  std::string charset(text + charsetStart, p - charsetStart);
  p++;
  if (p >= length) return false;
  char letter = text[p];
  if (letter != 'B' && letter != 'b' && letter != 'Q' && letter != 'q') return false;
  p++;
  if (p >= length || text[p] != '?') return false;
  p++;
  size_t wordStart = p;
  while (p < length && text[p] != '?') p++;
  if (p + 1 >= length || text[p + 1] != '=') return false;
  std::string encoded(text + wordStart, p - wordStart);
  *end = p + 2;
  // In the Q form an underscore stands for a space. This has to come before the quoted-printable
  // filter: an underscore written as "=5F" is decoded later and so stays an underscore.
  for (char& c : encoded)
    if (c == '_') c = ' ';
  std::string bytes;
  if (letter == 'B' || letter == 'b') {
    // Base64 text never decodes to more bytes than it has characters, so the encoded size is room
    // enough. capacity goes in as that room and comes back as the decoded length.
    bytes.resize(encoded.size());
    size_t capacity = bytes.size();
    Base64Decode(encoded.size(), encoded.data(), &bytes[0], &capacity);
    bytes.resize(capacity);
  } else if (Filter(encoded, &bytes, [](Stream* inner, Stream** s) {
               return QuotedPrintableDecodeStreamCreate(ProcessHeap(), inner, 0, s);
             }) < 0) {
    return false;
  }
  // Converted into a string of its own, so that a conversion failing halfway leaves no partial
  // text in out before the word is copied as written.
  std::string converted;
  if (charset.empty() || Filter(bytes, &converted, [&](Stream* inner, Stream** s) {
        return TextConvertStreamCreate(ProcessHeap(), charset.c_str(), "UTF-8", inner, 0, s);
      }) < 0) {
    // A charset nobody here knows: the reader still sees what was written.
    out->append(text + i, *end - i);
    return true;
  }
  out->append(converted);
  return true;
}

// ---- header block ---------------------------------------------------------

struct Field {
  // Already in its canonical spelling; repeated fields are matched on this exact text.
  std::string name;
  // In the order the lines appeared and never empty. One value becomes a plain string property,
  // several become an array.
  std::vector<std::u16string> values;
};

// CR and LF do not count, so an empty line is never mistaken for a continuation line.
bool IsBlank(uint8_t c) { return c == ' ' || c == '\t'; }

// The end of the line at i (offset of its CR or LF, or length) and the
// offset of the next line.
void LineEnd(const uint8_t* s, size_t n, size_t i, size_t* end, size_t* next) {
  while (i < n && s[i] != '\r' && s[i] != '\n') i++;
  *end = i;
  // CR LF counts as one break, as does a lone CR or a lone LF. For "ab\r\ncd" from 0, *end is 2
  // and *next is 4; on a last line without a break both are n.
  if (i < n && s[i] == '\r') {
    i++;
    if (i < n && s[i] == '\n') i++;
  } else if (i < n) {
    i++;
  }
  *next = i;
}

ResultCode DefineFields(JSContext* cx, JS::HandleObject obj, const std::vector<Field>& fields) {
  for (const Field& f : fields) {
    std::u16string name = Widen(f.name);
    JS::RootedValue value(cx);
    if (f.values.size() == 1) {
      // A bare pointer is enough here because the string goes into the rooted value before
      // anything else can allocate. In the array case below it must be rooted, since defining the
      // element can trigger a collection.
      JSString* s = JsNewString(cx, f.values[0]);
      if (!s) return ErrorOutOfMemory;
      value.setString(s);
    } else {
      JS::RootedObject array(cx, JS::NewArrayObject(cx, f.values.size()));
      if (!array) return ErrorOutOfMemory;
      for (size_t i = 0; i < f.values.size(); i++) {
        JS::RootedString s(cx, JsNewString(cx, f.values[i]));
        if (!s || !JS_DefineElement(cx, array, static_cast<uint32_t>(i), s, JSPROP_ENUMERATE))
          return ErrorOutOfMemory;
      }
      value.setObject(*array);
    }
    // A field whose name is taken (Parent, say) is not reported.
    if (!JS_DefineUCProperty(cx, obj, name.data(), name.size(), value, JsPropEnumReadOnlyPermanent))
      JS_ClearPendingException(cx);
  }
  return ResultOk;
}

// Fields in order of first appearance; the index keeps a block of many
// fields linear.
struct FieldList {
  std::vector<Field> fields;
  // Maps a name to its position in fields. Positions stay valid when the vector grows, which
  // pointers to its elements would not.
  std::unordered_map<std::string, size_t> index;
  void Add(const std::string& name, std::u16string value) {
    auto found = index.find(name);
    if (found != index.end()) {
      fields[found->second].values.push_back(std::move(value));
      return;
    }
    // Done before the push_back, while fields.size() is still the position the new field will
    // take.
    index.emplace(name, fields.size());
    fields.push_back(Field{name, {std::move(value)}});
  }
};

// ---- bodies ---------------------------------------------------------------

std::string ParameterAfter(const char* contentType, const char* key, bool charsetRules) {
  // Finds key, given in lower case with its '=', and returns the text after it; an empty result
  // means absent or empty. In 'text/plain; charset="utf-8"' the key is at 12, reading starts at
  // 20, the quote is skipped and the next quote ends the value "utf-8".
  if (!contentType) return std::string();
  std::string type(contentType);
  size_t at = FindNoCase(type, key);
  if (at == std::string::npos) return std::string();
  size_t p = at + strlen(key);
  std::string value;
  // A charset name may follow blanks or a quote, ends at ';' or a quote, and is cut at 99
  // characters.
  if (charsetRules) {
    while (p < type.size() && (type[p] == ' ' || type[p] == '"')) p++;
    while (p < type.size() && type[p] != ';' && type[p] != '"' && value.size() < 99) value.push_back(type[p++]);
  } else {
    // Inside quotes blanks and semicolons belong to the boundary: "a b;c" in quotes is taken
    // whole.
    bool quoted = p < type.size() && type[p] == '"';
    if (quoted) p++;
    // Unquoted, the boundary also ends where the next parameter begins.
    while (p < type.size() && type[p] != '"' && type[p] != '\t' && type[p] != '\r' && type[p] != '\n' &&
           (quoted || (type[p] != ';' && type[p] != ' ')))
      value.push_back(type[p++]);
  }
  return value;
}

bool DefineFunctionPair(JSContext* cx, JS::HandleObject part);

// A name that is already taken keeps its first value: header properties are permanent, so a field
// called "Body" wins over the decoded body. That is not treated as a failure, and the result is
// ResultOk either way.
ResultCode DefineBody(JSContext* cx, JS::HandleObject obj, const char* name, JS::HandleValue value,
                      unsigned attrs) {
  if (!JS_DefineProperty(cx, obj, name, value, attrs)) JS_ClearPendingException(cx);
  return ResultOk;
}

// Answers true when the engine fails, so that callers do not go on to define the property.
bool HasOwn(JSContext* cx, JS::HandleObject obj, const char* name) {
  bool has = false;
  if (!JS_HasOwnProperty(cx, obj, name, &has)) {
    JS_ClearPendingException(cx);
    return true;
  }
  return has;
}

// The message's list of that name, made on first use.
bool AppendToList(JSContext* cx, JS::HandleObject message, const char* name, JS::HandleObject part) {
  JS::RootedValue list(cx);
  if (!HasOwn(cx, message, name)) {
    JS::RootedObject array(cx, JS::NewArrayObject(cx, 0));
    if (!array) return false;
    list.setObject(*array);
    // Read-only and permanent protect the property, not the array in it, which still grows with
    // each later part.
    if (!JS_DefineProperty(cx, message, name, list, JsPropReadOnlyPermanent)) return false;
  } else if (!JS_GetProperty(cx, message, name, &list)) {
    return false;
  }
  // A header field may have claimed this name with a string value. The part is then left out of
  // the list but stays reachable through BodyParts, and parsing goes on.
  if (!list.isObject()) return true;
  JS::RootedObject array(cx, &list.toObject());
  uint32_t length = 0;
  // The current length is also the index of the next element, so defining there appends.
  if (!JS::GetArrayLength(cx, array, &length)) return false;
  return JS_DefineElement(cx, array, length, part, JSPROP_ENUMERATE);
}

// FileName from Content-Disposition: the text after filename=" up to the
// next double quote (or the end).
void DefineFileName(JSContext* cx, JS::HandleObject part) {
  // A field that occurred more than once is an array here, not a string, and then no FileName is
  // defined.
  JS::RootedValue disposition(cx);
  if (!JS_GetProperty(cx, part, "Content-Disposition", &disposition) || !disposition.isString()) {
    JS_ClearPendingException(cx);
    return;
  }
  std::u16string text;
  if (!JsStringToU16(cx, disposition.toString(), &text)) {
    JS_ClearPendingException(cx);
    return;
  }
  size_t at = text.find(u"filename=\"");
  if (at == std::u16string::npos) return;
  // 10 is the length of filename=" with its quote. In 'attachment; filename="a.txt"' the match is
  // at 12, the name starts at 22 and the closing quote is at 27.
  size_t start = at + 10;
  size_t end = text.find(u'"', start);
  std::u16string name = text.substr(start, end == std::u16string::npos ? std::u16string::npos : end - start);
  if (!JsDefineString(cx, part, "FileName", name.data(), static_cast<ptrdiff_t>(name.size()),
                      JsPropEnumReadOnlyPermanent))
    JS_ClearPendingException(cx);
}

bool MimePartToString(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  if (!args.thisv().isObject()) {
    args.rval().setUndefined();
    return true;
  }
  JS::RootedObject self(cx, &args.thisv().toObject());
  // Body is looked up on the receiver at each call, so one native function serves every part, and
  // a part used as text gives its decoded content.
  return JS_GetProperty(cx, self, "Body", args.rval());
}

bool DefineFunctionPair(JSContext* cx, JS::HandleObject part) {
  return JS_DefineFunction(cx, part, "toString", MimePartToString, 0, 0) &&
         JS_DefineFunction(cx, part, "valueOf", MimePartToString, 0, 0);
}

ResultCode ParseMessage(JSContext* cx, const uint8_t* bytes, size_t length, JS::MutableHandleValue value);

}  // namespace

// ---- public pieces --------------------------------------------------------

ResultCode MimeDecodeEncodedWords(const char* text, size_t length, Heap* heap, char16_t** decoded) {
  *decoded = nullptr;
  // Everything is gathered as UTF-8 and widened once at the end. That last step is strict, so one
  // malformed sequence in here would fail the whole value.
  std::string utf8;
  for (size_t i = 0; i < length;) {
    uint8_t b = static_cast<uint8_t>(text[i]);
    size_t end = 0;
    if (b == '=' && DecodeWord(text, length, i, &utf8, &end)) {
      i = end;
      continue;
    }
    if (b < 0x80) {
      utf8.push_back(static_cast<char>(b));
      i++;
      continue;
    }
    // Raw bytes: UTF-8 as it is, the en dash of an old Windows code page
    // as '-', anything else dropped.
    uint32_t c = 0;
    // A length of 0 means no valid sequence starts at this byte; only that one byte is then
    // consumed, and decoding picks up again at the next.
    size_t n = Utf8DecodeOne(text + i, length - i, &c);
    if (n > 0) {
      utf8.append(text + i, n);
      i += n;
      continue;
    }
    if (b == 0x96) utf8.push_back('-');
    i++;
  }
  std::u16string wide;
  ResultCode r = Utf8ToWide(utf8, &wide);
  if (r < 0) return r;
  // The copy belongs to the caller, who frees it on the same heap.
  return StringDuplicateW(static_cast<ptrdiff_t>(wide.size()), heap, wide.c_str(), decoded);
}

// Defines the header fields on obj and sets *bodyOffset past the blank line. ResultOk means that
// body bytes follow, ResultFalse that none do. For "A: 1\r\n\r\nx" the field line ends at 6, the
// blank line at 8, and with n at 9 the result is ResultOk; without the "x" it is ResultFalse.
ResultCode MimeParseHeaders(JSContext* cx, JS::HandleObject obj, const uint8_t* s, size_t n, size_t* bodyOffset) {
  FieldList fields;
  size_t i = 0;
  bool ended = false;
  while (i < n) {
    uint8_t c = s[i];
    if (c == '\r' || c == '\n') {
      i++;
      if (c == '\r' && i < n && s[i] == '\n') i++;
      ended = true;
      break;
    }
    // Continuation lines are consumed with the field they belong to, so a leading blank can reach
    // this test only on the very first line of the block.
    if (c < '!' || c > '~') return ErrorInvalidArgument;
    size_t lineStart = i;
    size_t end = 0, next = 0;
    LineEnd(s, n, i, &end, &next);
    const uint8_t* colon = static_cast<const uint8_t*>(memchr(s + i, ':', end - i));
    std::string name, value;
    if (colon) {
      name.assign(reinterpret_cast<const char*>(s + lineStart), colon - (s + lineStart));
      size_t v = (colon - s) + 1;
      while (v < end && IsBlank(s[v])) v++;
      value.assign(reinterpret_cast<const char*>(s + v), end - v);
    } else {
      // A line without a colon is kept whole under the name "_" rather than failing the message.
      name = "_";
      value.assign(reinterpret_cast<const char*>(s + lineStart), end - lineStart);
    }
    i = next;
    // Unfolding: the break and the leading blanks of a continuation become one space, so "a\r\n\t
    // b" gives "a b". A line of nothing but blanks counts as a continuation too and does not end
    // the header block.
    while (i < n && IsBlank(s[i])) {
      size_t v = i;
      while (v < n && IsBlank(s[v])) v++;
      LineEnd(s, n, v, &end, &next);
      value.push_back(' ');
      value.append(reinterpret_cast<const char*>(s + v), end - v);
      i = next;
    }
    char16_t* decoded = nullptr;
    ResultCode r = MimeDecodeEncodedWords(value.data(), value.size(), ProcessHeap(), &decoded);
    if (r < 0) return r;
    std::u16string text(decoded);
    MemoryFree(ProcessHeap(), 0, decoded);
    // A field with an empty value is not defined, so a script reads undefined for it.
    if (!text.empty()) fields.Add(CanonicalName(name), std::move(text));
  }
  // Defined only after the whole block is scanned, because whether a name gets a string or an
  // array depends on how often it occurs.
  ResultCode r = DefineFields(cx, obj, fields.fields);
  if (r < 0) return r;
  *bodyOffset = i;
  return (ended && i < n) ? ResultOk : ResultFalse;
}

// ResultOk with a null text means that there is no usable content type; callers keep that apart
// from an empty one. A text that is returned must be freed on the process heap.
ResultCode MimeGetContentType(JSContext* cx, JS::HandleObject obj, char** text) {
  *text = nullptr;
  JS::RootedValue value(cx);
  if (!JS_GetProperty(cx, obj, "Content-Type", &value)) {
    JS_ClearPendingException(cx);
    return ResultOk;
  }
  if (value.isUndefined()) return ResultOk;
  std::string utf8;
  if (!JsValueToUtf8(cx, value, &utf8)) {
    JS_ClearPendingException(cx);
    return ResultOk;
  }
  return StringDuplicate(ProcessHeap(), utf8.c_str(), static_cast<ptrdiff_t>(utf8.size()), text);
}

ResultCode MimeGetTransferEncoding(JSContext* cx, JS::HandleObject obj, char** text) {
  *text = nullptr;
  JS::RootedValue value(cx);
  // Stands in for a missing field, so the caller always has a text to compare; it matches no
  // encoding and the body is then taken as it is.
  std::string utf8 = "undefined";
  if (!JS_GetProperty(cx, obj, "Content-Transfer-Encoding", &value)) JS_ClearPendingException(cx);
  if (!value.isUndefined() && !JsValueToUtf8(cx, value, &utf8)) {
    JS_ClearPendingException(cx);
    utf8 = "undefined";
  }
  return StringDuplicate(ProcessHeap(), utf8.c_str(), static_cast<ptrdiff_t>(utf8.size()), text);
}

ResultCode MimeDecodeBody(JSContext* cx, const char* contentType, JS::HandleObject obj, const uint8_t* bytes,
                          size_t length, bool part, JS::MutableHandleValue value) {
  char* encoding = nullptr;
  ResultCode r = MimeGetTransferEncoding(cx, obj, &encoding);
  if (r < 0) return r;
  std::string transfer(encoding);
  MemoryFree(ProcessHeap(), 0, encoding);
  // The whole value must match apart from case; anything else leaves the body without transfer
  // decoding.
  bool qp = StringCompare(transfer.c_str(), -1, "quoted-printable", -1, StringCompareNoCase) == 0;
  bool base64 = StringCompare(transfer.c_str(), -1, "base64", -1, StringCompareNoCase) == 0;
  std::string charset = ParameterAfter(contentType, "charset=", true);
  // With nothing to decode, a part's bytes become the string directly. A message's own body takes
  // the stream route even then, with no filters in it.
  if (part && charset.empty() && !qp && !base64) {
    JSString* s = JsNewByteString(cx, bytes, length);
    if (!s) return ErrorOutOfMemory;
    value.setString(s);
    return ResultOk;
  }
  StreamHolder target;
  if ((r = StringBufferStreamCreate(ProcessHeap(), cx, kGrowth, target.out())) < 0) return r;
  // The chain is built from the target outwards; each filter closes the
  // one behind it, except the target, which stays ours.
  Stream* front = target.get();
  std::vector<Stream*> filters;
  bool wide = false;
  if (!charset.empty()) {
    Stream* convert = nullptr;
    std::string from = charset + "//IGNORE";
    // A charset nobody here knows: the body is kept byte for byte.
    if (TextConvertStreamCreate(ProcessHeap(), from.c_str(), "UTF-16LE", front, 0, &convert) >= 0) {
      // The converter goes in first and the transfer decoder in front of it, so bytes pass through
      // the decoder, then the converter, then the target. The charset describes the bytes as they
      // are after transfer decoding, so the reverse order would convert encoded text.
      filters.push_back(convert);
      front = convert;
      wide = true;
    }
  }
  if (qp || base64) {
    Stream* decoder = nullptr;
    r = qp ? QuotedPrintableDecodeStreamCreate(ProcessHeap(), front, 0, &decoder)
           : Base64StreamCreate(ProcessHeap(), Base64StreamDecode, 0, front, 0, &decoder);
    if (r < 0) {
      // The holder owns only the target, so a converter already made has to be closed here.
      for (Stream* f : filters) StreamClose(f, 0);
      return r;
    }
    filters.push_back(decoder);
    front = decoder;
  }
  r = length ? StreamWriteAll(front, bytes, static_cast<uint32_t>(length)) : ResultOk;
  // Closing from the outermost filter in flushes each into the next.
  for (size_t i = filters.size(); i-- > 0;) {
    ResultCode closed = StreamClose(filters[i], 0);
    // Keeps the first failure while the loop still closes the remaining filters.
    if (r >= 0 && closed < 0) r = closed;
  }
  if (r < 0) return r;
  JSString* s = nullptr;
  // After a conversion the target holds UTF-16LE, otherwise plain bytes, so it must be read back
  // to match.
  r = wide ? StringBufferStreamToStringW(target.get(), &s) : StringBufferStreamToString(target.get(), &s);
  if (r < 0) return r;
  value.setString(s);
  return ResultOk;
}

// Gives the part that starts at *offset and moves *offset past the delimiter line after it;
// ResultOk means another part follows, ResultFalse that this is the last. With boundary "b" and
// "hi\r\n--b\r\nyo\r\n--b--", the first call finds the delimiter at 4 and gives start 0, length 2,
// offset 9; the second gives start 9, length 2 and ResultFalse.
ResultCode MimeSplitMultipart(const char* contentType, const uint8_t* s, size_t n, size_t* offset,
                              size_t* partStart, size_t* partLength) {
  std::string boundary = ParameterAfter(contentType, "boundary=", false);
  size_t from = *offset;
  *partStart = from;
  if (boundary.empty()) {
    *partLength = n - from;
    *offset = n;
    return ResultFalse;
  }
  std::string delimiter = "--" + boundary;
  size_t at = from;
  while (at < n) {
    const void* hit = memmem(s + at, n - at, delimiter.data(), delimiter.size());
    if (!hit) break;
    size_t j = static_cast<const uint8_t*>(hit) - s;
    // A rejected hit is passed by one byte only, so a delimiter overlapping it is still found.
    at = j + 1;
    // A delimiter begins a line: at the start of this part, or after LF,
    // CR LF or a CR right in front of it.
    size_t lineBreak = 0;
    // The part is empty. Tested first because the byte before from lies outside this part, and at
    // offset 0 outside the buffer. A break there belongs to the previous delimiter line.
    if (j == from) {
      lineBreak = 0;
    } else if (s[j - 1] == '\n') {
      // The line break before a delimiter is not part of the content. The CR counts only when it
      // lies inside this part: when the part is just "\n" before the delimiter, one byte is taken
      // off and the length is 0, not negative.
      lineBreak = (j - 1 > from && s[j - 2] == '\r') ? 2 : 1;
    } else if (s[j - 1] == '\r') {
      lineBreak = 1;
    } else {
      continue;
    }
    size_t k = j + delimiter.size();
    ResultCode result;
    // The delimiter must be followed by a line break or "--". With boundary "ab" a line "--abc" is
    // therefore content, which keeps apart nested boundaries that begin alike.
    if (k + 1 < n && s[k] == '\r' && s[k + 1] == '\n') {
      k += 2;
      result = ResultOk;
    } else if (k < n && s[k] == '\n') {
      k += 1;
      result = ResultOk;
    } else if (k + 2 <= n && s[k] == '-' && s[k + 1] == '-') {
      // After the closing delimiter the rest is skipped, so an epilogue never becomes a part.
      k = n;
      result = ResultFalse;
    } else {
      continue;
    }
    *partLength = j - lineBreak - from;
    *offset = k;
    return result;
  }
  *partLength = n - from;
  *offset = n;
  // No further delimiter: what is left is the last part, so a message cut short still yields its
  // final piece.
  return ResultFalse;
}

// bytes must begin just past a delimiter line, so both callers split off the preamble first.
// message stays the same through the recursion and collects bodies and attachments, while parent
// changes with each level and holds the tree.
ResultCode MimeBuildPart(JSContext* cx, const char* contentType, JS::HandleObject message, JS::HandleObject parent,
                         const uint8_t* bytes, size_t length, int depth) {
  JS::RootedObject parts(cx, JS::NewArrayObject(cx, 0));
  if (!parts) return ErrorOutOfMemory;
  if (!JS_DefineProperty(cx, parent, "BodyParts", parts, JsPropReadOnlyPermanent)) JS_ClearPendingException(cx);
  // Taken from the multipart directly around the parts: an image in a multipart/related nested in
  // a multipart/mixed is listed under InlineAttachments.
  bool mixed = StringStartsWithNoCase(contentType, "multipart/mixed");
  size_t offset = 0;
  uint32_t count = 0;
  for (;;) {
    size_t start = 0, partLength = 0;
    ResultCode split = MimeSplitMultipart(contentType, bytes, length, &offset, &start, &partLength);
    JS::RootedObject part(cx, JS_NewPlainObject(cx));
    if (!part) return ErrorOutOfMemory;
    // Defined before the headers are parsed, so a header field called "Parent" cannot take the
    // place of the real link.
    if (!JS_DefineProperty(cx, part, "Parent", parent, JsPropReadOnlyPermanent)) return ErrorOutOfMemory;
    const uint8_t* p = bytes + start;
    size_t body = 0;
    ResultCode r = MimeParseHeaders(cx, part, p, partLength, &body);
    // Only negative results stop here. ResultFalse means a part without body bytes, which is still
    // added with an empty Body. A malformed header in one part fails the whole message.
    if (r < 0) return r;
    char* type = nullptr;
    if ((r = MimeGetContentType(cx, part, &type)) < 0) return r;
    std::string partType = type ? type : "";
    bool hasType = type != nullptr;
    MemoryFree(ProcessHeap(), 0, type);
    // The depth test bounds the recursion. A multipart at the limit takes the other branch: it is
    // decoded as a single body and listed as an attachment.
    if (hasType && StringStartsWithNoCase(partType.c_str(), "multipart/") && depth + 1 < MimeMaxNesting) {
      // The nested entity's preamble, then its parts.
      size_t nestedOffset = body, s0 = 0, l0 = 0;
      ResultCode pre = MimeSplitMultipart(partType.c_str(), p, partLength, &nestedOffset, &s0, &l0);
      // Without an opening delimiter line the nested entity keeps its headers but gets neither
      // BodyParts nor Body.
      if (pre == ResultOk) {
        r = MimeBuildPart(cx, partType.c_str(), message, part, p + nestedOffset, partLength - nestedOffset,
                          depth + 1);
        if (r < 0) return r;
      }
    } else {
      JS::RootedValue decoded(cx);
      if ((r = MimeDecodeBody(cx, hasType ? partType.c_str() : nullptr, part, p + body, partLength - body, true,
                              &decoded)) < 0)
        return r;
      DefineBody(cx, part, "Body", decoded, JsPropReadOnlyPermanent);
      if (!DefineFunctionPair(cx, part)) return ErrorOutOfMemory;
      if (hasType && StringStartsWithNoCase(partType.c_str(), "text/html")) {
        // The first HTML part wins; later ones are reachable only through BodyParts. The plain
        // text below follows the same rule.
        if (!HasOwn(cx, message, "HTMLBody")) DefineBody(cx, message, "HTMLBody", decoded, JsPropReadOnlyPermanent);
      } else if (hasType && StringStartsWithNoCase(partType.c_str(), "text/")) {
        if (!HasOwn(cx, message, "TextBody")) DefineBody(cx, message, "TextBody", decoded, JsPropReadOnlyPermanent);
      } else if (hasType) {
        DefineFileName(cx, part);
        if (!AppendToList(cx, message, mixed ? "Attachments" : "InlineAttachments", part)) return ErrorOutOfMemory;
      }
    }
    if (!JS_DefineElement(cx, parts, count++, part, JSPROP_ENUMERATE)) return ErrorOutOfMemory;
    // Tested at the end of the round because the part that came with ResultFalse still had to be
    // built.
    if (split != ResultOk) return ResultOk;
  }
}

namespace {

ResultCode ParseMessage(JSContext* cx, const uint8_t* bytes, size_t length, JS::MutableHandleValue value) {
  JS::RootedObject message(cx, JS_NewPlainObject(cx));
  if (!message) return ErrorOutOfMemory;
  size_t body = 0;
  ResultCode r = MimeParseHeaders(cx, message, bytes, length, &body);
  if (r < 0) return r;
  // Set before the body is looked at, so a message that consists of headers alone is returned as a
  // complete object.
  value.setObject(*message);
  if (r == ResultFalse) return ResultOk;
  char* type = nullptr;
  if ((r = MimeGetContentType(cx, message, &type)) < 0) return r;
  std::string contentType = type ? type : "";
  bool hasType = type != nullptr;
  MemoryFree(ProcessHeap(), 0, type);
  const uint8_t* p = bytes + body;
  size_t n = length - body;
  if (hasType && StringStartsWithNoCase(contentType.c_str(), "multipart/")) {
    size_t offset = 0, s0 = 0, l0 = 0;
    ResultCode pre = MimeSplitMultipart(contentType.c_str(), p, n, &offset, &s0, &l0);
    // At the top level the message is its own parent, so the outermost BodyParts hangs directly on
    // it.
    if (pre == ResultOk) return MimeBuildPart(cx, contentType.c_str(), message, message, p + offset, n - offset, 0);
    // No opening delimiter line was found: the script still gets a BodyParts list, an empty one,
    // but no body text.
    JS::RootedObject parts(cx, JS::NewArrayObject(cx, 0));
    if (!parts) return ErrorOutOfMemory;
    if (!JS_DefineProperty(cx, message, "BodyParts", parts, JsPropReadOnlyPermanent)) JS_ClearPendingException(cx);
    return ResultOk;
  }
  JS::RootedValue decoded(cx);
  if ((r = MimeDecodeBody(cx, hasType ? contentType.c_str() : nullptr, message, p, n, false, &decoded)) < 0) return r;
  // The type picks the property: none at all or text other than HTML gives TextBody, text/html
  // gives HTMLBody, and anything else, such as image/png, stays Body.
  const char* name = "Body";
  if (!hasType ||
      (StringStartsWithNoCase(contentType.c_str(), "text/") && !StringStartsWithNoCase(contentType.c_str(), "text/html")))
    name = "TextBody";
  else if (StringStartsWithNoCase(contentType.c_str(), "text/html"))
    name = "HTMLBody";
  return DefineBody(cx, message, name, decoded, JsPropReadOnlyPermanent);
}

}  // namespace

ResultCode MimeMessageParse(JSContext* cx, Stream* stream, JS::MutableHandleValue value) {
  std::string bytes;
  char buffer[16384];
  for (;;) {
    uint32_t n = 0;
    ResultCode r = StreamRead(stream, buffer, sizeof buffer, &n);
    if (r < 0) return r;
    bytes.append(buffer, n);
    // Tested after the append, so bytes delivered together with the end-of-data result are kept.
    if (r == 1 || n == 0) break;
  }
  // The parser works on pointers into bytes, which therefore must stay unchanged until it returns.
  return ParseMessage(cx, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), value);
}
