// ChildProcess: another program started with a pipe on its standard input
// and one on its standard output, so that the caller can feed it data and
// collect what it prints. Used by the asynchronous script runs of the Server
// object and by mail delivery to a program.
//
// The program is started with posix_spawn from an argument vector, never
// through a shell, so no argument is ever re-parsed. Its standard error is
// the parent's own (a pipe that nobody reads would stall a talkative child),
// it sees only descriptors 0 to 2, its signal dispositions and mask are the
// defaults, and it runs in a session of its own (no controlling terminal).
//
// Waits poll the child's pidfd in slices and also end with ErrorTimeout when
// the request's time-out flag (base/timeoutflag.h) is set. Pipe writes never
// block longer than the write time-out. Every child is reaped: by a wait that
// sees it end, by ChildProcessGetExitCode, or, when the record is destroyed
// while the child still runs, in the background once it ends.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

#include "base/heap.h"
#include "base/result.h"
#include "base/streams/stream.h"

struct ChildProcess {
  Heap* heap;        // of the record and of its pipe streams
  int pid;           // the started process
  int pidfd;         // readable once the process has ended; -1 after reaping
  int stdinWrite;    // parent's end of the child's standard input; -1 once its stream is closed
  int stdoutRead;    // parent's end of the child's standard output; -1 once its stream is closed
  bool ended;        // reaped; exitCode is valid
  int exitCode;      // exit status, or 128 + signal number for a child killed by a signal
  uint32_t readTimeout;   // ms a read of standard output waits for data; 0 no limit
  uint32_t writeTimeout;  // ms a write to standard input waits for room; 0 no limit
};

// Default pipe time-outs in milliseconds. A child may compute for long before
// it prints, so reads wait without limit (the request's time-out flag still
// ends them); a child that stops reading its input must not hold the worker.
constexpr uint32_t ChildProcessDefaultReadTimeout = 0;
constexpr uint32_t ChildProcessDefaultWriteTimeout = 30000;

// Most records one ChildProcessWaitAny takes.
constexpr uint32_t ChildProcessWaitMax = 64;

// Starts argv[0] with the arguments argv[1..] (UTF-16; converted to UTF-8).
// argc is the number of arguments, or -1 when argv ends with a null pointer.
// A program name without '/' is looked up on the parent's PATH.
//
// environment: null to inherit the parent's environment; otherwise lines of
// the form name=value separated by '\n' (carriage returns are dropped, empty
// lines and lines without a name give no entry), environmentLength characters
// or -1 when NUL-terminated. Loader and libc control variables (LD_*,
// MALLOC_*, GCONV_PATH, LOCPATH, GLIBC_TUNABLES and the like) are left out of
// such an environment, since the text may come from a script.
//
// ErrorFileNotFound when the program is not found, ErrorInvalidArgument for
// an empty argv, ErrorOutOfMemory, ErrorFailure for any other failure.
ResultCode ChildProcessCreate(Heap* heap, const char16_t* const* argv, int32_t argc, const char16_t* environment,
                              int32_t environmentLength, ChildProcess** process);

// How ChildProcessCreateWith starts a child.
struct ChildProcessOptions {
  // Entries "name=value", each taken whole (a value may hold any character
  // but NUL); loader variables are left out as above. Null: inherit the
  // parent's environment.
  const char16_t* const* environmentPairs = nullptr;
  size_t environmentCount = 0;
  // 0 or more: this descriptor (the caller keeps it) is the child's
  // standard input, and the record has no standard-input pipe.
  int stdinFd = -1;
  // The child's standard output is /dev/null; the record has no pipe for it.
  bool stdoutNull = false;
};
ResultCode ChildProcessCreateWith(Heap* heap, const char16_t* const* argv, int32_t argc,
                                  const ChildProcessOptions* options, ChildProcess** process);

// Like ChildProcessWaitAny, but while waiting it appends what each child
// prints on its standard output to sinks[i], so that a child blocked on a
// full pipe can still end. 0 and the index of the ended process.
ResultCode ChildProcessWaitDraining(uint32_t count, ChildProcess* const* processes, std::string* const* sinks,
                                    int32_t timeout, uint32_t* ended);

// Waits until one of count (1 to 64) processes has ended, for at most timeout
// milliseconds (-1 no limit). 0 with that record in *ended; 1 when a process
// ended but ended is null; ErrorTimeout when none ended in time or the
// request's time-out flag is set; ErrorInvalidArgument for a bad count or a
// null record; ErrorFailure when the wait fails.
ResultCode ChildProcessWaitAny(uint32_t count, ChildProcess* const* processes, int32_t timeout, ChildProcess** ended);

// 1 when the process has ended (within timeout ms, -1 no limit), ErrorTimeout while it runs.
ResultCode ChildProcessWait(ChildProcess* process, int32_t timeout);

// Waits without limit for the process to end, then 0 with its exit code.
// ErrorUnexpected when waiting or querying fails.
ResultCode ChildProcessGetExitCode(ChildProcess* process, int32_t* exitCode);

// Sets the pipe time-outs of the record's streams (ms, 0 no limit).
ResultCode ChildProcessSetTimeouts(ChildProcess* process, uint32_t readTimeout, uint32_t writeTimeout);

// A write-only stream over the child's standard input. Its Close closes the
// pipe, so the child sees the end of its input. Write gives ErrorTimeout when
// the child takes nothing for the write time-out, ErrorFailure when the child
// has closed its input. ErrorUnexpected when that pipe is already closed.
ResultCode ChildProcessStdInStreamCreate(ChildProcess* process, Stream** stream);

// A read-only stream over the child's standard output. Read returns 1 with
// count 0 once the child has closed its output (or exited) and every byte was
// read. ErrorUnexpected when that pipe is already closed.
ResultCode ChildProcessStdOutStreamCreate(ChildProcess* process, Stream** stream);

// Closes the pipes still open and frees the record. The process itself keeps
// running; it is reaped in the background when it ends. Close the record's
// streams before destroying it.
ResultCode ChildProcessDestroy(ChildProcess* process);
