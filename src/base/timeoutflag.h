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
