// The heartbeat-server calls and the alive loop.
//
// The three calls borrow a connection from the target's pool (the server the
// hash ring assigns to the target's key, this host's ip), with the target's
// deadline, and return the reply as received. Nothing is retried here. The
// agent reaches them through rpc::Upstream, which fills the target in from
// its settings.
//
// UpdateHeartbeatAlive adds the alive job to a timer pool: one alive beat every
// `heartbeat.alive_interval` seconds (below 1: 60; read once at start), the
// first one pause after start, the pause counted from the end of a beat. Each
// beat goes through the upstream under its current HostIp.
// The beat count runs 1, 2, ... and starts again at 1 after 518400 beats; a
// failed beat is logged and not repeated, and the count still advances.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <stop_token>
#include <string>

#include "common/env.h"
#include "common/status.h"
#include "common/version.h"
#include "quorvane3.pb.h"
#include "timer/timer_pool.h"

namespace agent::rpc {

class GrpcCache;
class Upstream;

inline constexpr const char* kAgentVersion = kVersion;

// Where a heartbeat call goes, how long it may take and what stamps it.
struct HbsTarget {
  GrpcCache& pool;
  std::string key;      // the hash-ring key: this host's `ip`
  int64_t timeout = 0;  // `heartbeat.timeout`, seconds
  // The clock of the requests' timestamps (kept by reference).
  const Env* env = &Env::Default();
};

Result<quorvane3::HeartbeatAliveResponse> MineHeartbeatAlive(const HbsTarget& to, int64_t count,
                                                             const std::string& ip);
Result<quorvane3::AgentPluginsResponse> MinePlugins(const HbsTarget& to, const std::string& ip);
Result<quorvane3::KernelLogConfResponse> MineKernelLogKeywords(const HbsTarget& to,
                                                               const std::string& ip);

// One beat: count and address in, reply or error out.
using BeatFn =
    std::function<Result<quorvane3::HeartbeatAliveResponse>(int64_t count, const std::string& ip)>;

struct AliveLoopOptions {
  static constexpr int64_t kCountLimit = 518400;
  int64_t aliveInterval = 0;  // `heartbeat.alive_interval`, seconds
  BeatFn beat;                // the upstream's MineHeartbeatAlive when empty
  int64_t startCount = 0;     // the count before the first beat
};

// Adds the alive job to `pool` and returns at once; the job ends when stop is
// requested. `upstream` must outlive the job.
void UpdateHeartbeatAlive(Upstream& upstream, AliveLoopOptions opts,
                          timer::TimerPool& pool = timer::SharedPool(), std::stop_token stop = {});

}  // namespace agent::rpc
