// "/api/stats": one fresh document per request from atomic counter reads and
// copies of the tables taken under their owners' locks.
#include "http/stats.h"

#include <fmt/format.h>
#include <unistd.h>

#include <cmath>
#include <ctime>
#include <filesystem>
#include <map>
#include <mutex>

#include "collect/prom.h"
#include "collect/sys/proc_info.h"
#include "common/file.h"
#include "common/json.h"
#include "common/time_text.h"
#include "http/http.h"
#include "pipeline/counters.h"
#include "plugins/plugin.h"
#include "rpc/counters.h"
#include "rpc/grpc_cache.h"
#include "sched/scheduler.h"

namespace agent::http {

// Gauge vector with one label; the first callback that RegisterGauges hands to
// rpc::SetConnCreateGauges writes to it under the label value "TransferCreate".
prom::GaugeVec TransferConnCreateNums("transfer", "connections", "create",
                                      "connections create nums", {"connections"});
// Same as TransferConnCreateNums, but the second callback writes under the label value
// "HbsCreate".
prom::GaugeVec HbsConnCreateNums("heartbeat", "connections", "create", "connections create nums",
                                 {"connections"});

// The work runs once per process because a function-local static is initialised by an immediately
// called lambda, which C++ runs once even with concurrent callers. Every later call returns that
// same Status, including a stored error, so a failed registration is never retried.
Status RegisterGauges() {
  static Status once = [] {
    prom::Registry& r = prom::DefaultRegistry();
    // The first failing registration returns at once, leaving the later gauges unregistered and
    // the rpc callbacks not installed.
    if (Status st = sched::RegisterCollectorGauges(r); !st.ok()) return st;
    if (Status st = r.Register(TransferConnCreateNums); !st.ok()) return st;
    if (Status st = r.Register(HbsConnCreateNums); !st.ok()) return st;
    // Each callback converts the int64 count to double and writes it under its own fixed label
    // value.
    rpc::SetConnCreateGauges(
        [](int64_t n) { TransferConnCreateNums.Set(static_cast<double>(n), {"TransferCreate"}); },
        [](int64_t n) { HbsConnCreateNums.Set(static_cast<double>(n), {"HbsCreate"}); });
    return Status::OK();
  }();
  return once;
}

namespace {

// Appended to every statistic name by put, so each key ends in the same label block, e.g. "a.b"
// becomes "a.b{module=agent,type=gauge,interface=Update,protocol=grpc}".
constexpr std::string_view kLabels = "{module=agent,type=gauge,interface=Update,protocol=grpc}";

// One group: statistic name -> encoded JSON value, sorted by name.
using Group = std::map<std::string, std::string>;

// The value must already be JSON text (a number, an object or a quoted string) because the final
// writer emits it raw. A repeated name overwrites the earlier value.
void put(Group& g, std::string_view name, std::string encoded) {
  g[std::string(name) + std::string(kLabels)] = std::move(encoded);
}
std::string num(int64_t v) { return std::to_string(v); }

// Encodes a name-to-count map as one JSON object in key order, e.g. {"a":1,"b":2}; an empty map
// gives {}.
std::string tableJson(const std::map<std::string, int64_t>& m) {
  json::Writer w;
  w.BeginObject();
  for (const auto& [k, v] : m) {
    w.Key(k);
    w.Int(v);
  }
  w.EndObject();
  return w.Take();
}

// Like tableJson, but each key maps to a JSON array of strings, e.g. {"k":["x","y"]}.
std::string infoJson(const std::map<std::string, std::vector<std::string>>& m) {
  json::Writer w;
  w.BeginObject();
  for (const auto& [k, v] : m) {
    w.Key(k);
    w.BeginArray();
    for (const auto& s : v) w.String(s);
    w.EndArray();
  }
  w.EndObject();
  return w.Take();
}

// The agent's own process figures, from /proc/<pid> under the process's root.
Result<collect::sys::PidStat> ownStat() {
  // The path goes through Env's HostPath; a read failure returns its status unchanged.
  auto text = ToString(Env::Default().HostPath("/proc/" + std::to_string(getpid()) + "/stat"));
  if (!text.ok()) return text.status();
  return collect::sys::ParsePidStat(*text);
}

Result<int64_t> getMemUsage() {
  auto h = collect::sys::ProcessHandle::New(Env::Default(), getpid());
  if (!h.ok()) return h.status();
  auto rss = h->RSS();
  if (!rss.ok()) return rss.status();
  // RSS divided by 1024*1024 with integer truncation, e.g. 3,500,000 gives 3.
  return static_cast<int64_t>(*rss / (1024 * 1024));
}

// Both getCPUPercent and the startTime entry treat this value as milliseconds since the epoch,
// dividing it by 1000.
Result<int64_t> getCreateTimeMs() {
  auto h = collect::sys::ProcessHandle::New(Env::Default(), getpid());
  if (!h.ok()) return h.status();
  return h->CreateTime();
}

// Average CPU share over the whole life of the process.
Result<double> getCPUPercent() {
  auto st = ownStat();
  if (!st.ok()) return st.status();
  auto created = getCreateTimeMs();
  if (!created.ok()) return created.status();
  // utime and stime are in clock ticks, so dividing by the ticks per second gives CPU seconds.
  double cpuSec =
      static_cast<double>(st->Utime + st->Stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
  // std::time has only whole-second resolution, so a process started within the current second can
  // get zero or a negative life. The guard then uses 1 s, which avoids dividing by zero or by a
  // negative number.
  double lifeSec = static_cast<double>(std::time(nullptr) * 1000 - *created) / 1000.0;
  if (lifeSec <= 0) lifeSec = 1;
  // Percent rounded to two decimals: 1 CPU second over 3 s of life gives 33.333…, then
  // round(3333.33)/100 = 33.33.
  return std::round(cpuSec / lifeSec * 100.0 * 100.0) / 100.0;
}

// Threads of the process: every concurrent activity of the agent is a thread.
int64_t taskCount() {
  // An error opening or advancing the directory ends the loop, so the result is the number of
  // entries seen so far (0 if /proc/self/task cannot be opened). Unlike ownStat, this reads /proc
  // directly, not through HostPath.
  std::error_code ec;
  int64_t n = 0;
  for (std::filesystem::directory_iterator it("/proc/self/task", ec), end; !ec && it != end;
       it.increment(ec))
    ++n;
  return n;
}

}  // namespace

// Builds the whole document on each call. Because std::map orders its keys, groups and the entries
// within each group come out sorted by name. Each counter is read by its own load, so figures in
// one document can come from slightly different moments.
std::string setStatsuntime() {
  std::map<std::string, Group> doc;
  {
    Group& g = doc["transferconninfo"];
    put(g, "quorvane3.create.grpc.transfer.connections",
        num(rpc::TransferCreateGrpcConnections.load()));
    put(g, "quorvane3.current.grpc.transfer.connections.num",
        tableJson(rpc::GGrpcCache().GetConnNums()));
    put(g, "quorvane3.current.grpc.transfer.connections.time",
        infoJson(rpc::GGrpcCache().GetConnInfo()));
  }
  {
    Group& g = doc["hbsconninfo"];
    put(g, "quorvane3.create.grpc.hbs.connections", num(rpc::HbsCreateGrpcConnections.load()));
    put(g, "quorvane3.current.grpc.hbs.connections.num",
        tableJson(rpc::HbsGrpcCache().GetConnNums()));
    put(g, "quorvane3.current.grpc.hbs.connections.time",
        infoJson(rpc::HbsGrpcCache().GetConnInfo()));
  }
  {
    Group& g = doc["buildin"];
    put(g, "quorvane3.collect.build.in.data", num(sched::BuiltInProcesNum.load()));
    put(g, "quorvane3.collect.build.current.latency", num(sched::BuiltInCurrentLatency.load()));
    put(g, "quorvane3.collect.build.max.latency", num(sched::BuiltInMaxLatency.load()));
  }
  {
    Group& g = doc["plugin"];
    put(g, "quorvane3.collect.plugin.current.latency", tableJson(plugins::PluginLatencyMap.Copy()));
    put(g, "quorvane3.collect.plugin.max.latency", tableJson(plugins::PluginMaxLatencyMap.Copy()));
    put(g, "quorvane3.collect.plugin.failed.num",
        tableJson(plugins::PluginFailedLatencyMap.Copy()));
  }
  {
    Group& g = doc["data"];
    // The total is the built-in count plus the plugin count; the failed entry below loads all
    // three counters again.
    put(g, "quorvane3.collect.total.data",
        num(sched::BuiltInProcesNum.load() + plugins::PluginProcesNum.load()));
    put(g, "quorvane3.collect.success.data", num(rpc::TransferSuccessNum.load()));
    int64_t failed = sched::BuiltInProcesNum.load() + plugins::PluginProcesNum.load() -
                     rpc::TransferSuccessNum.load();
    // Only the size of the difference is reported: built-in 7 plus plugin 3 against 12 successes
    // gives 2, not -2.
    put(g, "quorvane3.collect.failed.data", num(failed < 0 ? -failed : failed));
    put(g, "quorvane3.collect.plugin.data", num(plugins::PluginProcesNum.load()));
    put(g, "quorvane3.retry.request", num(pipeline::TransferRetryNum.load()));
    put(g, "quorvane3.gray.retry.request", num(pipeline::TransferGrayRetryNum.load()));
    put(g, "quorvane3.fill.point.unmarshall.failed.nums", num(pipeline::UnmarshalFailedNum.load()));
  }
  {
    Group& g = doc["thirdpart"];
    put(g, "quorvane3.thirdpart.success.data", num(rpc::ThirdPartSuccessNum.load()));
    // The third-party failure counters belong to this namespace: Upload in upload.cc increments
    // them, not the rpc layer.
    put(g, "quorvane3.thirdpart.failed.req", num(ThirdPartFailedNum.load()));
    put(g, "quorvane3.thirdpart.invalid.points", num(rpc::ThirdPartInvalidPoints.load()));
    put(g, "quorvane3.thirdpart.transfer.current.latency",
        num(rpc::ThirdPartCurrentLatency.load()));
    put(g, "quorvane3.thirdpart.transfer.max.latency", num(rpc::ThirdPartMaxLatency.load()));
    put(g, "quorvane3.thirdpart.gray.success.data", num(rpc::ThirdPartGraySuccessNum.load()));
    put(g, "quorvane3.thirdpart.gray.transfer.current.latency",
        num(rpc::ThirdPartGrayCurrentLatency.load()));
    put(g, "quorvane3.thirdpart.gray.transfer.max.latency",
        num(rpc::ThirdPartGrayMaxLatency.load()));
    put(g, "quorvane3.thirdpart.gray.failed.req", num(ThirdPartGrayFailedNum.load()));
    put(g, "quorvane3.thirdpart.gray.invalid.points", num(rpc::ThirdPartGrayInvalidPoints.load()));
  }
  {
    Group& g = doc["transfer"];
    put(g, "quorvane3.collect.transfer.current.latency", num(rpc::TransferCurrentLatency.load()));
    put(g, "quorvane3.collect.transfer.max.latency", num(rpc::TransferMaxLatency.load()));
  }
  {
    Group& g = doc["proc"];
    put(g, "quorvane3.collect.LastUploadTime", num(sched::LastUploadTime.load()));
    // A figure that cannot be read is left out of the group rather than reported as an error.
    // LastUploadTime and threads are always present.
    if (auto m = getMemUsage(); m.ok()) put(g, "quorvane3.collect.memUsage(m)", num(*m));
    if (auto c = getCPUPercent(); c.ok())
      put(g, "quorvane3.collect.cpuPercent", json::FormatDouble(*c));
    put(g, "quorvane3.collect.threads", num(taskCount()));
    if (auto t = getCreateTimeMs(); t.ok())
      put(g, "quorvane3.collect.startTime", [&] {
        std::string s;
        json::AppendString(s, Rfc3339(std::chrono::system_clock::from_time_t(*t / 1000)));
        return s;
      }());
  }
  // Writes {"buildin":{…},"data":{…},…}. Values are written raw because put already holds them
  // encoded.
  json::Writer w;
  w.BeginObject();
  for (const auto& [group, entries] : doc) {
    w.Key(group);
    w.BeginObject();
    for (const auto& [k, v] : entries) {
      w.Key(k);
      w.Raw(v);
    }
    w.EndObject();
  }
  w.EndObject();
  return w.Take();
}

}  // namespace agent::http
