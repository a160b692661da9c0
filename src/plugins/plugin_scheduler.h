// One plan item run at its period: Schedule starts a task that waits a random
// offset within the first period, then runs the plugin on every tick of the
// period. Runs of one plan never overlap; a run longer than the period delays
// the next one, and of the ticks that fall due meanwhile only one is kept.
#pragma once

#include <stop_token>
#include <thread>

#include "common/service_notify.h"
#include "common/status.h"
#include "plugins/plugin.h"

namespace agent::plugins {

class PluginScheduler {
 public:
  // The task reports its runs to live: a run that never ends stops the
  // watchdog pings.
  // Runs read their settings from `settings` and send through `upstream`,
  // which must outlive the scheduler.
  PluginScheduler(PluginItem plugin, PluginSettingsFn settings, rpc::Upstream& upstream,
                  service::Liveness& live = service::ProcessLiveness());
  // Stops the task and waits for a run in progress to end.
  ~PluginScheduler();
  PluginScheduler(const PluginScheduler&) = delete;
  PluginScheduler& operator=(const PluginScheduler&) = delete;

  // Starts the task and returns. A plan whose Frequency is below 1 has no
  // period: it is refused with an ERROR line, as is a second call.
  Status Schedule();
  // Asks the task to end; a run in progress finishes first.
  void Stop();

  const PluginItem& Plugin() const { return Plugin_; }

 private:
  void run(std::stop_token stop);

  PluginItem Plugin_;
  PluginSettingsFn settings_;
  rpc::Upstream& upstream_;
  service::Liveness& live_;
  std::jthread task_;
};

}  // namespace agent::plugins
