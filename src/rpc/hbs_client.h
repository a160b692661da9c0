// The heartbeat-server client and the alive loop.
//
// The three calls borrow a connection from HbsGrpcCache() (the server the hash
// ring assigns to this agent), with a deadline of `heartbeat.timeout` seconds,
// and return the reply as received. Nothing is retried here.
//
// UpdateHeartbeatAlive adds the alive job to a timer pool: one alive beat every
// `heartbeat.alive_interval` seconds (below 1: 60; read once at start), the
// first one pause after start, the pause counted from the end of a beat.
// The beat count runs 1, 2, ... and starts again at 1 after 518400 beats; a
// failed beat is logged and not repeated, and the count still advances.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <stop_token>
#include <string>

#include "common/status.h"
#include "common/version.h"
#include "quorvane3.pb.h"
#include "timer/timer_pool.h"

namespace agent::rpc {

inline constexpr const char* kAgentVersion = kVersion;

Result<quorvane3::HeartbeatAliveResponse> MineHeartbeatAlive(int64_t count, const std::string& ip);
Result<quorvane3::AgentPluginsResponse> MinePlugins(const std::string& ip);
Result<quorvane3::KernelLogConfResponse> MineKernelLogKeywords(const std::string& ip);

// One beat: count and address in, reply or error out.
using BeatFn =
    std::function<Result<quorvane3::HeartbeatAliveResponse>(int64_t count, const std::string& ip)>;

struct AliveLoopOptions {
  static constexpr int64_t kCountLimit = 518400;
  BeatFn beat;             // MineHeartbeatAlive when empty
  int64_t startCount = 0;  // the count before the first beat
};

// Adds the alive job to `pool` and returns at once; the job ends when stop is
// requested.
void UpdateHeartbeatAlive(timer::TimerPool& pool = timer::SharedPool(), AliveLoopOptions opts = {},
                          std::stop_token stop = {});

}  // namespace agent::rpc
