// The collector records and what derives from them: the scheduler's table,
// the catalogue overview of "/api/collect", the gauges the HTTP interface
// registers, the history updaters and the caches of "/api/cache".
#include "sched/collectors.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <limits>
#include <map>
#include <set>

#include "collect/gauges.h"
#include "common/json.h"
#include "exec/command.h"
#include "sched/scheduler.h"
#include "support/log_capture.h"
#include "support/test_util.h"

namespace agent::sched {
namespace {

namespace define = collect::define;

TEST(MetricOverview, ServesEveryCategoryWithNullForEmptyOnes) {
  std::string text = MetricOverviewJson();
  simdjson::dom::parser parser;
  json::Element doc;
  ASSERT_TRUE(json::Parse(parser, text, doc).ok()) << text;
  json::Object obj = doc.get_object();

  std::vector<std::string> keys;
  for (auto field : obj) keys.emplace_back(field.key);
  EXPECT_EQ(keys, (std::vector<std::string>{"cpu", "disk", "io", "kernel_log", "load", "memory",
                                            "net", "process", "self_monitor", "socket"}));
  for (const char* empty : {"net", "memory", "socket", "kernel_log", "self_monitor"})
    EXPECT_TRUE(obj[empty].is_null()) << empty;

  struct Want {
    const char* category;
    size_t count;
    const char* firstName;
  } wants[] = {{"cpu", 14, "sys.host.cpu.usage"},
               {"disk", 9, "sys.host.disk.df.used"},
               {"io", 8, "sys.host.disk.io.read.bytes"},
               {"load", 3, "sys.host.loadavg1min"},
               {"process", 6, "sys.host.process.etime"}};
  for (const auto& w : wants) {
    SCOPED_TRACE(w.category);
    simdjson::dom::array list = obj[w.category].get_array();
    ASSERT_EQ(list.size(), w.count);
    simdjson::dom::object first = list.at(0).get_object();
    EXPECT_EQ(std::string_view(first["Name"].get_string()), w.firstName);
  }
  simdjson::dom::object etime = obj["process"].get_array().at(0).get_object();
  EXPECT_EQ(std::string_view(etime["NameCHN"].get_string()), "进程运行时间");
  EXPECT_EQ(std::string_view(etime["Annotation"].get_string()), "process execute time");
}

// Every record is whole, and the table, the overview, the history jobs and
// the caches are made of exactly the records: a collector whose record
// misses its run function, lists a descriptor twice, shares a name or uses
// a category outside the catalogue fails here.
TEST(CollectorRecords, TheTableOverviewHistoriesAndCachesComeFromTheRecords) {
  const std::set<define::MetricType> categories = {
      define::CPU, define::DISK, define::IO,     define::LOAD, define::MEM,
      define::NET, define::PROC, define::SOCKET, define::KLOG, define::SELF};
  std::set<std::string> names;
  std::map<const define::Metric*, int> listed;
  std::set<std::string> caches;
  for (const CollectorRow& row : CollectorTable()) {
    ASSERT_FALSE(row.empty());
    for (const CollectorRecord& c : row) {
      SCOPED_TRACE(c.name);
      EXPECT_TRUE(names.insert(c.name).second);
      EXPECT_TRUE(c.run);
      EXPECT_EQ(row.front().period, c.period) << "a row runs on one period";
      EXPECT_TRUE(categories.count(c.category)) << c.category.String();
      if (c.history) {
        EXPECT_TRUE(c.history->update);
      }
      if (!c.cache.empty()) {
        EXPECT_TRUE(c.cacheJson);
        EXPECT_TRUE(caches.insert(c.cache).second);
      }
      const auto& inOverview = MetricOverview().at(c.category);
      for (const define::Metric* m : c.overview) {
        ++listed[m];
        EXPECT_NE(std::find(inOverview.begin(), inOverview.end(), m), inOverview.end()) << m->Name;
      }
    }
  }
  // The overview holds the records' descriptors and nothing else, each once.
  EXPECT_EQ(MetricOverview().size(), categories.size());
  size_t inOverview = 0;
  for (const auto& [type, list] : MetricOverview()) {
    inOverview += list.size();
    for (const define::Metric* m : list) EXPECT_EQ(listed[m], 1) << m->Name;
  }
  EXPECT_EQ(inOverview, listed.size());

  // The scheduler's rows are the records' rows, collector for collector.
  auto cfg = std::make_shared<config::GlobalConfig>();
  const ConfigSource live = [cfg] { return cfg; };
  auto rows = BuildMappersFrom(*cfg, live);
  ASSERT_EQ(rows.size(), CollectorTable().size());
  for (size_t i = 0; i < rows.size(); ++i) {
    ASSERT_EQ(rows[i].Fs.size(), CollectorTable()[i].size());
    for (size_t j = 0; j < rows[i].Fs.size(); ++j)
      EXPECT_EQ(rows[i].Fs[j].Name, "agent/funcs." + CollectorTable()[i][j].name);
  }

  // Every history job has its updater.
  HistoryFuncs f = HostHistoryFuncs([cfg] { return SchedSettingsOf(*cfg); }, live);
  for (const auto* u : {&f.net, &f.process, &f.commonProcess, &f.cpu, &f.disk}) EXPECT_TRUE(*u);
  EXPECT_TRUE(f.kernelLog);

  EXPECT_EQ(caches, (std::set<std::string>{"disk", "proc"}));
  EXPECT_TRUE(CacheJson("disk"));
  EXPECT_TRUE(CacheJson("proc"));
  for (const char* none : {"", "Disk", "cpu"}) EXPECT_FALSE(CacheJson(none)) << none;
}

// The families keep the place in the exposition that the start-up has always
// given them (cpu, disk io requests and util, disk space, disk io bytes,
// network, load, plugins), although the records come in the table's order.
TEST(CollectorRecords, GaugesRegisterInTheStartUpOrder) {
  prom::Registry r;
  ASSERT_TRUE(RegisterCollectorGauges(r).ok());
  std::vector<prom::GaugeVec*> want = {
      &collect::ProCpuUsage,
      &collect::ProCpuIowait,
      &collect::ProCpuIrq,
      &collect::ProCpuSoftIrq,
      &collect::ProcCpuIdle,
      &collect::ProcCpuUser,
      &collect::ProcCpuNice,
      &collect::ProcCpuSystem,
      &collect::ProcCpuSteal,
      &collect::ProcCpuGuest,
      &collect::ProIoReadRequests,
      &collect::ProIoWriteRequests,
      &collect::ProIoUtil,
      &collect::ProDfFree,
      &collect::ProDfUsed,
      &collect::ProDfFreePercent,
      &collect::ProDfUsedPercent,
      &collect::ProInodesFree,
      &collect::ProInodesUsed,
      &collect::ProInodesFreePercent,
      &collect::ProInodesUsedPercent,
      &collect::ProIoReadBytes,
      &collect::ProIoWriteBytes,
      &collect::ProNetInBytes,
      &collect::ProNetOutBytes,
      &collect::ProNetInPercent,
      &collect::ProNetOutPercent,
      &collect::ProLoadAvg1Min,
      &collect::ProLoadAvg5Min,
      &collect::ProLoadAvg15Min,
      &collect::ProPluginCurrentLatency,
      &collect::ProPluginMaxLatency,
      &collect::ProPluginFailNum,
  };
  for (prom::GaugeVec* g : want) EXPECT_TRUE(r.IsRegistered(*g)) << g->Name();
  // The plugin families are never set (they show no lines): the order of the
  // others shows once each has a series (those without labels have one).
  want.resize(want.size() - 3);
  for (prom::GaugeVec* g : want) {
    if (!g->Labels().empty()) {
      ASSERT_TRUE(g->Set(0, std::vector<std::string>(g->Labels().size(), "order-test")));
    }
  }
  const std::string text = r.Text();
  std::vector<size_t> at;
  for (prom::GaugeVec* g : want) at.push_back(text.find("# HELP " + g->Name() + " "));
  for (size_t i = 0; i < at.size(); ++i) {
    ASSERT_NE(at[i], std::string::npos) << want[i]->Name();
    if (i > 0) {
      EXPECT_GT(at[i], at[i - 1]) << want[i]->Name();
    }
  }
  for (prom::GaugeVec* g : {&collect::ProMemUsed, &collect::ProMemFree, &collect::ProMemUsedPercent,
                            &collect::ProMemFreePercent}) {
    EXPECT_FALSE(r.IsRegistered(*g)) << "the memory collector registers its own";
  }
}

// The exposition of every collector gauge, with awkward label values, is
// accepted by the reference checker.
TEST(CollectorRecords, PromtoolAcceptsTheCollectorGauges) {
  if (access("/usr/bin/promtool", X_OK) != 0) GTEST_SKIP() << "promtool not installed";
  prom::Registry r;
  ASSERT_TRUE(RegisterCollectorGauges(r).ok());
  for (prom::GaugeVec* g : {&collect::ProMemUsed, &collect::ProMemFree, &collect::ProMemUsedPercent,
                            &collect::ProMemFreePercent})
    ASSERT_TRUE(r.Register(*g).ok());
  // Registering the same gauges twice is the start-up failure.
  EXPECT_FALSE(RegisterCollectorGauges(r).ok());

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

// A collector takes its settings from the live configuration on each run, so
// a reload changes them; its row keeps the period of the table.
TEST(CollectorRecords, SettingsComeFromTheLiveConfigurationOnEachRun) {
  testing::TempDir dir;
  const std::string spool = dir.Join("spool");
  std::filesystem::create_directories(spool);
  testing::WriteFile(spool + "/a", "");
  std::filesystem::resize_file(spool + "/a", 3 << 20);

  auto live = std::make_shared<config::GlobalConfig>();
  live->Resender->Datadir = spool;
  auto source = [&live] { return live; };
  config::GlobalConfig atBuild;
  atBuild.Transfer->Interval = 30;
  auto rows = BuildMappersFrom(atBuild, source);
  const NamedFunc* filled = nullptr;
  for (const auto& row : rows)
    for (const auto& f : row.Fs)
      if (f.Name == "agent/funcs.FilledDataMetrics") {
        filled = &f;
        EXPECT_EQ(row.Interval, 30);
      }
  ASSERT_NE(filled, nullptr);
  EXPECT_EQ((*filled->Fn())[0].value(), 3);

  auto reloaded = std::make_shared<config::GlobalConfig>();
  reloaded->Resender->Datadir = dir.Join("elsewhere");
  reloaded->Transfer->Interval = 90;
  live = reloaded;
  EXPECT_EQ((*filled->Fn())[0].value(), 0);
}

}  // namespace
}  // namespace agent::sched
