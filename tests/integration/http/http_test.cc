// The routes through a real listener on loopback.
#include "http/http.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "config/config.h"
#include "http/stats.h"
#include "http_env.h"
#include "log/log.h"
#include "rpc/grpc_cache.h"
#include "support/fake_upstream.h"
#include "support/test_util.h"
#include "support/paths.h"

namespace agent::http {
namespace {

using agent::testing::FakeUpstream;

// Each test gets a fresh fake upstream. UseUpstream publishes settings that point transfer and
// heartbeat at it, and drops pooled connections left by earlier tests. If Start fails, the ASSERT
// in SetUp ends the test before its body runs.
class HttpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(up_.Start());
    UseUpstream(up_);
  }
  FakeUpstream up_;
};

// Dereferences the result, so callers must assert `r` first; an empty string means the header was
// absent.
std::string contentType(const agent::testing::HttpResult& r) { return r->Header("Content-Type"); }

// One table of GET routes. An empty `type` skips the Content-Type check, as on the 404 rows, and
// an empty `body` checks only status and type.
TEST_F(HttpTest, AdminRoutesAnswerAsSpecifiedAndUnknownPathsAre404) {
  Listener l(MainRoutes(Face::kLoopback, testing::LiveUpstream()));
  auto c = l.Client();
  struct Case {
    std::string path;
    int status;
    std::string type;
    std::string body;  // exact body when not empty
  };
  // The cache rows show that the type parameter is case-sensitive: no type and "Disk" both get the
  // quoted "No this Map", while "disk" and "proc" are served.
  std::vector<Case> cases = {
      {"/api/version", 200, kJsonType, ""},
      {"/api/cache", 200, kJsonType, "\"No this Map\""},
      {"/api/cache?type=Disk", 200, kJsonType, "\"No this Map\""},
      {"/api/cache?type=disk", 200, kJsonType, ""},
      {"/api/cache?type=proc", 200, kJsonType, ""},
      {"/api/collect", 200, kJsonType, ""},
      {"/api/stats", 200, kJsonType, ""},
      {"/api/metrics", 200, "text/plain; version=0.0.4; charset=utf-8", ""},
      {"/debug/pprof/", 200, kTextType, ""},
      {"/debug/pprof/threads", 200, kTextType, ""},
      // The test binary runs without tcmalloc.
      {"/debug/pprof/heap", 501, kTextType,
       "heap profile needs tcmalloc: start the agent with LD_PRELOAD=libtcmalloc.so.4 "
       "TCMALLOC_SAMPLE_PARAMETER=524288\n"},
      {"/nothing", 404, "", ""},
      {"/api/", 404, "", ""},
  };
  // Each case runs on the same client in table order; the path is added to every failure message
  // so a row can be found.
  for (const auto& k : cases) {
    auto r = c.Get(k.path.c_str());
    ASSERT_TRUE(r) << k.path;
    EXPECT_EQ(r->status, k.status) << k.path;
    if (!k.type.empty()) {
      EXPECT_EQ(contentType(r), k.type) << k.path;
    }
    if (!k.body.empty()) {
      EXPECT_EQ(r->body, k.body) << k.path;
    }
  }
  // The version body's commit part varies, so only its fixed prefix and fixed tail are checked;
  // rfind at position 0 acts as a starts-with test.
  auto v = c.Get("/api/version");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->body.rfind("{\"commitNo\":\"", 0), 0u) << v->body;
  EXPECT_NE(v->body.find("\",\"status\":\"running\",\"version\":\"2.3.4\"}"), std::string::npos);
  // /api/config is listed in the index, yet a POST to it is 404: the route answers GET only.
  auto post = c.Post("/api/config", "{}", "application/json");
  ASSERT_TRUE(post);
  EXPECT_EQ(post->status, 404);
}

