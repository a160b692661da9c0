// A small timer-driven pool that runs the agent's periodic jobs (row loops,
// histories, the ticker, the log cleaner, the spool refill) on a few threads
// instead of one thread each.
//
// One timer thread hands due jobs to a few workers: the jobs due together go to
// one worker, which hands those behind a run that was slow last time to
// another; those behind a run that turned slow go to another when the timer
// looks next. Of the jobs due together, those allowed runs longer than the
// usual limit (sends, which turn slow when the servers fail) go last, so that
// none waits behind them. A job never runs twice at once: ticks that fall due
// while it runs merge into one. Each run has a time limit: a run past its limit
// is logged once, and while runs are over their limit and jobs wait, a spare
// worker (up to a bound) takes the waiting jobs, so a stuck collector does not
// hold up the others; so does a spare when a job has waited half a second for a
// worker. Spare workers end once they find nothing to do. Due times come from
// the monotonic clock of the pool's Env, so tests drive the pool with a fake clock.
// A job may start up to a twentieth of its period (at most 50 ms) late to run
// with another due soon after it, so that jobs of the same period share wake-
// ups; none starts early. A job that pauses after its run may also start up
// to 2 ms late: its next due time is known only when the run ends, and the
// timer plans its next look from its last turn instead of waking when each
// run ends.
// A fixed-rate job handed over late (that way, or by a timer that woke late)
// keeps its new step, so that it stays in step with the jobs whose pause
// follows their run.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "common/env.h"
#include "common/periodic_job.h"
#include "common/service_notify.h"

namespace agent::timer {

class TimerPool : public JobScheduler {
 public:
  // `name` prefixes the threads' names ("<name>-timer", "<name>-0", ...).
  // Every job is watched by `live` (none: not watched) under its name. Due
  // times, pauses and limits are on the clock of `env` (kept by reference).
  TimerPool(std::string name, size_t workers, size_t spares, service::Liveness* live = nullptr,
            const Env& env = Env::Default());
  ~TimerPool();  // Stop()
  TimerPool(const TimerPool&) = delete;
  TimerPool& operator=(const TimerPool&) = delete;

  JobId Add(PeriodicJob job) override;
  void Remove(JobId id) override;
  // Starts nothing more and waits for the runs in progress.
  void Stop();
  // Threads now alive (timer, workers, spares).
  size_t Threads() const;

 private:
  struct Entry {
    JobId id = 0;
    PeriodicJob job;
    std::chrono::steady_clock::time_point due;  // on the Env's clock
    bool queued = false;
    bool running = false;
    bool done = false;
    bool warned = false;
    std::chrono::steady_clock::time_point startedReal;  // real time, for the limit
    std::chrono::nanoseconds lastPeriod{0};             // the pause asked for after the last run
    std::chrono::steady_clock::time_point released;     // handed to the workers, on the Env's clock
    std::chrono::steady_clock::time_point readySince;   // the same, in real time
    bool behind = false;                   // the tick planned was already due: a merged one
    std::chrono::nanoseconds lastRun{-1};  // real time of the last run (none yet: negative)
    // On the Env's clock, from the hand-over to the end of the last run.
    std::chrono::nanoseconds lastTurnOnClock{0};
    // Handed over: when the timer expects it due again (none: not known).
    std::optional<std::chrono::steady_clock::time_point> predicted;
  };

  using Time = std::chrono::steady_clock::time_point;

  // The timer thread's turn, in steps.
  void timerLoop();
  std::optional<Time> releaseDueLocked(Time now);
  std::optional<Time> nextLookLocked(Time now, bool handedOver) const;
  static std::chrono::nanoseconds lateBy(const Entry& e);
  static std::chrono::nanoseconds slackFor(const Entry& e);
  void warnOverrunsLocked(Time real);
  Time waitingSinceLocked() const;
  void startSpareIfNeededLocked(Time real);
  std::optional<std::chrono::nanoseconds> untilLimitLocked(Time real) const;
  void workerLoop(bool spare);
  static bool ranQuick(const Entry& e);
  void planAfterRunLocked(Entry& e, std::optional<std::chrono::nanoseconds> period,
                          Time plannedStart, Time released, Time now);
  void finish(Entry& e);
  void wake();
  size_t overrunsLocked(std::chrono::steady_clock::time_point now) const;

  const std::string name_;
  const size_t spares_;
  service::Liveness* const live_;
  const Env* const env_;
  mutable std::mutex mu_;
  std::condition_variable work_;   // workers wait for ready_
  std::condition_variable timer_;  // the timer waits when nothing is due soon
  std::condition_variable sparesGone_;
  std::condition_variable runEnded_;  // Remove waits for a run in progress
  std::stop_source wake_;             // interrupts the timer's clock sleep
  // When the timer looks at the entries next, on the Env's clock (max: only
  // when woken). A change that can wait until then does not wake it.
  std::chrono::steady_clock::time_point nextLook_ = std::chrono::steady_clock::time_point::max();
  std::vector<std::unique_ptr<Entry>> entries_;
  std::deque<Entry*> ready_;
  size_t idle_ = 0;
  size_t sparesAlive_ = 0;
  size_t threads_ = 0;
  size_t nextSpare_ = 0;
  std::chrono::steady_clock::time_point lastSpare_;  // real time a spare was last started
  JobId nextId_ = 1;
  // A run planned a job due before the timer looks next; the timer is woken
  // once the quick runs queued behind it have ended.
  bool wakeDeferred_ = false;
  bool stopping_ = false;
  std::vector<std::thread> threads;
};

// The process-wide pool of the agent: two workers and up to four spares; its
// jobs are watched by the process-wide liveness registry.
TimerPool& SharedPool();

}  // namespace agent::timer
