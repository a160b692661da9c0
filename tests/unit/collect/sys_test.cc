/*
 * Tests the /proc parsers over fixture host trees. The number parsers accept only a whole word.
 * The /proc/stat parser builds a CpuUsage map keyed by the line name, plus the context-switch and
 * process counters. It also checks how malformed lines are skipped with warnings, and how meminfo
 * and loadavg are read, including missing fields and missing files.
 */
#include <gtest/gtest.h>

#include "collect/sys/fields.h"
#include "collect/sys/loadavg.h"
#include "collect/sys/meminfo.h"
#include "collect/sys/proc_stat.h"
#include "common/env.h"
#include "common/file.h"
#include "support/log_capture.h"

namespace agent::collect::sys {
namespace {

using testing::Fixture;

// The fixture host `tree`.
Env host(const std::string& tree) { return Env(Fixture(tree)); }

TEST(ParseNumbers, AcceptOnlyWholeWords) {
  // The largest 64-bit value parses; one more overflows. Signs, blanks, trailing letters and hex
  // are all refused.
  EXPECT_EQ(*ParseUint("18446744073709551615"), UINT64_MAX);
  for (const char* bad : {"", "-1", "+1", " 1", "1x", "18446744073709551616", "0x10"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(ParseUint(bad).ok());
  }
  EXPECT_EQ(*ParseFloat("0.52"), 0.52);
  EXPECT_EQ(*ParseFloat("+1e3"), 1000);
  // Integral text past the exact range of a double still parses, as the nearest double.
  EXPECT_EQ(*ParseFloat("9223372036854775807"), 9223372036854775807.0);
  // "1e999" overflows a double and is refused rather than turned into infinity.
  for (const char* bad : {"", "abc", "1.5.2", "1e999", "-"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(ParseFloat(bad).ok());
  }
}

TEST(ProcStat, ReadsEveryCpuLineAndTheCounters) {
  ProcStat s = ParseProcStat(*agent::ToString(host("two_cpu").HostPath("/proc/stat")));
  ASSERT_EQ(s.Cpus.size(), 3u);
  // With zero guest fields, Total is the sum of the first seven figures.
  EXPECT_EQ(s.Cpus["cpu0"], (CpuUsage{1132, 34, 1441, 11311718, 3675, 127, 438, 0, 0,
                                      1132 + 34 + 1441 + 11311718 + 3675 + 127 + 438}));
  EXPECT_EQ(s.Ctxt, 1990473u);
  EXPECT_EQ(s.Processes, 2915u);
  EXPECT_EQ(s.ProcsRunning, 1u);
  EXPECT_EQ(s.ProcsBlocked, 0u);
}

TEST(ProcStat, TotalCountsGuestAndGuestNiceOnly) {
  ProcStat s = ParseProcStat("cpu3 1 2 3 4 5 6 7 8 9 10 11\n");
  const CpuUsage& u = s.Cpus["cpu3"];
  EXPECT_EQ(u.Guest, 9u);
  // ToString shows Guest and Total but has no field for guest_nice.
  EXPECT_EQ(u.Total, 66u);  // 1..11: guest_nice (10) and the 11th word count only here
  EXPECT_EQ(ToString(u),
            "{User:1, Nice:2, System:3, Idle:4, Iowait:5, Irq:6, SoftIrq:7, Steal:8, Guest:9, "
            "Total:66}");
}

TEST(ProcStat, SkipsMalformedLinesAndCounters) {
  size_t mark = testing::LogText().size();
  ProcStat s = ParseProcStat(*agent::ToString(host("malformed").HostPath("/proc/stat")));
  ASSERT_EQ(s.Cpus.size(), 2u);  // the bare "cpu" line is ignored
  EXPECT_EQ(s.Cpus["cpu"].Total, 1000u);
  // "x" and a number beyond 64 bits are left out, each with a warning.
  EXPECT_EQ(s.Cpus["cpu0"], (CpuUsage{50, 0, 50, 400, 0, 0, 0, 0, 0, 500}));
  EXPECT_EQ(testing::CountSince(mark, "[WARN][funcs][parseCpuFields] strconv.ParseUint failed:"),
            2u);
  EXPECT_EQ(s.Ctxt, 0u);
  EXPECT_EQ(s.Processes, 7u);
  EXPECT_EQ(s.ProcsRunning, 0u);
}

TEST(MemInfo, ReadsTheWantedLines) {
  struct Case {
    std::string tree;
    Mem want;
  } cases[] = {
      {"two_cpu", {200000, 3000000, 16000000, 1000000, 8000000, 2000000, 500000, 1500000}},
      {"old_kernel", {250000, 250000, 3000000, 500000, 0, 0, 0, 0}},
      // Two-word, four-word and unparsable lines are skipped; a swap figure
      // above the total does not wrap around.
      {"malformed", {0, 0, 16000000, 0, 0, 2000000, 0, 2500000}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tree);
    auto m = MemInfo(host(c.tree));
    ASSERT_TRUE(m.ok()) << m.status().ToString();
    EXPECT_EQ(m->Buffers, c.want.Buffers);
    EXPECT_EQ(m->Cached, c.want.Cached);
    EXPECT_EQ(m->MemTotal, c.want.MemTotal);
    EXPECT_EQ(m->MemFree, c.want.MemFree);
    EXPECT_EQ(m->MemAvailable, c.want.MemAvailable);
    EXPECT_EQ(m->SwapTotal, c.want.SwapTotal);
    EXPECT_EQ(m->SwapUsed, c.want.SwapUsed);
    EXPECT_EQ(m->SwapFree, c.want.SwapFree);
  }
  // A tree without meminfo is an error, not a set of zeros.
  EXPECT_FALSE(MemInfo(host("does_not_exist")).ok());
}

TEST(LoadAvg, ReadsThreeAverages) {
  {
    auto l = LoadAvg(host("two_cpu"));
    ASSERT_TRUE(l.ok());
    EXPECT_EQ(l->Avg1min, 0.52);
    EXPECT_EQ(l->Avg5min, 0.58);
    EXPECT_EQ(l->Avg15min, 0.59);
  }
  EXPECT_FALSE(LoadAvg(host("malformed")).ok());  // two fields only
  // All three averages must parse; an empty line fails.
  EXPECT_FALSE(ParseLoadAvg("0.1 zz 0.3 1/1 1").ok());
  EXPECT_FALSE(ParseLoadAvg("").ok());
  // Leading blanks are skipped, and the running/total and last-pid fields may be missing.
  EXPECT_TRUE(ParseLoadAvg("  0.1 0.2 0.3\n").ok());
}

}  // namespace
}  // namespace agent::collect::sys
