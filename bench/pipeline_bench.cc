// Throughput of the send pipeline: values through the receive queue and the
// consumer into batches, batches written to the spool, and spool files read
// back and re-sent. The upstream does nothing and pauses take no time, so the numbers
// are the pipeline's own cost.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "common/clock.h"
#include "common/env.h"
#include "log/log.h"
#include "pipeline/counters.h"
#include "support/batch_only_upstream.h"
#include "pipeline/receive_data.h"
#include "pipeline/spool.h"

namespace agent::pipeline {
namespace {

std::string benchDir() {
  static const std::string dir = [] {
    std::string d =
        std::filesystem::temp_directory_path() / ("pipeline-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(d);
    return d;
  }();
  return dir;
}

void setUp() {
  static bool done = [] {
    logger::TryInitLogger({benchDir() + "/log", "b_", ".log", 50, "ERROR", 0});
    return true;
  }();
  (void)done;
}

// What the pipeline runs in: a clock whose pauses take no time.
const Env& benchEnv() {
  static const Env env(std::make_shared<FakeClock>(std::chrono::system_clock::now()));
  return env;
}

// The settings the pipeline is handed, read at every use as the agent's are.
ReceiveSettingsFn receiveSettings() {
  ReceiveSettings s;
  s.packageSize = 1000;
  s.datadir = benchDir() + "/data";
  return [s] { return s; };
}
SpoolSettingsFn spoolSettings() {
  return [] { return SpoolSettings{.splittime = 60, .retentiontime = 86400}; };
}

wire::MetricValue sample(int i) {
  wire::MetricValue v;
  v.set_metric("sys.host.cpu.usage");
  v.set_endpoint("10.1.2.3");
  v.set_tags("core=" + std::to_string(i % 64));
  v.set_value(i * 0.5);
  v.set_timestamp(1700000000 + i);
  v.set_metrictype("gauge");
  v.set_frequency(10);
  return v;
}

// An upstream that only counts the values of the agent's own batches.
class CountingUpstream final : public testing::BatchOnlyUpstream {
 public:
  Status Update(Request& req, int) override {
    sent.fetch_add(req.metricvalues_size());
    return Status();
  }
  Status UpdateGary(Request&) override { return Status(); }
  Status StringUpdate(const StringValues&) override { return Status(); }
  rpc::UploadResult ThirdPartUpload(Request&, int) override { return {}; }
  rpc::UploadResult ThirdPartGaryUpload(Request&, int) override { return {}; }
  std::atomic<int64_t> sent{0};
};

Batch batchOf(int n) {
  Batch b;
  for (int i = 0; i < n; ++i) b.push_back(sample(i));
  return b;
}

// Values put by one producer until the consumer has handed all of them to the
// sender in batches of 1000.
void BM_QueueToSender(benchmark::State& state) {
  setUp();
  CountingUpstream up;
  const std::atomic<int64_t>& sent = up.sent;
  Spool spool(spoolSettings(), up, nullptr, benchEnv());
  ReceiveData rd(receiveSettings(), 100000, up, spool, nullptr, nullptr, benchEnv());
  rd.StoreMetricValue(100000);
  const int n = static_cast<int>(state.range(0));
  Batch values = batchOf(n);
  int64_t target = 0;
  for (auto _ : state) {
    for (int i = 0; i < n; ++i) {
      wire::MetricValue v = values[static_cast<size_t>(i)];
      rd.Put(std::move(v));
    }
    target += n;
    while (sent.load() < target) std::this_thread::yield();
  }
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_QueueToSender)->Arg(10000)->UseRealTime();

// One batch of 1000 values appended to a spool file.
void BM_SpoolWrite(benchmark::State& state) {
  setUp();
  CountingUpstream up;
  Spool spool(spoolSettings(), up, nullptr, benchEnv());
  const Batch batch = batchOf(1000);
  const std::string path = benchDir() + "/write";
  for (auto _ : state) {
    spool.StoreThroughBuff(path, batch);
    state.PauseTiming();
    std::filesystem::remove(path);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * 1000);
}
BENCHMARK(BM_SpoolWrite);

// A spool file of 5000 lines read back, decoded, re-sent and deleted.
void BM_SpoolRefill(benchmark::State& state) {
  setUp();
  CountingUpstream up;
  Spool spool(spoolSettings(), up, nullptr, benchEnv());
  const Batch batch = batchOf(5000);
  const std::string path = benchDir() + "/refill";
  for (auto _ : state) {
    state.PauseTiming();
    spool.StoreThroughBuff(path, batch);
    state.ResumeTiming();
    if (!spool.ReadThroughBuff(path, Cluster::kNormal)) state.SkipWithError("refill failed");
  }
  state.SetItemsProcessed(state.iterations() * 5000);
}
BENCHMARK(BM_SpoolRefill);

}  // namespace
}  // namespace agent::pipeline

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ec;
  std::filesystem::remove_all(agent::pipeline::benchDir(), ec);
  return 0;
}
