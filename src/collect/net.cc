/*
 * Keeps the two latest samples of each network interface's counters and turns them into per-second
 * traffic values. IfStatsHistory::Update reads the interfaces matching the given prefixes through
 * sys::NetIfs and hands them to the map's Push. Metrics, NetDelta and Snapshot read the map
 * through its ForEach and Snapshot. The Net* functions each take a newer and an older sample and
 * return one signed counter difference, and Comparable rejects a pair in which any counter went
 * down. Metrics returns tagged rates per interface and sets the network gauges; a process-wide
 * history with free-function wrappers serves callers that hold none of their own.
 */
#include "collect/net.h"

#include <mutex>

#include "collect/gauges.h"
#include "log/log.h"

namespace agent::collect {

int64_t NetInBytes(const NetIf& n, const NetIf& p) { return n.InBytes - p.InBytes; }
int64_t NetOutBytes(const NetIf& n, const NetIf& p) { return n.OutBytes - p.OutBytes; }
int64_t NetInPackages(const NetIf& n, const NetIf& p) { return n.InPackages - p.InPackages; }
int64_t NetOutPackages(const NetIf& n, const NetIf& p) { return n.OutPackages - p.OutPackages; }
int64_t NetInErrors(const NetIf& n, const NetIf& p) { return n.InErrors - p.InErrors; }
int64_t NetOutErrors(const NetIf& n, const NetIf& p) { return n.OutErrors - p.OutErrors; }
int64_t NetInDropped(const NetIf& n, const NetIf& p) { return n.InDropped - p.InDropped; }
int64_t NetOutDropped(const NetIf& n, const NetIf& p) { return n.OutDropped - p.OutDropped; }
// Elapsed whole seconds between the samples' Mono time points, truncated toward zero.
int64_t NetTS(const NetIf& n, const NetIf& p) {
  return std::chrono::duration_cast<std::chrono::seconds>(n.Mono - p.Mono).count();
}
// True only when no counter of the newer sample is below the older one. A lower value means the
// counters restarted, and the differences would be negative.
bool Comparable(const NetIf& n, const NetIf& p) {
  const std::pair<int64_t, int64_t> counters[] = {{n.InBytes, p.InBytes},
                                                  {n.InPackages, p.InPackages},
                                                  {n.InErrors, p.InErrors},
                                                  {n.InDropped, p.InDropped},
                                                  {n.InFifoErrs, p.InFifoErrs},
                                                  {n.InFrameErrs, p.InFrameErrs},
                                                  {n.InCompressed, p.InCompressed},
                                                  {n.InMulticast, p.InMulticast},
                                                  {n.OutBytes, p.OutBytes},
                                                  {n.OutPackages, p.OutPackages},
                                                  {n.OutErrors, p.OutErrors},
                                                  {n.OutDropped, p.OutDropped},
                                                  {n.OutFifoErrs, p.OutFifoErrs},
                                                  {n.OutCollisions, p.OutCollisions},
                                                  {n.OutCarrierErrs, p.OutCarrierErrs},
                                                  {n.OutCompressed, p.OutCompressed}};
  for (const auto& [now, before] : counters)
    if (now < before) return false;
  return true;
}

namespace {
// Returns 0 unless both samples are present, so an interface's first sample yields zero deltas.
int64_t delta(const NetIfPair& pair, NetFunc f) {
  return pair[0] && pair[1] ? f(*pair[0], *pair[1]) : 0;
}
}  // namespace

Status IfStatsHistory::Update(const Env& env, const std::vector<std::string>& prefixes) {
  auto ifaces = sys::NetIfs(env, prefixes);
  if (!ifaces.ok()) {
    logger::ERROR("[funcs][UpdateIfStats] collect iface stats failed:", ifaces.status());
    return ifaces.status();
  }
  Push(*ifaces);
  return Status::OK();
}

void IfStatsHistory::Push(const std::vector<NetIf>& ifaces) { ifaceStatsMap.Push(ifaces); }

NetIfMap IfStatsHistory::Snapshot() const { return ifaceStatsMap.Snapshot(); }

// Walks every interface looking for a name match. An unknown interface, or one with a single
// sample, gives 0.
int64_t IfStatsHistory::NetDelta(const std::string& iface, NetFunc f) const {
  int64_t out = 0;
  ifaceStatsMap.ForEach([&](const std::string& name, const NetIfPair& pair) {
    if (name == iface) out = delta(pair, f);
  });
  return out;
}

std::optional<MetricList> IfStatsHistory::Metrics() const {
  MetricList out;
  ifaceStatsMap.ForEach([&](const std::string& iface, const NetIfPair& pair) {
    // No previous sample, or counters that restarted: no rate this interval.
    if (!pair[0] || !pair[1] || !Comparable(*pair[0], *pair[1])) return;
    const int64_t seconds = delta(pair, NetTS);
    // Two samples within one second give no rate; a division by zero would
    // send infinities.
    if (seconds < 1) return;
    const double d = static_cast<double>(seconds);
    const int64_t inBytes = delta(pair, NetInBytes);
    const int64_t outBytes = delta(pair, NetOutBytes);
    const int64_t inPackages = delta(pair, NetInPackages);
    const int64_t outPackages = delta(pair, NetOutPackages);
    const int64_t inErrors = delta(pair, NetInErrors);
    const int64_t outErrors = delta(pair, NetOutErrors);
    const int64_t inDropped = delta(pair, NetInDropped);
    const int64_t outDropped = delta(pair, NetOutDropped);
    // The percent fields are differenced and divided by the seconds, like the counters. Example:
    // 30 then 90 over 20 s gives 3.
    const double inPercent = (pair[0]->InPercent - pair[1]->InPercent) / d;
    const double outPercent = (pair[0]->OutPercent - pair[1]->OutPercent) / d;
    // Example: 5000000 more bytes over 10 s give 500000 bytes per second.
    const double inRate = static_cast<double>(inBytes) / d;
    const double outRate = static_cast<double>(outBytes) / d;

    const std::string tag = "iface=" + iface;
    out.push_back(GaugeValue("sys.host.net.in.bytes", inRate, {tag}));
    out.push_back(GaugeValue("sys.host.net.out.bytes", outRate, {tag}));
    out.push_back(
        GaugeValue("sys.host.net.in.packets", static_cast<double>(inPackages) / d, {tag}));
    out.push_back(
        GaugeValue("sys.host.net.out.packets", static_cast<double>(outPackages) / d, {tag}));
    out.push_back(GaugeValue("sys.host.net.in.errors", static_cast<double>(inErrors) / d, {tag}));
    out.push_back(GaugeValue("sys.host.net.out.errors", static_cast<double>(outErrors) / d, {tag}));
    // The dropped counts are the interval totals, not divided by the seconds.
    out.push_back(GaugeValue("sys.host.net.in.dropped", static_cast<double>(inDropped), {tag}));
    out.push_back(GaugeValue("sys.host.net.out.dropped", static_cast<double>(outDropped), {tag}));
    // Interfaces with "vent" in their name report no link use.
    if (iface.find("vent") == std::string::npos) {
      out.push_back(GaugeValue("sys.host.net.in.percent", inPercent, {tag}));
      out.push_back(GaugeValue("sys.host.net.out.percent", outPercent, {tag}));
    }
    // Integer percentage of dropped among transferred packets, truncated, and 0 when there were no
    // packets. Example: 3 dropped of 200 packets gives 300 / 200 = 1.
    const int64_t inDropPercent = inPackages == 0 ? 0 : inDropped * 100 / inPackages;
    const int64_t outDropPercent = outPackages == 0 ? 0 : outDropped * 100 / outPackages;
    out.push_back(
        GaugeValue("sys.host.net.in.dropped.percent", static_cast<double>(inDropPercent), {tag}));
    out.push_back(
        GaugeValue("sys.host.net.out.dropped.percent", static_cast<double>(outDropPercent), {tag}));

    // The gauges take the rates and percents even for interfaces whose percent values are left out
    // of the returned list.
    ProNetInBytes.Set(inRate, {iface});
    ProNetOutBytes.Set(outRate, {iface});
    ProNetInPercent.Set(inPercent, {iface});
    ProNetOutPercent.Set(outPercent, {iface});
  });
  return out;
}

// A function-local static, created on first use and shared by the wrappers below.
IfStatsHistory& GIfStatsHistory() {
  static IfStatsHistory h;
  return h;
}

Status UpdateIfStats(const Env& env, const std::vector<std::string>& prefixes) {
  return GIfStatsHistory().Update(env, prefixes);
}
int64_t NetDelta(const std::string& iface, NetFunc f) {
  return GIfStatsHistory().NetDelta(iface, f);
}
std::optional<MetricList> NetMetrics() { return GIfStatsHistory().Metrics(); }

}  // namespace agent::collect
