/*
 * Chooses the mounts to report from a mount table and computes each one's space and inode usage.
 * ListMountPoint picks the table file and hands its text to SelectMounts, which filters each line
 * through the white and black lists. BuildDeviceUsage takes one entry's mount point and flag and
 * gets its figures through a replaceable statfs function, with Statfs only as its default.
 */
#include "collect/sys/mounts.h"

#include <sys/statfs.h>

#include <algorithm>
#include <cerrno>

#include "collect/sys/fields.h"
#include "collect/sys/regexp_list.h"
#include "common/file.h"

namespace agent::collect::sys {
namespace {

bool selected(std::string_view device, std::string_view point, std::string_view type,
              const MountFilters& f) {
  bool white = CheckRegexpList(device, f.Device.White, true) ||
               CheckRegexpList(point, f.MountPoint.White, true) ||
               CheckRegexpList(type, f.FileSystem.White, true);
  if (!white) return false;
  return CheckRegexpList(device, f.Device.Black, false) &&
         CheckRegexpList(point, f.MountPoint.Black, false) &&
         CheckRegexpList(type, f.FileSystem.Black, false);
}

}  // namespace

std::vector<MountEntry> SelectMounts(std::string_view mounts, const MountFilters& f) {
  std::vector<MountEntry> out;
  for (std::string_view line : Lines(mounts)) {
    auto w = Fields(line);
    if (w.size() < 4) continue;
    if (!selected(w[0], w[1], w[2], f)) continue;
    // The flag is "1" only when the options word starts with "ro,"; an options word of just "ro"
    // gives "0".
    MountEntry e{std::string(w[0]), std::string(w[1]), w[3].starts_with("ro,") ? "1" : "0"};
    // For /dev/sda1 mounted first at /mnt/data and then at /, the single entry ends up with "/"
    // and keeps the first line's flag. Each /dev device is searched for across all entries kept so
    // far.
    if (e.Device.starts_with("/dev")) {
      auto it = std::find_if(out.begin(), out.end(),
                             [&](const MountEntry& m) { return m.Device == e.Device; });
      if (it != out.end()) {
        if (e.MountPoint.size() < it->MountPoint.size()) it->MountPoint = e.MountPoint;
        continue;
      }
    }
    out.push_back(std::move(e));
  }
  return out;
}

Result<std::vector<MountEntry>> ListMountPoint(const Env& env, const MountFilters& f) {
  // Under a host root (a container watching its host) /proc/mounts is the
  // reader's own mount table; the host's is that of its first process.
  std::string path = env.HostPath("/proc/mounts");
  // The host root's own table is the fallback when the first process's table is absent.
  if (env.Root() != "/" && IsExist(env.HostPath("/proc/1/mounts")))
    path = env.HostPath("/proc/1/mounts");
  auto text = ToString(path);
  if (!text.ok()) return text.status();
  return SelectMounts(*text, f);
}

Result<FsFigures> Statfs(const std::string& path) {
  struct statfs st;
  // On failure, the error text comes from errno.
  if (::statfs(path.c_str(), &st) != 0) return Status::Error(ErrnoText(errno));
  FsFigures f;
  f.Blocks = st.f_blocks;
  f.BlocksFree = st.f_bfree;
  f.BlocksAvail = st.f_bavail;
  f.FragmentSize = static_cast<uint64_t>(st.f_frsize);
  f.Files = st.f_files;
  f.FilesFree = st.f_ffree;
  return f;
}

Result<DeviceUsage> BuildDeviceUsage(const std::string& device, const std::string& mountPoint,
                                     const std::string& readOnly, const StatfsFunc& statfs) {
  auto fs = statfs(mountPoint);
  if (!fs.ok()) return fs.status();
  const FsFigures& s = *fs;
  DeviceUsage u;
  u.MountDevice = device;
  u.MountPoint = mountPoint;
  // used leaves out all free blocks, reserved ones included. For Blocks 1000, BlocksFree 300 and
  // BlocksAvail 250: used is 700, usable is 950 and the used percent is about 73.68. BlocksUsed
  // plus BlocksFree can therefore be less than BlocksAll.
  const uint64_t used = s.Blocks - s.BlocksFree;
  // Fragment counts times the fragment size give bytes.
  u.BlocksAll = s.Blocks * s.FragmentSize;
  u.BlocksUsed = used * s.FragmentSize;
  u.BlocksFree = s.BlocksAvail * s.FragmentSize;
  // Nothing used and nothing available (all reserved) would be 0/0; such a
  // file system is as full as an empty one for its users.
  const uint64_t usable = used + s.BlocksAvail;
  u.BlocksUsedPercent = s.Blocks == 0 || usable == 0
                            ? 100
                            : static_cast<double>(used) * 100 / static_cast<double>(usable);
  u.BlocksFreePercent = 100 - u.BlocksUsedPercent;
  u.InodesAll = s.Files;
  u.InodesFree = s.FilesFree;
  u.InodesUsed = s.Files - s.FilesFree;
  // A file system reporting 0 inodes shows 100 percent used rather than 0/0.
  u.InodesUsedPercent =
      s.Files == 0 ? 100 : static_cast<double>(u.InodesUsed) * 100 / static_cast<double>(s.Files);
  u.InodesFreePercent = 100 - u.InodesUsedPercent;
  // MountEntry's "1" or "0" becomes 1 or 0; any text that does not parse counts as writable.
  auto ro = ParseFloat(readOnly);
  u.ReadOnly = ro.ok() ? *ro : 0;
  return u;
}

}  // namespace agent::collect::sys
