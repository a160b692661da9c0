/*
 * Checks CpuStatHistory, which keeps the two newest /proc/stat snapshots and turns the change
 * between them into per-CPU percentage metrics. Snapshots enter through Push (parsed text) or
 * Update (reading /proc/stat under an Env root), and Metrics yields nothing until two are held.
 * Each run gives ten shares per CPU line in a fixed order. Four untagged counts follow, of CPUs
 * whose soft-interrupt share reached 50, 70, 85 or 90 percent, and unrounded shares are also
 * stored in global gauges. A CPU whose tick total did not change, or that has no previous
 * snapshot, is left out and logged.
 */
#include "collect/cpu.h"

#include <gtest/gtest.h>

#include <map>

#include "collect/gauges.h"
#include "common/env.h"
#include "common/file.h"
#include "common/json.h"
#include "support/log_capture.h"

namespace agent::collect {
namespace {

using testing::CountSince;
using testing::Fixture;
using testing::LogText;

// "name=value" of every value of a run, keyed by metric and tag.
std::map<std::string, double> byKey(const MetricList& list) {
  std::map<std::string, double> out;
  // Untagged values are keyed by metric alone, tagged ones as metric|tags.
  for (const auto& v : list) out[v.metric() + (v.tags().empty() ? "" : "|" + v.tags())] = v.value();
  return out;
}

ProcStat stat(const std::string& text) { return sys::ParseProcStat(text); }

TEST(CpuMetrics, EmptyUntilTwoSnapshots) {
  CpuStatHistory h;
  EXPECT_FALSE(h.Prepared());
  EXPECT_EQ(h.Metrics()->size(), 0u);
  h.Push(stat("cpu 1 0 1 8 0 0 0 0 0 0\n"));
  EXPECT_FALSE(h.Prepared());
  EXPECT_EQ(h.Metrics()->size(), 0u);
  h.Push(stat("cpu 2 0 2 16 0 0 0 0 0 0\n"));
  EXPECT_TRUE(h.Prepared());
  // One aggregate cpu line gives ten shares, plus the four soft-interrupt counts.
  EXPECT_EQ(h.Metrics()->size(), 14u);
}

// The whole road from the host's /proc/stat: a two-CPU host one second apart.
TEST(CpuMetrics, TwoCpuHostGivesThirtyFourValues) {
  CpuStatHistory h;
  ASSERT_TRUE(h.Update(Env(Fixture("two_cpu"))).ok());
  ASSERT_TRUE(h.Update(Env(Fixture("two_cpu_next"))).ok());

  MetricList list = *h.Metrics();
  // Three CPU lines (cpu, cpu0, cpu1) of ten shares each, plus four counts.
  ASSERT_EQ(list.size(), 34u);
  const char* order[] = {"usage", "iowait", "irq",    "softirq", "idle",
                         "user",  "nice",   "system", "steal",   "guest"};
  for (size_t i = 0; i < 30; ++i) {
    EXPECT_EQ(list[i].metric(), std::string("sys.host.cpu.") + order[i % 10]) << i;
    EXPECT_EQ(list[i].metrictype(), "gauge");
  }
  for (size_t i = 0; i < 4; ++i) {
    const char* names[] = {"higher50", "higher70", "higher85", "higher90"};
    EXPECT_EQ(list[30 + i].metric(), std::string("sys.host.cpu.softirq.") + names[i]);
    EXPECT_EQ(list[30 + i].tags(), "");
    EXPECT_EQ(list[30 + i].value(), 0);
  }
  auto v = byKey(list);
  // Over the interval cpu0 was 20 percent busy and cpu1 10. The aggregate line averages them: 15
  // usage, and 7.5 user.
  EXPECT_EQ(v["sys.host.cpu.usage|cpu=cpu0"], 20);
  EXPECT_EQ(v["sys.host.cpu.user|cpu=cpu0"], 10);
  EXPECT_EQ(v["sys.host.cpu.system|cpu=cpu0"], 10);
  EXPECT_EQ(v["sys.host.cpu.idle|cpu=cpu0"], 80);
  EXPECT_EQ(v["sys.host.cpu.usage|cpu=cpu1"], 10);
  EXPECT_EQ(v["sys.host.cpu.idle|cpu=cpu1"], 90);
  EXPECT_EQ(v["sys.host.cpu.user|cpu=cpu"], 7.5);
  EXPECT_EQ(v["sys.host.cpu.usage|cpu=cpu"], 15);
  // The gauge holds cpu1's usage alongside the emitted metric.
  EXPECT_EQ(ProCpuUsage.Get({"cpu1"}), 10);

  auto snaps = h.Snapshots();
  ASSERT_TRUE(snaps[0] && snaps[1]);
  EXPECT_EQ(snaps[0]->Ctxt, 1990573u);  // newest first
  EXPECT_EQ(snaps[1]->Ctxt, 1990473u);
}

// Out of 100 new ticks, 10 user, 10 system and 80 idle give 10, 10 and 80 percent; usage 20 equals
// user plus system here.
TEST(CpuMetrics, SharesOfOneInterval) {
  CpuStatHistory h;
  h.Push(stat("cpu1 10 0 10 80 0 0 0 0 0 0\n"));
  h.Push(stat("cpu1 20 0 20 160 0 0 0 0 0 0\n"));
  auto v = byKey(*h.Metrics());
  EXPECT_EQ(v["sys.host.cpu.usage|cpu=cpu1"], 20);
  EXPECT_EQ(v["sys.host.cpu.user|cpu=cpu1"], 10);
  EXPECT_EQ(v["sys.host.cpu.system|cpu=cpu1"], 10);
  EXPECT_EQ(v["sys.host.cpu.idle|cpu=cpu1"], 80);
  for (const char* zero : {"iowait", "irq", "softirq", "nice", "steal", "guest"})
    EXPECT_EQ(v[std::string("sys.host.cpu.") + zero + "|cpu=cpu1"], 0) << zero;
}

// 1 user and 2 idle ticks out of 3. The metric is rounded to one decimal (33.3), while the gauges
// keep 100/3 and 200/3.
TEST(CpuMetrics, GaugesHoldTheUnroundedShares) {
  CpuStatHistory h;
  h.Push(stat("cpu7 0 0 0 0 0 0 0 0 0 0\n"));
  h.Push(stat("cpu7 1 0 0 2 0 0 0 0 0 0\n"));
  auto v = byKey(*h.Metrics());
  EXPECT_EQ(v["sys.host.cpu.user|cpu=cpu7"], 33.3);
  EXPECT_DOUBLE_EQ(*ProcCpuUser.Get({"cpu7"}), 100.0 / 3);
  EXPECT_DOUBLE_EQ(*ProcCpuIdle.Get({"cpu7"}), 200.0 / 3);
}

// cpu0's soft-interrupt share is softirq/1000 percent. Each count includes its bound, so exactly
// 500 counts for 50 while 499 counts for nothing.
TEST(CpuMetrics, SoftIrqCountsIncludeTheBoundAndSkipTheAggregate) {
  struct Case {
    uint64_t softirq;  // ticks out of 1000 on cpu0
    int want50, want70, want85, want90;
  } cases[] = {
      {499, 0, 0, 0, 0}, {500, 1, 0, 0, 0}, {700, 1, 1, 0, 0},
      {850, 1, 1, 1, 0}, {900, 1, 1, 1, 1}, {1000, 1, 1, 1, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.softirq);
    CpuStatHistory h;
    h.Push(stat("cpu 0 0 0 0 0 0 0 0 0 0\ncpu0 0 0 0 0 0 0 0 0 0 0\n"));
    // The aggregate line is all soft interrupts and still never counted.
    h.Push(stat(fmt::format("cpu 0 0 0 0 0 0 1000 0 0 0\ncpu0 0 0 0 {} 0 0 {} 0 0 0\n",
                            1000 - c.softirq, c.softirq)));
    auto v = byKey(*h.Metrics());
    EXPECT_EQ(v["sys.host.cpu.softirq.higher50"], c.want50);
    EXPECT_EQ(v["sys.host.cpu.softirq.higher70"], c.want70);
    EXPECT_EQ(v["sys.host.cpu.softirq.higher85"], c.want85);
    EXPECT_EQ(v["sys.host.cpu.softirq.higher90"], c.want90);
  }
}

TEST(CpuMetrics, CpuThatStandsStill) {
  // Logged when cpu1's tick total is unchanged, since its shares would divide by zero.
  const std::string nanLine = "[ERROR][funcs][CpuMetrics] Value nan exist. cpu: cpu1,";
  CpuStatHistory h;
  // cpu0 advances once and then stands still; cpu1 never advances.
  h.Push(stat("cpu0 10 0 10 80 0 0 0 0 0 0\ncpu1 5 5 5 5 0 0 0 0 0 0\n"));
  h.Push(stat("cpu0 40 0 10 150 0 0 0 0 0 0\ncpu1 5 5 5 5 0 0 0 0 0 0\n"));
  // Pushing an identical snapshot leaves the metrics as they were. cpu0 keeps reporting its one
  // moving interval, 30 user and 70 idle out of 100 ticks, while cpu1 is logged again on every
  // run.
  for (int run = 0; run < 3; ++run) {
    SCOPED_TRACE(run);
    size_t mark = LogText().size();
    MetricList list = *h.Metrics();
    auto v = byKey(list);
    EXPECT_EQ(list.size(), 14u);  // cpu0 only, plus the four counts
    EXPECT_EQ(v["sys.host.cpu.user|cpu=cpu0"], 30);
    EXPECT_EQ(v["sys.host.cpu.idle|cpu=cpu0"], 70);
    EXPECT_EQ(v.count("sys.host.cpu.user|cpu=cpu1"), 0u);
    EXPECT_EQ(CountSince(mark, nanLine), 1u);
    h.Push(stat("cpu0 40 0 10 150 0 0 0 0 0 0\ncpu1 5 5 5 5 0 0 0 0 0 0\n"));
  }
  // Once it moves again the new interval counts.
  h.Push(stat("cpu0 40 0 10 250 0 0 0 0 0 0\ncpu1 5 5 5 5 0 0 0 0 0 0\n"));
  EXPECT_EQ(byKey(*h.Metrics())["sys.host.cpu.idle|cpu=cpu0"], 100);
}

// cpu1 first appears in the newest snapshot, so it is skipped with the nan line; "total: 14" is
// its 7 + 7 ticks. cpu0 shows 1 user tick out of 2. After the next push, cpu1 has 2 idle ticks out
// of 3, which reads 66.7.
TEST(CpuMetrics, CpuThatComesOnline) {
  CpuStatHistory h;
  h.Push(stat("cpu0 0 0 0 0 0 0 0 0 0 0\n"));
  h.Push(stat("cpu0 1 0 0 1 0 0 0 0 0 0\n"));
  h.Push(stat("cpu0 2 0 0 2 0 0 0 0 0 0\ncpu1 7 0 0 7 0 0 0 0 0 0\n"));
  size_t mark = LogText().size();
  auto first = byKey(*h.Metrics());
  EXPECT_EQ(first.count("sys.host.cpu.user|cpu=cpu1"), 0u);  // no previous sample yet
  EXPECT_EQ(first["sys.host.cpu.user|cpu=cpu0"], 50);
  EXPECT_EQ(CountSince(mark, "Value nan exist. cpu: cpu1, total: 14"), 1u);
  h.Push(stat("cpu0 3 0 0 3 0 0 0 0 0 0\ncpu1 8 0 0 9 0 0 0 0 0 0\n"));
  auto second = byKey(*h.Metrics());
  EXPECT_EQ(second["sys.host.cpu.idle|cpu=cpu1"], 66.7);
}

// iowait went from 50 down to 45, so its share reads 0 and a warning is logged. The tick total
// still falls by those 5: 50 user + 50 idle - 5 = 95, and 50/95 gives 52.6.
TEST(CpuMetrics, BackwardsIowaitReadsZero) {
  CpuStatHistory h;
  h.Push(stat("cpu2 10 0 0 40 50 0 0 0 0 0\n"));
  h.Push(stat("cpu2 60 0 0 90 45 0 0 0 0 0\n"));
  size_t mark = LogText().size();
  auto v = byKey(*h.Metrics());
  EXPECT_EQ(v["sys.host.cpu.iowait|cpu=cpu2"], 0);
  EXPECT_EQ(v["sys.host.cpu.user|cpu=cpu2"], 52.6);  // 50 of 95 ticks
  EXPECT_EQ(CountSince(mark,
                       "[WARN][funcs][cpuIowait] procStatHistory[0].Cpu.Iowait is less "
                       "than procStatHistory[1].Cpu.Iowait"),
            1u);
}

// A failed Update logs and keeps both snapshots, so Metrics still reports the interval of 1 user
// tick out of 2, which is 50.
TEST(CpuMetrics, UnreadableStatKeepsTheHistory) {
  CpuStatHistory h;
  h.Push(stat("cpu 1 0 0 1 0 0 0 0 0 0\n"));
  h.Push(stat("cpu 2 0 0 2 0 0 0 0 0 0\n"));
  size_t mark = LogText().size();
  EXPECT_FALSE(h.Update(Env(Fixture("does_not_exist"))).ok());
  EXPECT_EQ(CountSince(mark, "[ERROR][funcs][CurrentProcStat] read /proc/stat failed:"), 1u);
  EXPECT_EQ(byKey(*h.Metrics())["sys.host.cpu.user|cpu=cpu"], 50);
}

// null marks an empty slot, and one Push fills the first (newest) slot. Total is the sum of the
// ten fields, 1 through 10, which is 55.
TEST(ProcStatsJson, ServesBothSnapshots) {
  CpuStatHistory h;
  EXPECT_EQ(ProcStatsJson(h.Snapshots()), "[null,null]");
  h.Push(
      stat("cpu0 1 2 3 4 5 6 7 8 9 10\nctxt 5\nprocesses 6\nprocs_running 7\nprocs_blocked 8\n"));
  EXPECT_EQ(ProcStatsJson(h.Snapshots()),
            "[{\"Cpus\":{\"cpu0\":{\"User\":1,\"Nice\":2,\"System\":3,\"Idle\":4,\"Iowait\":5,"
            "\"Irq\":6,\"SoftIrq\":7,\"Steal\":8,\"Guest\":9,\"Total\":55}},\"Ctxt\":5,"
            "\"Processes\":6,\"ProcsRunning\":7,\"ProcsBlocked\":8},null]");
}

}  // namespace
}  // namespace agent::collect
