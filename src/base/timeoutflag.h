// The request's time-out flag. The script host's watchdog thread sets it when
// a request runs past its time limit; native code that can block (socket and
// pipe waits) polls it in short slices and gives up with ErrorTimeout, so a
// script stuck in a native wait is stopped as surely as one running script
// code. The host clears it before each request.
#pragma once

// Sets (true) or clears (false) the flag. Safe from any thread.
void TimeoutFlagSet(bool set);
// True while the flag is set. Safe from any thread.
bool TimeoutFlagIsSet();

// Longest single wait, in milliseconds, of a blocking call that obeys the
// flag: it bounds how late a set flag is noticed.
constexpr int TimeoutFlagSliceMs = 100;

// A library call that blocks inside a client library (a database statement
// waiting on its server) cannot poll the flag: its module sets a hook that
// the thread setting the flag calls right after, to cancel that call. One
// hook per process; null removes it. The hook runs on the watchdog's thread.
void TimeoutFlagSetHook(void (*hook)());
