#include "wire/text_form.h"

#include <gtest/gtest.h>

#include "quorvane3.pb.h"

namespace agent::wire {
namespace {

TEST(WireTextForm, OneLineWithoutTrailingBlank) {
  EXPECT_EQ(TextForm(quorvane3::TransferRequest()), "");

  quorvane3::TransferRequest req;
  req.set_sessionid("s-1");
  req.set_ip("10.0.0.1");
  for (int i = 1; i <= 2; ++i) {
    auto* v = req.add_metricvalues();
    v->set_metric("sys.host.m" + std::to_string(i));
    v->set_tags("line\nbreak \"q\" é");
    v->set_value(i * 0.5);
    v->set_timestamp(1700000000);
  }
  req.set_token("0123456789");
  EXPECT_EQ(
      TextForm(req),
      R"(SessionId: "s-1" Ip: "10.0.0.1" )"
      R"(MetricValues { Metric: "sys.host.m1" Tags: "line\nbreak \"q\" é" Value: 0.5 Timestamp: 1700000000 } )"
      R"(MetricValues { Metric: "sys.host.m2" Tags: "line\nbreak \"q\" é" Value: 1 Timestamp: 1700000000 } )"
      R"(Token: "0123456789")");

  quorvane3::AgentPluginsResponse r;
  r.add_ports(80);
  r.add_ports(443);
  r.add_processes("sshd");
  EXPECT_EQ(TextForm(r), R"(Processes: "sshd" Ports: 80 Ports: 443)");
}

}  // namespace
}  // namespace agent::wire
