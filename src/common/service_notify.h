// Telling a service manager how the agent is doing, over the notification
// socket that systemd hands to a Type=notify service (NOTIFY_SOCKET): ready
// once start-up is done, stopping when a stop begins, and watchdog pings while
// the loops that matter keep turning, so a hung agent is restarted.
//
// Without a service manager (no NOTIFY_SOCKET, no WATCHDOG_USEC) every call
// does nothing.
#pragma once

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "common/env.h"

namespace agent::service {

// "READY=1"; false when nothing was sent (no manager, or it failed).
bool NotifyReady();
// "STOPPING=1".
bool NotifyStopping();

// Loops whose turning the watchdog stands for. Each watched loop beats on
// every turn; a loop silent for longer than its allowance counts as hung. A
// loop that waits for work (a consumer on an empty queue, a periodic job
// between runs) says so with Idle: waiting is not hanging, and its silence
// counts again from its next Beat.
class Liveness {
 public:
  // Silences are measured on env's monotonic clock (env is kept by reference).
  explicit Liveness(const Env& env = Env::Default()) : env_(&env) {}
  void Watch(const std::string& name, std::chrono::nanoseconds maxSilence);
  void Beat(const std::string& name);
  void Idle(const std::string& name);
  // A loop that ended for good.
  void Forget(const std::string& name);
  // Names of watched loops silent for longer than allowed.
  std::vector<std::string> Stale() const;

 private:
  struct Loop {
    std::string name;
    std::chrono::nanoseconds maxSilence;
    std::chrono::steady_clock::time_point last;
    bool idle = false;
  };
  const Env* env_;
  mutable std::mutex mu_;
  std::vector<Loop> loops_;
};

// The process-wide registry the watchdog consults.
Liveness& ProcessLiveness();

// One turn of a watched loop, on the calling thread: beats when it begins and
// marks the loop idle when it ends. While it lasts, StillTurning() on this
// thread beats the loop, so that long work deep inside a turn (a send attempt
// that ended, a pause between attempts) shows that the turn goes on; a turn
// that shows nothing for longer than the allowance is hung.
class Turn {
 public:
  Turn(Liveness& live, std::string name);
  ~Turn();
  Turn(const Turn&) = delete;
  Turn& operator=(const Turn&) = delete;

 private:
  friend void StillTurning();
  Liveness& live_;
  std::string name_;
  Turn* outer_;
};
void StillTurning();

// Called by the every-second ticker: sends "WATCHDOG=1" when the manager asked
// for pings (WATCHDOG_USEC) and no watched loop is stale; withholding a ping is
// logged once per stale spell. True when a ping was sent.
bool FeedWatchdog(Liveness& live = ProcessLiveness());

}  // namespace agent::service
