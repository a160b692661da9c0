// Session wrapper logic that needs no running server: connect-string parsing,
// the empty-path checks, closed sessions, the wait for a first session.
#include "discovery/zk_conn.h"

#include <gtest/gtest.h>

#include <thread>

#include "log_env.h"
#include "support/test_util.h"

namespace agent::discovery {
namespace {

using agent::testing::FreePort;
using agent::testing::WaitFor;

struct ServersCase {
  std::string conn;
  bool ok;
  std::vector<std::string> servers;
};

TEST(ZkParseServersTest, Table) {
  const ServersCase cases[] = {
      {"127.0.0.1:2182", true, {"127.0.0.1:2182"}},
      {"a,b", true, {"a:2181", "b:2181"}},
      {"a:1,b", true, {"a:1", "b:2181"}},
      {"zk-1.example:65535", true, {"zk-1.example:65535"}},
      {"", false, {}},
      {"a,", false, {}},
      {",a", false, {}},
      {"a,,b", false, {}},
      {":2181", false, {}},
      {"a:", false, {}},
      {"a:0", false, {}},
      {"a:65536", false, {}},
      {"a:12x", false, {}},
      {" a:2181", false, {}},
      {"a:2181/chroot", false, {}},
      {"::1", false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.conn);
    auto r = ParseServers(c.conn);
    ASSERT_EQ(r.ok(), c.ok) << r.status().ToString();
    if (c.ok) {
      EXPECT_EQ(*r, c.servers);
    } else {
      EXPECT_TRUE(IsErrInvalidServers(r.status()));
      EXPECT_EQ(r.status().message(), "invalid connect string");
    }
  }
}

TEST(ZkWatchQueueTest, DeliversOnlyTheFirstEvent) {
  WatchQueue q;
  q.Deliver({EventType::kChild, SessionState::kConnected, "/a"});
  q.Deliver({EventType::kDeleted, SessionState::kConnected, "/b"});
  auto ev = q.Wait();
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->type, EventType::kChild);
  EXPECT_EQ(ev->path, "/a");
}

TEST(ZkWatchQueueTest, WaitEndsOnStop) {
  WatchQueue q;
  std::stop_source stop;
  std::optional<Event> got{Event{}};
  std::thread t([&] { got = q.Wait(stop.get_token()); });
  stop.request_stop();
  t.join();
  EXPECT_FALSE(got);
}

// A session on a loopback port where nothing listens: it never gets a session,
// which is all these checks need.
class ZkDeadServerTest : public ::testing::Test {
 protected:
  std::string conn_ = "127.0.0.1:" + std::to_string(FreePort());
};

TEST_F(ZkDeadServerTest, EmptyPathIsRefusedBeforeTheClient) {
  auto c = ZkConn::Start(conn_);
  ASSERT_TRUE(c.ok()) << c.status().ToString();
  auto& z = **c;
  std::vector<Status> checked = {z.GetNode("").status(),    z.ListChildren("").status(),
                                 z.NodeExists("").status(), z.SetNode("", "x"),
                                 z.DeleteNode(""),          z.CreateNode("", "x").status()};
  for (const auto& s : checked) EXPECT_EQ(s.message(), "Invalid Path");
  // The watchers hand the empty path to the client, which rejects it.
  EXPECT_EQ(z.GetChildrenWatcher("").status().message(), "bad arguments");
  EXPECT_EQ(z.GetZNodeWatcher("").status().message(), "bad arguments");
  EXPECT_FALSE(z.HasSession());
}

TEST_F(ZkDeadServerTest, ClosedSessionFailsOperations) {
  auto c = ZkConn::Start(conn_);
  ASSERT_TRUE(c.ok()) << c.status().ToString();
  (*c)->Close();
  EXPECT_TRUE((*c)->Closed());
  auto r = (*c)->GetChildrenWatcher("/a");
  EXPECT_EQ(r.status().message(), "connection closed");
  EXPECT_TRUE(IsConnectionClosed(r.status()));
  EXPECT_TRUE(IsConnectionClosed((*c)->GetNode("/a").status()));
  (*c)->Close();  // twice is harmless
}

TEST_F(ZkDeadServerTest, WaitForSessionLogsUntilStopped) {
  ZkConnPool pool(std::chrono::milliseconds(50));
  std::stop_source stop;
  std::optional<Status> result;
  std::thread t([&] {
    auto r = pool.GetZkInstance(conn_, stop.get_token());
    result = r.status();
  });
  std::string want = "[zk]no session with zk servers [" + conn_ + "] yet, still trying";
  EXPECT_TRUE(
      WaitFor([&] { return LogText().find(want) != std::string::npos; }, std::chrono::seconds(20)));
  stop.request_stop();
  t.join();
  ASSERT_TRUE(result);
  EXPECT_TRUE(IsStopped(*result));
  EXPECT_EQ(pool.Cached(conn_), nullptr);
}

TEST(ZkConnPoolTest, InvalidConnectStringsCacheNothing) {
  const struct {
    std::string conn;
    std::string logged;
  } cases[] = {
      {"", "Connect zk server failed:invalid connect string"},
      {"127.0.0.1:1,", "Connect zk servers [127.0.0.1:1 ] failed:invalid connect string"},
  };
  ZkConnPool pool;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.conn);
    auto r = pool.GetZkInstance(c.conn);
    EXPECT_TRUE(IsErrInvalidServers(r.status())) << r.status().ToString();
    EXPECT_EQ(pool.Cached(c.conn), nullptr);
    EXPECT_NE(LogText().find(c.logged), std::string::npos);
  }
}

}  // namespace
}  // namespace agent::discovery
