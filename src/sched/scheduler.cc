#include "sched/scheduler.h"

#include <chrono>
#include <random>
#include <thread>

#include "collect/agent_self.h"
#include "collect/cpu.h"
#include "collect/dfstat.h"
#include "collect/ifstat.h"
#include "collect/iostat.h"
#include "collect/load.h"
#include "collect/memory.h"
#include "collect/open_file.h"
#include "collect/process.h"
#include "collect/process_cpu.h"
#include "collect/ss.h"
#include "collect/top.h"
#include "common/clock.h"
#include "klog/kernel_log.h"
#include "log/log.h"

namespace agent::sched {

std::vector<FuncsAndInterval> Mappers;

std::atomic<int64_t> BuiltInProcesNum{0};
std::atomic<int64_t> BuiltInCurrentLatency{0};
std::atomic<int64_t> BuiltInMaxLatency{0};
std::atomic<int64_t> LastUploadTime{0};

namespace {

using std::chrono::seconds;

NamedFunc named(std::string name, collect::CollectorFunc fn) {
  return NamedFunc{"agent/funcs." + std::move(name), std::move(fn)};
}

void raiseMax(std::atomic<int64_t>& max, int64_t v) {
  int64_t cur = max.load();
  while (v > cur && !max.compare_exchange_weak(cur, v)) {
  }
}

std::shared_ptr<config::GlobalConfig> liveConfig() {
  auto cfg = config::Config();
  return cfg ? cfg : std::make_shared<config::GlobalConfig>();
}

}  // namespace

int64_t RowPeriod(int64_t configured) { return configured < 1 ? 60 : configured; }

std::vector<FuncsAndInterval> BuildMappersFrom(const config::GlobalConfig& cfg) {
  const int64_t transfer = RowPeriod(cfg.Transfer->Interval.load());
  const auto& iv = *cfg.Interval;
  return {
      {{named("PortMetrics", collect::PortMetrics),
        named("ProcessMetricsSafe", collect::ProcessMetricsSafe)},
       transfer},
      {{named("IOStatsMetrics", collect::IOStatsMetrics)}, RowPeriod(iv.DiskIo)},
      {{named("Top", [] { return collect::Top(); }),
        named("SocketStatSummaryMetrics", [] { return collect::SocketStatSummaryMetrics(); })},
       transfer},
      {{named("LoadAvgMetrics", collect::LoadAvgMetrics)}, RowPeriod(iv.Load)},
      {{named("MemMetrics", collect::MemMetrics)}, RowPeriod(iv.Mem)},
      {{named("CpuMetrics", collect::CpuMetrics)}, RowPeriod(iv.Cpu)},
      {{named("NetMetrics", collect::NetMetrics)}, RowPeriod(iv.Net)},
      {{named("DfMetrics", [] { return collect::DfMetrics(); })}, transfer},
      {{named("AgentMetrics", [] { return collect::AgentMetrics(); })}, RowPeriod(iv.Agent)},
      {{named("ProcessPercent", collect::ProcessPercent)}, transfer},
      {{named("AgentAddrResolution", collect::AgentAddrResolution)}, transfer},
      {{named("AgentRetry", collect::AgentRetry)}, transfer},
      {{named("FilledDataMetrics", collect::FilledDataMetrics)}, transfer},
      {{named("KernelLog", klog::KernelLog)}, transfer},
      {{named("OpenFileNum", collect::OpenFileNum)}, transfer},
  };
}

void BuildMappers() { Mappers = BuildMappersFrom(*liveConfig()); }

std::string GetFunctionName(const NamedFunc& f, std::string_view seps) {
  std::string_view name = f.Name;
  if (seps.empty()) return f.Name;
  // The last non-empty field.
  size_t end = name.size();
  while (end > 0 && seps.find(name[end - 1]) != std::string_view::npos) --end;
  size_t begin = end;
  while (begin > 0 && seps.find(name[begin - 1]) == std::string_view::npos) --begin;
  return std::string(name.substr(begin, end - begin));
}

void RunCycle(const FuncsAndInterval& row, int64_t period, const Producer& produce) {
  const auto start = Now();
  collect::MetricList values;
  for (const NamedFunc& f : row.Fs) {
    std::optional<collect::MetricList> items = f.Fn();
    if (!items) {
      logger::ERRORF("[cron][collect] items is nil, func name: {}\n", GetFunctionName(f, ""));
      continue;
    }
    if (items->empty()) {
      logger::INFOF("[cron][collect] items length is 0, func name: {}\n", GetFunctionName(f, ""));
      continue;
    }
    for (auto& v : *items) values.push_back(std::move(v));
  }
  BuiltInProcesNum.fetch_add(static_cast<int64_t>(values.size()));
  int64_t latency = std::chrono::duration_cast<std::chrono::milliseconds>(Now() - start).count();
  BuiltInCurrentLatency.store(latency);
  raiseMax(BuiltInMaxLatency, latency);
  if (values.empty()) return;

  const int64_t stamp = std::chrono::duration_cast<seconds>(start.time_since_epoch()).count();
  for (auto& v : values) {
    // Read per value: an address refresh shows in the very next value.
    auto cfg = config::Config();
    v.set_endpoint(cfg ? cfg->Ip.load() : std::string());
    v.set_timestamp(stamp);
    v.set_frequency(period);
    produce(std::move(v));
  }
  LastUploadTime.store(NowUnix());
}

void RowLoop(const FuncsAndInterval& row, const Producer& produce, std::stop_token stop) {
  const int64_t period = RowPeriod(row.Interval);
  // Spread the rows' first cycles over their first period.
  std::mt19937_64 gen(static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(Now().time_since_epoch()).count()));
  int64_t delay = std::uniform_int_distribution<int64_t>(0, period - 1)(gen);
  if (!SleepFor(seconds(delay), stop)) return;

