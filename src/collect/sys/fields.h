// Small text helpers of the /proc readers.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/status.h"

namespace agent::collect::sys {

// The words of `s` split at runs of ASCII white space.
std::vector<std::string_view> Fields(std::string_view s);
// The lines of `text` without their line ends ("\n" or "\r\n"); no empty
// last line for a final line end.
std::vector<std::string_view> Lines(std::string_view text);
// A whole word as a base-10 unsigned 64-bit number (no sign, no blanks).
Result<uint64_t> ParseUint(std::string_view word);
// A whole word as a 64-bit float (decimal or exponent form, inf, nan).
Result<double> ParseFloat(std::string_view word);

}  // namespace agent::collect::sys
