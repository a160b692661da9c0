// Counters of the upload routes and the gauges the HTTP interface registers.
#pragma once

#include <atomic>
#include <cstdint>

#include "collect/prom.h"

namespace agent::http {

// "/api/upload" requests refused or whose send failed (the relay's refused
// timestamps and failed sends count here too).
extern std::atomic<int64_t> ThirdPartFailedNum;
// "/api/upload" requests whose gray send failed.
extern std::atomic<int64_t> ThirdPartGrayFailedNum;

// "transfer_connections_create" and "heartbeat_connections_create".
extern prom::GaugeVec TransferConnCreateNums;
extern prom::GaugeVec HbsConnCreateNums;

}  // namespace agent::http
