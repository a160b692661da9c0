// The thread-usage collector and the collectors of watched ports and
// processes. The watch lists are never filled in this system, so the latter
// report nothing.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "collect/metric_value.h"
#include "common/env.h"

namespace agent::collect {

// Watched ports and process names: always empty.
extern const std::vector<uint32_t> Ports;
extern const std::vector<std::string> ProcessTask;

// "sys.host.process.count.percent" and "sys.host.process.count", no tags;
// no list when the thread count fails.
// Counted in the latest shared scan of the processes when it was taken
// within `within` (the row's period), else in a new one.
std::optional<MetricList> ProcessPercent(const Env& env, std::chrono::nanoseconds within);

// Empty lists while the watch lists are empty.
std::optional<MetricList> PortMetrics();
std::optional<MetricList> ProcessMetricsSafe();
// Refreshes the statistics of the watched processes: nothing to do.
void UpdateCommonProcessStat();

}  // namespace agent::collect
