/*
 * Produces gauges about the agent itself: CPU and memory of the agent and of its updater, address
 * reachability, retry counts and spool size. Each function returns a filled MetricList. A failed
 * lookup is logged and reported as 0 instead of dropping the gauge. Retry counters are registered
 * as pointers by SetRetryCounters and read atomically on each AgentRetry call, giving 0 until
 * registered.
 */
#include "collect/agent_self.h"

#include <charconv>

#include "collect/command_output.h"
#include "collect/sys/tree_size.h"
#include "common/file.h"
#include "log/log.h"

namespace agent::collect {
namespace {

std::atomic<const std::atomic<int64_t>*> retryNormal{nullptr};
std::atomic<const std::atomic<int64_t>*> retryGray{nullptr};

// A null pointer, meaning not yet registered, reads as 0.
int64_t counterValue(const std::atomic<const std::atomic<int64_t>*>& counter) {
  const std::atomic<int64_t>* c = counter.load();
  return c ? c->load() : 0;
}

}  // namespace

void SetRetryCounters(const std::atomic<int64_t>* normal, const std::atomic<int64_t>* gray) {
  retryNormal.store(normal);
  retryGray.store(gray);
}

std::optional<MetricList> AgentMetrics(const ProcessCPUTable& table, const ProcessProbe& probe) {
  const int32_t self = probe.selfPid();
  double cpu = 0;
  if (auto share = table.Get(self); share.ok()) {
    cpu = *share;
  } else {
    logger::ERROR("[funcs][AgentMetrics] get agent cpu by pid failed:", share.status());
  }
  const double mem = static_cast<double>(probe.memMiB(self));
  MetricList out{
      GaugeValue("sys.host.agent.alive", 1),
      GaugeValue("sys.host.agent.cpu.usage", cpu),
      GaugeValue("sys.host.agent.memory.used", mem),
  };

  // Without an updater pid, only the three agent gauges are returned.
  auto updater = probe.updaterPid();
  if (!updater.ok()) {
    logger::ERROR("[funcs][AgentMetrics] get agent update pid failed:", updater.status());
    return out;
  }
  int32_t pid = 0;
  // from_chars leaves pid at 0 when the text does not start with decimal digits, and 0 is then
  // looked up.
  std::from_chars(updater->data(), updater->data() + updater->size(), pid, 10);
  double ucpu = 0;
  if (auto share = table.Get(pid); share.ok()) {
    ucpu = *share;
  } else {
    logger::ERROR("[funcs][AgentMetrics] get agent update cpu by pid failed:", share.status());
  }
  out.push_back(GaugeValue("sys.host.agentupdate.cpu.usage", ucpu));
  out.push_back(
      GaugeValue("sys.host.agentupdate.memory.used", static_cast<double>(probe.memMiB(pid))));
  return out;
}

std::optional<MetricList> AgentMetrics(const Env& env, std::chrono::nanoseconds within) {
  return AgentMetrics(GProcessCPU(), HostProcessProbe(env, within));
}

std::optional<MetricList> AgentAddrResolution(const std::string& wget) {
  const bool reachable = CheckAddr(wget);
  // Inverted: 0 means the address was reachable, 1 that it was not.
  return MetricList{GaugeValue("sys.host.agent.addr.resolution", reachable ? 0 : 1)};
}

std::optional<MetricList> AgentRetry() {
  return MetricList{
      GaugeValue("sys.host.agent.retry", static_cast<double>(counterValue(retryNormal))),
      GaugeValue("sys.host.agent.gray.retry", static_cast<double>(counterValue(retryGray))),
  };
}

std::optional<MetricList> FilledDataMetrics(const std::string& dir) {
  double volume = 0;
  // An empty or missing directory reports a volume of 0.
  if (!dir.empty() && IsExist(dir)) {
    // Walked in-process and recursively: the spool may hold subdirectories.
    auto bytes = sys::TreeBytes(dir);
    if (bytes.ok()) {
      // Shifting by 20 gives whole MiB, rounded down: 3,500,000 bytes gives 3.
      volume = static_cast<double>(*bytes >> 20);
    } else {
      logger::ERROR("[funcs][FilledDataMetrics] measure filled data volume failed:",
                    bytes.status());
    }
  }
  return MetricList{GaugeValue("sys.host.filled.data.volume", volume)};
}

}  // namespace agent::collect
