// The name container and the agent's short names against a real ZooKeeper
// server: registrations good and bad, the watch chain, lost sessions, the poll.
#include <gtest/gtest.h>

#include <mutex>
#include <set>

#include "common/env.h"
#include "common/service_notify.h"
#include "discovery/agent_names.h"
#include "discovery/name_container.h"
#include "support/ahead_clock.h"
#include "support/notify_socket.h"
#include "support/zk_server.h"
#include "unit/discovery/log_env.h"
#include "zk_admin.h"

namespace agent::discovery {
namespace {

using agent::testing::WaitFor;
using agent::testing::ZkServer;
using std::chrono::seconds;

// The fixture shares one ZooKeeper server across the suite. Each test works under its own root
// path, named after the test, so tests never see each other's nodes.
class NameServiceTest : public ::testing::Test {
 protected:
  // The server starts once per suite. If it fails to start, the failure is reported here, and each
  // test's SetUp then stops at its Running assertion.
  static void SetUpTestSuite() {
    server_ = new ZkServer();
    std::string err;
    if (!server_->Start(&err)) FAIL() << err;
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override {
    ASSERT_TRUE(server_->Running());
    conn_ = server_->ConnStr();
    // For example, the test BadRegistrationsAreSkipped works under "/BadRegistrationsAreSkipped".
    base_ = std::string("/") + ::testing::UnitTest::GetInstance()->current_test_info()->name();
    // admin_ writes and removes nodes on its own connection, apart from the pool that the
    // container under test uses.
    admin_ = std::make_unique<ZkAdmin>(conn_);
  }

  static ZkServer* server_;
  std::string conn_;
  std::string base_;
  std::unique_ptr<ZkAdmin> admin_;
  ZkConnPool pool_;
  NameContainer c_{pool_};  // after the pool: its tasks end before the sessions close
};
ZkServer* NameServiceTest::server_ = nullptr;

// Five children are written: two full registrations, one blob that does not parse, one with only
// an ip, and one empty node. Only the two full ones may appear in the list.
TEST_F(NameServiceTest, BadRegistrationsAreSkipped) {
  admin_->Put(base_ + "/a", Registration("10.0.0.1", 80));
  admin_->Put(base_ + "/b", "\xff\xff\xff");
  NameNodeContent ipOnly;
  ipOnly.set_ip("10.0.0.3");
  admin_->Put(base_ + "/c", ipOnly.SerializePartialAsString());
  admin_->Put(base_ + "/d", "");
  admin_->Put(base_ + "/e", Registration("10.0.0.2", 81));
  const std::set<std::string> good = {"10.0.0.1:80", "10.0.0.2:81"};

  // Both fetch styles read the same children, so they must agree on which entries survive.
  ASSERT_TRUE(c_.FetchZkName(conn_, "watched", base_).ok());
  ASSERT_TRUE(c_.FetchZkListName(conn_, "listed", base_).ok());
  for (std::string name : {"watched", "listed"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(Ips(c_, name), good);
    std::set<std::string> seen;
    // GetName hands out one entry per call. Drawing up to 200 times, and stopping once both
    // addresses are seen, checks that every good entry can be picked without relying on an exact
    // draw count.
    for (int i = 0; i < 200 && seen.size() < 2; i++) {
      auto one = c_.GetName(name);
      ASSERT_TRUE(one.ok());
      seen.insert(one->ip + ":" + std::to_string(one->port));
    }
    EXPECT_EQ(seen, good);
  }
  // Each kind of bad node leaves its own log line. The ip-only node logs the parser's exact
  // missing-field text.
  std::string log = LogText();
  EXPECT_NE(log.find("parse name node[" + base_ + "/b]'s content fail:"), std::string::npos);
  EXPECT_NE(log.find("[name_container][FetchZkName] parse name node content error, fullNode=" +
                     base_ + "/c, err=missing required fields: port"),
            std::string::npos);
  EXPECT_EQ(c_.WatchTasks(), 1u);  // only the watched fetch keeps watching
}

TEST_F(NameServiceTest, WatchFollowsChildrenAddedAndRemoved) {
  admin_->Put(base_ + "/a", Registration("10.0.0.1", 1));
  ASSERT_TRUE(c_.FetchZkName(conn_, "svc", base_).ok());
  EXPECT_EQ(Ips(c_, "svc"), std::set<std::string>{"10.0.0.1:1"});

  admin_->Put(base_ + "/b", Registration("10.0.0.2", 2));
  EXPECT_TRUE(WaitFor([&] { return Ips(c_, "svc").size() == 2; }, seconds(30)));

  admin_->Remove(base_ + "/a");
  admin_->Remove(base_ + "/b");
  // After the last child is removed, GetName gives this "length" message instead of handing out
  // the old entries.
  EXPECT_TRUE(WaitFor(
      [&] { return c_.GetName("svc").status().message() == "shortname length to zk node empty"; },
      seconds(30)));
  EXPECT_FALSE(GetInstance(c_, "svc"));

  // The chain goes on after an empty list.
  admin_->Put(base_ + "/c", Registration("10.0.0.3", 3));
  EXPECT_TRUE(
      WaitFor([&] { return Ips(c_, "svc") == std::set<std::string>{"10.0.0.3:3"}; }, seconds(30)));
  // The log shows that the child watch fired on the base path itself.
  EXPECT_NE(LogText().find("cat watcher {type:child state:connected path:" + base_ + "}"),
            std::string::npos);
}

TEST_F(NameServiceTest, MissingPathKeepsThePreviousList) {
  // The fetch of a missing path fails with "no node", installs no watch, and leaves the short name
  // with no entries. That state gives the message without "length", unlike the emptied list in the
  // test above.
  Status st = c_.FetchZkName(conn_, "svc", base_ + "/none");
  EXPECT_EQ(st.message(), "no node");
  EXPECT_EQ(c_.GetName("svc").status().message(), "shortname to zk node empty");
  EXPECT_EQ(c_.WatchTasks(), 0u);

  admin_->Put(base_ + "/a", Registration("10.0.0.1", 1));
  ASSERT_TRUE(c_.FetchZkListName(conn_, "svc", base_).ok());
  // A failed later fetch of either kind leaves the list from the earlier successful fetch in
  // place.
  EXPECT_EQ(c_.FetchZkListName(conn_, "svc", base_ + "/none").message(), "no node");
  EXPECT_EQ(c_.FetchZkName(conn_, "svc", base_ + "/none").message(), "no node");
  EXPECT_EQ(Ips(c_, "svc"), std::set<std::string>{"10.0.0.1:1"});
}

TEST_F(NameServiceTest, LostSessionIsReestablishedAndListRefreshed) {
  admin_->Put(base_ + "/a", Registration("10.0.0.1", 1));
  ASSERT_TRUE(c_.FetchZkName(conn_, "svc", base_).ok());
  // The old connection is kept so the test can check that it is replaced and then closed.
  auto old = pool_.Cached(conn_);
  ASSERT_TRUE(old);

  // Expiring the session on the server side forces the pool to build a new cached connection. The
  // watch must be re-armed there, since /b is only added after the switch.
  ZkAdmin::ExpireSession(conn_, old->SessionId());
  EXPECT_TRUE(WaitFor(
      [&] {
        auto now = pool_.Cached(conn_);
        return now && now != old && now->HasSession();
      },
      seconds(30)));
  admin_->Put(base_ + "/b", Registration("10.0.0.2", 2));
  EXPECT_TRUE(WaitFor([&] { return Ips(c_, "svc").size() == 2; }, seconds(30)));
  EXPECT_TRUE(old->Closed());
  // The watcher saw the expiry as a notwatching, disconnected event.
  EXPECT_NE(LogText().find("cat watcher {type:notwatching state:disconnected"), std::string::npos);
}

// A watch task stuck in its work (here behind the container's lock, held by a
// reader that never lets go) stops the watchdog pings; one that waits for the
// next change of the list is no hang.
TEST_F(NameServiceTest, AWedgedWatchStopsTheWatchdogPings) {
  testing::NotifySocket manager;
  admin_->Put(base_ + "/a", Registration("10.0.0.1", 1));
  for (bool wedge : {false, true}) {
    SCOPED_TRACE(wedge ? "wedged behind the lock" : "waiting for a change");
    // Each round gets a fresh clock, so the hour advanced in one round does not carry into the
    // next.
    auto clock = std::make_shared<testing::AheadClock>();
    const Env env(clock);
    service::Liveness live(env);
    {
      // The container is scoped to this block, so its watch task has ended before the pings after
      // the block are checked.
      NameContainer c(pool_, live);
      ASSERT_TRUE(c.FetchZkName(conn_, "svc", base_).ok());
      if (wedge) {
        // The test holds the container's lock, so once the watch task has a change to apply it
        // blocks there.
        c.Lock();
        admin_->Put(base_ + "/b", Registration("10.0.0.2", 2));
        // The task saw the change and now waits for the lock.
        ASSERT_TRUE(WaitFor(
            [&] {
              return LogText().find("cat watcher {type:child state:connected path:" + base_ +
                                    "}") != std::string::npos;
            },
            seconds(30)));
      }
      clock->Advance(std::chrono::hours(1));  // past any allowance
      if (wedge) {
        // The stalled task makes FeedWatchdog return false, and the manager receives no ping.
        EXPECT_FALSE(service::FeedWatchdog(live));
        EXPECT_EQ(manager.Next(), "");
        // Releasing the lock lets the blocked task apply /b, so both entries show.
        c.Unlock();
        EXPECT_TRUE(WaitFor([&] { return Ips(c, "svc").size() == 2; }, seconds(30)));
        admin_->Remove(base_ + "/b");
      } else {
        // A task that is only waiting for the next change still counts as alive, even an hour
        // later.
        EXPECT_TRUE(service::FeedWatchdog(live));
        EXPECT_EQ(manager.Next(), "WATCHDOG=1");
      }
    }
    // A task that ended is no longer watched.
    EXPECT_TRUE(service::FeedWatchdog(live));
    EXPECT_EQ(manager.Next(), "WATCHDOG=1");
  }
}

// Start-up reads every short name once; the poll then follows the connect
// string of the settings, while the table of paths stays as it was at start.
TEST_F(NameServiceTest, AgentNamesAndPoll) {
  admin_->Put(base_ + "/t/a", Registration("10.0.1.1", 1));
  admin_->Put(base_ + "/h/a", Registration("10.0.2.1", 2));

  // The second server holds a transfer child under the old path and one under the new path. This
  // shows which of the two the poll reads after the settings change.
  ZkServer other;
  std::string err;
  ASSERT_TRUE(other.Start(&err)) << err;
  {
    ZkAdmin otherAdmin(other.ConnStr());
    otherAdmin.Put(base_ + "/t/b", Registration("10.9.1.1", 1));
    otherAdmin.Put(base_ + "/moved/x", Registration("10.9.9.9", 9));
  }

  std::mutex mu;
  // In the order used here, the fields are the connect string, the transfer path, the gray path
  // (left empty) and the heartbeat path.
  ns::NameSettings settings{conn_, base_ + "/t", "", base_ + "/h"};
  // The poll calls this getter every 200 ms from its own thread, so mu guards settings against the
  // swap the test makes below.
  ns::NameService svc(
      [&] {
        std::lock_guard g(mu);
        return settings;
      },
      c_, std::chrono::milliseconds(200));
  // The checks right after Start use no wait, so Start has already filled the names before it
  // returns.
  svc.Start();
  EXPECT_EQ(Ips(c_, ns::kTransferNs), std::set<std::string>{"10.0.1.1:1"});
  EXPECT_EQ(Ips(c_, ns::kHeartbeatNs), std::set<std::string>{"10.0.2.1:2"});
  // With no gray path set, the gray name is never filled.
  EXPECT_EQ(c_.GetName(ns::kTransferGray).status().message(), "shortname to zk node empty");

  {
    std::lock_guard g(mu);
    // Only the connect string takes effect: transfer then comes from /t/b on the other server, not
    // from /moved/x.
    settings = {other.ConnStr(), base_ + "/moved", base_ + "/g", base_ + "/h"};
  }
  EXPECT_TRUE(
      WaitFor([&] { return Ips(c_, ns::kTransferNs) == std::set<std::string>{"10.9.1.1:1"}; },
              seconds(30)));
  // The other server has no heartbeat path: the failed poll keeps the list.
  EXPECT_EQ(Ips(c_, ns::kHeartbeatNs), std::set<std::string>{"10.0.2.1:2"});
  EXPECT_EQ(c_.GetName(ns::kTransferGray).status().message(), "shortname to zk node empty");
  // The failed heartbeat fetch is logged with the new server and the short name.
  EXPECT_NE(LogText().find("[nameservice][updateNames]fetch node name error: no node, zk server: " +
                           other.ConnStr() + ", short name: heartbeatns"),
            std::string::npos);
}

}  // namespace
}  // namespace agent::discovery
