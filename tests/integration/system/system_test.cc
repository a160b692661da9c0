// The whole agent on this host: a real ZooKeeper, the demo collector registered
// as collection and heartbeat server, and the agent binary with short periods.
#include <gtest/gtest.h>
#include <signal.h>
#include <simdjson.h>

#include <fstream>
#include <map>
#include <set>
#include <thread>

#include "support/http_fixture.h"
#include "support/paths.h"
#include "support/test_util.h"
#include "support/zk_server.h"
#include "system_helpers.h"
#include "wire/json_form.h"

namespace agent {
namespace {

using namespace std::chrono_literals;
using testing::Child;
using testing::TempDir;
using testing::WaitFor;
using testing::WriteFile;

using systest::readCollector;
using systest::Received;

int cpuCount() {
  std::ifstream in("/proc/stat");
  std::string line;
  int n = 0;
  while (std::getline(in, line))
    if (line.rfind("cpu", 0) == 0 && line.size() > 3 &&
        isdigit(static_cast<unsigned char>(line[3])))
      ++n;
  return n;
}

TEST(System, HostValuesAndBeatsReachTheCollector) {
  testing::ZkServer zk;
  std::string err;
  ASSERT_TRUE(zk.Start(&err)) << err;
  TempDir dir;
  const int port = testing::FreePort();
  const int httpPort = testing::FreePort();
  Child collector({agent::testing::DemoCollector(), "--listen", "127.0.0.1:" + std::to_string(port),
                   "--json", dir.Join("received.jsonl"), "--zk", zk.ConnStr(), "--transfer-ns",
                   "/sys/transfer", "--heartbeat-ns", "/sys/heartbeat"});
  ASSERT_TRUE(WaitFor(
      [&] { return collector.Err().find("registered /sys/heartbeat") != std::string::npos; }, 20s))
      << collector.Out() << collector.Err();

  WriteFile(dir.Join("cfg.json"), R"({
    "ip": "127.0.0.1", "zk": ")" + zk.ConnStr() +
                                      R"(",
    "heartbeat": {"ns": "/sys/heartbeat", "timeout": 5, "alive_interval": 1},
    "transfer": {"ns": "/sys/transfer", "enabled": true, "interval": 2, "timeout": 5, "token": "secret-token"},
    "interval": {"cpu": 2, "net": 2, "mem": 2, "load": 2, "diskio": 2, "agent": 2},
    "log": {"logdir": ")" + dir.Join("log") +
                                      R"(", "logprefix": "agt_", "loglevel": "INFO"},
    "collector": {"ifaceprefix": [],
      "diskstats": {"deviceName": {"whitelist": ["."]}},
      "filesys": {"mountPoint": {"whitelist": ["^/$"]}}},
    "http": {"enabled": true, "listen_port": )" +
                                      std::to_string(httpPort) + R"(},
    "package": {"size": 1000, "frequency": 1, "queuelen": 10000},
    "resend": {"enabled": true, "splittime": 60, "retentiontime": 3600, "datadir": ")" +
                                      dir.Join("spool") + R"("}
  })");
  const int64_t start = std::chrono::duration_cast<std::chrono::seconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
  Child agent({agent::testing::AgentBinary(), "-c", dir.Join("cfg.json")});

  // Every row runs every 2 s after a random start within its period; disk and
  // network rates need two samples.
  std::set<std::string> want = {
      "sys.host.cpu.usage",           "sys.host.memory.used",   "sys.host.loadavg1min",
      "sys.host.open.file.used",      "sys.host.net.in.bytes",  "sys.host.disk.df.used.percent",
      "sys.host.disk.io.util",        "sys.host.process.count", "sys.host.topprocess.cpu.usage",
      "sys.host.tcp.establish.count", "sys.host.agent.alive",   "sys.host.agent.retry",
      "sys.host.filled.data.volume"};
  Received got;
  bool all = WaitFor(
      [&] {
        got = readCollector(dir.Join("received.jsonl"));
        std::set<std::string> seen;
        for (auto& v : got.values) seen.insert(v.metric());
        for (auto& w : want)
          if (!seen.count(w)) return false;
        return got.beatIps.size() >= 2;
      },
      60s);

