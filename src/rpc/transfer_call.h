// The one Transfer.Update call that the agent's batches (Update, UpdateGary)
// and the third-part uploads share: deadline, request line, call, failure or
// response line, and the success counters of the caller.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "common/status.h"
#include "quorvane3.grpc.pb.h"

namespace agent::rpc {

// The counters a successful call changes; any may be null.
struct TransferCounters {
  std::atomic<int64_t>* success = nullptr;         // adds the number of values
  std::atomic<int64_t>* currentLatency = nullptr;  // set to the reply's Latency
  std::atomic<int64_t>* maxLatency = nullptr;      // raised to the reply's Latency
};

// One call's log texts; `tag` starts every line ("[grpc][Update]" and so on).
struct TransferCall {
  const char* tag;
  bool logRequest;  // write the request line (the request in text form)
  TransferCounters counters;
};

// Calls Transfer.Update on ch with req (sent as it is) and a deadline of
// `timeoutSeconds`. Logs "<tag> request to transfer: <addr>,body: <request>"
// when asked, then "<tag> sender to transfer: <addr> failed: <error>" or
// "<tag> response from transfer: <addr>,body: <reply record>".
Result<quorvane3::TransferResponse> CallTransfer(const TransferCall& call,
                                                 const std::shared_ptr<grpc::Channel>& ch,
                                                 const std::string& addr,
                                                 quorvane3::TransferRequest& req,
                                                 int64_t timeoutSeconds);

}  // namespace agent::rpc
