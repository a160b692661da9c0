/*
 * Parses /proc/diskstats into DiskStats records. Each record holds the line's device numbers, its
 * name and eleven counters, stamped with the given wall-clock time; ListDiskStats also adds the
 * monotonic time taken just before the read. Lines with fewer than four words, a zero first
 * counter, or a word count CheckKernelRelease rejects for the running kernel are skipped. Any
 * other malformed line fails the whole parse.
 */
#include "collect/sys/diskstats.h"

#include <charconv>

#include "cgroup/cgroup.h"
#include "collect/sys/fields.h"
#include "collect/sys/kernel_version.h"
#include "common/clock.h"
#include "common/file.h"

namespace agent::collect::sys {
namespace {

// A leading '+' is dropped before parsing, and errors use the strconv wording: "+8" gives 8, "8x"
// gives invalid syntax.
Result<int> parseInt(std::string_view word) {
  int v = 0;
  std::string_view w = word;
  if (!w.empty() && w[0] == '+') w.remove_prefix(1);
  auto [p, ec] = std::from_chars(w.data(), w.data() + w.size(), v, 10);
  if (ec == std::errc::result_out_of_range)
    return Status::Error("strconv.Atoi: parsing \"" + std::string(word) + "\": value out of range");
  if (w.empty() || ec != std::errc() || p != w.data() + w.size())
    return Status::Error("strconv.Atoi: parsing \"" + std::string(word) + "\": invalid syntax");
  return v;
}

}  // namespace

Result<std::vector<DiskStats>> ParseDiskStats(std::string_view text,
                                              std::chrono::system_clock::time_point ts,
                                              std::string_view release) {
  std::vector<DiskStats> out;
  for (std::string_view line : Lines(text)) {
    auto w = Fields(line);
    if (w.size() < 4) continue;
    if (w[3] == "0") continue;  // never read
    if (!CheckKernelRelease(static_cast<int>(w.size()), release)) continue;
    DiskStats d;
    auto major = parseInt(w[0]);
    // A bad major or minor number fails the whole list, not just its line.
    if (!major.ok()) return major.status();
    auto minor = parseInt(w[1]);
    if (!minor.ok()) return minor.status();
    d.Major = *major;
    d.Minor = *minor;
    d.Device = std::string(w[2]);
    // The pointers list the counters in file order, so counter i is word 3 + i. For example, word
    // 9 is WriteSectors.
    uint64_t* columns[] = {&d.ReadRequests,  &d.ReadMerged,  &d.ReadSectors,      &d.MsecRead,
                           &d.WriteRequests, &d.WriteMerged, &d.WriteSectors,     &d.MsecWrite,
                           &d.IosInProgress, &d.MsecTotal,   &d.MsecWeightedTotal};
    for (size_t i = 0; i < std::size(columns); ++i) {
      auto v = ParseUint(w[3 + i]);
      if (!v.ok()) return Status::Error("strconv.ParseUint: " + v.status().message());
      *columns[i] = *v;
    }
    d.TS = ts;
    out.push_back(std::move(d));
  }
  return out;
}

Result<std::vector<DiskStats>> ListDiskStats(const Env& env) {
  // Both times are taken before the read, so every record of one call carries the same pair.
  const auto ts = env.Now();
  const auto mono = env.SteadyNow();
  const std::string path = env.HostPath("/proc/diskstats");
  if (!IsExist(path)) return Status::Error(path + " not exists");
  auto text = ToString(path);
  if (!text.ok()) return text.status();
  auto lines = ParseDiskStats(*text, ts, cgroup::ReleaseVersion());
  if (lines.ok())
    for (DiskStats& d : *lines) d.Mono = mono;
  return lines;
}

}  // namespace agent::collect::sys
