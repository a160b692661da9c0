// Thread usage of the host: the number of threads against the kernel's
// process-id limit (threads take ids from the same space as processes).
#pragma once

#include "common/status.h"

namespace agent::collect::sys {

struct Process {
  double Count = 0;        // threads
  double UsedPercent = 0;  // Count as a percentage of pid_max
};

// Counts the distinct thread ids under HostPath("/proc")/<pid>/task. A process
// that ends during the scan is skipped; an unreadable /proc, an unreadable
// task directory of a live process, or an unreadable or unparsable pid_max
// fails the count (logged).
Result<Process> ProcessPercentThread();

}  // namespace agent::collect::sys
