#include "sched/scheduler.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>

#include "cgroup/cgroup.h"
#include "collect/cpu.h"
#include "collect/disk_io.h"
#include "collect/sys/kernel_version.h"
#include "common/clock.h"
#include "common/env.h"
#include "common/file.h"
#include "common/service_notify.h"
#include "pipeline/receive_data.h"
#include "pipeline/spool.h"
#include "support/log_capture.h"
#include "support/notify_socket.h"
#include "support/recording_upstream.h"
#include "support/stepping_clock.h"

namespace agent::sched {
namespace {

using namespace std::chrono_literals;
using testing::CountSince;
using testing::LogText;

constexpr int64_t kStart = 1700000000;

// A fake clock and a configuration record for one test, which the scheduler
// reads through its readers.
class SchedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cfg_ = std::make_shared<config::GlobalConfig>();
    cfg_->Ip = "10.1.2.3";
    cfg_->Transfer->Enabled = true;
    cfg_->Transfer->Interval = 60;
    for (auto* c : {&BuiltInProcesNum, &BuiltInCurrentLatency, &BuiltInMaxLatency, &LastUploadTime})
      c->store(0);
  }
  int64_t nowUnix() const { return env_.NowUnix(); }

  // Runs the history jobs of `f` on a pool of their own until `done` holds
  // (asked under `mu`).
  bool runHistoryUntil(const HistoryFuncs& f, std::mutex& mu, const std::function<bool()>& done);

  std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>(
      std::chrono::system_clock::time_point(std::chrono::seconds(kStart)));
  // Set before any member pool starts, which keeps it by reference.
  const Env env_{clock_};
  std::shared_ptr<config::GlobalConfig> cfg_;
  const ConfigSource live_ = [this] { return cfg_; };
  const SchedSettingsFn settings_ = [this] { return SchedSettingsOf(*cfg_); };
};

collect::MetricList values(int n, const std::string& metric = "m") {
  collect::MetricList out;
  for (int i = 0; i < n; ++i) {
    auto v = collect::GaugeValue(metric, i);
    v.set_endpoint("set-by-collector");
    v.set_timestamp(1);
    out.push_back(v);
  }
  return out;
}

NamedFunc fixed(std::string name, std::optional<collect::MetricList> result) {
  return {std::move(name), [result] { return result; }};
}

TEST_F(SchedTest, MappersTakeTheConfiguredPeriods) {
  struct Case {
    int64_t diskio, load, mem, cpu, net, agent, transfer;
    std::vector<int64_t> want;
  } cases[] = {
      {2, 5, 10, 15, 20, 25, 30, {30, 2, 30, 5, 10, 15, 20, 30, 25, 30, 30, 30, 30, 30, 30}},
      // below 1: every 60 seconds
      {0, 0, 0, -3, 0, 0, 0, {60, 60, 60, 60, 60, 60, 60, 60, 60, 60, 60, 60, 60, 60, 60}},
  };
  for (const auto& c : cases) {
    config::GlobalConfig cfg;
    cfg.Interval->DiskIo = c.diskio;
    cfg.Interval->Load = c.load;
    cfg.Interval->Mem = c.mem;
    cfg.Interval->Cpu = c.cpu;
    cfg.Interval->Net = c.net;
    cfg.Interval->Agent = c.agent;
    cfg.Transfer->Interval = c.transfer;
    auto rows = BuildMappersFrom(cfg, live_);
    std::vector<int64_t> periods;
    std::vector<std::vector<std::string>> names;
    for (const auto& r : rows) {
      periods.push_back(r.Interval);
      names.emplace_back();
      for (const auto& f : r.Fs) names.back().push_back(GetFunctionName(f, "."));
    }
    EXPECT_EQ(periods, c.want);
    EXPECT_EQ(names, (std::vector<std::vector<std::string>>{
                         {"PortMetrics", "ProcessMetricsSafe"},
                         {"IOStatsMetrics"},
                         {"Top", "SocketStatSummaryMetrics"},
                         {"LoadAvgMetrics"},
                         {"MemMetrics"},
                         {"CpuMetrics"},
                         {"NetMetrics"},
                         {"DfMetrics"},
                         {"AgentMetrics"},
                         {"ProcessPercent"},
                         {"AgentAddrResolution"},
                         {"AgentRetry"},
                         {"FilledDataMetrics"},
                         {"KernelLog"},
                         {"OpenFileNum"},
                     }));
    EXPECT_EQ(rows[0].Fs[0].Name, "agent/funcs.PortMetrics");
  }
}

