// The top collector: CPU, memory and open descriptors of the five busiest
// processes.
#pragma once

#include <optional>

#include "collect/metric_value.h"
#include "collect/sys/top.h"

namespace agent::collect {

// Three values per process tagged "pid=<pid>,process=<name>,user=<user>";
// no list when top fails. Callers passing a runner write collect::Top: the
// runner's type also brings sys::Top into the lookup.
std::optional<MetricList> Top(const sys::ShellRunner& run);
std::optional<MetricList> Top();

}  // namespace agent::collect
