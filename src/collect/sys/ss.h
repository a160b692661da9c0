// TCP socket states from the ss tool: how many sockets are established, in
// time-wait and in close-wait.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "collect/sys/shell.h"
#include "common/status.h"

namespace agent::collect::sys {

// The summary pipeline: one "<state> <count>" line per TCP state.
inline constexpr std::string_view kSocketSummaryCmd =
    "ss -tan|awk 'NR>1{++S[$1]}END{for (a in S) print a,S[a]}'";

// Exactly the keys "ESTAB", "TIME-WAIT" and "CLOSE-WAIT".
using SocketSummary = std::map<std::string, double>;

// The counts of the summary output; other states are ignored.
SocketSummary ParseSocketSummary(std::string_view out);

// Runs the summary pipeline (3 seconds). A time-out is logged and reports
// what arrived (normally zeros); a failure is logged and returned.
Result<SocketSummary> SocketStatSummary(const ShellRunner& run = RunShell);

}  // namespace agent::collect::sys
