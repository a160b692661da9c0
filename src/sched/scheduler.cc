#include "sched/scheduler.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <random>
#include <thread>

#include "collect/agent_self.h"
#include "collect/cpu.h"
#include "collect/disk_space.h"
#include "collect/net.h"
#include "collect/disk_io.h"
#include "collect/load.h"
#include "collect/memory.h"
#include "collect/open_file.h"
#include "collect/process.h"
#include "collect/process_cpu.h"
#include "collect/socket_states.h"
#include "collect/top.h"
#include "common/clock.h"
#include "common/thread_name.h"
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


// A run longer than this is logged and no longer holds up other jobs.
constexpr std::chrono::seconds kRunLimit(10);

// Blocks until `stop` is requested (for ever without a stop source).
void waitUntil(std::stop_token stop) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lk(mu);
  cv.wait(lk, stop, [] { return false; });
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
        named("SocketStatSummaryMetrics", collect::SocketStatSummaryMetrics)},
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

void BuildMappers() { Mappers = BuildMappersFrom(*config::Config()); }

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
  // The stamp is wall time; the latency is measured on the monotonic clock,
  // which a clock step does not move.
  const auto start = Now();
  const auto began = GetClock().SteadyNow();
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
  int64_t latency =
      std::chrono::duration_cast<std::chrono::milliseconds>(GetClock().SteadyNow() - began).count();
  BuiltInCurrentLatency.store(latency);
  raiseMax(BuiltInMaxLatency, latency);
  if (values.empty()) return;

  const int64_t stamp = std::chrono::duration_cast<seconds>(start.time_since_epoch()).count();
  for (auto& v : values) {
    // Read per value: an address refresh shows in the very next value.
    v.set_endpoint(config::Config()->Ip.load());
    v.set_timestamp(stamp);
    v.set_frequency(period);
  }
  produce(std::move(values));
  LastUploadTime.store(NowUnix());
}

PeriodicJob RowJob(const FuncsAndInterval& row, const Producer& produce, std::stop_token stop) {
  const int64_t period = RowPeriod(row.Interval);
  // Spread the rows' first cycles over their first period.
  std::mt19937_64 gen(static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(Now().time_since_epoch()).count()));
  int64_t delay = std::uniform_int_distribution<int64_t>(0, period - 1)(gen);
  PeriodicJob job;
  job.name = "row " + (row.Fs.empty() ? std::string("(empty)") : GetFunctionName(row.Fs[0], "."));
  job.run = [row, period, produce] { RunCycle(row, period, produce); };
  job.period = [period]() -> std::optional<std::chrono::nanoseconds> { return seconds(period); };
  job.fixedRate = true;
  job.firstDelay = seconds(delay + period);
  job.limit = kRunLimit;
  job.stop = stop;
  return job;
}

void RowLoop(const FuncsAndInterval& row, const Producer& produce, std::stop_token stop) {
  TimerPool pool("row", 1, 0);
  pool.Add(RowJob(row, produce, stop));
  waitUntil(stop);
}

Collection StartCollect(const std::vector<FuncsAndInterval>& rows, Producer produce) {
  Collection c;
  SleepFor(seconds(1));
  if (!config::Config()->Transfer->Enabled) {
    logger::WARN("[cron][Collect] transfer is disable");
    return c;
  }
  c.pool = std::make_unique<TimerPool>("rows", 2, 2);
  for (const FuncsAndInterval& row : rows) c.pool->Add(RowJob(row, produce, {}));
  c.rows = rows.size();
  return c;
}

void Collect(Producer produce) {
  SleepFor(seconds(1));
  if (!config::Config()->Transfer->Enabled) {
    logger::WARN("[cron][Collect] transfer is disable");
    return;
  }
  for (const FuncsAndInterval& row : Mappers) SharedPool().Add(RowJob(row, produce, {}));
}

