/*
 * Measures the CPU share of the agent's process and of its updater, and keeps the latest figures
 * in a locked table. UpdateProcessStat asks a ProcessProbe for the agent's pid, the updater's pid
 * as text, and each one's CPU share, then stores them with ProcessCPUTable::Add. Readers get the
 * figures through getProcessStat or Snapshot. HostProcessProbe wires the probe to the host: the
 * updater comes from the shared process scan, CPU from a ProcessHandle over one second.
 * GProcessCPU returns the single process-wide table.
 */
#include "collect/process_cpu.h"

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <mutex>
#include <optional>

#include "collect/process_scan.h"
#include "common/file.h"
#include "log/log.h"

namespace agent::collect {
namespace {

// Accepts only text that is entirely a decimal number in range. "", "12a" or an overflowing value
// give nullopt.
std::optional<int32_t> parsePid(std::string_view text) {
  int32_t v = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v, 10);
  if (text.empty() || ec != std::errc() || p != text.data() + text.size()) return std::nullopt;
  return v;
}

// A process that cannot be opened or whose RSS cannot be read yields 0, matching the probe's
// memMiB contract.
uint64_t memMiBOrZero(const Env& env, int32_t pid) {
  auto h = sys::ProcessHandle::New(env, pid);
  if (!h.ok()) return 0;
  auto mib = GetMemUsage(*h);
  return mib.ok() ? *mib : 0;
}

// The one process of a lookup's matches, as decimal text.
Result<std::string> onlyMatch(const std::vector<int32_t>& pids) {
  // Example: {4711} gives "4711". {} and {4711, 4712} give the two distinct errors.
  if (pids.empty()) return Status::Error("process not exist");
  if (pids.size() > 1) return Status::Error("multiple process");
  return std::to_string(pids.front());
}

}  // namespace

Result<std::string> pidOf(const Env& env, std::string_view pattern) {
  // One scan of the process table in this process: no helper program that
  // a concurrent lookup could find, and nothing to kill on a time-out.
  auto scan = sys::ScanProcesses(env, sys::ScanWants{.CommandLine = pattern});
  // A failed scan reports the same error as no match, so the caller sees "process not exist"
  // either way.
  if (!scan.ok()) return Status::Error("process not exist");
  return onlyMatch(scan->Matches);
}

double GetPIDCPUPercent(const Env& env, int32_t pid) {
  auto h = sys::ProcessHandle::New(env, pid);
  if (!h.ok()) {
    logger::ERRORF("[funcs][GetPIDCPUPercent] Get process error: {} \n", h.status().message());
    return 0;
  }
  // The agent's own figure includes the programs it ran (plugins) once
  // they were waited for.
  const bool self = pid == static_cast<int32_t>(::getpid());
  // Blocks for the one-second window. This is why UpdateProcessStat takes about two seconds when
  // an updater is found.
  auto share = h->CPUPercent(std::chrono::seconds(1), self);
  if (!share.ok()) {
    logger::ERRORF("[funcs][GetPIDCPUPercent] Get process percent error: {} \n",
                   share.status().message());
    return 0;
  }
  return *share;
}

Result<uint64_t> GetMemUsage(const sys::ProcessHandle& p) {
  auto rss = p.RSS();
  if (!rss.ok()) return rss.status();
  // Shifting by 20 converts bytes to whole MiB, rounding down: 3,145,727 bytes gives 2.
  return *rss >> 20;
}

Result<std::string> UpdaterPid(const Env& env, std::chrono::nanoseconds within) {
  SharedScan scan = RecentProcessScan(env, within);
  if (!scan->ok()) return Status::Error("process not exist");
  return onlyMatch((*scan)->Matches);
}

ProcessProbe HostProcessProbe(const Env& env, std::chrono::nanoseconds within) {
  // The lambdas capture env by reference, so the Env must outlive the returned probe.
  return ProcessProbe{
      [] { return static_cast<int32_t>(::getpid()); },
      [&env, within] { return UpdaterPid(env, within); },
      [&env](int32_t pid) { return GetPIDCPUPercent(env, pid); },
      [&env](int32_t pid) { return memMiBOrZero(env, pid); },
  };
}

void ProcessCPUTable::Add(int32_t pid, double share) {
  // Writers take the exclusive lock. Get and Snapshot take the shared lock, so several readers can
  // proceed together.
  std::unique_lock lk(GProcessCPUMapLocker);
  GProcessCPUMap[pid] = share;
}

Result<double> ProcessCPUTable::Get(int32_t pid) const {
  std::shared_lock lk(GProcessCPUMapLocker);
  auto it = GProcessCPUMap.find(pid);
  if (it == GProcessCPUMap.end()) {
    logger::ERRORF("[funcs][getProcessStat] Pid is not existed.\n");
    return Status::Error("[getProcessStat] GProcessCPUMap no this pid");
  }
  return it->second;
}

std::map<int32_t, double> ProcessCPUTable::Snapshot() const {
  std::shared_lock lk(GProcessCPUMapLocker);
  // Returns a copy made under the shared lock, so callers can iterate without holding it.
  return GProcessCPUMap;
}

ProcessCPUTable& GProcessCPU() {
  // A function-local static is initialised once, even with concurrent first callers.
  static ProcessCPUTable t;
  return t;
}

void addProcessStat(int32_t pid, double share) { GProcessCPU().Add(pid, share); }
Result<double> getProcessStat(int32_t pid) { return GProcessCPU().Get(pid); }

void UpdateProcessStat(ProcessCPUTable& table, const ProcessProbe& probe) {
  const int32_t self = probe.selfPid();
  double share = probe.cpuPercent(self);
  // A negative share is stored as 0. The updater's share below is stored as measured.
  table.Add(self, share < 0 ? 0 : share);

  auto updater = probe.updaterPid();
  // With no updater, several updaters, or a failed scan, only the agent's entry changes. An
  // updater entry from an earlier call stays in the table.
  if (!updater.ok()) return;
  auto pid = parsePid(*updater);
  if (!pid) return;
  // An id that does not parse is also skipped without touching the table.
  table.Add(*pid, probe.cpuPercent(*pid));
}

void UpdateProcessStat(const Env& env, std::chrono::nanoseconds within) {
  UpdateProcessStat(GProcessCPU(), HostProcessProbe(env, within));
}

}  // namespace agent::collect
