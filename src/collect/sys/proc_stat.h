// /proc/stat: the cumulative CPU counters of the aggregate line "cpu" and of
// every per-CPU line, and four scheduler counters.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "common/status.h"

namespace agent::collect::sys {

// One "cpu..." line in clock ticks. Total sums every field that parsed, the
// ones after Guest (guest_nice) included.
struct CpuUsage {
  uint64_t User = 0;
  uint64_t Nice = 0;
  uint64_t System = 0;
  uint64_t Idle = 0;
  uint64_t Iowait = 0;
  uint64_t Irq = 0;
  uint64_t SoftIrq = 0;
  uint64_t Steal = 0;
  uint64_t Guest = 0;
  uint64_t Total = 0;
  bool operator==(const CpuUsage&) const = default;
};

struct ProcStat {
  std::map<std::string, CpuUsage> Cpus;  // "cpu", "cpu0", "cpu1", ...
  uint64_t Ctxt = 0;
  uint64_t Processes = 0;
  uint64_t ProcsRunning = 0;
  uint64_t ProcsBlocked = 0;
  bool operator==(const ProcStat&) const = default;
};

// Parses the text of /proc/stat. Lines of fewer than two words and unknown
// lines are ignored; an unparsable CPU counter is logged at WARN and left
// out (its field stays 0 and it adds nothing to Total).
ProcStat ParseProcStat(std::string_view text);

// Diagnostic text forms.
std::string ToString(const CpuUsage& u);
std::string ToString(const ProcStat& s);

}  // namespace agent::collect::sys
