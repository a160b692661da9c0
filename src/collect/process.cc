/*
 * Reports the host's thread usage as a percentage and a total count, taken from the shared process
 * scan. The port and watched-process collectors return empty lists, and the watched-process
 * refresh does nothing.
 */
#include "collect/process.h"

#include "collect/catalogue.h"
#include "collect/process_scan.h"
#include "collect/sys/proc_tasks.h"
#include "log/log.h"

namespace agent::collect {

const std::vector<uint32_t> Ports;
const std::vector<std::string> ProcessTask;

namespace {

// Any error from ProcessPercentThread is logged and yields no list; success yields exactly the two
// gauges.
std::optional<MetricList> processPercent(const Env& env, const Result<sys::ProcessScan>& scan) {
  auto p = sys::ProcessPercentThread(env, scan);
  if (!p.ok()) {
    logger::ERROR("[funcs][ProcessPercent] get process percent failed:", p.status());
    return std::nullopt;
  }
  return MetricList{
      GaugeValue(define::ProcCountUsedPercent.Name, p->UsedPercent),
      GaugeValue(define::ProcTotalCount.Name, p->Count),
  };
}

}  // namespace

std::optional<MetricList> ProcessPercent(const Env& env, std::chrono::nanoseconds within) {
  // RecentProcessScan returns a shared pointer. Its result, which may itself be a failed scan, is
  // handed on unchanged, so a scan failure surfaces through ProcessPercentThread.
  return processPercent(env, *RecentProcessScan(env, within));
}

// Nothing fills the watch lists, so no per-port or per-process values exist.
std::optional<MetricList> PortMetrics() { return MetricList{}; }
std::optional<MetricList> ProcessMetricsSafe() { return MetricList{}; }
void UpdateCommonProcessStat() {}

}  // namespace agent::collect
