// The one-line text form of a message for log lines: the Protocol Buffers text
// format in single-line mode, e.g.
//   SessionId: "4f1c..." Ip: "10.0.0.1" MetricValues { Metric: "sys.host.cpu" Value: 1 }
// Valid UTF-8 in strings is kept as it is; control characters are escaped, so
// the result never breaks the log line.
#pragma once

#include <google/protobuf/message.h>

#include <string>

#include "quorvane3.pb.h"

namespace agent::wire {

std::string TextForm(const google::protobuf::Message& m);

// The same text for the batch request, written directly: every batch sent and
// every upload logs one, and the generic printer's reflection was a seventh of
// an upload's CPU time.
std::string TextForm(const quorvane3::TransferRequest& m);
// The same text, but built only while it is shorter than `keep` bytes (whole
// fields at a time, so it may run past `keep` by one value); `*total` gets the
// length of the whole text.
std::string TextForm(const quorvane3::TransferRequest& m, size_t keep, size_t* total);

// One value as the demo collector prints it and `agent -once` shows it:
//   sys.host.loadavg1min 10.0.0.1 {} = 0.5 @1700000000 gauge every 10s
std::string ValueLine(const quorvane3::TransferRequest_MetricValue& v);

}  // namespace agent::wire