  // The statistics count what was sent: every value counted as delivered is
  // at the collector, and the pool shows the collector's connection.
  testing::HttpClient http("127.0.0.1", httpPort);
  auto stats = http.Get("/api/stats");
  ASSERT_TRUE(stats && stats->status == 200);
  simdjson::dom::parser parser;
  simdjson::dom::element doc;
  ASSERT_EQ(parser.parse(stats->body).get(doc), simdjson::SUCCESS) << stats->body;
  // Keys carry the label set after the name: "<name>{module=agent,...}".
  auto field = [&](const char* group, std::string_view name) {
    simdjson::dom::object g;
    EXPECT_EQ(doc[group].get(g), simdjson::SUCCESS) << group;
    for (auto [key, value] : g)
      if (key.substr(0, key.find('{')) == name) return value;
    ADD_FAILURE() << "no " << name << " in " << stats->body;
    return simdjson::dom::element();
  };
  // Values the agent makes outside the collector rows (its own health, the
  // spool figures) are delivered without being counted as collected, so the
  // two counts are not ordered.
  int64_t delivered = 0, collected = 0;
  ASSERT_EQ(field("data", "quorvane3.collect.success.data").get(delivered), simdjson::SUCCESS);
  ASSERT_EQ(field("data", "quorvane3.collect.total.data").get(collected), simdjson::SUCCESS);
  EXPECT_GT(delivered, 0);
  EXPECT_GT(collected, 0);
  EXPECT_TRUE(WaitFor(
      [&] {
        return readCollector(dir.Join("received.jsonl")).values.size() >=
               static_cast<size_t>(delivered);
      },
      10s))
      << "delivered " << delivered;
  // The pool counts its idle connections: one lent to a send in progress
  // shows again once the send ends.
  int64_t conns = 0;
  std::string lastStats = stats->body;
  EXPECT_TRUE(WaitFor(
      [&] {
        auto again = http.Get("/api/stats");
        if (!again || again->status != 200) return false;
        lastStats = again->body;
        simdjson::dom::parser p;
        simdjson::dom::element d;
        if (p.parse(lastStats).get(d) != simdjson::SUCCESS) return false;
        conns = 0;
        simdjson::dom::object g;
        if (d["transferconninfo"].get(g) != simdjson::SUCCESS) return false;
        const std::string addr = "127.0.0.1:" + std::to_string(port);
        for (auto [key, value] : g) {
          if (key.substr(0, key.find('{')) != "quorvane3.current.grpc.transfer.connections.num")
            continue;
          simdjson::dom::object byAddr;
          if (value.get(byAddr) != simdjson::SUCCESS) return false;
          if (byAddr[addr].get(conns) != simdjson::SUCCESS) conns = 0;
        }
        return conns >= 1;
      },
      20s))
      << lastStats;
  EXPECT_GE(conns, 1);

  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.Wait(10s), 0);
  const int64_t end = start + 120;

  std::set<std::string> seen;
  std::map<int64_t, std::vector<const wire::MetricValue*>> cpuByTime;
  for (auto& v : got.values) {
    seen.insert(v.metric());
    EXPECT_EQ(v.endpoint(), "127.0.0.1") << v.metric();
    EXPECT_EQ(v.frequency(), 2) << v.metric();
    EXPECT_GE(v.timestamp(), start) << v.metric();
    EXPECT_LE(v.timestamp(), end) << v.metric();
    if (v.metric().rfind("sys.host.cpu.", 0) == 0) cpuByTime[v.timestamp()].push_back(&v);
  }
  ASSERT_TRUE(all) << "missing families; agent log dir " << dir.Join("log");
  for (auto& ip : got.beatIps) EXPECT_EQ(ip, "127.0.0.1");

  // Documented tags.
  std::map<std::string, std::string> tagStart = {{"sys.host.net.in.bytes", "iface="},
                                                 {"sys.host.disk.df.used.percent", "device="},
                                                 {"sys.host.disk.io.util", "device="},
                                                 {"sys.host.topprocess.cpu.usage", "pid="},
                                                 {"sys.host.cpu.usage", "cpu=cpu"}};
  for (auto& v : got.values) {
    auto t = tagStart.find(v.metric());
    if (t != tagStart.end()) {
      EXPECT_EQ(v.tags().rfind(t->second, 0), 0u) << v.metric() << " " << v.tags();
    }
  }

  // One CPU cycle: ten shares for the total and for every CPU, and the four
  // softirq counts: 34 values on a two-CPU host.
  const size_t cpus = static_cast<size_t>(cpuCount());
  ASSERT_FALSE(cpuByTime.empty());
  std::set<std::string> cpuTags;
  for (auto* v : cpuByTime.begin()->second) cpuTags.insert(v->tags());
  EXPECT_TRUE(cpuTags.count("cpu=cpu"));
  EXPECT_TRUE(cpuTags.count("cpu=cpu0"));
  if (cpus == 2) {
    EXPECT_EQ(cpuByTime.begin()->second.size(), 34u);
  }
}

}  // namespace
}  // namespace agent
