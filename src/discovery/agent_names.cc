#include "discovery/agent_names.h"

#include <pthread.h>

#include "common/clock.h"

namespace agent::ns {

discovery::NameTable BuildNameTable(const NameSettings& s) {
  discovery::NameTable t{{kHeartbeatNs, s.heartbeat_ns}, {kTransferNs, s.transfer_ns}};
  if (!s.transfer_gray.empty()) t[kTransferGray] = s.transfer_gray;
  return t;
}

NameService::NameService(NameSettingsFn settings, discovery::NameContainer& container,
                         std::chrono::nanoseconds pollEvery)
    : settings_(std::move(settings)), container_(container), pollEvery_(pollEvery) {}

NameService::~NameService() {
  poll_.request_stop();
  if (poll_.joinable()) poll_.join();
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
  poll_ = std::jthread([this](std::stop_token st) {
    pthread_setname_np(pthread_self(), "zk-poll");
    pollLoop(st);
  });
}

void NameService::pollLoop(std::stop_token stop) {
  while (SleepFor(pollEvery_, stop) && !stop.stop_requested()) {
    discovery::InitListNameService(container_, settings_().zk, table_, stop);
  }
}

void InitNameService(NameSettingsFn settings) {
  // Runs until the process exits.
  static auto* service = new NameService(std::move(settings), discovery::GNameContainer());
  service->Start();
}

}  // namespace agent::ns