// The index is a JSON object of path to description.
TEST_F(HttpTest, IndexListsEveryRouteInSortedOrder) {
  Listener l(MainRoutes(Face::kLoopback, testing::LiveUpstream()));
  auto r = l.Client().Get("/api");
  ASSERT_TRUE(r);
  EXPECT_EQ(contentType(r), kJsonType);
  std::vector<std::string> keys = {"/api/cache",   "/api/collect",    "/api/config",
                                   "/api/metrics", "/api/reload",     "/api/stats",
                                   "/api/update",  "/api/upload",     "/api/version",
                                   "/debug/pprof", "/debug/transfer", "/debug/zk"};
  // Each key must be found after the previous one, which proves the order is sorted. `at` starts
  // at 0 and the first key still passes, since the body opens with a brace.
  size_t at = 0;
  for (const auto& k : keys) {
    size_t p = r->body.find("\"" + k + "\":");
    ASSERT_NE(p, std::string::npos) << k;
    EXPECT_GT(p, at) << k;
    at = p;
  }
  // Besides the order, the upload entry must carry its exact description text.
  EXPECT_NE(r->body.find("\"/api/upload\":\"上传监控数据(新)\""), std::string::npos);
}

// A debug switch writes the live setting and echoes the stored value as a JSON string. Without
// `addr` it stores the empty string. `live` reads the configuration after the request, so it shows
// what the route actually stored.
TEST_F(HttpTest, DebugSwitchesReplaceLiveValues) {
  Listener l(MainRoutes(Face::kLoopback, testing::LiveUpstream()));
  auto c = l.Client();
  struct Case {
    std::string path;
    std::string body;
    std::function<std::string()> live;
  };
  std::vector<Case> cases = {
      {"/debug/zk?addr=10.0.0.1:2181", "\"10.0.0.1:2181\"",
       [] { return config::Config()->Zk.load(); }},
      {"/debug/zk", "\"\"", [] { return config::Config()->Zk.load(); }},
      {"/debug/transfer?addr=/x/y", "\"/x/y\"",
       [] { return config::Config()->Transfer->Ns.load(); }},
  };
  for (const auto& k : cases) {
    auto r = c.Get(k.path.c_str());
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, k.body);
    EXPECT_EQ("\"" + k.live() + "\"", k.body);
  }
}

// This replaces the settings that SetUp published with a decoded config that holds a known token.
TEST_F(HttpTest, ConfigNeverShowsTheToken) {
  auto cfg = config::DecodeConfig("{\"ip\":\"10.1.2.3\",\"transfer\":{\"token\":\"0123456789\"}}");
  ASSERT_TRUE(cfg.ok());
  config::PublishConfig(std::make_shared<config::GlobalConfig>(*cfg));
  Listener l(MainRoutes(Face::kLoopback, testing::LiveUpstream()));
  auto r = l.Client().Get("/api/config");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  // The raw token must appear nowhere in the dump, and the masked marker must stand in for it.
  EXPECT_EQ(r->body.find("0123456789"), std::string::npos);
  EXPECT_NE(r->body.find(config::kMaskedSecret), std::string::npos) << r->body;
}

// The gauges are registered before the scrape. Their output is written to a file and checked by
// promtool through the shell, so promtool must be on PATH or the exit status is nonzero.
TEST_F(HttpTest, MetricsPassPromtool) {
  ASSERT_TRUE(RegisterGauges().ok());
  Listener l(MainRoutes(Face::kLoopback, testing::LiveUpstream()));
  auto r = l.Client().Get("/api/metrics");
  ASSERT_TRUE(r);
  agent::testing::TempDir d;
  agent::testing::WriteFile(d.Join("m.txt"), r->body);
  auto p =
      agent::testing::RunProcess({"/bin/sh", "-c", "promtool check metrics < " + d.Join("m.txt")});
  EXPECT_EQ(p.status, 0) << p.out << p.err;
  // Families without labels show from the start.
  EXPECT_NE(r->body.find("# HELP sys_host_load"), std::string::npos) << r->body;
}

// `lb` is the label block every collector key carries in the stats body.
TEST_F(HttpTest, StatsHasEveryGroupAndKey) {
  Listener l(MainRoutes(Face::kLoopback, testing::LiveUpstream()));
  auto r = l.Client().Get("/api/stats");
  ASSERT_TRUE(r);
  const std::string lb = "{module=agent,type=gauge,interface=Update,protocol=grpc}";
  std::vector<std::string> names = {"\"buildin\":",
                                    "\"data\":",
                                    "\"hbsconninfo\":",
                                    "\"plugin\":",
                                    "\"proc\":",
                                    "\"thirdpart\":",
                                    "\"transfer\":",
                                    "\"transferconninfo\":",
                                    "quorvane3.create.grpc.transfer.connections" + lb,
                                    "quorvane3.collect.failed.data" + lb,
                                    "quorvane3.collect.plugin.failed.num" + lb,
                                    "quorvane3.thirdpart.gray.failed.req" + lb,
                                    "quorvane3.collect.memUsage(m)" + lb,
                                    "quorvane3.collect.cpuPercent" + lb,
                                    "quorvane3.collect.startTime" + lb,
                                    "quorvane3.collect.threads" + lb,
                                    "quorvane3.collect.LastUploadTime" + lb};
  // The first eight names are top-level groups and must appear in non-decreasing positions. The
  // rest are collector keys, checked only for presence.
  size_t group = 0;
  for (size_t i = 0; i < names.size(); i++) {
    size_t p = r->body.find(names[i]);
    EXPECT_NE(p, std::string::npos) << names[i];
    if (i < 8) {  // groups in sorted order
      EXPECT_GE(p, group) << names[i];
      group = p;
    }
  }
}

