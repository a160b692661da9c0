// The top collector: CPU, memory and open descriptors of the five processes
// that used the most CPU since the collector's previous run, from samples of
// /proc/<pid>/stat taken by the collector itself (no program is started).
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "collect/metric_value.h"
#include "common/env.h"

namespace agent::collect {

struct TopUsage {
  uint32_t Pid = 0;
  std::string Process;  // the process's name (comm)
  std::string User;     // effective user's name, or the uid when it has none
  double Cpu = 0;       // percent of one CPU over the period, as top shows it
  double Mem = 0;       // resident memory, percent of MemTotal
  double File = 0;      // open descriptors
};

// Keeps the CPU time of every process from one run to the next. The first
// run only takes the starting sample and reports nothing.
class TopSampler {
 public:
  // The up to `count` busiest processes of the period that just ended,
  // busiest first (ties by id). Processes that end meanwhile, or whose
  // descriptors, memory or owner cannot be read, are left out. None at all
  // when the host's memory total cannot be read (logged once until it can).
  Result<std::vector<TopUsage>> Sample(const Env& env, size_t count = 5);

 private:
  struct Seen {
    uint64_t start = 0;  // start time: tells a reused id from the same process
    uint64_t ticks = 0;  // utime + stime
  };
  std::mutex mu_;
  std::map<int32_t, Seen> last_;
  std::optional<std::chrono::steady_clock::time_point> lastAt_;
  bool memUnknown_ = false;  // the total was unreadable at the last report
};

// Three values per process tagged "pid=<pid>,process=<name>,user=<user>";
// an empty list on the first run; no list when /proc cannot be read.
std::optional<MetricList> Top(const Env& env, TopSampler& sampler);
std::optional<MetricList> Top(const Env& env);

}  // namespace agent::collect
