// Faults seen on real hosts, each reproduced on a fixture tree under the host
// root and a clock whose wall time can be stepped: a missing tool, lookups
// that find each other, a process vanishing mid-scan, counters that restart,
// a clock step between two samples, and figures that did not mean what their
// names say.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "cgroup/cgroup.h"
#include "collect/agent_self.h"
#include "collect/cpu.h"
#include "collect/disk_io.h"
#include "collect/net.h"
#include "collect/open_file.h"
#include "collect/process.h"
#include "collect/process_cpu.h"
#include "collect/socket_states.h"
#include "collect/top.h"
#include "common/clock.h"
#include "common/env.h"
#include "common/file.h"
#include "support/log_capture.h"
#include "support/stepping_clock.h"
#include "support/test_util.h"

namespace agent::collect {
namespace {

using namespace std::chrono_literals;
using testing::CountSince;
using testing::LogText;
using testing::TempDir;
using testing::WriteFile;
namespace fs = std::filesystem;

using agent::testing::SteppingClock;

// A fixture tree as the host root and a stepping clock, handed in as one Env.
class Host : public ::testing::Test {
 protected:
  void SetUp() override {
    clock_ = std::make_shared<SteppingClock>();
    env_ = Env(clock_, root_.path());
  }
  void write(const std::string& rel, const std::string& content) {
    fs::create_directories(fs::path(root_.Join(rel)).parent_path());
    WriteFile(root_.Join(rel), content);
  }
  std::string path(const std::string& rel) const { return root_.Join(rel); }

  TempDir root_;
  std::shared_ptr<SteppingClock> clock_;
  Env env_;
  // collector.diskstats.deviceName
  const sys::BlackWhite disks_{{"^sd"}, {}};
};

std::map<std::string, double> byName(const MetricList& list) {
  std::map<std::string, double> out;
  for (const auto& v : list) out[v.metric() + "|" + v.tags()] = v.value();
  return out;
}

// PATH set to a directory holding only the named programs (links to the
// host's), restored on destruction.
class OnlyTools {
 public:
  explicit OnlyTools(const std::vector<std::string>& tools) {
    for (const auto& t : tools) {
      for (const char* dir : {"/usr/bin/", "/bin/"}) {
        if (fs::exists(std::string(dir) + t)) {
          fs::create_symlink(std::string(dir) + t, bin_.Join(t));
          break;
        }
      }
    }
    const char* old = std::getenv("PATH");
    old_ = old ? old : "";
    setenv("PATH", bin_.path().c_str(), 1);
  }
  ~OnlyTools() { setenv("PATH", old_.c_str(), 1); }
  const TempDir& bin() const { return bin_; }

