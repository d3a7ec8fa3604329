// The supervisor of worker processes (-listen) and a worker's own start.
//
// The supervisor binds the socket, starts the workers with it on fd 0 (they
// find a listening socket there and become FastCGI responders), replaces a
// worker that ends, and on SIGINT or SIGTERM stops them all: SIGTERM, a
// second SIGTERM after a second, SIGKILL after five more. Signals arrive on
// a signalfd, so the loop never runs code inside a signal handler.
#include "host/daemon/daemon.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "base/cmdline.h"
#include "base/log.h"
#include "base/strings.h"
#include "host/hostsettings.h"

extern char** environ;

namespace {

constexpr int DefaultChildren = 5;
// A worker that ends is restarted after this delay; one that ended within
// QuickDeathMs of its start waits twice as long as last time, up to
// MaxRestartDelayMs, so a worker that cannot start does not spin.
constexpr int64_t RestartDelayMs = 100;
constexpr int64_t MaxRestartDelayMs = 5000;
constexpr int64_t QuickDeathMs = 1000;
constexpr int FirstStopWaitMs = 1000;
constexpr int SecondStopWaitMs = 5000;

int64_t NowMs() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<int64_t>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

std::string ToUtf8(const char16_t* text) {
  std::string out;
  for (const char16_t* p = text; p && *p; p++) {
    uint32_t c = *p;
    if (c >= 0xd800 && c < 0xdc00 && p[1] >= 0xdc00 && p[1] < 0xe000) {
      c = 0x10000 + ((c - 0xd800) << 10) + (p[1] - 0xdc00);
      p++;
    }
    char bytes[4];
    size_t n = Utf8EncodeOne(c, bytes);
    out.append(bytes, n);
  }
  return out;
}

void IgnoreSignal(int) {}

bool EqualsUdp(const char16_t* text) {
  return text && StringCompareW(text, -1, u"udp", -1, StringCompareNoCase) == 0;
}

bool OptionPresent(CmdLine* cmdLine, const char16_t* option, const char16_t** value = nullptr) {
  const char16_t* v = nullptr;
  bool present = CmdLineGetOption(cmdLine, option, 0, &v) == ResultOk;
  if (value) *value = present ? v : nullptr;
  return present;
}

struct Worker {
  pid_t pid = 0;
  bool stopping = false;    // the supervisor itself asked it to end
  int64_t startedMs = 0;
  int64_t restartAtMs = 0;  // when pid is 0: the time of the next start
  int64_t delayMs = 0;      // the delay used for the last restart
};

struct Supervisor {
  int socket = -1;
  int signals = -1;
  std::string executable;
  std::vector<std::string> environment;
  std::vector<Worker> workers;
  sigset_t oldMask;
};

// Options given to the supervisor reach the workers as the variables they
// read, since a worker's command line carries only -ppid.
const struct {
  const char16_t* option;
  const char* variable;
} ForwardedOptions[] = {
    {u"script", "ZORVO_SCRIPT"},     {u"approot", "ZORVO_APPROOT"},  {u"memlimit", "ZORVO_MEMLIMIT"},
    {u"strict", "ZORVO_STRICT"},     {u"stdin", "ZORVO_STDIN"},      {u"maxrequests", "FCGI_MAX_REQUESTS"},
};

CmdLine* gSupervisorCmdLine = nullptr;

void BuildEnvironment(Supervisor& s) {
  std::vector<std::pair<std::string, std::string>> forced;
  for (const auto& f : ForwardedOptions) {
    const char16_t* value = nullptr;
    if (gSupervisorCmdLine && OptionPresent(gSupervisorCmdLine, f.option, &value) && value)
      forced.emplace_back(f.variable, ToUtf8(value));
  }
  for (char** e = environ; e && *e; e++) {
    bool replaced = false;
    for (const auto& f : forced) {
      size_t n = f.first.size();
      if (strncmp(*e, f.first.c_str(), n) == 0 && (*e)[n] == '=') replaced = true;
    }
    if (!replaced) s.environment.emplace_back(*e);
  }
  for (const auto& f : forced) s.environment.push_back(f.first + "=" + f.second);
}

ResultCode StartWorker(Supervisor& s, Worker& w) {
  std::string ppid = std::to_string(getpid());
  std::vector<char*> argv = {const_cast<char*>(s.executable.c_str()), const_cast<char*>("-ppid"),
                             const_cast<char*>(ppid.c_str()), nullptr};
  std::vector<char*> envp;
  for (std::string& e : s.environment) envp.push_back(&e[0]);
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attributes);
  // The socket on fd 0, no standard output; standard error stays the
  // supervisor's, so the workers' log lines reach the same place.
  posix_spawn_file_actions_adddup2(&actions, s.socket, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGTERM);
  sigaddset(&defaults, SIGCHLD);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  // Its own process group: a terminal's Ctrl-C reaches the supervisor, which
  // then stops the workers in order.
  posix_spawnattr_setpgroup(&attributes, 0);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
  pid_t pid = 0;
  int e = posix_spawn(&pid, s.executable.c_str(), &actions, &attributes, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (e != 0) {
    LOG(LogError, ErrorFailure, u"Error starting worker process - error({0})", "d", e);
    return ErrorFailure;
  }
  w.pid = pid;
  w.startedMs = NowMs();
  return ResultOk;
}

int PidfdOpen(pid_t pid) { return static_cast<int>(syscall(SYS_pidfd_open, pid, 0)); }

// Waits up to ms for the worker to end; true when it has ended (reaped).
bool WaitWorker(pid_t pid, int ms) {
  int fd = PidfdOpen(pid);
  if (fd >= 0) {
    pollfd p{fd, POLLIN, 0};
    int64_t end = NowMs() + ms;
    for (;;) {
      int64_t left = end - NowMs();
      if (left < 0) left = 0;
      int n = poll(&p, 1, static_cast<int>(left));
      if (n >= 0 || errno != EINTR) break;
    }
    close(fd);
  }
  int status;
  pid_t r;
  do {
    r = waitpid(pid, &status, fd >= 0 ? WNOHANG : 0);
  } while (r < 0 && errno == EINTR);
  return r == pid || (r < 0 && errno == ECHILD);
}

void StopWorkers(Supervisor& s) {
  for (Worker& w : s.workers) {
    if (w.pid > 0) w.stopping = true;
    if (w.pid > 0 && kill(w.pid, SIGTERM) < 0)
      LOG(LogError, ErrorFailure, u"Error generating console ctrl event process {0} error {1}", "d;d",
          static_cast<int>(w.pid), errno);
  }
  if (s.socket >= 0) close(s.socket);
  s.socket = -1;
  for (Worker& w : s.workers) {
    if (w.pid <= 0) continue;
    if (!WaitWorker(w.pid, FirstStopWaitMs)) {
      kill(w.pid, SIGTERM);
      if (!WaitWorker(w.pid, SecondStopWaitMs)) {
        kill(w.pid, SIGKILL);
        WaitWorker(w.pid, 60000);
      }
    }
    w.pid = 0;
  }
}

// Reaps every ended worker and schedules its restart.
void ReapWorkers(Supervisor& s) {
  for (;;) {
    int status;
    pid_t pid = waitpid(-1, &status, WNOHANG);
    if (pid <= 0) return;
    for (Worker& w : s.workers) {
      if (w.pid != pid) continue;
      int64_t now = NowMs();
      // A worker that served its -maxrequests, or that the supervisor
      // stopped, ends normally and is simply replaced. Only one that died
      // (a signal, a failure status) soon after its start backs off.
      bool abnormal = !w.stopping && (WIFSIGNALED(status) || (WIFEXITED(status) && WEXITSTATUS(status) != 0));
      if (abnormal && WIFSIGNALED(status)) {
        LOG(LogWarning, ErrorFailure, u"Worker process {0} ended by signal {1}", "d;d", static_cast<int>(pid),
            WTERMSIG(status));
      } else if (abnormal) {
        LOG(LogWarning, ErrorFailure, u"Worker process {0} ended with status {1}", "d;d", static_cast<int>(pid),
            WEXITSTATUS(status));
      }
      bool quick = abnormal && now - w.startedMs < QuickDeathMs;
      w.delayMs = quick ? (w.delayMs ? std::min(w.delayMs * 2, MaxRestartDelayMs) : RestartDelayMs) : RestartDelayMs;
      w.restartAtMs = now + w.delayMs;
      w.pid = 0;
      w.stopping = false;
    }
  }
}

// Returns when a stop signal arrives (0) or a worker cannot be restarted.
ResultCode Supervise(Supervisor& s) {
  for (;;) {
    int64_t now = NowMs();
    int64_t next = -1;
    for (Worker& w : s.workers) {
      if (w.pid > 0) continue;
      if (w.restartAtMs <= now) {
        ResultCode r = StartWorker(s, w);
        if (r < 0) return r;
        continue;
      }
      if (next < 0 || w.restartAtMs < next) next = w.restartAtMs;
    }
    int timeout = next < 0 ? -1 : static_cast<int>(std::max<int64_t>(0, next - NowMs()));
    pollfd p{s.signals, POLLIN, 0};
    int n = poll(&p, 1, timeout);
    if (n < 0) {
      if (errno == EINTR) continue;
      LOG(LogError, ErrorFailure, u"Error waiting for worker processes - error({0})", "d", errno);
      return ErrorFailure;
    }
    if (n == 0) continue;
    signalfd_siginfo info;
    while (read(s.signals, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
      if (info.ssi_signo == SIGINT || info.ssi_signo == SIGTERM) return ResultOk;
      if (info.ssi_signo == SIGCHLD) ReapWorkers(s);
    }
  }
}

ResultCode OpenSocket(bool udp, in_addr address, uint16_t port, int* out) {
  int fd = socket(AF_INET, (udp ? SOCK_DGRAM : SOCK_STREAM) | SOCK_CLOEXEC, udp ? IPPROTO_UDP : IPPROTO_TCP);
  if (fd < 0) {
    LOG(LogError, ErrorFailure, u"Error creating server socket - error({0})", "d", errno);
    return ErrorFailure;
  }
  // A restarted supervisor can bind again while old connections linger.
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr = address;
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) < 0) {
    LOG(LogError, ErrorFailure, u"Error binding server socket - error({0})", "d", errno);
    close(fd);
    return ErrorFailure;
  }
  if (!udp && listen(fd, SOMAXCONN) < 0) {
    LOG(LogError, ErrorFailure, u"Error listening on socket - error({0})", "d", errno);
    close(fd);
    return ErrorFailure;
  }
  *out = fd;
  return ResultOk;
}

