// Many senders on one pool at once, while the pool is read and cleared under
// them: every call succeeds, every value is counted once, the maximum latency
// is never lowered, and no connection is lost or shared.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>

#include <absl/synchronization/mutex.h>
#include <absl/synchronization/notification.h>
#include <cerrno>
#include <cstring>

#include "rpc/channel.h"
#include "rpc/upstream.h"
#include "rpc_env.h"
#include "support/fake_upstream.h"

namespace agent::rpc {
namespace {

using agent::testing::FakeUpstream;

TEST(ConcurrentPool, SendersReadersAndClearing) {
  PublishSettings();
  ResetCounters();
  FakeUpstream server;
  ASSERT_TRUE(server.Start());
  server.SetLatency(-1);  // Latency = batch size
  Register(discovery::GNameContainer(), "transferns", {server.Addr()});

  constexpr int kSenders = 6;
  constexpr int kBatches = 25;
  std::atomic<int> failures{0};
  std::mutex mu;
  std::string firstError;
  std::atomic<bool> done{false};
  std::thread meddler([&] {
    while (!done) {
      GGrpcCache().GetConnNums();
      GGrpcCache().GetConnInfo();
      GGrpcCache().ClearConn({server.Addr()});
      std::this_thread::yield();
    }
  });
  std::vector<std::thread> senders;
  for (int t = 0; t < kSenders; t++) {
    senders.emplace_back([&, t] {
      for (int i = 0; i < kBatches; i++) {
        auto st = UpdateValues(Values(1 + (t * kBatches + i) % 17), 0);
        if (st.ok()) continue;
        failures++;
        std::lock_guard l(mu);
        if (firstError.empty()) firstError = st.ToString();
      }
    });
  }
  for (auto& s : senders) s.join();
  done = true;
  meddler.join();

  EXPECT_EQ(failures, 0) << firstError;
  int64_t values = 0;
  for (int k = 0; k < kSenders * kBatches; k++) values += 1 + k % 17;
  EXPECT_EQ(TransferSuccessNum, values);
  EXPECT_EQ(TransferMaxLatency, 17);
  EXPECT_EQ(server.Updates().size(), static_cast<size_t>(kSenders * kBatches));
  int64_t idle = 0;
  for (const auto& [a, n] : GGrpcCache().GetConnNums()) idle += n;
  EXPECT_LE(idle, kSenders);
  EXPECT_LE(idle, TransferCreateGrpcConnections.load());
}

}  // namespace
}  // namespace agent::rpc

