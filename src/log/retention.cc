#include "log/retention.h"

#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <filesystem>
#include <map>

#include "common/clock.h"
#include "log/log.h"

namespace agent::logger {

namespace fs = std::filesystem;

namespace {

constexpr int64_t kMinRetention = 3600;

// The number a young file is ranked by: the characters after the first 13 of
// the name's part before its first ".", as a decimal number (0 when not one).
bool rankOf(const std::string& name, double& out) {
  std::string_view base = name;
  base = base.substr(0, base.find('.'));
  if (base.size() < 13) return false;
  std::string_view s = base.substr(13);
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  double v = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  out = (r.ec == std::errc() && r.ptr == s.data() + s.size()) ? v : 0;
  return true;
}

void removeFile(const std::string& path) {
  std::error_code ec;
  if (!fs::remove(path, ec) || ec) {
    ERRORF("[cron][CleanLog] remove log {} failed: {}", path,
           ec ? ec.message() : std::string("no such file"));
  } else {
    INFOF("[cron][CleanLog] remove log {} success", path);
  }
}

}  // namespace

void cleanLog(const CleanSettingsReader& read, const RetentionWriter& raise,
              std::chrono::system_clock::time_point now) {
  CleanSettings s = read();
  if (s.prefix.empty()) return;
  if (s.retention < kMinRetention) {
    s.retention = kMinRetention;
    if (raise) raise(kMinRetention);
  }
  std::error_code ec;
  fs::path dir = fs::absolute(s.dir.empty() ? fs::current_path(ec) : fs::path(s.dir), ec);
  if (ec) {
    ERROR("[cron][CleanLog] can not get absolute path of log", ec.message());
    return;
  }
  std::vector<fs::directory_entry> entries;
  for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    entries.push_back(*it);
  }
  if (ec) {
    ERROR("[cron][CleanLog] read log dir failed:", ec.message());
    return;
  }
  std::sort(entries.begin(), entries.end(),
            [](const auto& a, const auto& b) { return a.path().filename() < b.path().filename(); });

  int64_t size = s.size_mib <= 0 ? 50 : s.size_mib;
  int64_t maxFiles = s.total_mib / size;
  time_t cutoff = std::chrono::system_clock::to_time_t(now) - s.retention;

  std::map<std::string, double> young;
  for (const auto& e : entries) {
    std::string name = e.path().filename().string();
    if (name.rfind(s.prefix, 0) != 0) continue;
    struct stat st;
    if (::lstat(e.path().c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
    std::string path = (dir / name).string();
    if (st.st_mtime < cutoff) {
      removeFile(path);
      continue;
    }
    double rank;
    if (rankOf(name, rank)) young[path] = rank;
  }

  if (static_cast<int64_t>(young.size()) <= maxFiles) return;
  double maxNum = 0;
  for (auto& [_, n] : young) maxNum = std::max(maxNum, n);
  for (auto& [path, n] : young) {
    if (std::fabs(n - maxNum) > static_cast<double>(maxFiles)) removeFile(path);
  }
}

void CleanLog(CleanSettingsReader read, RetentionWriter raise, std::stop_token stop) {
  while (!stop.stop_requested()) {
    cleanLog(read, raise, Now());
    if (!SleepFor(std::chrono::seconds(600), stop)) return;
  }
}

}  // namespace agent::logger
