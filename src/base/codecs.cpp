/*
 * Converts between bytes and Base64 in the caller's buffers, and percent-encodes or decodes URL
 * text into new blocks from the given heap. The Base64 functions check the remaining room before
 * each group, so a full buffer ends the work at a group boundary with the count reported. The URL
 * encoder walks its input twice, first to size the block and then to fill it, and both walks must
 * take the same decisions. The decoder manages with one pass. No state is kept between calls.
 */
#include "base/codecs.h"

#include <cstring>

namespace {

const char kBase64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// -1 also covers '=', which the decoder tests for before it calls this.
int Base64Value(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

int HexValue(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool UrlKeeps(char16_t c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  // The range test must come before the narrowing cast, or U+012F would pass as '/' (0x2f). NUL is
  // excluded because strchr would find the terminator of the set.
  return c < 0x80 && c != 0 && strchr("-_.~/?,:@&=+$#", static_cast<char>(c)) != nullptr;
}

// The code point at text[i] and the number of units it takes; a lone
// surrogate becomes U+FFFD rather than an invalid UTF-8 sequence.
uint32_t CodePointAt(const char16_t* text, size_t length, size_t i, size_t* units) {
  char16_t c = text[i];
  *units = 1;
  // The bounds test keeps a high surrogate at the very end from reading past the text; it then
  // counts as lone.
  if (c >= 0xd800 && c <= 0xdbff && i + 1 < length && text[i + 1] >= 0xdc00 && text[i + 1] <= 0xdfff) {
    *units = 2;
    // D83D DE00 gives 0x10000 + (0x3d << 10) + 0x200 = 0x1F600.
    return 0x10000 + ((static_cast<uint32_t>(c) - 0xd800) << 10) + (text[i + 1] - 0xdc00);
  }
  if (c >= 0xd800 && c <= 0xdfff) return 0xfffd;
  return c;
}

// out must have room for 4 bytes. U+20AC takes the three-byte form E2 82 AC.
size_t Utf8Bytes(uint32_t cp, uint8_t* out) {
  if (cp < 0x80) {
    out[0] = static_cast<uint8_t>(cp);
    return 1;
  }
  if (cp < 0x800) {
    out[0] = static_cast<uint8_t>(0xc0 | (cp >> 6));
    out[1] = static_cast<uint8_t>(0x80 | (cp & 0x3f));
    return 2;
  }
  if (cp < 0x10000) {
    out[0] = static_cast<uint8_t>(0xe0 | (cp >> 12));
    out[1] = static_cast<uint8_t>(0x80 | ((cp >> 6) & 0x3f));
    out[2] = static_cast<uint8_t>(0x80 | (cp & 0x3f));
    return 3;
  }
  out[0] = static_cast<uint8_t>(0xf0 | (cp >> 18));
  out[1] = static_cast<uint8_t>(0x80 | ((cp >> 12) & 0x3f));
  out[2] = static_cast<uint8_t>(0x80 | ((cp >> 6) & 0x3f));
  out[3] = static_cast<uint8_t>(0x80 | (cp & 0x3f));
  return 4;
}

size_t WideLength(const char16_t* text) {
  size_t n = 0;
  while (text[n]) n++;
  return n;
}

}  // namespace

ResultCode Base64Encode(const void* input, size_t* capacity, size_t length, char* output) {
  const uint8_t* in = static_cast<const uint8_t*>(input);
  size_t room = *capacity;
  size_t written = 0;
  for (size_t i = 0; i < length; i += 3) {
    // written never exceeds room, so the subtraction cannot wrap.
    if (room - written < 4) {
      *capacity = written;
      return ErrorOutputTooSmall;
    }
    size_t left = length - i;
    // Missing bytes of the last group count as zero bits. The single byte 'M' (0x4d) gives v =
    // 0x4d0000, digits 19 and 16, hence "TQ==".
    uint32_t v = static_cast<uint32_t>(in[i]) << 16;
    if (left > 1) v |= static_cast<uint32_t>(in[i + 1]) << 8;
    if (left > 2) v |= in[i + 2];
    output[written++] = kBase64Alphabet[(v >> 18) & 63];
    output[written++] = kBase64Alphabet[(v >> 12) & 63];
    output[written++] = left > 1 ? kBase64Alphabet[(v >> 6) & 63] : '=';
    output[written++] = left > 2 ? kBase64Alphabet[v & 63] : '=';
  }
  *capacity = written;
  return 0;
}

ResultCode Base64Decode(size_t length, const char* input, void* output, size_t* capacity) {
  uint8_t* out = static_cast<uint8_t*>(output);
  size_t room = *capacity;
  size_t written = 0;
  uint32_t group = 0;
  int have = 0;
  bool padded = false;
  for (size_t i = 0; i < length; i++) {
    unsigned char c = static_cast<unsigned char>(input[i]);
    // Nothing after the first '=' is read, even if more Base64 text follows.
    if (c == '=') {
      padded = true;
      break;
    }
    int v = Base64Value(c);
    if (v < 0) continue;
    group = (group << 6) | static_cast<uint32_t>(v);
    if (++have < 4) continue;
    if (room - written < 3) {
      *capacity = written;
      return ErrorOutputTooSmall;
    }
    out[written++] = static_cast<uint8_t>(group >> 16);
    out[written++] = static_cast<uint8_t>(group >> 8);
    out[written++] = static_cast<uint8_t>(group);
    group = 0;
    have = 0;
  }
  // The unfinished group before a '=' still carries bytes; at the plain end
  // of the input it is dropped.
  if (padded && have >= 2) {
    // Two digits hold 12 bits and give one byte, three hold 18 bits and give two; a single digit
    // has too few bits for a byte and is dropped.
    size_t bytes = static_cast<size_t>(have - 1);
    if (room - written < bytes) {
      *capacity = written;
      return ErrorOutputTooSmall;
    }
    // Moves the digits to where a full group would have them. "TQ==" has 0x4d0 here, shifted by 12
    // to 0x4d0000, whose top byte is 'M'.
    group <<= 6 * (4 - have);
    out[written++] = static_cast<uint8_t>(group >> 16);
    if (bytes == 2) out[written++] = static_cast<uint8_t>(group >> 8);
  }
  *capacity = written;
  return 0;
}

ResultCode UrlEncodeW(ptrdiff_t length, Heap* heap, const char16_t* text, char16_t** encoded) {
  *encoded = nullptr;
  size_t n = length < 0 ? WideLength(text) : static_cast<size_t>(length);
  uint8_t bytes[4];
  // Starts at 1 for the terminator.
  size_t total = 1;
  for (size_t i = 0; i < n;) {
    size_t units;
    if (UrlKeeps(text[i])) {
      total++;
      i++;
      continue;
    }
    uint32_t cp = CodePointAt(text, n, i, &units);
    // Each UTF-8 byte becomes three characters: U+00E9 is the bytes C3 A9 and takes six, "%C3%A9".
    total += 3 * Utf8Bytes(cp, bytes);
    i += units;
  }
  size_t size;
  if (!SizeMul(total, sizeof(char16_t), &size)) return ErrorOutOfMemory;
  auto* out = static_cast<char16_t*>(MemoryAlloc(heap, 0, size));
  if (!out) return ErrorOutOfMemory;
  static const char kHex[] = "0123456789ABCDEF";
  size_t o = 0;
  // Must branch exactly as the counting loop does, since the block has no room beyond that count.
  for (size_t i = 0; i < n;) {
    size_t units;
    if (UrlKeeps(text[i])) {
      out[o++] = text[i++];
      continue;
    }
    uint32_t cp = CodePointAt(text, n, i, &units);
    size_t k = Utf8Bytes(cp, bytes);
    for (size_t j = 0; j < k; j++) {
      out[o++] = u'%';
      out[o++] = static_cast<char16_t>(kHex[bytes[j] >> 4]);
      out[o++] = static_cast<char16_t>(kHex[bytes[j] & 15]);
    }
    i += units;
  }
  out[o] = 0;
  *encoded = out;
  return 0;
}

ResultCode UrlDecode(ptrdiff_t length, Heap* heap, const char* text, char** decoded) {
  *decoded = nullptr;
  size_t n = length < 0 ? strlen(text) : static_cast<size_t>(length);
  // Decoding never lengthens the text, so the input length bounds the output.
  size_t total;
  if (!SizeAdd(n, 1, &total)) return ErrorOutOfMemory;
  auto* out = static_cast<char*>(MemoryAlloc(heap, 0, total));
  if (!out) return ErrorOutOfMemory;
  size_t o = 0;
  for (size_t i = 0; i < n; i++) {
    char c = text[i];
    if (c == '+') {
      out[o++] = ' ';
    } else if (c == '%' && i + 2 < n && HexValue(static_cast<unsigned char>(text[i + 1])) >= 0 &&
               HexValue(static_cast<unsigned char>(text[i + 2])) >= 0) {
      out[o++] = static_cast<char>(HexValue(static_cast<unsigned char>(text[i + 1])) * 16 +
                                   HexValue(static_cast<unsigned char>(text[i + 2])));
      // Together with the loop's own step this passes the whole escape. Decoded bytes are not
      // looked at again: "%2541" gives "%41", not "A".
      i += 2;
    } else {
      out[o++] = c;
    }
  }
  out[o] = 0;
  *decoded = out;
  return 0;
}
