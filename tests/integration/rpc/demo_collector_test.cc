// The demo collector as a newcomer meets it: it registers in a real ZooKeeper
// where the name service finds it, receives what the agent's clients send,
// writes it as JSON lines with the token masked, and takes its registrations
// away when it stops.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include "rpc/channel.h"
#include "rpc/hbs_client.h"
#include "rpc_env.h"
#include "support/zk_server.h"
#include "support/paths.h"

namespace agent::rpc {
namespace {

using agent::testing::Child;
using agent::testing::FreePort;
using agent::testing::ReadFile;
using agent::testing::TempDir;
using agent::testing::WaitFor;
using agent::testing::ZkServer;
using ::testing::HasSubstr;
using ::testing::Not;

TEST(DemoCollector, RegistersReceivesAndDeregisters) {
  PublishSettings();
  ZkServer zk;
  std::string err;
  ASSERT_TRUE(zk.Start(&err)) << err;
  TempDir dir;
  const std::string addr = "127.0.0.1:" + std::to_string(FreePort());
  Child collector({agent::testing::DemoCollector(), "--listen", addr, "--zk", zk.ConnStr(), "--transfer-ns",
                   "/demo/transfer", "--heartbeat-ns", "/demo/heartbeat", "--log-dir", dir.path(),
                   "--json", dir.Join("received.jsonl")});

  // Found through the name service, under both paths. (A container of the
  // test's own: its sessions end with the test, not after the logger.)
  discovery::ZkConnPool zkPool;
  discovery::NameContainer names(zkPool);
  auto registered = [&](const char* shortName, const char* path) {
    if (!names.FetchZkListName(zk.ConnStr(), shortName, path).ok()) return false;
    auto all = names.GetNameBatch(shortName);
    return all.ok() && all->size() == 1 && JoinAddr((*all)[0].ip(), (*all)[0].port()) == addr;
  };
  ASSERT_TRUE(WaitFor(
      [&] {
        return registered("transferns", "/demo/transfer") &&
               registered("heartbeatns", "/demo/heartbeat");
      },
      std::chrono::seconds(30)))
      << collector.Err();

  // A second collector on the same port fails instead of sharing it.
  auto second = agent::testing::RunProcess(
      {agent::testing::DemoCollector(), "--listen", addr, "--log-dir", dir.Join("second")}, {});
  EXPECT_EQ(second.status, 1);
  EXPECT_THAT(second.err, HasSubstr("cannot listen on " + addr));

  Register(discovery::GNameContainer(), "transferns", {addr});
  Register(discovery::GNameContainer(), "heartbeatns", {addr});
  ASSERT_TRUE(UpdateValues(Values(2, "sys.host.demo"), 0).ok());
  ASSERT_TRUE(Up().MineHeartbeatAlive(7, kIp).ok());
  std::string out;
  ASSERT_TRUE(WaitFor(
      [&] {
        out = ReadFile(dir.Join("received.jsonl"));
        return out.find("\"kind\":\"beat\"") != std::string::npos;
      },
      std::chrono::seconds(10)));
  EXPECT_THAT(out, HasSubstr(R"("kind":"batch")"));
  EXPECT_THAT(out, HasSubstr(R"("Metric":"sys.host.demo")"));
  EXPECT_THAT(out, HasSubstr(R"("Token":"******")"));
  EXPECT_THAT(out, Not(HasSubstr(kToken)));
  EXPECT_THAT(out, HasSubstr(R"("Count":7)"));

  collector.Signal(SIGTERM);
  EXPECT_EQ(collector.Wait(std::chrono::seconds(20)), 0) << collector.Err();
  ASSERT_TRUE(names.FetchZkListName(zk.ConnStr(), "transferns", "/demo/transfer").ok());
  EXPECT_EQ(names.GetNameBatch("transferns").status().message(),
            "shortname length to zk node empty");
}

}  // namespace
}  // namespace agent::rpc
