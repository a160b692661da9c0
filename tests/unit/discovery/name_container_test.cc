// Name container logic without a server: registration records, the lists and
// lookups, reconnect pacing and the agent's table of short names.
#include "discovery/name_container.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <map>
#include <set>
#include <vector>

#include "common/clock.h"
#include "common/env.h"
#include "discovery/agent_names.h"
#include "log_env.h"

namespace agent::discovery {
namespace {

NameNodeContent node(const std::string& ip, uint32_t port) {
  NameNodeContent c;
  c.set_ip(ip);
  c.set_port(port);
  return c;
}

// Raw bytes of a record as servers put it on the wire.
std::string B(std::initializer_list<int> bytes) {
  std::string out;
  for (int b : bytes) out.push_back(static_cast<char>(b));
  return out;
}

// Each case is a record in protobuf wire form, the encoding SerializeAsString produces. For
// example, the two-byte port case carries the varint 0x90 0x3f, which gives 0x10 + 0x3f·128 =
// 8080. Records missing either ip or port, cut short, or not decodable must fail. Fields the
// record does not know are skipped.
TEST(ParseNameNodeTest, Table) {
  const struct {
    const char* name;
    std::string data;
    bool ok;
    std::string ip;
    uint32_t port;
  } cases[] = {
      {"ip and port", B({0x0a, 8}) + "10.0.0.1" + B({0x50, 80}), true, "10.0.0.1", 80},
      {"two-byte port", B({0x0a, 1}) + "h" + B({0x50, 0x90, 0x3f}), true, "h", 8080},
      {"with reserved", B({0x0a, 1}) + "h" + B({0x50, 1, 0xa2, 0x01, 2}) + "xy", true, "h", 1},
      {"unknown field ignored", B({0x0a, 1}) + "h" + B({0x50, 2, 0x18, 7}), true, "h", 2},
      {"ip only", B({0x0a, 1}) + "h", false, "", 0},
      {"port only", B({0x50, 80}), false, "", 0},
      {"empty", "", false, "", 0},
      {"garbage", B({0xff, 0xff, 0xff, 0xff}), false, "", 0},
      {"truncated ip", B({0x0a, 8}) + "10.0", false, "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = ParseNameNode(c.data);
    // ASSERT stops this case's checks on a mismatch and prints the parser's status. Cases expected
    // to fail end right after this check, so their ip and port are never read.
    ASSERT_EQ(r.ok(), c.ok) << r.status().ToString();
    if (!c.ok) continue;
    EXPECT_EQ(r->ip(), c.ip);
    EXPECT_EQ(r->port(), c.port);
  }
}

// Proves that the byte strings in the table match what the serializer emits for ip, port and
// reserved, in that field order.
TEST(ParseNameNodeTest, EncodesAsServersDo) {
  auto c = node("10.0.0.1", 80);
  c.set_reserved("xy");
  EXPECT_EQ(c.SerializeAsString(), B({0x0a, 8}) + "10.0.0.1" + B({0x50, 80, 0xa2, 0x01, 2}) + "xy");
}

// The pause after the n-th failure in a row: between half and all of
// min(30 s, 2 s * 2^(n-1)).
TEST(SleepControllerTest, PausesDoubleUpToACapWithJitter) {
  // With a fake clock, Pause sleeps on the clock instead of in real time. The sleep is still
  // recorded, so the sum of the intervals can be checked against Slept() afterwards.
  auto clock = std::make_shared<FakeClock>(std::chrono::system_clock::from_time_t(1700000000));
  const Env env(clock);
  using ms = std::chrono::milliseconds;
  // Bounds follow from the rule above. For n=1: min(30 s, 2 s) = 2 s, giving 1–2 s. For n=5:
  // min(30 s, 2 s·16 = 32 s) = 30 s, giving 15–30 s. From n=5 on the cap holds.
  const std::map<int, std::pair<ms, ms>> bounds = {
      {1, {ms(1000), ms(2000)}},   {2, {ms(2000), ms(4000)}},   {3, {ms(4000), ms(8000)}},
      {4, {ms(8000), ms(16000)}},  {5, {ms(15000), ms(30000)}}, {6, {ms(15000), ms(30000)}},
      {60, {ms(15000), ms(30000)}}};
  SleepController sc(env);
  std::chrono::nanoseconds total{0};
  // Pauses with no entry in bounds, such as 7 to 59, still add to total, because the clock counts
  // every sleep.
  for (int n = 1; n <= 60; n++) {
    ASSERT_TRUE(sc.Pause());
    total += sc.interval;
    auto b = bounds.find(n);
    if (b == bounds.end()) continue;
    EXPECT_GE(sc.interval, b->second.first) << "pause " << n;
    EXPECT_LE(sc.interval, b->second.second) << "pause " << n;
  }
  EXPECT_EQ(clock->Slept(), total);
  // A stop that has already been requested makes Pause return false instead of sleeping.
  std::stop_source stop;
  stop.request_stop();
  EXPECT_FALSE(sc.Pause(stop.get_token()));
}

// Agents that lost their ensemble at the same moment: each draws pauses of
// its own, whatever the clock says.
TEST(SleepControllerTest, ControllersStartedTogetherDrawDifferentPauses) {
  std::set<std::vector<int64_t>> sequences;
  for (int agent = 0; agent < 8; agent++) {
    // Every controller gets a clock set to the same instant. Jitter drawn only from the clock
    // would make all eight sequences equal.
    const Env env(std::make_shared<FakeClock>(std::chrono::system_clock::from_time_t(1700000000)));
    SleepController sc(env);
    std::vector<int64_t> drawn;
    for (int n = 0; n < 5; n++) {
      ASSERT_TRUE(sc.Pause());
      drawn.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(sc.interval).count());
    }
    sequences.insert(drawn);
  }
  // Equal sequences collapse in the set. Requiring more than four distinct out of eight allows a
  // few chance collisions.
  EXPECT_GT(sequences.size(), 4u) << "controllers started together drew the same pauses";
}

// pool_ is declared before c_, so it is constructed before the container that takes it.
class NameContainerTest : public ::testing::Test {
 protected:
  ZkConnPool pool_;
  NameContainer c_{pool_};
};

TEST_F(NameContainerTest, LookupsOfMissingOrEmptyNamesFail) {
  // "empty" is registered with no paths, while "unknown" is never registered. The two cases are
  // expected to give different messages.
  c_.SetNameBatch("empty", {}, {});
  const struct {
    std::string name;
    std::string err;
  } cases[] = {{"unknown", "shortname to zk node empty"},
               {"empty", "shortname length to zk node empty"}};
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    EXPECT_EQ(c_.GetName(tc.name).status().message(), tc.err);
    EXPECT_EQ(c_.GetNameBatch(tc.name).status().message(), tc.err);
    EXPECT_FALSE(GetInstance(c_, tc.name));
    // LogText returns everything logged so far, so the search also matches lines from earlier
    // cases.
    EXPECT_NE(LogText().find(tc.err), std::string::npos);
  }
}

TEST_F(NameContainerTest, BatchReplacesTheListAndKeepsRecords) {
  c_.SetNameBatch("svc", {"/s/a", "/s/b"}, {node("1.1.1.1", 1), node("2.2.2.2", 2)});
  // The second batch replaces the list of the name outright, but the records of the first batch
  // stay in MapNNC.
  c_.SetNameBatch("svc", {"/s/c"}, {node("3.3.3.3", 3)});
  auto all = c_.GetNameBatch("svc");
  ASSERT_TRUE(all.ok());
  ASSERT_EQ(all->size(), 1u);
  EXPECT_EQ((*all)[0].ip(), "3.3.3.3");
  auto one = c_.GetName("svc");
  ASSERT_TRUE(one.ok());
  EXPECT_EQ(one->ip, "3.3.3.3");
  EXPECT_EQ(one->port, 3);
  EXPECT_EQ(c_.MapNNC.count("/s/a"), 1u);  // records of former servers stay

  // Paths without a record are never listed.
  c_.SetNameBatch("svc", {"/s/a", "/s/x"}, {node("1.1.1.1", 1)});
  EXPECT_EQ(c_.MapNameValues["svc"], std::vector<std::string>{"/s/a"});
  // A batch without records leaves the list empty, which lookups report as the "length" error.
  c_.SetNameBatch("svc", {"/s/a"}, {});
  EXPECT_EQ(c_.GetName("svc").status().message(), "shortname length to zk node empty");
}

TEST_F(NameContainerTest, SetNameAddsAndClearEmpties) {
  c_.SetName("svc", "/s/a", node("1.1.1.1", 1));
  c_.SetName("svc", "/s/b", node("2.2.2.2", 2));
  auto all = c_.GetNameBatch("svc");
  ASSERT_TRUE(all.ok());
  ASSERT_EQ(all->size(), 2u);
  EXPECT_EQ((*all)[0].ip(), "1.1.1.1");
  EXPECT_EQ((*all)[1].ip(), "2.2.2.2");
  c_.ClearNameValues("svc");
  EXPECT_EQ(c_.GetName("svc").status().message(), "shortname length to zk node empty");
}

TEST_F(NameContainerTest, BrokenListEntries) {
  // The maps are written directly, under the container's lock, to create entries that the Set
  // methods would filter out.
  c_.Lock();
  c_.MapNameValues["blank"] = {""};
  c_.MapNameValues["orphan"] = {"/s/none"};
  c_.Unlock();
  EXPECT_EQ(c_.GetName("blank").status().message(), "no full name");
  EXPECT_EQ(c_.GetName("orphan").status().message(), "no name node");
  EXPECT_NE(LogText().find("[name_container]no name node content for full name /s/none"),
            std::string::npos);
  // The batch lookup does not fail on an orphan path. It returns a default record with an empty ip
  // and port 0.
  auto all = c_.GetNameBatch("orphan");
  ASSERT_TRUE(all.ok());
  ASSERT_EQ(all->size(), 1u);
  EXPECT_EQ((*all)[0].ip(), "");
  EXPECT_EQ((*all)[0].port(), 0u);
}

TEST_F(NameContainerTest, GetNamePicksEveryServer) {
  c_.SetNameBatch("svc", {"/s/a", "/s/b"}, {node("1.1.1.1", 1), node("2.2.2.2", 2)});
  std::set<std::string> seen;
  // GetName picks a server at random. With two servers and up to 200 tries, missing either one is
  // vanishingly unlikely, and the loop stops once both are seen.
  for (int i = 0; i < 200 && seen.size() < 2; i++) seen.insert(c_.GetName("svc")->ip);
  EXPECT_EQ(seen, (std::set<std::string>{"1.1.1.1", "2.2.2.2"}));
}

// Without a usable connect string every fetch fails at once and nothing is
// listed or watched.
TEST_F(NameContainerTest, InitWithBadConnectStringListsNothing) {
  NameTable table{{"transferns", "/t"}, {"heartbeatns", "/h"}};
  // ParseServers rejects both strings, the empty one and the one with a trailing comma, so no
  // session is ever attempted.
  for (std::string conn : {"", "127.0.0.1:1,"}) {
    SCOPED_TRACE(conn);
    InitNameService(c_, conn, table);
    InitListNameService(c_, conn, table);
    EXPECT_EQ(c_.GetName("transferns").status().message(), "shortname to zk node empty");
    EXPECT_EQ(c_.WatchTasks(), 0u);
  }
  std::string log = LogText();
  EXPECT_NE(log.find("[update_names]fetch node name error: invalid connect string"),
            std::string::npos);
  EXPECT_NE(log.find("[nameservice][updateNames]fetch node name error: invalid connect string, "
                     "zk server: 127.0.0.1:1,, short name: heartbeatns"),
            std::string::npos);
}

TEST(NameTableTest, GrayOnlyWhenSet) {
  // The third field, transfer_gray, starts empty, so the table has no gray entry until it is set.
  ns::NameSettings s{"zk:1", "/t", "", "/h"};
  EXPECT_EQ(ns::BuildNameTable(s), (NameTable{{"transferns", "/t"}, {"heartbeatns", "/h"}}));
  s.transfer_gray = "/g";
  EXPECT_EQ(ns::BuildNameTable(s),
            (NameTable{{"transferns", "/t"}, {"heartbeatns", "/h"}, {"transfergray", "/g"}}));
}

}  // namespace
}  // namespace agent::discovery
