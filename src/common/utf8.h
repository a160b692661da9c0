#pragma once

#include <cstddef>
#include <string_view>

namespace agent {

// Length of the valid UTF-8 sequence of two to four bytes at s[i], or 0 when
// the bytes there are not one (ASCII included).
size_t Utf8Len(std::string_view s, size_t i);

}  // namespace agent
