// The CPU collector. A history loop refreshes the last two /proc/stat
// snapshots every second (UpdateCpuStat); CpuMetrics turns the difference of
// the two into the share of time each CPU spent in each state, for the
// aggregate line "cpu" and every per-CPU line, plus the number of CPUs whose
// soft-interrupt share reaches 50, 70, 85 and 90 %.
#pragma once

#include <array>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "collect/metric_value.h"
#include "collect/sys/proc_stat.h"
#include "common/env.h"
#include "common/status.h"

namespace agent::collect {

using sys::CpuUsage;
using sys::ProcStat;

// Reads and parses env.HostPath("/proc/stat") once.
Result<ProcStat> CurrentProcStat(const Env& env);

// The two newest snapshots and the shares computed from them. The process
// keeps one (see the free functions below); tests build their own.
class CpuStatHistory {
 public:
  // Takes a new snapshot and shifts the history; on a read error the history
  // stays as it was.
  Status Update(const Env& env);
  // Shifts `s` in as the newest snapshot. A CPU whose Total did not advance
  // since the newest stored snapshot keeps its last advancing interval.
  void Push(ProcStat s);
  // True once two snapshots exist.
  bool Prepared() const;
  // Copies of the snapshots, newest first.
  std::array<std::optional<ProcStat>, 2> Snapshots() const;
  // The collector: an empty list until Prepared; else ten values per CPU
  // whose shares are all numbers, then the four soft-interrupt counts.
  std::optional<MetricList> Metrics() const;

 private:
  mutable std::shared_mutex psLock;
  std::array<std::optional<ProcStat>, 2> procStatHistory;  // [0] newest
};

// The process-wide history and its operations.
CpuStatHistory& GCpuStatHistory();
Status UpdateCpuStat(const Env& env);
bool CpuPrepared();
std::array<std::optional<ProcStat>, 2> GetProcStats();
std::optional<MetricList> CpuMetrics();

// The JSON form of GetProcStats for "/api/cache?type=proc": an array of two
// elements, each null or {"Cpus":{name:{...}},"Ctxt",...}.
std::string ProcStatsJson(const std::array<std::optional<ProcStat>, 2>& stats);

}  // namespace agent::collect
