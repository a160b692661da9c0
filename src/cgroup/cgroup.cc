/*
 * Places the agent in a low-weight cgroup v1 CPU group and records the kernel release. StartCGroup
 * waits on env's clock, calls findCGroupsMountPoint to derive the group directory from the first
 * v1 mount, writes the weight into its cpu.shares, then moves the process in through AddTaskArm.
 * The derived paths and the release live in one mutex-guarded State. These steps write it, and the
 * accessors read it from any thread, returning empty strings until the matching step has run.
 */
#include "cgroup/cgroup.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string_view>
#include <vector>

#include "common/clock.h"
#include "common/file.h"
#include "log/log.h"

namespace agent::cgroup {

namespace {

// Appended to the parent of the first v1 mount point: a mount at "/sys/fs/cgroup/cpu,cpuacct"
// yields "/sys/fs/cgroup/cpu/quorvane3_agent".
constexpr std::string_view kGroupSuffix = "/cpu/quorvane3_agent";
// The text written into cpu.shares; writeFile truncates first, so any earlier value is replaced
// whole.
constexpr std::string_view kShares = "110";
// The code of findCGroupsMountPoint's failure when only cgroup2 is mounted.
constexpr int kOnlyUnified = 2;

// Written once during start-up while other tasks may already read them.
struct State {
  std::mutex mu;
  std::string release;
  std::string dir;
  std::string share;
};

// Function-local static, built on first use, so callers in any order find the mutex ready.
State& state() {
  static State s;
  return s;
}

// Keeps empty pieces: "a\n" gives "a" and "", and an empty input gives one empty piece, which the
// mount loop skips for having fewer than three fields.
std::vector<std::string_view> splitAll(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (true) {
    size_t p = s.find(sep, start);
    if (p == std::string_view::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, p - start));
    start = p + 1;
  }
}

// Opens for writing (creating with mode when missing, truncating) and writes data.
Status writeFile(const std::string& path, std::string_view data, mode_t mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return Status::Error("open " + path + ": " + ErrnoText(errno));
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      // errno is saved before close, which may overwrite it.
      int err = errno;
      ::close(fd);
      return Status::Error("write " + path + ": " + ErrnoText(err));
    }
    done += static_cast<size_t>(n);
  }
  if (::close(fd) != 0) return Status::Error("close " + path + ": " + ErrnoText(errno));
  return Status::OK();
}

// Standard output is unbuffered in spirit here: the lines are progress marks.
void printLine(std::string_view line) {
  fmt::print(stdout, "{}\n", line);
  std::fflush(stdout);
}

}  // namespace

void SetCGroupSwitch() {
  struct utsname u;
  if (::uname(&u) != 0) {
    logger::ERRORF("[cgroup][SetCGroupSwitch] Get uname info error: {}\n", ErrnoText(errno));
    return;
  }
  // strnlen bounds the length by the array, so the copy stops at its end even without a
  // terminating NUL.
  std::string release(u.release, ::strnlen(u.release, sizeof u.release));
  std::lock_guard g(state().mu);
  state().release = std::move(release);
}

std::string ReleaseVersion() {
  std::lock_guard g(state().mu);
  return state().release;
}

std::string CGroupDirArmCpu() {
  std::lock_guard g(state().mu);
  return state().dir;
}

std::string CGroupDirArmCpuShare() {
  std::lock_guard g(state().mu);
  return state().share;
}

Status findCGroupsMountPoint(const Env& env) {
  auto mounts = ToString(env.HostPath("/proc/self/mounts"));
  if (!mounts.ok()) {
    logger::ERROR("[cgroup][findCGroupsMountPoint] read /proc/self/mounts failed:",
                  mounts.status());
    return mounts.status();
  }
  bool unified = false;
  for (std::string_view line : splitAll(*mounts, '\n')) {
    auto fields = splitAll(line, ' ');
    // A cgroup2 line is only noted: it changes the error code when no v1 mount is found, never the
    // chosen directory.
    if (fields.size() >= 3 && fields[2] == "cgroup2") unified = true;
    if (fields.size() < 3 || fields[2] != "cgroup") continue;
    // fields[1] is the mount point; the group is placed beside the controller's mount, under its
    // parent directory.
    size_t slash = fields[1].rfind('/');
    if (slash == std::string_view::npos) continue;
    std::string dir = std::string(fields[1].substr(0, slash)) + std::string(kGroupSuffix);
    std::lock_guard g(state().mu);
    state().dir = dir;
    state().share = dir + "/cpu.shares";
    return Status::OK();
  }
  // Code 2 makes StartCGroup log at INFO and stop; code 0 is a plain failure logged as an error.
  return Status::Error("cgroup arm is not mount", unified ? kOnlyUnified : 0);
}

void StartCGroup(const Env& env) {
  env.SleepFor(std::chrono::seconds(2));
  if (Status st = findCGroupsMountPoint(env); !st.ok()) {
    if (st.code() == kOnlyUnified) {
      // Not a fault: on such hosts the service manager sets the weight.
      logger::INFO(
          "[cgroup][StartCGroup] only the unified cgroup (v2) hierarchy is mounted: the agent's "
          "CPU weight comes from its service unit (CPUWeight=)");
      return;
    }
    logger::ERROR("[cgroup][StartCGroup] start cgroup failed,", st);
    return;
  }
  const std::string share = CGroupDirArmCpuShare();
  printLine(share);
  // Mode 0755 only applies if the file has to be created; an existing cpu.shares keeps its mode.
  if (Status st = writeFile(env.HostPath(share), kShares, 0755); !st.ok()) {
    logger::ERROR("[cgroup][StartCGroup] failed to set cgroups cpu.shares,", st);
    return;
  }
  // The process joins only after the weight was written successfully.
  AddTaskArm(env, std::to_string(::getpid()));
}

void AddTaskArm(const Env& env, const std::string& pid) {
  printLine("add " + pid);
  // "cgroup.procs" moves the whole process, every thread of it; "tasks" would
  // move only the thread with this id. Threads started later stay with their
  // creator's group.
  if (Status st = writeFile(env.HostPath(CGroupDirArmCpu() + "/cgroup.procs"), pid, 0644);
      !st.ok()) {
    logger::ERROR("[cgroup][AddTask] failed to add cpu tasks,", st);
  }
}

}  // namespace agent::cgroup
