// The upload routes ("/api/update", "/api/upload") and the bare-metal relay,
// driven through their handler functions. The published settings name no
// transfer address and no name service runs, so every upstream call fails at
// once with "no transfer address" and nothing goes to the network: a reply of
// success is only right for a body without values. Every answer of the JSON
// routes must be an object whose RetCode is 0 exactly when the status is 200.
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "common/json.h"
#include "config/config.h"
#include "discovery/name_container.h"
#include "fuzz_support.h"
#include "http/http.h"
#include "rpc/grpc_cache.h"
#include "rpc/upstream.h"
#include "wire/json_form.h"

using namespace agent;

namespace {

void publish() {
  static const bool done = [] {
    auto c = std::make_shared<config::GlobalConfig>();
    c->Ip = "10.1.2.3";
    c->Transfer->Addr = "";
    c->Transfer->Gray = "";
    config::PublishConfig(c);
    return true;
  }();
  (void)done;
}

// The agent's upstream with the same settings: no transfer address, and the
// name container, which no name service fills, knows no server.
rpc::Upstream& upstream() {
  static auto* const up = new rpc::GrpcUpstream(
      [] {
        rpc::UpstreamSettings s;
        s.ip = "10.1.2.3";
        return s;
      },
      rpc::GGrpcCache(), rpc::HbsGrpcCache(), discovery::GNameContainer());
  return *up;
}

// The RetCode and (when present) Total of a JSON answer; aborts when the
// answer is not an object with an integer RetCode.
struct Answer {
  int64_t retCode = -1;
  int64_t total = -1;
};

[[maybe_unused]] Answer read(const http::Reply& r) {
  if (r.contentType != http::kJsonType) std::abort();
  thread_local simdjson::dom::parser parser;
  json::Element root;
  if (!json::Parse(parser, r.body, root).ok()) std::abort();
  json::Object obj;
  if (root.get_object().get(obj) != simdjson::SUCCESS) std::abort();
  Answer a;
  auto code = json::Find(obj, "RetCode");
  if (!code || !json::ToInt64(*code, "RetCode", a.retCode).ok()) std::abort();
  if (auto total = json::Find(obj, "Total"))
    if (!json::ToInt64(*total, "Total", a.total).ok()) std::abort();
  if ((r.status == 200) != (a.retCode == 0)) std::abort();
  if (r.status != 200 && r.status != 400) std::abort();
  return a;
}

// A transfer request answered with success must have carried no values.
[[maybe_unused]] void uploadReply(const http::Reply& r) {
  Answer a = read(r);
  if (r.status == 200 && a.total != 0) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Quiet();
  publish();
  std::string_view body = fuzz::Text(data, size);
#if defined(FUZZ_UPDATE)
  http::Reply r = http::Update(upstream(), body);
  if (r.contentType != http::kTextType || r.body.empty()) std::abort();
  if (r.status == 200) {
    std::vector<wire::MetricValue> nums;
    if (r.body != "success" || !wire::ReadJson(body, nums).ok() || !nums.empty()) std::abort();
  } else if (r.status != 400) {
    std::abort();
  }
#elif defined(FUZZ_UPLOAD)
  uploadReply(http::Upload(upstream(), body));
#elif defined(FUZZ_RELAY)
  uploadReply(http::Upload4MiniHost(upstream(), body));
  // No heartbeat server is known: these always refuse.
  for (const auto& r :
       {http::Heartbeat4MiniHost(upstream(), body), http::ProcessCollectTask4MiniHost(upstream(), body),
        http::KLogConfMiniHost(upstream(), body)})
    if (read(r).retCode == 0) std::abort();
#else
#error "one FUZZ_<route> must be defined"
#endif
  return 0;
}
