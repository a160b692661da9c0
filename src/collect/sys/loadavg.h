// /proc/loadavg: the 1-, 5- and 15-minute load averages.
#pragma once

#include <string_view>

#include "common/env.h"
#include "common/status.h"

namespace agent::collect::sys {

struct Loadavg {
  double Avg1min = 0;
  double Avg5min = 0;
  double Avg15min = 0;
};

// The first three words as floats; fewer than three words or the first word
// that does not parse is an error.
Result<Loadavg> ParseLoadAvg(std::string_view text);
// Reads and parses env.HostPath("/proc/loadavg").
Result<Loadavg> LoadAvg(const Env& env);

}  // namespace agent::collect::sys
