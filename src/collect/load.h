// The load collector: the 1-, 5- and 15-minute load averages.
#pragma once

#include <optional>

#include "collect/metric_value.h"

namespace agent::collect {

std::optional<MetricList> LoadAvgMetrics();

}  // namespace agent::collect
