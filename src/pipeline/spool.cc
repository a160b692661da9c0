#include "pipeline/spool.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <utility>

#include "common/file.h"
#include "common/rand.h"
#include "log/log.h"
#include "pipeline/counters.h"
#include "pipeline/pause.h"
#include "wire/text_form.h"

namespace agent::pipeline {
namespace {

using logger::ERRORF;

std::string joinPath(const std::string& dir, const std::string& name) {
  if (dir.empty()) return name;
  return dir.back() == '/' ? dir + name : dir + "/" + name;
}

std::string baseName(const std::string& path) {
  auto pos = path.find_last_of('/');
  return pos == std::string::npos ? path : path.substr(pos + 1);
}

// A spool file name: a decimal integer written as the spool writes it, with
// no sign other than a minus and no leading zero, so that the number names
// the entry again. "0123" or "+123" would read as 123 and then open a file
// that is not there.
Result<int64_t> parseName(const std::string& name) {
  std::string_view s = name;
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty() || !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return Status::Error("parsing \"" + name + "\": invalid syntax");
  }
  // Parse the magnitude as unsigned so the most negative value fits.
  uint64_t mag = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), mag);
  uint64_t limit = neg ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  if (r.ec != std::errc() || mag > limit) {
    return Status::Error("parsing \"" + name + "\": value out of range");
  }
  const int64_t v = neg ? static_cast<int64_t>(0 - mag) : static_cast<int64_t>(mag);
  if (std::to_string(v) != name) {
    return Status::Error("parsing \"" + name + "\": not written as the spool names files");
  }
  return v;
}

struct DirEntry {
  std::string name;
  unsigned char type;  // d_type: DT_UNKNOWN when the file system does not say
  bool operator<(const DirEntry& o) const { return name < o.name; }
};

// The entries of dir in name order, without "." and "..".
Result<std::vector<DirEntry>> readDirNames(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return Status::Error("open " + dir + ": " + ErrnoText(errno));
  std::vector<DirEntry> names;
  errno = 0;
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back({std::move(n), e->d_type});
  }
  int err = errno;
  ::closedir(d);
  if (err != 0) return Status::Error("readdirent " + dir + ": " + ErrnoText(err));
  std::sort(names.begin(), names.end());
  return names;
}

// True when the entry is a regular file (or a link to one): a directory, a
// pipe or a socket with a numeric name is no spool file.
bool isRegular(const std::string& dir, const DirEntry& e) {
  if (e.type == DT_REG) return true;
  if (e.type != DT_UNKNOWN && e.type != DT_LNK) return false;
  struct stat st;
  return ::stat(joinPath(dir, e.name).c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string removeError(const std::string& path, int err) {
  return "remove " + path + ": " + ErrnoText(err);
}

std::chrono::seconds secs(int64_t n) { return std::chrono::seconds(n); }

std::string dirName(const std::string& path) {
  auto pos = path.find_last_of('/');
  if (pos == std::string::npos) return ".";
  return pos == 0 ? "/" : path.substr(0, pos);
}

// Bytes as a log can show them: printable ASCII as it is, anything else as
// \xNN, at most `limit` input bytes.
std::string escaped(std::string_view s, size_t limit) {
  std::string out;
  for (size_t i = 0; i < s.size() && i < limit; ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c < 0x7f && c != '\\') {
      out.push_back(static_cast<char>(c));
    } else {
      out += fmt::format("\\x{:02x}", c);
    }
  }
  return out;
}

// A spool line as the unmarshal error line shows it.
constexpr size_t kLoggedLine = 256;
std::string shownLine(std::string_view line) {
  if (line.size() <= kLoggedLine) return escaped(line, kLoggedLine);
  return fmt::format("{}... ({} bytes)", escaped(line, kLoggedLine), line.size());
}

}  // namespace

bool PathExists(const std::string& path) { return IsExist(path); }

Status CreateFile(const std::string& path) {
  // Never truncates: with a clock that repeats a second, the name may be that
  // of a file that already holds values.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
  if (fd < 0) return Status::Error("open " + path + ": " + ErrnoText(errno));
  ::close(fd);
  return Status::OK();
}

