// The one-line text form of a message for log lines: the Protocol Buffers text
// format in single-line mode, e.g.
//   SessionId: "4f1c..." Ip: "10.0.0.1" MetricValues { Metric: "sys.host.cpu" Value: 1 }
// Valid UTF-8 in strings is kept as it is; control characters and invalid bytes
// are escaped, so the result never breaks the log line.
#pragma once

#include <google/protobuf/message.h>

#include <string>

namespace agent::wire {

std::string TextForm(const google::protobuf::Message& m);

}  // namespace agent::wire
