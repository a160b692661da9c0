// The process-information reader, the per-process CPU table and the updater
// lookup.
#include "collect/process_cpu.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "collect/sys/proc_info.h"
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
using testing::TempDir;

const int64_t kHz = ::sysconf(_SC_CLK_TCK);

// Builds a /proc/<pid>/stat line in the kernel layout: the name in parentheses, then utime and
// stime as fields 14 and 15, the thread count (3) as field 20 and the start time, in clock ticks
// since boot, as field 22.
std::string statLine(int pid, const std::string& comm, uint64_t utime, uint64_t stime,
                     uint64_t start) {
  return fmt::format("{} ({}) S 1 {} {} 0 -1 4194560 100 0 0 0 {} {} 0 0 20 0 3 0 {} 1000 500\n",
                     pid, comm, pid, pid, utime, stime, start);
}

TEST(ParsePidStat, NameWithBlanksAndParentheses) {
  // The name holds blanks and a stray ")", so the expected fields come out only if the name is
  // taken to end at the last ")"; ending it at the first one would shift every later field.
  auto s = sys::ParsePidStat(statLine(4242, "my (odd) name) x", 150, 50, 12345));
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(s->Comm, "my (odd) name) x");
  EXPECT_EQ(s->Utime, 150u);
  EXPECT_EQ(s->Stime, 50u);
  EXPECT_EQ(s->StartTime, 12345u);
  // A line that stops before utime and a line with no parenthesised name are both refused, not
  // read as zeros.
  EXPECT_FALSE(sys::ParsePidStat("4242 (short) S 1 2 3\n").ok());
  EXPECT_FALSE(sys::ParsePidStat("no name at all").ok());
}

// Sleeping on this clock lets the process use CPU: its stat file is rewritten
// with `used` more ticks before the time moves on.
class BusyClock : public FakeClock {
 public:
  // The fake wall time starts at a fixed second; the path and the new contents are kept for each
  // later SleepFor.
  BusyClock(std::string statPath, std::string after)
      : FakeClock(std::chrono::system_clock::time_point(std::chrono::seconds(1700000000))),
        statPath_(std::move(statPath)),
        after_(std::move(after)) {}
  // The stat file is rewritten before the fake sleep, so a reader that samples, sleeps on this
  // clock and samples again sees the added ticks as used during the sleep.
  bool SleepFor(std::chrono::nanoseconds d, std::stop_token stop) override {
    testing::WriteFile(statPath_, after_);
    return FakeClock::SleepFor(d, stop);
  }

 private:
  std::string statPath_, after_;
};

class ProcTree : public ::testing::Test {
 protected:
  // Process 4242 has used 100 + 50 ticks and started 5 seconds after boot; statm's second field
  // gives 3072 resident pages; /proc/stat's btime is the boot time in seconds. Process 77 is a
  // directory with no files, as left by a process that ends between the listing and the reads.
  void SetUp() override {
    std::filesystem::create_directories(dir_.path() + "/proc/4242");
    testing::WriteFile(dir_.path() + "/proc/4242/stat", statLine(4242, "agent", 100, 50, 5 * kHz));
    testing::WriteFile(dir_.path() + "/proc/4242/statm", "9000 3072 100 10 0 500 0\n");
    testing::WriteFile(dir_.path() + "/proc/stat", "cpu 1 2 3 4\nbtime 1700000000\n");
    std::filesystem::create_directories(dir_.path() + "/proc/77");  // no files
  }
  // The tree, read on `clock`.
  Env env(std::shared_ptr<Clock> clock) const { return Env(std::move(clock), dir_.path()); }
  TempDir dir_;
};

TEST_F(ProcTree, CpuShareOverOneSecondMemoryAndCreationTime) {
  // Three quarters of a CPU over the second.
  const Env e = env(
      std::make_shared<BusyClock>(dir_.path() + "/proc/4242/stat",
                                  statLine(4242, "agent", 100 + kHz / 2, 50 + kHz / 4, 5 * kHz)));
  auto h = sys::ProcessHandle::New(e, 4242);
  ASSERT_TRUE(h.ok());
  // With kHz at 100, utime grows by 50 and stime by 25 over the one-second sleep: 75 of 100 ticks,
  // so 75 percent.
  EXPECT_DOUBLE_EQ(GetPIDCPUPercent(e, 4242), 75);
  auto rss = h->RSS();
  ASSERT_TRUE(rss.ok());
  EXPECT_EQ(*rss, 3072u * static_cast<uint64_t>(::sysconf(_SC_PAGESIZE)));
  // GetMemUsage is the same resident size shifted right by 20 bits, that is, whole MiB rounded
  // down.
  EXPECT_EQ(*GetMemUsage(*h), (3072u * static_cast<uint64_t>(::sysconf(_SC_PAGESIZE))) >> 20);
  // Milliseconds since the epoch: (btime 1700000000 + 5 * kHz / kHz seconds) * 1000 =
  // 1700000005000.
  EXPECT_EQ(*h->CreateTime(), 1700000005000);
}

