// The built-in collectors, one record each, and the table of rows they form.
//
// A record holds what the agent knows of one collector: the name its log
// lines show, the configured period of its row, the function and the
// settings it takes, the catalogue descriptors "/api/collect" lists, the
// gauges the HTTP interface registers, the history job that refreshes its
// data and the cache "/api/cache" serves. The scheduler's table, the
// overview, the gauge registration, the history updaters and the cache route
// all derive from the records: a new collector takes its own file, its test
// and one entry in CollectorTable().
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "collect/catalogue.h"
#include "collect/metric_value.h"
#include "collect/prom.h"
#include "common/env.h"
#include "common/status.h"
#include "config/config.h"

namespace agent::sched {

// The configuration key that sets a row's period.
enum class PeriodKey { kTransfer, kDiskIo, kLoad, kMem, kCpu, kNet, kAgent };

// The configured value of `key` (before RowPeriod).
int64_t ConfiguredPeriod(PeriodKey key, const config::GlobalConfig& cfg);

// What a collector is handed on each run: the live configuration, from which
// it takes its settings (a reload changes them, as it changes every key but
// the periods of the table), its row's period and the environment it reads
// the host and the clock through.
struct RunContext {
  const config::GlobalConfig& cfg;
  std::chrono::seconds period;
  const Env& env;
};

// The history jobs of InitDataHistory that collectors' updaters run on (one
// slot of HistoryFuncs each, in this order).
enum class HistoryJob { kNet, kProcess, kCommonProcess, kCpu, kDisk };

struct CollectorRecord {
  // The function's name; its log lines show "agent/funcs." + name.
  std::string name{};
  PeriodKey period = PeriodKey::kTransfer;
  std::function<std::optional<collect::MetricList>(const RunContext&)> run{};
  // Its catalogue category and the descriptors "/api/collect" lists for it.
  collect::define::MetricType category{};
  std::vector<const collect::define::Metric*> overview{};
  // The gauges it sets that the HTTP interface registers at its start-up.
  std::vector<prom::GaugeVec*> gauges{};
  // The updater of the data it computes rates from, with the live
  // configuration and the environment, on one of the history jobs.
  struct History {
    HistoryJob job;
    std::function<void(const config::GlobalConfig&, const Env&)> update;
  };
  std::optional<History> history{};
  // "/api/cache?type=<cache>" serves cacheJson(); no cache when empty.
  std::string cache{};
  std::function<std::string()> cacheJson{};
};

// One row: its collectors run one after another, on the period of the first.
using CollectorRow = std::vector<CollectorRecord>;

// The rows in the table's order, built on first use and never changed.
const std::vector<CollectorRow>& CollectorTable();

// Category -> the overview descriptors of its collectors in table order; a
// category whose collectors list none maps to an empty list (served as null).
const collect::define::Overview& MetricOverview();
// The overview's JSON form, as "/api/collect" serves it.
std::string MetricOverviewJson();

// Registers the gauges of every record and the plugin gauges (registered,
// never set) with `r`, in the order collect::RegisterCollectorGauges keeps.
Status RegisterCollectorGauges(prom::Registry& r = prom::DefaultRegistry());

// The JSON of the cache named `type` ("disk", "proc"); nothing for a name no
// collector keeps.
std::optional<std::string> CacheJson(std::string_view type);

}  // namespace agent::sched
