#include "log/log.h"

#include <fcntl.h>
#include <glob.h>
#include <re2/re2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "common/atomic_shared_ptr.h"
#include "common/file.h"
#include "common/thread_name.h"
#include "log/retention.h"

namespace agent::logger {

namespace {

constexpr size_t kQueueCap = 1000;
// How long the writer gathers lines that follow a write closely.
constexpr std::chrono::milliseconds kGather{5};
// What the writer keeps of its buffers between writes.
constexpr size_t kKeepBytes = 64 << 10;
constexpr size_t kKeepLines = 64;
constexpr int64_t kMiB = 1048576;
const char* const kTags[] = {"", "[DEBUG]", "[INFO]", "[WARN]", "[ERROR]", "[PANIC]", "[FATAL]"};

struct tm localTm(std::chrono::system_clock::time_point t) {
  time_t secs = std::chrono::system_clock::to_time_t(t);
  struct tm tm;
  localtime_r(&secs, &tm);
  return tm;
}

// One log file owner: a bounded queue of formatted lines and the writer
// thread that appends them to the current file and rotates it.
class RotateLogger {
 public:
  static Result<std::shared_ptr<RotateLogger>> Create(std::string dir, std::string prefix,
                                                      std::string suffix, int64_t sizeBytes);
  // Writes to standard error: no file, no rotation.
  static std::shared_ptr<RotateLogger> ToStandardError();
  ~RotateLogger() { Close(); }

  // Queues a formatted line; false when this logger is already closed.
  bool Push(std::string line);
  // Stops accepting lines, writes out every queued line, closes the file.
  void Close();
  bool WaitDrained(std::chrono::milliseconds timeout);

  std::atomic<int> level{kDebug};

  std::string currentPath() {
    std::lock_guard g(pathMu_);
    return path_;
  }

 private:
  RotateLogger() = default;
  Status openLogf();  // opens LogName(idx_) and makes it current
  void writerLoop();
  void checkRotate(uint64_t n, std::string& pending);
  void flushPending(std::string& pending);

  std::string dir_, prefix_, suffix_;
  int64_t size_ = 0;
  bool stderr_ = false;

  std::mutex mu_;
  std::condition_variable notEmpty_, notFull_, idle_;
  std::deque<std::string> q_;
  bool closed_ = false;
  bool busy_ = false;  // the writer holds lines taken from the queue

  // Owned by the writer thread (and by Create before it starts).
  int fd_ = -1;
  int64_t idx_ = 0;
  uint64_t cnt_ = 0;

  std::mutex pathMu_;
  std::string path_;

