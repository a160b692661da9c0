// A real listener on a free loopback port serving the agent's routes, with
// settings pointing the upstream clients at fake servers.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "config/config.h"
#include "discovery/name_container.h"
#include "http/http.h"
#include "rpc/grpc_cache.h"
#include "support/fake_upstream.h"
#include "support/http_fixture.h"
#include "support/live_upstream.h"
#include "support/recording_upstream.h"
#include "support/test_util.h"

namespace agent::http {

inline constexpr char kIp[] = "10.1.2.3";

inline void PublishSettings(const std::string& transferAddr,
                            const std::function<void(config::GlobalConfig&)>& edit = {}) {
  auto c = std::make_shared<config::GlobalConfig>();
  c->Ip = kIp;
  c->Transfer->Addr = transferAddr;
  c->Transfer->Timeout = 2;
  c->Transfer->Token = "0123456789";
  c->Heartbeat->Timeout = 2;
  c->Http->Enabled = true;
  if (edit) edit(*c);
  config::PublishConfig(c);
}

// Registers addr as the only "heartbeatns" server.
inline void RegisterHbs(const std::string& addr) {
  auto colon = addr.rfind(':');
  discovery::NameNodeContent n;
  n.set_ip(addr.substr(0, colon));
  n.set_port(static_cast<uint32_t>(std::stoul(addr.substr(colon + 1))));
  discovery::GNameContainer().SetNameBatch("heartbeatns", {"/servers/hbs/" + addr}, {n});
}

// Points the upstream clients at `up` (started): transfer and heartbeat
// server. Pooled connections of earlier tests lead to servers that are gone.
inline void UseUpstream(const agent::testing::FakeUpstream& up) {
  PublishSettings(up.Addr());
  RegisterHbs(up.Addr());
  for (auto* pool : {&rpc::GGrpcCache(), &rpc::HbsGrpcCache()}) {
    std::vector<std::string> addrs;
    for (const auto& [a, n] : pool->GetConnNums()) addrs.push_back(a);
    pool->ClearConn(addrs);
  }
}

// A fake collector serving as the transfer and heartbeat server.
class UpstreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(up_.Start());
    UseUpstream(up_);
  }
  agent::testing::FakeUpstream up_;
};

// An upload of one valid value.
inline const std::string kGood =
    "{\"SessionId\":\"s-1\",\"Token\":\"t\",\"MetricValues\":[{\"Metric\":\"sys.cpu.usage\","
    "\"Endpoint\":\"h\",\"Value\":1,\"Timestamp\":1700000000}]}";

// The status line of a raw answer.
inline std::string statusLine(const std::string& raw) { return raw.substr(0, raw.find("\r\n")); }

// A server with the given routes on 127.0.0.1:<free port>.
class Listener {
 public:
  // port 0: any free port.
  explicit Listener(web::Router routes, int port = 0, web::Limits limits = {},
                    web::ServerOptions options = {})
      : srv_(std::move(routes), port, limits, std::move(options)) {}
  int port() const { return srv_.port(); }
  agent::testing::HttpClient Client() const { return srv_.Client(); }
  web::Server& server() { return srv_.server(); }

 private:
  agent::testing::WebServer srv_;
};

}  // namespace agent::http
