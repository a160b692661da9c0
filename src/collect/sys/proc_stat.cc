/*
 * Turns the text of /proc/stat into a ProcStat. ParseProcStat splits the text into lines, and
 * parseLine splits each line into words. Any line whose name starts with "cpu" goes to
 * parseCpuFields, and the four named scheduler counters are stored directly. The two ToString
 * forms render the result for diagnostics, with the CPU map in the order of its keys.
 */
#include "collect/sys/proc_stat.h"

#include <fmt/format.h>

#include "collect/sys/fields.h"
#include "log/log.h"

namespace agent::collect::sys {
namespace {

CpuUsage parseCpuFields(const std::vector<std::string_view>& words) {
  CpuUsage u;
  // Word i, counting from 1, lands in byPosition[i - 1]. Words after the ninth, such as
  // guest_nice, still add to Total but have no field of their own.
  uint64_t* byPosition[] = {&u.User, &u.Nice,    &u.System, &u.Idle, &u.Iowait,
                            &u.Irq,  &u.SoftIrq, &u.Steal,  &u.Guest};
  for (size_t i = 1; i < words.size(); ++i) {
    auto v = ParseUint(words[i]);
    if (!v.ok()) {
      logger::WARN("[funcs][parseCpuFields] strconv.ParseUint failed:", v.status());
      continue;
    }
    u.Total += *v;
    if (i <= 9) *byPosition[i - 1] = *v;
  }
  return u;
}

void parseLine(std::string_view line, ProcStat& s) {
  auto words = Fields(line);
  if (words.size() < 2) return;
  std::string_view name = words[0];
  // The prefix test accepts "cpu", "cpu0", "cpu1" and so on alike. A repeated name replaces the
  // earlier entry in the map.
  if (name.substr(0, 3) == "cpu") {
    s.Cpus[std::string(name)] = parseCpuFields(words);
    return;
  }
  uint64_t* field = nullptr;
  if (name == "ctxt") {
    field = &s.Ctxt;
  } else if (name == "processes") {
    field = &s.Processes;
  } else if (name == "procs_running") {
    field = &s.ProcsRunning;
  } else if (name == "procs_blocked") {
    field = &s.ProcsBlocked;
  }
  if (!field) return;
  // A counter that does not parse is stored as 0 without a warning, unlike the CPU fields.
  auto v = ParseUint(words[1]);
  *field = v.ok() ? *v : 0;
}

}  // namespace

ProcStat ParseProcStat(std::string_view text) {
  ProcStat s;
  for (std::string_view line : Lines(text)) parseLine(line, s);
  return s;
}

std::string ToString(const CpuUsage& u) {
  return fmt::format(
      "{{User:{}, Nice:{}, System:{}, Idle:{}, Iowait:{}, Irq:{}, SoftIrq:{}, Steal:{}, Guest:{}, "
      "Total:{}}}",
      u.User, u.Nice, u.System, u.Idle, u.Iowait, u.Irq, u.SoftIrq, u.Steal, u.Guest, u.Total);
}

std::string ToString(const ProcStat& s) {
  std::string cpus = "map[";
  bool first = true;
  for (const auto& [name, u] : s.Cpus) {
    if (!first) cpus += " ";
    first = false;
    cpus += name + ":" + ToString(u);
  }
  cpus += "]";
  return fmt::format("{{Cpus:{}, Ctxt:{}, Processes:{}, ProcsRunning:{}, ProcsBlocking:{}}}", cpus,
                     s.Ctxt, s.Processes, s.ProcsRunning, s.ProcsBlocked);
}

}  // namespace agent::collect::sys
