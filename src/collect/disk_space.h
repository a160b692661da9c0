// The disk space collector: used and free space, the read-only flag and inode
// usage of every mounted file system that the configured lists select.
#pragma once

#include <optional>

#include "collect/metric_value.h"
#include "collect/sys/mounts.h"

namespace agent::collect {

using sys::DeviceUsage;

// Five values per mount with blocks ("device=<dev>,mount=<point>"), four more
// and the eight disk space gauges when it also has inodes; file systems
// without blocks are skipped. No list when /proc/mounts cannot be read. The
// mounts are those the filters (collector.filesys) select.
std::optional<MetricList> DfMetrics(const Env& env, const sys::MountFilters& filters,
                                    const sys::StatfsFunc& statfs);
std::optional<MetricList> DfMetrics(const Env& env, const sys::MountFilters& filters);

}  // namespace agent::collect
