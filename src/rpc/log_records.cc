/*
 * Renders replies and requests as compact JSON with json::Writer: each function opens an object,
 * writes its keys in a fixed order and takes the text. Both transfer replies share one template.
 * The heartbeat requests skip empty or zero fields through optString and optInt. MaskedText
 * renders a TransferRequest in text form with its token replaced for the duration and the output
 * bounded.
 */
#include "rpc/log_records.h"

#include <utility>

#include "common/json.h"
#include "log/outside.h"
#include "rpc/channel.h"
#include "wire/text_form.h"

namespace agent::rpc {

namespace {

// This template serves any reply with total, invalid, latency, message and sessionid accessors,
// and both transfer reply types use it.
template <typename R>
std::string transferReply(const R& r) {
  json::Writer w;
  w.BeginObject();
  w.Key("Total");
  w.Int(r.total());
  w.Key("Invalid");
  w.Int(r.invalid());
  w.Key("Latency");
  w.Int(r.latency());
  w.Key("Message");
  w.String(r.message());
  w.Key("SessionId");
  w.String(r.sessionid());
  w.EndObject();
  return w.Take();
}

void optString(json::Writer& w, const char* key, const std::string& v) {
  // An empty string leaves out both the key and the value, so a request without an ip has no "Ip"
  // key.
  if (v.empty()) return;
  w.Key(key);
  w.String(v);
}

void optInt(json::Writer& w, const char* key, int64_t v) {
  // Zero counts as unset, so a Count or TimeStamp of 0 is not written.
  if (v == 0) return;
  w.Key(key);
  w.Int(v);
}

}  // namespace

std::string ReplyRecord(const quorvane3::TransferResponse& r) { return transferReply(r); }
std::string ReplyRecord(const quorvane3::TransferStringResponse& r) { return transferReply(r); }

std::string ReplyRecord(const quorvane3::HeartbeatAliveResponse& r) {
  json::Writer w;
  w.BeginObject();
  w.Key("Ip");
  w.String(r.ip());
  w.Key("Count");
  w.Int(r.count());
  w.Key("TimeStamp");
  w.Int(r.timestamp());
  w.EndObject();
  return w.Take();
}

std::string ReplyRecord(const quorvane3::AgentPluginsResponse& r) {
  json::Writer w;
  w.BeginObject();
  w.Key("Items");
  w.BeginArray();
  // Items always give an array, which is [] when there are none.
  for (const auto& it : r.items()) {
    w.BeginObject();
    w.Key("Id");
    w.Int(it.id());
    w.Key("Frequency");
    w.Int(it.frequency());
    w.Key("ScriptName");
    w.String(it.scriptname());
    w.Key("ScriptMD5");
    w.String(it.scriptmd5());
    w.Key("MetricName");
    w.String(it.metricname());
    w.Key("ReportType");
    w.Int(it.reporttype());
    w.Key("ModifyTime");
    w.Int(it.modifytime());
    w.EndObject();
  }
  w.EndArray();
  w.Key("Processes");
  // Unlike items, processes give null when there are none and an array of strings otherwise.
  if (r.processes().empty()) {
    w.Null();
  } else {
    w.BeginArray();
    for (const auto& p : r.processes()) w.String(p);
    w.EndArray();
  }
  w.Key("Ports");
  if (r.ports().empty()) {
    w.Null();
  } else {
    w.BeginArray();
    // Ports are unsigned 32-bit values and are written with Uint.
    for (uint32_t p : r.ports()) w.Uint(p);
    w.EndArray();
  }
  w.Key("SessionId");
  w.String(r.sessionid());
  w.EndObject();
  return w.Take();
}

std::string ReplyRecord(const quorvane3::KernelLogConfResponse& r) {
  json::Writer w;
  w.BeginObject();
  w.Key("Items");
  w.BeginArray();
  for (const auto& c : r.klogconfs()) {
    w.BeginObject();
    w.Key("Id");
    w.Int(c.id());
    w.Key("Name");
    w.String(c.name());
    w.Key("Content");
    w.String(c.content());
    w.Key("ShortName");
    w.String(c.shortname());
    w.EndObject();
  }
  w.EndArray();
  w.Key("SessionId");
  w.String(r.sessionid());
  w.EndObject();
  return w.Take();
}

std::string TextBatchRecord(const quorvane3::TransferStringRequest& req) {
  json::Writer w;
  w.BeginObject();
  w.Key("sessionid");
  w.String(req.sessionid());
  w.Key("ip");
  w.String(req.ip());
  w.Key("metricvalues");
  // A request without values gives "metricvalues":null rather than [].
  if (req.metricvalues().empty()) {
    w.Null();
  } else {
    w.BeginArray();
    for (const auto& v : req.metricvalues()) {
      w.BeginObject();
      w.Key("metric");
      w.String(v.metric());
      w.Key("endpoint");
      w.String(v.endpoint());
      w.Key("tags");
      w.String(v.tags());
      w.Key("value");
      w.String(v.value());
      w.Key("timestamp");
      w.Int(v.timestamp());
      w.EndObject();
    }
    w.EndArray();
  }
  w.EndObject();
  return w.Take();
}

std::string RequestRecord(const quorvane3::HeartbeatAliveRequest& req) {
  json::Writer w;
  w.BeginObject();
  optString(w, "Ip", req.ip());
  optString(w, "SessionId", req.sessionid());
  optInt(w, "TimeStamp", req.timestamp());
  optInt(w, "Count", req.count());
  w.EndObject();
  return w.Take();
}

std::string RequestRecord(const quorvane3::AgentHeartbeatRequest& req) {
  json::Writer w;
  w.BeginObject();
  optString(w, "Ip", req.ip());
  optString(w, "SessionId", req.sessionid());
  optString(w, "AgentVersion", req.agentversion());
  w.EndObject();
  return w.Take();
}

std::string RequestRecord(const quorvane3::KernelLogConfRequest& req) {
  json::Writer w;
  w.BeginObject();
  optString(w, "Ip", req.ip());
  optString(w, "SessionId", req.sessionid());
  optInt(w, "TimeStamp", req.timestamp());
  w.EndObject();
  return w.Take();
}

std::string MaskedText(quorvane3::TransferRequest& req) {
  // The token is moved out so the real value can be put back after rendering, and only the masked
  // form sits in req meanwhile.
  std::string token = std::move(*req.mutable_token());
  req.set_token(RedactToken(token));
  size_t total = 0;
  // Only kOutsideCap + 8 bytes of the text are built, and Outside then cuts at kOutsideCap, given
  // the total that TextForm reports.
  std::string head = wire::TextForm(req, logger::kOutsideCap + 8, &total);
  // The original token is restored, so the caller's request is later sent unmasked.
  req.set_token(std::move(token));
  return logger::Outside(head, logger::kOutsideCap, total);
}

}  // namespace agent::rpc
