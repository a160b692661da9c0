// /proc/net/dev sampling and the network collector over the "net" and
// "net_next" fixtures, 60 seconds apart.
#include "collect/net.h"

#include <gtest/gtest.h>

#include <map>

#include "collect/gauges.h"
#include "common/clock.h"
#include "common/env.h"
#include "common/file.h"
#include "config/config.h"
#include "support/log_capture.h"

namespace agent::collect {
namespace {

using namespace std::chrono_literals;
using testing::CountSince;
using testing::Fixture;
using testing::LogText;

const std::chrono::system_clock::time_point kT0{std::chrono::seconds(1700000000)};

std::map<std::string, NetIf> byName(const std::vector<NetIf>& ifs) {
  std::map<std::string, NetIf> out;
  for (const auto& n : ifs) out[n.Iface] = n;
  return out;
}

std::vector<std::string> names(const std::vector<NetIf>& ifs) {
  std::vector<std::string> out;
  for (const auto& n : ifs) out.push_back(n.Iface);
  return out;
}

TEST(NetIfs, PrefixesColumnsAndIdleInterfaces) {
  const Env env(Fixture("net"));
  struct Case {
    std::vector<std::string> prefixes;
    std::vector<std::string> want;
  } cases[] = {
      // eth1 never carried a packet, eth2 has 17 counters.
      {{}, {"lo", "eth0", "bond1", "bond2", "bond3", "docker0", "eventbr0"}},
      {{"eth", "bond"}, {"eth0", "bond1", "bond2", "bond3"}},
  };
  for (const auto& c : cases) {
    auto ifs = sys::NetIfs(env, c.prefixes);
    ASSERT_TRUE(ifs.ok());
    EXPECT_EQ(names(*ifs), c.want);
  }
  auto all = byName(*sys::NetIfs(env, {}));

  const NetIf& eth0 = all["eth0"];
  EXPECT_EQ(eth0.InBytes, 1000000);
  EXPECT_EQ(eth0.InDropped, 3);
  EXPECT_EQ(eth0.OutBytes, 500000);
  EXPECT_EQ(eth0.OutDropped, 5);
  EXPECT_EQ(eth0.TotalBytes, 1500000);
  EXPECT_EQ(eth0.TotalPackages, 3000);
  EXPECT_EQ(eth0.TotalDropped, 8);
  EXPECT_DOUBLE_EQ(eth0.InPercent, 1000000.0 * 8 * 100 / 1e9);  // 1000 Mbit/s
  EXPECT_EQ(all["bond3"].InErrors, 0);                          // "x" counts as 0
  // No speed file, speed 0, unknown speed (-1): no link use.
  for (const char* n : {"lo", "bond1", "bond2"}) {
    EXPECT_EQ(all[n].InPercent, 0) << n;
    EXPECT_EQ(all[n].OutPercent, 0) << n;
  }
}

// A counter near the top of its range (a corrupt or hostile line) must not
// overflow the sums into nonsense; a total stays at the largest value.
TEST(NetIfs, TotalsOfHugeCountersStayAtTheTop) {
  const std::string big = "9223372036854775807";
  const std::string text =
      "Inter-|\n face |\n  en0: " + big + " 1 1 " + big + " 0 0 0 0 1 1 1 1 0 0 0 0\n";
  auto ifs = sys::ParseNetDev(Env(), text, {});
  ASSERT_EQ(ifs.size(), 1u);
  EXPECT_EQ(ifs[0].TotalBytes, INT64_MAX);
  EXPECT_EQ(ifs[0].TotalDropped, INT64_MAX);
  EXPECT_EQ(ifs[0].TotalPackages, 2);
}

TEST(NetIfs, UnreadableFileKeepsTheHistory) {
  IfStatsHistory h;
  ASSERT_TRUE(h.Update(Env(Fixture("net")), {}).ok());
  size_t mark = LogText().size();
  EXPECT_FALSE(h.Update(Env(Fixture("does_not_exist")), {}).ok());
  EXPECT_EQ(CountSince(mark, "[ERROR][funcs][UpdateIfStats] collect iface stats failed: "), 1u);
  EXPECT_EQ(h.Snapshot().size(), 7u);
}

TEST(NetMetrics, SixtySecondsOfTraffic) {
  auto clock = std::make_shared<FakeClock>(kT0);
  IfStatsHistory h;
  ASSERT_TRUE(h.Update(Env(clock, Fixture("net")), {}).ok());
  EXPECT_TRUE(h.Metrics()->empty());  // one sample only
  clock->Advance(60s);
  ASSERT_TRUE(h.Update(Env(clock, Fixture("net_next")), {}).ok());

  auto list = *h.Metrics();
  std::map<std::string, std::vector<std::pair<std::string, double>>> per;
  for (const auto& v : list) per[v.tags()].emplace_back(v.metric(), v.value());

  const std::vector<std::pair<std::string, double>> eth0 = {
      {"sys.host.net.in.bytes", 100000},
      {"sys.host.net.out.bytes", 1000},
      {"sys.host.net.in.packets", 16.7},
      {"sys.host.net.out.packets", 16.7},
      {"sys.host.net.in.errors", 1},
      {"sys.host.net.out.errors", 0},
      {"sys.host.net.in.dropped", 7},  // the interval's count
      {"sys.host.net.out.dropped", 15},
      {"sys.host.net.in.percent", 0.1},  // 4.8 points over 60 s = 0.08
      {"sys.host.net.out.percent", 0},
      {"sys.host.net.in.dropped.percent", 0},  // 7 * 100 / 1000 in integers
      {"sys.host.net.out.dropped.percent", 1},
  };
  EXPECT_EQ(per["iface=eth0"], eth0);

  // "vent" in the name: no link-use values, but the gauges are set.
  ASSERT_EQ(per["iface=eventbr0"].size(), 10u);
  for (const auto& [metric, value] : per["iface=eventbr0"]) {
    EXPECT_NE(metric, "sys.host.net.in.percent");
    EXPECT_NE(metric, "sys.host.net.out.percent");
  }
  EXPECT_NEAR(*ProNetInPercent.Get({"eventbr0"}), 0.0016, 1e-12);  // 0.096 points over 60 s
  EXPECT_EQ(ProNetInBytes.Get({"eventbr0"}), 20000);
  EXPECT_NEAR(*ProNetInPercent.Get({"eth0"}), 0.08, 1e-12);

  // Interfaces that vanished (bond3) drop out; idle ones report zeros.
  EXPECT_EQ(per.count("iface=bond3"), 0u);
  EXPECT_EQ(h.Snapshot().count("bond3"), 0u);
  EXPECT_EQ(per["iface=bond1"].size(), 12u);
  EXPECT_EQ(list.size(), 12u * 5 + 10);  // lo, eth0, bond1, bond2, docker0; eventbr0
}

TEST(NetMetrics, SamplesLessThanASecondApartGiveNoRates) {
  NetIf a;
  a.Iface = "eth0";
  a.InPackages = 1;
  a.TS = kT0;
  NetIf b = a;
  b.InBytes = 1000;
  b.TS = kT0 + 800ms;
  b.Mono = a.Mono + 800ms;
  IfStatsHistory h;
  h.Push({a});
  h.Push({b});
  EXPECT_EQ(h.NetDelta("eth0", NetInBytes), 1000);
  EXPECT_EQ(h.NetDelta("eth9", NetInBytes), 0);
  EXPECT_TRUE(h.Metrics()->empty());
}

}  // namespace
}  // namespace agent::collect
