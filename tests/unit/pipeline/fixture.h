// Shared pieces of the pipeline tests: a clock the test drives, a fake upstream
// that records what it was given, settings with temporary spool directories,
// and the test binary's log in a temporary directory.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/clock.h"
#include "common/env.h"
#include "log/log.h"
#include "pipeline/batch.h"
#include "pipeline/counters.h"
#include "pipeline/receive_data.h"
#include "pipeline/spool.h"
#include "support/log_capture.h"
#include "support/recording_upstream.h"
#include "support/test_util.h"
#include "wire/json_form.h"

namespace agent::pipeline::test {

constexpr int64_t kStart = 1700000000;

// A clock whose time moves only with Advance. Sleeps either return at once
// without moving time (frozen), so retry pauses do not disturb a breaker
// schedule, or wait until Advance has moved time past their end (blocking).
class TestClock : public Clock {
 public:
  enum class Mode { kFrozen, kBlocking };
  explicit TestClock(Mode mode) : mode_(mode) {}

  std::chrono::system_clock::time_point Now() override {
    std::lock_guard g(mu_);
    return std::chrono::system_clock::time_point(std::chrono::seconds(kStart)) + offset_ +
           wall_step_;
  }
  std::chrono::steady_clock::time_point SteadyNow() override {
    std::lock_guard g(mu_);
    return std::chrono::steady_clock::time_point(offset_);
  }
  bool SleepFor(std::chrono::nanoseconds d, std::stop_token stop) override {
    std::unique_lock lk(mu_);
    ++sleeps_;
    slept_ += d;
    if (mode_ == Mode::kFrozen) return !stop.stop_requested();
    auto end = offset_ + d;
    return cv_.wait(lk, stop, [&] { return offset_ >= end; });
  }
  void Advance(std::chrono::nanoseconds d) {
    std::lock_guard g(mu_);
    offset_ += d;
    cv_.notify_all();
  }
  // Sets the wall clock forward or back without moving the monotonic clock,
  // as an administrator or a time daemon would.
  void StepWall(std::chrono::nanoseconds d) {
    std::lock_guard g(mu_);
    wall_step_ += d;
  }
  int64_t Unix() {
    std::lock_guard g(mu_);
    return kStart + std::chrono::duration_cast<std::chrono::seconds>(offset_ + wall_step_).count();
  }
  // Calls of SleepFor so far, and the time they asked for.
  int64_t Sleeps() {
    std::lock_guard g(mu_);
    return sleeps_;
  }
  std::chrono::nanoseconds Slept() {
    std::lock_guard g(mu_);
    return slept_;
  }

 private:
  const Mode mode_;
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::chrono::nanoseconds offset_{0};
  std::chrono::nanoseconds wall_step_{0};
  int64_t sleeps_ = 0;
  std::chrono::nanoseconds slept_{0};
};

inline Status Fail() { return Status::Error("connection refused"); }

// A value whose Value and Timestamp identify it.
inline wire::MetricValue Value(int i) {
  wire::MetricValue v;
  v.set_metric("sys.host.test");
  v.set_endpoint("10.0.0.1");
  v.set_tags("k=v");
  v.set_value(i);
  v.set_timestamp(kStart + i);
  v.set_metrictype("gauge");
  v.set_frequency(10);
  return v;
}
inline Batch Values(int from, int to) {
  Batch b;
  for (int i = from; i < to; ++i) b.push_back(Value(i));
  return b;
}
inline std::vector<int> Ids(const Batch& b) {
  std::vector<int> out;
  for (const auto& v : b) out.push_back(static_cast<int>(v.value()));
  return out;
}
inline std::string Line(const wire::MetricValue& v) {
  std::string s;
  EXPECT_TRUE(wire::AppendJson(v, s).ok());
  return s + "\n";
}
inline std::string Lines(const Batch& b) {
  std::string s;
  for (const auto& v : b) s += Line(v);
  return s;
}
// The values of a spool file, in order; undecodable lines are kept as -1.
inline std::vector<int> FileIds(const std::string& path) {
  std::vector<int> out;
  std::string text = agent::testing::ReadFile(path);
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    if (nl == std::string::npos) nl = text.size();
    wire::MetricValue v;
    out.push_back(wire::ReadJson(text.substr(pos, nl - pos), v).ok() ? static_cast<int>(v.value())
                                                                     : -1);
    pos = nl + 1;
  }
  return out;
}

using agent::testing::LogText;

// Settings with spool directories under a temporary directory, an Env on a
// test clock and fresh counters. The components a test builds (and the pools
// their jobs run on) are handed env_; they read settings_ and spoolSettings_
// at every use, so a change a test makes is seen at the next use, as a reload
// would be.
class PipelineTest : public ::testing::Test {
 protected:
  explicit PipelineTest(TestClock::Mode mode = TestClock::Mode::kFrozen)
      : clock_(std::make_shared<TestClock>(mode)) {}
  void SetUp() override {
    settings_.packageSize = 100;
    settings_.resend = false;
    settings_.datadir = dataDir();
    settings_.datadirgray = grayDir();
    spoolSettings_.splittime = 60;
    spoolSettings_.retentiontime = 3600;
    ResetCountersForTest();
  }

  ReceiveSettingsFn settings() {
    return [this] { return settings_; };
  }
  SpoolSettingsFn spoolSettings() {
    return [this] { return spoolSettings_; };
  }

  std::string dataDir() const { return tmp_.Join("data"); }
  std::string grayDir() const { return tmp_.Join("datagray"); }
  std::vector<std::string> files(const std::string& dir) const {
    return agent::testing::ListDir(dir);
  }

  agent::testing::TempDir tmp_;
  std::shared_ptr<TestClock> clock_;
  // Declared before every component a test fixture builds, which keeps it by
  // reference.
  const Env env_{clock_};
  ReceiveSettings settings_;
  SpoolSettings spoolSettings_;
  testing::RecordingUpstream fake_;
};

}  // namespace agent::pipeline::test
