#include "timer/timer_pool.h"

#include <algorithm>

#include "common/clock.h"
#include "common/thread_name.h"
#include "log/log.h"

namespace agent::timer {
namespace {

using Real = std::chrono::steady_clock;

// How late a job may start to share a wake-up with another due soon after
// it: a twentieth of its period, at most 50 ms. Jobs whose pause follows
// their run then fall in step with the others, and the per-second jobs of an
// idle agent wake it about once a second instead of once each.
std::chrono::nanoseconds slackOf(std::chrono::nanoseconds period) {
  return std::min<std::chrono::nanoseconds>(period / 20, std::chrono::milliseconds(50));
}
// How late a job that pauses after its run may start. Its next due time is
// known only when its run ends, so the timer plans its next look from its
// last turn (the wait for a worker and the runs ahead on it, then its own),
// half this after the due time that foretells: a turn up to that much longer
// or shorter than the last one then starts the job on that look, not on a
// wake-up of its own or of the worker's making.
constexpr std::chrono::milliseconds kLate{2};
// A run shorter than this is quick: the jobs due with it wait for it on the
// same worker rather than wake another. A job whose last run was longer (or
// that has not run yet) hands the jobs behind it to an idle worker first.
constexpr std::chrono::milliseconds kQuickRun{10};
// How soon another spare may follow one started for a run past its limit.
constexpr std::chrono::milliseconds kSpareStep{10};
// How long a job may wait for a worker while both are in runs (within their
// limits) before a spare takes it: well under the shortest period of a row.
constexpr std::chrono::milliseconds kWaitForSpare{500};
// The limit of a job that does not set one: a job given a longer one may run
// long (a send pausing between attempts).
const std::chrono::nanoseconds kUsualLimit = PeriodicJob{}.limit;

}  // namespace

std::chrono::nanoseconds TimerPool::lateBy(const Entry& e) {
  if (e.job.fixedRate) return std::chrono::nanoseconds::zero();
  return std::min<std::chrono::nanoseconds>(slackOf(e.lastPeriod), kLate);
}

// A job's slack: of its period, or before its first run (when it has not
// asked for one yet) of its first pause, so that a row's first run, planned
// on the step of the every-second jobs, waits for them when they have drifted.
std::chrono::nanoseconds TimerPool::slackFor(const Entry& e) {
  return slackOf(e.lastPeriod > std::chrono::nanoseconds::zero() ? e.lastPeriod : e.job.firstDelay);
}

// Whether the job's last run was quick (a job that has not run yet is not).
bool TimerPool::ranQuick(const Entry& e) {
  return e.lastRun >= std::chrono::nanoseconds::zero() && e.lastRun < kQuickRun;
}

TimerPool::TimerPool(std::string name, size_t workers, size_t spares, service::Liveness* live,
                     const Env& env)
    : name_(std::move(name)), spares_(spares), live_(live), env_(&env) {
  std::lock_guard g(mu_);
  threads.emplace_back([this] { timerLoop(); });
  ++threads_;
  for (size_t i = 0; i < std::max<size_t>(1, workers); ++i) {
    threads.emplace_back([this, i] {
      SetThreadName(name_ + "-" + std::to_string(i));
      workerLoop(false);
    });
    ++threads_;
  }
}

TimerPool::~TimerPool() { Stop(); }

TimerPool::JobId TimerPool::Add(PeriodicJob job) {
  auto e = std::make_unique<Entry>();
  e->job = std::move(job);
  std::lock_guard g(mu_);
  // Read under the lock: the steps of the jobs already there are as of now.
  const Time now = env_->SteadyNow();
  e->due = now + e->job.firstDelay;
  // A first run a second or more away waits, less than a second more, for
  // the step of the jobs already there: started a few hundred milliseconds
  // apart, jobs of whole-second periods would otherwise wake the agent on
  // beats of their own.
  // The step is that of a job run every second when there is one (the
  // others may have drifted off it by their own run times).
  if (e->job.firstDelay >= std::chrono::seconds(1)) {
    const std::chrono::nanoseconds second = std::chrono::seconds(1);
    const Entry* beat = nullptr;
    auto better = [&](const Entry& o) {
      if (!beat) return true;
      const bool everySecond = o.lastPeriod == second, beatEverySecond = beat->lastPeriod == second;
      if (everySecond != beatEverySecond) return everySecond;
      return o.due < beat->due;
    };
    for (const auto& o : entries_)
      if (!o->done && better(*o)) beat = o.get();
    if (beat) {
      auto shift = (beat->due - e->due) % second;
      if (shift < std::chrono::nanoseconds::zero()) shift += second;
      e->due += shift;
    }
  }
  if (live_) {
    live_->Watch(e->job.name, e->job.hungAfter);
    live_->Idle(e->job.name);
  }
  e->id = nextId_++;
  const JobId id = e->id;
  entries_.push_back(std::move(e));
  wake();
  return id;
}

void TimerPool::Remove(JobId id) {
  std::unique_lock lk(mu_);
  auto it =
      std::find_if(entries_.begin(), entries_.end(), [id](const auto& e) { return e->id == id; });
  if (it == entries_.end()) return;
  Entry* e = it->get();
  e->done = true;
  if (e->queued) {
    std::erase(ready_, e);
    e->queued = false;
    // A wake-up deferred until this job's run ended must not wait for it.
    if (wakeDeferred_) {
      wakeDeferred_ = false;
      wake();
    }
  }
  runEnded_.wait(lk, [e] { return !e->running; });
  if (live_) live_->Forget(e->job.name);
  std::erase_if(entries_, [e](const auto& p) { return p.get() == e; });
}

void TimerPool::Stop() {
  std::vector<std::thread> joining;
  {
    std::lock_guard g(mu_);
    if (stopping_ && threads.empty()) return;
    stopping_ = true;
    ready_.clear();
    wake();
    work_.notify_all();
    joining.swap(threads);
  }
  for (auto& t : joining)
    if (t.joinable()) t.join();
  std::unique_lock lk(mu_);
  sparesGone_.wait(lk, [this] { return sparesAlive_ == 0; });
}

size_t TimerPool::Threads() const {
  std::lock_guard g(mu_);
  return threads_;
}

void TimerPool::wake() {
  wake_.request_stop();
  timer_.notify_all();
}

size_t TimerPool::overrunsLocked(Real::time_point now) const {
  size_t n = 0;
  for (const auto& e : entries_)
    if (e->running && now - e->startedReal > e->job.limit) ++n;
  return n;
}

// The waiting job due first waits a little for those due soon after it, so
// that they share a wake-up. A job already due waits too: one due a few
// milliseconds later may only have been planned when its run ended, after
// the timer last looked. No job starts before it is due. Hands what is due to
// the workers and returns when the timer must look next (none: only when
// woken).
std::optional<TimerPool::Time> TimerPool::releaseDueLocked(Time now) {
  for (auto& e : entries_) {
    if (e->done || e->queued || e->running || !e->job.stop.stop_requested()) continue;
    e->done = true;
    if (live_) live_->Forget(e->job.name);
  }
  const std::optional<Time> releaseAt = nextLookLocked(now, false);
  if (!releaseAt || *releaseAt > now) return nextLookLocked(now, true);

  std::vector<Entry*> due;
  for (auto& e : entries_) {
    if (e->done || e->queued || e->running || e->due > now) continue;
    e->queued = true;
    e->released = now;
    e->readySince = Real::now();
    due.push_back(e.get());
  }
  // Jobs allowed runs longer than the usual limit (sends that pause between
  // attempts when the servers fail) go last, so that no job due with them
  // waits behind one: a send quick until now may turn slow, and the jobs
  // behind a run that was quick stay on its worker. Then shortest periods
  // first: the every-second jobs are quick, and the ones that pause after
  // their run then end early in the turn, so that the step they all share
  // moves little.
  std::stable_sort(due.begin(), due.end(), [](const Entry* a, const Entry* b) {
    const bool aLong = a->job.limit > kUsualLimit, bLong = b->job.limit > kUsualLimit;
    if (aLong != bLong) return bLong;
    return a->lastPeriod < b->lastPeriod;
  });
  ready_.insert(ready_.end(), due.begin(), due.end());
  // When the jobs handed over fall due again, as far as their last turns
  // tell (the wait for a worker and for the runs ahead on it, then the run):
  // the timer plans its next look with them, so that their runs' ends need
  // not wake it. On a clock that moves only when slept on, the timer waits
  // for the runs' ends instead.
  if (!env_->clock().MovesByItself()) return nextLookLocked(now, true);
  for (Entry* e : due) {
    if (e->lastPeriod <= std::chrono::nanoseconds::zero()) continue;
    if (e->job.fixedRate) {
      // As planAfterRunLocked will plan it, for a run within its period.
      const bool shared = !e->behind && now > e->due && now - e->due < e->lastPeriod;
      e->predicted = (shared ? now : e->due) + e->lastPeriod;
    } else if (e->lastRun >= std::chrono::nanoseconds::zero()) {
      e->predicted = now + e->lastTurnOnClock + e->lastPeriod + lateBy(*e) / 2;
    }
  }
  return nextLookLocked(now, true);
}

// The first due of the jobs waiting (and with `handedOver`, of those handed
// over, when they are expected due again) and of those due within its slack:
// the last of them, at which the timer hands them all over.
std::optional<TimerPool::Time> TimerPool::nextLookLocked(Time now, bool handedOver) const {
  auto dueOf = [now, handedOver](const Entry& e) -> std::optional<Time> {
    if (e.done) return std::nullopt;
    if (!e.queued && !e.running) return e.due;
    if (!handedOver) return std::nullopt;
    // A run that outlasted its prediction tells the timer itself when it ends.
    if (e.predicted && *e.predicted > now) return e.predicted;
    return std::nullopt;
  };
  std::optional<Time> first;
  std::chrono::nanoseconds slack{0};
  for (const auto& e : entries_) {
    auto d = dueOf(*e);
    if (d && (!first || *d < *first)) {
      first = d;
      slack = slackFor(*e);
    }
  }
  if (!first) return std::nullopt;
  Time look = *first;
  for (const auto& e : entries_) {
    auto d = dueOf(*e);
    if (d && *d <= *first + slack && *d > look) look = *d;
  }
  return look;
}

// Runs past their limit are logged once each.
void TimerPool::warnOverrunsLocked(Real::time_point real) {
  for (auto& e : entries_) {
    if (e->running && !e->warned && real - e->startedReal > e->job.limit) {
      e->warned = true;
      logger::WARNF("[sched] {} has run longer than its limit of {} ms; the other jobs go on",
                    e->job.name,
                    std::chrono::duration_cast<std::chrono::milliseconds>(e->job.limit).count());
    }
  }
}

// Since when the first waiting job has waited for a worker, counted from the
// last spare started (the one just started may not have taken a job yet).
Real::time_point TimerPool::waitingSinceLocked() const {
  return std::max(ready_.front()->readySince, lastSpare_);
}

// While jobs wait and no worker is free, a spare takes them: when a run is
// past its limit (a stuck collector), or when a job has waited long (both
// workers in runs that are slow but within their limits, such as sends with
// pauses between attempts; a row must not miss its ticks behind them). One
// spare at a time.
void TimerPool::startSpareIfNeededLocked(Real::time_point real) {
  if (ready_.empty() || idle_ > 0 || sparesAlive_ >= spares_) return;
  const bool waitedLong = real - waitingSinceLocked() >= kWaitForSpare;
  if (!waitedLong && !(overrunsLocked(real) > 0 && real - lastSpare_ >= kSpareStep)) return;
  lastSpare_ = real;
  ++sparesAlive_;
  ++threads_;
  const size_t id = nextSpare_++;
  // Detached: a spare leaves on its own; Stop waits for the count.
  std::thread([this, id] {
    SetThreadName(name_ + "-s" + std::to_string(id));
    workerLoop(true);
  }).detach();
}

// How long until a spare may be due or a run in progress reaches its limit
// (none: neither can happen).
std::optional<std::chrono::nanoseconds> TimerPool::untilLimitLocked(Real::time_point real) const {
  constexpr std::chrono::nanoseconds kAtLeast = std::chrono::milliseconds(1);
  std::optional<std::chrono::nanoseconds> limitIn;
  if (!ready_.empty() && idle_ == 0 && sparesAlive_ < spares_) {
    auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(waitingSinceLocked() +
                                                                     kWaitForSpare - real);
    limitIn = std::max(left, kAtLeast);
  }
  for (const auto& e : entries_) {
    if (!e->running || e->warned) continue;
    auto left =
        std::chrono::duration_cast<std::chrono::nanoseconds>(e->startedReal + e->job.limit - real);
    left = std::max(left, kAtLeast);
    if (!limitIn || left < *limitIn) limitIn = left;
  }
  return limitIn;
}

void TimerPool::timerLoop() {
  SetThreadName(name_ + "-timer");
  std::unique_lock lk(mu_);
  while (!stopping_) {
    Clock& clock = env_->clock();
    const auto now = clock.SteadyNow();
    const std::optional<Time> next = releaseDueLocked(now);
    // One worker takes the jobs due together: the quick ones run one after
    // another on it, and it hands those behind a slow one to another worker
    // (workerLoop). A run that was quick before and is slow now holds the
    // jobs behind it only until the timer looks next (the next job due, or
    // that run's limit): they then go to an idle worker here. Sends, which
    // turn slow when the servers fail, run last for that reason.
    const bool handOver = !ready_.empty() && idle_ > 0;
    const auto real = Real::now();
    warnOverrunsLocked(real);
    startSpareIfNeededLocked(real);

    // Wake for the next job due, or when a run in progress reaches its
    // limit, whichever comes first; otherwise only when something changes.
    const std::optional<std::chrono::nanoseconds> limitIn = untilLimitLocked(real);
    if (next) {
      // Sleep on the Env's clock (a fake clock jumps to the time asked for).
      auto d = std::chrono::duration_cast<std::chrono::nanoseconds>(*next - now);
      if (limitIn) d = std::min(d, *limitIn);
      nextLook_ = now + d;
      wake_ = std::stop_source();
      auto token = wake_.get_token();
      lk.unlock();
      // Woken with the lock free, the worker does not wake only to wait for it.
      if (handOver) work_.notify_one();
      clock.SleepFor(d, token);
      lk.lock();
    } else if (limitIn) {
      // Only runs in progress: wait in real time, so a fake clock does not move.
      // That wait says nothing about the clock the jobs are due on, so the
      // end of any run wakes the timer.
      nextLook_ = Time::max();
      if (handOver) work_.notify_one();
      timer_.wait_for(lk, *limitIn);
    } else {
      nextLook_ = Time::max();
      if (handOver) work_.notify_one();
      timer_.wait(lk);
    }
  }
}

// When a job runs next, once its run has ended: never (it asked for no
// further run or was removed), on its fixed step, or a pause after the run.
void TimerPool::planAfterRunLocked(Entry& e, std::optional<std::chrono::nanoseconds> period,
                                   Time plannedStart, Time released, Time now) {
  e.predicted.reset();
  if (e.done) {
    // Removed during the run.
  } else if (!period || *period <= std::chrono::nanoseconds::zero()) {
    e.done = true;
    if (live_) live_->Forget(e.job.name);
  } else if (e.job.fixedRate) {
    // A job handed over late (to share a wake-up, or on a timer that woke
    // late on a busy host) moves its step with it: jobs whose pause follows
    // their run drift later by their run times and by such late starts, and
    // the jobs on a fixed rate then keep waking with them instead of apart.
    // A tick that was already due when planned (a run that outlasted its
    // period) keeps the step, as do ticks a whole period late.
    const bool shared = !e.behind && released > plannedStart && released - plannedStart < *period;
    e.due = (shared ? released : plannedStart) + *period;
    // Ticks missed during the run: one runs at once, the others are dropped.
    while (e.due + *period <= now) e.due += *period;
    e.behind = e.due <= now;
  } else {
    e.due = now + *period;
  }
}

void TimerPool::workerLoop(bool spare) {
  std::unique_lock lk(mu_);
  while (true) {
    ++idle_;
    bool got = work_.wait_for(lk, spare ? std::chrono::seconds(5) : std::chrono::hours(24),
                              [this] { return stopping_ || !ready_.empty(); });
    --idle_;
    if (stopping_) break;
    if (!got || ready_.empty()) {
      // A spare that found nothing to do for a while leaves.
      if (spare && overrunsLocked(Real::now()) == 0) break;
      continue;
    }
    Entry* e = ready_.front();
    ready_.pop_front();
    // Jobs behind one that may be slow go to another worker at once.
    if (!ready_.empty() && idle_ > 0 && !ranQuick(*e)) work_.notify_one();
    e->queued = false;
    e->running = true;
    e->warned = false;
    e->startedReal = Real::now();
    const auto plannedStart = e->due;
    const auto released = e->released;
    const auto startedAt = env_->SteadyNow();
    // The timer watches this run's limit; it need not wake early when it
    // looks again before the limit is reached (a run a second is the usual).
    if (startedAt + e->job.limit < nextLook_) wake();
    lk.unlock();
    try {
      std::optional<service::Turn> turn;
      if (live_) turn.emplace(*live_, e->job.name);
      e->job.run();
    } catch (const std::exception& ex) {
      logger::ERRORF("[sched] {} failed: {}", e->job.name, ex.what());
    }
    std::optional<std::chrono::nanoseconds> period;
    if (!e->job.stop.stop_requested()) period = e->job.period ? e->job.period() : std::nullopt;
    const auto now = env_->SteadyNow();
    const auto ran = Real::now() - e->startedReal;
    lk.lock();
    e->lastRun = ran;
    e->lastTurnOnClock = now - released;
    if (period) e->lastPeriod = *period;
    e->running = false;
    runEnded_.notify_all();
    planAfterRunLocked(*e, period, plannedStart, released, now);
    // Each wake-up of an idle agent costs more than the look itself: wake the
    // timer only when this job is due before it would look anyway, and once
    // for the quick jobs run one after another rather than after each.
    if (!e->done && e->due + lateBy(*e) < nextLook_) wakeDeferred_ = true;
    const bool quickBehind = !ready_.empty() && ranQuick(*ready_.front());
    if (wakeDeferred_ && !quickBehind) {
      wakeDeferred_ = false;
      wake();
    }
  }
  if (spare) {
    --sparesAlive_;
    --threads_;
    sparesGone_.notify_all();
  }
}

TimerPool& SharedPool() {
  // Lives until the process exits.
  static TimerPool* pool = new TimerPool("sched", 2, 4, &service::ProcessLiveness());
  return *pool;
}

}  // namespace agent::timer
