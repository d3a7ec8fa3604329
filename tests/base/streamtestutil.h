// Test doubles shared by the stream filter tests: a stream over a string
// that the test owns, and a way to run the system's own tools on data.
#pragma once
#include <sys/wait.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "base/streams/stream.h"

// Each test file is its own executable, so these may live in an unnamed
// namespace like the rest of a test's helpers.
namespace {

// A stream over a std::string that the test owns: Close only counts, reads
// can be cut into small pieces, and writes can be made to fail.
struct FakeStream : Stream {
  std::string data;
  size_t position = 0;
  size_t maxRead = SIZE_MAX;   // largest piece one Read hands out
  ResultCode writeFailure = 0; // non-zero: every Write fails with it
  bool seekable = true;
  int closes = 0;
  uint32_t closeFlags = 0;
  int flushes = 0;
  FakeStream();
  explicit FakeStream(std::string d) : FakeStream() { data = std::move(d); }
};

inline FakeStream* AsFake(Stream* s) { return static_cast<FakeStream*>(s); }

ResultCode FakeRead(Stream* s, void* buffer, uint32_t length, uint32_t* read) {
  FakeStream* f = AsFake(s);
  size_t n = std::min<size_t>({length, f->maxRead, f->data.size() - std::min(f->position, f->data.size())});
  if (n) memcpy(buffer, f->data.data() + f->position, n);
  f->position += n;
  *read = static_cast<uint32_t>(n);
  return f->position >= f->data.size() ? 1 : 0;
}
ResultCode FakeWrite(Stream* s, const void* buffer, uint32_t length, uint32_t* written) {
  FakeStream* f = AsFake(s);
  *written = 0;
  if (f->writeFailure) return f->writeFailure;
  f->data.append(static_cast<const char*>(buffer), length);
  *written = length;
  return 0;
}
ResultCode FakeSeek(Stream* s, int64_t offset, uint32_t origin) {
  FakeStream* f = AsFake(s);
  int64_t base = origin == 0 ? 0 : origin == 1 ? static_cast<int64_t>(f->position) : static_cast<int64_t>(f->data.size());
  if (origin > 2 || base + offset < 0) return ErrorInvalidArgument;
  f->position = static_cast<size_t>(base + offset);
  return 0;
}
ResultCode FakeGetSize(Stream* s, uint64_t* size) { *size = AsFake(s)->data.size(); return 0; }
ResultCode FakeGetPosition(Stream* s, uint64_t* p) { *p = AsFake(s)->position; return 0; }
ResultCode FakeFlush(Stream* s, uint32_t) { AsFake(s)->flushes++; return 0; }
ResultCode FakeCanSeek(Stream* s) { return AsFake(s)->seekable ? 0 : 1; }
ResultCode FakeClose(Stream* s, uint32_t flags) {
  AsFake(s)->closes++;
  AsFake(s)->closeFlags = flags;
  return 0;
}
const StreamOps kFakeOps = {FakeRead, FakeWrite, FakeSeek, FakeGetSize, FakeGetPosition, nullptr,
                            FakeFlush, StreamSlotZero, StreamSlotZero, FakeCanSeek, FakeClose};
FakeStream::FakeStream() {
  ops = &kFakeOps;
  heap = ProcessHeap();
}
// Runs a shell command of the system's own tools with input on its standard
// input; returns its standard output. Files live in a fresh temp directory.
struct TempDir {
  std::string path;
  TempDir() {
    char tmpl[] = "/tmp/zorvo-filters-XXXXXX";
    path = mkdtemp(tmpl);
  }
  ~TempDir() { std::string cmd = "rm -rf '" + path + "'"; (void)!system(cmd.c_str()); }
};

inline std::string ReadFileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void WriteFileText(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
}

// status: the command's exit status.
inline std::string RunTool(const std::string& command, const std::string& input, int* status = nullptr) {
  TempDir dir;
  WriteFileText(dir.path + "/in", input);
  std::string cmd = command + " < '" + dir.path + "/in' > '" + dir.path + "/out'";
  int rc = system(cmd.c_str());
  if (status) *status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  return ReadFileText(dir.path + "/out");
}

}  // namespace
