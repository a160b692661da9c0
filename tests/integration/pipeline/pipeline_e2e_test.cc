// The pipeline wired to the agent's own upstream and fake Transfer servers on
// 127.0.0.1: during an outage every batch is spooled, after it the refill
// loops re-send the spool, and every value produced reaches both the normal and
// the gray servers at least once.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <set>
#include <thread>

#include "common/clock.h"
#include "common/env.h"
#include "config/config.h"
#include "discovery/name_container.h"
#include "log/log.h"
#include "pipeline/counters.h"
#include "pipeline/receive_data.h"
#include "pipeline/spool.h"
#include "support/fake_upstream.h"
#include "support/live_upstream.h"
#include "support/test_util.h"
#include "timer/timer_pool.h"

namespace agent::pipeline {
namespace {

using namespace std::chrono_literals;
using agent::testing::FakeUpstream;
using agent::testing::WaitFor;

class LogEnv : public ::testing::Environment {
 public:
  void SetUp() override {
    dir_ = std::make_unique<agent::testing::TempDir>();
    ASSERT_TRUE(logger::TryInitLogger({dir_->path(), "e2e_", ".log", 50, "WARN", 0}).ok());
  }

 private:
  std::unique_ptr<agent::testing::TempDir> dir_;
};
const ::testing::Environment* const kLogEnv = ::testing::AddGlobalTestEnvironment(new LogEnv);

// Time runs a hundred times faster than real time, however many threads sleep
// on it at once and however often a sleep is cut short, so retry pauses,
// breaker pauses and spool ages pass in milliseconds.
class FastClock : public Clock {
 public:
  std::chrono::system_clock::time_point Now() override {
    return std::chrono::system_clock::time_point(std::chrono::seconds(1700000000)) + elapsed();
  }
  std::chrono::steady_clock::time_point SteadyNow() override {
    return std::chrono::steady_clock::time_point(elapsed());
  }
  bool SleepFor(std::chrono::nanoseconds d, std::stop_token stop) override {
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lk(mu);
    cv.wait_for(lk, stop, d / kSpeed, [] { return false; });
    return !stop.stop_requested();
  }

