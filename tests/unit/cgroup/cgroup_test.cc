#include "cgroup/cgroup.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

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

const char kV1Mounts[] =
    "sysfs /sys sysfs rw,nosuid 0 0\n"
    "tmpfs /sys/fs/cgroup tmpfs ro,mode=755 0 0\n"
    "cgroup /sys/fs/cgroup/systemd cgroup rw,xattr,name=systemd 0 0\n"
    "cgroup /sys/fs/cgroup/cpu,cpuacct cgroup rw,cpu,cpuacct 0 0\n";

const char kGroup[] = "/sys/fs/cgroup/cpu/quorvane3_agent";

// A host root holding a mount table, a fake clock and the agent log in a file.
class CGroupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetHostRoot(root_.path());
    clock_ = std::make_shared<FakeClock>(std::chrono::system_clock::time_point{});
    SetClockForTest(clock_);
    logger::Options o;
    o.dir = logDir_.path();
    o.prefix = "t_";
    o.suffix = ".log";
    o.level = "debug";
    ASSERT_TRUE(logger::TryInitLogger(o).ok());
  }
  void TearDown() override {
    SetClockForTest(nullptr);
    SetHostRoot("/");
  }
  void Mounts(const std::string& text) { WriteFile(root_.Join("proc/self/mounts"), text); }
  void MakeGroupDir() { std::filesystem::create_directories(root_.path() + kGroup); }
  std::string Host(const std::string& p) { return root_.path() + p; }
  std::string Log() {
    logger::Flush();
    return ReadFile(logger::CurrentFile());
  }
  // Runs StartCGroup and returns what it printed on standard output.
  std::string Start() {
    ::testing::internal::CaptureStdout();
    StartCGroup();
    return ::testing::internal::GetCapturedStdout();
  }

  TempDir root_;
  TempDir logDir_;
  std::shared_ptr<FakeClock> clock_;
};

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
    Status st = findCGroupsMountPoint();
    if (c.want.empty()) {
      ASSERT_FALSE(st.ok());
      EXPECT_EQ(st.message(), "cgroup arm is not mount");
      continue;
    }
    ASSERT_TRUE(st.ok()) << st.ToString();
    EXPECT_EQ(CGroupDirArmCpu(), c.want);
    EXPECT_EQ(CGroupDirArmCpuShare(), c.want + "/cpu.shares");
  }
}

TEST_F(CGroupTest, UnreadableMountTableIsLogged) {
  EXPECT_FALSE(findCGroupsMountPoint().ok());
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
  EXPECT_EQ(ReadFile(Host(std::string(kGroup) + "/tasks")), pid);
}

TEST_F(CGroupTest, StartRewritesExistingFiles) {
  Mounts(kV1Mounts);
  WriteFile(Host(std::string(kGroup) + "/cpu.shares"), "1024\n");
  WriteFile(Host(std::string(kGroup) + "/tasks"), "123456789");
  Start();
  EXPECT_EQ(ReadFile(Host(std::string(kGroup) + "/cpu.shares")), "110");
  EXPECT_EQ(ReadFile(Host(std::string(kGroup) + "/tasks")), std::to_string(::getpid()));
}

TEST_F(CGroupTest, OnlyCGroup2LogsAndWritesNothing) {
  Mounts("cgroup2 /sys/fs/cgroup cgroup2 rw,nsdelegate 0 0\n");
  EXPECT_EQ(Start(), "");
  EXPECT_THAT(Log(),
              HasSubstr("[cgroup][StartCGroup] start cgroup failed, cgroup arm is not mount\n"));
  EXPECT_FALSE(IsExist(Host("/sys/fs/cgroup/cpu")));
}

TEST_F(CGroupTest, MissingGroupDirStopsBeforeAddingTask) {
  Mounts(kV1Mounts);
  EXPECT_EQ(Start(), std::string(kGroup) + "/cpu.shares\n");
  EXPECT_THAT(Log(), HasSubstr("[cgroup][StartCGroup] failed to set cgroups cpu.shares, open "));
  EXPECT_FALSE(IsExist(Host(std::string(kGroup) + "/tasks")));
}

TEST_F(CGroupTest, AddTaskFailureIsLogged) {
  Mounts(kV1Mounts);
  ASSERT_TRUE(findCGroupsMountPoint().ok());
  ::testing::internal::CaptureStdout();
  AddTaskArm("42");
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "add 42\n");
  EXPECT_THAT(Log(), HasSubstr("[cgroup][AddTask] failed to add cpu tasks, open "));
}

TEST(SetCGroupSwitch, RecordsKernelRelease) {
  struct utsname u;
  ASSERT_EQ(::uname(&u), 0);
  SetCGroupSwitch();
  EXPECT_EQ(ReleaseVersion(), u.release);
  EXPECT_FALSE(ReleaseVersion().empty());
}

}  // namespace
}  // namespace agent::cgroup
