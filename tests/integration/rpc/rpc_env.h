// What the upstream client tests share: a logger writing to a temporary
// directory, settings, registrations in a name container, sample values, and
// a clean slate for the process-wide pools and counters.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "config/config.h"
#include "discovery/name_container.h"
#include "log/log.h"
#include "rpc/counters.h"
#include "rpc/grpc_cache.h"
#include "support/live_upstream.h"
#include "support/log_capture.h"
#include "support/test_util.h"
#include "wire/json_form.h"

namespace agent::rpc {

using agent::testing::LogMark;
using agent::testing::LogSince;
using agent::testing::LogText;

inline constexpr char kIp[] = "10.1.2.3";
inline constexpr char kToken[] = "0123456789";

// Publishes settings for the clients: address, token, 5 s deadlines; `edit`
// changes them further.
inline void PublishSettings(const std::function<void(config::GlobalConfig&)>& edit = {}) {
  auto c = std::make_shared<config::GlobalConfig>();
  c->Ip = kIp;
  c->Transfer->Timeout = 5;
  c->Transfer->Token = kToken;
  c->Heartbeat->Timeout = 5;
  if (edit) edit(*c);
  config::PublishConfig(c);
}

// Registers the "ip:port" addresses under shortName, as the name service does.
inline void Register(discovery::NameContainer& c, const std::string& shortName,
                     const std::vector<std::string>& addrs) {
  std::vector<std::string> paths;
  std::vector<discovery::NameNodeContent> contents;
  for (const auto& a : addrs) {
    auto colon = a.rfind(':');
    discovery::NameNodeContent n;
    n.set_ip(a.substr(0, colon));
    n.set_port(static_cast<uint32_t>(std::stoul(a.substr(colon + 1))));
    paths.push_back("/servers/" + shortName + "/" + a);
    contents.push_back(n);
  }
  c.SetNameBatch(shortName, paths, contents);
}

inline std::vector<wire::MetricValue> Values(int n, const std::string& metric = "sys.host.cpu") {
  std::vector<wire::MetricValue> out;
  for (int i = 0; i < n; i++) {
    wire::MetricValue v;
    v.set_metric(metric);
    v.set_endpoint(kIp);
    v.set_value(i + 0.5);
    v.set_timestamp(1700000000 + i);
    v.set_metrictype("gauge");
    v.set_frequency(10);
    out.push_back(v);
  }
  return out;
}

// The agent's upstream, reading the settings published above at every call.
inline GrpcUpstream& Up() { return agent::testing::LiveUpstream(); }

// One attempt of the values as one of the agent's own batches, which the
// pipeline holds as the request that sends it.
inline Status UpdateValues(const std::vector<wire::MetricValue>& vs, int attempt) {
  quorvane3::TransferRequest req;
  req.mutable_metricvalues()->Add(vs.begin(), vs.end());
  return Up().Update(req, attempt);
}
inline Status UpdateGaryValues(const std::vector<wire::MetricValue>& vs) {
  quorvane3::TransferRequest req;
  req.mutable_metricvalues()->Add(vs.begin(), vs.end());
  return Up().UpdateGary(req);
}

inline void EmptyPool(GrpcCache& pool) {
  std::vector<std::string> addrs;
  for (const auto& [a, n] : pool.GetConnNums()) addrs.push_back(a);
  pool.ClearConn(addrs);
}

inline void ResetCounters() {
  for (auto* c : {&TransferSuccessNum, &TransferCurrentLatency, &TransferMaxLatency,
                  &TransferCreateGrpcConnections, &HbsCreateGrpcConnections, &ThirdPartSuccessNum,
                  &ThirdPartCurrentLatency, &ThirdPartMaxLatency, &ThirdPartInvalidPoints,
                  &ThirdPartGraySuccessNum, &ThirdPartGrayCurrentLatency, &ThirdPartGrayMaxLatency,
                  &ThirdPartGrayInvalidPoints})
    c->store(0);
}

// The process-wide pools, name container and counters as a fresh process has
// them, with settings published.
class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    PublishSettings();
    EmptyPool(GGrpcCache());
    EmptyPool(HbsGrpcCache());
    ResetCounters();
    for (const char* n : {"transferns", "transfergray", "heartbeatns"})
      discovery::GNameContainer().ClearNameValues(n);
  }
};

}  // namespace agent::rpc
