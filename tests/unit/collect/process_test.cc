// Thread usage, the socket-state and top collectors (with recorded tool
// output), and the watched-list collectors.
#include "collect/process.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "collect/ss.h"
#include "collect/sys/process.h"
#include "collect/top.h"
#include "common/file.h"
#include "support/test_util.h"
#include "support/log_capture.h"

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
  fs::create_directories(root + "/proc/sys/kernel");
  testing::WriteFile(root + "/proc/sys/kernel/pid_max", pidMax);
  fs::create_directories(root + "/proc/self");  // not a process id: not scanned
  for (int tid = 1; tid <= threads; ++tid) {
    int pid = (tid - 1) / 10 * 10 + 1;
    fs::create_directories(fmt::format("{}/proc/{}/task/{}", root, pid, tid));
  }
}

TEST(ProcessPercent, ThreadsAgainstPidMax) {
  TempDir dir;
  writeThreads(dir.path(), 101, "1010\n");
  SetHostRoot(dir.path());
  auto list = ProcessPercent();
  SetHostRoot("/");
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].metric(), "sys.host.process.count.percent");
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
      {"process ended during the scan", "32768", true,
       "[ERROR][sys][ProcessPercentThread] read file {root}/proc/21/task error"},
      {"pid_max not a number", "many", false, "get process percent failed: parsing \"many\""},
      {"pid_max 0", "0", false, "get process percent failed: invalid pid_max: 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    writeThreads(dir.path(), 20, c.pidMax);
    if (c.vanished) std::filesystem::create_directories(dir.path() + "/proc/21");  // no task dir
    size_t mark = LogText().size();
    SetHostRoot(dir.path());
    EXPECT_FALSE(ProcessPercent());
    SetHostRoot("/");
    std::string want = c.wantLog;
    if (auto p = want.find("{root}"); p != std::string::npos) want.replace(p, 6, dir.path());
    EXPECT_EQ(CountSince(mark, want), 1u) << want;
  }
  size_t mark = LogText().size();
  SetHostRoot(Fixture("does_not_exist"));
  EXPECT_FALSE(ProcessPercent());
  SetHostRoot("/");
  EXPECT_EQ(CountSince(mark, "[ERROR][funcs][ProcessPercent] get process percent failed: "), 1u);
}

TEST(WatchedLists, AreEmptyAndReportNothing) {
  EXPECT_TRUE(Ports.empty());
  EXPECT_TRUE(ProcessTask.empty());
  for (auto list : {PortMetrics(), ProcessMetricsSafe()}) {
    ASSERT_TRUE(list);
    EXPECT_TRUE(list->empty());
  }
}

// A runner that answers from a table of command lines and records the calls.
struct FakeShell {
  std::map<std::string, sys::ShellResult> answers;
  std::vector<std::string> calls;
  sys::ShellRunner runner() {
    return [this](const std::string& line, std::chrono::seconds limit) {
      calls.push_back(fmt::format("{} ({}s)", line, limit.count()));
      auto it = answers.find(line);
      return it == answers.end() ? sys::ShellResult{"", Status::Error("exit status 127"), false}
                                 : it->second;
    };
  }
};

std::string tool(const std::string& name) {
  return testing::ReadFile(Fixture("tools") + "/" + name);
}

