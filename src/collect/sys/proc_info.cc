#include "collect/sys/proc_info.h"

#include <unistd.h>

#include "collect/sys/fields.h"
#include "common/clock.h"
#include "common/file.h"

namespace agent::collect::sys {
namespace {

int64_t ticksPerSecond() {
  static const int64_t hz = [] {
    long v = ::sysconf(_SC_CLK_TCK);
    return v > 0 ? static_cast<int64_t>(v) : 100;
  }();
  return hz;
}

uint64_t pageSize() {
  static const uint64_t size = [] {
    long v = ::sysconf(_SC_PAGESIZE);
    return v > 0 ? static_cast<uint64_t>(v) : 4096;
  }();
  return size;
}

}  // namespace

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
  const std::pair<size_t, uint64_t*> want[] = {{14, &s.Utime}, {15, &s.Stime}, {22, &s.StartTime}};
  for (const auto& [field, out] : want) {
    auto v = ParseUint(w[field - kFirst]);
    if (!v.ok()) return v.status();
    *out = *v;
  }
  return s;
}

Result<ProcessHandle> ProcessHandle::New(int32_t pid) {
  if (pid <= 0) return Status::Error("invalid pid " + std::to_string(pid));
  ProcessHandle h(pid);
  if (!IsExist(h.path(""))) return Status::Error("process not exist");
  return h;
}

std::string ProcessHandle::path(std::string_view file) const {
  std::string p = HostPath("/proc/" + std::to_string(pid_));
  if (!file.empty()) p += "/" + std::string(file);
  return p;
}

Result<PidStat> ProcessHandle::stat() const {
  auto text = ToString(path("stat"));
  if (!text.ok()) return text.status();
  return ParsePidStat(*text);
}

Result<double> ProcessHandle::CPUPercent(std::chrono::nanoseconds interval) const {
  Clock& clock = GetClock();
  auto before = stat();
  if (!before.ok()) return before.status();
  auto t0 = clock.SteadyNow();
  clock.SleepFor(interval);
  auto after = stat();
  if (!after.ok()) return after.status();
  double elapsed = std::chrono::duration<double>(clock.SteadyNow() - t0).count();
  if (elapsed <= 0) return 0.0;
  // Counters of a reused id (the process ended and another began) may go back.
  double ticks = static_cast<double>(after->Utime + after->Stime) -
                 static_cast<double>(before->Utime + before->Stime);
  return ticks / static_cast<double>(ticksPerSecond()) / elapsed * 100;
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
  auto s = stat();
  if (!s.ok()) return s.status();
  auto procStat = ToString(HostPath("/proc/stat"));
  if (!procStat.ok()) return procStat.status();
  for (std::string_view line : Lines(*procStat)) {
    auto w = Fields(line);
    if (w.size() != 2 || w[0] != "btime") continue;
    auto boot = ParseUint(w[1]);
    if (!boot.ok()) return boot.status();
    const int64_t hz = ticksPerSecond();
    return static_cast<int64_t>(*boot) * 1000 + static_cast<int64_t>(s->StartTime) * 1000 / hz;
  }
  return Status::Error("no btime in /proc/stat");
}

}  // namespace agent::collect::sys