Spool::Spool(SpoolSettingsFn settings, rpc::Upstream& upstream, timer::TimerPool* timers,
             const Env& env)
    : env_(&env),
      upstream_(upstream),
      settings_(std::move(settings)),
      file_state_(env),
      timers_(timers) {}

Spool::~Spool() {
  stop_.request_stop();  // a pass in progress ends at its next step
  std::vector<timer::TimerPool::JobId> jobs;
  {
    std::lock_guard g(jobs_mu_);
    jobs.swap(jobs_);
  }
  for (auto id : jobs) timers_->Remove(id);
}

// ---------------------------------------------------------------- writing

void Spool::StartToStore(const std::string& dir, const Batch& batch) {
  std::lock_guard g(write_mu_);
  storeLocked(dir, batch);
}

void Spool::StartToStore(const std::string& dir, const Values& batch) {
  std::lock_guard g(write_mu_);
  storeLocked(dir, batch);
}

void Spool::StartToStoreIf(const std::string& dir, const Values& batch,
                           const std::function<bool()>& claim) {
  std::lock_guard g(write_mu_);
  if (claim()) storeLocked(dir, batch);
}

bool Spool::StoreAllUntil(const std::vector<DirBatch>& batches,
                          std::chrono::steady_clock::time_point deadline, bool seal) {
  // Polled rather than a timed lock: the budget is real time at process stop,
  // and a plain mutex is one the thread sanitizer understands.
  std::unique_lock lk(write_mu_, std::try_to_lock);
  while (!lk.owns_lock()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    lk.try_lock();
  }
  for (const auto& b : batches) storeLocked(b.dir, *b.batch);
  if (seal) lk.release();
  return true;
}

template <typename Vs>
void Spool::storeLocked(const std::string& dir, const Vs& batch) {
  int64_t now = env_->NowUnix();
  int64_t split = settings_().splittime;
  int64_t ts = store_time_stamp_.load();
  std::string name;
  if (ts != 0 && ts <= now && now - ts <= split) {
    name = std::to_string(ts);
  } else {
    name = getDataFileName(dir);
    if (name.empty()) name = std::to_string(store_time_stamp_.load());
  }
  // The name may come from the other spool directory, which can exist while
  // this one does not yet: create it rather than lose the batch at the open.
  if (!PathExists(dir)) {
    if (Status st = EnsureDir(dir); !st.ok()) {
      ERRORF("[cache][startToStore] Create directory: {}, err: {}\n", dir, st);
    }
  }
  storeThroughBuff(joinPath(dir, name), batch);
}

bool Spool::firstReport(const std::string& key) {
  std::lock_guard g(reported_mu_);
  // Bounded: a directory flooded with odd names is reported again rather
  // than remembered without end.
  if (reported_.size() >= kReportedMax) reported_.clear();
  return reported_.insert(key).second;
}

std::optional<std::vector<Spool::SpoolEntry>> Spool::listSpool(const std::string& dir,
                                                               const char* where) {
  auto names = readDirNames(dir);
  if (!names.ok()) {
    ERRORF("[cache][{}] Find data dir err: {}\n", where, names.status());
    return std::nullopt;
  }
  std::vector<SpoolEntry> out;
  for (const auto& e : *names) {
    if (e.name == kRejectedDir) continue;
    auto v = parseName(e.name);
    Status bad = v.ok() ? Status::OK() : v.status();
    if (bad.ok() && !isRegular(dir, e)) bad = Status::Error("not a regular file");
    if (!bad.ok()) {
      // Reported once, not on every pass: it is never read, sent or deleted.
      if (firstReport(joinPath(dir, e.name))) {
        ERRORF("[cache][{}] Invalid file Name: {}, err: {}\n", where, e.name, bad);
      }
      continue;
    }
    out.push_back({*v, e.name});
  }
  return out;
}

