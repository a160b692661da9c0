// The timer pool: a stuck job does not hold up the others, ticks merge, and
// every thread has a name.
#include "timer/timer_pool.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <vector>

#include "common/clock.h"
#include "common/env.h"
#include "common/file.h"
#include "support/log_capture.h"
#include "support/test_util.h"

namespace agent::timer {
namespace {

using namespace std::chrono_literals;
using testing::CountSince;
using testing::LogText;

PeriodicJob job(std::string name, std::chrono::nanoseconds period, std::function<void()> run) {
  PeriodicJob j;
  j.name = std::move(name);
  j.run = std::move(run);
  j.period = [period]() -> std::optional<std::chrono::nanoseconds> { return period; };
  return j;
}

// A job that pauses `period` after each run, which records its start in
// `starts` (under `mu`) and then takes `runFor`: as the agent's every-second
// jobs, which drift later by their run times.
PeriodicJob pausingJob(std::string name, std::chrono::nanoseconds period,
                       std::chrono::nanoseconds runFor, std::mutex& mu,
                       std::vector<std::chrono::steady_clock::time_point>& starts) {
  PeriodicJob j = job(std::move(name), period, [&mu, &starts, runFor] {
    {
      std::lock_guard g(mu);
      starts.push_back(std::chrono::steady_clock::now());
    }
    std::this_thread::sleep_for(runFor);
  });
  j.fixedRate = false;
  return j;
}

// Names of this process's threads.
std::multiset<std::string> threadNames() {
  std::multiset<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
    auto comm = ToTrimString(e.path().string() + "/comm");
    if (comm.ok()) names.insert(*comm);
  }
  return names;
}

// Times the named thread of this process went to sleep (voluntary context
// switches; preemptions apart): one wake-up each, which is what costs the host.
long switchesOf(const std::string& thread) {
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
    auto comm = ToTrimString(e.path().string() + "/comm");
    if (!comm.ok() || *comm != thread) continue;
    auto status = ToTrimString(e.path().string() + "/status");
    if (!status.ok()) return -1;
    long n = 0;
    std::istringstream in(*status);
    for (std::string line; std::getline(in, line);)
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0)
        n += std::stol(line.substr(line.find(':') + 1));
    return n;
  }
  return -1;
}

TEST(TimerPool, AStuckJobDoesNotHoldUpTheOthers) {
  size_t mark = LogText().size();
  std::atomic<bool> release{false};
  std::atomic<int> fast{0};
  {
    TimerPool pool("tp", 1, 2);
    PeriodicJob stuck = job("stuck", 10ms, [&] {
      while (!release) std::this_thread::sleep_for(5ms);
    });
    stuck.limit = 50ms;
    pool.Add(std::move(stuck));
    pool.Add(job("fast", 10ms, [&] { ++fast; }));
    // The only worker is stuck: a spare must run the fast job again and again.
    EXPECT_TRUE(testing::WaitFor([&] { return fast >= 5; }, 30s));
    EXPECT_EQ(threadNames().count("tp-s0"), 1u);
    release = true;
  }
  EXPECT_EQ(CountSince(mark, "[WARN][sched] stuck has run longer than its limit of 50 ms"), 1u);
}

// A job due with one whose run was quick before and is slow now (a send that
// waits on a collector) does not wait for that run, also when the run is far
// from its limit (a batch send pausing between attempts may take up to a
// minute) and the timer would look next only for a job due long after (a row
// of a long period).
TEST(TimerPool, AJobBehindOneThatTurnedSlowGoesToTheOtherWorker) {
  for (auto limit : {std::chrono::milliseconds(200), std::chrono::milliseconds(1h)}) {
    SCOPED_TRACE(::testing::Message() << "limit " << limit.count() << " ms");
    std::atomic<bool> slow{false}, release{false};
    std::atomic<int> quickRuns{0}, behindRuns{0};
    TimerPool pool("tp", 2, 0);
    PeriodicJob far = job("far", 10min, [] {});
    far.firstDelay = 10min;
    pool.Add(std::move(far));
    PeriodicJob first = job("first", 50ms, [&] {
      if (++quickRuns == 2) slow = true;
      while (slow && !release) std::this_thread::sleep_for(5ms);
    });
    first.limit = limit;
    pool.Add(std::move(first));
    pool.Add(job("behind", 50ms, [&] { ++behindRuns; }));
    ASSERT_TRUE(testing::WaitFor([&] { return slow.load(); }, 30s));
    const int before = behindRuns;
    EXPECT_TRUE(testing::WaitFor([&] { return behindRuns >= before + 3; }, 30s))
        << "the job behind the slow one ran " << behindRuns - before << " times";
    release = true;
  }
}

