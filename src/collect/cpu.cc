/*
 * Turns the two newest /proc/stat snapshots into per-CPU time shares. CurrentProcStat reads and
 * parses the file, and CpuStatHistory::Push shifts each new snapshot in under an exclusive lock.
 * Metrics walks the newest snapshot under a shared lock and pairs each CPU with its entry in the
 * previous snapshot through Delta; each share is 100 × counter difference / Total difference. A
 * CPU whose counters fell, or whose shares come out NaN, is skipped for that run. One process-wide
 * history sits behind the free functions, and ProcStatsJson renders a snapshot pair for the cache
 * API.
 */
#include "collect/cpu.h"

#include <cmath>
#include <mutex>

#include "collect/catalogue.h"
#include "collect/gauges.h"
#include "common/file.h"
#include "common/json.h"
#include "log/log.h"

namespace agent::collect {
namespace {

// The share of one field over the last interval, 100 * dX / dT. A CPU
// missing from the previous snapshot (just came online) gives 0/0 = NaN.
struct Delta {
  // Stays 0 when the CPU has no previous entry, so every share then divides by zero and Metrics
  // drops that CPU.
  double dT = 0;
  const CpuUsage* now = nullptr;
  const CpuUsage* prev = nullptr;
  // `field` is a pointer to a CpuUsage counter member, so one method serves every field. The
  // difference is taken in uint64_t, so a counter that fell would wrap to a huge value;
  // wentBackwards and cpuIowait keep such intervals out.
  double share(uint64_t CpuUsage::*field) const {
    double dX = prev ? static_cast<double>(now->*field - prev->*field) : 0;
    return 100 * dX / dT;
  }
};

Delta delta(const ProcStat& newest, const ProcStat* previous, const std::string& cpu) {
  Delta d;
  // Metrics passes names taken from newest.Cpus, so at() finds the entry.
  d.now = &newest.Cpus.at(cpu);
  if (previous) {
    auto it = previous->Cpus.find(cpu);
    // A CPU present only in the newest snapshot leaves prev null and dT at 0.
    if (it != previous->Cpus.end()) {
      d.prev = &it->second;
      d.dT = static_cast<double>(d.now->Total - d.prev->Total);
    }
  }
  return d;
}

double cpuUsage(const Delta& d) {
  double dIdle = d.prev ? static_cast<double>(d.now->Idle - d.prev->Idle) : 0;
  // Example: Total goes from 1000 to 1200 and Idle from 800 to 850, so dT is 200 and dIdle is 50,
  // and usage is 100 × (200 − 50) / 200 = 75.
  return 100 * (d.dT - dIdle) / d.dT;
}

// The kernel's per-CPU iowait counter can go backwards.
double cpuIowait(const Delta& d) {
  // Returns 0 instead of the wrapped difference. Iowait is absent from wentBackwards, so a falling
  // iowait on its own does not cost the CPU its other nine shares.
  if (d.prev && d.now->Iowait < d.prev->Iowait) {
    logger::WARN(
        "[funcs][cpuIowait] procStatHistory[0].Cpu.Iowait is less than "
        "procStatHistory[1].Cpu.Iowait");
    return 0;
  }
  return d.share(&CpuUsage::Iowait);
}

// A counter other than iowait (which has its own guard) that went backwards,
// or a Total that did not advance past the previous one: the shares of this
// interval would be absurd.
bool wentBackwards(const Delta& d) {
  if (!d.prev) return false;
  // Total is checked too: a smaller Total would make dT wrap, and every share would then be close
  // to 0.
  for (uint64_t CpuUsage::*f :
       {&CpuUsage::User, &CpuUsage::Nice, &CpuUsage::System, &CpuUsage::Idle, &CpuUsage::Irq,
        &CpuUsage::SoftIrq, &CpuUsage::Steal, &CpuUsage::Guest, &CpuUsage::Total})
    if (d.now->*f < d.prev->*f) return true;
  return false;
}

}  // namespace

Result<ProcStat> CurrentProcStat(const Env& env) {
  auto text = ToString(env.HostPath("/proc/stat"));
  if (!text.ok()) {
    logger::ERROR("[funcs][CurrentProcStat] read /proc/stat failed:", text.status());
    return text.status();
  }
  return sys::ParseProcStat(*text);
}

Status CpuStatHistory::Update(const Env& env) {
  auto s = CurrentProcStat(env);
  if (!s.ok()) return s.status();
  Push(std::move(s).value());
  return Status::OK();
}

void CpuStatHistory::Push(ProcStat s) {
  std::unique_lock lk(psLock);
  auto& [newest, previous] = procStatHistory;
  // The adjustment runs only once both slots are filled; the first two pushes just shift.
  if (newest && previous) {
    for (auto& [name, usage] : s.Cpus) {
      auto it = newest->Cpus.find(name);
      // Example: newest holds cpu0 with Total 500 and previous holds it with 400. An incoming cpu0
      // still at 500 takes newest's record, and newest's slot takes previous's 400 record. After
      // the shift the pair is again 500 over 400, so the shares repeat the last advancing interval
      // instead of giving 0/0.
      if (it == newest->Cpus.end() || it->second.Total != usage.Total) continue;
      // Standing still: keep the last interval in which this CPU advanced.
      usage = it->second;
      auto old = previous->Cpus.find(name);
      if (old != previous->Cpus.end()) it->second = old->second;
    }
  }
  // The old previous snapshot is discarded here.
  previous = std::move(newest);
  newest = std::move(s);
}

bool CpuStatHistory::Prepared() const {
  std::shared_lock lk(psLock);
  return procStatHistory[0] && procStatHistory[1];
}

std::array<std::optional<ProcStat>, 2> CpuStatHistory::Snapshots() const {
  // Takes an exclusive lock although it only reads. The returned copy lets callers use the
  // snapshots without holding the lock.
  std::unique_lock lk(psLock);
  return procStatHistory;
}

std::optional<MetricList> CpuStatHistory::Metrics() const {
  MetricList out;
  // Held for the whole run so the maps walked here cannot change underneath.
  std::shared_lock lk(psLock);
  // Before two snapshots exist the result is an empty list rather than nullopt, and the four
  // softirq counts are not emitted.
  if (!procStatHistory[0] || !procStatHistory[1]) return out;
  const ProcStat& newest = *procStatHistory[0];
  const ProcStat* previous = &*procStatHistory[1];
  int higher50 = 0, higher70 = 0, higher85 = 0, higher90 = 0;
  for (const auto& [name, usage] : newest.Cpus) {
    Delta d = delta(newest, previous, name);
    if (wentBackwards(d)) {
      logger::WARNF("[funcs][CpuMetrics] counters went backwards, no shares this interval. cpu: {}",
                    name);
      continue;
    }
    double usageShare = cpuUsage(d);
    double idle = d.share(&CpuUsage::Idle);
    double iowait = cpuIowait(d);
    double irq = d.share(&CpuUsage::Irq);
    double softirq = d.share(&CpuUsage::SoftIrq);
    double user = d.share(&CpuUsage::User);
    double nice = d.share(&CpuUsage::Nice);
    double system = d.share(&CpuUsage::System);
    double steal = d.share(&CpuUsage::Steal);
    double guest = d.share(&CpuUsage::Guest);
    const double shares[] = {usageShare, idle, iowait, irq,   softirq,
                             user,       nice, system, steal, guest};
    bool nan = false;
    // One NaN share drops all ten values of that CPU, and that CPU is not counted in the softirq
    // totals either.
    for (double v : shares) nan = nan || std::isnan(v);
    if (nan) {
      logger::ERRORF("[funcs][CpuMetrics] Value nan exist. cpu: {}, total: {} \n", name,
                     usage.Total);
      continue;
    }
    // Only individual CPU lines are counted. For example, a softirq share of 72 adds 1 to the 50
    // and 70 counts and nothing to the 85 and 90 counts.
    if (name != "cpu") {
      higher50 += softirq >= 50;
      higher70 += softirq >= 70;
      higher85 += softirq >= 85;
      higher90 += softirq >= 90;
    }
    const struct {
      prom::GaugeVec& gauge;
      const define::Metric& metric;
      double value;
    } rows[] = {
        {ProCpuUsage, define::CpuUsage, usageShare},
        {ProCpuIowait, define::CpuIoWait, iowait},
        {ProCpuIrq, define::CpuIrq, irq},
        {ProCpuSoftIrq, define::CpuSoftIrq, softirq},
        {ProcCpuIdle, define::CpuIdle, idle},
        {ProcCpuUser, define::CpuUser, user},
        {ProcCpuNice, define::CpuNice, nice},
        {ProcCpuSystem, define::CpuSystem, system},
        {ProcCpuSteal, define::CpuSteal, steal},
        {ProcCpuGuest, define::CpuGuest, guest},
    };
    std::string tag = "cpu=" + name;
    for (const auto& r : rows) {
      // The gauge is labelled with the bare CPU name, while the emitted value carries the
      // "cpu=<name>" tag.
      r.gauge.Set(r.value, {name});
      out.push_back(GaugeValue(r.metric.Name, r.value, {tag}));
    }
  }
  // Appended even when every CPU was skipped, in which case all four are 0.
  out.push_back(GaugeValue(define::CpuSoftIrqHigher50.Name, higher50));
  out.push_back(GaugeValue(define::CpuSoftIrqHigher70.Name, higher70));
  out.push_back(GaugeValue(define::CpuSoftIrqHigher85.Name, higher85));
  out.push_back(GaugeValue(define::CpuSoftIrqHigher90.Name, higher90));
  return out;
}

CpuStatHistory& GCpuStatHistory() {
  // A function-local static, initialised once on first use; the language makes that initialisation
  // thread-safe.
  static CpuStatHistory h;
  return h;
}

Status UpdateCpuStat(const Env& env) { return GCpuStatHistory().Update(env); }
bool CpuPrepared() { return GCpuStatHistory().Prepared(); }
std::array<std::optional<ProcStat>, 2> GetProcStats() { return GCpuStatHistory().Snapshots(); }
std::optional<MetricList> CpuMetrics() { return GCpuStatHistory().Metrics(); }

std::string ProcStatsJson(const std::array<std::optional<ProcStat>, 2>& stats) {
  json::Writer w;
  w.BeginArray();
  for (const auto& s : stats) {
    // A missing snapshot is written as null, so the array always keeps its two elements.
    if (!s) {
      w.Null();
      continue;
    }
    w.BeginObject();
    w.Key("Cpus");
    w.BeginObject();
    for (const auto& [name, u] : s->Cpus) {
      w.Key(name);
      w.BeginObject();
      const std::pair<const char*, uint64_t> fields[] = {
          {"User", u.User},     {"Nice", u.Nice},  {"System", u.System},   {"Idle", u.Idle},
          {"Iowait", u.Iowait}, {"Irq", u.Irq},    {"SoftIrq", u.SoftIrq}, {"Steal", u.Steal},
          {"Guest", u.Guest},   {"Total", u.Total}};
      for (const auto& [k, v] : fields) {
        w.Key(k);
        w.Uint(v);
      }
      w.EndObject();
    }
    w.EndObject();
    const std::pair<const char*, uint64_t> counters[] = {{"Ctxt", s->Ctxt},
                                                         {"Processes", s->Processes},
                                                         {"ProcsRunning", s->ProcsRunning},
                                                         {"ProcsBlocked", s->ProcsBlocked}};
    for (const auto& [k, v] : counters) {
      w.Key(k);
      w.Uint(v);
    }
    w.EndObject();
  }
  w.EndArray();
  return w.Take();
}

}  // namespace agent::collect
