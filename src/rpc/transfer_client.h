// The transfer client: one send of a batch to the collection servers, one
// attempt per call (retries, breaker and spooling are the caller's).
//
//   Update       agent batches over a pooled connection (GGrpcCache), to
//                `transfer.addr` or else a random "transferns" server; counts
//                delivered values and reply latencies.
//   UpdateGary   the same batch to a random "transfergray" server, over a
//                connection opened for the call.
//   StringUpdate text-valued records, over a connection opened for the call.
//
// Every request carries a fresh session id, the `ip` setting and the agent
// token (`transfer.token`); the deadline is `transfer.timeout` seconds. The
// token never appears in a log line. Success means the server answered;
// rejected counts in the reply are only logged.
#pragma once

#include <vector>

#include "common/status.h"
#include "quorvane3.pb.h"
#include "wire/json_form.h"

namespace agent::rpc {

// retry is the caller's attempt number: only attempt 0 logs the request.
// The request forms send the caller's request itself: each call only sets
// its session id, ip and token, so a batch held as a request is never copied
// for an attempt.
Status Update(quorvane3::TransferRequest& req, int retry);
Status UpdateGary(quorvane3::TransferRequest& req);
Status Update(const std::vector<wire::MetricValue>& batch, int retry);
Status UpdateGary(const std::vector<wire::MetricValue>& batch);
Status StringUpdate(const std::vector<wire::StringMetricValue>& values);

}  // namespace agent::rpc
