#include "sched/scheduler.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <mutex>

#include "collect/cpu.h"
#include "common/clock.h"
#include "common/file.h"
#include "support/stepping_clock.h"
#include "support/log_capture.h"

namespace agent::sched {
namespace {

using namespace std::chrono_literals;
using testing::CountSince;
using testing::LogText;

constexpr int64_t kStart = 1700000000;

// A fake clock and a live configuration for one test.
class SchedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    clock_ = std::make_shared<FakeClock>(
        std::chrono::system_clock::time_point(std::chrono::seconds(kStart)));
    SetClockForTest(clock_);
    cfg_ = std::make_shared<config::GlobalConfig>();
    cfg_->Ip = "10.1.2.3";
    cfg_->Transfer->Enabled = true;
    cfg_->Transfer->Interval = 60;
    config::PublishConfig(cfg_);
    for (auto* c : {&BuiltInProcesNum, &BuiltInCurrentLatency, &BuiltInMaxLatency, &LastUploadTime})
      c->store(0);
  }
  void TearDown() override { SetClockForTest(nullptr); }

  int64_t nowUnix() const { return NowUnix(); }

  std::shared_ptr<FakeClock> clock_;
  std::shared_ptr<config::GlobalConfig> cfg_;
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
    auto rows = BuildMappersFrom(cfg);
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
  Producer produce = [&](std::vector<wire::MetricValue>&& vs) { for (auto& v : vs) queued.push_back(std::move(v)); };

  size_t mark = LogText().size();
  FuncsAndInterval row{
      {fixed("agent/funcs.Three", values(3)), fixed("agent/funcs.None", collect::MetricList{})},
      30};
  RunCycle(row, 30, produce);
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
  RunCycle(failing, 30, produce);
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
  SetClockForTest(stepping);
  for (auto step : {-1h, 1h}) {
    SCOPED_TRACE(step.count());
    BuiltInMaxLatency.store(0);
    NamedFunc slow{"agent/funcs.Slow", [&] {
                     stepping->Advance(2s);
                     stepping->StepWall(step);
                     return std::optional(values(1));
                   }};
    std::vector<wire::MetricValue> queued;
    const int64_t start = NowUnix();
    RunCycle({{slow}, 30}, 30, [&](std::vector<wire::MetricValue>&& vs) { for (auto& v : vs) queued.push_back(std::move(v)); });
    EXPECT_EQ(BuiltInCurrentLatency.load(), 2000);
    EXPECT_EQ(BuiltInMaxLatency.load(), 2000);
    ASSERT_EQ(queued.size(), 1u);
    EXPECT_EQ(queued[0].timestamp(), start);  // the cycle's start on the wall clock
  }
}

TEST_F(SchedTest, CycleStampsTheStartSecondAndTheCurrentAddress) {
  std::vector<wire::MetricValue> queued;
  Producer produce = [&](std::vector<wire::MetricValue>&& vs) { for (auto& v : vs) queued.push_back(std::move(v)); };
  NamedFunc slow{"agent/funcs.Slow", [this] {
                   clock_->Advance(std::chrono::milliseconds(4500));
                   return std::optional(values(2));
                 }};
  FuncsAndInterval row{{slow, slow}, 60};
  RunCycle(row, 60, produce);
  ASSERT_EQ(queued.size(), 4u);
  for (const auto& v : queued) EXPECT_EQ(v.timestamp(), kStart);
  EXPECT_EQ(BuiltInCurrentLatency.load(), 9000);
  EXPECT_EQ(BuiltInMaxLatency.load(), 9000);
  EXPECT_EQ(LastUploadTime.load(), kStart + 9);

  cfg_->Ip = "10.9.9.9";  // the address refresh
  FuncsAndInterval quick{{fixed("agent/funcs.Quick", values(1))}, 60};
  RunCycle(quick, 60, produce);
  EXPECT_EQ(queued.back().endpoint(), "10.9.9.9");
  EXPECT_EQ(BuiltInCurrentLatency.load(), 0);
  EXPECT_EQ(BuiltInMaxLatency.load(), 9000);  // the maximum stays
}

// Cycle start times of a row loop, relative to the start, until `cycles` ran.
std::vector<int64_t> cycleTimes(const FuncsAndInterval& row, size_t cycles) {
  std::vector<int64_t> times;
  std::stop_source stop;
  FuncsAndInterval probe = row;
  collect::CollectorFunc inner = row.Fs[0].Fn;
  probe.Fs[0].Fn = [&, inner] {
    times.push_back(NowUnix() - kStart);
    if (times.size() == cycles) stop.request_stop();
    return inner();
  };
  RowLoop(
      probe, [](std::vector<wire::MetricValue>&&) {}, stop.get_token());
  return times;
}

