/*
 * Turns each selected mount point into disk space values. The mount list from sys::ListMountPoint
 * is walked, and each entry is measured through a statfs function into a DeviceUsage. Its figures
 * are both returned as tagged gauge values and set on the disk space Prometheus gauges. A failed
 * mount listing ends the run with no list, while a failed measurement only skips that mount. The
 * two-argument form resolves each mount point under the environment's host root; the
 * three-argument form lets a caller pass any measuring function.
 */
#include "collect/disk_space.h"

#include <fmt/format.h>

#include "collect/catalogue.h"
#include "collect/gauges.h"
#include "common/file.h"
#include "log/log.h"

namespace agent::collect {

std::optional<MetricList> DfMetrics(const Env& env, const sys::MountFilters& filters,
                                    const sys::StatfsFunc& statfs) {
  auto mounts = sys::ListMountPoint(env, filters);
  if (!mounts.ok()) {
    logger::ERROR("[funcs][DfMetrics] get disk mount point failed:", mounts.status());
    return std::nullopt;
  }
  MetricList out;
  for (const sys::MountEntry& m : *mounts) {
    auto usage = sys::BuildDeviceUsage(m.Device, m.MountPoint, m.ReadOnly, statfs);
    if (!usage.ok()) {
      logger::ERROR("[funcs][DfMetrics] collect disk capacity failed:", usage.status(), m.Device,
                    m.MountPoint);
      // A mount that cannot be measured is logged and dropped, so the other mounts are still
      // reported.
      continue;
    }
    const DeviceUsage& u = *usage;
    // Skipping here also leaves the Prometheus gauges untouched for this mount.
    if (u.BlocksAll == 0) continue;  // pseudo file systems
    // Example: device /dev/sda1 on / gives the tag "device=/dev/sda1,mount=/", which every value
    // of this mount shares.
    const std::string tag = fmt::format("device={},mount={}", u.MountDevice, u.MountPoint);
    out.push_back(GaugeValue(define::DiskUsed.Name, static_cast<double>(u.BlocksUsed), {tag}));
    out.push_back(GaugeValue(define::DiskFree.Name, static_cast<double>(u.BlocksFree), {tag}));
    out.push_back(GaugeValue(define::DiskUsedPercent.Name, u.BlocksUsedPercent, {tag}));
    out.push_back(GaugeValue(define::DiskFreePercent.Name, u.BlocksFreePercent, {tag}));
    out.push_back(GaugeValue(define::DiskFsReadOnly.Name, u.ReadOnly, {tag}));
    // A file system with blocks but no inodes keeps its five block values. It gets neither inode
    // values nor any Prometheus gauge update, because this continue skips the rest of the loop
    // body.
    if (u.InodesAll == 0) continue;
    out.push_back(
        GaugeValue(define::DiskInodesUsed.Name, static_cast<double>(u.InodesUsed), {tag}));
    out.push_back(
        GaugeValue(define::DiskInodesFree.Name, static_cast<double>(u.InodesFree), {tag}));
    out.push_back(GaugeValue(define::DiskInodesUsedPercent.Name, u.InodesUsedPercent, {tag}));
    out.push_back(GaugeValue(define::DiskInodesFreePercent.Name, u.InodesFreePercent, {tag}));

    // The label values follow the gauges' label order, device then mount.
    const std::initializer_list<std::string_view> labels = {u.MountDevice, u.MountPoint};
    ProDfFree.Set(static_cast<double>(u.BlocksFree), labels);
    ProDfUsed.Set(static_cast<double>(u.BlocksUsed), labels);
    ProDfFreePercent.Set(u.BlocksFreePercent, labels);
    ProDfUsedPercent.Set(u.BlocksUsedPercent, labels);
    ProInodesFree.Set(static_cast<double>(u.InodesFree), labels);
    ProInodesUsed.Set(static_cast<double>(u.InodesUsed), labels);
    ProInodesFreePercent.Set(u.InodesFreePercent, labels);
    ProInodesUsedPercent.Set(u.InodesUsedPercent, labels);
  }
  return out;
}

std::optional<MetricList> DfMetrics(const Env& env, const sys::MountFilters& filters) {
  // Mount points are the host's paths; under a host root they are measured there.
  return DfMetrics(env, filters, [&env](const std::string& mountPoint) {
    return sys::Statfs(env.HostPath(mountPoint));
  });
}

}  // namespace agent::collect
