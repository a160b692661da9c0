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

#include "common/clock.h"
#include "common/file.h"
#include "config/config.h"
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

// A spool file name: a decimal integer with an optional sign.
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
  return neg ? static_cast<int64_t>(0 - mag) : static_cast<int64_t>(mag);
}

// The entry names of dir in name order, without "." and "..".
Result<std::vector<std::string>> readDirNames(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return Status::Error("open " + dir + ": " + ErrnoText(errno));
  std::vector<std::string> names;
  errno = 0;
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(std::move(n));
  }
  int err = errno;
  ::closedir(d);
  if (err != 0) return Status::Error("readdirent " + dir + ": " + ErrnoText(err));
  std::sort(names.begin(), names.end());
  return names;
}

std::string removeError(const std::string& path, int err) {
  return "remove " + path + ": " + ErrnoText(err);
}

std::chrono::seconds secs(int64_t n) { return std::chrono::seconds(n); }

}  // namespace

bool PathExists(const std::string& path) { return IsExist(path); }

Status CreateFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return Status::Error("open " + path + ": " + ErrnoText(errno));
  ::close(fd);
  return Status::OK();
}

Spool::Spool(Senders senders) : senders_(std::move(senders)) {}

Spool::~Spool() {
  std::vector<std::jthread> loops;
  {
    std::lock_guard g(loops_mu_);
    loops.swap(loops_);
  }
  for (auto& t : loops) t.request_stop();
  // jthread joins on destruction.
}

// ---------------------------------------------------------------- writing

