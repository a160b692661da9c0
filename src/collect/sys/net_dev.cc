#include "collect/sys/net_dev.h"

#include <charconv>

#include "collect/sys/fields.h"
#include "common/clock.h"
#include "common/file.h"

namespace agent::collect::sys {
namespace {

int64_t parseCounter(std::string_view w) {
  int64_t v = 0;
  if (!w.empty() && w[0] == '+') w.remove_prefix(1);
  auto [p, ec] = std::from_chars(w.data(), w.data() + w.size(), v, 10);
  return ec == std::errc() && p == w.data() + w.size() ? v : 0;
}

// Megabits per second, or 0 when unknown. Drivers report an unknown speed as
// -1; a negative capacity would turn traffic into negative percentages.
int64_t linkSpeed(const Env& env, const std::string& iface) {
  auto text = ToTrimString(env.HostPath("/sys/class/net/" + iface + "/speed"));
  if (!text.ok()) return 0;
  int64_t v = 0;
  std::string_view s = *text;
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 10);
  if (s.empty() || ec != std::errc() || p != s.data() + s.size()) return 0;
  return v > 0 ? v : 0;
}

// Counters are read as signed 64-bit; a corrupt line can put two near the top,
// and their sum must not wrap into a negative total.
int64_t saturatingSum(int64_t a, int64_t b) {
  int64_t sum = 0;
  return __builtin_add_overflow(a, b, &sum) ? (a < 0 ? INT64_MIN : INT64_MAX) : sum;
}

bool hasPrefix(std::string_view name, const std::vector<std::string>& prefixes) {
  if (prefixes.empty()) return true;
  for (const std::string& p : prefixes)
    if (name.starts_with(p)) return true;
  return false;
}

}  // namespace

std::vector<NetIf> ParseNetDev(const Env& env, std::string_view text,
                               const std::vector<std::string>& prefixes) {
  std::vector<NetIf> out;
  for (std::string_view line : Lines(text)) {
    auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view name = TrimSpace(line.substr(0, colon));
    if (!hasPrefix(name, prefixes)) continue;
    auto w = Fields(line.substr(colon + 1));
    if (w.size() != 16) continue;
    if (w[1] == "0" && w[9] == "0") continue;  // never carried a packet

    NetIf n;
    n.Iface = std::string(name);
    int64_t* columns[] = {&n.InBytes,     &n.InPackages,    &n.InErrors,       &n.InDropped,
                          &n.InFifoErrs,  &n.InFrameErrs,   &n.InCompressed,   &n.InMulticast,
                          &n.OutBytes,    &n.OutPackages,   &n.OutErrors,      &n.OutDropped,
                          &n.OutFifoErrs, &n.OutCollisions, &n.OutCarrierErrs, &n.OutCompressed};
    for (size_t i = 0; i < 16; ++i) *columns[i] = parseCounter(w[i]);
    n.TotalBytes = saturatingSum(n.InBytes, n.OutBytes);
    n.TotalPackages = saturatingSum(n.InPackages, n.OutPackages);
    n.TotalErrors = saturatingSum(n.InErrors, n.OutErrors);
    n.TotalDropped = saturatingSum(n.InDropped, n.OutDropped);

    if (int64_t speed = linkSpeed(env, n.Iface); speed != 0) {
      const double capacity = static_cast<double>(speed) * 1000000;
      // Scaling by 8 is exact in floating point, so this equals the integer
      // product without its overflow.
      n.InPercent = static_cast<double>(n.InBytes) * 8 * 100 / capacity;
      n.OutPercent = static_cast<double>(n.OutBytes) * 8 * 100 / capacity;
    }
    n.TS = env.Now();
    n.Mono = env.SteadyNow();
    out.push_back(std::move(n));
  }
  return out;
}

Result<std::vector<NetIf>> NetIfs(const Env& env, const std::vector<std::string>& prefixes) {
  auto text = ToString(env.HostPath("/proc/net/dev"));
  if (!text.ok()) return text.status();
  return ParseNetDev(env, *text, prefixes);
}

}  // namespace agent::collect::sys
