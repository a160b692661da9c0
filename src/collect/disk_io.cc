/*
 * Turns per-device /proc/diskstats reads into per-second I/O rates. DiskStatsHistory::Update reads
 * the lines, and Push hands them to a two-sample history that keeps each device's newest and
 * previous read. Metrics walks that history, filters devices through the white and black regexp
 * lists, and uses Comparable to check that a pair can give a rate. It derives each value from the
 * IOFunc difference functions and sets the prom gauges in the same pass. A single process-wide
 * history backs the free functions, and DiskStatsJson renders a snapshot for the cache API.
 */
#include "collect/disk_io.h"

#include <fmt/format.h>
#include <time.h>

#include <mutex>

#include "collect/catalogue.h"
#include "collect/gauges.h"
#include "collect/sys/regexp_list.h"
#include "common/json.h"
#include "common/time_text.h"
#include "log/log.h"

namespace agent::collect {
namespace {

// Floors to whole seconds of the steady clock. For example, reads at 10.2 s and 10.9 s both map to
// second 10.
int64_t monoSecond(std::chrono::steady_clock::time_point t) {
  return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
}

uint64_t delta(const DiskStatsPair& pair, IOFunc f) {
  // 0 unless both reads exist, so callers need no null checks.
  return pair[0] && pair[1] ? f(*pair[0], *pair[1]) : 0;
}

}  // namespace

// The subtraction is done in uint64_t and would wrap if the newer counter were smaller; Metrics
// calls these only after Comparable has passed.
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
double IOAwait(const DiskStats& n, const DiskStats& p) {
  uint64_t requests = IOReadRequests(n, p) + IOWriteRequests(n, p);
  // Guards against 0/0. Example: 6 reads and 2 writes with MsecRead up 30 and MsecWrite up 10 give
  // 40 / 8 = 5 ms.
  if (requests == 0) return 0;
  return static_cast<double>((n.MsecRead - p.MsecRead) + (n.MsecWrite - p.MsecWrite)) /
         static_cast<double>(requests);
}
uint64_t TS(const DiskStats& n, const DiskStats& p) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(n.Mono - p.Mono).count();
  // A zero or negative span gives 0 instead of a wrapped unsigned value.
  return ms > 0 ? static_cast<uint64_t>(ms) : 0;
}
bool Comparable(const DiskStats& n, const DiskStats& p) {
  // Different major or minor numbers mean the name now belongs to another disk. A Mono that is not
  // later leaves no interval to divide by.
  if (n.Major != p.Major || n.Minor != p.Minor || n.Mono <= p.Mono) return false;
  const std::pair<uint64_t, uint64_t> counters[] = {
      {n.ReadRequests, p.ReadRequests},   {n.ReadMerged, p.ReadMerged},
      {n.ReadSectors, p.ReadSectors},     {n.MsecRead, p.MsecRead},
      {n.WriteRequests, p.WriteRequests}, {n.WriteMerged, p.WriteMerged},
      {n.WriteSectors, p.WriteSectors},   {n.MsecWrite, p.MsecWrite},
      {n.MsecTotal, p.MsecTotal},         {n.MsecWeightedTotal, p.MsecWeightedTotal}};
  for (const auto& [now, before] : counters)
    if (now < before) return false;
  return true;
}

Status DiskStatsHistory::Update(const Env& env) {
  auto lines = sys::ListDiskStats(env);
  if (!lines.ok()) {
    logger::ERROR("[func][UpdateDiskStats] collect disk stats failed:", lines.status());
    return lines.status();
  }
  Push(*lines);
  return Status::OK();
}

void DiskStatsHistory::Push(const std::vector<DiskStats>& lines) {
  // A second read within the same second would leave too short an interval.
  diskStatsMap.Push(lines, [](const DiskStats& newest, const DiskStats& incoming) {
    // True for an incoming read in the same monotonic second as the stored newest read; that is
    // the case in which the device keeps its current pair.
    return monoSecond(incoming.Mono) == monoSecond(newest.Mono);
  });
}

DiskStatsMap DiskStatsHistory::Snapshot() const { return diskStatsMap.Snapshot(); }

uint64_t DiskStatsHistory::IODelta(const std::string& device, IOFunc f) const {
  uint64_t out = 0;
  diskStatsMap.ForEach([&](const std::string& name, const DiskStatsPair& pair) {
    // ForEach visits every device, so an unknown name leaves out at 0.
    if (name == device) out = delta(pair, f);
  });
  return out;
}