TEST(SocketStatSummaryMetrics, CountsTimeOutsAndFailures) {
  const std::string cmd(sys::kSocketSummaryCmd);
  struct Case {
    const char* name;
    sys::ShellResult answer;
    std::vector<double> want;  // empty: no list
    std::string wantLog;
  } cases[] = {
      {"only ESTAB and LISTEN", {tool("ss_estab_only.txt"), {}, false}, {42, 0, 0}, ""},
      {"all three and a malformed count",
       {"CLOSE-WAIT 3\nTIME-WAIT x\nESTAB\nESTAB 7\nSYN-SENT 1\n", {}, false},
       {7, 0, 3},
       ""},
      {"time-out reports zeros",
       {"", Status::OK(), true},
       {0, 0, 0},
       "[ERROR][sys][SocketStatSummary] exec cmd:" + cmd + " timeout, killed"},
      {"failure",
       {"", Status::Error("exit status 1"), false},
       {},
       "[ERROR][funcs][SocketStatSummaryMetrics] get ss info failed: exit status 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeShell sh;
    sh.answers[cmd] = c.answer;
    size_t mark = LogText().size();
    auto list = SocketStatSummaryMetrics(sh.runner());
    EXPECT_EQ(sh.calls, std::vector<std::string>{cmd + " (3s)"});
    if (!c.wantLog.empty()) {
      EXPECT_EQ(CountSince(mark, c.wantLog), 1u);
    }
    if (c.want.empty()) {
      EXPECT_FALSE(list);
      continue;
    }
    ASSERT_TRUE(list);
    ASSERT_EQ(list->size(), 3u);
    const char* metrics[] = {"sys.host.tcp.establish.count", "sys.host.tcp.timewait.count",
                             "sys.host.tcp.closewait.count"};
    for (size_t i = 0; i < 3; ++i) {
      EXPECT_EQ((*list)[i].metric(), metrics[i]);
      EXPECT_EQ((*list)[i].value(), c.want[i]);
    }
  }
}

// The top fixture with every descriptor listing and name lookup answered.
FakeShell topShell() {
  FakeShell sh;
  sh.answers[std::string(sys::kTopCmd)] = {tool("top_self_first.txt"), {}, false};
  for (int pid : {1523, 87, 901, 2211, 1, 2})
    sh.answers[fmt::format("ls -f /proc/{}/fd/|wc -l", pid)] = {
        fmt::format("{}\n", pid % 50), {}, false};
  sh.answers["grep 'Name:' /proc/87/status |awk '{print $2}'"] = {
      "kworker/0:1-events\n", {}, false};
  return sh;
}

TEST(Top, FiveBusiestAfterTopItselfWithResolvedNames) {
  FakeShell sh = topShell();
  auto list = collect::Top(sh.runner());
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 15u);
  const char* tags[] = {
      "pid=1523,process=mysqld,user=mysql",   "pid=87,process=kworker/0:1-events,user=root",
      "pid=901,process=containerd,user=root", "pid=2211,process=nginx,user=www-data",
      "pid=1,process=systemd,user=root",
  };
  for (size_t i = 0; i < 5; ++i) {
    for (size_t j = 0; j < 3; ++j) EXPECT_EQ((*list)[3 * i + j].tags(), tags[i]);
    EXPECT_EQ((*list)[3 * i].metric(), "sys.host.topprocess.cpu.usage");
    EXPECT_EQ((*list)[3 * i + 1].metric(), "sys.host.topprocess.memory.usage");
    EXPECT_EQ((*list)[3 * i + 2].metric(), "sys.host.topprocess.open.file");
  }
  EXPECT_EQ((*list)[0].value(), 6.2);
  EXPECT_EQ((*list)[1].value(), 2.5);
  EXPECT_EQ((*list)[2].value(), 23);  // 1523 % 50
  // Only the name ending in "+" was looked up; nothing after the fifth process.
  EXPECT_EQ(sh.calls, (std::vector<std::string>{
                          "top -bn1|head -20 (5s)",
                          "ls -f /proc/1523/fd/|wc -l (5s)",
                          "ls -f /proc/87/fd/|wc -l (5s)",
                          "grep 'Name:' /proc/87/status |awk '{print $2}' (5s)",
                          "ls -f /proc/901/fd/|wc -l (5s)",
                          "ls -f /proc/2211/fd/|wc -l (5s)",
                          "ls -f /proc/1/fd/|wc -l (5s)",
                      }));
}

