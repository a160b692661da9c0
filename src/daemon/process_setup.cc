/*
 * Prepares the process at start: RaiseFileLimit lifts the soft RLIMIT_NOFILE to the hard limit and
 * records the limits before and after with any error, FileLimitText renders that record as one log
 * line, and CatchFatalInfo appends a timestamped start line built by StartTimeText to fatal.log.
 * When fatal.log cannot be opened, the failure is reported both to the log and to standard output.
 */
#include "daemon/process_setup.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "common/clock.h"
#include "common/time_text.h"
#include "log/log.h"
#include "log/retention.h"

namespace agent {

FileLimit RaiseFileLimit() {
  FileLimit f;
  struct rlimit rl {};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0) {
    f.error = std::strerror(errno);
    return f;
  }
  f.before = f.after = rl.rlim_cur;
  f.hard = rl.rlim_max;
  // When the soft limit already equals the hard one, nothing is changed and error stays empty.
  if (rl.rlim_cur < rl.rlim_max) {
    rl.rlim_cur = rl.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &rl) == 0) {
      f.after = rl.rlim_max;
    } else {
      f.error = std::strerror(errno);
    }
  }
  return f;
}

std::string FileLimitText(const FileLimit& f) {
  auto n = [](rlim_t v) {
    return v == RLIM_INFINITY ? std::string("unlimited") : std::to_string(v);
  };
  std::string s =
      "[main] open files limit: soft " + n(f.before) + " -> " + n(f.after) + ", hard " + n(f.hard);
  if (!f.error.empty()) s += ", not raised: " + f.error;
  return s;
}

std::string StartTimeText() {
  LocalTime l = FormatLocalTime(std::chrono::system_clock::now(), ' ');
  // The offset is split from its absolute value into hours and minutes: -12600 seconds becomes
  // "-0330".
  long off = l.offsetSeconds < 0 ? -l.offsetSeconds : l.offsetSeconds;
  std::string s = l.text + fmt::format(" {}{:02d}{:02d} {}", l.offsetSeconds < 0 ? '-' : '+',
                                       off / 3600, (off % 3600) / 60, l.zone);
  s += fmt::format(" m=+{:.9f}", MonotonicSinceStart());
  return s;
}

void CatchFatalInfo(const std::string& logdir) {
  std::string dir = logger::LogDir(logdir);
  std::string path = (std::filesystem::path(dir) / "fatal.log").lexically_normal().string();
  // O_APPEND keeps each start's line after the earlier ones; mode 0660 applies only when the file
  // is created.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0660);
  if (fd < 0) {
    std::string msg =
        fmt::format("[main] open fatal path err: open {}: {} \n", path, std::strerror(errno));
    logger::INFO(msg);
    std::fputs(msg.c_str(), stdout);
    std::fflush(stdout);
    return;
  }
  std::string line = "agent start time: " + StartTimeText() + "\n";
  if (::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
    logger::ERRORF("[main][catchFatalInfo]  write time info to fatal.log err: {}\n",
                   std::strerror(errno));
  }
  ::close(fd);
}

}  // namespace agent
