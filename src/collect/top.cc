#include "collect/top.h"

#include <fmt/format.h>
#include <pwd.h>

#include <algorithm>

#include "collect/process_scan.h"
#include "collect/sys/meminfo.h"
#include "collect/sys/proc_info.h"
#include "log/log.h"

namespace agent::collect {
namespace {

std::string userName(uint32_t uid) {
  struct passwd pw {};
  struct passwd* found = nullptr;
  char buf[1024];
  if (::getpwuid_r(uid, &pw, buf, sizeof buf, &found) == 0 && found) return found->pw_name;
  return std::to_string(uid);
}

}  // namespace

Result<std::vector<TopUsage>> TopSampler::Sample(const Env& env, size_t count) {
  std::lock_guard g(mu_);
  // The scan is shared with the thread count and the updater lookups.
  auto scan = TakeProcessScan(env);
  if (!scan.ok()) return scan.status();
  const auto now = scan->At;

  struct Busy {
    int32_t pid;
    uint64_t ticks;
    std::string comm;
  };
  std::vector<Busy> busy;
  std::map<int32_t, Seen> seen;
  for (sys::ScannedProcess& p : scan->Processes) {
    const sys::PidStat& st = p.Stat;
    const uint64_t ticks = st.Utime + st.Stime;
    seen[p.Pid] = Seen{st.StartTime, ticks};
    auto it = last_.find(p.Pid);
    // A process that started during the period used all its time within it.
    const bool same =
        it != last_.end() && it->second.start == st.StartTime && it->second.ticks <= ticks;
    busy.push_back(Busy{p.Pid, same ? ticks - it->second.ticks : ticks, std::move(p.Stat.Comm)});
  }

  const auto since = lastAt_;
  last_ = std::move(seen);
  lastAt_ = now;
  std::vector<TopUsage> out;
  if (!since) return out;
  const double elapsed = std::chrono::duration<double>(now - *since).count();
  if (elapsed <= 0) return out;

  // Without the total, no share of memory can be told: nothing is sent
  // rather than shares of 0.
  auto m = sys::MemInfo(env);
  if (!m.ok() || m->MemTotal == 0) {
    if (!memUnknown_) {
      logger::ERROR("[funcs][Top] total memory unknown, no top processes sent:",
                    m.ok() ? Status::Error("MemTotal is 0") : m.status());
    }
    memUnknown_ = true;
    return out;
  }
  memUnknown_ = false;
  const double memTotal = static_cast<double>(m->MemTotal) * 1024;

  std::sort(busy.begin(), busy.end(), [](const Busy& a, const Busy& b) {
    return a.ticks != b.ticks ? a.ticks > b.ticks : a.pid < b.pid;
  });
  const double hz = static_cast<double>(sys::TicksPerSecond());
  for (const Busy& b : busy) {
    if (out.size() == count) break;
    auto h = sys::ProcessHandle::New(env, b.pid);
    if (!h.ok()) continue;
    // A process that ended meanwhile (or is not ours to look into) has no
    // figures: it is left out, and the next busiest takes its place.
    auto files = h->OpenFiles();
    if (!files.ok()) continue;
    auto rss = h->RSS();
    if (!rss.ok()) continue;
    auto uid = h->Uid();
    if (!uid.ok()) continue;
    TopUsage u;
    u.Pid = static_cast<uint32_t>(b.pid);
    u.Process = b.comm;
    u.User = userName(*uid);
    u.Cpu = static_cast<double>(b.ticks) / hz / elapsed * 100;
    u.Mem = static_cast<double>(*rss) * 100 / memTotal;
    u.File = static_cast<double>(*files);
    out.push_back(std::move(u));
  }
  return out;
}

std::optional<MetricList> Top(const Env& env, TopSampler& sampler) {
  auto usages = sampler.Sample(env);
  if (!usages.ok()) {
    logger::ERROR("[funcs][Top] get top5 info failed:", usages.status());
    return std::nullopt;
  }
  MetricList out;
  for (const TopUsage& u : *usages) {
    const std::string tag = fmt::format("pid={},process={},user={}", u.Pid, u.Process, u.User);
    out.push_back(GaugeValue("sys.host.topprocess.cpu.usage", u.Cpu, {tag}));
    out.push_back(GaugeValue("sys.host.topprocess.memory.usage", u.Mem, {tag}));
    out.push_back(GaugeValue("sys.host.topprocess.open.file", u.File, {tag}));
  }
  return out;
}

std::optional<MetricList> Top(const Env& env) {
  static TopSampler sampler;
  return Top(env, sampler);
}

}  // namespace agent::collect