std::optional<MetricList> DiskStatsHistory::Metrics(const sys::BlackWhite& devices) const {
  MetricList out;
  diskStatsMap.ForEach([&](const std::string& device, const DiskStatsPair& pair) {
    // A device is measured only when it passes the white-list check and the black-list check.
    if (!sys::CheckRegexpList(device, devices.White, true) ||
        !sys::CheckRegexpList(device, devices.Black, false))
      return;
    // No previous read, or counters that restarted: no rate this interval.
    if (!pair[0] || !pair[1] || !Comparable(*pair[0], *pair[1])) return;
    const uint64_t readSectors = delta(pair, IOReadSectors);
    const uint64_t writeSectors = delta(pair, IOWriteSectors);
    const uint64_t msecTotal = delta(pair, IOMsecTotal);
    const uint64_t readRequests = delta(pair, IOReadRequests);
    const uint64_t writeRequests = delta(pair, IOWriteRequests);
    const double await = IOAwait(*pair[0], *pair[1]);
    const uint64_t readMerged = delta(pair, IOReadMerged);
    const uint64_t writeMerged = delta(pair, IOWriteMerged);
    // `t` is in milliseconds. The rounding below gives: 999 → 1 s, 1003 → 1 s, 1500 → 1 s, 1501 →
    // 2 s, and 499 → 0, which skips the device.
    const uint64_t t = delta(pair, TS);
    // Whole seconds, to the nearest: reads taken a second apart land a few
    // milliseconds either side of it, and 999 ms truncated would be none.
    const uint64_t s = (t + 499) / 1000;
    if (s == 0) return;  // half a second apart or less

    // Divides before scaling by 512-byte sectors, so the remainder is dropped. For example, 2049
    // sectors over 2 s give 1024 × 512 = 524288 bytes per second.
    const double readBytes = static_cast<double>(readSectors / s * 512);
    const double writeBytes = static_cast<double>(writeSectors / s * 512);
    // Measured against `t` in milliseconds: 250 busy ms out of 1000 gives 25. Busy time longer
    // than the interval is capped at 100.
    const double util =
        msecTotal > t ? 100 : static_cast<double>(msecTotal) / static_cast<double>(t) * 100;
    const std::string tag = "device=" + device;
    out.push_back(GaugeValue(define::DiskIoRead.Name, readBytes, {tag}));
    out.push_back(GaugeValue(define::DiskIoWrite.Name, writeBytes, {tag}));
    out.push_back(
        GaugeValue(define::DiskIoReadReq.Name, static_cast<double>(readRequests / s), {tag}));
    out.push_back(
        GaugeValue(define::DiskIoWriteReq.Name, static_cast<double>(writeRequests / s), {tag}));
    out.push_back(GaugeValue(define::DiskIoWait.Name, await, {tag}));
    out.push_back(GaugeValue(define::DiskIoRrqm.Name, static_cast<double>(readMerged / s), {tag}));
    out.push_back(GaugeValue(define::DiskIoWrqm.Name, static_cast<double>(writeMerged / s), {tag}));
    out.push_back(GaugeValue(define::DiskIoUtil.Name, util, {tag}));

    // The request gauges take the interval's counts without dividing by `s`, whereas the byte
    // gauges take the per-second values.
    ProIoReadRequests.Set(static_cast<double>(readRequests), {device});
    ProIoWriteRequests.Set(static_cast<double>(writeRequests), {device});
    ProIoUtil.Set(util, {device});
    ProIoReadBytes.Set(readBytes, {device});
    ProIoWriteBytes.Set(writeBytes, {device});
  });
  return out;
}

DiskStatsHistory& GDiskStatsHistory() {
  // A function-local static, initialised once on first use; the language makes that initialisation
  // thread-safe.
  static DiskStatsHistory h;
  return h;
}

Status UpdateDiskStats(const Env& env) { return GDiskStatsHistory().Update(env); }
DiskStatsMap GetDiskStats() { return GDiskStatsHistory().Snapshot(); }
uint64_t IODelta(const std::string& device, IOFunc f) {
  return GDiskStatsHistory().IODelta(device, f);
}
std::optional<MetricList> IOStatsMetrics(const sys::BlackWhite& devices) {
  return GDiskStatsHistory().Metrics(devices);
}

std::string DiskStatsJson(const DiskStatsMap& m) {
  json::Writer w;
  w.BeginObject();
  for (const auto& [device, pair] : m) {
    w.Key(device);
    w.BeginArray();
    for (const auto& d : pair) {
      // An absent read is written as null, so each device keeps a two-element array.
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
      // Only the wall-clock TS is written; the monotonic Mono used for the rates does not appear
      // in the JSON.
      w.String(Rfc3339(d->TS));
      w.EndObject();
    }
    w.EndArray();
  }
  w.EndObject();
  return w.Take();
}

}  // namespace agent::collect
