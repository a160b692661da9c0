// Sends the logger of the test binary to a temporary directory and lets tests
// read what was logged.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "log/log.h"
#include "support/test_util.h"

namespace agent::discovery {

class LogEnv : public ::testing::Environment {
 public:
  void SetUp() override {
    dir_ = std::make_unique<agent::testing::TempDir>();
    logger::Options o;
    o.dir = dir_->path();
    o.prefix = "disc_";
    o.suffix = ".log";
    o.size_mib = 50;
    o.level = "DEBUG";
    ASSERT_TRUE(logger::TryInitLogger(o).ok());
  }

 private:
  std::unique_ptr<agent::testing::TempDir> dir_;
};

inline const ::testing::Environment* const kLogEnv =
    ::testing::AddGlobalTestEnvironment(new LogEnv);

// Everything logged so far.
inline std::string LogText() {
  logger::Flush();
  return agent::testing::ReadFile(logger::CurrentFile());
}

}  // namespace agent::discovery
