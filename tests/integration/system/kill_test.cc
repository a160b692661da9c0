// SIGKILL while the agent sends under load, with a spool file half re-sent,
// then a restart: what a crash can cost, counted value by value.
//
// The rule proved here. Let K be the moment of the kill and before(v) the
// number of times the collector had received value v by then.
//  1. Every value the agent had dealt with by K (received by the collector,
//     or in the spool at K), and every value stamped at least kInMemory
//     seconds before K, reaches the collector after the restart: nothing is
//     lost but what was in memory at K (the queue, the batch buffer and the
//     batch in flight).
//  2. No value reaches the collector more than before(v) + 1 times: the
//     restart sends a value at most once more. The repeats (the part of a
//     spool file that was re-sent before the kill, a batch in flight) are
//     counted and reported.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <filesystem>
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

constexpr int kAgentPeriod = 2;
// Values stamped this close to the kill may still have been in memory.
constexpr int64_t kInMemory = 10;
constexpr int kSeeded = 4500;

std::vector<wire::MetricValue> seededValues() {
  std::vector<wire::MetricValue> out;
  for (int i = 0; i < kSeeded; ++i) {
    wire::MetricValue v;
    v.set_metric("test.seeded");
    v.set_endpoint("127.0.0.1");
    v.set_tags("n=" + std::to_string(i));
    v.set_value(i);
    v.set_timestamp(1700000000 + i);
    v.set_metrictype("GAUGE");
    v.set_frequency(60);
    out.push_back(std::move(v));
  }
  return out;
}

size_t countMetric(const std::vector<wire::MetricValue>& vs, const std::string& metric) {
  size_t n = 0;
  for (auto& v : vs) n += v.metric() == metric;
  return n;
}

// Gaps in the agent's own alive series between from and to: with a period of
// 2 s and stamps drifting by up to a second, a gap above 3 s is a lost value.
std::string aliveGaps(const std::vector<wire::MetricValue>& vs, int64_t from, int64_t to) {
  std::set<int64_t> ts;
  for (auto& v : vs)
    if (v.metric() == "sys.host.agent.alive" && v.timestamp() >= from && v.timestamp() <= to)
      ts.insert(v.timestamp());
  if (ts.empty()) return "none between " + std::to_string(from) + " and " + std::to_string(to);
  std::string out;
  for (auto it = ts.begin(); std::next(it) != ts.end(); ++it) {
    if (*std::next(it) - *it > kAgentPeriod + 1)
      out += std::to_string(*it) + ".." + std::to_string(*std::next(it)) + " ";
  }
  return out;
}

TEST(SystemKill, ACrashWhileSendingLosesOnlyWhatWasInMemoryAndRepeatsAValueAtMostOnce) {
  testing::ZkServer zk;
  std::string err;
  ASSERT_TRUE(zk.Start(&err)) << err;
  TempDir dir;
  const std::string received = dir.Join("received.jsonl"), spool = dir.Join("spool");
  auto collector = systest::startCollector(testing::FreePort(), received, zk.ConnStr(), &err);
  ASSERT_TRUE(collector) << err;

  // A spool file left by an earlier run, readable some 25 s after the start
  // (split time 60 s): its refill is cut short by the kill after its first
  // batch of 1000.
  const auto seeded = seededValues();
  {
    std::string text;
    for (auto& v : seeded) {
      ASSERT_TRUE(wire::AppendJson(v, text).ok());
      text += "\n";
    }
    std::filesystem::create_directories(spool);
    testing::WriteFile(spool + "/" + std::to_string(nowUnix() - 35), text);
  }

  // Load: every row each second or two, a batch every ten values.
  systest::AgentSettings s{.zk = zk.ConnStr(), .dir = dir.path()};
  s.agentInterval = kAgentPeriod;
  s.otherInterval = 1;
  s.packageSize = 10;
  s.packageFrequency = 1;
  testing::WriteFile(dir.Join("cfg.json"), systest::agentConfig(s));

  int64_t firstAlive = 0;
  int64_t killedAt = 0;
  systest::Deliveries before;
  std::vector<wire::MetricValue> dealtWith;  // received by the kill, or in the spool
  {
    Child agent({agent::testing::AgentBinary(), "-c", dir.Join("cfg.json")});
    ASSERT_TRUE(WaitFor(
        [&] {
          auto vs = systest::readCollector(received).values;
          int64_t lo = 0, hi = 0;
          for (auto& v : vs) {
            if (v.metric() != "sys.host.agent.alive") continue;
            lo = lo == 0 ? v.timestamp() : std::min<int64_t>(lo, v.timestamp());
            hi = std::max<int64_t>(hi, v.timestamp());
          }
          return countMetric(vs, "test.seeded") > 0 && hi - lo >= 2 * kInMemory;
        },
        120s))
        << agent.Err() << systest::logTail(dir.Join("log"), 40);
    agent.Signal(SIGKILL);
    killedAt = nowUnix();
    ASSERT_NE(agent.Wait(15s), -1);
  }
  std::this_thread::sleep_for(1s);  // calls the collector took before the kill are written
  auto firstRun = systest::readCollector(received).values;
  before = systest::countDeliveries(firstRun);
  for (auto& v : firstRun)
    if (v.metric() == "sys.host.agent.alive" && (firstAlive == 0 || v.timestamp() < firstAlive))
      firstAlive = v.timestamp();
  const auto spooledAtKill = systest::readSpool(spool);
  dealtWith = firstRun;
  dealtWith.insert(dealtWith.end(), spooledAtKill.begin(), spooledAtKill.end());
  dealtWith.insert(dealtWith.end(), seeded.begin(), seeded.end());
  ASSERT_LT(countMetric(firstRun, "test.seeded"), static_cast<size_t>(kSeeded))
      << "the seeded file was sent whole before the kill";

  Child again({agent::testing::AgentBinary(), "-c", dir.Join("cfg.json")});
  systest::Deliveries after;
  systest::Tally t;
  std::string gaps;
  bool settled = WaitFor(
      [&] {
        auto vs = systest::readCollector(received).values;
        after = systest::countDeliveries(vs);
        t = systest::tally(dealtWith, after);
        gaps = aliveGaps(vs, firstAlive, killedAt - kInMemory);
        return t.missing == 0 && gaps.empty();
      },
      240s);
  again.Signal(SIGTERM);
  EXPECT_EQ(again.Wait(15s), 0);

  systest::reportTally("values dealt with before the kill", t);
  EXPECT_TRUE(settled) << systest::logTail(dir.Join("log"), 60);
  EXPECT_EQ(t.missing, 0u) << t.Report();
  EXPECT_EQ(gaps, "") << "sys.host.agent.alive values lost beyond the last " << kInMemory
                      << " s before the kill";
  size_t overRepeated = 0;
  std::set<std::string> keys;
  for (auto& v : dealtWith) keys.insert(v.SerializeAsString());
  for (auto& k : keys) {
    auto b = before.find(k);
    auto a = after.find(k);
    if ((a == after.end() ? 0 : a->second) > (b == before.end() ? 0 : b->second) + 1)
      ++overRepeated;
  }
  EXPECT_EQ(overRepeated, 0u) << "values the restart delivered more than once more";
}

}  // namespace
}  // namespace agent
