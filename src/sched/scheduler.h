// The collection scheduler: a table of collector rows with their periods
// (Mappers), one loop per row that runs the row's collectors on its period
// and stamps every value with the host address, the cycle's second and the
// period before handing it on, and the history loops that refresh the data
// some collectors compute rates from.
//
// Every loop is a job of a small timer-driven pool (timer_pool.h) rather
// than a thread of its own.
//
// Start-up hands in the readers of the configuration: BuildMappers(live)
// once; InitDataHistory(settings, live); Collect(producer, settings) once,
// where the producer hands values to the receive queue without waiting. The
// collectors, the history updaters and the cycles read the host and the clock
// through the Env handed in (kept by reference; Env::Default() by default).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "collect/metric_value.h"
#include "config/config.h"
#include "sched/collectors.h"
#include "timer/timer_pool.h"

namespace agent::sched {

using timer::SharedPool;
using timer::TimerPool;

// A collector with the qualified name its log lines show
// ("agent/funcs.CpuMetrics").
struct NamedFunc {
  std::string Name;
  collect::CollectorFunc Fn;
};

// One row of the table: collectors run one after another every Interval seconds.
struct FuncsAndInterval {
  std::vector<NamedFunc> Fs;
  int64_t Interval = 0;
};

// Hands a row's stamped values on, in order, without waiting for room: what
// does not fit waits in the receiver. Returns null when nothing waits, else a
// check that stays true while some values still wait.
using Waiting = std::function<bool()>;
using Producer = std::function<Waiting(std::vector<wire::MetricValue>&&)>;

// The process-wide table, built by BuildMappers and never changed afterwards.
extern std::vector<FuncsAndInterval> Mappers;

// Counters of the built-in collectors (read by the statistics route).
extern std::atomic<int64_t> BuiltInProcesNum;       // values produced since start
extern std::atomic<int64_t> BuiltInCurrentLatency;  // ms of the latest cycle of any row
extern std::atomic<int64_t> BuiltInMaxLatency;      // ms of the longest cycle
extern std::atomic<int64_t> LastUploadTime;         // Unix s of the last cycle that queued values

// A period in seconds: values below 1 mean 60.
int64_t RowPeriod(int64_t configured);

// What the scheduler itself reads from the configuration. The reader is
// called afresh at each use: for every value it stamps, when Collect starts,
// once for the kernel-log watcher and before every pause of a history loop,
// so an address refresh or a reload shows at the next use.
struct SchedSettings {
  std::string ip;                // `ip`: the endpoint of every value
  bool transferEnabled = false;  // `transfer.enabled`: Collect starts nothing when false
  std::string logDir;            // `log.logdir`: where the kernel-log watcher keeps its place
  int64_t netInterval = 0;       // `interval.net`: pause of the network history
  int64_t agentInterval = 0;     // `interval.agent`: pause of the process history
  int64_t transferInterval = 0;  // `transfer.interval`: twice the common-process history's pause
};
using SchedSettingsFn = std::function<SchedSettings()>;
// The scheduler's settings in a configuration record.
SchedSettings SchedSettingsOf(const config::GlobalConfig& cfg);

// Where collectors and history updaters take the configuration from on each
// run (a reload changes their settings).
using ConfigSource = std::function<std::shared_ptr<config::GlobalConfig>()>;

// The table of CollectorTable() with the periods of `cfg`; each collector
// reads its settings from `live` when it runs.
std::vector<FuncsAndInterval> BuildMappersFrom(const config::GlobalConfig& cfg, ConfigSource live,
                                               const Env& env = Env::Default());
// Mappers = BuildMappersFrom(the record `live` returns now, live).
void BuildMappers(ConfigSource live);

// The last field of the collector's name split at any of `seps` (the whole
// name without separators; "" for an empty name).
std::string GetFunctionName(const NamedFunc& f, std::string_view seps);

// One cycle of a row with period `period`: run the collectors, count, stamp
// (the address read from `settings` for every value), hand every value to
// `produce`; returns what produce returned.
Waiting RunCycle(const FuncsAndInterval& row, int64_t period, const Producer& produce,
                 const SchedSettingsFn& settings, const Env& env = Env::Default());

// Collect: pauses 1 second; if transfer is disabled, logs a warning and
// starts nothing; else adds one row job per row to `pool` and returns the
// number added. A row job starts after a random pause within its first
// period, then runs a cycle on every tick of the period (ticks that fall due
// during a cycle merge into one). A row whose values from an earlier cycle
// still wait for room in the receive queue lets its ticks pass until they are
// in: it never holds a worker of the pool while it waits.
size_t Collect(Producer produce, SchedSettingsFn settings, TimerPool& pool,
               const std::vector<FuncsAndInterval>& rows, std::stop_token stop = {},
               const Env& env = Env::Default());
// The same for Mappers on the process-wide pool, for the life of the process.
void Collect(Producer produce, SchedSettingsFn settings);

// Every row of `rows` once, for a dry run: the host's history updaters run,
// then again `rateGap` later (the rates need two readings), then one cycle of
// every row; returns the stamped values instead of handing them on.
std::vector<wire::MetricValue> CollectOnce(const std::vector<FuncsAndInterval>& rows,
                                           std::chrono::seconds rateGap,
                                           const SchedSettingsFn& settings,
                                           const ConfigSource& live,
                                           const Env& env = Env::Default());

// The updaters the history jobs call; a job whose updater is empty is not
// started.
struct HistoryFuncs {
  std::function<void()> net;            // every interval.net seconds
  std::function<void()> process;        // every interval.agent seconds
  std::function<void()> commonProcess;  // every transfer.interval / 2 seconds
  std::function<void()> cpu;            // CPU, then disk, then a 1-second pause
  std::function<void()> disk;
  // The kernel-log watcher: one look, returning the pause before the next.
  std::function<std::chrono::nanoseconds(std::stop_token)> kernelLog;
};
// The host's updaters: those of the collector records (network, agent
// process CPU, watched processes, CPU and disk I/O histories), each with the
// record `live` returns at that update, and the kernel-log watcher of the
// log directory `settings` gives now.
HistoryFuncs HostHistoryFuncs(const SchedSettingsFn& settings, ConfigSource live,
                              const Env& env = Env::Default());

// Leaves `period` as the configured period of the history loop `job` (net,
// process or common process) when that is still below 1. The configuration
// route shows the value left, and the process history takes its scan window
// from `interval.agent`.
using HistoryFallbackWriter = std::function<void(HistoryJob job, int64_t period)>;
// The writer into the record `live` returns at each write.
HistoryFallbackWriter HistoryFallbackInto(ConfigSource live);

// InitDataHistory: adds the history jobs to `pool` and returns at once. Each
// runs its first cycle at once; the network, process and common-process
// updaters then pause for their period read from `settings` (a period below
// 1 pauses the loop's fallback, which goes to `fallback`), the CPU-then-disk
// refresh pauses 1 second after its reads, so that two disk reads are never
// less than a second apart whatever the reads cost.
void InitDataHistory(TimerPool& pool, const HistoryFuncs& f, SchedSettingsFn settings,
                     HistoryFallbackWriter fallback, std::stop_token stop = {});
// The host's history jobs on the process-wide pool, for the life of the
// process: the updaters of HostHistoryFuncs(settings, live), the fallbacks
// left in the record `live` returns.
void InitDataHistory(SchedSettingsFn settings, ConfigSource live);

}  // namespace agent::sched
