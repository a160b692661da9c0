// The disk I/O collector. A history loop refreshes a per-device history of
// /proc/diskstats every second (UpdateDiskStats); IOStatsMetrics turns the two
// newest reads of each selected device into per-second throughput, request
// and merge rates, latency and utilisation.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>

#include "collect/metric_value.h"
#include "collect/sys/diskstats.h"
#include "collect/sys/regexp_list.h"
#include "collect/two_sample_history.h"
#include "common/env.h"
#include "common/status.h"

namespace agent::collect {

using sys::DiskStats;

// Newest and previous read of one device; the previous one is null until the
// device has been read twice.
using DiskHistory = TwoSampleHistory<DiskStats, &DiskStats::Device>;
using DiskStatsPair = DiskHistory::Pair;
using DiskStatsMap = DiskHistory::Map;

// Differences newest - previous (unsigned, as the counters are).
using IOFunc = uint64_t (*)(const DiskStats& newest, const DiskStats& previous);
uint64_t IOReadSectors(const DiskStats& n, const DiskStats& p);
uint64_t IOWriteSectors(const DiskStats& n, const DiskStats& p);
uint64_t IOMsecTotal(const DiskStats& n, const DiskStats& p);
uint64_t IOReadRequests(const DiskStats& n, const DiskStats& p);
uint64_t IOWriteRequests(const DiskStats& n, const DiskStats& p);
uint64_t IOReadMerged(const DiskStats& n, const DiskStats& p);
uint64_t IOWriteMerged(const DiskStats& n, const DiskStats& p);
// Whole milliseconds between the two reads, on the monotonic clock.
uint64_t TS(const DiskStats& n, const DiskStats& p);
// Milliseconds spent per completed request, as iostat's await (0 without
// requests).
double IOAwait(const DiskStats& n, const DiskStats& p);
// True when the two reads can give a rate: the same device numbers, later on
// the monotonic clock, and no counter went backwards (a re-attached disk
// starts again from zero).
bool Comparable(const DiskStats& n, const DiskStats& p);

// The history. The process keeps one (the free functions below); tests build
// their own.
class DiskStatsHistory {
 public:
  // Reads /proc/diskstats and shifts the lines in; on a read error the
  // history stays as it was and the error is logged and returned.
  Status Update(const Env& env);
  // Shifts one read in. A device read again within the same second of the
  // monotonic clock keeps its pair. Devices not read are dropped.
  void Push(const std::vector<DiskStats>& lines);
  // A copy of the map (the pairs share the records).
  DiskStatsMap Snapshot() const;
  // 0 when the device is unknown or has no previous read.
  uint64_t IODelta(const std::string& device, IOFunc f) const;
  // Eight values per device that `devices` (collector.diskstats.deviceName)
  // selects with more than half a second between two comparable reads, over
  // the time between them rounded to the nearest whole second; sets the disk
  // I/O gauges.
  std::optional<MetricList> Metrics(const sys::BlackWhite& devices) const;

 private:
  DiskHistory diskStatsMap;
};

DiskStatsHistory& GDiskStatsHistory();
Status UpdateDiskStats(const Env& env);
DiskStatsMap GetDiskStats();
uint64_t IODelta(const std::string& device, IOFunc f);
std::optional<MetricList> IOStatsMetrics(const sys::BlackWhite& devices);

// The JSON form of a history for "/api/cache?type=disk": device -> [newest,
// previous], each null or an object of the DiskStats fields with TS in RFC
// 3339 form with fractional seconds.
std::string DiskStatsJson(const DiskStatsMap& m);

}  // namespace agent::collect
