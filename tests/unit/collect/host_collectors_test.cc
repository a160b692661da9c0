// The memory, load and open-file collectors against fixture host trees.
#include <gtest/gtest.h>

#include "collect/gauges.h"
#include "collect/load.h"
#include "collect/memory.h"
#include "collect/open_file.h"
#include "common/env.h"
#include "common/file.h"
#include "support/log_capture.h"
#include "support/test_util.h"

namespace agent::collect {
namespace {

using testing::CountSince;
using testing::Fixture;
using testing::LogText;

// Flattens a list into (metric, value) pairs. It also checks that every value is an untagged
// gauge, which holds for the memory, load and open-file collectors.
std::vector<std::pair<std::string, double>> pairs(const MetricList& list) {
  std::vector<std::pair<std::string, double>> out;
  for (const auto& v : list) {
    EXPECT_EQ(v.tags(), "");
    EXPECT_EQ(v.metrictype(), "gauge");
    out.emplace_back(v.metric(), v.value());
  }
  return out;
}

using Pairs = std::vector<std::pair<std::string, double>>;

// The first check needs MemMetrics not to have run earlier in this process, since the gauges are
// registered on the first run. The registry text exports dotted names with underscores. It holds
// the last case's values, old_kernel's 2000000 and 66.7, because each run overwrites them.
TEST(MemMetrics, ReportsUsageAndRegistersItsGaugesOnFirstRun) {
  EXPECT_FALSE(prom::DefaultRegistry().IsRegistered(ProMemUsed));
  struct Case {
    std::string tree;
    Pairs want;
  } cases[] = {
      {"two_cpu",
       {{"sys.host.memory.used", 8000000},
        {"sys.host.memory.free", 8000000},
        {"sys.host.memory.swap.used", 500000},
        {"sys.host.memory.swap.free", 1500000},
        {"sys.host.memory.free.percent", 50},
        {"sys.host.memory.used.percent", 50},
        {"sys.host.memory.swap.free.percent", 75},
        {"sys.host.memory.swap.used.percent", 25}}},
      // No MemAvailable: free = MemFree + Buffers + Cached; no swap at all.
      {"old_kernel",
       {{"sys.host.memory.used", 2000000},
        {"sys.host.memory.free", 1000000},
        {"sys.host.memory.swap.used", 0},
        {"sys.host.memory.swap.free", 0},
        {"sys.host.memory.free.percent", 33.3},
        {"sys.host.memory.used.percent", 66.7},
        {"sys.host.memory.swap.free.percent", 0},
        {"sys.host.memory.swap.used.percent", 0}}},
  };
  // In two_cpu, 8000000 used and 8000000 free give 50 % each. In old_kernel, 2000000 used of
  // 3000000 gives 66.7 after rounding.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tree);
    const Env root(Fixture(c.tree));
    auto list = MemMetrics(root);
    ASSERT_TRUE(list);
    EXPECT_EQ(pairs(*list), c.want);
  }
  EXPECT_TRUE(prom::DefaultRegistry().IsRegistered(ProMemUsed));
  std::string text = prom::DefaultRegistry().Text();
  EXPECT_NE(text.find("sys_host_memory_used 2000000\n"), std::string::npos) << text;
  EXPECT_NE(text.find("sys_host_memory_used_percent 66.7\n"), std::string::npos) << text;

