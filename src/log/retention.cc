/*
 * Removes expired and surplus log files in one pass and schedules that pass as a repeating job.
 * cleanLog reads fresh settings, lists the directory, and deletes every prefixed non-directory
 * entry last modified before the cutoff. It then ranks the surviving well-formed names by date and
 * index and deletes all but the newest ones the total size allows. The file being written is
 * matched by device and inode and is never counted or removed.
 */
#include "log/retention.h"

#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "log/log.h"

namespace agent::logger {

namespace fs = std::filesystem;

namespace {

// A floor of one hour; a lower setting is raised for the pass and, through the writer, at its
// owner.
constexpr int64_t kMinRetention = 3600;

// Where a log file stands in the sequence the logger writes: the date and the
// index of <prefix><YYYYMMDD><index><suffix>. The index goes on across days
// (it restarts only with the process), so the date ranks first.
struct Rank {
  uint32_t date = 0;
  uint64_t index = 0;
  auto operator<=>(const Rank&) const = default;
};

bool allDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::optional<Rank> rankOf(std::string_view name, std::string_view prefix,
                           std::string_view suffix) {
  if (!name.starts_with(prefix) || !name.ends_with(suffix)) return std::nullopt;
  // A short name can match both prefix and suffix with overlap (prefix "ab", suffix "b", name
  // "ab"); this check keeps the length subtraction below from wrapping.
  if (name.size() < prefix.size() + suffix.size()) return std::nullopt;
  std::string_view mid = name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
  // Eight date digits and at least one index digit: a middle of "123456789" gives date 12345678
  // and index 9.
  if (mid.size() < 9 || !allDigits(mid)) return std::nullopt;
  Rank r;
  auto d = std::from_chars(mid.data(), mid.data() + 8, r.date);
  auto i = std::from_chars(mid.data() + 8, mid.data() + mid.size(), r.index);
  // An index too long for 64 bits fails here and leaves the file unranked, so only age can remove
  // it.
  if (d.ec != std::errc() || i.ec != std::errc()) return std::nullopt;
  return r;
}

bool sameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

void removeFile(const std::string& path) {
  std::error_code ec;
  // A file that is gone between listing and removal gives false with no error code.
  if (!fs::remove(path, ec) || ec) {
    ERRORF("[cron][CleanLog] remove log {} failed: {}", path,
           ec ? ec.message() : std::string("no such file"));
  } else {
    INFOF("[cron][CleanLog] remove log {} success", path);
  }
}

}  // namespace

std::string LogDir(std::string_view configured) {
  return configured.empty() ? std::string("log") : std::string(configured);
}

void cleanLog(const CleanSettingsReader& read, const RetentionWriter& raise,
              std::chrono::system_clock::time_point now) {
  CleanSettings s = read();
  if (s.prefix.empty()) return;
  if (s.retention < kMinRetention) {
    s.retention = kMinRetention;
    if (raise) raise(kMinRetention);
  }
  std::error_code ec;
  fs::path dir = fs::absolute(fs::path(LogDir(s.dir)), ec);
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

  // With a total of 500 and a size of 50, ten files are allowed; a total below one file's size
  // allows none.
  int64_t size = s.size_mib <= 0 ? 50 : s.size_mib;
  int64_t maxFiles = std::max<int64_t>(s.total_mib / size, 0);
  time_t cutoff = std::chrono::system_clock::to_time_t(now) - s.retention;
  const std::string suffix = s.suffix.empty() ? ".log" : s.suffix;
  struct stat current {};
  const bool haveCurrent = !s.current.empty() && ::stat(s.current.c_str(), &current) == 0;

  bool sawCurrent = false;
  std::vector<std::pair<Rank, std::string>> young;
  for (const auto& e : entries) {
    std::string name = e.path().filename().string();
    if (name.rfind(s.prefix, 0) != 0) continue;
    struct stat st;
    // lstat judges a link by itself, not its target; directories are never removed.
    if (::lstat(e.path().c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
    if (haveCurrent && sameFile(st, current)) {
      sawCurrent = true;
      continue;
    }
    std::string path = (dir / name).string();
    if (st.st_mtime < cutoff) {
      removeFile(path);
      continue;
    }
    if (auto rank = rankOf(name, s.prefix, suffix)) young.emplace_back(*rank, path);
  }

  // The newest maxFiles files beside the one being written stay: nothing
  // lies more than maxFiles places below the newest.
  const int64_t keep = sawCurrent ? maxFiles : maxFiles + 1;
  // With keep 10 and 12 young files, the descending sort puts the two lowest ranks at indexes 10
  // and 11, and only those two are removed.
  if (static_cast<int64_t>(young.size()) <= keep) return;
  std::sort(young.begin(), young.end(), std::greater<>());
  for (size_t i = static_cast<size_t>(keep); i < young.size(); ++i) removeFile(young[i].second);
}

void CleanLog(JobScheduler& timers, CleanSettingsReader read, RetentionWriter raise,
              std::stop_token stop, const Env& env) {
  PeriodicJob job;
  job.name = "log cleaner";
  // env is captured by reference, so it must outlive the scheduled job.
  job.run = [read = std::move(read), raise = std::move(raise), &env] {
    cleanLog(read, raise, env.Now());
  };
  job.period = []() -> std::optional<std::chrono::nanoseconds> {
    return std::chrono::seconds(600);
  };
  job.fixedRate = false;  // the pause follows each pass
  job.stop = stop;
  timers.Add(std::move(job));
}

}  // namespace agent::logger
