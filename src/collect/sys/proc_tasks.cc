/*
 * Turns a scan that counted threads into a share of pid_max. The limit is read and checked first,
 * so its failure wins over a failed scan. A failed scan or an unlisted task directory is then
 * returned as the error.
 */
#include "collect/sys/proc_tasks.h"

#include "collect/sys/fields.h"
#include "common/file.h"
#include "log/log.h"

namespace agent::collect::sys {

Result<Process> ProcessPercentThread(const Env& env, const Result<ProcessScan>& scan) {
  auto pidMax = ToTrimString(env.HostPath("/proc/sys/kernel/pid_max"));
  if (!pidMax.ok()) return pidMax.status();
  // A limit that does not parse (or is 0) would report an infinite share.
  auto limit = ParseFloat(*pidMax);
  if (!limit.ok()) return limit.status();
  if (*limit <= 0) return Status::Error("invalid pid_max: " + *pidMax);

  if (!scan.ok()) {
    logger::ERROR("[sys][ProcessPercentThread] read file /proc/ error");
    return scan.status();
  }
  if (!scan->UnlistedTaskDir.empty()) {
    logger::ERRORF("[sys][ProcessPercentThread] read file {} error", scan->UnlistedTaskDir);
    return scan->TasksError;
  }
  Process p;
  p.Count = static_cast<double>(scan->Threads);
  // For example, 300 threads under a pid_max of 32768 give about 0.92.
  p.UsedPercent = p.Count * 100 / *limit;
  return p;
}

}  // namespace agent::collect::sys
