// The network interface collector. A history loop samples /proc/net/dev and
// the link speeds every interval.net seconds (UpdateIfStats); NetMetrics turns
// the two newest samples of each interface into traffic, packet, error and
// drop rates, link use and drop ratios.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "collect/metric_value.h"
#include "collect/sys/net_dev.h"
#include "collect/two_sample_history.h"
#include "common/status.h"

namespace agent::collect {

using sys::NetIf;

// Newest and previous sample of one interface (previous null after the first).
using NetHistory = TwoSampleHistory<NetIf, &NetIf::Iface>;
using NetIfPair = NetHistory::Pair;
using NetIfMap = NetHistory::Map;

// Differences newest - previous.
using NetFunc = int64_t (*)(const NetIf& newest, const NetIf& previous);
int64_t NetInBytes(const NetIf& n, const NetIf& p);
int64_t NetOutBytes(const NetIf& n, const NetIf& p);
int64_t NetInPackages(const NetIf& n, const NetIf& p);
int64_t NetOutPackages(const NetIf& n, const NetIf& p);
int64_t NetInErrors(const NetIf& n, const NetIf& p);
int64_t NetOutErrors(const NetIf& n, const NetIf& p);
int64_t NetInDropped(const NetIf& n, const NetIf& p);
int64_t NetOutDropped(const NetIf& n, const NetIf& p);
// Whole seconds between the samples, on the monotonic clock.
int64_t NetTS(const NetIf& n, const NetIf& p);
// True when no counter went backwards between the samples (a re-created
// interface starts again from zero).
bool Comparable(const NetIf& n, const NetIf& p);

// The history; an interface that was not read in the last sample drops out.
// The process keeps one; tests build their own.
class IfStatsHistory {
 public:
  // Samples the interfaces whose names begin with one of `prefixes`
  // (collector.ifaceprefix) and shifts them in; on a read error the history
  // stays as it was and the error is logged and returned.
  Status Update(const Env& env, const std::vector<std::string>& prefixes);
  void Push(const std::vector<NetIf>& ifaces);
  NetIfMap Snapshot() const;
  // 0 when the interface is unknown or has no previous sample.
  int64_t NetDelta(const std::string& iface, NetFunc f) const;
  // Twelve values per interface with two comparable samples at least a
  // second apart, ten when its name contains "vent" (no link-use values);
  // sets the network gauges of every reported interface.
  std::optional<MetricList> Metrics() const;

 private:
  NetHistory ifaceStatsMap;
};

IfStatsHistory& GIfStatsHistory();
Status UpdateIfStats(const Env& env, const std::vector<std::string>& prefixes);
int64_t NetDelta(const std::string& iface, NetFunc f);
std::optional<MetricList> NetMetrics();

}  // namespace agent::collect
