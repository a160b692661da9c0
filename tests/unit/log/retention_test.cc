#include "log/retention.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "common/clock.h"
#include "timer/timer_pool.h"
#include "support/test_util.h"

namespace agent::logger {
namespace {

using agent::testing::ListDir;
using agent::testing::TempDir;
using agent::testing::WriteFile;

const auto kNow = std::chrono::system_clock::from_time_t(1704445384);

class CleanTest : public ::testing::Test {
 protected:
  // Creates a file whose modification time lies `age` seconds before kNow.
  void File(const std::string& name, int64_t age = 0) {
    WriteFile(dir.Join(name), "x");
    struct utimbuf t;
    t.actime = t.modtime = std::chrono::system_clock::to_time_t(kNow) - age;
    ::utime(dir.Join(name).c_str(), &t);
  }
  std::set<std::string> Run(CleanSettings s) {
    s.dir = dir.path();
    cleanLog([&] { return s; }, [&](int64_t v) { raised = v; }, kNow);
    auto names = ListDir(dir.path());
    return {names.begin(), names.end()};
  }
  TempDir dir;
  int64_t raised = -1;
};

// The cleaner's job as the agent starts it: a pass at once, then one 600
// seconds after each, with the settings read anew every time.
TEST_F(CleanTest, TheJobPassesAtOnceThenEveryTenMinutes) {
  auto clock = std::make_shared<FakeClock>(kNow);
  const Env env(clock);
  File("lg_0x202401050.log", 3700);
  std::mutex mu;
  std::vector<std::chrono::steady_clock::time_point> reads;
  std::stop_source stop;
  {
    timer::TimerPool pool("clean", 1, 0, nullptr, env);
    const auto start = clock->SteadyNow();
    CleanLog(
        pool,
        [&] {
          std::lock_guard g(mu);
          reads.push_back(clock->SteadyNow());
          if (reads.size() == 3) stop.request_stop();
          return CleanSettings{dir.path(), "lg_0x", 3600, 50, 5000};
        },
        nullptr, stop.get_token(), env);
    ASSERT_TRUE(agent::testing::WaitFor(
        [&] {
          std::lock_guard g(mu);
          return reads.size() >= 3;
        },
        std::chrono::seconds(20)));
    pool.Stop();
    std::lock_guard g(mu);
    EXPECT_EQ(reads[0] - start, std::chrono::seconds(0));
    EXPECT_EQ(reads[1] - reads[0], std::chrono::seconds(600));
    EXPECT_EQ(reads[2] - reads[1], std::chrono::seconds(600));
  }
  EXPECT_TRUE(ListDir(dir.path()).empty());  // the first pass removed the old file
}

TEST_F(CleanTest, EmptyPrefixRemovesNothing) {
  File("corvesta_202401050.log", 100000);
  EXPECT_EQ(Run({"", "", 0, 50, 0}).size(), 1u);
  EXPECT_EQ(raised, -1);
}

TEST_F(CleanTest, AgeRuleWithRetentionRaisedTo3600) {
  File("lg_0x202401050.log", 3700);  // older than an hour
  File("lg_0x202401051.log", 700);   // older than the configured 600 s only
  File("other.log", 100000);         // not ours
  auto left = Run({"", "lg_0x", 600, 50, 5000});
  EXPECT_EQ(raised, 3600);
  EXPECT_EQ(left, (std::set<std::string>{"lg_0x202401051.log", "other.log"}));
}

TEST_F(CleanTest, CountRuleKeepsIndexesWithinMaxFilesOfNewest) {
  struct Case {
    int highest;
    std::set<int> removed;
  } cases[] = {{12, {0, 1}}, {10, {}}};
  for (const auto& c : cases) {
    for (auto& n : ListDir(dir.path())) ::unlink(dir.Join(n).c_str());
    for (int i = 0; i <= c.highest; ++i) File("corv_20240105" + std::to_string(i) + ".log");
    auto left = Run({"", "corv_", 7200, 50, 500});  // maxFiles 10
    for (int i = 0; i <= c.highest; ++i) {
      bool gone = !left.count("corv_20240105" + std::to_string(i) + ".log");
      EXPECT_EQ(gone, c.removed.count(i) > 0) << "highest " << c.highest << " index " << i;
    }
  }
}

TEST_F(CleanTest, ShortNamesAndDirectoriesAreLeftAlone) {
  for (int i = 0; i < 5; ++i) File("corv_20240105" + std::to_string(i * 10) + ".log");
  File("corv_short.log");  // fewer than 13 characters before the point
  ::mkdir(dir.Join("corv_directory_999").c_str(), 0755);
  auto left = Run({"", "corv_", 7200, 50, 100});  // maxFiles 2
  EXPECT_TRUE(left.count("corv_short.log"));
  EXPECT_TRUE(left.count("corv_directory_999"));
  EXPECT_TRUE(left.count("corv_2024010540.log"));
  EXPECT_FALSE(left.count("corv_202401050.log"));
}

// The default prefix has nine characters: the ranking must come from the
// date and index of the name, and the file being written must survive.
TEST_F(CleanTest, CountRuleRanksByDateAndIndexAfterAnyPrefix) {
  struct Case {
    const char* name;
    std::vector<std::string> files;  // oldest first
    std::string current;             // the file being written
    std::set<std::string> removed;
  } cases[] = {
      {"twelve files of one day",
       {"corvesta_202401050.log", "corvesta_202401051.log", "corvesta_202401052.log",
        "corvesta_202401053.log", "corvesta_202401054.log", "corvesta_202401055.log",
        "corvesta_202401056.log", "corvesta_202401057.log", "corvesta_202401058.log",
        "corvesta_202401059.log", "corvesta_2024010510.log", "corvesta_2024010511.log"},
       "corvesta_2024010511.log",
       {"corvesta_202401050.log"}},
      {"across the year end, index going on",
       {"corvesta_202312313.log", "corvesta_202312314.log", "corvesta_202312315.log",
        "corvesta_202312316.log", "corvesta_202312317.log", "corvesta_202312318.log",
        "corvesta_202312319.log", "corvesta_2023123110.log", "corvesta_2023123111.log",
        "corvesta_2023123112.log", "corvesta_2023123113.log", "corvesta_2024010113.log"},
       "corvesta_2024010113.log",
       {"corvesta_202312313.log"}},
      {"new year, first file being written",
       {"corvesta_202312310.log", "corvesta_202312311.log", "corvesta_202312312.log",
        "corvesta_202312313.log", "corvesta_202312314.log", "corvesta_202312315.log",
        "corvesta_202312316.log", "corvesta_202312317.log", "corvesta_202312318.log",
        "corvesta_202312319.log", "corvesta_2023123110.log", "corvesta_202401010.log"},
       "corvesta_202401010.log",
       {"corvesta_202312310.log"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (auto& n : ListDir(dir.path())) ::unlink(dir.Join(n).c_str());
    for (const auto& f : c.files) File(f);
    CleanSettings s{"", "corvesta_", 7200, 50, 500};  // maxFiles 10
    s.current = dir.Join(c.current);
    auto left = Run(s);
    EXPECT_TRUE(left.count(c.current));
    for (const auto& f : c.files) EXPECT_EQ(!left.count(f), c.removed.count(f) > 0) << f;
  }
}

// Without knowing the file being written, the newest one stays all the same.
TEST_F(CleanTest, NewestSurvivesAcrossNewYearWithoutCurrent) {
  File("corvesta_202312315.log");
  File("corvesta_202312316.log");
  File("corvesta_202401016.log");
  auto left = Run({"", "corvesta_", 7200, 50, 50});  // maxFiles 1
  EXPECT_EQ(left, (std::set<std::string>{"corvesta_202312316.log", "corvesta_202401016.log"}));
}

// With no directory configured the logger writes to "log" under the working
// directory: the cleaner looks there and nowhere else, however the files in
// the working directory are named.
TEST_F(CleanTest, EmptyDirectoryIsTheLoggersOwn) {
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  ASSERT_EQ(::chdir(dir.path().c_str()), 0);
  ::mkdir("log", 0755);
  File("agent.conf", 100000);
  File("agent-notes.txt", 100000);
  File("log/agent202401050.log", 100000);
  File("log/agent202401051.log");
  CleanSettings s{"", "agent", 3600, 50, 500};
  cleanLog([&] { return s; }, nullptr, kNow);
  auto top = ListDir(".");
  auto logs = ListDir("log");
  ASSERT_EQ(::chdir(cwd), 0);
  EXPECT_EQ(std::set<std::string>(top.begin(), top.end()),
            (std::set<std::string>{"agent.conf", "agent-notes.txt", "log"}));
  // The cleaner's own log lines may land in log/ under the default prefix.
  std::set<std::string> ours;
  for (const auto& f : logs)
    if (f.starts_with("agent")) ours.insert(f);
  EXPECT_EQ(ours, (std::set<std::string>{"agent202401051.log"}));
}

}  // namespace
}  // namespace agent::logger
