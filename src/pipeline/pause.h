// Sleeping through the clock seam in a loop that can be stopped.
#pragma once

#include <chrono>
#include <stop_token>

#include "common/clock.h"

namespace agent::pipeline {

// Sleeps d; false when stop was requested before or during the sleep (the
// clock's own answer is not relied on for that).
inline bool Pause(std::chrono::nanoseconds d, std::stop_token stop) {
  return SleepFor(d, stop) && !stop.stop_requested();
}

}  // namespace agent::pipeline
