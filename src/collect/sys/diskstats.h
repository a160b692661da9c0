// /proc/diskstats: the cumulative I/O counters of every block device that has
// completed a read. Only the first 14 columns are kept; the discard and flush
// columns of newer kernels only decide whether a line has the kernel's format.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/env.h"
#include "common/status.h"

namespace agent::collect::sys {

struct DiskStats {
  int Major = 0;
  int Minor = 0;
  std::string Device;
  uint64_t ReadRequests = 0;
  uint64_t ReadMerged = 0;
  uint64_t ReadSectors = 0;
  uint64_t MsecRead = 0;
  uint64_t WriteRequests = 0;
  uint64_t WriteMerged = 0;
  uint64_t WriteSectors = 0;
  uint64_t MsecWrite = 0;
  uint64_t IosInProgress = 0;
  uint64_t MsecTotal = 0;
  uint64_t MsecWeightedTotal = 0;
  std::chrono::system_clock::time_point TS;    // when the file was read (wall clock, shown)
  std::chrono::steady_clock::time_point Mono;  // the same moment on the monotonic clock
  bool operator==(const DiskStats&) const = default;
};

// The lines of one read taken at `ts`: lines of fewer than four words, devices
// that never completed a read, and lines whose field count does not fit the
// kernel of `release` are skipped; a number that does not parse fails the whole
// read.
Result<std::vector<DiskStats>> ParseDiskStats(std::string_view text,
                                              std::chrono::system_clock::time_point ts,
                                              std::string_view release);

// Reads env.HostPath("/proc/diskstats") at env's current time (wall and
// monotonic) with the recorded kernel release; "<path> not exists" when the
// file is missing.
Result<std::vector<DiskStats>> ListDiskStats(const Env& env);

}  // namespace agent::collect::sys
