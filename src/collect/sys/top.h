// The busiest processes as the top tool shows them, with the number of open
// descriptors of each.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "collect/sys/shell.h"
#include "common/status.h"

namespace agent::collect::sys {

inline constexpr std::string_view kTopCmd = "top -bn1|head -20";

struct TopUsage {
  uint32_t Pid = 0;
  std::string Process;  // resolved when top truncated it
  std::string User;
  double Cpu = 0;
  double Mem = 0;
  double File = 0;  // lines of the process's descriptor listing
};

// The first five process lines after the header of `top` (not counting top
// itself); each costs a descriptor listing, and a line whose listing or
// numbers fail is dropped but still counts towards the five. A process id is
// checked to be a plain number before it goes into a command line.
Result<std::vector<TopUsage>> Top(const ShellRunner& run = RunShell);

// A name that top cut short (ending in "+") is replaced by the Name line of
// the process's status file; any other name, or a failed lookup, stays.
std::string postProcessName(uint32_t pid, const std::string& name,
                            const ShellRunner& run = RunShell);

}  // namespace agent::collect::sys
