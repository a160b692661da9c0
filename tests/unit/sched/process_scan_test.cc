// The collectors that need per-process figures share one scan of the host's
// processes per period: the top processes, the thread count, the agent's own
// figures (with its updater's) and the updater's CPU history. Counted with
// inotify on a fixture tree that the host-root seam points them at.
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "collect/process_cpu.h"
#include "common/env.h"
#include "common/file.h"
#include "config/config.h"
#include "sched/scheduler.h"
#include "support/log_capture.h"

namespace agent::sched {
namespace {

// Opens under <root>/proc by path relative to it: "." is the listing of /proc
// itself, "300/task" the listing of that process's threads.
class OpenCounter {
 public:
  OpenCounter(const std::string& proc, const std::vector<std::string>& pids)
      : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    EXPECT_GE(fd_, 0);
    watch(proc, "");
    for (const auto& pid : pids) watch(proc + "/" + pid, pid + "/");
  }
  ~OpenCounter() { ::close(fd_); }
  std::map<std::string, int> Take() {
    std::map<std::string, int> n;
    alignas(inotify_event) char buf[64 * 1024];
    for (ssize_t got; (got = ::read(fd_, buf, sizeof buf)) > 0;) {
      for (char* p = buf; p < buf + got;) {
        auto* e = reinterpret_cast<inotify_event*>(p);
        ++n[prefix_[e->wd] + (e->len > 0 ? std::string(e->name) : ".")];
        p += sizeof(inotify_event) + e->len;
      }
    }
    return n;
  }

 private:
  void watch(const std::string& dir, const std::string& prefix) {
    int wd = ::inotify_add_watch(fd_, dir.c_str(), IN_OPEN);
    EXPECT_GE(wd, 0) << dir;
    prefix_[wd] = prefix;
  }
  int fd_;
  std::map<int, std::string> prefix_;
};

TEST(ProcessScan, TheRowsOfOnePeriodAndTheUpdaterHistoryShareOneScan) {
  auto cfg = std::make_shared<config::GlobalConfig>();
  cfg->Transfer->Enabled = true;
  cfg->Transfer->Interval = 15;
  cfg->Interval->Agent = 15;
  const ConfigSource live = [cfg] { return cfg; };
  const SchedSettingsFn settings = [cfg] { return SchedSettingsOf(*cfg); };
  const std::string root = testing::Fixture("processes");
  const std::vector<std::string> pids = {"1", "2", "300", "400"};
  const Env host(root);
  OpenCounter opens(root + "/proc", pids);

  // One period: every row that reads processes, then the updater's history.
  std::map<std::string, double> got;
  auto produce = [&got](std::vector<wire::MetricValue>&& vs) {
    for (const auto& v : vs) got[v.metric()] = v.value();
    return Waiting{};
  };
  const std::set<std::string> perProcess = {"Top", "ProcessPercent", "AgentMetrics"};
  for (const auto& row : BuildMappersFrom(*cfg, live, host)) {
    bool reads = false;
    for (const auto& f : row.Fs) reads |= perProcess.count(GetFunctionName(f, ".")) > 0;
    if (!reads) continue;
    RunCycle(row, row.Interval, produce, settings, host);
  }
  HostHistoryFuncs(settings, live, host)
      .process();  // the updater's CPU history, as its job runs it
  auto counted = opens.Take();

  EXPECT_EQ(counted["."], 1) << "listings of /proc";
  for (const auto& pid : pids) {
    EXPECT_EQ(counted[pid + "/cmdline"], 1) << pid;
    // The stat file gives the thread count: the task directory is not listed.
    EXPECT_EQ(counted[pid + "/task"], 0) << pid;
  }
  // The figures are those of the fixture: seven threads, one updater.
  EXPECT_EQ(got["sys.host.process.count"], 7);
  EXPECT_EQ(got["sys.host.agentupdate.memory.used"], 0);  // 250 pages: under a MiB
  EXPECT_EQ(collect::GProcessCPU().Snapshot().count(300), 1u);
}

}  // namespace
}  // namespace agent::sched
