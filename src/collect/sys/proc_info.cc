#include "collect/sys/proc_info.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <memory>

#include "collect/sys/fields.h"
#include "common/clock.h"
#include "common/file.h"

namespace agent::collect::sys {
namespace {

uint64_t pageSize() {
  static const uint64_t size = [] {
    long v = ::sysconf(_SC_PAGESIZE);
    return v > 0 ? static_cast<uint64_t>(v) : 4096;
  }();
  return size;
}

bool allDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};

// The entry names of a directory, "." and ".." left out.
Result<std::vector<std::string>> entryNames(const std::string& dir) {
  std::unique_ptr<DIR, DirCloser> d(::opendir(dir.c_str()));
  if (!d) return Status::Error("open " + dir + ": " + ErrnoText(errno));
  std::vector<std::string> names;
  errno = 0;
  while (dirent* e = ::readdir(d.get())) {
    std::string_view n = e->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
  }
  if (errno != 0) return Status::Error("readdirent " + dir + ": " + ErrnoText(errno));
  return names;
}

struct Fd {
  explicit Fd(int f) : fd(f) {}
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int fd;
};

// The whole of file `name` of directory `dfd` into `buf` (its capacity kept
// from one call to the next); 0, or why it could not be read.
int readAt(int dfd, const char* name, std::string& buf) {
  Fd f(::openat(dfd, name, O_RDONLY | O_CLOEXEC));
  buf.clear();
  if (f.fd < 0) return errno;
  size_t len = 0;
  for (;;) {
    if (buf.size() < len + 4096) buf.resize(len + 4096);
    ssize_t n = ::read(f.fd, buf.data() + len, buf.size() - len);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      buf.clear();
      return err;
    }
    if (n == 0) break;
    len += static_cast<size_t>(n);
  }
  buf.resize(len);
  return 0;
}

// The entries of the task directory of process directory `dfd` whose names
// start with a digit (thread ids), or minus why it could not be listed.
int64_t taskEntries(int dfd) {
  const int fd = ::openat(dfd, "task", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return -errno;
  std::unique_ptr<DIR, DirCloser> d(::fdopendir(fd));
  if (!d) {
    const int err = errno;
    ::close(fd);
    return -err;
  }
  int64_t n = 0;
  errno = 0;
  while (dirent* e = ::readdir(d.get()))
    if (e->d_name[0] >= '0' && e->d_name[0] <= '9') ++n;
  if (errno != 0) return -errno;
  return n;
}

}  // namespace

int64_t TicksPerSecond() {
  static const int64_t hz = [] {
    long v = ::sysconf(_SC_CLK_TCK);
    return v > 0 ? static_cast<int64_t>(v) : 100;
  }();
  return hz;
}

Result<ProcessScan> ScanProcesses(const Env& env, const ScanWants& wants) {
  const std::string proc = env.HostPath("/proc");
  auto names = entryNames(proc);
  if (!names.ok()) return names.status();
  std::vector<int32_t> pids;
  for (const std::string& n : *names) {
    if (!allDigits(n) || n.size() > 9) continue;
    pids.push_back(static_cast<int32_t>(std::stol(n)));
  }
  std::sort(pids.begin(), pids.end());

  ProcessScan scan;
  scan.Root = env.Root();
  scan.At = env.SteadyNow();
  const int32_t self = static_cast<int32_t>(::getpid());
  // One buffer for every file read: no allocation per process once it has
  // grown to the longest command line.
  std::string buf;
  for (int32_t pid : pids) {
    const std::string dir = proc + "/" + std::to_string(pid);
    // Its files are opened relative to the process's directory: one path
    // lookup per process rather than one per file.
    Fd dfd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dfd.fd < 0) continue;  // ended after the listing
    int statErr = -1;          // not read yet; then 0 or why it could not be read
    std::optional<PidStat> stat;
    auto readStat = [&] {
      if (statErr != -1) return;
      statErr = readAt(dfd.fd, "stat", buf);
      if (statErr != 0) return;
      if (auto s = ParsePidStat(buf); s.ok()) stat = std::move(*s);
    };
    if (wants.Stats) {
      readStat();
      if (stat) scan.Processes.push_back(ScannedProcess{pid, *stat});
    }
    if (wants.Threads) {
      // The stat file's count is one read; listing the task directory is
      // several calls and a directory entry for every thread.
      readStat();
      const int64_t tasks = stat && stat->NumThreads > 0 ? static_cast<int64_t>(stat->NumThreads)
                                                         : taskEntries(dfd.fd);
      if (tasks >= 0) {
        scan.Threads += static_cast<uint64_t>(tasks);
      } else {
        readStat();
        // A process that ended after the listing took its threads with it.
        if (statErr != ENOENT && statErr != ESRCH && scan.UnlistedTaskDir.empty()) {
          scan.UnlistedTaskDir = dir + "/task";
          scan.TasksError = Status::Error("open " + scan.UnlistedTaskDir + ": " +
                                          ErrnoText(static_cast<int>(-tasks)));
        }
      }
    }
    if (wants.CommandLine && pid != self && readAt(dfd.fd, "cmdline", buf) == 0) {
      // As pgrep -f matches it: the arguments joined with blanks, or the
      // name of a process without arguments (a kernel thread, a zombie).
      while (!buf.empty() && buf.back() == '\0') buf.pop_back();
      bool match = false;
      if (buf.empty()) {
        readStat();
        match = stat && stat->Comm.find(*wants.CommandLine) != std::string::npos;
      } else {
        std::replace(buf.begin(), buf.end(), '\0', ' ');
        match = buf.find(*wants.CommandLine) != std::string::npos;
      }
      if (match) scan.Matches.push_back(pid);
    }
  }
  return scan;
}