std::string Spool::getDataFileName(const std::string& dir) {
  int64_t now = env_->NowUnix();
  if (!PathExists(dir)) {
    if (Status st = EnsureDir(dir); !st.ok()) {
      ERRORF("[cache][getDataFileName] Create directory: {}, err: {}\n", dir, st);
      return "";
    }
  }
  auto entries = listSpool(dir, "getDataFileName");
  if (!entries) return "";
  auto createNow = [&]() -> std::string {
    std::string path = joinPath(dir, std::to_string(now));
    if (Status st = CreateFile(path); !st.ok()) {
      ERRORF("[cache][getDataFileName] Create file {} err: {}\n", path, st);
      return "";
    }
    store_time_stamp_.store(now);
    return std::to_string(now);
  };
  bool any = false;
  int64_t newest = 0;
  for (const auto& e : *entries) {
    // A file named in the future (the clock was set back) takes no new
    // batches: it would hold them until the clock passes its name.
    if (e.number > now) continue;
    newest = any ? std::max(newest, e.number) : e.number;
    any = true;
  }
  if (!any) return createNow();
  if (now - newest <= settings_().splittime) return std::to_string(newest);
  return createNow();
}

void Spool::StoreThroughBuff(const std::string& path, const Batch& batch) {
  storeThroughBuff(path, batch);
}

void Spool::StoreThroughBuff(const std::string& path, const Values& batch) {
  storeThroughBuff(path, batch);
}

template <typename Vs>
void Spool::storeThroughBuff(const std::string& path, const Vs& batch) {
  std::string name = baseName(path);
  struct Mark {
    Spool* s;
    const std::string& name;
    ~Mark() {
      if (!name.empty()) s->ModifyFileState(name, false);
    }
  } mark{this, name};
  if (!name.empty()) ModifyFileState(name, true);

  // Read and write: the last byte is looked at before appending.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
  if (fd < 0) {
    ERRORF("[cache][storeThroughBuff] failed to open write file: {}\n",
           "open " + path + ": " + ErrnoText(errno));
    return;
  }
  // A crash in the middle of a write leaves a last line without its line
  // feed; end it so that it stays apart from the next good line.
  struct stat st;
  if (::fstat(fd, &st) == 0 && st.st_size > 0) {
    char last = '\n';
    if (::pread(fd, &last, 1, st.st_size - 1) == 1 && last != '\n' && ::write(fd, "\n", 1) != 1) {
      ERRORF("[cache][storeThroughBuff] failed to open write file: {}\n",
             "end torn line of " + path + ": " + ErrnoText(errno));
      ::close(fd);
      return;
    }
  }
  constexpr size_t kBuf = 4096;
  std::string buf;
  buf.reserve(2 * kBuf);
  std::vector<const wire::MetricValue*> inBuf;  // the values whose lines buf holds
  // Writes whole lines only; a failed or short write is cut back off the file
  // so no partial line is left for the next append to run into.
  auto flush = [&] {
    if (buf.empty()) return;
    off_t before = ::lseek(fd, 0, SEEK_END);
    size_t done = 0;
    int err = 0;
    while (done < buf.size()) {
      ssize_t n = ::write(fd, buf.data() + done, buf.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        err = n < 0 ? errno : EIO;
        break;
      }
      done += static_cast<size_t>(n);
    }
    if (done < buf.size()) {
      if (done > 0 && before >= 0 && ::ftruncate(fd, before) != 0) {
        ERRORF("[cache][storeThroughBuff] truncate {} err: {}\n", path, ErrnoText(errno));
      }
      for (const auto* v : inBuf) {
        ERRORF("[cache][storeThroughBuff] Write data: {} error: {}\n", wire::TextForm(*v),
               "write " + path + ": " + ErrnoText(err));
      }
    }
    buf.clear();
    inBuf.clear();
  };
  for (const auto& v : batch) {
    if (Status st = wire::AppendJson(v, buf); !st.ok()) {
      ERRORF("[cache][storeThroughBuff] Write data: {} error: {}\n", wire::TextForm(v), st);
      continue;
    }
    buf.push_back('\n');
    inBuf.push_back(&v);
    if (buf.size() >= kBuf) flush();
  }
  flush();
  ::close(fd);
}