  Clock& clock = GetClock();
  auto next = clock.SteadyNow() + seconds(period);
  while (!stop.stop_requested()) {
    auto now = clock.SteadyNow();
    if (next > now && !SleepFor(next - now, stop)) return;
    if (stop.stop_requested()) return;
    RunCycle(row, period, produce);
    now = clock.SteadyNow();
    next += seconds(period);
    // Ticks missed during a long cycle: one waits (it runs at once), the
    // others are dropped.
    while (next + seconds(period) <= now) next += seconds(period);
  }
}

std::vector<std::jthread> StartCollect(const std::vector<FuncsAndInterval>& rows,
                                       Producer produce) {
  std::vector<std::jthread> loops;
  SleepFor(seconds(1));
  if (!liveConfig()->Transfer->Enabled) {
    logger::WARN("[cron][Collect] transfer is disable");
    return loops;
  }
  for (const FuncsAndInterval& row : rows) {
    loops.emplace_back([row, produce](std::stop_token stop) { RowLoop(row, produce, stop); });
  }
  return loops;
}

void Collect(Producer produce) {
  for (std::jthread& t : StartCollect(Mappers, std::move(produce))) t.detach();
}

void RunHistoryLoop(const HistoryLoop& loop, std::stop_token stop) {
  while (!stop.stop_requested()) {
    loop.update();
    auto cfg = liveConfig();
    config::AtomicInt64& field = loop.period(*cfg);
    if (field.load() < 1) field.store(loop.fallback);
    // A period of 1 halved would be no pause at all: keep one second.
    int64_t pause = std::max<int64_t>(1, field.load() / loop.divisor);
    if (!SleepFor(seconds(pause), stop)) return;
  }
}

HistoryLoop NetHistoryLoop(std::function<void()> update) {
  return {std::move(update),
          [](config::GlobalConfig& c) -> config::AtomicInt64& { return c.Interval->Net; }, 60, 1};
}

HistoryLoop ProcessHistoryLoop(std::function<void()> update) {
  return {std::move(update),
          [](config::GlobalConfig& c) -> config::AtomicInt64& { return c.Interval->Agent; }, 10, 1};
}

HistoryLoop CommonProcessHistoryLoop(std::function<void()> update) {
  return {std::move(update),
          [](config::GlobalConfig& c) -> config::AtomicInt64& { return c.Transfer->Interval; }, 60,
          2};
}

HistoryFuncs HostHistoryFuncs() {
  // Failures are logged by the updaters themselves.
  return HistoryFuncs{
      [] { (void)collect::UpdateIfStats(); },     [] { collect::UpdateProcessStat(); },
      [] { collect::UpdateCommonProcessStat(); }, [] { (void)collect::UpdateCpuStat(); },
      [] { (void)collect::UpdateDiskStats(); },
  };
}

void RunDataHistory(const HistoryFuncs& f, std::stop_token stop) {
  // The loops end with `stop`; the threads are joined when this returns.
  std::jthread net([&] { RunHistoryLoop(NetHistoryLoop(f.net), stop); });
  std::jthread process([&] { RunHistoryLoop(ProcessHistoryLoop(f.process), stop); });
  std::jthread common([&] { RunHistoryLoop(CommonProcessHistoryLoop(f.commonProcess), stop); });
  // The kernel-log watcher starts here once it lands.
  while (!stop.stop_requested()) {
    f.cpu();
    f.disk();
    if (!SleepFor(seconds(1), stop)) return;
  }
}

void InitDataHistory(std::stop_token stop) {
  // The kernel-log watcher records its position in the log directory; it idles
  // until keyword rules have been loaded.
  std::jthread klogWatcher([dir = liveConfig()->Log->Logdir](std::stop_token st) {
    klog::CollectKernelLog(dir, st);
  });
  std::stop_callback stopWatcher(stop, [&] { klogWatcher.request_stop(); });
  RunDataHistory(HostHistoryFuncs(), stop);
}

}  // namespace agent::sched
