/*
 * Keeps the watcher's last processed time as decimal text. A read takes the text before the first
 * blank and parses it strictly; a write goes to a side file that is renamed over the record.
 */
#include "klog/record.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <string_view>

#include "common/file.h"
#include "log/log.h"

namespace agent::klog {

namespace {

// An optional leading '+' is allowed and '-' is left to from_chars. For example, "+42" gives 42,
// "-7" gives -7, "+-1" and "12x" give invalid syntax, and twenty nines give out of range.
Result<int64_t> parseInt64(std::string_view s) {
  std::string_view digits = s;
  if (!digits.empty() && digits[0] == '+') digits.remove_prefix(1);
  // s is non-empty here, because digits is non-empty.
  if (!digits.empty() && digits[0] == '-' && s[0] == '+') digits = {};  // "+-1"
  int64_t v = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  if (digits.empty() || end != digits.data() + digits.size() || ec == std::errc::invalid_argument)
    return Status::Error("parsing \"" + std::string(s) + "\": invalid syntax");
  if (ec == std::errc::result_out_of_range)
    return Status::Error("parsing \"" + std::string(s) + "\": value out of range");
  return v;
}

}  // namespace

std::pair<int64_t, Status> readOrWriteData(int64_t t, int op, const std::string& path) {
  switch (op) {
    case 0: {
      auto text = ToString(path);
      if (!text.ok() || text->empty()) {
        logger::ERRORF("[sys][readOrWriteData] Read record file failed or empty file,error: {}\n",
                       text.status());
        return {0, text.status()};
      }
      std::string_view first = *text;
      // With no blank, the whole text is parsed. A trailing newline is not stripped, so "123\n"
      // fails to parse; writes add none.
      first = first.substr(0, first.find(' '));
      auto v = parseInt64(first);
      if (!v.ok()) {
        logger::ERRORF("[sys][readOrWriteData] time string(byte[]) to int64 failed,error: {}\n",
                       v.status());
        return {0, v.status()};
      }
      return {*v, Status::OK()};
    }
    case 1:
      return {0, writeDateToFile(path, std::to_string(t))};
    default:
      return {0, Status::Error("bad option")};
  }
}

Status writeDateToFile(const std::string& path, const std::string& text) {
  // Written beside the record and renamed over it: a write that fails part
  // way (a full disk) leaves the previous record whole instead of a cut one.
  const std::string part = path + ".part";
  Status err;
  // O_TRUNC clears a side file left by an earlier failed attempt, and O_NOFOLLOW refuses to write
  // through a symbolic link there.
  int fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0777);
  if (fd < 0) {
    err = Status::Error("open " + part + ": " + ErrnoText(errno));
  } else {
    std::string_view rest = text;
    // The loop continues after short writes and retries writes interrupted by a signal.
    while (!rest.empty()) {
      ssize_t n = ::write(fd, rest.data(), rest.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        err = Status::Error("write " + part + ": " + ErrnoText(errno));
        break;
      }
      rest.remove_prefix(static_cast<size_t>(n));
    }
    // A failing close can report a write error that was deferred, so it counts as failure too.
    if (::close(fd) != 0 && err.ok())
      err = Status::Error("close " + part + ": " + ErrnoText(errno));
    if (err.ok() && ::rename(part.c_str(), path.c_str()) != 0)
      err = Status::Error("rename " + part + ": " + ErrnoText(errno));
    // On any failure only the side file is removed; the record keeps its previous content.
    if (!err.ok()) ::unlink(part.c_str());
  }
  if (!err.ok()) logger::ERRORF("[sys][WriteDataToFile]Write data to file failed,error: {}\n", err);
  return err;
}

}  // namespace agent::klog