// Both workers held by runs that are slow but within their limits (sends to a
// collector that went away, with pauses between attempts): a job due meanwhile
// must not wait for one of them to end.
TEST(TimerPool, AJobBehindTwoSlowRunsGoesToASpare) {
  std::atomic<bool> release{false};
  std::atomic<int> slowStarted{0}, quickRuns{0};
  {
    TimerPool pool("tp7", 2, 1);
    for (const char* name : {"send", "refill"}) {
      PeriodicJob slow = job(name, 10ms, [&] {
        ++slowStarted;
        while (!release) std::this_thread::sleep_for(5ms);
      });
      slow.limit = 60s;
      pool.Add(std::move(slow));
    }
    ASSERT_TRUE(testing::WaitFor([&] { return slowStarted >= 2; }, 30s));
    pool.Add(job("row", 50ms, [&] { ++quickRuns; }));
    EXPECT_TRUE(testing::WaitFor([&] { return quickRuns >= 3; }, 30s))
        << "the row ran " << quickRuns << " times while both workers were busy";
    release = true;
  }
}

// A job whose pause follows its run drifts later by its run time every cycle;
// a job on a fixed rate of the same period must keep starting with it (one
// wake-up for both) instead of drifting apart after a few cycles. Period 1 s,
// as the agent's every-second jobs: they may start up to 50 ms apart and still
// share a wake-up.
TEST(TimerPool, JobsOfOnePeriodKeepSharingWakeUpsWhenOneDrifts) {
  using Real = std::chrono::steady_clock;
  std::mutex mu;
  std::vector<Real::time_point> fixedStarts, pausedStarts;
  {
    TimerPool pool("tp5", 1, 0);
    pool.Add(job("fixed rate", 1s, [&] {
      std::lock_guard g(mu);
      fixedStarts.push_back(Real::now());
    }));
    pool.Add(pausingJob("pause after run", 1s, 10ms, mu, pausedStarts));
    EXPECT_TRUE(testing::WaitFor(
        [&] {
          std::lock_guard g(mu);
          return fixedStarts.size() >= 15 && pausedStarts.size() >= 15;
        },
        60s));
  }
  // Each start of the fixed-rate job: did the other start within 50 ms of it?
  int together = 0;
  for (const auto& f : fixedStarts) {
    for (const auto& p : pausedStarts) {
      if (p - f < 50ms && f - p < 50ms) {
        ++together;
        break;
      }
    }
  }
  // Drifting apart, they would start together in about 5 of the 15 cycles.
  EXPECT_GE(together, 11) << "of " << fixedStarts.size() << " cycles";
}

// A job added a fraction of a second after the others, with a first run a
// second or more away, first runs on their step, not on a beat of its own.
TEST(TimerPool, AJobAddedLaterFirstRunsInStepWithTheOthers) {
  auto clock = std::make_shared<FakeClock>(std::chrono::system_clock::now());
  const Env env(clock);
  std::mutex mu;
  std::vector<std::chrono::steady_clock::time_point> first, later;
  {
    TimerPool pool("tp6", 1, 0, nullptr, env);
    pool.Add(job("first", 1s, [&] {
      std::lock_guard g(mu);
      first.push_back(clock->SteadyNow());
    }));
    ASSERT_TRUE(testing::WaitFor(
        [&] {
          std::lock_guard g(mu);
          return !first.empty();
        },
        30s));
    clock->Advance(300ms);
    PeriodicJob added = job("later", 1s, [&] {
      std::lock_guard g(mu);
      later.push_back(clock->SteadyNow());
    });
    added.firstDelay = 1s;
    pool.Add(std::move(added));
    ASSERT_TRUE(testing::WaitFor(
        [&] {
          std::lock_guard g(mu);
          return !later.empty() && first.back() >= later[0];
        },
        30s));
  }
  std::lock_guard g(mu);
  // In step with the first job as it runs when the later one starts (the
  // clock moved 300 ms on, and the first job's step may have moved with a
  // late run; a tick the fake clock jumped over during a run is dropped).
  auto next = std::lower_bound(first.begin(), first.end(), later[0]);
  ASSERT_NE(next, first.end());
  EXPECT_EQ((*next - later[0]) % 1s, 0ns) << "the later job first ran " << (*next - later[0]) / 1ms
                                          << " ms before the first one's next run";
}

// A row's first run is planned on the step of the every-second jobs when it
// is added; by then that step has drifted later by their run times. The row
// must still start with them, not on a wake-up of its own just before.
TEST(TimerPool, ARowsFirstRunWaitsForTheEverySecondJobsThatDrifted) {
  using Real = std::chrono::steady_clock;
  std::mutex mu;
  std::vector<Real::time_point> beats;
  std::optional<Real::time_point> rowStart;
  TimerPool pool("tpf", 2, 0);
  pool.Add(pausingJob("history", 1s, 15ms, mu, beats));
  ASSERT_TRUE(testing::WaitFor(
      [&] {
        std::lock_guard g(mu);
        return !beats.empty();
      },
      30s));
  PeriodicJob row = job("row", 1h, [&] {
    std::lock_guard g(mu);
    rowStart = Real::now();
  });
  row.firstDelay = 2s;
  pool.Add(std::move(row));
  ASSERT_TRUE(testing::WaitFor(
      [&] {
        std::lock_guard g(mu);
        return rowStart && beats.back() > *rowStart + 100ms;
      },
      30s));
  std::lock_guard g(mu);
  auto nearest = std::min_element(beats.begin(), beats.end(), [&](auto a, auto b) {
    return std::chrono::abs(a - *rowStart) < std::chrono::abs(b - *rowStart);
  });
  EXPECT_GE(*rowStart - *nearest, -1ms)
      << "the row started " << (*nearest - *rowStart) / 1us << " us before the every-second job";
}