std::vector<wire::MetricValue> CollectOnce(const std::vector<FuncsAndInterval>& rows,
                                           std::chrono::seconds rateGap) {
  const HistoryFuncs history = HostHistoryFuncs();
  auto update = [&] {
    for (const auto* f :
         {&history.net, &history.process, &history.commonProcess, &history.cpu, &history.disk})
      (*f)();
  };
  update();
  SleepFor(rateGap);
  update();
  std::vector<wire::MetricValue> out;
  for (const FuncsAndInterval& row : rows)
    RunCycle(row, RowPeriod(row.Interval), [&out](std::vector<wire::MetricValue>&& vs) {
      for (auto& v : vs) out.push_back(std::move(v));
    });
  return out;
}

PeriodicJob HistoryJob(std::string name, const HistoryLoop& loop, std::stop_token stop) {
  PeriodicJob job;
  job.name = std::move(name);
  job.run = loop.update;
  job.period = [loop]() -> std::optional<std::chrono::nanoseconds> {
    auto cfg = config::Config();
    config::AtomicInt64& field = loop.period(*cfg);
    if (field.load() < 1) field.store(loop.fallback);
    // A period of 1 halved would be no pause at all: keep one second.
    return seconds(std::max<int64_t>(1, field.load() / loop.divisor));
  };
  job.fixedRate = false;  // the pause follows the update
  job.limit = kRunLimit;
  job.stop = stop;
  return job;
}

void RunHistoryLoop(const HistoryLoop& loop, std::stop_token stop) {
  TimerPool pool("history", 1, 0);
  pool.Add(HistoryJob("history", loop, stop));
  waitUntil(stop);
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

std::vector<PeriodicJob> DataHistoryJobs(const HistoryFuncs& f, std::stop_token stop) {
  std::vector<PeriodicJob> jobs{
      HistoryJob("net history", NetHistoryLoop(f.net), stop),
      HistoryJob("process history", ProcessHistoryLoop(f.process), stop),
      HistoryJob("common process history", CommonProcessHistoryLoop(f.commonProcess), stop),
  };
  PeriodicJob cpuDisk;
  cpuDisk.name = "cpu and disk history";
  cpuDisk.run = [cpu = f.cpu, disk = f.disk] {
    cpu();
    disk();
  };
  // On a fixed rate the reads stay one second apart, whatever they cost.
  cpuDisk.period = []() -> std::optional<std::chrono::nanoseconds> { return seconds(1); };
  cpuDisk.fixedRate = true;
  cpuDisk.limit = kRunLimit;
  cpuDisk.stop = stop;
  jobs.push_back(std::move(cpuDisk));
  return jobs;
}

void RunDataHistory(const HistoryFuncs& f, std::stop_token stop) {
  TimerPool pool("history", 2, 1);
  for (auto& job : DataHistoryJobs(f, stop)) pool.Add(std::move(job));
  waitUntil(stop);
}

namespace {

// The kernel-log watcher as a periodic job: it waits for the keyword rules,
// then looks at the messages file on every run.
PeriodicJob KernelLogJob(std::stop_token stop) {
  auto watcher =
      std::make_shared<klog::KernelLogWatcher>(klog::ProcessWatchOptions(config::Config()->Log->Logdir));
  auto next = std::make_shared<std::chrono::nanoseconds>(0);
  PeriodicJob job;
  job.name = "kernel log watcher";
  job.run = [watcher, next, stop] { *next = watcher->Step(stop); };
  job.period = [next]() -> std::optional<std::chrono::nanoseconds> { return *next; };
  job.fixedRate = false;
  // The first look reads the whole messages file.
  job.limit = std::chrono::seconds(60);
  job.stop = stop;
  return job;
}

}  // namespace

void InitDataHistory(std::stop_token stop) {
  // The kernel-log watcher records its position in the log directory; it idles
  // until keyword rules have been loaded.
  TimerPool pool("history", 2, 1);
  pool.Add(KernelLogJob(stop));
  for (auto& job : DataHistoryJobs(HostHistoryFuncs(), stop)) pool.Add(std::move(job));
  waitUntil(stop);
}

void StartDataHistory() {
  SharedPool().Add(KernelLogJob({}));
  for (auto& job : DataHistoryJobs(HostHistoryFuncs(), {})) SharedPool().Add(std::move(job));
}

}  // namespace agent::sched