  std::once_flag closeOnce_;
  std::thread writer_;
};

Result<std::shared_ptr<RotateLogger>> RotateLogger::Create(std::string dir, std::string prefix,
                                                           std::string suffix, int64_t sizeBytes) {
  if (dir.empty()) dir = ".";
  if (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  std::shared_ptr<RotateLogger> r(new RotateLogger());
  r->dir_ = dir;
  r->prefix_ = prefix;
  r->suffix_ = suffix;
  r->size_ = sizeBytes;

  // Continue in today's newest file (the last in name order among equally new
  // ones), or in the next index when that file is already over the limit.
  auto now = std::chrono::system_clock::now();
  std::string pattern = TodayLogPrefix(dir, prefix, now) + "*";
  glob_t g{};
  int rc = ::glob(pattern.c_str(), 0, nullptr, &g);
  if (rc != 0 && rc != GLOB_NOMATCH) {
    globfree(&g);
    return Status::Error("glob " + pattern + " failed");
  }
  std::string best;
  int64_t bestMtime = 0;
  int64_t bestSize = 0;
  for (size_t i = 0; i < g.gl_pathc; ++i) {
    const char* p = g.gl_pathv[i];
    int fd = ::open(p, O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    struct stat st;
    if (::fstat(fd, &st) == 0 && (best.empty() || st.st_mtime >= bestMtime)) {
      best = p;
      bestMtime = st.st_mtime;
      bestSize = st.st_size;
    }
    ::close(fd);
  }
  globfree(&g);
  if (!best.empty()) {
    auto idx = ParseIdx(best, dir, prefix, suffix);
    r->idx_ = idx.ok() ? *idx : 0;
    if (bestSize > sizeBytes) r->idx_++;
  }
  if (auto st = r->openLogf(); !st.ok()) return st;
  r->writer_ = std::thread([raw = r.get()] {
    SetThreadName("log-writer");
    raw->writerLoop();
  });
  return r;
}

std::shared_ptr<RotateLogger> RotateLogger::ToStandardError() {
  std::shared_ptr<RotateLogger> r(new RotateLogger());
  r->stderr_ = true;
  r->fd_ = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 0);
  r->writer_ = std::thread([raw = r.get()] {
    SetThreadName("log-writer");
    raw->writerLoop();
  });
  return r;
}

Status RotateLogger::openLogf() {
  if (auto st = EnsureDir(dir_); !st.ok()) return st;
  std::string path = LogName(dir_, prefix_, suffix_, idx_, std::chrono::system_clock::now());
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0777);
  if (fd < 0) return Status::Error("open " + path + ": " + ErrnoText(errno));
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
  std::lock_guard g(pathMu_);
  path_ = path;
  return Status::OK();
}

bool RotateLogger::Push(std::string line) {
  {
    std::unique_lock lk(mu_);
    notFull_.wait(lk, [&] { return q_.size() < kQueueCap || closed_; });
    if (closed_) return false;
    q_.push_back(std::move(line));
  }
  // Woken with the lock free, the writer does not wake only to wait for it.
  notEmpty_.notify_one();
  return true;
}

void RotateLogger::flushPending(std::string& pending) {
  const char* p = pending.data();
  size_t left = pending.size();
  while (left > 0) {
    ssize_t w = ::write(fd_, p, left);
    if (w < 0) {
      if (errno == EINTR) continue;
      break;  // write errors are ignored: the lines are dropped
    }
    p += w;
    left -= static_cast<size_t>(w);
  }
  // A full disk takes what fits and refuses the rest. The piece of a line it
  // took is cut off again (this writer alone appends to the file), so that
  // a line is in the file whole or not at all and the next one starts a line.
  const size_t written = pending.size() - left;
  if (left > 0 && written > 0 && pending[written - 1] != '\n') {
    const size_t lineStart = pending.rfind('\n', written - 1);
    const size_t torn = written - (lineStart == std::string::npos ? 0 : lineStart + 1);
    struct stat st;
    if (::fstat(fd_, &st) == 0 && st.st_size >= static_cast<off_t>(torn))
      (void)::ftruncate(fd_, st.st_size - static_cast<off_t>(torn));
  }
  pending.clear();
}

// Runs before line n is written: every 100th line checks the size of the open
// file; the others check that the expected file still exists, which re-creates
// a file removed from outside and moves to the new day's name after midnight.
void RotateLogger::checkRotate(uint64_t n, std::string& pending) {
  if (stderr_) return;
  if (n % 100 == 0) {
    struct stat st;
    if (::fstat(fd_, &st) != 0) return;
    if (st.st_size + static_cast<int64_t>(pending.size()) < size_) return;
    flushPending(pending);
    idx_++;
    if (!openLogf().ok()) idx_--;  // keep writing to the old file; retried later
    return;
  }
  std::string expect = LogName(dir_, prefix_, suffix_, idx_, std::chrono::system_clock::now());
  struct stat st;
  if (::stat(expect.c_str(), &st) != 0) {
    flushPending(pending);
    (void)openLogf();
  }
}

void RotateLogger::writerLoop() {
  std::vector<std::string> batch;
  std::string pending;
  auto lastWrite = std::chrono::steady_clock::time_point::min();
  while (true) {
    {
      std::unique_lock lk(mu_);
      busy_ = false;
      if (q_.empty()) idle_.notify_all();
      notEmpty_.wait(lk, [&] { return !q_.empty() || closed_; });
      if (q_.empty() && closed_) break;
      // Lines that keep coming (a busy upload route logs two a request) are
      // gathered for a few milliseconds and written together, instead of a
      // wake-up and a write each; a line after a quiet spell goes at once.
      const auto gatherUntil = lastWrite + kGather;
      if (!closed_ && q_.size() < kQueueCap / 2 && std::chrono::steady_clock::now() < gatherUntil) {
        lk.unlock();
        std::this_thread::sleep_until(gatherUntil);
        lk.lock();
      }
      batch.assign(std::make_move_iterator(q_.begin()), std::make_move_iterator(q_.end()));
      q_.clear();
      busy_ = true;
      notFull_.notify_all();
    }
    for (auto& line : batch) {
      checkRotate(++cnt_, pending);
      pending.append(line);
    }
    flushPending(pending);
    batch.clear();
    // A burst's buffers go back: kept, they would hold the largest burst ever
    // written (a thousand 16-kB upload lines are 16 MB) for the rest of the run.
    if (pending.capacity() > kKeepBytes) std::string().swap(pending);
    if (batch.capacity() > kKeepLines) std::vector<std::string>().swap(batch);
    lastWrite = std::chrono::steady_clock::now();
  }
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  std::lock_guard lk(mu_);
  idle_.notify_all();
}

void RotateLogger::Close() {
  std::call_once(closeOnce_, [this] {
    {
      std::lock_guard lk(mu_);
      closed_ = true;
      notEmpty_.notify_all();
      notFull_.notify_all();
    }
    if (writer_.joinable()) writer_.join();
  });
}

bool RotateLogger::WaitDrained(std::chrono::milliseconds timeout) {
  std::unique_lock lk(mu_);
  return idle_.wait_for(lk, timeout, [&] { return (q_.empty() && !busy_) || closed_; });
}

// The process-wide logger and a copy of its level for the cheap early test.
// Never destroyed: threads may still log while the process exits.
AtomicSharedPtr<RotateLogger>& gLogger() {
  static auto* p = new AtomicSharedPtr<RotateLogger>();
  return *p;
}
std::atomic<bool> gHasLogger{false};
std::atomic<int> gLevel{kDebug};
std::mutex gInitMu;  // serialises (re)initialisation

std::shared_ptr<RotateLogger> current() {
  auto l = gLogger().load();
  if (l) return l;
  std::lock_guard g(gInitMu);
  l = gLogger().load();
  if (!l) {
    // Logging before the configured logger exists: use the defaults.
    auto r = RotateLogger::Create("log", "corvesta_", ".log", 50 * kMiB);
    if (!r.ok()) {
      std::printf("Init Logger fail: %s\n", r.status().message().c_str());
      std::fflush(stdout);
      _exit(255);
    }
    l = *r;
    l->level = kDebug;
    gLevel = kDebug;
    gLogger().store(l);
    gHasLogger = true;
  }
  return l;
}

// Cached "[YYYY-MM-DD HH:MM:SS" of the last second formatted by this thread.
struct SecondCache {
  time_t secs = -1;
  char text[32];
  size_t len = 0;
};
thread_local SecondCache tlSecond;

}  // namespace

std::string FormatLine(std::chrono::system_clock::time_point t, int level, std::string_view text) {
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
  time_t secs = static_cast<time_t>(us / 1000000);
  long micros = static_cast<long>(us % 1000000);
  if (micros < 0) {
    micros += 1000000;
    secs -= 1;
  }
  SecondCache& c = tlSecond;
  if (c.secs != secs) {
    struct tm tm;
    localtime_r(&secs, &tm);
    auto r = fmt::format_to_n(c.text, sizeof c.text, "[{}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}",
                              tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min,
                              tm.tm_sec);
    c.len = r.size;
    c.secs = secs;
  }
  std::string line;
  line.reserve(c.len + 16 + text.size());
  line.append(c.text, c.len);
  fmt::format_to(std::back_inserter(line), ".{}] ", micros);
  if (level >= 0 && level <= kFatal) line.append(kTags[level]);
  line.append(text);
  if (!text.empty() && text.back() != '\n') line.push_back('\n');
  return line;
}

std::string LogName(std::string_view dir, std::string_view prefix, std::string_view suffix,
                    int64_t idx, std::chrono::system_clock::time_point t) {
  struct tm tm = localTm(t);
  return fmt::format("{}/{}{}{:02d}{:02d}{}{}", dir, prefix, tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, idx, suffix);
}

std::string TodayLogPrefix(std::string_view dir, std::string_view prefix,
                           std::chrono::system_clock::time_point t) {
  struct tm tm = localTm(t);
  return fmt::format("{}/{}{}{:02d}{:02d}", dir, prefix, tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday);
}

Result<int64_t> ParseIdx(std::string_view path, std::string_view dir, std::string_view prefix,
                         std::string_view suffix) {
  std::string_view name = path;
  if (!dir.empty()) {
    if (path.find(dir) == std::string_view::npos) return Status::Error("invalid log filename");
    if (dir.size() + 1 > name.size()) return Status::Error("invalid log filename");
    name.remove_prefix(dir.size() + 1);
  }
  // Prefix and suffix are pattern text; a prefix that is not a valid pattern
  // cannot name an index.
  RE2 re(std::string(prefix) + "[0-9]{8}(.*)" + std::string(suffix), RE2::Quiet);
  if (!re.ok()) return Status::Error("parse idx failed: " + re.error());
  std::string captured;
  if (!RE2::PartialMatch(name, re, &captured))
    return Status::Error("parse idx failed: invalid format");
  std::string_view s = captured;
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  int32_t v = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || r.ec != std::errc() || r.ptr != s.data() + s.size() ||
      (captured.size() > 1 && captured[0] == '+' && captured[1] == '-'))
    return Status::Error("strconv.ParseInt: parsing \"" + captured + "\": invalid syntax");
  return static_cast<int64_t>(v);
}

