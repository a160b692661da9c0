// Address choice is the same for every upstream call: `transfer.addr` first
// (normal cluster), else a registered server of the call's cluster; with
// neither, the call fails before anything is opened, with its error text,
// its log line and (third-part uploads) its return code. The upstream reads
// only what it was handed (settings, pool, name container): the process-wide
// ones stay empty throughout.
#include "rpc/upstream.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "rpc_env.h"
#include "support/fake_upstream.h"

namespace agent::rpc {
namespace {

using agent::testing::FakeUpstream;
using ::testing::HasSubstr;

quorvane3::TransferRequest request(int n) {
  quorvane3::TransferRequest req;
  req.set_token("uploader-token");
  for (const auto& v : Values(n)) *req.add_metricvalues() = v;
  return req;
}

// One upstream call of each kind; `record` receives a third-part result record.
struct Call {
  const char* name;
  bool gray;
  const char* noAddrLine;   // the ERROR line when no server is known
  const char* noAddrError;  // the error then
  std::function<Status(Upstream& up, UploadRecord* record)> run;
};

std::vector<Call> calls() {
  auto third = [](bool gray) {
    return [gray](Upstream& up, UploadRecord* record) {
      auto req = request(2);
      UploadResult r = gray ? up.ThirdPartGaryUpload(req, 0) : up.ThirdPartUpload(req, 0);
      *record = r.record;
      return r.status;
    };
  };
  return {
      {"Update", false, "[ERROR][grpc][Update] get transfer addr from zk failed:\n",
       "get transfer addr from zk failed",
       [](Upstream& up, UploadRecord*) {
         auto req = request(2);
         return up.Update(req, 0);
       }},
      {"UpdateGary", true, "[ERROR][grpc][UpdateGary] get transfer addr from zk failed:\n",
       "get UpdateGary addr from zk failed",
       [](Upstream& up, UploadRecord*) {
         auto req = request(2);
         return up.UpdateGary(req);
       }},
      {"StringUpdate", false, "[ERROR][grpc][StringUpdate] get transfer addr from zk failed:\n",
       "get transfer addr from zk failed",
       [](Upstream& up, UploadRecord*) {
         wire::StringMetricValue v;
         v.set_metric("sys.host.text");
         v.set_endpoint(kIp);
         v.set_value("x");
         return up.StringUpdate({v});
       }},
      {"ThirdPartUpload", false,
       "[ERROR][grpc][ThirdPartUpdate] get transfer addr from zk failed:\n",
       "get transfer addr from zk failed", third(false)},
      {"ThirdPartGaryUpload", true,
       "[ERROR][grpc][ThirdPartGaryUpload] get transfer addr from zk failed\n",
       "get UpdateGary addr from zk failed", third(true)},
  };
}

class UpstreamTest : public ClientTest {
 protected:
  void SetUp() override {
    ClientTest::SetUp();
    for (auto* s : {&fixed_, &registered_, &gray_}) ASSERT_TRUE(s->Start());
  }
  size_t received(const FakeUpstream& s) { return s.Updates().size() + s.StringUpdates().size(); }
  FakeUpstream fixed_, registered_, gray_;
  // What the upstream is handed; a test changes them between calls.
  UpstreamSettings settings_ = [] {
    UpstreamSettings s;
    s.ip = kIp;
    s.token = kToken;
    s.timeout = 5;
    return s;
  }();
  discovery::NameContainer names_;
  GrpcCache pool_{names_}, hbsPool_{names_};
  GrpcUpstream up_{[this] { return settings_; }, pool_, hbsPool_, names_};
};

TEST_F(UpstreamTest, EveryCallChoosesItsServerTheSameWay) {
  struct Situation {
    const char* name;
    bool fixedAddr;          // transfer.addr names fixed_
    bool registered;         // registered_ and gray_ are in the name service
    FakeUpstream* normalTo;  // where a normal call goes (null: nowhere)
    FakeUpstream* grayTo;
  } situations[] = {
      {"transfer.addr first", true, true, &fixed_, &gray_},
      {"else a registered server", false, true, &registered_, &gray_},
      {"transfer.addr without registered servers", true, false, &fixed_, nullptr},
      {"neither", false, false, nullptr, nullptr},
  };
  for (const auto& s : situations) {
    for (const auto& c : calls()) {
      SCOPED_TRACE(std::string(s.name) + ": " + c.name);
      settings_.transferAddr = s.fixedAddr ? fixed_.Addr() : "";
      for (const char* n : {"transferns", "transfergray"}) names_.ClearNameValues(n);
      if (s.registered) {
        Register(names_, "transferns", {registered_.Addr()});
        Register(names_, "transfergray", {gray_.Addr()});
      }
      EmptyPool(pool_);
      for (auto* srv : {&fixed_, &registered_, &gray_}) srv->Clear();

      FakeUpstream* want = c.gray ? s.grayTo : s.normalTo;
      size_t mark = LogMark();
      UploadRecord record;
      Status st = c.run(up_, &record);
      if (want != nullptr) {
        EXPECT_TRUE(st.ok()) << st.message();
        for (auto* srv : {&fixed_, &registered_, &gray_})
          EXPECT_EQ(received(*srv), srv == want ? 1u : 0u) << srv->Addr();
        continue;
      }
      EXPECT_EQ(st.message(), c.noAddrError);
      EXPECT_THAT(LogSince(mark), HasSubstr(c.noAddrLine));
      for (auto* srv : {&fixed_, &registered_, &gray_}) EXPECT_EQ(received(*srv), 0u);
      EXPECT_TRUE(pool_.GetConnNums().empty());
      if (std::string(c.name) == "ThirdPartUpload") {
        EXPECT_EQ(std::get<int64_t>(record.at("RetCode")), kRetNoTransferAddr);
        EXPECT_EQ(std::get<std::string>(record.at("Message")), "get transfer addr from zk failed");
      }
      if (std::string(c.name) == "ThirdPartGaryUpload") {
        EXPECT_EQ(record.count("RetCode"), 0u);
        EXPECT_EQ(std::get<std::string>(record.at("Message")), "get transfer addr from zk failed");
      }
    }
  }
  // Nothing went through the process-wide pool.
  EXPECT_TRUE(GGrpcCache().GetConnNums().empty());
}

}  // namespace
}  // namespace agent::rpc
