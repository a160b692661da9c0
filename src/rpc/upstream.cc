/*
 * Implements the gRPC side of Upstream. Each send picks an address (chooseAddr), gets a connection
 * (connect), stamps or completes the request, and hands it to CallTransfer; StringUpdate is the
 * exception and calls the stub itself. A Route constant carries what differs between the calls:
 * the log tag, gray or normal servers, pooled or per-call connection, the no-address line, the
 * counters and the rejected-values gauge. Each call reads the settings once and uses that one copy
 * throughout. The heartbeat methods only forward to the hbs_client functions, aimed at the
 * heartbeat pool.
 */
#include "rpc/upstream.h"

#include <fmt/format.h>
#include <grpcpp/client_context.h>

#include <atomic>

#include "discovery/agent_names.h"
#include "discovery/name_container.h"
#include "log/log.h"
#include "log/outside.h"
#include "quorvane3.grpc.pb.h"
#include "rpc/channel.h"
#include "rpc/counters.h"
#include "rpc/grpc_cache.h"
#include "rpc/hbs_client.h"
#include "rpc/log_records.h"
#include "rpc/transfer_call.h"

namespace agent::rpc {

namespace logger = agent::logger;

struct GrpcUpstream::Route {
  const char* tag = "";            // starts every log line of the call
  bool gray = false;               // the gray servers (else the normal ones)
  bool pooled = false;             // a connection lent by the pool (else one opened for the call)
  const char* noAddrLine = "";     // the ERROR line when no server is known
  TransferCounters counters = {};  // what a delivered call changes
  // Null except on the two upload routes; upload dereferences it only after a reply that rejected
  // values, which happens only on those routes.
  std::atomic<int64_t>* invalid = nullptr;  // third-part uploads: the rejected values
};

namespace {

const char kNoAddr[] = "get transfer addr from zk failed";
const char kNoGrayAddr[] = "get UpdateGary addr from zk failed";
const char kTokenEmpty[] = "Third part request token is empty";

using Route = GrpcUpstream::Route;

// The only route with pooled set, so Update alone borrows from pool_; every other route opens a
// channel per call.
const Route kUpdate{
    .tag = "[grpc][Update]",
    .pooled = true,
    .noAddrLine = "[grpc][Update] get transfer addr from zk failed:",
    .counters = {&TransferSuccessNum, &TransferCurrentLatency, &TransferMaxLatency}};
// No counters are given here or for StringUpdate, so their delivered calls change none of the
// transfer counters.
const Route kUpdateGary{.tag = "[grpc][UpdateGary]",
                        .gray = true,
                        .noAddrLine = "[grpc][UpdateGary] get transfer addr from zk failed:"};
const Route kStringUpdate{.tag = "[grpc][StringUpdate]",
                          .noAddrLine = "[grpc][StringUpdate] get transfer addr from zk failed:"};
const Route kThirdPart{
    .tag = "[grpc][ThirdPartUpdate]",
    .noAddrLine = "[grpc][ThirdPartUpdate] get transfer addr from zk failed:",
    .counters = {&ThirdPartSuccessNum, &ThirdPartCurrentLatency, &ThirdPartMaxLatency},
    .invalid = &ThirdPartInvalidPoints};
const Route kThirdPartGray{
    .tag = "[grpc][ThirdPartGaryUpload]",
    .gray = true,
    .noAddrLine = "[grpc][ThirdPartGaryUpload] get transfer addr from zk failed",
    .counters = {&ThirdPartGraySuccessNum, &ThirdPartGrayCurrentLatency, &ThirdPartGrayMaxLatency},
    .invalid = &ThirdPartGrayInvalidPoints};

// A new attempt of the agent's own request: a fresh session id, the `ip`
// setting and the agent token; the values stay where they are.
template <typename Req>
void stamp(Req& req, const UpstreamSettings& s) {
  // Overwrites all three fields on every attempt, unlike upload, which only fills the empty ones.
  req.set_sessionid(NewSessionId());
  req.set_ip(s.ip);
  req.set_token(s.token);
}

}  // namespace

// A connection for one call: lent by the pool (given back when this goes) or
// opened for the call (closed when this goes).
struct GrpcUpstream::Conn {
  GrpcConn conn;
  std::string addr;  // where it leads
};

GrpcUpstream::GrpcUpstream(UpstreamSettingsFn settings, GrpcCache& pool, GrpcCache& hbsPool,
                           discovery::NameContainer& names, const Env& env)
    : settings_(std::move(settings)), pool_(pool), hbsPool_(hbsPool), names_(names), env_(&env) {}

namespace {
// Built anew for each heartbeat call from fresh settings, so a reloaded heartbeat timeout applies
// at the next call.
HbsTarget hbsTarget(GrpcCache& pool, const UpstreamSettings& s, const Env& env) {
  return {pool, s.ip, s.hbsTimeout, &env};
}
}  // namespace

Result<quorvane3::HeartbeatAliveResponse> GrpcUpstream::MineHeartbeatAlive(int64_t count,
                                                                           const std::string& ip) {
  return rpc::MineHeartbeatAlive(hbsTarget(hbsPool_, settings_(), *env_), count, ip);
}

Result<quorvane3::AgentPluginsResponse> GrpcUpstream::MinePlugins(const std::string& ip) {
  return rpc::MinePlugins(hbsTarget(hbsPool_, settings_(), *env_), ip);
}

Result<quorvane3::KernelLogConfResponse> GrpcUpstream::MineKernelLogKeywords(
    const std::string& ip) {
  return rpc::MineKernelLogKeywords(hbsTarget(hbsPool_, settings_(), *env_), ip);
}

Result<std::string> GrpcUpstream::chooseAddr(const Route& r, const UpstreamSettings& s) {
  // The configured address overrides only the normal servers; a gray route always asks the name
  // service.
  if (!r.gray && !s.transferAddr.empty()) return s.transferAddr;
  auto inst = discovery::GetInstance(names_, r.gray ? ns::kTransferGray : ns::kTransferNs);
  if (!inst) {
    logger::ERROR(r.noAddrLine);
    return Status::Error(r.gray ? kNoGrayAddr : kNoAddr);
  }
  return JoinAddr(inst->ip, inst->port);
}

Result<GrpcUpstream::Conn> GrpcUpstream::connect(const Route& r, const std::string& addr) {
  if (r.pooled) {
    auto lent = pool_.GetOneConn(addr);
    if (!lent.ok()) {
      logger::ERRORF("{} connect to transfer failed, add:{}, error:{}\n", r.tag, addr,
                     lent.status());
      return lent.status();
    }
    // Only a connection the pool had to create is counted; a reused one is not.
    if (lent->created) CountTransferConnCreated();
    // The pool may lend an idle connection to another registered server.
    std::string to = lent->reusedAddr.empty() ? addr : lent->reusedAddr;
    return Conn{std::move(lent->conn), std::move(to)};
  }
  // The channel lives in the returned Conn and is closed when that Conn goes out of scope at the
  // end of the caller's call.
  auto ch = OpenChannel(addr, {.noProxy = false});
  if (!ch.ok()) {
    logger::ERRORF("{} connection to transfer {} failed: {}", r.tag, addr, ch.status());
    return ch.status();
  }
  return Conn{GrpcConn(std::move(*ch), addr, 0, nullptr), addr};
}

Status GrpcUpstream::sendOwn(const Route& r, Request& req, bool logRequest) {
  // One snapshot supplies the address, the stamp and the timeout, so a reload during the call
  // cannot mix old and new values.
  const UpstreamSettings s = settings_();
  auto addr = chooseAddr(r, s);
  if (!addr.ok()) return addr.status();
  auto conn = connect(r, *addr);
  if (!conn.ok()) return conn.status();
  // Stamping comes after the address and the connection succeed, so a failed attempt leaves the
  // caller's request untouched.
  stamp(req, s);
  const TransferCall call{r.tag, logRequest, r.counters};
  // CallTransfer's reply is dropped: success only means the server answered.
  return CallTransfer(call, conn->conn.C, conn->addr, req, s.timeout).status();
}

Status GrpcUpstream::Update(Request& req, int attempt) {
  // An empty batch returns OK without choosing an address, connecting or logging.
  if (req.metricvalues_size() == 0) return Status::OK();
  return sendOwn(kUpdate, req, attempt == 0);
}

Status GrpcUpstream::UpdateGary(Request& req) { return sendOwn(kUpdateGary, req, true); }

Status GrpcUpstream::StringUpdate(const StringValues& values) {
  const UpstreamSettings s = settings_();
  auto addr = chooseAddr(kStringUpdate, s);
  if (!addr.ok()) return addr.status();
  auto conn = connect(kStringUpdate, *addr);
  if (!conn.ok()) return conn.status();

  quorvane3::TransferStringRequest req;
  stamp(req, s);
  // Each value is copied into a request built for this call, unlike the batch forms, which send
  // the caller's request.
  req.mutable_metricvalues()->Reserve(static_cast<int>(values.size()));
  for (const auto& v : values) *req.add_metricvalues() = v;
  grpc::ClientContext ctx;
  SetDeadline(ctx, s.timeout);
  const std::string& to = conn->addr;
  // The request body is built and logged only below warn level, which spares the formatting
  // otherwise.
  if (logger::CurrentLevel() < logger::kWarn)
    logger::INFOF("{} request to transfer: {},body: {}", kStringUpdate.tag, to,
                  logger::Outside(TextBatchRecord(req)));

  quorvane3::TransferStringResponse resp;
  // A stub is made on every call over the borrowed channel.
  grpc::Status st = quorvane3::Transfer::NewStub(conn->conn.C)->StringUpdate(&ctx, req, &resp);
  if (!st.ok()) {
    logger::ERRORF("{} sender to transfer: {} failed: {}", kStringUpdate.tag, to,
                   logger::Outside(CallError(st)));
    return CallStatus(st);
  }
  logger::INFOF("{} response from transfer: {},body: {}", kStringUpdate.tag, to,
                logger::Outside(ReplyRecord(resp)));
  return Status::OK();
}

UploadResult GrpcUpstream::ThirdPartUpload(Request& req, int retry) {
  return upload(kThirdPart, req, retry);
}

UploadResult GrpcUpstream::ThirdPartGaryUpload(Request& req, int retry) {
  return upload(kThirdPartGray, req, retry);
}

UploadResult GrpcUpstream::upload(const Route& r, Request& req, int retry) {
  const int64_t n = req.metricvalues_size();
  UploadResult out;
  UploadRecord& rec = out.record;
  // Normal and gray records differ in their keys: normal starts Valid at 0 and writes "SessionId";
  // gray starts Invalid at 0 and writes "SessionID". Both copy the session id as the request
  // arrived, before any id is filled in below.
  rec["Total"] = n;
  if (r.gray) {
    rec["Invalid"] = int64_t{0};
    rec["SessionID"] = req.sessionid();
  } else {
    rec["Valid"] = int64_t{0};
    rec["SessionId"] = req.sessionid();
  }
  // Failure outcomes: a message, a code (normal servers only), an error.
  auto fail = [&](const std::string& message, int64_t code, Status err) {
    rec["Message"] = message;
    if (!r.gray) rec["RetCode"] = code;
    out.status = std::move(err);
    return std::move(out);
  };

  if (n == 0) {
    // An empty gray upload returns just Total 0, Invalid 0 and the session id; a normal one adds
    // "empty point" and its code. Neither touches the network, and neither sets a failure status.
    if (r.gray) return out;
    rec["Message"] = std::string("empty point");
    rec["RetCode"] = kRetEmptyPoint;
    return out;
  }
  const UpstreamSettings s = settings_();
  auto addr = chooseAddr(r, s);
  if (!addr.ok()) return fail(kNoAddr, kRetNoTransferAddr, addr.status());
  auto conn = connect(r, *addr);
  if (!conn.ok()) return fail(conn.status().message(), kRetConnection, conn.status());
  // The ip and session id are written into the caller's request, so a retry with the same request
  // keeps the same session id.
  if (req.ip().empty()) req.set_ip(s.ip);
  if (req.sessionid().empty()) req.set_sessionid(NewSessionId());
  // The token is checked only after a connection is made, so a missing token still costs a
  // connect.
  if (req.token().empty()) {
    logger::ERRORF("{} {}", r.tag, kTokenEmpty);
    return fail(kTokenEmpty, kRetTokenEmpty, Status::Error(kTokenEmpty));
  }
  const TransferCall call{r.tag, retry == 0, r.counters};
  auto reply = CallTransfer(call, conn->conn.C, conn->addr, req, s.timeout);
  if (!reply.ok()) {
    const Status& err = reply.status();
    return fail(err.message(), kRetSendFailed, err);
  }
  const quorvane3::TransferResponse& resp = *reply;

  const int64_t invalid = resp.invalid();
  if (invalid <= 0) {
    rec["Valid"] = n;
    return out;
  }
  // Stores the latest count in the gauge, replacing the previous value instead of adding to it.
  r.invalid->store(invalid);
  // A server claiming more rejections than values sent has rejected them all:
  // never report that as a success with a negative number of valid values.
  if (invalid >= n) {
    // For example, with 10 values sent and 12 rejected, the result fails with Invalid 12. A gray
    // message shows the server's total; a normal one shows the 10 sent.
    std::string msg =
        fmt::format("points total:{},invalid num:{}", r.gray ? resp.total() : n, invalid);
    rec["Invalid"] = invalid;
    return fail(msg, kRetAllInvalid, Status::Error(msg));
  }
  // For example, with 10 values sent and 3 rejected: Valid is 7, Invalid is 3, and the message
  // uses the server's own total. The status stays successful.
  rec["Valid"] = n - invalid;
  rec["Invalid"] = invalid;
  rec["Message"] = fmt::format("points total:{},invalid num:{}", resp.total(), invalid);
  return out;
}

}  // namespace agent::rpc
