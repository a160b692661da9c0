#include "klog/follower.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <mutex>

#include "common/file.h"

namespace agent::klog {

namespace {

// Sleeps for d or until stop is requested; false when stopped.
bool pause(std::stop_token stop, std::chrono::milliseconds d) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lk(mu);
  cv.wait_for(lk, stop, d, [] { return false; });
  return !stop.stop_requested();
}

class OpenFile {
 public:
  ~OpenFile() { Close(); }
  bool IsOpen() const { return fd_ >= 0; }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  // Opens path; false with errno set on failure.
  bool Open(const std::string& path) {
    Close();
    fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) return false;
    struct stat st;
    if (::fstat(fd_, &st) != 0) {
      int err = errno;
      Close();
      errno = err;
      return false;
    }
    dev_ = st.st_dev;
    ino_ = st.st_ino;
    offset_ = 0;
    return true;
  }
  int fd() const { return fd_; }
  bool Same(const struct stat& st) const { return st.st_dev == dev_ && st.st_ino == ino_; }
  off_t& offset() { return offset_; }

 private:
  int fd_ = -1;
  dev_t dev_ = 0;
  ino_t ino_ = 0;
  off_t offset_ = 0;
};

}  // namespace

struct FileFollower::State {
  OpenFile file;
  std::string pending;  // bytes of a line whose end has not arrived yet
};

FileFollower::FileFollower(std::string path, std::chrono::milliseconds poll)
    : path_(std::move(path)), poll_(poll), state_(std::make_unique<State>()) {}

FileFollower::~FileFollower() = default;

Status FileFollower::Follow(std::stop_token stop, const LineFunc& onLine) {
  while (!stop.stop_requested()) {
    if (Status st = Poll(onLine, stop); !st.ok()) return st;
    if (!pause(stop, poll_)) break;
  }
  return Status::OK();
}

Status FileFollower::Poll(const LineFunc& onLine, std::stop_token stop) {
  OpenFile& file = state_->file;
  std::string& pending = state_->pending;

  auto emitLines = [&] {
    size_t start = 0;
    for (size_t nl = pending.find('\n'); nl != std::string::npos && !stop.stop_requested();
         nl = pending.find('\n', start)) {
      std::string_view line(pending.data() + start, nl - start);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      onLine(line);
      start = nl + 1;
    }
    pending.erase(0, start);
  };
  // A file left behind will not complete its last line any more.
  auto flushPartial = [&] {
    if (pending.empty()) return;
    std::string_view line = pending;
    if (line.back() == '\r') line.remove_suffix(1);
    onLine(line);
    pending.clear();
  };

  char buf[65536];
  while (!stop.stop_requested()) {
    if (!file.IsOpen()) {
      if (!file.Open(path_)) {
        if (errno != ENOENT) return Status::Error("open " + path_ + ": " + ErrnoText(errno));
        return Status::OK();  // not there yet
      }
    }

    ssize_t n = ::read(file.fd(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Status::Error("read " + path_ + ": " + ErrnoText(errno));
    }
    if (n > 0) {
      file.offset() += n;
      pending.append(buf, static_cast<size_t>(n));
      emitLines();
      continue;
    }

    // All of the open file is read: has the name moved on, or the file shrunk?
    struct stat named;
    if (::stat(path_.c_str(), &named) != 0) {
      if (errno != ENOENT) return Status::Error("stat " + path_ + ": " + ErrnoText(errno));
      // Gone for now: the old file may still grow until a new one appears.
      return Status::OK();
    }
    if (!file.Same(named)) {
      // Rotated or replaced. What reached the old file after the read above
      // still belongs to it: read it to its end before leaving it.
      while ((n = ::read(file.fd(), buf, sizeof buf)) != 0 && !stop.stop_requested()) {
        if (n < 0) {
          if (errno == EINTR) continue;
          return Status::Error("read " + path_ + ": " + ErrnoText(errno));
        }
        pending.append(buf, static_cast<size_t>(n));
        emitLines();
      }
      flushPartial();
      file.Close();
      continue;
    }
    struct stat own;
    if (::fstat(file.fd(), &own) != 0)
      return Status::Error("fstat " + path_ + ": " + ErrnoText(errno));
    if (own.st_size < file.offset()) {
      flushPartial();
      if (::lseek(file.fd(), 0, SEEK_SET) < 0)
        return Status::Error("seek " + path_ + ": " + ErrnoText(errno));
      file.offset() = 0;
      continue;
    }
    return Status::OK();  // all read; wait for more
  }
  return Status::OK();
}

}  // namespace agent::klog