namespace agent::rpc {
namespace {

using agent::testing::FakeUpstream;

// Runs this test binary again with only `test` selected and env set: a
// process of its own, whose libraries have done none of their one-time set-up.
// Empty on success, else the child's output.
std::string runFresh(const std::string& test, const std::string& env) {
  std::string self = std::filesystem::read_symlink("/proc/self/exe");
  std::string cmd = env + " " + self + " --gtest_filter=" + test + " 2>&1";
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return "cannot start " + self;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  return pclose(p) == 0 ? "" : out;
}

constexpr char kChildEnv[] = "AGENT_TEST_FRESH_CHILD";

// The first time several threads queue on one lock, the lock library measures
// the CPU's frequency, and on hosts without /sys/.../tsc_freq_khz that leaves
// errno at ENOENT. gRPC reads connect()'s errno only after taking locks, so a
// first connect that met that wait failed with "No such file or directory".
// Once connects are prepared (OpenChannel does it before the first channel),
// a waiting lock must leave errno alone.
TEST(ConnectErrno, WaitingLockAfterPreparationKeepsErrno) {
  if (!getenv(kChildEnv)) {
    std::string out = runFresh("ConnectErrno.WaitingLockAfterPreparationKeepsErrno",
                               std::string(kChildEnv) + "=1");
    EXPECT_EQ(out, "");
    return;
  }
  PrepareConnects();
  // Several threads queue on one busy lock: the lock library then reads each
  // waiter's scheduling priority and, the first time, the CPU's frequency.
  constexpr int kWaiters = 4;
  absl::Mutex mu;
  std::atomic<int> coming{0};
  std::vector<int> seen(kWaiters, 0);
  mu.Lock();
  std::vector<std::thread> waiters;
  for (int i = 0; i < kWaiters; i++)
    waiters.emplace_back([&, i] {
      coming++;
      errno = EINPROGRESS;
      mu.Lock();
      seen[i] = errno;
      mu.Unlock();
    });
  while (coming < kWaiters) std::this_thread::yield();
  // Time to queue up; should they not, the test proves less but stays right.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  mu.Unlock();
  for (auto& t : waiters) t.join();
  for (int e : seen) EXPECT_EQ(e, EINPROGRESS) << "errno after a waiting lock: " << strerror(e);
}

// Fifty uploads at once, each opening the first connection to a healthy
// collector: the answers of those that failed.
std::vector<std::string> firstUploadsFailures(const std::string& collector) {
  PublishSettings([&](config::GlobalConfig& c) {
    c.Transfer->Timeout = 120;
    c.Transfer->Addr = collector;
  });
  constexpr int kUploads = 50;
  std::mutex mu;
  std::vector<std::string> failures;
  std::vector<std::thread> ts;
  for (int i = 0; i < kUploads; i++)
    ts.emplace_back([&] {
      quorvane3::TransferRequest req;
      req.set_token(kToken);
      for (auto& v : Values(1)) *req.add_metricvalues() = v;
      auto r = Up().ThirdPartUpload(req, 1);
      if (r.status.ok()) return;
      std::lock_guard l(mu);
      failures.push_back(r.status.ToString());
    });
  for (auto& t : ts) t.join();
  return failures;
}

constexpr char kCollectorEnv[] = "AGENT_TEST_FIRST_UPLOADS_COLLECTOR";

// Run by the test below in a process of its own: what a freshly started agent
// does when fifty uploads arrive before anything else touched the network.
TEST(ConcurrentFirstUploads, InFreshProcess) {
  const char* collector = getenv(kCollectorEnv);
  if (!collector) GTEST_SKIP() << "run by ConcurrentFirstUploads.AllDelivered in a fresh process";
  auto failures = firstUploadsFailures(collector);
  EXPECT_TRUE(failures.empty()) << failures.size() << " uploads failed, first: " << failures.front();
}

// The first connections of a process are where a library's one-time set-up
// can get in the way of a connect, so every round runs in a new process.
TEST(ConcurrentFirstUploads, AllDelivered) {
  FakeUpstream server;
  ASSERT_TRUE(server.Start());
  constexpr int kRounds = 30;
  int failed = 0;
  std::string firstOutput;
  for (int round = 0; round < kRounds; round++) {
    std::string out = runFresh("ConcurrentFirstUploads.InFreshProcess",
                               std::string(kCollectorEnv) + "=" + server.Addr());
    if (out.empty()) continue;
    if (failed++ == 0) firstOutput = out;
  }
  EXPECT_EQ(failed, 0) << "of " << kRounds << " fresh processes; the first failure:\n"
                       << firstOutput;
  if (failed == 0) {
    EXPECT_EQ(server.Updates().size(), static_cast<size_t>(kRounds) * 50);
  }
}

// Under the race detector, fifty threads queueing on gRPC's global locks make
// a round take tens of seconds: a few rounds still show a data race.
#if defined(__SANITIZE_THREAD__)
constexpr int kOneProcessRounds = 3;
#else
constexpr int kOneProcessRounds = 20;
#endif

// The same, many rounds in one process, connections opened afresh each time.
TEST(ConcurrentFirstUploads, RepeatedInOneProcess) {
  FakeUpstream server;
  ASSERT_TRUE(server.Start());
  for (int round = 0; round < kOneProcessRounds; round++) {
    auto failures = firstUploadsFailures(server.Addr());
    ASSERT_TRUE(failures.empty()) << "round " << round << ": " << failures.size()
                                  << " uploads failed, first: " << failures.front();
  }
  EXPECT_EQ(server.Updates().size(), static_cast<size_t>(kOneProcessRounds) * 50);
}

}  // namespace
}  // namespace agent::rpc
