// The BraceFormat engine. One template serves the wide and narrow families;
// the output side (fixed buffer, counter, stream) is a small class with Put,
// and the few places where the families differ are keyed on a flavour.
#include "base/format.h"

#include <iconv.h>
#include <langinfo.h>
#include <strings.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "base/streams/stream.h"
#include "base/strings.h"

namespace format_engine {

// The argument list travels by reference through the engine; a wrapper
// keeps that portable whatever va_list is on the platform.
struct Args {
  // The entry points fill this with va_copy and close it with va_end, so the engine advances its
  // own copy and the caller's list keeps its position.
  va_list list;
};

// Where the families differ: width of d and i, p, and a null S.
enum class Flavor { Wide, NarrowBuffer, NarrowStream };

namespace {

constexpr uint8_t FlagMinus = 1;
constexpr uint8_t FlagPlus = 2;
constexpr uint8_t FlagZero = 4;
constexpr uint8_t FlagBlank = 8;
constexpr uint8_t FlagHash = 16;

// Length codes of a specification.
enum : char { LenNone = 0, LenH = 'h', LenL = 'l', LenLL = 'q', LenBigL = 'L', LenW = 'w' };

struct Spec {
  // The raw argument: an integer sign-extended to 64 bits, the bits of a double, or a pointer.
  // Text is not copied, so it must stay valid until the formatting call returns.
  uint64_t value;
  char conversion;  // 0: writes nothing
  char length;
  uint8_t flags;
  int width;
  // Absent and 0 differ: a precision of 0 makes the integer 0 write nothing and cuts a text to
  // nothing.
  int precision;  // -1 when absent
};

// The test of c comes first because strchr also finds the terminating NUL, so a 0 would otherwise
// pass as a conversion letter.
bool IsConversion(char c) { return c && strchr("diouxXcCsSpaAeEfgG", c) != nullptr; }
bool IsSeparator(char c) { return c == ';' || c == '|'; }

// One more than the number of separators, so "d;s" gives 2 and "d;" gives 2 with an empty second
// entry. A null or empty list gives 1, so the table has at least one element.
size_t CountSpecs(const char* typeList) {
  size_t n = 1;
  for (const char* p = typeList; p && *p; p++)
    if (IsSeparator(*p)) n++;
  return n;
}

// Advances p past the digits and gives 0 when there are none. The largest value that still grows
// is 99999999, which becomes at most 999999999 and fits an int; further digits are skipped without
// counting.
int ReadNumber(const char*& p) {
  int v = 0;
  while (*p >= '0' && *p <= '9') {
    if (v < 100000000) v = v * 10 + (*p - '0');
    p++;
  }
  return v;
}

// Parses the type list and takes every argument in the list's order.
void ParseSpecs(const char* typeList, Spec* specs, size_t n, Args& args) {
  // Every entry gets its defaults first, since the parse can stop early. An entry that is not
  // reached keeps conversion 0 and writes nothing.
  for (size_t i = 0; i < n; i++) specs[i] = Spec{0, 0, LenNone, 0, 0, -1};
  if (!typeList) return;
  const char* p = typeList;
  for (size_t i = 0; i < n; i++) {
    Spec& s = specs[i];
    // Flags come in any order and may repeat. A '0' here is a flag, so "05d" means zero fill with
    // width 5, while in "10d" the '1' ends the loop and the width is 10.
    for (;; p++) {
      if (*p == '-') s.flags |= FlagMinus;
      else if (*p == '+') s.flags = static_cast<uint8_t>((s.flags | FlagPlus) & ~FlagBlank);
      else if (*p == '0') s.flags |= FlagZero;
      else if (*p == '#') s.flags |= FlagHash;
      else if (*p == ' ') { if (!(s.flags & FlagPlus)) s.flags |= FlagBlank; }
      else break;
    }
    if (*p == '*') {
      p++;
      // A width given as '*' takes its int before the value itself, so the caller passes width,
      // then precision, then value.
      int w = va_arg(args.list, int);
      if (w < 0) {
        s.flags |= FlagMinus;
        // A negative width means left alignment with the positive amount. INT32_MIN has no
        // positive counterpart in an int, so it becomes INT32_MAX instead of being negated.
        w = w == INT32_MIN ? INT32_MAX : -w;
      }
      s.width = w;
    } else {
      s.width = ReadNumber(p);
    }
    if (*p == '.') {
      p++;
      if (*p == '*') {
        p++;
        int v = va_arg(args.list, int);
        // A negative precision argument counts as absent. A '.' without digits goes through
        // ReadNumber below and gives 0.
        s.precision = v < 0 ? -1 : v;
      } else {
        s.precision = ReadNumber(p);
      }
    }
    if (*p == 'h') { s.length = LenH; p++; }
    else if (*p == 'l') { p++; if (*p == 'l') { s.length = LenLL; p++; } else s.length = LenL; }
    else if (*p == 'L') { s.length = LenBigL; p++; }
    else if (*p == 'w') { s.length = LenW; p++; }

    char c = *p;
    if (IsConversion(c)) {
      s.conversion = c;
      p++;
      switch (c) {
        case 'd': case 'i': case 'o': case 'u': case 'x': case 'X':
          // An ll length takes a long long; the other lengths, l included, take an int. The type
          // read here must match what the caller passed, or the arguments after it are read from
          // the wrong place.
          if (s.length == LenLL) s.value = static_cast<uint64_t>(va_arg(args.list, long long));
          else s.value = static_cast<uint64_t>(static_cast<int64_t>(va_arg(args.list, int)));
          break;
        case 'c': case 'C':
          s.value = static_cast<uint64_t>(static_cast<int64_t>(va_arg(args.list, int)));
          break;
        case 's': case 'S': case 'p':
          s.value = reinterpret_cast<uintptr_t>(va_arg(args.list, const void*));
          break;
        default: {  // floating letters: the argument is taken and dropped
          double d = va_arg(args.list, double);
          // The argument has to be consumed although Convert writes nothing for it, because the
          // list has no other way to move on to the next argument.
          memcpy(&s.value, &d, sizeof s.value);
          break;
        }
      }
    } else if (c && !IsSeparator(c)) {
      // Not a conversion letter: the rest of the list is of no use.
      return;
    }
    // Steps over the separator to the next entry. At the end of the list p stays on the NUL, so an
    // empty last entry is read as conversion 0.
    if (IsSeparator(*p)) p++;
  }
}

// Locale code page of the narrow side. The C locale counts as UTF-8, and a
// UTF-8 locale is served by our own exact code rather than iconv.
const char* NarrowCodeset() {
  // Null tells the callers to use the built-in UTF-8 conversion; another name goes to iconv. The
  // pointer belongs to the C library and a later setlocale or nl_langinfo call may change it, so
  // it is fetched anew for each text.
  const char* cs = nl_langinfo(CODESET);
  if (!cs || !*cs || strcmp(cs, "ANSI_X3.4-1968") == 0 || strcasecmp(cs, "UTF-8") == 0 ||
      strcasecmp(cs, "utf8") == 0)
    return nullptr;
  return cs;
}

#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
// The byte order is named outright, because plain "UTF-16" lets iconv write or expect a byte order
// mark, which would show up as an extra character in the output.
constexpr const char* WideCodeset = "UTF-16LE";
#else
constexpr const char* WideCodeset = "UTF-16BE";
#endif

class IconvHolder {
 public:
  IconvHolder(const char* to, const char* from) : cd_(iconv_open(to, from)) {}
  ~IconvHolder() { if (ok()) iconv_close(cd_); }
  // iconv_open reports failure as -1 cast to iconv_t, not as null, so a null test would miss it.
  bool ok() const { return cd_ != reinterpret_cast<iconv_t>(-1); }
  iconv_t get() const { return cd_; }
 private:
  iconv_t cd_;
};

// Runs iconv over the whole input and hands each output chunk to emit.
template <typename OutCh, typename Emit>
ResultCode IconvAll(const char* to, const char* from, const void* in, size_t inBytes, Emit emit) {
  IconvHolder cd(to, from);
  // Reached when iconv does not know one of the two code sets; nothing has been emitted yet.
  if (!cd.ok()) return ErrorUnexpected;
  char* src = const_cast<char*>(static_cast<const char*>(in));
  OutCh chunk[256];
  // The loop has two phases: first the input is converted until iconv has used it up, then calls
  // with a null input let a stateful code set write its closing shift sequence. Output of both
  // phases goes through emit.
  bool flushing = false;
  for (;;) {
    // The chunk is reused from its start on every pass, while src and inBytes keep the progress
    // that iconv stored in them.
    char* dst = reinterpret_cast<char*>(chunk);
    size_t room = sizeof chunk;
    size_t r = flushing ? iconv(cd.get(), nullptr, nullptr, &dst, &room)
                        : iconv(cd.get(), &src, &inBytes, &dst, &room);
    // Saved at once, since emit below may run code that changes errno.
    int err = errno;
    size_t produced = (sizeof chunk - room) / sizeof(OutCh);
    // Output is handed on before the error is looked at. With E2BIG the chunk holds good
    // characters that must go out before the next pass overwrites them.
    if (produced) {
      ResultCode rc = emit(chunk, produced);
      if (rc < 0) return rc;
    }
    if (r == static_cast<size_t>(-1)) {
      // The chunk was full, not the input bad: go round again in the same phase with an empty
      // chunk.
      if (err == E2BIG) continue;
      return ErrorUnexpected;  // EILSEQ, or EINVAL for a sequence cut short
    }
    if (flushing) return 0;
    flushing = true;
  }
}

}  // namespace

// Narrow text (locale code page) written as wide characters.
template <typename Out>
ResultCode PutNarrowAsWide(Out& out, const char* s, size_t n) {
  // Both paths are strict: a sequence that does not convert fails the whole call instead of being
  // replaced. Characters put before it remain in the output.
  const char* cs = NarrowCodeset();
  if (cs) {
    return IconvAll<char16_t>(WideCodeset, cs, s, n, [&](const char16_t* p, size_t k) {
      for (size_t i = 0; i < k; i++) {
        ResultCode r = out.Put(p[i]);
        if (r < 0) return r;
      }
      return ResultCode(0);
    });
  }
  size_t i = 0;
  while (i < n) {
    uint32_t cp;
    size_t len = Utf8DecodeOne(s + i, n - i, &cp);
    // A length of 0 marks bytes that do not decode. It has to stop the loop, since i would not
    // advance.
    if (len == 0) return ErrorUnexpected;
    i += len;
    ResultCode r;
    // Code points above the 16-bit range become a surrogate pair. U+1F600 less 0x10000 is 0xF600;
    // its upper bits 0x3D give D83D and its low ten bits 0x200 give DE00.
    if (cp >= 0x10000) {
      cp -= 0x10000;
      r = out.Put(static_cast<char16_t>(0xD800 + (cp >> 10)));
      if (r >= 0) r = out.Put(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      r = out.Put(static_cast<char16_t>(cp));
    }
    if (r < 0) return r;
  }
  return 0;
}

// Wide text written as narrow bytes of the locale code page.
template <typename Out>
ResultCode PutWideAsNarrow(Out& out, const char16_t* s, size_t n) {
  const char* cs = NarrowCodeset();
  if (cs) {
    return IconvAll<char>(cs, WideCodeset, s, n * sizeof(char16_t), [&](const char* p, size_t k) {
      for (size_t i = 0; i < k; i++) {
        ResultCode r = out.Put(p[i]);
        if (r < 0) return r;
      }
      return ResultCode(0);
    });
  }
  for (size_t i = 0; i < n; i++) {
    uint32_t cp = s[i];
    // A high surrogate must be followed by a low one, and both are consumed together: D83D DE00
    // gives 0x10000 + 0xF400 + 0x200 = U+1F600. A half without its partner fails, also when a
    // precision has cut the pair apart.
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      if (i + 1 >= n || s[i + 1] < 0xDC00 || s[i + 1] > 0xDFFF) return ErrorUnexpected;
      cp = 0x10000 + ((cp - 0xD800) << 10) + (s[i + 1] - 0xDC00u);
      i++;
    } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
      return ErrorUnexpected;
    }
    char bytes[4];
    size_t len = Utf8EncodeOne(cp, bytes);
    for (size_t k = 0; k < len; k++) {
      ResultCode r = out.Put(bytes[k]);
      if (r < 0) return r;
    }
  }
  return 0;
}

