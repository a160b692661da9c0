/*
 * Reports the counts of established, time-wait and close-wait TCP sockets from
 * sys::SocketStatSummary as three untagged gauges. A failed read is logged and yields no list.
 */
#include "collect/socket_states.h"

#include "collect/sys/net_tcp.h"
#include "log/log.h"

namespace agent::collect {

std::optional<MetricList> SocketStatSummaryMetrics(const Env& env) {
  auto s = sys::SocketStatSummary(env);
  if (!s.ok()) {
    logger::ERROR("[funcs][SocketStatSummaryMetrics] get ss info failed:", s.status());
    return std::nullopt;
  }
  // The states are looked up under the names ss prints for them.
  return MetricList{
      GaugeValue("sys.host.tcp.establish.count", s->at("ESTAB")),
      GaugeValue("sys.host.tcp.timewait.count", s->at("TIME-WAIT")),
      GaugeValue("sys.host.tcp.closewait.count", s->at("CLOSE-WAIT")),
  };
}

}  // namespace agent::collect
