// The time seam. Every piece of time-driven logic asks this module for the wall
// clock, the monotonic clock and for sleeping, so tests can substitute a fake
// clock and drive long pauses in microseconds.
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
};

// The process-wide clock (the real one unless a test installed another): the
// clock of Env::Default() and of every Env built without a clock of its own.
// Components take their clock from the Env they are handed; this is left for
// the pieces not converted yet and for tests that drive process-wide instances.
Clock& GetClock();
// The real clock, whatever a test installed: for clocks that build on it.
Clock& RealClock();
// Installs a clock for tests; nullptr restores the real clock. Code that runs
// meanwhile sees the old clock or the new one; clocks installed earlier stay
// alive, so a sleep on one is never left without its clock.
void SetClockForTest(std::shared_ptr<Clock> clock);

// Shorthands.
inline std::chrono::system_clock::time_point Now() { return GetClock().Now(); }
inline int64_t NowUnix() {
  return std::chrono::duration_cast<std::chrono::seconds>(Now().time_since_epoch()).count();
}
inline bool SleepFor(std::chrono::nanoseconds d, std::stop_token stop = {}) {
  return GetClock().SleepFor(d, stop);
}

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
