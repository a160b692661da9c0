// A loop registered with a liveness registry for as long as it lives.
#pragma once

#include <chrono>
#include <string>

#include "common/service_notify.h"

namespace agent::service {

// A loop watched for as long as this lives: registered (idle, waiting for
// work) on construction, forgotten on destruction.
class WatchedLoop {
 public:
  WatchedLoop(Liveness& live, std::string name, std::chrono::nanoseconds maxSilence)
      : live_(live), name_(std::move(name)) {
    live_.Watch(name_, maxSilence);
    live_.Idle(name_);
  }
  ~WatchedLoop() { live_.Forget(name_); }
  WatchedLoop(const WatchedLoop&) = delete;
  WatchedLoop& operator=(const WatchedLoop&) = delete;
  Liveness& live() const { return live_; }
  const std::string& name() const { return name_; }

 private:
  Liveness& live_;
  std::string name_;
};

}  // namespace agent::service
