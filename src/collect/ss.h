// The socket-state collector: established, time-wait and close-wait TCP
// sockets as the ss tool counts them.
#pragma once

#include <optional>

#include "collect/metric_value.h"
#include "collect/sys/ss.h"

namespace agent::collect {

// Three values without tags (establish, timewait, closewait); no list when
// the tool fails.
std::optional<MetricList> SocketStatSummaryMetrics(const sys::ShellRunner& run);
std::optional<MetricList> SocketStatSummaryMetrics();

}  // namespace agent::collect
