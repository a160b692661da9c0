#include "collect/top.h"

#include <fmt/format.h>

#include "log/log.h"

namespace agent::collect {

std::optional<MetricList> Top(const sys::ShellRunner& run) {
  auto usages = sys::Top(run);
  if (!usages.ok()) {
    logger::ERROR("[funcs][Top] get top5 info failed:", usages.status());
    return std::nullopt;
  }
  MetricList out;
  for (const sys::TopUsage& u : *usages) {
    const std::string tag = fmt::format("pid={},process={},user={}", u.Pid, u.Process, u.User);
    out.push_back(GaugeValue("sys.host.topprocess.cpu.usage", u.Cpu, {tag}));
    out.push_back(GaugeValue("sys.host.topprocess.memory.usage", u.Mem, {tag}));
    out.push_back(GaugeValue("sys.host.topprocess.open.file", u.File, {tag}));
  }
  return out;
}

std::optional<MetricList> Top() { return collect::Top(sys::RunShell); }

}  // namespace agent::collect