 private:
  static constexpr int kSpeed = 100;
  std::chrono::nanoseconds elapsed() const {
    return (std::chrono::steady_clock::now() - start_) * kSpeed;
  }
  const std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};

// Distinct values received (by timestamp) over every Update call.
std::set<int64_t> received(const FakeUpstream& up) {
  std::set<int64_t> out;
  for (const auto& req : up.Updates())
    for (const auto& v : req.metricvalues()) out.insert(v.timestamp());
  return out;
}

// Deliveries beyond the first of each value over every Update call: the
// sets above cannot show a value that arrived twice.
size_t repeats(const FakeUpstream& up) {
  std::map<int64_t, int> seen;
  size_t n = 0;
  for (const auto& req : up.Updates())
    for (const auto& v : req.metricvalues()) n += seen[v.timestamp()]++ > 0;
  return n;
}

size_t spooledLines(const std::string& dir) {
  size_t n = 0;
  for (const auto& f : agent::testing::ListDir(dir)) {
    std::string text = agent::testing::ReadFile(dir + "/" + f);
    n += static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
  }
  return n;
}

TEST(PipelineEndToEnd, AnOutageSpoolsEveryBatchAndRecoveryDeliversEveryValue) {
  FakeUpstream normal, gray;
  ASSERT_TRUE(normal.Start());
  ASSERT_TRUE(gray.Start());
  normal.SetMode(FakeUpstream::Mode::kFail);
  gray.SetMode(FakeUpstream::Mode::kFail);

  agent::testing::TempDir tmp;
  // What the agent's upstream reads from the published record.
  auto cfg = std::make_shared<config::GlobalConfig>();
  cfg->Ip = "10.1.2.3";
  cfg->Transfer->Addr = normal.Addr();
  cfg->Transfer->Timeout = 5;
  cfg->Transfer->Token = "0123456789";
  config::PublishConfig(cfg);
  // What the pipeline is handed.
  constexpr int64_t kQueueLen = 100000;
  constexpr int64_t kFrequency = 5;
  const ReceiveSettings settings{.packageSize = 100,
                                 .timeout = 5,
                                 .resend = true,
                                 .gray = "/quorvane3/transfer/gray",
                                 .datadir = tmp.Join("data"),
                                 .datadirgray = tmp.Join("datagray")};
  const SpoolSettings spoolSettings{.splittime = 30, .retentiontime = int64_t{1} << 40};
  {
    auto colon = gray.Addr().rfind(':');
    discovery::NameNodeContent n;
    n.set_ip(gray.Addr().substr(0, colon));
    n.set_port(static_cast<uint32_t>(gray.port()));
    discovery::GNameContainer().SetNameBatch("transfergray", {"/servers/gray/" + gray.Addr()}, {n});
  }
  ResetCountersForTest();

  constexpr int kValues = 2000;
  // The pipeline and the pool of its flush timer and refill loops run on the
  // fast clock, the pool sized as the agent's shared one.
  const Env env(std::make_shared<FastClock>());
  {
    rpc::Upstream& upstream = testing::LiveUpstream();
    timer::TimerPool pool("e2e", 2, 4, nullptr, env);
    Spool spool([&] { return spoolSettings; }, upstream, &pool, env);
    ReceiveData rd([&] { return settings; }, kQueueLen, upstream, spool, &pool, nullptr, env);
    rd.StoreMetricValue(kQueueLen);
    rd.PackageDataTimer(kFrequency);
    spool.FillPointTimmer(settings.datadir, pipeline::Cluster::kNormal);
    spool.FillPointTimmer(settings.datadirgray, pipeline::Cluster::kGray);

    for (int i = 0; i < kValues; ++i) {
      wire::MetricValue v;
      v.set_metric("sys.host.e2e");
      v.set_endpoint("10.1.2.3");
      v.set_value(i % 7);
      v.set_timestamp(i + 1);
      v.set_metrictype("gauge");
      v.set_frequency(10);
      ASSERT_TRUE(rd.Put(std::move(v)));
    }
    // Every value ends up in both spools while the servers fail.
    EXPECT_TRUE(WaitFor(
        [&] {
          return spooledLines(settings.datadir) == kValues &&
                 spooledLines(settings.datadirgray) == kValues;
        },
        120s))
        << "spooled " << spooledLines(settings.datadir) << " and "
        << spooledLines(settings.datadirgray) << ", queue " << rd.QueueLen() << ", buffer "
        << rd.ItemsLen();
    EXPECT_FALSE(received(normal).empty()) << "no send was tried during the outage";
    EXPECT_GT(TransferRetryNum.load(), 0);

    // A refill batch refused between clearing and healing would be on record
    // and then delivered again.
    normal.ClearAndSetMode(FakeUpstream::Mode::kOk);
    gray.ClearAndSetMode(FakeUpstream::Mode::kOk);
    EXPECT_TRUE(WaitFor(
        [&] {
          return received(normal).size() == kValues && received(gray).size() == kValues &&
                 agent::testing::ListDir(settings.datadir).empty() &&
                 agent::testing::ListDir(settings.datadirgray).empty();
        },
        180s))
        << "received " << received(normal).size() << " and " << received(gray).size();
  }  // the loops stop here

  std::set<int64_t> want;
  for (int i = 0; i < kValues; ++i) want.insert(i + 1);
  EXPECT_EQ(received(normal), want);
  EXPECT_EQ(received(gray), want);
  // After the recovery each spooled value is re-sent once: a refill that
  // neither fails nor is cut short repeats nothing.
  EXPECT_EQ(repeats(normal), 0u);
  EXPECT_EQ(repeats(gray), 0u);
  EXPECT_EQ(UnmarshalFailedNum.load(), 0);
}

}  // namespace
}  // namespace agent::pipeline
