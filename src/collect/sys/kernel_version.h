// The running kernel's major.minor and the /proc/diskstats line format that
// goes with it: 14 fields before 4.18, 18 (discard counters) up to 5.4, 20
// (flush counters) from 5.5 on.
#pragma once

#include <string>
#include <string_view>

#include "common/status.h"

namespace agent::collect::sys {

struct KernelVersion {
  int Major = 0;
  int Minor = 0;
  // "%d.%d"
  std::string String() const;
  // Whether a diskstats line of `fields` fields has this kernel's format; a
  // mismatch is logged.
  bool Compare(int fields) const;
};

// Major and minor of a release text such as "5.10.0-8-arm64". Fewer than two
// parts at "." is logged and fails; a part that is not a number fails
// silently.
Result<KernelVersion> GeneKernelVersion(std::string_view release);

// Whether a diskstats line of `fields` fields belongs to the kernel of
// `release`; rejected when the release does not parse.
bool CheckKernelRelease(int fields, std::string_view release);
// The same for the release recorded at start-up (cgroup::ReleaseVersion); every
// line is rejected until it is recorded.
bool CheckKernelRelease(int fields);

}  // namespace agent::collect::sys