int LevelFromString(std::string_view w) {
  if (w == "debug" || w == "DEBUG") return kDebug;
  if (w == "info" || w == "INFO") return kInfo;
  if (w == "warn" || w == "WARN") return kWarn;
  if (w == "error" || w == "ERROR") return kError;
  return kInfo;
}

int CurrentLevel() {
  if (!gHasLogger.load(std::memory_order_acquire)) current();
  return gLevel.load(std::memory_order_relaxed);
}

void SetLogLevel(std::string_view word) {
  auto l = current();
  int lv = LevelFromString(word);
  l->level = lv;
  gLevel = lv;
}

Status TryInitLogger(const Options& o) {
  std::string dir = LogDir(o.dir);
  std::string prefix = o.prefix.empty() ? "corvesta_" : o.prefix;
  std::string suffix = o.suffix.empty() ? ".log" : o.suffix;
  // A size beyond what 64 bits of bytes hold is as good as no size limit.
  int64_t size = o.size_mib <= 0 ? 50 : std::min(o.size_mib, INT64_MAX / kMiB);
  std::lock_guard g(gInitMu);
  auto r = RotateLogger::Create(dir, prefix, suffix, o.size_bytes > 0 ? o.size_bytes : size * kMiB);
  if (!r.ok()) return r.status();
  std::shared_ptr<RotateLogger> fresh = *r;
  int lv = LevelFromString(o.level.empty() ? "DEBUG" : o.level);
  fresh->level = lv;
  // Publish the new logger before closing the old one: a line that still
  // reaches the old logger after it closed is re-sent to the new one, so
  // nothing is lost and nobody waits for the switch.
  auto old = gLogger().exchange(fresh);
  gHasLogger = true;
  gLevel = lv;
  if (old) old->Close();
  return Status::OK();
}

