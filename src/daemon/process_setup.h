// What a start does to the process itself before and after the subsystems
// run: the descriptor limit, and the line each start leaves in fatal.log.
#pragma once

#include <sys/resource.h>

#include <string>

namespace agent {

// The soft descriptor limit goes up to the hard one: a service starts with
// 1024, which HTTP clients, the spool, the log and gRPC would share.
struct FileLimit {
  rlim_t before = 0, after = 0, hard = 0;
  std::string error;  // why it was not raised ("" when it was, or needed not be)
};
FileLimit RaiseFileLimit();
// "[main] open files limit: soft 1024 -> 524288, hard 524288".
std::string FileLimitText(const FileLimit& f);

// "2024-01-05 09:03:04.512345678 +0800 CST m=+0.012345678": the local time with
// the fraction's trailing zeros dropped, the zone, and the monotonic reading.
std::string StartTimeText();

// Appends one line per start ("agent start time: ...") to fatal.log in the
// log directory `logdir`.
void CatchFatalInfo(const std::string& logdir);

}  // namespace agent
