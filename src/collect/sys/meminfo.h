// /proc/meminfo: the memory and swap figures the memory collector reports, in
// kibibytes as the file gives them.
#pragma once

#include <cstdint>
#include <string_view>

#include "common/env.h"
#include "common/status.h"

namespace agent::collect::sys {

struct Mem {
  uint64_t Buffers = 0;
  uint64_t Cached = 0;
  uint64_t MemTotal = 0;
  uint64_t MemFree = 0;
  uint64_t MemAvailable = 0;  // 0 on kernels that do not report it
  uint64_t SwapTotal = 0;
  uint64_t SwapUsed = 0;  // SwapTotal - SwapFree, never below 0
  uint64_t SwapFree = 0;
};

// Uses only lines "<key>: <number> kB" (exactly three words) of the wanted
// keys; other lines and numbers that do not parse are skipped; missing
// figures stay 0.
Mem ParseMemInfo(std::string_view text);
// Reads and parses env.HostPath("/proc/meminfo").
Result<Mem> MemInfo(const Env& env);

}  // namespace agent::collect::sys