TEST(GetFunctionName, LastFieldAtAnySeparator) {
  struct Case {
    std::string name, seps, want;
  } cases[] = {
      {"agent/funcs.MemMetrics", "", "agent/funcs.MemMetrics"},
      {"agent/funcs.MemMetrics", ".", "MemMetrics"},
      {"agent/funcs.MemMetrics", "/", "funcs.MemMetrics"},
      {"agent/funcs.MemMetrics.", "./", "MemMetrics"},
      {"...", ".", ""},
      {"", ".", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(GetFunctionName({c.name, nullptr}, c.seps), c.want);
}

TEST_F(SchedTest, CycleQueuesCountsAndLogs) {
  std::vector<wire::MetricValue> queued;
  Producer produce = [&](std::vector<wire::MetricValue>&& vs) -> Waiting {
    for (auto& v : vs) queued.push_back(std::move(v));
    return nullptr;
  };

  size_t mark = LogText().size();
  FuncsAndInterval row{
      {fixed("agent/funcs.Three", values(3)), fixed("agent/funcs.None", collect::MetricList{})},
      30};
  RunCycle(row, 30, produce, settings_, env_);
  ASSERT_EQ(queued.size(), 3u);
  EXPECT_EQ(BuiltInProcesNum.load(), 3);
  EXPECT_EQ(LastUploadTime.load(), kStart);
  EXPECT_EQ(
      CountSince(mark, "[INFO][cron][collect] items length is 0, func name: agent/funcs.None\n"),
      1u);
  for (const auto& v : queued) {
    EXPECT_EQ(v.endpoint(), "10.1.2.3");
    EXPECT_EQ(v.timestamp(), kStart);
    EXPECT_EQ(v.frequency(), 30);
  }

  // Nothing at all: logged, counted as nothing, latency still measured, the
  // upload time kept.
  clock_->Advance(10s);
  BuiltInCurrentLatency.store(99);
  FuncsAndInterval failing{{fixed("agent/funcs.Broken", std::nullopt)}, 30};
  RunCycle(failing, 30, produce, settings_, env_);
  EXPECT_EQ(queued.size(), 3u);
  EXPECT_EQ(BuiltInProcesNum.load(), 3);
  EXPECT_EQ(BuiltInCurrentLatency.load(), 0);
  EXPECT_EQ(LastUploadTime.load(), kStart);
  EXPECT_EQ(
      CountSince(mark, "[ERROR][cron][collect] items is nil, func name: agent/funcs.Broken\n"), 1u);
}

using agent::testing::SteppingClock;

TEST_F(SchedTest, CycleLatencyIsMonotonicAcrossAClockStep) {
  auto stepping = std::make_shared<SteppingClock>(kStart);
  const Env stepped(stepping);
  for (auto step : {-1h, 1h}) {
    SCOPED_TRACE(step.count());
    BuiltInMaxLatency.store(0);
    NamedFunc slow{"agent/funcs.Slow", [&] {
                     stepping->Advance(2s);
                     stepping->StepWall(step);
                     return std::optional(values(1));
                   }};
    std::vector<wire::MetricValue> queued;
    const int64_t start = stepped.NowUnix();
    RunCycle(
        {{slow}, 30}, 30,
        [&](std::vector<wire::MetricValue>&& vs) -> Waiting {
          for (auto& v : vs) queued.push_back(std::move(v));
          return nullptr;
        },
        settings_, stepped);
    EXPECT_EQ(BuiltInCurrentLatency.load(), 2000);
    EXPECT_EQ(BuiltInMaxLatency.load(), 2000);
    ASSERT_EQ(queued.size(), 1u);
    EXPECT_EQ(queued[0].timestamp(), start);  // the cycle's start on the wall clock
  }
}

TEST_F(SchedTest, CycleStampsTheStartSecondAndTheCurrentAddress) {
  std::vector<wire::MetricValue> queued;
  Producer produce = [&](std::vector<wire::MetricValue>&& vs) -> Waiting {
    for (auto& v : vs) queued.push_back(std::move(v));
    return nullptr;
  };
  NamedFunc slow{"agent/funcs.Slow", [this] {
                   clock_->Advance(std::chrono::milliseconds(4500));
                   return std::optional(values(2));
                 }};
  FuncsAndInterval row{{slow, slow}, 60};
  RunCycle(row, 60, produce, settings_, env_);
  ASSERT_EQ(queued.size(), 4u);
  for (const auto& v : queued) EXPECT_EQ(v.timestamp(), kStart);
  EXPECT_EQ(BuiltInCurrentLatency.load(), 9000);
  EXPECT_EQ(BuiltInMaxLatency.load(), 9000);
  EXPECT_EQ(LastUploadTime.load(), kStart + 9);

  cfg_->Ip = "10.9.9.9";  // the address refresh
  FuncsAndInterval quick{{fixed("agent/funcs.Quick", values(1))}, 60};
  RunCycle(quick, 60, produce, settings_, env_);
  EXPECT_EQ(queued.back().endpoint(), "10.9.9.9");
  EXPECT_EQ(BuiltInCurrentLatency.load(), 0);
  EXPECT_EQ(BuiltInMaxLatency.load(), 9000);  // the maximum stays
}

Producer discard() {
  return [](std::vector<wire::MetricValue>&&) -> Waiting { return nullptr; };
}

// Blocks until `stop` is requested.
void waitFor(std::stop_token stop) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lk(mu);
  cv.wait(lk, stop, [] { return false; });
}

// Cycle start times of a row job, relative to Collect's start-up pause,
// until `cycles` ran.
std::vector<int64_t> cycleTimes(const FuncsAndInterval& row, size_t cycles,
                                const SchedSettingsFn& settings, const Env& env) {
  std::vector<int64_t> times;
  std::stop_source stop;
  FuncsAndInterval probe = row;
  collect::CollectorFunc inner = row.Fs[0].Fn;
  probe.Fs[0].Fn = [&, inner] {
    times.push_back(env.NowUnix() - kStart - 1);
    if (times.size() == cycles) stop.request_stop();
    return inner();
  };
  TimerPool pool("row", 1, 0, nullptr, env);
  EXPECT_EQ(Collect(discard(), settings, pool, {probe}, stop.get_token(), env), 1u);
  waitFor(stop.get_token());
  pool.Stop();
  return times;
}

TEST_F(SchedTest, RowLoopTicksOnItsPeriodAfterARandomStart) {
  auto times = cycleTimes({{fixed("agent/funcs.F", values(1))}, 60}, 4, settings_, env_);
  ASSERT_EQ(times.size(), 4u);
  EXPECT_GE(times[0], 60);
  EXPECT_LT(times[0], 120);
  for (size_t i = 1; i < times.size(); ++i) EXPECT_EQ(times[i] - times[i - 1], 60);

  // A period below 1 is treated as 60 seconds.
  auto zero = cycleTimes({{fixed("agent/funcs.F", values(1))}, 0}, 2, settings_, env_);
  EXPECT_EQ(zero[1] - zero[0], 60);
}

TEST_F(SchedTest, RowLoopMergesTicksMissedDuringALongCycle) {
  int run = 0;
  NamedFunc slowOnce{"agent/funcs.SlowOnce", [&] {
                       if (run++ == 0) clock_->Advance(150s);  // misses two ticks
                       return std::optional(values(1));
                     }};
  auto times = cycleTimes({{slowOnce}, 60}, 4, settings_, env_);
  ASSERT_EQ(times.size(), 4u);
  // One merged tick runs as soon as the long cycle ends, then the grid resumes.
  EXPECT_EQ(times[1] - times[0], 150);
  EXPECT_EQ(times[2] - times[0], 180);
  EXPECT_EQ(times[3] - times[0], 240);
}

TEST_F(SchedTest, DisabledTransferStartsNothing) {
  cfg_->Transfer->Enabled = false;
  size_t mark = LogText().size();
  int calls = 0;
  NamedFunc counted{"agent/funcs.F", [&] {
                      ++calls;
                      return std::optional(values(1));
                    }};
  std::vector<FuncsAndInterval> rows{{{counted}, 1}};
  TimerPool pool("rows", 1, 0, nullptr, env_);
  EXPECT_EQ(Collect(discard(), settings_, pool, rows, {}, env_), 0u);
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(clock_->Slept(), 1s);
  EXPECT_EQ(CountSince(mark, "[WARN][cron][Collect] transfer is disable"), 1u);
}

TEST_F(SchedTest, EnabledTransferRunsEveryRowConcurrently) {
  std::mutex mu;
  std::map<std::string, int> seen;
  {
    TimerPool pool("rows", 2, 2, nullptr, env_);
    size_t started = Collect(
        [&](std::vector<wire::MetricValue>&& vs) -> Waiting {
          std::lock_guard g(mu);
          for (const auto& v : vs) {
            ++seen[v.metric()];
            EXPECT_EQ(v.frequency(), v.metric() == "a" ? 5 : 7);
          }
          return nullptr;
        },
        settings_, pool,
        {{{fixed("agent/funcs.A", values(2, "a"))}, 5},
         {{fixed("agent/funcs.B", values(1, "b"))}, 7}},
        {}, env_);
    ASSERT_EQ(started, 2u);
    EXPECT_TRUE(testing::WaitFor(
        [&] {
          std::lock_guard g(mu);
          return seen["a"] >= 4 && seen["b"] >= 2;
        },
        10s));
  }  // the loops stop here
  EXPECT_GE(BuiltInProcesNum.load(), 6);
}

TEST_F(SchedTest, HistoryLoopsWriteBackAndPause) {
  struct Case {
    const char* name;
    std::function<void()> HistoryFuncs::*updater;
    int64_t net, agent, transfer;
    std::chrono::seconds wantPause;
    int64_t wantNet, wantAgent, wantTransfer;
  } cases[] = {
      {"net 0", &HistoryFuncs::net, 0, 5, 60, 60s, 60, 5, 60},
      {"net 15", &HistoryFuncs::net, 15, 5, 60, 15s, 15, 5, 60},
      {"agent 0", &HistoryFuncs::process, 30, 0, 60, 10s, 30, 10, 60},
      {"transfer 60", &HistoryFuncs::commonProcess, 30, 5, 60, 30s, 30, 5, 60},
      {"transfer 61", &HistoryFuncs::commonProcess, 30, 5, 61, 30s, 30, 5, 61},
      {"transfer 0", &HistoryFuncs::commonProcess, 30, 5, 0, 30s, 30, 5, 60},
      {"transfer 1", &HistoryFuncs::commonProcess, 30, 5, 1, 1s, 30, 5, 1},  // no busy loop
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    cfg_->Interval->Net = c.net;
    cfg_->Interval->Agent = c.agent;
    cfg_->Transfer->Interval = c.transfer;
    auto before = clock_->Slept();
    std::stop_source stop;
    int updates = 0;
    HistoryFuncs f;  // this loop alone
    f.*c.updater = [&] {
      if (++updates == 2) stop.request_stop();
    };
    TimerPool pool("history", 1, 0, nullptr, env_);
    InitDataHistory(pool, f, settings_, HistoryFallbackInto(live_), stop.get_token());
    waitFor(stop.get_token());
    pool.Stop();
    EXPECT_EQ(updates, 2);  // the first cycle runs at once
    EXPECT_EQ(clock_->Slept() - before, c.wantPause);
    EXPECT_EQ(cfg_->Interval->Net.load(), c.wantNet);
    EXPECT_EQ(cfg_->Interval->Agent.load(), c.wantAgent);
    EXPECT_EQ(cfg_->Transfer->Interval.load(), c.wantTransfer);
  }
}

// The fallback goes into the loop's own field, and only while that is below
// 1: a valid period that a reload brought since the loop read it stays.
TEST_F(SchedTest, HistoryFallbackGoesOnlyIntoAPeriodBelowOne) {
  struct Case {
    HistoryJob job;
    int64_t configured;
    int64_t wantNet, wantAgent, wantTransfer;
  } cases[] = {
      {HistoryJob::kNet, 0, 7, 0, 0},           {HistoryJob::kNet, 30, 30, 30, 30},
      {HistoryJob::kProcess, -1, -1, 7, -1},    {HistoryJob::kProcess, 15, 15, 15, 15},
      {HistoryJob::kCommonProcess, 0, 0, 0, 7}, {HistoryJob::kCommonProcess, 90, 90, 90, 90},
      {HistoryJob::kCpu, 0, 0, 0, 0},
  };
  const HistoryFallbackWriter write = HistoryFallbackInto(live_);
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.job));
    SCOPED_TRACE(c.configured);
    cfg_->Interval->Net = c.configured;
    cfg_->Interval->Agent = c.configured;
    cfg_->Transfer->Interval = c.configured;
    write(c.job, 7);
    EXPECT_EQ(cfg_->Interval->Net.load(), c.wantNet);
    EXPECT_EQ(cfg_->Interval->Agent.load(), c.wantAgent);
    EXPECT_EQ(cfg_->Transfer->Interval.load(), c.wantTransfer);
  }
}

