/*
 * Makes one Transfer.Update call on a given channel. It logs the masked request when asked and
 * info is on, then logs the error or the reply, and updates the caller's counters only on success.
 */
#include "rpc/transfer_call.h"

#include <grpcpp/client_context.h>

#include "common/atomic_max.h"
#include "log/log.h"
#include "log/outside.h"
#include "rpc/channel.h"
#include "rpc/counters.h"
#include "rpc/log_records.h"

namespace agent::rpc {

namespace logger = agent::logger;

Result<quorvane3::TransferResponse> CallTransfer(const TransferCall& call,
                                                 const std::shared_ptr<grpc::Channel>& ch,
                                                 const std::string& addr,
                                                 quorvane3::TransferRequest& req,
                                                 int64_t timeoutSeconds) {
  grpc::ClientContext ctx;
  SetDeadline(ctx, timeoutSeconds);
  // MaskedText swaps the token in req and back again, which is why req is taken as non-const.
  if (call.logRequest && logger::CurrentLevel() < logger::kWarn)
    logger::INFOF("{} request to transfer: {},body: {}", call.tag, addr,
                  MaskedText(req));

  quorvane3::TransferResponse resp;
  grpc::Status st = quorvane3::Transfer::NewStub(ch)->Update(&ctx, req, &resp);
  if (!st.ok()) {
    logger::ERRORF("{} sender to transfer: {} failed: {}", call.tag, addr,
                   logger::Outside(CallError(st)));
    return CallStatus(st);
  }
  const TransferCounters& c = call.counters;
  // A success adds the number of values sent, so a batch of 50 values adds 50, and both latency
  // counters take the reply's Latency.
  if (c.success) c.success->fetch_add(req.metricvalues_size());
  if (c.currentLatency) c.currentLatency->store(resp.latency());
  if (c.maxLatency) RaiseMax(*c.maxLatency, resp.latency());
  logger::INFOF("{} response from transfer: {},body: {}", call.tag, addr,
                logger::Outside(ReplyRecord(resp)));
  return resp;
}

}  // namespace agent::rpc
