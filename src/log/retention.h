// Log retention: every ten minutes, remove log files (names beginning with the
// configured prefix) that are older than the retention time, and, when more
// young files exist than the total size allows, the oldest of them. Files are
// ranked by the date and index in their names (<prefix><YYYYMMDD><index>
// <suffix>), so a long prefix or a new year does not disturb the order; the
// file being written is never removed. The settings are read anew for every
// pass.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>

#include "common/env.h"
#include "common/periodic_job.h"

namespace agent::logger {

// The directory the logger writes to for a configured `log.logdir`: "log"
// (under the working directory) when none is set. The cleaner and fatal.log
// use it too, so that nothing else of the working directory is touched.
std::string LogDir(std::string_view configured);

struct CleanSettings {
  std::string dir;           // configured log directory (LogDir; made absolute for the pass)
  std::string prefix;        // only names beginning with it are considered; empty: do nothing
  int64_t retention = 0;     // seconds; raised to 3600 when lower
  int64_t size_mib = 0;      // one file; 0 or less counts as 50
  int64_t total_mib = 0;     // all files
  std::string suffix = "";   // file name suffix; empty counts as ".log", the logger's default
  std::string current = "";  // path of the file being written, never removed; may be empty
};

// Reads the current settings; writes a raised retention back to its owner.
using CleanSettingsReader = std::function<CleanSettings()>;
using RetentionWriter = std::function<void(int64_t)>;

// One pass at time `now`.
void cleanLog(const CleanSettingsReader& read, const RetentionWriter& raise,
              std::chrono::system_clock::time_point now);

// Adds the cleaner's job to `timers` and returns: a pass at once, then one
// 600 seconds after the end of each, until stop is requested. Each pass ages
// the files against env's wall clock (env is kept by reference).
void CleanLog(JobScheduler& timers, CleanSettingsReader read, RetentionWriter raise,
              std::stop_token stop = {}, const Env& env = Env::Default());

}  // namespace agent::logger
