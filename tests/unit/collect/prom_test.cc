/*
 * Tests the gauge registry, which holds gauge vectors named from a namespace, a subsystem and a
 * name, each with optional label names. It checks that each labelled series is stored by its label
 * values, can be read back with Get, and is rendered in the text exposition format with escaped
 * help and label text. It also checks that the registry refuses clashing or malformed
 * registrations and that Set refuses label values of the wrong count or with invalid text.
 */
#include "collect/prom.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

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

  // Gauges appear in registration order. The unlabelled gauge prints 0 without being set, while
  // the labelled gauge with no series prints nothing, not even its HELP. Series are sorted by
  // label values, help escapes "\" and newline, label values also escape quotes, and values are
  // printed as 1e+21, NaN and -Inf.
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

  // The full name sys_host_cpu_usage is already taken, so a second gauge with it is refused even
  // with different help text.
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
  // A refused label value never reaches the exposition.
  EXPECT_EQ(r.Text().find("\xff"), std::string::npos);
}

}  // namespace
}  // namespace agent::prom
