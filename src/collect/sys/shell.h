// Running the collectors' shell pipelines. Readers that need a time limit of
// their own or the output that arrived before a time-out take a ShellRunner,
// so tests can hand them recorded tool output instead of the host's.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "common/status.h"

namespace agent::collect::sys {

struct ShellResult {
  std::string out;  // standard output (partial after a time-out)
  Status err;       // the runner's error: exit status, start failure, kill error
  bool timedOut = false;
};

using ShellRunner = std::function<ShellResult(const std::string& line, std::chrono::seconds limit)>;

// Runs `line` with "sh -c" as the leader of a new process group, waits at most
// `limit` and captures standard output. The line is run as given: callers
// validate or quote every outside value in it.
ShellResult RunShell(const std::string& line, std::chrono::seconds limit);

}  // namespace agent::collect::sys
