/*
 * Starts real child processes and checks their arguments, environment, descriptors, signals,
 * pipes, exit codes and reaping. Some children are system tools; others are this test binary
 * itself, which childHook turns into a small reporting program before main runs. The usual path is
 * Start or StartShell, then ReadAll to drain the output, then the exit code and
 * ChildProcessDestroy. Tests that must not finish by chance hold the child with a sleep or an
 * unread pipe. The signal setup and the process-wide time-out flag are shared, so the fixture sets
 * and resets them around each test.
 */
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/childprocess.h"
#include "base/timeoutflag.h"

// The test binary doubles as a well-behaved child: started with
// "--child=MODE" it reports what it sees and exits before the tests run.
namespace {

// Reads the arguments from /proc because the hook runs during static initialisation, before main
// has received argv. Each argument ends with a zero byte, so an empty one is kept as an empty
// string.
std::vector<std::string> OwnCommandLine() {
  std::ifstream f("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  size_t start = 0;
  for (size_t i = 0; i < all.size(); i++)
    if (all[i] == '\0') {
      args.push_back(all.substr(start, i - start));
      start = i + 1;
    }
  return args;
}

int RunChild(const std::string& mode, const std::vector<std::string>& args) {
  std::string out;
  if (mode == "fds") {
    DIR* d = opendir("/proc/self/fd");
    for (dirent* e; (e = readdir(d));) {
      // Skips the dot entries and the descriptor that opendir itself opened, which would otherwise
      // appear as inherited.
      if (e->d_name[0] == '.' || atoi(e->d_name) == dirfd(d)) continue;
      out += e->d_name;
      out += "\n";
    }
    closedir(d);
  } else if (mode == "env") {
    for (char** e = environ; *e; e++) out += std::string(*e) + "\n";
  } else if (mode == "args") {
    // Arguments 0 and 1 are the program and the mode. The brackets show where each argument begins
    // and ends, so an empty one prints as [].
    for (size_t i = 2; i < args.size(); i++) out += "[" + args[i] + "]";
  } else if (mode == "signals") {
    struct sigaction sa;
    // A null new action makes this a query; the same goes for the null set in the sigprocmask
    // call, where the first argument is then ignored.
    sigaction(SIGPIPE, nullptr, &sa);
    sigset_t mask;
    sigprocmask(SIG_BLOCK, nullptr, &mask);
    out = std::string(sa.sa_handler == SIG_DFL ? "default" : "changed") +
          (sigismember(&mask, SIGTERM) ? " blocked" : " open");
  }
  if (write(1, out.data(), out.size()) < 0) return 2;
  return 0;
}

// The initialiser runs before main, so a child never enters the test framework. It has to stand
// below RunChild and OwnCommandLine, which it calls.
const int childHook = [] {
  std::vector<std::string> args = OwnCommandLine();
  // rfind with position 0 is a prefix test, and 8 is the length of "--child=". _exit leaves
  // without running destructors or exit handlers of a half-started test program.
  if (args.size() >= 2 && args[1].rfind("--child=", 0) == 0) _exit(RunChild(args[1].substr(8), args));
  return 0;
}();

std::string SelfPath() {
  char buffer[4096];
  ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
  // readlink adds no terminating zero, so the string is built from the returned length.
  return n > 0 ? std::string(buffer, n) : std::string();
}

// Widens byte by byte, which is right for ASCII; other text is passed to Start as a UTF-16
// literal.
std::u16string U16(const std::string& s) {
  std::u16string r;
  for (unsigned char c : s) r.push_back(c);
  return r;
}

// Starts a program with the given UTF-16 arguments.
ResultCode Start(const std::vector<std::u16string>& args, ChildProcess** p, const char16_t* env = nullptr) {
  // Holds pointers into args, so the strings must outlive the call. The null at the end goes with
  // the count of -1.
  std::vector<const char16_t*> argv;
  for (const auto& a : args) argv.push_back(a.c_str());
  argv.push_back(nullptr);
  return ChildProcessCreate(ProcessHeap(), argv.data(), -1, env, -1, p);
}

ResultCode StartShell(const std::string& script, ChildProcess** p) {
  return Start({u"/bin/sh", u"-c", U16(script)}, p);
}

// Reads until the output ends, which takes every holder of the pipe's write end to close it. It
// does not collect the exit code.
std::string ReadAll(ChildProcess* p, ResultCode* last = nullptr) {
  Stream* out = nullptr;
  EXPECT_EQ(ChildProcessStdOutStreamCreate(p, &out), 0);
  std::string text;
  char buffer[4096];
  ResultCode r;
  for (;;) {
    uint32_t got = 0;
    r = StreamRead(out, buffer, sizeof buffer, &got);
    text.append(buffer, got);
    if (r != 0) break;
  }
  if (last) *last = r;
  EXPECT_EQ(r, 1);
  StreamClose(out, 0);
  return text;
}

// A process that has been reaped no longer exists, not even as a zombie.
bool Gone(int pid) { return kill(pid, 0) != 0 && errno == ESRCH; }

bool WaitUntilGone(int pid, int ms) {
  for (int i = 0; i < ms / 10; i++) {
    if (Gone(pid)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return Gone(pid);
}

long Elapsed(std::chrono::steady_clock::time_point since) {
  return static_cast<long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - since).count());
}

class ChildProcessTest : public ::testing::Test {
 protected:
  // With SIGPIPE ignored, writing to a child that has gone returns an error instead of killing the
  // test program. It also gives the signals test a changed setting that must not be inherited.
  void SetUp() override { signal(SIGPIPE, SIG_IGN); }
  // An ASSERT can leave a test while the flag is set, which would cut short the waits of the tests
  // after it.
  void TearDown() override { TimeoutFlagSet(false); }
};

TEST_F(ChildProcessTest, MissingProgramIsFileNotFound) {
  // One name has a slash and is used as a path, the other is searched for on PATH; both must fail
  // in the creating call, not as a child that exits at once.
  for (const char16_t* name : {u"/nonexistent/zorvo-no-such-program", u"zorvo-no-such-program-on-path"}) {
    ChildProcess* p = reinterpret_cast<ChildProcess*>(1);
    EXPECT_EQ(Start({name}, &p), ErrorFileNotFound) << std::string(name, name + 10);
    EXPECT_EQ(p, nullptr);
  }
  ChildProcess* p = nullptr;
  const char16_t* empty[] = {nullptr};
  EXPECT_EQ(ChildProcessCreate(ProcessHeap(), empty, -1, nullptr, -1, &p), ErrorInvalidArgument);
}

// Arguments reach the program exactly, one by one: nothing is re-parsed.
TEST_F(ChildProcessTest, ArgumentsArePassedVerbatim) {
  ChildProcess* p = nullptr;
  // Spaces, quotes and shell syntax would change if a shell saw them. The last two check
  // conversion: U+1F600 is a surrogate pair in UTF-16 and must become the four bytes f0 9f 98 80.
  // The empty argument must not vanish.
  ASSERT_EQ(Start({U16(SelfPath()), u"--child=args", u"a b", u"\"q\" 'r'", u"$(echo x);`id`", u"caf\u00e9 \U0001F600", u""}, &p), 0);
  EXPECT_EQ(ReadAll(p), "[a b][\"q\" 'r'][$(echo x);`id`][caf\xc3\xa9 \xf0\x9f\x98\x80][]");
  int32_t code = -1;
  EXPECT_EQ(ChildProcessGetExitCode(p, &code), 0);
  EXPECT_EQ(code, 0);
  ChildProcessDestroy(p);
}

TEST_F(ChildProcessTest, EnvironmentText) {
  // Lines end in a line feed, with or without a carriage return, and blank lines are skipped. The
  // first equals sign ends the name, so "A=x=y" keeps "x=y" as its value; lines with no name or no
  // equals sign are dropped. The last row gives an empty text, which means an empty environment,
  // unlike a null pointer, which inherits.
  struct Case {
    const char16_t* text;
    const char* expected;
  } cases[] = {
      {u"A=1\r\nB=2\r\n", "A=1\nB=2\n"},
      {u"A=1\r\n\r\nB=2", "A=1\nB=2\n"},
      {u"A=x=y\n=novalue\nnoequals\n\n", "A=x=y\n"},
      // Loader and libc control variables never reach the child.
      {u"LD_PRELOAD=/tmp/evil.so\nLD_LIBRARY_PATH=/tmp\nMALLOC_CHECK_=3\nGCONV_PATH=/tmp\nLOCPATH=/tmp\n"
       u"GLIBC_TUNABLES=x\nKEEP=1\nld_preload=lowercase-is-not-special\n",
       "KEEP=1\nld_preload=lowercase-is-not-special\n"},
      {u"", ""},
  };
  for (const Case& c : cases) {
    ChildProcess* p = nullptr;
    ASSERT_EQ(Start({U16(SelfPath()), u"--child=env"}, &p, c.text), 0);
    EXPECT_EQ(ReadAll(p), c.expected);
    ChildProcessDestroy(p);
  }
}

TEST_F(ChildProcessTest, WithoutEnvironmentTextTheParentsIsInherited) {
  setenv("ZORVO_CHILD_TEST", "inherited value", 1);
  ChildProcess* p = nullptr;
  ASSERT_EQ(StartShell("printf %s \"$ZORVO_CHILD_TEST\"", &p), 0);
  EXPECT_EQ(ReadAll(p), "inherited value");
  ChildProcessDestroy(p);
  unsetenv("ZORVO_CHILD_TEST");
}

// Descriptors the parent holds without close-on-exec, the parent's ignored
// SIGPIPE and blocked signals are not passed on.
TEST_F(ChildProcessTest, ChildSeesOnlyStandardDescriptorsAndDefaultSignals) {
  int leaked = open("/dev/null", O_RDONLY);  // deliberately without O_CLOEXEC
  ASSERT_GE(leaked, 0);
  // A second copy at a high number checks that closing does not stop after the first few
  // descriptors.
  int high = dup2(leaked, 77);
  sigset_t block, old;
  sigemptyset(&block);
  sigaddset(&block, SIGTERM);
  // Blocks the signal in this thread, the one that starts the child. The old mask is put back at
  // the end for the later tests.
  pthread_sigmask(SIG_BLOCK, &block, &old);

  ChildProcess* p = nullptr;
  ASSERT_EQ(Start({U16(SelfPath()), u"--child=fds"}, &p), 0);
  EXPECT_EQ(ReadAll(p), "0\n1\n2\n");
  ChildProcessDestroy(p);
  ASSERT_EQ(Start({U16(SelfPath()), u"--child=signals"}, &p), 0);
  EXPECT_EQ(ReadAll(p), "default open");
  ChildProcessDestroy(p);

  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  close(leaked);
  close(high);
}

// A writer thread feeds cat while the main thread drains it: more than the
// pipes hold, so partial writes and waits on both ends take place.
TEST_F(ChildProcessTest, StdinToStdoutRoundTrip) {
  ChildProcess* p = nullptr;
  ASSERT_EQ(Start({u"cat"}, &p), 0);
  // 3 MiB is far more than a pipe holds. Writing it all before reading would block for ever: cat
  // would stop on its full output and no longer take input.
  std::string data(3 << 20, '\0');
  // The pattern changes along the data, so lost, repeated or swapped pieces make the comparison
  // fail.
  for (size_t i = 0; i < data.size(); i++) data[i] = static_cast<char>((i * 7919) >> 3);
  Stream* in = nullptr;
  ASSERT_EQ(ChildProcessStdInStreamCreate(p, &in), 0);
  EXPECT_EQ(StreamCanWrite(in), 0);
  EXPECT_NE(StreamCanRead(in), 0);
  ResultCode writeResult = -1;
  std::thread writer([&] {
    writeResult = StreamWriteAll(in, data.data(), static_cast<uint32_t>(data.size()));
    // Has to happen in the writer thread: ReadAll returns when cat ends, and cat ends when its
    // input is closed.
    StreamClose(in, 0);  // cat sees the end of its input and ends
  });
  std::string echoed = ReadAll(p);
  // Joined before writeResult is read, since the thread writes it through a reference.
  writer.join();
  EXPECT_EQ(writeResult, 0);
  EXPECT_TRUE(echoed == data) << echoed.size();
  // Closing the stream also clears the descriptor in the record, so a second input stream is
  // refused instead of using a closed number.
  EXPECT_EQ(p->stdinWrite, -1);
  Stream* again = nullptr;
  EXPECT_EQ(ChildProcessStdInStreamCreate(p, &again), ErrorUnexpected);
  EXPECT_EQ(ChildProcessWait(p, 5000), 1);
  ChildProcessDestroy(p);
}

TEST_F(ChildProcessTest, OutputOfAnEndedChildIsDrainedThenEnds) {
  ChildProcess* p = nullptr;
  ASSERT_EQ(StartShell("printf hello; exit 3", &p), 0);
  // Waiting first is fine here because five bytes fit in the pipe, where they stay readable after
  // the child has ended.
  EXPECT_EQ(ChildProcessWait(p, 5000), 1);
  EXPECT_TRUE(p->ended);
  EXPECT_EQ(ReadAll(p), "hello");
  int32_t code = 0;
  EXPECT_EQ(ChildProcessGetExitCode(p, &code), 0);
  EXPECT_EQ(code, 3);
  // Copied before Destroy, after which the record must not be read.
  int pid = p->pid;
  ChildProcessDestroy(p);
  EXPECT_TRUE(Gone(pid));
}

TEST_F(ChildProcessTest, WritingToAChildThatExitedFails) {
  ChildProcess* p = nullptr;
  ASSERT_EQ(StartShell("exit 0", &p), 0);
  // Once the child has ended nobody holds the read end of its input, so the write below fails for
  // certain and does not depend on timing.
  EXPECT_EQ(ChildProcessWait(p, 5000), 1);
  Stream* in = nullptr;
  ASSERT_EQ(ChildProcessStdInStreamCreate(p, &in), 0);
  char byte = 'x';
  uint32_t written = 0;
  EXPECT_EQ(StreamWrite(in, &byte, 1, &written), ErrorFailure);
  StreamClose(in, 0);
  ChildProcessDestroy(p);
}

// The child's standard error is the parent's own: 200 KB go through while the
// child never reads its input, and the parent's writes to that input end with
// a time-out instead of hanging.
TEST_F(ChildProcessTest, NoisyChildThatNeverReadsDoesNotHangTheParent) {
  char dir[] = "/tmp/zorvo-child-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  std::string errPath = std::string(dir) + "/stderr";
  int errFile = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(errFile, 0);
  // Standard error is redirected just while the child starts, because the child takes over
  // descriptor 2 as it is then. It is restored before the first ASSERT so that test messages go to
  // the usual place.
  int savedErr = dup(2);
  dup2(errFile, 2);

  ChildProcess* p = nullptr;
  // exec replaces the shell with sleep, so the pid in the record is that of the sleeping process
  // and the kill below reaches it.
  ResultCode started = StartShell("head -c 204800 /dev/zero >&2; exec sleep 30", &p);
  dup2(savedErr, 2);
  close(savedErr);
  close(errFile);
  ASSERT_EQ(started, 0);

  struct stat st = {};
  // Polls for at most 500 * 10 ms, about five seconds. The full 200 * 1024 = 204800 bytes show
  // that the child was not blocked on its error output.
  for (int i = 0; i < 500 && (stat(errPath.c_str(), &st) != 0 || st.st_size < 204800); i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(st.st_size, 204800);

  ASSERT_EQ(ChildProcessSetTimeouts(p, 0, 300), 0);
  Stream* in = nullptr;
  ASSERT_EQ(ChildProcessStdInStreamCreate(p, &in), 0);
  // One MiB overfills the input pipe, so some write has to wait for room that never comes, and the
  // 300 ms limit ends it.
  std::string big(1 << 20, 'y');
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(StreamWriteAll(in, big.data(), static_cast<uint32_t>(big.size())), ErrorTimeout);
  EXPECT_LT(Elapsed(start), 5000);
  StreamClose(in, 0);

  kill(p->pid, SIGKILL);
  int32_t code = 0;
  EXPECT_EQ(ChildProcessGetExitCode(p, &code), 0);
  // A child killed by a signal has no exit code of its own; it is reported as 128 plus the signal
  // number, here 128 + 9 = 137.
  EXPECT_EQ(code, 128 + SIGKILL);
  ChildProcessDestroy(p);
  unlink(errPath.c_str());
  rmdir(dir);
}

TEST_F(ChildProcessTest, WaitTimesOutOnASleepingChild) {
  ChildProcess* p = nullptr;
  ASSERT_EQ(Start({u"sleep", u"30"}, &p), 0);
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(ChildProcessWait(p, 300), ErrorTimeout);
  long took = Elapsed(start);
  // Ten milliseconds of slack for clock rounding; the upper bound is wide to allow for a busy
  // machine.
  EXPECT_GE(took, 290);
  EXPECT_LT(took, 3000);
  // A limit of 0 only looks and returns at once.
  EXPECT_EQ(ChildProcessWait(p, 0), ErrorTimeout);

  // The request's time-out flag ends a wait without limit.
  TimeoutFlagSet(true);
  start = std::chrono::steady_clock::now();
  EXPECT_EQ(ChildProcessWait(p, -1), ErrorTimeout);
  EXPECT_LT(Elapsed(start), 3000);
  TimeoutFlagSet(false);

  kill(p->pid, SIGTERM);
  EXPECT_EQ(ChildProcessWait(p, 5000), 1);
  int pid = p->pid;
  ChildProcessDestroy(p);
  EXPECT_TRUE(Gone(pid));
}

TEST_F(ChildProcessTest, WaitAnyReturnsTheChildThatEnded) {
  ChildProcess* slow = nullptr;
  ChildProcess* quick = nullptr;
  ASSERT_EQ(Start({u"sleep", u"30"}, &slow), 0);
  // The shell waits in read until its input is closed, so the first WaitAny surely finds both
  // children running.
  ASSERT_EQ(StartShell("read line; exit 7", &quick), 0);
  ChildProcess* both[] = {slow, quick};
  ChildProcess* ended = reinterpret_cast<ChildProcess*>(1);
  EXPECT_EQ(ChildProcessWaitAny(2, both, 0, &ended), ErrorTimeout);
  EXPECT_EQ(ended, nullptr);

  Stream* in = nullptr;
  ASSERT_EQ(ChildProcessStdInStreamCreate(quick, &in), 0);
  // Closing the input unblocks read, and the shell goes on to exit 7. The order of events is
  // therefore fixed without any sleep.
  StreamClose(in, 0);
  EXPECT_EQ(ChildProcessWaitAny(2, both, 10000, &ended), 0);
  EXPECT_EQ(ended, quick);
  // The quick child has already ended and still counts as ended, so even a wait without limit
  // returns. The null shows that the caller need not ask which child it was.
  EXPECT_EQ(ChildProcessWaitAny(2, both, -1, nullptr), 1);
  int32_t code = 0;
  EXPECT_EQ(ChildProcessGetExitCode(quick, &code), 0);
  EXPECT_EQ(code, 7);

  EXPECT_EQ(ChildProcessWaitAny(0, both, 0, &ended), ErrorInvalidArgument);
  // One more entry than the limit allows; repeating the same child will do, because the count is
  // refused.
  std::vector<ChildProcess*> many(ChildProcessWaitMax + 1, slow);
  EXPECT_EQ(ChildProcessWaitAny(static_cast<uint32_t>(many.size()), many.data(), 0, &ended), ErrorInvalidArgument);

  kill(slow->pid, SIGKILL);
  ChildProcessDestroy(slow);
  ChildProcessDestroy(quick);
}

// Destroying the record leaves the child running; once it ends it is reaped
// without any further call, so no zombie is left behind.
TEST_F(ChildProcessTest, DestroyLeavesTheChildRunningAndItIsReapedLater) {
  ChildProcess* p = nullptr;
  ASSERT_EQ(Start({u"sleep", u"0.5"}, &p), 0);
  int pid = p->pid;
  ASSERT_EQ(ChildProcessDestroy(p), 0);
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string fields;
  std::getline(stat, fields);
  ASSERT_FALSE(fields.empty());
  // The second field is the program name in parentheses and may itself contain spaces or
  // parentheses. The state letter stands two characters after the last closing one.
  char state = fields[fields.rfind(')') + 2];
  EXPECT_NE(state, 'Z');
  EXPECT_TRUE(WaitUntilGone(pid, 5000));
}

}  // namespace

// Pairs are taken whole: a value holding a line feed stays one variable.
// A given standard input is read from its start; /dev/null takes the
// output of a child whose output nobody reads.
TEST_F(ChildProcessTest, CreateWithPairsGivenStdinAndNullStdout) {
  // The line feed in the first pair would split it in two under the text form of the environment.
  // The loader variable is dropped here as well, so two of the three pairs arrive.
  const char16_t* pairs[] = {u"A=1\nB=2", u"LD_PRELOAD=/tmp/evil.so", u"C=x=y"};
  ChildProcessOptions options;
  options.environmentPairs = pairs;
  options.environmentCount = 3;
  std::u16string self = U16(SelfPath());
  // No null ends this array; the count of 2 passed below marks the end.
  const char16_t* argv[] = {self.c_str(), u"--child=env"};
  ChildProcess* p = nullptr;
  ASSERT_EQ(ChildProcessCreateWith(ProcessHeap(), argv, 2, &options, &p), 0);
  EXPECT_EQ(ReadAll(p), "A=1\nB=2\nC=x=y\n");
  ChildProcessDestroy(p);

  char name[] = "/tmp/zorvo-child-stdin-XXXXXX";
  int fd = mkstemp(name);
  ASSERT_GE(fd, 0);
  // The name goes at once, but the file lives as long as a descriptor is open, so nothing remains
  // on disk even if an ASSERT ends the test.
  unlink(name);
  ASSERT_EQ(write(fd, "given input", 11), 11);
  // The write left the offset at 11. Parent and child share one offset through the inherited
  // descriptor, so it is moved back before the child starts.
  ASSERT_EQ(lseek(fd, 0, SEEK_SET), 0);
  ChildProcessOptions fromFile;
  fromFile.stdinFd = fd;
  const char16_t* cat[] = {u"/bin/cat"};
  ASSERT_EQ(ChildProcessCreateWith(ProcessHeap(), cat, 1, &fromFile, &p), 0);
  close(fd);
  // The child reads from the given file, so there is no input pipe and the record holds a negative
  // descriptor.
  EXPECT_LT(p->stdinWrite, 0);
  EXPECT_EQ(ReadAll(p), "given input");
  ChildProcessDestroy(p);

  ChildProcessOptions quiet;
  quiet.stdoutNull = true;
  const char16_t* noisy[] = {u"/bin/sh", u"-c", u"head -c 300000 /dev/zero; exit 3"};
  ASSERT_EQ(ChildProcessCreateWith(ProcessHeap(), noisy, 3, &quiet, &p), 0);
  EXPECT_LT(p->stdoutRead, 0);
  int32_t code = 0;
  // The child prints 300000 bytes, yet this wait can finish without a reader, since /dev/null
  // never fills as a pipe would.
  EXPECT_EQ(ChildProcessGetExitCode(p, &code), 0);
  EXPECT_EQ(code, 3);
  ChildProcessDestroy(p);
}

// A child that prints more than a pipe holds ends while the wait drains it;
// a plain wait would wait for ever.
TEST_F(ChildProcessTest, WaitDrainingTakesTheOutputOfAFullPipe) {
  ChildProcess* p = nullptr;
  ASSERT_EQ(StartShell("head -c 300000 /dev/zero; exit 4", &p), 0);
  // The child is stuck on a full pipe, so it is certain still to be running when the 300 ms are
  // over.
  EXPECT_EQ(ChildProcessWait(p, 300), ErrorTimeout);
  std::string sink;
  std::string* sinks[] = {&sink};
  uint32_t ended = 9;
  ASSERT_EQ(ChildProcessWaitDraining(1, &p, sinks, 5000, &ended), 0);
  EXPECT_EQ(ended, 0u);
  EXPECT_EQ(p->exitCode, 4);
  std::string rest = ReadAll(p);
  // Draining stops when the child has ended, and its last output may still be in the pipe. The
  // split between sink and rest varies, but the sum does not.
  EXPECT_EQ(sink.size() + rest.size(), 300000u);
  ChildProcessDestroy(p);

  ASSERT_EQ(StartShell("exec sleep 5", &p), 0);
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(ChildProcessWaitDraining(1, &p, sinks, 100, &ended), ErrorTimeout);
  EXPECT_LT(Elapsed(start), 2000);
  TimeoutFlagSet(true);
  EXPECT_EQ(ChildProcessWaitDraining(1, &p, sinks, -1, &ended), ErrorTimeout);
  TimeoutFlagSet(false);
  int pid = p->pid;
  kill(pid, SIGKILL);
  ChildProcessDestroy(p);
  // The child was killed but not waited for, so it may be reaped a little after Destroy returns;
  // hence the polling.
  EXPECT_TRUE(WaitUntilGone(pid, 3000));
}
