#include "base/timeoutflag.h"

#include <atomic>

namespace {
// Lock-free, so the watchdog may set it from any thread or signal context.
std::atomic<bool> timeoutFlag{false};
static_assert(std::atomic<bool>::is_always_lock_free, "the time-out flag must be lock-free");
std::atomic<void (*)()> timeoutHook{nullptr};
}  // namespace

void TimeoutFlagSet(bool set) {
  timeoutFlag.store(set, std::memory_order_release);
  if (!set) return;
  if (void (*hook)() = timeoutHook.load(std::memory_order_acquire)) hook();
}

void TimeoutFlagSetHook(void (*hook)()) { timeoutHook.store(hook, std::memory_order_release); }

bool TimeoutFlagIsSet() { return timeoutFlag.load(std::memory_order_acquire); }