bool SchedTest::runHistoryUntil(const HistoryFuncs& f, std::mutex& mu,
                                const std::function<bool()>& done) {
  std::stop_source stop;
  TimerPool pool("history", 2, 1, nullptr, env_);
  InitDataHistory(pool, f, settings_, HistoryFallbackInto(live_), stop.get_token());
  bool ok = testing::WaitFor(
      [&] {
        std::lock_guard g(mu);
        return done();
      },
      20s);
  stop.request_stop();
  pool.Stop();
  return ok;
}

TEST_F(SchedTest, DataHistoryRunsEveryLoopOnItsPace) {
  cfg_->Interval->Net = 30;
  cfg_->Interval->Agent = 10;
  cfg_->Transfer->Interval = 60;
  std::mutex mu;
  std::map<std::string, std::vector<int64_t>> calls;  // loop -> seconds since start
  std::vector<std::string> order;
  auto record = [&](const std::string& name) {
    return [&, name] {
      std::lock_guard g(mu);
      calls[name].push_back(env_.NowUnix() - kStart);
      if (name == "cpu" || name == "disk") order.push_back(name);
    };
  };
  HistoryFuncs f{record("net"), record("process"), record("common"),
                 record("cpu"), record("disk"),    nullptr};
  EXPECT_TRUE(runHistoryUntil(f, mu, [&] {
    return calls["net"].size() >= 2 && calls["process"].size() >= 2 &&
           calls["common"].size() >= 2 && calls["cpu"].size() >= 3;
  }));

  std::lock_guard g(mu);
  // Each loop pauses at least its own period (the fake clock is shared: the
  // other loops' pauses add to it).
  EXPECT_GE(calls["net"][1] - calls["net"][0], 30);
  EXPECT_GE(calls["process"][1] - calls["process"][0], 10);
  EXPECT_GE(calls["common"][1] - calls["common"][0], 30);
  // The disk refresh follows the CPU refresh in every cycle.
  ASSERT_GE(order.size(), 2u);
  for (size_t i = 0; i + 1 < order.size(); i += 2) {
    EXPECT_EQ(order[i], "cpu");
    EXPECT_EQ(order[i + 1], "disk");
  }
}