  size_t mark = LogText().size();
  // A missing tree makes the collector return nothing and log the open failure exactly once.
  const Env missing(Fixture("does_not_exist"));
  EXPECT_FALSE(MemMetrics(missing));
  EXPECT_EQ(CountSince(mark, "[ERROR][funcs][MemMetrics] get memory info failed: open "), 1u);
}

// Listed values are rounded to one decimal, so 0.52 becomes 0.5 and 0.58 becomes 0.6. The gauges
// keep the unrounded figures.
TEST(LoadAvgMetrics, RoundsValuesButNotGauges) {
  {
    const Env root(Fixture("two_cpu"));
    auto list = LoadAvgMetrics(root);
    ASSERT_TRUE(list);
    EXPECT_EQ(pairs(*list), (Pairs{{"sys.host.loadavg1min", 0.5},
                                   {"sys.host.loadavg5min", 0.6},
                                   {"sys.host.loadavg15min", 0.6}}));
    EXPECT_EQ(ProLoadAvg1Min.Get(), 0.52);
    EXPECT_EQ(ProLoadAvg5Min.Get(), 0.58);
    EXPECT_EQ(ProLoadAvg15Min.Get(), 0.59);
  }
  size_t mark = LogText().size();
  // A malformed loadavg file fails the run with a single logged error.
  const Env root(Fixture("malformed"));
  EXPECT_FALSE(LoadAvgMetrics(root));
  EXPECT_EQ(CountSince(mark, "[ERROR][funcs][LoadAvgMetrics] get loadavg failed:"), 1u);
}

// The order is always used, used.percent, max. In "limited", 13107 * 100 / 65535 = 20. In two_cpu,
// 1234 of the kernel maximum rounds to 0 %.
TEST(OpenFileNum, FixtureHosts) {
  struct Case {
    std::string tree;
    Pairs want;
  } cases[] = {
      // Every nofile line is commented, for a group, soft, "-" or carries a
      // trailing comment: the kernel-wide maximum is the limit.
      {"two_cpu",
       {{"sys.host.open.file.used", 1234},
        {"sys.host.open.file.used.percent", 0},
        {"sys.host.open.file.max", 9223372036854775807.0}}},
      // The first "* hard nofile" line counts.
      {"limited",
       {{"sys.host.open.file.used", 13107},
        {"sys.host.open.file.used.percent", 20},  // a percentage
        {"sys.host.open.file.max", 65535}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tree);
    const Env root(Fixture(c.tree));
    auto list = OpenFileNum(root);
    ASSERT_TRUE(list);
    EXPECT_EQ(pairs(*list), c.want);
  }
}

// Each case builds a tree with 500 files in use and a kernel maximum of 1000000. The reported
// maximum is the smaller of that and the first "* hard nofile" value. Tabs and a CRLF ending are
// accepted, and any other form of the line falls back to the kernel maximum. A value that does not
// parse, or a missing limits file, yields no list.
TEST(OpenFileNum, LimitsFileVariants) {
  struct Case {
    std::string limits;  // "-" for no file at all
    double wantMax;      // 0: no list, with `log` logged
    std::string log;
  } cases[] = {
      {"* hard nofile 65535\n", 65535, ""},
      {"*\thard\tnofile\t4096\r\n", 4096, ""},
      {"#* hard nofile 65535\n", 1e6, ""},
      {"@ops hard nofile 100\nroot hard nofile 100\n", 1e6, ""},
      {"* soft nofile 100\n* - nofile 100\n", 1e6, ""},
      {"* hard nofile 65535 # web tier\n", 1e6, ""},
      {"* hard nproc 100\n", 1e6, ""},
      {"", 1e6, ""},
      {"* hard nofile 2000000\n", 1e6, ""},  // the smaller of the two
      {"* hard nofile unlimited\n", 0,
       "[ERROR][funcs][OpenFileNum] open file max local ParseFloat error: "},
      {"-", 0, "[ERROR][funcs][OpenFileNum] read /etc/security/limits.conf failed, err: open "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.limits);
    testing::TempDir dir;
    // Only the first field of file-nr, the count in use, is read as "used".
    testing::WriteFile(dir.Join("proc/sys/fs/file-nr"), "500\t0\t1000000\n");
    testing::WriteFile(dir.Join("proc/sys/fs/file-max"), "1000000\n");
    if (c.limits != "-") testing::WriteFile(dir.Join("etc/security/limits.conf"), c.limits);
    const Env root(dir.path());
    size_t mark = LogText().size();
    auto list = OpenFileNum(root);
    if (c.wantMax == 0) {
      EXPECT_FALSE(list);
      EXPECT_EQ(CountSince(mark, c.log), 1u);
      continue;
    }
    ASSERT_TRUE(list);
    // Index 2 is sys.host.open.file.max.
    EXPECT_EQ((*list)[2].value(), c.wantMax);
  }
}

// Each case breaks one kernel file while the other stays readable, and every case must fail with
// one specific log line. An empty file-nr fails with "bad mode", the same message
// getSysOpenFileStat gives for /dev/null with 2 as its second argument.
TEST(OpenFileNum, BrokenKernelFiles) {
  struct Case {
    std::string fileNr, fileMax;  // "-" for a missing file
    std::string log;
  } cases[] = {
      {"-", "100\n", "[ERROR][funcs][OpenFileNum] read /proc/sys/fs/file-nr failed, err: open "},
      {"", "100\n", "[ERROR][funcs][OpenFileNum] read /proc/sys/fs/file-nr failed, err: bad mode"},
      {"\n", "100\n", "[ERROR][funcs][OpenFileNum] open file used ParseFloat error: "},
      {"x 0 0\n", "100\n", "[ERROR][funcs][OpenFileNum] open file used ParseFloat error: "},
      {"1 0 0\n", "-", "[ERROR][funcs][OpenFileNum] read /proc/sys/fs/file-max failed, err: open "},
      {"1 0 0\n", "many\n", "[ERROR][funcs][OpenFileNum] open file max global ParseFloat error: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fileNr + "|" + c.fileMax);
    testing::TempDir dir;
    if (c.fileNr != "-") testing::WriteFile(dir.Join("proc/sys/fs/file-nr"), c.fileNr);
    if (c.fileMax != "-") testing::WriteFile(dir.Join("proc/sys/fs/file-max"), c.fileMax);
    // The limits file is empty, so it parses cleanly and any failure comes from the kernel files.
    testing::WriteFile(dir.Join("etc/security/limits.conf"), "");
    const Env root(dir.path());
    size_t mark = LogText().size();
    EXPECT_FALSE(OpenFileNum(root));
    EXPECT_EQ(CountSince(mark, c.log), 1u);
  }
  EXPECT_EQ(getSysOpenFileStat("/dev/null", 2).status().message(), "bad mode");
}

}  // namespace
}  // namespace agent::collect
