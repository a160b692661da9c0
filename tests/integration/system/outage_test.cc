// A collector outage longer than the breaker's first pause: the agent spools,
// keeps running, and after recovery every value made during the outage arrives.
#include <gtest/gtest.h>
#include <signal.h>

#include <map>
#include <set>
#include <thread>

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

constexpr int kAgentPeriod = 3;

// Timestamps of one row drift by up to a second around its period (whole
// seconds of the cycle start), so a lost value shows as a gap of at least
// 2 * period - 1; anything above period + 1 is a loss.
std::string gapsBetween(const std::set<int64_t>& ts, int64_t from, int64_t to) {
  std::string out;
  auto it = ts.upper_bound(from);
  if (it == ts.begin()) return "nothing at or before " + std::to_string(from);
  --it;
  for (auto next = std::next(it); next != ts.end() && *it < to; it = next++) {
    if (*next - *it > kAgentPeriod + 1) out += std::to_string(*it) + ".." + std::to_string(*next) + " ";
  }
  if (*it < to) out += "nothing at or after " + std::to_string(to);
  return out;
}

std::set<int64_t> aliveStamps(const std::vector<wire::MetricValue>& vs) {
  std::set<int64_t> out;
  for (auto& v : vs)
    if (v.metric() == "sys.host.agent.alive") out.insert(v.timestamp());
  return out;
}

TEST(SystemOutage, ValuesMadeDuringACollectorOutageArriveAfterRecovery) {
  testing::ZkServer zk;
  std::string err;
  ASSERT_TRUE(zk.Start(&err)) << err;
  TempDir dir;
  const std::string received = dir.Join("received.jsonl"), spool = dir.Join("spool");
  const int port = testing::FreePort();
  auto collector = systest::startCollector(port, received, zk.ConnStr(), &err);
  ASSERT_TRUE(collector) << err;

  // One spool file for the whole outage: it becomes readable only after it,
  // so the refill does not wait out retry pauses against a dead server.
  systest::AgentSettings s{.zk = zk.ConnStr(), .dir = dir.path()};
  s.agentInterval = kAgentPeriod;
  s.splittime = 40;
  testing::WriteFile(dir.Join("cfg.json"), systest::agentConfig(s));
  Child agent({agent::testing::AgentBinary(), "-c", dir.Join("cfg.json")});
  ASSERT_TRUE(WaitFor([&] { return !aliveStamps(systest::readCollector(received).values).empty(); }, 60s))
      << agent.Out() << agent.Err();

  const int64_t lastBefore = *aliveStamps(systest::readCollector(received).values).rbegin();
  // A crash: the agent first calls a closed port, then, once the collector's
  // session expires and its registration goes, has no address at all.
  collector->Signal(SIGKILL);
  collector->Wait(10s);
  collector.reset();
  const int64_t outageStart = nowUnix();

  ASSERT_TRUE(WaitFor([&] { return !systest::readSpool(spool).empty(); }, 90s))
      << "no spool file\n" << systest::logTail(dir.Join("log"), 80);
  std::this_thread::sleep_until(std::chrono::system_clock::from_time_t(outageStart + 35));
  ASSERT_EQ(agent.Wait(0ms), -1) << "agent stopped during the outage: " << agent.Err();
  const auto spooledFiles = testing::ListDir(spool);
  const auto spooledValues = systest::readSpool(spool);
  const auto spooled = systest::keysOf(spooledValues);
  // Everything the collector had before the outage, and everything spooled.
  auto dealtWith = systest::readCollector(received).values;
  dealtWith.insert(dealtWith.end(), spooledValues.begin(), spooledValues.end());

  const int64_t recovery = nowUnix();
  collector = systest::startCollector(port, received, zk.ConnStr(), &err);
  ASSERT_TRUE(collector) << err;

  std::set<systest::ValueKey> got;
  std::string gaps;
  size_t missing = 0;
  bool spoolEmptied = false;
  bool done = WaitFor(
      [&] {
        auto values = systest::readCollector(received).values;
        got = systest::keysOf(values);
        missing = 0;
        for (auto& k : spooled) missing += !got.count(k);
        gaps = gapsBetween(aliveStamps(values), lastBefore, recovery + 2 * kAgentPeriod);
        spoolEmptied = true;
        for (auto& f : testing::ListDir(spool))
          for (auto& old : spooledFiles) spoolEmptied &= f != old;
        return missing == 0 && gaps.empty() && spoolEmptied;
      },
      150s);
  EXPECT_TRUE(done);
  EXPECT_EQ(missing, 0u) << "of " << spooled.size() << " spooled values";
  // Every value counted: none lost; repeats are allowed (a fresh session per
  // attempt lets a slow collector see a batch twice) and reported.
  const auto t =
      systest::tally(dealtWith, systest::countDeliveries(systest::readCollector(received).values));
  systest::reportTally("values before and during the outage", t);
  EXPECT_EQ(t.missing, 0u) << t.Report();
  EXPECT_EQ(gaps, "") << "gaps in sys.host.agent.alive";
  EXPECT_TRUE(spoolEmptied) << "re-sent spool files were not deleted";

  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.Wait(10s), 0);
  // The whole outage, not only what followed the recovery: a gap in the
  // values is made while the collector is away.
  if (!done) ADD_FAILURE() << systest::logTail(dir.Join("log"), 1500);
}

}  // namespace
}  // namespace agent
