#include "collect/agent_self.h"

#include <charconv>

#include "collect/command_output.h"
#include "collect/live_config.h"
#include "collect/sys/fields.h"
#include "common/file.h"
#include "exec/command.h"
#include "log/log.h"

namespace agent::collect {
namespace {

std::atomic<const std::atomic<int64_t>*> retryNormal{nullptr};
std::atomic<const std::atomic<int64_t>*> retryGray{nullptr};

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

  auto updater = probe.updaterPid();
  if (!updater.ok()) {
    logger::ERROR("[funcs][AgentMetrics] get agent update pid failed:", updater.status());
    return out;
  }
  int32_t pid = 0;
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

std::optional<MetricList> AgentMetrics() { return AgentMetrics(GProcessCPU(), HostProcessProbe()); }

std::optional<MetricList> AgentAddrResolution() {
  const bool reachable = CheckAddr(LiveConfig()->Plugin->Wget);
  return MetricList{GaugeValue("sys.host.agent.addr.resolution", reachable ? 0 : 1)};
}

std::optional<MetricList> AgentRetry() {
  return MetricList{
      GaugeValue("sys.host.agent.retry", static_cast<double>(counterValue(retryNormal))),
      GaugeValue("sys.host.agent.gray.retry", static_cast<double>(counterValue(retryGray))),
  };
}

std::optional<MetricList> FilledDataMetrics() {
  double volume = 0;
  const std::string dir = LiveConfig()->Resender->Datadir;
  if (!dir.empty() && IsExist(dir)) {
    // The directory comes from the configuration: quoted for the shell, and
    // after "--" so that a name beginning with "-" is not taken for an option.
    auto out =
        getCmdOutBytes("du -b -- " + exec::ShellQuote(dir) + " | awk '{print int($1/1024/1024)}'");
    std::string text = out.ok() ? *out : std::string();
    auto v = sys::ParseFloat(TrimSpace(text));
    if (v.ok()) {
      volume = *v;
    } else {
      logger::ERROR("[funcs][FilledDataMetrics] parse filled data volume failed:",
                    "strconv.ParseFloat: " + v.status().message());
    }
  }
  return MetricList{GaugeValue("sys.host.filled.data.volume", volume)};
}

}  // namespace agent::collect