// Each write replaces the whole file with a complete config. The log dir is the temp dir, so the
// log file read later is this test's own.
TEST_F(HttpTest, ReloadKeepsTheRunningConfigurationOnABadFile) {
  agent::testing::TempDir d;
  std::string path = d.Join("cfg.json");
  auto write = [&](const std::string& level, const std::string& zk) {
    agent::testing::WriteFile(path, "{\"ip\":\"10.1.2.3\",\"zk\":\"" + zk +
                                        "\",\"http\":{\"enabled\":true},\"log\":{\"logdir\":\"" +
                                        d.path() + "\",\"loglevel\":\"" + level + "\"}}");
  };
  write("INFO", "a:1");
  // The first load must succeed, giving a known running configuration (zk "a:1", INFO) for the
  // reloads to change.
  ASSERT_TRUE(config::TryLoadConfig(path, false).ok());
  Listener l(MainRoutes(Face::kLoopback, testing::LiveUpstream()));
  auto c = l.Client();

  // A lowercase "error" level and a new zk are written, then applied through the route rather than
  // by a direct load.
  write("error", "b:2");
  auto r = c.Get("/api/reload");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "ok");
  EXPECT_EQ(contentType(r), kTextType);
  EXPECT_EQ(config::Config()->Zk.load(), "b:2");
  // With the reloaded level, the INFO line must be dropped and the ERROR line kept. Flush makes
  // both reach the file before it is read.
  logger::INFO("info-line-after-reload");
  logger::ERROR("error-line-after-reload");
  logger::Flush();
  std::string log = agent::testing::ReadFile(logger::CurrentFile());
  EXPECT_EQ(log.find("info-line-after-reload"), std::string::npos);
  EXPECT_NE(log.find("error-line-after-reload"), std::string::npos);

  // Neither bad document may replace anything. The first is not JSON; the second has a port of the
  // wrong type. Each must answer 500 with a reason, and zk stays "b:2".
  for (const std::string bad : {"{not json", "{\"http\":{\"listen_port\":\"x\"}}"}) {
    agent::testing::WriteFile(path, bad);
    r = c.Get("/api/reload");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 500) << bad;
    EXPECT_FALSE(r->body.empty());
    EXPECT_EQ(config::Config()->Zk.load(), "b:2");
  }
  // A missing file is also refused with 500 and leaves the configuration in place.
  std::remove(path.c_str());
  r = c.Get("/api/reload");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 500);
  EXPECT_EQ(config::Config()->Zk.load(), "b:2");
}

// A named pipe in place of the file: every reload is answered at once with
// the refusal, and no worker stays behind waiting for a writer.
TEST_F(HttpTest, ReloadOfANamedPipeAnswersAtOnce) {
  agent::testing::TempDir d;
  const std::string path = d.Join("cfg.json");
  agent::testing::WriteFile(
      path, "{\"ip\":\"10.1.2.3\",\"zk\":\"a:1\",\"log\":{\"logdir\":\"" + d.path() + "\"}}");
  ASSERT_TRUE(config::TryLoadConfig(path, false).ok());
  // Only after a good load is the path turned into a named pipe, so the running config is known
  // ("a:1") and must survive every refusal.
  agent::testing::MakeFifo(path);
  Listener l(MainRoutes(Face::kLoopback, testing::LiveUpstream()));
  // More reloads than the server has workers: each one would hold a worker.
  for (int i = 0; i < 6; ++i) {
    // Each reload uses its own client with a 10-second timeout, so a stuck worker shows as an
    // unanswered request rather than a hang.
    agent::testing::HttpClient c("127.0.0.1", l.port(), std::chrono::seconds(10));
    auto r = c.Get("/api/reload");
    // On failure, i + 1 releases free every worker that may be blocked opening the pipe before the
    // test ends.
    if (!r) {
      for (int k = 0; k <= i; ++k) agent::testing::ReleaseFifo(path);
      FAIL() << "reload " << i << " not answered: " << r.error;
    }
    EXPECT_EQ(r->status, 500);
    EXPECT_NE(r->body.find("not a regular file but a named pipe"), std::string::npos) << r->body;
    EXPECT_EQ(config::Config()->Zk.load(), "a:1");
  }
}

