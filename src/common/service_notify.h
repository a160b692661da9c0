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

namespace agent::service {

// "READY=1"; false when nothing was sent (no manager, or it failed).
bool NotifyReady();
// "STOPPING=1".
bool NotifyStopping();

// Loops whose turning the watchdog stands for. Each watched loop beats on
// every turn; a loop silent for longer than its allowance counts as hung.
class Liveness {
 public:
  void Watch(const std::string& name, std::chrono::nanoseconds maxSilence);
  void Beat(const std::string& name);
  // Names of watched loops silent for longer than allowed, on the steady
  // clock of the time seam.
  std::vector<std::string> Stale() const;

 private:
  struct Loop {
    std::string name;
    std::chrono::nanoseconds maxSilence;
    std::chrono::steady_clock::time_point last;
  };
  mutable std::mutex mu_;
  std::vector<Loop> loops_;
};

// The process-wide registry the watchdog consults.
Liveness& ProcessLiveness();

// Called by the every-second ticker: sends "WATCHDOG=1" when the manager asked
// for pings (WATCHDOG_USEC) and no watched loop is stale; withholding a ping is
// logged once per stale spell. True when a ping was sent.
bool FeedWatchdog(Liveness& live = ProcessLiveness());

}  // namespace agent::service
