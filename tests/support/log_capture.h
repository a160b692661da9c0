// Sends the test binary's log to a temporary directory so tests can check the
// lines the code under test wrote (and no "log" directory appears in the
// working directory).
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "log/log.h"
#include "support/test_util.h"
#include "support/paths.h"

namespace agent::testing {

class LogCapture : public ::testing::Environment {
 public:
  void SetUp() override {
    dir_ = std::make_unique<TempDir>();
    logger::Options o;
    o.dir = dir_->path();
    o.prefix = "t_";
    o.suffix = ".log";
    o.size_mib = 50;
    o.level = "DEBUG";
    ASSERT_TRUE(logger::TryInitLogger(o).ok());
  }

 private:
  std::unique_ptr<TempDir> dir_;
};

inline const ::testing::Environment* const kLogCapture =
    ::testing::AddGlobalTestEnvironment(new LogCapture);

// Everything logged so far.
inline std::string LogText() {
  logger::Flush();
  return ReadFile(logger::CurrentFile());
}

// Where the log ends now; LogSince gives what was written after.
inline size_t LogMark() { return LogText().size(); }
inline std::string LogSince(size_t mark) { return LogText().substr(mark); }

// Counts the occurrences of `needle` logged after a test took `mark` = LogText().size().
inline size_t CountSince(size_t mark, const std::string& needle) {
  std::string text = LogText();
  size_t n = 0;
  for (size_t pos = text.find(needle, mark); pos != std::string::npos;
       pos = text.find(needle, pos + needle.size()))
    ++n;
  return n;
}

inline std::string Fixture(const std::string& tree) {
  return std::string(agent::testing::SourceDir()) + "/tests/fixtures/procfs/" + tree;
}

}  // namespace agent::testing
