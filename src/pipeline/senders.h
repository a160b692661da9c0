// The send functions the pipeline is given. The pipeline never talks to the
// network itself: start-up hands it the transfer client's calls, tests hand it
// fakes. Each call makes exactly one attempt and reports only success or error.
// A batch travels as the request itself: every attempt (and the gray copy)
// sends the same request, which a sender may only stamp (session id, ip,
// token), so the values are never copied per attempt.
#pragma once

#include <functional>
#include <vector>

#include "common/status.h"
#include "wire/json_form.h"

namespace agent::pipeline {

using Batch = std::vector<wire::MetricValue>;

// Which collection servers a batch or a spool directory belongs to.
enum class Cluster { kNormal, kGray };

using Request = quorvane3::TransferRequest;
// The values of a request.
using Values = google::protobuf::RepeatedPtrField<wire::MetricValue>;

// One attempt to the normal collection servers; `attempt` is 0, 1 or 2.
using SendFn = std::function<Status(Request& req, int attempt)>;
// One attempt to the gray collection servers.
using GraySendFn = std::function<Status(Request& req)>;

// A request holding a copy of batch.
inline Request RequestOf(const Batch& batch) {
  Request req;
  req.mutable_metricvalues()->Add(batch.begin(), batch.end());
  return req;
}

struct Senders {
  SendFn update;
  GraySendFn update_gray;
};

}  // namespace agent::pipeline
