// The top collector over a fixture /proc: what it sends when a figure cannot
// be read.
#include "collect/top.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <set>

#include "common/clock.h"
#include "common/env.h"
#include "common/file.h"
#include "support/log_capture.h"
#include "support/test_util.h"

namespace agent::collect {
namespace {

using namespace std::chrono_literals;
using testing::CountSince;
using testing::LogText;
namespace fs = std::filesystem;

// A process of the fixture tree: `ticks` of CPU time so far.
void writeProcess(const std::string& root, int pid, const std::string& comm, uint64_t ticks) {
  // Two entries under fd make the process count two open files.
  const std::string dir = root + "/proc/" + std::to_string(pid);
  fs::create_directories(dir + "/fd");
  testing::WriteFile(dir + "/fd/0", "");
  testing::WriteFile(dir + "/fd/1", "");
  // The tick count is written as utime, field 14, and stime stays 0.
  testing::WriteFile(dir + "/stat",
                     fmt::format("{} ({}) R 1 1 1 0 -1 0 0 0 0 0 {} 0 0 0 20 0 1 0 5000 1000 100\n",
                                 pid, comm, ticks));
  // 256 pages resident.
  testing::WriteFile(dir + "/statm", "1000 256 10 1 0 100 0\n");
  // Uid 0 gives the user tag "root".
  testing::WriteFile(dir + "/status", "Name:\t" + comm + "\nUid:\t0\t0\t0\t0\n");
}

class TopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    clock_ = std::make_shared<FakeClock>(std::chrono::system_clock::time_point(1700000000s));
    env_ = Env(clock_, dir_.path());
    fs::create_directories(dir_.Join("proc"));
    writeMeminfo();
    writeProcess(dir_.path(), 100, "steady", 0);
    writeProcess(dir_.path(), 200, "ending", 0);
  }
  // Four times what each process has resident: 25 %.
  void writeMeminfo() {
    // MemTotal in kB is four times 256 pages, so each process's 256 resident pages come to 25
    // percent.
    testing::WriteFile(dir_.Join("proc/meminfo"),
                       fmt::format("MemTotal: {} kB\n", 4 * 256 * ::sysconf(_SC_PAGESIZE) / 1024));
  }
  // The processes sent by the second run, after each used CPU time.
  std::map<std::string, std::map<std::string, double>> secondRun(
      const std::function<void()>& between) {
    TopSampler sampler;
    auto first = Top(env_, sampler);
    // The first run only records each process's ticks as the start of the period and sends
    // nothing.
    EXPECT_TRUE(first && first->empty());
    writeProcess(dir_.path(), 100, "steady", 50);
    writeProcess(dir_.path(), 200, "ending", 100);
    between();
    // Ten seconds pass, so the second run has a period over which to work out CPU shares.
    clock_->Advance(10s);
    auto list = Top(env_, sampler);
    EXPECT_TRUE(list.has_value());
    std::map<std::string, std::map<std::string, double>> out;
    if (list)
      for (const auto& v : *list) out[v.tags()][v.metric()] = v.value();
    return out;
  }

  testing::TempDir dir_;
  std::shared_ptr<FakeClock> clock_;
  Env env_;  // the fixture tree on clock_
  // Kept across calls so the sampler's state carries from one run to the next.
  TopSampler sampler_;
};

TEST_F(TopTest, AFigureThatCannotBeReadIsNeverSentAsZero) {
  const std::string steady = "pid=100,process=steady,user=root";
  const std::string ending = "pid=200,process=ending,user=root";
  struct Case {
    const char* name;
    const char* removed;  // under the fixture root, between the two runs
    std::set<std::string> want;
  } cases[] = {
      {"all readable", nullptr, {steady, ending}},
      {"ended before its memory was read", "proc/200/statm", {steady}},
      {"ended before its owner was read", "proc/200/status", {steady}},
      {"memory total unknown", "proc/meminfo", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Rewrites the tree and restores the clock, so a file removed by the previous case is back.
    SetUp();
    auto got = secondRun([&] {
      if (c.removed) fs::remove(dir_.Join(c.removed));
    });
    std::set<std::string> sent;
    for (const auto& [tag, metrics] : got) {
      sent.insert(tag);
      // Each process that is sent has all three figures; one that lacks any figure is dropped.
      EXPECT_EQ(metrics.size(), 3u) << tag;
      EXPECT_EQ(metrics.at("sys.host.topprocess.memory.usage"), 25) << tag;
    }
    // A missing statm or status file drops only that process, while missing meminfo drops every
    // process.
    EXPECT_EQ(sent, c.want);
  }
}

TEST_F(TopTest, AnUnknownMemoryTotalIsLoggedOncePerSpell) {
  fs::remove(dir_.Join("proc/meminfo"));
  const size_t mark = LogText().size();
  const char* line = "[ERROR][funcs][Top] total memory unknown, no top processes sent:";
  for (int i = 0; i < 4; ++i) {
    clock_->Advance(10s);
    auto list = Top(env_, sampler_);
    ASSERT_TRUE(list.has_value());
    EXPECT_TRUE(list->empty());
  }
  // Four runs without meminfo give one log line.
  EXPECT_EQ(CountSince(mark, line), 1u);
  writeMeminfo();
  clock_->Advance(10s);
  EXPECT_FALSE(Top(env_, sampler_)->empty());
  fs::remove(dir_.Join("proc/meminfo"));
  clock_->Advance(10s);
  EXPECT_TRUE(Top(env_, sampler_)->empty());
  // Once meminfo is back, processes are sent again; losing it again starts a new spell and a
  // second line.
  EXPECT_EQ(CountSince(mark, line), 2u);
}

}  // namespace
}  // namespace agent::collect