ResultCode RunSupervisor(const char16_t* const* settings, uint32_t count) {
  if (count != 3 && count != 4) return ErrorInvalidArgument;
  bool udp = EqualsUdp(settings[0]);
  int64_t children = DefaultChildren;
  if (!HostParseInt64(settings[1], &children)) children = DefaultChildren;
  if (children < 1) {
    LOG(LogError, ErrorInvalidArgument, u"-children must be at least 1, not {0}", "S", settings[1]);
    return ErrorInvalidArgument;
  }
  const char16_t* portText = settings[count - 1];
  int64_t port = 0;
  if (!HostParseInt64(portText, &port) || port < 0 || port > 65535) {
    LOG(LogError, ErrorInvalidArgument, u"-listen: {0} is not a port number (0 to 65535)", "S",
        portText ? portText : u"");
    return ErrorInvalidArgument;
  }
  in_addr address;
  address.s_addr = htonl(INADDR_ANY);
  if (count == 4 && inet_pton(AF_INET, ToUtf8(settings[2]).c_str(), &address) != 1) {
    LOG(LogError, ErrorInvalidArgument, u"-listen: {0} is not an IPv4 address", "S", settings[2]);
    return ErrorInvalidArgument;
  }

  Supervisor s;
  char path[4096];
  ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  if (n <= 0) {
    LOG(LogError, ErrorFailure, u"Error finding the program's own path - error({0})", "d", errno);
    return ErrorFailure;
  }
  s.executable.assign(path, static_cast<size_t>(n));
  BuildEnvironment(s);

  ResultCode r = OpenSocket(udp, address, static_cast<uint16_t>(port), &s.socket);
  if (r < 0) return r;

  sigset_t mask;
  sigemptyset(&mask);
  sigaddset(&mask, SIGINT);
  sigaddset(&mask, SIGTERM);
  sigaddset(&mask, SIGCHLD);
  sigprocmask(SIG_BLOCK, &mask, &s.oldMask);
  s.signals = signalfd(-1, &mask, SFD_CLOEXEC | SFD_NONBLOCK);
  if (s.signals < 0) {
    LOG(LogError, ErrorFailure, u"Error creating the signal descriptor - error({0})", "d", errno);
    close(s.socket);
    sigprocmask(SIG_SETMASK, &s.oldMask, nullptr);
    return ErrorFailure;
  }
  s.workers.resize(static_cast<size_t>(children));
  r = Supervise(s);
  StopWorkers(s);
  close(s.signals);
  sigprocmask(SIG_SETMASK, &s.oldMask, nullptr);
  return r;
}

}  // namespace

