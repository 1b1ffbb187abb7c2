#pragma once

// Time as the check cycle sees it: its clocks and its waits, and the one
// way a wait ends early. The cycle takes all of them from here, so that
// tests drive it on a clock of their own that moves only when told.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>

namespace quillmarsh {

// What ends a wait early, as other threads ask it: a stop, or a check now.
// Any thread may call every method.
class Wakeup {
 public:
  // Ends every wait, now and later, and aborts a transfer in progress.
  void requestStop();
  // Ends the wait in progress, or the next one.
  void requestCheckNow();
  // Takes back a stop, for a cycle started anew once the last one ended.
  void clearStop();

  bool stopRequested() const { return stop_.load(std::memory_order_acquire); }
  // The stop flag, as a transfer's progress callback reads it.
  const std::atomic<bool>& stopFlag() const { return stop_; }
  // True, once, when a check-now came since the last call.
  bool takeCheckNow();

  // For a Clock's waits: held while it tests pendingLocked and waits on
  // wakeup(), which every request notifies.
  std::mutex& mutex() { return mu_; }
  std::condition_variable& wakeup() { return cv_; }
  // Whether a stop or a check-now is pending; with mutex() held.
  bool pendingLocked() const { return stopRequested() || check_now_; }
  // Whether a check-now is pending, without taking it.
  bool checkNowPending();

 private:
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::condition_variable cv_;
  bool check_now_ = false;  // guarded by mu_
};

class Clock {
 public:
  using SteadyTime = std::chrono::steady_clock::time_point;
  using UtcTime = std::chrono::system_clock::time_point;

  virtual ~Clock() = default;
  // Monotonic time, for periods and deadlines.
  virtual SteadyTime steadyNow() = 0;
  // Civil time, for expiries.
  virtual UtcTime utcNow() = 0;
  // Blocks until steadyNow() reaches `deadline`, or `signal` has a stop or
  // (unless `check_now_wakes` is false) a check-now pending; returns at once
  // when one already is. The caller reads which from `signal`.
  virtual void waitUntil(SteadyTime deadline, Wakeup& signal, bool check_now_wakes = true) = 0;

  // Blocks until one of the `count` descriptors `fds` (a negative one is
  // skipped) is readable or hung up, steadyNow() reaches `deadline`, or a
  // slice of at most kDescriptorSlice has passed, whichever comes first;
  // the caller then looks again at what it waits for, and at a stop, which
  // this does not watch. May return early; never fails.
  virtual void waitReadable(const int* fds, int count, SteadyTime deadline) = 0;

  // Blocks, `lock` (of `cv`'s mutex) held as a condition variable's wait
  // holds it, until `done()` or steadyNow() reaches `deadline`; returns
  // done(). For a wait on what another thread of this process says.
  virtual bool waitFor(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, SteadyTime deadline,
                       const std::function<bool()>& done) = 0;

  // Blocks the calling thread for `d`; nothing ends it early.
  virtual void pause(std::chrono::milliseconds d) = 0;

  // The longest a waitReadable blocks on the system's clock: a stop is
  // heard within it.
  static constexpr std::chrono::milliseconds kDescriptorSlice{100};
};

// The system's steady and civil clocks, waiting on the signal's condition
// variable. Lives as long as the process; any thread.
Clock& systemClock();

}  // namespace quillmarsh
