// Thread usage of the host: the number of threads against the kernel's
// process-id limit (threads take ids from the same space as processes).
#pragma once

#include "collect/sys/proc_info.h"
#include "common/status.h"

namespace agent::collect::sys {

struct Process {
  double Count = 0;        // threads
  double UsedPercent = 0;  // Count as a percentage of pid_max
};

// The threads of every process under env.HostPath("/proc") (its stat file's count,
// or its task directory's entries where the stat file has none), from a scan that
// counted them. A process that ended during the scan was skipped; an
// unreadable /proc, an unreadable task directory of a live process, or an
// unreadable or unparsable pid_max fails the count (logged).
Result<Process> ProcessPercentThread(const Env& env, const Result<ProcessScan>& scan);

}  // namespace agent::collect::sys
