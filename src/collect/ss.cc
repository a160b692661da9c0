/*
 * Reports the same three socket-state gauges by running the ss tool through a ShellRunner. The
 * form without arguments uses sys::RunShell; the runner parameter lets a caller substitute its
 * own.
 */
#include "collect/ss.h"

#include "log/log.h"

namespace agent::collect {

std::optional<MetricList> SocketStatSummaryMetrics(const sys::ShellRunner& run) {
  auto s = sys::SocketStatSummary(run);
  // A failure of the tool or its parse is logged and yields no list rather than zeros.
  if (!s.ok()) {
    logger::ERROR("[funcs][SocketStatSummaryMetrics] get ss info failed:", s.status());
    return std::nullopt;
  }
  return MetricList{
      GaugeValue("sys.host.tcp.establish.count", s->at("ESTAB")),
      GaugeValue("sys.host.tcp.timewait.count", s->at("TIME-WAIT")),
      GaugeValue("sys.host.tcp.closewait.count", s->at("CLOSE-WAIT")),
  };
}

std::optional<MetricList> SocketStatSummaryMetrics() {
  return SocketStatSummaryMetrics(sys::RunShell);
}

}  // namespace agent::collect
