#include "collect/sys/proc_tasks.h"

#include <algorithm>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "collect/sys/fields.h"
#include "common/file.h"
#include "log/log.h"

namespace agent::collect::sys {
namespace {

// Entry names of a directory in name order.
Result<std::vector<std::string>> readDirNames(const std::string& dir) {
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  if (ec) return Status::Error("open " + dir + ": " + ec.message());
  std::vector<std::string> names;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    names.push_back(it->path().filename().string());
  }
  if (ec) return Status::Error("readdirent " + dir + ": " + ec.message());
  std::sort(names.begin(), names.end());
  return names;
}

bool startsWithDigit(const std::string& s) { return !s.empty() && s[0] >= '0' && s[0] <= '9'; }

}  // namespace

Result<Process> ProcessPercentThread() {
  auto pidMax = ToTrimString(HostPath("/proc/sys/kernel/pid_max"));
  if (!pidMax.ok()) return pidMax.status();
  // A limit that does not parse (or is 0) would report an infinite share.
  auto limit = ParseFloat(*pidMax);
  if (!limit.ok()) return limit.status();
  if (*limit <= 0) return Status::Error("invalid pid_max: " + *pidMax);

  const std::string proc = HostPath("/proc");
  auto entries = readDirNames(proc + "/");
  if (!entries.ok()) {
    logger::ERROR("[sys][ProcessPercentThread] read file /proc/ error");
    return entries.status();
  }
  std::set<std::string> threads;
  for (const std::string& pid : *entries) {
    if (!startsWithDigit(pid)) continue;
    const std::string taskDir = proc + "/" + pid + "/task";
    auto tasks = readDirNames(taskDir);
    if (!tasks.ok()) {
      // The process ended after the listing: its threads are gone too.
      if (!IsExist(proc + "/" + pid + "/stat")) continue;
      logger::ERRORF("[sys][ProcessPercentThread] read file {} error", taskDir);
      return tasks.status();
    }
    for (const std::string& tid : *tasks)
      if (startsWithDigit(tid)) threads.insert(tid);
  }
  Process p;
  p.Count = static_cast<double>(threads.size());
  p.UsedPercent = p.Count * 100 / *limit;
  return p;
}

}  // namespace agent::collect::sys
