/*
 * Keeps the two latest samples of each block device's statistics and turns their differences into
 * per-second disk I/O values. DiskStatsHistory::Update reads the current lines through
 * sys::ListDiskStats, and Push rotates them into a map of pairs, newest first, under the exclusive
 * side of dsLock. Metrics, IODelta and Snapshot read the map under its shared side. The IO*
 * functions each compute one counter difference between a newer and an older sample. Metrics
 * applies them to each device the live configuration's lists admit, returning tagged values and
 * setting the disk I/O gauges. A process-wide history with free-function wrappers serves callers
 * that hold none of their own.
 */
#include "collect/iostat.h"

#include <fmt/format.h>
#include <time.h>

#include <mutex>

#include "collect/catalogue.h"
#include "collect/gauges.h"
#include "collect/live_config.h"
#include "collect/sys/regexp_list.h"
#include "common/json.h"
#include "common/time_text.h"
#include "log/log.h"

namespace agent::collect {
namespace {

// Whole seconds since the epoch, floored, so two samples taken within the same wall-clock second
// compare equal.
int64_t wallSecond(std::chrono::system_clock::time_point t) {
  return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
}

}  // namespace

// Each IO* function takes the newer sample n and the older sample p and returns the unsigned
// difference of one counter; callers pass them as an IOFunc.
uint64_t IOReadSectors(const DiskStats& n, const DiskStats& p) {
  return n.ReadSectors - p.ReadSectors;
}
uint64_t IOWriteSectors(const DiskStats& n, const DiskStats& p) {
  return n.WriteSectors - p.WriteSectors;
}
uint64_t IOMsecTotal(const DiskStats& n, const DiskStats& p) { return n.MsecTotal - p.MsecTotal; }
uint64_t IOReadRequests(const DiskStats& n, const DiskStats& p) {
  return n.ReadRequests - p.ReadRequests;
}
uint64_t IOWriteRequests(const DiskStats& n, const DiskStats& p) {
  return n.WriteRequests - p.WriteRequests;
}
uint64_t IOReadMerged(const DiskStats& n, const DiskStats& p) {
  return n.ReadMerged - p.ReadMerged;
}
uint64_t IOWriteMerged(const DiskStats& n, const DiskStats& p) {
  return n.WriteMerged - p.WriteMerged;
}
// Average milliseconds per completed request over the interval: read plus write time divided by
// read plus write requests, or 0 when none completed. Example: 30 ms and 10 ms over 5 and 3
// requests give 40 / 8 = 5.
uint64_t IOAwait(const DiskStats& n, const DiskStats& p) {
  uint64_t requests = IOReadRequests(n, p) + IOWriteRequests(n, p);
  if (requests == 0) return 0;
  return ((n.MsecRead - p.MsecRead) + (n.MsecWrite - p.MsecWrite)) / requests;
}
// The interval between the two samples in milliseconds, taken from their TS time points.
uint64_t TS(const DiskStats& n, const DiskStats& p) {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(n.TS - p.TS).count());
}

Status DiskStatsHistory::Update() {
  auto lines = sys::ListDiskStats();
  if (!lines.ok()) {
    logger::ERROR("[func][UpdateDiskStats] collect disk stats failed:", lines.status());
    // The history stays as it was, so the next Metrics call still uses the last good pair.
    return lines.status();
  }
  Push(*lines);
  return Status::OK();
}

void DiskStatsHistory::Push(const std::vector<DiskStats>& lines) {
  std::unique_lock lk(dsLock);
  // When the device count changed, the map is rebuilt from scratch so vanished devices are
  // dropped. Otherwise entries are updated in place, and a device absent from lines keeps its old
  // pair.
  const bool rebuild = lines.size() != diskStatsMap.size();
  if (rebuild) diskStatsMapTemp.clear();
  for (const DiskStats& d : lines) {
    auto it = diskStatsMap.find(d.Device);
    DiskStatsPair pair;
    if (it != diskStatsMap.end() && it->second[0] &&
        wallSecond(d.TS) == wallSecond(it->second[0]->TS)) {
      // A second read within the same wall-clock second would leave too short
      // an interval: keep the pair.
      pair = it->second;
    } else {
      // The new sample becomes slot 0 and the former newest moves to slot 1. A new device starts
      // with a null slot 1, so it reports nothing until its second sample.
      pair = {std::make_shared<const DiskStats>(d),
              it != diskStatsMap.end() ? it->second[0] : nullptr};
    }
    if (rebuild) {
      diskStatsMapTemp[d.Device] = pair;
    } else {
      diskStatsMap[d.Device] = pair;
    }
  }
  if (rebuild) {
    // Swapping and then clearing leaves the temporary map empty for the next rebuild.
    diskStatsMap.swap(diskStatsMapTemp);
    diskStatsMapTemp.clear();
  }
}

DiskStatsMap DiskStatsHistory::Snapshot() const {
  std::shared_lock lk(dsLock);
  return diskStatsMap;
}

// The caller must hold dsLock. Returns 0 for an unknown device or for one with fewer than two
// samples.
uint64_t DiskStatsHistory::deltaLocked(const std::string& device, IOFunc f) const {
  auto it = diskStatsMap.find(device);
  if (it == diskStatsMap.end() || !it->second[0] || !it->second[1]) return 0;
  return f(*it->second[0], *it->second[1]);
}

uint64_t DiskStatsHistory::IODelta(const std::string& device, IOFunc f) const {
  std::shared_lock lk(dsLock);
  return deltaLocked(device, f);
}

