// The agent's own short names and their upkeep.
//
// Start-up calls InitNameService once, with a callback that reads the current
// settings. The table of short names is built from the first reading and fixed
// from then on; the poll that re-reads every list each 300 seconds reads the
// ZooKeeper connect string afresh each time.
//
//   "transferns"   <- transfer_ns    (always)
//   "heartbeatns"  <- heartbeat_ns   (always)
//   "transfergray" <- transfer_gray  (only when not empty)
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>

#include "discovery/name_container.h"
#include "timer/timer_pool.h"

namespace agent::ns {

inline constexpr char kTransferNs[] = "transferns";
inline constexpr char kHeartbeatNs[] = "heartbeatns";
inline constexpr char kTransferGray[] = "transfergray";

struct NameSettings {
  std::string zk;             // ZooKeeper connect string
  std::string transfer_ns;    // path of the collection servers
  std::string transfer_gray;  // path of the gray collection servers, may be empty
  std::string heartbeat_ns;   // path of the heartbeat servers
};
using NameSettingsFn = std::function<NameSettings()>;

discovery::NameTable BuildNameTable(const NameSettings& s);

class NameService {
 public:
  static constexpr std::chrono::seconds kPollEvery{300};

  // The poll is a job of `timers` (nullptr: the process-wide pool).
  NameService(NameSettingsFn settings, discovery::NameContainer& container,
              std::chrono::nanoseconds pollEvery = kPollEvery, timer::TimerPool* timers = nullptr);
  // Stops the poll and waits for a poll in progress.
  ~NameService();
  NameService(const NameService&) = delete;
  NameService& operator=(const NameService&) = delete;

  // Reads every list once with a watch, on the caller's thread (waiting for
  // ZooKeeper as long as it takes, unless stop is requested), then starts the
  // poll. Call once.
  void Start(std::stop_token stop = {});
  const discovery::NameTable& table() const { return table_; }

 private:
  NameSettingsFn settings_;
  discovery::NameContainer& container_;
  const std::chrono::nanoseconds pollEvery_;
  timer::TimerPool* timers_;
  discovery::NameTable table_;
  std::stop_source stop_;  // ends a poll that waits for ZooKeeper
  std::optional<timer::TimerPool::JobId> poll_;
};

// What start-up calls: builds the table, reads the lists into the process-wide
// container and starts the poll. Returns once every list has been read once.
void InitNameService(NameSettingsFn settings);

}  // namespace agent::ns
