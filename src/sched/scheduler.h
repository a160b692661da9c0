// The collection scheduler: a table of collector rows with their periods
// (Mappers), one loop per row that runs the row's collectors on its period
// and stamps every value with the host address, the cycle's second and the
// period before handing it on, and the history loops that refresh the data
// some collectors compute rates from.
//
// Every loop is a job of a small timer-driven pool (timer_pool.h) rather
// than a thread of its own.
//
// Start-up: BuildMappers() once; StartDataHistory(); Collect(producer) once,
// where the producer puts a value on the receive queue and waits while the
// queue is full.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "collect/metric_value.h"
#include "config/config.h"
#include "sched/timer_pool.h"

namespace agent::sched {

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

// Hands a row's stamped values on, in order, waiting while the receiver is full.
using Producer = std::function<void(std::vector<wire::MetricValue>&&)>;

// The process-wide table, built by BuildMappers and never changed afterwards.
extern std::vector<FuncsAndInterval> Mappers;

// Counters of the built-in collectors (read by the statistics route).
extern std::atomic<int64_t> BuiltInProcesNum;       // values produced since start
extern std::atomic<int64_t> BuiltInCurrentLatency;  // ms of the latest cycle of any row
extern std::atomic<int64_t> BuiltInMaxLatency;      // ms of the longest cycle
extern std::atomic<int64_t> LastUploadTime;         // Unix s of the last cycle that queued values

// A period in seconds: values below 1 mean 60.
int64_t RowPeriod(int64_t configured);

// The table for a configuration. Rows whose collectors are not built yet are
// absent; the rows present keep the table's order.
std::vector<FuncsAndInterval> BuildMappersFrom(const config::GlobalConfig& cfg);
// Mappers = BuildMappersFrom(the live configuration).
void BuildMappers();

// The last field of the collector's name split at any of `seps` (the whole
// name without separators; "" for an empty name).
std::string GetFunctionName(const NamedFunc& f, std::string_view seps);

// One cycle of a row with period `period`: run the collectors, count, stamp,
// hand every value to `produce`.
void RunCycle(const FuncsAndInterval& row, int64_t period, const Producer& produce);

// A row as a pool job: a random pause within the first period, then a cycle
// on every tick of the period; ticks that fall due during a cycle are merged
// into one. Ends when `stop` is requested.
PeriodicJob RowJob(const FuncsAndInterval& row, const Producer& produce, std::stop_token stop);

// One row on a pool of its own, until `stop` is requested.
void RowLoop(const FuncsAndInterval& row, const Producer& produce, std::stop_token stop);

// Row jobs started by StartCollect; they stop when this is destroyed.
struct Collection {
  std::unique_ptr<TimerPool> pool;
  size_t rows = 0;
  bool empty() const { return rows == 0; }
  size_t size() const { return rows; }
};

// What Collect does for any table: pauses 1 second; if transfer is disabled,
// logs a warning and starts nothing; else starts one row job per row on a
// pool of its own.
Collection StartCollect(const std::vector<FuncsAndInterval>& rows, Producer produce);

// The same for Mappers, on the process-wide pool, for the life of the process.
void Collect(Producer produce);

// Every row of `rows` once, for a dry run: the host's history updaters run,
// then again `rateGap` later (the rates need two readings), then one cycle of
// every row; returns the stamped values instead of handing them on.
std::vector<wire::MetricValue> CollectOnce(const std::vector<FuncsAndInterval>& rows,
                                           std::chrono::seconds rateGap);

// A history loop: update, make sure the live period field is valid (writing
// `fallback` into it when below 1), pause period / divisor seconds (at least
// one), repeat.
struct HistoryLoop {
  std::function<void()> update;
  std::function<config::AtomicInt64&(config::GlobalConfig&)> period;
  int64_t fallback = 60;
  int64_t divisor = 1;
};
PeriodicJob HistoryJob(std::string name, const HistoryLoop& loop, std::stop_token stop);
// One history loop on a pool of its own, until `stop`.
void RunHistoryLoop(const HistoryLoop& loop, std::stop_token stop);

// The three configured history loops, for the updaters of the network,
// process and common-process collectors.
HistoryLoop NetHistoryLoop(std::function<void()> update);            // interval.net, 60
HistoryLoop ProcessHistoryLoop(std::function<void()> update);        // interval.agent, 10
HistoryLoop CommonProcessHistoryLoop(std::function<void()> update);  // transfer.interval / 2, 60

// The updaters the history loops call.
struct HistoryFuncs {
  std::function<void()> net;            // every interval.net seconds
  std::function<void()> process;        // every interval.agent seconds
  std::function<void()> commonProcess;  // every transfer.interval / 2 seconds
  std::function<void()> cpu;            // every second, then disk
  std::function<void()> disk;
};
// The host's updaters: network, agent process CPU, watched processes, CPU and
// disk I/O histories.
HistoryFuncs HostHistoryFuncs();

// The history jobs: network, process and common-process loops, and the
// CPU-then-disk refresh every second.
std::vector<PeriodicJob> DataHistoryJobs(const HistoryFuncs& f, std::stop_token stop);
// Runs them on a pool of their own until `stop`; returns after they end.
void RunDataHistory(const HistoryFuncs& f, std::stop_token stop);
// The kernel-log watcher and the history jobs of the host's updaters on a
// pool of their own, until `stop`.
void InitDataHistory(std::stop_token stop = {});
// What start-up calls: the kernel-log watcher, and the host's history jobs on
// the process-wide pool; returns at once.
void StartDataHistory();

}  // namespace agent::sched
