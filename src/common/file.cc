/*
 * Reads whole files into strings, creates directories, tests for existence, and offers small text
 * helpers. ToString and ReadRegularFile open the file and hand the descriptor to readAll, which
 * reads to the end and closes the descriptor on every path. ReadRegularFile first checks, on the
 * open descriptor, that the file is regular.
 */
#include "common/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace agent {

Status EnsureDir(const std::string& path) {
  std::error_code ec;
  // A directory that already exists is not an error.
  std::filesystem::create_directories(path, ec);
  if (ec) return Status::Error("mkdir " + path + ": " + ec.message());
  return Status::OK();
}

bool IsExist(const std::string& path) {
  struct stat st;
  // stat follows symbolic links, so a link whose target is gone counts as absent.
  return ::stat(path.c_str(), &st) == 0;
}

namespace {

// Reads fd to its end and closes it.
Result<std::string> readAll(int fd, const std::string& path) {
  std::string out;
  char buf[65536];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      // A read interrupted by a signal is retried rather than reported.
      if (errno == EINTR) continue;
      int err = errno;  // a directory fails here with EISDIR
      ::close(fd);
      return Status::Error("read " + path + ": " + ErrnoText(err));
    }
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

const char* kindOf(mode_t m) {
  if (S_ISFIFO(m)) return "a named pipe";
  if (S_ISDIR(m)) return "a directory";
  if (S_ISCHR(m)) return "a character device";
  if (S_ISBLK(m)) return "a block device";
  if (S_ISSOCK(m)) return "a socket";
  return "a special file";
}

}  // namespace

Result<std::string> ToString(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Status::Error("open " + path + ": " + ErrnoText(errno));
  return readAll(fd, path);
}

Result<std::string> ReadRegularFile(const std::string& path) {
  // Opening a named pipe without O_NONBLOCK waits for a writer.
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return Status::Error("open " + path + ": " + ErrnoText(errno));
  struct stat st;
  // The check runs on the opened descriptor, so it judges the file that will actually be read, not
  // whatever the path names later.
  if (::fstat(fd, &st) != 0) {
    int err = errno;
    ::close(fd);
    return Status::Error("stat " + path + ": " + ErrnoText(err));
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return Status::Error(std::string("not a regular file but ") + kindOf(st.st_mode));
  }
  return readAll(fd, path);
}

Result<std::string> ToTrimString(const std::string& path) {
  auto r = ToString(path);
  if (!r.ok()) return r;
  return std::string(TrimSpace(*r));
}

bool ReadLine(std::istream& in, std::string& line) {
  if (!std::getline(in, line)) return false;
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return true;
}

std::string_view TrimSpace(std::string_view s) {
  const char* ws = " \t\n\r\v\f";
  auto b = s.find_first_not_of(ws);
  // White space alone, or empty input, gives an empty view; for example " a b \n" gives "a b".
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(ws);
  return s.substr(b, e - b + 1);
}

std::string ErrnoText(int err) {
  char buf[256];
  // This is the GNU form of strerror_r: the returned pointer may be buf or a static text, so the
  // pointer is used rather than buf.
  return std::string(strerror_r(err, buf, sizeof buf));
}

}  // namespace agent
