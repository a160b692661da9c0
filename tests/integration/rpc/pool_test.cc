// The connection pool against real servers on loopback: lending, reuse across
// addresses, unusable connections, cleared addresses, expiry and the
// heartbeat server choice.
#include <gmock/gmock.h>
#include <grpcpp/client_context.h>
#include <gtest/gtest.h>

#include <regex>
#include <thread>

#include "common/clock.h"
#include "common/env.h"
#include "quorvane3.grpc.pb.h"
#include "rpc/hash_ring.h"
#include "rpc_env.h"
#include "support/fake_upstream.h"

namespace agent::rpc {
namespace {

using agent::testing::FakeUpstream;
using agent::testing::WaitFor;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using Nums = std::map<std::string, int64_t>;

// One Update call over the connection.
grpc::Status Call(const GrpcConn& c) {
  // Sends an empty request with a 5 s deadline over the lent connection's channel.
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(5));
  quorvane3::TransferRequest req;
  quorvane3::TransferResponse resp;
  return quorvane3::Transfer::NewStub(c.C)->Update(&ctx, req, &resp);
}

class PoolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    PublishSettings();
    ASSERT_TRUE(a_.Start());
    ASSERT_TRUE(b_.Start());
  }

  FakeUpstream a_, b_;
  discovery::ZkConnPool zk_;
  discovery::NameContainer names_{zk_};
  GrpcCache pool_{names_};  // after the container it reads
};

