// What every fuzz target shares: the logger sent to a scratch directory at
// ERROR (parsers log what they reject; the default would fill ./log at DEBUG)
// and the host root pointed at an empty tree, so a reader that looks up a
// name taken from its input finds nothing on the fuzzing machine.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "common/env.h"
#include "common/file.h"
#include "log/log.h"

namespace agent::fuzz {

inline void Quiet() {
  static const bool done = [] {
    char tmpl[] = "/tmp/agent-fuzz-XXXXXX";
    const char* dir = mkdtemp(tmpl);
    if (dir == nullptr) std::abort();
    static std::string scratch = dir;
    std::atexit([] {
      // Lines still queued would otherwise be written after the removal,
      // leaving the directory behind.
      logger::Flush();
      std::error_code ec;
      std::filesystem::remove_all(scratch, ec);
    });
    logger::Options o;
    o.dir = scratch + "/log";
    o.level = "ERROR";
    o.size_bytes = 1 << 20;
    if (!logger::TryInitLogger(o).ok()) std::abort();
    (void)EnsureDir(scratch + "/root");
    Env::Default().SetRoot(scratch + "/root");
    return true;
  }();
  (void)done;
}

inline std::string_view Text(const uint8_t* data, size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// The input cut at NUL bytes: several strings from one input.
inline std::vector<std::string> Parts(std::string_view text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    size_t end = text.find('\0', start);
    out.emplace_back(text.substr(start, end == std::string_view::npos ? end : end - start));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return out;
}

}  // namespace agent::fuzz
