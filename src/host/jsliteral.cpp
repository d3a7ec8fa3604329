// The literal reader: source text of data, read back without evaluating it.
// The text comes from outside (cookies, request and client bodies, child
// processes), so it is parsed here and only values are built: nothing it
// names is looked up and nothing in it runs.
#include <js/Array.h>
#include <js/Date.h>
#include <js/ErrorReport.h>
#include <js/RegExp.h>
#include <js/RegExpFlags.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>

#include "host/jsserialize.h"
#include "host/jsutil.h"
#include "host/jsxml.h"

namespace {

// A recursive-descent reader over the range from p to end: Value looks at the first character or
// keyword and hands over to one method per form, and each method leaves p just past what it read.
// False means that the text is refused or that an engine call failed; p and depth are then left as
// they stand, since the whole read is given up. The text is not copied, so it has to outlive the
// reader.
struct LiteralReader {
  JSContext* cx;
  const char16_t* p;
  const char16_t* end;
  uint32_t depth = 0;

  bool AtEnd() const { return p >= end; }
  // Past the end this gives 0, which equals none of the characters looked for, so look-ahead needs
  // no bounds check of its own. A NUL inside the text gives the same 0, so a loop that must run to
  // the end tests AtEnd instead.
  char16_t Peek(size_t ahead = 0) const { return p + ahead < end ? p[ahead] : 0; }

  void SkipBlanks() {
    while (p < end && (*p == u' ' || *p == u'\t' || *p == u'\n' || *p == u'\r' || *p == u'\v' || *p == u'\f' ||
                       *p == 0xa0 || *p == 0xfeff || *p == 0x2028 || *p == 0x2029))
      p++;
  }
  // Everything from U+00AA up counts as a letter, surrogate halves included, so a name outside the
  // basic plane is taken without consulting Unicode tables.
  static bool IdentStart(char16_t c) {
    return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || c == u'_' || c == u'$' || c >= 0xaa;
  }
  static bool IdentPart(char16_t c) { return IdentStart(c) || (c >= u'0' && c <= u'9'); }

  // The identifier at p (not consumed when word is given and differs).
  bool Word(std::u16string* word) {
    if (AtEnd() || !IdentStart(*p)) return false;
    const char16_t* start = p;
    while (p < end && IdentPart(*p)) p++;
    word->assign(start, p);
    return true;
  }
  bool Keyword(const char16_t* word) {
    size_t n = std::char_traits<char16_t>::length(word);
    // The length is compared first so that memcmp stays inside the text. The test after it wants
    // the word to end there: "nullx" is not null, and p has not moved when the answer is false.
    if (static_cast<size_t>(end - p) < n || std::memcmp(p, word, n * 2) != 0) return false;
    if (p + n < end && IdentPart(p[n])) return false;
    p += n;
    return true;
  }
  bool Expect(char16_t c) {
    // Blanks are consumed even when c does not follow, but c's position is kept, so a caller may
    // try an optional ',' and then look for ')'.
    SkipBlanks();
    if (AtEnd() || *p != c) return false;
    p++;
    return true;
  }
  // Bounds the native recursion, as nested text would otherwise use up the stack. Each form that
  // nests lowers depth again when it succeeds.
  bool Enter() { return ++depth <= JavascriptSerializeMaxDepth; }

