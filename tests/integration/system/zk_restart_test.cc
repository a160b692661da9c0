// ZooKeeper restarts while the agent runs, and the collector comes back on a
// new port: the agent learns the new address from its watch and sends again.
#include <gtest/gtest.h>
#include <signal.h>

#include "support/test_util.h"
#include "support/zk_server.h"
#include "support/paths.h"
#include "system_helpers.h"

namespace agent {
namespace {

using namespace std::chrono_literals;
using systest::nowUnix;
using testing::Child;
using testing::TempDir;
using testing::WaitFor;

TEST(SystemZkRestart, SendingResumesToACollectorRegisteredOnANewPort) {
  testing::ZkServer zk;
  std::string err;
  ASSERT_TRUE(zk.Start(&err)) << err;
  TempDir dir;
  const std::string first = dir.Join("first.jsonl"), second = dir.Join("second.jsonl");
  const int firstPort = testing::FreePort();
  auto collector = systest::startCollector(firstPort, first, zk.ConnStr(), &err);
  ASSERT_TRUE(collector) << err;

  systest::AgentSettings s{.zk = zk.ConnStr(), .dir = dir.path()};
  s.agentInterval = 1;
  testing::WriteFile(dir.Join("cfg.json"), systest::agentConfig(s));
  Child agent({agent::testing::AgentBinary(), "-c", dir.Join("cfg.json")});
  ASSERT_TRUE(WaitFor([&] { return !systest::readCollector(first).values.empty(); }, 60s))
      << agent.Out() << agent.Err();

  // An orderly stop removes the registrations, so the old address is gone
  // before ZooKeeper goes down.
  collector->Signal(SIGTERM);
  ASSERT_EQ(collector->Wait(15s), 0) << collector->Err();
  collector.reset();
  zk.Stop();
  ASSERT_TRUE(zk.Start(&err)) << err;

  int secondPort = testing::FreePort();
  while (secondPort == firstPort) secondPort = testing::FreePort();
  const int64_t back = nowUnix();
  collector = systest::startCollector(secondPort, second, zk.ConnStr(), &err);
  ASSERT_TRUE(collector) << err;

  // Values made after the new registration prove the live path, not the refill.
  systest::Received got;
  bool fresh = false;
  bool resumed = WaitFor(
      [&] {
        got = systest::readCollector(second);
        fresh = false;
        for (auto& v : got.values) fresh |= v.timestamp() >= back;
        return fresh && !got.beatIps.empty();
      },
      120s);
  EXPECT_TRUE(fresh) << "no value made after the collector came back";
  // Every value counted across both collectors: repeats are reported.
  {
    auto all = systest::readCollector(first).values;
    for (auto& v : got.values) all.push_back(v);
    systest::reportTally("values across the restart",
                         systest::tally(all, systest::countDeliveries(all)));
  }
  EXPECT_FALSE(got.beatIps.empty()) << "no alive beat to the new heartbeat address";
  EXPECT_EQ(agent.Wait(0ms), -1) << agent.Err();
  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.Wait(10s), 0);
  if (!resumed) ADD_FAILURE() << systest::logTail(dir.Join("log"), 80);
}

}  // namespace
}  // namespace agent
