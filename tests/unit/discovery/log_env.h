// Sends the logger of the test binary to a temporary directory and lets tests
// read what was logged.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "log/log.h"
#include "support/log_capture.h"

namespace agent::discovery {

using agent::testing::LogText;

}  // namespace agent::discovery
