// The binary form and service names are a contract with servers built
// elsewhere: these tests pin bytes worked out by hand from the field numbers.
#include <google/protobuf/descriptor.h>
#include <gtest/gtest.h>

#include <string>

#include "quorvane3.pb.h"

namespace {

// Builds a string from byte values, so an expected encoding may hold zero bytes, which a C string
// literal would cut short.
std::string bytes(std::initializer_list<unsigned char> b) {
  return std::string(b.begin(), b.end());
}

// Setting a field to zero or to an empty string writes nothing, so a message holding only defaults
// encodes to an empty string.
TEST(WireBinary, EmptyMessagesEncodeToNothing) {
  EXPECT_EQ(quorvane3::TransferRequest().SerializeAsString(), "");
  quorvane3::TransferRequest::MetricValue zero;
  zero.set_value(0);
  zero.set_tags("");
  EXPECT_EQ(zero.SerializeAsString(), "");
}

// Every field of the request and of one record is set except Tags, which pins each field number,
// its wire type and the length of the nested record.
TEST(WireBinary, TransferRequestGoldenBytes) {
  quorvane3::TransferRequest req;
  req.set_sessionid("s");
  req.set_ip("i");
  auto* v = req.add_metricvalues();
  v->set_metric("m");
  v->set_endpoint("e");
  v->set_value(1.0);
  v->set_timestamp(300);
  v->set_metrictype("g");
  v->set_frequency(60);
  req.set_token("t");

  const std::string want = bytes({
      0x0a, 0x01, 's',                           // 1 SessionId
      0x12, 0x01, 'i',                           // 2 Ip
      0x1a, 0x17,                                // 3 MetricValues, 23 bytes
      0x22, 0x01, 'm',                           //   4 Metric
      0x2a, 0x01, 'e',                           //   5 Endpoint (6 Tags empty: absent)
      0x39, 0,    0,    0, 0, 0, 0, 0xf0, 0x3f,  // 7 Value, fixed64 1.0
      0x40, 0xac, 0x02,                          //   8 Timestamp 300
      0x4a, 0x01, 'g',                           //   9 MetricType
      0x50, 0x3c,                                //   10 Frequency 60
      0x22, 0x01, 't',                           // 4 Token
  });
  EXPECT_EQ(req.SerializeAsString(), want);

  // Parsing the golden bytes and writing them again must give the same bytes, so reading keeps
  // every field and the writer's order is fixed.
  quorvane3::TransferRequest back;
  ASSERT_TRUE(back.ParseFromString(want));
  EXPECT_EQ(back.SerializeAsString(), want);
}

// A string record encodes its Value as a length-delimited string, the one difference in form from
// the numeric request.
TEST(WireBinary, StringRequestAndResponses) {
  quorvane3::TransferStringRequest sreq;
  auto* v = sreq.add_metricvalues();
  v->set_value("up");
  v->set_timestamp(1);
  EXPECT_EQ(sreq.SerializeAsString(), bytes({0x1a, 0x06, 0x3a, 0x02, 'u', 'p', 0x40, 0x01}));

  // The response is parsed from hand-built bytes and all five of its fields are checked, so a
  // renumbered or retyped field shows up as a wrong or missing value.
  quorvane3::TransferResponse resp;
  ASSERT_TRUE(resp.ParseFromString(
      bytes({0x58, 0x05, 0x60, 0x01, 0x68, 0x07, 0x72, 0x02, 'o', 'k', 0x7a, 0x01, 'x'})));
  EXPECT_EQ(resp.total(), 5);
  EXPECT_EQ(resp.invalid(), 1);
  EXPECT_EQ(resp.latency(), 7);
  EXPECT_EQ(resp.message(), "ok");
  EXPECT_EQ(resp.sessionid(), "x");
}

// The writer emits the repeated ports packed into one length-delimited field.
TEST(WireBinary, PortsPackedOnWriteAndReadEitherWay) {
  quorvane3::AgentPluginsResponse r;
  r.add_ports(80);
  r.add_ports(443);
  const std::string packed = bytes({0x5a, 0x03, 0x50, 0xbb, 0x03});
  EXPECT_EQ(r.SerializeAsString(), packed);

  // Unpacked ports, an unknown field 99 (varint) and the other fields of the reply.
  const std::string unpacked =
      bytes({0x58, 0x50, 0x98, 0x06, 0x01, 0x58, 0xbb, 0x03, 0x52, 0x02, 's',
             'h',  0x4a, 0x01, 'z',  0x42, 0x04, 0x08, 0x09, 0x38, 0x02});
  // The reader must also take ports given one per tag, skip a field number it does not know, and
  // still fill the fields that come after it.
  quorvane3::AgentPluginsResponse got;
  ASSERT_TRUE(got.ParseFromString(unpacked));
  ASSERT_EQ(got.ports_size(), 2);
  EXPECT_EQ(got.ports(0), 80u);
  EXPECT_EQ(got.ports(1), 443u);
  ASSERT_EQ(got.processes_size(), 1);
  EXPECT_EQ(got.processes(0), "sh");
  EXPECT_EQ(got.sessionid(), "z");
  ASSERT_EQ(got.items_size(), 1);
  EXPECT_EQ(got.items(0).id(), 9);
  EXPECT_EQ(got.items(0).reporttype(), 2);
}

// Only the fields that are set appear, so each expected string pins those fields' numbers and wire
// types.
TEST(WireBinary, HeartbeatAndKernelLogMessages) {
  quorvane3::HeartbeatAliveRequest alive;
  alive.set_ip("a");
  alive.set_sessionid("b");
  alive.set_timestamp(2);
  alive.set_count(3);
  EXPECT_EQ(alive.SerializeAsString(),
            bytes({0x0a, 0x01, 'a', 0x12, 0x01, 'b', 0x18, 0x02, 0x20, 0x03}));

  quorvane3::AgentHeartbeatRequest mine;
  mine.set_agentversion("v");
  EXPECT_EQ(mine.SerializeAsString(), bytes({0x1a, 0x01, 'v'}));

  // The nested conf records sit in a repeated length-delimited field, and each of their fields is
  // checked together with the reply's session id.
  quorvane3::KernelLogConfResponse conf;
  ASSERT_TRUE(conf.ParseFromString(bytes({0x32, 0x0d, 0x08, 0x01, 0x12, 0x01, 'n', 0x1a, 0x01, 'c',
                                          0x20, 0x04, 0x2a, 0x01, 's', 0x3a, 0x01, 'x'})));
  ASSERT_EQ(conf.klogconfs_size(), 1);
  const auto& k = conf.klogconfs(0);
  EXPECT_EQ(k.id(), 1);
  EXPECT_EQ(k.name(), "n");
  EXPECT_EQ(k.content(), "c");
  EXPECT_EQ(k.modifytime(), 4);
  EXPECT_EQ(k.shortname(), "s");
  EXPECT_EQ(conf.sessionid(), "x");
}

// Each path has the form /package.Service/Method, and the request and reply types named in the
// descriptor pool must match the table.
TEST(WireServices, MethodPathsAndTypes) {
  struct Case {
    const char* path;
    const char* request;
    const char* reply;
  };
  const Case cases[] = {
      {"/quorvane3.Transfer/Update", "quorvane3.TransferRequest", "quorvane3.TransferResponse"},
      {"/quorvane3.Transfer/StringUpdate", "quorvane3.TransferStringRequest",
       "quorvane3.TransferStringResponse"},
      {"/quorvane3.HeartBeater/KernelLogConf", "quorvane3.KernelLogConfRequest",
       "quorvane3.KernelLogConfResponse"},
      {"/quorvane3.HeartBeater/HeartbeatAlive", "quorvane3.HeartbeatAliveRequest",
       "quorvane3.HeartbeatAliveResponse"},
      {"/quorvane3.HeartBeater/MinePlugins", "quorvane3.AgentHeartbeatRequest",
       "quorvane3.AgentPluginsResponse"},
  };
  const auto* file = quorvane3::TransferRequest::descriptor()->file();
  int methods = 0;
  for (int s = 0; s < file->service_count(); ++s) methods += file->service(s)->method_count();
  // The total is counted over every service in the file, so an added or removed method fails here
  // even when every listed path still resolves.
  EXPECT_EQ(methods, 5);
  for (const auto& c : cases) {
    std::string path = c.path;
    auto slash = path.rfind('/');
    // The path is split at its last slash. For /quorvane3.Transfer/Update the slash is at index
    // 19, so substr(1, 18) gives quorvane3.Transfer and substr(20) gives Update.
    const auto* svc = file->pool()->FindServiceByName(path.substr(1, slash - 1));
    ASSERT_NE(svc, nullptr) << c.path;
    const auto* m = svc->FindMethodByName(path.substr(slash + 1));
    ASSERT_NE(m, nullptr) << c.path;
    EXPECT_EQ(m->input_type()->full_name(), c.request);
    EXPECT_EQ(m->output_type()->full_name(), c.reply);
    // Every method must be unary: one request and one reply, with no stream on either side.
    EXPECT_FALSE(m->client_streaming() || m->server_streaming()) << c.path;
  }
}

}  // namespace