TEST_F(SchedTest, InitDataHistoryRefreshesTheCpuHistory) {
  const Env host(clock_, testing::Fixture("two_cpu"));
  {
    TimerPool pool("history", 2, 1, nullptr, env_);
    InitDataHistory(pool, HostHistoryFuncs(settings_, live_, host), settings_,
                    HistoryFallbackInto(live_));
    EXPECT_TRUE(testing::WaitFor([] { return collect::CpuPrepared(); }, 10s));
  }
  auto snaps = collect::GetProcStats();
  ASSERT_TRUE(snaps[0] && snaps[1]);
  EXPECT_EQ(snaps[0]->Cpus.size(), 3u);
  EXPECT_GE(clock_->Slept(), 1s);
}

// The CPU-then-disk job as it runs in the agent: a slow CPU read in one
// cycle and a quick one in the next must not bring two disk reads closer than
// a second, or the disk collector has no rate to send for that cycle.
TEST_F(SchedTest, DiskReadsOfTheHistoryJobAlwaysGiveARate) {
  cgroup::SetCGroupSwitch();  // records this host's release, as start-up does
  auto release = collect::sys::GeneKernelVersion(cgroup::ReleaseVersion());
  ASSERT_TRUE(release.ok());
  if (!release->Compare(20)) GTEST_SKIP() << "the fixture holds a 5.5-or-later format";
  const collect::sys::BlackWhite devices{{"^sda$"}, {}};  // collector.diskstats.deviceName
  const Env host(clock_, testing::Fixture("disks"));
  collect::DiskStatsHistory disks;
  std::mutex mu;
  std::vector<size_t> reported;
  int cpuReads = 0;
  HistoryFuncs f;
  f.cpu = [&] {
    if (cpuReads++ % 2 == 0) clock_->Advance(400ms);  // every other CPU read is slow
  };
  f.disk = [&] {
    (void)disks.Update(host);
    std::lock_guard g(mu);
    reported.push_back(disks.Metrics(devices)->size());
  };
  EXPECT_TRUE(runHistoryUntil(f, mu, [&] { return reported.size() >= 6; }));
  std::lock_guard g(mu);
  ASSERT_GE(reported.size(), 6u);
  EXPECT_EQ(reported[0], 0u);  // one read: no rate yet
  for (size_t i = 1; i < reported.size(); ++i) EXPECT_EQ(reported[i], 8u) << "read " << i;
}

