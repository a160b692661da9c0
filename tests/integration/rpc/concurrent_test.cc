// Many senders on one pool at once, while the pool is read and cleared under
// them: every call succeeds, every value is counted once, the maximum latency
// is never lowered, and no connection is lost or shared.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>

#include "rpc/transfer_client.h"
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
        auto st = Update(Values(1 + (t * kBatches + i) % 17), 0);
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
