// The upstream's transfer calls (Update, UpdateGary, StringUpdate) against fake
// collection servers: what a batch carries, counters, log lines (the token
// masked), failures and deadlines.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "rpc_env.h"
#include "support/fake_upstream.h"

namespace agent::rpc {
namespace {

using agent::testing::FakeUpstream;
using Mode = FakeUpstream::Mode;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// One fake server, registered under "transferns" after ClientTest has emptied pools, counters and
// name entries.
class TransferClientTest : public ClientTest {
 protected:
  void SetUp() override {
    ClientTest::SetUp();
    ASSERT_TRUE(server_.Start());
    Register(discovery::GNameContainer(), "transferns", {server_.Addr()});
  }
  FakeUpstream server_;
};

TEST_F(TransferClientTest, UpdateDeliversTheBatchAndCounts) {
  // The latency set here is what the counters and the logged response both report.
  server_.SetLatency(70);
  auto batch = Values(3);
  size_t mark = LogMark();
  // Attempt 0, so the request line is logged as well as the response.
  ASSERT_TRUE(UpdateValues(batch, 0).ok());

  auto got = server_.Updates();
  ASSERT_EQ(got.size(), 1u);
  const auto& req = got[0];
  // The client fills in Ip and token from the published settings and generates a 36-character
  // session id.
  EXPECT_EQ(req.ip(), kIp);
  EXPECT_EQ(req.token(), kToken);
  EXPECT_EQ(req.sessionid().size(), 36u);
  ASSERT_EQ(req.metricvalues_size(), 3);
  for (int i = 0; i < 3; i++)
    EXPECT_EQ(req.metricvalues(i).SerializeAsString(), batch[i].SerializeAsString());
  // SuccessNum counts values (3), not calls, and exactly one connection has been created so far.
  EXPECT_EQ(TransferSuccessNum, 3);
  EXPECT_EQ(TransferCurrentLatency, 70);
  EXPECT_EQ(TransferMaxLatency, 70);
  EXPECT_EQ(TransferCreateGrpcConnections, 1);

  std::string log = LogSince(mark);
  EXPECT_THAT(log, HasSubstr("[grpc][Update] request to transfer: " + server_.Addr() +
                             ",body: SessionId: \"" + req.sessionid() + "\""));
  EXPECT_THAT(log, HasSubstr("Token: \"******\""));
  EXPECT_THAT(log, Not(HasSubstr(kToken)));
  // The response is logged as JSON carrying total, invalid, latency, message and the same session
  // id.
  EXPECT_THAT(log, HasSubstr("[grpc][Update] response from transfer: " + server_.Addr() +
                             R"(,body: {"Total":3,"Invalid":0,"Latency":70,"Message":"ok",)"
                             R"("SessionId":")" +
                             req.sessionid() + "\"}"));

