// A test clock whose wall time can be stepped (as NTP does) apart from its
// monotonic time. Sleeping advances both at once, after an optional hook, so a
// fixture can change while the code under test sleeps.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <stop_token>

#include "common/clock.h"

namespace agent::testing {

class SteppingClock : public Clock {
 public:
  explicit SteppingClock(int64_t startUnix = 1700000000)
      : wall_(std::chrono::seconds(startUnix)) {}
  std::chrono::system_clock::time_point Now() override {
    std::lock_guard g(mu_);
    return wall_;
  }
  std::chrono::steady_clock::time_point SteadyNow() override {
    std::lock_guard g(mu_);
    return steady_;
  }
  bool SleepFor(std::chrono::nanoseconds d, std::stop_token stop) override {
    if (stop.stop_requested()) return false;
    if (onSleep) onSleep();
    Advance(d);
    return true;
  }
  void Advance(std::chrono::nanoseconds d) {
    std::lock_guard g(mu_);
    wall_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(d);
    steady_ += std::chrono::duration_cast<std::chrono::steady_clock::duration>(d);
  }
  void StepWall(std::chrono::nanoseconds d) {
    std::lock_guard g(mu_);
    wall_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(d);
  }
  std::function<void()> onSleep;  // run before each sleep, when set

 private:
  std::mutex mu_;
  std::chrono::system_clock::time_point wall_;
  std::chrono::steady_clock::time_point steady_{std::chrono::hours(1000)};
};

}  // namespace agent::testing
