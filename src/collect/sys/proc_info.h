// Information about one process by id, read from HostPath("/proc")/<pid>:
// its CPU share over an interval, resident memory and creation time.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/status.h"

namespace agent::collect::sys {

// The fields of /proc/<pid>/stat that are used, in clock ticks.
struct PidStat {
  std::string Comm;
  uint64_t Utime = 0;      // field 14
  uint64_t Stime = 0;      // field 15
  uint64_t StartTime = 0;  // field 22, since boot
};

// Parses the text of /proc/<pid>/stat; the command name may hold blanks and
// parentheses, so the fields are counted from its last ")".
Result<PidStat> ParsePidStat(std::string_view text);

class ProcessHandle {
 public:
  // A handle of a running process; fails when /proc/<pid> is not there.
  static Result<ProcessHandle> New(int32_t pid);

  int32_t Pid() const { return pid_; }

  // CPU time used during `interval` (slept on the clock seam) as a percentage
  // of the elapsed time; a process busy on two CPUs shows 200.
  Result<double> CPUPercent(std::chrono::nanoseconds interval) const;
  // Resident memory in bytes (/proc/<pid>/statm pages times the page size).
  Result<uint64_t> RSS() const;
  // Creation time in milliseconds since the Unix epoch (start time after
  // boot plus the boot time of /proc/stat).
  Result<int64_t> CreateTime() const;

 private:
  explicit ProcessHandle(int32_t pid) : pid_(pid) {}
  std::string path(std::string_view file) const;
  Result<PidStat> stat() const;
  int32_t pid_;
};

}  // namespace agent::collect::sys