  bool Value(JS::MutableHandleValue out);
  bool Number(double* out);
  bool String(std::u16string* out);
  bool Array(JS::MutableHandleValue out);
  bool Object(JS::MutableHandleValue out);
  bool RegExp(JS::MutableHandleValue out);
  bool New(JS::MutableHandleValue out);
  bool Xml(JS::MutableHandleValue out);
  bool StringArgument(JS::MutableHandleString out);
  bool NumberArgument(double* out);
};

// Reads an optional minus, then Infinity, NaN or a decimal number. The characters accepted are
// gathered in ascii, so strtod sees a plain number and not its own extras such as hexadecimal.
bool LiteralReader::Number(double* out) {
  SkipBlanks();
  bool negative = false;
  if (Peek() == u'-') {
    negative = true;
    p++;
    SkipBlanks();
  }
  if (Keyword(u"Infinity")) {
    *out = negative ? -INFINITY : INFINITY;
    return true;
  }
  if (Keyword(u"NaN")) {
    *out = NAN;
    return true;
  }
  // Decimal digits, a fraction and an exponent; parsed by strtod, which
  // reads '.' whatever the locale (numbers stay in the "C" locale).
  std::string ascii;
  auto digits = [&]() {
    size_t n = 0;
    while (p < end && *p >= u'0' && *p <= u'9') {
      ascii.push_back(static_cast<char>(*p++));
      n++;
    }
    return n;
  };
  size_t whole = digits();
  size_t fraction = 0;
  if (Peek() == u'.') {
    ascii.push_back('.');
    p++;
    fraction = digits();
  }
  // "5." and ".5" both pass, but a lone "." has no digit on either side and is refused.
  if (whole == 0 && fraction == 0) return false;
  if (Peek() == u'e' || Peek() == u'E') {
    ascii.push_back('e');
    p++;
    if (Peek() == u'+' || Peek() == u'-') ascii.push_back(static_cast<char>(*p++));
    if (digits() == 0) return false;
  }
  // A number must not run into a name. "0x1F" stops after its 0 with p on 'x' and is refused here,
  // as is "1n".
  if (!AtEnd() && IdentPart(*p)) return false;
  double d = std::strtod(ascii.c_str(), nullptr);
  *out = negative ? -d : d;
  return true;
}

// The -1 doubles as the test for a hex digit. Peek's 0 past the end gives it too, so a cut-off
// escape fails without a length check.
int HexValue(char16_t c) {
  if (c >= u'0' && c <= u'9') return c - u'0';
  if (c >= u'a' && c <= u'f') return c - u'a' + 10;
  if (c >= u'A' && c <= u'F') return c - u'A' + 10;
  return -1;
}

// Reads a string in either kind of quotes into out, with its escapes resolved. The other quote is
// plain content, so "it's" needs no escape.
bool LiteralReader::String(std::u16string* out) {
  SkipBlanks();
  if (AtEnd() || (*p != u'"' && *p != u'\'')) return false;
  char16_t quote = *p++;
  out->clear();
  while (true) {
    if (AtEnd()) return false;
    char16_t c = *p++;
    if (c == quote) return true;
    // A raw line break ends the read as a failure, and a backslash before a line break fails too,
    // in the default case below.
    if (c == u'\n' || c == u'\r') return false;
    if (c != u'\\') {
      out->push_back(c);
      continue;
    }
    if (AtEnd()) return false;
    c = *p++;
    switch (c) {
      case u'b': out->push_back(u'\b'); break;
      case u'f': out->push_back(u'\f'); break;
      case u'n': out->push_back(u'\n'); break;
      case u'r': out->push_back(u'\r'); break;
      case u't': out->push_back(u'\t'); break;
      case u'v': out->push_back(u'\v'); break;
      case u'0':
        if (Peek() >= u'0' && Peek() <= u'9') return false;  // no octal escapes
        out->push_back(u'\0');
        break;
      case u'x': {
        // Both digits are looked at before p moves. For \x41 they give 4 * 16 + 1 = 65, the letter
        // A.
        int h = HexValue(Peek()), l = HexValue(Peek(1));
        if (h < 0 || l < 0) return false;
        p += 2;
        out->push_back(static_cast<char16_t>(h * 16 + l));
        break;
      }
      case u'u': {
        uint32_t code = 0;
        if (Peek() == u'{') {
          p++;
          size_t n = 0;
          while (!AtEnd() && *p != u'}') {
            int v = HexValue(*p++);
            // At most six digits are taken, so code stays below 2^24 and cannot overflow before
            // the range check that follows.
            if (v < 0 || ++n > 6) return false;
            code = code * 16 + static_cast<uint32_t>(v);
          }
          if (AtEnd() || n == 0 || code > 0x10ffff) return false;
          p++;
        } else {
          for (int i = 0; i < 4; i++) {
            int v = HexValue(Peek());
            if (v < 0) return false;
            p++;
            code = code * 16 + static_cast<uint32_t>(v);
          }
        }
        if (code >= 0x10000) {
          // Above U+FFFF the code is split into a surrogate pair. U+1F600 less 0x10000 is 0xF600;
          // its upper bits give 0xD83D and its lower ten bits 0xDE00.
          code -= 0x10000;
          out->push_back(static_cast<char16_t>(0xd800 + (code >> 10)));
          out->push_back(static_cast<char16_t>(0xdc00 + (code & 0x3ff)));
        } else {
          out->push_back(static_cast<char16_t>(code));
        }
        break;
      }
      case u'\\':
      case u'"':
      case u'\'':
      case u'/':
        out->push_back(c);
        break;
      default:
        return false;
    }
  }
}

// Called with p on '['. The index counts holes as well as values, while only values are defined as
// elements.
bool LiteralReader::Array(JS::MutableHandleValue out) {
  p++;  // '['
  if (!Enter()) return false;
  JS::RootedObject array(cx, JS::NewArrayObject(cx, 0));
  if (!array) return false;
  JS::RootedValue element(cx);
  uint32_t index = 0;
  while (true) {
    SkipBlanks();
    if (AtEnd()) return false;
    if (*p == u']') break;
    // A comma where a value could start skips an index. In [1,,2] the comma after 1 is consumed as
    // a separator below, the second one makes index 1 a hole, and 2 lands at index 2.
    if (*p == u',') {  // a hole
      p++;
      index++;
      continue;
    }
    if (!Value(&element) || !JS_DefineElement(cx, array, index, element, JSPROP_ENUMERATE)) return false;
    index++;
    SkipBlanks();
    if (Peek() == u',') {
      p++;
      continue;
    }
    if (Peek() != u']') return false;
    break;
  }
  p++;
  // Defining elements does not count holes at the end: [1,,] has one element but length 2. A
  // single trailing comma, as in [1,], adds nothing.
  if (!JS::SetArrayLength(cx, array, index)) return false;
  depth--;
  out.setObject(*array);
  return true;
}

// Called with p on '{'. Keys may be quoted, numeric or bare names, reserved words included. A key
// given twice is defined twice, so the later value stays.
bool LiteralReader::Object(JS::MutableHandleValue out) {
  p++;  // '{'
  if (!Enter()) return false;
  JS::RootedObject obj(cx, JS_NewPlainObject(cx));
  if (!obj) return false;
  JS::RootedValue element(cx);
  std::u16string key;
  while (true) {
    SkipBlanks();
    if (AtEnd()) return false;
    if (*p == u'}') break;
    if (*p == u'"' || *p == u'\'') {
      if (!String(&key)) return false;
    } else if ((*p >= u'0' && *p <= u'9') || *p == u'.') {
      // A number key names the property of its canonical text.
      double d;
      // The key 1e3 therefore names the property "1000", and .5 names "0.5".
      if (!Number(&d)) return false;
      JS::RootedValue number(cx, JS::NumberValue(d));
      if (!JsValueToU16(cx, number, &key)) return false;
    } else if (!Word(&key)) {
      return false;
    }
    // "get x() {...}" and the like stop here: a name must be followed by ':'.
    if (!Expect(u':') || !Value(&element)) return false;
    // Defined, never assigned: "__proto__" stays an own property.
    if (!JS_DefineUCProperty(cx, obj, key.data(), key.size(), element, JSPROP_ENUMERATE)) return false;
    SkipBlanks();
    // A comma may be followed directly by '}', so {a:1,} is accepted; {,} is not, because no key
    // starts with a comma.
    if (Peek() == u',') {
      p++;
      continue;
    }
    if (Peek() != u'}') return false;
    break;
  }
  p++;
  depth--;
  out.setObject(*obj);
  return true;
}

bool LiteralReader::RegExp(JS::MutableHandleValue out) {
  p++;  // '/'
  // Finds the end of the pattern first. A slash inside a character class does not end it, so /[/]/
  // has the source "[/]".
  const char16_t* start = p;
  bool inClass = false;
  while (true) {
    if (AtEnd() || *p == u'\n' || *p == u'\r') return false;
    char16_t c = *p;
    // An escaped character is stepped over with its backslash, so "\/" does not end the pattern
    // and "\]" does not close a class. If this passes the end, the next turn's AtEnd stops the
    // read.
    if (c == u'\\') {
      p += 2;
      continue;
    }
    if (c == u'[') inClass = true;
    else if (c == u']') inClass = false;
    else if (c == u'/' && !inClass) break;
    p++;
  }
  // Two slashes in a row begin a comment in script text and are not an empty pattern.
  if (p == start) return false;
  const char16_t* sourceEnd = p++;
  uint8_t flags = 0;
  while (p < end && IdentPart(*p)) {
    uint8_t bit;
    switch (*p) {
      case u'd': bit = JS::RegExpFlag::HasIndices; break;
      case u'g': bit = JS::RegExpFlag::Global; break;
      case u'i': bit = JS::RegExpFlag::IgnoreCase; break;
      case u'm': bit = JS::RegExpFlag::Multiline; break;
      case u's': bit = JS::RegExpFlag::DotAll; break;
      case u'u': bit = JS::RegExpFlag::Unicode; break;
      case u'y': bit = JS::RegExpFlag::Sticky; break;
      default: return false;
    }
    // A repeated flag such as "gg" is refused here, and an unknown letter in the switch above.
    if (flags & bit) return false;
    flags |= bit;
    p++;
  }
  // The engine checks the pattern itself.
  JSObject* re = JS::NewUCRegExpObject(cx, start, static_cast<size_t>(sourceEnd - start), JS::RegExpFlags(flags));
  if (!re) return false;
  out.setObject(*re);
  return true;
}

bool LiteralReader::StringArgument(JS::MutableHandleString out) {
  std::u16string text;
  if (!String(&text)) return false;
  out.set(JsNewString(cx, text));
  return out != nullptr;
}

// Calls itself for nested parentheses, each level counted by Enter like any other nesting, so new
// Date((5)) reads as new Date(5).
bool LiteralReader::NumberArgument(double* out) {
  SkipBlanks();
  // Parentheses may wrap an argument as they may wrap any value.
  if (Peek() == u'(') {
    p++;
    if (!Enter() || !NumberArgument(out) || !Expect(u')')) return false;
    depth--;
    return true;
  }
  return Number(out);
}

struct ErrorKind {
  const char16_t* name;
  JSExnType type;
};
// Matched by exact name; a constructor that is neither here nor handled by name in New is refused.
const ErrorKind kErrorKinds[] = {
    {u"Error", JSEXN_ERR},           {u"InternalError", JSEXN_INTERNALERR},
    {u"EvalError", JSEXN_EVALERR},   {u"RangeError", JSEXN_RANGEERR},
    {u"ReferenceError", JSEXN_REFERENCEERR}, {u"SyntaxError", JSEXN_SYNTAXERR},
    {u"TypeError", JSEXN_TYPEERR},   {u"URIError", JSEXN_URIERR},
};

// Reads what follows the keyword "new". The name is compared with a fixed set and is not looked up
// in the global object, so a script that replaced Date or Error changes nothing here.
bool LiteralReader::New(JS::MutableHandleValue out) {
  SkipBlanks();
  std::u16string name;
  if (!Word(&name) || !Expect(u'(')) return false;
  if (name == u"Date") {
    double ms;
    if (!NumberArgument(&ms) || !Expect(u')')) return false;
    // Only a millisecond number is accepted, no date string. TimeClip turns a value beyond the
    // range of a Date into NaN, which makes an invalid date.
    JSObject* date = JS::NewDateObject(cx, JS::TimeClip(ms));
    if (!date) return false;
    out.setObject(*date);
    return true;
  }
  // Boxed primitives read as the primitive they hold.
  if (name == u"Number") {
    double d;
    if (!NumberArgument(&d) || !Expect(u')')) return false;
    out.set(JS::NumberValue(d));
    return true;
  }
  if (name == u"String") {
    JS::RootedString s(cx);
    if (!StringArgument(&s) || !Expect(u')')) return false;
    out.setString(s);
    return true;
  }
  if (name == u"Boolean") {
    SkipBlanks();
    bool b;
    if (Keyword(u"true")) b = true;
    else if (Keyword(u"false")) b = false;
    else return false;
    if (!Expect(u')')) return false;
    out.setBoolean(b);
    return true;
  }
  if (name == u"XML") {
    // Expect has just consumed the '(' so stepping back one character puts p on it again, and Xml
    // can serve both new XML("...") and XML("...").
    p--;  // back to '(' for the shared form
    return Xml(out);
  }
  for (const ErrorKind& kind : kErrorKinds) {
    if (name != kind.name) continue;
    JS::RootedString message(cx, JS_GetEmptyString(cx));
    JS::RootedString file(cx, JS_GetEmptyString(cx));
    double line = 0;
    SkipBlanks();
    // All three arguments are optional, in the order message, file, line. A comma that is present
    // must be followed by its argument.
    if (Peek() != u')') {
      if (!StringArgument(&message)) return false;
      if (Expect(u',')) {
        if (!StringArgument(&file)) return false;
        if (Expect(u',') && !NumberArgument(&line)) return false;
      }
    }
    if (!Expect(u')')) return false;
    // Converting a double outside the range of uint32_t is undefined in C++, so the range is
    // tested first. NaN fails both comparisons and gives 0; 12.7 gives 12.
    uint32_t lineNumber = line >= 0 && line <= 4294967295.0 ? static_cast<uint32_t>(line) : 0;
    JS::Rooted<mozilla::Maybe<JS::Value>> cause(cx, mozilla::Nothing());
    return JS::CreateError(cx, kind.type, nullptr, file, lineNumber, 0, nullptr, message, cause, out);
  }
  return false;
}

// The single argument must be a string literal, which goes to the XML reader as text.
bool LiteralReader::Xml(JS::MutableHandleValue out) {
  if (!Expect(u'(')) return false;
  std::u16string text;
  if (!String(&text) || !Expect(u')')) return false;
  return Succeeded(JavascriptXmlFromText(cx, text.data(), text.size(), true, out));
}

// Picks the form by its first character, then by keyword. The order of the tests does not matter,
// as no two forms start alike, except that Keyword compares whole words.
bool LiteralReader::Value(JS::MutableHandleValue out) {
  SkipBlanks();
  if (AtEnd()) return false;
  char16_t c = *p;
  if (c == u'(') {
    p++;
    if (!Enter() || !Value(out) || !Expect(u')')) return false;
    depth--;
    return true;
  }
  if (c == u'[') return Array(out);
  if (c == u'{') return Object(out);
  if (c == u'/') return RegExp(out);
  if (c == u'"' || c == u'\'') {
    std::u16string text;
    if (!String(&text)) return false;
    JSString* s = JsNewString(cx, text);
    if (!s) return false;
    out.setString(s);
    return true;
  }
  if (c == u'-' || c == u'.' || (c >= u'0' && c <= u'9')) {
    double d;
    if (!Number(&d)) return false;
    out.set(JS::NumberValue(d));
    return true;
  }
  if (Keyword(u"undefined")) {
    out.setUndefined();
    return true;
  }
  if (Keyword(u"null")) {
    out.setNull();
    return true;
  }
  if (Keyword(u"true") || Keyword(u"false")) {
    // Tells the two words apart by the letters just consumed: "true" ends in "ue", "false" in
    // "se".
    out.setBoolean(p[-1] == u'e' && p[-2] == u'u');
    return true;
  }
  if (Keyword(u"NaN") || Keyword(u"Infinity")) {
    // "NaN" ends in N and "Infinity" in y. A leading minus never gets here, as it is sent to
    // Number above.
    out.set(JS::NumberValue(p[-1] == u'N' ? NAN : INFINITY));
    return true;
  }
  if (Keyword(u"void")) {
    SkipBlanks();
    if (!Keyword(u"0")) return false;
    out.setUndefined();
    return true;
  }
  if (Keyword(u"new")) return New(out);
  if (Keyword(u"XML")) return Xml(out);
  return false;
}

}  // namespace

// Reads exactly one value from the text. The value stays undefined unless the read succeeds.
ResultCode JavascriptLiteralRead(JSContext* cx, const char16_t* text, size_t length, JS::MutableHandleValue value) {
  value.setUndefined();
  LiteralReader reader{cx, text, text + length};
  JS::RootedValue result(cx);
  bool ok = reader.Value(&result);
  if (ok) {
    reader.SkipBlanks();
    // Anything but blanks after the value is a failure, so "1;" or "1 2" is refused and not cut
    // short.
    ok = reader.AtEnd();
  }
  if (!ok) {
    // Engine errors, such as a bad regular expression or no memory, are dropped here, so a caller
    // sees one failure code and no pending exception.
    JS_ClearPendingException(cx);
    return ErrorFailure;
  }
  value.set(result);
  return ResultOk;
}
