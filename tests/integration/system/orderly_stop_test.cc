// SIGTERM with values still in memory: they are written to the spool before
// the exit, and the next start sends them.
#include <gtest/gtest.h>
#include <signal.h>

#include "support/test_util.h"
#include "support/zk_server.h"
#include "support/paths.h"
#include "system_helpers.h"

namespace agent {
namespace {

using namespace std::chrono_literals;
using testing::Child;
using testing::TempDir;
using testing::WaitFor;

TEST(SystemOrderlyStop, ValuesInMemoryAreSpooledAndSentByTheNextStart) {
  testing::ZkServer zk;
  std::string err;
  ASSERT_TRUE(zk.Start(&err)) << err;
  TempDir dir;
  const std::string received = dir.Join("received.jsonl"), spool = dir.Join("spool");
  auto collector = systest::startCollector(testing::FreePort(), received, zk.ConnStr(), &err);
  ASSERT_TRUE(collector) << err;

  // Neither size nor timer sends a batch: every value waits in memory. The
  // refill only goes through the spool, so the second run sends nothing else.
  systest::AgentSettings s{.zk = zk.ConnStr(), .dir = dir.path()};
  s.agentInterval = 1;
  s.packageSize = 1000000;
  s.packageFrequency = 3600;
  s.splittime = 1;
  testing::WriteFile(dir.Join("cfg.json"), systest::agentConfig(s));

  {
    Child agent({agent::testing::AgentBinary(), "-c", dir.Join("cfg.json")});
    // Alive beats come every second from before the rows start: a handful of
    // them leave the one-second rows time for several cycles.
    ASSERT_TRUE(WaitFor([&] { return systest::readCollector(received).beatIps.size() >= 6; }, 60s))
        << agent.Err();
    ASSERT_TRUE(systest::readCollector(received).values.empty()) << "a batch was sent";
    agent.Signal(SIGTERM);
    ASSERT_EQ(agent.Wait(15s), 0) << agent.Err();
  }

  ASSERT_FALSE(testing::ListDir(spool).empty()) << systest::logTail(dir.Join("log"), 40);
  int bad = 0;
  const auto spooledValues = systest::readSpool(spool, &bad);
  EXPECT_EQ(bad, 0) << "spool lines that are not values";
  const auto spooled = systest::keysOf(spooledValues);
  ASSERT_FALSE(spooled.empty());
  bool alive = false;
  for (auto& v : spooledValues) alive |= v.metric() == "sys.host.agent.alive";
  EXPECT_TRUE(alive) << "no sys.host.agent.alive in the spool";
  ASSERT_TRUE(systest::readCollector(received).values.empty());

  Child again({agent::testing::AgentBinary(), "-c", dir.Join("cfg.json")});
  size_t missing = 0;
  bool all = WaitFor(
      [&] {
        auto got = systest::keysOf(systest::readCollector(received).values);
        missing = 0;
        for (auto& k : spooled) missing += !got.count(k);
        return missing == 0;
      },
      90s);
  EXPECT_EQ(missing, 0u) << "of " << spooled.size() << " spooled values";
  // Every value counted: none lost, repeats reported.
  const auto t = systest::tally(spooledValues,
                                systest::countDeliveries(systest::readCollector(received).values));
  systest::reportTally("values spooled at the stop", t);
  EXPECT_EQ(t.missing, 0u) << t.Report();
  again.Signal(SIGTERM);
  EXPECT_EQ(again.Wait(15s), 0);
  if (!all) ADD_FAILURE() << systest::logTail(dir.Join("log"), 80);
}

}  // namespace
}  // namespace agent
