/*
 * Picks the memory and swap figures out of /proc/meminfo by key and derives SwapUsed. Only reading
 * the file can fail; parsing never fails.
 */
#include "collect/sys/meminfo.h"

#include <string>
#include <utility>

#include "collect/sys/fields.h"
#include "common/file.h"

namespace agent::collect::sys {

Mem ParseMemInfo(std::string_view text) {
  Mem m;
  const std::pair<std::string_view, uint64_t*> want[] = {
      {"Buffers:", &m.Buffers},           {"Cached:", &m.Cached},
      {"MemTotal:", &m.MemTotal},         {"MemFree:", &m.MemFree},
      {"MemAvailable:", &m.MemAvailable}, {"SwapTotal:", &m.SwapTotal},
      {"SwapFree:", &m.SwapFree},
  };
  for (std::string_view line : Lines(text)) {
    auto words = Fields(line);
    // A line without its unit, such as "HugePages_Total: 0", has two words and is skipped.
    if (words.size() != 3) continue;
    for (const auto& [key, field] : want) {
      if (words[0] != key) continue;
      // A key's figure stays 0 when its number does not parse; a later line with the same key
      // overwrites an earlier one.
      if (auto v = ParseUint(words[1]); v.ok()) *field = *v;
      break;
    }
  }
  // A swap figure read while it changed must not wrap around to 2^64.
  m.SwapUsed = m.SwapTotal > m.SwapFree ? m.SwapTotal - m.SwapFree : 0;
  return m;
}

Result<Mem> MemInfo(const Env& env) {
  auto text = ToString(env.HostPath("/proc/meminfo"));
  if (!text.ok()) return text.status();
  return ParseMemInfo(*text);
}

}  // namespace agent::collect::sys
