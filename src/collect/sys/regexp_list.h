// White and black lists of regular expressions (RE2 syntax) from the
// configuration, applied to device names, mount points and file-system types.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace agent::collect::sys {

// With `wantMatch`: true when any expression matches somewhere in `text`
// (unanchored; anchors in a pattern still anchor), false for an empty list.
// Without: true when no expression matches, so true for an empty list. An
// expression that does not compile never matches.
bool CheckRegexpList(std::string_view text, const std::vector<std::string>& patterns,
                     bool wantMatch);

// A white and a black list from the configuration.
struct BlackWhite {
  std::vector<std::string> White;
  std::vector<std::string> Black;
};

}  // namespace agent::collect::sys
