// Names the calling thread, so "/debug/pprof/threads", top -H and gdb show
// what each thread of the agent is for.
#pragma once

#include <string_view>

namespace agent {

// The kernel keeps 15 bytes of a name; longer names are cut.
void SetThreadName(std::string_view name);

}  // namespace agent
