// Helpers of the collectors that reach outside the process: the output of a
// shell command line, and whether a URL answers.
#pragma once

#include <string>

#include "common/status.h"

namespace agent::collect {

// Runs `line` with "sh -c" (own process group, 3-second limit) and returns
// everything it wrote to standard output; never partial output. The line is
// run as given: callers quote every outside value (exec::ShellQuote).
Result<std::string> getCmdOutBytes(const std::string& line);

// True when an HTTP GET of `url` completes within 5 seconds, whatever the
// status, over plain http (an https location fails: no TLS in the process).
// The body is not read.
bool CheckAddr(const std::string& url);

}  // namespace agent::collect
