// The name service while the ZooKeeper server goes away and comes back.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <mutex>
#include <set>
#include <thread>

#include "discovery/agent_names.h"
#include "discovery/name_container.h"
#include "support/zk_server.h"
#include "unit/discovery/log_env.h"
#include "zk_admin.h"

namespace agent::discovery {
namespace {

using agent::testing::WaitFor;
using agent::testing::ZkServer;
using std::chrono::seconds;

class ZkRestartTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string err;
    ASSERT_TRUE(server_.Start(&err)) << err;
  }
  ZkServer server_;
};

TEST_F(ZkRestartTest, WatchSurvivesServerRestart) {
  ZkAdmin admin(server_.ConnStr());
  admin.Put("/svc/a", Registration("10.0.0.1", 1));
  ZkConnPool pool;
  NameContainer c(pool);
  ASSERT_TRUE(c.FetchZkName(server_.ConnStr(), "svc", "/svc").ok());
  auto conn = pool.Cached(server_.ConnStr());
  ASSERT_TRUE(conn);

  server_.Stop();
  EXPECT_TRUE(WaitFor([&] { return !conn->HasSession(); }, seconds(30)));
  std::string err;
  ASSERT_TRUE(server_.Start(&err)) << err;

  admin.Put("/svc/b", Registration("10.0.0.2", 2));
  EXPECT_TRUE(WaitFor([&] { return Ips(c, "svc").size() == 2; }, seconds(30)));
  auto now = pool.GetZkInstance(server_.ConnStr());
  ASSERT_TRUE(now.ok());
  EXPECT_TRUE((*now)->HasSession());
}

TEST_F(ZkRestartTest, StartWaitsForZooKeeper) {
  {
    ZkAdmin admin(server_.ConnStr());
    admin.Put("/svc/t/a", Registration("10.0.0.1", 1));
  }
  server_.Stop();

  ZkConnPool pool(std::chrono::milliseconds(100));
  NameContainer c(pool);
  ns::NameService svc(
      [&] {
        return ns::NameSettings{server_.ConnStr(), "/svc/t", "", "/svc/h"};
      },
      c);
  std::atomic<bool> started{false};
  std::jthread t([&](std::stop_token stop) {
    svc.Start(stop);
    started = true;
  });
  std::string waiting = "[zk]no session with zk servers [" + server_.ConnStr() + "] yet";
  EXPECT_TRUE(WaitFor([&] { return LogText().find(waiting) != std::string::npos; }, seconds(30)));
  EXPECT_FALSE(started);

  std::string err;
  ASSERT_TRUE(server_.Start(&err)) << err;
  EXPECT_TRUE(WaitFor([&] { return started.load(); }, seconds(60)));
  EXPECT_EQ(Ips(c, ns::kTransferNs), std::set<std::string>{"10.0.0.1:1"});
  EXPECT_EQ(c.GetName(ns::kHeartbeatNs).status().message(), "shortname to zk node empty");
}

// ZooKeeper goes away while the agent polls it; the operator corrects `zk`
// (as "/debug/zk" does). The very next attempts use the new string: the list
// comes from the new ensemble, a collector registered there afterwards is
// seen, and the session on the dead string does not linger beside it.
TEST_F(ZkRestartTest, CorrectedConnectStringIsUsedAfterAnOutage) {
  ZkServer other;
  std::string err;
  ASSERT_TRUE(other.Start(&err)) << err;
  const std::string dead = server_.ConnStr();
  {
    ZkAdmin a(dead);
    a.Put("/svc/t/a", Registration("10.0.0.1", 1));
    ZkAdmin b(other.ConnStr());
    b.Put("/svc/t/b", Registration("10.0.0.2", 2));
  }
  ZkConnPool pool(std::chrono::milliseconds(100));
  NameContainer c(pool);
  std::mutex mu;
  std::string zk = dead;
  ns::NameService svc(
      [&] {
        std::lock_guard g(mu);
        return ns::NameSettings{zk, "/svc/t", "", "/svc/h"};
      },
      c, std::chrono::milliseconds(500));
  svc.Start();
  ASSERT_EQ(Ips(c, ns::kTransferNs), std::set<std::string>{"10.0.0.1:1"});

  size_t mark = LogText().size();
  const auto outage = std::chrono::steady_clock::now();
  server_.Stop();
  // Something is trying the dead string now (the poll, a watch).
  std::string trying = "[zk]no session with zk servers [" + dead + "] yet";
  ASSERT_TRUE(
      WaitFor([&] { return LogText().find(trying, mark) != std::string::npos; }, seconds(60)));
  {
    std::lock_guard g(mu);
    zk = other.ConnStr();
  }
  EXPECT_TRUE(WaitFor(
      [&] { return Ips(c, ns::kTransferNs) == std::set<std::string>{"10.0.0.2:2"}; }, seconds(60)));
  {
    ZkAdmin b(other.ConnStr());
    b.Put("/svc/t/c", Registration("10.0.0.3", 3));
  }
  EXPECT_TRUE(WaitFor(
      [&] {
        return Ips(c, ns::kTransferNs) == std::set<std::string>{"10.0.0.2:2", "10.0.0.3:3"};
      },
      seconds(60)));
  EXPECT_TRUE(WaitFor(
      [&] {
        auto d = pool.Cached(dead);
        return !d || d->Closed();
      },
      seconds(60)));
  // The client's own lines (one per failed attempt, unchecked) come at most
  // one a second.
  const auto elapsed =
      std::chrono::duration_cast<seconds>(std::chrono::steady_clock::now() - outage).count();
  std::string log = LogText().substr(mark);
  size_t clientLines = 0;
  for (size_t p = log.find("[zk][client]"); p != std::string::npos;
       p = log.find("[zk][client]", p + 1))
    ++clientLines;
  std::printf("client log lines in %lld s of outage: %zu\n", static_cast<long long>(elapsed),
              clientLines);
  EXPECT_LE(clientLines, static_cast<size_t>(elapsed) + 2) << "in " << elapsed << " s";
}

}  // namespace
}  // namespace agent::discovery
