// The environment a component runs in: its clock (wall time, monotonic time,
// sleeping) and the root that host paths under /proc, /sys and /etc resolve
// against. Components take the Env they use (through their settings or
// constructors, defaulting to Env::Default()), so a test builds its own with
// a fake clock and a fixture tree and hands it in instead of swapping
// process-wide state.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

#include "common/clock.h"

namespace agent {

class Env {
 public:
  // The real clock at the root "/".
  Env();
  // A null clock means the real clock (RealClock); the root is trimmed of
  // trailing slashes ("" means "/").
  explicit Env(std::shared_ptr<Clock> clock, std::string root = "/");
  // The real clock at `root`.
  explicit Env(std::string root) : Env(std::shared_ptr<Clock>(), std::move(root)) {}

  // The process's environment: the real clock, and the root main sets once
  // at start-up (AGENT_HOST_ROOT) before anything reads it.
  static Env& Default();

  Clock& clock() const { return *clock_; }
  const std::string& Root() const { return root_; }
  // Root joined with an absolute host path such as "/proc/stat".
  std::string HostPath(std::string_view abs_path) const;

  std::chrono::system_clock::time_point Now() const { return clock_->Now(); }
  std::chrono::steady_clock::time_point SteadyNow() const { return clock_->SteadyNow(); }
  int64_t NowUnix() const {
    return std::chrono::duration_cast<std::chrono::seconds>(Now().time_since_epoch()).count();
  }
  // Sleeps for d or until stop is requested; returns false when stopped early.
  bool SleepFor(std::chrono::nanoseconds d, std::stop_token stop = {}) const {
    return clock_->SleepFor(d, stop);
  }

  // Only for start-up, before any reader runs (the root is not guarded).
  void SetRoot(std::string root);

 private:
  std::shared_ptr<Clock> clock_;
  std::string root_;
};

}  // namespace agent