std::optional<MetricList> DiskStatsHistory::Metrics() const {
  // The device lists are read from the live configuration on every call, so a reload takes effect
  // at the next report.
  auto cfg = LiveConfig();
  const config::BlackWhiteList& names = *cfg->Collector->DiskStats->DeviceName;
  const std::vector<std::string>& white = *names.WhiteList;
  const std::vector<std::string>& black = *names.Blacklist;

  MetricList out;
  std::shared_lock lk(dsLock);
  for (const auto& [device, pair] : diskStatsMap) {
    // A device is reported only when it passes both CheckRegexpList checks: the white list with
    // true and the black list with false.
    if (!sys::CheckRegexpList(device, white, true) || !sys::CheckRegexpList(device, black, false))
      continue;
    const uint64_t readSectors = deltaLocked(device, IOReadSectors);
    const uint64_t writeSectors = deltaLocked(device, IOWriteSectors);
    const uint64_t msecTotal = deltaLocked(device, IOMsecTotal);
    const uint64_t readRequests = deltaLocked(device, IOReadRequests);
    const uint64_t writeRequests = deltaLocked(device, IOWriteRequests);
    const uint64_t await = deltaLocked(device, IOAwait);
    const uint64_t readMerged = deltaLocked(device, IOReadMerged);
    const uint64_t writeMerged = deltaLocked(device, IOWriteMerged);
    const uint64_t t = deltaLocked(device, TS);
    // Whole seconds between the samples, truncated: 1999 ms gives 1.
    const uint64_t s = t / 1000;
    if (s == 0) continue;  // no previous read, or less than a second apart

    // Sectors are counted as 512 bytes each. Example: 4000 sectors over 2 s give 2000 * 512 =
    // 1024000 bytes per second.
    const double readBytes = static_cast<double>(readSectors / s * 512);
    const double writeBytes = static_cast<double>(writeSectors / s * 512);
    // Busy time as a share of the interval, capped at 100. Example: 450 ms busy in a 1000 ms
    // interval gives 45.
    const double util =
        msecTotal > t ? 100 : static_cast<double>(msecTotal) / static_cast<double>(t) * 100;
    const std::string tag = "device=" + device;
    out.push_back(GaugeValue(define::DiskIoRead.Name, readBytes, {tag}));
    out.push_back(GaugeValue(define::DiskIoWrite.Name, writeBytes, {tag}));
    out.push_back(
        GaugeValue(define::DiskIoReadReq.Name, static_cast<double>(readRequests / s), {tag}));
    out.push_back(
        GaugeValue(define::DiskIoWriteReq.Name, static_cast<double>(writeRequests / s), {tag}));
    out.push_back(GaugeValue(define::DiskIoWait.Name, static_cast<double>(await / s), {tag}));
    out.push_back(GaugeValue(define::DiskIoRrqm.Name, static_cast<double>(readMerged / s), {tag}));
    out.push_back(GaugeValue(define::DiskIoWrqm.Name, static_cast<double>(writeMerged / s), {tag}));
    out.push_back(GaugeValue(define::DiskIoUtil.Name, util, {tag}));

    // The Prometheus request gauges get the raw interval counts, not the per-second rates of the
    // returned values.
    ProIoReadRequests.Set(static_cast<double>(readRequests), {device});
    ProIoWriteRequests.Set(static_cast<double>(writeRequests), {device});
    ProIoUtil.Set(util, {device});
    ProIoReadBytes.Set(readBytes, {device});
    ProIoWriteBytes.Set(writeBytes, {device});
  }
  return out;
}

// A function-local static, created on first use and shared by all the wrappers below.
DiskStatsHistory& GDiskStatsHistory() {
  static DiskStatsHistory h;
  return h;
}

Status UpdateDiskStats() { return GDiskStatsHistory().Update(); }
DiskStatsMap GetDiskStats() { return GDiskStatsHistory().Snapshot(); }
uint64_t IODelta(const std::string& device, IOFunc f) {
  return GDiskStatsHistory().IODelta(device, f);
}
std::optional<MetricList> IOStatsMetrics() { return GDiskStatsHistory().Metrics(); }

// Renders a snapshot as a JSON object keyed by device. Each key holds an array of the pair's
// samples, newest first, with null for an empty slot.
std::string DiskStatsJson(const DiskStatsMap& m) {
  json::Writer w;
  w.BeginObject();
  for (const auto& [device, pair] : m) {
    w.Key(device);
    w.BeginArray();
    for (const auto& d : pair) {
      if (!d) {
        w.Null();
        continue;
      }
      w.BeginObject();
      w.Key("Major");
      w.Int(d->Major);
      w.Key("Minor");
      w.Int(d->Minor);
      w.Key("Device");
      w.String(d->Device);
      const std::pair<const char*, uint64_t> counters[] = {
          {"ReadRequests", d->ReadRequests},
          {"ReadMerged", d->ReadMerged},
          {"ReadSectors", d->ReadSectors},
          {"MsecRead", d->MsecRead},
          {"WriteRequests", d->WriteRequests},
          {"WriteMerged", d->WriteMerged},
          {"WriteSectors", d->WriteSectors},
          {"MsecWrite", d->MsecWrite},
          {"IosInProgress", d->IosInProgress},
          {"MsecTotal", d->MsecTotal},
          {"MsecWeightedTotal", d->MsecWeightedTotal}};
      for (const auto& [k, v] : counters) {
        w.Key(k);
        w.Uint(v);
      }
      w.Key("TS");
      // Timestamps are written as RFC 3339 text rather than as a number.
      w.String(Rfc3339(d->TS));
      w.EndObject();
    }
    w.EndArray();
  }
  w.EndObject();
  return w.Take();
}

}  // namespace agent::collect
