// Stream operations that hand each call on to a target stream looked up
// afresh every time, for wrappers whose target can go away before they do
// (a guard cut when its owner ends). Without a target, reads, writes and
// the rest fail and the Can* queries answer no. The wrapper adds its close.
#pragma once
#include "base/streams/stream.h"

template <Stream* (*Target)(Stream*)>
struct StreamForward {
  static ResultCode Read(Stream* s, void* b, uint32_t n, uint32_t* got) {
    if (got) *got = 0;
    return Target(s) ? StreamRead(Target(s), b, n, got) : ErrorFailure;
  }
  static ResultCode Write(Stream* s, const void* b, uint32_t n, uint32_t* done) {
    if (done) *done = 0;
    return Target(s) ? StreamWrite(Target(s), b, n, done) : ErrorFailure;
  }
  static ResultCode Seek(Stream* s, int64_t o, uint32_t w) { return Target(s) ? StreamSeek(Target(s), o, w) : ErrorFailure; }
  static ResultCode GetSize(Stream* s, uint64_t* v) { return Target(s) ? StreamGetSize(Target(s), v) : ErrorFailure; }
  static ResultCode GetPosition(Stream* s, uint64_t* v) {
    return Target(s) ? StreamGetPosition(Target(s), v) : ErrorFailure;
  }
  static ResultCode SetSize(Stream* s, uint64_t v) { return Target(s) ? StreamSetSize(Target(s), v) : ErrorFailure; }
  static ResultCode Flush(Stream* s, uint32_t f) { return Target(s) ? StreamFlush(Target(s), f) : ErrorFailure; }
  static ResultCode CanRead(Stream* s) { return Target(s) ? StreamCanRead(Target(s)) : ResultFalse; }
  static ResultCode CanWrite(Stream* s) { return Target(s) ? StreamCanWrite(Target(s)) : ResultFalse; }
  static ResultCode CanSeek(Stream* s) { return Target(s) ? StreamCanSeek(Target(s)) : ResultFalse; }

  // Every operation forwarded, close as given.
  static constexpr StreamOps Ops(ResultCode (*close)(Stream*, uint32_t)) {
    return StreamOps{Read, Write, Seek, GetSize, GetPosition, SetSize, Flush, CanRead, CanWrite, CanSeek, close};
  }
};

// The reading operations of a kind that reads from a source it makes when
// first asked (a response fetched on the first read): Source gives it, or
// the failure, which each operation then answers.
template <ResultCode (*Source)(Stream*, Stream**)>
struct StreamFromSource {
  static ResultCode Read(Stream* s, void* b, uint32_t n, uint32_t* got) {
    *got = 0;
    Stream* source = nullptr;
    ResultCode rc = Source(s, &source);
    return Failed(rc) ? rc : StreamRead(source, b, n, got);
  }
  static ResultCode Seek(Stream* s, int64_t o, uint32_t w) {
    Stream* source = nullptr;
    ResultCode rc = Source(s, &source);
    return Failed(rc) ? rc : StreamSeek(source, o, w);
  }
  static ResultCode GetSize(Stream* s, uint64_t* v) {
    Stream* source = nullptr;
    ResultCode rc = Source(s, &source);
    return Failed(rc) ? rc : StreamGetSize(source, v);
  }
  static ResultCode GetPosition(Stream* s, uint64_t* v) {
    Stream* source = nullptr;
    ResultCode rc = Source(s, &source);
    return Failed(rc) ? rc : StreamGetPosition(source, v);
  }
};
