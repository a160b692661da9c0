// The session wrapper against a real ZooKeeper server.
#include <gtest/gtest.h>

#include "discovery/zk_conn.h"
#include "support/zk_server.h"
#include "unit/discovery/log_env.h"
#include "zk_admin.h"

namespace agent::discovery {
namespace {

using agent::testing::WaitFor;
using agent::testing::ZkServer;

// One server is shared by every test of the suite: it starts once in SetUpTestSuite and is deleted
// in TearDownTestSuite. Each test still gets its own fixture, so it has a fresh pool_ and its own
// base path, and tests neither share cached sessions nor collide on nodes.
class ZkSessionTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = new ZkServer();
    std::string err;
    // FAIL() here only records the failure, since the suite setup cannot stop the tests; SetUp
    // then checks Running, so each test stops at once if the server never came up.
    if (!server_->Start(&err)) FAIL() << err;
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override {
    ASSERT_TRUE(server_->Running());
    conn_ = server_->ConnStr();
    // The base path is named after the test, for example NodeOperations works under
    // "/NodeOperations".
    base_ = std::string("/") + ::testing::UnitTest::GetInstance()->current_test_info()->name();
  }

  // Returns the pool's session for conn_, or null after recording the failed status; callers
  // ASSERT on the result before using it.
  std::shared_ptr<ZkConn> session() {
    auto r = pool_.GetZkInstance(conn_);
    EXPECT_TRUE(r.ok()) << r.status().ToString();
    return r.ok() ? *r : nullptr;
  }