TEST_F(ProcTree, FailuresGiveZeroAndALine) {
  const Env e = env(std::make_shared<FakeClock>(std::chrono::system_clock::time_point{}));
  size_t mark = LogText().size();
  // Pid 999 has no directory, so the handle cannot be made; the result is 0 with exactly one error
  // line.
  EXPECT_EQ(GetPIDCPUPercent(e, 999), 0);
  EXPECT_EQ(CountSince(mark,
                       "[ERROR][funcs][GetPIDCPUPercent] Get process error: process not "
                       "exist \n"),
            1u);
  // Pid 77 has a directory, so the handle is made, but opening its stat file fails; this gives 0
  // and a different line, also exactly once.
  EXPECT_EQ(GetPIDCPUPercent(e, 77), 0);
  EXPECT_EQ(CountSince(mark, "[ERROR][funcs][GetPIDCPUPercent] Get process percent error: open "),
            1u);
  auto h = sys::ProcessHandle::New(e, 77);
  ASSERT_TRUE(h.ok());
  EXPECT_FALSE(GetMemUsage(*h).ok());
  EXPECT_FALSE(h->CreateTime().ok());
  // Pid 0 is refused when the handle is made.
  EXPECT_FALSE(sys::ProcessHandle::New(e, 0).ok());
}

// The real reader against this test process.
TEST(ProcessHandle, ThisProcess) {
  auto h = sys::ProcessHandle::New(Env::Default(), static_cast<int32_t>(::getpid()));
  ASSERT_TRUE(h.ok());
  EXPECT_GT(*h->RSS(), 0u);
  int64_t created = *h->CreateTime();
  // The creation time must lie between an hour ago and one second from now, which allows for
  // rounding of NowUnix to whole seconds.
  EXPECT_LE(created, Env::Default().NowUnix() * 1000 + 1000);
  EXPECT_GT(created, Env::Default().NowUnix() * 1000 - 3600 * 1000);
}

TEST(ProcessCPUTable, StoresAndReportsMissingIds) {
  ProcessCPUTable t;
  size_t mark = LogText().size();
  // An unknown pid yields an error status and logs one error line.
  auto missing = t.Get(5);
  EXPECT_EQ(missing.status().message(), "[getProcessStat] GProcessCPUMap no this pid");
  EXPECT_EQ(CountSince(mark, "[ERROR][funcs][getProcessStat] Pid is not existed.\n"), 1u);
  t.Add(5, 1.5);
  // A second Add for the same pid replaces the first value and does not add to it.
  t.Add(5, 2.5);
  EXPECT_EQ(*t.Get(5), 2.5);
}

// The agent's own pid is 100 and every measurement returns -4: the agent's share is stored as 0,
// and the updater's share is stored as measured, -4. A failed lookup or an id that does not parse
// as a number leaves only the agent's entry.
TEST(UpdateProcessStat, OwnShareNeverNegativeUpdaterAsMeasured) {
  struct Case {
    const char* name;
    Result<std::string> updater;
    std::map<int32_t, double> want;
  } cases[] = {
      {"no updater", Status::Error("process not exist"), {{100, 0}}},
      {"one updater", std::string("200"), {{100, 0}, {200, -4}}},
      {"updater id not a number", std::string("2x"), {{100, 0}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ProcessCPUTable t;
    std::vector<int32_t> measured;
    ProcessProbe probe{
        [] { return 100; },
        [&] { return c.updater; },
        [&](int32_t pid) {
          measured.push_back(pid);
          return -4.0;
        },
        [](int32_t) { return uint64_t{0}; },
    };
    UpdateProcessStat(t, probe);
    EXPECT_EQ(t.Snapshot(), c.want);
  }
}

// Processes whose command line holds a text unique to this test run.
TEST(PidOf, NoneOneOrSeveralMatches) {
  const Env host;
  // The pid and the current second make the token unique, so no other process on the host matches
  // it.
  const std::string token = fmt::format("pidof-probe-{}-{}", ::getpid(), Env::Default().NowUnix());
  EXPECT_EQ(pidOf(host, token).status().message(), "process not exist");

  // The ":" no-op only carries the token in the shell's argument list, so pidOf can find it while
  // the sleep runs.
  testing::Child one({"/bin/sh", "-c", "sleep 30; : " + token});
  Result<std::string> found = Status::Error("");
  // Polled for up to 10 s because the child may not have started when the first lookup runs.
  EXPECT_TRUE(testing::WaitFor(
      [&] {
        found = pidOf(host, token);
        return found.ok();
      },
      10s));
  EXPECT_EQ(*found, std::to_string(one.pid()));

  testing::Child two({"/bin/sh", "-c", "sleep 30; : " + token});
  // Two children carrying the same token make the lookup fail with "multiple process" instead of
  // picking one.
  EXPECT_TRUE(testing::WaitFor(
      [&] { return pidOf(host, token).status().message() == "multiple process"; }, 10s));
}

}  // namespace
}  // namespace agent::collect
