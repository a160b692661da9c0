// The live configuration for collectors, or an empty record before the first
// load (tests, early start-up), so readers never check for null.
#pragma once

#include <memory>

#include "config/config.h"

namespace agent::collect {

inline std::shared_ptr<config::GlobalConfig> LiveConfig() {
  auto cfg = config::Config();
  return cfg ? cfg : std::make_shared<config::GlobalConfig>();
}

}  // namespace agent::collect
