// Mounted file systems and their space: the selection of /proc/mounts lines by
// the configured white and black lists, and the statfs figures of one mount.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "collect/sys/regexp_list.h"
#include "common/env.h"
#include "common/status.h"

namespace agent::collect::sys {

// One selected mount: device, mount point and read-only flag ("1" or "0").
struct MountEntry {
  std::string Device;
  std::string MountPoint;
  std::string ReadOnly;
  bool operator==(const MountEntry&) const = default;
};

// The lists of collector.filesys.
struct MountFilters {
  BlackWhite Device;
  BlackWhite MountPoint;
  BlackWhite FileSystem;
};

// Lines of four or more words; kept when the device, mount point or type
// matches its white list, then dropped when any of them matches its black
// list. A device under "/dev" is kept once, with the shortest of its mount
// points and the read-only flag of its first line; other devices once per
// line. Entries in order of first appearance.
std::vector<MountEntry> SelectMounts(std::string_view mounts, const MountFilters& f);

// SelectMounts over env.HostPath("/proc/mounts") with the filters.
Result<std::vector<MountEntry>> ListMountPoint(const Env& env, const MountFilters& f);

// The statfs figures used (counts of fragments of FragmentSize bytes).
struct FsFigures {
  uint64_t Blocks = 0;
  uint64_t BlocksFree = 0;
  uint64_t BlocksAvail = 0;
  uint64_t FragmentSize = 0;
  uint64_t Files = 0;
  uint64_t FilesFree = 0;
};
using StatfsFunc = std::function<Result<FsFigures>(const std::string& path)>;

// The statfs call on the host.
Result<FsFigures> Statfs(const std::string& path);

struct DeviceUsage {
  std::string MountDevice;
  std::string MountPoint;
  uint64_t BlocksAll = 0;   // bytes
  uint64_t BlocksUsed = 0;  // bytes
  uint64_t BlocksFree = 0;  // bytes available to unprivileged users
  double BlocksUsedPercent = 0;
  double BlocksFreePercent = 0;
  uint64_t InodesAll = 0;
  uint64_t InodesUsed = 0;
  uint64_t InodesFree = 0;
  double InodesUsedPercent = 0;
  double InodesFreePercent = 0;
  double ReadOnly = 0;
};

// The space of one mount from statfs of its mount point; the statfs error is
// returned as it is.
Result<DeviceUsage> BuildDeviceUsage(const std::string& device, const std::string& mountPoint,
                                     const std::string& readOnly,
                                     const StatfsFunc& statfs = Statfs);

}  // namespace agent::collect::sys
