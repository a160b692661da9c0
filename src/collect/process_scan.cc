#include "collect/process_scan.h"

#include <mutex>

#include "collect/process_cpu.h"
#include "common/clock.h"
#include "common/file.h"

namespace agent::collect {
namespace {

std::mutex latestMu;
SharedScan latest;  // guarded by latestMu

Result<sys::ProcessScan> scan(const Env& env, bool stats) {
  return sys::ScanProcesses(
      env, sys::ScanWants{.Stats = stats, .Threads = true, .CommandLine = kUpdaterPattern});
}

void publish(const Result<sys::ProcessScan>& s) {
  // A failed scan is not kept: the next reader tries again.
  if (!s.ok()) return;
  sys::ProcessScan kept;
  kept.Root = s->Root;
  kept.At = s->At;
  kept.Threads = s->Threads;
  kept.UnlistedTaskDir = s->UnlistedTaskDir;
  kept.TasksError = s->TasksError;
  kept.Matches = s->Matches;
  auto p = std::make_shared<const Result<sys::ProcessScan>>(std::move(kept));
  std::lock_guard g(latestMu);
  // Two scans may finish out of order: the later one stays.
  if (!latest || (*latest)->At <= (*p)->At) latest = std::move(p);
}

}  // namespace

Result<sys::ProcessScan> TakeProcessScan(const Env& env) {
  auto s = scan(env, true);
  publish(s);
  return s;
}

SharedScan RecentProcessScan(const Env& env, std::chrono::nanoseconds within) {
  {
    std::lock_guard g(latestMu);
    if (latest) {
      const sys::ProcessScan& s = **latest;
      const auto now = env.SteadyNow();
      if (s.Root == env.Root() && s.At <= now && now - s.At < within) return latest;
    }
  }
  auto s = std::make_shared<const Result<sys::ProcessScan>>(scan(env, false));
  publish(*s);
  return s;
}

}  // namespace agent::collect
