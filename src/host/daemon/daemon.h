// The supervisor: started with -listen, the process binds the socket itself,
// keeps a set of workers of its own executable running on it (the socket on
// their fd 0, their settings in the environment) and stops them all on
// SIGINT or SIGTERM. Without -listen it only prepares the process to be a
// worker.
#pragma once
#include <cstdint>

#include "base/result.h"

struct CmdLine;

// 1: go on as a worker; 0: end the program with status 0 (after
// supervising until SIGINT or SIGTERM, at once for -install and -service, or
// for a worker whose -ppid is not its parent); negative: failure (a port,
// address or -children that cannot be used, a socket that cannot be bound,
// a worker that cannot be started). Writes gHostSettings.ParentProcessId
// from -ppid; a worker of a supervisor ends when the supervisor dies.
ResultCode DaemonStart(CmdLine* cmdLine);

// Supervises workers until SIGINT or SIGTERM. settings: protocol text
// ("udp" or "tcp"), children text, then the port text or the address text
// and the port text; count is 3 or 4.
void DaemonProc(const char16_t* const* settings, uint32_t count);

// Asks the supervisor to stop the whole set of workers (Application.Exit).
// The -ppid value is only trusted when it is this process's real parent:
// ErrorAccessDenied otherwise, 1 when there is no supervisor (no -ppid).
ResultCode DaemonSignalSupervisor();
