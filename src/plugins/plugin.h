// The plugin runner: a plugin is a user script, described by a plan item
// from the heartbeat server, that is downloaded from `Plugin.wget`, verified
// by MD5, run with a time limit, and whose standard output (a JSON array of
// metric records) becomes values sent to the collection servers.
//
// A script name is only ever a file name inside `Plugin.dir`: an empty name,
// or one with "/" or "..", is refused. A script runs only once its content
// matches the plan's digest, also right after a download.
//
// Per-plan statistics (last and largest run time, failed runs) are kept in
// process-wide tables keyed by the plan's whole ScriptName text; the
// statistics route reads copies of them.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/env.h"
#include "common/status.h"
#include "rpc/upstream.h"
#include "wire/json_form.h"

namespace agent::plugins {

using PluginItem = quorvane3::AgentPluginsResponse_Item;

// What a plugin run reads from the configuration. A run reads the directory
// and the gray switch when it starts, the download location for each script
// it checks and the address when it stamps values, each afresh from the
// reader, so a reload or an address refresh shows at the next use.
struct PluginSettings {
  std::string dir;    // `Plugin.dir`: the scripts' directory, ending with "/"
  std::string wget;   // `Plugin.wget`: the download location, the script name appended
  std::string ip;     // `ip`: the endpoint of every value
  bool gray = false;  // `transfer.gray` is set: numeric values go to the gray servers too
  // The clock that times runs and stamps values (kept by reference).
  const Env* env = &Env::Default();
};
using PluginSettingsFn = std::function<PluginSettings()>;

// A table from the plan's script-name text to a number, under its own lock.
class StatTable {
 public:
  using Map = std::map<std::string, int64_t>;
  Map Copy() const;

 private:
  friend void updateLatency(const Env& env, int64_t startNs, const PluginItem& item);
  friend void updateFailedNum(const PluginItem& item);
  mutable std::shared_mutex mu_;
  Map m_;
};

extern StatTable PluginLatencyMap;        // ms of the last run
extern StatTable PluginMaxLatencyMap;     // ms of the longest run
extern StatTable PluginFailedLatencyMap;  // failed runs
// Numeric records read from plugin output since start.
extern std::atomic<int64_t> PluginProcesNum;

// Copies for the statistics route.
StatTable::Map GetCurrentLatencyMap();
StatTable::Map GetMaxLantencyMap();
StatTable::Map GetFailedNumMap();

// True for a name that can only mean a file directly inside the script
// directory.
bool validScriptName(std::string_view name);

// Seconds a run of the plan's script may take before it is killed.
int64_t RunTimeout(const PluginItem& item);

// One run of a plan (see the file comment); failures are logged and counted.
// Numeric values go to `upstream` with Update (attempt 0) and, when
// `transfer.gray` is set, UpdateGary; text values with StringUpdate.
void PluginRun(const PluginItem& item, const PluginSettingsFn& settings, rpc::Upstream& upstream);

// Makes sure dir + name exists with the digest md5 (lower-case hex),
// downloading it from prefix + name (`Plugin.wget`) when missing or
// different, and makes it executable. Fails when the download fails or still
// does not match.
Status checkScript(const std::string& prefix, const std::string& dir, const std::string& name,
                   const std::string& md5);

// Largest script a download takes; a longer answer fails the download.
inline constexpr size_t kMaxScriptBytes = size_t{16} << 20;

// Fetches prefix + name (plain http, 5 s in all, at most kMaxScriptBytes)
// into dir + name; the old file stays unless the whole answer arrived.
Status downloadScript(const std::string& prefix, const std::string& dir, const std::string& name);

// "sys.host.plugin.timeout" = value for the plan, at unixTime, from the host
// address ip.
wire::MetricValue generatePluginTimeoutPoint(double value, const PluginItem& item, int64_t unixTime,
                                             const std::string& ip);
// Sends the time-out point with value 0, alone, now on env's clock.
void sendTimeoutPoint(const Env& env, const PluginItem& item, const std::string& ip,
                      rpc::Upstream& upstream);

// Records the run that started at startNs (Unix nanoseconds) as the plan's
// last run time and, when longer, as its longest, ending now on env's clock.
void updateLatency(const Env& env, int64_t startNs, const PluginItem& item);
// Counts one failed run of the plan.
void updateFailedNum(const PluginItem& item);

}  // namespace agent::plugins
