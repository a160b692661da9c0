// The agent as a package installs and runs it: from <prefix>/bin/agent with
// <prefix>/etc/cfg.json, upgraded in place while it runs, and in a container
// that reads the host's tree under AGENT_HOST_ROOT.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdio>
#include <filesystem>
#include <set>

#include "integration/discovery/zk_admin.h"
#include "support/fake_upstream.h"
#include "support/test_util.h"
#include "support/zk_server.h"
#include "support/paths.h"
#include "system_helpers.h"

namespace agent {
namespace {

using namespace std::chrono_literals;
using testing::Child;
using testing::FakeUpstream;
using testing::TempDir;
using testing::WaitFor;

std::vector<wire::MetricValue> received(const FakeUpstream& up) {
  std::vector<wire::MetricValue> out;
  for (const auto& req : up.Updates())
    for (const auto& v : req.metricvalues()) out.push_back(v);
  return out;
}

// ZooKeeper with the fake upstream registered as collection and heartbeat
// server (persistent nodes: they stay while the agents come and go).
struct Upstream {
  testing::ZkServer zk;
  FakeUpstream up;
  std::string err;
  bool Start() {
    if (!zk.Start(&err) || !up.Start(&err)) return false;
    discovery::ZkAdmin admin(zk.ConnStr());
    for (const char* ns : {"/sys/transfer/", "/sys/heartbeat/"})
      admin.Put(ns + up.Addr(),
                discovery::Registration("127.0.0.1", static_cast<uint32_t>(up.port())));
    return !::testing::Test::HasFatalFailure();
  }
};

// <prefix>/bin/agent, copied from the build like a package's unpack: written
// beside the target and renamed over it, so a running agent keeps its file.
void installBinary(const TempDir& prefix) {
  std::filesystem::create_directories(prefix.Join("bin"));
  std::filesystem::copy_file(agent::testing::AgentBinary(), prefix.Join("bin/agent.new"),
                             std::filesystem::copy_options::overwrite_existing);
  std::filesystem::rename(prefix.Join("bin/agent.new"), prefix.Join("bin/agent"));
}

// An upgrade over a running agent while the collection server refuses
// everything: the old agent spools what it holds when the upgrade stops it,
// the new one, started from the replaced file, sends all of it once the
// server accepts again.
TEST(SystemDeploy, UpgradeOverARunningAgentLosesNothing) {
  Upstream u;
  ASSERT_TRUE(u.Start()) << u.err;
  u.up.SetMode(FakeUpstream::Mode::kFail);
  TempDir prefix;
  installBinary(prefix);
  systest::AgentSettings s{.zk = u.zk.ConnStr(), .dir = prefix.path()};
  s.agentInterval = 1;
  s.splittime = 1;
  std::filesystem::create_directories(prefix.Join("etc"));
  testing::WriteFile(prefix.Join("etc/cfg.json"), systest::agentConfig(s));
  const std::string spool = prefix.Join("spool");
  const testing::ProcOptions inPrefix{prefix.path(), {}, 30s};

  auto aliveStamps = [](const std::vector<wire::MetricValue>& vs) {
    std::set<int64_t> out;
    for (const auto& v : vs)
      if (v.metric() == "sys.host.agent.alive") out.insert(v.timestamp());
    return out;
  };
  int64_t stoppedAt = 0;
  {
    // No -c: the configuration two levels above the executable, as installed.
    Child old({prefix.Join("bin/agent")}, inPrefix);
    ASSERT_TRUE(WaitFor([&] { return aliveStamps(received(u.up)).size() >= 4; }, 90s))
        << old.Err() << systest::logTail(prefix.Join("log"), 40);
    installBinary(prefix);  // the new version's file, while the old one runs
    old.Signal(SIGTERM);
    ASSERT_EQ(old.Wait(15s), 0) << old.Err();
    stoppedAt = systest::nowUnix();
  }
  if (const char* keep = getenv("KEEP_OLD_LOG")) {
    std::filesystem::copy(prefix.Join("log"), keep, std::filesystem::copy_options::recursive | std::filesystem::copy_options::overwrite_existing);
  }
  // What the old agent had: every value it offered the refusing server, and
  // what it spooled at its stop.
  int bad = 0;
  std::vector<wire::MetricValue> had = received(u.up);
  const auto spooled = systest::readSpool(spool, &bad);
  EXPECT_EQ(bad, 0);
  had.insert(had.end(), spooled.begin(), spooled.end());
  const auto hadAlive = aliveStamps(had);
  ASSERT_FALSE(hadAlive.empty());

  u.up.ClearAndSetMode(FakeUpstream::Mode::kOk);
  Child next({prefix.Join("bin/agent")}, inPrefix);
  const auto want = systest::keysOf(had);
  size_t missing = want.size();
  bool all = WaitFor(
      [&] {
        auto got = systest::keysOf(received(u.up));
        missing = 0;
        for (const auto& k : want) missing += !got.count(k);
        return missing == 0;
      },
      180s);
  const auto t = systest::tally(had, systest::countDeliveries(received(u.up)));
  systest::reportTally("values the old agent had at the upgrade", t);
  EXPECT_TRUE(all) << missing << " of " << want.size() << " values never arrived\n"
                   << systest::logTail(prefix.Join("log"), 80);
  // The alive row, one value a second, numbers the old agent's life: no
  // second of it is missing up to the stop (rows drift by up to a second).
  const auto got = aliveStamps(received(u.up));
  int64_t prev = *hadAlive.begin();
  for (int64_t ts : got) {
    if (ts <= prev || ts >= stoppedAt - 1) continue;
    EXPECT_LE(ts - prev, 2) << "no alive value between " << prev << " and " << ts << "\n"
                            << systest::logTail(prefix.Join("log"), 120);
    prev = ts;
  }
  next.Signal(SIGTERM);
  EXPECT_EQ(next.Wait(15s), 0) << next.Err();
}

// In a container the host's tree is mounted somewhere and named by
// AGENT_HOST_ROOT: the load and memory values sent are the tree's, also from a
// meminfo without MemAvailable (older kernels).
TEST(SystemDeploy, HostRootValuesAreThoseOfTheMountedTree) {
  Upstream u;
  ASSERT_TRUE(u.Start()) << u.err;
  TempDir dir;
  systest::AgentSettings s{.zk = u.zk.ConnStr(), .dir = dir.path()};
  s.otherInterval = 1;
  testing::WriteFile(dir.Join("cfg.json"), systest::agentConfig(s));
  testing::ProcOptions o{dir.path(), {}, 30s};
  o.env["AGENT_HOST_ROOT"] = std::string(agent::testing::SourceDir()) + "/tests/fixtures/procfs/old_kernel";
  Child agent({agent::testing::AgentBinary(), "-c", dir.Join("cfg.json")}, o);
  auto value = [&](const std::string& metric) -> std::optional<double> {
    for (const auto& v : received(u.up))
      if (v.metric() == metric) return v.value();
    return std::nullopt;
  };
  ASSERT_TRUE(
      WaitFor([&] { return value("sys.host.memory.used") && value("sys.host.loadavg1min"); }, 90s))
      << agent.Err() << systest::logTail(dir.Join("log"), 40);
  struct Want {
    const char* metric;
    double value;
  } wants[] = {
      {"sys.host.loadavg1min", 3.2},     {"sys.host.loadavg5min", 2.5},
      {"sys.host.loadavg15min", 1.8},    {"sys.host.memory.used", 2000000},
      {"sys.host.memory.free", 1000000}, {"sys.host.memory.used.percent", 66.7},
      {"sys.host.memory.swap.used", 0},
  };
  for (const auto& w : wants) {
    auto v = value(w.metric);
    ASSERT_TRUE(v) << w.metric;
    EXPECT_DOUBLE_EQ(*v, w.value) << w.metric;
  }
  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.Wait(15s), 0) << agent.Err();
}

}  // namespace
}  // namespace agent
