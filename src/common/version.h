// The agent's version: printed by -v, answered by /api/version and sent with
// every heartbeat. One constant, so the three never disagree.
#pragma once

namespace agent {

inline constexpr char kVersion[] = "2.3.4";

}  // namespace agent