// Builds the record by plain concatenation with no escaping, so callers pass text that is already
// valid inside JSON quotes. `value` goes in raw: "\"1\"" makes a string value. An empty `ts`
// leaves Timestamp out. Example: record("a.b", "h", "1") gives
// {"Metric":"a.b","Endpoint":"h","Tags":"","Value":1.5,"Timestamp":1}.
std::string record(const std::string& metric, const std::string& endpoint, const std::string& ts,
                   const std::string& tags = "", const std::string& value = "1.5") {
  return "{\"Metric\":\"" + metric + "\",\"Endpoint\":\"" + endpoint + "\",\"Tags\":\"" + tags +
         "\",\"Value\":" + value + (ts.empty() ? "" : ",\"Timestamp\":" + ts) + "}";
}

// Wraps the records in an upload request with session "s-1". An empty token reaches the route as
// "".
std::string request(const std::vector<std::string>& recs, const std::string& token = "tok") {
  std::string out = "{\"SessionId\":\"s-1\",\"Token\":\"" + token + "\",\"MetricValues\":[";
  for (size_t i = 0; i < recs.size(); i++) out += (i ? "," : "") + recs[i];
  return out + "]}";
}

// One case per RetCode the upload route can give, each built to trip exactly one check.
TEST_F(HttpTest, UploadReachesEveryCode) {
  Listener l(MainRoutes(Face::kLoopback, testing::LiveUpstream()));
  auto c = l.Client();
  const std::string good = record("sys.cpu.usage", "h1", "1700000000", "a=b,c");
  struct Case {
    std::string name;
    std::string body;
    int status;
    std::string retCode;
    std::function<void()> before;
  };
  std::vector<Case> cases = {
      {"too large", std::string(kMaxBody + 10, ' '), 400, "110101", nullptr},
      {"not json", "{", 400, "110102", nullptr},
      {"value as string", request({record("sys.cpu.usage", "h", "1", "", "\"1\"")}), 400, "110102",
       nullptr},
      {"no endpoint", request({record("sys.cpu.usage", "", "1")}), 400, "110103", nullptr},
      // The client's "empty point" (110104) is a success, which the route
      // answers as a plain "ok".
      {"empty points: nothing to send", request({}), 200, "0", nullptr},
      {"no transfer address", request({good}), 400, "110105", [&] { PublishSettings(""); }},
      {"transfer address not a target", request({good}), 400, "110106",
       [&] { PublishSettings("no-port-here"); }},
      {"token empty", request({good}, ""), 400, "110107", nullptr},
      {"call failed", request({good}), 400, "110108",
       [&] { up_.SetMode(FakeUpstream::Mode::kFail); }},
      {"all rejected", request({good}), 400, "110109",
       [&] {
         up_.SetMode(FakeUpstream::Mode::kReject);
         up_.SetRejected(-1);
       }},
      {"bar in endpoint", request({record("sys.cpu.usage", "a|b", "1")}), 400, "110110", nullptr},
      {"two-part metric", request({record("cpu.usage", "h", "1")}), 400, "110111", nullptr},
      {"capital metric", request({record("Sys.cpu.usage", "h", "1")}), 400, "110111", nullptr},
      {"zero timestamp", request({record("sys.cpu.usage", "h", "0")}), 400, "110112", nullptr},
      {"no timestamp", request({record("sys.cpu.usage", "h", "")}), 400, "110112", nullptr},
      {"bad tags", request({record("sys.cpu.usage", "h", "1", "a:b=c")}), 400, "110113", nullptr},
      {"second invalid", request({good, record("sys.cpu.usage", "h", "1", "=b")}), 400, "110113",
       nullptr},
      {"ok", request({good, good}), 200, "0", nullptr},
  };
  // Every case starts from good settings, an accepting upstream and cleared calls. `before` then
  // breaks one thing: the address, the upstream mode or the rejection.
  for (const auto& k : cases) {
    PublishSettings(up_.Addr());
    up_.SetMode(FakeUpstream::Mode::kOk);
    up_.Clear();
    if (k.before) k.before();
    // The failure counter must rise by exactly one for each refused upload and stay put on
    // success.
    int64_t failed = ThirdPartFailedNum.load();
    auto r = c.Post("/api/upload", k.body, "application/json");
    ASSERT_TRUE(r) << k.name;
    EXPECT_EQ(r->status, k.status) << k.name;
    EXPECT_EQ(contentType(r), kJsonType) << k.name;
    EXPECT_NE(r->body.find("\"RetCode\":" + k.retCode), std::string::npos) << k.name << r->body;
    EXPECT_EQ(ThirdPartFailedNum.load() - failed, k.status == 200 ? 0 : 1) << k.name;
    // Codes below 110104 fail before anything is sent. The size test keeps the one-character "0"
    // out, and on equal-length digit strings string comparison follows numeric order.
    if (k.retCode.size() == 6 && k.retCode < "110104") {
      EXPECT_EQ(up_.Calls(), 0u) << k.name;
    }
    // Codes from 110110 up are record checks and must also fail before sending; "0" sorts below
    // "1" and is excluded. Codes 110105 to 110109 are not checked for calls.
    if (k.retCode >= "110110") {
      EXPECT_EQ(up_.Calls(), 0u) << k.name;
    }
  }
  // After the table, one good upload must give this exact body: the session is echoed and Total
  // counts the one record.
  auto r = c.Post("/api/upload", request({good}), "application/json");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "{\"Message\":\"ok\",\"RetCode\":0,\"SessionId\":\"s-1\",\"Total\":1}");
}

