// A periodic job and what runs such jobs, below every component that owns
// one: a component adds its own job (its period, pacing and limits beside the
// code that knows them) to the scheduler it is handed.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>

namespace agent {

struct PeriodicJob {
  std::string name;  // for log lines
  std::function<void()> run;
  // The pause before the next run, asked after every run; nullopt ends the job.
  std::function<std::optional<std::chrono::nanoseconds>()> period;
  // Fixed rate: the next run is planned one period after the previous planned
  // start (ticks missed during a long run merge into one that runs at once).
  // Otherwise the pause counts from the end of the run.
  bool fixedRate = true;
  std::chrono::nanoseconds firstDelay{0};
  std::chrono::nanoseconds limit{std::chrono::seconds(30)};
  // On a pool that reports to a liveness registry: a run that shows no
  // progress (service::StillTurning) for this long is hung, and the watchdog
  // stops pinging. Waiting between runs is not hanging.
  std::chrono::nanoseconds hungAfter{std::chrono::minutes(5)};
  std::stop_token stop;  // a stopped job is not started again
};

class JobScheduler {
 public:
  virtual ~JobScheduler() = default;
  using JobId = uint64_t;
  virtual JobId Add(PeriodicJob job) = 0;
  // Drops a job: it is not started again, and a run in progress is waited
  // for, so what the job uses may go away after this returns. Not from the
  // job's own run.
  virtual void Remove(JobId id) = 0;
};

}  // namespace agent
