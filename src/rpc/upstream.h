// The one seam between the agent and the collection servers.
//
// Upstream is what the pipeline, the plugin runner and the upload and relay
// routes send through; each call makes exactly one attempt (retries, breaker
// and spooling are the caller's):
//
//   Update              an agent batch to the normal servers; attempt 0 logs
//                       the request. An empty batch sends nothing.
//   UpdateGary          the same to the gray servers.
//   StringUpdate        text-valued records to the normal servers.
//   ThirdPartUpload     a batch uploaded with its own token (local programs,
//   ThirdPartGaryUpload relayed mini hosts), turned into a result record
//                       (third_part.h); retry 0 logs the request.
//   MineHeartbeatAlive  the heartbeat server's calls (hbs_client.h), for this
//   MinePlugins         host's alive job and for the relayed mini hosts.
//   MineKernelLogKeywords
//
// HostIp and GrayEnabled tell the callers the identity the agent speaks
// under (the `ip` setting) and whether a gray cluster takes a copy of what
// goes to the normal one (`transfer.gray` set).
//
// The interface is header-only: the pipeline and the plugin runner see it
// without linking the gRPC client; test fakes implement it.
//
// GrpcUpstream is the agent's own, built once at start-up. It owns address
// choice (`transfer.addr` for the normal servers when set, else a random
// registered "transferns" server; always a random "transfergray" server for
// the gray ones) and channel opening (Update borrows a pooled connection,
// every other call opens one for itself). The agent's own batches carry a
// fresh session id, the `ip` setting and `transfer.token`; the deadline is
// `transfer.timeout` seconds. The heartbeat calls borrow a connection from
// the heartbeat pool (the server the hash ring assigns to `ip`) with a
// deadline of `heartbeat.timeout` seconds. The settings are read afresh for every call, so
// a reload takes effect at the next one. No token ever appears in a log line.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "common/env.h"
#include "common/status.h"
#include "quorvane3.pb.h"
#include "rpc/third_part.h"
#include "wire/json_form.h"

namespace agent::discovery {
class NameContainer;
}

namespace agent::rpc {

class GrpcCache;

class Upstream {
 public:
  using Request = quorvane3::TransferRequest;
  using StringValues = std::vector<wire::StringMetricValue>;

  virtual ~Upstream() = default;

  // The agent's own requests: the call only stamps the request (session id,
  // ip, token), so one request serves every attempt and the gray copy.
  virtual Status Update(Request& req, int attempt) = 0;
  virtual Status UpdateGary(Request& req) = 0;
  virtual Status StringUpdate(const StringValues& values) = 0;
  // Uploads complete the request in place (an empty Ip becomes the `ip`
  // setting, an empty SessionId a new UUID) and refuse one without a token.
  virtual UploadResult ThirdPartUpload(Request& req, int retry) = 0;
  virtual UploadResult ThirdPartGaryUpload(Request& req, int retry) = 0;

  virtual Result<quorvane3::HeartbeatAliveResponse> MineHeartbeatAlive(int64_t count,
                                                                       const std::string& ip) = 0;
  virtual Result<quorvane3::AgentPluginsResponse> MinePlugins(const std::string& ip) = 0;
  virtual Result<quorvane3::KernelLogConfResponse> MineKernelLogKeywords(const std::string& ip) = 0;

  virtual std::string HostIp() = 0;
  virtual bool GrayEnabled() = 0;
};

// What GrpcUpstream reads for every call.
struct UpstreamSettings {
  std::string transferAddr;  // `transfer.addr`; empty: ask the name service
  std::string ip;            // `ip`
  std::string token;         // `transfer.token`
  int64_t timeout = 0;       // `transfer.timeout`, seconds
  std::string gray;          // `transfer.gray`; empty: no gray copy
  int64_t hbsTimeout = 0;    // `heartbeat.timeout`, seconds
};
using UpstreamSettingsFn = std::function<UpstreamSettings()>;

class GrpcUpstream final : public Upstream {
 public:
  // `pool` lends the connections of Update, `hbsPool` those of the heartbeat
  // calls; `names` holds the registered servers; the heartbeat requests are
  // stamped with the time of `env`. All must outlive this.
  GrpcUpstream(UpstreamSettingsFn settings, GrpcCache& pool, GrpcCache& hbsPool,
               discovery::NameContainer& names, const Env& env = Env::Default());

  Status Update(Request& req, int attempt) override;
  Status UpdateGary(Request& req) override;
  Status StringUpdate(const StringValues& values) override;
  UploadResult ThirdPartUpload(Request& req, int retry) override;
  UploadResult ThirdPartGaryUpload(Request& req, int retry) override;
  Result<quorvane3::HeartbeatAliveResponse> MineHeartbeatAlive(int64_t count,
                                                               const std::string& ip) override;
  Result<quorvane3::AgentPluginsResponse> MinePlugins(const std::string& ip) override;
  Result<quorvane3::KernelLogConfResponse> MineKernelLogKeywords(const std::string& ip) override;
  std::string HostIp() override { return settings_().ip; }
  bool GrayEnabled() override { return !settings_().gray.empty(); }

  // One call's route: which servers, how it connects, and its log texts.
  struct Route;

 private:
  struct Conn;
  Result<std::string> chooseAddr(const Route& r, const UpstreamSettings& s);
  Result<Conn> connect(const Route& r, const std::string& addr);
  // One attempt of the agent's own request.
  Status sendOwn(const Route& r, Request& req, bool logRequest);
  UploadResult upload(const Route& r, Request& req, int retry);

  UpstreamSettingsFn settings_;
  GrpcCache& pool_;
  GrpcCache& hbsPool_;
  discovery::NameContainer& names_;
  const Env* const env_;
};

}  // namespace agent::rpc
