#include "base/childprocess.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/log.h"
#include "base/strings.h"
#include "base/timeoutflag.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

// UTF-16 to UTF-8; a lone surrogate becomes U+FFFD. False for an embedded
// NUL, which would silently cut an argument or an environment entry.
bool AppendUtf8(std::string* out, const char16_t* text, size_t length) {
  for (size_t i = 0; i < length; i++) {
    if (text[i] == 0) return false;
  }
  out->append(Utf16ToUtf8(text, length));
  return true;
}

size_t Length16(const char16_t* text) {
  size_t n = 0;
  while (text[n]) n++;
  return n;
}

// Variables that change how the dynamic loader or the C library of the child
// behave (the set glibc itself drops for set-user-id programs). An
// environment built from script values must not be able to load code into,
// or redirect the internals of, the program the host starts.
bool IsLoaderVariable(const std::string& name) {
  static const char* const exact[] = {"GCONV_PATH", "GETCONF_DIR", "GLIBC_TUNABLES", "HOSTALIASES",
                                      "LOCALDOMAIN", "LOCPATH", "NIS_PATH", "NLSPATH",
                                      "RESOLV_HOST_CONF", "RES_OPTIONS"};
  if (name.compare(0, 3, "LD_") == 0 || name.compare(0, 7, "MALLOC_") == 0) return true;
  for (const char* e : exact)
    if (name == e) return true;
  return false;
}

// Lines "name=value" separated by '\n'; carriage returns dropped, lines
// without a name skipped.
bool BuildEnvironment(const char16_t* text, size_t length, std::vector<std::string>* entries) {
  size_t start = 0;
  while (start <= length) {
    size_t end = start;
    while (end < length && text[end] != u'\n') end++;
    std::u16string line;
    for (size_t i = start; i < end; i++)
      if (text[i] != u'\r') line.push_back(text[i]);
    start = end + 1;
    if (line.empty()) continue;
    std::string entry;
    if (!AppendUtf8(&entry, line.data(), line.size())) return false;
    size_t equals = entry.find('=');
    if (equals == 0 || equals == std::string::npos) continue;
    std::string name = entry.substr(0, equals);
    if (IsLoaderVariable(name)) {
      LOG(LogNotice, 0, u"Child environment variable {0} left out", "s", name.c_str());
      continue;
    }
    entries->push_back(std::move(entry));
  }
  return true;
}

// Moves fd above the standard descriptors, so that placing the pipe ends on
// 0 and 1 in the child can never overwrite another of them.
bool KeepAboveStandard(int* fd) {
  if (*fd > 2) return true;
  int moved = fcntl(*fd, F_DUPFD_CLOEXEC, 3);
  if (moved < 0) return false;
  close(*fd);
  *fd = moved;
  return true;
}

void CloseFd(int* fd) {
  if (*fd >= 0) close(*fd);
  *fd = -1;
}

struct Pipe {
  int fd[2] = {-1, -1};
  ~Pipe() {
    CloseFd(&fd[0]);
    CloseFd(&fd[1]);
  }
  bool Open() { return pipe2(fd, O_CLOEXEC) == 0 && KeepAboveStandard(&fd[0]) && KeepAboveStandard(&fd[1]); }
  int Take(int i) {
    int f = fd[i];
    fd[i] = -1;
    return f;
  }
};