// Update answers are plain text. `numeric` and `strings` count batches of each kind, so one
// request must reach exactly one kind.
TEST_F(HttpTest, UpdateAnswersPlainText) {
  Listener l(MainRoutes(Face::kLoopback, testing::LiveUpstream()));
  auto c = l.Client();
  struct Case {
    std::string name;
    std::string body;
    int status;
    std::string answer;
    size_t numeric, strings;  // batches received upstream
  };
  std::vector<Case> cases = {
      {"not json", "nope", 400, "value type is not float64 or string", 0, 0},
      {"wrong kind", "[{\"Metric\":1}]", 400, "value type is not float64 or string", 0, 0},
      {"mixed", "[" + record("a.b", "h", "1") + "," + record("a.b", "h", "1", "", "\"x\"") + "]",
       400, "value type is not unique,valid is float64 or string", 0, 0},
      {"no endpoint", "[{\"Metric\":\"a\",\"Value\":1}]", 400, "metric and endpoint is null", 0, 0},
      {"numbers", "[" + record("a.b", "h", "1") + "]", 200, "success", 1, 0},
      {"strings", "[" + record("a.b", "h", "1", "", "\"x\"") + "]", 200, "success", 0, 1},
  };
  // Calls are cleared per case, so the counts belong to this request alone.
  for (const auto& k : cases) {
    up_.Clear();
    auto r = c.Post("/api/update", k.body, "application/json");
    ASSERT_TRUE(r) << k.name;
    EXPECT_EQ(r->status, k.status) << k.name;
    EXPECT_EQ(r->body, k.answer) << k.name;
    EXPECT_EQ(contentType(r), kTextType) << k.name;
    EXPECT_EQ(up_.Updates().size(), k.numeric) << k.name;
    EXPECT_EQ(up_.StringUpdates().size(), k.strings) << k.name;
  }
}

