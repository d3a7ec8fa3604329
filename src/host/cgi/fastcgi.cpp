/*
 * Turns FastCGI headers, short records, lengths and name-value pairs into bytes and back. The
 * record encoders write their header through FastCgiHeaderEncode and then an 8-byte body behind
 * it. Pairs rest on the length coder, which uses one byte for short lengths and four for longer
 * ones. No state is kept between calls, and the encoders trust the caller to provide enough room.
 */
#include "host/cgi/fastcgi.h"

#include <cstring>

// Reads eight bytes without judging them; checking the version and type is left to the caller.
FastCgiHeader FastCgiHeaderDecode(const uint8_t* in) {
  FastCgiHeader h;
  h.version = in[0];
  h.type = in[1];
  h.requestId = static_cast<uint16_t>((in[2] << 8) | in[3]);
  // Bytes 1 and 2 give 1 * 256 + 2 = 258.
  h.contentLength = static_cast<uint16_t>((in[4] << 8) | in[5]);
  h.paddingLength = in[6];
  h.reserved = in[7];
  return h;
}

void FastCgiHeaderEncode(uint8_t* out, uint8_t type, uint16_t requestId, uint16_t contentLength,
                         uint8_t paddingLength) {
  out[0] = FastCgiVersion;
  out[1] = type;
  out[2] = static_cast<uint8_t>(requestId >> 8);
  out[3] = static_cast<uint8_t>(requestId);
  out[4] = static_cast<uint8_t>(contentLength >> 8);
  out[5] = static_cast<uint8_t>(contentLength);
  out[6] = paddingLength;
  out[7] = 0;
}

void FastCgiEndRequestEncode(uint8_t* out, uint16_t requestId, uint32_t applicationStatus,
                             uint8_t protocolStatus) {
  FastCgiHeaderEncode(out, FastCgiEndRequest, requestId, 8, 0);
  out[8] = static_cast<uint8_t>(applicationStatus >> 24);
  out[9] = static_cast<uint8_t>(applicationStatus >> 16);
  out[10] = static_cast<uint8_t>(applicationStatus >> 8);
  out[11] = static_cast<uint8_t>(applicationStatus);
  out[12] = protocolStatus;
  memset(out + 13, 0, 3);
}

// The header carries FastCgiUnknownType, while the type that was not understood goes into the
// first body byte.
void FastCgiUnknownTypeEncode(uint8_t* out, uint16_t requestId, uint8_t type) {
  FastCgiHeaderEncode(out, FastCgiUnknownType, requestId, 8, 0);
  out[8] = type;
  memset(out + 9, 0, 7);
}

void FastCgiBeginRequestEncode(uint8_t* out, uint16_t requestId, uint16_t role) {
  FastCgiHeaderEncode(out, FastCgiBeginRequest, requestId, 8, 0);
  out[8] = static_cast<uint8_t>(role >> 8);
  out[9] = static_cast<uint8_t>(role);
  memset(out + 10, 0, 6);
}

// 127 is written as the single byte 7f, 128 as 80 00 00 80.
uint32_t FastCgiLengthEncode(uint32_t length, uint8_t* out) {
  if (length < 128) {
    out[0] = static_cast<uint8_t>(length);
    return 1;
  }
  // The top bit marks the long form, which leaves 31 bits for the length.
  if (length > FastCgiMaxNameValueLength) return 0;
  out[0] = static_cast<uint8_t>((length >> 24) | 0x80);
  out[1] = static_cast<uint8_t>(length >> 16);
  out[2] = static_cast<uint8_t>(length >> 8);
  out[3] = static_cast<uint8_t>(length);
  return 4;
}

// The long form is accepted for small lengths too: 80 00 00 05 reads as 5.
ResultCode FastCgiLengthDecode(const uint8_t* data, size_t available, uint32_t* length, uint32_t* used) {
  if (available < 1) return ErrorUnexpected;
  if (!(data[0] & 0x80)) {
    *length = data[0];
    *used = 1;
    return ResultOk;
  }
  if (available < 4) return ErrorUnexpected;
  *length = (static_cast<uint32_t>(data[0] & 0x7f) << 24) | (static_cast<uint32_t>(data[1]) << 16) |
            (static_cast<uint32_t>(data[2]) << 8) | data[3];
  *used = 4;
  return ResultOk;
}

// *offset moves only past a pair or the terminator; on an error it stays where it was.
ResultCode FastCgiPairNext(const uint8_t* content, size_t length, size_t* offset, FastCgiPair* pair) {
  size_t at = *offset;
  if (at >= length) return ResultFalse;
  uint32_t nameLength, valueLength, used;
  if (FastCgiLengthDecode(content + at, length - at, &nameLength, &used) < 0) return ErrorUnexpected;
  at += used;
  if (FastCgiLengthDecode(content + at, length - at, &valueLength, &used) < 0) return ErrorUnexpected;
  at += used;
  // Both lengths are checked against what is left before anything is read:
  // a hostile length can never make the caller allocate or read past the
  // record.
  size_t left = length - at;
  // The name is compared first, so left - nameLength cannot wrap. With 10 bytes left and a name of
  // 4, a value of 7 is refused because only 6 remain.
  if (nameLength > left || valueLength > left - nameLength) return ErrorUnexpected;
  if (nameLength == 0 && valueLength == 0) {
    *offset = at;
    return at == length ? ResultFalse : ErrorUnexpected;
  }
  pair->name = content + at;
  pair->nameLength = nameLength;
  pair->value = content + at + nameLength;
  pair->valueLength = valueLength;
  *offset = at + nameLength + valueLength;
  return ResultOk;
}

size_t FastCgiPairEncode(uint8_t* out, const uint8_t* name, uint32_t nameLength, const uint8_t* value,
                         uint32_t valueLength) {
  uint32_t a = FastCgiLengthEncode(nameLength, out);
  if (!a) return 0;
  uint32_t b = FastCgiLengthEncode(valueLength, out + a);
  if (!b) return 0;
  size_t at = a + b;
  // An empty name or value may come with a null pointer, which memcpy must not be given even for
  // zero bytes.
  if (nameLength) memcpy(out + at, name, nameLength);
  at += nameLength;
  if (valueLength) memcpy(out + at, value, valueLength);
  return at + valueLength;
}
