/*
 * Runs the ss summary pipeline through a ShellRunner and reads its "<state> <count>" lines into
 * the three known states. After a time-out, the partial output is still parsed.
 */
#include "collect/sys/ss.h"

#include "collect/sys/fields.h"
#include "log/log.h"

namespace agent::collect::sys {

SocketSummary ParseSocketSummary(std::string_view out) {
  SocketSummary s{{"ESTAB", 0}, {"TIME-WAIT", 0}, {"CLOSE-WAIT", 0}};
  for (std::string_view line : Lines(out)) {
    for (auto& [state, count] : s) {
      if (!line.starts_with(state)) continue;
      auto w = Fields(line);
      if (w.size() < 2) break;
      auto v = ParseFloat(w[1]);
      // An unparsable count sets the state to 0. A later line of the same state overwrites the
      // earlier one.
      count = v.ok() ? *v : 0;
      break;
    }
  }
  return s;
}

Result<SocketSummary> SocketStatSummary(const ShellRunner& run) {
  const std::string line(kSocketSummaryCmd);
  ShellResult r = run(line, std::chrono::seconds(3));
  if (r.timedOut) {
    logger::ERRORF("[sys][SocketStatSummary] exec cmd:{} timeout, killed", line);
  } else if (!r.err.ok()) {
    logger::ERRORF("[sys][SocketStatSummary] exec cmd:{} failed, error:{}", line, r.err.message());
    return r.err;
  }
  return ParseSocketSummary(r.out);
}

}  // namespace agent::collect::sys
