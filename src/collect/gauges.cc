/*
 * Defines the collectors' Prometheus gauge families as process-wide objects and registers them
 * with a registry. Each AGENT_GAUGE line builds a prom::GaugeVec under namespace "sys" and
 * subsystem "host" from the given metric name, help text and label names, and the collectors set
 * these objects directly. RegisterCollectorGauges sorts the requested gauges into a fixed order
 * before registering them. RegisterMemGaugesOnce registers the memory family a single time however
 * often it is called.
 */
#include "collect/gauges.h"

#include <algorithm>
#include <mutex>

namespace agent::collect {
namespace {
constexpr const char* kNs = "sys";
constexpr const char* kSub = "host";
}  // namespace

// The trailing arguments become the label names. With none, as for load and memory, the family has
// no labels and is set with a value alone.
#define AGENT_GAUGE(var, name, help, ...) \
  prom::GaugeVec var(kNs, kSub, name, help, std::vector<std::string>{__VA_ARGS__})

AGENT_GAUGE(ProCpuUsage, "cpu_usage", "node cpu usage", "cpu");
AGENT_GAUGE(ProCpuIowait, "cpu_iowait", "node cpu iowait", "cpu");
AGENT_GAUGE(ProCpuIrq, "cpu_irq", "node cpu irq", "cpu");
AGENT_GAUGE(ProCpuSoftIrq, "cpu_softirq", "node cpu softirq", "cpu");
AGENT_GAUGE(ProcCpuIdle, "cpu_idle", "node cpu idle", "cpu");
AGENT_GAUGE(ProcCpuUser, "cpu_user", "node cpu user", "cpu");
AGENT_GAUGE(ProcCpuNice, "cpu_nice", "node cpu nice", "cpu");
AGENT_GAUGE(ProcCpuSystem, "cpu_system", "node cpu system", "cpu");
AGENT_GAUGE(ProcCpuSteal, "cpu_steal", "node cpu steal", "cpu");
AGENT_GAUGE(ProcCpuGuest, "cpu_guest", "node cpu guest", "cpu");

AGENT_GAUGE(ProIoReadRequests, "disk_io_read_requests", "node disk read iops", "device");
AGENT_GAUGE(ProIoWriteRequests, "disk_io_write_requests", "node disk write iops", "device");
AGENT_GAUGE(ProIoUtil, "disk_io_util", "node disk io util", "device");
AGENT_GAUGE(ProIoReadBytes, "disk_io_read_bytes", "node disk io read bytes", "device");
AGENT_GAUGE(ProIoWriteBytes, "disk_io_Write_bytes", "node disk io write bytes", "device");

AGENT_GAUGE(ProDfFree, "disk_df_free", "node disk df free", "device", "mount");
AGENT_GAUGE(ProDfUsed, "disk_df_used", "node disk df used", "device", "mount");
AGENT_GAUGE(ProDfFreePercent, "disk_df_free_percent", "node disk df free percent", "device",
            "mount");
AGENT_GAUGE(ProDfUsedPercent, "disk_df_used_percent", "node disk df used percent", "device",
            "mount");
AGENT_GAUGE(ProInodesFree, "disk_inodes_free", "node disk inodes free", "device", "mount");
AGENT_GAUGE(ProInodesUsed, "disk_inodes_used", "node disk inodes used", "device", "mount");
AGENT_GAUGE(ProInodesFreePercent, "disk_inodes_free_percent", "node disk inodes free percent",
            "device", "mount");
AGENT_GAUGE(ProInodesUsedPercent, "disk_inodes_used_percent", "node disk inodes used percent",
            "device", "mount");

AGENT_GAUGE(ProNetInBytes, "net_in_bytes", "node net in bytes", "iface");
AGENT_GAUGE(ProNetOutBytes, "net_out_bytes", "node net out bytes", "iface");
AGENT_GAUGE(ProNetInPercent, "net_in_percent", "node net in percent", "iface");
AGENT_GAUGE(ProNetOutPercent, "net_out_percent", "node net out percent", "iface");

AGENT_GAUGE(ProLoadAvg1Min, "loadavg1min", "node load avg 1 min");
AGENT_GAUGE(ProLoadAvg5Min, "loadavg5min", "node load avg 5 min");
AGENT_GAUGE(ProLoadAvg15Min, "loadavg15min", "node load avg 15 min");

AGENT_GAUGE(ProMemUsed, "memory_used", "node memory used");
AGENT_GAUGE(ProMemFree, "memory_free", "node memory free");
AGENT_GAUGE(ProMemUsedPercent, "memory_used_percent", "node memory used percent");
AGENT_GAUGE(ProMemFreePercent, "memory_free_percent", "node memory free percent");

AGENT_GAUGE(ProPluginCurrentLatency, "plugin_current_latency", "node plugin current latency",
            "plugin");
AGENT_GAUGE(ProPluginMaxLatency, "plugin_max_latency", "node plugin max latency", "plugin");
AGENT_GAUGE(ProPluginFailNum, "plugin_fail_num", "node plugin fail number", "plugin");

#undef AGENT_GAUGE

Status RegisterCollectorGauges(const std::vector<prom::GaugeVec*>& gauges, prom::Registry& r) {
  // The fixed registration order. The memory gauges are not in it, so a caller that passes them
  // gets them after all of these.
  static prom::GaugeVec* const order[] = {
      &ProCpuUsage,
      &ProCpuIowait,
      &ProCpuIrq,
      &ProCpuSoftIrq,
      &ProcCpuIdle,
      &ProcCpuUser,
      &ProcCpuNice,
      &ProcCpuSystem,
      &ProcCpuSteal,
      &ProcCpuGuest,
      &ProIoReadRequests,
      &ProIoWriteRequests,
      &ProIoUtil,
      &ProDfFree,
      &ProDfUsed,
      &ProDfFreePercent,
      &ProDfUsedPercent,
      &ProInodesFree,
      &ProInodesUsed,
      &ProInodesFreePercent,
      &ProInodesUsedPercent,
      &ProIoReadBytes,
      &ProIoWriteBytes,
      &ProNetInBytes,
      &ProNetOutBytes,
      &ProNetInPercent,
      &ProNetOutPercent,
      &ProLoadAvg1Min,
      &ProLoadAvg5Min,
      &ProLoadAvg15Min,
      &ProPluginCurrentLatency,
      &ProPluginMaxLatency,
      &ProPluginFailNum,
  };
  // Linear search of the caller's list. Both lists here are a few dozen entries at most.
  auto given = [&](const prom::GaugeVec* g) {
    return std::find(gauges.begin(), gauges.end(), g) != gauges.end();
  };
  // Whether the gauge is one of the fixed order above.
  auto known = [&](const prom::GaugeVec* g) {
    return std::find(std::begin(order), std::end(order), g) != std::end(order);
  };
  std::vector<prom::GaugeVec*> all;
  // First pass: every requested gauge from the fixed order, placed by that order whatever its
  // position in gauges. Example: gauges {&ProNetInBytes, &ProCpuUsage} registers ProCpuUsage
  // first.
  for (prom::GaugeVec* g : order)
    if (given(g)) all.push_back(g);
  // Second pass: gauges outside the fixed order, in the caller's order. A gauge listed twice here
  // is appended twice, while a fixed-order gauge listed twice is taken once.
  for (prom::GaugeVec* g : gauges)
    if (!known(g)) all.push_back(g);
  // Registration stops at the first failure. The gauges before it stay registered and those after
  // it are never tried.
  for (prom::GaugeVec* g : all) {
    Status s = r.Register(*g);
    if (!s.ok()) return s;
  }
  return Status::OK();
}

Status RegisterMemGaugesOnce(prom::Registry& r) {
  // The flag and the result are function statics, so the outcome of the single registration run is
  // returned to every later call, including a failure.
  static std::once_flag once;
  static Status result;
  // call_once makes concurrent first callers wait until the lambda finishes, so none of them reads
  // a half-set result.
  std::call_once(once, [&] {
    for (prom::GaugeVec* g : {&ProMemUsed, &ProMemFree, &ProMemUsedPercent, &ProMemFreePercent}) {
      result = r.Register(*g);
      // On failure the remaining memory gauges are skipped. Since the lambda returned normally,
      // the once flag is set and they are never retried.
      if (!result.ok()) return;
    }
  });
  return result;
}

}  // namespace agent::collect
