/*
 * Checks the null, reference and handle streams through the shared Stream calls and, for
 * asynchronous work, straight through the operation table. Results follow one scheme: 0 is success
 * or yes, 1 is end of data or no, and the read loop takes negative codes as failures. The
 * asynchronous tests place a StreamAsyncBlock at the head of a larger record, so that the
 * completion routine can reach the fields the test inspects. The handle tests run on real pipes,
 * with a child process or second thread at the far end where blocking matters.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <thread>
#include <vector>

#include "base/streams/handlestream.h"
#include "base/streams/memorystream.h"
#include "base/streams/nullstream.h"
#include "base/streams/referencestream.h"

namespace {

TEST(NullStream, EmptySourceBottomlessSink) {
  StreamHolder h;
  ASSERT_EQ(0, NullStreamCreate(ProcessHeap(), h.out()));
  Stream* s = h.get();
  char buf[8];
  uint32_t n = 5;
  EXPECT_EQ(1, StreamRead(s, buf, 8, &n));
  EXPECT_EQ(0u, n);
  EXPECT_EQ(0, StreamWrite(s, "abcdef", 6, &n));
  EXPECT_EQ(6u, n);
  uint64_t v = 9;
  EXPECT_EQ(0, StreamGetSize(s, &v));
  EXPECT_EQ(0u, v);
  EXPECT_EQ(0, StreamSeek(s, 100, StreamSeekBegin));
  EXPECT_EQ(0, StreamSetSize(s, 100));
  EXPECT_EQ(0, StreamGetPosition(s, &v));
  EXPECT_EQ(0u, v);
  EXPECT_EQ(0, StreamCanRead(s));
  EXPECT_EQ(0, StreamCanWrite(s));
  EXPECT_EQ(0, StreamCanSeek(s));
}

// The block has to stay the first member. AsyncCreate is given sizeof(Seen) and returns a block
// pointer, which both Record and the tests cast back to Seen.
struct Seen {
  StreamAsyncBlock block;
  // Nothing sets this before Record increments it, so the expected count of 1 needs AsyncCreate to
  // return zeroed memory.
  int calls;
  uint32_t count;
  ResultCode status;
};

void Record(StreamAsyncBlock* b, uint32_t count, ResultCode status) {
  Seen* s = reinterpret_cast<Seen*>(b);
  s->calls++;
  s->count = count;
  s->status = status;
}

TEST(NullStream, AsyncCompletesAtOnce) {
  StreamHolder h;
  ASSERT_EQ(0, NullStreamCreate(ProcessHeap(), h.out()));
  Stream* s = h.get();
  StreamAsyncBlock* b = nullptr;
  ASSERT_EQ(0, s->ops->AsyncCreate(s, sizeof(Seen), Record, &b));
  Seen* seen = reinterpret_cast<Seen*>(b);
  uint32_t count = 7;
  EXPECT_EQ(0, s->ops->AsyncResult(s, b, &count));
  // The routine has run by the time the call returns, so its results can be checked without
  // waiting.
  ASSERT_EQ(0, StreamAsyncWrite(s, "hello", 5, b));
  EXPECT_EQ(1, seen->calls);
  EXPECT_EQ(5u, seen->count);
  EXPECT_EQ(0, seen->status);
  char buf[4];
  ASSERT_EQ(0, s->ops->AsyncRead(s, buf, 4, b));
  EXPECT_EQ(2, seen->calls);
  EXPECT_EQ(0u, seen->count);
  EXPECT_EQ(0, seen->status);  // not "end of data"
  EXPECT_EQ(0, s->ops->AsyncFree(s, b));
}

TEST(ReferenceStream, ForwardsAndLeavesTargetOpen) {
  StreamHolder target;
  ASSERT_EQ(0, MemoryStreamCreate(ProcessHeap(), 0, target.out()));
  Stream* ref = nullptr;
  ASSERT_EQ(0, ReferenceStreamCreate(ProcessHeap(), target.get(), &ref));
  uint32_t n = 0;
  EXPECT_EQ(0, StreamWrite(ref, "0123456789", 10, &n));
  EXPECT_EQ(0, StreamSeek(ref, -4, StreamSeekEnd));
  uint64_t v = 0;
  EXPECT_EQ(0, StreamGetPosition(ref, &v));
  EXPECT_EQ(6u, v);
  // A failure of the target comes back unchanged.
  EXPECT_EQ(ErrorInvalidArgument, StreamSeek(ref, -1, StreamSeekBegin));
  EXPECT_EQ(0, StreamClose(ref, 0));

  // The target is still usable after the alias is closed.
  EXPECT_EQ(0, StreamSeek(target.get(), 0, StreamSeekBegin));
  char buf[16];
  // Asks for 16 bytes, gets 10 and returns 1 along with them: here the end is reported by the read
  // that delivers the last data, not by one more empty read.
  EXPECT_EQ(1, StreamRead(target.get(), buf, 16, &n));
  EXPECT_EQ("0123456789", std::string(buf, n));

  EXPECT_EQ(ErrorInvalidArgument, ReferenceStreamCreate(ProcessHeap(), nullptr, &ref));
}

TEST(ReferenceStream, EmptyTargetSlotsGiveDispatcherAnswers) {
  // An all-null table, so the codes below are the defaults for an empty slot: reading is not
  // implemented, the read probe says no, and a flush counts as done.
  static const StreamOps none = {};
  Stream bare{&none, ProcessHeap()};
  StreamHolder ref;
  ASSERT_EQ(0, ReferenceStreamCreate(ProcessHeap(), &bare, ref.out()));
  char c;
  EXPECT_EQ(ErrorNotImplemented, StreamRead(ref.get(), &c, 1, nullptr));
  EXPECT_EQ(1, StreamCanRead(ref.get()));
  EXPECT_EQ(0, StreamFlush(ref.get(), 0));
  StreamAsyncBlock* b = nullptr;
  EXPECT_EQ(ErrorNotImplemented, ref.get()->ops->AsyncCreate(ref.get(), 0, Record, &b));
}

// A completion routine receives only the block, so the stream that must free it is passed here and
// has to be set before AsyncClose.
Stream* g_freeVia;
int g_closeCalls;

void FreeVia(StreamAsyncBlock* b, uint32_t, ResultCode) {
  g_closeCalls++;
  g_freeVia->ops->AsyncFree(g_freeVia, b);
}

TEST(ReferenceStream, AsyncCloseClosesTarget) {
  // Both streams are raw pointers because AsyncClose through the alias disposes of the two of
  // them; a StreamHolder would close one again.
  Stream* target = nullptr;
  ASSERT_EQ(0, NullStreamCreate(ProcessHeap(), &target));
  Stream* ref = nullptr;
  ASSERT_EQ(0, ReferenceStreamCreate(ProcessHeap(), target, &ref));
  StreamAsyncBlock* b = nullptr;
  ASSERT_EQ(0, ref->ops->AsyncCreate(ref, sizeof(Seen), Record, &b));
  Seen* seen = reinterpret_cast<Seen*>(b);
  ASSERT_EQ(0, StreamAsyncWrite(ref, "abc", 3, b));
  EXPECT_EQ(3u, seen->count);
  ASSERT_EQ(0, ref->ops->AsyncFree(ref, b));
  ASSERT_EQ(0, ref->ops->AsyncCreate(ref, 0, FreeVia, &b));
  // Closes the target and frees the alias; the routine frees the block while
  // the streams still exist. ASan reports any double free or leak here.
  g_freeVia = ref;
  g_closeCalls = 0;
  EXPECT_EQ(0, ref->ops->AsyncClose(ref, b, 0));
  EXPECT_EQ(1, g_closeCalls);
}

// Owns both ends of a pipe. A descriptor of -1 marks an end as closed, so a test can close one
// early and the destructor will not close that number a second time.
struct Pipe {
  int fd[2] = {-1, -1};
  Pipe() { EXPECT_EQ(0, pipe2(fd, O_CLOEXEC)); }
  ~Pipe() {
    CloseRead();
    CloseWrite();
  }
  void CloseRead() { if (fd[0] >= 0) close(fd[0]); fd[0] = -1; }
  void CloseWrite() { if (fd[1] >= 0) close(fd[1]); fd[1] = -1; }
};

TEST(HandleStream, CreationCases) {
  // A non-null start value shows that a refused creation clears the output. The descriptor -1
  // gives 1, not an error code.
  Stream* s = reinterpret_cast<Stream*>(1);
  EXPECT_EQ(1, HandleStreamCreate(&s, ProcessHeap(), -1));
  EXPECT_EQ(nullptr, s);
  // A descriptor number that is not open cannot be duplicated.
  int closed = open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(closed, 0);
  close(closed);
  EXPECT_EQ(ErrorFailure, HandleStreamCreate(&s, ProcessHeap(), closed));
  EXPECT_EQ(nullptr, s);
}

TEST(HandleStream, OwnsDuplicateOnly) {
  Pipe p;
  StreamHolder h;
  ASSERT_EQ(0, HandleStreamCreate(h.out(), ProcessHeap(), p.fd[1]));
  EXPECT_EQ(0, StreamWriteAll(h.get(), "abc", 3));
  h.reset();
  // The caller's descriptor still works after the stream closed its own.
  ASSERT_EQ(1, write(p.fd[1], "d", 1));
  char buf[8];
  ASSERT_EQ(4, read(p.fd[0], buf, sizeof buf));
  EXPECT_EQ("abcd", std::string(buf, 4));
  // The duplicate is close-on-exec and above the standard descriptors.
  ASSERT_EQ(0, HandleStreamCreate(h.out(), ProcessHeap(), p.fd[0]));
  // Reads the stream's own descriptor by assuming it is stored right after the Stream base; this
  // must follow any change of that layout.
  struct Peek : Stream { int fd; };
  int dup = static_cast<Peek*>(h.get())->fd;
  EXPECT_GT(dup, 2);
  EXPECT_TRUE(fcntl(dup, F_GETFD) & FD_CLOEXEC);
}

TEST(HandleStream, EndOfDataWhenWriterExits) {
  Pipe p;
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    (void)!write(p.fd[1], "bye", 3);
    _exit(0);
  }
  // The pipe reports its end only when no write end is open; with this one left open the second
  // read would block.
  p.CloseWrite();
  waitpid(child, nullptr, 0);
  StreamHolder h;
  ASSERT_EQ(0, HandleStreamCreate(h.out(), ProcessHeap(), p.fd[0]));
  char buf[16];
  uint32_t n = 0;
  EXPECT_EQ(0, StreamRead(h.get(), buf, sizeof buf, &n));
  EXPECT_EQ(3u, n);
  EXPECT_EQ(1, StreamRead(h.get(), buf, sizeof buf, &n));
  EXPECT_EQ(0u, n);
}

TEST(HandleStream, AccessProbes) {
  Pipe p;
  StreamHolder r, w;
  ASSERT_EQ(0, HandleStreamCreate(r.out(), ProcessHeap(), p.fd[0]));
  ASSERT_EQ(0, HandleStreamCreate(w.out(), ProcessHeap(), p.fd[1]));
  EXPECT_EQ(0, StreamCanRead(r.get()));
  EXPECT_EQ(1, StreamCanWrite(r.get()));
  EXPECT_EQ(1, StreamCanRead(w.get()));
  EXPECT_EQ(0, StreamCanWrite(w.get()));
  EXPECT_EQ(1, StreamCanSeek(r.get()));
  EXPECT_EQ(ErrorNotImplemented, StreamSeek(r.get(), 0, StreamSeekBegin));
  EXPECT_EQ(0, StreamFlush(w.get(), 0));
}

// Does nothing, but must be installed: the default action of SIGUSR1 ends the process, and an
// ignored signal interrupts no call.
void OnAlarm(int) {}

// A large write into a pipe is cut into short writes, and a signal with a
// handler that does not restart calls interrupts it; the whole buffer must
// still arrive in order.
TEST(HandleStream, SurvivesShortWritesAndSignals) {
  struct sigaction sa = {};
  sa.sa_handler = OnAlarm;  // no SA_RESTART: blocked calls fail with EINTR
  struct sigaction old;
  ASSERT_EQ(0, sigaction(SIGUSR1, &sa, &old));

  Pipe p;
  // A pipe of 4096 bytes holds 1/256 of the data, so the writer blocks again and again.
  fcntl(p.fd[1], F_SETPIPE_SZ, 4096);
  std::vector<uint8_t> data(1 << 20);
  // The product repeats every 256 bytes, so the shifted term is added to tell blocks apart: byte 0
  // is 0 and byte 512 is 1.
  for (size_t i = 0; i < data.size(); i++) data[i] = static_cast<uint8_t>(i * 131 + (i >> 9));
  StreamHolder w;
  ASSERT_EQ(0, HandleStreamCreate(w.out(), ProcessHeap(), p.fd[1]));
  ResultCode wrote = -1;
  std::thread writer([&] {
    wrote = StreamWriteAll(w.get(), data.data(), static_cast<uint32_t>(data.size()));
    w.reset();
  });
  std::vector<uint8_t> got;
  std::vector<uint8_t> buf(3000);
  StreamHolder r;
  ASSERT_EQ(0, HandleStreamCreate(r.out(), ProcessHeap(), p.fd[0]));
  p.CloseWrite();
  for (int i = 0;; i++) {
    if (i % 16 == 0) pthread_kill(writer.native_handle(), SIGUSR1);
    uint32_t n = 0;
    ResultCode rc = StreamRead(r.get(), buf.data(), static_cast<uint32_t>(buf.size()), &n);
    ASSERT_GE(rc, 0);
    got.insert(got.end(), buf.begin(), buf.begin() + n);
    if (rc == 1) break;
  }
  writer.join();
  sigaction(SIGUSR1, &old, nullptr);
  EXPECT_EQ(0, wrote);
  EXPECT_TRUE(got == data) << "got " << got.size() << " bytes";
}

TEST(HandleStream, BrokenPipeWriteFails) {
  // Ignored, so that a write with no reader fails with EPIPE instead of ending the process.
  signal(SIGPIPE, SIG_IGN);
  Pipe p;
  p.CloseRead();
  StreamHolder w;
  ASSERT_EQ(0, HandleStreamCreate(w.out(), ProcessHeap(), p.fd[1]));
  uint32_t n = 9;
  EXPECT_EQ(ErrorFailure, StreamWrite(w.get(), "x", 1, &n));
  EXPECT_EQ(0u, n);
}

}  // namespace
