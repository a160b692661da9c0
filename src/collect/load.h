// The load collector: the 1-, 5- and 15-minute load averages.
#pragma once

#include <optional>

#include "collect/metric_value.h"
#include "common/env.h"

namespace agent::collect {

std::optional<MetricList> LoadAvgMetrics(const Env& env);

}  // namespace agent::collect
