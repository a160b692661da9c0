// The collection scheduler: a table of collector rows with their periods
// (Mappers), one loop per row that runs the row's collectors on its period
// and stamps every value with the host address, the cycle's second and the
// period before handing it on, and the history loops that refresh the data
// some collectors compute rates from.
//
// Every loop is a job of a small timer-driven pool (timer_pool.h) rather
// than a thread of its own.
//
// Start-up: BuildMappers() once; InitDataHistory(); Collect(producer) once,
// where the producer hands values to the receive queue without waiting.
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

// Where a collector takes the live configuration from on each run.
using ConfigSource = std::function<std::shared_ptr<config::GlobalConfig>()>;

// The table of CollectorTable() with the periods of `cfg`; each collector
// reads its settings from `live` when it runs.
std::vector<FuncsAndInterval> BuildMappersFrom(const config::GlobalConfig& cfg,
                                               ConfigSource live = config::Config);
// Mappers = BuildMappersFrom(the live configuration).
void BuildMappers();

// The last field of the collector's name split at any of `seps` (the whole
// name without separators; "" for an empty name).
std::string GetFunctionName(const NamedFunc& f, std::string_view seps);

// One cycle of a row with period `period`: run the collectors, count, stamp,
// hand every value to `produce`; returns what produce returned.
Waiting RunCycle(const FuncsAndInterval& row, int64_t period, const Producer& produce);

// Collect: pauses 1 second; if transfer is disabled, logs a warning and
// starts nothing; else adds one row job per row to `pool` and returns the
// number added. A row job starts after a random pause within its first
// period, then runs a cycle on every tick of the period (ticks that fall due
// during a cycle merge into one). A row whose values from an earlier cycle
// still wait for room in the receive queue lets its ticks pass until they are
// in: it never holds a worker of the pool while it waits.
size_t Collect(Producer produce, TimerPool& pool, const std::vector<FuncsAndInterval>& rows,
               std::stop_token stop = {});
// The same for Mappers on the process-wide pool, for the life of the process.
void Collect(Producer produce);

// Every row of `rows` once, for a dry run: the host's history updaters run,
// then again `rateGap` later (the rates need two readings), then one cycle of
// every row; returns the stamped values instead of handing them on.
std::vector<wire::MetricValue> CollectOnce(const std::vector<FuncsAndInterval>& rows,
                                           std::chrono::seconds rateGap);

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
// live configuration, and the kernel-log watcher of log.logdir.
HistoryFuncs HostHistoryFuncs();

// InitDataHistory: adds the history jobs to `pool` and returns at once. Each
// runs its first cycle at once; the network, process and common-process
// updaters then pause for their period read from the live configuration
// (writing the fallback into a field below 1), the CPU-then-disk refresh
// pauses 1 second after its reads, so that two disk reads are never less than
// a second apart whatever the reads cost.
void InitDataHistory(TimerPool& pool = SharedPool(), const HistoryFuncs& f = HostHistoryFuncs(),
                     std::stop_token stop = {});

}  // namespace agent::sched
