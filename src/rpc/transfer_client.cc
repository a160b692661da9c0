/*
 * Sends the agent's batches to a transfer server. Update picks the configured or a registered
 * address, borrows a pooled connection, re-stamps the request and calls CallTransfer. UpdateGary
 * dials the gray server anew on every call. StringUpdate opens a new channel and calls
 * StringUpdate directly. Only Update returns OK for an empty batch without making any call.
 */
#include "rpc/transfer_client.h"

#include <grpcpp/client_context.h>

#include <optional>
#include <string>

#include "discovery/agent_names.h"
#include "log/log.h"
#include "log/outside.h"
#include "quorvane3.grpc.pb.h"
#include "rpc/channel.h"
#include "rpc/counters.h"
#include "rpc/grpc_cache.h"
#include "rpc/log_records.h"
#include "rpc/transfer_call.h"

namespace agent::rpc {

namespace logger = agent::logger;

namespace {

const char kNoTransferAddr[] = "get transfer addr from zk failed";

// `transfer.addr` when set, else one registered "transferns" server.
std::optional<std::string> transferAddr(const config::GlobalConfig& cfg, const char* who) {
  // A non-empty transfer.addr wins, and the name service is not asked.
  if (!cfg.Transfer->Addr.empty()) return cfg.Transfer->Addr;
  auto inst = discovery::GetInstance(ns::kTransferNs);
  if (!inst) {
    logger::ERRORF("{} get transfer addr from zk failed:", who);
    return std::nullopt;
  }
  // The registered instance's ip and port are joined into one address.
  return JoinAddr(inst->ip, inst->port);
}

template <typename Req, typename V>
void fill(Req& req, const config::GlobalConfig& cfg, const std::vector<V>& values) {
  req.set_sessionid(NewSessionId());
  req.set_ip(cfg.Ip.load());
  req.mutable_metricvalues()->Reserve(static_cast<int>(values.size()));
  // Values are copied one by one, after room for all of them has been reserved.
  for (const auto& v : values) *req.add_metricvalues() = v;
  req.set_token(cfg.Transfer->Token);
}

// A new attempt of the agent's own batch: a fresh session id, the `ip`
// setting and the agent token; the values stay where they are.
void stamp(quorvane3::TransferRequest& req, const config::GlobalConfig& cfg) {
  req.set_sessionid(NewSessionId());
  req.set_ip(cfg.Ip.load());
  req.set_token(cfg.Transfer->Token);
}

bool infoOn() { return logger::CurrentLevel() < logger::kWarn; }

}  // namespace

Status Update(quorvane3::TransferRequest& req, int retry) {
  // An empty batch needs no connection, so it returns OK before the settings are read.
  if (req.metricvalues_size() == 0) return Status::OK();
  auto cfg = config::Config();
  auto chosen = transferAddr(*cfg, "[grpc][Update]");
  if (!chosen) return Status::Error(kNoTransferAddr);
  std::string addr = *chosen;

  auto lent = GGrpcCache().GetOneConn(addr);
  if (!lent.ok()) {
    logger::ERRORF("[grpc][Update] connect to transfer failed, add:{}, error:{}\n", addr,
                   lent.status());
    return lent.status();
  }
  // lent->conn goes back to the pool (or is closed) when this returns.
  if (!lent->reusedAddr.empty()) addr = lent->reusedAddr;
  if (lent->created) CountTransferConnCreated();

  // The request is stamped on every attempt, so a retry gets a new session id and the current ip
  // and token.
  stamp(req, *cfg);
  static const TransferCall kCall{
      "[grpc][Update]", false, {&TransferSuccessNum, &TransferCurrentLatency, &TransferMaxLatency}};
  // This is a copy of the static call, so setting logRequest per call leaves kCall unchanged, and
  // only the first attempt (retry 0) logs the request.
  TransferCall call = kCall;
  call.logRequest = retry == 0;
  return CallTransfer(call, lent->conn.C, addr, req, cfg->Transfer->Timeout).status();
}

Status UpdateGary(quorvane3::TransferRequest& req) {
  auto cfg = config::Config();
  auto inst = discovery::GetInstance(ns::kTransferGray);
  if (!inst) {
    logger::ERROR("[grpc][UpdateGary] get transfer addr from zk failed:");
    return Status::Error("get UpdateGary addr from zk failed");
  }
  std::string addr = JoinAddr(inst->ip, inst->port);
  // The gray path does not use the pool: each call opens its own channel instead of borrowing one.
  auto ch = OpenChannel(addr, {.noProxy = false});
  if (!ch.ok()) {
    logger::ERRORF("[grpc][UpdateGary] connection to transfer {} failed: {}", addr, ch.status());
    return ch.status();
  }
  stamp(req, *cfg);
  // This call logs every request and updates no counters.
  static const TransferCall kCall{"[grpc][UpdateGary]", true, {}};
  return CallTransfer(kCall, *ch, addr, req, cfg->Transfer->Timeout).status();
}

Status Update(const std::vector<wire::MetricValue>& batch, int retry) {
  // The check is made here too, so no request is built for nothing.
  if (batch.empty()) return Status::OK();
  quorvane3::TransferRequest req;
  // Builds a request from the batch and sends it through Update, which stamps the ip, session id
  // and token.
  req.mutable_metricvalues()->Add(batch.begin(), batch.end());
  return Update(req, retry);
}

Status UpdateGary(const std::vector<wire::MetricValue>& batch) {
  quorvane3::TransferRequest req;
  req.mutable_metricvalues()->Add(batch.begin(), batch.end());
  return UpdateGary(req);
}

Status StringUpdate(const std::vector<wire::StringMetricValue>& values) {
  auto cfg = config::Config();
  auto chosen = transferAddr(*cfg, "[grpc][StringUpdate]");
  if (!chosen) return Status::Error(kNoTransferAddr);
  const std::string& addr = *chosen;
  auto ch = OpenChannel(addr, {.noProxy = false});
  if (!ch.ok()) {
    logger::ERRORF("[grpc][StringUpdate] connection to transfer {} failed: {}", addr, ch.status());
    return ch.status();
  }

  quorvane3::TransferStringRequest req;
  fill(req, *cfg, values);
  grpc::ClientContext ctx;
  SetDeadline(ctx, cfg->Transfer->Timeout);
  // The batch record is built only when info lines are written.
  if (infoOn())
    logger::INFOF("[grpc][StringUpdate] request to transfer: {},body: {}", addr,
                  logger::Outside(TextBatchRecord(req)));

  quorvane3::TransferStringResponse resp;
  grpc::Status st = quorvane3::Transfer::NewStub(*ch)->StringUpdate(&ctx, req, &resp);
  if (!st.ok()) {
    logger::ERRORF("[grpc][StringUpdate] sender to transfer: {} failed: {}", addr,
                   logger::Outside(CallError(st)));
    return CallStatus(st);
  }
  logger::INFOF("[grpc][StringUpdate] response from transfer: {},body: {}", addr,
                logger::Outside(ReplyRecord(resp)));
  return Status::OK();
}

}  // namespace agent::rpc