  // A second batch reuses the pooled connection; a lower latency never
  // lowers the maximum.
  server_.SetLatency(20);
  ASSERT_TRUE(UpdateValues(Values(2), 0).ok());
  // Worked numbers: 3 + 2 values give 5; the current latency drops to 20 while the max keeps 70;
  // the connection count stays at 1.
  EXPECT_EQ(TransferSuccessNum, 5);
  EXPECT_EQ(TransferCurrentLatency, 20);
  EXPECT_EQ(TransferMaxLatency, 70);
  EXPECT_EQ(TransferCreateGrpcConnections, 1);
  auto peers = server_.Peers();
  // Both calls arrive from the same peer, so the pooled connection was reused.
  EXPECT_EQ(peers[0], peers[1]);
}

TEST_F(TransferClientTest, RepeatedAttemptLogsOnlyTheOutcome) {
  size_t mark = LogMark();
  // Attempt 1 stands for a repeated send: only the response line is logged.
  ASSERT_TRUE(UpdateValues(Values(1), 1).ok());
  std::string log = LogSince(mark);
  EXPECT_THAT(log, Not(HasSubstr("[grpc][Update] request to transfer")));
  EXPECT_THAT(log, HasSubstr("[grpc][Update] response from transfer"));
}

// With nothing registered, an empty batch still succeeds, with no call, no pooled connection and
// no log, so the empty check comes before the address lookup.
TEST_F(TransferClientTest, EmptyBatchTouchesNothing) {
  discovery::GNameContainer().ClearNameValues("transferns");
  size_t mark = LogMark();
  EXPECT_TRUE(UpdateValues({}, 0).ok());
  EXPECT_EQ(server_.Calls(), 0u);
  EXPECT_THAT(GGrpcCache().GetConnNums(), IsEmpty());
  EXPECT_EQ(LogSince(mark), "");
}

TEST_F(TransferClientTest, FixedAddressBypassesTheNameService) {
  FakeUpstream fixed;
  ASSERT_TRUE(fixed.Start());
  discovery::GNameContainer().ClearNameValues("transferns");
  // The fixed address wins although the name entry is cleared, for Update and for StringUpdate
  // alike.
  PublishSettings([&](config::GlobalConfig& c) { c.Transfer->Addr = fixed.Addr(); });
  ASSERT_TRUE(UpdateValues(Values(1), 0).ok());
  // An empty StringUpdate is still sent, unlike an empty Update, giving 2 calls.
  ASSERT_TRUE(Up().StringUpdate({}).ok());
  EXPECT_EQ(fixed.Calls(), 2u);
  EXPECT_EQ(server_.Calls(), 0u);
}

TEST_F(TransferClientTest, FailuresAreReturnedAndLogged) {
  struct Case {
    const char* name;
    Mode mode;
    int64_t timeout;
    bool registered;
    const char* error;  // start of the returned error
    const char* line;   // in the log
  };
  // A deadline of 0 fails even against a healthy server; a missing registration has its own error
  // text and log line.
  const Case cases[] = {
      {"server fails", Mode::kFail, 5, true, "rpc error: code = UNAVAILABLE",
       "[grpc][Update] sender to transfer: "},
      {"server stalls", Mode::kStall, 1, true, "rpc error: code = DEADLINE_EXCEEDED",
       "[grpc][Update] sender to transfer: "},
      {"deadline 0", Mode::kOk, 0, true, "rpc error: code = DEADLINE_EXCEEDED",
       "[grpc][Update] sender to transfer: "},
      {"no server registered", Mode::kOk, 5, false, "get transfer addr from zk failed",
       "[grpc][Update] get transfer addr from zk failed:"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_.SetMode(c.mode);
    // Mode, deadline and registration are set on every pass, because an earlier case may have
    // cleared the registration or left a short deadline.
    PublishSettings([&](config::GlobalConfig& g) { g.Transfer->Timeout = c.timeout; });
    if (c.registered) {
      Register(discovery::GNameContainer(), "transferns", {server_.Addr()});
    } else {
      discovery::GNameContainer().ClearNameValues("transferns");
    }
    size_t mark = LogMark();
    Status st = UpdateValues(Values(2), 0);
    ASSERT_FALSE(st.ok());
    EXPECT_THAT(st.message(), ::testing::StartsWith(c.error));
    EXPECT_THAT(LogSince(mark), HasSubstr(c.line));
    // No case may count a success; counters were reset in SetUp.
    EXPECT_EQ(TransferSuccessNum, 0);
  }
}

TEST_F(TransferClientTest, RejectedValuesAreStillASuccess) {
  server_.SetMode(Mode::kReject);
  // Every value is rejected, yet the status is ok and all 4 values are counted.
  server_.SetRejected(-1);
  EXPECT_TRUE(UpdateValues(Values(4), 0).ok());
  EXPECT_EQ(TransferSuccessNum, 4);
}

TEST_F(TransferClientTest, GrayBatchGoesToTheGrayServerOnly) {
  FakeUpstream gray;
  ASSERT_TRUE(gray.Start());
  size_t mark = LogMark();
  Status st = UpdateGaryValues(Values(2));
  // Without a gray registration the error names UpdateGary, while the log line keeps the "get
  // transfer addr" text.
  EXPECT_EQ(st.message(), "get UpdateGary addr from zk failed");
  EXPECT_THAT(LogSince(mark), HasSubstr("[grpc][UpdateGary] get transfer addr from zk failed:"));

  Register(discovery::GNameContainer(), "transfergray", {gray.Addr()});
  mark = LogMark();
  ASSERT_TRUE(UpdateGaryValues(Values(2)).ok());
  auto got = gray.Updates();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].token(), kToken);
  EXPECT_EQ(got[0].metricvalues_size(), 2);
  // Gray batches use the settings' token and never reach the normal server.
  EXPECT_EQ(server_.Calls(), 0u);
  std::string log = LogSince(mark);
  EXPECT_THAT(log, HasSubstr("[grpc][UpdateGary] request to transfer: " + gray.Addr() +
                             ",body: SessionId: \"" + got[0].sessionid()));
  EXPECT_THAT(log, HasSubstr("[grpc][UpdateGary] response from transfer: " + gray.Addr() +
                             R"(,body: {"Total":2,)"));
  EXPECT_THAT(log, Not(HasSubstr(kToken)));
  // Not pooled, not counted.
  EXPECT_THAT(GGrpcCache().GetConnNums(), IsEmpty());
  EXPECT_EQ(TransferSuccessNum, 0);