TEST_F(SchedTest, RowLoopTicksOnItsPeriodAfterARandomStart) {
  auto times = cycleTimes({{fixed("agent/funcs.F", values(1))}, 60}, 4);
  ASSERT_EQ(times.size(), 4u);
  EXPECT_GE(times[0], 60);
  EXPECT_LT(times[0], 120);
  for (size_t i = 1; i < times.size(); ++i) EXPECT_EQ(times[i] - times[i - 1], 60);

  // A period below 1 is treated as 60 seconds.
  auto zero = cycleTimes({{fixed("agent/funcs.F", values(1))}, 0}, 2);
  EXPECT_EQ(zero[1] - zero[0], 60);
}

TEST_F(SchedTest, RowLoopMergesTicksMissedDuringALongCycle) {
  int run = 0;
  NamedFunc slowOnce{"agent/funcs.SlowOnce", [&] {
                       if (run++ == 0) clock_->Advance(150s);  // misses two ticks
                       return std::optional(values(1));
                     }};
  auto times = cycleTimes({{slowOnce}, 60}, 4);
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
  auto loops = StartCollect(rows, [](std::vector<wire::MetricValue>&&) {});
  EXPECT_TRUE(loops.empty());
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(clock_->Slept(), 1s);
  EXPECT_EQ(CountSince(mark, "[WARN][cron][Collect] transfer is disable"), 1u);
}

TEST_F(SchedTest, EnabledTransferRunsEveryRowConcurrently) {
  std::mutex mu;
  std::map<std::string, int> seen;
  {
    auto loops = StartCollect({{{fixed("agent/funcs.A", values(2, "a"))}, 5},
                               {{fixed("agent/funcs.B", values(1, "b"))}, 7}},
                              [&](std::vector<wire::MetricValue>&& vs) {
                                std::lock_guard g(mu);
                                for (const auto& v : vs) {
                                  ++seen[v.metric()];
                                  EXPECT_EQ(v.frequency(), v.metric() == "a" ? 5 : 7);
                                }
                              });
    ASSERT_EQ(loops.size(), 2u);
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
    HistoryLoop (*make)(std::function<void()>);
    int64_t net, agent, transfer;
    std::chrono::seconds wantPause;
    int64_t wantNet, wantAgent, wantTransfer;
  } cases[] = {
      {"net 0", NetHistoryLoop, 0, 5, 60, 60s, 60, 5, 60},
      {"net 15", NetHistoryLoop, 15, 5, 60, 15s, 15, 5, 60},
      {"agent 0", ProcessHistoryLoop, 30, 0, 60, 10s, 30, 10, 60},
      {"transfer 60", CommonProcessHistoryLoop, 30, 5, 60, 30s, 30, 5, 60},
      {"transfer 61", CommonProcessHistoryLoop, 30, 5, 61, 30s, 30, 5, 61},
      {"transfer 0", CommonProcessHistoryLoop, 30, 5, 0, 30s, 30, 5, 60},
      {"transfer 1", CommonProcessHistoryLoop, 30, 5, 1, 1s, 30, 5, 1},  // no busy loop
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    cfg_->Interval->Net = c.net;
    cfg_->Interval->Agent = c.agent;
    cfg_->Transfer->Interval = c.transfer;
    auto before = clock_->Slept();
    std::stop_source stop;
    int updates = 0;
    RunHistoryLoop(c.make([&] {
      if (++updates == 2) stop.request_stop();
    }),
                   stop.get_token());
    EXPECT_EQ(updates, 2);  // the first cycle runs at once
    EXPECT_EQ(clock_->Slept() - before, c.wantPause);
    EXPECT_EQ(cfg_->Interval->Net.load(), c.wantNet);
    EXPECT_EQ(cfg_->Interval->Agent.load(), c.wantAgent);
    EXPECT_EQ(cfg_->Transfer->Interval.load(), c.wantTransfer);
  }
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
      calls[name].push_back(NowUnix() - kStart);
      if (name == "cpu" || name == "disk") order.push_back(name);
    };
  };
  HistoryFuncs f{record("net"), record("process"), record("common"), record("cpu"), record("disk")};
  std::stop_source stop;
  std::jthread history([&] { RunDataHistory(f, stop.get_token()); });
  EXPECT_TRUE(testing::WaitFor(
      [&] {
        std::lock_guard g(mu);
        return calls["net"].size() >= 2 && calls["process"].size() >= 2 &&
               calls["common"].size() >= 2 && calls["cpu"].size() >= 3;
      },
      10s));
  stop.request_stop();
  history.join();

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
  SetHostRoot(testing::Fixture("two_cpu"));
  {
    std::jthread history([](std::stop_token stop) { InitDataHistory(stop); });
    EXPECT_TRUE(testing::WaitFor([] { return collect::CpuPrepared(); }, 10s));
  }
  SetHostRoot("/");
  auto snaps = collect::GetProcStats();
  ASSERT_TRUE(snaps[0] && snaps[1]);
  EXPECT_EQ(snaps[0]->Cpus.size(), 3u);
  EXPECT_GE(clock_->Slept(), 1s);
}

}  // namespace
}  // namespace agent::sched
