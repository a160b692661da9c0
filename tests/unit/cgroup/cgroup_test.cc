/*
 * Exercises the v1 cgroup setup against a fake host root. Each fixture writes a mount table under
 * a temp directory, and an Env built from that root and a FakeClock sends findCGroupsMountPoint,
 * StartCGroup and AddTaskArm there instead of the real /proc and /sys. CGroupDirArmCpu only reads
 * back what findCGroupsMountPoint found, so the lookup has to run before anything that uses the
 * group directory. Results are checked three ways: captured standard output, files written under
 * the root, and lines in the agent log, which is read back after a flush. One test instead moves
 * the process on the host's real writable cpu hierarchy, and one checks the recorded kernel
 * release.
 */
#include "cgroup/cgroup.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/clock.h"
#include "common/file.h"
#include "log/log.h"
#include "support/test_util.h"

namespace agent::cgroup {
namespace {

using agent::testing::ReadFile;
using agent::testing::TempDir;
using agent::testing::WriteFile;
using ::testing::HasSubstr;
using ::testing::Not;

// The first cgroup-type line is the systemd one at /sys/fs/cgroup/systemd. Its parent
// /sys/fs/cgroup, plus cpu and the group name, gives kGroup, so the later cpu,cpuacct line does
// not change the result.
const char kV1Mounts[] =
    "sysfs /sys sysfs rw,nosuid 0 0\n"
    "tmpfs /sys/fs/cgroup tmpfs ro,mode=755 0 0\n"
    "cgroup /sys/fs/cgroup/systemd cgroup rw,xattr,name=systemd 0 0\n"
    "cgroup /sys/fs/cgroup/cpu,cpuacct cgroup rw,cpu,cpuacct 0 0\n";

// The group directory the lookup yields for kV1Mounts, as a path under the fake root.
const char kGroup[] = "/sys/fs/cgroup/cpu/quorvane3_agent";

// A host root holding a mount table, a fake clock and the agent log in a file.
class CGroupTest : public ::testing::Test {
 protected:
  // Each test gets a fresh clock, an Env rooted at its own temp directory and a log file at debug
  // level, so INFO lines are written and can be checked.
  void SetUp() override {
    // Time starts at the epoch; the tests only read how long StartCGroup slept on it.
    clock_ = std::make_shared<FakeClock>(std::chrono::system_clock::time_point{});
    env_ = Env(clock_, root_.path());
    logger::Options o;
    o.dir = logDir_.path();
    o.prefix = "t_";
    o.suffix = ".log";
    o.level = "debug";
    // A failed logger start aborts the test before any check against Log() could pass or fail by
    // accident.
    ASSERT_TRUE(logger::TryInitLogger(o).ok());
  }
  // Every read of /proc/self/mounts through env_ lands on this file under root_.
  void Mounts(const std::string& text) { WriteFile(root_.Join("proc/self/mounts"), text); }
  // StartCGroup does not create the group directory (see MissingGroupDirStopsBeforeAddingTask), so
  // tests that expect the writes to land create it here.
  void MakeGroupDir() { std::filesystem::create_directories(root_.path() + kGroup); }
  std::string Host(const std::string& p) { return root_.path() + p; }
  // The flush makes lines logged just before visible in the file.
  std::string Log() {
    logger::Flush();
    return ReadFile(logger::CurrentFile());
  }
  // Runs StartCGroup and returns what it printed on standard output.
  std::string Start() {
    ::testing::internal::CaptureStdout();
    StartCGroup(env_);
    return ::testing::internal::GetCapturedStdout();
  }