TEST(Top, FailedLinesStillCountTowardsFive) {
  struct Case {
    const char* name;
    std::function<void(FakeShell&)> change;
    size_t wantProcesses;
    std::string wantLog;
  } cases[] = {
      {"descriptor listing fails",
       [](FakeShell& sh) { sh.answers.erase("ls -f /proc/901/fd/|wc -l"); }, 4,
       "[ERROR][sys][Top] exec cmd:ls -f /proc/901/fd/|wc -l failed, error:exit status 127"},
      {"descriptor listing times out",
       [](FakeShell& sh) {
         sh.answers["ls -f /proc/901/fd/|wc -l"] = {"", {}, true};
       },
       4, "[ERROR][sys][top] strconv.ParseFloat failed: "},
      {"name lookup fails: the name stays",
       [](FakeShell& sh) { sh.answers.erase("grep 'Name:' /proc/87/status |awk '{print $2}'"); }, 5,
       "[ERROR][sys][postProcessName] exec cmd:grep 'Name:' /proc/87/status |awk '{print $2}' "
       "failed, error:exit status 127"},
      {"unparsable %CPU",
       [](FakeShell& sh) {
         auto& out = sh.answers["top -bn1|head -20"].out;
         out.replace(out.find("6.2"), 3, "6,2");
       },
       4, "[ERROR][sys][top] strconv.ParseFloat failed: strconv.ParseFloat: parsing \"6,2\""},
      {"a process id that is not a number never reaches a command line",
       [](FakeShell& sh) {
         auto& out = sh.answers["top -bn1|head -20"].out;
         out.replace(out.find("   1523"), 7, "1523;id");
       },
       4, "[ERROR][sys][top] strconv.ParseFloat failed: strconv.ParseFloat: parsing \"1523;id\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeShell sh = topShell();
    c.change(sh);
    size_t mark = LogText().size();
    auto list = collect::Top(sh.runner());
    ASSERT_TRUE(list);
    EXPECT_EQ(list->size(), 3 * c.wantProcesses);
    EXPECT_EQ(CountSince(mark, c.wantLog), 1u) << c.wantLog;
    for (const auto& call : sh.calls) {
      EXPECT_EQ(call.find("/proc/2/"), std::string::npos) << "sixth process listed";
      EXPECT_EQ(call.find(";id"), std::string::npos) << call;
    }
  }
}

TEST(Top, ToolFailureAndTimeOut) {
  FakeShell sh;
  size_t mark = LogText().size();
  EXPECT_FALSE(collect::Top(sh.runner()));
  EXPECT_EQ(CountSince(mark,
                       "[ERROR][sys][Top] exec cmd:top -bn1|head -20 failed, error:exit "
                       "status 127"),
            1u);
  EXPECT_EQ(CountSince(mark, "[ERROR][funcs][Top] get top5 info failed: exit status 127"), 1u);

  sh.answers["top -bn1|head -20"] = {"", {}, true};
  auto list = collect::Top(sh.runner());
  ASSERT_TRUE(list);
  EXPECT_TRUE(list->empty());
  EXPECT_EQ(CountSince(mark, "[ERROR][sys][Top] exec cmd:top -bn1|head -20 timeout, killed"), 1u);
}

TEST(PostProcessName, OnlyTruncatedNamesAreResolved) {
  struct Case {
    std::string name;
    sys::ShellResult answer;
    std::string want;
    size_t wantCalls;
  } cases[] = {
      {"kworker/0:1+", {"kworker/0:1-events\n", {}, false}, "kworker/0:1-events", 1},
      {"kworker/0:1+", {"\n", {}, false}, "kworker/0:1+", 1},  // nothing left: keep
      {"kworker/0:1+", {"", {}, true}, "kworker/0:1+", 1},
      {"nginx", {"other\n", {}, false}, "nginx", 0},
      {"c++x", {"other\n", {}, false}, "c++x", 0},
  };
  for (const auto& c : cases) {
    FakeShell sh;
    sh.answers["grep 'Name:' /proc/87/status |awk '{print $2}'"] = c.answer;
    EXPECT_EQ(sys::postProcessName(87, c.name, sh.runner()), c.want);
    EXPECT_EQ(sh.calls.size(), c.wantCalls);
  }
}

}  // namespace
}  // namespace agent::collect
