// Sleeping on the clock of the environment a component runs in, in a loop that
// can be stopped.
#pragma once

#include <chrono>
#include <stop_token>

#include "common/env.h"

namespace agent::pipeline {

// Sleeps d on env's clock; false when stop was requested before or during the
// sleep (the clock's own answer is not relied on for that).
inline bool Pause(const Env& env, std::chrono::nanoseconds d, std::stop_token stop) {
  return env.SleepFor(d, stop) && !stop.stop_requested();
}

}  // namespace agent::pipeline
