#include "collect/prom.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "collect/gauges.h"
#include "exec/command.h"
#include "support/test_util.h"
#include "support/log_capture.h"

namespace agent::prom {
namespace {

TEST(Registry, TextExposition) {
  Registry r;
  GaugeVec plain("sys", "host", "loadavg1min", "node load avg 1 min");
  GaugeVec unset("sys", "host", "plugin_fail_num", "node plugin fail number", {"plugin"});
  GaugeVec df("sys", "host", "disk_df_free", "node disk df\\free\nhelp", {"device", "mount"});
  for (GaugeVec* g : {&plain, &unset, &df}) ASSERT_TRUE(r.Register(*g).ok());

  EXPECT_TRUE(df.Set(3.5, {"sdb", "/data"}));
  EXPECT_TRUE(df.Set(1e21, {"sda", "a\"b\\c\nd"}));
  EXPECT_TRUE(df.Set(std::nan(""), {"sdc", "/"}));
  EXPECT_TRUE(df.Set(-std::numeric_limits<double>::infinity(), {"sdd", "/"}));
  EXPECT_TRUE(df.Set(7, {"sdb", "/data"}));  // replaces the series

  EXPECT_EQ(r.Text(),
            "# HELP sys_host_loadavg1min node load avg 1 min\n"
            "# TYPE sys_host_loadavg1min gauge\n"
            "sys_host_loadavg1min 0\n"
            "# HELP sys_host_disk_df_free node disk df\\\\free\\nhelp\n"
            "# TYPE sys_host_disk_df_free gauge\n"
            "sys_host_disk_df_free{device=\"sda\",mount=\"a\\\"b\\\\c\\nd\"} 1e+21\n"
            "sys_host_disk_df_free{device=\"sdb\",mount=\"/data\"} 7\n"
            "sys_host_disk_df_free{device=\"sdc\",mount=\"/\"} NaN\n"
            "sys_host_disk_df_free{device=\"sdd\",mount=\"/\"} -Inf\n");
  EXPECT_EQ(df.Get({"sdb", "/data"}), 7);
  EXPECT_EQ(df.Get({"nope", "/"}), std::nullopt);
}

TEST(Registry, RefusesBadRegistrationsAndLabelValues) {
  Registry r;
  GaugeVec ok("sys", "host", "cpu_usage", "h", {"cpu"});
  ASSERT_TRUE(r.Register(ok).ok());
  EXPECT_TRUE(r.IsRegistered(ok));

  GaugeVec same("sys", "host", "cpu_usage", "other help");
  GaugeVec badName("sys", "host", "cpu-usage", "h");
  GaugeVec digitFirst("", "", "1cpu", "h");
  GaugeVec badLabel("sys", "host", "a", "h", {"cpu.id"});
  GaugeVec reserved("sys", "host", "b", "h", {"__name"});
  GaugeVec twice("sys", "host", "c", "h", {"cpu", "cpu"});
  for (GaugeVec* g : {&same, &badName, &digitFirst, &badLabel, &reserved, &twice}) {
    SCOPED_TRACE(g->Name());
    EXPECT_FALSE(r.Register(*g).ok());
    EXPECT_FALSE(r.IsRegistered(*g));
  }

  EXPECT_FALSE(ok.Set(1, {}));                 // too few values
  EXPECT_FALSE(ok.Set(1, {"cpu0", "extra"}));  // too many
  EXPECT_FALSE(ok.Set(1, {"\xff\xfe"}));       // not UTF-8
  EXPECT_FALSE(ok.Set(1, {"\xed\xa0\x80"}));   // a surrogate
  EXPECT_TRUE(ok.Set(1, {"核0"}));
  EXPECT_EQ(r.Text().find("\xff"), std::string::npos);
}

// The exposition of every collector gauge, with awkward label values, is
// accepted by the reference checker.
TEST(Registry, PromtoolAcceptsTheCollectorGauges) {
  if (access("/usr/bin/promtool", X_OK) != 0) GTEST_SKIP() << "promtool not installed";
  Registry r;
  ASSERT_TRUE(collect::RegisterCollectorGauges(r).ok());
  for (GaugeVec* g : {&collect::ProMemUsed, &collect::ProMemFree, &collect::ProMemUsedPercent,
                      &collect::ProMemFreePercent})
    ASSERT_TRUE(r.Register(*g).ok());
  // Registering the same gauges twice is the start-up failure.
  EXPECT_FALSE(collect::RegisterCollectorGauges(r).ok());

  collect::ProCpuUsage.Set(12.5, {"cpu0"});
  collect::ProCpuUsage.Set(std::nan(""), {"cpu1"});
  collect::ProDfFree.Set(1e12, {"/dev/sda1", "/mnt/with \"quote\" and \\ and\nnewline"});
  collect::ProIoWriteBytes.Set(std::numeric_limits<double>::infinity(), {"nvme0n1"});
  collect::ProNetInPercent.Set(-0.0, {"eth0"});
  collect::ProLoadAvg1Min.Set(0.52);
  collect::ProMemUsed.Set(8000000);

  std::string text = r.Text();
  EXPECT_NE(text.find("sys_host_disk_io_Write_bytes{device=\"nvme0n1\"} +Inf"), std::string::npos);
  EXPECT_NE(text.find("# TYPE sys_host_memory_free gauge"), std::string::npos);
  EXPECT_EQ(text.find("plugin"), std::string::npos);  // never set: no lines

  testing::TempDir dir;
  testing::WriteFile(dir.Join("metrics.txt"), text);
  auto res = testing::RunProcess(
      {"/bin/sh", "-c", "promtool check metrics < " + exec::ShellQuote(dir.Join("metrics.txt"))});
  EXPECT_EQ(res.status, 0) << res.out << res.err << "\n" << text;
}

}  // namespace
}  // namespace agent::prom
