// Uploads held by a stalled collector must not keep other routes waiting.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "http_env.h"

namespace agent::http {
namespace {

using agent::testing::FakeUpstream;

TEST(Concurrency, StalledUploadsDoNotBlockStats) {
  FakeUpstream up;
  ASSERT_TRUE(up.Start());
  up.SetMode(FakeUpstream::Mode::kStall);
  // Uploads stay stalled until the collector is stopped at the end.
  PublishSettings(up.Addr(), [](config::GlobalConfig& c) { c.Transfer->Timeout = 240; });
  Listener l(&InstallRoutes);
  // The server library fills some tables of its own on the first request,
  // behind guards the race detector cannot see (the library is not built for
  // it). One request served and closed before the crowd arrives, and its
  // thread given time to end, keeps that out of its reports.
  ASSERT_TRUE(httplib::Client("127.0.0.1", l.port()).Get("/api/version"));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));

  constexpr int kConns = 200;
  constexpr int kStalled = 50;
  std::vector<std::unique_ptr<httplib::Client>> clients;
  for (int i = 0; i < kConns; i++) {
    clients.push_back(std::make_unique<httplib::Client>("127.0.0.1", l.port()));
    clients.back()->set_keep_alive(true);
    clients.back()->set_read_timeout(600, 0);
  }
  // Every connection is opened and kept alive first.
  std::vector<std::thread> ts;
  std::atomic<int> opened{0};
  for (int i = 0; i < kConns; i++)
    ts.emplace_back([&, i] {
      if (clients[i]->Get("/api/version")) opened++;
    });
  for (auto& t : ts) t.join();
  ts.clear();
  ASSERT_EQ(opened.load(), kConns);

  const std::string body =
      "{\"SessionId\":\"s\",\"Token\":\"t\",\"MetricValues\":[{\"Metric\":\"a.b.c\",\"Endpoint\":"
      "\"h\",\"Value\":1,\"Timestamp\":1}]}";
  // An upload answered while the collector stalls did not reach it: its
  // answer says why.
  std::atomic<bool> released{false};
  std::mutex earlyMu;
  std::string early;
  for (int i = 0; i < kStalled; i++)
    ts.emplace_back([&, i] {
      auto r = clients[i]->Post("/api/upload", body, "application/json");
      if (released) return;
      std::lock_guard l(earlyMu);
      early += r ? std::to_string(r->status) + " " + r->body + "\n"
                 : "no answer: " + httplib::to_string(r.error()) + "\n";
    });
  // Wait until the collector holds the uploads. Here the fake collector and
  // the agent's client share gRPC's pollers in one process, and now and then
  // one call of the fifty does not leave the client until its deadline (seen
  // under load, threads inspected): that upload is held all the same, which is
  // all this test needs. Sanitizer builds open the connections slowly.
  agent::testing::WaitFor([&] { return up.Calls() >= kStalled; }, std::chrono::seconds(150));
  EXPECT_GE(up.Calls(), static_cast<size_t>(kStalled - kStalled / 10));

  // While those uploads wait on the collector, every other connection is served.
  std::atomic<int> served{0};
  std::vector<std::thread> others;
  for (int i = kStalled; i < kConns; i++)
    others.emplace_back([&, i] {
      auto r = clients[i]->Get("/api/stats");
      if (r && r->status == 200) served++;
    });
  for (auto& t : others) t.join();
  EXPECT_EQ(served.load(), kConns - kStalled);
  {
    std::lock_guard l(earlyMu);
    EXPECT_EQ(early, "") << "uploads answered while the collector stalled";
  }
  EXPECT_LT(up.Calls(), static_cast<size_t>(kStalled) + 1);  // still stalled: no reply yet
  released = true;
  up.Stop();  // releases the stalled calls
  for (auto& t : ts) t.join();
}

}  // namespace
}  // namespace agent::http