int StatusToExitCode(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

// Reaps the process if it has ended. True once the record holds its exit code.
bool TryReap(ChildProcess* p) {
  if (p->ended) return true;
  int status = 0;
  pid_t r;
  do {
    r = waitpid(p->pid, &status, WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r == 0) return false;
  // ECHILD: someone else reaped it; it has ended all the same.
  p->exitCode = r > 0 ? StatusToExitCode(status) : -1;
  p->ended = true;
  CloseFd(&p->pidfd);
  return true;
}

// Children whose record was destroyed while they ran and for which no reaper
// thread could be started; swept at every start of a new child.
std::mutex orphanLock;
std::vector<pid_t> orphans;

void SweepOrphans() {
  std::lock_guard<std::mutex> guard(orphanLock);
  for (size_t i = 0; i < orphans.size();) {
    int status;
    pid_t r = waitpid(orphans[i], &status, WNOHANG);
    if (r != 0 && !(r < 0 && errno == EINTR)) {
      orphans[i] = orphans.back();
      orphans.pop_back();
    } else {
      i++;
    }
  }
}

// The child outlives its record; a small thread waits for it so that it never
// lingers as a zombie.
void ReapInBackground(pid_t pid) {
  try {
    std::thread([pid] {
      int status;
      while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    }).detach();
  } catch (...) {
    std::lock_guard<std::mutex> guard(orphanLock);
    try {
      orphans.push_back(pid);
    } catch (...) {
      // Nothing left to keep it in: init reaps it when this process ends.
    }
  }
}

// Milliseconds left before deadline (never negative); -1 without a deadline.
int RemainingMs(bool limited, Clock::time_point deadline) {
  if (!limited) return -1;
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

// Waits for events on fd, in slices so that the request's time-out flag is
// noticed. 0 when fd is ready (or in error: the next call tells which),
// ErrorTimeout, ErrorFailure.
ResultCode WaitFd(int fd, short events, uint32_t timeout) {
  bool limited = timeout != 0;
  Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeout);
  for (;;) {
    if (TimeoutFlagIsSet()) return ErrorTimeout;
    int left = RemainingMs(limited, deadline);
    int slice = left < 0 || left > TimeoutFlagSliceMs ? TimeoutFlagSliceMs : left;
    pollfd p = {fd, events, 0};
    int r = poll(&p, 1, slice);
    if (r > 0) return 0;
    if (r < 0 && errno != EINTR) return ErrorFailure;
    if (limited && RemainingMs(true, deadline) == 0) return ErrorTimeout;
  }
}

struct ChildPipeStream : Stream {
  ChildProcess* process;
};

ResultCode StdInWrite(Stream* s, const void* buffer, uint32_t length, uint32_t* written) {
  ChildProcess* p = static_cast<ChildPipeStream*>(s)->process;
  *written = 0;
  if (p->stdinWrite < 0) return ErrorUnexpected;
  if (length == 0) return 0;
  for (;;) {
    ssize_t n = write(p->stdinWrite, buffer, length);
    if (n > 0) {
      *written = static_cast<uint32_t>(n);
      return 0;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN) return ErrorFailure;  // EPIPE: the child closed its input
    ResultCode r = WaitFd(p->stdinWrite, POLLOUT, p->writeTimeout);
    if (r < 0) return r;
  }
}

ResultCode StdOutRead(Stream* s, void* buffer, uint32_t length, uint32_t* read) {
  ChildProcess* p = static_cast<ChildPipeStream*>(s)->process;
  *read = 0;
  if (p->stdoutRead < 0) return ErrorUnexpected;
  if (length == 0) return 0;
  for (;;) {
    ssize_t n = ::read(p->stdoutRead, buffer, length);
    if (n > 0) {
      *read = static_cast<uint32_t>(n);
      return 0;
    }
    if (n == 0) return 1;
    if (errno == EINTR) continue;
    if (errno != EAGAIN) return ErrorFailure;
    ResultCode r = WaitFd(p->stdoutRead, POLLIN, p->readTimeout);
    if (r < 0) return r;
  }
}

ResultCode StdInClose(Stream* s, uint32_t) {
  auto* stream = static_cast<ChildPipeStream*>(s);
  CloseFd(&stream->process->stdinWrite);
  MemoryFree(stream->heap, 0, stream);
  return 0;
}

ResultCode StdOutClose(Stream* s, uint32_t) {
  auto* stream = static_cast<ChildPipeStream*>(s);
  CloseFd(&stream->process->stdoutRead);
  MemoryFree(stream->heap, 0, stream);
  return 0;
}

const StreamOps StdInOps = {nullptr, StdInWrite, nullptr, nullptr, nullptr, nullptr, nullptr,
                            nullptr, StreamSlotZero, nullptr, StdInClose, nullptr, nullptr, nullptr,
                            nullptr, nullptr, nullptr};

const StreamOps StdOutOps = {StdOutRead, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                             StreamSlotZero, nullptr, nullptr, StdOutClose, nullptr, nullptr, nullptr,
                             nullptr, nullptr, nullptr};

ResultCode PipeStreamCreate(ChildProcess* p, const StreamOps* ops, int fd, Stream** stream) {
  if (!p || !stream) return ErrorInvalidArgument;
  *stream = nullptr;
  if (fd < 0) return ErrorUnexpected;
  auto* s = static_cast<ChildPipeStream*>(MemoryAlloc(p->heap, HeapZeroMemory, sizeof(ChildPipeStream)));
  if (!s) return ErrorOutOfMemory;
  s->ops = ops;
  s->heap = p->heap;
  s->process = p;
  *stream = s;
  return 0;
}

struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  bool haveActions = false, haveAttributes = false;
  ~SpawnSetup() {
    if (haveActions) posix_spawn_file_actions_destroy(&actions);
    if (haveAttributes) posix_spawnattr_destroy(&attributes);
  }
  // The child gets the two pipe ends as 0 and 1, keeps the parent's 2 and
  // nothing else; signals at their defaults (the parent ignores SIGPIPE, and
  // an ignored disposition would survive the exec), in a session of its own.
  bool Prepare(int childIn, int childOut) {
    if (posix_spawn_file_actions_init(&actions) != 0) return false;
    haveActions = true;
    if (posix_spawn_file_actions_adddup2(&actions, childIn, 0) != 0 ||
        posix_spawn_file_actions_adddup2(&actions, childOut, 1) != 0 ||
        posix_spawn_file_actions_addclosefrom_np(&actions, 3) != 0)
      return false;
    if (posix_spawnattr_init(&attributes) != 0) return false;
    haveAttributes = true;
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    return posix_spawnattr_setsigmask(&attributes, &none) == 0 &&
           posix_spawnattr_setsigdefault(&attributes, &all) == 0 &&
           posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF |
                                                     POSIX_SPAWN_SETSID) == 0;
  }
};

