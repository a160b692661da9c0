// A real clock whose monotonic reading can be moved ahead, for code that
// really waits (on sockets, on ZooKeeper) while a test checks what a long
// silence would mean: sleeps and wall time stay real. A test hands it to what
// it builds through an Env:
//
//   auto clock = std::make_shared<AheadClock>();
//   const Env env(clock);
//   service::Liveness live(env);
//   ...
//   clock->Advance(std::chrono::hours(1));
#pragma once

#include <atomic>
#include <chrono>
#include <stop_token>

#include "common/clock.h"

namespace agent::testing {

class AheadClock : public Clock {
 public:
  std::chrono::system_clock::time_point Now() override { return RealClock().Now(); }
  std::chrono::steady_clock::time_point SteadyNow() override {
    return RealClock().SteadyNow() + std::chrono::nanoseconds(ahead_.load());
  }
  bool SleepFor(std::chrono::nanoseconds d, std::stop_token stop) override {
    return RealClock().SleepFor(d, stop);
  }
  void Advance(std::chrono::nanoseconds d) { ahead_ += d.count(); }

 private:
  std::atomic<int64_t> ahead_{0};
};

}  // namespace agent::testing
