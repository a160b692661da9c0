#include "collect/sys/regexp_list.h"

#include <re2/re2.h>

#include <map>
#include <memory>
#include <mutex>

namespace agent::collect::sys {
namespace {

// The lists are checked for every mount line and device every few seconds;
// compiling each pattern once keeps that cheap. Patterns come from the
// configuration only, so the cache stays small.
const RE2& compiled(const std::string& pattern) {
  static std::mutex mu;
  static std::map<std::string, std::unique_ptr<RE2>> cache;
  std::lock_guard g(mu);
  auto& re = cache[pattern];
  if (!re) {
    RE2::Options o;
    o.set_log_errors(false);  // a bad pattern simply never matches
    re = std::make_unique<RE2>(pattern, o);
  }
  return *re;
}

bool anyMatch(std::string_view text, const std::vector<std::string>& patterns) {
  for (const std::string& p : patterns) {
    const RE2& re = compiled(p);
    if (re.ok() && RE2::PartialMatch(text, re)) return true;
  }
  return false;
}

}  // namespace

bool CheckRegexpList(std::string_view text, const std::vector<std::string>& patterns,
                     bool wantMatch) {
  bool matched = anyMatch(text, patterns);
  return wantMatch ? matched : !matched;
}

}  // namespace agent::collect::sys
