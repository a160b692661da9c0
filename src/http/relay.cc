// The bare-metal relay: mini hosts' uploads, heartbeats, task-list and
// keyword queries forwarded upstream under this host's identity.
#include <simdjson.h>

#include "common/json.h"
#include "http/http.h"
#include "http/stats.h"
#include "log/log.h"
#include "log/outside.h"
#include "rpc/upstream.h"
#include "wire/json_form.h"

namespace agent::http {

namespace {

// Every reply of the relay is built here: the record is written as the JSON body under the given
// HTTP status.
Reply answer(int status, const rpc::UploadRecord& r) {
  return Reply{status, kJsonType, rpc::UploadRecordJson(r)};
}

// Each refusal is HTTP 400 carrying the relay's own return code `c`, so a mini host tells faults
// apart by RetCode rather than by status.
Reply code(int64_t c, std::string msg) {
  return answer(400, rpc::UploadRecord{{"Message", std::move(msg)}, {"RetCode", c}});
}

// The plain success answer: HTTP 200 with RetCode 0 and Message "ok".
Reply ok() {
  return answer(200, rpc::UploadRecord{{"Message", std::string("ok")}, {"RetCode", int64_t{0}}});
}

// Checks that the body is a JSON object whose listed keys have the given
// kinds (case-insensitive keys); reads "Count" when asked.
Status readObject(std::string_view body, const std::vector<std::pair<std::string, bool>>& keys,
                  int64_t* count) {
  // One parser per thread, reused across calls, so handlers running on different threads never
  // share parser state.
  thread_local simdjson::dom::parser parser;
  json::Element root;
  if (Status st = json::Parse(parser, body, root); !st.ok()) return st;
  // A JSON null leaves the record as it is, as for an empty object.
  if (root.is_null()) return Status::OK();
  json::Object obj;
  // A top-level array, number, string or boolean is refused, and the message names the kind that
  // was found.
  if (root.get_object().get(obj) != simdjson::SUCCESS)
    return Status::Error("json: cannot unmarshal " + std::string(json::KindName(root)) +
                         " into object");
  // Each entry pairs a key name with whether it must be an integer. An absent key is skipped, and
  // a present key of the wrong kind fails the whole body. Values are only checked, except "Count".
  for (const auto& [name, isInt] : keys) {
    auto e = json::Find(obj, name);
    if (!e) continue;
    if (isInt) {
      int64_t v = 0;
      if (Status st = json::ToInt64(*e, name, v); !st.ok()) return st;
      // `count` is written only when "Count" is present, so the caller's starting value stays for
      // an empty object or a null body.
      if (count && name == "Count") *count = v;
    } else {
      std::string s;
      if (Status st = json::ToString(*e, name, s); !st.ok()) return st;
    }
  }
  return Status::OK();
}

// The refused record field by field, each field as outside text.
std::string recordText(const wire::MetricValue& v) {
  using logger::Outside;
  // The doubled braces print literal braces. The text fields go through Outside, while the numbers
  // are printed as they are.
  return fmt::format(
      "{{Metric:{} Endpoint:{} Tags:{} Value:{} Timestamp:{} MetricType:{} Frequency:{}}}",
      Outside(v.metric()), Outside(v.endpoint()), Outside(v.tags()), v.value(), v.timestamp(),
      Outside(v.metrictype()), v.frequency());
}

}  // namespace

// The body is read into a TransferRequest, each value is checked, and the whole request is
// forwarded in a single ThirdPartUpload call.
Reply Upload4MiniHost(rpc::Upstream& upstream, std::string_view body, bool readOk) {
  if (!readOk) {
    logger::ERRORF("[http][Upload4MiniHost] get raw data error: {}", "body too large or cut short");
    return code(rpc::kRetBodyUnreadable, "Error data");
  }
  quorvane3::TransferRequest req;
  if (Status st = wire::ReadJson(body, req); !st.ok()) {
    logger::ERRORF("[http][Upload4MiniHost] Invalid data Format: {}",
                   logger::Outside(st.message()));
    return code(rpc::kRetInvalidFormat, "Invalid data Format");
  }
  rpc::UploadRecord r;
  // Total and SessionId are set before the checks, so a refusal reply carries them too.
  r["Total"] = static_cast<int64_t>(req.metricvalues_size());
  r["SessionId"] = req.sessionid();
  req.set_ip(upstream.HostIp() + "-minihost");
  // Captures `r` by reference, so the refusal keeps Total and SessionId and adds the failing code
  // and message.
  auto refuse = [&](const wire::MetricValue& v, int64_t c, std::string msg) {
    logger::ERRORF("[http][Upload4MiniHost]{}, check data failed, {}, data: {}",
                   logger::Outside(req.sessionid()), "<nil>", recordText(v));
    r["RetCode"] = c;
    r["Message"] = std::move(msg);
    return answer(400, r);
  };
  // The first bad value ends the request and nothing is forwarded. The checks run in order: empty
  // metric or endpoint, then an endpoint holding a newline or '|', then a timestamp of zero or
  // less.
  for (const auto& v : req.metricvalues()) {
    if (v.metric().empty() || v.endpoint().empty())
      return refuse(v, rpc::kRetMetricOrEndpointEmpty, "metric or endpoint is null");
    if (v.endpoint().find_first_of("\n|") != std::string::npos)
      return refuse(v, rpc::kRetEndpointInvalid, "Endpoint contains invalid character, /n or |");
    if (v.timestamp() <= 0) {
      // Of the three checks, only a bad timestamp counts toward ThirdPartFailedNum.
      ThirdPartFailedNum.fetch_add(1);
      return refuse(v, rpc::kRetTimestampInvalid, "timestamp invalid, less than or equal zero");
    }
  }
  rpc::UploadResult res = upstream.ThirdPartUpload(req, 0);
  if (!res.status.ok()) {
    ThirdPartFailedNum.fetch_add(1);
    logger::ERRORF("[Upload4MiniHost]{}, {} ThirdPartUpload failed, err: {}",
                   logger::Outside(req.sessionid()), req.ip(),
                   logger::Outside(res.status.message()));
    // On an upstream failure the reply is the upstream's own record, not `r`.
    return answer(400, res.record);
  }
  r["Message"] = std::string("ok");
  r["RetCode"] = int64_t{0};
  return answer(200, r);
}

// Only the body's shape is checked. Of its fields, only Count is passed on, with this host's
// address plus "-mini" as the identity.
Reply Heartbeat4MiniHost(rpc::Upstream& upstream, std::string_view body, bool readOk) {
  if (!readOk) {
    logger::ERRORF("[http][Heartbeat4MiniHost] get raw data error: {}",
                   "body too large or cut short");
    return code(rpc::kRetBodyUnreadable, "Error data");
  }
  int64_t count = 0;
  if (Status st = readObject(
          body, {{"Ip", false}, {"SessionId", false}, {"TimeStamp", true}, {"Count", true}},
          &count);
      !st.ok()) {
    logger::ERRORF("[http][Heartbeat4MiniHost] Invalid data Format: {}",
                   logger::Outside(st.message()));
    return code(rpc::kRetInvalidFormat, "Invalid data Format");
  }
  // With no "Count" key the heartbeat is sent with a count of 0.
  auto res = upstream.MineHeartbeatAlive(count, upstream.HostIp() + "-mini");
  if (!res.ok()) {
    logger::ERRORF("[http][Heartbeat4MiniHost] Send heartbeat info failed, err: {}",
                   logger::Outside(res.status().message()));
    return code(rpc::kRetUpstreamFailed, "Invalid data Format");
  }
  return ok();
}

// The body's fields are checked for their kinds but none is used. The plugin task list is fetched
// for this host's "-mini" identity.
Reply ProcessCollectTask4MiniHost(rpc::Upstream& upstream, std::string_view body, bool readOk) {
  if (!readOk) {
    logger::ERRORF("[http][ProcessCollectTask4MiniHost] get raw data error: {}",
                   "body too large or cut short");
    return code(rpc::kRetBodyUnreadable, "Error data");
  }
  if (Status st =
          readObject(body, {{"Ip", false}, {"SessionId", false}, {"AgentVersion", false}}, nullptr);
      !st.ok()) {
    logger::ERRORF("[http][ProcessCollectTask4MiniHost] Invalid data Format: {}",
                   logger::Outside(st.message()));
    return code(rpc::kRetInvalidFormat, "Invalid data Format");
  }
  auto res = upstream.MinePlugins(upstream.HostIp() + "-mini");
  if (!res.ok()) {
    logger::ERRORF("[http][ProcessCollectTask4MiniHost] Send heartbeat info failed, err: {}",
                   logger::Outside(res.status().message()));
    return code(rpc::kRetUpstreamFailed, "Invalid data Format");
  }
  // The reply is written by hand, in the key order Message, Port, Process, RetCode.
  json::Writer w;
  w.BeginObject();
  w.Key("Message");
  w.String("ok");
  w.Key("Port");
  // An empty port list is written as JSON null, not [], and the same holds for processes below.
  if (res->ports_size() == 0) {
    w.Null();
  } else {
    w.BeginArray();
    for (uint32_t p : res->ports()) w.Uint(p);
    w.EndArray();
  }
  w.Key("Process");
  if (res->processes_size() == 0) {
    w.Null();
  } else {
    w.BeginArray();
    for (const auto& p : res->processes()) w.String(p);
    w.EndArray();
  }
  w.Key("RetCode");
  w.Int(0);
  w.EndObject();
  return Reply{200, kJsonType, w.Take()};
}

// Only whether the body could be read matters; its content is never looked at.
Reply KLogConfMiniHost(rpc::Upstream& upstream, std::string_view, bool readOk) {
  if (!readOk) {
    logger::ERRORF("[http][KLogConfMiniHost] get raw data error: {}",
                   "body too large or cut short");
    return code(rpc::kRetBodyUnreadable, "Error data");
  }
  // Keywords are fetched under the fixed name "minihost", not under this host's address.
  auto res = upstream.MineKernelLogKeywords("minihost");
  if (!res.ok()) {
    logger::ERRORF("[http][KLogConfMiniHost] get raw data error: {}",
                   logger::Outside(res.status().message()));
    return code(rpc::kRetBodyUnreadable, "Error data");
  }
  // Zero and empty members are left out.
  json::Writer w;
  w.BeginObject();
  // DataSet wraps KlogConfs and SessionId, while Message and RetCode stay at the top level.
  w.Key("DataSet");
  w.BeginObject();
  // With no configurations the KlogConfs key is absent altogether, so DataSet may be an empty
  // object.
  if (res->klogconfs_size() > 0) {
    w.Key("KlogConfs");
    w.BeginArray();
    for (const auto& k : res->klogconfs()) {
      w.BeginObject();
      if (k.id() != 0) {
        w.Key("Id");
        w.Int(k.id());
      }
      if (!k.name().empty()) {
        w.Key("Name");
        w.String(k.name());
      }
      if (!k.content().empty()) {
        w.Key("Content");
        w.String(k.content());
      }
      if (k.modifytime() != 0) {
        w.Key("ModifyTime");
        w.Int(k.modifytime());
      }
      if (!k.shortname().empty()) {
        w.Key("ShortName");
        w.String(k.shortname());
      }
      w.EndObject();
    }
    w.EndArray();
  }
  if (!res->sessionid().empty()) {
    w.Key("SessionId");
    w.String(res->sessionid());
  }
  w.EndObject();
  w.Key("Message");
  w.String("ok");
  w.Key("RetCode");
  w.Int(0);
  w.EndObject();
  return Reply{200, kJsonType, w.Take()};
}

}  // namespace agent::http