// The agent's receive queue, its consumer stopped, as a collector far behind
// leaves it: full.
class FullQueueTest : public SchedTest {
 protected:
  void SetUp() override {
    SchedTest::SetUp();
    config::PublishConfig(cfg_);  // the receive queue reads its batch size from the live record
  }
  testing::RecordingUpstream upstream_;
  // The queue, the spool and the flush pool run in the test's Env.
  pipeline::Spool spool_{[] { return pipeline::SpoolSettings{}; }, upstream_, nullptr, env_};
  TimerPool flush_{"flush", 1, 0, nullptr, env_};
  pipeline::ReceiveData rd_{
      [] { return pipeline::ReceiveSettings{}; }, 2, upstream_, spool_, &flush_, nullptr, env_};
  Producer offer_ = [this](std::vector<wire::MetricValue>&& vs) {
    return rd_.Offer(std::move(vs));
  };
};

// Rows whose values wait for room never hold a worker: the other jobs of the
// pool (the ticker that feeds the watchdog, the alive beat, the histories)
// keep their pace, and no value is lost meanwhile.
TEST_F(FullQueueTest, RowsWaitingForRoomLeaveThePoolToTheOtherJobs) {
  std::stop_source stop;
  TimerPool pool("sched", 2, 4, nullptr, env_);  // as the agent's
  std::atomic<int> cycles{0};
  std::vector<FuncsAndInterval> rows;
  for (int i = 0; i < 8; ++i) {
    rows.push_back({{NamedFunc{"agent/funcs.R" + std::to_string(i),
                               [&] {
                                 ++cycles;
                                 return std::optional(values(5));
                               }}},
                    1});
  }
  std::atomic<int> ticks{0};
  PeriodicJob ticker;
  ticker.name = "ticker";
  ticker.run = [&] { ++ticks; };
  ticker.period = []() -> std::optional<std::chrono::nanoseconds> { return 1s; };
  ticker.stop = stop.get_token();
  pool.Add(ticker);
  ASSERT_EQ(Collect(offer_, settings_, pool, rows, stop.get_token(), env_), 8u);
  ASSERT_TRUE(testing::WaitFor([&] { return rd_.QueueWaiters() == 8; }, 20s));
  const int before = ticks.load(), cyclesBefore = cycles.load();
  EXPECT_TRUE(testing::WaitFor([&] { return ticks.load() >= before + 20; }, 20s))
      << "ticks: " << ticks.load() - before;
  // A row waits for its values: its ticks pass without a cycle.
  EXPECT_EQ(cycles.load(), cyclesBefore);
  stop.request_stop();
  pool.Stop();
  // Every value of every cycle is still there for the stop path to keep.
  auto pending = rd_.TakePending();
  EXPECT_EQ(pending.normal.size(), static_cast<size_t>(cycles.load()) * 5);
}

