// The socket-state collector: established, time-wait and close-wait TCP
// sockets, counted from the kernel's socket tables as ss counts them.
#pragma once

#include <optional>

#include "collect/metric_value.h"
#include "common/env.h"

namespace agent::collect {

// Three values without tags (establish, timewait, closewait); no list when
// the tables cannot be read.
std::optional<MetricList> SocketStatSummaryMetrics(const Env& env);

}  // namespace agent::collect