  // An empty batch is sent like any other.
  ASSERT_TRUE(UpdateGaryValues({}).ok());
  // The empty gray batch counts as a second update.
  EXPECT_EQ(gray.Updates().size(), 2u);

  gray.SetMode(Mode::kFail);
  mark = LogMark();
  EXPECT_FALSE(UpdateGaryValues(Values(1)).ok());
  // A failing gray server is logged with its own tag and the gRPC error.
  EXPECT_THAT(LogSince(mark), HasSubstr("[grpc][UpdateGary] sender to transfer: " + gray.Addr() +
                                        " failed: rpc error: code = UNAVAILABLE"));
}

TEST_F(TransferClientTest, StringUpdateSendsTextValues) {
  wire::StringMetricValue v;
  v.set_metric("sys.host.os");
  // A text value sent with Ip and token filled in.
  v.set_value("debian");
  v.set_timestamp(1700000000);
  size_t mark = LogMark();
  ASSERT_TRUE(Up().StringUpdate({v}).ok());

  auto got = server_.StringUpdates();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].token(), kToken);
  EXPECT_EQ(got[0].ip(), kIp);
  ASSERT_EQ(got[0].metricvalues_size(), 1);
  EXPECT_EQ(got[0].metricvalues(0).value(), "debian");
  std::string log = LogSince(mark);
  // The request is logged as JSON with lowercase keys: endpoint and tags appear empty although
  // never set, and the token is left out.
  EXPECT_THAT(log,
              HasSubstr("[grpc][StringUpdate] request to transfer: " + server_.Addr() +
                        R"(,body: {"sessionid":")" + got[0].sessionid() +
                        R"(","ip":"10.1.2.3","metricvalues":[{"metric":"sys.host.os",)"
                        R"("endpoint":"","tags":"","value":"debian","timestamp":1700000000}]})"));
  EXPECT_THAT(log, HasSubstr("[grpc][StringUpdate] response from transfer: " + server_.Addr()));
  EXPECT_THAT(log, Not(HasSubstr(kToken)));
  // Like gray batches, string updates are neither pooled nor counted.
  EXPECT_THAT(GGrpcCache().GetConnNums(), IsEmpty());
  EXPECT_EQ(TransferSuccessNum, 0);

  server_.SetMode(Mode::kStall);
  // A stalling server with a 1 s deadline fails with DEADLINE_EXCEEDED and logs the sender line.
  PublishSettings([](config::GlobalConfig& c) { c.Transfer->Timeout = 1; });
  mark = LogMark();
  Status st = Up().StringUpdate({v});
  EXPECT_THAT(st.message(), ::testing::StartsWith("rpc error: code = DEADLINE_EXCEEDED"));
  EXPECT_THAT(LogSince(mark), HasSubstr("[grpc][StringUpdate] sender to transfer: "));
}

}  // namespace
}  // namespace agent::rpc