Result<PidStat> ParsePidStat(std::string_view text) {
  auto open = text.find('(');
  auto close = text.rfind(')');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open)
    return Status::Error("malformed process stat");
  PidStat s;
  s.Comm = std::string(text.substr(open + 1, close - open - 1));
  // After the name: field 3 (state) onwards.
  auto w = Fields(text.substr(close + 1));
  constexpr size_t kFirst = 3;
  if (w.size() < 22 - kFirst + 1) return Status::Error("malformed process stat");
  const std::pair<size_t, uint64_t*> want[] = {{14, &s.Utime},      {15, &s.Stime},
                                               {16, &s.Cutime},     {17, &s.Cstime},
                                               {20, &s.NumThreads}, {22, &s.StartTime}};
  for (const auto& [field, out] : want) {
    auto v = ParseUint(w[field - kFirst]);
    if (!v.ok()) return v.status();
    *out = *v;
  }
  return s;
}

Result<ProcessHandle> ProcessHandle::New(const Env& env, int32_t pid) {
  if (pid <= 0) return Status::Error("invalid pid " + std::to_string(pid));
  ProcessHandle h(env, pid);
  if (!IsExist(h.path(""))) return Status::Error("process not exist");
  return h;
}

std::string ProcessHandle::path(std::string_view file) const {
  std::string p = env_->HostPath("/proc/" + std::to_string(pid_));
  if (!file.empty()) p += "/" + std::string(file);
  return p;
}

Result<PidStat> ProcessHandle::Stat() const {
  auto text = ToString(path("stat"));
  if (!text.ok()) return text.status();
  return ParsePidStat(*text);
}

Result<double> ProcessHandle::CPUPercent(std::chrono::nanoseconds interval,
                                         bool withChildren) const {
  auto used = [withChildren](const PidStat& s) {
    return static_cast<double>(s.Utime + s.Stime + (withChildren ? s.Cutime + s.Cstime : 0));
  };
  Clock& clock = env_->clock();
  auto before = Stat();
  if (!before.ok()) return before.status();
  auto t0 = clock.SteadyNow();
  clock.SleepFor(interval);
  auto after = Stat();
  if (!after.ok()) return after.status();
  double elapsed = std::chrono::duration<double>(clock.SteadyNow() - t0).count();
  if (elapsed <= 0) return 0.0;
  // Counters of a reused id (the process ended and another began) may go back.
  double ticks = used(*after) - used(*before);
  return ticks / static_cast<double>(TicksPerSecond()) / elapsed * 100;
}

Result<uint64_t> ProcessHandle::OpenFiles() const {
  auto names = entryNames(path("fd"));
  if (!names.ok()) return names.status();
  return static_cast<uint64_t>(names->size());
}

Result<uint32_t> ProcessHandle::Uid() const {
  auto text = ToString(path("status"));
  if (!text.ok()) return text.status();
  for (std::string_view line : Lines(*text)) {
    auto w = Fields(line);
    if (w.size() < 3 || w[0] != "Uid:") continue;
    auto uid = ParseUint(w[2]);
    if (!uid.ok() || *uid > UINT32_MAX) return Status::Error("malformed Uid line");
    return static_cast<uint32_t>(*uid);
  }
  return Status::Error("no Uid line in the process status");
}

Result<uint64_t> ProcessHandle::RSS() const {
  auto text = ToString(path("statm"));
  if (!text.ok()) return text.status();
  auto w = Fields(*text);
  if (w.size() < 2) return Status::Error("malformed process statm");
  auto pages = ParseUint(w[1]);
  if (!pages.ok()) return pages.status();
  return *pages * pageSize();
}

Result<int64_t> ProcessHandle::CreateTime() const {
  auto s = Stat();
  if (!s.ok()) return s.status();
  auto procStat = ToString(env_->HostPath("/proc/stat"));
  if (!procStat.ok()) return procStat.status();
  for (std::string_view line : Lines(*procStat)) {
    auto w = Fields(line);
    if (w.size() != 2 || w[0] != "btime") continue;
    auto boot = ParseUint(w[1]);
    if (!boot.ok()) return boot.status();
    const int64_t hz = TicksPerSecond();
    return static_cast<int64_t>(*boot) * 1000 + static_cast<int64_t>(s->StartTime) * 1000 / hz;
  }
  return Status::Error("no btime in /proc/stat");
}

}  // namespace agent::collect::sys