namespace {

template <typename Ch, typename Out>
ResultCode PutAscii(Out& out, const char* s) {
  for (; *s; s++) {
    ResultCode r = out.Put(static_cast<Ch>(*s));
    if (r < 0) return r;
  }
  return 0;
}

// An n of 0 writes nothing, so callers pass their padding counts without testing them first.
template <typename Ch, typename Out>
ResultCode PutRepeat(Out& out, char c, size_t n) {
  for (size_t i = 0; i < n; i++) {
    ResultCode r = out.Put(static_cast<Ch>(c));
    if (r < 0) return r;
  }
  return 0;
}

// Up to max characters of a NUL-terminated text (max < 0: all of it).
template <typename T>
size_t BoundedLength(const T* s, int max) {
  // The limit is tested before the character is read, so a text with a precision needs no NUL
  // within its first max characters. The count is in source units: bytes for narrow text, UTF-16
  // units for wide.
  size_t n = 0;
  while ((max < 0 || n < static_cast<size_t>(max)) && s[n]) n++;
  return n;
}

// Digits of v in base (no sign, no prefix), most significant first, into a
// buffer of at least 24 characters; 0 with a precision of 0 gives none.
size_t Digits(uint64_t v, unsigned base, bool upper, int precision, char* out) {
  if (v == 0 && precision == 0) return 0;
  const char* set = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  // A 64-bit value needs at most 22 digits, in octal, so 24 is enough. The digits come out lowest
  // first and are reversed into out.
  char tmp[24];
  size_t n = 0;
  do {
    tmp[n++] = set[v % base];
    v /= base;
  } while (v);
  for (size_t i = 0; i < n; i++) out[i] = tmp[n - 1 - i];
  return n;
}

// Writes sign or prefix, fill, precision zeros and digits, in an order that depends on conversion
// and flavour. Each step runs only while r is not negative, so the first failing Put ends the
// output.
template <typename Ch, typename Out>
ResultCode PutInteger(Out& out, const Spec& s, Flavor flavor) {
  int64_t sv;
  uint64_t uv;
  if (s.length == LenLL) {
    sv = static_cast<int64_t>(s.value);
    uv = s.value;
  } else if (s.length == LenH) {
    // An h length keeps the low 16 bits: 65535 prints as -1 with "hd", and -1 prints as ffff with
    // "hx".
    sv = static_cast<int16_t>(s.value);
    uv = static_cast<uint16_t>(s.value);
  } else {
    sv = static_cast<int32_t>(s.value);
    // Drops the sign extension made while parsing, so -1 with "x" gives ffffffff and not sixteen
    // digits.
    uv = static_cast<uint32_t>(s.value);
  }
  bool isSigned = s.conversion == 'd' || s.conversion == 'i';
  bool negative = isSigned && sv < 0;
  // Unsigned negation: the most negative value has no positive twin.
  uint64_t magnitude = isSigned ? (negative ? 0 - static_cast<uint64_t>(sv) : static_cast<uint64_t>(sv)) : uv;
  unsigned base = s.conversion == 'o' ? 8 : (isSigned ? 10 : 16);
  char digits[24];
  size_t n = Digits(magnitude, base, s.conversion == 'X', s.precision, digits);
  if (n == 0) return 0;  // 0 with a precision of 0 writes nothing
  // The precision is a minimum number of digits: 42 with ".5d" has n = 2, so three zeros go in
  // front and the result is 00042.
  size_t zeros = s.precision > 0 && static_cast<size_t>(s.precision) > n ? s.precision - n : 0;
  ResultCode r = 0;

  // For o, x and X the output is prefix, precision zeros and digits; the width takes no part in
  // any flavour.
  if (!isSigned) {
    if (s.flags & FlagHash) {
      if (s.conversion == 'o') {
        // The octal prefix is a single leading zero, added only when none is there: 8 with "#o"
        // gives 010, with "#.4o" it stays 0010.
        if (zeros == 0 && digits[0] != '0') r = out.Put(static_cast<Ch>('0'));
      } else {
        r = PutAscii<Ch>(out, s.conversion == 'X' ? "0X" : "0x");
      }
    }
    if (r >= 0) r = PutRepeat<Ch>(out, '0', zeros);
    for (size_t i = 0; r >= 0 && i < n; i++) r = out.Put(static_cast<Ch>(digits[i]));
    return r;
  }

  size_t body = zeros + n;
  size_t width = s.width > 0 ? static_cast<size_t>(s.width) : 0;
  char sign = negative ? '-' : 0;
  size_t leftPad = 0, innerZeros = 0, rightPad = 0;
  // The width is measured against the digits, without the sign: -42 with "5d" gives the sign,
  // three blanks and 42, six characters in all. With "05d" it gives -00042.
  if (flavor == Flavor::NarrowBuffer) {
    // The sign first, then the fill until the digits alone reach the width.
    if (width > body) (s.flags & FlagZero ? innerZeros : leftPad) = width - body;
    if (sign) r = out.Put(static_cast<Ch>(sign));
    if (r >= 0) r = PutRepeat<Ch>(out, s.flags & FlagZero ? '0' : ' ', leftPad + innerZeros);
  } else {
    // Here -42 with "6d" has a total of 3 and a fill of 3: blanks before the sign, after the
    // digits with '-', or zeros between sign and digits with '0', which counts only without a
    // precision. The Wide flavour skips this block, so its fills stay 0 and the width has no
    // effect.
    if (flavor == Flavor::NarrowStream) {
      // printf: the width counts the sign.
      if (!sign && (s.flags & FlagPlus)) sign = '+';
      size_t total = body + (sign ? 1 : 0);
      if (width > total) {
        size_t fill = width - total;
        if (s.flags & FlagMinus) rightPad = fill;
        else if ((s.flags & FlagZero) && s.precision < 0) innerZeros = fill;
        else leftPad = fill;
      }
    }
    r = PutRepeat<Ch>(out, ' ', leftPad);
    if (r >= 0 && sign) r = out.Put(static_cast<Ch>(sign));
    if (r >= 0) r = PutRepeat<Ch>(out, '0', innerZeros);
  }
  if (r >= 0) r = PutRepeat<Ch>(out, '0', zeros);
  for (size_t i = 0; r >= 0 && i < n; i++) r = out.Put(static_cast<Ch>(digits[i]));
  if (r >= 0) r = PutRepeat<Ch>(out, ' ', rightPad);
  return r;
}

// The unnamed last parameter only selects the overload: Convert passes Ch(), so a char16_t output
// lands here and a char output in the next function.
template <typename Out>
ResultCode PutText(Out& out, const Spec& s, Flavor flavor, char16_t) {
  const void* p = reinterpret_cast<const void*>(static_cast<uintptr_t>(s.value));
  if (!p) return PutAscii<char16_t>(out, "(null)");
  // Only the w length turns s into wide text; "ls" still reads narrow characters, unlike printf. S
  // reads wide text whatever its length code.
  if (s.conversion == 's' && s.length != LenW) {
    const char* t = static_cast<const char*>(p);
    return PutNarrowAsWide(out, t, BoundedLength(t, s.precision));
  }
  const char16_t* t = static_cast<const char16_t*>(p);
  size_t n = BoundedLength(t, s.precision);
  for (size_t i = 0; i < n; i++) {
    ResultCode r = out.Put(t[i]);
    if (r < 0) return r;
  }
  return 0;
}

template <typename Out>
ResultCode PutText(Out& out, const Spec& s, Flavor flavor, char) {
  const void* p = reinterpret_cast<const void*>(static_cast<uintptr_t>(s.value));
  // A null pointer is written as a word, and the precision does not shorten it.
  if (!p) return PutAscii<char>(out, s.conversion == 'S' && flavor == Flavor::NarrowStream ? "null" : "(null)");
  if (s.conversion == 's' && s.length != LenW) {
    const char* t = static_cast<const char*>(p);
    size_t n = BoundedLength(t, s.precision);
    for (size_t i = 0; i < n; i++) {
      ResultCode r = out.Put(t[i]);
      if (r < 0) return r;
    }
    return 0;
  }
  const char16_t* t = static_cast<const char16_t*>(p);
  // The precision has already limited the UTF-16 units, so the number of bytes written can be
  // larger.
  return PutWideAsNarrow(out, t, BoundedLength(t, s.precision));
}

template <typename Out>
ResultCode PutChar(Out& out, const Spec& s, char16_t) {
  // The cast to uint8_t matters for a char that was passed as a negative int: -23 becomes 0xE9 and
  // is written as U+00E9, not as U+FFE9.
  bool wide = s.conversion == 'C' || s.length == LenW;
  // A narrow character is widened as Latin-1.
  return out.Put(static_cast<char16_t>(wide ? static_cast<uint16_t>(s.value) : static_cast<uint8_t>(s.value)));
}

template <typename Out>
ResultCode PutChar(Out& out, const Spec& s, char) {
  if (s.conversion == 'C' || s.length == LenW) {
    char16_t c = static_cast<char16_t>(s.value);
    // A single unit cannot hold a surrogate pair, so half of one gives ErrorUnexpected here.
    return PutWideAsNarrow(out, &c, 1);
  }
  return out.Put(static_cast<char>(s.value));
}

template <typename Ch, typename Out>
ResultCode PutPointer(Out& out, const Spec& s, Flavor flavor) {
  // The other flavours write nothing for p, though the argument was taken while parsing and the
  // later ones keep their places.
  if (flavor != Flavor::NarrowBuffer) return 0;
  char digits[17];
  uint64_t v = s.value;
  // Filled from the last digit backwards, four bits at a time, so the result has 16 digits with
  // leading zeros.
  for (int i = 15; i >= 0; i--, v >>= 4) digits[i] = "0123456789ABCDEF"[v & 15];
  digits[16] = 0;
  return PutAscii<Ch>(out, digits);
}

// Sends one parsed entry to its writer. Width is used only by PutInteger, so texts, characters and
// pointers are written without padding.
template <typename Ch, typename Out>
ResultCode Convert(Out& out, const Spec& s, Flavor flavor) {
  switch (s.conversion) {
    case 'd': case 'i': case 'o': case 'x': case 'X':
      return PutInteger<Ch>(out, s, flavor);
    case 'c': case 'C':
      return PutChar(out, s, Ch());
    case 's': case 'S':
      return PutText(out, s, flavor, Ch());
    case 'p':
      return PutPointer<Ch>(out, s, flavor);
    default:
      return 0;  // u, the floating letters and empty specifications
  }
}

// The specification block of one call: on the stack for short lists.
class SpecTable {
 public:
  // specs_ differs from local_ only when Parse has allocated a block, which makes this comparison
  // the record of ownership.
  ~SpecTable() { if (specs_ != local_) MemoryFree(ProcessHeap(), 0, specs_); }
  bool parsed() const { return parsed_; }
  ResultCode Parse(const char* typeList, Args& args) {
    // Set before anything can fail. Run checks it to parse once per call, since the arguments can
    // be taken from the list only once.
    parsed_ = true;
    count_ = CountSpecs(typeList);
    if (count_ > sizeof local_ / sizeof local_[0]) {
      size_t bytes;
      if (!SizeMul(count_, sizeof(Spec), &bytes)) return ErrorOutOfMemory;
      specs_ = static_cast<Spec*>(MemoryAlloc(ProcessHeap(), 0, bytes));
      if (!specs_) {
        // Back to the local array, so that the destructor does not free a null block, and a count
        // of 0 makes At give null for every index.
        specs_ = local_;
        count_ = 0;
        return ErrorOutOfMemory;
      }
    }
    ParseSpecs(typeList, specs_, count_, args);
    return 0;
  }
  // Null for an index past the list; Run then writes nothing for that placeholder and goes on.
  const Spec* At(size_t i) const { return i < count_ ? &specs_[i] : nullptr; }

