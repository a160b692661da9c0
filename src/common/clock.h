// The time seam. Time-driven logic reads the wall clock, the monotonic clock
// and sleeps through the Clock of the Env it is handed (common/env.h), so tests
// hand in a fake clock and drive long pauses in microseconds.
#pragma once

#include <chrono>
#include <memory>
#include <stop_token>

namespace agent {

class Clock {
 public:
  virtual ~Clock() = default;
  virtual std::chrono::system_clock::time_point Now() = 0;
  virtual std::chrono::steady_clock::time_point SteadyNow() = 0;
  // Sleeps for d or until stop is requested; returns false when stopped early.
  virtual bool SleepFor(std::chrono::nanoseconds d, std::stop_token stop = {}) = 0;
  // Whether time passes while nobody sleeps on the clock. A test's clock
  // moves when slept on: a sleep planned on work still in progress would move
  // time under that work.
  virtual bool MovesByItself() const { return false; }
};

// The real clock (wall time, the monotonic clock, real sleeps): the clock of
// Env::Default() and of every Env built without a clock of its own.
Clock& RealClock();

// Seconds on the monotonic clock since the process started.
double MonotonicSinceStart();

// A manual clock for tests: time moves only when a sleeper sleeps or Advance is
// called. Sleeps return at once after advancing the time they asked for.
class FakeClock : public Clock {
 public:
  explicit FakeClock(std::chrono::system_clock::time_point start);
  std::chrono::system_clock::time_point Now() override;
  std::chrono::steady_clock::time_point SteadyNow() override;
  bool SleepFor(std::chrono::nanoseconds d, std::stop_token stop = {}) override;
  void Advance(std::chrono::nanoseconds d);
  // Total time asked for by sleepers, for assertions on pauses.
  std::chrono::nanoseconds Slept() const;

 private:
  struct State;
  std::shared_ptr<State> s_;
};

}  // namespace agent
