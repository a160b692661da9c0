#include "exec/command.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <sstream>
#include <string>
#include <vector>

#include "common/file.h"
#include "support/test_util.h"
#include "support/log_capture.h"

namespace agent::exec {
namespace {

using namespace std::chrono_literals;

struct RunOutcome {
  Status err;
  bool timedOut;
  std::string out;
  std::string errText;
  pid_t pid;
};

RunOutcome runShell(const std::string& line, std::chrono::nanoseconds timeout) {
  Command cmd = Command::Shell(line);
  cmd.CaptureStdout();
  cmd.CaptureStderr();
  cmd.SetNewProcessGroup();
  Status started = cmd.Start();
  EXPECT_TRUE(started.ok()) << started.ToString();
  auto [err, timedOut] = CmdRunWithTimeout(cmd, timeout, NewJobId());
  return {err, timedOut, timedOut ? "" : cmd.Stdout(), timedOut ? "" : cmd.Stderr(), cmd.Pid()};
}

// Processes of group `pgid` that are still running (zombies waiting for
// whichever parent reaps them do not count; the leader must be gone entirely).
std::vector<pid_t> liveMembers(pid_t pgid) {
  std::vector<pid_t> live;
  DIR* d = opendir("/proc");
  if (!d) return live;
  while (dirent* e = readdir(d)) {
    char* end;
    long pid = strtol(e->d_name, &end, 10);
    if (*end != '\0' || pid <= 0) continue;
    // The process may end between the listing and the read; that read fails
    // with ESRCH, which must count as gone rather than abort the test.
    auto stat = agent::ToString("/proc/" + std::string(e->d_name) + "/stat");
    if (!stat.ok()) continue;
    const std::string& text = *stat;
    auto close = text.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(text.substr(close + 2));
    char state;
    long ppid, pgrp;
    if (!(rest >> state >> ppid >> pgrp)) continue;
    if (pgrp == pgid && (state != 'Z' || pid == pgid)) live.push_back(static_cast<pid_t>(pid));
  }
  closedir(d);
  return live;
}

TEST(CmdRunWithTimeout, FinishedCommands) {
  struct Case {
    std::string line;
    bool ok;
    std::string err;
    std::string out;
    std::string errText;
  } cases[] = {
      {"echo hi", true, "", "hi\n", ""},
      {"echo partial; exit 1", false, "exit status 1", "partial\n", ""},
      {"echo oops >&2; exit 3", false, "exit status 3", "", "oops\n"},
      // Far more than a pipe holds: the runner must read while the child writes.
      {"head -c 1000000 /dev/zero | tr '\\0' x", true, "", std::string(1000000, 'x'), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    RunOutcome r = runShell(c.line, 30s);
    EXPECT_FALSE(r.timedOut);
    EXPECT_EQ(r.err.ok(), c.ok);
    EXPECT_EQ(r.err.message(), c.err);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.errText, c.errText);
  }
}

TEST(CmdRunWithTimeout, OverrunningPipelineLeavesNoSurvivor) {
  size_t mark = testing::LogText().size();
  RunOutcome r = runShell("sleep 10 | sleep 10", 300ms);
  EXPECT_EQ(testing::CountSince(mark, "[WARN][plugins][CmdRunWithTimeout] timeout, process:"), 1u);
  EXPECT_TRUE(r.timedOut);
  EXPECT_TRUE(r.err.ok()) << r.err.ToString();
  ASSERT_GT(r.pid, 0);
  EXPECT_TRUE(testing::WaitFor([&] { return liveMembers(r.pid).empty(); }, 8000ms))
      << "group " << r.pid << " still has " << liveMembers(r.pid).size() << " processes";
}

TEST(CmdRunWithTimeout, NotStartedFailsAtOnce) {
  for (std::string program : {"/nonexistent/program", "no-such-program-on-path"}) {
    SCOPED_TRACE(program);
    Command cmd(program, {});
    cmd.CaptureStdout();
    cmd.SetNewProcessGroup();
    EXPECT_FALSE(cmd.Start().ok());
    auto [err, timedOut] = CmdRunWithTimeout(cmd, 30s, 1);
    EXPECT_FALSE(timedOut);
    EXPECT_EQ(err.message(), "exec: not started");
  }
}

// The agent blocks its stop signals in every thread; a command must not
// inherit that mask, or it could not be terminated normally.
TEST(CmdRunWithTimeout, ChildStartsWithDefaultSignals) {
  sigset_t term, old;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &term, &old);
  RunOutcome r = runShell("kill -TERM $$; sleep 5; echo survived", 30s);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  EXPECT_FALSE(r.timedOut);
  EXPECT_EQ(r.err.message(), "signal: terminated");
  EXPECT_EQ(r.out, "");
}

// Without its own group the child cannot be killed through the group: the
// runner reports the failed kill and still flags the time-out.
TEST(CmdRunWithTimeout, KillFailureIsReported) {
  Command cmd = Command::Shell("sleep 1");
  ASSERT_TRUE(cmd.Start().ok());
  pid_t pid = cmd.Pid();
  size_t mark = testing::LogText().size();
  auto [err, timedOut] = CmdRunWithTimeout(cmd, 50ms, 7);
  EXPECT_TRUE(timedOut);
  EXPECT_FALSE(err.ok());
  EXPECT_EQ(
      testing::CountSince(mark, "[ERROR][plugins][CmdRunWithTimeout] kill process:" + cmd.Path() +
                                    " failed, error:" + err.message() + ",jobid:7"),
      1u);
  // The child ends on its own and is reaped in the background.
  EXPECT_TRUE(testing::WaitFor([&] { return ::kill(pid, 0) != 0; }, 8000ms));
}

// Entries of a /proc directory (descriptors, threads) of this process.
size_t countEntries(const std::string& dir) {
  size_t n = 0;
  DIR* d = opendir(dir.c_str());
  if (!d) return 0;
  while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
  closedir(d);
  return n;
}

// Children of this process that have exited and are not reaped.
size_t zombieChildren() {
  size_t n = 0;
  DIR* d = opendir("/proc");
  if (!d) return 0;
  while (dirent* e = readdir(d)) {
    auto stat = agent::ToString("/proc/" + std::string(e->d_name) + "/stat");
    if (!stat.ok()) continue;
    auto close = stat->rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat->substr(close + 2));
    char state;
    long ppid;
    if ((rest >> state >> ppid) && state == 'Z' && ppid == ::getpid()) ++n;
  }
  closedir(d);
  return n;
}

