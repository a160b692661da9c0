// The apparent size of a directory tree, as "du -sb" counts it: the sizes of
// every entry below it (directories included, links not followed, a file
// with several links once).
#pragma once

#include <cstdint>
#include <string>

#include "common/status.h"

namespace agent::collect::sys {

// Bytes of the tree at `dir`. Entries that vanish during the walk are
// skipped; an unreadable `dir` is an error.
Result<uint64_t> TreeBytes(const std::string& dir);

}  // namespace agent::collect::sys
