// The open-file collector: file handles in use against the smaller of the
// kernel-wide maximum and the limits.conf hard limit for all users.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "collect/metric_value.h"
#include "common/env.h"
#include "common/status.h"

namespace agent::collect {

// The error of getSysOpenFileStat when limits.conf has no applicable line.
Status LimitUnable();
bool IsLimitUnable(const Status& s);

// The words of one line of the file at `path`. Mode 0: the first line (an
// empty file is the error "bad mode"). Mode 1: the first line that is exactly
// "* hard nofile <n>", else LimitUnable(). Any other mode: "bad mode".
Result<std::vector<std::string>> getSysOpenFileStat(const std::string& path, int mode);

// Three values: handles in use, in use / limit (a fraction), and the limit.
std::optional<MetricList> OpenFileNum(const Env& env);

}  // namespace agent::collect
