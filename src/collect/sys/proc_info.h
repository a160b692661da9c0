// The processes of env.HostPath("/proc") and what one of them shows there: its
// command line, CPU time and share over an interval, resident memory, owner,
// open descriptors and creation time. A process may end between any two
// reads; callers that scan many skip the ones that vanished.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/env.h"
#include "common/status.h"

namespace agent::collect::sys {

// The fields of /proc/<pid>/stat that are used, in clock ticks.
struct PidStat {
  std::string Comm;
  uint64_t Utime = 0;       // field 14
  uint64_t Stime = 0;       // field 15
  uint64_t Cutime = 0;      // field 16, children waited for
  uint64_t Cstime = 0;      // field 17
  uint64_t NumThreads = 0;  // field 20
  uint64_t StartTime = 0;   // field 22, since boot
};

// Parses the text of /proc/<pid>/stat; the command name may hold blanks and
// parentheses, so the fields are counted from its last ")".
Result<PidStat> ParsePidStat(std::string_view text);

// Clock ticks per second of the stat figures.
int64_t TicksPerSecond();

// What one pass over the processes reads for each of them.
struct ScanWants {
  bool Stats = false;  // its stat fields
  // Its threads: the count its stat file gives, or the entries of its task
  // directory where the stat file has none.
  bool Threads = false;
  // Whether its command line contains this plain text, as `pgrep -f` matches:
  // the arguments joined with blanks; a process without arguments (a kernel
  // thread, a zombie) shows its name.
  std::optional<std::string_view> CommandLine;
};

struct ScannedProcess {
  int32_t Pid = 0;
  PidStat Stat;
};

// One pass over env.HostPath("/proc"). A process that ends during the pass is
// skipped (and so is one whose stat does not parse, for Stats).
struct ProcessScan {
  std::string Root;                          // the host root it was taken under
  std::chrono::steady_clock::time_point At;  // when /proc had been listed
  std::vector<ScannedProcess> Processes;     // Stats: ascending by id
  uint64_t Threads = 0;                      // Threads: the threads of every process
  // Threads: the first live process whose task directory could not be listed
  // (its path, and why), which makes the count unusable.
  std::string UnlistedTaskDir;
  Status TasksError;
  std::vector<int32_t> Matches;  // CommandLine: processes other than this one, ascending
};

// Fails only when /proc itself cannot be listed.
Result<ProcessScan> ScanProcesses(const Env& env, const ScanWants& wants);

class ProcessHandle {
 public:
  // A handle of a running process; fails when /proc/<pid> is not there.
  static Result<ProcessHandle> New(const Env& env, int32_t pid);
  // The handle keeps the Env: a temporary one would be gone before it.
  static Result<ProcessHandle> New(const Env&& env, int32_t pid) = delete;

  int32_t Pid() const { return pid_; }

  // CPU time used during `interval` (slept on env's clock) as a percentage
  // of the elapsed time; a process busy on two CPUs shows 200.
  // With `withChildren` the CPU time of its children that it waited for
  // counts too (the agent's own figure includes the programs it runs).
  Result<double> CPUPercent(std::chrono::nanoseconds interval, bool withChildren = false) const;
  // The fields of /proc/<pid>/stat.
  Result<PidStat> Stat() const;
  // Entries of /proc/<pid>/fd ("." and ".." are not descriptors).
  Result<uint64_t> OpenFiles() const;
  // The effective user id (second field of the Uid line of the status file).
  Result<uint32_t> Uid() const;
  // Resident memory in bytes (/proc/<pid>/statm pages times the page size).
  Result<uint64_t> RSS() const;
  // Creation time in milliseconds since the Unix epoch (start time after
  // boot plus the boot time of /proc/stat).
  Result<int64_t> CreateTime() const;

 private:
  ProcessHandle(const Env& env, int32_t pid) : env_(&env), pid_(pid) {}
  std::string path(std::string_view file) const;
  const Env* env_;
  int32_t pid_;
};

}  // namespace agent::collect::sys
