// The process-wide leveled logger. Lines are formatted in the calling thread
// ("[2024-01-05 09:03:04.5123] [INFO]" followed by the text), queued (at most
// 1000 waiting lines; producers block when full) and written by a background
// writer that also rotates the file: by size on every 100th line, and whenever
// the expected file name has disappeared (removed from outside, or a new day).
//
// Use the package-level calls: the plain forms join their operands with single
// blanks and end the line; the F forms take a fmt-style format. The first call
// before InitLogger creates the default logger ("log", "corvesta_", ".log",
// 50 MiB, DEBUG).
#pragma once

#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "common/status.h"

namespace agent::logger {

enum Level : int { kNone = 0, kDebug = 1, kInfo = 2, kWarn = 3, kError = 4, kPanic = 5, kFatal = 6 };

// Settings of one logger (sizes in MiB, as in the configuration file).
struct Options {
  std::string dir;
  std::string prefix;
  std::string suffix;
  int64_t size_mib = 0;
  std::string level;
  int64_t size_bytes = 0;  // when positive, overrides size_mib (small files for tests)
};

// Builds a new logger (empty fields take the defaults) and makes it the
// process-wide one; the previous logger writes out what it has queued and
// closes its file. On failure the previous logger stays in place.
Status TryInitLogger(const Options& opts);
// As TryInitLogger, but a failure prints "Init Logger fail: <error>" on
// standard output and ends the process with status 255.
void InitLogger(const Options& opts);
void InitDefaultLogger();
// Makes the process-wide logger write to standard error at the given level,
// creating no file: for the one-shot commands, which must leave nothing behind.
void UseStandardError(std::string_view level);

// Sets the level from a word: "debug"/"DEBUG", "info"/"INFO", "warn"/"WARN",
// "error"/"ERROR"; anything else means INFO.
void SetLogLevel(std::string_view word);
int LevelFromString(std::string_view word);
int CurrentLevel();

// Writes text at the given level through the process-wide logger.
void Output(int level, std::string text);

// Waits (at most `timeout`) until every queued line has reached the file.
void Flush(std::chrono::milliseconds timeout = std::chrono::milliseconds(2000));

// ---- building blocks, exposed for tests ----
// The line for `text` at `level` logged at time `t` (local time).
std::string FormatLine(std::chrono::system_clock::time_point t, int level, std::string_view text);
// "<dir>/<prefix><YYYYMMDD><idx><suffix>" for the local date of t.
std::string LogName(std::string_view dir, std::string_view prefix, std::string_view suffix,
                    int64_t idx, std::chrono::system_clock::time_point t);
// "<dir>/<prefix><YYYYMMDD>" for the local date of t.
std::string TodayLogPrefix(std::string_view dir, std::string_view prefix,
                           std::chrono::system_clock::time_point t);
// The index part of a log file name.
Result<int64_t> ParseIdx(std::string_view path, std::string_view dir, std::string_view prefix,
                         std::string_view suffix);
// Path of the file the process-wide logger writes now (empty before any logger).
std::string CurrentFile();

namespace detail {
template <typename... A>
std::string join(const A&... a) {
  std::string out;
  ((out.empty() ? void() : out.push_back(' '), fmt::format_to(std::back_inserter(out), "{}", a)),
   ...);
  out.push_back('\n');
  return out;
}
}  // namespace detail

// The DEBUG and INFO families skip formatting when their level is off.
template <typename... A>
void DEBUG(const A&... a) {
  if (CurrentLevel() < kInfo) Output(kDebug, detail::join(a...));
}
template <typename... A>
void DEBUGF(fmt::format_string<A...> f, A&&... a) {
  if (CurrentLevel() < kInfo) Output(kDebug, fmt::format(f, std::forward<A>(a)...));
}
template <typename... A>
void INFO(const A&... a) {
  if (CurrentLevel() < kWarn) Output(kInfo, detail::join(a...));
}
template <typename... A>
void INFOF(fmt::format_string<A...> f, A&&... a) {
  if (CurrentLevel() < kWarn) Output(kInfo, fmt::format(f, std::forward<A>(a)...));
}
template <typename... A>
void WARN(const A&... a) {
  Output(kWarn, detail::join(a...));
}
template <typename... A>
void WARNF(fmt::format_string<A...> f, A&&... a) {
  Output(kWarn, fmt::format(f, std::forward<A>(a)...));
}
template <typename... A>
void ERROR(const A&... a) {
  Output(kError, detail::join(a...));
}
template <typename... A>
void ERRORF(fmt::format_string<A...> f, A&&... a) {
  Output(kError, fmt::format(f, std::forward<A>(a)...));
}

}  // namespace agent::logger
