// The per-process CPU table: a history loop measures the CPU share of the
// agent's own process and of its updater every interval.agent seconds
// (UpdateProcessStat), and the agent's self-monitoring collector reads the
// last figures back (getProcessStat) without blocking for a measurement.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "collect/sys/proc_info.h"
#include "common/status.h"

namespace agent::collect {

// The updater, a separate program installed beside the agent, is recognised
// by this text in its command line.
inline constexpr std::string_view kUpdaterPattern = "agent-update/bin/agent-update";

// The id of the one other process whose command line contains `pattern`
// (as pgrep -f matches), as decimal text: "process not exist" when none
// does, "multiple process" when several do.
Result<std::string> pidOf(const Env& env, std::string_view pattern);
// The updater (pidOf's answer for kUpdaterPattern) as the latest shared scan
// of the processes shows it when that was taken within `within` (the asking
// row's period), else as a new scan shows it.
Result<std::string> UpdaterPid(const Env& env, std::chrono::nanoseconds within);

// The CPU share of a process over one second (blocks for it), 0 on failure.
// For the agent's own process the children it waited for count too.
double GetPIDCPUPercent(const Env& env, int32_t pid);
// Resident memory in whole MiB.
Result<uint64_t> GetMemUsage(const sys::ProcessHandle& p);

// What the process statistics ask of the host; tests substitute their own.
struct ProcessProbe {
  std::function<int32_t()> selfPid;
  std::function<Result<std::string>()> updaterPid;
  std::function<double(int32_t)> cpuPercent;  // over one second
  std::function<uint64_t(int32_t)> memMiB;    // 0 when it cannot be read
};
// The host's as `env` shows it (kept by reference), the updater looked up
// as UpdaterPid(env, within) does.
ProcessProbe HostProcessProbe(const Env& env, std::chrono::nanoseconds within);

// CPU share (percent) by process id; entries are added or overwritten, never
// removed.
class ProcessCPUTable {
 public:
  void Add(int32_t pid, double share);
  // The stored share, or an error (logged) when the id has none.
  Result<double> Get(int32_t pid) const;
  std::map<int32_t, double> Snapshot() const;

 private:
  mutable std::shared_mutex GProcessCPUMapLocker;
  std::map<int32_t, double> GProcessCPUMap;
};

ProcessCPUTable& GProcessCPU();
void addProcessStat(int32_t pid, double share);
Result<double> getProcessStat(int32_t pid);

// Measures the agent's own share (a negative one stored as 0) and, when
// exactly one updater runs, the updater's; about two seconds per call.
void UpdateProcessStat(ProcessCPUTable& table, const ProcessProbe& probe);
// On the host, with the updater from a scan taken within `within`.
void UpdateProcessStat(const Env& env, std::chrono::nanoseconds within);

}  // namespace agent::collect