// Looks a bare program name up on the parent's PATH, as a shell would. Done
// here rather than by posix_spawnp so that a missing program is always "not
// found", not "access denied" because some directory on PATH is unreadable.
bool FindOnPath(std::string* program) {
  const char* path = getenv("PATH");
  std::string dirs = path ? path : "/usr/local/bin:/usr/bin:/bin";
  size_t start = 0;
  for (;;) {
    size_t end = dirs.find(':', start);
    std::string dir = dirs.substr(start, end == std::string::npos ? std::string::npos : end - start);
    std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + *program;
    struct stat st;
    if (stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(candidate.c_str(), X_OK) == 0) {
      *program = candidate;
      return true;
    }
    if (end == std::string::npos) return false;
    start = end + 1;
  }
}

ResultCode Spawn(const std::vector<std::string>& args, const std::vector<std::string>* env, int childIn,
                 int childOut, pid_t* pid) {
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  if (env) {
    for (const std::string& e : *env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
  }
  SpawnSetup setup;
  if (!setup.Prepare(childIn, childOut)) return ErrorFailure;
  char** environment = env ? envp.data() : environ;
  std::string program = args[0];
  if (program.find('/') == std::string::npos && !FindOnPath(&program)) return ErrorFileNotFound;
  int e = posix_spawn(pid, program.c_str(), &setup.actions, &setup.attributes, argv.data(), environment);
  if (e == 0) return 0;
  if (e == ENOENT || e == ENOTDIR) return ErrorFileNotFound;
  if (e == ENOMEM) return ErrorOutOfMemory;
  return ErrorFailure;
}

ResultCode CollectArguments(const char16_t* const* argv, int32_t argc, std::vector<std::string>* args) {
  if (!argv) return ErrorInvalidArgument;
  for (int32_t i = 0; argc < 0 ? argv[i] != nullptr : i < argc; i++) {
    if (!argv[i]) return ErrorInvalidArgument;
    std::string a;
    if (!AppendUtf8(&a, argv[i], Length16(argv[i]))) return ErrorInvalidArgument;
    args->push_back(std::move(a));
  }
  if (args->empty() || (*args)[0].empty()) return ErrorInvalidArgument;
  return 0;
}

// One whole "name=value" entry; loader variables are left out.
bool AddPair(const char16_t* pair, std::vector<std::string>* entries) {
  std::string entry;
  if (!AppendUtf8(&entry, pair, Length16(pair))) return false;
  size_t equals = entry.find('=');
  if (equals == 0 || equals == std::string::npos) return true;
  std::string name = entry.substr(0, equals);
  if (IsLoaderVariable(name)) {
    LOG(LogNotice, 0, u"Child environment variable {0} left out", "s", name.c_str());
    return true;
  }
  entries->push_back(std::move(entry));
  return true;
}

struct FdHolder {
  int fd = -1;
  ~FdHolder() { CloseFd(&fd); }
};

ResultCode CreateChecked(Heap* heap, const std::vector<std::string>& args, const std::vector<std::string>* env,
                         int givenStdin, bool stdoutNull, ChildProcess** process) {
  ResultCode r;
  Pipe in, out;
  FdHolder nullOut;
  if (givenStdin < 0 && !in.Open()) return ErrorFailure;
  if (stdoutNull) {
    nullOut.fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (nullOut.fd < 0 || !KeepAboveStandard(&nullOut.fd)) return ErrorFailure;
  } else if (!out.Open()) {
    return ErrorFailure;
  }
  // The parent's ends never block: a child that stops reading or writing
  // must not hold the worker beyond its time-outs.
  if ((in.fd[1] >= 0 && fcntl(in.fd[1], F_SETFL, O_NONBLOCK) != 0) ||
      (out.fd[0] >= 0 && fcntl(out.fd[0], F_SETFL, O_NONBLOCK) != 0))
    return ErrorFailure;
  FdHolder stdinCopy;
  int childIn = in.fd[0];
  if (givenStdin >= 0) {
    // A copy above the standard descriptors, so that dup2 onto 0 works
    // whatever number the caller's descriptor has.
    stdinCopy.fd = fcntl(givenStdin, F_DUPFD_CLOEXEC, 3);
    if (stdinCopy.fd < 0) return ErrorFailure;
    childIn = stdinCopy.fd;
  }
  int childOut = stdoutNull ? nullOut.fd : out.fd[1];

  auto* p = static_cast<ChildProcess*>(MemoryAlloc(heap, HeapZeroMemory, sizeof(ChildProcess)));
  if (!p) return ErrorOutOfMemory;
  pid_t pid = 0;
  r = Spawn(args, env, childIn, childOut, &pid);
  if (r < 0) {
    MemoryFree(heap, 0, p);
    return r;
  }
  p->heap = heap;
  p->pid = pid;
  p->pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  p->stdinWrite = in.Take(1);
  p->stdoutRead = out.Take(0);
  p->exitCode = -1;
  p->readTimeout = ChildProcessDefaultReadTimeout;
  p->writeTimeout = ChildProcessDefaultWriteTimeout;
  if (p->pidfd < 0) {
    // Without a pidfd nothing could wait for the child: stop it rather than
    // hand out a process that can never be waited for.
    kill(pid, SIGKILL);
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    CloseFd(&p->stdinWrite);
    CloseFd(&p->stdoutRead);
    MemoryFree(heap, 0, p);
    return ErrorFailure;
  }
  *process = p;
  return 0;
}

}  // namespace