// An idle agent's jobs that pause after their run (the ticker, the histories,
// the refill) fall due again a period after the run ends, which the timer
// cannot know when it hands them over. It must still wake about once a beat,
// not once for the beat and again when the runs end to learn their next due
// times, and none may start before its whole pause has passed.
TEST(TimerPool, ATimerWakesOnceABeatForJobsThatPauseAfterTheirRun) {
  constexpr auto kPeriod = 250ms;
  constexpr int kBeats = 20;
  using Real = std::chrono::steady_clock;
  std::atomic<int> runs{0};
  std::atomic<int> startedEarly{0};
  TimerPool pool("tpw", 1, 0);
  for (const char* name : {"ticker", "cpu history", "disk history", "refill"}) {
    // Read and written by this job's runs only, which never overlap.
    auto lastEnd = std::make_shared<std::optional<Real::time_point>>();
    PeriodicJob j = job(name, kPeriod, [&, lastEnd] {
      if (*lastEnd && Real::now() - **lastEnd < kPeriod) ++startedEarly;
      ++runs;
      *lastEnd = Real::now();
    });
    j.fixedRate = false;
    pool.Add(std::move(j));
  }
  PeriodicJob row = job("row", 4 * kPeriod, [] {});
  row.firstDelay = kPeriod;
  pool.Add(std::move(row));
  // Past the first runs, which have no run time to go by yet.
  ASSERT_TRUE(testing::WaitFor([&] { return runs >= 3 * 4; }, 30s));
  const int runsBefore = runs;
  const long before = switchesOf("tpw-timer");
  ASSERT_GE(before, 0);
  ASSERT_TRUE(testing::WaitFor([&] { return runs >= runsBefore + kBeats * 4; }, 60s));
  const long wakes = switchesOf("tpw-timer") - before;
  const double beats = (runs - runsBefore) / 4.0;
  EXPECT_LE(wakes, 1.25 * beats) << wakes << " wake-ups of the timer in " << beats << " beats";
  EXPECT_EQ(startedEarly.load(), 0);
}

TEST(TimerPool, AJobNeverOverlapsItselfAndEndsWhenItsPeriodEnds) {
  std::atomic<int> running{0}, overlaps{0}, runs{0};
  TimerPool pool("tp2", 3, 0);
  PeriodicJob j;
  j.name = "three times";
  j.run = [&] {
    if (++running > 1) ++overlaps;
    std::this_thread::sleep_for(20ms);  // longer than the period: ticks merge
    --running;
  };
  j.period = [&]() -> std::optional<std::chrono::nanoseconds> {
    if (++runs == 3) return std::nullopt;
    return 1ms;
  };
  pool.Add(std::move(j));
  EXPECT_TRUE(testing::WaitFor([&] { return runs >= 3; }, 30s));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(runs.load(), 3);
  EXPECT_EQ(overlaps.load(), 0);
}

// What a removed job uses may go away once Remove returns: a run in progress
// has ended and no run starts afterwards, whether the job was running, queued
// or waiting for its time.
TEST(TimerPool, ARemovedJobHasEndedAndDoesNotRunAgain) {
  TimerPool pool("tp3", 1, 0);
  std::atomic<bool> inRun{false}, release{false};
  std::atomic<int> runs{0}, endedRuns{0};
  auto slow = pool.Add(job("slow", 1ms, [&] {
    ++runs;
    inRun = true;
    while (!release) std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(20ms);
    inRun = false;
    ++endedRuns;
  }));
  // Behind the slow run on the only worker: queued when it is removed.
  std::atomic<int> queuedRuns{0};
  auto queued = pool.Add(job("queued", 1ms, [&] { ++queuedRuns; }));
  auto later = pool.Add(job("later", 1h, [] {}));
  ASSERT_TRUE(testing::WaitFor([&] { return inRun.load(); }, 30s));
  pool.Remove(queued);
  pool.Remove(later);
  std::thread releaser([&] {
    std::this_thread::sleep_for(50ms);
    release = true;
  });
  pool.Remove(slow);
  EXPECT_FALSE(inRun.load()) << "Remove returned during a run";
  const int ranAtRemove = runs.load();
  std::this_thread::sleep_for(100ms);
  releaser.join();
  EXPECT_EQ(runs.load(), ranAtRemove);
  EXPECT_EQ(endedRuns.load(), ranAtRemove);
  EXPECT_EQ(queuedRuns.load(), 0);
  pool.Remove(slow);  // twice is harmless
}

TEST(TimerPool, EveryThreadIsNamed) {
  auto before = threadNames();
  TimerPool pool("named", 2, 0);
  EXPECT_EQ(pool.Threads(), 3u);
  EXPECT_TRUE(testing::WaitFor(
      [&] {
        auto now = threadNames();
        return now.count("named-timer") == 1 && now.count("named-0") == 1 &&
               now.count("named-1") == 1;
      },
      30s));
}

}  // namespace
}  // namespace agent::timer
