// Forwarding uploaded batches: result records and codes of both clusters,
// completion of the request, counters, and the uploader's token kept out of
// the log.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "rpc/upstream.h"
#include "rpc_env.h"
#include "support/fake_upstream.h"

namespace agent::rpc {
namespace {

using agent::testing::FakeUpstream;
using Mode = FakeUpstream::Mode;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// A distinctive token, so that the log test can search for it verbatim and prove that it never
// appears.
constexpr char kUploaderToken[] = "uploader-secret-42";

// Every upload carries session id "sess-1" and the given token, plus n sample values from Values;
// the expected records in OutcomesOfBothClusters quote "sess-1" back, so changing it here means
// changing every case.
quorvane3::TransferRequest Upload(int n, const std::string& token = kUploaderToken) {
  quorvane3::TransferRequest req;
  req.set_sessionid("sess-1");
  req.set_token(token);
  for (const auto& v : Values(n)) *req.add_metricvalues() = v;
  return req;
}

// Starts two fake servers after ClientTest::SetUp and registers one per cluster; the order matters
// because the base SetUp clears exactly these name entries.
class ThirdPartTest : public ClientTest {
 protected:
  void SetUp() override {
    ClientTest::SetUp();
    ASSERT_TRUE(normal_.Start());
    ASSERT_TRUE(gray_.Start());
    Register(discovery::GNameContainer(), "transferns", {normal_.Addr()});
    Register(discovery::GNameContainer(), "transfergray", {gray_.Addr()});
  }
  // normal_ is registered under "transferns" and receives ThirdPartUpload; gray_ is registered
  // under "transfergray" and receives ThirdPartGaryUpload, as the per-server call counts below
  // expect.
  FakeUpstream normal_, gray_;
};

// What a setup does to the world before the call.
enum class Setup { kNone, kNoAddress, kBadAddress, kFail, kRejectAll, kRejectTwo, kRejectMore };

// One row of the outcome table: the request is built from values and token, and each cluster has
// its own expected record.
struct Case {
  const char* name;
  Setup setup;
  int values;
  const char* token;
  const char* error;  // "" for success; else the error
  // Records are compared whole, so absent keys matter too: normal records use "SessionId" and add
  // RetCode on failures, while gray records use "SessionID", never carry RetCode and drop Valid on
  // failures.
  UploadRecord normal;
  UploadRecord gray;
};

using S = std::string;
using I = int64_t;

// Every case is run against both clusters with identical input, and each call is checked for its
// record, its status and the number of calls each server received.
TEST_F(ThirdPartTest, OutcomesOfBothClusters) {
  const Case cases[] = {
      {"clean success",
       Setup::kNone,
       5,
       kUploaderToken,
       "",
       {{"Total", I{5}}, {"Valid", I{5}}, {"SessionId", S("sess-1")}},
       {{"Total", I{5}}, {"Valid", I{5}}, {"Invalid", I{0}}, {"SessionID", S("sess-1")}}},
      {"empty request, even without token",
       Setup::kNone,
       0,
       "",
       "",
       {{"Total", I{0}},
        {"Valid", I{0}},
        {"SessionId", S("sess-1")},
        {"Message", S("empty point")},
        {"RetCode", kRetEmptyPoint}},
       {{"Total", I{0}}, {"Invalid", I{0}}, {"SessionID", S("sess-1")}}},
      {"no address before no token",
       Setup::kNoAddress,
       5,
       "",
       "get transfer addr from zk failed",
       {{"Total", I{5}},
        {"Valid", I{0}},
        {"SessionId", S("sess-1")},
        {"Message", S("get transfer addr from zk failed")},
        {"RetCode", kRetNoTransferAddr}},
       {{"Total", I{5}},
        {"Invalid", I{0}},
        {"SessionID", S("sess-1")},
        {"Message", S("get transfer addr from zk failed")}}},
      {"token empty",
       Setup::kNone,
       5,
       "",
       "Third part request token is empty",
       {{"Total", I{5}},
        {"Valid", I{0}},
        {"SessionId", S("sess-1")},
        {"Message", S("Third part request token is empty")},
        {"RetCode", kRetTokenEmpty}},
       {{"Total", I{5}},
        {"Invalid", I{0}},
        {"SessionID", S("sess-1")},
        {"Message", S("Third part request token is empty")}}},
      {"server rejects all",
       Setup::kRejectAll,
       5,
       kUploaderToken,
       "points total:5,invalid num:5",
       {{"Total", I{5}},
        {"Valid", I{0}},
        {"Invalid", I{5}},
        {"SessionId", S("sess-1")},
        {"Message", S("points total:5,invalid num:5")},
        {"RetCode", kRetAllInvalid}},
       {{"Total", I{5}},
        {"Invalid", I{5}},
        {"SessionID", S("sess-1")},
        {"Message", S("points total:5,invalid num:5")}}},
      {"server rejects some",
       Setup::kRejectTwo,
       5,
       kUploaderToken,
       "",
       {{"Total", I{5}},
        {"Valid", I{3}},
        {"Invalid", I{2}},
        {"SessionId", S("sess-1")},
        {"Message", S("points total:5,invalid num:2")}},
       {{"Total", I{5}},
        {"Valid", I{3}},
        {"Invalid", I{2}},
        {"SessionID", S("sess-1")},
        {"Message", S("points total:5,invalid num:2")}}},
      // A reply claiming more rejections than values is a total rejection,
      // not a success with a negative valid count.
      {"server rejects more than sent",
       Setup::kRejectMore,
       5,
       kUploaderToken,
       "points total:5,invalid num:7",
       {{"Total", I{5}},
        {"Valid", I{0}},
        {"Invalid", I{7}},
        {"SessionId", S("sess-1")},
        {"Message", S("points total:5,invalid num:7")},
        {"RetCode", kRetAllInvalid}},
       {{"Total", I{5}},
        {"Invalid", I{7}},
        {"SessionID", S("sess-1")},
        {"Message", S("points total:5,invalid num:7")}}},
  };
  // Both servers are re-registered and cleared on every pass, because a kNoAddress case removes
  // the registrations and every case leaves recorded calls behind.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Register(discovery::GNameContainer(), "transferns", {normal_.Addr()});
    Register(discovery::GNameContainer(), "transfergray", {gray_.Addr()});
    normal_.Clear();
    gray_.Clear();
    for (FakeUpstream* s : {&normal_, &gray_}) {
      // Each pass starts from kOk, so a reject mode from an earlier case never leaks into a later
      // one.
      s->SetMode(Mode::kOk);
      if (c.setup == Setup::kRejectAll || c.setup == Setup::kRejectTwo ||
          c.setup == Setup::kRejectMore) {
        s->SetMode(Mode::kReject);
        // The rejected counts trace into the records: -1 goes with all 5 rejected (Valid 0,
        // Invalid 5, RetCode kRetAllInvalid); 2 gives Valid 3, Invalid 2 and an ok status; 7 gives
        // Valid 0, Invalid 7 and the all-invalid error.
        s->SetRejected(c.setup == Setup::kRejectAll ? -1 : c.setup == Setup::kRejectTwo ? 2 : 7);
      }
    }
    // Clearing after the registration above leaves neither cluster with a known server for this
    // case.
    if (c.setup == Setup::kNoAddress) {
      discovery::GNameContainer().ClearNameValues("transferns");
      discovery::GNameContainer().ClearNameValues("transfergray");
    }
    for (bool gray : {false, true}) {
      SCOPED_TRACE(gray ? "gray" : "normal");
      // A fresh request for each call, since an upload can complete its request in place.
      auto req = Upload(c.values, c.token);
      UploadResult r = gray ? Up().ThirdPartGaryUpload(req, 0) : Up().ThirdPartUpload(req, 0);
      // On a mismatch the actual record is printed as JSON to show which key differs.
      EXPECT_EQ(r.record, gray ? c.gray : c.normal) << UploadRecordJson(r.record);
      if (*c.error) {
        // The gray cluster names its own missing address.
        std::string want =
            gray && c.setup == Setup::kNoAddress ? "get UpdateGary addr from zk failed" : c.error;
        EXPECT_EQ(r.status.message(), want);
      } else {
        EXPECT_TRUE(r.status.ok()) << r.status.ToString();
      }
    }
    // An empty request, a missing address or a missing token sends nothing.
    bool sent = c.values > 0 && c.setup != Setup::kNoAddress && *c.token;
    EXPECT_EQ(normal_.Calls(), sent ? 1u : 0u);
    EXPECT_EQ(gray_.Calls(), sent ? 1u : 0u);
  }
}

TEST_F(ThirdPartTest, ErrorsOfTheTransportCarryTheirCodes) {
  // A fixed address that cannot be parsed: the record carries kRetConnection and repeats the
  // status message.
  PublishSettings([](config::GlobalConfig& c) { c.Transfer->Addr = "not-an-address"; });
  auto req = Upload(2);
  UploadResult r = Up().ThirdPartUpload(req, 0);
  EXPECT_FALSE(r.status.ok());
  EXPECT_EQ(std::get<int64_t>(r.record["RetCode"]), kRetConnection);
  EXPECT_EQ(std::get<std::string>(r.record["Message"]), r.status.message());

  // Publishing without an edit restores the defaults and drops the bad fixed address, so the
  // registered normal_ is used again.
  PublishSettings();
  normal_.SetMode(Mode::kFail);
  size_t mark = LogMark();
  r = Up().ThirdPartUpload(req, 0);
  // A server that fails gives kRetSendFailed, with the gRPC error text as the message and a sender
  // line in the log.
  EXPECT_EQ(std::get<int64_t>(r.record["RetCode"]), kRetSendFailed);
  EXPECT_THAT(std::get<std::string>(r.record["Message"]),
              StartsWith("rpc error: code = UNAVAILABLE"));
  EXPECT_THAT(LogSince(mark), HasSubstr("[grpc][ThirdPartUpdate] sender to transfer: " +
                                        normal_.Addr() + " failed: rpc error"));

  normal_.SetMode(Mode::kStall);
  // A stalling server with a 1 s deadline also maps to kRetSendFailed, but with DEADLINE_EXCEEDED.
  PublishSettings([](config::GlobalConfig& c) { c.Transfer->Timeout = 1; });
  r = Up().ThirdPartUpload(req, 0);
  EXPECT_EQ(std::get<int64_t>(r.record["RetCode"]), kRetSendFailed);
  EXPECT_THAT(r.status.message(), StartsWith("rpc error: code = DEADLINE_EXCEEDED"));
}

TEST_F(ThirdPartTest, RequestIsCompletedInPlaceAndTheGrayCallSeesIt) {
  auto req = Upload(2);
  // With no session id, the upload generates one in place.
  req.clear_sessionid();
  UploadResult r = Up().ThirdPartUpload(req, 0);
  ASSERT_TRUE(r.status.ok());
  // The record reports the session id as it was on entry (empty), yet the request now holds a
  // 36-character id and the agent's Ip.
  EXPECT_EQ(std::get<std::string>(r.record["SessionId"]), "");
  const std::string generated = req.sessionid();
  EXPECT_EQ(generated.size(), 36u);
  EXPECT_EQ(req.ip(), kIp);
  EXPECT_EQ(normal_.Updates()[0].sessionid(), generated);
  // The server receives the generated id and the uploader's own token, not the settings' kToken.
  EXPECT_EQ(normal_.Updates()[0].token(), kUploaderToken);

  // The same completed request sent to gray reports the generated id, so the gray call sees the
  // normal call's changes.
  r = Up().ThirdPartGaryUpload(req, 0);
  ASSERT_TRUE(r.status.ok());
  EXPECT_EQ(std::get<std::string>(r.record["SessionID"]), generated);

  // An uploader's own Ip is kept.
  auto other = Upload(1);
  // A preset Ip is forwarded unchanged; Updates()[1] is normal_'s second call.
  other.set_ip("10.9.9.9");
  ASSERT_TRUE(Up().ThirdPartUpload(other, 0).status.ok());
  EXPECT_EQ(normal_.Updates()[1].ip(), "10.9.9.9");
}

// Worked numbers: two normal uploads of 5 values with 2 rejected add up to 10 successes, because
// sent values count even when rejected; current latency follows the last call (10) and max keeps
// 40; invalid points stay 2, the last call's count rather than a sum; the single gray call sets
// its counters to 5, 9, 9 and 2.
TEST_F(ThirdPartTest, CountersOfEachCluster) {
  normal_.SetLatency(40);
  gray_.SetLatency(9);
  for (FakeUpstream* s : {&normal_, &gray_}) {
    s->SetMode(Mode::kReject);
    s->SetRejected(2);
  }
  auto req = Upload(5);
  ASSERT_TRUE(Up().ThirdPartUpload(req, 0).status.ok());
  normal_.SetLatency(10);
  ASSERT_TRUE(Up().ThirdPartUpload(req, 0).status.ok());
  ASSERT_TRUE(Up().ThirdPartGaryUpload(req, 0).status.ok());

  EXPECT_EQ(ThirdPartSuccessNum, 10);
  EXPECT_EQ(ThirdPartCurrentLatency, 10);
  EXPECT_EQ(ThirdPartMaxLatency, 40);
  EXPECT_EQ(ThirdPartInvalidPoints, 2);
  EXPECT_EQ(ThirdPartGraySuccessNum, 5);
  EXPECT_EQ(ThirdPartGrayCurrentLatency, 9);
  EXPECT_EQ(ThirdPartGrayMaxLatency, 9);
  EXPECT_EQ(ThirdPartGrayInvalidPoints, 2);
  // Uploads are not agent batches.
  EXPECT_EQ(TransferSuccessNum, 0);
}

// Normal attempt 0, gray attempt 0, then normal attempt 1; only the attempt-0 calls may log a
// request line.
TEST_F(ThirdPartTest, LogShowsTheRequestWithTheTokenMasked) {
  auto req = Upload(1);
  size_t mark = LogMark();
  ASSERT_TRUE(Up().ThirdPartUpload(req, 0).status.ok());
  ASSERT_TRUE(Up().ThirdPartGaryUpload(req, 0).status.ok());
  ASSERT_TRUE(Up().ThirdPartUpload(req, 1).status.ok());
  std::string log = LogSince(mark);
  EXPECT_THAT(log, HasSubstr("[grpc][ThirdPartUpdate] request to transfer: " + normal_.Addr() +
                             ",body: SessionId: \"sess-1\""));
  EXPECT_THAT(log, HasSubstr("[grpc][ThirdPartGaryUpload] request to transfer: " + gray_.Addr() +
                             ",body: "));
  // The token field is logged as six asterisks, and the raw token appears nowhere, request or
  // response.
  EXPECT_THAT(log, HasSubstr("Token: \"******\""));
  EXPECT_THAT(log, Not(HasSubstr(kUploaderToken)));
  // Request bodies are logged in text form, while the response body is logged as JSON starting
  // with Total and Invalid.
  EXPECT_THAT(log, HasSubstr("[grpc][ThirdPartUpdate] response from transfer: " + normal_.Addr() +
                             R"(,body: {"Total":1,"Invalid":0,)"));
  // The attempt numbered 1 logs no request line.
  size_t first = log.find("[grpc][ThirdPartUpdate] request to transfer");
  // Searching again after the first hit finds no second request line, so the attempt-1 call logged
  // none.
  EXPECT_EQ(log.find("[grpc][ThirdPartUpdate] request to transfer", first + 1), std::string::npos);
}

}  // namespace
}  // namespace agent::rpc