void DaemonProc(const char16_t* const* settings, uint32_t count) { RunSupervisor(settings, count); }

ResultCode DaemonStart(CmdLine* cmdLine) {
  HostSettings& h = gHostSettings;
  const char16_t* ppid = nullptr;
  int64_t id = 0;
  if (OptionPresent(cmdLine, u"ppid", &ppid) && HostParseInt64(ppid, &id) && id > 0 && id <= INT32_MAX)
    h.ParentProcessId = static_cast<uint32_t>(id);
  // No service is installed or run.
  if (OptionPresent(cmdLine, u"install") || OptionPresent(cmdLine, u"service")) return 0;

  const char16_t* first = nullptr;
  if (!OptionPresent(cmdLine, u"listen", &first)) {
    // A worker: Ctrl-C is for the supervisor (or the web server), SIGTERM
    // ends the worker. A handler that does nothing rather than SIG_IGN: an
    // ignored signal would stay ignored in every program the worker starts.
    struct sigaction ignore {};
    ignore.sa_handler = IgnoreSignal;
    ignore.sa_flags = SA_RESTART;
    sigemptyset(&ignore.sa_mask);
    sigaction(SIGINT, &ignore, nullptr);
    if (h.ParentProcessId) {
      // The worker ends with its supervisor, so no orphan keeps accepting.
      // Set before the check, so a supervisor that died just now is seen.
      prctl(PR_SET_PDEATHSIG, SIGTERM);
      if (static_cast<uint32_t>(getppid()) != h.ParentProcessId) {
        LOG(LogError, ErrorAccessDenied, u"-ppid {0} is not this worker's parent; ending", "d",
            static_cast<int>(h.ParentProcessId));
        return 0;
      }
    }
    return 1;
  }
  const char16_t* second = nullptr;
  bool hasSecond = CmdLineGetOption(cmdLine, u"listen", 1, &second) == ResultOk && second;
  const char16_t* children = nullptr;
  if (!OptionPresent(cmdLine, u"children", &children) || !children) children = u"5";
  const char16_t* proto = nullptr;
  OptionPresent(cmdLine, u"proto", &proto);
  // One value written as the usage text shows it, "addr:port", is the
  // address and the port.
  std::u16string address, port;
  if (!hasSecond && first) {
    std::u16string value(first);
    size_t colon = value.rfind(u':');
    if (colon != std::u16string::npos) {
      address = value.substr(0, colon);
      port = value.substr(colon + 1);
      first = address.c_str();
      second = port.c_str();
      hasSecond = true;
    }
  }
  const char16_t* settings[4] = {EqualsUdp(proto) ? u"udp" : u"tcp", children, first, second};
  gSupervisorCmdLine = cmdLine;
  ResultCode r = RunSupervisor(settings, hasSecond ? 4 : 3);
  gSupervisorCmdLine = nullptr;
  return r < 0 ? r : 0;
}

ResultCode DaemonSignalSupervisor() {
  uint32_t ppid = gHostSettings.ParentProcessId;
  if (!ppid) return ResultFalse;
  if (static_cast<uint32_t>(getppid()) != ppid) {
    LOG(LogWarning, ErrorAccessDenied, u"Process {0} is not this worker's supervisor; not signalled", "d",
        static_cast<int>(ppid));
    return ErrorAccessDenied;
  }
  return kill(static_cast<pid_t>(ppid), SIGTERM) == 0 ? ResultOk : ErrorFailure;
}