  static ZkServer* server_;
  std::string conn_;
  std::string base_;
  ZkConnPool pool_;
};
ZkServer* ZkSessionTest::server_ = nullptr;

TEST_F(ZkSessionTest, OneCachedSessionPerConnectString) {
  auto a = session();
  ASSERT_TRUE(a);
  EXPECT_TRUE(a->HasSession());
  // The pool caches by connect string, so a second request returns the same shared_ptr, and Cached
  // hands it back without connecting.
  EXPECT_EQ(session(), a);
  EXPECT_EQ(pool_.Cached(conn_), a);

  // Another spelling of the same server is another entry.
  std::string twice = conn_ + "," + conn_;
  // The cache key is the connect string as written, so "h:p,h:p" is a separate entry from "h:p"
  // even though both name one server, and servers() keeps both listed entries in order.
  auto b = pool_.GetZkInstance(twice);
  ASSERT_TRUE(b.ok());
  EXPECT_NE(*b, a);
  EXPECT_EQ((*b)->servers(), (std::vector<std::string>{conn_, conn_}));
}

// An IPv6 literal between brackets; the IPv4-mapped form of the loopback
// address reaches the server on 127.0.0.1 over an IPv6 socket.
TEST_F(ZkSessionTest, IPv6LiteralGetsASession) {
  const std::string v6 = "[::ffff:127.0.0.1]:" + std::to_string(server_->port());
  auto z = pool_.GetZkInstance(v6);
  ASSERT_TRUE(z.ok()) << z.status().ToString();
  EXPECT_TRUE((*z)->HasSession());
  EXPECT_TRUE((*z)->NodeExists("/").ok());
}

TEST_F(ZkSessionTest, CreateNodeMakesParentsAndRefusesExisting) {
  ZkAdmin admin(conn_);
  admin.Put(base_, "");
  auto z = session();
  ASSERT_TRUE(z);
  std::string path = base_ + "/y/z";
  auto created = z->CreateNode(path, "data");
  ASSERT_TRUE(created.ok()) << created.status().ToString();
  EXPECT_EQ(*created, path);

  auto parent = z->NodeExists(base_ + "/y");
  ASSERT_TRUE(parent.ok());
  EXPECT_TRUE(parent->exists);
  // Parents made along the way are persistent (ephemeralOwner 0) and hold no data.
  EXPECT_EQ(parent->stat.ephemeralOwner, 0);
  EXPECT_EQ(parent->stat.dataLength, 0);
  auto leaf = z->NodeExists(path);
  ASSERT_TRUE(leaf.ok());
  // The leaf itself is ephemeral, owned by this session's id.
  EXPECT_EQ(leaf->stat.ephemeralOwner, z->SessionId().id);
  EXPECT_EQ(*z->GetNode(path), "data");

  // Creating a node that already exists fails with exactly this message text.
  EXPECT_EQ(z->CreateNode(path, "again").status().message(), "[" + path + "]  exists");
}

TEST_F(ZkSessionTest, NodeOperations) {
  ZkAdmin admin(conn_);
  admin.Put(base_ + "/a", "one");
  // A 300000-byte value checks that GetNode returns the whole of a large node.
  admin.Put(base_ + "/b", std::string(300000, 'x'));  // larger than any first guess
  auto z = session();
  ASSERT_TRUE(z);

  auto kids = z->ListChildren(base_);
  ASSERT_TRUE(kids.ok());
  std::sort(kids->begin(), kids->end());
  EXPECT_EQ(*kids, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(z->GetNode(base_ + "/b")->size(), 300000u);

  ASSERT_TRUE(z->SetNode(base_ + "/a", "two").ok());
  EXPECT_EQ(*z->GetNode(base_ + "/a"), "two");
  ASSERT_TRUE(z->DeleteNode(base_ + "/a").ok());
  EXPECT_FALSE(z->NodeExists(base_ + "/a")->exists);

  std::string gone = base_ + "/a";
  // Each case pairs an operation on the deleted path with the exact message that operation
  // returns, compared as text.
  const struct {
    const char* op;
    Status got;
    std::string want;
  } cases[] = {
      {"get", z->GetNode(gone).status(), "no node"},
      {"list", z->ListChildren(gone).status(), "no node"},
      {"watch", z->GetChildrenWatcher(gone).status(), "no node"},
      {"set", z->SetNode(gone, "x"), "node [" + gone + "] dosen't exist,can't be setted"},
      {"delete", z->DeleteNode(gone), "path [\"" + gone + "\"] doesn't exist"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got.message(), c.want) << c.op;
}

TEST_F(ZkSessionTest, ChildWatchFiresOnce) {
  ZkAdmin admin(conn_);
  admin.Put(base_ + "/a", "");
  auto z = session();
  ASSERT_TRUE(z);
  auto w = z->GetChildrenWatcher(base_);
  ASSERT_TRUE(w.ok());
  EXPECT_EQ(w->children, std::vector<std::string>{"a"});
  EXPECT_EQ(w->stat.numChildren, 1);
  // The watch stays unready until the children of base_ change.
  EXPECT_FALSE(w->watch->Ready());

  admin.Put(base_ + "/b", "");
  auto ev = w->watch->Wait();
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->type, EventType::kChild);
  EXPECT_EQ(ev->path, base_);

  auto d = z->GetZNodeWatcher(base_ + "/a");
  ASSERT_TRUE(d.ok());
  admin.Put(base_ + "/a", "new");
  ev = d->watch->Wait();
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->type, EventType::kChanged);

  // Closing the session ends the watches still armed on it.
  auto pending = z->GetChildrenWatcher(base_);
  ASSERT_TRUE(pending.ok());
  z->Close();
  ev = pending->watch->Wait();
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->type, EventType::kNotWatching);
  EXPECT_EQ(ev->state, SessionState::kDisconnected);
}

TEST_F(ZkSessionTest, LostSessionIsReplaced) {
  ZkAdmin admin(conn_);
  admin.Put(base_, "");
  auto old = session();
  ASSERT_TRUE(old);
  auto w = old->GetChildrenWatcher(base_);
  ASSERT_TRUE(w.ok());

  // A second handle joins the session and closes it, so the server ends it; the watch still armed
  // on it then reports kNotWatching with kDisconnected.
  ZkAdmin::ExpireSession(conn_, old->SessionId());
  auto ev = w->watch->Wait();
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->type, EventType::kNotWatching);
  EXPECT_EQ(ev->state, SessionState::kDisconnected);
  EXPECT_TRUE(WaitFor([&] { return !old->HasSession(); }, std::chrono::seconds(30)));

  // Once the cached session is lost, the pool hands out a new ZkConn, and the old one is closed,
  // so its calls fail with "connection closed".
  auto fresh = session();
  ASSERT_TRUE(fresh);
  EXPECT_NE(fresh, old);
  EXPECT_TRUE(fresh->HasSession());
  EXPECT_TRUE(old->Closed());
  EXPECT_EQ(old->GetNode(base_).status().message(), "connection closed");
}

}  // namespace
}  // namespace agent::discovery