void InitLogger(const Options& o) {
  if (auto st = TryInitLogger(o); !st.ok()) {
    std::printf("Init Logger fail: %s\n", st.message().c_str());
    std::fflush(stdout);
    _exit(255);
  }
}

void UseStandardError(std::string_view level) {
  std::lock_guard g(gInitMu);
  auto fresh = RotateLogger::ToStandardError();
  int lv = LevelFromString(level);
  fresh->level = lv;
  auto old = gLogger().exchange(fresh);
  gHasLogger = true;
  gLevel = lv;
  if (old) old->Close();
}

void InitDefaultLogger() { InitLogger(Options{"log", "corvesta_", ".log", 50, "DEBUG", 0}); }

void Output(int level, std::string text) {
  auto l = current();
  if (level < l->level.load(std::memory_order_relaxed)) return;
  std::string line = FormatLine(std::chrono::system_clock::now(), level, text);
  for (int i = 0; i < 8; ++i) {
    if (l->Push(line)) return;
    // Closed by a re-initialisation: the replacement is already published.
    l = current();
  }
  ssize_t w = ::write(STDERR_FILENO, line.data(), line.size());
  (void)w;
}

void Flush(std::chrono::milliseconds timeout) {
  if (auto l = gLogger().load()) l->WaitDrained(timeout);
}

std::string CurrentFile() {
  auto l = gLogger().load();
  return l ? l->currentPath() : std::string();
}

}  // namespace agent::logger
