// UdpStream: a Stream over a datagram socket, for FastCGI over UDP (the
// client endpoints and the responder's inherited socket).
//
// One Read hands out one datagram. The stream receives each datagram whole
// into a buffer of its own, so a read shorter than the datagram loses
// nothing: the next reads hand out the rest before another datagram is
// taken. A datagram larger than the UDP maximum is refused, never cut.
// Datagrams from any source but the stream's peer are dropped and logged
// (over an inherited socket they are set aside instead, see below).
// One Write sends one datagram of at most UdpDatagramMax bytes (the count
// tells how many were taken; StreamWriteAll sends the rest in more datagrams).
//
// Waits are polls bounded by the read or write time-out and by the request's
// time-out flag (base/timeoutflag.h); both end with ErrorTimeout.
// Slots: Read, Write, Flush (does nothing), CanRead and CanWrite (yes), Close.
#pragma once
#include <cstdint>

#include "base/streams/stream.h"

// Largest UDP payload over IPv4, on both the sending and the receiving side.
constexpr uint32_t UdpDatagramMax = 65507;

constexpr uint32_t UdpStreamDefaultReadTimeout = 30000;
constexpr uint32_t UdpStreamDefaultWriteTimeout = 30000;

// Size of the buffered stream that UdpStreamCreateFromSocket puts in front.
constexpr uint32_t UdpStreamSocketBufferSize = 64000;

// Resolves host (IPv4) and port, keeps the first address as the peer and
// makes a non-blocking socket that the stream owns. ErrorHostNotFound when
// the name does not resolve, ErrorNetworkDown, ErrorOutOfMemory, ErrorFailure.
ResultCode UdpStreamCreate(Heap* heap, const char* host, uint16_t port, Stream** stream);

// A stream over an inherited datagram socket (any family) that the stream does
// not own, made non-blocking. Without a connected peer the first datagram
// received fixes the peer, and replies go to it. It is handed out wrapped in a
// buffered stream of UdpStreamSocketBufferSize bytes that owns it, so that
// small writes collect into one datagram; bare, when not null, receives the
// UdpStream inside (owned by the wrapper) for UdpStreamSetTimeouts.
ResultCode UdpStreamCreateFromSocket(Heap* heap, int socket, Stream** stream, Stream** bare = nullptr);

// Over an inherited socket, which other processes and streams share, a
// datagram from someone other than the stream's peer is not dropped: it is
// set aside for the process's next stream over that socket, whose first
// reads take the set-aside datagrams (of its peer) before the socket's.
// True when datagrams of socket are waiting so.
bool UdpStreamHasSetAside(int socket);

// Sets the read and write time-outs (ms, 0 no limit). ErrorInvalidArgument
// when stream is null or not a UdpStream.
ResultCode UdpStreamSetTimeouts(Stream* stream, uint32_t readTimeout, uint32_t writeTimeout);