void Spool::ModifyFileState(const std::string& name, bool writing) {
  file_state_.Modify(name, writing);
}

bool Spool::GetFileState(const std::string& name) { return file_state_.Get(name); }

// ---------------------------------------------------------------- refilling

void Spool::FillPointTimmer(const std::string& dir, Cluster cluster) {
  PeriodicJob job;
  job.name = "refill " + dir;
  job.run = [this, dir, cluster, stop = stop_.get_token()] { RefillOnce(dir, cluster, stop); };
  job.period = []() -> std::optional<std::chrono::nanoseconds> { return std::chrono::seconds(1); };
  job.fixedRate = false;  // the second's pause follows each pass
  job.firstDelay = std::chrono::seconds(1);
  job.limit = std::chrono::seconds(60);  // a backlog takes a while to send
  job.stop = stop_.get_token();
  std::lock_guard g(jobs_mu_);
  if (!timers_) timers_ = &timer::SharedPool();
  jobs_.push_back(timers_->Add(std::move(job)));
}

std::atomic<int64_t>& Spool::latestOf(const std::string& dir) {
  std::lock_guard g(latest_mu_);
  auto& slot = latest_[dir];
  if (!slot) slot = std::make_unique<std::atomic<int64_t>>(0);
  return *slot;
}

int64_t Spool::LatestFileName(const std::string& dir) { return latestOf(dir).load(); }

void Spool::RefillOnce(const std::string& dir, Cluster cluster, std::stop_token stop) {
  auto files = getFileNameArr(env_->NowUnix(), dir);
  if (files.empty()) return;
  latestOf(dir).store(files.back());
  for (auto it = files.rbegin(); it != files.rend(); ++it) {
    if (stop.stop_requested()) return;
    if (!ReadThroughBuff(joinPath(dir, std::to_string(*it)), cluster, stop)) return;
  }
}

std::vector<int64_t> Spool::getFileNameArr(int64_t now, const std::string& dir) {
  std::vector<int64_t> out;
  if (!PathExists(dir)) return out;
  auto entries = listSpool(dir, "getFileNameArr");
  if (!entries) return out;
  const SpoolSettings s = settings_();
  const int64_t retention = s.retentiontime;
  const int64_t split = s.splittime;
  for (const auto& [number, n] : *entries) {
    // Being written: neither read nor deleted.
    if (GetFileState(n)) continue;
    const std::string path = joinPath(dir, n);
    const bool future = number > now;
    int64_t age = now - number;
    int64_t size = -1;
    if (future || age > retention || hasDelivered(dir, n)) {
      struct stat st;
      if (::stat(path.c_str(), &st) != 0) continue;
      size = st.st_size;
      // Aged by the later of its name and its last write: a clock that was
      // behind when the file was named (no clock at boot, set right later)
      // makes the name look old. A last write in the future is not trusted.
      const int64_t mtime = st.st_mtime;
      if (future) {
        age = now - mtime;
      } else if (mtime > number && mtime <= now) {
        age = now - mtime;
      }
    }
    const bool delivered = size >= 0 && isDelivered(dir, n, size);
    if (age > retention) {
      removeExpired(dir, n, age, size, delivered);
    } else if (!delivered && (future || now - number > split)) {
      out.push_back(number);
    }
  }
  forgetDeliveredExcept(dir, *entries);
  std::sort(out.begin(), out.end());
  return out;
}

void Spool::removeExpired(const std::string& dir, const std::string& name, int64_t age,
                          int64_t size, bool delivered) {
  const std::string path = joinPath(dir, name);
  if (::unlink(path.c_str()) != 0) {
    const int err = errno;
    if (firstReport("remove " + path)) {
      ERRORF("[cache][getFileNameArr]  remove file err: {}\n", removeError(path, err));
    }
    return;
  }
  if (delivered) return;  // its values had arrived
  logger::WARNF(
      "[cache][getFileNameArr] {} deleted unsent: {} s old, past resend.retentiontime {} s ({} "
      "bytes)\n",
      path, age, settings_().retentiontime, size);
}

