// /proc/net/dev and each interface's link speed: the cumulative counters of
// every interface that has carried a packet.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/env.h"
#include "common/status.h"

namespace agent::collect::sys {

struct NetIf {
  std::string Iface;
  int64_t InBytes = 0;
  int64_t InPackages = 0;
  int64_t InErrors = 0;
  int64_t InDropped = 0;
  int64_t InFifoErrs = 0;
  int64_t InFrameErrs = 0;
  int64_t InCompressed = 0;
  int64_t InMulticast = 0;
  int64_t OutBytes = 0;
  int64_t OutPackages = 0;
  int64_t OutErrors = 0;
  int64_t OutDropped = 0;
  int64_t OutFifoErrs = 0;
  int64_t OutCollisions = 0;
  int64_t OutCarrierErrs = 0;
  int64_t OutCompressed = 0;
  int64_t TotalBytes = 0;
  int64_t TotalPackages = 0;
  int64_t TotalErrors = 0;
  int64_t TotalDropped = 0;
  // The cumulative byte counters against one second of link capacity; only
  // their change over time means anything. 0 without a usable speed.
  double InPercent = 0;
  double OutPercent = 0;
  std::chrono::system_clock::time_point TS;    // wall clock, shown
  std::chrono::steady_clock::time_point Mono;  // the same moment, for elapsed times
};

// The interfaces of the text of /proc/net/dev whose name begins with one of
// `prefixes` (all when empty), with exactly 16 counters, that sent or received
// a packet. Counters that do not parse count as 0. Speeds are read from
// env.HostPath("/sys/class/net/<name>/speed"); TS and Mono are env's time.
std::vector<NetIf> ParseNetDev(const Env& env, std::string_view text,
                               const std::vector<std::string>& prefixes);

// ParseNetDev over env.HostPath("/proc/net/dev").
Result<std::vector<NetIf>> NetIfs(const Env& env, const std::vector<std::string>& prefixes);

}  // namespace agent::collect::sys
