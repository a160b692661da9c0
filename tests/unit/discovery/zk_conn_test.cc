// Session wrapper logic that needs no running server: connect-string parsing,
// the empty-path checks, closed sessions, the wait for a first session.
#include "discovery/zk_conn.h"

#include <gtest/gtest.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include "common/clock.h"
#include "common/env.h"
#include "discovery/name_container.h"
#include "log_env.h"
#include "support/fake_zk_endpoint.h"
#include "support/test_util.h"

namespace agent::discovery {
namespace {

using agent::FakeClock;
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
      {"[::1]:2181", true, {"[::1]:2181"}},
      {"[::1]", true, {"[::1]:2181"}},
      {"[::ffff:127.0.0.1]:2182,a", true, {"[::ffff:127.0.0.1]:2182", "a:2181"}},
      {"[::1]:", false, {}},
      {"[::1]2181", false, {}},
      {"[::1", false, {}},
      {"[zk-1]:2181", false, {}},
      {"[]:2181", false, {}},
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

// A server that refuses, and one that takes the connection but never answers:
// each call ends on its own with ErrConnect, nothing is cached, and a call
// that waits holds up nobody else (the pool's lock is not held across it).
TEST_F(ZkDeadServerTest, SessionWaitsAreBoundedAndBlockNobody) {
  ZkConnPool pool(std::chrono::milliseconds(50), std::chrono::seconds(2));
  agent::testing::LoopbackListener silent;  // accepts, never speaks
  std::stop_source stop;
  std::atomic<int> done{0};
  std::optional<Status> silentResult, refusedResult;
  std::jthread waiting([&] {
    silentResult = pool.GetZkInstance(silent.Addr(), stop.get_token()).status();
    ++done;
  });
  std::jthread refused([&] {
    // Started while the other call waits for its session.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    refusedResult = pool.GetZkInstance(conn_, stop.get_token()).status();
    EXPECT_EQ(pool.Cached(conn_), nullptr);
    ++done;
  });
  bool finished = WaitFor([&] { return done == 2; }, std::chrono::seconds(60));
  stop.request_stop();
  waiting.join();
  refused.join();
  ASSERT_TRUE(finished) << "a session wait did not end by itself";
  EXPECT_TRUE(IsErrConnect(*silentResult)) << silentResult->ToString();
  EXPECT_TRUE(IsErrConnect(*refusedResult)) << refusedResult->ToString();
  EXPECT_EQ(pool.Cached(silent.Addr()), nullptr);
  EXPECT_NE(LogText().find("[zk]no session with zk servers [" + conn_ + "] yet, still trying"),
            std::string::npos);
}

// What a restarting ensemble sees from one agent: connection attempts while
// nothing listens. Counted in a network namespace of the test's own, where
// the kernel's TCP counters see only this test's connections.
TEST(ZkReconnect, RefusingServerGetsAtMostAnAttemptASecond) {
  int64_t attempts = -1;
  std::string skip;
  std::jthread probe([&] {
    if (::unshare(CLONE_NEWNET) != 0) {
      skip = std::string("no network namespace: ") + std::strerror(errno);
      return;
    }
    int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq ifr{};
    std::strcpy(ifr.ifr_name, "lo");
    ifr.ifr_flags = IFF_UP | IFF_LOOPBACK | IFF_RUNNING;
    if (s < 0 || ::ioctl(s, SIOCSIFFLAGS, &ifr) != 0) {
      skip = std::string("cannot bring up lo: ") + std::strerror(errno);
      if (s >= 0) ::close(s);
      return;
    }
    ::close(s);
    auto activeOpens = [] {
      std::ifstream in("/proc/thread-self/net/snmp");
      std::string header, values;
      while (std::getline(in, header) && std::getline(in, values)) {
        if (header.rfind("Tcp:", 0) != 0) continue;
        std::istringstream h(header), v(values);
        for (std::string name, value; h >> name && v >> value;)
          if (name == "ActiveOpens") return static_cast<int64_t>(std::stoll(value));
      }
      return int64_t{-1};
    };
    ZkConnPool pool(std::chrono::seconds(5), std::chrono::seconds(5));
    std::stop_source stop;
    std::jthread reconnect([&] { (void)Reconnect(pool, "127.0.0.1:2181", stop.get_token()); });
    std::this_thread::sleep_for(std::chrono::seconds(6));
    stop.request_stop();
    reconnect.join();
    attempts = activeOpens();
  });
  probe.join();
  if (!skip.empty()) GTEST_SKIP() << skip;
  ASSERT_GE(attempts, 0);
  std::printf("connection attempts in 6 s: %lld\n", static_cast<long long>(attempts));
  // Pauses of a second or more between single attempts: 6 seconds hold at
  // most 6 (a slower machine makes fewer, never more).
  EXPECT_LE(attempts, 6);
}

// A server that fails every session attempt, in the ways it can, for ten
// minutes of the pool's clock: the connections it is offered, counted where it
// takes them.
TEST(ZkReconnect, FailingServerGetsPacedAttempts) {
  using Mode = agent::testing::FakeZkEndpoint::Mode;
  const struct {
    const char* name;
    Mode mode;
  } rows[] = {{"accepts and closes", Mode::kCloseAtOnce},
              {"answers session expired", Mode::kAnswerExpired}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto clock = std::make_shared<FakeClock>(std::chrono::system_clock::from_time_t(1700000000));
    const Env env(clock);
    agent::testing::FakeZkEndpoint server(row.mode);
    ZkConnPool pool(std::chrono::seconds(1), std::chrono::seconds(1), env);
    std::stop_source stop;
    const auto start = clock->SteadyNow();
    std::jthread reconnect([&] { (void)Reconnect(pool, server.Addr(), stop.get_token()); });
    (void)WaitFor([&] { return clock->SteadyNow() - start >= std::chrono::minutes(10); },
                  std::chrono::seconds(90));
    stop.request_stop();
    reconnect.join();
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::seconds>(clock->SteadyNow() - start);
    const size_t attempts = server.Accepted();
    std::printf("%s: %zu connections in %lld s of the pool's clock\n", row.name, attempts,
                static_cast<long long>(elapsed.count()));
    // One attempt every 8 s on average, and a few quick ones at first.
    EXPECT_LE(attempts, static_cast<size_t>(elapsed / std::chrono::seconds(8)) + 4);
  }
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
