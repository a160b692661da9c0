#include "sched/scheduler.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "common/atomic_max.h"
#include "common/env.h"
#include "common/rand.h"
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

// A run longer than this is logged and no longer holds up other jobs.
constexpr std::chrono::seconds kRunLimit(10);

}  // namespace

int64_t RowPeriod(int64_t configured) { return configured < 1 ? 60 : configured; }

SchedSettings SchedSettingsOf(const config::GlobalConfig& cfg) {
  return SchedSettings{cfg.Ip.load(),
                       cfg.Transfer->Enabled,
                       cfg.Log->Logdir,
                       cfg.Interval->Net.load(),
                       cfg.Interval->Agent.load(),
                       cfg.Transfer->Interval.load()};
}

std::vector<FuncsAndInterval> BuildMappersFrom(const config::GlobalConfig& cfg, ConfigSource live,
                                               const Env& env) {
  std::vector<FuncsAndInterval> rows;
  for (const CollectorRow& row : CollectorTable()) {
    if (row.empty()) continue;
    FuncsAndInterval r;
    r.Interval = RowPeriod(ConfiguredPeriod(row.front().period, cfg));
    for (const CollectorRecord& c : row)
      r.Fs.push_back(named(c.name, [run = c.run, live, period = seconds(r.Interval), &env] {
        const std::shared_ptr<config::GlobalConfig> now = live();
        return run(RunContext{*now, period, env});
      }));
    rows.push_back(std::move(r));
  }
  return rows;
}

void BuildMappers(ConfigSource live) { Mappers = BuildMappersFrom(*live(), live); }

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

Waiting RunCycle(const FuncsAndInterval& row, int64_t period, const Producer& produce,
                 const SchedSettingsFn& settings, const Env& env) {
  // The stamp is wall time; the latency is measured on the monotonic clock,
  // which a clock step does not move.
  const auto start = env.Now();
  const auto began = env.SteadyNow();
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
      std::chrono::duration_cast<std::chrono::milliseconds>(env.SteadyNow() - began).count();
  BuiltInCurrentLatency.store(latency);
  RaiseMax(BuiltInMaxLatency, latency);
  if (values.empty()) return nullptr;

  const int64_t stamp = std::chrono::duration_cast<seconds>(start.time_since_epoch()).count();
  // Read once the values are in, not per value (a settings read copies
  // strings): an address refresh shows from the cycle after it on.
  const std::string ip = settings().ip;
  for (auto& v : values) {
    v.set_endpoint(ip);
    v.set_timestamp(stamp);
    v.set_frequency(period);
  }
  Waiting waiting = produce(std::move(values));
  LastUploadTime.store(env.NowUnix());
  return waiting;
}

namespace {

// A row as a pool job: a random pause within the first period, then a cycle
// on every tick of the period.
PeriodicJob rowJob(const FuncsAndInterval& row, const Producer& produce,
                   const SchedSettingsFn& settings, std::stop_token stop, const Env& env) {
  const int64_t period = RowPeriod(row.Interval);
  // Spread the rows' first cycles over their first period.
  const int64_t delay = RandInt(env, period);
  PeriodicJob job;
  job.name = "row " + (row.Fs.empty() ? std::string("(empty)") : GetFunctionName(row.Fs[0], "."));
  // The values of the last cycle that did not fit in the receive queue. A
  // row waits for them without a worker: its ticks pass until they are in,
  // as ticks that fall due during a long cycle do.
  auto waiting = std::make_shared<Waiting>();
  job.run = [row, period, produce, settings, waiting, &env] {
    if (*waiting && (*waiting)()) return;
    *waiting = RunCycle(row, period, produce, settings, env);
  };
  job.period = [period]() -> std::optional<std::chrono::nanoseconds> { return seconds(period); };
  job.fixedRate = true;
  job.firstDelay = seconds(delay + period);
  job.limit = kRunLimit;
  job.stop = stop;
  return job;
}

}  // namespace

size_t Collect(Producer produce, SchedSettingsFn settings, TimerPool& pool,
               const std::vector<FuncsAndInterval>& rows, std::stop_token stop, const Env& env) {
  env.SleepFor(seconds(1));
  if (!settings().transferEnabled) {
    logger::WARN("[cron][Collect] transfer is disable");
    return 0;
  }
  for (const FuncsAndInterval& row : rows) pool.Add(rowJob(row, produce, settings, stop, env));
  return rows.size();
}

void Collect(Producer produce, SchedSettingsFn settings) {
  Collect(std::move(produce), std::move(settings), SharedPool(), Mappers);
}

std::vector<wire::MetricValue> CollectOnce(const std::vector<FuncsAndInterval>& rows,
                                           std::chrono::seconds rateGap,
                                           const SchedSettingsFn& settings,
                                           const ConfigSource& live, const Env& env) {
  const HistoryFuncs history = HostHistoryFuncs(settings, live, env);
  auto update = [&] {
    for (const auto* f :
         {&history.net, &history.process, &history.commonProcess, &history.cpu, &history.disk})
      (*f)();
  };
  update();
  env.SleepFor(rateGap);
  update();
  std::vector<wire::MetricValue> out;
  for (const FuncsAndInterval& row : rows)
    RunCycle(
        row, RowPeriod(row.Interval),
        [&out](std::vector<wire::MetricValue>&& vs) {
          for (auto& v : vs) out.push_back(std::move(v));
          return Waiting{};
        },
        settings, env);
  return out;
}