// The relay sends under identities derived from the configured ip (kIp). Calls are not cleared
// between requests, but each request is checked in its own list.
TEST_F(HttpTest, RelayUsesTheMiniHostIdentities) {
  Listener l(BareMetalRoutes(testing::LiveUpstream()));
  auto c = l.Client();
  auto host = c.Get("/host");
  ASSERT_TRUE(host);
  EXPECT_EQ(host->body, "\"10.1.2.3\"");

  // "Sys.CPU" would fail the main route's metric check (110111). The relay accepts it and tags the
  // batch with the "-minihost" ip.
  auto r = c.Post("/upload", request({record("Sys.CPU", "h", "5")}), "application/json");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200) << r->body;
  ASSERT_EQ(up_.Updates().size(), 1u);
  EXPECT_EQ(up_.Updates()[0].ip(), "10.1.2.3-minihost");

  r = c.Post("/heartbeat", "{\"Count\":7}", "application/json");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200) << r->body;
  ASSERT_EQ(up_.Beats().size(), 1u);
  EXPECT_EQ(up_.Beats()[0].ip(), "10.1.2.3-mini");
  EXPECT_EQ(up_.Beats()[0].count(), 7);

  // The ip "x" in the body is replaced by the host's identity, and the answer carries a null Port.
  r = c.Post("/process", "{\"Ip\":\"x\"}", "application/json");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200) << r->body;
  ASSERT_EQ(up_.PluginRequests().size(), 1u);
  EXPECT_EQ(up_.PluginRequests()[0].ip(), "10.1.2.3-mini");
  EXPECT_NE(r->body.find("\"Port\":null"), std::string::npos) << r->body;

  // An empty klog body is still sent, under the bare identity "minihost".
  r = c.Post("/klog", "", "application/json");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200) << r->body;
  ASSERT_EQ(up_.KlogRequests().size(), 1u);
  EXPECT_EQ(up_.KlogRequests()[0].ip(), "minihost");
}

TEST_F(HttpTest, RelayRefusals) {
  Listener l(BareMetalRoutes(testing::LiveUpstream()));
  auto c = l.Client();
  struct Case {
    std::string path, body;
    std::string retCode;
    int64_t failedRise;
  };
  // "a\\nb" reaches the JSON as an escape, so the endpoint holds a real line break (110110). Only
  // the zero-timestamp refusal raises the failure counter.
  std::vector<Case> cases = {
      {"/upload", "x", "110102", 0},
      {"/upload", request({record("a", "", "1")}), "110103", 0},
      {"/upload", request({record("a", "a\\nb", "1")}), "110110", 0},
      {"/upload", request({record("a", "h", "0")}), "110112", 1},
      {"/heartbeat", "not json", "110102", 0},
      {"/process", "[1]", "110102", 0},
  };
  for (const auto& k : cases) {
    up_.Clear();
    int64_t failed = ThirdPartFailedNum.load();
    auto r = c.Post(k.path.c_str(), k.body, "application/json");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400) << k.path << k.body;
    EXPECT_NE(r->body.find("\"RetCode\":" + k.retCode), std::string::npos) << r->body;
    EXPECT_EQ(ThirdPartFailedNum.load() - failed, k.failedRise) << k.body;
    // Every refusal here happens before any upstream call.
    EXPECT_EQ(up_.Calls(), 0u) << k.body;
  }
  // With the upstream failing, heartbeat and process answer 110114 and klog answers 110101. The
  // body "{}" passes their decoding.
  up_.SetMode(FakeUpstream::Mode::kFail);
  for (auto [path, code] : std::vector<std::pair<std::string, std::string>>{
           {"/heartbeat", "110114"}, {"/process", "110114"}, {"/klog", "110101"}}) {
    auto r = c.Post(path.c_str(), "{}", "application/json");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400) << path;
    EXPECT_NE(r->body.find("\"RetCode\":" + code), std::string::npos) << path << r->body;
  }
}

