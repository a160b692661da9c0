// The three-attempt send loop shared by the batch sender and the spool refill.
//
// Attempts are numbered 0, 1, 2. Before attempt 1 the retry counter is raised
// and RandInt(5) seconds pass, before attempt 2 the counter again and
// RandInt(30) seconds. The loop ends at the first success.
//
// A refusal is permanent when the collector answered that this batch itself
// can never be accepted: INVALID_ARGUMENT (3), or RESOURCE_EXHAUSTED (8) for a
// message larger than it takes ("... larger than max ..."). RESOURCE_EXHAUSTED
// for anything else is an overloaded server; that, connection failures,
// deadlines and every other code are passing troubles.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <stop_token>
#include <string>

#include "common/env.h"
#include "common/rand.h"
#include "common/service_notify.h"
#include "common/status.h"
#include "pipeline/counters.h"
#include "pipeline/pause.h"

namespace agent::pipeline {

inline bool IsPermanentRefusal(const Status& st) {
  if (st.ok()) return false;
  return st.code() == 3 ||
         (st.code() == 8 && st.message().find("larger than max") != std::string::npos);
}

struct AttemptsResult {
  bool sent = false;
  Status last;  // the last failure
  // How many of the attempts, counted back from the last one, were refused
  // permanently with the same code.
  int samePermanent = 0;
};

// send(attempt) makes one attempt; failed(attempt, status) is told of each
// failure (to count and log it). The pauses between attempts run on env's
// clock. A stop request ends the loop early, and so do `refusals` permanent
// refusals in a row.
template <typename Send, typename Failed>
AttemptsResult SendWithRetries(const Env& env, Send&& send, std::atomic<int64_t>& retries,
                               Failed&& failed, std::stop_token stop = {}, int refusals = 3) {
  AttemptsResult r;
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (attempt > 0) {
      retries.fetch_add(1);
      if (!Pause(env, std::chrono::seconds(RandInt(env, attempt == 1 ? 5 : 30)), stop)) return r;
      service::StillTurning();
    }
    Status st = send(attempt);
    // An attempt that ended, however, shows the loop that sends is not stuck.
    service::StillTurning();
    if (st.ok()) {
      r.sent = true;
      return r;
    }
    failed(attempt, st);
    const bool same = IsPermanentRefusal(st) && r.samePermanent > 0 && st.code() == r.last.code();
    r.samePermanent = same ? r.samePermanent + 1 : (IsPermanentRefusal(st) ? 1 : 0);
    r.last = std::move(st);
    if (r.samePermanent >= refusals) return r;
  }
  return r;
}

}  // namespace agent::pipeline
