// The part of an upstream fake that only takes batches: no heartbeat server is
// behind it, and it speaks under the identity a test sets.
#pragma once

#include <string>

#include "rpc/upstream.h"

namespace agent::testing {

class BatchOnlyUpstream : public rpc::Upstream {
 public:
  Result<quorvane3::HeartbeatAliveResponse> MineHeartbeatAlive(int64_t,
                                                               const std::string&) override {
    return Status::Error("no heartbeat server");
  }
  Result<quorvane3::AgentPluginsResponse> MinePlugins(const std::string&) override {
    return Status::Error("no heartbeat server");
  }
  Result<quorvane3::KernelLogConfResponse> MineKernelLogKeywords(const std::string&) override {
    return Status::Error("no heartbeat server");
  }
  std::string HostIp() override { return hostIp; }
  bool GrayEnabled() override { return grayEnabled; }

  // What HostIp and GrayEnabled answer; set before the calls.
  std::string hostIp = "127.0.0.1";
  bool grayEnabled = false;
};

}  // namespace agent::testing
