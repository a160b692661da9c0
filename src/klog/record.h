// The record file of the kernel-log watcher: the Unix time of the last kernel
// line it processed, as decimal digits, so a restart does not report old
// lines again.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "common/status.h"

namespace agent::klog {

// op 0: reads the time from the file at `path` (the text before the first
// blank); 0 with the error when the file is unreadable, 0 and no error when
// it is empty, 0 with the error when the text is not a number.
// op 1: writes t to the file. Any other op fails with "bad option".
std::pair<int64_t, Status> readOrWriteData(int64_t t, int op, const std::string& path);

// Replaces the file at `path` with one holding `text` (mode 0777 before the
// umask), whole or not at all: the text goes to "<path>.part" first, which is
// renamed over the file.
Status writeDateToFile(const std::string& path, const std::string& text);

}  // namespace agent::klog
