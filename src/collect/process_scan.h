// The latest scan of the host's processes, shared by the collectors that need
// per-process figures so that a period lists /proc and reads each process
// once: the top collector takes a new scan on each of its runs (its CPU
// shares are taken between two of them); the thread count and the updater
// lookups use the latest scan when it was taken within their own period.
#pragma once

#include <chrono>
#include <memory>

#include "collect/sys/proc_info.h"

namespace agent::collect {

using SharedScan = std::shared_ptr<const Result<sys::ProcessScan>>;

// A new scan of everything the sharing collectors read: each process's stat
// fields and threads and the updater's command line. It becomes the latest
// (kept without the per-process list).
Result<sys::ProcessScan> TakeProcessScan(const Env& env);

// The latest scan if it was taken within `within` (and under the current
// env's root), else a new one as TakeProcessScan takes it.
SharedScan RecentProcessScan(const Env& env, std::chrono::nanoseconds within);

}  // namespace agent::collect
