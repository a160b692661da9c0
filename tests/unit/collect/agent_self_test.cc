// The agent's self-monitoring collectors.
#include "collect/agent_self.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "support/http_fixture.h"
#include "support/log_capture.h"
#include "support/test_util.h"

namespace agent::collect {
namespace {

using namespace std::chrono_literals;
using testing::CountSince;
using testing::LogText;
using testing::TempDir;

using Pairs = std::vector<std::pair<std::string, double>>;

// Flattens a list into (metric, value) pairs in order. It fails the test if any value carries
// tags, because these self metrics are untagged.
Pairs pairs(const MetricList& list) {
  Pairs out;
  for (const auto& v : list) {
    EXPECT_EQ(v.tags(), "");
    out.emplace_back(v.metric(), v.value());
  }
  return out;
}

// The probe fixes the agent's pid at 100 with memory 42, and any other pid at 7. CPU shares come
// only from the table: the measuring callback fails the test if called, so AgentMetrics must read
// cached shares. Shares come out at one decimal, so 12.34 reads 12.3.
TEST(AgentMetrics, OwnFiguresAndTheUpdaterWhenExactlyOneRuns) {
  // Logged when the agent's own pid 100 has no entry in the table; its cpu then reads 0 while
  // alive and memory still appear.
  const std::string noCpu =
      "[ERROR][funcs][AgentMetrics] get agent cpu by pid failed: "
      "[getProcessStat] GProcessCPUMap no this pid\n";
  struct Case {
    const char* name;
    std::map<int32_t, double> shares;
    // Either the updater's pid as text or the error from looking it up; an error means no
    // agentupdate values, only a log line.
    Result<std::string> updater;
    Pairs want;
    std::vector<std::string> wantLogs;
  } cases[] = {
      {"right after start, no updater",
       {},
       Status::Error("process not exist"),
       {{"sys.host.agent.alive", 1},
        {"sys.host.agent.cpu.usage", 0},
        {"sys.host.agent.memory.used", 42}},
       {noCpu, "[ERROR][funcs][AgentMetrics] get agent update pid failed: process not exist\n"}},
      {"two updaters",
       {{100, 12.34}},
       Status::Error("multiple process"),
       {{"sys.host.agent.alive", 1},
        {"sys.host.agent.cpu.usage", 12.3},
        {"sys.host.agent.memory.used", 42}},
       {"[ERROR][funcs][AgentMetrics] get agent update pid failed: multiple process\n"}},
      {"one updater",
       {{100, 12.34}, {200, 5}},
       std::string("200"),
       {{"sys.host.agent.alive", 1},
        {"sys.host.agent.cpu.usage", 12.3},
        {"sys.host.agent.memory.used", 42},
        {"sys.host.agentupdate.cpu.usage", 5},
        {"sys.host.agentupdate.memory.used", 7}},
       {}},
      {"updater not measured yet",
       {{100, 1}},
       std::string("200"),
       {{"sys.host.agent.alive", 1},
        {"sys.host.agent.cpu.usage", 1},
        {"sys.host.agent.memory.used", 42},
        {"sys.host.agentupdate.cpu.usage", 0},
        {"sys.host.agentupdate.memory.used", 7}},
       {"[ERROR][funcs][AgentMetrics] get agent update cpu by pid failed: [getProcessStat] "
        "GProcessCPUMap no this pid\n"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ProcessCPUTable table;
    for (const auto& [pid, share] : c.shares) table.Add(pid, share);
    // Fields in order: own pid, updater lookup, CPU measurement, memory by pid.
    ProcessProbe probe{
        [] { return 100; },
        [&] { return c.updater; },
        [](int32_t) -> double {
          ADD_FAILURE() << "measured while collecting";
          return 0;
        },
        [](int32_t pid) { return uint64_t(pid == 100 ? 42 : 7); },
    };
    // Each expected line must appear exactly once after this mark, so lines from earlier cases are
    // not counted.
    size_t mark = LogText().size();
    auto list = AgentMetrics(table, probe);
    ASSERT_TRUE(list);
    EXPECT_EQ(pairs(*list), c.want);
    for (const auto& line : c.wantLogs) EXPECT_EQ(CountSince(mark, line), 1u) << line;
  }
}

TEST(AgentMetrics, OnThisHost) {
  // On the real host with a zero interval, only the fixed head of the list is checked: alive is 1
  // and the third value is the agent's memory.
  auto list = AgentMetrics(Env(), 0s);
  ASSERT_TRUE(list);
  ASSERT_GE(list->size(), 3u);
  EXPECT_EQ((*list)[0].value(), 1);
  EXPECT_EQ((*list)[2].metric(), "sys.host.agent.memory.used");
}

TEST(AgentRetry, ReadsTheRegisteredCounters) {
  // Null counters read as zero. Once registered, the atomics are read on every call, so the later
  // store to gray shows up without registering again.
  SetRetryCounters(nullptr, nullptr);
  EXPECT_EQ(pairs(*AgentRetry()),
            (Pairs{{"sys.host.agent.retry", 0}, {"sys.host.agent.gray.retry", 0}}));
  std::atomic<int64_t> normal{2}, gray{0};
  SetRetryCounters(&normal, &gray);
  EXPECT_EQ(pairs(*AgentRetry()),
            (Pairs{{"sys.host.agent.retry", 2}, {"sys.host.agent.gray.retry", 0}}));
  gray = 5;
  EXPECT_EQ(pairs(*AgentRetry()),
            (Pairs{{"sys.host.agent.retry", 2}, {"sys.host.agent.gray.retry", 5}}));
  // Unregisters so the pointers to these locals do not outlive the test.
  SetRetryCounters(nullptr, nullptr);
}

double filled(const std::string& datadir) {
  // Every call must yield exactly one value, the volume metric.
  auto list = FilledDataMetrics(datadir);
  EXPECT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].metric(), "sys.host.filled.data.volume");
  return (*list)[0].value();
}

// a is 5 MiB and b 300 KiB, giving 5 whole MiB. Adding 800 KiB in sub makes 5 MiB plus 1100 KiB,
// about 6.07 MiB, which reads 6, so the total is rounded down.
TEST(FilledData, VolumeInWholeMebibytes) {
  TempDir dir;
  // Shell words in the directory name must stay part of the name.
  const std::string spool = dir.Join("spool 'q' $(touch pwned) `touch pwned2`");
  std::filesystem::create_directories(spool);
  testing::WriteFile(spool + "/a", "");
  std::filesystem::resize_file(spool + "/a", 5 << 20);
  testing::WriteFile(spool + "/b", std::string(300 << 10, 'x'));
  size_t mark = LogText().size();
  EXPECT_EQ(filled(spool), 5);
  // The touch commands in the name would create these files in the working directory if the name
  // were run by a shell.
  EXPECT_FALSE(std::filesystem::exists("pwned"));
  EXPECT_FALSE(std::filesystem::exists("pwned2"));

  // A missing directory reports 0 without running anything.
  EXPECT_EQ(filled(dir.Join("missing")), 0);
  EXPECT_EQ(CountSince(mark, "[ERROR]"), 0u);

  // Subdirectories are counted with the rest.
  std::filesystem::create_directories(spool + "/sub");
  testing::WriteFile(spool + "/sub/c", std::string(800 << 10, 'x'));
  EXPECT_EQ(filled(spool), 6);
  EXPECT_EQ(CountSince(mark, "[ERROR]"), 0u);
}

// A reachable address reads 0, and an unreachable or empty one reads 1. The server answers 404,
// which still counts as reachable.
TEST(AgentAddrResolution, OfThePluginAddress) {
  web::Router routes;
  routes.Get("/plugin/", [](const web::Request&) { return web::Reply{404, "", ""}; });
  testing::WebServer srv(std::move(routes));
  int port = srv.port();

  struct Case {
    std::string wget;
    double want;
  } cases[] = {
      {"http://127.0.0.1:" + std::to_string(port) + "/plugin/", 0},  // any answer counts
      {"", 1},
      {"http://127.0.0.1:" + std::to_string(testing::FreePort()) + "/", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.wget);
    EXPECT_EQ(pairs(*AgentAddrResolution(c.wget)),
              (Pairs{{"sys.host.agent.addr.resolution", c.want}}));
  }
}

}  // namespace
}  // namespace agent::collect