bool Spool::hasDelivered(const std::string& dir, const std::string& name) {
  std::lock_guard g(delivered_mu_);
  return delivered_.count({dir, name}) != 0;
}

bool Spool::isDelivered(const std::string& dir, const std::string& name, int64_t size) {
  std::lock_guard g(delivered_mu_);
  auto it = delivered_.find({dir, name});
  if (it == delivered_.end()) return false;
  if (it->second == size) return true;
  // Written to since (or replaced): sent again whole.
  delivered_.erase(it);
  return false;
}

void Spool::forgetDeliveredExcept(const std::string& dir, const std::vector<SpoolEntry>& present) {
  std::lock_guard g(delivered_mu_);
  for (auto it = delivered_.lower_bound({dir, ""});
       it != delivered_.end() && it->first.first == dir;) {
    const bool there = std::any_of(present.begin(), present.end(),
                                   [&](const SpoolEntry& e) { return e.name == it->first.second; });
    it = there ? std::next(it) : delivered_.erase(it);
  }
}

// Reads fd to its end and hands each line to onLine (without its line feed;
// the last one may lack it), or, for a line longer than kMaxLine, its first
// bytes and length to onLong. Returns the bytes read, or -1 when a read
// failed or onLine returned false.
namespace {
int64_t readLines(int fd, const std::string& path,
                  const std::function<bool(std::string_view)>& onLine,
                  const std::function<void(std::string_view, size_t)>& onLong) {
  constexpr size_t kReadBuf = 64 * 1024;
  std::unique_ptr<char[]> buf(new char[kReadBuf]);
  std::string line;    // the part of the current line read so far
  size_t lineLen = 0;  // its full length, also when it is too long to keep
  bool overlong = false;
  int64_t consumed = 0;  // bytes read, to notice appends made while re-sending
  auto endLine = [&]() {
    bool ok = true;
    if (overlong) {
      onLong(line, lineLen);
    } else {
      ok = onLine(line);
    }
    line.clear();
    lineLen = 0;
    overlong = false;
    return ok;
  };
  while (true) {
    ssize_t n = ::read(fd, buf.get(), kReadBuf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Keep the file rather than delete values that could not be read; a
      // later pass reads it again from the start.
      ERRORF("[cache][ReadThroughBuff]  read file err: {}\n",
             "read " + path + ": " + ErrnoText(errno));
      return -1;
    }
    if (n == 0) break;
    consumed += n;
    const char* p = buf.get();
    const char* end = p + n;
    while (p < end) {
      const char* nl = static_cast<const char*>(std::memchr(p, '\n', static_cast<size_t>(end - p)));
      const size_t seg = static_cast<size_t>((nl ? nl : end) - p);
      if (nl && lineLen == 0 && seg <= Spool::kMaxLine) {
        // The usual case: a whole line inside the buffer, decoded in place.
        if (!onLine(std::string_view(p, seg))) return -1;
        p = nl + 1;
        continue;
      }
      if (!overlong) {
        if (lineLen + seg > Spool::kMaxLine) {
          overlong = true;
          line.append(p, std::min<size_t>(seg, 64 - std::min<size_t>(line.size(), 64)));
          line.resize(std::min<size_t>(line.size(), 64));
          line.shrink_to_fit();
        } else {
          line.append(p, seg);
        }
      }
      lineLen += seg;
      p += seg;
      if (nl) {
        ++p;
        if (!endLine()) return -1;
      }
    }
  }
  if (lineLen > 0 && !endLine()) return -1;
  return consumed;
}
}  // namespace

