// Reading one line of the system log: picks out the kernel's messages and
// their time. The line layout is the classic syslog one:
//   "Jan  5 10:00:00 host kernel: [  12.345678] text".
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/env.h"
#include "common/status.h"

namespace agent::klog {

// One kernel line: its time (Unix seconds), "kernel", and the text after the
// facility without the kernel's own since-boot time when that is a single word.
struct klogInfo {
  int64_t timeStamp = 0;
  std::string facility;
  std::string message;
};

// The kernel line in `line`, or nothing for another facility, a short line
// or a time that does not parse. A kernel line with nothing after the
// facility has an empty message.
std::optional<klogInfo> analysisKlogString(const Env& env, std::string_view line);

// The instant of "<month> <day> <clock>" ("Jan", "5" or " 5", "10:00:00") in
// the local time zone, in the current local year unless that lies more than a
// day ahead of env's now: then in the year before (the most recent past date). The
// day may be 29 February in any year (it then rolls over to 1 March).
Result<std::chrono::sys_seconds> formatTime(const Env& env, std::string_view month,
                                            std::string_view day, std::string_view clock);

}  // namespace agent::klog
