/*
 * Turns a kernel release text into its major and minor numbers and checks a diskstats field count
 * against the count that version's format has. CheckKernelRelease parses the release again on
 * every call, so checking many lines parses it once per line.
 */
#include "collect/sys/kernel_version.h"

#include <fmt/format.h>

#include <charconv>
#include <vector>

#include "cgroup/cgroup.h"
#include "log/log.h"

namespace agent::collect::sys {
namespace {

// A whole decimal int with an optional sign; a value that overflows int fails.
bool parseInt(std::string_view s, int& out) {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out, 10);
  return !s.empty() && ec == std::errc() && p == s.data() + s.size();
}

}  // namespace

std::string KernelVersion::String() const { return fmt::format("{}.{}", Major, Minor); }

bool KernelVersion::Compare(int fields) const {
  int want = 0;
  // Worked cases: 4.17 wants 14, 4.18 and 5.4 want 18, 5.5 and 6.1 want 20. The second branch's
  // Major == 4 only sees 4.18 and later.
  if (Major < 4 || (Major == 4 && Minor < 18)) {
    want = 14;
  } else if (Major == 4 || (Major == 5 && Minor < 5)) {
    want = 18;
  } else {
    want = 20;
  }
  if (fields == want) return true;
  logger::ERRORF(
      "[util][KernelVersion][Compare] compare kernel version got false, version: {}, size: {}",
      String(), fields);
  return false;
}

Result<KernelVersion> GeneKernelVersion(std::string_view release) {
  std::vector<std::string_view> parts;
  for (size_t start = 0;;) {
    size_t dot = release.find('.', start);
    // With npos as the length, substr takes the rest of the text. "5.10.0-8-arm64" splits into
    // "5", "10" and "0-8-arm64"; only the first two parts are used, so the suffix does not matter.
    parts.push_back(release.substr(start, dot == std::string_view::npos ? dot : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  // "5" or an empty release yields a single part.
  if (parts.size() < 2) {
    logger::ERRORF(
        "[sys][CheckKernelRelease] InValid kernel version: {}, Parse failed when split\n", release);
    return Status::Error("invalid kernel version: " + std::string(release));
  }
  KernelVersion v;
  if (!parseInt(parts[0], v.Major) || !parseInt(parts[1], v.Minor))
    return Status::Error("invalid kernel version: " + std::string(release));
  return v;
}

bool CheckKernelRelease(int fields, std::string_view release) {
  auto v = GeneKernelVersion(release);
  return v.ok() && v->Compare(fields);
}

bool CheckKernelRelease(int fields) { return CheckKernelRelease(fields, cgroup::ReleaseVersion()); }

}  // namespace agent::collect::sys