TEST_F(HttpTest, BadBodiesGetTheirAnswersAndNothingCrashes) {
  Listener l(MainRoutes(Face::kLoopback, testing::LiveUpstream()));
  auto c = l.Client();
  // Nesting of 100000 arrays and 20000 objects; each route must refuse these bodies with an
  // answer, not fail while parsing them.
  std::string deep = std::string(100000, '[') + std::string(100000, ']');
  std::string deepObj;
  for (int i = 0; i < 20000; i++) deepObj += "{\"a\":";
  deepObj += "1" + std::string(20000, '}');
  // Half of a valid request is syntactically broken JSON.
  std::string truncated = request({record("sys.cpu.usage", "h", "1")});
  truncated.resize(truncated.size() / 2);
  struct Case {
    std::string name, body, upload, update;  // expected RetCode and plain answer
  };
  std::vector<Case> cases = {
      {"empty", "", "110102", "value type is not float64 or string"},
      {"deep array", deep, "110102", "value type is not float64 or string"},
      {"deep object", deepObj, "110102", "value type is not float64 or string"},
      {"truncated", truncated, "110102", "value type is not float64 or string"},
      {"binary", std::string("\x00\xff\xfe{", 4), "110102", "value type is not float64 or string"},
      {"array for request", "[]", "110102", "metric and endpoint is null"},
      {"number", "42", "110102", "value type is not float64 or string"},
      {"values not array", "{\"MetricValues\":{}}", "110102",
       "value type is not float64 or string"},
      {"timestamp string", request({"{\"Timestamp\":\"1\"}"}), "110102",
       "value type is not float64 or string"},
      {"timestamp fraction", request({"{\"Timestamp\":1.5}"}), "110102",
       "value type is not float64 or string"},
  };
  // Each body goes to upload first, then to update with its own expected plain answer.
  for (const auto& k : cases) {
    auto r = c.Post("/api/upload", k.body, "application/json");
    ASSERT_TRUE(r) << k.name;
    EXPECT_EQ(r->status, 400) << k.name;
    EXPECT_NE(r->body.find("\"RetCode\":" + k.upload), std::string::npos) << k.name << r->body;
    // "[]" is refused by upload but accepted by update, so update is skipped for it.
    if (k.name == "array for request") continue;  // an empty array is a valid /api/update body
    r = c.Post("/api/update", k.body, "application/json");
    ASSERT_TRUE(r) << k.name;
    EXPECT_EQ(r->status, 400) << k.name;
    EXPECT_EQ(r->body, k.update) << k.name;
  }
  // No bad body, on either route, may reach the upstream.
  EXPECT_EQ(up_.Calls(), 0u);
}

// The command line's client mode posts its document to the running routes.
TEST_F(HttpTest, ClientModeDeliversThroughUpdate) {
  // The listener is bound to a known port so the config file can name it for the client process.
  int port = agent::testing::FreePort();
  Listener l(MainRoutes(Face::kLoopback, testing::LiveUpstream()), port);
  ASSERT_EQ(l.port(), port);
  agent::testing::TempDir d;
  agent::testing::WriteFile(d.Join("cfg.json"), "{\"http\":{\"enabled\":true,\"listen_port\":" +
                                                    std::to_string(port) + "}}");
  struct Case {
    std::string data;
    int status;
    std::string out;
    size_t sent;
  };
  // A valid record makes the process exit 0, print "success" and deliver one batch. A record with
  // no Endpoint makes it exit 1 and print the route's refusal with "error: " before it, sending
  // nothing.
  std::vector<Case> cases = {
      {"[" + record("sys.cpu.usage", "h1", "1700000000") + "]", 0, "success", 1},
      {"[{\"Metric\":\"sys.cpu.usage\",\"Value\":1.5,\"Tags\":\"\"}]", 1,
       "error: metric and endpoint is null", 0},
  };
  for (const auto& k : cases) {
    up_.Clear();
    auto p =
        agent::testing::RunProcess({agent::testing::AgentBinary(), "-c", d.Join("cfg.json"), "-u", "-d", k.data});
    EXPECT_EQ(p.status, k.status) << p.out << p.err;
    EXPECT_NE(p.out.find(k.out), std::string::npos) << p.out;
    EXPECT_EQ(up_.Updates().size(), k.sent);
  }
}

// Both main listeners serve one route set; a relay address the host does not
// own costs only the relay. (192.0.2.1 is a documentation address, never local.)
TEST_F(HttpTest, StartHttpServesBothAddressesWithoutTheRelay) {
  agent::testing::TempDir d;
  // The logger writes to a temp dir at INFO, so the failure lines below are read from this test's
  // file.
  logger::Options o;
  o.dir = d.path();
  o.level = "INFO";
  ASSERT_TRUE(logger::TryInitLogger(o).ok());
  int port = agent::testing::FreePort();
  // StartHttp runs on a detached thread, which is never joined, so the test can probe the
  // listeners while it runs.
  std::thread([port] {
    StartHttp(Listeners{"127.0.0.2", port, "192.0.2.1", true}, testing::LiveUpstream());
  }).detach();
  // Both loopback addresses must answer on one port. The wait lasts until the listener is up, and
  // then the index answers 200.
  for (const std::string host : {"127.0.0.1", "127.0.0.2"}) {
    agent::testing::HttpClient c(host, port);
    ASSERT_TRUE(agent::testing::WaitFor([&] { return static_cast<bool>(c.Get("/api/version")); },
                                        std::chrono::seconds(10)))
        << host;
    auto r = c.Get("/api");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200) << host;
  }
  std::string log;
  // The relay's failure is logged asynchronously, so the file is flushed and reread until the
  // marker appears, for up to 10 seconds.
  ASSERT_TRUE(agent::testing::WaitFor(
      [&] {
        logger::Flush();
        log = agent::testing::ReadFile(logger::CurrentFile());
        return log.find("for BareMetal failed") != std::string::npos;
      },
      std::chrono::seconds(10)));
  std::string relay = "192.0.2.1:" + std::to_string(port);
  EXPECT_NE(log.find("[http][startHttp4BareMetal] http server listen " + relay + " failed, err: "),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("[http][StartHttp] listen address: 127.0.0.2:" + std::to_string(port) +
                     " for BareMetal failed, err: "),
            std::string::npos)
      << log;
}