TEST_F(PoolTest, EmptyPoolDialsAndKeepsWhatComesBack) {
  auto lent = pool_.GetOneConn(a_.Addr());
  ASSERT_TRUE(lent.ok()) << lent.status().ToString();
  EXPECT_TRUE(lent->created);
  // An empty reusedAddr together with created set marks a fresh dial rather than a connection
  // taken from the pool.
  EXPECT_EQ(lent->reusedAddr, "");
  EXPECT_EQ(lent->conn.addr, a_.Addr());
  // Known, with nothing idle while the connection is out.
  EXPECT_EQ(pool_.GetConnNums(), (Nums{{a_.Addr(), 0}}));
  EXPECT_THAT(pool_.GetConnInfo(), IsEmpty());

  ASSERT_TRUE(Call(lent->conn).ok());
  // Close gives the connection back, so its address now counts one idle connection.
  lent->conn.Close();
  EXPECT_EQ(pool_.GetConnNums(), (Nums{{a_.Addr(), 1}}));
  auto info = pool_.GetConnInfo();
  ASSERT_EQ(info[a_.Addr()].size(), 1u);
  // One entry per idle connection, formatted as a date and time.
  EXPECT_TRUE(std::regex_match(info[a_.Addr()][0], std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)")))
      << info[a_.Addr()][0];
}

TEST_F(PoolTest, ReusesAnIdleConnectionWhicheverAddressItLeadsTo) {
  {
    auto first = pool_.GetOneConn(a_.Addr());
    ASSERT_TRUE(first.ok());
    ASSERT_TRUE(Call(first->conn).ok());
  }  // given back by the destructor

  auto second = pool_.GetOneConn(b_.Addr());
  ASSERT_TRUE(second.ok());
  // The pool lends A's idle connection for B; reusedAddr names the address it really leads to.
  EXPECT_FALSE(second->created);
  EXPECT_EQ(second->reusedAddr, a_.Addr());
  EXPECT_EQ(second->conn.addr, a_.Addr());
  ASSERT_TRUE(Call(second->conn).ok());

  // Both calls went to A over the same connection; B saw nothing and is not
  // known to the pool.
  auto peers = a_.Peers();
  ASSERT_EQ(peers.size(), 2u);
  EXPECT_EQ(peers[0], peers[1]);
  EXPECT_EQ(b_.Calls(), 0u);
  // A shows 0 because its only connection is out again.
  EXPECT_EQ(pool_.GetConnNums(), (Nums{{a_.Addr(), 0}}));
}

TEST_F(PoolTest, ConnectionInTransientFailureIsReplaced) {
  std::shared_ptr<grpc::Channel> old;
  {
    auto lent = pool_.GetOneConn(a_.Addr());
    ASSERT_TRUE(lent.ok());
    ASSERT_TRUE(Call(lent->conn).ok());
    old = lent->conn.C;
  }
  // The idle connection's server goes away and a reconnect attempt fails.
  a_.Stop();
  // GetState(true) also asks the channel to connect, so with A stopped it can reach
  // TRANSIENT_FAILURE instead of staying idle.
  ASSERT_TRUE(WaitFor([&] { return old->GetState(true) == GRPC_CHANNEL_TRANSIENT_FAILURE; },
                      std::chrono::seconds(20)));
  // A is started again, so the new dial below can succeed.
  ASSERT_TRUE(a_.Start());

  size_t mark = LogMark();
  // The pool finds its idle connection in transient failure, logs that, and dials a new one.
  auto lent = pool_.GetOneConn(a_.Addr());
  ASSERT_TRUE(lent.ok());
  EXPECT_TRUE(lent->created);
  EXPECT_NE(lent->conn.C, old);
  EXPECT_THAT(
      LogSince(mark),
      HasSubstr("[grpc][GetOneConn] grpcConn from pool is not available, addr:" + a_.Addr()));
  EXPECT_TRUE(Call(lent->conn).ok());
}

TEST_F(PoolTest, ConnectionThatFailedIsNotGivenBack) {
  a_.Stop();
  auto lent = pool_.GetOneConn(a_.Addr());
  ASSERT_TRUE(lent.ok());
  // The dial is accepted even with A down; only the call fails.
  EXPECT_FALSE(Call(lent->conn).ok());
  lent->conn.Close();
  // After the failed call, Close does not keep the connection, so A has no idle connection.
  EXPECT_EQ(pool_.GetConnNums(), (Nums{{a_.Addr(), 0}}));
}

TEST_F(PoolTest, ConnectionReturningToAClearedAddressIsClosed) {
  auto lent = pool_.GetOneConn(a_.Addr());
  ASSERT_TRUE(lent.ok());
  ASSERT_TRUE(Call(lent->conn).ok());
  // The address is cleared while its connection is out, so the later Close drops the connection
  // instead of pooling it.
  pool_.ClearConn({a_.Addr()});
  lent->conn.Close();
  EXPECT_THAT(pool_.GetConnNums(), IsEmpty());

  // The next call dials anew: a different client connection reaches A.
  auto next = pool_.GetOneConn(a_.Addr());
  ASSERT_TRUE(next.ok());
  EXPECT_TRUE(next->created);
  ASSERT_TRUE(Call(next->conn).ok());
  auto peers = a_.Peers();
  ASSERT_EQ(peers.size(), 2u);
  // Different peers show that the second call did not ride the first connection.
  EXPECT_NE(peers[0], peers[1]);
}

TEST_F(PoolTest, UnusableTargetIsNotDialled) {
  size_t mark = LogMark();
  // The target has no port, so creating the connection fails and nothing is recorded for it.
  auto lent = pool_.GetOneConn("no-port-here");
  ASSERT_FALSE(lent.ok());
  EXPECT_THAT(LogSince(mark), HasSubstr("[grpc][GetOneConn] new grpc connection error:"));
  EXPECT_THAT(pool_.GetConnNums(), IsEmpty());
}

// Puts one idle connection to each address into the pool.
void Fill(GrpcCache& pool, const std::vector<std::string>& addrs) {
  // All lent connections are held until the end, so each GetOneConn dials anew instead of reusing
  // the previous address's idle connection.
  std::vector<LentConn> out;
  for (const auto& a : addrs) {
    auto lent = pool.GetOneConn(a);
    ASSERT_TRUE(lent.ok());
    out.push_back(std::move(*lent));
  }
}  // all given back here

TEST_F(PoolTest, ExpiryForgetsAddressesNoLongerRegistered) {
  Fill(pool_, {a_.Addr(), b_.Addr()});
  ASSERT_EQ(pool_.GetConnNums(), (Nums{{a_.Addr(), 1}, {b_.Addr(), 1}}));

  // The name service does not know the short name: nothing is touched.
  size_t mark = LogMark();
  // An unknown short name makes expiry stop with a log line and keep every address.
  pool_.ClearExpireConnsOnce("transferns");
  EXPECT_THAT(LogSince(mark), HasSubstr("[ClearExpireConns] get all transfer addrs failed: "
                                        "shortname to zk node empty"));
  EXPECT_EQ(pool_.GetConnNums().size(), 2u);

  Register(names_, "transferns", {a_.Addr()});
  mark = LogMark();
  // Once only A is registered, B's idle connection is expired and B is dropped.
  pool_.ClearExpireConnsOnce("transferns");
  EXPECT_EQ(pool_.GetConnNums(), (Nums{{a_.Addr(), 1}}));
  EXPECT_THAT(LogSince(mark),
              HasSubstr("[grpc][ClearExpireConns] expire transfer nodes: [" + b_.Addr() + "]"));
}

TEST_F(PoolTest, ExpiryJobPassesEveryHalfHour) {
  auto fake = std::make_shared<FakeClock>(std::chrono::system_clock::now());
  const Env env(fake);
  Fill(pool_, {a_.Addr(), b_.Addr()});
  Register(names_, "transferns", {a_.Addr()});
  {
    timer::TimerPool timers("expire", 1, 0, nullptr, env);
    // With the fake clock, the job's sleeps end at once; the test then checks that every sleep was
    // a multiple of 1800 s.
    pool_.ClearExpireConns("transferns", timers);
    EXPECT_TRUE(WaitFor([&] { return pool_.GetConnNums().size() == 1; }, std::chrono::seconds(20)));
  }
  auto slept = fake->Slept();
  EXPECT_GT(slept.count(), 0);
  EXPECT_EQ(slept % std::chrono::seconds(1800), std::chrono::nanoseconds(0));
}

TEST_F(PoolTest, NoHeartbeatServerRegistered) {
  struct Case {
    const char* name;
    bool emptyList;
    const char* error;
  };
  const Case cases[] = {{"never registered", false, "shortname to zk node empty"},
                        {"all removed", true, "shortname length to zk node empty"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // An empty list makes the name known but with no servers; it runs second so the first case
    // still sees an unregistered name.
    if (c.emptyList) names_.SetNameBatch("heartbeatns", {}, {});
    size_t mark = LogMark();
    std::string chosen = "stale";
    // chosen starts as "stale" to show that a failed lookup resets it to empty.
    auto lent = pool_.GetOneHbsConn(kIp, &chosen);
    ASSERT_FALSE(lent.ok());
    EXPECT_EQ(lent.status().message(), c.error);
    EXPECT_EQ(chosen, "");
    EXPECT_THAT(
        LogSince(mark),
        HasSubstr(std::string("[grpc][GetOneHbsConn] get service addr failed, error:") + c.error));
    EXPECT_THAT(pool_.GetConnNums(), IsEmpty());
  }
}

TEST_F(PoolTest, HeartbeatServerIsTheRingOwnerOfTheIpSetting) {
  FakeUpstream c;
  ASSERT_TRUE(c.Start());
  std::vector<std::string> all = {a_.Addr(), b_.Addr(), c.Addr()};
  Register(names_, "heartbeatns", all);
  HashRing ring;
  for (const auto& s : all) ring.Add(s);
  // The test builds a ring of the same three addresses to find which server should own kIp.
  const std::string owner = *ring.Get(kIp);
  // Whichever of A and B is not the owner; when C owns kIp, this is A.
  const std::string other = owner == a_.Addr() ? b_.Addr() : a_.Addr();

  // An idle connection to another server is not taken.
  Fill(pool_, {other});
  std::string chosen;
  {
    auto lent = pool_.GetOneHbsConn(kIp, &chosen);
    ASSERT_TRUE(lent.ok()) << lent.status().ToString();
    EXPECT_TRUE(lent->created);
    EXPECT_EQ(chosen, owner);
    EXPECT_EQ(lent->conn.addr, owner);
  }
  // Its own idle connection is.
  auto again = pool_.GetOneHbsConn(kIp);
  ASSERT_TRUE(again.ok());
  EXPECT_FALSE(again->created);
  // reusedAddr stays empty because the reused connection leads to the owner itself.
  EXPECT_EQ(again->reusedAddr, "");
  EXPECT_EQ(again->conn.addr, owner);
}

}  // namespace
}  // namespace agent::rpc
