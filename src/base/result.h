// ResultCode: the 32-bit result that nearly every function returns.
// 0 is success, 1 a second success meaning false / end of data / absent,
// negative values are failures grouped by family in the high 16 bits.
#pragma once
#include <cstdint>

// Signed, because Failed and Succeeded look only at the sign.
typedef int32_t ResultCode;

// The failure constants have the top bit set and exceed the int32_t range, so the cast turns them
// negative: 0x80010001 becomes -2147418111.
#define ZORVO_RC(x) static_cast<ResultCode>(static_cast<uint32_t>(x))

constexpr ResultCode ResultOk = 0;
// Passes Succeeded, so a caller that must tell "false" or "end of data" from plain success has to
// compare with 1 itself.
constexpr ResultCode ResultFalse = 1;

// General family 0x8001.
constexpr ResultCode ErrorFailure = ZORVO_RC(0x80010001u);
constexpr ResultCode ErrorOutOfMemory = ZORVO_RC(0x80010002u);
constexpr ResultCode ErrorNotImplemented = ZORVO_RC(0x80010003u);
constexpr ResultCode ErrorInvalidArgument = ZORVO_RC(0x80010004u);
constexpr ResultCode ErrorNoMoreItems = ZORVO_RC(0x80010005u);
constexpr ResultCode ErrorRequestAborted = ZORVO_RC(0x80010006u);
constexpr ResultCode ErrorIndexOutOfRange = ZORVO_RC(0x80010007u);
constexpr ResultCode ErrorFileNotFound = ZORVO_RC(0x80010008u);
// OsErrorResult chooses this over ErrorFileNotFound when the parent is missing: for "/a/b/c"
// without "/a/b" the answer is this one.
constexpr ResultCode ErrorPathNotFound = ZORVO_RC(0x80010009u);
constexpr ResultCode ErrorFileExists = ZORVO_RC(0x8001000au);
constexpr ResultCode ErrorAccessDenied = ZORVO_RC(0x8001000bu);
constexpr ResultCode ErrorNegativeSeek = ZORVO_RC(0x8001000cu);
constexpr ResultCode ErrorBufferTooSmall = ZORVO_RC(0x8001000du);
constexpr ResultCode ErrorTimeout = ZORVO_RC(0x8001000eu);
// The numbering goes from 0x8001000e to 0x80010010; 0x8001000f has no name here.
constexpr ResultCode ErrorInvalidCharacter = ZORVO_RC(0x80010010u);
constexpr ResultCode ErrorOutputTooSmall = ZORVO_RC(0x80010011u);
constexpr ResultCode ErrorPending = ZORVO_RC(0x80010012u);
constexpr ResultCode ErrorNotSameDevice = ZORVO_RC(0x80010013u);
constexpr ResultCode ErrorDirectoryNotEmpty = ZORVO_RC(0x80010014u);
constexpr ResultCode ErrorNullData = ZORVO_RC(0x80010015u);
constexpr ResultCode ErrorUnexpected = ZORVO_RC(0x8001ffffu);

// Templates 0x8002.
constexpr ResultCode ErrorTemplateDepth = ZORVO_RC(0x80020002u);

// DNS queries 0x8003.
constexpr ResultCode ErrorDnsNameNotFound = ZORVO_RC(0x80030001u);
constexpr ResultCode ErrorDnsNoRecords = ZORVO_RC(0x80030002u);

// Sockets 0x8004.
constexpr ResultCode ErrorHostNotFound = ZORVO_RC(0x80040001u);
constexpr ResultCode ErrorNetworkDown = ZORVO_RC(0x80040002u);
constexpr ResultCode ErrorAddressInUse = ZORVO_RC(0x80040003u);
constexpr ResultCode ErrorConnectionRefused = ZORVO_RC(0x80040004u);
constexpr ResultCode ErrorNetworkUnreachable = ZORVO_RC(0x80040005u);
constexpr ResultCode ErrorHostUnreachable = ZORVO_RC(0x80040006u);
constexpr ResultCode ErrorNotConnected = ZORVO_RC(0x80040007u);
constexpr ResultCode ErrorNetworkReset = ZORVO_RC(0x80040008u);
constexpr ResultCode ErrorShutdown = ZORVO_RC(0x80040009u);
constexpr ResultCode ErrorConnectionAborted = ZORVO_RC(0x8004000au);
constexpr ResultCode ErrorConnectionReset = ZORVO_RC(0x8004000bu);

// SMTP client 0x8005.
constexpr ResultCode ErrorSmtpReplyTooLong = ZORVO_RC(0x80050001u);

// libcurl 0x8006: the low 16 bits carry the libcurl code.
constexpr ResultCode ErrorCurlBase = ZORVO_RC(0x80060000u);
// The mask keeps a code from spilling into the family bits: 28 gives 0x8006001c, and -1 gives
// 0x8006ffff. Code 0 gives ErrorCurlBase, which is still a failure, so convert only after libcurl
// has reported an error.
inline ResultCode ErrorCurl(int curlCode) {
  return ZORVO_RC(0x80060000u | (static_cast<uint32_t>(curlCode) & 0xffffu));
}

// Not the same as "non-zero": ResultFalse is no failure.
inline bool Failed(ResultCode r) { return r < 0; }
inline bool Succeeded(ResultCode r) { return r >= 0; }

// A separate scale from ResultCode: LogError is 0, so these values must not be passed to Failed or
// Succeeded.
enum LogPriority : int { LogError = 0, LogWarning = 1, LogNotice = 2 };
