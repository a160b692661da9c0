// What a ZooKeeper ensemble that is down or recovering sees from a few agents:
// their connection attempts, counted at the server, for every way a session
// attempt can fail.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdio>
#include <memory>
#include <sstream>
#include <thread>

#include "support/fake_zk_endpoint.h"
#include "support/http_fixture.h"
#include "support/test_util.h"
#include "support/zk_server.h"
#include "support/paths.h"
#include "system_helpers.h"

namespace agent {
namespace {

using namespace std::chrono_literals;
using testing::Child;
using testing::FakeZkEndpoint;
using testing::TempDir;
using testing::WaitFor;
using Clock = std::chrono::steady_clock;

constexpr int kAgents = 2;
// Attempts are counted in this window after the failures began; the first
// seconds (a burst right after a loss is allowed) are left out.
constexpr auto kGrace = 10s;
constexpr auto kWindow = 40s;
// At most one attempt per agent every 8 seconds on average.
constexpr auto kPerAttempt = 8s;

struct Row {
  const char* name;
  FakeZkEndpoint::Mode mode;
  bool servedFirst;  // a real server gives the agents a session, then fails
};

struct Running {
  const Row* row;
  std::unique_ptr<testing::ZkServer> zk;
  std::unique_ptr<FakeZkEndpoint> fake;
  std::unique_ptr<TempDir> collectorDir;
  std::unique_ptr<Child> collector;
  std::vector<std::unique_ptr<TempDir>> dirs;
  std::vector<std::unique_ptr<Child>> agents;
  Clock::time_point failingSince;
};

std::unique_ptr<Child> startAgent(const std::string& zk, TempDir& dir) {
  systest::AgentSettings s{.zk = zk, .dir = dir.path()};
  s.agentInterval = 15;
  testing::WriteFile(dir.Join("cfg.json"), systest::agentConfig(s));
  return std::make_unique<Child>(
      std::vector<std::string>{agent::testing::AgentBinary(), "-c", dir.Join("cfg.json")});
}

bool logHas(const std::string& logDir, const std::string& text) {
  return systest::logTail(logDir, 100000).find(text) != std::string::npos;
}

TEST(SystemZkPacing, FailingEnsembleGetsAtMostOneAttemptPerAgentEveryEightSeconds) {
  const Row rows[] = {
      {"accepts and closes", FakeZkEndpoint::Mode::kCloseAtOnce, false},
      {"never answers the handshake", FakeZkEndpoint::Mode::kSilent, false},
      {"answers session expired", FakeZkEndpoint::Mode::kAnswerExpired, false},
      {"served, then accepts and closes", FakeZkEndpoint::Mode::kCloseAtOnce, true},
  };
  std::vector<Running> runs;
  for (const auto& row : rows) {
    Running r{&row, nullptr, nullptr, nullptr, nullptr, {}, {}, {}};
    std::string zk;
    if (row.servedFirst) {
      r.zk = std::make_unique<testing::ZkServer>();
      std::string err;
      ASSERT_TRUE(r.zk->Start(&err)) << err;
      zk = r.zk->ConnStr();
      r.collectorDir = std::make_unique<TempDir>();
      r.collector =
          systest::startCollector(testing::FreePort(), r.collectorDir->Join("got.jsonl"), zk, &err);
      ASSERT_TRUE(r.collector) << err;
    } else {
      r.fake = std::make_unique<FakeZkEndpoint>(row.mode);
      zk = r.fake->Addr();
      r.failingSince = Clock::now();
    }
    for (int i = 0; i < kAgents; ++i) {
      r.dirs.push_back(std::make_unique<TempDir>());
      r.agents.push_back(startAgent(zk, *r.dirs.back()));
    }
    runs.push_back(std::move(r));
  }

  // The served agents find a collector and arm their watches; the collector
  // leaves (its registrations go, the watches fire and are armed again), so
  // that only the agents talk to ZooKeeper when it fails in place, on its port.
  for (auto& r : runs) {
    if (!r.row->servedFirst) continue;
    for (auto& d : r.dirs)
      ASSERT_TRUE(WaitFor([&] { return logHas(d->Join("log"), "start agent success"); }, 60s))
          << systest::logTail(d->Join("log"), 40);
    r.collector->Signal(SIGTERM);
    ASSERT_EQ(r.collector->Wait(15s), 0) << r.collector->Err();
    for (auto& d : r.dirs)
      ASSERT_TRUE(WaitFor([&] { return logHas(d->Join("log"), "cat watcher"); }, 60s))
          << systest::logTail(d->Join("log"), 40);
    const int port = r.zk->port();
    r.zk->Stop();
    ASSERT_TRUE(WaitFor(
        [&] {
          try {
            r.fake = std::make_unique<FakeZkEndpoint>(r.row->mode, port);
            return true;
          } catch (const std::exception&) {
            return false;
          }
        },
        30s));
    r.failingSince = Clock::now();
  }

  Clock::time_point end{};
  for (auto& r : runs) end = std::max(end, r.failingSince + kGrace + kWindow);
  std::this_thread::sleep_until(end);

  for (auto& r : runs) {
    SCOPED_TRACE(r.row->name);
    const auto from = r.failingSince + kGrace;
    const size_t attempts = r.fake->AcceptedBetween(from, from + kWindow);
    const size_t bound = kAgents * static_cast<size_t>(kWindow / kPerAttempt);
    std::printf("[ counted  ] %s: %zu connections in %lld s from %d agents (%zu in all)\n",
                r.row->name, attempts, static_cast<long long>(kWindow.count()), kAgents,
                r.fake->Accepted());
    EXPECT_LE(attempts, bound);
    for (auto& a : r.agents) EXPECT_EQ(a->Wait(0ms), -1) << "an agent ended: " << a->Err();
  }
}

// A `zk` host that does not resolve is refused as a malformed entry is:
// start-up goes on, the HTTP listener comes up and the agent sends to a fixed
// collection address. Names are looked up in /etc/hosts only (a private mount
// namespace of the agent's own), so the lookup never leaves the host.
TEST(SystemZkStart, UnresolvableHostIsRefusedAndStartUpGoesOn) {
  if (testing::RunProcess({"/usr/bin/unshare", "-m", "--propagation", "private", "true"}).status != 0)
    GTEST_SKIP() << "no private mount namespace here";
  const std::string rows[] = {"zk-host-that-does-not-resolve:2181",
                              "127.0.0.1:1,zk-host-that-does-not-resolve"};
  TempDir dir;
  // The system's own lookup order, with host names from the file only.
  {
    std::string nss = testing::ReadFile("/etc/nsswitch.conf"), out;
    std::istringstream in(nss);
    for (std::string line; std::getline(in, line);)
      out += (line.rfind("hosts:", 0) == 0 ? std::string("hosts: files") : line) + "\n";
    testing::WriteFile(dir.Join("nsswitch.conf"), out);
  }
  const int port = testing::FreePort();
  Child collector({agent::testing::DemoCollector(), "--listen", "127.0.0.1:" + std::to_string(port), "--json",
                   dir.Join("got.jsonl"), "--log-dir", dir.Join("collector-log")});
  struct Agent {
    std::unique_ptr<TempDir> dir;
    int httpPort;
    std::unique_ptr<Child> child;
  };
  std::vector<Agent> agents;
  for (const auto& zk : rows) {
    Agent a{std::make_unique<TempDir>(), testing::FreePort(), nullptr};
    systest::AgentSettings s{.zk = zk, .dir = a.dir->path()};
    std::string cfg = systest::agentConfig(s);
    // A fixed collection address and the HTTP listener.
    cfg.replace(cfg.find(R"("transfer": {)"), 13,
                R"("http": {"enabled": true, "listen_port": )" + std::to_string(a.httpPort) +
                    R"(}, "transfer": {"addr": "127.0.0.1:)" + std::to_string(port) + R"(", )");
    testing::WriteFile(a.dir->Join("cfg.json"), cfg);
    a.child = std::make_unique<Child>(std::vector<std::string>{
        "/usr/bin/unshare", "-m", "--propagation", "private", "sh", "-c",
        "mount --bind \"$1\" /etc/nsswitch.conf && exec \"$2\" -c \"$3\"", "sh",
        dir.Join("nsswitch.conf"), agent::testing::AgentBinary(), a.dir->Join("cfg.json")});
    agents.push_back(std::move(a));
  }
  for (size_t i = 0; i < agents.size(); ++i) {
    SCOPED_TRACE(rows[i]);
    auto& a = agents[i];
    EXPECT_TRUE(WaitFor([&] { return logHas(a.dir->Join("log"), "start agent success"); }, 60s))
        << systest::logTail(a.dir->Join("log"), 40) << a.child->Err();
    EXPECT_TRUE(logHas(a.dir->Join("log"), "failed:invalid connect string"))
        << systest::logTail(a.dir->Join("log"), 40);
    testing::HttpClient http("127.0.0.1", a.httpPort, 10s);
    auto stats = http.Get("/api/stats");
    EXPECT_TRUE(stats && stats->status == 200) << "the HTTP listener is not up";
  }
  EXPECT_TRUE(
      WaitFor([&] { return !systest::readCollector(dir.Join("got.jsonl")).values.empty(); }, 60s))
      << "nothing reached the fixed collection address";
  for (auto& a : agents) {
    a.child->Signal(SIGTERM);
    EXPECT_EQ(a.child->Wait(15s), 0) << a.child->Err();
  }
}

}  // namespace
}  // namespace agent
