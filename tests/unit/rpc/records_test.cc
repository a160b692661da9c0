// The texts the clients log and return: reply records, the masked batch, the
// upload result, and the small helpers every call uses.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>

#include "log/outside.h"
#include "rpc/channel.h"
#include "rpc/log_records.h"
#include "rpc/third_part.h"
#include "wire/text_form.h"

namespace agent::rpc {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Empty Items prints as [], while empty Processes and Ports print as null.
TEST(ReplyRecord, EmptyListsAreNullOrEmptyAsLogged) {
  quorvane3::AgentPluginsResponse plugins;
  EXPECT_EQ(ReplyRecord(plugins), R"({"Items":[],"Processes":null,"Ports":null,"SessionId":""})");
  auto* item = plugins.add_items();
  item->set_id(7);
  item->set_scriptname("a.sh");
  // The script time-out is left out of the record.
  item->set_scripttimeout(30);  // not shown
  plugins.add_processes("nginx");
  plugins.add_ports(80);
  EXPECT_EQ(ReplyRecord(plugins),
            R"({"Items":[{"Id":7,"Frequency":0,"ScriptName":"a.sh","ScriptMD5":"",)"
            R"("MetricName":"","ReportType":0,"ModifyTime":0}],"Processes":["nginx"],)"
            R"("Ports":[80],"SessionId":""})");

  quorvane3::KernelLogConfResponse klog;
  EXPECT_EQ(ReplyRecord(klog), R"({"Items":[],"SessionId":""})");
  auto* rule = klog.add_klogconfs();
  rule->set_name("oom");
  rule->set_modifytime(5);  // not shown
  EXPECT_EQ(ReplyRecord(klog),
            R"({"Items":[{"Id":0,"Name":"oom","Content":"","ShortName":""}],"SessionId":""})");
}

// Every key is shown even when zero, unlike the request record.
TEST(ReplyRecord, TransferReplyShowsEveryKey) {
  quorvane3::TransferResponse r;
  r.set_total(3);
  EXPECT_EQ(ReplyRecord(r), R"({"Total":3,"Invalid":0,"Latency":0,"Message":"","SessionId":""})");
}

// Unset and zero fields are left out.
TEST(RequestRecord, LeavesZeroFieldsOut) {
  quorvane3::HeartbeatAliveRequest beat;
  beat.set_ip("10.0.0.1");
  beat.set_count(2);
  EXPECT_EQ(RequestRecord(beat), R"({"Ip":"10.0.0.1","Count":2})");
}

TEST(MaskedText, HidesTheTokenAndKeepsTheRequest) {
  quorvane3::TransferRequest req;
  req.set_ip("10.0.0.1");
  req.set_token("0123456789");
  std::string text = MaskedText(req);
  EXPECT_THAT(text, Not(HasSubstr("0123456789")));
  EXPECT_THAT(text, HasSubstr("Token: \"******\""));
  // Masking works on the text only; the request keeps its token.
  EXPECT_EQ(req.token(), "0123456789");
  req.clear_token();
  // A cleared token leaves no Token field to mask.
  EXPECT_THAT(MaskedText(req), Not(HasSubstr("Token")));
}

// The log line of a batch is built only up to the cap, yet reads exactly as
// the whole text cut by the cap would, with the whole length.
TEST(MaskedText, ALargeBatchShowsTheCutWholeText) {
  // 20000 values make the text far longer than the cap; 0 and 1 check the small cases.
  for (int n : {0, 1, 30, 20000}) {
    quorvane3::TransferRequest req;
    req.set_sessionid("s\n1");
    req.set_token("0123456789");
    for (int i = 0; i < n; ++i) {
      auto* v = req.add_metricvalues();
      // Non-ASCII bytes, a control byte in the tags and a newline in the session id exercise the
      // escaping done by logger::Outside.
      v->set_metric("m\xc3\xa9" + std::to_string(i));
      v->set_tags("t=\x01");
      v->set_value(i * 0.5);
    }
    // The copy with the token replaced is what MaskedText must print, cut and escaped.
    quorvane3::TransferRequest masked = req;
    masked.set_token("******");
    const std::string whole = wire::TextForm(masked);
    EXPECT_EQ(MaskedText(req), logger::Outside(whole)) << n << " values";
    size_t total = 0;
    // With a cap of 100, TextForm returns at least the first 100 characters and reports the whole
    // length through total.
    const std::string head = wire::TextForm(masked, 100, &total);
    EXPECT_EQ(total, whole.size()) << n;
    EXPECT_EQ(whole.compare(0, head.size(), head), 0) << n;
    EXPECT_GE(head.size(), std::min<size_t>(100, whole.size())) << n;
  }
}

TEST(UploadRecordJson, SortedKeysNumbersAndTexts) {
  UploadRecord r{{"Total", int64_t{5}},
                 {"Message", std::string("empty <point>")},
                 {"RetCode", kRetEmptyPoint}};
  EXPECT_EQ(UploadRecordJson(r),
            R"({"Message":"empty \u003cpoint\u003e","RetCode":110104,"Total":5})");
}

TEST(OpenChannel, RefusesOnlyUnusableTargets) {
  struct Case {
    const char* addr;
    bool ok;
  };
  // The port must be 1 to 65535 and numeric, an IPv6 host needs brackets, and a host with a space
  // is refused.
  const Case cases[] = {
      {"127.0.0.1:8433", true},   {"localhost:1", true},
      {"[::1]:65535", true},      {"", false},
      {"127.0.0.1", false},       {"127.0.0.1:", false},
      {":8433", false},           {"127.0.0.1:0", false},
      {"127.0.0.1:65536", false}, {"127.0.0.1:8x", false},
      {"::1:8433", false},        {"a b:1", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.addr);
    auto ch = OpenChannel(c.addr);
    EXPECT_EQ(ch.ok(), c.ok) << ch.status().ToString();
    // Opening does not wait for (or attempt) the connection.
    if (ch.ok()) {
      EXPECT_TRUE(IsUsable(**ch));
    }
  }
}

TEST(Helpers, SessionIdsAreFreshVersion4Uuids) {
  // The version nibble must be 4 and the variant digit one of 8, 9, a or b.
  const std::regex v4("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  std::string a = NewSessionId(), b = NewSessionId();
  EXPECT_TRUE(std::regex_match(a, v4)) << a;
  EXPECT_NE(a, b);
  // An empty token stays empty; any other becomes six asterisks whatever its length.
  EXPECT_EQ(RedactToken(""), "");
  EXPECT_EQ(RedactToken("0123456789"), "******");
}

}  // namespace
}  // namespace agent::rpc
