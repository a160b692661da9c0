/*
 * Parses the first three words of /proc/loadavg into the 1-, 5- and 15-minute averages; any words
 * after the third are ignored.
 */
#include "collect/sys/loadavg.h"

#include "collect/sys/fields.h"
#include "common/file.h"

namespace agent::collect::sys {

Result<Loadavg> ParseLoadAvg(std::string_view text) {
  auto words = Fields(TrimSpace(text));
  if (words.size() < 3) return Status::Error("/proc/loadavg: fewer than three fields");
  Loadavg l;
  // Word i goes to out[i], in the order of the file.
  double* out[] = {&l.Avg1min, &l.Avg5min, &l.Avg15min};
  for (int i = 0; i < 3; ++i) {
    auto v = ParseFloat(words[i]);
    // The error of the first word that fails is returned, and the averages already parsed are
    // dropped.
    if (!v.ok()) return v.status();
    *out[i] = *v;
  }
  return l;
}

Result<Loadavg> LoadAvg(const Env& env) {
  auto text = ToString(env.HostPath("/proc/loadavg"));
  if (!text.ok()) return text.status();
  return ParseLoadAvg(*text);
}

}  // namespace agent::collect::sys