TEST(StartHttp, DisabledOpensNothing) {
  int port = agent::testing::FreePort();
  // With the enabled flag false, nothing listens on the port, so the client's GET fails.
  StartHttp(Listeners{"127.0.0.1", port, "127.0.0.1", false}, testing::LiveUpstream());  // returns at once
  agent::testing::HttpClient cli("127.0.0.1", port);
  EXPECT_FALSE(cli.Get("/api"));
}

// The upload routes and the relay send through the upstream they were built
// with, and through nothing else: the process-wide clients, pointed at up_,
// see no call.
TEST_F(HttpTest, UploadRoutesSendThroughTheUpstreamTheyWereGiven) {
  const std::string numeric =
      "[{\"Metric\":\"sys.cpu.usage\",\"Endpoint\":\"h\",\"Value\":1,\"Timestamp\":1}]";
  const std::string text =
      "[{\"Metric\":\"sys.cpu.usage\",\"Endpoint\":\"h\",\"Value\":\"up\",\"Timestamp\":1}]";
  // Each count is the number of calls of one kind the recording upstream must see.
  struct Case {
    const char* name;
    bool relay;
    std::string path, body;
    bool gray;  // transfer.gray set
    size_t normal, grayCalls, texts, uploads, grayUploads;
  } cases[] = {
      {"numeric update", false, "/api/update", numeric, false, 1, 0, 0, 0, 0},
      {"numeric update, gray set", false, "/api/update", numeric, true, 1, 1, 0, 0, 0},
      {"text update", false, "/api/update", text, false, 0, 0, 1, 0, 0},
      {"upload", false, "/api/upload", kGood, false, 0, 0, 0, 1, 0},
      {"upload, gray set", false, "/api/upload", kGood, true, 0, 0, 0, 1, 1},
      {"relay upload", true, "/upload", kGood, false, 0, 0, 0, 1, 0},
  };
  // Each case builds its own recording upstream and listener, so counts never carry over. Settings
  // still point the process-wide clients at up_.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PublishSettings(up_.Addr());
    testing::RecordingUpstream fake;
    fake.grayEnabled = c.gray;
    Listener l(c.relay ? BareMetalRoutes(fake) : MainRoutes(Face::kLoopback, fake));
    auto r = l.Client().Post(c.path, c.body, "application/json");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200) << r->body;
    EXPECT_EQ(fake.NormalCalls().size(), c.normal);
    EXPECT_EQ(fake.GrayCalls().size(), c.grayCalls);
    EXPECT_EQ(fake.TextCalls().size(), c.texts);
    EXPECT_EQ(fake.UploadCalls().size(), c.uploads);
    EXPECT_EQ(fake.GrayUploadCalls().size(), c.grayUploads);
    // Each numeric call carries the single record, on its first attempt.
    for (const auto& call : fake.NormalCalls()) {
      ASSERT_EQ(call.batch.size(), 1u);
      EXPECT_EQ(call.batch[0].metric(), "sys.cpu.usage");
      EXPECT_EQ(call.attempt, 0);
    }
    for (const auto& call : fake.UploadCalls()) EXPECT_EQ(call.batch.size(), 1u);
  }
  // The process-wide clients, pointed at up_, saw no call across all cases.
  EXPECT_EQ(up_.Calls(), 0u);
}

}  // namespace
}  // namespace agent::http
