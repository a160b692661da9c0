// A real clock whose monotonic reading can be moved ahead, for code that
// really waits (on sockets, on ZooKeeper) while a test checks what a long
// silence would mean: sleeps and wall time stay real.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <stop_token>

#include "common/clock.h"

namespace agent::testing {

class AheadClock : public Clock {
 public:
  AheadClock() : real_(GetClock()) {}
  std::chrono::system_clock::time_point Now() override { return real_.Now(); }
  std::chrono::steady_clock::time_point SteadyNow() override {
    return real_.SteadyNow() + std::chrono::nanoseconds(ahead_.load());
  }
  bool SleepFor(std::chrono::nanoseconds d, std::stop_token stop) override {
    return real_.SleepFor(d, stop);
  }
  void Advance(std::chrono::nanoseconds d) { ahead_ += d.count(); }

 private:
  Clock& real_;  // the clock installed before, kept alive by the seam
  std::atomic<int64_t> ahead_{0};
};

// Installs an AheadClock for the scope, then restores the real clock.
class ScopedAheadClock {
 public:
  ScopedAheadClock() : clock_(std::make_shared<AheadClock>()) { SetClockForTest(clock_); }
  ~ScopedAheadClock() { SetClockForTest(nullptr); }
  AheadClock* operator->() { return clock_.get(); }

 private:
  std::shared_ptr<AheadClock> clock_;
};

}  // namespace agent::testing
