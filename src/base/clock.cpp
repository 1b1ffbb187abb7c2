/*
 * Carries out the check cycle's waits and the requests that end them early. A request sets its
 * flag under the mutex, then notifies; waitUntil tests the flags under that mutex, so it also sees
 * requests made before it began. A stop holds until clearStop; takeCheckNow uses up a check-now.
 */
#include "base/clock.hpp"

#include <poll.h>

#include <algorithm>
#include <thread>

namespace quillmarsh {

void Wakeup::requestStop() {
  {
    // Without the lock, a stop landing between a waiter's test and its sleep would be missed until
    // the deadline.
    std::lock_guard<std::mutex> lock(mu_);
    stop_.store(true, std::memory_order_release);
  }
  cv_.notify_all();
}

void Wakeup::clearStop() {
  std::lock_guard<std::mutex> lock(mu_);
  stop_.store(false, std::memory_order_release);
}

void Wakeup::requestCheckNow() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    check_now_ = true;
  }
  cv_.notify_all();
}

bool Wakeup::takeCheckNow() {
  std::lock_guard<std::mutex> lock(mu_);
  const bool was = check_now_;
  check_now_ = false;
  return was;
}

bool Wakeup::checkNowPending() {
  std::lock_guard<std::mutex> lock(mu_);
  return check_now_;
}

namespace {

class SystemClock : public Clock {
 public:
  SteadyTime steadyNow() override { return std::chrono::steady_clock::now(); }
  UtcTime utcNow() override { return std::chrono::system_clock::now(); }
  void waitUntil(SteadyTime deadline, Wakeup& signal, bool check_now_wakes) override {
    std::unique_lock<std::mutex> lock(signal.mutex());
    // With check_now_wakes false, a check-now's notify only reruns the test; the flag stays
    // pending.
    signal.wakeup().wait_until(
        lock, deadline, [&] { return check_now_wakes ? signal.pendingLocked() : signal.stopRequested(); });
  }
  bool waitFor(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, SteadyTime deadline,
               const std::function<bool()>& done) override {
    return cv.wait_until(lock, deadline, done);
  }
  void pause(std::chrono::milliseconds d) override { std::this_thread::sleep_for(d); }
  void waitReadable(const int* fds, int count, SteadyTime deadline) override {
    pollfd p[4];
    nfds_t n = 0;
    for (int i = 0; i < count && n < 4; ++i) {
      if (fds[i] >= 0) p[n++] = pollfd{fds[i], POLLIN, 0};
    }
    // Rounded up, so 0.4 ms left polls for 1 ms instead of spinning at 0.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - steadyNow());
    // A passed deadline gives 0, since poll takes a negative timeout as endless; 5 s left gives
    // 100 ms.
    const auto wait = std::clamp(left, std::chrono::milliseconds(0), kDescriptorSlice);
    (void)::poll(p, n, static_cast<int>(wait.count()));
  }
};

}  // namespace

Clock& systemClock() {
  static SystemClock clock;
  return clock;
}

}  // namespace quillmarsh