ResultCode ChildProcessCreate(Heap* heap, const char16_t* const* argv, int32_t argc, const char16_t* environment,
                              int32_t environmentLength, ChildProcess** process) {
  if (!heap || !process) return ErrorInvalidArgument;
  *process = nullptr;
  SweepOrphans();
  try {
    std::vector<std::string> args;
    ResultCode r = CollectArguments(argv, argc, &args);
    if (r < 0) return r;
    std::vector<std::string> env;
    if (environment) {
      size_t length = environmentLength < 0 ? Length16(environment) : static_cast<size_t>(environmentLength);
      if (!BuildEnvironment(environment, length, &env)) return ErrorInvalidArgument;
    }
    return CreateChecked(heap, args, environment ? &env : nullptr, -1, false, process);
  } catch (const std::bad_alloc&) {
    return ErrorOutOfMemory;
  } catch (...) {
    return ErrorFailure;
  }
}

ResultCode ChildProcessCreateWith(Heap* heap, const char16_t* const* argv, int32_t argc,
                                  const ChildProcessOptions* options, ChildProcess** process) {
  if (!heap || !process || !options) return ErrorInvalidArgument;
  *process = nullptr;
  SweepOrphans();
  try {
    std::vector<std::string> args;
    ResultCode r = CollectArguments(argv, argc, &args);
    if (r < 0) return r;
    std::vector<std::string> env;
    if (options->environmentPairs) {
      for (size_t i = 0; i < options->environmentCount; i++) {
        if (!options->environmentPairs[i] || !AddPair(options->environmentPairs[i], &env))
          return ErrorInvalidArgument;
      }
    }
    return CreateChecked(heap, args, options->environmentPairs ? &env : nullptr, options->stdinFd,
                         options->stdoutNull, process);
  } catch (const std::bad_alloc&) {
    return ErrorOutOfMemory;
  } catch (...) {
    return ErrorFailure;
  }
}