// A command whose background process keeps standard output open after the
// command itself has ended: the command is reported as finished with its
// output, and nothing of the run stays behind (no zombie, thread or pipe),
// also when the background process has left the command's process group.
TEST(CmdRunWithTimeout, ABackgroundProcessHoldingStdoutLeavesNothingBehind) {
  struct Case {
    const char* line;
    int runs;
  } cases[] = {
      {"setsid sleep 8 & echo done", 100},  // out of the group: it cannot be killed with it
      {"sleep 30 & echo done", 3},          // in the group: killed with it
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    const size_t fds = countEntries("/proc/self/fd");
    const size_t threads = countEntries("/proc/self/task");
    for (int i = 0; i < c.runs; ++i) {
      RunOutcome r = runShell(c.line, 4s);
      ASSERT_FALSE(r.timedOut) << "run " << i;
      ASSERT_TRUE(r.err.ok()) << r.err.ToString();
      ASSERT_EQ(r.out, "done\n");
      EXPECT_TRUE(testing::WaitFor([&] { return liveMembers(r.pid).empty(); }, 8000ms));
    }
    EXPECT_EQ(zombieChildren(), 0u);
    EXPECT_EQ(countEntries("/proc/self/task"), threads);
    EXPECT_EQ(countEntries("/proc/self/fd"), fds);
  }
}

// Captured output is bounded: a command that writes more fails with a clear
// error instead of filling memory, and is not left running.
TEST(CmdRunWithTimeout, CapturedOutputIsCapped) {
  RunOutcome r = runShell("head -c 20000000 /dev/zero; sleep 30", 60s);
  EXPECT_FALSE(r.timedOut);
  EXPECT_EQ(r.err.message(), "output exceeds 16777216 bytes");
  EXPECT_LE(r.out.size(), 16777216u);
  EXPECT_TRUE(testing::WaitFor([&] { return liveMembers(r.pid).empty(); }, 8000ms));
}

// Outside values reach the shell as one literal word, whatever they hold.
TEST(ShellQuote, KeepsValuesLiteral) {
  testing::TempDir dir;
  std::string marker = dir.Join("touched");
  for (std::string value : {std::string("plain"), std::string("two words"), std::string("it's"),
                            std::string("'; touch ") + marker + "; '", "$(touch " + marker + ")",
                            "`touch " + marker + "`", std::string("a\\nb\n\"*?"), std::string()}) {
    SCOPED_TRACE(value);
    RunOutcome r = runShell("printf %s " + ShellQuote(value), 30s);
    EXPECT_TRUE(r.err.ok());
    EXPECT_EQ(r.out, value);
  }
  EXPECT_FALSE(IsExist(marker));
}

}  // namespace
}  // namespace agent::exec
