#include "discovery/agent_names.h"

namespace agent::ns {

discovery::NameTable BuildNameTable(const NameSettings& s) {
  discovery::NameTable t{{kHeartbeatNs, s.heartbeat_ns}, {kTransferNs, s.transfer_ns}};
  if (!s.transfer_gray.empty()) t[kTransferGray] = s.transfer_gray;
  return t;
}

NameService::NameService(NameSettingsFn settings, discovery::NameContainer& container,
                         std::chrono::nanoseconds pollEvery, timer::TimerPool* timers)
    : settings_(std::move(settings)),
      container_(container),
      pollEvery_(pollEvery),
      timers_(timers) {}

NameService::~NameService() {
  stop_.request_stop();
  if (poll_) timers_->Remove(*poll_);
  container_.SetConnStrSource(nullptr);
}

void NameService::Start(std::stop_token stop) {
  // Reconnects and watches follow the connect string as it is now, so a
  // corrected one (through the debug route or a reload) is used at once.
  container_.SetConnStrSource([this] { return settings_().zk; });
  NameSettings s = settings_();
  table_ = BuildNameTable(s);
  discovery::InitNameService(container_, s.zk, table_, stop);
  if (stop.stop_requested()) return;
  PeriodicJob poll;
  poll.name = "name service poll";
  poll.run = [this] {
    discovery::InitListNameService(container_, settings_().zk, table_, stop_.get_token());
  };
  poll.period = [every = pollEvery_]() -> std::optional<std::chrono::nanoseconds> { return every; };
  poll.fixedRate = false;  // the pause counts from the end of a poll
  poll.firstDelay = pollEvery_;
  // A poll waits for ZooKeeper while it is away; the pool's other jobs go on.
  poll.limit = std::chrono::seconds(60);
  poll.stop = stop_.get_token();
  if (!timers_) timers_ = &timer::SharedPool();
  poll_ = timers_->Add(std::move(poll));
}

void InitNameService(NameSettingsFn settings) {
  // Runs until the process exits.
  static auto* service = new NameService(std::move(settings), discovery::GNameContainer());
  service->Start();
}

}  // namespace agent::ns