namespace {

// A history loop: update, read the period (below 1: `fallback`, which is
// also handed to the fallback writer), pause period / divisor seconds (at
// least one), repeat.
struct HistoryLoop {
  HistoryJob job;
  int64_t SchedSettings::*period;
  int64_t fallback = 60;
  int64_t divisor = 1;
};

PeriodicJob historyJob(std::string name, std::function<void()> update, const HistoryLoop& loop,
                       const SchedSettingsFn& settings, const HistoryFallbackWriter& writeFallback,
                       std::stop_token stop) {
  PeriodicJob job;
  job.name = std::move(name);
  job.run = std::move(update);
  job.period = [loop, settings, writeFallback]() -> std::optional<std::chrono::nanoseconds> {
    int64_t period = settings().*loop.period;
    if (period < 1) {
      period = loop.fallback;
      if (writeFallback) writeFallback(loop.job, period);
    }
    // A period of 1 halved would be no pause at all: keep one second.
    return seconds(std::max<int64_t>(1, period / loop.divisor));
  };
  job.fixedRate = false;  // the pause follows the update
  job.limit = kRunLimit;
  job.stop = stop;
  return job;
}

const HistoryLoop kNetHistory{HistoryJob::kNet, &SchedSettings::netInterval, 60, 1};
const HistoryLoop kProcessHistory{HistoryJob::kProcess, &SchedSettings::agentInterval, 10, 1};
const HistoryLoop kCommonProcessHistory{HistoryJob::kCommonProcess,
                                        &SchedSettings::transferInterval, 60, 2};

// The kernel-log watcher as a periodic job: it waits for the keyword rules,
// then looks at the messages file on every run.
PeriodicJob kernelLogJob(std::function<std::chrono::nanoseconds(std::stop_token)> step,
                         std::stop_token stop) {
  auto next = std::make_shared<std::chrono::nanoseconds>(0);
  PeriodicJob job;
  job.name = "kernel log watcher";
  job.run = [step = std::move(step), next, stop] { *next = step(stop); };
  job.period = [next]() -> std::optional<std::chrono::nanoseconds> { return *next; };
  job.fixedRate = false;
  // The first look reads the whole messages file.
  job.limit = std::chrono::seconds(60);
  job.stop = stop;
  return job;
}

// The updater of each HistoryJob, in the enumeration's order.
constexpr std::function<void()> HistoryFuncs::*kHistorySlot[] = {
    &HistoryFuncs::net, &HistoryFuncs::process, &HistoryFuncs::commonProcess, &HistoryFuncs::cpu,
    &HistoryFuncs::disk};

}  // namespace

HistoryFuncs HostHistoryFuncs(const SchedSettingsFn& settings, ConfigSource live, const Env& env) {
  // Failures are logged by the updaters themselves. The kernel-log watcher
  // records its position in the log directory; it idles until keyword rules
  // have been loaded.
  klog::WatchOptions opts = klog::ProcessWatchOptions(settings().logDir);
  opts.env = &env;
  auto watcher = std::make_shared<klog::KernelLogWatcher>(std::move(opts));
  HistoryFuncs f;
  f.kernelLog = [watcher](std::stop_token stop) { return watcher->Step(stop); };
  for (const CollectorRow& row : CollectorTable())
    for (const CollectorRecord& c : row) {
      if (!c.history) continue;
      std::function<void()>& slot = f.*kHistorySlot[static_cast<size_t>(c.history->job)];
      // Updaters that share a job run in table order.
      slot = [before = slot, update = c.history->update, live, &env] {
        if (before) before();
        update(*live(), env);
      };
    }
  return f;
}

HistoryFallbackWriter HistoryFallbackInto(ConfigSource live) {
  return [live = std::move(live)](HistoryJob job, int64_t period) {
    const std::shared_ptr<config::GlobalConfig> cfg = live();
    config::AtomicInt64* field = nullptr;
    switch (job) {
      case HistoryJob::kNet:
        field = &cfg->Interval->Net;
        break;
      case HistoryJob::kProcess:
        field = &cfg->Interval->Agent;
        break;
      case HistoryJob::kCommonProcess:
        field = &cfg->Transfer->Interval;
        break;
      case HistoryJob::kCpu:
      case HistoryJob::kDisk:
        return;  // no configured period
    }
    // A reload since the period was read may have brought a valid one.
    if (field != nullptr && field->load() < 1) field->store(period);
  };
}

void InitDataHistory(TimerPool& pool, const HistoryFuncs& f, SchedSettingsFn settings,
                     HistoryFallbackWriter fallback, std::stop_token stop) {
  auto add = [&](std::string name, const std::function<void()>& update, const HistoryLoop& loop) {
    if (update) pool.Add(historyJob(std::move(name), update, loop, settings, fallback, stop));
  };
  add("net history", f.net, kNetHistory);
  add("process history", f.process, kProcessHistory);
  add("common process history", f.commonProcess, kCommonProcessHistory);
  if (f.kernelLog) pool.Add(kernelLogJob(f.kernelLog, stop));
  if (f.cpu || f.disk) {
    PeriodicJob cpuDisk;
    cpuDisk.name = "cpu and disk history";
    cpuDisk.run = [cpu = f.cpu, disk = f.disk] {
      if (cpu) cpu();
      if (disk) disk();
    };
    cpuDisk.period = []() -> std::optional<std::chrono::nanoseconds> { return seconds(1); };
    // The pause follows the reads: on a fixed rate, a slow CPU read in one
    // cycle and a quick one in the next put two disk reads less than a second
    // apart, and the disk collector then had no whole second to report.
    cpuDisk.fixedRate = false;
    cpuDisk.limit = kRunLimit;
    cpuDisk.stop = stop;
    pool.Add(std::move(cpuDisk));
  }
}

void InitDataHistory(SchedSettingsFn settings, ConfigSource live) {
  HistoryFuncs f = HostHistoryFuncs(settings, live);
  InitDataHistory(SharedPool(), f, std::move(settings), HistoryFallbackInto(std::move(live)));
}

}  // namespace agent::sched