  TempDir root_;
  TempDir logDir_;
  std::shared_ptr<FakeClock> clock_;
  Env env_;  // root_ on clock_
};

// Each case rewrites the mount table and reruns the lookup. The result is the parent of the first
// usable cgroup mount, plus cpu and the group name: /cg/cpu gives /cg/cpu/..., and a mount at /cpu
// has parent / and gives /cpu/... with no doubled slash.
TEST_F(CGroupTest, FindMountPoint) {
  struct Case {
    const char* name;
    std::string mounts;
    std::string want;  // empty: not found
  } cases[] = {
      {"first cgroup line wins", kV1Mounts, kGroup},
      {"short and slashless lines skipped",
       "none\ncgroup nodir cgroup rw 0 0\ncgroup /cg/cpu cgroup rw 0 0\n",
       "/cg/cpu/quorvane3_agent"},
      {"mount at the root directory", "cgroup /cpu cgroup rw 0 0\n", "/cpu/quorvane3_agent"},
      {"cgroup2 only", "cgroup2 /sys/fs/cgroup cgroup2 rw,nsdelegate 0 0\n", ""},
      {"empty table", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Mounts(c.mounts);
    Status st = findCGroupsMountPoint(env_);
    if (c.want.empty()) {
      ASSERT_FALSE(st.ok());
      // A cgroup2-only table and an empty one fail with the same message.
      EXPECT_EQ(st.message(), "cgroup arm is not mount");
      continue;
    }
    ASSERT_TRUE(st.ok()) << st.ToString();
    EXPECT_EQ(CGroupDirArmCpu(), c.want);
    // The shares file is always the group directory plus /cpu.shares.
    EXPECT_EQ(CGroupDirArmCpuShare(), c.want + "/cpu.shares");
  }
}

// No mounts file is written under root_, so the read fails and the log carries the open error.
TEST_F(CGroupTest, UnreadableMountTableIsLogged) {
  EXPECT_FALSE(findCGroupsMountPoint(env_).ok());
  EXPECT_THAT(Log(),
              HasSubstr("[cgroup][findCGroupsMountPoint] read /proc/self/mounts failed: open "));
}

TEST_F(CGroupTest, StartWritesWeightAndPid) {
  Mounts(kV1Mounts);
  MakeGroupDir();
  std::string pid = std::to_string(::getpid());

  EXPECT_EQ(Start(), std::string(kGroup) + "/cpu.shares\nadd " + pid + "\n");
  EXPECT_EQ(clock_->Slept(), std::chrono::seconds(2));
  EXPECT_EQ(ReadFile(Host(std::string(kGroup) + "/cpu.shares")), "110");
  EXPECT_EQ(ReadFile(Host(std::string(kGroup) + "/cgroup.procs")), pid);
  EXPECT_FALSE(IsExist(Host(std::string(kGroup) + "/tasks")));
}

// Existing content is replaced, not appended to: a trailing newline and a foreign pid are both
// gone, and each file holds only the new value.
TEST_F(CGroupTest, StartRewritesExistingFiles) {
  Mounts(kV1Mounts);
  WriteFile(Host(std::string(kGroup) + "/cpu.shares"), "1024\n");
  WriteFile(Host(std::string(kGroup) + "/cgroup.procs"), "123456789");
  Start();
  EXPECT_EQ(ReadFile(Host(std::string(kGroup) + "/cpu.shares")), "110");
  EXPECT_EQ(ReadFile(Host(std::string(kGroup) + "/cgroup.procs")), std::to_string(::getpid()));
}

// Hosts with only the unified hierarchy are no failure: one INFO line says
// where the weight comes from instead.
TEST_F(CGroupTest, OnlyCGroup2SaysSoAtInfoAndWritesNothing) {
  Mounts("cgroup2 /sys/fs/cgroup cgroup2 rw,nsdelegate 0 0\n");
  EXPECT_EQ(Start(), "");
  std::string log = Log();
  EXPECT_THAT(log, HasSubstr("[INFO][cgroup][StartCGroup] only the unified cgroup (v2) hierarchy "
                             "is mounted: the agent's CPU weight comes from its service unit "
                             "(CPUWeight=)\n"));
  EXPECT_THAT(log, Not(HasSubstr("[ERROR]")));
  // No cpu directory appears under the fake root, so nothing was created.
  EXPECT_FALSE(IsExist(Host("/sys/fs/cgroup/cpu")));
}

// A table with no cgroup mount of either kind logs the lookup's message as an error and prints
// nothing.
TEST_F(CGroupTest, NoCGroupAtAllIsAnError) {
  Mounts("sysfs /sys sysfs rw,nosuid 0 0\n");
  EXPECT_EQ(Start(), "");
  EXPECT_THAT(Log(),
              HasSubstr("[cgroup][StartCGroup] start cgroup failed, cgroup arm is not mount\n"));
}

// The shares path is printed before the open fails. AddTask is then never reached, so no "add"
// line follows and no tasks file appears.
TEST_F(CGroupTest, MissingGroupDirStopsBeforeAddingTask) {
  Mounts(kV1Mounts);
  EXPECT_EQ(Start(), std::string(kGroup) + "/cpu.shares\n");
  EXPECT_THAT(Log(), HasSubstr("[cgroup][StartCGroup] failed to set cgroups cpu.shares, open "));
  EXPECT_FALSE(IsExist(Host(std::string(kGroup) + "/tasks")));
}

TEST_F(CGroupTest, AddTaskFailureIsLogged) {
  Mounts(kV1Mounts);
  // The lookup must run first so that AddTaskArm has a group directory. That directory does not
  // exist, so the open fails after "add 42" is printed.
  ASSERT_TRUE(findCGroupsMountPoint(env_).ok());
  ::testing::internal::CaptureStdout();
  AddTaskArm(env_, "42");
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "add 42\n");
  EXPECT_THAT(Log(), HasSubstr("[cgroup][AddTask] failed to add cpu tasks, open "));
}

// The thread ids listed in a cgroup file ("tasks" or "cgroup.procs").
std::set<std::string> Ids(const std::string& path) {
  // Empty lines are dropped, so the set holds only ids.
  std::set<std::string> out;
  std::istringstream in(ReadFile(path));
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) out.insert(line);
  return out;
}

std::set<std::string> OwnThreads() {
  // Each entry of /proc/self/task is one thread id of this process, the main thread included.
  std::set<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task"))
    out.insert(e.path().filename().string());
  return out;
}

// This process's group in the v1 cpu hierarchy, from /proc/self/cgroup.
std::string OwnCpuGroup() {
  std::istringstream in(ReadFile("/proc/self/cgroup"));
  for (std::string line; std::getline(in, line);) {
    // Lines have the form id:controllers:path; a and b are the first two colons.
    auto a = line.find(':'), b = line.find(':', a + 1);
    if (a == std::string::npos || b == std::string::npos) continue;
    // Wrapping the field in commas matches cpu only as a whole item: "cpu,cpuacct" becomes
    // ",cpu,cpuacct," and matches, while ",cpuacct," does not.
    std::string ctrls = "," + line.substr(a + 1, b - a - 1) + ",";
    if (ctrls.find(",cpu,") != std::string::npos) return line.substr(b + 1);
  }
  // Empty when no line lists cpu, for example on a host with only the unified hierarchy; the test
  // then skips.
  return "";
}

// On a host with a writable v1 cpu hierarchy: the real move takes every
// thread of the process, and a thread started afterwards is in the group too.
// The group is a throw-away one reached through the agent's group name.
TEST(CGroupV1, MovesEveryThreadOfTheProcess) {
  const std::string cpuRoot = "/sys/fs/cgroup/cpu";
  const std::string own = OwnCpuGroup();
  const std::string group = cpuRoot + "/agent_test_" + std::to_string(::getpid());
  // Skips when the hierarchy has no cgroup.procs, when this process has no v1 cpu group, or when
  // the throw-away group cannot be made.
  if (!std::filesystem::exists(cpuRoot + "/cgroup.procs") || own.empty() ||
      ::mkdir(group.c_str(), 0755) != 0) {
    GTEST_SKIP() << "no writable cgroup v1 cpu hierarchy at " << cpuRoot << " ("
                 << std::strerror(errno) << ")";
  }
  TempDir root;
  std::filesystem::create_directories(root.Join("sys/fs/cgroup/cpu"));
  // The fake root's agent group is a symlink to the real throw-away group, so writes through the
  // agent's path reach the kernel's files.
  std::filesystem::create_directory_symlink(group, root.Join("sys/fs/cgroup/cpu/quorvane3_agent"));
  WriteFile(root.Join("proc/self/mounts"), kV1Mounts);
  const Env host(root.path());

  // Three idle threads exist before the move; with the main thread, that makes at least four ids.
  std::atomic<bool> release{false};
  std::vector<std::thread> threads;
  for (int i = 0; i < 3; ++i)
    threads.emplace_back([&] {
      while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    });
  // For kV1Mounts the lookup yields /sys/fs/cgroup/cpu/<group>, which under the fake root is the
  // symlink.
  ASSERT_TRUE(findCGroupsMountPoint(host).ok());
  ::testing::internal::CaptureStdout();
  AddTaskArm(host, std::to_string(::getpid()));
  ::testing::internal::GetCapturedStdout();
  // Threads are listed after the move, and each one must already be in the group's tasks file.
  std::set<std::string> before = OwnThreads();
  std::set<std::string> inGroup = Ids(group + "/tasks");

  // A thread started after the move: its id is in the group while it runs.
  std::atomic<pid_t> laterTid{0};
  // The new thread sets laterTid itself. The wait below ensures its id is known before the tasks
  // file is read.
  threads.emplace_back([&] {
    laterTid = ::gettid();
    while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  });
  while (laterTid == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const std::string later = std::to_string(laterTid.load());
  std::set<std::string> afterLater = Ids(group + "/tasks");
  // Threads are released only after both reads, so every listed id is still live when read.
  release = true;
  for (auto& t : threads) t.join();

  // Back where the process came from, then the group can go.
  std::ofstream(cpuRoot + (own == "/" ? "" : own) + "/cgroup.procs") << ::getpid() << std::flush;
  // rmdir of a cgroup fails while it still has members, so this also confirms the move back.
  EXPECT_EQ(::rmdir(group.c_str()), 0) << std::strerror(errno);

  for (const auto& tid : before) EXPECT_TRUE(inGroup.count(tid)) << "thread " << tid << " stayed";
  // The three helper threads plus the main thread.
  EXPECT_GE(inGroup.size(), 4u);
  EXPECT_TRUE(afterLater.count(later)) << "thread started after the move is elsewhere";
}

TEST(SetCGroupSwitch, RecordsKernelRelease) {
  struct utsname u;
  ASSERT_EQ(::uname(&u), 0);
  // SetCGroupSwitch records uname's release, and ReleaseVersion returns it afterwards.
  SetCGroupSwitch();
  EXPECT_EQ(ReleaseVersion(), u.release);
  EXPECT_FALSE(ReleaseVersion().empty());
}

}  // namespace
}  // namespace agent::cgroup