ResultCode ChildProcessWaitDraining(uint32_t count, ChildProcess* const* processes, std::string* const* sinks,
                                    int32_t timeout, uint32_t* ended) {
  if (count == 0 || count > ChildProcessWaitMax || !processes || !sinks || !ended) return ErrorInvalidArgument;
  for (uint32_t i = 0; i < count; i++)
    if (!processes[i] || !sinks[i]) return ErrorInvalidArgument;
  bool limited = timeout >= 0;
  Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(limited ? timeout : 0);
  // Outputs that reached their end in this wait; they are not polled again.
  std::vector<bool> done(count, false);
  pollfd fds[2 * ChildProcessWaitMax];
  char buffer[16384];
  try {
    for (;;) {
      nfds_t watched = 0;
      for (uint32_t i = 0; i < count; i++) {
        if (TryReap(processes[i])) {
          *ended = i;
          return 0;
        }
        fds[watched++] = {processes[i]->pidfd, POLLIN, 0};
        if (processes[i]->stdoutRead >= 0 && !done[i]) fds[watched++] = {processes[i]->stdoutRead, POLLIN, 0};
      }
      if (TimeoutFlagIsSet()) return ErrorTimeout;
      int left = RemainingMs(limited, deadline);
      int slice = left < 0 || left > TimeoutFlagSliceMs ? TimeoutFlagSliceMs : left;
      int r = poll(fds, watched, slice);
      if (r < 0 && errno != EINTR) return ErrorFailure;
      // Whatever a child printed is taken, so that a child blocked on a
      // full pipe can go on and end.
      for (uint32_t i = 0; i < count && r > 0; i++) {
        int fd = processes[i]->stdoutRead;
        if (fd < 0 || done[i]) continue;
        for (;;) {
          ssize_t n = ::read(fd, buffer, sizeof buffer);
          if (n > 0) {
            sinks[i]->append(buffer, static_cast<size_t>(n));
            continue;
          }
          if (n == 0) done[i] = true;
          if (n < 0 && errno == EINTR) continue;
          if (n < 0 && errno != EAGAIN) done[i] = true;
          break;
        }
      }
      if (r == 0 && limited && RemainingMs(true, deadline) == 0) return ErrorTimeout;
    }
  } catch (const std::bad_alloc&) {
    return ErrorOutOfMemory;
  }
}

ResultCode ChildProcessWaitAny(uint32_t count, ChildProcess* const* processes, int32_t timeout, ChildProcess** ended) {
  if (ended) *ended = nullptr;
  if (count == 0 || count > ChildProcessWaitMax || !processes) return ErrorInvalidArgument;
  for (uint32_t i = 0; i < count; i++)
    if (!processes[i]) return ErrorInvalidArgument;

  bool limited = timeout >= 0;
  Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(limited ? timeout : 0);
  pollfd fds[ChildProcessWaitMax];
  for (;;) {
    uint32_t watched = 0;
    for (uint32_t i = 0; i < count; i++) {
      if (TryReap(processes[i])) {
        if (!ended) return 1;
        *ended = processes[i];
        return 0;
      }
      fds[watched++] = {processes[i]->pidfd, POLLIN, 0};
    }
    if (TimeoutFlagIsSet()) return ErrorTimeout;
    int left = RemainingMs(limited, deadline);
    int slice = left < 0 || left > TimeoutFlagSliceMs ? TimeoutFlagSliceMs : left;
    int r = poll(fds, watched, slice);
    if (r < 0 && errno != EINTR) return ErrorFailure;
    // A readable pidfd is reaped by TryReap at the top of the loop.
    if (r == 0 && limited && RemainingMs(true, deadline) == 0) return ErrorTimeout;
  }
}

ResultCode ChildProcessWait(ChildProcess* process, int32_t timeout) {
  if (!process) return ErrorInvalidArgument;
  return ChildProcessWaitAny(1, &process, timeout, nullptr);
}

ResultCode ChildProcessGetExitCode(ChildProcess* process, int32_t* exitCode) {
  if (!process || !exitCode) return ErrorInvalidArgument;
  ResultCode r = ChildProcessWait(process, -1);
  if (r == ErrorTimeout) return r;  // the request's time-out flag stopped the wait
  if (r < 0 || !process->ended) return ErrorUnexpected;
  *exitCode = process->exitCode;
  return 0;
}

ResultCode ChildProcessSetTimeouts(ChildProcess* process, uint32_t readTimeout, uint32_t writeTimeout) {
  if (!process) return ErrorInvalidArgument;
  process->readTimeout = readTimeout;
  process->writeTimeout = writeTimeout;
  return 0;
}

ResultCode ChildProcessStdInStreamCreate(ChildProcess* process, Stream** stream) {
  return PipeStreamCreate(process, &StdInOps, process ? process->stdinWrite : -1, stream);
}

ResultCode ChildProcessStdOutStreamCreate(ChildProcess* process, Stream** stream) {
  return PipeStreamCreate(process, &StdOutOps, process ? process->stdoutRead : -1, stream);
}

ResultCode ChildProcessDestroy(ChildProcess* process) {
  if (!process) return ErrorInvalidArgument;
  CloseFd(&process->stdinWrite);
  CloseFd(&process->stdoutRead);
  if (!TryReap(process)) ReapInBackground(process->pid);
  CloseFd(&process->pidfd);
  MemoryFree(process->heap, 0, process);
  return 0;
}
