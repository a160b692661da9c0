// The agent's self-monitoring collectors: whether it runs and what CPU and
// memory it and its updater use, whether the plugin download address answers,
// how many send retries it made, and how much data waits in its spool.
//
// Start-up registers the retry counters of the send pipeline with
// SetRetryCounters before the row loops start; until then they read 0.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>

#include "collect/metric_value.h"
#include "collect/process_cpu.h"

namespace agent::collect {

// The counters AgentRetry reports (retries to the normal and to the gray
// servers since start); they must outlive the process's collectors. Null
// reads as 0.
void SetRetryCounters(const std::atomic<int64_t>* normal, const std::atomic<int64_t>* gray);

// "sys.host.agent.alive" (1), the agent's CPU share and memory in MiB, then
// the updater's two figures when exactly one updater runs. CPU shares come
// from `table` (0 and an ERROR line when not recorded yet).
std::optional<MetricList> AgentMetrics(const ProcessCPUTable& table, const ProcessProbe& probe);
// On the host, with the updater from a scan taken within `within`.
std::optional<MetricList> AgentMetrics(const Env& env, std::chrono::nanoseconds within);

// "sys.host.agent.addr.resolution": 0 when `wget` (Plugin.wget) answers,
// else 1.
std::optional<MetricList> AgentAddrResolution(const std::string& wget);

// "sys.host.agent.retry" and "sys.host.agent.gray.retry".
std::optional<MetricList> AgentRetry();

// "sys.host.filled.data.volume": the size of the spool directory `datadir`
// (resend.datadir) in whole MiB, 0 when it does not exist.
std::optional<MetricList> FilledDataMetrics(const std::string& datadir);

}  // namespace agent::collect
