/*
 * Reads memory figures through sys::MemInfo and derives used and free memory and their percentages
 * of the total, plus swap percentages from the swap figures. The values are set on the memory
 * gauges, which are then registered once per process. They are returned as eight gauge values; a
 * failed read is logged and returns no list.
 */
#include "collect/memory.h"

#include "collect/gauges.h"
#include "collect/sys/meminfo.h"
#include "log/log.h"

namespace agent::collect {

std::optional<MetricList> MemMetrics(const Env& env) {
  auto info = sys::MemInfo(env);
  if (!info.ok()) {
    logger::ERROR("[funcs][MemMetrics] get memory info failed:", info.status());
    return std::nullopt;
  }
  const sys::Mem& m = *info;
  // Kernels before MemAvailable: approximate it from the reclaimable caches.
  uint64_t free = m.MemAvailable != 0 ? m.MemAvailable : m.MemFree + m.Buffers + m.Cached;
  // Figures read while they changed must not wrap around to 2^64.
  uint64_t used = m.MemTotal > free ? m.MemTotal - free : 0;

  // The percentages stay 0 when the total is 0, which also keeps the division defined. Example: a
  // total of 8000000 with 2000000 free gives 25.0 free and 75.0 used.
  double freePercent = 0, usedPercent = 0;
  if (m.MemTotal != 0) {
    freePercent =
        RoundOneDecimal(100.0 * static_cast<double>(free) / static_cast<double>(m.MemTotal));
    usedPercent =
        RoundOneDecimal(100.0 * static_cast<double>(used) / static_cast<double>(m.MemTotal));
  }
  // The swap percentages use the reported SwapUsed and SwapFree directly. A system without swap
  // gets 0 for both.
  double swapFreePercent = 0, swapUsedPercent = 0;
  if (m.SwapTotal != 0) {
    swapFreePercent =
        RoundOneDecimal(100.0 * static_cast<double>(m.SwapFree) / static_cast<double>(m.SwapTotal));
    swapUsedPercent =
        RoundOneDecimal(100.0 * static_cast<double>(m.SwapUsed) / static_cast<double>(m.SwapTotal));
  }

  // The percent gauges receive values already rounded to one decimal, while used and free are set
  // unrounded.
  ProMemUsed.Set(static_cast<double>(used));
  ProMemFree.Set(static_cast<double>(free));
  ProMemUsedPercent.Set(usedPercent);
  ProMemFreePercent.Set(freePercent);
  // The gauges are set before registration is attempted, so their values are in place whether or
  // not it succeeds.
  if (Status s = RegisterMemGaugesOnce(); !s.ok()) {
    // A collector never stops the agent; the values are still reported.
    logger::ERROR("[funcs][MemMetrics] register memory gauges failed:", s);
  }

  return MetricList{
      GaugeValue("sys.host.memory.used", static_cast<double>(used)),
      GaugeValue("sys.host.memory.free", static_cast<double>(free)),
      GaugeValue("sys.host.memory.swap.used", static_cast<double>(m.SwapUsed)),
      GaugeValue("sys.host.memory.swap.free", static_cast<double>(m.SwapFree)),
      GaugeValue("sys.host.memory.free.percent", freePercent),
      GaugeValue("sys.host.memory.used.percent", usedPercent),
      GaugeValue("sys.host.memory.swap.free.percent", swapFreePercent),
      GaugeValue("sys.host.memory.swap.used.percent", swapUsedPercent),
  };
}

}  // namespace agent::collect
