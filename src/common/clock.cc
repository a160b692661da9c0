/*
 * Supplies the real clock behind the Clock interface, and a manual FakeClock for tests.
 * SystemClock reads the system and steady clocks. It sleeps either plainly or on a condition
 * variable that a stop request wakes. FakeClock keeps its wall time, monotonic time and slept
 * total in one mutex-guarded State, so a sleep moves both times by the same amount.
 */
#include "common/clock.h"

#include <condition_variable>
#include <mutex>
#include <thread>

namespace agent {
namespace {

// Taken once during static initialisation; MonotonicSinceStart measures from this point.
const std::chrono::steady_clock::time_point kProcessStart = std::chrono::steady_clock::now();

class SystemClock : public Clock {
 public:
  std::chrono::system_clock::time_point Now() override { return std::chrono::system_clock::now(); }
  std::chrono::steady_clock::time_point SteadyNow() override {
    return std::chrono::steady_clock::now();
  }
  bool SleepFor(std::chrono::nanoseconds d, std::stop_token stop) override {
    if (!stop.stop_possible()) {
      std::this_thread::sleep_for(d);
      return true;
    }
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lk(mu);
    // The predicate is never true, so the wait ends only when d runs out or a stop is requested;
    // the return value then tells the two apart.
    cv.wait_for(lk, stop, d, [] { return false; });
    return !stop.stop_requested();
  }
  bool MovesByItself() const override { return true; }
};

}  // namespace

Clock& RealClock() {
  // Never destroyed: threads of process-wide pools may still sleep on it at exit.
  static SystemClock* real = new SystemClock();
  return *real;
}

double MonotonicSinceStart() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - kProcessStart).count();
}

struct FakeClock::State {
  mutable std::mutex mu;
  std::chrono::system_clock::time_point now;
  std::chrono::steady_clock::time_point steady;
  std::chrono::nanoseconds slept{0};
};

// Copies of a FakeClock share one State through the shared pointer, so every copy sees the same
// time.
FakeClock::FakeClock(std::chrono::system_clock::time_point start) : s_(std::make_shared<State>()) {
  s_->now = start;
  s_->steady = std::chrono::steady_clock::time_point{};
}

std::chrono::system_clock::time_point FakeClock::Now() {
  std::lock_guard g(s_->mu);
  return s_->now;
}

std::chrono::steady_clock::time_point FakeClock::SteadyNow() {
  std::lock_guard g(s_->mu);
  return s_->steady;
}

bool FakeClock::SleepFor(std::chrono::nanoseconds d, std::stop_token stop) {
  // A sleep asked for after a stop neither moves time nor counts as slept.
  if (stop.stop_requested()) return false;
  Advance(d);
  std::lock_guard g(s_->mu);
  s_->slept += d;
  return true;
}

void FakeClock::Advance(std::chrono::nanoseconds d) {
  std::lock_guard g(s_->mu);
  s_->now += std::chrono::duration_cast<std::chrono::system_clock::duration>(d);
  s_->steady += std::chrono::duration_cast<std::chrono::steady_clock::duration>(d);
}

std::chrono::nanoseconds FakeClock::Slept() const {
  std::lock_guard g(s_->mu);
  return s_->slept;
}

}  // namespace agent