bool Spool::ReadThroughBuff(const std::string& path, Cluster cluster, std::stop_token stop) {
  // Read-only: a spool on a file system mounted read-only is still re-sent.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    ERRORF("[cache][ReadThroughBuff]  br err: {}\n", "open " + path + ": " + ErrnoText(errno));
    return false;
  }
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  const std::string dir = dirName(path);
  const std::string name = baseName(path);

  Request batch;  // the batch being read, held as the request that sends it
  auto handOver = [&](bool pauseAfter) {
    return this->handOver(batch, cluster, dir, name, pauseAfter, stop);
  };
  auto take = [&](std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (Status st = wire::ReadJson(line, *batch.add_metricvalues()); !st.ok()) {
      batch.mutable_metricvalues()->RemoveLast();
      UnmarshalFailedNum.fetch_add(1);
      ERRORF("[receiver][ReadThroughBuff] unmarshal failed, content: {}, err={}\n", shownLine(line),
             st);
      return true;
    }
    if (static_cast<size_t>(batch.metricvalues_size()) < kRefillBatch) return true;
    if (!handOver(true)) return false;
    batch = Request{};
    return true;
  };
  // A line longer than kMaxLine is not kept: only its length and the first
  // bytes are, for the log line.
  auto skipLong = [&](std::string_view prefix, size_t length) {
    UnmarshalFailedNum.fetch_add(1);
    ERRORF(
        "[receiver][ReadThroughBuff] unmarshal failed, content: {}... ({} bytes), err=line longer "
        "than {} bytes skipped\n",
        escaped(prefix, 64), length, kMaxLine);
  };

  const int64_t consumed = readLines(fd, path, take, skipLong);
  if (consumed < 0) return false;
  if (!handOver(false)) return false;
  removeSentFile(path, consumed);
  env_->SleepFor(secs(RandInt(*env_, kPauseBound)), stop);
  env_->SleepFor(std::chrono::milliseconds(RandInt(*env_, 1000)), stop);
  return true;
}

// Deletes a fully sent file unless a batch was appended to it (or is being
// appended) while it was re-sent; such a file stays and is sent again whole.
bool Spool::removeSentFile(const std::string& path, int64_t consumed) {
  enum { kRemoved, kGrew, kFailed } outcome = kFailed;
  bool ran = file_state_.UnlessWriting(baseName(path), [&] {
    struct stat st;
    if (::stat(path.c_str(), &st) == 0 && st.st_size != consumed) {
      outcome = kGrew;
      return;
    }
    if (::unlink(path.c_str()) != 0) {
      // Delivered all the same: remembered, so that it is not sent again on
      // every pass (an immutable directory, a read-only file system).
      const int err = errno;
      markDelivered(dirName(path), baseName(path), consumed);
      if (firstReport("remove " + path)) {
        ERRORF(
            "[cache][ReadThroughBuff]  remove file err: {}; its values were delivered and are "
            "not sent again\n",
            removeError(path, err));
      }
      return;
    }
    outcome = kRemoved;
  });
  if (!ran || outcome == kGrew) {
    logger::WARNF("[cache][ReadThroughBuff] {} was written to while it was re-sent, keeping it\n",
                  path);
  }
  return ran && outcome == kRemoved;
}

void Spool::markDelivered(const std::string& dir, const std::string& name, int64_t size) {
  std::lock_guard g(delivered_mu_);
  delivered_[{dir, name}] = size;
}

AttemptsResult Spool::attempts(Request& req, Cluster cluster, std::stop_token stop, int refusals) {
  const bool gray = cluster == Cluster::kGray;
  const char* direction = gray ? "gray" : "";
  return SendWithRetries(
      *env_,
      [&](int attempt) {
        return gray ? upstream_.UpdateGary(req) : upstream_.Update(req, attempt);
      },
      gray ? TransferGrayRetryNum : TransferRetryNum,
      [&](int attempt, const Status&) {
        ERRORF("[cache][sendData] Filled point sender to transfer failed, retry {} ({})", attempt,
               direction);
      },
      stop, refusals);
}

bool Spool::sendData(const Batch& batch, Cluster cluster, std::stop_token stop) {
  Request req = RequestOf(batch);
  return attempts(req, cluster, stop, kQuarantineAfter).sent;
}

