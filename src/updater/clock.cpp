#include "updater/clock.hpp"

namespace quillmarsh {

void CycleSignal::requestStop() {
  {
    // Though atomic, the flag changes under the mutex: a waiter between its test and its sleep
    // would otherwise miss the notify.
    std::lock_guard<std::mutex> lock(mu_);
    stop_.store(true, std::memory_order_release);
  }
  cv_.notify_all();
}

void CycleSignal::requestCheckNow() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    check_now_ = true;
  }
  cv_.notify_all();
}

bool CycleSignal::takeCheckNow() {
  std::lock_guard<std::mutex> lock(mu_);
  const bool was = check_now_;
  check_now_ = false;
  return was;
}

namespace {

class SystemClock : public Clock {
 public:
  SteadyTime steadyNow() override { return std::chrono::steady_clock::now(); }
  UtcTime utcNow() override { return std::chrono::system_clock::now(); }
  void waitUntil(SteadyTime deadline, CycleSignal& signal) override {
    std::unique_lock<std::mutex> lock(signal.mutex());
    signal.wakeup().wait_until(lock, deadline, [&] { return signal.pendingLocked(); });
  }
};

}  // namespace

Clock& systemClock() {
  static SystemClock clock;
  return clock;
}

}  // namespace quillmarsh