 private:
  Spec local_[16];
  Spec* specs_ = local_;
  size_t count_ = 0;
  bool parsed_ = false;
};

template <typename Ch>
bool IsDigit(Ch c) { return c >= '0' && c <= '9'; }

template <typename Ch>
int HexValue(Ch c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// A state machine that reads one character per pass and writes through out.Put. The first negative
// result ends the run, with everything put so far left in the output for the caller to deal with.
template <typename Ch, typename Out>
ResultCode Run(const Ch* format, const char* typeList, Args& args, Out& out, Flavor flavor) {
  if (!format) return ErrorInvalidArgument;
  enum { Text, Escape, Decimal, Hex, Placeholder } state = Text;
  SpecTable specs;
  // value and digits carry a numeric escape from one pass to the next: the number so far and how
  // many digits have been read.
  unsigned value = 0;
  int digits = 0;
  const Ch* start = nullptr;
  const Ch* p = format;
  for (;;) {
    Ch c = *p;
    ResultCode r = 0;
    bool again = false;  // read the current character again in the text state
    // The end of the format settles what is still open: a lone backslash and an unclosed
    // placeholder are written as they stand, and a numeric escape is written as the character read
    // so far.
    if (c == 0) {
      switch (state) {
        case Escape: r = out.Put(static_cast<Ch>('\\')); break;
        case Decimal: r = out.Put(static_cast<Ch>(value)); break;
        case Hex: r = digits ? out.Put(static_cast<Ch>(value)) : PutAscii<Ch>(out, "\\x"); break;
        case Placeholder:
          for (const Ch* q = start; r >= 0 && q < p; q++) r = out.Put(*q);
          break;
        case Text: break;
      }
      return r;
    }
    switch (state) {
      case Text:
        // The position of the brace is kept so that an unclosed placeholder can be written out
        // again and a closed one can be scanned for its number.
        if (c == '{') { start = p; state = Placeholder; }
        else if (c == '\\') state = Escape;
        else r = out.Put(c);
        break;
      case Escape:
        // Only '{' and '\' lose their backslash. Before other characters, apart from digits and x,
        // both are written, so "\}" comes out unchanged.
        if (c == '{' || c == '\\') { r = out.Put(c); state = Text; }
        else if (IsDigit(c)) { value = c - '0'; digits = 1; state = Decimal; }
        else if (c == 'x') { value = 0; digits = 0; state = Hex; }
        else {
          r = out.Put(static_cast<Ch>('\\'));
          if (r >= 0) r = out.Put(c);
          state = Text;
        }
        break;
      case Decimal:
        if (IsDigit(c) && digits == 1) {
          value = value * 10 + (c - '0');
          digits = 2;
        } else if (IsDigit(c)) {
          // Takes a third digit only if the number stays below 256: "\065" gives character 65,
          // while "\256" gives character 25 followed by the text 6.
          unsigned three = value * 10 + (c - '0');
          if (three < 256) {
            r = out.Put(static_cast<Ch>(three));
          } else {
            r = out.Put(static_cast<Ch>(value));
            if (r >= 0) r = out.Put(c);
          }
          state = Text;
        } else {
          r = out.Put(static_cast<Ch>(value));
          state = Text;
          // The character that ended the escape may itself be '{' or a backslash, so it has to
          // pass through the text state instead of being written here.
          again = true;
        }
        break;
      case Hex: {
        int h = HexValue(c);
        if (h >= 0 && digits == 0) {
          value = h;
          digits = 1;
        } else if (h >= 0) {
          // The second hex digit completes the escape: "\x41" gives 4 * 16 + 1 = 65. A third digit
          // is plain text.
          r = out.Put(static_cast<Ch>(value * 16 + h));
          state = Text;
        } else {
          // Without any hex digit the two characters of the escape are written as text, and the
          // current one is read again.
          r = digits ? out.Put(static_cast<Ch>(value)) : PutAscii<Ch>(out, "\\x");
          state = Text;
          again = true;
        }
        break;
      }
      case Placeholder:
        if (c == '}') {
          state = Text;
          // Arguments are touched at the first closed placeholder, so a format without one does
          // not read them at all. The stored values then serve every later placeholder, which lets
          // "{1}{0}{1}" reorder and repeat them.
          if (!specs.parsed()) r = specs.Parse(typeList, args);
          // The digits right after the brace form the index, and anything between them and '}' is
          // ignored; "{}" therefore means index 0. Growth stops at seven digits, so a long number
          // cannot overflow.
          size_t index = 0;
          for (const Ch* q = start + 1; r >= 0 && IsDigit(*q); q++)
            if (index < 1000000) index = index * 10 + (*q - '0');
          const Spec* s = r >= 0 ? specs.At(index) : nullptr;
          if (s) r = Convert<Ch>(out, *s, flavor);
        }
        break;
    }
    if (r < 0) return r;
    if (!again) p++;
  }
}

// Fixed buffer: keeps at most capacity-1 characters and always terminates.
template <typename Ch>
class BufferOut {
 public:
  BufferOut(Ch* buffer, size_t capacity) : buffer_(buffer), capacity_(capacity) {}
  ResultCode Put(Ch c) {
    // Characters may fill the whole buffer, including the last place, which Finish needs for the
    // terminator. A full buffer thus means that the text was too long, even if no Put was refused.
    if (length_ == capacity_) return ErrorBufferTooSmall;
    buffer_[length_++] = c;
    return 0;
  }
  // Terminates after the engine's result r and gives the call's result.
  ResultCode Finish(ResultCode r) {
    // With a capacity of 4, "abc" leaves length_ at 3 and succeeds. "abcd" fills all 4, the d is
    // replaced by the terminator and the result is ErrorBufferTooSmall. An earlier error of the
    // engine takes precedence.
    if (length_ == capacity_) {
      buffer_[capacity_ - 1] = 0;
      return r < 0 ? r : ErrorBufferTooSmall;
    }
    buffer_[length_] = 0;
    return r;
  }

 private:
  Ch* buffer_;
  size_t capacity_;
  size_t length_ = 0;
};

// Counts exactly the units that BufferOut would be given, which lets MeasureFormat predict the
// size for FormatAlloc.
template <typename Ch>
class CountOut {
 public:
  ResultCode Put(Ch) {
    length_++;
    return 0;
  }
  size_t length() const { return length_; }

 private:
  size_t length_ = 0;
};

// Collects characters in a local buffer of 4096 and writes it whole when
// full, so text of any length goes out without being built in memory.
template <typename Ch>
class StreamOut {
 public:
  explicit StreamOut(Stream* stream) : stream_(stream) {}
  ResultCode Put(Ch c) {
    // A full buffer is written only when another character arrives, so the last part stays here
    // until the caller calls Flush. There is no destructor that would do it.
    if (length_ == Capacity) {
      ResultCode r = Flush();
      if (r < 0) return r;
    }
    buffer_[length_++] = c;
    return 0;
  }
  ResultCode Flush() {
    if (length_ == 0) return 0;
    ResultCode r = StreamWriteAll(stream_, buffer_, static_cast<uint32_t>(length_ * sizeof(Ch)));
    // Emptied whether or not the write succeeded, so the same characters are not sent twice.
    length_ = 0;
    return r;
  }

 private:
  static constexpr size_t Capacity = 4096;
  Stream* stream_;
  Ch buffer_[Capacity];
  size_t length_ = 0;
};

}  // namespace format_engine

using namespace format_engine;

namespace {

template <typename Ch>
ResultCode FormatIntoBuffer(const Ch* format, Ch* buffer, size_t capacity, const char* typeList, va_list args,
                            Flavor flavor) {
  // Finish writes to buffer_[capacity - 1], so a capacity of 0 must be turned away before
  // BufferOut exists. With a null format and a usable buffer, Run fails and Finish still leaves an
  // empty string.
  if (capacity == 0) return format ? ErrorBufferTooSmall : ErrorInvalidArgument;
  if (!buffer) return ErrorInvalidArgument;
  Args a;
  va_copy(a.list, args);
  BufferOut<Ch> out(buffer, capacity);
  ResultCode r = Run(format, typeList, a, out, flavor);
  va_end(a.list);
  return out.Finish(r);
}

template <typename Ch>
ResultCode MeasureFormat(const Ch* format, size_t* length, const char* typeList, va_list args, Flavor flavor) {
  // A failed measurement leaves 0 here. On success the length is in units of Ch and excludes the
  // terminator.
  if (length) *length = 0;
  Args a;
  va_copy(a.list, args);
  CountOut<Ch> out;
  ResultCode r = Run(format, typeList, a, out, flavor);
  va_end(a.list);
  if (r >= 0 && length) *length = out.length();
  return r;
}

// Formats twice: once to count, once to write. The arguments can be read again because both
// helpers work on a va_copy. On success the caller owns the block and releases it to the same
// heap; on failure *out is null.
template <typename Ch>
ResultCode FormatAlloc(Heap* heap, Ch** out, const Ch* format, const char* typeList, va_list args,
                       Flavor flavor) {
  if (!out) return ErrorInvalidArgument;
  *out = nullptr;
  size_t length;
  ResultCode r = MeasureFormat(format, &length, typeList, args, flavor);
  if (r < 0) return r;
  size_t count, bytes;
  // The added 1 is for the terminator. It also keeps BufferOut from becoming completely full,
  // which Finish would report as too small.
  if (!SizeAdd(length, 1, &count) || !SizeMul(count, sizeof(Ch), &bytes)) return ErrorOutOfMemory;
  Ch* block = static_cast<Ch*>(MemoryAlloc(heap, 0, bytes));
  if (!block) return ErrorOutOfMemory;
  r = FormatIntoBuffer(format, block, count, typeList, args, flavor);
  // Reached, for instance, when a text argument grew between the two passes; the block is released
  // so that the caller has nothing to free.
  if (r < 0) {
    MemoryFree(heap, 0, block);
    return r;
  }
  *out = block;
  return 0;
}

}  // namespace

// Here the format precedes the buffer, while the variadic StringFormatW takes the buffer first.
ResultCode StringFormatVW(const char16_t* format, char16_t* buffer, size_t capacity, const char* typeList,
                          va_list args) {
  return FormatIntoBuffer(format, buffer, capacity, typeList, args, Flavor::Wide);
}

ResultCode StringFormatW(char16_t* buffer, size_t capacity, const char16_t* format, const char* typeList, ...) {
  va_list args;
  va_start(args, typeList);
  ResultCode r = StringFormatVW(format, buffer, capacity, typeList, args);
  va_end(args);
  return r;
}

ResultCode StringFormatV(const char* format, char* buffer, size_t capacity, const char* typeList, va_list args) {
  return FormatIntoBuffer(format, buffer, capacity, typeList, args, Flavor::NarrowBuffer);
}

ResultCode StringFormat(char* buffer, size_t capacity, const char* format, const char* typeList, ...) {
  va_list args;
  va_start(args, typeList);
  ResultCode r = StringFormatV(format, buffer, capacity, typeList, args);
  va_end(args);
  return r;
}

ResultCode StringFormatAllocVW(Heap* heap, char16_t** out, const char16_t* format, const char* typeList,
                               va_list args) {
  return FormatAlloc(heap, out, format, typeList, args, Flavor::Wide);
}

ResultCode StringFormatAllocW(Heap* heap, char16_t** out, const char16_t* format, const char* typeList, ...) {
  va_list args;
  va_start(args, typeList);
  ResultCode r = StringFormatAllocVW(heap, out, format, typeList, args);
  va_end(args);
  return r;
}

ResultCode StringFormatAllocV(Heap* heap, char** out, const char* format, const char* typeList, va_list args) {
  return FormatAlloc(heap, out, format, typeList, args, Flavor::NarrowBuffer);
}

ResultCode StringFormatAlloc(Heap* heap, char** out, const char* format, const char* typeList, ...) {
  va_list args;
  va_start(args, typeList);
  ResultCode r = StringFormatAllocV(heap, out, format, typeList, args);
  va_end(args);
  return r;
}

ResultCode StringFormatLengthVW(const char16_t* format, size_t* length, const char* typeList, va_list args) {
  return MeasureFormat(format, length, typeList, args, Flavor::Wide);
}

// Measures by the NarrowBuffer rules, so the result fits StringFormatV but can differ from what
// StreamFormatV writes: a p counts 16 characters here and gives none on a stream.
ResultCode StringFormatLengthV(const char* format, size_t* length, const char* typeList, va_list args) {
  return MeasureFormat(format, length, typeList, args, Flavor::NarrowBuffer);
}

ResultCode StringFormatLength(size_t* length, const char* format, const char* typeList, ...) {
  va_list args;
  va_start(args, typeList);
  ResultCode r = StringFormatLengthV(format, length, typeList, args);
  va_end(args);
  return r;
}

namespace {

template <typename Ch>
ResultCode FormatOntoStream(Stream* stream, const Ch* format, const char* typeList, va_list args, Flavor flavor) {
  // Checked before any output, so a null argument writes nothing to the stream.
  if (!stream || !format) return ErrorInvalidArgument;
  Args a;
  va_copy(a.list, args);
  StreamOut<Ch> out(stream);
  ResultCode r = Run(format, typeList, a, out, flavor);
  va_end(a.list);
  // A failure drops what is still buffered; earlier flushes stay written.
  return r < 0 ? r : out.Flush();
}

}  // namespace

ResultCode StreamFormatVW(Stream* stream, const char16_t* format, const char* typeList, va_list args) {
  return FormatOntoStream(stream, format, typeList, args, Flavor::Wide);
}

ResultCode StreamFormatW(Stream* stream, const char16_t* format, const char* typeList, ...) {
  va_list args;
  va_start(args, typeList);
  ResultCode r = StreamFormatVW(stream, format, typeList, args);
  va_end(args);
  return r;
}

// Uses other rules than StringFormatV: with "5d", -42 comes out here as two blanks and -42, five
// characters, while the buffer version puts the sign first and gives six.
ResultCode StreamFormatV(Stream* stream, const char* format, const char* typeList, va_list args) {
  return FormatOntoStream(stream, format, typeList, args, Flavor::NarrowStream);
}

ResultCode StreamFormat(Stream* stream, const char* format, const char* typeList, ...) {
  va_list args;
  va_start(args, typeList);
  ResultCode r = StreamFormatV(stream, format, typeList, args);
  va_end(args);
  return r;
}
