// The upload routes: "/api/update" (plain-text answers, numeric or string
// values) and "/api/upload" (strict checks, JSON answer with a return code).
#include <re2/re2.h>

#include <atomic>
#include <vector>

#include "config/config.h"
#include "http/http.h"
#include "http/stats.h"
#include "log/log.h"
#include "log/outside.h"
#include "rpc/upstream.h"
#include "wire/json_form.h"

namespace agent::http {

// Upload increments this once for each refused request and for each failed main send; the stats
// document reads it.
std::atomic<int64_t> ThirdPartFailedNum{0};
// Incremented only when the gray send fails after the main send has succeeded.
std::atomic<int64_t> ThirdPartGrayFailedNum{0};

namespace {

Reply text(int status, std::string body) { return Reply{status, kTextType, std::move(body)}; }

// True when any value lacks a metric or an endpoint; an empty list gives false.
template <typename V>
bool missingKey(const std::vector<V>& vs) {
  for (const auto& v : vs)
    if (v.metric().empty() || v.endpoint().empty()) return true;
  return false;
}

Reply answer(int status, rpc::UploadRecord r) {
  return Reply{status, kJsonType, rpc::UploadRecordJson(r)};
}

}  // namespace

// Needs at least three lowercase alphanumeric words joined by '.' or '_': "cpu.idle.rate" passes,
// while "cpu.idle" (two words) and "Cpu.a.b" fail. The pattern is compiled once.
bool ValidMetricName(std::string_view metric) {
  static const RE2 re("^[a-z0-9]+[._]([a-z0-9]+[._])+[a-z0-9]+$");
  return RE2::FullMatch(re2::StringPiece(metric.data(), metric.size()), re);
}

// Empty tags are accepted. Otherwise ':' is refused, and the first '=' must be neither the first
// nor the last character: "a=b" passes, "=b" and "a=" fail. Only that first '=' is checked, so
// "a=b,c" passes.
bool ValidTags(std::string_view tags) {
  if (tags.empty()) return true;
  if (tags.find(':') != std::string_view::npos) return false;
  size_t eq = tags.find('=');
  return eq != std::string_view::npos && eq != 0 && eq != tags.size() - 1;
}

// The body is parsed as numeric values first. Only when the reader reports kValueIsString is it
// parsed again as string values; any other parse error answers 400.
Reply Update(rpc::Upstream& upstream, std::string_view body) {
  std::vector<wire::MetricValue> nums;
  Status st = wire::ReadJson(body, nums);
  if (st.ok()) {
    if (missingKey(nums)) return text(400, "metric and endpoint is null");
    // One request for both clusters: each call only stamps it.
    rpc::Upstream::Request req;
    req.mutable_metricvalues()->Reserve(static_cast<int>(nums.size()));
    for (auto& v : nums) *req.add_metricvalues() = std::move(v);
    // The main send goes first and a failure there stops before the gray send. A gray failure
    // after a successful main send still answers 400.
    if (Status e = upstream.Update(req, 0); !e.ok()) return text(400, e.message());
    if (upstream.GrayEnabled())
      if (Status e = upstream.UpdateGary(req); !e.ok()) return text(400, e.message());
    return text(200, "success");
  }
  if (st.code() != wire::kValueIsString) {
    logger::ERROR("[http][Update] value type is not int64 or string", logger::Outside(body));
    return text(400, "value type is not float64 or string");
  }
  // String values go out only through StringUpdate; this path makes no gray send.
  std::vector<wire::StringMetricValue> strs;
  if (!wire::ReadJson(body, strs).ok()) {
    logger::ERROR("[http][Update] value type is not unique", logger::Outside(body));
    return text(400, "value type is not unique,valid is float64 or string");
  }
  if (missingKey(strs)) return text(400, "metric and endpoint is null");
  if (Status e = upstream.StringUpdate(strs); !e.ok()) return text(400, e.message());
  return text(200, "success");
}

// readOk is false when the body could not be read whole. Each refusal counts once in
// ThirdPartFailedNum and answers 400 with Message and RetCode. The first failing value ends the
// request, so nothing is sent.
Reply Upload(rpc::Upstream& upstream, std::string_view body, bool readOk, size_t readable) {
  rpc::UploadRecord r;
  auto refuse = [&](std::string msg, int64_t code) {
    r["Message"] = std::move(msg);
    r["RetCode"] = code;
    ThirdPartFailedNum.fetch_add(1);
    return answer(400, r);
  };
  if (!readOk) {
    logger::ERRORF("[http][Upload] get raw data error: {}", "body too large or cut short");
    return refuse("Error data", rpc::kRetBodyUnreadable);
  }
  quorvane3::TransferRequest req;
  if (Status st = wire::ReadJson(body, req, readable); !st.ok()) {
    logger::ERRORF("[http][Upload] Invalid data Format: {}", logger::Outside(st.message()));
    return refuse("Invalid data Format", rpc::kRetInvalidFormat);
  }
  // Total and SessionId are set before the checks so that refusals carry them too.
  r["Total"] = static_cast<int64_t>(req.metricvalues_size());
  r["SessionId"] = req.sessionid();
  for (const auto& v : req.metricvalues()) {
    if (v.metric().empty() || v.endpoint().empty())
      return refuse("metric or endpoint is null", rpc::kRetMetricOrEndpointEmpty);
    // An endpoint holding a newline or '|' is refused.
    if (v.endpoint().find_first_of("\n|") != std::string::npos)
      return refuse("Endpoint contains invalid character, /n or |", rpc::kRetEndpointInvalid);
    if (!ValidMetricName(v.metric())) return refuse("metric invalid", rpc::kRetMetricInvalid);
    if (v.timestamp() <= 0)
      return refuse("timestamp invalid, less than or equal zero", rpc::kRetTimestampInvalid);
    if (!ValidTags(v.tags()))
      return refuse("tags invalid, not in a=b format", rpc::kRetTagsInvalid);
  }
  // On failure the upstream's own record is returned in place of r, and only this counter grows;
  // the gray send is not tried.
  rpc::UploadResult res = upstream.ThirdPartUpload(req, 0);
  if (!res.status.ok()) {
    ThirdPartFailedNum.fetch_add(1);
    return answer(400, res.record);
  }
  // Runs only after the main send succeeds. Its failure counts in the gray counter alone, not in
  // ThirdPartFailedNum.
  if (upstream.GrayEnabled()) {
    rpc::UploadResult gray = upstream.ThirdPartGaryUpload(req, 0);
    if (!gray.status.ok()) {
      ThirdPartGrayFailedNum.fetch_add(1);
      return answer(400, gray.record);
    }
  }
  // The success answer carries Total and SessionId alongside Message "ok" and RetCode 0.
  r["Message"] = std::string("ok");
  r["RetCode"] = int64_t{0};
  return answer(200, r);
}

}  // namespace agent::http
