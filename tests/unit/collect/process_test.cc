// Thread usage and the watched-list collectors.
#include "collect/process.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "collect/sys/proc_tasks.h"
#include "common/env.h"
#include "common/file.h"
#include "support/log_capture.h"
#include "support/test_util.h"

namespace agent::collect {
namespace {

using namespace std::chrono_literals;
using testing::CountSince;
using testing::Fixture;
using testing::LogText;
using testing::TempDir;

// A /proc tree with `threads` threads spread over processes of ten threads.
void writeThreads(const std::string& root, int threads, const std::string& pidMax) {
  namespace fs = std::filesystem;
  // pid_max is the limit that the thread count is divided by.
  fs::create_directories(root + "/proc/sys/kernel");
  testing::WriteFile(root + "/proc/sys/kernel/pid_max", pidMax);
  fs::create_directories(root + "/proc/self");  // not a process id: not scanned
  for (int tid = 1; tid <= threads; ++tid) {
    // Thread ids 1–10 go under pid 1 and 11–20 under pid 11; with 101 threads, the last one, 101,
    // is alone under pid 101.
    int pid = (tid - 1) / 10 * 10 + 1;
    fs::create_directories(fmt::format("{}/proc/{}/task/{}", root, pid, tid));
  }
}

TEST(ProcessPercent, ThreadsAgainstPidMax) {
  TempDir dir;
  writeThreads(dir.path(), 101, "1010\n");
  auto list = ProcessPercent(Env(dir.path()), 0s);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].metric(), "sys.host.process.count.percent");
  // 101 threads out of a pid_max of 1010 is 10 percent.
  EXPECT_EQ((*list)[0].value(), 10);
  EXPECT_EQ((*list)[1].metric(), "sys.host.process.count");
  EXPECT_EQ((*list)[1].value(), 101);
  EXPECT_EQ((*list)[1].tags(), "");
}

TEST(ProcessPercent, FailsWhenAProcessVanishesOrTheLimitIsUnusable) {
  struct Case {
    const char* name;
    std::string pidMax;
    bool vanished;
    std::string wantLog;
  } cases[] = {
      {"a live process whose threads cannot be listed", "32768", true,
       "[ERROR][sys][ProcessPercentThread] read file {root}/proc/21/task error"},
      {"pid_max not a number", "many", false, "get process percent failed: parsing \"many\""},
      {"pid_max 0", "0", false, "get process percent failed: invalid pid_max: 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    writeThreads(dir.path(), 20, c.pidMax);
    // The stat file has no thread-count field, so the task directory must be listed; it is
    // missing, so the whole count fails rather than skipping the process.
    if (c.vanished) {  // still there (its stat file), but no task directory
      std::filesystem::create_directories(dir.path() + "/proc/21");
      testing::WriteFile(dir.path() + "/proc/21/stat", "21 (x) S");
    }
    size_t mark = LogText().size();
    EXPECT_FALSE(ProcessPercent(Env(dir.path()), 0s));
    std::string want = c.wantLog;
    // "{root}" is six characters; it is replaced by the temporary tree's path to match the logged
    // file name.
    if (auto p = want.find("{root}"); p != std::string::npos) want.replace(p, 6, dir.path());
    EXPECT_EQ(CountSince(mark, want), 1u) << want;
  }
  size_t mark = LogText().size();
  // With no tree at all, the failure is reported by ProcessPercent's own generic line.
  EXPECT_FALSE(ProcessPercent(Env(Fixture("does_not_exist")), 0s));
  EXPECT_EQ(CountSince(mark, "[ERROR][funcs][ProcessPercent] get process percent failed: "), 1u);
}

TEST(WatchedLists, AreEmptyAndReportNothing) {
  // With no ports or processes configured, both collectors return a list that exists but is empty,
  // not a failure.
  EXPECT_TRUE(Ports.empty());
  EXPECT_TRUE(ProcessTask.empty());
  for (auto list : {PortMetrics(), ProcessMetricsSafe()}) {
    ASSERT_TRUE(list);
    EXPECT_TRUE(list->empty());
  }
}

}  // namespace
}  // namespace agent::collect
