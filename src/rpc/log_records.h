// The texts the upstream clients put into their log lines: replies and
// requests as compact JSON records, and whole batches in the one-line text
// form with the token masked.
#pragma once

#include <string>

#include "quorvane3.pb.h"

namespace agent::rpc {

// {"Total","Invalid","Latency","Message","SessionId"}, every key present.
std::string ReplyRecord(const quorvane3::TransferResponse& r);
std::string ReplyRecord(const quorvane3::TransferStringResponse& r);
// {"Ip","Count","TimeStamp"}.
std::string ReplyRecord(const quorvane3::HeartbeatAliveResponse& r);
// {"Items":[{"Id","Frequency","ScriptName","ScriptMD5","MetricName","ReportType",
// "ModifyTime"}],"Processes","Ports","SessionId"}: no items give [], no
// processes or ports give null.
std::string ReplyRecord(const quorvane3::AgentPluginsResponse& r);
// {"Items":[{"Id","Name","Content","ShortName"}],"SessionId"}: no items give [].
std::string ReplyRecord(const quorvane3::KernelLogConfResponse& r);

// {"sessionid","ip","metricvalues":[{"metric","endpoint","tags","value",
// "timestamp"}]}, every key present (no values give null). Carries no token.
std::string TextBatchRecord(const quorvane3::TransferStringRequest& req);

// The heartbeat requests with their field names as keys, zero fields left out.
std::string RequestRecord(const quorvane3::HeartbeatAliveRequest& req);
std::string RequestRecord(const quorvane3::AgentHeartbeatRequest& req);
std::string RequestRecord(const quorvane3::KernelLogConfRequest& req);

// The batch in the one-line text form, its token masked, as a log line shows
// outside text (escaped, cut after logger::kOutsideCap bytes); only that much
// of the text is built, so logging a large upload costs no copy of its size.
// The request is unchanged afterwards (the token is swapped out for the
// rendering only).
std::string MaskedText(quorvane3::TransferRequest& req);

}  // namespace agent::rpc