bool Spool::handOver(Request& batch, Cluster cluster, const std::string& dir,
                     const std::string& name, bool pauseAfter, std::stop_token stop) {
  Status refusal;
  switch (deliver(batch, cluster, dir, pauseAfter, &refusal, stop)) {
    case Outcome::kSent:
      return true;
    case Outcome::kKept:
      return false;
    case Outcome::kRefused:
      break;
  }
  auto& values = *batch.mutable_metricvalues();
  if (values.size() <= 1) return quarantine(dir, name, batch, refusal);
  // Refused as a whole (too large, or one value the collector cannot take):
  // each half goes on its own, so only a value refused alone is set aside.
  const int half = values.size() / 2;
  Request first, second;
  for (int i = 0; i < values.size(); ++i) {
    *(i < half ? first : second).add_metricvalues() = std::move(values[i]);
  }
  if (!handOver(first, cluster, dir, name, false, stop) ||
      !handOver(second, cluster, dir, name, false, stop)) {
    return false;
  }
  if (pauseAfter) env_->SleepFor(secs(RandInt(*env_, kPauseBound)), stop);
  return true;
}

Spool::Outcome Spool::deliver(Request& batch, Cluster cluster, const std::string& dir,
                              bool pauseAfter, Status* refusal, std::stop_token stop) {
  // A batch of several values is split at its first refusal for good; a
  // single value is set aside only when refused that way kQuarantineAfter
  // times in a row.
  const int refusals = batch.metricvalues_size() > 1 ? 1 : kQuarantineAfter;
  AttemptsResult r = attempts(batch, cluster, stop, refusals);
  if (r.sent) {
    if (pauseAfter) env_->SleepFor(secs(RandInt(*env_, kPauseBound)), stop);
    return Outcome::kSent;
  }
  // Retried with pauses until sent, refused for good, or a newer readable
  // file shows up in this directory (that file is sent first on the next
  // pass).
  while (!stop.stop_requested()) {
    if (r.samePermanent >= refusals) {
      *refusal = r.last;
      return Outcome::kRefused;
    }
    if (checkLatestFileChange(dir)) return Outcome::kKept;
    if (!Pause(*env_, secs(RandInt(*env_, kPauseBound)), stop)) return Outcome::kKept;
    r = attempts(batch, cluster, stop, refusals);
    if (r.sent) return Outcome::kSent;
  }
  return Outcome::kKept;
}

bool Spool::checkLatestFileChange(const std::string& dir) {
  auto files = getFileNameArr(env_->NowUnix(), dir);
  return !files.empty() && files.back() != latestOf(dir).load();
}

// Appends a refused batch to <dir>/rejected/<name>, in the spool's own line
// format, so that an operator can look at it or move it back; the agent never
// deletes it.
bool Spool::quarantine(const std::string& dir, const std::string& name, const Request& req,
                       const Status& why) {
  const auto& batch = req.metricvalues();
  const std::string qdir = joinPath(dir, kRejectedDir);
  const std::string qpath = joinPath(qdir, name);
  if (Status st = EnsureDir(qdir); !st.ok()) {
    ERRORF("[cache][ReadThroughBuff] Create directory: {}, err: {}\n", qdir, st);
    return false;
  }
  std::string text;
  for (const auto& v : batch) {
    if (wire::AppendJson(v, text).ok()) text.push_back('\n');
  }
  int fd = ::open(qpath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
  if (fd < 0) {
    ERRORF("[cache][ReadThroughBuff] open {} err: {}\n", qpath, ErrnoText(errno));
    return false;
  }
  const off_t before = ::lseek(fd, 0, SEEK_END);
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  const int err = errno;
  if (done < text.size()) {
    // Whole lines only, so that a later append cannot run into a torn one.
    if (before >= 0 && ::ftruncate(fd, before) != 0) {
      ERRORF("[cache][ReadThroughBuff] truncate {} err: {}\n", qpath, ErrnoText(errno));
    }
    ::close(fd);
    ERRORF("[cache][ReadThroughBuff] write {} err: {}\n", qpath, ErrnoText(err));
    return false;
  }
  ::close(fd);
  ERRORF("[cache][ReadThroughBuff] {} values refused by the collector ({}), moved to {}\n",
         batch.size(), why, qpath);
  return true;
}

}  // namespace agent::pipeline
