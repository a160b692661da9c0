/*
 * Reads the three load averages through sys::LoadAvg, sets the unlabelled load gauges to them and
 * returns them as three gauge values. A failed read is logged and gives no list, leaving the
 * gauges at their last values.
 */
#include "collect/load.h"

#include "collect/catalogue.h"
#include "collect/gauges.h"
#include "collect/sys/loadavg.h"
#include "log/log.h"

namespace agent::collect {

std::optional<MetricList> LoadAvgMetrics(const Env& env) {
  auto l = sys::LoadAvg(env);
  if (!l.ok()) {
    logger::ERROR("[funcs][LoadAvgMetrics] get loadavg failed:", l.status());
    return std::nullopt;
  }
  ProLoadAvg1Min.Set(l->Avg1min);
  ProLoadAvg5Min.Set(l->Avg5min);
  ProLoadAvg15Min.Set(l->Avg15min);
  return MetricList{
      GaugeValue(define::LoadAvg1Min.Name, l->Avg1min),
      GaugeValue(define::LoadAvg5Min.Name, l->Avg5min),
      GaugeValue(define::LoadAvg15Min.Name, l->Avg15min),
  };
}

}  // namespace agent::collect
