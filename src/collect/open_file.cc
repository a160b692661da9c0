/*
 * Reports open file handles. The used count is the first word of file-nr and the kernel-wide
 * maximum is the first word of file-max. The per-user limit is the hard nofile limit for "*" in
 * limits.conf. getSysOpenFileStat reads and splits each file. LimitUnable marks the one
 * limits.conf outcome that is not treated as a failure, in which case the kernel maximum stands
 * alone. Any other read or parse failure is logged and yields no list.
 */
#include "collect/open_file.h"

#include <algorithm>

#include "collect/sys/fields.h"
#include "common/file.h"
#include "log/log.h"

namespace agent::collect {
namespace {

// The code and the text together identify the LimitUnable error. IsLimitUnable compares both, so
// another error that happens to carry code 1 is not taken for it.
constexpr int kLimitUnableCode = 1;
constexpr const char* kLimitUnableText = "/etc/security/limits.conf is commented, limit unable";

std::vector<std::string> toStrings(const std::vector<std::string_view>& words) {
  return std::vector<std::string>(words.begin(), words.end());
}

// The first word as a float; a line without words reads as "".
Result<double> firstFloat(const std::vector<std::string>& fields, size_t i = 0) {
  // An index past the end parses the empty string instead of reading out of bounds, so a short
  // line ends up as a parse error.
  return sys::ParseFloat(fields.size() > i ? fields[i] : "");
}

}  // namespace

Status LimitUnable() { return Status::Error(kLimitUnableText, kLimitUnableCode); }

bool IsLimitUnable(const Status& s) {
  return !s.ok() && s.code() == kLimitUnableCode && s.message() == kLimitUnableText;
}

Result<std::vector<std::string>> getSysOpenFileStat(const std::string& path, int mode) {
  // Only the two modes are accepted, so a caller cannot silently get some third reading of the
  // file.
  if (mode != 0 && mode != 1) return Status::Error("bad mode");
  auto text = ToString(path);
  if (!text.ok()) return text.status();
  auto lines = sys::Lines(*text);
  if (mode == 0) {
    if (lines.empty()) return Status::Error("bad mode");
    return toStrings(sys::Fields(lines[0]));
  }
  for (std::string_view line : lines) {
    auto words = sys::Fields(line);
    // Only a line of exactly four words matches. "* hard nofile 1024 extra", a commented "#* hard
    // nofile 1024" and a "soft" line are all passed over.
    if (words.size() == 4 && words[0] == "*" && words[1] == "hard" && words[2] == "nofile")
      return toStrings(words);
  }
  return LimitUnable();
}

std::optional<MetricList> OpenFileNum(const Env& env) {
  auto nr = getSysOpenFileStat(env.HostPath("/proc/sys/fs/file-nr"), 0);
  if (!nr.ok()) {
    logger::ERRORF("[funcs][OpenFileNum] read /proc/sys/fs/file-nr failed, err: {}",
                   nr.status().message());
    return std::nullopt;
  }
  auto used = firstFloat(*nr);
  if (!used.ok()) {
    logger::ERRORF("[funcs][OpenFileNum] open file used ParseFloat error: {}",
                   used.status().message());
    return std::nullopt;
  }

  auto max = getSysOpenFileStat(env.HostPath("/proc/sys/fs/file-max"), 0);
  if (!max.ok()) {
    logger::ERRORF("[funcs][OpenFileNum] read /proc/sys/fs/file-max failed, err: {}",
                   max.status().message());
    return std::nullopt;
  }
  auto global = firstFloat(*max);
  if (!global.ok()) {
    logger::ERRORF("[funcs][OpenFileNum] open file max global ParseFloat error: {}",
                   global.status().message());
    return std::nullopt;
  }

  // Starts at the global maximum so that, when limits.conf has no applicable line, min(global,
  // local) below is just the global maximum.
  double local = *global;
  auto limits = getSysOpenFileStat(env.HostPath("/etc/security/limits.conf"), 1);
  if (limits.ok()) {
    // Word 3 is the limit itself: "* hard nofile 65535" gives 65535.
    auto v = firstFloat(*limits, 3);
    if (!v.ok()) {
      logger::ERRORF("[funcs][OpenFileNum] open file max local ParseFloat error: {}",
                     v.status().message());
      return std::nullopt;
    }
    local = *v;
  } else if (!IsLimitUnable(limits.status())) {
    logger::ERRORF("[funcs][OpenFileNum] read /etc/security/limits.conf failed, err: {}",
                   limits.status().message());
    return std::nullopt;
  }

  // Example: used 2048, file-max 100000, limits.conf 65535 gives a limit of 65535 and a percent of
  // 2048 * 100 / 65535 ≈ 3.125.
  double limit = std::min(*global, local);
  return MetricList{
      GaugeValue("sys.host.open.file.used", *used),
      // A percentage (0-100), as the name says.
      GaugeValue("sys.host.open.file.used.percent", *used * 100 / limit),
      GaugeValue("sys.host.open.file.max", limit),
  };
}

}  // namespace agent::collect
