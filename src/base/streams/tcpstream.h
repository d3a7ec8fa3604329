// TcpStream: a Stream over one TCP connection (or any connected stream
// socket: IPv4, IPv6, Unix-domain). The socket is non-blocking; every wait is
// a poll bounded by the time-out of its direction and by the request's
// time-out flag (base/timeoutflag.h), which ends any wait with ErrorTimeout.
// Socket failures come back as the 0x8004 codes of base/result.h.
//
// No buffering: each Read is one recv and each Write one send (which may take
// fewer bytes than offered; use StreamWriteAll). Put a buffered stream in
// front for small reads. Seek, GetSize, GetPosition and SetSize answer
// ErrorNotImplemented, Flush does nothing, CanRead and CanWrite answer yes.
// Read returns 1 with count 0 once the peer has closed its side.
#pragma once
#include <cstdint>

#include "base/streams/stream.h"

// Default time-outs in milliseconds; 0 means no limit.
constexpr uint32_t TcpStreamDefaultConnectTimeout = 60000;
constexpr uint32_t TcpStreamDefaultReadTimeout = 30000;
constexpr uint32_t TcpStreamDefaultWriteTimeout = 30000;

// Resolves host (IPv4) and makes the socket; the connection is made on the
// first Read or Write. ErrorHostNotFound when the name does not resolve,
// ErrorInvalidArgument for a null host or out pointer.
ResultCode TcpStreamCreate(Heap* heap, const char* host, uint16_t port, Stream** stream);

// Wraps a connected stream socket of any family, made non-blocking here.
// On success the stream owns the socket (Close closes it); on failure the
// socket stays open and the caller's.
ResultCode TcpStreamCreateFromSocket(int socket, Heap* heap, Stream** stream);

// The result code of a socket errno (ECONNREFUSED -> ErrorConnectionRefused,
// ETIMEDOUT -> ErrorTimeout, ...; anything unknown -> ErrorFailure). Shared by
// the socket kinds so that they report failures alike.
ResultCode TcpStreamErrorFromErrno(int error);

// How long Close waits, after shutting down our side, for the peer to close
// its own (default 250 ms). Whatever the peer has already sent is read and
// dropped in any case, so closing never answers unread input with a reset;
// 0 suits a protocol whose peer has nothing left to send when we close.
// ErrorInvalidArgument when stream is null or not a TcpStream.
ResultCode TcpStreamSetCloseWait(Stream* stream, uint32_t milliseconds);

// Makes Close abort the connection: once what was sent has reached the
// peer (bounded wait), the connection is reset instead of ended, so the
// peer knows that what it received is not complete.
// ErrorInvalidArgument when stream is null or not a TcpStream.
ResultCode TcpStreamSetResetOnClose(Stream* stream);

// Bounds every read from now on to end within milliseconds of now, however
// the bytes trickle in (0 removes the bound): past it reads fail with
// ErrorTimeout. The read time-out still bounds each single wait.
// ErrorInvalidArgument when stream is null or not a TcpStream.
ResultCode TcpStreamSetReadDeadline(Stream* stream, uint32_t milliseconds);

// Sets the connect, read and write time-outs (milliseconds, 0 no limit).
// ErrorInvalidArgument when stream is null or not a TcpStream.
ResultCode TcpStreamSetTimeouts(Stream* stream, uint32_t connectTimeout, uint32_t readTimeout,
                                uint32_t writeTimeout);
