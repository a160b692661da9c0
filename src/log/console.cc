/*
 * Writes one prefixed line to standard error per call; Fatal also ends the process.
 */
#include "log/console.h"

#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include <fmt/format.h>

namespace agent::console {

namespace {
std::string prefix(const std::source_location& loc) {
  time_t now = ::time(nullptr);
  struct tm tm;
  localtime_r(&now, &tm);
  std::string_view file = loc.file_name();
  // Only the file name is kept, so "src/log/console.cc" prints as "console.cc".
  if (auto p = file.rfind('/'); p != std::string_view::npos) file.remove_prefix(p + 1);
  return fmt::format("{:04d}/{:02d}/{:02d} {:02d}:{:02d}:{:02d} {}:{}: ", tm.tm_year + 1900,
                     tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, file, loc.line());
}
}  // namespace

void Print(std::string_view msg, std::source_location loc) {
  std::string line = prefix(loc);
  line.append(msg);
  // back() is valid here, because the prefix is never empty.
  if (line.back() != '\n') line.push_back('\n');
  // One write per line so concurrent lines do not interleave.
  ssize_t r = ::write(STDERR_FILENO, line.data(), line.size());
  (void)r;
}

void Fatal(std::string_view msg, std::source_location loc) {
  Print(msg, loc);
  // _Exit skips stdio flushing, so pending stdout output is flushed by hand first.
  std::fflush(stdout);
  std::_Exit(1);
}

}  // namespace agent::console
