/*
 * Builds the table of built-in collectors once and derives from it the category overview, the
 * gauges to register and the cache lookup. The table is made of rows; each row's records run one
 * after another on the period of the row's first record, and a record without a period uses the
 * transfer interval. Collector functions that take no context are wrapped by plain or onHost so
 * that every run has the same signature. The table and the overview are function-local statics,
 * built on first use and only read afterwards. ConfiguredPeriod maps a row's period key to its
 * configuration value.
 */
#include "sched/collectors.h"

#include "collect/agent_self.h"
#include "collect/cpu.h"
#include "collect/disk_io.h"
#include "collect/disk_space.h"
#include "collect/gauges.h"
#include "collect/load.h"
#include "collect/memory.h"
#include "collect/net.h"
#include "collect/open_file.h"
#include "collect/process.h"
#include "collect/process_cpu.h"
#include "collect/socket_states.h"
#include "collect/top.h"
#include "klog/kernel_log.h"
#include "sched/scheduler.h"

namespace agent::sched {

namespace define = collect::define;
using collect::MetricList;
using std::optional;

namespace {

// A collector that needs neither settings nor its period.
std::function<optional<MetricList>(const RunContext&)> plain(optional<MetricList> (*fn)()) {
  // The function pointer is captured by value; the context is ignored.
  return [fn](const RunContext&) { return fn(); };
}

// A collector that reads the host but needs neither settings nor its period.
std::function<optional<MetricList>(const RunContext&)> onHost(
    optional<MetricList> (*fn)(const Env&)) {
  // Only the context's environment is passed; settings and period are dropped.
  return [fn](const RunContext& c) { return fn(c.env); };
}

collect::sys::BlackWhite lists(const config::BlackWhiteList& bw) {
  // Called on each run from the live configuration, so reloaded lists take effect at the
  // collector's next run.
  return {*bw.WhiteList, *bw.Blacklist};
}

collect::sys::BlackWhite diskDevices(const config::GlobalConfig& c) {
  return lists(*c.Collector->DiskStats->DeviceName);
}

collect::sys::MountFilters mountFilters(const config::GlobalConfig& c) {
  const auto& fs = *c.Collector->FileSys;
  // The three filters follow MountFilters' order: device, then mount point, then filesystem type.
  return {lists(*fs.MountDevice), lists(*fs.MountPoint), lists(*fs.FileSystem)};
}

std::vector<CollectorRow> buildTable() {
  using H = CollectorRecord::History;
  // Row order matters to ProcessPercent, which reads the process scan taken by the row holding
  // Top. Records that share a row, such as PortMetrics and ProcessMetricsSafe, run on the transfer
  // interval of the first.
  return {
      {
          {.name = "PortMetrics", .run = plain(collect::PortMetrics), .category = define::PROC},
          {.name = "ProcessMetricsSafe",
           .run = plain(collect::ProcessMetricsSafe),
           .category = define::PROC,
           .overview = {&define::ProcETime, &define::ProcOpenFile, &define::ProcMemRss,
                        &define::ProcAlive, &define::ProcMemUsage, &define::ProcCpuUsage},
           .history = H{HistoryJob::kCommonProcess,
                        [](const config::GlobalConfig&, const Env&) {
                          // Ignores both the configuration and the environment it is handed.
                          collect::UpdateCommonProcessStat();
                        }}},
      },
      {
          {.name = "IOStatsMetrics",
           .period = PeriodKey::kDiskIo,
           .run = [](const RunContext& c) { return collect::IOStatsMetrics(diskDevices(c.cfg)); },
           .category = define::IO,
           .overview = {&define::DiskIoRead, &define::DiskIoReadReq, &define::DiskIoRrqm,
                        &define::DiskIoUtil, &define::DiskIoWait, &define::DiskIoWrite,
                        &define::DiskIoWriteReq, &define::DiskIoWrqm},
           .gauges = {&collect::ProIoReadRequests, &collect::ProIoWriteRequests,
                      &collect::ProIoUtil, &collect::ProIoReadBytes, &collect::ProIoWriteBytes},
           .history =
               H{HistoryJob::kDisk, [](const config::GlobalConfig&,
                                       const Env& env) { (void)collect::UpdateDiskStats(env); }},
           .cache = "disk",
           .cacheJson = [] { return collect::DiskStatsJson(collect::GetDiskStats()); }},
      },
      {
          {.name = "Top", .run = onHost(collect::Top), .category = define::PROC},
          {.name = "SocketStatSummaryMetrics",
           .run = onHost(collect::SocketStatSummaryMetrics),
           .category = define::SOCKET},
      },
      {
          {.name = "LoadAvgMetrics",
           .period = PeriodKey::kLoad,
           .run = onHost(collect::LoadAvgMetrics),
           .category = define::LOAD,
           .overview = {&define::LoadAvg1Min, &define::LoadAvg5Min, &define::LoadAvg15Min},
           .gauges = {&collect::ProLoadAvg1Min, &collect::ProLoadAvg5Min,
                      &collect::ProLoadAvg15Min}},
      },
      {
          // Registers its own four gauges on its first run.
          {.name = "MemMetrics",
           .period = PeriodKey::kMem,
           .run = onHost(collect::MemMetrics),
           .category = define::MEM},
      },
      {
          {.name = "CpuMetrics",
           .period = PeriodKey::kCpu,
           .run = plain(collect::CpuMetrics),
           .category = define::CPU,
           .overview = {&define::CpuUsage, &define::CpuIoWait, &define::CpuIrq, &define::CpuSoftIrq,
                        &define::CpuIdle, &define::CpuUser, &define::CpuNice, &define::CpuSystem,
                        &define::CpuSteal, &define::CpuGuest, &define::CpuSoftIrqHigher50,
                        &define::CpuSoftIrqHigher70, &define::CpuSoftIrqHigher85,
                        &define::CpuSoftIrqHigher90},
           .gauges = {&collect::ProCpuUsage, &collect::ProCpuIowait, &collect::ProCpuIrq,
                      &collect::ProCpuSoftIrq, &collect::ProcCpuIdle, &collect::ProcCpuUser,
                      &collect::ProcCpuNice, &collect::ProcCpuSystem, &collect::ProcCpuSteal,
                      &collect::ProcCpuGuest},
           .history =
               H{HistoryJob::kCpu, [](const config::GlobalConfig&,
                                      const Env& env) { (void)collect::UpdateCpuStat(env); }},
           .cache = "proc",
           .cacheJson = [] { return collect::ProcStatsJson(collect::GetProcStats()); }},
      },
      {
          {.name = "NetMetrics",
           .period = PeriodKey::kNet,
           .run = plain(collect::NetMetrics),
           .category = define::NET,
           .gauges = {&collect::ProNetInBytes, &collect::ProNetOutBytes, &collect::ProNetInPercent,
                      &collect::ProNetOutPercent},
           .history = H{HistoryJob::kNet,
                        [](const config::GlobalConfig& c, const Env& env) {
                          (void)collect::UpdateIfStats(env, *c.Collector->IfacePrefix);
                        }}},
      },
      {
          {.name = "DfMetrics",
           .run =
               [](const RunContext& c) { return collect::DfMetrics(c.env, mountFilters(c.cfg)); },
           .category = define::DISK,
           .overview = {&define::DiskUsed, &define::DiskFree, &define::DiskUsedPercent,
                        &define::DiskFreePercent, &define::DiskFsReadOnly, &define::DiskInodesFree,
                        &define::DiskInodesUsed, &define::DiskInodesFreePercent,
                        &define::DiskInodesUsedPercent},
           .gauges = {&collect::ProDfFree, &collect::ProDfUsed, &collect::ProDfFreePercent,
                      &collect::ProDfUsedPercent, &collect::ProInodesFree, &collect::ProInodesUsed,
                      &collect::ProInodesFreePercent, &collect::ProInodesUsedPercent}},
      },
      {
          // The updater is looked up in the scan of the processes taken within
          // the row's period.
          {.name = "AgentMetrics",
           .period = PeriodKey::kAgent,
           .run = [](const RunContext& c) { return collect::AgentMetrics(c.env, c.period); },
           .category = define::SELF,
           .history = H{HistoryJob::kProcess,
                        [](const config::GlobalConfig& c, const Env& env) {
                          // The scan window comes from the same agent interval, through RowPeriod,
                          // as the AgentMetrics row's period, so the updater and the collector
                          // look at the same span.
                          collect::UpdateProcessStat(
                              env, std::chrono::seconds(RowPeriod(c.Interval->Agent)));
                        }}},
      },
      {
          // The thread count reads the scan of the processes that the top row
          // took within the period.
          {.name = "ProcessPercent",
           .run = [](const RunContext& c) { return collect::ProcessPercent(c.env, c.period); },
           .category = define::PROC},
      },
      {
          {.name = "AgentAddrResolution",
           .run =
               [](const RunContext& c) { return collect::AgentAddrResolution(c.cfg.Plugin->Wget); },
           .category = define::SELF},
      },
      {
          {.name = "AgentRetry", .run = plain(collect::AgentRetry), .category = define::SELF},
      },
      {
          {.name = "FilledDataMetrics",
           .run =
               [](const RunContext& c) {
                 // The data directory is read from the live configuration on every run.
                 return collect::FilledDataMetrics(c.cfg.Resender->Datadir);
               },
           .category = define::SELF},
      },
      {
          {.name = "KernelLog", .run = plain(klog::KernelLog), .category = define::KLOG},
      },
      {
          {.name = "OpenFileNum", .run = onHost(collect::OpenFileNum), .category = define::PROC},
      },
  };
}

}  // namespace

// The switch names every enumerator; the final return 0 is reached only by a value outside them.
// Transfer, Net and Agent are read with load(); the others are read directly.
int64_t ConfiguredPeriod(PeriodKey key, const config::GlobalConfig& cfg) {
  const auto& iv = *cfg.Interval;
  switch (key) {
    case PeriodKey::kTransfer:
      return cfg.Transfer->Interval.load();
    case PeriodKey::kDiskIo:
      return iv.DiskIo;
    case PeriodKey::kLoad:
      return iv.Load;
    case PeriodKey::kMem:
      return iv.Mem;
    case PeriodKey::kCpu:
      return iv.Cpu;
    case PeriodKey::kNet:
      return iv.Net.load();
    case PeriodKey::kAgent:
      return iv.Agent.load();
  }
  return 0;
}

const std::vector<CollectorRow>& CollectorTable() {
  // A function-local static is initialised once even under concurrent first calls, so references
  // to the table stay valid for the whole program.
  static const std::vector<CollectorRow> table = buildTable();
  return table;
}

const define::Overview& MetricOverview() {
  // Built once, in row and then record order; m[c.category] creates an entry even for a record
  // with no descriptors. For example, MEM maps to an empty list because MemMetrics lists none,
  // while CPU receives CpuMetrics' 14 descriptors.
  static const define::Overview overview = [] {
    define::Overview m;
    for (const CollectorRow& row : CollectorTable())
      for (const CollectorRecord& c : row) {
        auto& list = m[c.category];
        list.insert(list.end(), c.overview.begin(), c.overview.end());
      }
    return m;
  }();
  return overview;
}

std::string MetricOverviewJson() { return define::MetricOverviewJson(MetricOverview()); }

// Gauges are gathered in table order, with the three plugin gauges appended last; MemMetrics' own
// gauges are not in its record and so are absent here.
Status RegisterCollectorGauges(prom::Registry& r) {
  std::vector<prom::GaugeVec*> gauges;
  for (const CollectorRow& row : CollectorTable())
    for (const CollectorRecord& c : row)
      gauges.insert(gauges.end(), c.gauges.begin(), c.gauges.end());
  for (prom::GaugeVec* g : {&collect::ProPluginCurrentLatency, &collect::ProPluginMaxLatency,
                            &collect::ProPluginFailNum})
    gauges.push_back(g);
  return collect::RegisterCollectorGauges(gauges, r);
}

// The first record whose cache matches wins: "disk" yields IOStatsMetrics' disk stats and "proc"
// CpuMetrics' proc stats. Records with an empty cache are skipped, so an empty type returns
// nothing.
std::optional<std::string> CacheJson(std::string_view type) {
  for (const CollectorRow& row : CollectorTable())
    for (const CollectorRecord& c : row)
      if (!c.cache.empty() && c.cache == type) return c.cacheJson();
  return std::nullopt;
}

}  // namespace agent::sched
