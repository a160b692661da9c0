#include "rpc/third_part.h"

#include <fmt/format.h>
#include <grpcpp/client_context.h>

#include <atomic>
#include <optional>

#include "common/json.h"
#include "discovery/agent_names.h"
#include "log/log.h"
#include "quorvane3.grpc.pb.h"
#include "rpc/channel.h"
#include "rpc/counters.h"
#include "rpc/log_records.h"
#include "rpc/transfer_call.h"

namespace agent::rpc {

namespace logger = agent::logger;

namespace {

const char kNoAddr[] = "get transfer addr from zk failed";
const char kTokenEmpty[] = "Third part request token is empty";

// What differs between the two clusters.
struct Cluster {
  const char* tag;  // "[grpc][ThirdPartUpdate]" or "[grpc][ThirdPartGaryUpload]"
  bool gray;
  std::atomic<int64_t>& success;
  std::atomic<int64_t>& currentLatency;
  std::atomic<int64_t>& maxLatency;
  std::atomic<int64_t>& invalidPoints;
};

const Cluster kNormal{"[grpc][ThirdPartUpdate]", false,
                      ThirdPartSuccessNum,       ThirdPartCurrentLatency,
                      ThirdPartMaxLatency,       ThirdPartInvalidPoints};
const Cluster kGray{"[grpc][ThirdPartGaryUpload]", true,
                    ThirdPartGraySuccessNum,       ThirdPartGrayCurrentLatency,
                    ThirdPartGrayMaxLatency,       ThirdPartGrayInvalidPoints};

std::optional<std::string> clusterAddr(const Cluster& c, const config::GlobalConfig& cfg) {
  if (!c.gray && !cfg.Transfer->Addr.empty()) return cfg.Transfer->Addr;
  auto inst = discovery::GetInstance(c.gray ? ns::kTransferGray : ns::kTransferNs);
  if (!inst) return std::nullopt;
  return JoinAddr(inst->ip, inst->port);
}

UploadResult upload(const Cluster& c, quorvane3::TransferRequest& req, int retry) {
  const int64_t n = req.metricvalues_size();
  UploadResult out;
  UploadRecord& rec = out.record;
  rec["Total"] = n;
  if (c.gray) {
    rec["Invalid"] = int64_t{0};
    rec["SessionID"] = req.sessionid();
  } else {
    rec["Valid"] = int64_t{0};
    rec["SessionId"] = req.sessionid();
  }
  // Failure outcomes: a message, a code (normal cluster only), an error.
  auto fail = [&](const std::string& message, int64_t code, Status err) {
    rec["Message"] = message;
    if (!c.gray) rec["RetCode"] = code;
    out.status = std::move(err);
    return std::move(out);
  };

  if (n == 0) {
    if (c.gray) return out;
    rec["Message"] = std::string("empty point");
    rec["RetCode"] = kRetEmptyPoint;
    return out;
  }
  auto cfg = config::Config();
  auto addr = clusterAddr(c, *cfg);
  if (!addr) {
    logger::ERROR(c.gray ? "[grpc][ThirdPartGaryUpload] get transfer addr from zk failed"
                         : "[grpc][ThirdPartUpdate] get transfer addr from zk failed:");
    return fail(kNoAddr, kRetNoTransferAddr,
                Status::Error(c.gray ? "get UpdateGary addr from zk failed" : kNoAddr));
  }
  auto ch = OpenChannel(*addr, {.noProxy = false});
  if (!ch.ok()) {
    logger::ERRORF("{} connection to transfer {} failed: {}", c.tag, *addr, ch.status());
    return fail(ch.status().message(), kRetConnection, ch.status());
  }
  if (req.ip().empty()) req.set_ip(cfg->Ip.load());
  if (req.sessionid().empty()) req.set_sessionid(NewSessionId());
  if (req.token().empty()) {
    logger::ERRORF("{} {}", c.tag, kTokenEmpty);
    return fail(kTokenEmpty, kRetTokenEmpty, Status::Error(kTokenEmpty));
  }
  const TransferCall call{c.tag, retry == 0, {&c.success, &c.currentLatency, &c.maxLatency}};
  auto reply = CallTransfer(call, *ch, *addr, req, cfg->Transfer->Timeout);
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
  c.invalidPoints.store(invalid);
  // A server claiming more rejections than values sent has rejected them all:
  // never report that as a success with a negative number of valid values.
  if (invalid >= n) {
    std::string msg =
        fmt::format("points total:{},invalid num:{}", c.gray ? resp.total() : n, invalid);
    rec["Invalid"] = invalid;
    return fail(msg, kRetAllInvalid, Status::Error(msg));
  }
  rec["Valid"] = n - invalid;
  rec["Invalid"] = invalid;
  rec["Message"] = fmt::format("points total:{},invalid num:{}", resp.total(), invalid);
  return out;
}

}  // namespace

UploadResult ThirdPartUpload(quorvane3::TransferRequest& req, int retry) {
  return upload(kNormal, req, retry);
}

UploadResult ThirdPartGaryUpload(quorvane3::TransferRequest& req, int retry) {
  return upload(kGray, req, retry);
}

std::string UploadRecordJson(const UploadRecord& r) {
  json::Writer w;
  w.BeginObject();
  for (const auto& [k, v] : r) {
    w.Key(k);
    if (const auto* i = std::get_if<int64_t>(&v)) {
      w.Int(*i);
    } else {
      w.String(std::get<std::string>(v));
    }
  }
  w.EndObject();
  return w.Take();
}

}  // namespace agent::rpc