void Spool::StartToStore(const std::string& dir, const Batch& batch) {
  std::lock_guard g(write_mu_);
  storeLocked(dir, batch);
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

void Spool::storeLocked(const std::string& dir, const Batch& batch) {
  int64_t now = NowUnix();
  int64_t split = config::Config()->Resender->Splittime;
  int64_t ts = store_time_stamp_.load();
  std::string name;
  if (ts != 0 && now - ts <= split) {
    name = std::to_string(ts);
  } else {
    name = getDataFileName(dir);
    if (name.empty()) name = std::to_string(store_time_stamp_.load());
  }
  // The name may come from the other spool directory, which can exist while
  // this one does not yet: create it rather than lose the batch at the open.
  if (!PathExists(dir)) {
    if (Status st = EnsureDir(dir)) {
      ERRORF("[cache][startToStore] Create directory: {}, err: {}\n", dir, st);
    }
  }
  StoreThroughBuff(joinPath(dir, name), batch);
}

std::string Spool::getDataFileName(const std::string& dir) {
  int64_t now = NowUnix();
  if (!PathExists(dir)) {
    if (Status st = EnsureDir(dir)) {
      ERRORF("[cache][getDataFileName] Create directory: {}, err: {}\n", dir, st);
      return "";
    }
  }
  auto names = readDirNames(dir);
  if (!names.ok()) {
    ERRORF("[cache][getDataFileName] Find data dir err: {}\n", names.status());
    return "";
  }
  auto createNow = [&]() -> std::string {
    std::string path = joinPath(dir, std::to_string(now));
    if (Status st = CreateFile(path)) {
      ERRORF("[cache][getDataFileName] Create file {} err: {}\n", path, st);
      return "";
    }
    store_time_stamp_.store(now);
    return std::to_string(now);
  };
  bool any = false;
  int64_t newest = 0;
  for (const auto& n : *names) {
    auto v = parseName(n);
    if (!v.ok()) {
      ERRORF("[cache][getDataFileName] Invalid file Name: {}, err: {}\n", n, v.status());
      continue;
    }
    newest = any ? std::max(newest, *v) : *v;
    any = true;
  }
  if (!any) return createNow();
  if (now - newest <= config::Config()->Resender->Splittime) return std::to_string(newest);
  return createNow();
}

void Spool::StoreThroughBuff(const std::string& path, const Batch& batch) {
  std::string name = baseName(path);
  struct Mark {
    Spool* s;
    const std::string& name;
    ~Mark() {
      if (!name.empty()) s->ModifyFileState(name, false);
    }
  } mark{this, name};
  if (!name.empty()) ModifyFileState(name, true);

  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
  if (fd < 0) {
    ERRORF("[cache][storeThroughBuff] failed to open write file: {}\n",
           "open " + path + ": " + ErrnoText(errno));
    return;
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
    if (Status st = wire::AppendJson(v, buf)) {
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

void Spool::FillPointTimmer(const std::string& dir) {
  std::lock_guard g(loops_mu_);
  loops_.emplace_back([this, dir](std::stop_token stop) {
    while (Pause(std::chrono::seconds(1), stop)) RefillOnce(dir, stop);
  });
}

void Spool::RefillOnce(const std::string& dir, std::stop_token stop) {
  auto files = getFileNameArr(NowUnix(), dir);
  if (files.empty()) return;
  latest_file_name_.store(files.back());
  for (auto it = files.rbegin(); it != files.rend(); ++it) {
    if (stop.stop_requested()) return;
    if (!ReadThroughBuff(dir + "/" + std::to_string(*it), stop)) return;
  }
}

std::vector<int64_t> Spool::getFileNameArr(int64_t now, const std::string& dir) {
  std::vector<int64_t> out;
  if (!PathExists(dir)) return out;
  auto names = readDirNames(dir);
  if (!names.ok()) {
    ERRORF("[cache][getFileNameArr] Find data dir err: {}\n", names.status());
    return out;
  }
  auto cfg = config::Config();
  int64_t retention = cfg->Resender->Retentiontime;
  int64_t split = cfg->Resender->Splittime;
  for (const auto& n : *names) {
    auto v = parseName(n);
    if (!v.ok()) {
      ERRORF("[cache][getFileNameArr] Invalid file Name: {}, err: {}\n", n, v.status());
      continue;
    }
    int64_t age = now - *v;
    if (age > retention) {
      std::string path = joinPath(dir, n);
      if (::unlink(path.c_str()) != 0) {
        ERRORF("[cache][getFileNameArr]  remove file err: {}\n", removeError(path, errno));
      }
    } else if (!GetFileState(n) && age > split) {
      out.push_back(*v);
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

bool Spool::ReadThroughBuff(const std::string& path, std::stop_token stop) {
  int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) {
    ERRORF("[cache][ReadThroughBuff]  br err: {}\n", "open " + path + ": " + ErrnoText(errno));
    return false;
  }
  FILE* f = ::fdopen(fd, "r");
  if (f == nullptr) {
    ERRORF("[cache][ReadThroughBuff]  br err: {}\n", "open " + path + ": " + ErrnoText(errno));
    ::close(fd);
    return false;
  }
  struct Closer {
    FILE* f;
    char* line = nullptr;
    ~Closer() {
      std::free(line);
      std::fclose(f);
    }
  } c{f};
  const std::string direction = path.find("gray") != std::string::npos ? "gray" : "";
  auto deliver = [&](const Batch& b) {
    return sendData(b, direction, stop) || persistentSend(b, direction, kPauseBound, stop);
  };

  Batch batch;
  size_t cap = 0;
  int64_t consumed = 0;  // bytes read, to notice appends made while re-sending
  while (true) {
    errno = 0;
    ssize_t n = ::getline(&c.line, &cap, f);
    if (n < 0) {
      if (std::ferror(f)) {
        // Keep the file rather than delete values that could not be read; a
        // later pass reads it again from the start.
        ERRORF("[cache][ReadThroughBuff]  read file err: {}\n",
               "read " + path + ": " + ErrnoText(errno ? errno : EIO));
        return false;
      }
      break;
    }
    consumed += n;
    std::string_view line(c.line, static_cast<size_t>(n));
    if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    wire::MetricValue v;
    if (Status st = wire::ReadJson(line, v)) {
      UnmarshalFailedNum.fetch_add(1);
      ERRORF("[receiver][ReadThroughBuff] unmarshal failed, content: {}, err={}\n", line, st);
      continue;
    }
    batch.push_back(std::move(v));
    if (batch.size() >= kRefillBatch) {
      if (sendData(batch, direction, stop)) {
        SleepFor(secs(RandInt(kPauseBound)), stop);
      } else if (!persistentSend(batch, direction, kPauseBound, stop)) {
        return false;
      }
      batch = Batch{};
    }
  }
  if (!deliver(batch)) return false;
  removeSentFile(path, consumed);
  SleepFor(secs(RandInt(kPauseBound)), stop);
  SleepFor(std::chrono::milliseconds(RandInt(1000)), stop);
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
      ERRORF("[cache][ReadThroughBuff]  remove file err: {}\n", removeError(path, errno));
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

bool Spool::sendData(const Batch& batch, const std::string& direction, std::stop_token stop) {
  const bool gray = direction == "gray";
  auto& retries = gray ? TransferGrayRetryNum : TransferRetryNum;
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (attempt > 0) {
      retries.fetch_add(1);
      if (!Pause(secs(RandInt(attempt == 1 ? 5 : 30)), stop)) return false;
    }
    Status st = gray ? senders_.update_gray(batch) : senders_.update(batch, attempt);
    if (st.ok()) return true;
    ERRORF("[cache][sendData] Filled point sender to transfer failed, retry {} ({})", attempt,
           direction);
  }
  return false;
}

bool Spool::persistentSend(const Batch& batch, const std::string& direction, int64_t bound,
                           std::stop_token stop) {
  while (!stop.stop_requested()) {
    if (checkLatestFileChange()) return false;
    if (!Pause(secs(RandInt(bound)), stop)) return false;
    if (sendData(batch, direction, stop)) return true;
  }
  return false;
}

bool Spool::checkLatestFileChange() {
  auto files = getFileNameArr(NowUnix(), config::Config()->Resender->Datadir);
  return !files.empty() && files.back() != latest_file_name_.load();
}

}  // namespace agent::pipeline
