// FastCGI version 1 records: the wire format shared by the responder and the
// client. Pure encoding and decoding over byte buffers; all multi-byte
// integers are big-endian.
#pragma once
#include <cstddef>
#include <cstdint>

#include "base/result.h"

constexpr uint8_t FastCgiVersion = 1;
constexpr uint32_t FastCgiHeaderSize = 8;

enum FastCgiRecordType : uint8_t {
  FastCgiBeginRequest = 1,
  FastCgiAbortRequest = 2,
  FastCgiEndRequest = 3,
  FastCgiParams = 4,
  FastCgiStdin = 5,
  FastCgiStdout = 6,
  FastCgiStderr = 7,
  FastCgiData = 8,
  FastCgiGetValues = 9,
  FastCgiGetValuesResult = 10,
  FastCgiUnknownType = 11,
};

constexpr uint16_t FastCgiRoleResponder = 1;
constexpr uint8_t FastCgiProtocolRequestComplete = 0;
constexpr uint8_t FastCgiProtocolUnknownRole = 3;

// Largest content of a full record that keeps 8-byte alignment.
constexpr uint32_t FastCgiStdoutFull = 65520;
constexpr uint32_t FastCgiRecordFull = 65528;
// Largest name or value length the four-byte form can carry.
constexpr uint32_t FastCgiMaxNameValueLength = 0x7fffffffu;

struct FastCgiHeader {
  uint8_t version;
  uint8_t type;
  uint16_t requestId;
  uint16_t contentLength;
  uint8_t paddingLength;
  uint8_t reserved;
};

// Zero bytes that round a content length up to a multiple of 8.
inline uint8_t FastCgiPadding(uint32_t contentLength) {
  return static_cast<uint8_t>((8 - (contentLength & 7)) & 7);
}

FastCgiHeader FastCgiHeaderDecode(const uint8_t* in);
// Version 1, reserved 0.
void FastCgiHeaderEncode(uint8_t* out, uint8_t type, uint16_t requestId, uint16_t contentLength,
                         uint8_t paddingLength);

// END_REQUEST record, header included (16 bytes).
void FastCgiEndRequestEncode(uint8_t* out, uint16_t requestId, uint32_t applicationStatus,
                             uint8_t protocolStatus);
// UNKNOWN_TYPE record answering a record of type, header included (16 bytes).
void FastCgiUnknownTypeEncode(uint8_t* out, uint16_t requestId, uint8_t type);
// BEGIN_REQUEST record, header included (16 bytes); flags sent as 0.
void FastCgiBeginRequestEncode(uint8_t* out, uint16_t requestId, uint16_t role);

// Role of a BEGIN_REQUEST body (8 bytes).
inline uint16_t FastCgiBeginRequestRole(const uint8_t* body) {
  return static_cast<uint16_t>((body[0] << 8) | body[1]);
}

// Writes the one- or four-byte form of length into out (room for 4 bytes)
// and returns the number of bytes used; 0 when length exceeds 31 bits.
uint32_t FastCgiLengthEncode(uint32_t length, uint8_t* out);
// Reads one length from data[0..available). 0 with the length and the bytes
// used; ErrorUnexpected when the bytes end inside the length.
ResultCode FastCgiLengthDecode(const uint8_t* data, size_t available, uint32_t* length, uint32_t* used);

// One name-value pair inside a record's content (pointers into it).
struct FastCgiPair {
  const uint8_t* name;
  uint32_t nameLength;
  const uint8_t* value;
  uint32_t valueLength;
};

// Walks the pairs of one PARAMS record's content, one call per pair.
// *offset starts at 0. 0 with the next pair; 1 at the end of the pairs: the
// content is used up, or a pair with an empty name and an empty value ended
// it and nothing follows. ErrorUnexpected when a length reaches past the
// content or bytes follow the terminating pair. Never reads outside
// content[0..length), so nothing is allocated for a length the record does
// not hold.
ResultCode FastCgiPairNext(const uint8_t* content, size_t length, size_t* offset, FastCgiPair* pair);

// Appends one encoded pair to out (room for 8 + name + value bytes) and
// returns its size; 0 when a length exceeds 31 bits.
size_t FastCgiPairEncode(uint8_t* out, const uint8_t* name, uint32_t nameLength, const uint8_t* value,
                         uint32_t valueLength);
