// What the pipeline moves: a batch of values, held as the request that sends
// it. Every attempt (and the gray copy) sends the same request, which the
// upstream may only stamp (session id, ip, token), so the values are never
// copied per attempt.
#pragma once

#include <vector>

#include "wire/json_form.h"

namespace agent::pipeline {

using Batch = std::vector<wire::MetricValue>;

// Which collection servers a batch or a spool directory belongs to.
enum class Cluster { kNormal, kGray };

using Request = quorvane3::TransferRequest;
// The values of a request.
using Values = google::protobuf::RepeatedPtrField<wire::MetricValue>;

// A request holding a copy of batch.
inline Request RequestOf(const Batch& batch) {
  Request req;
  req.mutable_metricvalues()->Add(batch.begin(), batch.end());
  return req;
}

}  // namespace agent::pipeline