// A wedged job, or the consumer stuck in a send, stops the watchdog pings;
// waiting for the next run or for values is no hang.
TEST_F(FullQueueTest, AWedgedLoopStopsTheWatchdogPings) {
  testing::NotifySocket manager;
  struct Case {
    const char* name;
    bool wedgeRow, wedgeConsumer;
    bool wantPing;
  } cases[] = {
      {"everything turns", false, false, true},
      {"a row's collector never returns", true, false, false},
      {"the consumer's send never returns", false, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    service::Liveness live(env_);
    std::stop_source stop;
    std::mutex never;
    std::unique_lock wedge(never);
    std::atomic<int> runs{0}, sends{0};
    auto stuck = [&] {
      std::lock_guard g(never);  // until the case ends
    };
    testing::RecordingUpstream upstream;
    upstream.normal = [&](const testing::RecordingUpstream::Batch&, int) {
      if (sends++ == 0 && c.wedgeConsumer) stuck();
      return Status();
    };
    pipeline::Spool spool([] { return pipeline::SpoolSettings{}; }, upstream, nullptr, env_);
    TimerPool flush("flush", 1, 0, nullptr, env_);
    pipeline::ReceiveSettings sendEach;
    sendEach.packageSize = 1;
    pipeline::ReceiveData rd([sendEach] { return sendEach; }, 100, upstream, spool, &flush, &live,
                             env_);
    rd.StoreMetricValue(100);
    {
      TimerPool pool("sched", 2, 4, &live, env_);
      FuncsAndInterval row{{NamedFunc{"agent/funcs.Slow",
                                      [&] {
                                        if (runs++ == 1 && c.wedgeRow) stuck();
                                        return std::optional(values(1));
                                      }}},
                           1};
      Collect([&](std::vector<wire::MetricValue>&& vs) { return rd.Offer(std::move(vs)); },
              settings_, pool, {row}, stop.get_token(), env_);
      ASSERT_TRUE(testing::WaitFor([&] { return runs.load() >= 2 && sends.load() >= 1; }, 20s));
      // Long enough for any allowance; a job that waits for its next run,
      // or a consumer that waits for values, is not hung.
      clock_->Advance(std::chrono::hours(1));
      if (c.wantPing) {
        // A quick turn that the jump caught in progress ends at once.
        EXPECT_TRUE(testing::WaitFor([&] { return service::FeedWatchdog(live); }, 20s));
        EXPECT_EQ(manager.Next(), "WATCHDOG=1");
      } else {
        EXPECT_FALSE(service::FeedWatchdog(live));
        EXPECT_EQ(manager.Next(), "");
      }
      wedge.unlock();
      stop.request_stop();
    }
    rd.TakePending();
  }
}

}  // namespace
}  // namespace agent::sched