 private:
  TempDir bin_;
  std::string old_;
};

// ---- 1. Socket states: a failing source is reported as a failure ----------

// One /proc/net/tcp line in state `st` (hex, as the kernel writes it).
std::string tcpLine(int sl, const char* st) {
  return fmt::format(
      "  {:3d}: 0100007F:{:04X} 0100007F:1F90 {} 00000000:00000000 00:00000000 00000000  "
      "1000        0 {} 1 0000000000000000 20 4 30 10 -1\n",
      sl, 40000 + sl, st, 100000 + sl);
}

constexpr const char* kTcpHeader =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  "
    "timeout inode\n";

TEST_F(Host, SocketStatesComeFromProcWithoutTheTool) {
  write("proc/net/tcp", std::string(kTcpHeader) + tcpLine(0, "0A") + tcpLine(1, "01") +
                            tcpLine(2, "01") + tcpLine(3, "06") + tcpLine(4, "08"));
  write("proc/net/tcp6", std::string(kTcpHeader) + tcpLine(0, "01") + tcpLine(1, "06"));
  std::optional<MetricList> list;
  {
    OnlyTools noSs({"sh", "awk"});  // ss is not installed
    list = SocketStatSummaryMetrics(env_);
  }
  ASSERT_TRUE(list);
  EXPECT_EQ(byName(*list), (std::map<std::string, double>{{"sys.host.tcp.establish.count|", 3},
                                                          {"sys.host.tcp.timewait.count|", 2},
                                                          {"sys.host.tcp.closewait.count|", 1}}));

  // An unreadable source is logged and nothing is reported, never zeros.
  fs::remove(path("proc/net/tcp"));
  size_t mark = LogText().size();
  EXPECT_FALSE(SocketStatSummaryMetrics(env_));
  EXPECT_EQ(CountSince(mark, "[ERROR][funcs][SocketStatSummaryMetrics] get ss info failed:"), 1u);
}

// ---- 2 and 6. The updater lookup -----------------------------------------

void writeProcess(Host& h, const std::function<void(const std::string&, const std::string&)>& w,
                  int pid, const std::string& cmdline, const std::string& comm) {
  (void)h;
  w(fmt::format("proc/{}/cmdline", pid), cmdline);
  w(fmt::format("proc/{}/stat", pid),
    fmt::format("{} ({}) S 1 {} {} 0 -1 4194560 100 0 0 0 10 5 0 0 20 0 1 0 500 1000000 200 "
                "18446744073709551615 0 0 0 0 0 0 0 0 0 0 0 0 17 0 0 0 0 0 0\n",
                pid, comm, pid, pid));
}

TEST_F(Host, UpdaterLookupMatchesCommandLinesAsPgrepDoes) {
  auto w = [this](const std::string& rel, const std::string& c) { write(rel, c); };
  using namespace std::string_literals;
  struct Case {
    const char* name;
    std::vector<std::pair<int, std::string>> processes;  // pid, cmdline ("" kernel thread)
    std::vector<int> vanished;                           // directories without files
    std::string want;                                    // pid or the error text
  } cases[] = {
      {"none", {{1, "/sbin/init\0"s}, {2, ""}}, {}, "process not exist"},
      {"one",
       {{1, "/sbin/init\0"s}, {42, "/opt/agent-update/bin/agent-update\0-c\0cfg.json\0"s}},
       {},
       "42"},
      {"two",
       {{42, "/opt/agent-update/bin/agent-update\0"s},
        {43, "/srv/agent-update/bin/agent-update\0-d\0"s}},
       {},
       "multiple process"},
      {"one and one that ended during the scan",
       {{42, "/opt/agent-update/bin/agent-update\0"s}},
       {77},
       "42"},
      // pgrep -f matches the arguments joined with blanks.
      {"pattern across arguments", {{50, "x\0agent-update/bin/agent-update\0"s}}, {}, "50"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(path("proc"));
    for (const auto& [pid, cmd] : c.processes) writeProcess(*this, w, pid, cmd, "x");
    for (int pid : c.vanished) fs::create_directories(path(fmt::format("proc/{}", pid)));
    auto got = UpdaterPid(env_, 0s);
    EXPECT_EQ(got.ok() ? *got : got.status().message(), c.want);
  }
}

TEST(UpdaterLookup, TwoLookupsAtOnceDoNotFindEachOther) {
  // On this host no updater runs, so every lookup must say so.
  const Env host;
  int found = 0;
  for (int i = 0; i < 30; ++i) {
    Result<std::string> a = Status::OK(), b = Status::OK();
    std::thread t([&] { a = UpdaterPid(host, 0s); });
    b = UpdaterPid(host, 0s);
    t.join();
    found += a.ok() + b.ok();
    found += !a.ok() && a.status().message() == "multiple process";
    found += !b.ok() && b.status().message() == "multiple process";
  }
  EXPECT_EQ(found, 0);
}

TEST(UpdaterLookup, StartsNoHelperProgram) {
  // A pgrep that never ends: the lookup must neither start it nor wait for it.
  TempDir marks;
  OnlyTools tools({"sh", "sleep", "touch"});
  WriteFile(tools.bin().Join("pgrep"),
            "#!/bin/sh\ntouch " + marks.Join("started") + "\nexec sleep 30\n");
  fs::permissions(tools.bin().Join("pgrep"), fs::perms::owner_all);
  auto got = UpdaterPid(Env(), 0s);
  EXPECT_FALSE(got.ok());
  EXPECT_FALSE(fs::exists(marks.Join("started")));
}

// ---- 3. A process vanishing during the thread scan -------------------------

TEST_F(Host, ThreadCountSkipsAProcessThatEndedDuringTheScan) {
  write("proc/sys/kernel/pid_max", "1000\n");
  for (int tid : {1, 2, 3}) fs::create_directories(path(fmt::format("proc/1/task/{}", tid)));
  fs::create_directories(path("proc/5"));  // ended: its task directory is gone
  for (int tid : {9, 10}) fs::create_directories(path(fmt::format("proc/9/task/{}", tid)));
  auto list = ProcessPercent(env_, 0s);
  ASSERT_TRUE(list);
  EXPECT_EQ(byName(*list),
            (std::map<std::string, double>{{"sys.host.process.count|", 5},
                                           {"sys.host.process.count.percent|", 0.5}}));
}

// The stat file's thread count is used where there is one: the task
// directory is listed only for a process whose stat file has none.
TEST_F(Host, ThreadCountTakesTheStatFileCountAndListsTasksOnlyWithout) {
  write("proc/sys/kernel/pid_max", "1000\n");
  // Field 20 says 7; no task directory (listing it would fail the count).
  write("proc/3/stat",
        "3 (many threads) S 1 3 3 0 -1 4194560 10 0 0 0 5 6 0 0 20 0 7 0 99 1000 10 0 0 0 0\n");
  for (int tid : {4, 5}) fs::create_directories(path(fmt::format("proc/4/task/{}", tid)));
  auto list = ProcessPercent(env_, 0s);
  ASSERT_TRUE(list);
  EXPECT_EQ(byName(*list),
            (std::map<std::string, double>{{"sys.host.process.count|", 9},
                                           {"sys.host.process.count.percent|", 0.9}}));
}

// ---- 4 and 5. Counter resets and clock steps --------------------------------

std::string diskLine(const std::string& dev, uint64_t reads, uint64_t sectors, uint64_t msec) {
  // 20 fields: this host's kernel format.
  return fmt::format("   8       0 {} {} 0 {} {} {} 0 {} {} 0 {} {} 0 0 0 0 0 0\n", dev, reads,
                     sectors, msec, reads, sectors, msec, msec, msec);
}

std::string netDev(const std::vector<std::pair<std::string, int64_t>>& ifaces) {
  std::string s =
      "Inter-|   Receive                                                |  Transmit\n"
      " face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets errs "
      "drop fifo colls carrier compressed\n";
  for (const auto& [name, bytes] : ifaces)
    s += fmt::format("{:>6}: {} {} 0 0 0 0 0 0 {} {} 0 0 0 0 0 0\n", name, bytes, bytes / 100,
                     bytes, bytes / 100);
  return s;
}

TEST_F(Host, DiskRatesFollowTheMonotonicClockAcrossAWallStep) {
  cgroup::SetCGroupSwitch();  // records this host's release, as start-up does
  for (auto step : {-1h, 1h}) {
    SCOPED_TRACE(step.count());
    DiskStatsHistory h;
    write("proc/diskstats", diskLine("sda", 100, 1000, 10));
    ASSERT_TRUE(h.Update(env_).ok());
    clock_->Advance(2s);
    clock_->StepWall(step);
    write("proc/diskstats", diskLine("sda", 110, 1000 + 4096, 20));
    ASSERT_TRUE(h.Update(env_).ok());
    auto v = byName(*h.Metrics(disks_));
    EXPECT_EQ(v["sys.host.disk.io.read.bytes|device=sda"], 4096.0 * 512 / 2);
    EXPECT_EQ(v["sys.host.disk.io.read.requests|device=sda"], 5);
  }
}

TEST_F(Host, NetRatesFollowTheMonotonicClockAcrossAWallStep) {
  for (auto step : {-1h, 1h}) {
    SCOPED_TRACE(step.count());
    IfStatsHistory h;
    write("proc/net/dev", netDev({{"eth0", 1000000}}));
    ASSERT_TRUE(h.Update(env_, {}).ok());
    clock_->Advance(10s);
    clock_->StepWall(step);
    write("proc/net/dev", netDev({{"eth0", 1000000 + 50000}}));
    ASSERT_TRUE(h.Update(env_, {}).ok());
    auto v = byName(*h.Metrics());
    EXPECT_EQ(v["sys.host.net.in.bytes|iface=eth0"], 5000);
  }
}

TEST_F(Host, RestartedCountersGiveNoRateAndVanishedDevicesDropOut) {
  cgroup::SetCGroupSwitch();
  // A disk re-attached: its counters start again from zero.
  DiskStatsHistory disks;
  write("proc/diskstats", diskLine("sda", 900000, 90000000, 5000) + diskLine("sdb", 5, 5, 5));
  ASSERT_TRUE(disks.Update(env_).ok());
  clock_->Advance(1s);
  write("proc/diskstats", diskLine("sda", 10, 80, 1) + diskLine("sdc", 5, 5, 5));
  ASSERT_TRUE(disks.Update(env_).ok());
  EXPECT_TRUE(disks.Metrics(disks_)->empty());
  EXPECT_EQ(disks.Snapshot().count("sdb"), 0u);  // vanished, although sdc appeared

  // An interface re-created (counters restart) and one removed.
  IfStatsHistory nets;
  write("proc/net/dev", netDev({{"eth0", 900000000}, {"eth1", 5000}}));
  ASSERT_TRUE(nets.Update(env_, {}).ok());
  clock_->Advance(60s);
  write("proc/net/dev", netDev({{"eth0", 7000}, {"eth1", 65000}}));
  ASSERT_TRUE(nets.Update(env_, {}).ok());
  auto v = byName(*nets.Metrics());
  EXPECT_EQ(v.count("sys.host.net.in.bytes|iface=eth0"), 0u);
  EXPECT_EQ(v["sys.host.net.in.bytes|iface=eth1"], 1000);
  clock_->Advance(60s);
  write("proc/net/dev", netDev({{"eth0", 67000}}));  // eth1 removed
  ASSERT_TRUE(nets.Update(env_, {}).ok());
  v = byName(*nets.Metrics());
  EXPECT_EQ(v["sys.host.net.in.bytes|iface=eth0"], 1000);
  EXPECT_EQ(v.count("sys.host.net.in.bytes|iface=eth1"), 0u);
  EXPECT_EQ(nets.Snapshot().count("eth1"), 0u);
}

TEST(CpuHistory, ACounterGoingBackwardsGivesNoSharesForThatCpu) {
  // cpu0's idle and steal go backwards; cpu1 advances normally.
  auto stat = [](uint64_t idle0, uint64_t steal0, uint64_t user1) {
    return sys::ParseProcStat(fmt::format(
        "cpu  {} 0 100 {} 0 0 0 {} 0 0\ncpu0 100 0 50 {} 0 0 0 {} 0 0\ncpu1 {} 0 50 1000 0 0 0 "
        "0 0 0\n",
        100 + user1, idle0 + 1000, steal0, idle0, steal0, user1));
  };
  CpuStatHistory h;
  h.Push(stat(5000, 500, 100));
  h.Push(stat(4000, 400, 200));
  auto list = *h.Metrics();
  for (const auto& v : list) {
    EXPECT_LE(std::abs(v.value()), 100) << v.metric() << " " << v.tags();
    EXPECT_EQ(v.tags().find("cpu=cpu0"), std::string::npos) << v.metric();
  }
  EXPECT_EQ(byName(list)["sys.host.cpu.user|cpu=cpu1"], 100);
}

// ---- 7. Figures as their names say ---------------------------------------------

TEST_F(Host, OpenFileShareIsAPercentage) {
  write("proc/sys/fs/file-nr", "13107\t0\t9223372036854775807\n");
  write("proc/sys/fs/file-max", "9223372036854775807\n");
  write("etc/security/limits.conf", "* hard nofile 65535\n");
  auto list = OpenFileNum(env_);
  ASSERT_TRUE(list);
  EXPECT_EQ(byName(*list)["sys.host.open.file.used.percent|"], 20);
}

TEST_F(Host, AwaitIsMillisecondsPerRequest) {
  cgroup::SetCGroupSwitch();
  DiskStatsHistory h;
  write("proc/diskstats", diskLine("sda", 100, 1000, 10));
  ASSERT_TRUE(h.Update(env_).ok());
  clock_->Advance(3s);
  // 25 more reads and 25 more writes took 19 + 19 ms: 0.76 ms per request.
  write("proc/diskstats", diskLine("sda", 125, 1000, 29));
  ASSERT_TRUE(h.Update(env_).ok());
  EXPECT_EQ(byName(*h.Metrics(disks_))["sys.host.disk.io.await|device=sda"], 0.8);
}

TEST_F(Host, FilledDataCountsTheSpoolRecursively) {
  TempDir spool;
  fs::create_directories(spool.Join("sub"));
  WriteFile(spool.Join("sub/a"), std::string(5 << 20, 'x'));
  WriteFile(spool.Join("b"), std::string(300 << 10, 'x'));
  size_t mark = LogText().size();
  auto list = FilledDataMetrics(spool.path());
  ASSERT_TRUE(list);
  EXPECT_EQ(byName(*list)["sys.host.filled.data.volume|"], 5);
  EXPECT_EQ(CountSince(mark, "[ERROR]"), 0u);
}

// A process of the fixture: stat with `ticks` of CPU, `rss` pages, `fds` open
// descriptors and the owner's uid.
void writeTopProcess(Host& h, const std::function<void(const std::string&, const std::string&)>& w,
                     int pid, const std::string& comm, uint64_t ticks, uint64_t rssPages, int fds,
                     const std::string& rootPath) {
  (void)h;
  w(fmt::format("proc/{}/stat", pid),
    fmt::format("{} ({}) S 1 {} {} 0 -1 4194560 100 0 0 0 {} 0 0 0 20 0 1 0 500 1000000 {} "
                "18446744073709551615 0 0 0 0 0 0 0 0 0 0 0 0 17 0 0 0 0 0 0\n",
                pid, comm, pid, pid, ticks, rssPages));
  w(fmt::format("proc/{}/statm", pid), fmt::format("2000 {} 100 10 0 300 0\n", rssPages));
  w(fmt::format("proc/{}/status", pid),
    fmt::format("Name:\t{}\nUid:\t0\t0\t0\t0\nGid:\t0\t0\t0\t0\n", comm));
  w(fmt::format("proc/{}/cmdline", pid), comm + std::string(1, '\0'));
  fs::create_directories(fmt::format("{}/proc/{}/fd", rootPath, pid));
  for (int fd = 0; fd < fds; ++fd) w(fmt::format("proc/{}/fd/{}", pid, fd), "");
}

TEST_F(Host, TopShowsTheBusiestProcessesOverThePeriod) {
  auto w = [this](const std::string& rel, const std::string& c) { write(rel, c); };
  const uint64_t hz = static_cast<uint64_t>(::sysconf(_SC_CLK_TCK));
  write("proc/meminfo", "MemTotal:       1000000 kB\nMemFree:         500000 kB\n");
  // Seven processes; pids 1-5 idle, the busy ones have high ids.
  const std::vector<std::tuple<int, std::string, uint64_t>> procs = {
      {1, "init", 0},  {2, "kthreadd", 0}, {3, "idle3", 0},   {4, "idle4", 0},
      {5, "idle5", 0}, {700, "build", 0},  {800, "server", 0}};
  for (const auto& [pid, comm, t] : procs)
    writeTopProcess(*this, w, pid, comm, t, 2500, 3, path(""));
  (void)Top(env_);  // the first run starts the period
  clock_->Advance(60s);
  // Over the minute: build used 30 s of CPU, server 6 s, init 0.6 s.
  writeTopProcess(*this, w, 700, "build", 30 * hz, 2500, 4, path(""));
  writeTopProcess(*this, w, 800, "server", 6 * hz, 2500, 3, path(""));
  writeTopProcess(*this, w, 1, "init", 6 * hz / 10, 2500, 3, path(""));
  auto list = Top(env_);
  ASSERT_TRUE(list);
  ASSERT_GE(list->size(), 9u);
  auto v = byName(*list);
  EXPECT_EQ(v["sys.host.topprocess.cpu.usage|pid=700,process=build,user=root"], 50);
  EXPECT_EQ(v["sys.host.topprocess.cpu.usage|pid=800,process=server,user=root"], 10);
  EXPECT_EQ(v["sys.host.topprocess.cpu.usage|pid=1,process=init,user=root"], 1);
  // 2500 pages of the page size against 1000000 kB.
  const double mem = 2500.0 * static_cast<double>(::sysconf(_SC_PAGESIZE)) * 100 / 1024000000.0;
  EXPECT_NEAR(v["sys.host.topprocess.memory.usage|pid=700,process=build,user=root"], mem, 0.05);
  // "." and ".." are not descriptors.
  EXPECT_EQ(v["sys.host.topprocess.open.file|pid=700,process=build,user=root"], 4);
  EXPECT_EQ(list->at(0).tags(), "pid=700,process=build,user=root");
  EXPECT_EQ(list->at(3).tags(), "pid=800,process=server,user=root");
}

// ---- The agent's own CPU figure includes its children ---------------------------

TEST_F(Host, OwnCpuShareIncludesReapedChildren) {
  const int self = static_cast<int>(::getpid());
  const uint64_t hz = static_cast<uint64_t>(::sysconf(_SC_CLK_TCK));
  auto stat = [&](uint64_t utime, uint64_t cutime) {
    return fmt::format(
        "{} (agent) S 1 {} {} 0 -1 4194560 100 0 0 0 {} 0 {} 0 20 0 1 0 500 1000000 200 "
        "18446744073709551615 0 0 0 0 0 0 0 0 0 0 0 0 17 0 0 0 0 0 0\n",
        self, self, self, utime, cutime);
  };
  write(fmt::format("proc/{}/stat", self), stat(100, 0));
  write(fmt::format("proc/{}/statm", self), "2000 100 100 10 0 300 0\n");
  // During the one-second measurement the agent used 0.1 s, its children 0.2 s.
  clock_->onSleep = [&] { write(fmt::format("proc/{}/stat", self), stat(100 + hz / 10, hz / 5)); };
  ProcessCPUTable table;
  UpdateProcessStat(table, HostProcessProbe(env_, 0s));
  clock_->onSleep = nullptr;
  auto share = table.Get(self);
  ASSERT_TRUE(share.ok());
  EXPECT_NEAR(*share, 30, 0.001);
}

}  // namespace
}  // namespace agent::collect
