// The memory collector: used and free memory and swap in kibibytes and as
// percentages of the totals, from /proc/meminfo.
#pragma once

#include <optional>

#include "collect/metric_value.h"
#include "common/env.h"

namespace agent::collect {

// Eight values: memory used, free, swap used, swap free, then free %, used %,
// swap free %, swap used %. Registers the memory gauges on its first run.
std::optional<MetricList> MemMetrics(const Env& env);

}  // namespace agent::collect
